// Item providers and the uniform-type tree they answer conformance from.
#include "platform/extensions/item_provider.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/objects/text_trim.h"

namespace platform {

namespace {

// Child → parent: the part of the system's type tree that shared items use. Each type has one
// parent here (the system's tree has more, none of which this system asks for).
constexpr std::pair<std::string_view, std::string_view> kParents[] = {
    {"public.file-url", "public.url"},
    {"public.url", "public.data"},
    {"public.utf8-plain-text", "public.plain-text"},
    {"public.utf16-plain-text", "public.plain-text"},
    {"public.plain-text", "public.text"},
    {"public.html", "public.text"},
    {"public.text", "public.data"},
    {"public.jpeg", "public.image"},
    {"public.png", "public.image"},
    {"public.heic", "public.image"},
    {"public.tiff", "public.image"},
    {"com.compuserve.gif", "public.image"},
    {"org.webmproject.webp", "public.image"},
    {"public.image", "public.data"},
    {"public.mpeg-4", "public.movie"},
    {"com.apple.quicktime-movie", "public.movie"},
    {"public.movie", "public.audiovisual-content"},
    {"public.audiovisual-content", "public.data"},
};

}  // namespace

bool typeConformsTo(std::string_view type, std::string_view parent) {
  // The tree has no cycles, so the walk ends; its depth bounds the loop anyway.
  for (size_t step = 0; step <= std::size(kParents); ++step) {
    if (equalsIgnoringASCIICase(type, parent)) return true;
    auto next = std::find_if(std::begin(kParents), std::end(kParents),
                             [&](const auto& link) { return equalsIgnoringASCIICase(link.first, type); });
    if (next == std::end(kParents)) return false;
    type = next->second;
  }
  return false;
}

void ItemProvider::registerItem(std::string typeIdentifier, Id item, uint64_t delayNanos) {
  entries_.push_back({std::move(typeIdentifier), std::move(item), nullptr, delayNanos});
}

void ItemProvider::registerFailingItem(std::string typeIdentifier, Ref<Error> error, uint64_t delayNanos) {
  entries_.push_back({std::move(typeIdentifier), nullptr, std::move(error), delayNanos});
}

std::vector<std::string> ItemProvider::registeredTypeIdentifiers() const {
  std::vector<std::string> types;
  for (const Entry& entry : entries_) types.push_back(entry.type);
  return types;
}

bool ItemProvider::hasItemConformingToTypeIdentifier(std::string_view typeIdentifier) const {
  return std::any_of(entries_.begin(), entries_.end(),
                     [&](const Entry& entry) { return typeConformsTo(entry.type, typeIdentifier); });
}

void ItemProvider::loadItemForTypeIdentifier(std::string_view typeIdentifier, const Ref<Dictionary>& /*options*/,
                                             Completion completion) const {
  if (!completion) return;
  auto found = std::find_if(entries_.begin(), entries_.end(),
                            [&](const Entry& entry) { return typeConformsTo(entry.type, typeIdentifier); });
  Id item;
  Ref<Error> error;
  uint64_t delay = 0;
  if (found == entries_.end()) {
    error = Error::withDescription(kItemProviderErrorDomain, kItemProviderUnavailableCoercionError,
                                   "Cannot load representation of type " + std::string(typeIdentifier));
  } else {
    item = found->item;
    error = found->error;
    delay = found->delayNanos;
  }
  dispatch::globalQueue()->after(delay, [completion = std::move(completion), item, error] { completion(item, error); });
}

}  // namespace platform

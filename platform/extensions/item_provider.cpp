// Item providers and the uniform-type tree they answer conformance from.
#include "platform/extensions/item_provider.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "platform/dispatch/queue.h"
#include "platform/formats/image_signature.h"
#include "platform/objects/text_trim.h"

namespace platform {

namespace {

// Child → parent: the part of the system's type tree that shared items use, besides the image
// types (imageParent). Each type has one parent here (the system's tree has more, none of which
// this system asks for).
constexpr std::pair<std::string_view, std::string_view> kParents[] = {
    {"public.file-url", "public.url"},
    {"public.url", "public.data"},
    {"public.utf8-plain-text", "public.plain-text"},
    {"public.utf16-plain-text", "public.plain-text"},
    {"public.plain-text", "public.text"},
    {"public.html", "public.text"},
    {"public.text", "public.data"},
    {"public.image", "public.data"},
    {"public.mpeg-4", "public.movie"},
    {"com.apple.quicktime-movie", "public.movie"},
    {"public.movie", "public.audiovisual-content"},
    {"public.audiovisual-content", "public.data"},
};

/// The parent of an image format's type, made from the one list of formats (kImageFormats): its
/// family's type where it has one ("public.heic" → "public.heif"), else "public.image", as is the
/// family's; empty for a type of no format.
std::string_view imageParent(std::string_view type) {
  for (const ImageFormatRow& row : kImageFormats) {
    if (equalsIgnoringASCIICase(type, row.typeIdentifier)) {
      return row.familyTypeIdentifier != nullptr ? row.familyTypeIdentifier : kUTTypeImage;
    }
    if (row.familyTypeIdentifier != nullptr && equalsIgnoringASCIICase(type, row.familyTypeIdentifier)) {
      return kUTTypeImage;
    }
  }
  return {};
}

/// The parent of `type` in the tree; empty at its root or for a type it does not know.
std::string_view parentType(std::string_view type) {
  auto link = std::find_if(std::begin(kParents), std::end(kParents),
                           [&](const auto& link) { return equalsIgnoringASCIICase(link.first, type); });
  return link != std::end(kParents) ? link->second : imageParent(type);
}

}  // namespace

bool typeConformsTo(std::string_view type, std::string_view parent) {
  // The tree has no cycles, so the walk ends; its depth bounds the loop anyway.
  for (size_t step = 0; step <= std::size(kParents) + 2 * std::size(kImageFormats); ++step) {
    if (equalsIgnoringASCIICase(type, parent)) return true;
    type = parentType(type);
    if (type.empty()) return false;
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

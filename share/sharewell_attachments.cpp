// Link and text handlers (see sharewell_attachments.h); the media step is in sharewell_media.cpp.
#include "share/sharewell_attachments.h"

#include <algorithm>
#include <cctype>

#include "platform/url/url.h"

using platform::Ref;

namespace {

bool schemeIs(const platform::URL& url, std::string_view wanted) {
  const std::optional<std::string>& scheme = url.scheme();
  return scheme && scheme->size() == wanted.size() &&
         std::equal(scheme->begin(), scheme->end(), wanted.begin(),
                    [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; });
}

}  // namespace

void LMRSharewellEntryList::append(Ref<LMRSharewellCacheModel> entry) {
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.push_back(std::move(entry));
}

LMRSharewellEntries LMRSharewellEntryList::snapshot() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return entries_;
}

void LMRSharewellHandleURLItem(const platform::Id& item, const Ref<platform::Error>& /*error*/,
                               const std::shared_ptr<LMRSharewellEntryList>& entries,
                               const platform::dispatch::GroupPtr& group) {
  // A shared file arrives as a file URL; files are not links (images come through the media
  // step instead).
  if (auto url = platform::cast<platform::URL>(item); url && (schemeIs(*url, "http") || schemeIs(*url, "https"))) {
    entries->append(LMRSharewellCacheModel::link(url));
  }
  group->leave();
}

void LMRSharewellHandleTextItem(const platform::Id& item, const Ref<platform::Error>& /*error*/,
                                const std::shared_ptr<LMRSharewellEntryList>& entries,
                                const platform::dispatch::GroupPtr& group) {
  if (auto text = platform::cast<platform::String>(item)) entries->append(LMRSharewellCacheModel::text(text->utf8()));
  group->leave();
}


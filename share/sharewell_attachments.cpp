// Link and text handlers (see sharewell_attachments.h); the media step is in sharewell_media.cpp.
#include "share/sharewell_attachments.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "platform/base/mutex.h"
#include "platform/images/image_metadata.h"
#include "platform/objects/text_trim.h"
#include "platform/objects/utf8.h"
#include "platform/process/diagnostics.h"
#include "platform/url/url.h"

using platform::Ref;

namespace {

bool schemeIs(const platform::URL& url, std::string_view wanted) {
  const std::optional<std::string>& scheme = url.scheme();
  return scheme && platform::asciiLowercase(*scheme) == wanted;
}

}  // namespace

namespace {

/// One more load of `attachment` counted in `counts`, and one less (its count gone at none).
void countLoad(std::map<size_t, size_t>& counts, size_t attachment) { ++counts[attachment]; }
void uncountLoad(std::map<size_t, size_t>& counts, size_t attachment) {
  auto found = counts.find(attachment);
  if (found != counts.end() && --found->second == 0) counts.erase(found);
}

/// Where an entry of `attachment` stands in the composition: links and texts, then images, then
/// movies, each kind by attachment.
uint64_t placeOf(const LMRSharewellCacheModel& entry, size_t attachment) {
  const uint64_t kind = entry.imageData() ? 1 : entry.videoUrl() ? 2 : 0;
  return kind << 48 | std::min<uint64_t>(attachment, (uint64_t{1} << 48) - 1);
}

}  // namespace

bool LMRSharewellEntryList::append(Ref<LMRSharewellCacheModel> entry, size_t attachment) {
  const uint64_t place = placeOf(*entry, attachment);
  platform::MutexLock lock(mutex_);
  // Once the end is claimed the attachments have been named and the entries are what is saved.
  if (endClaimed_) return false;
  Ref<platform::Error> error;
  return kept(entries_.append(*entry, &error, place), error, attachment);
}

bool LMRSharewellEntryList::appendText(std::string_view utf8, size_t attachment) {
  platform::MutexLock lock(mutex_);
  if (endClaimed_) return false;
  Ref<platform::Error> error;
  return kept(entries_.appendText(utf8, &error, std::min<uint64_t>(attachment, (uint64_t{1} << 48) - 1)), error,
              attachment);
}

void LMRSharewellEntryList::loadStarted(size_t attachment) {
  platform::MutexLock lock(mutex_);
  countLoad(loadsUnderWay_, attachment);
}

void LMRSharewellEntryList::loadEnded(size_t attachment) {
  platform::MutexLock lock(mutex_);
  uncountLoad(loadsUnderWay_, attachment);
}

void LMRSharewellEntryList::loadWaiting(size_t attachment) {
  platform::MutexLock lock(mutex_);
  countLoad(loadsWaiting_, attachment);
}

void LMRSharewellEntryList::loadRunning(size_t attachment) {
  platform::MutexLock lock(mutex_);
  uncountLoad(loadsWaiting_, attachment);
}

bool LMRSharewellEntryList::claimEnd() {
  platform::MutexLock lock(mutex_);
  return !std::exchange(endClaimed_, true);
}

bool LMRSharewellEntryList::endClaimed() const {
  platform::MutexLock lock(mutex_);
  return endClaimed_;
}

void LMRSharewellEntryList::markEnded() {
  {
    platform::MutexLock lock(mutex_);
    if (std::exchange(ended_, true)) return;
  }
  running_->leave();
}

void LMRSharewellEntryList::waitForEnd() const { (void)running_->wait(); }

void LMRSharewellEntryList::endForExpiry(size_t count) {
  std::vector<std::pair<size_t, std::string>> named;
  {
    // The claim and the attachments named are one step: a load that ends after it adds nothing,
    // so what is saved is exactly what was not named.
    platform::MutexLock lock(mutex_);
    if (std::exchange(endClaimed_, true)) return;
    named = leftOutLocked(count);
  }
  report(named);
  // A share that finished nothing leaves the composition in place as it is.
  if (this->count() > 0) save([](const Ref<platform::Error>&) {});
  markEnded();
}

bool LMRSharewellEntryList::kept(bool appended, const Ref<platform::Error>& error, size_t attachment) {
  if (!appended) {
    reasons_[attachment].push_back("its entry cannot be kept: " +
                                   (error ? error->localizedDescription() : std::string("unknown error")));
    return false;
  }
  ++entriesPerAttachment_[attachment];
  return true;
}

void LMRSharewellEntryList::leaveOut(size_t attachment, std::string reason) {
  platform::MutexLock lock(mutex_);
  reasons_[attachment].push_back(std::move(reason));
}

void LMRSharewellEntryList::save(const std::function<void(const Ref<platform::Error>&)>& completion) const {
  platform::MutexLock lock(mutex_);
  LMRSharewellCache::saveComposition(entries_, completion);
}

size_t LMRSharewellEntryList::count() const {
  platform::MutexLock lock(mutex_);
  return entries_.count();
}

std::vector<std::pair<size_t, std::string>> LMRSharewellEntryList::leftOut(size_t count) const {
  platform::MutexLock lock(mutex_);
  return leftOutLocked(count);
}

std::vector<std::pair<size_t, std::string>> LMRSharewellEntryList::leftOutLocked(size_t count) const {
  std::vector<std::pair<size_t, std::string>> out;
  for (size_t i = 0; i < count; ++i) {
    if (entriesPerAttachment_.count(i) != 0) continue;
    auto found = reasons_.find(i);
    const bool underWay = loadsUnderWay_.count(i) != 0;
    std::string reasons;
    if (found == reasons_.end() && !underWay) {
      reasons = "no item of a type Sharewell takes (a link, text, an image or a movie)";
    } else if (found != reasons_.end()) {
      for (const std::string& reason : found->second) reasons += (reasons.empty() ? "" : "; ") + reason;
    }
    if (underWay) {
      // A load that was never started did not run out of time: it is named with why it waited.
      const char* why = loadsWaiting_.count(i) == 0 ? "not finished when the share's time ran out"
                        : platform::dispatch::refusedThreadStarts() > 0
                            ? "not made: no thread could be started for it (a limit on the process's threads)"
                            : "not started before the share's end: waiting for its turn behind the images before it";
      reasons += (reasons.empty() ? "" : "; ") + std::string(why);
    }
    out.emplace_back(i, std::move(reasons));
  }
  return out;
}

void LMRSharewellEntryList::reportLeftOut(size_t count) const { report(leftOut(count)); }

void LMRSharewellEntryList::report(const std::vector<std::pair<size_t, std::string>>& named) {
  for (const auto& [index, reasons] : named) {
    platform::reportDiagnostic("item " + std::to_string(index) + " left out: " + reasons);
  }
}

namespace {

/// "TYPE: what went wrong" for a load that came with an error or without an item.
std::string loadFailure(const char* type, const Ref<platform::Error>& error, const char* otherwise) {
  return std::string(type) + ": " + (error ? error->localizedDescription() : otherwise);
}

}  // namespace

void LMRSharewellHandleURLItem(const platform::Id& item, const Ref<platform::Error>& error, size_t attachment,
                               const std::shared_ptr<LMRSharewellEntryList>& entries,
                               const platform::dispatch::GroupPtr& group) {
  // A shared file arrives as a file URL; files are not links (images come through the media
  // step instead).
  auto url = platform::cast<platform::URL>(item);
  if (url && (schemeIs(*url, "http") || schemeIs(*url, "https"))) {
    entries->append(LMRSharewellCacheModel::link(url), attachment);
  } else if (url) {
    entries->leaveOut(attachment, std::string(platform::kUTTypeURL) + ": only http and https links are kept, not " +
                                      url->absoluteString());
  } else {
    entries->leaveOut(attachment, loadFailure(platform::kUTTypeURL, error, "not a URL"));
  }
  entries->loadEnded(attachment);
  group->leave();
}

void LMRSharewellHandleTextItem(const platform::Id& item, const Ref<platform::Error>& error, size_t attachment,
                                const std::shared_ptr<LMRSharewellEntryList>& entries,
                                const platform::dispatch::GroupPtr& group) {
  if (auto text = platform::cast<platform::String>(item)) {
    // Valid UTF-8 (what a sheet hands over) goes into the composition as it stands, without a copy
    // of its own: a long text is held once.
    if (platform::isValidUTF8(text->utf8())) {
      entries->appendText(text->utf8(), attachment);
    } else {
      entries->append(LMRSharewellCacheModel::text(platform::metadataTextAsUTF8(text->utf8())), attachment);
    }
  } else {
    entries->leaveOut(attachment, loadFailure(platform::kUTTypePlainText, error, "not text"));
  }
  entries->loadEnded(attachment);
  group->leave();
}


// Turning a share's item providers into composition entries: the link and text handlers that
// the flow's own loads complete with, and the media step the flow hands the whole attachment
// list to. The flow is in sharewell_root_view_controller.h, the entries in sharewell_cache.h.
//
// Every handler leaves the group its load entered, whether or not it made an entry; a failed or
// unusable load is dropped without a report.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/dispatch/queue.h"
#include "platform/dispatch/sync.h"
#include "platform/extensions/item_provider.h"
#include "share/sharewell_cache.h"

/// The entry list of one run, shared by every completion of the run. Providers complete on
/// queues of the platform's choosing, so appends are serialised here; entries keep the order in
/// which the appends happened.
class LMRSharewellEntryList {
 public:
  void append(platform::Ref<LMRSharewellCacheModel> entry);
  [[nodiscard]] LMRSharewellEntries snapshot() const;

 private:
  mutable std::mutex mutex_;
  LMRSharewellEntries entries_;  // guarded by mutex_
};

/// Completion of a "public.url" load: a URL that is not a file URL becomes a link entry. Only
/// http and https links are kept (the host app's composer opens links in a browser view; a
/// "javascript:" or app-specific scheme is no link to post). The error is not looked at. Leaves
/// `group`.
void LMRSharewellHandleURLItem(const platform::Id& item, const platform::Ref<platform::Error>& error,
                               const std::shared_ptr<LMRSharewellEntryList>& entries,
                               const platform::dispatch::GroupPtr& group);

/// Completion of a "public.plain-text" load: a string becomes a text entry. Leaves `group`.
void LMRSharewellHandleTextItem(const platform::Id& item, const platform::Ref<platform::Error>& error,
                                const std::shared_ptr<LMRSharewellEntryList>& entries,
                                const platform::dispatch::GroupPtr& group);

/// The media step: images and movies of `providers` become entries, and `outerGroup` is left
/// once (balancing the enter the flow made before the call) only after every media entry has
/// been handed over, on the main queue. Returns at once. Image and movie items are not loaded
/// yet: they give no entries.
void loadMediaAttachments(const std::vector<platform::Ref<platform::ItemProvider>>& providers,
                          const platform::dispatch::GroupPtr& outerGroup,
                          const std::shared_ptr<LMRSharewellEntryList>& entries);

// The event that reports how the previous run of the extension ended, and the background URL
// session delegate that hands each upload's outcome back to the block that started it. The crash
// reporter builds the payload and starts the upload; nothing here sends anything by itself.
#pragma once

#include <functional>
#include <string>

#include "platform/objects/object.h"
#include "platform/url/url_session_task.h"

/// Immutable: metadata and the name of the event to log.
class KORUAppExitPayload final : public platform::Object {
 public:
  /// Keeps a copy of `metadata` (the empty dictionary for null) and of the name.
  KORUAppExitPayload(const platform::Ref<platform::Dictionary>& metadata, std::string quorlEventName);

  /// Never null.
  [[nodiscard]] const platform::Ref<platform::Dictionary>& metadata() const { return metadata_; }
  [[nodiscard]] const std::string& quorlEventName() const { return quorlEventName_; }

  /// `copyWithZone:`: a new payload made from the two fields.
  [[nodiscard]] platform::Ref<KORUAppExitPayload> copyPayload() const;

  [[nodiscard]] std::string className() const override { return "KORUAppExitPayload"; }

 private:
  platform::Ref<platform::Dictionary> metadata_;
  std::string quorlEventName_;
};

/// The delegate of the app-exit background session. Each upload task carries its completion
/// block (associated with the task under one process-wide key); when the task finishes, the
/// block is taken off the task and called once with no data, the task's response and the error.
class _AppExitBackgroundURLSessionDelegate final : public platform::URLSessionTaskDelegate {
 public:
  /// data (always null here: uploads return nothing the caller reads), response, error.
  using Completion = std::function<void(const platform::Ref<platform::Data>&,
                                        const platform::Ref<platform::URLResponse>&,
                                        const platform::Ref<platform::Error>&)>;

  /// Attaches `completion` to `task` (replacing an earlier one); an empty function detaches.
  /// Called by whoever starts the upload, before resuming the task.
  static void setCompletionForTask(const platform::URLSessionTask& task, Completion completion);

  /// Takes the task's block off the task, then calls it. A task without a block (or a null task)
  /// is ignored, and a block runs at most once even when two reports of one task race.
  void didCompleteWithError(platform::URLSession* session, const platform::Ref<platform::URLSessionTask>& task,
                            const platform::Ref<platform::Error>& error) override;
  /// Nothing to release: the delegate keeps no state.
  void didBecomeInvalidWithError(platform::URLSession*, const platform::Ref<platform::Error>&) override {}
};

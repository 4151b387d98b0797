// Completion-based request tasks: one delegate per completion session collects each task's
// response and body and hands them to that task's completion when the task ends.
#include <map>

#include "platform/base/mutex.h"
#include "platform/files/file_system.h"
#include "platform/images/byte_counts.h"
#include "platform/urlsession/url_session.h"
#include "platform/urlsession/url_session_internal.h"

namespace platform {
namespace {

// 64 * 1024 * 1024 is 67,108,864 bytes. The limit matters because uploadTaskWithRequest reads the
// whole file into memory before it makes the task.
constexpr uint64_t kMaximumUploadFileBytes = 64u * 1024u * 1024u;

// Keeps one State per task identifier, from add until didCompleteWithError takes it out. Callbacks
// for an identifier with no entry do nothing, so a completion has to be added before its task ends
// or it is not called.
class CompletionDelegate final : public URLSessionDataDelegate {
 public:
  explicit CompletionDelegate(size_t maximumBytes) : maximumBytes_(maximumBytes) {}

  void add(uint64_t taskIdentifier, URLSessionDataTask::Completion completion) {
    platform::MutexLock lock(mutex_);
    tasks_[taskIdentifier].completion = std::move(completion);
  }

  void didReceiveResponse(URLSession*, const Ref<URLSessionTask>& task, const Ref<HTTPURLResponse>& response,
                          long long) override {
    platform::MutexLock lock(mutex_);
    if (auto found = find(task)) found->response = response;
  }

  // Appends the ranges in order while the total stays at or below the cap. With a cap of 10 and 6
  // bytes held, a range of 4 is kept (10 is not above 10), and one more byte then sets overflow.
  // After that, later data for the task is ignored.
  void didReceiveData(URLSession*, const Ref<URLSessionTask>& task, const std::vector<Ref<Data>>& ranges) override {
    Ref<URLSessionRequestTask> tooLarge;
    {
      platform::MutexLock lock(mutex_);
      auto* found = find(task);
      if (!found || found->overflow) return;
      for (const auto& range : ranges) {
        if (!range) continue;
        if (found->body.size() + range->length() > maximumBytes_) {
          // Dropped at once, so memory stays within the cap while the task winds down.
          found->overflow = true;
          found->body.clear();
          // clear() alone keeps the vector's capacity, so the shrink is what asks for the memory
          // back.
          found->body.shrink_to_fit();
          tooLarge = std::dynamic_pointer_cast<URLSessionRequestTask>(task);
          break;
        }
        found->body.insert(found->body.end(), range->bytes().begin(), range->bytes().end());
      }
    }
    // Called after the lock is released: should cancelling report completion on this same thread,
    // didCompleteWithError would need mutex_ again.
    if (tooLarge) tooLarge->cancel();
  }

  void didCompleteWithError(URLSession*, const Ref<URLSessionTask>& task, const Ref<Error>& error) override {
    State state;
    {
      platform::MutexLock lock(mutex_);
      if (!task) return;
      auto it = tasks_.find(task->taskIdentifier());
      if (it == tasks_.end()) return;
      // The state is moved out and erased under the lock, so a completion runs at most once and
      // runs unlocked, free to start another task that calls add.
      state = std::move(it->second);
      tasks_.erase(it);
    }
    if (!state.completion) return;
    // Tested before `error`, so a task stopped for its size reports the length error and not
    // whatever error the cancel produced. The response is still handed over here, unlike in the
    // ordinary error case below.
    if (state.overflow) {
      auto request = std::dynamic_pointer_cast<URLSessionRequestTask>(task);
      state.completion(nullptr, state.response,
                       urlsession_internal::urlError(kURLErrorDataLengthExceedsMaximum,
                                                     sizeRefusal(std::nullopt, maximumBytes_, SizeBound::downloadCap),
                                                     request ? request->originalRequest().url : nullptr));
      return;
    }
    // On an error the partly collected body is discarded, and the completion gets neither data nor
    // response.
    Ref<Data> data = error ? nullptr : dataOf(std::move(state.body));
    state.completion(data, error ? nullptr : state.response, error);
  }

 private:
  struct State {
    URLSessionDataTask::Completion completion;
    Ref<HTTPURLResponse> response;
    std::vector<uint8_t> body;
    bool overflow = false;
  };

  // The pointer is good only while mutex_ stays held, since a finishing task erases its entry.
  State* find(const Ref<URLSessionTask>& task) KV_REQUIRES(mutex_) {
    if (!task) return nullptr;
    auto it = tasks_.find(task->taskIdentifier());
    return it == tasks_.end() ? nullptr : &it->second;
  }

  const size_t maximumBytes_;
  platform::Mutex mutex_;
  std::map<uint64_t, State> tasks_ KV_GUARDED_BY(mutex_);
};

}  // namespace

URLSessionConfiguration URLSessionConfiguration::backgroundSessionConfiguration(std::string identifier) {
  URLSessionConfiguration configuration;
  configuration.identifier = std::move(identifier);
  return configuration;
}

URLSessionConfiguration URLSessionConfiguration::backgroundUploadConfiguration(std::string identifier,
                                                                               std::string sharedContainerIdentifier,
                                                                               size_t maximumResponseBytes) {
  URLSessionConfiguration configuration = backgroundSessionConfiguration(std::move(identifier));
  configuration.maximumResponseBytes = maximumResponseBytes;
  configuration.sharedContainerIdentifier = std::move(sharedContainerIdentifier);
  configuration.sessionSendsLaunchEvents = false;
  configuration.discretionary = false;
  return configuration;
}

Ref<URLSession> URLSession::completionSession(URLSessionConfiguration configuration) {
  // The cap is read before the configuration is moved into the session on the next line.
  auto delegate = std::make_shared<CompletionDelegate>(configuration.maximumResponseBytes);
  return std::make_shared<URLSession>(std::move(configuration), std::move(delegate), nullptr);
}

Ref<URLSessionRequestTask> URLSession::dataTaskWithRequest(URLRequest request,
                                                           URLSessionDataTask::Completion completion) {
  // The task is made first because its identifier is the key for the completion.
  Ref<URLSessionRequestTask> task = dataTaskWithRequest(std::move(request));
  if (auto collector = std::dynamic_pointer_cast<CompletionDelegate>(delegate())) {
    collector->add(task->taskIdentifier(), std::move(completion));
  }
  return task;
}

Ref<URLSessionRequestTask> URLSession::uploadTaskWithRequest(URLRequest request, const std::string& path,
                                                             URLSessionDataTask::Completion completion,
                                                             Ref<Error>* error) {
  std::optional<std::string> body = fs::readFile(path, {.maxBytes = kMaximumUploadFileBytes}, error);
  // When the file cannot be read, no task exists and the completion is not called; the null result
  // is the caller's signal.
  if (!body) return nullptr;
  request.httpBody = dataOf(std::move(*body));
  // The file's bytes replace any body the request carried, and clearing the stream leaves them as
  // its one body.
  request.httpBodyStream = nullptr;
  return dataTaskWithRequest(std::move(request), std::move(completion));
}

}  // namespace platform

// The transfer process, both sides (transfer_process.h): the thread that runs one task's process
// and turns its records into the task's events, and the program's main, which runs the request
// through the one driver and writes the records.
#include "platform/urlsession/transfer_process.h"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/files/file_system.h"
#include "platform/process/executable_path.h"
#include "platform/process/resource_exhaustion.h"
#include "platform/urlsession/request_transfer.h"

namespace platform {

using urlsession_internal::kMaximumBodyRecord;
using urlsession_internal::kMaximumQueuedBodyBytes;
using urlsession_internal::kMaximumRecordBytes;
using urlsession_internal::TransferChild;
using urlsession_internal::urlError;

namespace urlsession_internal {

const std::string& transferProgramPath() {
  static const std::string* const path = [] {
    const std::string self = executablePath();
    if (!self.empty()) {
      std::string beside = fs::appendPathComponent(fs::deletingLastPathComponent(self), kTransferProgramName);
      bool directory = false;
      if (fs::fileExists(beside, &directory) && !directory) return new std::string(std::move(beside));
    }
    return new std::string(builtTransferProgramPath());
  }();
  return *path;
}

void TransferChild::cancel() {
  std::shared_ptr<ChildProcess> running;
  {
    platform::MutexLock lock(mutex);
    cancelled = true;
    running = process;
  }
  taken.notify_all();
  if (running) running->kill();
}

namespace {

// --- Records ------------------------------------------------------------------------------------

void appendLength(std::string& out, size_t length) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((length >> (8 * i)) & 0xFF));
}

uint32_t lengthAt(std::string_view bytes) {
  uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(bytes[static_cast<size_t>(i)]);
  return length;
}

void appendText(std::string& out, std::string_view text) {
  appendLength(out, text.size());
  out.append(text);
}

/// The texts of a record's payload; nullopt when they do not fill it exactly.
std::optional<std::vector<std::string>> textsOf(std::string_view payload) {
  std::vector<std::string> texts;
  while (!payload.empty()) {
    if (payload.size() < 4) return std::nullopt;
    const uint32_t length = lengthAt(payload);
    payload.remove_prefix(4);
    if (length > payload.size()) return std::nullopt;
    texts.emplace_back(payload.substr(0, length));
    payload.remove_prefix(length);
  }
  return texts;
}

std::optional<long long> numberOf(const std::string& text) {
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// --- The program's side -------------------------------------------------------------------------

/// Writes all of `bytes` to `fd` (by default standard output, the pipe to the parent); false when
/// it cannot.
bool writeAll(std::string_view bytes, int fd = STDOUT_FILENO) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

/// Writes one record. Its head is built on the stack: the lack-of-resources hand-over writes its
/// record when memory may be out, so this path allocates nothing.
bool writeRecord(char kind, std::string_view payload) {
  char head[5] = {kind};
  for (int i = 0; i < 4; ++i) head[1 + i] = static_cast<char>((payload.size() >> (8 * i)) & 0xFF);
  return writeAll(std::string_view(head, sizeof head)) && writeAll(payload);
}

/// The request task's events, written as records; the end wakes the main thread.
class RecordingDelegate final : public URLSessionDataDelegate {
 public:
  /// `bodyFile`: the descriptor the body goes into (-1: as 'D' records).
  explicit RecordingDelegate(int bodyFile) : bodyFile_(bodyFile) {}

  void didReceiveResponse(URLSession*, const Ref<URLSessionTask>& task, const Ref<HTTPURLResponse>& response,
                          long long) override {
    std::string payload;
    appendText(payload, std::to_string(response->statusCode()));
    appendText(payload, response->URL() ? response->URL()->absoluteString() : std::string());
    response->allHeaderFields()->enumerateKeysAndObjects([&payload](const Id& key, const Id& value, bool&) {
      auto name = cast<String>(key);
      auto text = cast<String>(value);
      if (!name || !text) return;
      appendText(payload, name->utf8());
      appendText(payload, text->utf8());
    });
    if (!writeRecord('R', payload)) stop(task);
  }
  void didReceiveData(URLSession*, const Ref<URLSessionTask>& task, const std::vector<Ref<Data>>& ranges) override {
    for (const auto& range : ranges) {
      std::string_view bytes(reinterpret_cast<const char*>(range->bytes().data()), range->length());
      if (bodyFile_ >= 0) {
        if (writeFailed_ || writeAll(bytes, bodyFile_)) continue;
        // The file takes no more (its file system full, or past its size limit): the transfer
        // ends with that, not with the cancel that stops it.
        writeFailed_ = true;
        return stop(task);
      }
      while (!bytes.empty()) {
        const size_t n = std::min(bytes.size(), kMaximumBodyRecord);
        if (!writeRecord('D', bytes.substr(0, n))) return stop(task);
        bytes.remove_prefix(n);
      }
    }
  }
  void didCompleteWithError(URLSession*, const Ref<URLSessionTask>&, const Ref<Error>& error) override {
    std::string payload;
    if (writeFailed_) {
      appendText(payload, std::to_string(kURLErrorCannotWriteToFile));
      appendText(payload, "The downloaded bytes cannot be written");
    } else {
      appendText(payload, std::to_string(error ? error->code() : 0));
      appendText(payload, error ? error->localizedDescription() : std::string());
    }
    (void)writeRecord('E', payload);
    platform::MutexLock lock(mutex_);
    done_ = true;
    ended_.notify_all();
  }

  void waitForTheEnd() {
    platform::UniqueLock lock(mutex_);
    ended_.wait(lock, [&]() KV_REQUIRES(mutex_) { return done_; });
  }

 private:
  // The parent is gone or cannot take more: the transfer ends, and with it the program.
  static void stop(const Ref<URLSessionTask>& task) {
    if (auto request = std::dynamic_pointer_cast<URLSessionRequestTask>(task)) request->cancel();
  }

  const int bodyFile_;
  bool writeFailed_ = false;  // the delegate queue's alone, as are the events
  platform::Mutex mutex_;
  platform::CondVar ended_;
  bool done_ KV_GUARDED_BY(mutex_) = false;
};

}  // namespace

int runTransferProgram(const TransferProgramRequest& asked) {
  // The transfer is the starting process's alone: it ends when that process does (the thread that
  // started it, which follows it to its end), and is not begun when that one has gone already
  // (nobody reads its output).
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // A thread or memory this process cannot have ends the transfer, told to the starting process
  // as its record (which names the lack to its caller), not on standard error beside it.
  platform::setLackOfResourcesHandOver([] {
    (void)writeRecord('L', "no thread or memory could be had to drive it");
    std::_Exit(1);
  });
  pollfd output{STDOUT_FILENO, 0, 0};
  if (::poll(&output, 1, 0) == 1 && (output.revents & (POLLERR | POLLHUP)) != 0) return 1;
  URLSessionConfiguration configuration;
  configuration.timeoutIntervalForResource = asked.totalSeconds;
  configuration.timeoutIntervalForRequest = asked.idleSeconds;
  configuration.maximumResponseBytes = asked.maximumBytes;
  configuration.maximumRedirects = asked.maximumRedirects;
  auto delegate = std::make_shared<RecordingDelegate>(asked.bodyFile);
  auto session = std::make_shared<URLSession>(configuration, delegate, nullptr);
  URLRequest request;
  request.url = platform::URL::withString(asked.url);
  request.timeoutInterval = asked.idleSeconds;
  request.acceptsContentCoding = asked.contentCoding;
  Ref<URLSessionRequestTask> task = session->dataTaskWithRequest(std::move(request));
  task->resume();
  delegate->waitForTheEnd();
  // The driver's worker and the pool live on: the process ends without their destructors.
  std::_Exit(0);
}

}  // namespace urlsession_internal

// --- The parent's side --------------------------------------------------------------------------

/// Runs one request task's transfer in a transfer process, on a thread of its own.
struct TransferProcessRunner {
  static void start(const std::shared_ptr<URLSessionRequestTask::Transfer>& transfer) {
    try {
      // The transfer cannot be followed without memory: the process ends with one line.
      std::thread([transfer] { platform::endingOnLackOfMemory([&transfer] { run(transfer); }); }).detach();
    } catch (const std::system_error&) {
      finish(*transfer, urlError(kURLErrorUnknown, "The transfer cannot start: no thread to follow it",
                                 transfer->task->originalRequest().url));
    }
  }

  static void finish(URLSessionRequestTask::Transfer& transfer, Ref<Error> error) {
    const Ref<URLSessionRequestTask> task = transfer.task;
    {
      platform::MutexLock lock(transfer.child->mutex);
      if (transfer.child->cancelled) error = urlError(kURLErrorCancelled, "cancelled", task->originalRequest().url);
    }
    task->session()->taskCompleted(task, error);
  }

  static void run(const std::shared_ptr<URLSessionRequestTask::Transfer>& transfer) {
    URLSessionRequestTask::Transfer& t = *transfer;
    const Ref<URLSessionRequestTask> task = t.task;
    const Ref<platform::URL>& url = task->originalRequest().url;
    const URLSessionConfiguration& configuration = task->session()->configuration();
    TransferChild& child = *t.child;

    const double left = std::chrono::duration<double>(t.deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return finish(t, urlError(kURLErrorTimedOut, "The request timed out", url));
    std::vector<std::string> arguments{
        "--url", t.request.url->absoluteString(),
        "--idle-seconds", std::to_string(std::clamp(t.request.timeoutInterval, 0.001, 86400.0)),
        "--total-seconds", std::to_string(std::clamp(left, 0.001, 86400.0)),
        "--max-bytes", std::to_string(configuration.maximumResponseBytes),
        "--max-redirects", std::to_string(std::max(0L, configuration.maximumRedirects))};
    if (t.request.acceptsContentCoding) arguments.emplace_back("--content-coding");
    // A download's body goes into its file from the process itself.
    const int bodyFile = task->session()->transferBodyFile_;
    if (bodyFile >= 0) {
      arguments.emplace_back("--body-fd");
      arguments.emplace_back(std::to_string(ChildProcess::kHandedFileDescriptor));
    }
    std::string why;
    std::shared_ptr<ChildProcess> process =
        ChildProcess::start(urlsession_internal::transferProgramPath(), arguments, why, bodyFile);
    if (!process) {
      // No process could be had (EAGAIN, ENOMEM): a limit on the user's processes and threads, or
      // on memory; told as that lack, which its caller names as a shortage.
      if (why.rfind("no process could be had", 0) == 0) {
        return finish(t, urlsession_internal::lackOfResourcesError(
                             EAGAIN, "The transfer cannot start: " + why + " (no process or thread to run it)", url));
      }
      return finish(t, urlError(kURLErrorUnknown, "The transfer cannot start: " + why, url));
    }
    {
      platform::MutexLock lock(child.mutex);
      child.process = process;
      if (child.cancelled) process->kill();
    }

    // The process's own clock ends the transfer; this one only ends a process that keeps silent.
    const auto deadline = t.deadline + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                           std::chrono::duration<double>(urlsession_internal::kTransferProcessGraceSeconds));
    std::string pending;
    std::vector<char> buffer(64 * 1024);
    Ref<Error> error;
    bool ended = false, timedOut = false, garbled = false;
    size_t received = 0;
    while (!ended && !garbled) {
      size_t got = 0;
      const ChildProcess::ReadResult result = process->read(buffer.data(), buffer.size(), deadline, got);
      if (result == ChildProcess::ReadResult::timedOut) {
        timedOut = true;
        break;
      }
      if (result != ChildProcess::ReadResult::bytes) break;
      pending.append(buffer.data(), got);
      size_t at = 0;
      while (pending.size() - at >= 5) {
        const char kind = pending[at];
        const uint32_t length = urlsession_internal::lengthAt(std::string_view(pending).substr(at + 1, 4));
        if (length > kMaximumRecordBytes) {
          garbled = true;
          break;
        }
        if (pending.size() - at - 5 < length) break;
        const std::string_view payload = std::string_view(pending).substr(at + 5, length);
        at += 5 + length;
        if (kind == 'D') {
          received += payload.size();
          if (received > configuration.maximumResponseBytes || !t.responseSent || bodyFile >= 0) {
            garbled = true;  // the program keeps to the cap and answers first; one that does not is not heard
            break;
          }
          postData(t, payload);
        } else if (kind == 'R' && !t.responseSent) {
          Ref<HTTPURLResponse> response = responseOf(payload);
          if (!response) {
            garbled = true;
            break;
          }
          t.responseSent = true;
          task->setResponse(response);
          const long long expected = expectedLength(*response);
          urlsession_internal::postTaskEvent(task, [response, expected](URLSessionDataDelegate& delegate, URLSession* session,
                                                                        const Ref<URLSessionTask>& task) {
            delegate.didReceiveResponse(session, task, response, expected);
          });
        } else if (kind == 'L') {
          error = urlsession_internal::lackOfResourcesError(
              EAGAIN, "The transfer process lacked a thread or memory: " + std::string(payload), url);
          ended = true;
          break;
        } else if (kind == 'E') {
          const auto texts = urlsession_internal::textsOf(payload);
          const std::optional<long long> code = texts && texts->size() == 2 ? urlsession_internal::numberOf((*texts)[0]) : std::nullopt;
          if (!code) {
            garbled = true;
            break;
          }
          if (*code != 0) error = urlError(*code, (*texts)[1], url);
          // The program keeps to the cap in the file as on the pipe; one that does not is not heard.
          struct stat written {};
          if (bodyFile >= 0 && !error &&
              (::fstat(bodyFile, &written) != 0 || static_cast<uint64_t>(written.st_size) > configuration.maximumResponseBytes)) {
            garbled = true;
            break;
          }
          ended = true;
          break;
        } else {
          garbled = true;
          break;
        }
      }
      pending.erase(0, at);
      if (!ended && !garbled) waitForDelegate(t, deadline);
    }
    if (!ended) process->kill();
    const int status = process->wait();
    if (ended) return finish(t, error);
    if (timedOut) return finish(t, urlError(kURLErrorTimedOut, "The request timed out", url));
    if (garbled) return finish(t, urlError(kURLErrorUnknown, "The transfer process answered out of form", url));
    finish(t, urlError(kURLErrorUnknown,
                       "The transfer process ended before the transfer did (" +
                           (status > 128 ? "signal " + std::to_string(status - 128) : "exit status " + std::to_string(status)) +
                           ")",
                       url));
  }

  /// Hands body bytes to the delegate queue; counted until the delegate has taken them.
  static void postData(URLSessionRequestTask::Transfer& t, std::string_view bytes) {
    auto data = std::make_shared<Data>(bytes.data(), bytes.size());
    t.queuedBytes->fetch_add(bytes.size());
    urlsession_internal::postTaskEvent(
        t.task, [data, queued = t.queuedBytes, child = t.child](URLSessionDataDelegate& delegate, URLSession* session,
                                                               const Ref<URLSessionTask>& task) {
          delegate.didReceiveData(session, task, {data});
          if (queued->fetch_sub(data->length()) >= kMaximumQueuedBodyBytes) {
            platform::MutexLock lock(child->mutex);
            child->taken.notify_all();
          }
        });
  }

  /// Reads on only once the delegate has taken enough of what was handed to it, so that a body
  /// that arrives faster than the delegate takes it waits in the pipe rather than in memory.
  static void waitForDelegate(URLSessionRequestTask::Transfer& t, std::chrono::steady_clock::time_point deadline) {
    TransferChild& child = *t.child;
    platform::UniqueLock lock(child.mutex);
    while (t.queuedBytes->load() >= kMaximumQueuedBodyBytes && !child.cancelled &&
           std::chrono::steady_clock::now() < deadline) {
      child.taken.wait_for(lock, std::chrono::milliseconds(200));
    }
  }

  /// The response a 'R' record gives; null when it is out of form.
  static Ref<HTTPURLResponse> responseOf(std::string_view payload) {
    const auto texts = urlsession_internal::textsOf(payload);
    if (!texts || texts->size() < 2 || texts->size() % 2 != 0) return nullptr;
    const std::optional<long long> status = urlsession_internal::numberOf((*texts)[0]);
    Ref<platform::URL> responseURL = platform::URL::withString((*texts)[1]);
    if (!status || !responseURL) return nullptr;
    auto fields = std::make_shared<HTTPHeaderFields>();
    for (size_t i = 2; i + 1 < texts->size(); i += 2) fields->addField((*texts)[i], (*texts)[i + 1]);
    return std::make_shared<HTTPURLResponse>(responseURL, *status, fields);
  }

  /// The length a response announces, or -1.
  static long long expectedLength(const HTTPURLResponse& response) {
    auto value = response.valueForHTTPHeaderField("Content-Length");
    if (!value) return -1;
    const std::optional<long long> length = urlsession_internal::numberOf(value->utf8());
    return length && *length >= 0 ? *length : -1;
  }
};

namespace urlsession_internal {

void startInTransferProcess(const std::shared_ptr<Transfer>& transfer) { TransferProcessRunner::start(transfer); }

}  // namespace urlsession_internal

}  // namespace platform

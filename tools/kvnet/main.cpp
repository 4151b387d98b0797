// kvnet: sends one request through the URL connection layer (socket 0x77B4B861), or through the
// base networker's handler interface, and prints one JSON line per callback, so the layer can be
// watched from the outside; prints the process's user agents; sends one multipart form upload;
// runs the network connection manager over injected path events; sets and reads auth headers.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/host_app_identity.h"
#include "networking/auth_header_manager.h"
#include "networking/http_multipart_upload.h"
#include "networking/network_connection_manager.h"
#include "networking/qm_multipart_request_body.h"
#include "networking/qm_networker.h"
#include "networking/qm_url_connection_layer.h"
#include "networking/qm_user_agent.h"
#include "platform/app/container.h"
#include "platform/app/container_stores.h"
#include "platform/app/radio_access_technology.h"
#include "platform/base/mutex.h"
#include "platform/cli/tool_main.h"
#include "platform/dispatch/notification_center.h"
#include "platform/files/file_system.h"
#include "platform/formats/json.h"
#include "platform/keychain/keychain.h"
#include "platform/network/telephony.h"

namespace {

// Files named on the command line, read whole through the one bounded read and copied once into the
// request's part: a folder, a FIFO, a device or a file over the cap is refused before a byte is
// read. The uploads this system makes (photos, crash reports, analytics batches) are well below
// the cap.
constexpr platform::fs::ReadLimits kAttachmentReadLimits{.maxBytes = 256ull << 20};

// An attachment's bytes, or nullopt with `problem` (the first one, when several fail) naming the
// file and why: a file that cannot be read is exit status 1, not a usage error.
std::optional<std::string> readAttachment(const std::string& path, std::optional<std::string>& problem) {
  // The read reports its reason through this out-parameter; if it leaves none, the text falls back
  // to "cannot read" and the path.
  platform::Ref<platform::Error> error;
  auto bytes = platform::fs::readFile(path, kAttachmentReadLimits, &error);
  // A later failure leaves an earlier message in place. The callers go on parsing after a failed
  // read, so a malformed option further along still ends the command as a usage error before this
  // problem is reported.
  if (!bytes && !problem) problem = error ? error->localizedDescription() : "cannot read " + path;
  return bytes;
}

// A raw string, so the quotes and braces of the JSON samples stand unescaped; the text must not
// contain the closing delimiter itself.
constexpr const char* kUsage = R"USAGE(usage: kvnet [--container-root DIR] COMMAND ...
       kvnet send [--method N] [--header 'K: V']... [--body-file F | --body-text T | --form T [--gzip]]
                  [--multipart NAME=VALUE]... [--timeout S] [--cancel-after-ms MS] [--networker] URL
       kvnet user-agent
       kvnet multipart [--param K=V]... [--file NAME=PATH[:TYPE[:FILENAME]]]... [--timeout S] URL
       kvnet network [--persist] [--event STATUS:INTERFACE[:RADIO]]...
       kvnet auth set PK VALUE|-
       kvnet auth token PK
       kvnet auth joined PK...

Sends one request through the URL connection layer and prints one JSON line per callback:
  {"event":"start"}, {"event":"redirect","status":S,"location":URL} for each redirect followed,
  {"event":"response","status":S,"headers":{...}},
  {"event":"bytes","length":N,"expected":N}, {"event":"sent","bytes":N,"total":N,"expected":N},
  then {"event":"success","summary":{...}} or
  {"event":"failure","domain":D,"code":C,"summary":{...}}.

Options:
  --method N            method number: 0 GET, 1 POST, 2 DELETE, 3 HEAD (any other is sent as GET)
  --header 'K: V'       a header field (repeatable)
  --body-file F         the body is the file F
  --body-text T         the body is the text T (application/octet-stream)
  --form T              the body is the URL-encoded form T (with --gzip: gzip-compressed)
  --gzip                compress the --form body
  --multipart NAME=VALUE | NAME=@FILE
                        a multipart form field, or a file part (repeatable)
  --timeout S           idle time-out in seconds (default: the policy's)
  --cancel-after-ms MS  cancel the request after MS milliseconds unless it finished
  --networker           start the request through the base networker's handler interface (standard
                        "User-Agent" and "Accept-Language" headers added; an HTTP status outside 200
                        to 304 fails with domain "com.corvane.QMNetworking.HTTP"); the lines are the
                        handlers' events: sent, flushed, acked, bytes, then
                        {"event":"success","status":S,"length":N,"summary":{...}} or
                        {"event":"failure","domain":D,"code":C}

user-agent prints {"api":...,"web":...,"mqtt":...,"acceptLanguage":...} of the shared user agent.

multipart sends one multipart/form-data POST (each --param a form field, each --file a file part,
type "application/octet-stream" unless given, file name the path's last component unless given)
and prints {"status":S,"length":N} with the response body's length; to a file:// URL the body is
written to that file instead and nothing is sent. Time-out: 10 s unless --timeout.

network starts the network connection manager with the path monitor and prints one line per
announced change: its connection type ("WiFi", "Mobile(LTE)", "Not-Reachable", ...); the
manager starts at "Unknown", and a path that keeps the status, or a radio change alone, announces
nothing. Without
--event it watches the machine's path and ends after the first announcement (or 5 s). Each
--event, in order, is one injected path: STATUS satisfied, satisfiable, unsatisfied or invalid;
INTERFACE wifi, cellular, wired or other; RADIO (cellular only) the radio technology the
telephony stand-in then reports: GPRS, Edge, WCDMA, HSDPA, HSUPA, CDMA1x, CDMAEVDORev0,
CDMAEVDORevA, CDMAEVDORevB, eHRPD, LTE, NR or NRNSA. With --persist the last connection type is
kept in the standard defaults under "last_session_network_type".

auth works on the "authheaders" store in the container's keychain: set stores VALUE as the auth
header of user PK ("-" reads it from standard input, which keeps it out of argument lists),
made to the item as it is then (another user's value stored meanwhile stays; a process setting
the same user at once may come later), and fails only when its own write does;
token prints the user's auth token; joined prints the auth headers of the users that have one,
joined with ",". Header values are printed by these answers only.

Only https is spoken (send and multipart; a plain http URL fails with NSURLErrorDomain -1022).
Under the test environment (IS_TESTING=1) KV_TEST_CA_FILE, KV_TEST_RESOLVE and
KV_TEST_ALLOW_LOOPBACK_HTTP=1 are honoured.
Exit status: 0 success, 1 failure, 2 usage errors.
)USAGE";

// Held by printEvent across the write and the flush, so that events arriving on different threads
// come out as whole lines.
platform::Mutex printMutex;

/// One line {"event":NAME,...}: the event's name first, then the other fields.
void printEvent(const std::string& name, const platform::Ref<platform::Dictionary>& fields = platform::dict({})) {
  // Both parts are serialized before the lock is taken, which keeps the locked stretch down to the
  // output itself.
  const std::string rest = platform::JSONSerialization::stringWithJSONObject(fields);
  // The name is serialized inside a one-element array, and the brackets are then cut off:
  // ["start"] becomes "start", quoted and escaped by the serializer.
  const std::string quoted = platform::JSONSerialization::stringWithJSONObject(platform::arr({name}));  // ["name"]
  std::string line = "{\"event\":" + quoted.substr(1, quoted.size() - 2);
  // An empty dictionary serializes to the two characters {}, so a longer text means there are
  // fields. Its opening brace is dropped and a comma put in its place: with {"status":200} the
  // line for "response" becomes {"event":"response","status":200}. Without fields the object is
  // simply closed.
  line += rest.size() > 2 ? "," + rest.substr(1) : "}";
  platform::MutexLock lock(printMutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

platform::Ref<platform::Dictionary> summaryObject(const QMNetworkRequestSummary& s) {
  // The cast names one exact integer type, so the choice of num overload does not depend on how
  // the platform defines uint64_t.
  auto n = [](uint64_t v) { return platform::num(static_cast<unsigned long long>(v)); };
  auto d = platform::MutableDictionary::make();
  d->setObject(n(s.totalBytesExpectedToUpload), "totalBytesExpectedToUpload");
  d->setObject(n(s.totalBytesUploaded), "totalBytesUploaded");
  d->setObject(n(s.bytesExpectedToDownload), "bytesExpectedToDownload");
  d->setObject(n(s.totalBytesDownloaded), "totalBytesDownloaded");
  d->setObject(n(s.totalBytesResponseSize), "totalBytesResponseSize");
  d->setObject(n(s.requestSendTimeMs), "requestSendTimeMs");
  d->setObject(n(s.timeToFirstByteMs), "timeToFirstByteMs");
  d->setObject(n(s.timeToResponseBodyStartMs), "timeToResponseBodyStartMs");
  d->setObject(n(s.timeToLastByteMs), "timeToLastByteMs");
  d->setObject(n(s.totalRequestTimeMs), "totalRequestTimeMs");
  return d;
}

/// Prints every callback and remembers how the request ended.
struct Printer final : QMNetworkCallbacks, QMURLConnectionRedirectObserver {
  // Guards succeeded, and is the mutex that waitForOutcome sleeps on. Printing uses printMutex
  // instead, so a callback writes its line without holding this one.
  platform::Mutex mutex;
  platform::CondVar finished;
  // Empty while the request runs; true or false once it has ended. Having a value is the condition
  // waited for, so an outcome that arrives before the wait begins is not lost.
  std::optional<bool> succeeded;

  // Retries and cache events produce no line; neither has an entry in the list of events the usage
  // text promises.
  void retryHandler(const platform::Id&) override {}
  void cacheHandler(const platform::Id&) override {}
  void startHandler() override { printEvent("start"); }
  void willFollowRedirect(const platform::Ref<platform::HTTPURLResponse>& response,
                          const platform::Ref<platform::URL>& newURL) override {
    // A redirect without a new URL still gets its line, with an empty string as the location.
    printEvent("redirect", platform::dict({{"status", platform::num(response->statusCode())},
                                           {"location", newURL ? newURL->absoluteString() : std::string()}}));
  }
  void bytesSent(int64_t bytes, int64_t total, int64_t expected) override {
    printEvent("sent", platform::dict({{"bytes", platform::num(static_cast<long long>(bytes))},
                              {"total", platform::num(static_cast<long long>(total))},
                              {"expected", platform::num(static_cast<long long>(expected))}}));
  }
  // These two timings are dropped here. The --networker route prints its counterparts as "flushed"
  // and "acked" from its own handlers.
  void timeFirstByteFlushedCalledMs(int64_t) override {}
  void timeLastByteAckedCalledMs(int64_t, int64_t) override {}
  void responseReceived(const platform::Ref<platform::HTTPURLResponse>& response) override {
    // A response without header fields prints an empty object, so "headers" is an object in either
    // case.
    printEvent("response", platform::dict({{"status", platform::num(response->statusCode())},
                              {"headers", response->allHeaderFields() ? platform::Id(response->allHeaderFields())
                                                                      : platform::Id(platform::dict({}))}}));
  }
  // The pointer is left unnamed because the content is not printed: a chunk is reported by its
  // length alone.
  void bytesReceived(const uint8_t*, uint64_t len, int64_t expected) override {
    printEvent("bytes", platform::dict({{"length", platform::num(static_cast<unsigned long long>(len))},
                              {"expected", platform::num(static_cast<long long>(expected))}}));
  }
  void success(const QMNetworkRequestSummary& summary) override {
    // The line is written and flushed before finish wakes the waiting thread. In the other order
    // the command could return and the process exit with the last event still unprinted.
    printEvent("success", platform::dict({{"summary", summaryObject(summary)}}));
    finish(true);
  }
  void failure(const platform::Ref<platform::Error>& error, const QMNetworkRequestSummary& summary) override {
    // Domain and code identify the error for a reader of the output; the summary follows so that a
    // failed request also shows how far it got.
    printEvent("failure", platform::dict({{"domain", error->domain()}, {"code", platform::num(error->code())},
                              {"summary", summaryObject(summary)}}));
    finish(false);
  }
  // Records the end of the request and wakes waitForOutcome. Handlers call it from whatever thread
  // they run on, so the value is set and announced under the mutex.
  void finish(bool ok) {
    platform::MutexLock lock(mutex);
    // The first outcome stands: if a success and a failure were both delivered, the exit status
    // would follow the one that came first.
    if (!succeeded) succeeded = ok;
    finished.notify_all();
  }
};

// Accepts a text only if the whole of it is a number that fits T. from_chars skips no leading
// blanks and takes no plus sign; "12x" stops before the end and is refused, as are an empty text,
// a value out of range and, for an unsigned T, "-1".
template <typename T>
T parseNumber(const std::string& text, const char* option) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) throw UsageError{std::string(option) + ": not a number: '" + text + "'"};
  return value;
}

/// Reads a command's options as runTool parsed them, in the order given (a repeatable one counts
/// each time; of another given twice, the last wins): each goes to `option` with a reader of its
/// value. The one operand is the URL, which must be there.
std::string readArguments(const CommandLine& line,
                          const std::function<void(const std::string&, const std::function<const std::string&()>&)>& option) {
  // Options are handled before the operands are counted, so a malformed option value is reported
  // ahead of a missing or surplus URL.
  for (const GivenOption& given : line.given) {
    // The value is dereferenced only when the reader is called. An option without a value, such as
    // --gzip, must therefore be handled without calling it.
    option(given.name, [&]() -> const std::string& { return *given.value; });
  }
  const std::vector<std::string>& operands = line.operands;
  if (operands.size() > 1) throw UsageError{"only one URL"};
  if (operands.empty()) throw UsageError{"no URL"};
  return operands[0];
}

/// Waits for the end of a request, cancelling it after `cancelAfterMs` unless it finished.
int waitForOutcome(Printer& printer, std::optional<long> cancelAfterMs, const std::function<void()>& cancel) {
  // The lock is held from before the first look at succeeded, so finish cannot slip its
  // notification in between the check and the sleep.
  platform::UniqueLock lock(printer.mutex);
  if (cancelAfterMs) {
    // wait_for returns what the predicate says at the end, so false means the time ran out with no
    // outcome. With 0 ms a request still running is cancelled straight away.
    if (!printer.finished.wait_for(lock, std::chrono::milliseconds(*cancelAfterMs), [&] { return printer.succeeded.has_value(); })) {
      // The cancellation may deliver the failure on this very thread, and finish takes the same
      // mutex; holding it across the call could lock the thread against itself.
      lock.unlock();
      cancel();
      lock.lock();
    }
  }
  // Cancelling is not an outcome in itself: the function still waits, with no time limit, for the
  // callback that ends the request. If the request succeeded just before the cancellation, the
  // status is 0.
  printer.finished.wait(lock, [&] { return printer.succeeded.has_value(); });
  return *printer.succeeded ? 0 : 1;
}

// Takes the same request and policy as the layer route, but prints from handler lambdas. The
// Printer is used here just for its finish and its condition variable, not for its callbacks.
int sendThroughNetworker(const platform::Ref<QMURLRequest>& request, const platform::Ref<QMRequestPolicy>& policy,
                         std::optional<long> cancelAfterMs) {
  const auto& networker = QMNetworker::baseNetworker();
  // Shared ownership: the success and failure handlers hold copies, so the printer stays alive for
  // as long as the networker keeps them.
  auto printer = std::make_shared<Printer>();
  QMNetworker::Handlers handlers;
  handlers.bytesSentHandler = [](int64_t bytes, int64_t total, int64_t expected) {
    printEvent("sent", platform::dict({{"bytes", platform::num(static_cast<long long>(bytes))},
                                       {"total", platform::num(static_cast<long long>(total))},
                                       {"expected", platform::num(static_cast<long long>(expected))}}));
  };
  handlers.firstByteFlushedHandler = [](int64_t ms) {
    printEvent("flushed", platform::dict({{"ms", platform::num(static_cast<long long>(ms))}}));
  };
  handlers.lastByteAckedHandler = [](int64_t ms, int64_t latency) {
    printEvent("acked", platform::dict({{"ms", platform::num(static_cast<long long>(ms))},
                                        {"latencyMs", platform::num(static_cast<long long>(latency))}}));
  };
  handlers.bytesReceivedHandler = [](const uint8_t*, uint64_t len, int64_t expected) {
    printEvent("bytes", platform::dict({{"length", platform::num(static_cast<unsigned long long>(len))},
                                        {"expected", platform::num(static_cast<long long>(expected))}}));
  };
  handlers.successHandler = [printer](const platform::Ref<QMResponse>& response, const QMNetworkRequestSummary& summary) {
    // A response without an HTTP part is printed with status 0, and one without data with length
    // 0, so both fields are present in a success line.
    const long long status = response->HTTPResponse() ? response->HTTPResponse()->statusCode() : 0;
    const auto length = static_cast<unsigned long long>(response->data() ? response->data()->length() : 0);
    printEvent("success", platform::dict({{"status", platform::num(status)},
                                          {"length", platform::num(length)},
                                          {"summary", summaryObject(summary)}}));
    printer->finish(true);
  };
  // This handler is given no summary, which is why the failure line here is shorter than the one
  // Printer writes.
  handlers.failureHandler = [printer](const platform::Ref<platform::Error>& error) {
    printEvent("failure", platform::dict({{"domain", error->domain()}, {"code", platform::num(error->code())}}));
    printer->finish(false);
  };
  // The handlers are moved in, so all of them must be set before this call. The token is then
  // captured by value for waitForOutcome to cancel with.
  auto token = networker->startRequest(request, policy, nullptr, std::move(handlers));
  return waitForOutcome(*printer, cancelAfterMs, [token] { token->cancel(); });
}

// Works in a fixed order: read the options, check how they combine, report unreadable files, build
// the request, attach the one body, then start it through the networker or the layer and wait.
// Nothing is sent until the checks have passed.
int send(const CommandLine& line) {
  uint64_t method = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  // Optionals tell an option that was not given from one given with an empty text: --body-text ''
  // still counts as a choice of body.
  std::optional<std::string> bodyFile, bodyText, form, url;
  bool gzip = false;
  auto fields = platform::MutableDictionary::make();
  auto files = platform::MutableDictionary::make();
  bool multipart = false;
  std::optional<double> timeout;
  std::optional<long> cancelAfterMs;
  bool networker = false;
  // Filled by readAttachment during parsing and looked at afterwards, so that usage errors among
  // the options take precedence over a file that cannot be read.
  std::optional<std::string> readProblem;

  url = readArguments(line, [&](const std::string& arg, const std::function<const std::string&()>& value) {
    if (arg == "--method") {
      method = parseNumber<uint64_t>(value(), "--method");
    } else if (arg == "--header") {
      const std::string& header = value();
      const size_t colon = header.find(':');
      if (colon == std::string::npos || colon == 0) throw UsageError{"--header needs 'Name: value', not '" + header + "'"};
      std::string v = header.substr(colon + 1);
      // Strips the spaces after the colon. For an empty or all-space value the search gives npos,
      // and erasing from 0 to npos leaves an empty string.
      v.erase(0, v.find_first_not_of(' '));
      headers.emplace_back(header.substr(0, colon), v);
    } else if (arg == "--body-file") {
      bodyFile = value();
    } else if (arg == "--body-text") {
      bodyText = value();
    } else if (arg == "--form") {
      form = value();
    } else if (arg == "--gzip") {
      gzip = true;
    } else if (arg == "--networker") {
      networker = true;
    } else if (arg == "--multipart") {
      const std::string& part = value();
      // Split at the first equals sign, so "q=a=b" is the field q with the value "a=b". An empty
      // value is allowed, an empty name is not.
      const size_t equals = part.find('=');
      if (equals == std::string::npos || equals == 0) throw UsageError{"--multipart needs NAME=VALUE or NAME=@FILE, not '" + part + "'"};
      const std::string name = part.substr(0, equals);
      const std::string rest = part.substr(equals + 1);
      // A leading @ turns the rest into a path, so a plain field's value cannot begin with that
      // character.
      if (!rest.empty() && rest[0] == '@') {
        const std::string path = rest.substr(1);
        auto bytes = readAttachment(path, readProblem);
        // Leaves just this option's handling; the remaining options are still read and checked
        // before the problem is printed.
        if (!bytes) return;
        // Everything after the last slash: "/tmp/a.png" gives "a.png". Without a slash the search
        // gives npos, which wraps to 0 when 1 is added, and the whole path is the name.
        const std::string filename = path.substr(path.find_last_of('/') + 1);
        files->setObject(std::make_shared<QMDataUpload>(platform::dataOf(*bytes),
                                                        "application/octet-stream", filename),
                         name);
      } else {
        // Fields and files are kept in two dictionaries keyed by name, so a field and a file of
        // the same name do not displace each other here.
        fields->setObject(platform::str(rest), name);
      }
      multipart = true;
    } else if (arg == "--timeout") {
      timeout = parseNumber<double>(value(), "--timeout");
      if (*timeout <= 0) throw UsageError{"--timeout needs a positive number of seconds, not '" + value() + "'"};
    } else if (arg == "--cancel-after-ms") {
      cancelAfterMs = parseNumber<long>(value(), "--cancel-after-ms");
      // Zero is allowed and means cancelling at once; a negative delay has no meaning and is
      // refused.
      if (*cancelAfterMs < 0) throw UsageError{"--cancel-after-ms needs a number of milliseconds not below 0, not '" + value() + "'"};
    }
  });
  // The flags add up as integers: --body-text with --form makes 2 and is refused, while several
  // --multipart options count once because they share one flag. None at all is fine and leaves the
  // request without a body.
  if (static_cast<int>(bodyFile.has_value()) + bodyText.has_value() + form.has_value() + multipart > 1) {
    throw UsageError{"choose one body: --body-file, --body-text, --form or --multipart"};
  }
  // The body file is a named input as every other: one that cannot be read (missing, a folder, a
  // FIFO, over the cap) is one line naming it, status 1, before anything is sent. The layer sending
  // the request reads it again, as a file body.
  if (bodyFile) (void)readAttachment(*bodyFile, readProblem);
  // Comes after the check on conflicting bodies, so a command line that has both troubles ends as
  // a usage error with status 2, not 1.
  if (readProblem) {
    std::fprintf(stderr, "kvnet: %s\n", readProblem->c_str());
    return 1;
  }
  if (gzip && !form) throw UsageError{"--gzip goes with --form"};
  auto target = platform::URL::withString(*url);
  if (!target) throw UsageError{"not a URL: " + *url};

  auto request = QMURLRequest::make(target, method, "kvnet");
  for (const auto& [name, v] : headers) request->setValue(v, name);
  if (bodyFile) {
    // A relative path is the current folder's (the process's own, never $PWD, which a program
    // that starts this one in another folder leaves as it was).
    std::string path = *bodyFile;
    if (path.empty() || path[0] != '/') path = platform::fs::appendPathComponent(platform::fs::currentDirectoryPath(), path);
    auto fileURL = platform::URL::withString("file://" + path, true);
    if (!fileURL) throw UsageError{"--body-file needs a usable path, not '" + *bodyFile + "'"};
    request->body = QMHTTPBody::fileURLWithFileURL(fileURL);
  } else if (bodyText) {
    request->setHTTPBody(platform::dataOf(std::string_view(*bodyText)));
  } else if (form) {
    // Compression is a flag on the request, while the form text is handed over as given. The check
    // on --gzip above makes sure the flag is not asked for with another kind of body.
    request->useBodyCompression = gzip;
    request->_setURLEncodedBody(platform::dataOf(std::string_view(*form)), true);
  } else if (multipart) {
    platform::Ref<platform::Error> error;
    auto body = QMMultipartRequestBody::make(*fields, *files, &error);
    if (!body) throw UsageError{"--multipart: " + platform::describe(error->userInfo()->objectForKey(platform::Error::kLocalizedDescriptionKey))};
    // The generator holds a reference to the body, which keeps it alive beyond this block, and
    // asks it for an input stream when called.
    request->body = QMHTTPBody::streamGeneratorBodyWithHttpBodyGenerator([body] { return body->inputStream(); });
    // A multipart receiver finds the parts by the boundary named in this header, so the value has
    // to come from the same body object that writes them. Both headers are set after those given
    // with --header.
    request->setValue(body->contentType(), "Content-Type");
    request->setValue(std::to_string(body->contentLength()), "Content-Length");
  }

  QMRequestPolicyBuilder builder(0, 0, platform::str("other"));
  // Left untouched without --timeout, so the policy's own default applies.
  if (timeout) builder.setTimeoutInterval(*timeout);
  // This route returns before the registry is asked, so --networker does not depend on a layer
  // being found by the lookup below.
  if (networker) return sendThroughNetworker(request, builder.policy(), cancelAfterMs);
  auto layer = QMURLConnectionLayer::fromRegistry();
  if (!layer) {
    std::fputs("kvnet: no URL connection layer in the registry\n", stderr);
    return 1;
  }
  auto printer = std::make_shared<Printer>();
  // Callbacks may arrive before this call returns. That does no harm, because the printer keeps
  // the outcome until waitForOutcome looks.
  auto task = layer->startRequest(request, builder.policy(), printer);
  return waitForOutcome(*printer, cancelAfterMs, [task] { task->cancel(); });
}

/// One JSON string, quoted and escaped.
std::string jsonString(const std::string& text) {
  const std::string quoted = platform::JSONSerialization::stringWithJSONObject(platform::arr({text}));
  return quoted.substr(1, quoted.size() - 2);
}

int userAgent(const std::vector<std::string>& args) {
  if (!args.empty()) throw UsageError{"user-agent takes no arguments"};
  const QMUserAgent& agent = QMUserAgent::shared();
  // The temporary strings behind these c_str() pointers live until the end of the whole printf
  // statement, so the pointers are valid while it formats.
  std::printf("{\"api\":%s,\"web\":%s,\"mqtt\":%s,\"acceptLanguage\":%s}\n", jsonString(agent.APIRequestString()).c_str(),
              jsonString(agent.webViewString()).c_str(), jsonString(agent.MQTTString()).c_str(),
              jsonString(agent.acceptLanguageHeader()).c_str());
  return 0;
}

// Collects parameters and files first, then builds one HTTPMultipartUpload and sends it in a
// blocking call, so there is no printer and no event line. The result is one JSON object, whose
// shape depends on the URL's scheme.
int multipart(const CommandLine& line) {
  auto parameters = platform::MutableDictionary::make();
  std::vector<platform::Ref<FileUploadAttachment>> files;
  double timeout = 10;
  std::optional<std::string> readProblem;
  const std::string url = readArguments(line, [&](const std::string& arg, const std::function<const std::string&()>& value) {
    if (arg == "--param") {
      const std::string& pair = value();
      // The first equals sign separates key and value: "q=a=b" sets q to "a=b", and "q=" sets it
      // to an empty text.
      const size_t equals = pair.find('=');
      if (equals == std::string::npos || equals == 0) throw UsageError{"--param needs K=V, not '" + pair + "'"};
      parameters->setObject(platform::str(pair.substr(equals + 1)), pair.substr(0, equals));
    } else if (arg == "--file") {
      const std::string& spec = value();
      const size_t equals = spec.find('=');
      // Refuses a missing equals sign, an empty name and an equals sign with nothing after it.
      if (equals == std::string::npos || equals == 0 || equals + 1 == spec.size()) {
        throw UsageError{"--file needs NAME=PATH[:TYPE[:FILENAME]], not '" + spec + "'"};
      }
      const std::string name = spec.substr(0, equals);
      std::string rest = spec.substr(equals + 1);
      std::optional<std::string> type, filename;
      // Peels off the optional parts from the left. For "photo=/tmp/a.jpg:image/jpeg:b.jpg", rest
      // is cut to "/tmp/a.jpg", then tail is cut to "image/jpeg" with the file name "b.jpg". The
      // first colon ends the path, so a path containing one cannot be given, while a file name may
      // contain more.
      if (const size_t colon = rest.find(':'); colon != std::string::npos) {
        std::string tail = rest.substr(colon + 1);
        rest.erase(colon);
        if (const size_t second = tail.find(':'); second != std::string::npos) {
          filename = tail.substr(second + 1);
          tail.erase(second);
        }
        // An empty type counts as not given, which lets "NAME=PATH::FILENAME" set the file name
        // and leave the type to its default.
        if (!tail.empty()) type = tail;
      }
      // Catches a spec such as "a=:text/plain", which passes the first check because something
      // follows the equals sign.
      if (rest.empty()) throw UsageError{"--file needs a path in NAME=PATH[:TYPE[:FILENAME]], not '" + spec + "'"};
      auto bytes = readAttachment(rest, readProblem);
      if (!bytes) return;
      // Tests whether a name was given, not whether it is empty: a spec that ends in a second
      // colon sends an empty file name and does not fall back to the path's last component.
      if (!filename) filename = rest.substr(rest.find_last_of('/') + 1);
      files.push_back(std::make_shared<FileUploadAttachment>(*filename, name, type,
                                                             platform::dataOf(*bytes)));
    } else if (arg == "--timeout") {
      timeout = parseNumber<double>(value(), "--timeout");
      // Written as a negated comparison so that NaN is refused too: from_chars accepts "nan", and
      // comparing it with 0 yields false.
      if (!(timeout > 0)) throw UsageError{"--timeout needs a positive number of seconds, not '" + value() + "'"};
    }
  });
  if (readProblem) {
    std::fprintf(stderr, "kvnet: %s\n", readProblem->c_str());
    return 1;
  }
  auto target = platform::URL::withString(url);
  // An unusable URL gives no target and therefore no scheme, so the one check below covers both a
  // malformed URL and a scheme that is not accepted.
  const auto scheme = target ? target->scheme() : std::nullopt;
  if (!scheme || (*scheme != "http" && *scheme != "https" && *scheme != "file")) {
    throw UsageError{"not an http, https or file URL: " + url};
  }
  HTTPMultipartUpload upload(target);
  upload.setParameters(parameters);
  // Attachments are added in the order in which the --file options were given.
  for (const auto& file : files) upload.addFileUploadAttachment(file);
  platform::Ref<platform::Error> error;
  auto body = upload.send(&error, timeout);
  // Success is judged by the error and not by the body, since the success line below also allows
  // for a missing body and prints length 0.
  if (error) {
    std::fprintf(stderr, "kvnet: the upload failed: %s %lld: %s\n", error->domain().c_str(), error->code(),
                 platform::describe(error->userInfo()->objectForKey(platform::Error::kLocalizedDescriptionKey)).c_str());
    return 1;
  }
  // For a file URL there is no response to describe, so the answer names the file's path instead
  // of a status and a length.
  if (*scheme == "file") {
    std::printf("{\"file\":%s}\n", jsonString(target->path()).c_str());
    return 0;
  }
  std::printf("{\"status\":%lld,\"length\":%zu}\n", upload.response() ? upload.response()->statusCode() : 0LL,
              body ? body->length() : size_t{0});
  return 0;
}

// --- network -------------------------------------------------------------------------------------

struct PathEvent {
  platform::network::Path path;
  // Null means that the event says nothing about the radio, and the technology set by an earlier
  // event stays in force.
  const char* radio = nullptr;  // the telephony stand-in's technology from this event on
};

// Turns one --event text into a path to inject. It matches the words exactly, case included, and
// throws a UsageError quoting the whole event when one is unknown.
PathEvent parsePathEvent(const std::string& event) {
  using platform::network::InterfaceType;
  using platform::network::PathStatus;
  namespace rat = platform::telephony;
  std::vector<std::string> parts;
  // Splits at each colon. In "satisfied:cellular:LTE" the colons are at 9 and 18, so the parts
  // start at 0, 10 and 19. Empty parts are kept: "satisfied:" yields two, and the empty second one
  // is then refused as an unknown interface.
  for (size_t start = 0;;) {
    const size_t colon = event.find(':', start);
    parts.push_back(event.substr(start, colon == std::string::npos ? std::string::npos : colon - start));
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  if (parts.size() < 2 || parts.size() > 3) throw UsageError{"--event needs STATUS:INTERFACE[:RADIO], not '" + event + "'"};
  static const std::pair<const char*, PathStatus> statuses[] = {{"satisfied", PathStatus::satisfied},
                                                                {"satisfiable", PathStatus::satisfiable},
                                                                {"unsatisfied", PathStatus::unsatisfied},
                                                                {"invalid", PathStatus::invalid}};
  static const std::pair<const char*, InterfaceType> interfaces[] = {{"wifi", InterfaceType::wifi},
                                                                     {"cellular", InterfaceType::cellular},
                                                                     {"wired", InterfaceType::wiredEthernet},
                                                                     {"other", InterfaceType::other}};
  static const std::pair<const char*, const char*> radios[] = {
      {"GPRS", rat::kRadioAccessTechnologyGPRS},         {"Edge", rat::kRadioAccessTechnologyEdge},
      {"WCDMA", rat::kRadioAccessTechnologyWCDMA},       {"HSDPA", rat::kRadioAccessTechnologyHSDPA},
      {"HSUPA", rat::kRadioAccessTechnologyHSUPA},       {"CDMA1x", rat::kRadioAccessTechnologyCDMA1x},
      {"CDMAEVDORev0", rat::kRadioAccessTechnologyCDMAEVDORev0},
      {"CDMAEVDORevA", rat::kRadioAccessTechnologyCDMAEVDORevA},
      {"CDMAEVDORevB", rat::kRadioAccessTechnologyCDMAEVDORevB},
      {"eHRPD", rat::kRadioAccessTechnologyeHRPD},       {"LTE", rat::kRadioAccessTechnologyLTE},
      {"NR", rat::kRadioAccessTechnologyNR},             {"NRNSA", rat::kRadioAccessTechnologyNRNSA}};
  PathEvent parsed;
  auto& path = parsed.path;
  const auto status = std::find_if(std::begin(statuses), std::end(statuses), [&](const auto& s) { return parts[0] == s.first; });
  if (status == std::end(statuses)) throw UsageError{"--event needs a known status, not '" + event + "'"};
  const auto kind = std::find_if(std::begin(interfaces), std::end(interfaces), [&](const auto& i) { return parts[1] == i.first; });
  if (kind == std::end(interfaces)) throw UsageError{"--event needs a known interface, not '" + event + "'"};
  path.status = status->second;
  // The injected path offers exactly one interface, the one named in the event.
  path.availableInterfaces = {kind->second};
  if (parts.size() == 3) {
    // Checked before the radio's name, so "satisfied:wifi:LTE" is refused for the interface
    // although LTE is a known radio.
    if (kind->second != InterfaceType::cellular) throw UsageError{"--event names a radio with cellular only, not '" + event + "'"};
    const auto radio = std::find_if(std::begin(radios), std::end(radios), [&](const auto& r) { return parts[2] == r.first; });
    if (radio == std::end(radios)) throw UsageError{"--event needs a known radio, not '" + event + "'"};
    parsed.radio = radio->second;
  }
  return parsed;
}

// Sets up the monitor, the manager and the observer, feeds in the events, if there are any, and
// then runs the main queue so that announcements can be delivered and printed.
int network(const std::vector<std::string>& operands, const CommandLine& line) {
  const bool persist = line.has("--persist");
  std::vector<PathEvent> events;
  if (!operands.empty()) throw UsageError{"network takes no operand: " + operands.front()};
  // All events are parsed before the monitor exists, so a mistake in the last one stops the
  // command before any line is printed.
  for (const std::string& event : line.all("--event")) events.push_back(parsePathEvent(event));  // STATUS:INTERFACE[:RADIO]
  // The container is checked with --persist alone, as that is the option that has the connection
  // type written to the defaults.
  if (persist && platform::reportUnusableContainerRoot()) return 1;
  using platform::network::PathMonitor;
  // The reachability object and the path monitor get the same source. With injected events neither
  // should take in the machine's real path, which would mix its own changes into the output.
  const auto source = events.empty() ? PathMonitor::Source::system : PathMonitor::Source::injectedOnly;
  auto monitor = PathMonitor::make(source);
  auto manager = QMNetworkConnectionManager::_initWithReachability(
      platform::network::Reachability::withName(QMHalvernURLBuilder::sharedInstance().host(), source), monitor);

  // Atomic because the observer that raises it and the loop that reads it need not run on the same
  // thread.
  std::atomic<int> announced{0};
  (void)platform::NotificationCenter::defaultCenter().addObserver(
      kQMNetworkingReachabilityNotification, nullptr, nullptr, [&](const platform::Notification& notification) {
        // A notification without user info, or with an object of another type under the key, leads
        // to a null info and is skipped below without being counted.
        auto info = notification.userInfo
                        ? platform::cast<QMNetworkInfo>(notification.userInfo->objectForKey(kQMNetworkingNetworkInfoNotificationKey))
                        : nullptr;
        if (!info) return;
        std::printf("%s\n", info->connectionType().c_str());
        // Flushed line by line, so a reader on a pipe sees an announcement when it happens and not
        // when a buffer fills.
        std::fflush(stdout);
        // Counted after the line is out, because the wait below ends as soon as the count is above
        // zero.
        ++announced;
      });
  if (persist) manager->enablePersistenceOfLastSessionNetworkType(true);
  // Started last: the observer must already be registered and persistence switched on, or the
  // first change could be announced unseen or go unsaved.
  manager->startMonitoringWithNWPathMonitor();
  for (const auto& event : events) {
    // The data service's technology changes before the path arrives, as a modem reports it.
    if (event.radio) platform::telephony::TelephonyNetworkInfo::injectRadioAccessTechnology("0000000100000001", event.radio);
    monitor->injectPath(event.path);
    // Given cellular:LTE and then cellular:NR, going on without this wait could let the first path
    // be evaluated when the radio already reads NR, and the LTE announcement would be missing.
    manager->queue()->sync([] {});  // handled before the next event changes the telephony state
  }
  if (events.empty()) {
    // The limit is in nanoseconds, 5 s here. The result is not looked at, so a run in which
    // nothing was announced also ends with status 0.
    platform::dispatch::runMainQueueUntil([&] { return announced.load() > 0; }, 5'000'000'000ULL);
  } else {
    // Injected events may rightly announce nothing, for instance when the status stays the same,
    // so there is no count to wait for. The loop runs until the queued work is done.
    platform::dispatch::runMainQueueUntilIdle([] { return true; }, 5'000'000'000ULL);
  }
  return 0;
}

// --- auth ----------------------------------------------------------------------------------------

std::shared_ptr<QMAuthHeaderStore> authHeadersStore() {
  // The three auth commands open their store here, so they agree on the name and on the host app
  // kind it is made for.
  return QMMakeAuthHeaderStore(foundation::QMBundleHostAppKind(), "authheaders");
}

void printSecret(const platform::keychain::SecretBytes& secret) {
  // Written straight from the secret's own view with its length, without an ordinary string copy
  // in between. An empty secret prints as an empty line.
  std::fwrite(secret.view().data(), 1, secret.view().size(), stdout);
  std::fputc('\n', stdout);
}

/// `args`: the word after "auth" (set, token or joined), then the operands.
int auth(const std::vector<std::string>& args) {
  // Needs at least one element; toolMain builds the list from the words that follow "auth".
  const std::string& what = args[0];
  if (what == "set") {
    // Three elements: the word "set", the PK and the value.
    if (args.size() != 3) throw UsageError{"auth set needs PK and VALUE (or - for standard input)"};
    const std::string& pk = args[1];
    if (pk.empty()) throw UsageError{"auth set: an empty PK"};
    platform::keychain::SecretBytes value;
    if (args[2] == "-") {
      platform::Ref<platform::Error> error;
      auto secret = platform::keychain::readSecretFromStandardInput(&error);
      // A failed read from standard input is treated like a bad argument and ends as a usage
      // error.
      if (!secret) throw UsageError{"standard input: " + error->localizedDescription()};
      value = std::move(*secret);
    } else {
      // The value is copied into the secret before the argument is blanked. The other branch has
      // nothing to blank, because the command line holds just the dash.
      value = platform::keychain::SecretBytes(args[2]);
      // Blanked in the process's own command line (the words the body walks are a copy), so
      // that the process list no longer shows it.
      blankProcessArgument(args[2]);
    }
    if (platform::reportUnusableContainerRoot()) return 1;
    // Kept in a variable, unlike in the other two commands, because the store's count of failed
    // writes is read after the manager has gone.
    auto store = authHeadersStore();
    QMUserAuthHeaderManager(pk, store, nullptr).updateAuthHeader(value);
    // The keychain write and the access-library copy run on their queues. The write is this
    // process's change made to the item as it is then: another process's value found there is
    // no failure, and a later one may replace this one's before the tool ends.
    if (!platform::dispatch::runMainQueueUntilIdle([] { return true; }, 10'000'000'000ULL)) {
      std::fprintf(stderr, "kvnet: the auth header could not be stored in the keychain within 10 s\n");
      return 1;
    }
    // A failed write has told why on its own line.
    return store->failedKeychainWrites() == 0 ? 0 : 1;
  }
  if (what == "token") {
    if (args.size() != 2) throw UsageError{"auth token needs one PK"};
    // The manager is made for the given user and asked once; the token goes directly to
    // printSecret without being held in a named variable.
    printSecret(QMUserAuthHeaderManager(args[1], authHeadersStore(), nullptr).authToken());
    return 0;
  }
  // joined
  if (args.size() < 2) throw UsageError{"auth joined needs at least one PK"};
  // Skips the word "joined": from {"joined", "1", "2"} the list becomes {"1", "2"}, in the order
  // given.
  const std::vector<std::string> pks(args.begin() + 1, args.end());
  // The users come in through the list, so the manager itself is made with an empty PK.
  printSecret(QMUserAuthHeaderManager("", authHeadersStore(), nullptr).joinedAuthHeaderForOtherUsers(pks));
  return 0;
}

int toolMain() {
  // The command as runTool read it: its operands and its options.
  const CommandLine& line = toolCommandLine();
  // Done before any command is chosen, so that everything the commands open in the container is
  // looked up under the root that was asked for.
  if (auto bad = platform::Container::setRootFromArguments(line.all(platform::Container::kRootArgument))) throw UsageError{*bad};
  // Without a command word, operands can still be present if they followed "--"; the message tells
  // that case from an empty command line.
  if (line.command.empty()) {
    return printUsageError("kvnet", line.operands.empty() ? "a command is needed" : "the command comes before '--'");
  }
  const std::string& command = line.command[0];
  int status;
  if (command == "send") {
    status = send(line);
  } else if (command == "user-agent") {
    status = userAgent(line.operands);
  } else if (command == "multipart") {
    status = multipart(line);
  } else if (command == "network") {
    status = network(line.operands, line);
  } else {  // auth set, auth token or auth joined
    // Rebuilds one flat list from the two sources: for "auth set 42 -" the command words give
    // "set" and the operands "42" and "-", so auth sees {"set", "42", "-"}.
    std::vector<std::string> args(line.command.begin() + 1, line.command.end());
    args.insert(args.end(), line.operands.begin(), line.operands.end());
    status = auth(args);
  }
  // _Exit does not flush the stdio buffers, so without this line output written by printf, such as
  // the user-agent object, could be lost when stdout is not a terminal.
  std::fflush(stdout);
  // Ends the process without running static destructors or exit handlers, so worker threads do not
  // meet globals that are being torn down. Code added after this line would not run.
  std::_Exit(status);  // transfers may still wind down on the worker; nothing of theirs is needed
}

}  // namespace

int main(int argc, char** argv) {
  // toolMain returns here just when the command word is missing; otherwise the process ends inside
  // it. A UsageError thrown by a command is not caught there and travels up into runTool.
  return runTool("kvnet", kUsage, argc, argv, [] { return toolMain(); });
}

// The libcurl set-up of one hop of a request task under its session's rules: which URLs may be
// fetched (admit), TLS, limits, time, content coding and the request's method, header fields and
// body. The engine that runs the hops is in request_transfer.cpp, redirects in
// transfer_redirects.cpp.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <cerrno>
#include <cstdlib>

#include "platform/objects/text_trim.h"
#include "platform/urlsession/request_transfer.h"

namespace platform::urlsession_internal {

std::string lowercase(std::string text) { return asciiLowercase(text); }

Ref<Error> admit(const Ref<platform::URL>& url, const URLSession& session) {
  if (!url) return urlError(kURLErrorBadURL, "No URL", nullptr);
  const std::string scheme = lowercase(url->scheme().value_or(""));
  // Checked before libcurl sees the URL: a push may name any scheme, and only the web may be read.
  if (!isWebURL(*url)) {
    if (scheme == "http" || scheme == "https") return urlError(kURLErrorBadURL, "The URL has no host", url);
    return urlError(kURLErrorUnsupportedURL, "Only http and https URLs are loaded", url);
  }
  if (scheme == "http" && !(session.testTransport().allowLoopbackHTTP && isLoopbackHost(url->host().value_or("")))) {
    return urlError(kURLErrorAppTransportSecurityRequiresSecureConnection, "Only https is allowed", url);
  }
  return nullptr;
}

Ref<Error> configure(Transfer& transfer, URLRequest request, const URLSession& session) {
  const URLSessionConfiguration& configuration = session.configuration();
  transfer.request = std::move(request);
  // A new hop: nothing of the previous one counts.
  transfer.headers = std::make_shared<HTTPHeaderFields>();
  transfer.headerLines = transfer.headerBytes = 0;
  transfer.contentLength.reset();
  transfer.redirectResponse = nullptr;
  transfer.redirectURL = nullptr;
  transfer.redirectBody.clear();
  transfer.received = 0;
  transfer.lastSent = 0;
  transfer.errorText[0] = '\0';
  const URLRequest& req = transfer.request;
  const Ref<platform::URL>& url = req.url;
  if (Ref<Error> refused = admit(url, session)) return refused;
  const auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(transfer.deadline - std::chrono::steady_clock::now());
  if (remaining.count() <= 0) return urlError(kURLErrorTimedOut, "The request timed out", url);
  const bool plainHTTP = lowercase(*url->scheme()) == "http";
  const URLSessionTestTransport& testTransport = session.testTransport();
  const CurlLibrary& lib = curlLibrary();
  if (!lib.error.empty()) return libraryMissingError(lib, url);
  CURL* curl = transfer.easy = lib.easyInit();
  if (curl == nullptr) return lackOfResourcesError(ENOMEM, "Cannot start a transfer: no memory for it", url);
  lib.setopt(curl, CURLOPT_URL, url->absoluteString().c_str());
  lib.setopt(curl, CURLOPT_PROTOCOLS_STR, plainHTTP ? "http" : "https");
  // Redirects are the session's (engine.redirected), never libcurl's.
  lib.setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  lib.setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  lib.setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!testTransport.extraCAFile.empty()) {
    lib.setopt(curl, CURLOPT_CAINFO, testTransport.extraCAFile.c_str());
    lib.setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
  }
  for (const std::string& entry : testTransport.resolve) {
    const size_t second = entry.find(':', entry.find(':') + 1);
    if (second == std::string::npos || !isLoopbackHost(std::string_view(entry).substr(second + 1))) continue;
    transfer.resolveList = lib.slistAppend(transfer.resolveList, entry.c_str());
  }
  if (transfer.resolveList != nullptr) lib.setopt(curl, CURLOPT_RESOLVE, transfer.resolveList);
  // Idle time: fail when under one byte a second moves for the interval. And the total limit of
  // the whole task, of which this hop has what is left.
  const double timeout = std::clamp(req.timeoutInterval, 0.001, 86400.0);
  lib.setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
  lib.setopt(curl, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>(std::ceil(timeout))));
  lib.setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeout * 1000));
  lib.setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  if (req.acceptsContentCoding) {
    // Bodies arrive decoded; the cap and the queue's bound count decoded bytes.
    lib.setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
  } else {
    // No coding asked for, and a body coded all the same is handed over as it came: the bytes
    // received are the bytes delivered, however far a small coded body would expand.
    lib.setopt(curl, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  }
  lib.setopt(curl, CURLOPT_NOSIGNAL, 1L);
  lib.setopt(curl, CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  lib.setopt(curl, CURLOPT_ERRORBUFFER, transfer.errorText);
  lib.setopt(curl, CURLOPT_HEADERFUNCTION, onHeader);
  lib.setopt(curl, CURLOPT_HEADERDATA, &transfer);
  lib.setopt(curl, CURLOPT_WRITEFUNCTION, onBody);
  lib.setopt(curl, CURLOPT_WRITEDATA, &transfer);
  lib.setopt(curl, CURLOPT_NOPROGRESS, 0L);
  lib.setopt(curl, CURLOPT_XFERINFOFUNCTION, onProgress);
  lib.setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  transfer.cap = configuration.maximumResponseBytes;
  lib.setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(transfer.cap));

  bool hasContentType = false, hasExpect = false;
  long long declaredLength = -1;
  for (const auto& [name, value] : req.headerFields) {
    const std::string lower = lowercase(name);
    hasContentType |= lower == "content-type";
    hasExpect |= lower == "expect";
    if (lower == "content-length") declaredLength = std::strtoll(value.c_str(), nullptr, 10);
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    transfer.headerList = lib.slistAppend(transfer.headerList, line.c_str());
  }
  if (!hasExpect) transfer.headerList = lib.slistAppend(transfer.headerList, "Expect:");

  const std::string& method = req.httpMethod;
  const bool hasBody = (req.httpBody != nullptr) || (req.httpBodyStream != nullptr);
  if (hasBody && !hasContentType) transfer.headerList = lib.slistAppend(transfer.headerList, "Content-Type:");
  if (req.httpBody) {
    transfer.expectedUp = static_cast<long long>(req.httpBody->length());
    lib.setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.httpBody->length()));
    // Not copied: the bytes are immutable and the transfer holds its task, and so the request.
    lib.setopt(curl, CURLOPT_POSTFIELDS, reinterpret_cast<const char*>(req.httpBody->bytes().data()));
  } else if (req.httpBodyStream) {
    transfer.stream = req.httpBodyStream;
    transfer.stream->open();
    transfer.expectedUp = declaredLength;
    lib.setopt(curl, CURLOPT_POST, 1L);
    lib.setopt(curl, CURLOPT_READFUNCTION, onReadBody);
    lib.setopt(curl, CURLOPT_READDATA, &transfer);
    lib.setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(declaredLength));
  }
  if (method == "HEAD") {
    lib.setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !hasBody) {
    lib.setopt(curl, CURLOPT_HTTPGET, 1L);
  } else if (!(method == "POST" && hasBody)) {
    lib.setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  lib.setopt(curl, CURLOPT_HTTPHEADER, transfer.headerList);
  return nullptr;
}


}  // namespace platform::urlsession_internal

// Where a redirect of a request task leads: the next request (method, body and credentials as a
// browser would carry them over) that the session then checks against its rules. The engine asks
// the delegate about it (request_transfer.cpp); the rules are in transfer_configuration.cpp.
#include <algorithm>
#include <initializer_list>

#include "platform/urlsession/request_transfer.h"

namespace platform::urlsession_internal {

namespace {

/// Scheme, host and port (the scheme's default when none is given) are the same.
bool sameOrigin(const platform::URL& a, const platform::URL& b) {
  auto port = [](const platform::URL& url, const std::string& scheme) {
    return url.port().value_or(scheme == "https" ? 443 : 80);
  };
  const std::string schemeA = lowercase(a.scheme().value_or("")), schemeB = lowercase(b.scheme().value_or(""));
  return schemeA == schemeB && lowercase(a.host().value_or("")) == lowercase(b.host().value_or("")) &&
         port(a, schemeA) == port(b, schemeB);
}

void removeFields(URLRequest& request, std::initializer_list<const char*> names) {
  std::erase_if(request.headerFields, [&](const std::pair<std::string, std::string>& field) {
    const std::string name = lowercase(field.first);
    return std::any_of(names.begin(), names.end(), [&](const char* n) { return name == n; });
  });
}

}  // namespace

std::optional<URLRequest> redirectRequest(const Transfer& transfer, Ref<Error>& refused) {
  URLRequest next = transfer.request;
  next.url = transfer.redirectURL;
  const long long status = transfer.redirectResponse->statusCode();
  const bool keepsMethod = status == 307 || status == 308;
  if (!keepsMethod && (status == 303 ? next.httpMethod != "HEAD" : next.httpMethod == "POST")) {
    // As browsers do: 303 (and 301 or 302 after a POST) fetch the new place with GET, no body.
    next.httpMethod = "GET";
    next.httpBody = nullptr;
    next.httpBodyStream = nullptr;
    removeFields(next, {"content-type", "content-length"});
  } else if (next.httpBodyStream && !next.httpBody) {
    // The stream has been read; the body cannot go out a second time.
    refused = urlError(kURLErrorRequestBodyStreamExhausted, "The request body cannot be sent again", next.url);
    return std::nullopt;
  }
  // Credentials the caller gave for one server are not handed to another.
  if (!sameOrigin(*transfer.request.url, *next.url)) removeFields(next, {"authorization", "cookie"});
  return next;
}


}  // namespace platform::urlsession_internal

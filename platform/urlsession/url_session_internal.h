// What the two transfer engines of the URL session share (not for use outside this folder):
// the URL errors they report and the mapping of libcurl's results to them.
#pragma once

#include <curl/curl.h>

#include <string>

#include "platform/core/object.h"
#include "platform/url/url.h"

namespace platform::urlsession_internal {

/// An error of kURLErrorDomain with a description and, when known, the failing URL.
[[nodiscard]] Ref<Error> urlError(long long code, const std::string& description, const Ref<platform::URL>& url);
/// The URL error code for a failed libcurl transfer.
[[nodiscard]] long long codeForCurlResult(CURLcode result);

}  // namespace platform::urlsession_internal

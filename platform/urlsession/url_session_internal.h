// What the files of the URL session's one transfer driver share (not for use outside this
// folder): libcurl, opened on the first transfer (url_session.cpp) and called through one table;
// the URL errors transfers report and the mapping of libcurl's results to them.
#pragma once

#include <curl/curl.h>

#include <memory>
#include <string>

#include "platform/objects/object.h"
#include "platform/process/shared_library.h"
#include "platform/url/url.h"

namespace platform::urlsession_internal {

/// The libcurl functions the transfers use, taken from the library once it is opened. Nothing in
/// this folder calls libcurl by name: the programs link nothing of it, and a run that never
/// transfers, or whose transfers are all data and download tasks (they run in the transfer
/// process, transfer_process.h), never loads it (nor the TLS, compression and name libraries it
/// brings).
struct CurlLibrary {
  decltype(&curl_global_init) globalInit = nullptr;
  decltype(&curl_easy_init) easyInit = nullptr;
  decltype(&curl_easy_setopt) setopt = nullptr;
  decltype(&curl_easy_perform) perform = nullptr;
  decltype(&curl_easy_getinfo) getinfo = nullptr;
  decltype(&curl_easy_cleanup) cleanup = nullptr;
  decltype(&curl_easy_strerror) strerror = nullptr;
  decltype(&curl_slist_append) slistAppend = nullptr;
  decltype(&curl_slist_free_all) slistFreeAll = nullptr;
  decltype(&curl_multi_init) multiInit = nullptr;
  decltype(&curl_multi_add_handle) multiAddHandle = nullptr;
  decltype(&curl_multi_remove_handle) multiRemoveHandle = nullptr;
  decltype(&curl_multi_perform) multiPerform = nullptr;
  decltype(&curl_multi_info_read) multiInfoRead = nullptr;
  decltype(&curl_multi_poll) multiPoll = nullptr;
  decltype(&curl_multi_wakeup) multiWakeup = nullptr;
  decltype(&curl_easy_pause) pause = nullptr;
  std::unique_ptr<SharedLibrary> library;
  std::string error;  // why libcurl cannot be used; empty when every function above is set
};

/// libcurl, opened and initialised on first use (once per process, whatever the outcome).
[[nodiscard]] const CurlLibrary& curlLibrary();

/// An error of kURLErrorDomain with a description and, when known, the failing URL.
[[nodiscard]] Ref<Error> urlError(long long code, const std::string& description, const Ref<platform::URL>& url);
/// urlError for a transfer that cannot start for lack of memory (`posixCode` ENOMEM) or a thread
/// (EAGAIN), that lack its underlying error (isLackOfResourcesError).
[[nodiscard]] Ref<Error> lackOfResourcesError(int posixCode, const std::string& description,
                                              const Ref<platform::URL>& url);
/// The error of a transfer that cannot start because libcurl cannot be used (`library.error`).
[[nodiscard]] Ref<Error> libraryMissingError(const CurlLibrary& library, const Ref<platform::URL>& url);
/// The URL error code for a failed libcurl transfer.
[[nodiscard]] long long codeForCurlResult(CURLcode result);

}  // namespace platform::urlsession_internal

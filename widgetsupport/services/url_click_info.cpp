// URL click information over the runtime's associated objects (platform/runtime) and the shared
// query-item conversion and tolerant URL parser of foundation/url_from_string.h.
#include "widgetsupport/services/url_click_info.h"

#include <chrono>
#include <cstdio>

#include "foundation/url_from_string.h"
#include "platform/base/mutex.h"
#include "platform/runtime/associated_objects.h"

namespace widgetsupport {
namespace {

// Keys of the associated values: addresses of these variables.
const char kClickHashKey = 0, kClickSource = 0, kPermalinkEntrypoint = 0, kTrackingCodes = 0, kTrackingNodes = 0,
           kAnalytics = 0, kSIInfo = 0;

// Stores a copy (an immutable value as itself), as the properties are declared `copy`.
void setCopied(const platform::URL& url, const void* key, const platform::Id& value) {
  // A null value skips the copy and goes to the runtime as null, so setting null leaves nothing
  // for the getters to return.
  platform::runtime::setAssociatedObject(url, key, value ? value->copy() : nullptr);
}

// The static cast checks nothing. It holds because the keys are private to this file and values
// reach them through setCopied, which accepts only platform objects.
platform::Id stored(const platform::URL& url, const void* key) {
  return std::static_pointer_cast<platform::Object>(platform::runtime::getAssociatedObject(url, key));
}

template <typename T>
Ref<T> storedAs(const platform::URL& url, const void* key) {
  // Unlike stored, this checks the type, so a value of another class reads as null.
  return platform::cast<T>(stored(url, key));
}

// A function-local static is built on first use, which keeps the lock usable even from
// initializers that run before this file's own globals.
platform::Mutex& oneShotMutex() {
  static platform::Mutex mutex;
  return mutex;
}
Ref<platform::String> oneShotKey KV_GUARDED_BY(oneShotMutex());

}  // namespace

Ref<platform::String> kv_clickHashKey(const platform::URL& url) { return storedAs<platform::String>(url, &kClickHashKey); }
void setKv_clickHashKey(const platform::URL& url, const Ref<platform::String>& key) { setCopied(url, &kClickHashKey, key); }
Ref<platform::String> kv_clickSource(const platform::URL& url) { return storedAs<platform::String>(url, &kClickSource); }
void setKv_clickSource(const platform::URL& url, const Ref<platform::String>& source) {
  setCopied(url, &kClickSource, source);
}

Ref<platform::String> clickHashKey() {
  {
    // The inner block ends the lock before the fallback formats the time, which needs no shared
    // state.
    platform::MutexLock lock(oneShotMutex());
    // An empty key counts as none: it stays stored, and the time is returned until a usable key
    // replaces it.
    if (oneShotKey && !oneShotKey->empty()) {
      // Taking and clearing happen under one lock, so of two concurrent callers one gets the key
      // and the other the time.
      Ref<platform::String> key = std::move(oneShotKey);
      oneShotKey = nullptr;
      return key;
    }
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  char buffer[64];
  // "%f" prints six decimals, so 1700000000.25 becomes "1700000000.250000", well within the
  // buffer. Calls within the same microsecond can return equal text.
  std::snprintf(buffer, sizeof buffer, "%f", seconds);
  return platform::str(buffer);
}

void setClickHashKey(const Ref<platform::String>& key) {
  // The copy is made before locking, so the lock covers only the replacement of the pointer.
  auto copied = key ? platform::cast<platform::String>(key->copy()) : nullptr;
  platform::MutexLock lock(oneShotMutex());
  oneShotKey = std::move(copied);
}

Ref<platform::String> kv_permalinkEntrypoint(const platform::URL& url) {
  return storedAs<platform::String>(url, &kPermalinkEntrypoint);
}
void setKv_permalinkEntrypoint(const platform::URL& url, const Ref<platform::String>& entrypoint) {
  setCopied(url, &kPermalinkEntrypoint, entrypoint);
}

// Codes, nodes and analytics come back untyped, so callers must check the class themselves.
platform::Id kv_trackingCodes(const platform::URL& url) { return stored(url, &kTrackingCodes); }
void setKv_trackingCodes(const platform::URL& url, const platform::Id& codes) { setCopied(url, &kTrackingCodes, codes); }
platform::Id kv_trackingNodes(const platform::URL& url) { return stored(url, &kTrackingNodes); }
void setKv_trackingNodes(const platform::URL& url, const platform::Id& nodes) { setCopied(url, &kTrackingNodes, nodes); }
platform::Id kv_analytics(const platform::URL& url) { return stored(url, &kAnalytics); }
void setKv_analytics(const platform::URL& url, const platform::Id& analytics) { setCopied(url, &kAnalytics, analytics); }

Ref<platform::Dictionary> kv_siInfo(const platform::URL& url) { return storedAs<platform::Dictionary>(url, &kSIInfo); }
void setKv_siInfo(const platform::URL& url, const Ref<platform::Dictionary>& info) { setCopied(url, &kSIInfo, info); }

Ref<platform::String> kv_siReportThreadId(const platform::URL& url) {
  auto info = kv_siInfo(url);
  return info ? platform::cast<platform::String>(info->objectForKey("report_thread_id")) : nullptr;
}

Ref<platform::String> kv_siReportMessageId(const platform::URL& url) {
  auto info = kv_siInfo(url);
  return info ? platform::cast<platform::String>(info->objectForKey("report_message_id")) : nullptr;
}

Ref<platform::String> kv_kvcParam(const platform::URL& url, const std::string& key) {
  // An empty key is found in every text, so without this return the search would descend into
  // whichever nested link came first.
  if (key.empty()) return nullptr;
  auto params = foundation::QMQueryItemsDictionary(url);
  if (!params) return nullptr;
  if (auto value = platform::cast<platform::String>(params->objectForKey(key))) return value;
  // A cheap test on the raw text that spares the walk over the values. A match elsewhere, say in
  // the path, passes it but then finds no value and ends in null.
  if (url.absoluteString().find(key) == std::string::npos) return nullptr;
  // A wrapped link: each nested URL is a strict part of this one, so the search ends.
  Ref<platform::String> answer;
  params->enumerateKeysAndObjects([&](const platform::Id&, const platform::Id& object, bool& stop) {
    auto text = platform::cast<platform::String>(object);
    // Returning without setting stop moves on to the next value.
    if (!text || text->utf8().find(key) == std::string::npos) return;
    auto nested = foundation::QMURLFromString(text->utf8(), false);
    if (!nested) return;
    // For a link whose "u" value is itself a link ending in "?kvclid=7", the outer lookup of
    // "kvclid" fails, "u" contains the key and parses, and the nested call returns "7".
    answer = kv_kvcParam(*nested, key);
    // The search stops at the first value that parses, even if the nested call found nothing;
    // later values are not tried.
    stop = true;
  });
  return answer;
}

// With "abc" = "1" (prefix set) followed by "kvclid" = "Z", the result grows from "_abc_1" to
// "Z_abc_1".
Ref<platform::String> kv_clickIDCombined(const platform::URL& url, const std::vector<ClickIDParameter>& parameters) {
  std::string result;
  for (const ClickIDParameter& parameter : parameters) {
    auto value = kv_kvcParam(url, parameter.query);
    if (!value) continue;
    if (parameter.query == "kvclid") {
      // Here the prefix is not consulted, and the value leads wherever its descriptor stands in
      // the list.
      result = value->utf8() + result;
    } else if (!parameter.prefix.empty() && !value->empty()) {
      // The prefix only admits the value; its own text does not appear in the result.
      result += "_" + parameter.query + "_" + value->utf8();
    }
  }
  if (result.empty()) return nullptr;
  return platform::str(result);
}

}  // namespace widgetsupport

// URL extension methods that carry click and tracking information (values attached to one URL
// object, nil until set, stored as copies) and read click identifiers from query parameters.
// The process-wide one-shot click hash key is taken and set under one mutex, so a key set once is
// handed out at most once.
#pragma once

#include <string>
#include <vector>

#include "platform/objects/object.h"
#include "platform/url/url.h"

namespace widgetsupport {

using platform::Ref;

// KVClickInfo / KVClickInfoCEL
[[nodiscard]] Ref<platform::String> kv_clickHashKey(const platform::URL& url);
void setKv_clickHashKey(const platform::URL& url, const Ref<platform::String>& key);
[[nodiscard]] Ref<platform::String> kv_clickSource(const platform::URL& url);
void setKv_clickSource(const platform::URL& url, const Ref<platform::String>& source);
/// The one-shot key when one is set and not empty (handed out once, then cleared); otherwise the
/// current time in seconds since 1970 ("%f").
[[nodiscard]] Ref<platform::String> clickHashKey();
/// Stores a copy of the one-shot key (null clears it).
void setClickHashKey(const Ref<platform::String>& key);

// KVPermalinkEntrypoint
[[nodiscard]] Ref<platform::String> kv_permalinkEntrypoint(const platform::URL& url);
void setKv_permalinkEntrypoint(const platform::URL& url, const Ref<platform::String>& entrypoint);

// KVTrackingCodes
[[nodiscard]] platform::Id kv_trackingCodes(const platform::URL& url);
void setKv_trackingCodes(const platform::URL& url, const platform::Id& codes);
[[nodiscard]] platform::Id kv_trackingNodes(const platform::URL& url);
void setKv_trackingNodes(const platform::URL& url, const platform::Id& nodes);
[[nodiscard]] platform::Id kv_analytics(const platform::URL& url);
void setKv_analytics(const platform::URL& url, const platform::Id& analytics);

// KVSIInfo
[[nodiscard]] Ref<platform::Dictionary> kv_siInfo(const platform::URL& url);
void setKv_siInfo(const platform::URL& url, const Ref<platform::Dictionary>& info);
/// The share info's "report_thread_id" / "report_message_id" when it is a string, else null.
[[nodiscard]] Ref<platform::String> kv_siReportThreadId(const platform::URL& url);
[[nodiscard]] Ref<platform::String> kv_siReportMessageId(const platform::URL& url);

// KVClickID

/// A click-id parameter descriptor: the query parameter and the prefix that admits it.
struct ClickIDParameter {
  std::string query;
  std::string prefix;
};

/// The value of query parameter `key` (percent-encoded, as it stands); when the URL has no such
/// parameter but its text holds the key, the same search in the first parameter value that holds
/// the key and is itself a URL (a link wrapped in a link). Null for an empty key or no value.
[[nodiscard]] Ref<platform::String> kv_kvcParam(const platform::URL& url, const std::string& key);
/// The values of the parameters, in order: a "kvclid" value goes in front, any other value whose
/// descriptor has a prefix is appended as "_<query>_<value>". Null when nothing was combined.
[[nodiscard]] Ref<platform::String> kv_clickIDCombined(const platform::URL& url,
                                                       const std::vector<ClickIDParameter>& parameters);

}  // namespace widgetsupport

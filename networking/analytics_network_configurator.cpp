/*
 * Builds one form-encoded POST body per analytics upload, hands the request to the base networker
 * and turns what comes back into calls on the context's handlers. The checks for endpoint, app id,
 * token and payload sit in one function, so sending and explaining why nothing was sent agree on
 * the rules. Request kind 1 takes the health-counter path, and any other kind takes the logging
 * path with access token and experiment tags. The family device id log block is the mutable state
 * kept here; a mutex guards it, and it is read when a response arrives, not when the upload is
 * scheduled.
 */
#include "networking/analytics_network_configurator.h"


#include "analytics/experiment_values.h"
#include "analytics/upload_endpoint.h"
#include "foundation/data_compression.h"
#include "foundation/ordered_dictionary.h"
#include "foundation/process_environment.h"
#include "networking/network_connection_manager.h"
#include "networking/qm_networker.h"
#include "networking/qm_request_policy.h"
#include "networking/qm_url_request.h"
#include "platform/base/mutex.h"
#include "platform/codable/codable.h"
#include "platform/formats/json.h"
#include "platform/objects/text_trim.h"
#include "platform/text/text.h"
#include "platform/url/url.h"
#include "session/deviceid/family_device_id.h"
#include "session/tarnel.h"

namespace {

using platform::Ref;

platform::Mutex gLogBlockMutex;
KVFamilyDeviceIDAnalyticsLogBlock gLogBlock KV_GUARDED_BY(gLogBlockMutex);

// Returns a copy, so the lock is released before the block is used and a concurrent setter cannot
// change the copy in hand.
KVFamilyDeviceIDAnalyticsLogBlock familyDeviceIDLogBlock() {
  platform::MutexLock lock(gLogBlockMutex);
  return gLogBlock;
}

// Starts from the URL query set and takes out the characters that separate or alter form fields.
// Base64 text and the token depend on this: "ab+/=" becomes "ab%2B%2F%3D", while a bare "+" would
// be read as a space by a form decoder. The set is built once, on first use.
const platform::CharacterSet& formAllowed() {
  static const platform::CharacterSet allowed = [] {
    platform::CharacterSet set = platform::CharacterSet::URLQueryAllowed();
    set.removeCharacters("?=&");
    set.removeCharacters("!*'();:@+$,/");
    return set;
  }();
  return allowed;
}

// Strings go in as they are, other objects by their description, and null becomes an empty text,
// so a null value still yields "name=".
std::string textOf(const platform::Id& value) {
  if (auto text = platform::cast<platform::String>(value)) return text->utf8();
  return value ? value->description() : std::string();
}

// Uses the JSON writer's number form; std::to_string would give a double exactly six decimals.
std::string decimal(double value) {
  std::string out;
  platform::JSONSerialization::appendDouble(out, value);
  return out;
}

/// The four handlers and the context, copied into both networker blocks.
struct Outcome {
  KVAnalyticsRequestHandlers handlers;
  KVAnalyticsRequestContext context;

  // Even a delivered response can end in uploadFailed: a status other than 200 does, and so does a
  // body that is absent or not JSON. For example, 204 is reported as (NSURLErrorDomain, 204)
  // without looking at the body. A response with no HTTP part skips the status check and is judged
  // by its body.
  void succeeded(const Ref<QMResponse>& response) const {
    const Ref<platform::HTTPURLResponse> http = response ? response->HTTPResponse() : nullptr;
    if (http && http->statusCode() != 200) {
      if (handlers.uploadFailed) handlers.uploadFailed(context, platform::Error::make("NSURLErrorDomain", http->statusCode()), false);
      return;
    }
    platform::Id result;
    if (const Ref<platform::Data> body = response ? response->data() : nullptr) {
      Ref<platform::Error> error;
      platform::Id parsed = platform::JSONSerialization::JSONObjectWithData(*body, 0, &error);
      if (auto dictionary = platform::cast<platform::Dictionary>(parsed)) {
        // Runs before the upload handlers, and only for a body whose top level is a dictionary;
        // another JSON value can still count as a successful upload.
        KVFamilyDeviceID::sharedInstance().regenerateFDIDUponServerResponse(dictionary, familyDeviceIDLogBlock());
      }
      if (!error) result = parsed;
    }
    if (result) {
      if (handlers.uploadSucceeded) handlers.uploadSucceeded(context, result);
    } else if (handlers.uploadFailed) {
      // The null error marks a response without a usable body, as opposed to a bad status, which
      // carries an error.
      handlers.uploadFailed(context, nullptr, false);
    }
  }

  void failed(const Ref<platform::Error>& error) const {
    if (!handlers.uploadFailed) return;
    // The networker turns a status outside 200 to 304 into a failure of its own domain; the
    // handlers hear of any status but 200 as (NSURLErrorDomain, status), however it came.
    if (error && error->domain() == kQMNetworkingHTTPErrorDomain) {
      handlers.uploadFailed(context, platform::Error::make("NSURLErrorDomain", error->code()), false);
      return;
    }
    // The last argument is true only for code -999, which NSURLErrorDomain uses for a cancelled
    // load; a null error gives false.
    handlers.uploadFailed(context, error, error && error->code() == -999);
  }
};

}  // namespace

Ref<platform::Data> QMAnalyticsFormEncodedBody(const platform::Dictionary& parameters) {
  std::string body;
  auto item = [&](const std::string& name, const std::string& value) {
    // An empty body reliably means "first item", because each item writes at least its "=".
    if (!body.empty()) body += '&';
    body += platform::percentEncode(name, formAllowed()) + "=" + platform::percentEncode(value, formAllowed());
  };
  parameters.enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id& value, bool&) {
    if (auto array = platform::cast<platform::Array>(value)) {
      // An array repeats its name: "a" with the elements 1 and 2 gives "a=1&a=2", and an empty
      // array adds nothing.
      for (const auto& element : *array) item(textOf(key), textOf(element));
    } else {
      item(textOf(key), textOf(value));
    }
  });
  return platform::dataOf(std::string_view(body));
}

std::optional<std::string> QMAnalyticsExperimentTagHeader(const Ref<platform::Array>& tags) {
  if (!tags || tags->count() == 0) return std::nullopt;
  static const std::shared_ptr<const platform::text::Regex> pattern = platform::text::Regex::make(
      u"^[a-zA-Z0-9_]+\\:(on|off)\\z", platform::text::kRegexCaseInsensitive);
  if (!pattern) return std::nullopt;
  std::string header;
  for (const auto& element : *tags) {
    auto text = platform::cast<platform::String>(element);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test;
    // elements that are not strings are skipped as well.
    if (!text || text->utf8().rfind("exp:", 0) != 0) continue;
    std::string tag = text->utf8();
    // Each search begins again at the front, so a prefix formed by an earlier removal goes too:
    // "exp:eexp:xp:a:on" ends as "a:on".
    for (size_t at; (at = tag.find("exp:")) != std::string::npos;) tag.erase(at, 4);
    tag = std::string(platform::trimASCIIWhitespace(tag));
    // Anchored at both ends without multi-line anchors, the pattern matches a text at most once,
    // so "matches exactly once" is "matches".
    if (!pattern->firstMatch(platform::String(tag).utf16())) continue;
    if (!header.empty()) header += ',';
    header += tag;
  }
  // Nullopt rather than an empty text lets the caller leave the header out altogether.
  if (header.empty()) return std::nullopt;
  return header;
}

namespace {

// What a request needs before it can be made; `missing` says what it lacks, "" when nothing.
struct RequestPrerequisites {
  std::optional<KVAnalyticsEndpoint> endpoint;
  std::string appID;
  std::optional<std::string> token;
  // While this is empty, endpoint and token both hold values; the request code dereferences them
  // on that promise.
  std::string missing;
};

RequestPrerequisites prerequisitesFor(const KVAnalyticsRequestContext& context) {
  const KVAnalyticsExperimentValues& settings = KVAnalyticsSharedDefaultExperimentValues();
  const bool health = context.requestKind == 1;
  // A logging upload with a nonzero domain type may be sent to its own host, looked up under the
  // type's decimal text, so type 3 reads the key "3". Type 0, no configuration, or an entry that
  // is missing, empty or not a string leaves this unset.
  std::optional<std::string> domainHost;
  if (!health && context.uploadMetadata.uploadDomainType != 0 && settings.velmarUploadDomainForEventConfig) {
    auto host = platform::cast<platform::String>(settings.velmarUploadDomainForEventConfig->objectForKey(
        std::to_string(context.uploadMetadata.uploadDomainType)));
    if (host && !host->empty()) domainHost = host->utf8();
  }
  RequestPrerequisites made;
  made.endpoint = KVAnalyticsEndpointFor(
      health ? KVAnalyticsEndpointKind::HealthCounters : KVAnalyticsEndpointKind::Logging,
      health ? kKVAnalyticsHealthCountersPath : kKVAnalyticsLoggingPath, domainHost);
  made.appID = foundation::KVAppIDFromInfoPlist();
  made.token = KVAnalyticsClientToken();
  // The first check that fails names the reason, so the order decides which of several lacks is
  // reported. Both request kinds pass the same checks.
  if (!made.endpoint) {
    made.missing = std::string("no ") + (health ? "health-counter" : "logging") +
                   " host (the Info.plist names none, or, under the test switch, "
                   "USER_DEFAULT_KVSandboxSubdomain names no usable address)";
  } else if (made.appID.empty()) {
    made.missing = "no app id (\"HalvernAppID\" in the main bundle's Info.plist)";
  } else if (!made.token) {
    made.missing = "no client token (\"HalvernClientToken\" in the main bundle's Info.plist)";
  } else if (!context.payload) {
    made.missing = "no payload";
  }
  return made;
}

}  // namespace

std::string QMAnalyticsNetworkConfigurator::unsentReason(const KVAnalyticsRequestContext& context) const {
  // Evaluates the checks afresh instead of recalling an earlier attempt, so the answer reflects
  // the settings at the time of the call.
  return prerequisitesFor(context).missing;
}

bool QMAnalyticsNetworkConfigurator::performRequestWithContext(const std::string& contextName,
                                                               KVAnalyticsRequestContext context) {
  KVAnalyticsRequestHandlers handlers;
  handlersForContext(contextName, handlers);
  const KVAnalyticsExperimentValues& settings = KVAnalyticsSharedDefaultExperimentValues();
  const bool compressBody = settings.shouldCompressBody;
  const std::string payload = context.payload ? context.payload->utf8() : std::string();
  const bool health = context.requestKind == 1;

  const RequestPrerequisites prerequisites = prerequisitesFor(context);
  // Must come before endpoint and token are dereferenced below. Leaving here calls no handler, not
  // even schedulingSucceeded.
  if (!prerequisites.missing.empty()) return false;
  const std::optional<KVAnalyticsEndpoint>& endpoint = prerequisites.endpoint;
  const std::string& appID = prerequisites.appID;
  const std::optional<std::string>& token = prerequisites.token;

  auto request = QMURLRequest::make(endpoint->url, 1);
  auto parameters = KORUMutableOrderedDictionary::dictionaryWithCapacity(8);
  const std::string sentTime = decimal(KVAnalyticsEnvironmentCurrentTime());
  const std::string uptime = std::to_string(KVAnalyticsSystemUptime());
  if (health) {
    request->loggingFriendlyPath = platform::str("QMAnalyticsTelemetryURLRequest");
    parameters->setObject(platform::str(payload), "mobile_health_counters");
    parameters->setObject(platform::str(sentTime), "sent_time");
    parameters->setObject(platform::str(uptime), "system_uptime");
    parameters->setObject(platform::str("json"), "format");
    parameters->setObject(platform::str("ios"), "platform");
  } else {
    request->loggingFriendlyPath = platform::str("QMAnalyticsURLRequest");
    std::string message = payload;
    bool compressed = false;
    // The payload is deflated on its own only when the whole body will not be, which avoids
    // compressing it twice. Base64 makes the zlib bytes fit a text field. If compression yields
    // nothing, the plain payload is sent.
    if (!compressBody) {
      if (auto zlib = foundation::newDataByCompressingWithZlib(*platform::dataOf(std::string_view(payload)))) {
        message = platform::base64Encode(zlib->bytes());
        compressed = true;
      }
    }
    parameters->setObject(platform::str(message), "message");
    parameters->setObject(platform::str(appID + "|" + *token), "access_token");
    parameters->setObject(platform::str("json"), "format");
    parameters->setObject(platform::str(sentTime), "sent_time");
    parameters->setObject(platform::str(uptime), "system_uptime");
    // Must agree with what "message" holds, so it follows the actual result of the compression and
    // not the setting.
    if (compressed) parameters->setObject(platform::str("1"), "compressed");
    parameters->setObject(platform::str("1"), "multi_batch");
    // A running debug session's token travels with the upload (it names the session the server
    // mirrors the events to); it is never logged.
    Tarnel& tarnel = Tarnel::shared();
    if (tarnel.isSessionStarted()) {
      if (std::optional<std::string> sessionToken = tarnel.getToken()) {
        parameters->setObject(platform::str(*sessionToken), "tarnel_token");
      }
    }
    // Asked independently of the session above, so the flag can be sent without a session token.
    if (tarnel.shouldRequestDebugConfig()) parameters->setObject(platform::str("1"), "request_debug_config");
  }
  request->useBodyCompression = compressBody;
  // The body is encoded from the parameters at this point, so each parameter has to be set before
  // it.
  request->_setURLEncodedBody(QMAnalyticsFormEncodedBody(*parameters), !compressBody);
  if (auto type = QMNetworkTypeString(QMNetworkConnectionManager::sharedManager()->currentNetworkInfo())) {
    request->setValue(*type, "X-QM-Connection-Type");
  }
  if (!health) {
    if (auto tags = QMAnalyticsExperimentTagHeader(settings.velmarExperimentTags)) request->setValue(*tags, "x-kv-exp-tag");
  }

  // Both blocks share one immutable copy, which keeps handlers and context alive until the
  // networker lets go of the blocks. The handlers are copied, not moved, because
  // schedulingSucceeded is still called from the local ones below.
  auto outcome = std::make_shared<const Outcome>(Outcome{handlers, context});
  QMNetworker::Handlers blocks;
  blocks.successHandler = [outcome](const Ref<QMResponse>& response, const QMNetworkRequestSummary&) {
    outcome->succeeded(response);
  };
  blocks.failureHandler = [outcome](const Ref<platform::Error>& error) { outcome->failed(error); };
  auto policy = QMRequestPolicyBuilder(5, 1, platform::str("analytics")).policy();
  QMNetworker::baseNetworker()->startRequest(request, policy, nullptr, std::move(blocks));
  // Says only that the request was handed to the networker; the upload's result comes through the
  // blocks.
  if (handlers.schedulingSucceeded) handlers.schedulingSucceeded(context);
  // Same answer as the early exit, so a caller tells the two apart by schedulingSucceeded or
  // unsentReason.
  return false;
}

platform::Id QMAnalyticsNetworkConfiguratorMake() { return std::make_shared<QMAnalyticsNetworkConfigurator>(); }

// Replaces the previous block; uploads already under way use the new one if their response arrives
// afterwards.
void QMAnalyticsNetworkConfiguratorSetFamilyDeviceIDLogBlock(KVFamilyDeviceIDAnalyticsLogBlock block) {
  platform::MutexLock lock(gLogBlockMutex);
  gLogBlock = std::move(block);
}

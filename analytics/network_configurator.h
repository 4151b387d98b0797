// The network configurators: what the core upload cycle hands each upload to, under a named
// request context whose four handlers hear the outcome. The base class sends nothing; the no-op
// configurator reports every upload as failed so it is kept for later; the product's configurator
// (networking/, reached only through socket 0x47459A71) posts it to the logging endpoint.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "analytics/analytics_batch.h"
#include "platform/base/mutex.h"
#include "platform/objects/object.h"

/// What one upload request carries (`KVAnalyticsRequestContext`), passed by value.
struct KVAnalyticsRequestContext {
  uint64_t requestKind = 0;  // 0 event upload, 1 health-counter upload
  KVStructuredLogUploadMetadata uploadMetadata;
  platform::Id reservedObject;  // always null here
  platform::Ref<platform::String> payload;
};

/// The four handlers of one context (`KVAnalyticsRequestHandlers`), each may be empty.
struct KVAnalyticsRequestHandlers {
  std::function<void(const KVAnalyticsRequestContext&, const platform::Ref<platform::Error>&)> schedulingFailed;
  std::function<void(const KVAnalyticsRequestContext&)> schedulingSucceeded;
  std::function<void(const KVAnalyticsRequestContext&, const platform::Ref<platform::Error>&, bool cancelled)>
      uploadFailed;
  std::function<void(const KVAnalyticsRequestContext&, const platform::Id& response)> uploadSucceeded;
};

/// The context name of the store's uploader.
inline constexpr const char* kKVAnalyticsBatchUploadContext = "KVAnalyticsBatchUploadContext";

class KVAnalyticsNetworkConfigurator : public platform::Object {
 public:
  /// Sends nothing and answers false.
  virtual bool performRequestWithContext(const std::string& contextName, KVAnalyticsRequestContext context);
  /// What keeps a request of `context` from being sent, in words for people ("no client token",
  /// ...): the reason a request that no handler answered was never made. "" when nothing that
  /// this configurator checks is missing.
  [[nodiscard]] virtual std::string unsentReason(const KVAnalyticsRequestContext& context) const;

  /// `KVAnalyticsNetworkConfiguratorRegisterHandlers`: keeps a copy under the name, replacing an
  /// earlier entry.
  void registerHandlers(const std::string& contextName, KVAnalyticsRequestHandlers handlers);
  /// `KVAnalyticsNetworkConfiguratorHandlersForContext`: copies of the registered blocks; false
  /// (and all four empty) for an unknown name.
  bool handlersForContext(const std::string& contextName, KVAnalyticsRequestHandlers& handlers) const;

  [[nodiscard]] std::string className() const override { return "KVAnalyticsNetworkConfigurator"; }

 private:
  mutable platform::Mutex mutex_;
  std::vector<std::pair<std::string, KVAnalyticsRequestHandlers>> contexts_ KV_GUARDED_BY(mutex_);  // in order
};

class KVAnalyticsNoOpNetworkConfigurator final : public KVAnalyticsNetworkConfigurator {
 public:
  /// Calls the context's upload-failed handler (null error, not cancelled); answers true.
  bool performRequestWithContext(const std::string& contextName, KVAnalyticsRequestContext context) override;
  [[nodiscard]] std::string className() const override { return "KVAnalyticsNoOpNetworkConfigurator"; }
};

/// Signature of the configurator plug-in of socket 0x47459A71.
using KVAnalyticsNetworkConfiguratorFunction = platform::Id();

/// The process-wide configurator, made once: the plug-in's object when socket 0x47459A71 names
/// one that is a configurator, else a no-op configurator.
[[nodiscard]] std::shared_ptr<KVAnalyticsNetworkConfigurator> KVAnalyticsSharedNetworkConfigurator();

/// The upload step of the upload cycle (`KVAnalyticsPerformUploadRequest`): the shared
/// configurator performs the request under "KVAnalyticsBatchUploadContext"; its answer.
bool KVAnalyticsPerformUploadRequest(const KVAnalyticsRequestContext& context);

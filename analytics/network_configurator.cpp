/*
 * Keeps upload handlers by context name and sends each upload through one process-wide
 * configurator. That object comes from a plug-in or, failing that, is a fallback that looks up the
 * context's handlers and reports failure to them. Handlers must be registered before a request is
 * performed, or the fallback has nobody to tell.
 */
#include "analytics/network_configurator.h"

#include "platform/base/mutex.h"
#include "registry/socket_records.h"

bool KVAnalyticsNetworkConfigurator::performRequestWithContext(const std::string&, KVAnalyticsRequestContext) {
  return false;
}

void KVAnalyticsNetworkConfigurator::registerHandlers(const std::string& contextName, KVAnalyticsRequestHandlers handlers) {
  platform::MutexLock lock(mutex_);
  for (auto& [name, registered] : contexts_) {
    if (name == contextName) {
      registered = std::move(handlers);
      return;
    }
  }
  contexts_.emplace_back(contextName, std::move(handlers));
}

bool KVAnalyticsNetworkConfigurator::handlersForContext(const std::string& contextName,
                                                        KVAnalyticsRequestHandlers& handlers) const {
  platform::MutexLock lock(mutex_);
  for (const auto& [name, registered] : contexts_) {
    if (name == contextName) {
      // Copied under the lock so that the caller runs the handlers after its release; a handler
      // can then call `registerHandlers` without deadlocking on `mutex_`.
      handlers = registered;
      return true;
    }
  }
  handlers = {};
  return false;
}

bool KVAnalyticsNoOpNetworkConfigurator::performRequestWithContext(const std::string& contextName,
                                                                   KVAnalyticsRequestContext context) {
  KVAnalyticsRequestHandlers handlers;
  // The result can be ignored, because an unknown name leaves the handlers empty and the test
  // below skips the call.
  handlersForContext(contextName, handlers);
  if (handlers.uploadFailed) handlers.uploadFailed(context, nullptr, false);
  return true;
}

std::string KVAnalyticsNetworkConfigurator::unsentReason(const KVAnalyticsRequestContext&) const { return {}; }

std::shared_ptr<KVAnalyticsNetworkConfigurator> KVAnalyticsSharedNetworkConfigurator() {
  static const auto* shared = new std::shared_ptr<KVAnalyticsNetworkConfigurator>([] {
    auto records = socketRecordsIfDeclared<FunctionRecord>(0x47459A71);
    // Only the first record counts, and a negative index is not invoked. An object of another
    // class casts to null and also falls through to the no-op.
    if (!records.empty() && records.front().function >= 0) {
      auto made = std::dynamic_pointer_cast<KVAnalyticsNetworkConfigurator>(
          XPluginsInvokeFunctionIndex<KVAnalyticsNetworkConfiguratorFunction>(records.front().function));
      if (made) return made;
    }
    return std::shared_ptr<KVAnalyticsNetworkConfigurator>(std::make_shared<KVAnalyticsNoOpNetworkConfigurator>());
  }());
  return *shared;
}

bool KVAnalyticsPerformUploadRequest(const KVAnalyticsRequestContext& context) {
  auto configurator = KVAnalyticsSharedNetworkConfigurator();
  return configurator ? configurator->performRequestWithContext(kKVAnalyticsBatchUploadContext, context) : false;
}

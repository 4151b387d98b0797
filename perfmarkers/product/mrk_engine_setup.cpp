// The marker engine's set-up and the resign-active observer.
#include "perfmarkers/product/mrk_engine_setup.h"

#include <mutex>

#include "perfmarkers/crash_resilient_listener.h"
#include "perfmarkers/crash_resilient_storage.h"
#include "perfmarkers/mrk_error_detector.h"
#include "perfmarkers/mrk_factory.h"
#include "perfmarkers/product/mrk_health_counter_logger.h"
#include "perfmarkers/product/mrk_logging_policy.h"
#include "platform/dispatch/application.h"
#include "platform/dispatch/notification_center.h"
#include "registry/socket_records.h"
#include "rezadivuzizu/launcher_set.h"
#include "rezadivuzizu/startup_configs.h"
#include "session/shared_feature_sets.h"

namespace halvern::perflogger {

namespace {

// Equips a marker engine with its delegates, listeners and metadata providers, taken partly from
// fixed code here and partly from functions registered in sockets. In a socket record, function -1
// means there is nothing to call, so it is tested before each invocation. The engine passed in
// gets its own registrations, while the product delegate, the crash-resilient listener and the
// resign-active observer are created once per process and shared by later set-ups.
constexpr uint64_t kCrashResilientListenerSwitch = 0x0041005900020269ULL;
constexpr uint64_t kCountingSwitch = 0x008108030000304FULL;
constexpr uint64_t kCounterSizeSetting = 0x0082080300010723ULL;
constexpr uint64_t kHealthCounterIntervalSetting = 0x0082080300020724ULL;

// The function of a one-record socket, or -1 when it is empty.
int32_t socketFunction(std::span<const FunctionRecord> records) {
  // An empty socket and a record holding -1 give the same answer, so callers need a single test;
  // records after the first are ignored.
  return records.empty() ? -1 : records.front().function;
}

void installCrashResilientListener(MRK& engine, const std::shared_ptr<KVMRKLoggingPolicyConfig>& config) {
  const int32_t function = socketFunction(socketRecordsIfDeclared<FunctionRecord>(0x047177C3));
  // A function in the socket decides alone; the configuration switch is read only when there is
  // none.
  const bool install = function != -1
                           ? XPluginsInvokeFunctionIndex<MRKSwitchFunction>(function)
                           : rezadiVuzizuBoolWithoutLogging(QMSharedLauncherSet(), true, true,
                                                            kCrashResilientListenerSwitch);
  if (!install) return;
  // Built on the first call that gets this far, with that call's `config`; later engines share it.
  // The pointer is never deleted, so the listener is not destroyed during static destruction at
  // exit.
  static const auto* listener = new std::shared_ptr<MRKListener>(
      std::make_shared<KVMRKCrashResilientListener>(config, resilience::mrkSharedResilientMarkerStorage()));
  // The ids are copied so that the mutex is already released when `addListener` runs.
  std::vector<int32_t> ids;
  {
    platform::MutexLock lock(config->crashResilienceMutex);
    for (const auto& [markerId, setting] : config->crashResilience) ids.push_back(markerId);
  }
  // No entries: the listener follows no marker.
  engine.addListener(*listener, ids);
}

void startCounting() {
  auto configs = KVRezadiVuzizuStartupConfigs::getInstance();
  const bool counting = configs->getBool(mc_bool_param_t{kCountingSwitch}, false);
  // Set in both cases, so a false switch also turns counting off explicitly. The counter size and
  // the periodic logger matter only when it is on, and the size is set before logging starts.
  mrkSetOperationCounting(counting);
  if (!counting) return;
  mrkSetOperationCounterSize(static_cast<int>(configs->getInt64(mc_long_param_t{kCounterSizeSetting}, 400)));
  const int64_t interval = configs->getInt64(mc_long_param_t{kHealthCounterIntervalSetting}, 40);
  KVMRKHealthCounterLogger::sharedInstance()->startLogging(static_cast<double>(interval));
}

void resignActiveObserver() {
  // The shared logger is looked up when the notification arrives, so it need not be the engine
  // that was being set up. The local pointer keeps it alive while the socket function below uses
  // the raw one.
  std::shared_ptr<MRK> engine = mrkSharedLoggerOnce();
  // Flagged markers end first, so the socket function runs after their ends were requested.
  engine->endFlaggedMarkers(kMRKResignActiveActionId);
  const int32_t function = socketFunction(socketRecordsIfDeclared<FunctionRecord>(0x70A6612A));
  if (function != -1) XPluginsInvokeFunctionIndex<MRKResignActiveFunction>(function, engine.get());
}

}  // namespace

std::shared_ptr<corvane::perflogger::QMTimbrelDelegate> mrkProductDelegate() {
  // One delegate for the whole process, made on first use and never deleted: each call returns the
  // same object, whichever engine it is for.
  static const auto* delegate = new std::shared_ptr<corvane::perflogger::QMTimbrelDelegate>(
      std::make_shared<corvane::perflogger::QMTimbrelDelegate>(KVMRKLoggingPolicySharedInstance().config(),
                                                                corvane::perflogger::mrkLogPerfEvent));
  return *delegate;
}

}  // namespace halvern::perflogger

void mrkSetUpEngine(halvern::perflogger::MRK* engine) {
  using namespace halvern::perflogger;
  // A null engine returns before anything is registered, the process-wide observer included.
  if (!engine) return;
  const std::shared_ptr<KVMRKLoggingPolicyConfig> config = KVMRKLoggingPolicySharedInstance().config();
  engine->addDelegate(mrkProductDelegate());

  for (const FunctionRecord& record : socketRecordsIfDeclared<FunctionRecord>(0x1BBBE369)) {
    if (record.function == -1) continue;
    // A fresh record for each function, so one that fills in nothing cannot pass on the previous
    // listener or its marker ids.
    MRKListenerRecord filled;
    XPluginsInvokeFunctionIndex<MRKListenerRecordFunction>(record.function, filled);
    if (filled.listener) engine->addListener(filled.listener, filled.markerIds);
  }
  for (const FunctionRecord& record : socketRecordsIfDeclared<FunctionRecord>(0x7FCDDEE2)) {
    if (record.function == -1) continue;
    // A function may decline by returning null; nothing is added then.
    if (auto delegate = XPluginsInvokeFunctionIndex<MRKDelegateFunction>(record.function)) {
      engine->addDelegate(std::move(delegate));
    }
  }
  // Providers are gathered in socket order and handed over in one call, which is made even when
  // the list is empty.
  std::vector<std::shared_ptr<MRKMetadataProvider>> providers;
  for (const FunctionRecord& record : socketRecordsIfDeclared<FunctionRecord>(0x5D548F12)) {
    if (record.function == -1) continue;
    providers.push_back(XPluginsInvokeFunctionIndex<MRKMetadataProviderFunction>(record.function));
  }
  // An engine that already has providers keeps them.
  engine->setMetadataProviders(std::move(providers));

  installCrashResilientListener(*engine, config);
  startCounting();

  const int32_t detector = socketFunction(socketRecordsIfDeclared<FunctionRecord>(0x3E537C05));
  // Two conditions: a function must be registered and must answer true. The -1 test comes first so
  // that -1 is never invoked.
  if (detector != -1 && XPluginsInvokeFunctionIndex<MRKSwitchFunction>(detector)) {
    engine->setInstrumentationListener(std::make_shared<MRKInstrumentationErrorDetectorListener>(
        std::vector<std::shared_ptr<MRKInstrumentationErrorListener>>{
            std::make_shared<KVMRKInstrumentationErrorReporter>()}));
  }

  // Setting up a second engine must not add a second observer, or each resign would run the work
  // twice. The callback captures nothing, so it does not depend on the lifetime of `engine`.
  static std::once_flag observerOnce;
  std::call_once(observerOnce, [] {
    (void)platform::NotificationCenter::defaultCenter().addObserver(
        std::string(platform::UIApplicationWillResignActiveNotification), nullptr, nullptr,
        [](const platform::Notification&) { resignActiveObserver(); });
  });
}

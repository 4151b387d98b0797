// The logger factory chosen through the registry and the singleton factory over the process engine.
#include "perfmarkers/mrk_factory.h"

#include "perfmarkers/mrk_engine.h"
#include "registry/socket_records.h"

namespace halvern::perflogger {

namespace {
thread_local bool tSettingUp = false;  // per thread: only the thread setting the logger up is inside its set-up
}  // namespace

bool mrkIsSettingUpSharedLogger() { return tSettingUp; }

internal::SharedLoggerSetUpScope::SharedLoggerSetUpScope() : previous_(tSettingUp) { tSettingUp = true; }
internal::SharedLoggerSetUpScope::~SharedLoggerSetUpScope() { tSettingUp = previous_; }

std::shared_ptr<MRKFactory> makeSingletonMRKFactory() {
  auto records = socketRecordsIfDeclared<FunctionRecord>(0x3234CDD0);
  if (records.empty() || records.front().function == -1) {
    return std::make_shared<SingletonMRKFactory>(mrkEmptyLogger());
  }
  MRKBase* raw = XPluginsInvokeFunctionIndex<MRKRawEngineFunction>(records.front().function);
  // The engine lives until the process ends; the factory only points at it.
  std::shared_ptr<MRKBase> logger = raw ? std::shared_ptr<MRKBase>(raw, [](MRKBase*) {}) : mrkEmptyLogger();
  return std::make_shared<SingletonMRKFactory>(std::move(logger));
}

std::shared_ptr<MRKFactory> mrkLoggerFactory() {
  static const auto* factory = [] {
    internal::SharedLoggerSetUpScope scope;
    std::shared_ptr<MRKFactory> made;
    auto records = socketRecordsIfDeclared<FunctionRecord>(0x443A54C8);
    if (!records.empty() && records.front().function != -1) {
      made = XPluginsInvokeFunctionIndex<MRKFactoryMakerFunction>(records.front().function);
    }
    if (!made) made = makeSingletonMRKFactory();
    return new std::shared_ptr<MRKFactory>(std::move(made));
  }();
  return *factory;
}

MRKBase* mrkRawSharedEngine() {
  // The reference taken here is dropped at once: the process keeps the engine.
  return mrkSharedLoggerOnce().get();
}

}  // namespace halvern::perflogger

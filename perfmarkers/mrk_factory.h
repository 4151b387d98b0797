// Where the process-wide marker logger comes from: a factory chosen once through the plug-in
// registry, which by default wraps the process engine that socket 0x3234CDD0's function returns.
// The engine itself is made once by `mrkSharedLoggerOnce` (mrk_engine.h), which runs the set-up of
// socket 0x5F882B8E on it (perfmarkers/product/mrk_engine_setup.h in the programs).
//
//   mrkSharedLogger → mrkLoggerFactory (once) → makeSingletonMRKFactory → function of 0x3234CDD0
//     (mrkRawSharedEngine) → mrkSharedLoggerOnce (engine made once) → function of 0x5F882B8E.
//
// Sockets (function records): 0x443A54C8 makes the factory (empty: the singleton factory);
// 0x3234CDD0 returns the raw engine the singleton factory wraps (empty: the empty logger);
// 0x5F882B8E completes a new engine.
#pragma once

#include <cstdint>
#include <memory>

#include "perfmarkers/mrk.h"

namespace halvern::perflogger {

class MRK;

class MRKFactory {
 public:
  virtual ~MRKFactory() = default;
  [[nodiscard]] virtual std::shared_ptr<MRKBase> getLogger(int64_t loggerSelector) = 0;
};

/// Hands out one logger whatever the selector.
class SingletonMRKFactory final : public MRKFactory {
 public:
  explicit SingletonMRKFactory(std::shared_ptr<MRKBase> logger) : logger(std::move(logger)) {}
  [[nodiscard]] std::shared_ptr<MRKBase> getLogger(int64_t /*loggerSelector*/) override { return logger; }

  const std::shared_ptr<MRKBase> logger;
};

/// The signatures of the three sockets' functions.
using MRKFactoryMakerFunction = std::shared_ptr<MRKFactory>();
using MRKRawEngineFunction = MRKBase*();
using MRKSetUpEngineFunction = void(MRK* engine);

/// A new singleton factory over the raw engine of socket 0x3234CDD0 (not owned: its shared
/// pointer deletes nothing), or over the empty logger when the socket is empty.
[[nodiscard]] std::shared_ptr<MRKFactory> makeSingletonMRKFactory();
/// The process-wide factory, chosen on the first call: the one socket 0x443A54C8's function makes
/// when it makes one, else `makeSingletonMRKFactory`'s. Concurrent first calls wait for it.
[[nodiscard]] std::shared_ptr<MRKFactory> mrkLoggerFactory();
/// Registry function 38 (socket 0x3234CDD0): the process engine's raw pointer (made on first use).
[[nodiscard]] MRKBase* mrkRawSharedEngine();

/// True on a thread that is making the factory or the process engine (and running the engine's
/// set-up): markers logged there meanwhile go to the empty logger instead of waiting for
/// themselves.
[[nodiscard]] bool mrkIsSettingUpSharedLogger();

namespace internal {
/// Marks the calling thread as setting up the shared logger for its lifetime.
class SharedLoggerSetUpScope {
 public:
  SharedLoggerSetUpScope();
  ~SharedLoggerSetUpScope();
  SharedLoggerSetUpScope(const SharedLoggerSetUpScope&) = delete;
  SharedLoggerSetUpScope& operator=(const SharedLoggerSetUpScope&) = delete;

 private:
  bool previous_;
};
}  // namespace internal

}  // namespace halvern::perflogger

// The set-up that completes the process marker engine when it is made (registry function 148,
// socket 0x5F882B8E): the product delegate over the shared logging policy, the plug-in listeners,
// delegates and metadata providers, the crash-resilient listener, the operation counters and the
// health counter timer, the misuse detector, and the observer that ends flagged markers when the
// application resigns active. The factory and the engine's one-time creation are
// perfmarkers/mrk_factory.h.
//
// Sockets read here (function records; all empty in the programs' registries unless noted):
//   0x1BBBE369  list: each fills an MRKListenerRecord, installed when its listener is set
//   0x7FCDDEE2  list: each returns a delegate
//   0x5D548F12  list: each returns a metadata provider (given to an engine that has none yet)
//   0x047177C3  bool: install the crash-resilient listener (empty: the RezadiVuzizu switch
//               0x0041005900020269, default on)
//   0x3E537C05  bool: install the misuse detector (empty: none)
//   0x70A6612A  called with the engine after flagged markers were ended on resign-active
// RezadiVuzizu start-up parameters: 0x008108030000304F counting (default off); when on,
// 0x0082080300010723 counter table size (default 400) and 0x0082080300020724 health counter
// interval in seconds (default 40).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "perfmarkers/mrk_engine.h"
#include "perfmarkers/product/mrk_timbrel_delegate.h"

namespace halvern::perflogger {

/// What a function of socket 0x1BBBE369 fills.
struct MRKListenerRecord {
  std::shared_ptr<MRKListener> listener;
  std::vector<int32_t> markerIds;
};
using MRKListenerRecordFunction = void(MRKListenerRecord& record);
using MRKDelegateFunction = std::shared_ptr<MRKDelegate>();
using MRKMetadataProviderFunction = std::shared_ptr<MRKMetadataProvider>();
using MRKSwitchFunction = bool();
using MRKResignActiveFunction = void(MRKBase* engine);

/// The action id that flagged markers end with when the application resigns active.
inline constexpr int16_t kMRKResignActiveActionId = 630;

/// The one product delegate of the process (made by the first set-up).
[[nodiscard]] std::shared_ptr<corvane::perflogger::QMTimbrelDelegate> mrkProductDelegate();

}  // namespace halvern::perflogger

/// Registry function 148: completes `engine` (see above). The delegate, the crash-resilient
/// listener and the resign-active observer are made once per process.
void mrkSetUpEngine(halvern::perflogger::MRK* engine);

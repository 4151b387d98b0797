// Path monitors, reachability and telephony as this machine reports them, and the injected
// events tests and tools feed through them.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "platform/dispatch/notification_center.h"
#include "platform/dispatch/sync.h"
#include "platform/network/path_monitor.h"
#include "platform/network/reachability.h"
#include "platform/network/telephony.h"

namespace {

using namespace platform::network;
namespace dispatch = platform::dispatch;

// The lock covers deliveries on the queue's thread against size() on the test's. The tests read
// paths without it, which holds only once an empty queue->sync has let the queued deliveries
// finish.
struct Recorder {
  std::mutex mutex;
  std::vector<Path> paths;
  void operator()(const Path& path) {
    std::lock_guard lock(mutex);
    paths.push_back(path);
  }
  size_t size() {
    std::lock_guard lock(mutex);
    return paths.size();
  }
};

TEST(PathMonitorTest, TheMachinesPathListsNoLoopbackAndIsSatisfiedWithAnInterface) {
  const Path path = currentSystemPath();
  EXPECT_FALSE(path.usesInterfaceType(InterfaceType::loopback));
  // The expected status comes from the path's own interface list, so the test holds on a machine
  // without a network as well.
  EXPECT_EQ(path.status, path.availableInterfaces.empty() ? PathStatus::unsatisfied : PathStatus::satisfied);
}

TEST(PathMonitorTest, ASystemMonitorDeliversTheCurrentPathOnStart) {
  auto monitor = PathMonitor::make();
  auto queue = dispatch::Queue::createSerial("tests.path");
  auto delivered = std::make_shared<dispatch::Semaphore>(0);
  // Belongs to the handler until the monitor is cancelled and the queue drained: a second delivery
  // may still write it after the first signal.
  Path seen;
  monitor->setUpdateHandler([&](const Path& path) {
    seen = path;
    delivered->signal();
  });
  monitor->start(queue);
  ASSERT_TRUE(delivered->wait(10'000'000'000ull));
  monitor->cancel();
  queue->sync([] {});  // a change that raced the first delivery has finished too
  EXPECT_TRUE(seen.status == PathStatus::satisfied || seen.status == PathStatus::unsatisfied);
}

// The iterator skips the dot entries but holds a descriptor itself, which is listed too when the
// folder is /proc/self/fd. It adds one to each such count, so comparisons between them stay right.
size_t entriesOf(const char* folder) {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(folder)) ++count;
  return count;
}

TEST(PathMonitorTest, MonitorsShareOneEventThreadAndDroppedOnesCloseTheirSockets) {
  (void)PathMonitor::make();  // the dispatch event thread, started once for the process
  // Both baselines are taken after the first monitor was made; taken earlier, the shared event
  // thread would look like one thread too many.
  const size_t threads = entriesOf("/proc/self/task");
  const size_t descriptors = entriesOf("/proc/self/fd");
  // Each monitor is dropped at the end of its statement, so sockets left open would raise the
  // count by up to 40.
  for (int i = 0; i < 40; ++i) (void)PathMonitor::make();
  EXPECT_EQ(entriesOf("/proc/self/task"), threads);
  EXPECT_LE(entriesOf("/proc/self/fd"), descriptors);
  std::vector<std::shared_ptr<PathMonitor>> live;
  for (int i = 0; i < 3; ++i) live.push_back(PathMonitor::make());
  EXPECT_EQ(entriesOf("/proc/self/task"), threads);  // no thread of their own
  EXPECT_LE(entriesOf("/proc/self/fd"), descriptors + 3);  // a route socket each, where one opens
  // The vector still owns the monitors here, so their sockets have to close on cancel, not on
  // destruction.
  for (auto& monitor : live) monitor->cancel();
  EXPECT_LE(entriesOf("/proc/self/fd"), descriptors);
}

TEST(PathMonitorTest, InjectedPathsArriveInOrderAndStopWithCancel) {
  auto monitor = PathMonitor::make(PathMonitor::Source::injectedOnly);
  auto queue = dispatch::Queue::createSerial("tests.path");
  auto recorder = std::make_shared<Recorder>();
  monitor->setUpdateHandler([recorder](const Path& path) { (*recorder)(path); });
  monitor->injectPath({PathStatus::satisfied, {InterfaceType::wifi}});  // before start: kept, not delivered
  monitor->start(queue);
  monitor->injectPath({PathStatus::satisfied, {InterfaceType::wifi}});
  monitor->injectPath({PathStatus::unsatisfied, {}});
  // The queue is serial and runs its blocks in order, so when this empty one has returned, the
  // deliveries queued before it have run.
  queue->sync([] {});
  ASSERT_EQ(recorder->size(), 3u);
  EXPECT_EQ(recorder->paths[0], (Path{PathStatus::satisfied, {InterfaceType::wifi}}));
  EXPECT_EQ(recorder->paths[1], recorder->paths[0]);  // equal paths are delivered too
  EXPECT_EQ(recorder->paths[2].status, PathStatus::unsatisfied);

  // A replaced handler takes the next delivery; after cancel nothing more arrives.
  auto other = std::make_shared<Recorder>();
  monitor->setUpdateHandler([other](const Path& path) { (*other)(path); });
  monitor->injectPath({PathStatus::satisfiable, {InterfaceType::cellular}});
  queue->sync([] {});
  EXPECT_EQ(other->size(), 1u);
  monitor->cancel();
  monitor->injectPath({PathStatus::satisfied, {}});
  queue->sync([] {});
  EXPECT_EQ(other->size(), 1u);
  EXPECT_EQ(recorder->size(), 3u);
}

TEST(ReachabilityTest, FlagsFollowThePath) {
  // Cellular alone sets the WWAN flag; wifi beside it clears the flag, even when cellular is
  // listed first. A satisfiable path counts as reachable but needing a connection, while
  // unsatisfied and invalid both give 0.
  const std::pair<Path, uint32_t> cases[] = {
      {{PathStatus::satisfied, {InterfaceType::wifi}}, kReachabilityFlagsReachable},
      {{PathStatus::satisfied, {InterfaceType::cellular}}, kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN},
      {{PathStatus::satisfied, {InterfaceType::cellular, InterfaceType::wifi}}, kReachabilityFlagsReachable},
      {{PathStatus::satisfiable, {InterfaceType::wifi}}, kReachabilityFlagsReachable | kReachabilityFlagsConnectionRequired},
      {{PathStatus::unsatisfied, {}}, 0},
      {{PathStatus::invalid, {}}, 0},
  };
  for (const auto& [path, flags] : cases) EXPECT_EQ(reachabilityFlagsForPath(path), flags) << static_cast<int>(path.status);
  EXPECT_FALSE(Reachability::withName(""));
}

TEST(ReachabilityTest, InjectedFlagsReachTheCallbackOnlyWhileScheduled) {
  auto reachability = Reachability::withName("example.invalid", PathMonitor::Source::injectedOnly);
  auto queue = dispatch::Queue::createSerial("tests.reachability");
  std::vector<uint32_t> seen;
  reachability->setCallback([&](uint32_t flags) { seen.push_back(flags); });
  // Unlike a path injected before a monitor starts, these flags are not delivered later: seen ends
  // with the second injection alone.
  reachability->injectFlags(kReachabilityFlagsReachable);  // not scheduled yet
  ASSERT_TRUE(reachability->setDispatchQueue(queue));
  reachability->injectFlags(kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN);
  queue->sync([] {});
  ASSERT_TRUE(reachability->setDispatchQueue(nullptr));
  reachability->injectFlags(0);
  queue->sync([] {});
  EXPECT_EQ(seen, std::vector<uint32_t>{kReachabilityFlagsReachable | kReachabilityFlagsIsWWAN});
  EXPECT_EQ(reachability->flags(), 0u);
}

// Keeps no lock: the test reads changed right after injecting, so the calls have to finish before
// the injection returns.
class Delegate final : public platform::telephony::TelephonyNetworkInfoDelegate {
 public:
  void dataServiceIdentifierDidChange(const std::string& identifier) override { changed.push_back(identifier); }
  std::vector<std::string> changed;
};

TEST(TelephonyTest, NoServiceUntilOneIsInjected) {
  using platform::telephony::TelephonyNetworkInfo;
  // Injected services are held for the process, not per object, so the test clears them before it
  // starts and again at its end.
  TelephonyNetworkInfo::resetForTesting();
  auto info = TelephonyNetworkInfo::make();
  EXPECT_TRUE(info->serviceCurrentRadioAccessTechnology().empty());
  EXPECT_TRUE(info->serviceSubscriberCellularProviders().empty());
  EXPECT_FALSE(info->dataServiceIdentifier());

  auto delegate = std::make_shared<Delegate>();
  info->setDelegate(delegate);
  std::vector<std::string> carriers, posted;
  info->setServiceSubscriberCellularProvidersDidUpdateNotifier([&](const std::string& service) { carriers.push_back(service); });
  auto token = platform::NotificationCenter::defaultCenter().addObserver(
      platform::telephony::kServiceRadioAccessTechnologyDidChangeNotification, nullptr, nullptr,
      [&](const platform::Notification& notification) { posted.push_back(platform::describe(notification.object)); });

  TelephonyNetworkInfo::injectRadioAccessTechnology("s1", "RadioAccessTechnologyLTE");
  TelephonyNetworkInfo::injectCarrier("s1", platform::telephony::Carrier{"Carrier", "310", "410", "us", true});
  EXPECT_EQ(info->serviceCurrentRadioAccessTechnology(), (std::map<std::string, std::string>{{"s1", "RadioAccessTechnologyLTE"}}));
  EXPECT_EQ(info->serviceSubscriberCellularProviders().at("s1").carrierName, "Carrier");
  EXPECT_EQ(info->dataServiceIdentifier(), "s1");
  // Two injections for s1 bring one call, since the data service identifier changes just once,
  // from none to s1.
  EXPECT_EQ(delegate->changed, std::vector<std::string>{"s1"});
  EXPECT_EQ(carriers, std::vector<std::string>{"s1"});
  EXPECT_EQ(posted, std::vector<std::string>{"s1"});

  // Passing no value takes the technology away again. The check asks a newly made object, which
  // shows that the state is shared between objects.
  TelephonyNetworkInfo::injectRadioAccessTechnology("s1", std::nullopt);
  EXPECT_TRUE(TelephonyNetworkInfo::make()->serviceCurrentRadioAccessTechnology().empty());
  // The observer captures a local vector by reference and the default center outlives the test, so
  // it has to be removed before returning.
  platform::NotificationCenter::defaultCenter().removeObserver(token);
  TelephonyNetworkInfo::resetForTesting();
}

}  // namespace

// The network connection manager: path and reachability mappings, connection-type texts, the
// monitoring states, announcements of changes (once per status), radio changes and the
// remembered connection type.
#include "networking/network_connection_manager.h"

#include <gtest/gtest.h>

#include "platform/app/radio_access_technology.h"
#include "platform/runtime/key_value_observing.h"
#include "tests/platform/app/temp_root.h"

namespace {

namespace net = platform::network;
namespace rat = platform::telephony;
using net::InterfaceType;
using net::PathStatus;

TEST(NetworkInfoTest, PathStatusesMapToReachability) {
  // The numbers are the statuses whose texts are tested further down: 2 is WiFi, 1 mobile, 3
  // WiFi-Fallback, 0 not reachable and -1 unknown. On a satisfied path Wi-Fi wins over cellular
  // even when listed second, and an interface that is not cellular counts as 2. A satisfiable path
  // gives 3 with Wi-Fi and otherwise -1. The last row casts a number to the enum to show that an
  // unhandled status gives -1 whatever the interfaces are.
  const struct {
    PathStatus status;
    std::vector<InterfaceType> interfaces;
    int64_t expected;
  } cases[] = {
      {PathStatus::satisfied, {InterfaceType::wiredEthernet}, 2},
      {PathStatus::satisfied, {InterfaceType::wifi}, 2},
      {PathStatus::satisfied, {InterfaceType::cellular}, 1},
      {PathStatus::satisfied, {InterfaceType::cellular, InterfaceType::wifi}, 2},
      {PathStatus::satisfied, {InterfaceType::other}, 2},
      {PathStatus::satisfiable, {InterfaceType::wifi}, 3},
      {PathStatus::satisfiable, {InterfaceType::cellular}, -1},
      {PathStatus::satisfiable, {}, -1},
      {PathStatus::unsatisfied, {InterfaceType::wifi}, 0},
      {PathStatus::invalid, {}, 0},
      {static_cast<PathStatus>(9), {InterfaceType::wifi}, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QMNetworkConnectionManager::statusForPath({c.status, c.interfaces}), c.expected)
        << static_cast<int>(c.status) << " over " << c.interfaces.size();
  }
}

TEST(NetworkInfoTest, ReachabilityFlagsMapToStatuses) {
  using namespace platform::network;
  const uint32_t reachable = kReachabilityFlagsReachable, required = kReachabilityFlagsConnectionRequired;
  // Without the reachable flag the result is 0. A required connection also gives 0, unless it can
  // come up on traffic or on demand and needs no intervention. So reachable, required and
  // on-traffic give 2, while adding intervention-required turns that back to 0. The WWAN flag
  // changes a 2 into a 1.
  const std::pair<uint32_t, int64_t> cases[] = {
      {0, 0},
      {kReachabilityFlagsIsWWAN, 0},  // not reachable wins
      {reachable, 2},
      {reachable | kReachabilityFlagsIsWWAN, 1},
      {reachable | required, 0},
      {reachable | required | kReachabilityFlagsConnectionOnTraffic, 2},
      {reachable | required | kReachabilityFlagsConnectionOnDemand | kReachabilityFlagsIsWWAN, 1},
      {reachable | required | kReachabilityFlagsConnectionOnTraffic | kReachabilityFlagsInterventionRequired, 0},
      {reachable | kReachabilityFlagsInterventionRequired, 2},  // without connection required it does not count
  };
  for (const auto& [flags, expected] : cases) {
    EXPECT_EQ(QMNetworkConnectionManager::statusForReachabilityFlags(flags), expected) << std::hex << flags;
  }
}

TEST(NetworkInfoTest, ConnectionTypeTexts) {
  // The radio technology matters only for status 1: with status 0, LTE still gives
  // "Not-Reachable". An empty or unlisted technology gives "Mobile(UNKNOWN)", and a status past
  // the known range, such as 4, gives "Unknown".
  const struct {
    int64_t status;
    const char* radio;
    const char* text;
  } cases[] = {
      {-1, "", "Unknown"},
      {0, rat::kRadioAccessTechnologyLTE, "Not-Reachable"},
      {1, rat::kRadioAccessTechnologyLTE, "Mobile(LTE)"},
      {1, rat::kRadioAccessTechnologyEdge, "Mobile(EDGE)"},
      {1, rat::kRadioAccessTechnologyCDMA1x, "Mobile(CDMA - 1xRTT)"},
      {1, rat::kRadioAccessTechnologyCDMAEVDORevA, "Mobile(CDMA - EvDo rev. A)"},
      {1, rat::kRadioAccessTechnologyNRNSA, "Mobile(NRNSA)"},
      {1, "", "Mobile(UNKNOWN)"},
      {1, "RadioAccessTechnology6G", "Mobile(UNKNOWN)"},
      {2, "", "WiFi"},
      {3, "", "WiFi-Fallback"},
      {4, "", "Unknown"},
  };
  for (const auto& c : cases) {
    QMNetworkInfo info(c.status, c.radio);
    EXPECT_EQ(info.connectionType(), c.text) << c.status << " " << c.radio;
    // WiFi-Fallback, status 3, does not count as reachable even though it has a text of its own.
    EXPECT_EQ(info.isReachable(), c.status == 1 || c.status == 2) << c.status;
  }
}

TEST(NetworkInfoTest, TelephonySnapshotsChooseTheDataService) {
  const rat::Carrier full{"Carrier", "310", "410", "us", false};
  // Has a name but no codes or country, which ranks it below a full carrier and above an empty
  // one.
  const rat::Carrier partial{"Partial", std::nullopt, std::nullopt, std::nullopt, false};
  // Carriers are weighed before technologies: a full carrier wins, then a partial one, then the
  // first listed. Technologies decide only when there are no carriers, again by the first. First
  // and last mean key order, since these are std::map. In the third row a and b are both partial,
  // so b is chosen; c has a technology but no carrier and is passed over.
  const struct {
    std::map<std::string, std::string> technologies;
    std::map<std::string, rat::Carrier> carriers;
    std::optional<std::string> expected;
  } cases[] = {
      {{}, {}, std::nullopt},
      {{{"a", "LTE"}, {"b", "NR"}}, {{"b", full}}, "b"},
      {{{"a", "LTE"}, {"b", "NR"}, {"c", "NR"}}, {{"a", partial}, {"b", partial}}, "b"},  // the last partial
      {{{"a", "LTE"}}, {{"z", full}}, "z"},
      {{{"a", "LTE"}, {"b", "NR"}}, {}, "a"},
      {{}, {{"y", rat::Carrier{}}, {"z", rat::Carrier{}}}, "y"},
  };
  for (const auto& c : cases) {
    auto snapshot = KVTelephonyInfo::snapshotOf(c.technologies, c.carriers);
    EXPECT_EQ(snapshot->kv_dataServiceIdentifier(), c.expected);
  }
  auto a = KVTelephonyInfo::snapshotOf({}, {{"s", full}});
  auto b = KVTelephonyInfo::snapshotOf({{"s", "LTE"}}, {{"s", full}});
  auto none = KVTelephonyInfo::snapshotOf({}, {});
  // The two snapshots differ only in the LTE technology, which the carrier comparison ignores. Two
  // snapshots without a carrier count as the same.
  EXPECT_TRUE(KVTelephonyInfo::sameCarrier(a.get(), b.get()));
  EXPECT_TRUE(KVTelephonyInfo::sameCarrier(none.get(), none.get()));
  EXPECT_FALSE(KVTelephonyInfo::sameCarrier(a.get(), none.get()));
  // The change test also weighs the data service and its radio technology.
  auto other = KVTelephonyInfo::snapshotOf({}, {{"t", full}});
  // Compares a separately built snapshot, so equality goes by content and not by pointer.
  EXPECT_TRUE(KVTelephonyInfo::sameInformation(b.get(), KVTelephonyInfo::snapshotOf({{"s", "LTE"}}, {{"s", full}}).get()));
  EXPECT_TRUE(KVTelephonyInfo::sameInformation(nullptr, nullptr));
  EXPECT_FALSE(KVTelephonyInfo::sameInformation(a.get(), b.get()));      // technology appeared
  EXPECT_FALSE(KVTelephonyInfo::sameInformation(a.get(), other.get()));  // another service, same carrier
  EXPECT_FALSE(KVTelephonyInfo::sameInformation(a.get(), nullptr));
  // A snapshot without any service equals no snapshot at all, so going from null to an empty one
  // is not a change.
  EXPECT_TRUE(KVTelephonyInfo::sameInformation(none.get(), nullptr));
}

TEST(NetworkInfoTest, TelephonyListenersHearOfEachChangedSnapshot) {
  rat::TelephonyNetworkInfo::resetForTesting();
  (void)KVTelephonyInfo::currentInfo();  // the cached snapshot: no service
  // Shared with the listener, which this test never removes, so the vector stays valid if the
  // listener is called after the test body ends.
  auto heard = std::make_shared<std::vector<std::string>>();  // written on the callback queue only
  KVTelephonyAddListener([heard](const platform::Id& information) {
    auto info = platform::cast<KVTelephonyInfo>(information);
    heard->push_back(info && info->kv_carrierInfo() ? info->kv_carrierInfo()->carrierName.value_or("?") : "none");
  });
  // Each empty sync waits for work queued earlier on that queue. Draining the three in this order
  // lets a change travel as far as the listener before the test goes on.
  auto settle = [] {
    KVTelephonyNetworkInfoQueue()->sync([] {});
    KVTelephonyCachedInfoQueue()->sync([] {});
    KVTelephonyCallbackQueue()->sync([] {});
  };
  rat::TelephonyNetworkInfo::injectCarrier("s", rat::Carrier{"First", "310", "410", "us", false});
  settle();
  rat::TelephonyNetworkInfo::injectRadioAccessTechnology("s", rat::kRadioAccessTechnologyLTE);  // same carrier, new radio
  settle();
  (void)KVTelephonyInfo::currentInfo();  // nothing changed
  settle();
  rat::TelephonyNetworkInfo::injectCarrier("s", rat::Carrier{"Second", "310", "260", "us", false});
  settle();
  // Read on the callback queue, where the listener writes, so no lock is needed. "First" appears
  // twice because the new radio technology is a change even with the same carrier; the plain read
  // in between adds nothing.
  KVTelephonyCallbackQueue()->sync([&] { EXPECT_EQ(*heard, (std::vector<std::string>{"First", "First", "Second"})); });
  // The telephony state is shared by the whole process, so it is emptied, and the cached snapshot
  // refreshed, before other tests run.
  rat::TelephonyNetworkInfo::resetForTesting();
  (void)KVTelephonyInfo::currentInfo();
  settle();
}

// Notes the text of each new value of the observed property, so it can be compared directly with
// the list of announcements. A value that is not a network info is noted as an empty string.
class Observer final : public platform::runtime::KeyValueObserver {
 public:
  void observeValueForKeyPath(const std::string&, const platform::Id&, const platform::Ref<platform::Dictionary>& change,
                              void*) override {
    auto info = platform::cast<QMNetworkInfo>(change->objectForKey(platform::runtime::kKeyValueChangeNewKey));
    changes.push_back(info ? info->connectionType() : "");
  }
  std::vector<std::string> changes;
};

// Both network sources accept injected changes only, so the host's own connection does not affect
// the results. The manager is not built in SetUp: tests call make() themselves, which lets them
// put a remembered type in the defaults first.
class NetworkConnectionManagerTest : public platform::testing::TempRootTest {
 protected:
  void SetUp() override {
    TempRootTest::SetUp();
    rat::TelephonyNetworkInfo::resetForTesting();
    // The handler captures this fixture, so the token is kept and TearDown removes the observer
    // before the fixture goes away.
    token = platform::NotificationCenter::defaultCenter().addObserver(
        kQMNetworkingReachabilityNotification, nullptr, nullptr, [this](const platform::Notification& notification) {
          auto info = platform::cast<QMNetworkInfo>(notification.userInfo->objectForKey(kQMNetworkingNetworkInfoNotificationKey));
          announced.push_back(info ? info->connectionType() : "<none>");
        });
  }
  void TearDown() override {
    platform::NotificationCenter::defaultCenter().removeObserver(token);
    rat::TelephonyNetworkInfo::resetForTesting();
    TempRootTest::TearDown();
  }

  // Feeds a path and waits until the manager and the main queue handled it.
  void feed(PathStatus status, InterfaceType interface) {
    monitor->injectPath({status, {interface}});
    settle();
  }
  void settle() {
    // The manager's queue is drained first because handling a path there can put an announcement
    // on the main queue. In the reverse order that announcement could still be waiting when the
    // test checks the list. A failed ASSERT leaves only this helper, not the calling test.
    manager->queue()->sync([] {});
    ASSERT_TRUE(platform::dispatch::runMainQueueUntilIdle([] { return true; }, 10'000'000'000ull));
  }
  // Resets the defaults before reading, so the text comes from a newly obtained instance. An
  // absent key gives a marker, which keeps it apart from a stored empty string.
  std::string persisted() const {
    platform::UserDefaults::resetForTesting();
    auto stored = platform::UserDefaults::standard()->stringForKey(kQMLastSessionNetworkTypeKey);
    return stored ? stored->utf8() : "<absent>";
  }

  std::shared_ptr<net::PathMonitor> monitor = net::PathMonitor::make(net::PathMonitor::Source::injectedOnly);
  std::shared_ptr<net::Reachability> reachability =
      net::Reachability::withName("example.invalid", net::PathMonitor::Source::injectedOnly);
  std::shared_ptr<QMNetworkConnectionManager> manager;
  platform::NotificationToken token;
  std::vector<std::string> announced;

  // Calling this again within a test replaces the manager and so plays a new launch, with the same
  // monitor, reachability and defaults.
  void make() { manager = QMNetworkConnectionManager::_initWithReachability(reachability, monitor); }
};

TEST_F(NetworkConnectionManagerTest, PathChangesAreAnnouncedOncePerStatus) {
  make();
  EXPECT_EQ(manager->currentNetworkInfo()->connectionType(), "Unknown");
  auto observer = std::make_shared<Observer>();
  // Registered before monitoring starts, so the observer sees the same changes as the notification
  // handler.
  platform::runtime::addObserver(*manager, observer, "currentNetworkInfo", platform::runtime::kKeyValueObservingNew, nullptr);
  manager->startMonitoringWithNWPathMonitor();
  EXPECT_EQ(manager->currentMonitoringState(), 2);

  // Ethernet and Wi-Fi both map to status 2, so the second path is no change. The satisfiable
  // cellular path then gives -1 and the unsatisfied one 0, which makes three announcements from
  // four paths.
  feed(PathStatus::satisfied, InterfaceType::wiredEthernet);
  feed(PathStatus::satisfied, InterfaceType::wifi);  // the same status: no announcement
  feed(PathStatus::satisfiable, InterfaceType::cellular);
  feed(PathStatus::unsatisfied, InterfaceType::wifi);
  EXPECT_EQ(announced, (std::vector<std::string>{"WiFi", "Unknown", "Not-Reachable"}));
  // The property is observed to change exactly when an announcement is made, so the repeated
  // status does not set it again either.
  EXPECT_EQ(observer->changes, announced);
  EXPECT_EQ(persisted(), "<absent>");  // persistence is off
}

TEST_F(NetworkConnectionManagerTest, RadioChangesUpdateWithoutAnnouncementAndPersistenceWritesTheText) {
  make();
  manager->enablePersistenceOfLastSessionNetworkType(true);
  EXPECT_EQ(persisted(), "Unknown");  // enabling writes at once
  manager->startMonitoringWithNWPathMonitor();

  // Injected before the path, so the first cellular status already finds the technology and is
  // announced as LTE.
  rat::TelephonyNetworkInfo::injectRadioAccessTechnology("0000000100000001", rat::kRadioAccessTechnologyLTE);
  feed(PathStatus::satisfied, InterfaceType::cellular);
  EXPECT_EQ(announced, std::vector<std::string>{"Mobile(LTE)"});
  EXPECT_EQ(persisted(), "Mobile(LTE)");

  // The status stays 1 and only the technology changes. The current info and the persisted text
  // follow, but the count of announcements stays at one.
  rat::TelephonyNetworkInfo::injectRadioAccessTechnology("0000000100000001", rat::kRadioAccessTechnologyNR);
  settle();
  EXPECT_EQ(manager->currentNetworkInfo()->connectionType(), "Mobile(NR)");
  EXPECT_EQ(announced.size(), 1u);
  EXPECT_EQ(persisted(), "Mobile(NR)");
  EXPECT_EQ(manager->telephonyNetworkInfo()->kv_radioAccessTechnology(), rat::kRadioAccessTechnologyNR);
}

TEST_F(NetworkConnectionManagerTest, TheLastSessionTypeIsThePreviousLaunchs) {
  // Stored before the manager is made, as a previous launch would have left it.
  platform::UserDefaults::standard()->setString("WiFi", kQMLastSessionNetworkTypeKey);
  make();
  EXPECT_EQ(manager->lastSessionNetworkType(), "WiFi");
  manager->enablePersistenceOfLastSessionNetworkType(true);
  EXPECT_EQ(persisted(), "Unknown");
  // Enabling persistence has overwritten the stored text with "Unknown", so this answer must come
  // from the value read earlier and not from the defaults.
  EXPECT_EQ(manager->lastSessionNetworkType(), "WiFi");

  // Persistence enabled before the first read: this launch's write does not hide the last one's.
  platform::UserDefaults::standard()->setString("Mobile(LTE)", kQMLastSessionNetworkTypeKey);
  // A new manager is needed because the first one keeps its answer. Here nothing has asked for the
  // last type before persistence is enabled, so the old text has to be picked up before the new
  // one is written over it.
  make();
  manager->enablePersistenceOfLastSessionNetworkType(true);
  EXPECT_EQ(persisted(), "Unknown");
  EXPECT_EQ(manager->lastSessionNetworkType(), "Mobile(LTE)");

  platform::UserDefaults::standard()->removeObjectForKey(kQMLastSessionNetworkTypeKey);
  // With nothing stored the answer is an empty string, not "Unknown", so a first launch can be
  // told from one that ended with an unknown connection.
  EXPECT_EQ(QMNetworkConnectionManager::_initWithReachability(nullptr, monitor)->lastSessionNetworkType(), "");
}

TEST_F(NetworkConnectionManagerTest, MonitoringStatesAndTheirSwitches) {
  make();
  EXPECT_EQ(manager->currentMonitoringState(), 0);
  // The states are 0 for no monitoring, 1 for reachability and 2 for the path monitor.
  manager->_startSCNetworkReachabilityMonitor();
  EXPECT_EQ(manager->currentMonitoringState(), 1);
  EXPECT_TRUE(reachability->isScheduled());

  // Reachable and WWAN give status 1, and SetUp has cleared the radio technologies, so the text is
  // "Mobile(UNKNOWN)". The same flags again give the same status and no second announcement.
  reachability->injectFlags(net::kReachabilityFlagsReachable | net::kReachabilityFlagsIsWWAN);
  settle();
  reachability->injectFlags(net::kReachabilityFlagsReachable | net::kReachabilityFlagsIsWWAN);
  settle();
  EXPECT_EQ(announced, std::vector<std::string>{"Mobile(UNKNOWN)"});

  // Reachability gives way to the path monitor, whose paths alone count from then on.
  manager->startMonitoringWithNWPathMonitor();
  EXPECT_EQ(manager->currentMonitoringState(), 2);
  EXPECT_FALSE(reachability->isScheduled());
  // Flags of 0 would mean not reachable. The list goes straight from mobile to WiFi, which shows
  // that they were ignored after the switch.
  reachability->injectFlags(0);
  feed(PathStatus::satisfied, InterfaceType::wifi);
  EXPECT_EQ(announced, (std::vector<std::string>{"Mobile(UNKNOWN)", "WiFi"}));

  // Stopped: paths change nothing; starting again picks them up.
  manager->_stopMonitoringReachability();
  EXPECT_EQ(manager->currentMonitoringState(), 0);
  feed(PathStatus::unsatisfied, InterfaceType::wifi);
  EXPECT_EQ(manager->currentNetworkInfo()->connectionType(), "WiFi");
  // Monitoring goes through reachability to the path monitor again. The path that was ignored
  // while stopped is fed once more and now counts, because the last known status was still WiFi.
  manager->_startSCNetworkReachabilityMonitor();
  manager->startMonitoringWithNWPathMonitor();
  feed(PathStatus::unsatisfied, InterfaceType::wifi);
  EXPECT_EQ(announced.back(), "Not-Reachable");

  // Without a reachability reference there is nothing to start.
  auto bare = QMNetworkConnectionManager::_initWithReachability(nullptr, net::PathMonitor::make(net::PathMonitor::Source::injectedOnly));
  // The call does nothing here, and the state stays at 0 instead of claiming a monitor that does
  // not run.
  bare->_startSCNetworkReachabilityMonitor();
  EXPECT_EQ(bare->currentMonitoringState(), 0);
}

}  // namespace

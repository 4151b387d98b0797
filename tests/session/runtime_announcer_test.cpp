// The announcer: each message reaches every live listener that answers it, every time.
#include "session/qm_runtime_announcer.h"

#include <gtest/gtest.h>

namespace {

struct Pinged {
  virtual ~Pinged() = default;
  virtual void ping() = 0;
};

struct Listener final : platform::Object, Pinged {
  int pings = 0;
  void ping() override { ++pings; }
  [[nodiscard]] std::string className() const override { return "Listener"; }
};

struct Deaf final : platform::Object {
  [[nodiscard]] std::string className() const override { return "Deaf"; }
};

void ping(QMRuntimeAnnouncer& announcer) {
  announcer.announce<Pinged>([](Pinged& p) { p.ping(); });
}

TEST(QMRuntimeAnnouncer, ReachesEachAnsweringListenerOnEveryAnnouncement) {
  auto announcer = QMRuntimeAnnouncer::make();
  auto first = std::make_shared<Listener>();
  auto second = std::make_shared<Listener>();
  announcer->addListener(first);
  announcer->addListener(first);  // one entry
  announcer->addListener(std::make_shared<Deaf>());
  announcer->addListener(second);
  ping(*announcer);
  ping(*announcer);
  EXPECT_EQ(first->pings, 2);
  EXPECT_EQ(second->pings, 2);

  announcer->removeListener(first);
  ping(*announcer);
  EXPECT_EQ(first->pings, 2);
  EXPECT_EQ(second->pings, 3);
}

TEST(QMRuntimeAnnouncer, HoldsListenersWeakly) {
  auto announcer = QMRuntimeAnnouncer::make();
  auto listener = std::make_shared<Listener>();
  std::weak_ptr<Listener> watched = listener;
  announcer->addListener(listener);
  listener.reset();
  EXPECT_TRUE(watched.expired());
  ping(*announcer);  // a listener that is gone is skipped
}

}  // namespace

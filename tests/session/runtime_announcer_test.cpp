// Announcers: delivery to live listeners only, optional methods, the single listener's result,
// and listeners that change the registrations while they are called.
#include "session/runtime_announcer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Listener {
  virtual ~Listener() = default;
  virtual void didChange(int value) = 0;
};
// An optional method of the same protocol.
struct CountAnswering {
  virtual ~CountAnswering() = default;
  virtual int count() = 0;
};

struct Recorder : Listener {
  explicit Recorder(std::vector<std::string>* log, std::string name) : log(log), name(std::move(name)) {}
  void didChange(int value) override { log->push_back(name + ":" + std::to_string(value)); }
  std::vector<std::string>* log;
  std::string name;
};
struct Counter final : Recorder, CountAnswering {
  Counter(std::vector<std::string>* log, std::string name, int answer) : Recorder(log, std::move(name)), answer(answer) {}
  int count() override { return answer; }
  int answer;
};

TEST(RuntimeAnnouncerTest, DeliversToLiveListenersInOrder) {
  std::vector<std::string> log;
  QMRuntimeAnnouncer<Listener> announcer;
  EXPECT_FALSE(announcer.hasListeners());
  announcer.announce(&Listener::didChange, 0);  // nobody: accepted, nothing happens

  auto a = std::make_shared<Recorder>(&log, "a");
  auto b = std::make_shared<Recorder>(&log, "b");
  announcer.addListener(a);
  announcer.addListener(b);
  announcer.addListener(a);  // once only
  announcer.announce(&Listener::didChange, 1);
  EXPECT_EQ(log, (std::vector<std::string>{"a:1", "b:1"}));

  // A freed listener is neither called nor counted.
  b.reset();
  announcer.announce(&Listener::didChange, 2);
  EXPECT_EQ(log.back(), "a:2");
  EXPECT_EQ(log.size(), 3u);
  EXPECT_EQ(announcer.listenerClassNames().size(), 1u);
  announcer.removeListener(a);
  EXPECT_FALSE(announcer.hasListeners());
}

TEST(RuntimeAnnouncerTest, OptionalMethodsReachOnlyTheirImplementers) {
  std::vector<std::string> log;
  QMRuntimeAnnouncer<Listener> announcer;
  auto plain = std::make_shared<Recorder>(&log, "plain");
  announcer.addListener(plain);
  EXPECT_FALSE(announcer.respondsTo<CountAnswering>());
  EXPECT_EQ(announcer.announce(&CountAnswering::count), 0);  // no implementer: a zero result

  // A single implementer's result reaches the sender, though another listener is registered.
  auto counter = std::make_shared<Counter>(&log, "counter", 7);
  announcer.addListener(counter);
  EXPECT_TRUE(announcer.respondsTo<CountAnswering>());
  EXPECT_EQ(announcer.announce(&CountAnswering::count), 7);
}

TEST(RuntimeAnnouncerTest, AListenerMayChangeTheListenersWhileItIsCalled) {
  std::vector<std::string> log;
  QMRuntimeAnnouncer<Listener> announcer;
  auto late = std::make_shared<Recorder>(&log, "late");
  struct Registering final : Listener {
    void didChange(int) override {
      announcer->addListener(late);
      announcer->removeListener(self.lock());
    }
    QMRuntimeAnnouncer<Listener>* announcer = nullptr;
    std::shared_ptr<Listener> late;
    std::weak_ptr<Listener> self;
  };
  auto registering = std::make_shared<Registering>();
  registering->announcer = &announcer;
  registering->late = late;
  registering->self = registering;
  announcer.addListener(registering);

  announcer.announce(&Listener::didChange, 1);  // changes apply from the next message on
  EXPECT_TRUE(log.empty());
  announcer.announce(&Listener::didChange, 2);
  EXPECT_EQ(log, (std::vector<std::string>{"late:2"}));
}

}  // namespace

// User defaults: typed access, one plist file per suite that other readers (a second process,
// python's plistlib) understand, corrupt files read as empty, and failed writes lose nothing.
#include "platform/app/user_defaults.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include "platform/files/file_ops.h"
#include "platform/formats/property_list.h"
#include "temp_root.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/held_lock.h"
#include "tests/platform/files/planted_files.h"
#include "tests/platform/files/store_faults.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace platform {
namespace {

using testing::FileFaults;
using Defaults = testing::TempRootTest;

constexpr const char* kGroup = "group.com.example.lumora";

std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Runs `body` in a forked child and returns its exit status (the child never returns).
template <class Fn>
int inChild(Fn body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int code = 99;
    try {
      code = body();
    } catch (...) {
    }
    ::_exit(code);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(Defaults, TypedGettersSetRemoveAndRegisteredDefaults) {
  auto d = UserDefaults::suite(kGroup);
  ASSERT_TRUE(d);
  d->setObject(str("text"), "s");
  d->setObject(num(42), "n");
  d->setObject(str("17 apples"), "numericText");
  d->setObject(str("YES"), "yesText");
  d->setBool(true, "b");
  d->setDouble(2.5, "r");
  d->setObject(arr({"a", "b"}), "strings");
  d->setObject(arr({"a", 1}), "mixed");
  d->setObject(dict({{"k", "v"}}), "dict");
  d->setObject(dataOf("xyz"), "data");

  EXPECT_EQ(d->stringForKey("s")->utf8(), "text");
  EXPECT_EQ(d->stringForKey("n")->utf8(), "42");  // numbers read as text
  EXPECT_FALSE(d->stringForKey("strings"));
  EXPECT_EQ(d->integerForKey("n"), 42);
  EXPECT_EQ(d->integerForKey("numericText"), 17);
  EXPECT_EQ(d->integerForKey("r"), 2);
  EXPECT_EQ(d->integerForKey("strings"), 0);
  EXPECT_DOUBLE_EQ(d->doubleForKey("r"), 2.5);
  EXPECT_FLOAT_EQ(d->floatForKey("n"), 42.0f);
  EXPECT_TRUE(d->boolForKey("b"));
  EXPECT_TRUE(d->boolForKey("yesText"));
  EXPECT_TRUE(d->boolForKey("n"));
  EXPECT_FALSE(d->boolForKey("s"));
  EXPECT_FALSE(d->boolForKey("missing"));
  EXPECT_TRUE(d->stringArrayForKey("strings"));
  EXPECT_FALSE(d->stringArrayForKey("mixed"));
  EXPECT_TRUE(d->arrayForKey("mixed"));
  EXPECT_FALSE(d->arrayForKey("dict"));
  EXPECT_TRUE(isEqual(d->dictionaryForKey("dict"), dict({{"k", "v"}})));
  EXPECT_TRUE(isEqual(d->dataForKey("data"), dataOf("xyz")));

  d->removeObjectForKey("s");
  EXPECT_FALSE(d->objectForKey("s"));
  d->setObject(nullptr, "n");
  EXPECT_FALSE(d->objectForKey("n"));

  d->registerDefaults(*dict({{"fallback", 7}, {"b", false}}));
  EXPECT_EQ(d->integerForKey("fallback"), 7);
  EXPECT_TRUE(d->boolForKey("b"));  // a stored value wins
  auto all = d->dictionaryRepresentation();
  EXPECT_TRUE(all->objectForKey("fallback"));
  EXPECT_TRUE(all->objectForKey("b"));
  EXPECT_FALSE(all->objectForKey("s"));

  // Stored values are immutable copies: mutating the original afterwards changes nothing.
  auto list = marr({1});
  d->setObject(list, "list");
  list->addObject(num(2));
  EXPECT_EQ(d->arrayForKey("list")->count(), 1u);
  EXPECT_FALSE(isKind<MutableArray>(d->objectForKey("list")));

  EXPECT_THROW(d->setObject(null(), "null"), Exception);
  EXPECT_THROW(d->setObject(arr({date(0), null()}), "nested null"), Exception);
  EXPECT_FALSE(UserDefaults::suite(""));
  EXPECT_FALSE(UserDefaults::suite("NSGlobalDomain"));
}

TEST_F(Defaults, EachSuiteIsOnePlistFileAndKeysAreNeverFileNames) {
  auto group = UserDefaults::suite(kGroup);
  EXPECT_EQ(group->filePath(),
            root_ + "/container/Shared/AppGroup/" + kGroup + "/Library/Preferences/" + kGroup + ".plist");
  group->setObject(num(1), "../../escape");
  group->setObject(num(2), "a/b");
  auto prefs = fs::contentsOfDirectory(fs::deletingLastPathComponent(group->filePath()));
  ASSERT_TRUE(prefs);
  std::sort(prefs->begin(), prefs->end());
  EXPECT_EQ(*prefs, (std::vector<std::string>{std::string(kGroup) + ".plist", std::string(kGroup) + ".plist.lock"}));

  const std::string prefsDir = root_ + "/container/Data/Application/main/Library/Preferences/";
  struct Case {
    const char* suite;
    std::string file;
  };
  const Case cases[] = {
      {"NO PLUGIN FOR KV_FAMILY_DEVICE_ID_APP_GROUP_SOCKET", "NO PLUGIN FOR KV_FAMILY_DEVICE_ID_APP_GROUP_SOCKET.plist"},
      {"../../outside", "%2E.%2F..%2Foutside.plist"},
      {"group../x", "group..%2Fx.plist"},  // not a valid group: stays in the program's own container
      {"50%", "50%25.plist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.suite);
    auto d = UserDefaults::suite(c.suite);
    EXPECT_EQ(d->filePath(), prefsDir + c.file);
    d->setBool(true, "k");
    EXPECT_TRUE(fs::fileExists(prefsDir + c.file));
  }
  EXPECT_EQ(UserDefaults::standard()->filePath(), prefsDir + "main.plist");
  EXPECT_EQ(UserDefaults::standard(), UserDefaults::standard());
}

TEST_F(Defaults, PythonPlistlibReadsTheSuiteInBothFormatsWithKindsKept) {
  if (run("command -v python3").empty()) GTEST_SKIP() << "python3 not installed";
  const std::string script = root_ + "/read.py";
  ASSERT_TRUE(fs::writeFile(script,
                            "import plistlib, sys\n"
                            "d = plistlib.load(open(sys.argv[1], 'rb'))\n"
                            "for k in sorted(d):\n"
                            "    v = d[k]\n"
                            "    print(ascii(k), type(v).__name__, ascii(v))\n"));
  // Binary is the default; XML is written where it can carry the suite, binary where it cannot.
  const struct {
    PropertyListSerialization::Format format;
    bool awkwardText;
    const char* suite;
    const char* header;
  } cases[] = {
      {PropertyListSerialization::Format::Binary, true, "group.binary.suite", "bplist00"},
      {PropertyListSerialization::Format::XML, false, "group.xml.suite", "<?xml"},
      {PropertyListSerialization::Format::XML, true, "group.xml.fallback", "bplist00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.suite);
    if (c.format == PropertyListSerialization::Format::XML) UserDefaults::setFileFormat(c.format);
    auto d = UserDefaults::suite(c.suite);
    d->setObject(boolean(true), "yes");
    d->setObject(num(1), "one");
    d->setObject(num(1.5), "real");
    d->setObject(dataOf("\x01\x02"), "data");
    d->setObject(Date::withTimeIntervalSince1970(1700000000), "date");
    d->setObject(dict({{"inner", dict({{"flag", false}, {"list", arr({1, "x"})}})}}), "nested");
    std::string expected =
        "'data' bytes b'\\x01\\x02'\n"
        "'date' datetime datetime.datetime(2023, 11, 14, 22, 13, 20)\n"
        "'nested' dict {'inner': {'flag': False, 'list': [1, 'x']}}\n"
        "'one' int 1\n"
        "'real' float 1.5\n"
        "'yes' bool True\n";
    if (c.awkwardText) {
      // A push's text, NUL and control characters included, as a value and as a key.
      d->setObject(str(std::string("abc\0def", 7)), "nul");
      d->setObject(str("abc\x01" "def\r"), std::string("ctl\x01", 4));
      expected = "'ctl\\x01' str 'abc\\x01def\\r'\n" + expected.substr(0, expected.find("'nested'")) +
                 expected.substr(expected.find("'nested'"), expected.find("'one'") - expected.find("'nested'")) +
                 "'nul' str 'abc\\x00def'\n" + expected.substr(expected.find("'one'"));
    }
    std::string out = run("python3 " + script + " '" + d->filePath() + "' 2>&1");
    EXPECT_EQ(out, expected);
    std::string head = fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value_or("");
    EXPECT_EQ(head.rfind(c.header, 0), 0u);
    if (c.awkwardText) {
      UserDefaults::resetForTesting();
      EXPECT_EQ(UserDefaults::suite(c.suite)->stringForKey("nul")->utf8(), std::string("abc\0def", 7));
    }
  }
  UserDefaults::setFileFormat(PropertyListSerialization::Format::Binary);
}

TEST_F(Defaults, BooleansStayBooleansAcrossTheFile) {
  auto d = UserDefaults::suite(kGroup);
  d->setObject(boolean(true), "yes");
  d->setObject(num(1), "one");
  UserDefaults::resetForTesting();  // read back from the file, not the cache
  auto fresh = UserDefaults::suite(kGroup);
  auto yes = cast<Number>(fresh->objectForKey("yes"));
  auto one = cast<Number>(fresh->objectForKey("one"));
  ASSERT_TRUE(yes && one);
  EXPECT_TRUE(yes->isBool());
  EXPECT_FALSE(one->isBool());
  EXPECT_TRUE(isEqual(yes, one));  // still equal by value, as on the platform
}

TEST_F(Defaults, StoringTheStoredValueAgainLeavesTheFileInPlace) {
  auto d = UserDefaults::suite(kGroup);
  d->setObject(str("en"), "lang");
  struct stat before {};
  ASSERT_EQ(::stat(d->filePath().c_str(), &before), 0);
  {
    FileFaults faults;  // counts the reads
    d->setObject(str("en"), "lang");  // what the file holds already: no replacement
    d->removeObjectForKey("absent");
    EXPECT_EQ(faults.count(FileCall::read), 0) << "a write that changes nothing read the file again";
  }
  d->update([](MutableDictionary& suite) { suite.setObject(str("en"), "lang"); });
  struct stat same {};
  ASSERT_EQ(::stat(d->filePath().c_str(), &same), 0);
  EXPECT_EQ(same.st_ino, before.st_ino);
  // A file in the other format is replaced by a write, even of the value it holds.
  UserDefaults::setFileFormat(PropertyListSerialization::Format::XML);
  d->setObject(str("en"), "lang");
  UserDefaults::setFileFormat(PropertyListSerialization::Format::Binary);
  struct stat converted {};
  ASSERT_EQ(::stat(d->filePath().c_str(), &converted), 0);
  EXPECT_NE(converted.st_ino, before.st_ino);
  ASSERT_EQ(::stat(d->filePath().c_str(), &before), 0);
  d->setObject(str("pt"), "lang");  // a change replaces the file as before
  struct stat after {};
  ASSERT_EQ(::stat(d->filePath().c_str(), &after), 0);
  EXPECT_NE(after.st_ino, before.st_ino);
  UserDefaults::resetForTesting();
  EXPECT_EQ(UserDefaults::suite(kGroup)->stringForKey("lang")->utf8(), "pt");
}

TEST_F(Defaults, AnotherProcessSeesWritesInBothDirections) {
  auto d = UserDefaults::suite(kGroup);
  d->setObject(str("from parent"), "parent");
  int status = inChild([&] {
    UserDefaults::resetForTesting();  // a brand-new process state
    auto mine = UserDefaults::suite(kGroup);
    auto seen = mine->stringForKey("parent");
    if (!seen || seen->utf8() != "from parent") return 1;
    mine->setObject(num(7), "child");
    return 0;
  });
  ASSERT_EQ(status, 0);
  // The parent's existing instance notices the child's write on its next read, also when it
  // reads several keys in one look (registered defaults and absent keys as for single reads).
  d->registerDefaults(*platform::dict({{"registered", "default"}}));
  const std::vector<platform::Id> values = d->objectsForKeys({"child", "parent", "registered", "absent"});
  ASSERT_EQ(values.size(), 4u);
  EXPECT_TRUE(values[0] && values[0]->isEqual(*num(7)));
  EXPECT_TRUE(values[1] && values[1]->isEqual(*str("from parent")));
  EXPECT_TRUE(values[2] && values[2]->isEqual(*str("default")));
  EXPECT_FALSE(values[3]);
  EXPECT_EQ(d->integerForKey("child"), 7);
  EXPECT_EQ(d->stringForKey("parent")->utf8(), "from parent");
}

// A suite is opened anew on each use; its file is read once and kept while nobody changes it, and
// read again once another process did (its next read).
TEST_F(Defaults, ASuiteIsReadOncePerProcessUntilTheFileChanges) {
  UserDefaults::suite(kGroup)->setObject(str("one"), "k");
  FileFaults faults;  // counts the reads
  for (int i = 0; i < 20; ++i) EXPECT_EQ(UserDefaults::suite(kGroup)->stringForKey("k")->utf8(), "one");
  EXPECT_EQ(faults.count(FileCall::read), 0) << "the file was read again although nothing changed it";

  ASSERT_EQ(inChild([&] {
              UserDefaults::resetForTesting();
              UserDefaults::suite(kGroup)->setObject(str("two"), "k");
              return 0;
            }),
            0);
  EXPECT_EQ(UserDefaults::suite(kGroup)->stringForKey("k")->utf8(), "two");
  const int afterChange = faults.count(FileCall::read);
  EXPECT_GT(afterChange, 0);
  EXPECT_EQ(UserDefaults::suite(kGroup)->stringForKey("k")->utf8(), "two");
  EXPECT_TRUE(UserDefaults::suite(kGroup)->synchronize());
  EXPECT_EQ(faults.count(FileCall::read), afterChange);
}

// A write under the suite's lock takes the suite as last read, without reading the file again,
// while the file's stamp is still the settled one taken before that read; a file changed since is
// read again, also one changed in place at the same size with its modification time put back
// (only the change time tells), so the other writer's value is kept.
TEST_F(Defaults, ALockedWriteRereadsTheSuiteOnlyWhenItsStampMoved) {
  const std::string path = UserDefaults::suite(kGroup)->filePath();
  auto settledRead = [&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the file's times lie behind the clock's tick
    UserDefaults::resetForTesting();
    return UserDefaults::suite(kGroup)->stringForKey("k");
  };
  ASSERT_EQ(inChild([] {
              UserDefaults::resetForTesting();
              UserDefaults::suite(kGroup)->setObject(str("one"), "k");
              return 0;
            }),
            0);
  ASSERT_EQ(settledRead()->utf8(), "one");
  {
    FileFaults faults;  // counts the reads
    UserDefaults::suite(kGroup)->setObject(str("a"), "first");
    EXPECT_EQ(faults.count(FileCall::read), 0) << "the write read the suite again although nothing changed it";
  }

  ASSERT_EQ(settledRead()->utf8(), "one");
  struct stat before {};
  ASSERT_EQ(::stat(path.c_str(), &before), 0);
  std::string bytes = fs::readFile(path, {.maxBytes = 1 << 30}).value_or("");
  const size_t at = bytes.find("one");
  ASSERT_NE(at, std::string::npos);
  bytes.replace(at, 3, "two");
  ASSERT_TRUE(fs::writeFile(path, bytes, false));  // in place: the same file, the same size
  const struct timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  UserDefaults::suite(kGroup)->setObject(str("b"), "second");
  UserDefaults::resetForTesting();
  auto d = UserDefaults::suite(kGroup);
  EXPECT_EQ(d->stringForKey("k")->utf8(), "two");
  EXPECT_EQ(d->stringForKey("first")->utf8(), "a");
  EXPECT_EQ(d->stringForKey("second")->utf8(), "b");
}

// With a status-check interval, reads within it trust the status as last checked (another
// process's change waits for the interval), while a write and synchronize() always look: a value
// this process stores again after another process changed it is written, not taken as stored.
TEST_F(Defaults, ReadsMayTrustARecentStatusCheckWhileWritesAndSynchronizeLook) {
  struct Interval {
    Interval() { UserDefaults::setStatusCheckInterval(std::chrono::hours(1)); }
    ~Interval() { UserDefaults::setStatusCheckInterval(std::chrono::nanoseconds(0)); }
  } interval;
  auto d = UserDefaults::suite(kGroup);
  d->setObject(str("one"), "k");
  ASSERT_EQ(d->stringForKey("k")->utf8(), "one");
  auto otherProcessSets = [](const char* value) {
    return inChild([&] {
      UserDefaults::resetForTesting();
      UserDefaults::suite(kGroup)->setObject(str(value), "k");
      UserDefaults::suite(kGroup)->setObject(str(value), std::string("by ") + value);
      return 0;
    });
  };
  ASSERT_EQ(otherProcessSets("two"), 0);
  EXPECT_EQ(d->stringForKey("k")->utf8(), "one") << "a read within the interval looked at the file";
  d->setObject(str("one"), "k");  // looks, finds "two", writes
  EXPECT_EQ(d->stringForKey("by two")->utf8(), "two");
  ASSERT_EQ(inChild([&] {
              UserDefaults::resetForTesting();
              auto seen = UserDefaults::suite(kGroup)->stringForKey("k");
              return seen && seen->utf8() == "one" ? 0 : 1;
            }),
            0);
  ASSERT_EQ(otherProcessSets("three"), 0);
  EXPECT_TRUE(d->synchronize());
  EXPECT_EQ(d->stringForKey("k")->utf8(), "three");
  UserDefaults::setStatusCheckInterval(std::chrono::nanoseconds(0));
  ASSERT_EQ(otherProcessSets("four"), 0);
  EXPECT_EQ(d->stringForKey("k")->utf8(), "four");
}

TEST_F(Defaults, ConcurrentWritersInTwoProcessesLoseNoKeys) {
  auto d = UserDefaults::suite(kGroup);
  d->setBool(true, "start");
  constexpr int kKeys = 40;
  pid_t pid = ::fork();
  if (pid == 0) {
    UserDefaults::resetForTesting();
    auto mine = UserDefaults::suite(kGroup);
    for (int i = 0; i < kKeys; ++i) mine->setInteger(i, "child" + std::to_string(i));
    ::_exit(0);
  }
  for (int i = 0; i < kKeys; ++i) d->setInteger(i, "parent" + std::to_string(i));
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto all = d->dictionaryRepresentation();
  EXPECT_EQ(all->count(), 2u * kKeys + 1);
}

TEST_F(Defaults, UpdatesInSeveralProcessesAtOnceAreEachAppliedOnce) {
  // A read-modify-write of one key (a counter, a list) from several processes: with update() no
  // process's change is computed from a value another one has already replaced.
  constexpr int kProcesses = 6;
  constexpr int kRounds = 15;
  auto bump = [](MutableDictionary& suite) {
    auto count = cast<Number>(suite.objectForKey("count"));
    suite.setObject(num((count ? count->longLongValue() : 0) + 1), "count");
    auto list = cast<Array>(suite.objectForKey("list"));
    auto grown = list ? cast<MutableArray>(list->mutableCopy()) : std::make_shared<MutableArray>();
    grown->addObject(num(getpid()));
    suite.setObject(grown, "list");
    suite.removeObjectForKey("gone");
  };
  UserDefaults::suite(kGroup)->setBool(true, "gone");
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    pid_t pid = ::fork();
    if (pid == 0) {
      UserDefaults::resetForTesting();
      auto mine = UserDefaults::suite(kGroup);
      bool ok = true;
      for (int i = 0; i < kRounds; ++i) ok = mine->update(bump) && ok;
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  UserDefaults::resetForTesting();
  auto d = UserDefaults::suite(kGroup);
  EXPECT_EQ(d->integerForKey("count"), kProcesses * kRounds);
  EXPECT_EQ(d->arrayForKey("list")->count(), size_t{kProcesses * kRounds});
  EXPECT_FALSE(d->objectForKey("gone"));

  // A change that is not a property list is refused like setObject's, and nothing is written.
  const std::string before = fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value();
  EXPECT_THROW(d->update([](MutableDictionary& suite) { suite.setObject(std::make_shared<Error>("d", 1, dict()), "bad"); }),
               Exception);
  EXPECT_EQ(fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value(), before);
  // An update that changes nothing leaves the file alone.
  EXPECT_TRUE(d->update([](MutableDictionary&) {}));
  EXPECT_EQ(fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value(), before);
}

TEST_F(Defaults, ThreadsSharingASuiteSeeOneConsistentState) {
  constexpr int kThreads = 4;
  constexpr int kKeys = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      auto mine = UserDefaults::suite(kGroup);  // separate instances, one shared state
      for (int i = 0; i < kKeys; ++i) {
        std::string key = "t" + std::to_string(t) + "_" + std::to_string(i);
        mine->setInteger(i, key);
        if (mine->integerForKey(key) != i) ADD_FAILURE() << key;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  UserDefaults::resetForTesting();
  EXPECT_EQ(UserDefaults::suite(kGroup)->dictionaryRepresentation()->count(), size_t{kThreads * kKeys});
}

TEST_F(Defaults, CorruptFilesReadAsEmptyAndTheNextWriteReplacesThem) {
  auto probe = UserDefaults::suite(kGroup);
  probe->setObject(dict({{"a", arr({1, 2, 3})}, {"b", "text"}}), "payload");
  const std::string path = probe->filePath();
  const std::string goodBinary = fs::readFile(path, {.maxBytes = 1 << 30}).value();
  UserDefaults::setFileFormat(PropertyListSerialization::Format::XML);
  probe->setBool(true, "x");
  const std::string good = fs::readFile(path, {.maxBytes = 1 << 30}).value();
  UserDefaults::setFileFormat(PropertyListSerialization::Format::Binary);

  const std::pair<const char*, std::string> cases[] = {
      {"empty", ""},
      {"truncated xml", good.substr(0, good.size() / 2)},
      {"truncated binary", goodBinary.substr(0, goodBinary.size() - 10)},
      {"garbage", "\x89PNG\r\n\x1a\n not a plist at all"},
      {"array root", "<plist><array><integer>1</integer></array></plist>"},
      {"binary header only", "bplist00"},
      {"nul bytes", std::string(64, '\0')},
  };
  for (const auto& [name, bytes] : cases) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(fs::writeFile(path, bytes));
    UserDefaults::resetForTesting();
    auto d = UserDefaults::suite(kGroup);
    EXPECT_FALSE(d->objectForKey("payload"));
    EXPECT_TRUE(d->dictionaryRepresentation()->empty());
    d->setInteger(5, "after");
    UserDefaults::resetForTesting();
    auto again = UserDefaults::suite(kGroup);
    EXPECT_EQ(again->dictionaryRepresentation()->count(), 1u);
    EXPECT_EQ(again->integerForKey("after"), 5);
  }
}

TEST_F(Defaults, AFailedWriteLosesNothing) {
  auto d = UserDefaults::suite(kGroup);
  d->setObject(str("kept"), "old");
  const std::string before = fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value();

  std::optional<FileFaults> faults(std::in_place);
  faults->failNthCall(1, EIO, FileCall::renameat2, /*andLater=*/true);
  d->setObject(str("pending"), "new");
  EXPECT_FALSE(d->synchronize());
  // The file is untouched and complete; this process still sees its change.
  EXPECT_EQ(fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value(), before);
  EXPECT_EQ(d->stringForKey("new")->utf8(), "pending");
  EXPECT_EQ(d->stringForKey("old")->utf8(), "kept");
  EXPECT_EQ(inChild([&] {
              UserDefaults::resetForTesting();
              auto other = UserDefaults::suite(kGroup);
              return other->stringForKey("old") && !other->objectForKey("new") ? 0 : 1;
            }),
            0);

  // Once writes work again the pending change reaches the file.
  faults.reset();
  EXPECT_TRUE(d->synchronize());
  UserDefaults::resetForTesting();
  auto fresh = UserDefaults::suite(kGroup);
  EXPECT_EQ(fresh->stringForKey("new")->utf8(), "pending");
  EXPECT_EQ(fresh->stringForKey("old")->utf8(), "kept");
}

TEST_F(Defaults, AFailedRemovalStaysRemovedUntilWritten) {
  auto d = UserDefaults::suite(kGroup);
  d->setBool(true, "gone");
  {
    FileFaults faults;
    faults.failNthCall(1, ENOSPC, FileCall::write, /*andLater=*/true);
    d->removeObjectForKey("gone");
    EXPECT_FALSE(d->objectForKey("gone"));
  }
  d->setBool(true, "other");  // the next write carries the pending removal too
  UserDefaults::resetForTesting();
  auto fresh = UserDefaults::suite(kGroup);
  EXPECT_FALSE(fresh->objectForKey("gone"));
  EXPECT_TRUE(fresh->boolForKey("other"));
}

// A file that exists but cannot be read (EACCES, EIO) is not an empty suite: a write then would
// replace every key with the one change.
TEST_F(Defaults, AnUnreadableFileKeepsItsKeysAndTheChangeWaits) {
  auto d = UserDefaults::suite(kGroup);
  for (int i = 0; i < 5; ++i) d->setInteger(i, "key" + std::to_string(i));
  const std::string before = fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value();
  testing::DiagnosticLines diagnostics;
  {
    FileFaults faults;
    faults.failNthCall(1, EIO, FileCall::read, /*andLater=*/true);
    d->setObject(str("waiting"), "new");
    EXPECT_FALSE(d->synchronize());
    EXPECT_EQ(d->integerForKey("key3"), 3);  // reads keep what they last read
    EXPECT_EQ(d->stringForKey("new")->utf8(), "waiting");
  }
  EXPECT_EQ(fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value(), before);
  std::vector<std::string> lines = diagnostics.lines();
  ASSERT_EQ(lines.size(), 2u);  // the write and the synchronize
  EXPECT_NE(lines[0].find("not written"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(d->filePath()), std::string::npos) << lines[0];

  // Once the file reads again, the next write carries the waiting change too.
  d->setBool(true, "later");
  lines = diagnostics.lines();
  UserDefaults::resetForTesting();
  auto fresh = UserDefaults::suite(kGroup);
  EXPECT_EQ(fresh->dictionaryRepresentation()->count(), 7u);
  EXPECT_EQ(fresh->stringForKey("new")->utf8(), "waiting");
  EXPECT_EQ(lines.size(), 2u);
}

// A write whose lock file cannot be opened (one another user made, unreadable to this one) or
// locked writes nothing: between its reread and its rename another writer's change would be lost
// while both reported it saved. The write and synchronize() fail, each with one line naming the
// lock file and the reason; the file keeps what it held, and another process does not see the key.
TEST_F(Defaults, AWriteWhoseLockCannotBeHadWritesNothingAndSaysWhy) {
  struct Case {
    FileCall refused;
    int error;
    const char* step;
  };
  const Case cases[] = {{FileCall::open, EACCES, "cannot open "}, {FileCall::flock, ENOLCK, "cannot lock "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    (void)fs::removeItem(root_ + "/container");
    UserDefaults::resetForTesting();
    auto d = UserDefaults::suite(kGroup);
    d->setObject(str("kept"), "old");
    const std::string lockPath = d->filePath() + ".lock";
    const std::string before = fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value();
    std::vector<std::string> lines;
    {
      testing::DiagnosticLines diagnostics;
      // Only the lock's call is refused, once for the write and once for the synchronize: every
      // other step would work.
      testing::FileFaults faults;
      faults.failNthCall(1, c.error, c.refused);
      d->setObject(str("refused"), "new");
      EXPECT_EQ(faults.firedCall(), c.refused);
      faults.failNthCall(1, c.error, c.refused);
      EXPECT_FALSE(d->synchronize());
      EXPECT_EQ(faults.firedCall(), c.refused);
      lines = diagnostics.lines();
    }
    ASSERT_EQ(lines.size(), 2u);  // the write and the synchronize
    for (const std::string& line : lines) {
      EXPECT_NE(line.find(c.step + lockPath + ": " + std::strerror(c.error)), std::string::npos) << line;
    }
    EXPECT_EQ(fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value(), before);
    EXPECT_EQ(inChild([&] {
                UserDefaults::resetForTesting();
                auto other = UserDefaults::suite(kGroup);
                return other->stringForKey("old") && !other->objectForKey("new") ? 0 : 1;
              }),
              0);
  }
}

// Another process holds the suite's lock: freed well inside the wait, it is waited for and the key
// reaches the file; held past the wait's end, the write fails with the lock file named and nothing
// is claimed (the file keeps what it held; another process does not see the key).
TEST_F(Defaults, ALockHeldElsewhereIsWaitedForOnlyUntilTheDeadline) {
  auto d = UserDefaults::suite(kGroup);
  d->setObject(str("kept"), "first");  // the suite's folder and lock file made
  const std::string lockPath = d->filePath() + ".lock";
  const auto seenElsewhere = [&](const char* key) {
    return inChild([&] {
      UserDefaults::resetForTesting();
      return UserDefaults::suite(kGroup)->objectForKey(key) ? 0 : 1;
    });
  };
  {
    testing::HeldLock holder(lockPath, testing::kBriefHold);
    ASSERT_TRUE(holder.held());
    const testing::LockDeadline deadline(testing::kGenerousDeadline);
    d->setObject(str("saved"), "old");
    EXPECT_TRUE(d->synchronize());
  }
  EXPECT_EQ(seenElsewhere("old"), 0);
  const std::string before = fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value();
  std::vector<std::string> lines;
  {
    testing::DiagnosticLines diagnostics;
    testing::HeldLock holder(lockPath, testing::kLongHold);
    ASSERT_TRUE(holder.held());
    const testing::LockDeadline deadline(testing::kShortDeadline);
    d->setObject(str("refused"), "new");
    EXPECT_FALSE(d->synchronize());
    lines = diagnostics.lines();
  }
  ASSERT_FALSE(lines.empty());
  for (const std::string& line : lines) {
    EXPECT_NE(line.find("cannot lock " + lockPath + ": another process held the lock past the wait's deadline"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(fs::readFile(d->filePath(), {.maxBytes = 1 << 30}).value(), before);
  EXPECT_EQ(seenElsewhere("new"), 1);
}

// What can be planted where a suite's file belongs is read at once as a file that cannot be read:
// no key, a line naming it, and a write that waits instead of replacing it.
TEST_F(Defaults, APlantedSuiteFileIsRefusedWithoutWaitingAndKeptAsItIs) {
  constexpr uint64_t kSuiteCap = 4 << 20;
  planted::HangGuard guard;
  for (planted::Kind kind : planted::kAll) {
    SCOPED_TRACE(planted::nameOf(kind));
    const std::string suite = std::string(kGroup) + ".planted" + std::to_string(static_cast<int>(kind));
    const std::string path = UserDefaults::suite(suite)->filePath();
    ASSERT_TRUE(fs::createDirectory(fs::deletingLastPathComponent(path)));
    const Ref<Data> encoded =
        PropertyListSerialization::dataWithPropertyList(dict({{"key", 1}}), PropertyListSerialization::Format::Binary);
    const std::string sound(encoded->bytes().begin(), encoded->bytes().end());
    planted::plant(kind, path, sound, kSuiteCap);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);

    testing::DiagnosticLines diagnostics;
    auto d = UserDefaults::suite(suite);
    EXPECT_FALSE(d->objectForKey("key"));
    d->setBool(true, "new");
    EXPECT_FALSE(d->synchronize());
    const std::vector<std::string> lines = diagnostics.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines[0].find(path), std::string::npos) << lines[0];
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
  }
}

TEST_F(Defaults, TheNextWriteRemovesTemporaryFilesOfKilledWritersAndNothingElse) {
  auto d = UserDefaults::suite(kGroup);
  d->setBool(true, "first");
  const std::string dir = fs::deletingLastPathComponent(d->filePath());
  const std::string name = fs::lastPathComponent(d->filePath());
  const std::string abandoned[] = {"." + name + ".tmp-0F2C8D3E-4B5A-4C6D-8E7F-901234ABCDEF",
                                   "." + name + ".tmp-0f2c8d3e-4b5a-4c6d-8e7f-901234abcdef"};
  const std::string kept[] = {"." + name + ".tmp-mine", name + ".tmp-0F2C8D3E-4B5A-4C6D-8E7F-901234ABCDEF",
                              ".other.plist.tmp-0F2C8D3E-4B5A-4C6D-8E7F-901234ABCDEF",
                              "." + name + ".tmp-0F2C8D3E-4B5A-4C6D-8E7F-901234ABCDEF.bak"};
  for (const auto& file : abandoned) ASSERT_TRUE(fs::writeFile(dir + "/" + file, "partial"));
  for (const auto& file : kept) ASSERT_TRUE(fs::writeFile(dir + "/" + file, "user's"));
  d->setBool(true, "second");
  for (const auto& file : abandoned) EXPECT_FALSE(fs::fileExists(dir + "/" + file)) << file;
  for (const auto& file : kept) EXPECT_TRUE(fs::fileExists(dir + "/" + file)) << file;
  EXPECT_TRUE(UserDefaults::suite(kGroup)->boolForKey("first"));
}

// A key set through update(), over a suite holding another key: each failed step of the write, and
// a power cut at each step, leaves the suite file with the old value or the new one and the other
// key kept. The suite file is replaced atomically but not synced, so a cut even after the write
// returned may bring the old value back, never a torn file.
testing::StoreWrite defaultsSet(const std::string& root, testing::DiagnosticLines& diagnostics) {
  const std::string newValue(3000, 'n');
  testing::StoreWrite s;
  s.folder = root + "/container";
  s.prepare = [folder = s.folder, &diagnostics] {
    (void)fs::removeItem(folder);
    UserDefaults::resetForTesting();
    auto d = UserDefaults::suite(kGroup);
    d->setString("kept", "other");
    d->setString("old", "value");
    UserDefaults::resetForTesting();
    diagnostics.clear();
  };
  s.failureReports = [&diagnostics] { return static_cast<int>(diagnostics.lines().size()); };
  s.write = [newValue] {
    return UserDefaults::suite(kGroup)->update([&](MutableDictionary& suite) { suite.setObject(str(newValue), "value"); });
  };
  s.readBack = [] {
    UserDefaults::resetForTesting();
    auto d = UserDefaults::suite(kGroup);
    const Ref<String> other = d->stringForKey("other");
    const Ref<String> value = d->stringForKey("value");
    UserDefaults::resetForTesting();
    if (!other || other->utf8() != "kept") return std::string("other key lost");
    return value ? value->utf8() : std::string("value lost");
  };
  s.oldValue = "old";
  s.newValue = newValue;
  s.durable = false;
  return s;
}

TEST_F(Defaults, NthCallFailedInASetLeavesTheOldOrNewSuite) {
  testing::DiagnosticLines diagnostics;
  testing::expectNthCallSweep(defaultsSet(root_, diagnostics));
}

TEST_F(Defaults, PowerLossDuringASetLeavesTheOldOrNewSuite) {
  testing::DiagnosticLines diagnostics;
  testing::expectPowerLossAtEveryCall(defaultsSet(root_, diagnostics), root_);
}

}  // namespace
}  // namespace platform

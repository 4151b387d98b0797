// Crash signal handlers: each case raises a signal in a child process (a death test) and checks
// how the child ended and what it left on disk.
#include "perfmarkers/crash_signal_handlers.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/dispatch/notification_center.h"

namespace {

namespace fs = std::filesystem;

/// The former action of `signal` becomes the default one, whatever the test runner (or a
/// sanitizer's own crash handler) had installed: the handlers hand the signal back to it.
void defaultAction(int signal) {
  struct sigaction action {};
  action.sa_handler = SIG_DFL;
  sigaction(signal, &action, nullptr);
}
using perfmarkers::CrashExceptionHandler;
using perfmarkers::CrashSignalHandlerOptions;

class CrashSignalHandlers : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this fixture's directory
    char pattern[] = "/tmp/crash-signals-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }

  /// Installs the handlers over `dir_` and raises `signal` (in the death test's child).
  void crash(int signal, bool minidumpAll, const std::string& sessionId,
             const CrashExceptionHandler* handler = nullptr) {
    defaultAction(signal);
    CrashSignalHandlerOptions options;
    options.minidumpDirectory = dir_;
    options.useMinidumpForAllSignals = minidumpAll;
    options.exceptionHandler = handler;
    if (!perfmarkers::installCrashSignalHandlers(options)) _exit(3);
    perfmarkers::setSignalRecordFileName(sessionId);
    raise(signal);
    _exit(4);  // the signal did not end the process
  }

  [[nodiscard]] std::string marker() const { return dir_ + "/crash_report_generation_in_progress_marker"; }

  std::string dir_;
};

int32_t recordedNumber(const std::string& path) {
  int32_t number = -1;
  std::ifstream in(path, std::ios::binary);
  in.read(reinterpret_cast<char*>(&number), sizeof number);
  return in ? number : -1;
}

TEST_F(CrashSignalHandlers, RecordingHandlerLeavesTheSignalNumberAndEndsByTheSignal) {
  for (int signal : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGTERM, SIGUSR2}) {
    SCOPED_TRACE(strsignal(signal));
    const std::string id = "session-" + std::to_string(signal);
    EXPECT_EXIT(crash(signal, false, id), ::testing::KilledBySignal(signal), "");
    const std::string record = dir_ + "/Signal/" + id;
    EXPECT_EQ(recordedNumber(record), signal);
    struct stat st {};
    ASSERT_EQ(stat(record.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(fs::exists(marker()));
  }
}

TEST_F(CrashSignalHandlers, AbortAndMinidumpForAllTouchTheMarkerAndRecordNothing) {
  EXPECT_EXIT(crash(SIGABRT, false, "a"), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_TRUE(fs::exists(marker()));
  fs::remove(marker());
  EXPECT_EXIT(crash(SIGSEGV, true, "b"), ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_TRUE(fs::exists(marker()));
  EXPECT_TRUE(fs::is_empty(dir_ + "/Signal"));
}

// The crash reporter's minidump is written through its handler object with the signal's code.
void reportCode(const CrashExceptionHandler&, int type, uint32_t code, int subcode, void*, long, bool crashed) {
  char line[96];
  const int n = std::snprintf(line, sizeof line, "minidump type=%d code=0x%X subcode=%d crashed=%d\n", type,
                              static_cast<unsigned>(code), subcode, crashed ? 1 : 0);
  (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
}
int touched(const CrashExceptionHandler&) { return 1; }
int untouched(const CrashExceptionHandler&) { return 0; }
void createContextFile(const CrashExceptionHandler& handler, int, uint32_t, int, void*, long, bool) {
  const int fd = open(static_cast<const char*>(handler.context), O_WRONLY | O_CREAT, 0600);
  if (fd >= 0) close(fd);
}

TEST_F(CrashSignalHandlers, MinidumpGoesThroughTheHandlerObjectOnlyAfterTheMarker) {
  const CrashExceptionHandler writes{&touched, &reportCode, nullptr};
  EXPECT_EXIT(crash(SIGABRT, false, "a", &writes), ::testing::KilledBySignal(SIGABRT),
              "minidump type=5 code=0x10002 subcode=0 crashed=1");
  EXPECT_EXIT(crash(SIGSEGV, true, "b", &writes), ::testing::KilledBySignal(SIGSEGV), "code=0x10007");
  // No marker touched (no directory, or the marker switched off): no minidump, the signal still
  // takes its course.
  const std::string minidump = dir_ + "/minidump";
  const CrashExceptionHandler markerDisabled{&untouched, &createContextFile, const_cast<char*>(minidump.c_str())};
  EXPECT_EXIT(crash(SIGABRT, false, "c", &markerDisabled), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_FALSE(fs::exists(minidump));
  const CrashExceptionHandler markerTouched{&touched, &createContextFile, const_cast<char*>(minidump.c_str())};
  EXPECT_EXIT(crash(SIGABRT, false, "d", &markerTouched), ::testing::KilledBySignal(SIGABRT), "");
  EXPECT_TRUE(fs::exists(minidump));
}

// A crash reporter whose handler was installed first for SIGSEGV and SIGABRT: it runs the marker
// engine's work for the signal first, says so, and ends the process by the signal.
void reporterHandler(int signal, siginfo_t* info, void* context) {
  perfmarkers::crashSignalWork(signal, info, context);
  char line[32];
  const int n = std::snprintf(line, sizeof line, "reporter %d\n", signal);
  (void)!write(STDERR_FILENO, line, static_cast<size_t>(n));
  defaultAction(signal);
  raise(signal);
}
bool leftToReporter(int signal) { return signal == SIGSEGV || signal == SIGABRT; }

// Signals the crash reporter handles keep its handler alone (one handler per signal, no second one
// saved and chained): its handler does the marker engine's work first. The others get their own.
TEST_F(CrashSignalHandlers, SignalsTheCrashReporterHandlesKeepItsHandlerWhichDoesTheWorkFirst) {
  const CrashExceptionHandler writes{&touched, &reportCode, nullptr};
  auto installWithReporter = [&] {
    for (int reported : {SIGSEGV, SIGABRT, SIGBUS}) defaultAction(reported);
    struct sigaction reporter {};
    reporter.sa_sigaction = &reporterHandler;
    reporter.sa_flags = SA_SIGINFO;
    for (int reported : {SIGSEGV, SIGABRT}) sigaction(reported, &reporter, nullptr);
    CrashSignalHandlerOptions options;
    options.minidumpDirectory = dir_;
    options.exceptionHandler = &writes;
    options.handledByCrashReporter = &leftToReporter;
    if (!perfmarkers::installCrashSignalHandlers(options)) _exit(3);
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_sigaction != &reporterHandler) _exit(5);
  };
  auto crashWithReporter = [&](int signal, const std::string& sessionId) {
    installWithReporter();
    perfmarkers::setSignalRecordFileName(sessionId);
    raise(signal);
    _exit(4);
  };
  EXPECT_EXIT(crashWithReporter(SIGSEGV, "segv"), ::testing::KilledBySignal(SIGSEGV), "reporter 11");
  EXPECT_EQ(recordedNumber(dir_ + "/Signal/segv"), SIGSEGV);
  EXPECT_EXIT(crashWithReporter(SIGABRT, "abrt"), ::testing::KilledBySignal(SIGABRT),
              "minidump type=5 code=0x10002 subcode=0 crashed=1\nreporter 6");
  EXPECT_EXIT(crashWithReporter(SIGBUS, "bus"), ::testing::KilledBySignal(SIGBUS), "");
  EXPECT_EQ(recordedNumber(dir_ + "/Signal/bus"), SIGBUS);

  // Putting the saved actions back passes over the signals left to the reporter.
  auto restore = [&] {
    installWithReporter();
    if (!perfmarkers::restoreSavedSignalHandlers()) _exit(6);
    struct sigaction now {};
    sigaction(SIGSEGV, nullptr, &now);
    if (now.sa_sigaction != &reporterHandler) _exit(7);
    sigaction(SIGBUS, nullptr, &now);
    if (now.sa_handler != SIG_DFL) _exit(8);
    _exit(0);
  };
  EXPECT_EXIT(restore(), ::testing::ExitedWithCode(0), "");
}

TEST(CrashSignalExceptionCodes, ByNameWithTheDefaultForTheRest) {
  const struct {
    int signal;
    uint32_t code;
  } cases[] = {{SIGABRT, 0x10002}, {SIGSEGV, 0x10007}, {SIGBUS, 0x10003}, {SIGSYS, 0x10000}, {SIGIO, 0x10014},
               {SIGUSR1, 0x10011}, {SIGPIPE, 0x10001}, {SIGCHLD, 0x10002}, {0, 0x10002},     {99, 0x10002}};
  for (const auto& c : cases) EXPECT_EQ(perfmarkers::signalExceptionCode(c.signal), c.code) << c.signal;
  EXPECT_EQ(perfmarkers::kHandledSignalCount, 18u);  // SIGEMT has no counterpart here
  EXPECT_EQ(perfmarkers::handledSignalNamed("SEGV")->number, SIGSEGV);
  EXPECT_EQ(perfmarkers::handledSignalNamed("SIGVTALRM")->number, SIGVTALRM);
  EXPECT_FALSE(perfmarkers::handledSignalNamed("KILL"));
  EXPECT_FALSE(perfmarkers::handledSignalNamed("SIGEMT"));
}

TEST(CrashSignalRestore, WithoutASavedActionReportsFalse) {
  EXPECT_FALSE(perfmarkers::restoreSavedSignalHandlers());
}

TEST_F(CrashSignalHandlers, ADirectoryAndNameLongerThanTheBufferAreCut) {
  // A directory of about 1,000 bytes and a 200-byte id: the path is cut at 1,023 bytes and the
  // record lands under the cut name.
  std::string deep = dir_;
  while (deep.size() < 990) deep += "/" + std::string(std::min<size_t>(200, 989 - deep.size()), 'd');
  fs::create_directories(deep);
  const std::string id(200, 'i');
  const std::string base = deep + "/Signal/";
  EXPECT_EXIT(
      {
        defaultAction(SIGSEGV);
        CrashSignalHandlerOptions options;
        options.minidumpDirectory = deep;
        if (!perfmarkers::installCrashSignalHandlers(options)) _exit(3);
        perfmarkers::setSignalRecordFileName(id);
        raise(SIGSEGV);
        _exit(4);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  ASSERT_LT(base.size(), 1023u);
  const std::string cut = base + id.substr(0, 1023 - base.size());
  EXPECT_EQ(recordedNumber(cut), SIGSEGV);
}

TEST_F(CrashSignalHandlers, TheRecordFollowsTheSessionIdChangeNotification) {
  EXPECT_EXIT(
      {
        std::string current = "first";
        defaultAction(SIGSEGV);
        CrashSignalHandlerOptions options;
        options.minidumpDirectory = dir_;
        if (!perfmarkers::installCrashSignalHandlers(options)) _exit(3);
        perfmarkers::followSessionIdForSignalRecords([&current] { return std::optional<std::string>(current); });
        current = "second";
        platform::NotificationCenter::defaultCenter().post("KVAppSessionIDDidChangeNotification");
        raise(SIGSEGV);
        _exit(4);
      },
      ::testing::KilledBySignal(SIGSEGV), "");
  EXPECT_EQ(recordedNumber(dir_ + "/Signal/second"), SIGSEGV);
  EXPECT_FALSE(fs::exists(dir_ + "/Signal/first"));
}

}  // namespace

// Files, containers, bundles and process facts.
#include "platform/app/container_folders.h"
#include "platform/files/file_system.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "platform/app/container_stores.h"
#include "platform/cli/command_line.h"
#include "platform/files/directory_stream.h"
#include "platform/files/file_coordinator.h"
#include "platform/files/mapped_file.h"
#include "platform/files/temporary_file.h"
#include "platform/formats/property_list.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"
#include "platform/process/process_info.h"
#include "tests/platform/app/temp_root.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/planted_files.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace platform {
namespace {

using testing::FileCallInfo;
using testing::FileFaults;

/// An open that asks for a file without a name (O_TMPFILE), which some file systems refuse.
bool isUnnamedOpen(const FileCallInfo& call) { return (call.flags & O_TMPFILE) == O_TMPFILE; }
using FileSystem = testing::TempRootTest;

TEST_F(FileSystem, RegularFileReadsAndCopiesRefuseEverythingElse) {
  const std::string file = root_ + "/movie.mov";
  const std::string content(300000, 'm');
  ASSERT_TRUE(fs::writeFile(file, content));
  ASSERT_TRUE(fs::createDirectory(root_ + "/dir"));
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);

  EXPECT_EQ(fs::readFile(file, {.maxBytes = content.size()}).value_or(""), content);
  Ref<Error> error;
  EXPECT_FALSE(fs::readFile(file, {.maxBytes = content.size() - 1}, &error));
  EXPECT_EQ(error->code(), EFBIG);
  for (const char* name : {"/dir", "/fifo"}) {
    SCOPED_TRACE(name);
    error = nullptr;
    EXPECT_FALSE(fs::readFile(root_ + name, {.maxBytes = 1 << 20}, &error));
    EXPECT_EQ(error->code(), EINVAL);
    EXPECT_FALSE(fs::copyItem(root_ + name, root_ + "/copy", &error));
    EXPECT_EQ(error->code(), EINVAL);
    EXPECT_FALSE(fs::fileExists(root_ + "/copy"));
  }

  ASSERT_TRUE(fs::copyItem(file, root_ + "/copy.mov"));
  EXPECT_EQ(fs::readFile(root_ + "/copy.mov", {.maxBytes = 1 << 30}).value_or(""), content);
  error = nullptr;
  EXPECT_FALSE(fs::copyItem(file, root_ + "/copy.mov", &error));  // never over an existing file
  EXPECT_EQ(error->code(), EEXIST);
  EXPECT_FALSE(fs::copyItem(root_ + "/missing", root_ + "/other"));

  // A copy that fails half-way leaves neither the destination nor its temporary file.
  {
    FileFaults faults;
    faults.failNthCall(1, ENOSPC, FileCall::write, /*andLater=*/true);
    EXPECT_FALSE(fs::copyItem(file, root_ + "/broken.mov"));
  }
  for (const std::string& name : fs::contentsOfDirectory(root_).value_or(std::vector<std::string>{})) {
    EXPECT_EQ(name.find("broken"), std::string::npos) << name;
  }
}

// A read refusing a final link, by path and from an open folder, and the read-only open for maps,
// over what can be planted where a file is expected: each ends at once, reads nothing, and says
// why. The read itself prints nothing; its caller names a refused file on standard error, once per
// path (a missing file is no news and is not reported).
TEST_F(FileSystem, ContainerReadsAndMapOpensRefusePlantedEntriesAtOnce) {
  constexpr uint64_t kCap = 4096;
  constexpr fs::ReadLimits kContainerFile{.maxBytes = kCap, .finalLink = fs::FinalLink::refuse};
  testing::DiagnosticLines diagnostics;
  planted::HangGuard guard;
  for (planted::Kind kind : planted::kAll) {
    SCOPED_TRACE(planted::nameOf(kind));
    const std::string path = root_ + "/" + std::to_string(static_cast<int>(kind));
    planted::plant(kind, path, "sound bytes", kCap);
    const int expected = kind == planted::Kind::oversized                                           ? EFBIG
                         : kind == planted::Kind::symlink || kind == planted::Kind::devZeroLink ? ELOOP
                                                                                                  : EINVAL;
    diagnostics.clear();
    Ref<Error> error;
    EXPECT_FALSE(fs::readFile(path, kContainerFile, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), expected);
    EXPECT_TRUE(fs::isRefusal(error));
    EXPECT_TRUE(diagnostics.lines().empty());
    reportRefusedRead(path, error);
    reportRefusedRead(path, error);
    ASSERT_EQ(diagnostics.lines().size(), 1u);
    EXPECT_NE(diagnostics.lines()[0].find(path), std::string::npos) << diagnostics.lines()[0];

    // The same from an open folder (stores of many files); messages name the whole path.
    const std::string name = std::to_string(static_cast<int>(kind));
    const fs::DirectoryHandle folder(root_);
    error = nullptr;
    fs::ReadLimits inFolder = kContainerFile;
    inFolder.directory = &folder;
    EXPECT_FALSE(fs::readFile(name, inFolder, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), expected);
    EXPECT_NE(error->localizedDescription().find(path), std::string::npos) << error->localizedDescription();
    EXPECT_EQ(diagnostics.lines().size(), 1u);

    // The map has its own size limit: an oversized file is a regular file to it.
    int openError = 0;
    const int fd = fs::openReadOnly(path, &openError);
    if (kind == planted::Kind::oversized) {
      EXPECT_GE(fd, 0);
      if (fd >= 0) {
        EXPECT_TRUE(fs::closeDescriptor(fd));
      }
    } else {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(openError, expected);
    }
  }
  // A link followed where a person named the path; a missing file refused without a report.
  EXPECT_EQ(fs::readFile(root_ + "/" + std::to_string(static_cast<int>(planted::Kind::symlink)), {.maxBytes = kCap}),
            "sound bytes");
  diagnostics.clear();
  Ref<Error> error;
  EXPECT_FALSE(fs::readFile(root_ + "/missing", kContainerFile, &error));
  EXPECT_EQ(error->code(), ENOENT);
  EXPECT_FALSE(fs::isRefusal(error));
  reportRefusedRead(root_ + "/missing", error);
  EXPECT_TRUE(diagnostics.lines().empty());
}

TEST(Diagnostics, AnIdenticalLineIsWrittenOnceAProcess) {
  // Unique texts: the lines this process wrote before (another test's) stay written.
  const std::string first = "diagnostic " + newUUIDString(), second = "diagnostic " + newUUIDString();
  ::testing::internal::CaptureStderr();
  reportDiagnostic(first);
  reportDiagnostic(second);
  reportDiagnostic(first);
  reportDiagnostic(second + "\n");  // a newline becomes a space: another line
  const std::string written = ::testing::internal::GetCapturedStderr();
  const std::string program = program_invocation_short_name;
  EXPECT_EQ(written, program + ": " + first + "\n" + program + ": " + second + "\n" + program + ": " + second + " \n");

  // Lines that differ only by a temporary file's random name are one line; any other difference
  // (another file, a name that is no temporary one) makes another.
  const std::string tag = newUUIDString();
  auto temporary = [&](const std::string& file) {
    return "cannot create /x/" + tag + "/." + file + ".tmp-" + newUUIDString() + ": Read-only file system";
  };
  ::testing::internal::CaptureStderr();
  reportDiagnostic(temporary("a.plist"));
  reportDiagnostic(temporary("a.plist"));
  reportDiagnostic(temporary("b.plist"));
  reportDiagnostic("cannot create /x/" + tag + "/.a.plist.tmp-short: Read-only file system");
  reportDiagnostic("cannot create /x/" + tag + "/.a.plist.tmp-other: Read-only file system");
  std::string lines2 = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::count(lines2.begin(), lines2.end(), '\n'), 4) << lines2;
  EXPECT_EQ(lines2.find(".b.plist.tmp-"), lines2.rfind(".b.plist.tmp-"));
  // A sink sees every line as reported.
  testing::DiagnosticLines diagnostics;
  reportDiagnostic(first);
  reportDiagnostic(first);
  EXPECT_EQ(diagnostics.lines().size(), 2u);
}

// Whether a coordinated write of `path` was refused without running its block (its errno in `e`).
bool refusedCoordination(const std::string& path, int& e) {
  Ref<Error> error;
  bool ran = false;
  const bool refused = !coordinateWriting(path, [&] { ran = true; }, &error);
  e = error ? static_cast<int>(error->code()) : 0;
  return refused && !ran;
}

// Whether listing the folder of `path` was refused (its errno in `e`): a listing cut short by a
// failed read is no listing, never the entries read before it.
bool refusedListing(const std::string& path, int& e) {
  Ref<Error> error;
  const bool refused = !fs::contentsOfDirectory(fs::deletingLastPathComponent(path), &error);
  e = error ? static_cast<int>(error->code()) : 0;
  return refused;
}

// The maps, record locks, listings and coordination locks go through the system-call table as
// reads and writes do: each of their calls failing is told to the caller with its errno, and a
// descriptor opened before the failing step is closed.
TEST_F(FileSystem, EachCallOfAMapLockOrListingFailsThroughTheTable) {
  const std::string path = root_ + "/mapped";
  ASSERT_TRUE(fs::writeFile(path, std::string(8192, 'm')));
  // Entries enough that the folder is listed in more than one read of the kernel's.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(fs::writeFile(root_ + "/entry-with-a-long-name-" + std::to_string(i), ""));
  auto openDescriptors = [] { return fs::contentsOfDirectory("/proc/self/fd").value_or(std::vector<std::string>{}).size(); };
  struct Case {
    const char* step;
    FileCall kind;
    int n;  // the call of that kind that fails first (1: the first)
    int expected;
    // Makes the call that fails; its errno in `error`; whether it reported the failure.
    bool (*failed)(const std::string& path, int& error);
  };
  const Case cases[] = {
      {"open of a read-only map", FileCall::open, 1, EIO,
       [](const std::string& p, int& e) { return fs::openReadOnly(p, &e) < 0; }},
      {"status of a read-only map", FileCall::fstat, 1, EIO,
       [](const std::string& p, int& e) { return fs::openReadOnly(p, &e) < 0; }},
      {"open of a read-write map", FileCall::open, 1, EIO,
       [](const std::string& p, int& e) { return fs::openReadWrite(p, false, &e) < 0; }},
      {"status of a read-write map", FileCall::fstat, 1, EIO,
       [](const std::string& p, int& e) { return fs::openReadWrite(p, false, &e) < 0; }},
      {"size", FileCall::fstat, 2, EIO,
       [](const std::string& p, int& e) {
         const int fd = fs::openReadWrite(p, false);
         const bool refused = fs::fileSizeOf(fd, &e) < 0;
         return fs::closeDescriptor(fd) && refused;
       }},
      {"length", FileCall::ftruncate, 1, EIO,
       [](const std::string& p, int& e) {
         const int fd = fs::openReadWrite(p, false);
         const bool refused = !fs::setFileLength(fd, 4096, &e);
         return fs::closeDescriptor(fd) && refused;
       }},
      {"read-only map", FileCall::mmap, 1, ENOMEM,
       [](const std::string& p, int& e) {
         const int fd = fs::openReadOnly(p);
         const bool refused = fs::mapReadOnlyShared(fd, 8192, &e) == nullptr;
         return fs::closeDescriptor(fd) && refused;
       }},
      {"read-write map", FileCall::mmap, 1, ENOMEM,
       [](const std::string& p, int& e) {
         const int fd = fs::openReadWrite(p, false);
         const bool refused = fs::mapReadWriteShared(fd, 8192, &e) == nullptr;
         return fs::closeDescriptor(fd) && refused;
       }},
      {"unmap", FileCall::munmap, 1, EIO,
       [](const std::string& p, int& e) {
         const int fd = fs::openReadOnly(p);
         const void* map = fs::mapReadOnlyShared(fd, 8192);
         const bool refused = map != nullptr && !fs::unmap(map, 8192, &e);
         setFileOpsForTesting(nullptr);  // the map the failed unmap left
         return fs::unmap(map, 8192) && fs::closeDescriptor(fd) && refused;
       }},
      {"record lock", FileCall::recordLock, 1, EIO,
       [](const std::string& p, int& e) {
         const int fd = fs::openReadWrite(p, false);
         const bool refused = !fs::lockWholeFile(fd, &e);
         return fs::closeDescriptor(fd) && refused;
       }},
      {"open of a listing", FileCall::open, 1, EIO, refusedListing},
      {"first read of a listing", FileCall::readDirectory, 1, EIO, refusedListing},
      {"later read of a listing", FileCall::readDirectory, 2, EIO, refusedListing},
      {"open of a coordination lock", FileCall::open, 1, EIO, refusedCoordination},
      {"coordination lock", FileCall::flock, 1, EIO, refusedCoordination},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.step);
    const size_t before = openDescriptors();
    int error = 0;
    {
      FileFaults faults;
      faults.failNthCall(c.n, c.expected, c.kind, /*andLater=*/true);
      EXPECT_TRUE(c.failed(path, error));
    }
    EXPECT_EQ(error, c.expected);
    EXPECT_EQ(openDescriptors(), before);
  }
  EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 20}).value_or(""), std::string(8192, 'm'));
}

TEST_F(FileSystem, CreatedFilesAndFoldersArePrivateUnlessAModeIsNamed) {
  ::umask(0022);
  auto modeOf = [](const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 07777u;
  };
  ASSERT_TRUE(fs::createDirectory(root_ + "/a/b"));
  EXPECT_EQ(modeOf(root_ + "/a"), 0700u);
  EXPECT_EQ(modeOf(root_ + "/a/b"), 0700u);
  ASSERT_TRUE(fs::writeFile(root_ + "/a/atomic", "x"));
  ASSERT_TRUE(fs::writeFile(root_ + "/a/inplace", "x", false));
  ASSERT_TRUE(fs::writeNewFile(root_ + "/a/new", "x"));
  ASSERT_TRUE(fs::DirectoryHandle(root_ + "/a").writeNewFile("byname", "x"));
  ASSERT_TRUE(fs::appendRecord(root_ + "/a/log", "x\n"));
  ASSERT_TRUE(fs::copyItem(root_ + "/a/atomic", root_ + "/a/copy"));
  for (const char* name : {"atomic", "inplace", "new", "byname", "log", "copy"})
    EXPECT_EQ(modeOf(root_ + "/a/" + name), 0600u) << name;
  ASSERT_TRUE(fs::writeFile(root_ + "/a/named", "x", true, nullptr, 0640));
  EXPECT_EQ(modeOf(root_ + "/a/named"), 0640u);
}

TEST_F(FileSystem, NewFilesNeverReplaceOneAndLeaveNothingBehindWhenAWriteFails) {
  const std::string dir = root_ + "/store";
  ASSERT_TRUE(fs::createDirectory(dir));
  const std::string file = dir + "/0000000000000000000";
  ASSERT_TRUE(fs::writeNewFile(file, "first"));
  Ref<Error> error;
  EXPECT_FALSE(fs::writeNewFile(file, "second", &error));
  EXPECT_EQ(error->code(), EEXIST);
  EXPECT_EQ(fs::readFile(file, {.maxBytes = 1 << 30}).value_or(""), "first");
  EXPECT_FALSE(fs::writeNewFile(dir + "/missing/0000000000000000001", "x"));

  {
    FileFaults faults;
    faults.failNthCall(1, ENOSPC, FileCall::write, /*andLater=*/true);
    EXPECT_FALSE(fs::writeNewFile(dir + "/0000000000000000002", "torn"));
  }
  EXPECT_EQ(fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{}), std::vector<std::string>{"0000000000000000000"});

  // The same by name in an open folder; only a plain name is taken, and a folder removed since it
  // was opened takes nothing (even when another one now has its path).
  const fs::DirectoryHandle folder(dir);
  ASSERT_TRUE(folder.isOpen());
  EXPECT_TRUE(folder.writeNewFile("0000000000000000003", "third"));
  EXPECT_EQ(fs::readFile(dir + "/0000000000000000003", {.maxBytes = 1 << 30}).value_or(""), "third");
  EXPECT_TRUE(folder.entryExists("0000000000000000003"));
  EXPECT_FALSE(folder.writeNewFile("0000000000000000003", "again", &error));
  EXPECT_EQ(error->code(), EEXIST);
  for (const char* name : {"", ".", "..", "../escape", "a/b"}) EXPECT_FALSE(folder.writeNewFile(name, "x")) << name;
  EXPECT_FALSE(fs::fileExists(root_ + "/escape"));
  ASSERT_TRUE(fs::removeItem(dir));
  ASSERT_TRUE(fs::createDirectory(dir));
  EXPECT_FALSE(folder.writeNewFile("0000000000000000004", "lost"));
  EXPECT_FALSE(folder.entryExists("0000000000000000003"));
  EXPECT_EQ(fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
}

// By path and by name in an open directory, the same answers.
TEST_F(FileSystem, RegularFileEntriesAreReadWholeAndNothingElseIs) {
  const fs::DirectoryHandle directory(root_);
  ASSERT_TRUE(directory.isOpen());
  auto readBoth = [&](const std::string& name, Ref<Error>* byPathError = nullptr, Ref<Error>* byNameError = nullptr,
                      uint64_t cap = 1 << 20) {
    std::optional<std::string> byPath =
        fs::readFile(root_ + "/" + name, {.maxBytes = cap, .finalLink = fs::FinalLink::refuse}, byPathError);
    struct stat status {};
    EXPECT_EQ(fs::readFile(name, {.maxBytes = cap, .finalLink = fs::FinalLink::refuse, .directory = &directory,
                                  .status = &status},
                           byNameError),
              byPath)
        << name;
    // The status of what was read, taken before it was read.
    if (byPath) {
      EXPECT_TRUE(S_ISREG(status.st_mode));
      EXPECT_EQ(static_cast<size_t>(status.st_size), byPath->size());
    }
    return byPath;
  };
  const std::string small = root_ + "/small";
  ASSERT_TRUE(fs::writeFile(small, "{}"));
  EXPECT_EQ(readBoth("small").value_or("?"), "{}");
  // Around the size read with one call, and far beyond it.
  for (size_t size : {size_t{0}, size_t{16383}, size_t{16384}, size_t{16385}, size_t{100000}}) {
    SCOPED_TRACE(size);
    std::string content(size, 'l');
    for (size_t i = 0; i < size; i += 997) content[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(fs::writeFile(root_ + "/sized", content));
    EXPECT_EQ(readBoth("sized").value_or("?"), content);
    // Up to the cap and not a byte more, whether the file fits in the first read or not.
    EXPECT_EQ(readBoth("sized", nullptr, nullptr, size).value_or("?"), content);
    if (size > 0) {
      Ref<Error> byPath;
      Ref<Error> byName;
      EXPECT_FALSE(readBoth("sized", &byPath, &byName, size - 1));
      ASSERT_TRUE(byPath && byName);
      EXPECT_EQ(byPath->code(), EFBIG);
      EXPECT_EQ(byName->code(), EFBIG);
    }
  }

  ASSERT_TRUE(fs::createDirectory(root_ + "/dir"));
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ + "/fed-fifo").c_str(), 0600), 0);
  ASSERT_EQ(::symlink(small.c_str(), (root_ + "/link").c_str()), 0);
  // A FIFO someone holds open with bytes waiting is no file either, and keeps its bytes.
  const int writer = ::open((root_ + "/fed-fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  for (const char* name : {"dir", "fifo", "fed-fifo", "link", "missing"}) {
    SCOPED_TRACE(name);
    Ref<Error> byPath;
    Ref<Error> byName;
    EXPECT_FALSE(readBoth(name, &byPath, &byName));
    ASSERT_TRUE(byPath && byName);
    EXPECT_EQ(byName->code(), byPath->code());
    if (std::string_view(name) != "link" && std::string_view(name) != "missing") {
      EXPECT_EQ(byPath->code(), EINVAL);
    }
  }
  char kept[4] = {};
  EXPECT_EQ(::read(writer, kept, sizeof kept), 2);
  ::close(writer);
  // A device is no file to read whole.
  {
    Ref<Error> error;
    EXPECT_FALSE(fs::readFile("/dev/zero", {.maxBytes = 1 << 20}, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EINVAL);
  }

  // A name is one component of this directory.
  ASSERT_TRUE(fs::writeFile(root_ + "/dir/inner", "x"));
  for (const char* name : {"", "dir/inner", "../small"}) {
    Ref<Error> error;
    EXPECT_FALSE(fs::readFile(name, {.maxBytes = 1 << 20, .directory = &directory}, &error)) << name;
    EXPECT_EQ(error->code(), EINVAL) << name;
  }
  // The handle keeps the directory it opened; one that could not be opened reads nothing.
  ASSERT_TRUE(fs::moveItem(root_ + "/dir", root_ + "/moved"));
  const fs::DirectoryHandle moved(root_ + "/moved");
  ASSERT_TRUE(fs::moveItem(root_ + "/moved", root_ + "/again"));
  EXPECT_EQ(fs::readFile("inner", {.maxBytes = 1, .directory = &moved}).value_or("?"), "x");
  const fs::DirectoryHandle missing(root_ + "/missing");
  const fs::DirectoryHandle file(small);
  EXPECT_FALSE(missing.isOpen());
  EXPECT_FALSE(file.isOpen());
  Ref<Error> error;
  EXPECT_FALSE(fs::readFile("small", {.maxBytes = 1 << 20, .directory = &missing}, &error));
  EXPECT_EQ(error->code(), ENOENT);
}

// Each file call of a whole read failing in turn is reported with its error and hands over nothing
// (the page-cache advice alone may fail unnoticed); the sweep ends with the read untouched,
// holding the file's bytes exactly.
TEST_F(FileSystem, EachCallOfAWholeFileReadFailsWithNothingHandedOver) {
  std::string content(100000, 'm');
  for (size_t i = 0; i < content.size(); i += 61) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = root_ + "/read";
  ASSERT_TRUE(fs::writeFile(path, content));
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    ASSERT_LT(n, 20) << "the read never ran untouched";
    std::optional<std::string> read;
    Ref<Error> error;
    bool fired = false;
    bool untouched = false;
    {
      testing::FileFaults faults;
      faults.failNthCall(n, EIO);
      read = fs::readFile(path, {.maxBytes = content.size()}, &error);
      untouched = !faults.fired();
      fired = faults.fired() && faults.firedCall() != FileCall::close && faults.firedCall() != FileCall::fadvise;
    }
    if (!fired) {
      EXPECT_EQ(read.value_or("?"), content);
      if (!untouched) continue;
      EXPECT_GE(n, 5);  // open, status, advice, read and status again at the least
      break;
    }
    EXPECT_FALSE(read);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EIO);
  }
}

// A file cut short or rewritten in place by another process while it is read is an error naming
// it, never a signal or bytes partly old and partly new; the same file left alone is read whole.
// A rewrite may move the modification time by nanoseconds only, or, within the clock's tick, not
// at all: a file modified that recently is read again and compared.
TEST_F(FileSystem, AFileChangedWhileItIsReadIsAnErrorNamingIt) {
  const std::string path = root_ + "/changing";
  const std::string content(200000, 'o');
  // Later than any open of this test: the clock's tick of the open is never past it.
  const timespec recent{::time(nullptr) + 86400, 0};
  struct Case {
    const char* what;
    std::optional<size_t> cut;
    std::string rewrite;
    timespec before = {1, 0};  // back-dated: a rewrite moves the time (unless stamped)
    std::optional<timespec> stamp = std::nullopt;
    bool midway = false;
  };
  for (const Case& c :
       {Case{"cut to nothing", 0, ""}, Case{"cut by half", 100000, ""},
        Case{"rewritten, as long", std::nullopt, std::string(200000, 'n')},
        Case{"rewritten, longer", std::nullopt, std::string(300000, 'n')},
        Case{"rewritten, shorter", std::nullopt, std::string(10, 'n')},
        Case{"rewritten, as long, within the same second", std::nullopt, std::string(200000, 'n'), {1, 0},
             timespec{1, 500000000}},
        Case{"rewritten, as long, within the clock's tick, after the first read", std::nullopt, std::string(200000, 'n'),
             recent, recent, true}}) {
    SCOPED_TRACE(c.what);
    // Read whole, and read in pieces: the pieces handed over before the end are no excuse. A
    // rewrite that leaves size and time as they were is found by reading again, which only a whole
    // read can do.
    for (const bool inPieces : {false, true}) {
      if (inPieces && c.midway) continue;
      SCOPED_TRACE(inPieces ? "in pieces" : "whole");
      ASSERT_TRUE(fs::writeFile(path, content, /*atomically=*/false));
      const timespec old[2] = {c.before, c.before};
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old, 0), 0);
      // Another process changes the file at the first read (before it, or with `midway` after it):
      // cuts it short, or rewrites it in place (truncated, then written), perhaps stamping a time.
      bool changed = false;
      Ref<Error> error;
      bool read = false;
      {
        FileFaults faults;
        faults.watch(
            FileCall::read,
            [&](const FileCallInfo&) {
              if (std::exchange(changed, true)) return;
              if (c.cut) {
                EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(*c.cut)), 0);
              } else {
                const int writer = ::open(path.c_str(), O_WRONLY | O_TRUNC);
                EXPECT_EQ(::write(writer, c.rewrite.data(), c.rewrite.size()), static_cast<long>(c.rewrite.size()));
                ::close(writer);
              }
              if (c.stamp) {
                const timespec times[2] = {*c.stamp, *c.stamp};
                EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
              }
            },
            /*after=*/c.midway);
        if (inPieces) {
          read = fs::readInputInPieces(path, UINT64_MAX, 4096, [](std::string_view) { return true; }, &error);
        } else {
          read = fs::readInput(path, 1 << 20, &error).has_value();
        }
      }
      EXPECT_TRUE(changed);
      EXPECT_FALSE(read);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), EIO);
      EXPECT_FALSE(fs::isRefusal(error));
      EXPECT_EQ(error->localizedDescription().find('\n'), std::string::npos);
      EXPECT_NE(error->localizedDescription().find(path + " changed while it was read"), std::string::npos)
          << error->localizedDescription();
    }
  }
  ASSERT_TRUE(fs::writeFile(path, content));
  EXPECT_EQ(fs::readInput(path, content.size()).value_or("?"), content);
  // Modified within the tick and left alone: read again, the same, and handed over.
  const timespec stamped[2] = {recent, recent};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), stamped, 0), 0);
  EXPECT_EQ(fs::readInput(path, content.size()).value_or("?"), content);
  // A file the kernel makes as it is read (size 0 in its status), stamped when first looked up and
  // different at each read (the bytes the process has read so far), is read once.
  Ref<Error> error;
  EXPECT_TRUE(fs::readInput("/proc/self/io", 4096, &error)) << (error ? error->localizedDescription() : "");
}

// An input read in pieces: handed over in order, a regular file's pieces full but for the last,
// standard input's as they come; the same refusals as a whole read; a cap cuts an input that goes
// on; a read error midway and a sink that gives up end the read unlike its end.
TEST_F(FileSystem, AnInputReadInPiecesIsHandedOverInOrderAndEndsOnlyAtItsEnd) {
  std::string content(100003, 'p');
  for (size_t i = 0; i < content.size(); i += 97) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = root_ + "/input";
  ASSERT_TRUE(fs::writeFile(path, content));
  std::vector<size_t> sizes;
  std::string joined;
  const fs::ByteSink collect = [&](std::string_view piece) {
    sizes.push_back(piece.size());
    joined.append(piece);
    return true;
  };
  for (const size_t pieceBytes : {size_t{1}, size_t{4096}, size_t{100003}, size_t{1 << 20}}) {
    SCOPED_TRACE(pieceBytes);
    sizes.clear();
    joined.clear();
    Ref<Error> error;
    ASSERT_TRUE(fs::readInputInPieces(path, UINT64_MAX, pieceBytes, collect, &error))
        << error->localizedDescription();
    EXPECT_TRUE(joined == content);
    ASSERT_FALSE(sizes.empty());
    for (size_t i = 0; i + 1 < sizes.size(); ++i) ASSERT_EQ(sizes[i], pieceBytes) << i;
    EXPECT_LE(sizes.back(), pieceBytes);
  }

  // Refused as a whole read refuses: too large, a folder, a device, a missing file.
  const struct {
    std::string path;
    uint64_t cap;
    int code;
  } kRefused[] = {{path, content.size() - 1, EFBIG}, {root_, UINT64_MAX, EINVAL},
                  {"/dev/zero", UINT64_MAX, EINVAL}, {root_ + "/missing", UINT64_MAX, ENOENT}};
  for (const auto& r : kRefused) {
    SCOPED_TRACE(r.path);
    joined.clear();
    Ref<Error> error;
    EXPECT_FALSE(fs::readInputInPieces(r.path, r.cap, 4096, collect, &error));
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), r.code);
    EXPECT_NE(error->localizedDescription().find(r.path), std::string::npos) << error->localizedDescription();
    EXPECT_EQ(joined, "");
  }

  // A FIFO is a stream, read as standard input is: it is waited for (its writer comes late and
  // pauses) until its writer closes it, and cut at the cap as a stream is.
  const std::string fifo = root_ + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::signal(SIGPIPE, SIG_IGN);  // a reader that refuses the FIFO fails the test, not the process
  for (const uint64_t cap : {uint64_t{UINT64_MAX}, uint64_t{content.size() - 1}}) {
    SCOPED_TRACE(cap);
    joined.clear();
    std::thread writer([&] {
      // Waits for the reader to open it, for a while: one that refuses the FIFO never does.
      int fd = -1;
      for (int tries = 0; fd < 0 && tries < 3000; ++tries) {
        fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
        if (fd < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (fd < 0) return;
      ::fcntl(fd, F_SETFL, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      const size_t half = content.size() / 2;
      for (const auto& [at, size] : {std::pair{size_t{0}, half}, std::pair{half, content.size() - half}}) {
        for (size_t done = 0; done < size;) {
          const ssize_t n = ::write(fd, content.data() + at + done, size - done);
          if (n <= 0) break;
          done += static_cast<size_t>(n);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      ::close(fd);
    });
    Ref<Error> error;
    const bool read = fs::readInputInPieces(fifo, cap, 4096, collect, &error);
    writer.join();
    if (cap == UINT64_MAX) {
      EXPECT_TRUE(read) << error->localizedDescription();
      EXPECT_TRUE(joined == content);
    } else {
      EXPECT_FALSE(read);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), EFBIG);
      EXPECT_LE(joined.size(), cap);
    }
  }

  // A read that fails midway is an error, never an early end.
  {
    joined.clear();
    Ref<Error> error;
    testing::FileFaults faults;
    faults.failNthCall(3, EIO, FileCall::read);
    EXPECT_FALSE(fs::readInputInPieces(path, UINT64_MAX, 4096, collect, &error));
    EXPECT_TRUE(faults.fired());
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), EIO);
    EXPECT_EQ(joined, content.substr(0, 8192));
  }

  // A sink that gives up is asked no more.
  {
    int asked = 0;
    Ref<Error> error;
    EXPECT_FALSE(fs::readInputInPieces(path, UINT64_MAX, 4096, [&](std::string_view) { return ++asked < 2; }, &error));
    EXPECT_EQ(asked, 2);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->code(), ECANCELED);
  }

  // Standard input, to its end or cut at the cap (the piece past it not handed over).
  for (const uint64_t cap : {uint64_t{UINT64_MAX}, uint64_t{content.size()}, uint64_t{content.size() - 1}}) {
    SCOPED_TRACE(cap);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([&, out = fds[1]] {
      // A reader cut at its cap closes the pipe early: the write fails (EPIPE) instead of a signal.
      sigset_t pipeSignal;
      sigemptyset(&pipeSignal);
      sigaddset(&pipeSignal, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
      size_t at = 0;
      while (at < content.size()) {
        const long n = ::write(out, content.data() + at, content.size() - at);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(out);
    });
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    joined.clear();
    sizes.clear();
    Ref<Error> error;
    const bool read = fs::readInputInPieces("-", cap, 4096, collect, &error);
    ::dup2(saved, STDIN_FILENO);  // the writer sees the pipe closed and ends
    ::close(saved);
    writer.join();
    for (const size_t size : sizes) EXPECT_LE(size, 4096u);
    if (cap < content.size()) {
      EXPECT_FALSE(read);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), EFBIG);
      EXPECT_LE(joined.size(), cap);
      EXPECT_EQ(joined, content.substr(0, joined.size()));
      continue;
    }
    EXPECT_TRUE(read) << error->localizedDescription();
    EXPECT_TRUE(joined == content);
  }
}

// An input named from outside: a named regular file read whole, "-" standard input read as a
// stream, each under the cap; a named FIFO is refused, never read as a stream.
TEST_F(FileSystem, AnInputIsARegularFileOrStandardInputReadWhole) {
  std::string content(100000, 'r');
  for (size_t i = 0; i < content.size(); i += 89) content[i] = static_cast<char>('a' + i % 26);
  const std::string path = root_ + "/input";
  ASSERT_TRUE(fs::writeFile(path, content));
  EXPECT_EQ(fs::readInput(path, content.size()).value_or("?"), content);
  Ref<Error> error;
  EXPECT_FALSE(fs::readInput(path, content.size() - 1, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), EFBIG);
  ASSERT_TRUE(fs::writeFile(root_ + "/empty", ""));
  EXPECT_EQ(fs::readInput(root_ + "/empty", 0).value_or("?"), "");

  // A FIFO named is refused; its bytes stay for their reader.
  ASSERT_EQ(::mkfifo((root_ + "/fifo").c_str(), 0600), 0);
  const int writer = ::open((root_ + "/fifo").c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, "{}", 2), 2);
  EXPECT_FALSE(fs::readInput(root_ + "/fifo", 100, &error));
  EXPECT_EQ(error->code(), EINVAL);
  char kept[4] = {};
  EXPECT_EQ(::read(writer, kept, sizeof kept), 2);
  ::close(writer);

  // Standard input is read to its end, within the cap.
  for (const size_t cap : {size_t{5}, size_t{4}}) {
    SCOPED_TRACE(cap);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], "abcde", 5), 5);
    ::close(fds[1]);
    const int saved = ::dup(STDIN_FILENO);
    ASSERT_EQ(::dup2(fds[0], STDIN_FILENO), STDIN_FILENO);
    ::close(fds[0]);
    std::optional<std::string> streamed = fs::readInput("-", cap, &error);
    ::dup2(saved, STDIN_FILENO);
    ::close(saved);
    if (cap < 5) {
      EXPECT_FALSE(streamed);
      EXPECT_EQ(error->code(), EFBIG);
      EXPECT_NE(error->localizedDescription().find("input is larger than 4 bytes"), std::string::npos);
      continue;
    }
    EXPECT_EQ(streamed.value_or("?"), "abcde");
  }
}

// Each system call of an atomic write failing in turn: the write is reported failed, the file
// keeps its old content whole, and no temporary file stays behind. A new file's write the same,
// its link fallback included (a file system without the no-replace rename answers EINVAL).
TEST_F(FileSystem, AtomicWriteFailureAtAnyStepKeepsTheOldContentAndLeavesNoTemporaryFile) {
  const std::string path = root_ + "/file.txt";
  const std::string fresh = root_ + "/fresh.txt";
  ASSERT_TRUE(fs::writeFile(path, "old"));
  struct Case {
    const char* step;
    FileCall kind;
    bool replaces;  // the step is one of writeFile's
    bool creates;   // the step is one of writeNewFile's
  };
  const Case cases[] = {
      {"open", FileCall::open, true, true},    {"flock", FileCall::flock, true, true},
      {"write", FileCall::write, true, true},  {"fsync", FileCall::fsync, true, false},
      {"renameat2", FileCall::renameat2, true, false},  // an unnamed new file is linked, not renamed
      {"linkat", FileCall::linkat, true, true},
  };
  for (const Case& c : cases) {
    for (bool creating : {false, true}) {
      if (creating ? !c.creates : !c.replaces) continue;
      SCOPED_TRACE(std::string(c.step) + (creating ? " of a new file" : " of a replacement"));
      Ref<Error> error;
      {
        FileFaults faults;
        faults.failNthCall(1, c.kind == FileCall::write ? ENOSPC : EIO, c.kind, /*andLater=*/true);
        if (c.kind == FileCall::linkat) {
          faults.addFailure({.kind = FileCall::renameat2, .errorNumber = EINVAL, .andLater = true});
        }
        EXPECT_FALSE(creating ? fs::writeNewFile(fresh, "new content", &error)
                              : fs::writeFile(path, "new content", true, &error));
      }
      ASSERT_TRUE(error);
      EXPECT_EQ(error->domain(), fs::kPOSIXErrorDomain);
      EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 20}).value_or(""), "old");
      EXPECT_FALSE(fs::fileExists(fresh));
      auto names = fs::contentsOfDirectory(root_);
      ASSERT_TRUE(names);
      for (const std::string& name : *names) EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
    }
  }
  // The link fallback on its own: the no-replace rename unsupported, the link makes the file and
  // still refuses an existing name.
  Ref<Error> error;
  int links = 0;
  {
    FileFaults faults;
    faults.failNthCall(1, EINVAL, FileCall::renameat2, /*andLater=*/true);
    EXPECT_TRUE(fs::writeNewFile(fresh, "linked"));
    EXPECT_FALSE(fs::writeNewFile(fresh, "again", &error));
    links = faults.count(FileCall::linkat);
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), EEXIST);
  EXPECT_EQ(fs::readFile(fresh, {.maxBytes = 1 << 20}).value_or(""), "linked");
  EXPECT_GE(links, 2);
  for (const std::string& name : fs::contentsOfDirectory(root_).value_or(std::vector<std::string>{}))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// A file written in pieces is the pieces joined; a producer that gives up, or a piece that cannot
// be written, keeps the old content whole and leaves no temporary file.
TEST_F(FileSystem, AFileWrittenInPiecesIsWholeOrNotThere) {
  const std::string path = root_ + "/pieces.txt";
  ASSERT_TRUE(fs::writeFile(path, "old"));
  const std::vector<std::string> pieces = {"[", std::string(1 << 20, 'x'), ",", "", "]"};
  ASSERT_TRUE(fs::writeFile(path, [&](const fs::ByteSink& sink) {
    for (const std::string& piece : pieces) {
      if (!sink(piece)) return false;
    }
    return true;
  }));
  EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 30}).value_or(""), "[" + std::string(1 << 20, 'x') + ",]");

  ASSERT_TRUE(fs::writeFile(path, "old"));
  Ref<Error> error;
  EXPECT_FALSE(fs::writeFile(path, [](const fs::ByteSink& sink) { return sink("half") && false; }, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ECANCELED);
  bool refused = false;
  error = nullptr;
  {
    FileFaults faults;
    faults.failNthCall(2, ENOSPC, FileCall::write, /*andLater=*/true);
    EXPECT_FALSE(fs::writeFile(path, [&](const fs::ByteSink& sink) {
      refused = !(sink("one") && sink("two"));
      return !refused;
    }, &error));
  }
  EXPECT_TRUE(refused) << "the sink says when a piece was not written";
  ASSERT_TRUE(error);
  EXPECT_NE(error->code(), ECANCELED) << "the write's own error";
  EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 20}).value_or(""), "old");
  for (const std::string& name : fs::contentsOfDirectory(root_).value_or(std::vector<std::string>{}))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

// A scratch file reads back what was appended, from any offset, and has no name in its folder,
// also where the file system makes no unnamed files; a file opened for reading is read in pieces.
TEST_F(FileSystem, PieceFilesReadBackWhatWasWrittenAndScratchFilesHaveNoName) {
  const std::string dir = root_ + "/scratch";
  ASSERT_TRUE(fs::createDirectory(dir));
  for (bool unnamedFiles : {true, false}) {
    SCOPED_TRACE(unnamedFiles ? "unnamed file" : "named and unlinked at once");
    std::optional<FileFaults> faults;
    if (!unnamedFiles) {
      faults.emplace();
      faults->addFailure({.kind = FileCall::open, .errorNumber = EOPNOTSUPP, .andLater = true, .when = isUnnamedOpen});
    }
    fs::PieceFile scratch;
    ASSERT_TRUE(scratch.openScratch(dir));
    ASSERT_TRUE(scratch.append("hello, "));
    std::string out;
    ASSERT_TRUE(scratch.read(2, 3, out));
    EXPECT_EQ(out, "llo");
    ASSERT_TRUE(scratch.append("world"));  // after a read, still at the end
    EXPECT_EQ(scratch.size(), 12u);
    ASSERT_TRUE(scratch.read(0, 100, out));
    EXPECT_EQ(out, "hello, world");
    faults.reset();
    EXPECT_EQ(fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{"?"}), std::vector<std::string>{});
  }
  ASSERT_TRUE(fs::writeFile(root_ + "/whole", "abcdef"));
  fs::PieceFile file;
  ASSERT_TRUE(file.openForReading(root_ + "/whole", fs::FinalLink::refuse));
  EXPECT_EQ(file.size(), 6u);
  std::string out;
  ASSERT_TRUE(file.read(4, 10, out));
  EXPECT_EQ(out, "ef");
  ASSERT_TRUE(file.read(6, 10, out));
  EXPECT_EQ(out, "");
  EXPECT_FALSE(file.append("x")) << "opened for reading";
  ASSERT_EQ(::symlink((root_ + "/whole").c_str(), (root_ + "/link").c_str()), 0);
  Ref<Error> error;
  EXPECT_FALSE(file.openForReading(root_ + "/link", fs::FinalLink::refuse, &error));
  EXPECT_EQ(error->code(), ELOOP);
  EXPECT_FALSE(file.openForReading(root_, fs::FinalLink::follow, &error));
  EXPECT_EQ(error->code(), EINVAL);
}

// A copy is named only when complete; where the unnamed copy cannot be named (no /proc), it is
// made again under a temporary name, and still only an existing name refuses it.
TEST_F(FileSystem, CopiesAreNamedOnlyWhenComplete) {
  const std::string dir = root_ + "/copies";
  ASSERT_TRUE(fs::createDirectory(dir));
  const std::string source = dir + "/source.mov";
  ASSERT_TRUE(fs::writeFile(source, std::string(1 << 21, 'm')));
  {
    FileFaults faults;
    faults.failNthCall(1, EIO, FileCall::linkat, /*andLater=*/true);
    EXPECT_TRUE(fs::copyItem(source, dir + "/copy.mov"));
    EXPECT_EQ(faults.count(FileCall::linkat), 2) << "through /proc, then by the descriptor itself";
  }
  EXPECT_EQ(fs::readFile(dir + "/copy.mov", {.maxBytes = 1 << 30}).value_or(""), std::string(1 << 21, 'm'));
  EXPECT_EQ(fs::contentsOfDirectory(dir)->size(), 2u) << "no temporary file left";
  FileFaults faults;
  EXPECT_TRUE(fs::copyItem(source, dir + "/unnamed.mov"));
  EXPECT_EQ(faults.count(FileCall::linkat), 1) << "the copy is linked into place";
  EXPECT_EQ(faults.count(FileCall::renameat2), 0) << "no temporary file was renamed";
}

// The one temporary-file type on each of its routes, the fallbacks included: where the file system
// makes no unnamed file, and where an unnamed file cannot be linked through /proc (not mounted) nor
// by its descriptor (AT_EMPTY_PATH not permitted), a kept file has all its bytes under its name and
// nothing else is left in the folder; an existing name refuses it, and a file neither kept nor
// discarded goes with its owner.
TEST_F(FileSystem, TemporaryFilesAreKeptWholeOrLeaveNothingOnEveryRoute) {
  using Route = fs::TemporaryFile::Route;
  struct Case {
    const char* name;
    Route route;
    bool noUnnamedFiles, noProc, noEmptyPathLink;
  };
  const Case cases[] = {
      {"unnamed, linked through /proc", Route::unnamed, false, false, false},
      {"unnamed, linked by its descriptor", Route::unnamed, false, true, false},
      {"unnamed, copied into a named file", Route::unnamed, false, true, true},
      {"unnamed where the file system makes none", Route::unnamed, true, false, false},
      {"named", Route::named, false, false, false},
      {"named, copied into a named file", Route::named, false, true, true},
      {"named where the file system makes none", Route::named, true, false, false},
  };
  const std::string bytes(3 << 20, 'd');
  const std::string dir = root_ + "/kept";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    (void)fs::removeItem(dir);
    ASSERT_TRUE(fs::createDirectory(dir));
    // The open and link calls of the system, with what the case turns off.
    std::optional<FileFaults> faults(std::in_place);
    if (c.noUnnamedFiles) {
      faults->addFailure({.kind = FileCall::open, .errorNumber = EOPNOTSUPP, .andLater = true, .when = isUnnamedOpen});
    }
    if (c.noProc) {
      faults->addFailure({.kind = FileCall::linkat, .errorNumber = ENOENT, .andLater = true,
                          .when = [](const FileCallInfo& call) { return std::string_view(call.path).starts_with("/proc/"); }});
    }
    if (c.noEmptyPathLink) {
      faults->addFailure({.kind = FileCall::linkat, .errorNumber = EPERM, .andLater = true,
                          .when = [](const FileCallInfo& call) { return (call.flags & AT_EMPTY_PATH) != 0; }});
    }
    {
      fs::TemporaryFile file;
      ASSERT_TRUE(file.create(dir, "file", c.route));
      ASSERT_TRUE(file.write(bytes));
      EXPECT_TRUE(file.keep(dir + "/file", false, fs::WriteSync::durable));
      EXPECT_FALSE(file.isOpen());
    }
    {
      fs::TemporaryFile file;
      ASSERT_TRUE(file.create(dir, "file", c.route));
      ASSERT_TRUE(file.write("other"));
      Ref<Error> error;
      EXPECT_FALSE(file.keep(dir + "/file", false, fs::WriteSync::durable, &error));
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), EEXIST);
    }
    if (c.route == Route::named) {  // which also takes another file's place
      fs::TemporaryFile file;
      ASSERT_TRUE(file.create(dir, "file", c.route));
      ASSERT_TRUE(file.write(bytes));
      EXPECT_TRUE(file.keep(dir + "/file", true, fs::WriteSync::durable));
    }
    {
      fs::TemporaryFile abandoned;
      ASSERT_TRUE(abandoned.create(dir, "other", c.route));
      ASSERT_TRUE(abandoned.write("neither kept nor discarded"));
      // Where the file system makes unnamed files, a writer killed now leaves no name behind.
      if (!c.noUnnamedFiles) {
        EXPECT_EQ(fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{}), std::vector<std::string>{"file"});
      }
    }
    faults.reset();
    EXPECT_TRUE(fs::readFile(dir + "/file", {.maxBytes = 1 << 30}) == bytes);
    EXPECT_EQ(fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{}), std::vector<std::string>{"file"});
  }

  // Only the named route replaces a file; a discarded one leaves nothing.
  fs::TemporaryFile file;
  ASSERT_TRUE(file.create(dir, "file", Route::named));
  ASSERT_TRUE(file.write("replaced"));
  EXPECT_TRUE(file.keep(dir + "/file", true, fs::WriteSync::deferred));
  EXPECT_EQ(fs::readFile(dir + "/file", {.maxBytes = 64}).value_or(""), "replaced");
  ASSERT_TRUE(file.create(dir, "file", Route::unnamed));
  Ref<Error> error;
  EXPECT_FALSE(file.keep(dir + "/file", true, fs::WriteSync::deferred, &error));
  EXPECT_EQ(error->code(), EINVAL);
  ASSERT_TRUE(file.create(dir, "file", Route::named));
  file.discard();
  EXPECT_EQ(fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{}), std::vector<std::string>{"file"});
}

// A durable write whose folder cannot be synced has a name a power cut may take back: it fails,
// with an error naming the file, though the file is in place whole under its name. A file system
// that keeps no folder state to sync (EINVAL, EROFS) fails nothing.
TEST_F(FileSystem, DurableWritesFailWhenTheFolderSyncFails) {
  const std::string dir = root_ + "/synced";
  const std::string source = root_ + "/source";
  ASSERT_TRUE(fs::writeFile(source, "copied"));
  struct Case {
    const char* name;
    std::function<bool(const std::string& path, Ref<Error>* error)> write;
    std::string written;
    bool existing;  // the path holds "old" first
  };
  const Case cases[] = {
      {"atomic write over a file", [](const std::string& p, Ref<Error>* e) { return fs::writeFile(p, "new", true, e); },
       "new", true},
      {"new file",
       [](const std::string& p, Ref<Error>* e) {
         return fs::writeNewFile(p, "new", e, fs::kDefaultFileMode, fs::WriteSync::durable);
       },
       "new", false},
      {"copy", [&](const std::string& p, Ref<Error>* e) { return fs::copyItem(source, p, e); }, "copied", false},
  };
  for (const Case& c : cases) {
    for (const int folderError : {EIO, EINVAL, EROFS}) {
      SCOPED_TRACE(std::string(c.name) + ", the folder's fsync failing with " + std::strerror(folderError));
      (void)fs::removeItem(dir);
      ASSERT_TRUE(fs::createDirectory(dir));
      const std::string path = dir + "/file";
      if (c.existing) {
        ASSERT_TRUE(fs::writeFile(path, "old"));
      }
      Ref<Error> error;
      bool written;
      {
        testing::FileFaults faults;
        faults.failNthCall(2, folderError, FileCall::fsync);  // the file's fsync, then its folder's
        written = c.write(path, &error);
        EXPECT_TRUE(faults.fired());
      }
      EXPECT_EQ(fs::readFile(path, {.maxBytes = 64}).value_or(""), c.written);
      EXPECT_EQ(fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{}), std::vector<std::string>{"file"});
      if (folderError != EIO) {
        EXPECT_TRUE(written);
        continue;
      }
      EXPECT_FALSE(written);
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), EIO);
      EXPECT_NE(error->localizedDescription().find("folder of " + path), std::string::npos)
          << error->localizedDescription();
    }
  }
}

// A deferred write leaves the folder's sync to the system but stays atomic: one fsync, the file's,
// before its name replaces the old file, and a failed fsync, write or rename keeps the old content
// whole with no temporary file left.
TEST_F(FileSystem, DeferredAtomicWriteSyncsOnlyTheFileAndStaysAtomic) {
  std::string path = root_ + "/deferred.txt";
  ASSERT_TRUE(fs::writeFile(path, "old"));
  {
    FileFaults faults;
    faults.failNthCall(2, EIO, FileCall::fsync, /*andLater=*/true);  // a second fsync (the folder's) would fail the write
    EXPECT_TRUE(fs::writeFile(path, "new", true, nullptr, 0600, fs::WriteSync::deferred));
    EXPECT_EQ(faults.count(FileCall::fsync), 1) << "the file's bytes are synced before its name replaces the old file";
    EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 30}).value_or(""), "new");
    for (const FileCall kind : {FileCall::fsync, FileCall::write, FileCall::renameat2}) {
      SCOPED_TRACE(testing::fileCallName(kind));
      faults.failNthCall(1, kind == FileCall::write ? ENOSPC : EIO, kind, /*andLater=*/true);
      EXPECT_FALSE(fs::writeFile(path, "lost", true, nullptr, 0600, fs::WriteSync::deferred));
      EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 30}).value_or(""), "new");
    }
  }
  auto names = fs::contentsOfDirectory(root_);
  ASSERT_TRUE(names);
  for (const std::string& name : *names) EXPECT_EQ(name.find(".tmp-"), std::string::npos);
}

// The temporary files of killed writers go, a live writer's never: each writer holds its own
// locked until it has its final name, so a clean-up may run while other processes write the file.
TEST_F(FileSystem, AbandonedTemporaryFilesGoWhileLiveWritersKeepTheirs) {
  const std::string path = root_ + "/rate.txt";
  const std::string prefix = root_ + "/.rate.txt.tmp-";
  const std::string dead = prefix + "0F2C8D3E-4B5A-4C6D-8E7F-901234ABCDEF";
  const std::string live = prefix + "1F2C8D3E-4B5A-4C6D-8E7F-901234ABCDEF";
  const std::string link = prefix + "2F2C8D3E-4B5A-4C6D-8E7F-901234ABCDEF";
  ASSERT_TRUE(fs::writeFile(dead, "killed midway"));
  ASSERT_TRUE(fs::writeFile(live, "being written"));
  ASSERT_TRUE(fs::writeFile(root_ + "/victim", "kept"));
  ASSERT_EQ(::symlink((root_ + "/victim").c_str(), link.c_str()), 0);
  const int writer = ::open(live.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  EXPECT_EQ(fs::removeAbandonedTemporaryFiles(path), 2u);
  EXPECT_FALSE(fs::fileExists(dead));
  EXPECT_FALSE(fs::fileStatus(link));
  EXPECT_EQ(fs::readFile(root_ + "/victim", {.maxBytes = 1 << 30}).value_or(""), "kept");
  EXPECT_EQ(fs::readFile(live, {.maxBytes = 1 << 30}).value_or(""), "being written");
  ::close(writer);  // the writer dies
  EXPECT_EQ(fs::removeAbandonedTemporaryFiles(path), 1u);
  EXPECT_FALSE(fs::fileExists(live));

  // A clean-up in the middle of a write, after each system call the write makes, leaves the write
  // whole; so does one of a copy or of a new file's fallback.
  // The clean-up's own calls go through the same layer: they clean nothing more.
  bool inCleanUp = false;
  const auto cleanUp = [&](const FileCallInfo&) {
    if (inCleanUp) return;
    inCleanUp = true;
    (void)fs::removeAbandonedTemporaryFiles(path);
    inCleanUp = false;
  };
  std::optional<FileFaults> faults(std::in_place);
  faults->watch(FileCall::write, cleanUp);
  faults->watch(FileCall::fsync, cleanUp);
  faults->watch(FileCall::close, cleanUp, /*after=*/true);
  for (fs::WriteSync sync : {fs::WriteSync::durable, fs::WriteSync::deferred}) {
    EXPECT_TRUE(fs::writeFile(path, "whole", true, nullptr, 0600, sync));
    EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 30}).value_or(""), "whole");
    ASSERT_TRUE(fs::removeItem(path));
  }
  ASSERT_TRUE(fs::writeFile(root_ + "/source", "copied"));
  EXPECT_TRUE(fs::copyItem(root_ + "/source", path));
  EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 30}).value_or(""), "copied");
  faults.reset();
  for (const std::string& name : fs::contentsOfDirectory(root_).value_or(std::vector<std::string>{}))
    EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
}

TEST_F(FileSystem, ShortWritesAreContinued) {
  std::string content(1000, 'x');
  {
    FileFaults faults;
    faults.limitWrites(3);
    EXPECT_TRUE(fs::writeFile(root_ + "/short", content));
    EXPECT_TRUE(fs::writeFile(root_ + "/short2", content, false));
  }
  EXPECT_EQ(fs::readFile(root_ + "/short", {.maxBytes = 1 << 30}).value_or(""), content);
  EXPECT_EQ(fs::readFile(root_ + "/short2", {.maxBytes = 1 << 30}).value_or(""), content);
}

TEST_F(FileSystem, DirectoriesAndPaths) {
  std::string deep = root_ + "/a/b/c";
  EXPECT_TRUE(fs::createDirectory(deep, true));
  EXPECT_TRUE(fs::createDirectory(deep, true));  // existing: fine
  EXPECT_FALSE(fs::createDirectory(root_ + "/x/y", false));
  ASSERT_TRUE(fs::writeFile(root_ + "/plain", "x"));
  Ref<Error> error;
  EXPECT_FALSE(fs::createDirectory(root_ + "/plain", true, &error));
  EXPECT_TRUE(error);
  EXPECT_TRUE(fs::removeItem(root_ + "/a"));
  EXPECT_FALSE(fs::fileExists(root_ + "/a"));
  EXPECT_FALSE(fs::readFile(root_ + "/missing", {.maxBytes = 1 << 30}));

  EXPECT_EQ(fs::appendPathComponent("/a/", "/b"), "/a/b");
  EXPECT_EQ(fs::lastPathComponent("/x/Y.appex/"), "Y.appex");
  EXPECT_EQ(fs::deletingLastPathComponent("/x/X.app/PlugIns/Y.appex"), "/x/X.app/PlugIns");
  EXPECT_EQ(fs::deletingLastPathComponent("/x"), "/");
  EXPECT_EQ(fs::pathExtension("/a/b.plist"), "plist");
  EXPECT_EQ(fs::pathExtension("/a/.hidden"), "");
}

// Listings span several blocks of entries from the kernel and name each entry once, with its own
// type (a link is a link); a path that is no directory lists as an error.
TEST_F(FileSystem, ListingsNameEveryEntryOnceWithItsTypeAcrossBlocks) {
  const std::string dir = root_ + "/many";
  ASSERT_TRUE(fs::createDirectory(dir));
  std::set<std::string> expected;
  for (int i = 0; i < 300; ++i) {  // about 24 KB of entry records
    std::string name = "file-" + std::to_string(i) + "-" + std::string(60, 'x');
    ASSERT_TRUE(fs::writeFile(dir + "/" + name, "x"));
    expected.insert(name);
  }
  ASSERT_TRUE(fs::createDirectory(dir + "/sub"));
  ASSERT_EQ(::symlink("sub", (dir + "/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((dir + "/fifo").c_str(), 0600), 0);

  std::map<std::string, int> types;
  auto stream = fs::DirectoryStream::open(dir);
  ASSERT_TRUE(stream);
  while (auto entry = stream->next()) EXPECT_TRUE(types.emplace(entry->name, entry->type).second) << entry->name;
  EXPECT_EQ(types.size(), expected.size() + 5);  // ".", "..", sub, link, fifo
  EXPECT_EQ(types["."], fs::kEntryDirectory);
  EXPECT_EQ(types["sub"], fs::kEntryDirectory);
  EXPECT_EQ(types["link"], fs::kEntrySymbolicLink);
  EXPECT_EQ(types["fifo"], fs::kEntryFIFO);
  for (const std::string& name : expected) EXPECT_EQ(types[name], fs::kEntryRegularFile) << name;

  auto names = fs::contentsOfDirectory(dir);
  ASSERT_TRUE(names);
  std::set<std::string> listed(names->begin(), names->end());
  EXPECT_EQ(listed.size(), names->size());
  expected.insert({"sub", "link", "fifo"});
  EXPECT_EQ(listed, expected);

  Ref<Error> error;
  EXPECT_FALSE(fs::contentsOfDirectory(dir + "/fifo", &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOTDIR);
  EXPECT_FALSE(fs::DirectoryStream::open(dir + "/missing"));
}

TEST_F(FileSystem, WellKnownDirectoriesLiveInTheProgramsContainer) {
  std::string container = Container::applicationContainerPath();
  EXPECT_EQ(container, root_ + "/container/Data/Application/main");
  EXPECT_EQ(fs::documentsDirectory(), container + "/Documents");
  EXPECT_EQ(fs::cachesDirectory(), container + "/Library/Caches");
  EXPECT_EQ(fs::applicationSupportDirectory(), container + "/Library/Application Support");
  EXPECT_EQ(fs::temporaryDirectory(), container + "/tmp/");
  bool isDir = false;
  EXPECT_TRUE(fs::fileExists(fs::cachesDirectory(), &isDir) && isDir);
  EXPECT_EQ(fs::searchPathForDirectoriesInDomains(fs::SearchPathDirectory::Documents),
            std::vector<std::string>{container + "/Documents"});
  fs::setExcludedFromBackup(fs::cachesDirectory(), true);
  EXPECT_TRUE(fs::isExcludedFromBackup(fs::cachesDirectory()));
  EXPECT_FALSE(fs::isExcludedFromBackup(fs::documentsDirectory()));
}

TEST_F(FileSystem, GroupIdentifiersNameOneDirectoryOrAreRejected) {
  struct Case {
    const char* id;
    bool valid;
  };
  const Case cases[] = {{"group.com.example.app", true}, {"", false},        {"a/b", false},
                        {"..", false},                   {"group..x", false}, {".", false},
                        {"group.x/../y", false},         {"x..", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(Container::isValidIdentifier(c.id), c.valid);
    EXPECT_EQ(Container::containerPathForGroup(c.id).has_value(), c.valid);
  }
  EXPECT_EQ(Container::containerPathForGroup("group.com.example.app"),
            root_ + "/container/Shared/AppGroup/group.com.example.app");
  EXPECT_FALSE(Container::containerPathForGroup(std::string("a\0b", 3)));
}

TEST_F(FileSystem, ContainerRootFromTheCommandLineThenEnvironmentThenDefault) {
  // The root is the parsed option's value (the last one given), never a word found inside another
  // option's value or after "--"; an empty value is refused and leaves the root as it was.
  const Synopsis synopsis = readSynopsis("prog", "usage: prog [--container-root DIR] [--label L] [--keep] [FILE]\n");
  struct Case {
    std::vector<std::string> argv;
    bool ok;
    const char* root;  // the root afterwards
  };
  const Case cases[] = {
      {{"--container-root", "/tmp/from-args", "--keep"}, true, "/tmp/from-args"},
      {{"--container-root=/tmp/joined"}, true, "/tmp/joined"},
      {{"--label=--container-root=/tmp/other"}, true, "/tmp/joined"},
      {{"--label=--container-root", "/tmp/other"}, true, "/tmp/joined"},
      {{"--", "--container-root", "/tmp/other"}, true, "/tmp/joined"},
      {{"--keep"}, true, "/tmp/joined"},
      {{"--container-root", "", "--keep"}, false, "/tmp/joined"},
      {{"--container-root="}, false, "/tmp/joined"},
      {{"--container-root", "/tmp/first", "--container-root=/tmp/last"}, true, "/tmp/last"},
      {{"--container-root=", "--container-root=/tmp/after"}, false, "/tmp/last"},  // a bad value anywhere
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.argv));
    const std::optional<std::string> refused =
        Container::setRootFromArguments(parseCommandLine(synopsis, c.argv).all(Container::kRootArgument));
    EXPECT_EQ(!refused, c.ok);
    if (refused) {
      EXPECT_EQ(*refused, "--container-root needs a folder's path, not ''");
    }
    EXPECT_EQ(Container::rootPath(), c.root);
  }

  Container::setRootPath("");
  ::setenv(Container::kRootEnvironmentVariable, "/tmp/from-env", 1);
  EXPECT_EQ(Container::rootPath(), "/tmp/from-env");
  ::unsetenv(Container::kRootEnvironmentVariable);
  const char* home = std::getenv("HOME");
  const std::string savedHome = home ? home : "";
  ::setenv("HOME", root_.c_str(), 1);
  EXPECT_EQ(Container::rootPath(), root_ + "/.kv-container");
  if (home) ::setenv("HOME", savedHome.c_str(), 1);
  else ::unsetenv("HOME");
}

// A tool's container of its own: a new private folder in $TMPDIR is the root while it lives, and
// it goes with everything stored in it.
TEST_F(FileSystem, TemporaryContainerRootIsNewPrivateAndGoesWithWhatItHolds) {
  const char* saved = std::getenv("TMPDIR");
  const std::string savedTmp = saved ? saved : "";
  ::setenv("TMPDIR", root_.c_str(), 1);
  const auto roots = [&] {
    size_t count = 0;
    for (const std::string& name : fs::contentsOfDirectory(root_).value_or(std::vector<std::string>{}))
      count += name.rfind("kv-tool.", 0) == 0;
    return count;
  };
  std::string made;
  {
    TemporaryContainerRoot first("kv-tool"), second("kv-tool");
    ASSERT_TRUE(first.ready() && second.ready());
    made = Container::rootPath();
    EXPECT_EQ(made.rfind(root_ + "/kv-tool.", 0), 0u) << made;
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_TRUE(fs::writeFile(fs::appendPathComponent(Container::applicationContainerPath(), "kept"), "x"));
    EXPECT_EQ(roots(), 2u);  // each its own
  }
  EXPECT_FALSE(fs::fileExists(made));
  EXPECT_EQ(roots(), 0u);
  // A folder that cannot be made leaves the root as it was.
  Container::setRootPath(root_ + "/container");
  ::setenv("TMPDIR", (root_ + "/missing/deeper").c_str(), 1);
  EXPECT_FALSE(TemporaryContainerRoot("kv-tool").ready());
  EXPECT_EQ(Container::rootPath(), root_ + "/container");
  if (saved) ::setenv("TMPDIR", savedTmp.c_str(), 1);
  else ::unsetenv("TMPDIR");
}

TEST_F(FileSystem, ADefaultRootIsUsedOnlyWhenItIsPrivateToItsUser) {
  // The user is passed in: a folder of ours, checked for the next user id, is another user's.
  const unsigned me = ::getuid();
  const std::string mine = root_ + "/mine", open = root_ + "/open", file = root_ + "/file",
                    link = root_ + "/link", missing = root_ + "/missing";
  ASSERT_EQ(::mkdir(mine.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(open.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
  ASSERT_TRUE(fs::writeFile(file, "x", true));
  ASSERT_EQ(::symlink(mine.c_str(), link.c_str()), 0);
  struct Case {
    std::string path;
    unsigned uid;
    const char* problem;  // nullptr: usable
  };
  const Case cases[] = {
      {mine, me, nullptr},
      {missing, me, nullptr},
      {mine, me + 1, "it belongs to another user"},
      {open, me, "others than its owner can write to it"},
      {open, me + 1, "it belongs to another user"},
      {file, me, "it is not a folder"},
      {link, me, "it is not a folder"},
      {root_ + "/no-home/.kv-container", me, std::strerror(ENOENT)},  // a home that is not there is not made
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " for " + std::to_string(c.uid));
    const std::optional<std::string> problem = defaultRootProblem(c.path, c.uid);
    if (c.problem == nullptr) {
      EXPECT_FALSE(problem) << *problem;
      continue;
    }
    ASSERT_TRUE(problem);
    EXPECT_EQ(problem->rfind("the container root " + c.path + " cannot be used: " + c.problem, 0), 0u) << *problem;
  }
  struct stat st {};
  ASSERT_EQ(::stat(missing.c_str(), &st), 0) << "a missing root is made";
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(FileSystem, BundleInfoResourcesAndExtensionLayout) {
  std::string app = root_ + "/Lumora.app";
  std::string appex = app + "/PlugIns/Pushmend.appex";
  ASSERT_TRUE(fs::createDirectory(appex + "/en.lproj"));
  ASSERT_TRUE(fs::createDirectory(appex + "/fr.lproj"));
  auto info = dict({{"CFBundleIdentifier", "com.example.Lumora.Pushmend"},
                    {"CFBundleShortVersionString", "300.0"},
                    {"CFBundleVersion", "123456"},
                    {"KVBuildNumber", 42}});
  auto bytes = PropertyListSerialization::dataWithPropertyList(info, PropertyListSerialization::Format::Binary);
  ASSERT_TRUE(fs::writeFile(appex + "/Info.plist", std::string(bytes->bytes().begin(), bytes->bytes().end())));
  ASSERT_TRUE(fs::writeFile(appex + "/logo.png", "png"));
  ASSERT_TRUE(fs::writeFile(appex + "/fr.lproj/Localizable.strings", "fr"));
  ASSERT_TRUE(fs::writeFile(app + "/Info.plist", "garbage"));

  Bundle::setMainBundlePath(appex);
  auto main = Bundle::mainBundle();
  EXPECT_EQ(main, Bundle::mainBundle());
  EXPECT_EQ(main->bundlePath(), appex);
  EXPECT_EQ(main->bundleIdentifier(), "com.example.Lumora.Pushmend");
  EXPECT_EQ(main->infoString("CFBundleVersion"), "123456");
  EXPECT_FALSE(main->infoString("KVBuildNumber"));  // a number, not text
  EXPECT_TRUE(isEqual(main->objectForInfoDictionaryKey("KVBuildNumber"), num(42)));
  EXPECT_EQ(main->pathForResource("logo", "png"), appex + "/logo.png");
  EXPECT_EQ(main->pathForResource("Localizable", "strings", "", "fr"), appex + "/fr.lproj/Localizable.strings");
  EXPECT_FALSE(main->pathForResource("Localizable", "strings", "", "en"));
  EXPECT_FALSE(main->pathForResource("../Info", "plist"));
  EXPECT_FALSE(main->pathForResource("missing", "png"));
  EXPECT_EQ(main->localizations(), (std::vector<std::string>{"en", "fr"}));
  EXPECT_EQ(main->pathsForResourcesOfType("png"), std::vector<std::string>{appex + "/logo.png"});

  // The containing app: two components up; its corrupt Info.plist reads as empty.
  auto containing = Bundle::bundleWithPath(fs::deletingLastPathComponent(fs::deletingLastPathComponent(appex)));
  ASSERT_TRUE(containing);
  EXPECT_EQ(containing->bundlePath(), app);
  EXPECT_TRUE(containing->infoDictionary()->empty());
  EXPECT_EQ(containing->builtInPlugInsPath(), app + "/PlugIns");
  EXPECT_FALSE(Bundle::bundleWithPath(root_ + "/nowhere"));

  // The program's container is named after the main bundle.
  EXPECT_EQ(Container::applicationContainerPath(), root_ + "/container/Data/Application/com.example.Lumora.Pushmend");
}

TEST(ProcessInfoTest, SettableVersionAndLowPowerFlag) {
  OperatingSystemVersion saved = ProcessInfo::operatingSystemVersion();
  ProcessInfo::setOperatingSystemVersion({16, 1, 0});
  EXPECT_TRUE(ProcessInfo::isOperatingSystemAtLeastVersion({16, 1, 0}));
  EXPECT_TRUE(ProcessInfo::isOperatingSystemAtLeastVersion({16, 0, 9}));
  EXPECT_FALSE(ProcessInfo::isOperatingSystemAtLeastVersion({17, 0, 0}));
  EXPECT_FALSE(ProcessInfo::isOperatingSystemAtLeastVersion({16, 1, 1}));
  EXPECT_EQ(ProcessInfo::operatingSystemVersionString(), "16.1.0");
  ProcessInfo::setOperatingSystemVersion(saved);

  OperatingSystemVersion v;
  EXPECT_TRUE(ProcessInfo::parseVersion("17.4", v));
  EXPECT_EQ(v, (OperatingSystemVersion{17, 4, 0}));
  EXPECT_FALSE(ProcessInfo::parseVersion("17.x", v));
  EXPECT_FALSE(ProcessInfo::parseVersion("1.2.3.4", v));
  EXPECT_FALSE(ProcessInfo::parseVersion("", v));

  bool low = ProcessInfo::isLowPowerModeEnabled();
  ProcessInfo::setLowPowerModeEnabled(!low);
  EXPECT_EQ(ProcessInfo::isLowPowerModeEnabled(), !low);
  ProcessInfo::setLowPowerModeEnabled(low);

  ::setenv("KV_CORE_TEST_VARIABLE", "value=with=equals", 1);
  EXPECT_TRUE(isEqual(ProcessInfo::environment()->objectForKey("KV_CORE_TEST_VARIABLE"), str("value=with=equals")));
  EXPECT_EQ(ProcessInfo::processIdentifier(), ::getpid());
  EXPECT_EQ(ProcessInfo::processName(), "platform_files_tests");
}

TEST_F(FileSystem, AppendedRecordsAreWholeOrAbsent) {
  const std::string path = root_ + "/events.jsonl";
  ASSERT_TRUE(fs::appendRecord(path, "one\n"));
  // The disk takes 5 bytes, then is full: the part is cut off again, and the error is reported.
  Ref<Error> error;
  {
    FileFaults faults;
    faults.limitWrites(5);
    faults.failNthCall(2, ENOSPC, FileCall::write, /*andLater=*/true);
    EXPECT_FALSE(fs::appendRecord(path, "two two two\n", &error));
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOSPC);
  EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 30}).value(), "one\n");
  ASSERT_TRUE(fs::appendRecord(path, "three\n"));
  EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 30}).value(), "one\nthree\n");
  // Without the lock a rollback could cut another appender's record: a refused lock writes nothing.
  {
    testing::FileFaults faults;
    faults.failNthCall(1, ENOLCK, FileCall::flock);
    EXPECT_FALSE(fs::appendRecord(path, "four\n", &error));
    EXPECT_TRUE(faults.fired());
  }
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOLCK);
  EXPECT_NE(error->localizedDescription().find("lock " + path), std::string::npos) << error->localizedDescription();
  EXPECT_EQ(fs::readFile(path, {.maxBytes = 1 << 30}).value(), "one\nthree\n");
}

// A read that takes streams: a regular file is checked before it is read, a directory is refused,
// a FIFO is read as its bytes arrive within the deadline, and its length is bounded too.
TEST_F(FileSystem, ReadingAFileWithinATimeChecksItsKindFirstAndNeverHangsOnAFIFO) {
  ASSERT_TRUE(fs::writeFile(root_ + "/plain", "plain bytes"));
  ASSERT_TRUE(fs::createDirectory(root_ + "/dir"));
  ASSERT_EQ(::mkfifo((root_ + "/silent").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((root_ + "/fed").c_str(), 0600), 0);
  struct Case {
    const char* name;
    uint64_t maxBytes;
    std::optional<std::string> want;
    int code;  // of the error when nothing is read
  };
  const Case cases[] = {
      {"/plain", 100, "plain bytes", 0},
      {"/plain", 5, std::nullopt, EFBIG},
      {"/missing", 100, std::nullopt, ENOENT},
      {"/dir", 100, std::nullopt, EISDIR},
      {"/silent", 100, std::nullopt, ETIMEDOUT},  // nobody opens it for writing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ref<Error> error;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(fs::readFile(root_ + c.name, {.maxBytes = c.maxBytes, .regularOnly = false, .deadlineNanos = 200'000'000ull},
                           &error),
              c.want);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    if (!c.want) {
      ASSERT_TRUE(error);
      EXPECT_EQ(error->code(), c.code);
    }
  }
  // A FIFO with a writer is read to its end, and its length is bounded too; without a deadline
  // and with a blocking open, as a plain open waits for its writer.
  for (bool blocking : {false, true}) {
    for (const auto& [maxBytes, want] :
         {std::pair<uint64_t, std::optional<std::string>>{100, "fed bytes"}, {4, std::nullopt}}) {
      std::thread writer([&] {
        const int fd = ::open((root_ + "/fed").c_str(), O_WRONLY);
        if (fd >= 0) {
          (void)!::write(fd, "fed bytes", 9);
          ::close(fd);
        }
      });
      const fs::ReadLimits limits{.maxBytes = maxBytes,
                                  .regularOnly = false,
                                  .nonBlocking = !blocking,
                                  .deadlineNanos = blocking ? fs::kNoDeadline : 5'000'000'000ull};
      EXPECT_EQ(fs::readFile(root_ + "/fed", limits), want);
      writer.join();
    }
  }
}

// An open descriptor (standard input, a pipe) read as a stream and left open: more than the cap
// ends the read at once, even with the writer still there; a writer that keeps it open without
// ending it runs out the time.
TEST_F(FileSystem, ReadingADescriptorStopsAtItsLimitAndItsTime) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ASSERT_EQ(::write(fds[1], "abcdef", 6), 6);
  Ref<Error> error;
  EXPECT_FALSE(fs::readFile("-", {.maxBytes = 4, .deadlineNanos = 5'000'000'000ull, .descriptor = fds[0]}, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), EFBIG);
  EXPECT_EQ(fs::readFile("-", {.maxBytes = 100, .deadlineNanos = 50'000'000ull, .descriptor = fds[0]}, &error),
            std::nullopt);
  EXPECT_EQ(error->code(), ETIMEDOUT);
  ASSERT_EQ(::write(fds[1], "gh", 2), 2);
  ::close(fds[1]);
  EXPECT_EQ(fs::readFile("-", {.maxBytes = 2, .deadlineNanos = 1'000'000'000ull, .descriptor = fds[0]}).value_or("?"),
            "gh");
  EXPECT_TRUE(fs::isOpenDescriptor(fds[0]));
  ::close(fds[0]);
  EXPECT_FALSE(fs::isOpenDescriptor(fds[0]));
}

}  // namespace
}  // namespace platform

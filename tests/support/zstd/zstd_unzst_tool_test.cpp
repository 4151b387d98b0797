// The unzst tool end to end: it is started as a program on real files and standard input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "support/zstd/zstd_test_support.h"

namespace zstd::testing {
namespace {

struct ToolRun {
  int status = -1;
  Bytes out;
  std::string err;
};

class UnzstTool : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("unzst_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string file(const std::string& name, const Bytes& bytes) {
    const std::string p = (dir_ / name).string();
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    return p;
  }
  Bytes read(const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  // Runs `unzst <arguments>` with standard output and error captured in files.
  ToolRun run(const std::string& arguments) {
    const std::string out = (dir_ / "stdout").string();
    const std::string err = (dir_ / "stderr").string();
    const std::string command =
        std::string(UNZST_TOOL) + " " + arguments + " >" + out + " 2>" + err;
    ToolRun r;
    const int status = std::system(command.c_str());
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = read(out);
    const Bytes e = read(err);
    r.err.assign(e.begin(), e.end());
    return r;
  }

  std::filesystem::path dir_;
};

TEST_F(UnzstTool, DecompressesFilesAndStandardInput) {
  const Bytes content = textData(300000, 5);
  Bytes frames = oracleCompress(content, {});
  const Bytes second = oracleCompress(content, {19, false, false, 0, 0});
  frames.insert(frames.end(), second.begin(), second.end());
  const std::string path = file("two.zst", frames);
  Bytes expected = content;
  expected.insert(expected.end(), content.begin(), content.end());

  const ToolRun fromFile = run(path);
  EXPECT_EQ(fromFile.status, 0) << fromFile.err;
  EXPECT_TRUE(fromFile.out == expected);
  const ToolRun fromStdin = run("- <" + path);
  EXPECT_EQ(fromStdin.status, 0) << fromStdin.err;
  EXPECT_TRUE(fromStdin.out == expected);
}

// A FIFO named as FILE is decoded as its writer writes it, as standard input is: the writer comes
// after unzst has opened it and sends the frames in two parts, so unzst meets an empty FIFO
// first and must wait rather than take it for the end.
TEST_F(UnzstTool, DecompressesAFIFOAsItsWriterWrites) {
  const Bytes content = textData(300000, 7);
  const Bytes frames = oracleCompress(content, {});
  const std::string fifo = (dir_ / "input.fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::signal(SIGPIPE, SIG_IGN);  // a reader that refuses the FIFO fails the test, not the process
  std::thread writer([&] {
    // Waits for unzst to open it, for a while: one that refuses the FIFO never does.
    int fd = -1;
    for (int tries = 0; fd < 0 && tries < 3000; ++tries) {
      fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd < 0) ::usleep(10 * 1000);
    }
    if (fd < 0) return;
    ::fcntl(fd, F_SETFL, 0);
    ::usleep(200 * 1000);
    const std::size_t half = frames.size() / 2;
    for (const auto& [at, size] : {std::pair{std::size_t{0}, half}, std::pair{half, frames.size() - half}}) {
      for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd, frames.data() + at + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
      }
      ::usleep(100 * 1000);
    }
    ::close(fd);
  });
  const ToolRun r = run(fifo);
  writer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out == content) << r.out.size() << " bytes of " << content.size();
}

// Output that cannot be written is one line naming standard output and the reason.
TEST_F(UnzstTool, OutputThatCannotBeWrittenIsOneLineWithTheReason) {
  const std::string path = file("text.zst", oracleCompress(textData(300000, 8), {}));
  const std::string err = (dir_ / "stderr").string();
  const int status = std::system((std::string(UNZST_TOOL) + " " + path + " >/dev/full 2>" + err).c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const Bytes e = read(err);
  EXPECT_EQ(std::string(e.begin(), e.end()), "unzst: cannot write standard output: No space left on device\n");
}

TEST_F(UnzstTool, BadInputGivesOneLineAndStatus1) {
  Bytes truncated = oracleCompress(textData(10000, 6), {});
  truncated.erase(truncated.end() - 10, truncated.end());
  Bytes badChecksum = oracleCompress(textData(10000, 6), {});
  badChecksum.back() ^= 1;
  const struct {
    const char* name;
    Bytes input;
    const char* message;
  } kCases[] = {
      {"text.zst", Bytes{'h', 'e', 'l', 'l', 'o'}, "unknown magic number"},
      {"truncated.zst", truncated, "truncated input"},
      {"checksum.zst", badChecksum, "content checksum mismatch"},
      {"empty.zst", Bytes{}, "empty input"},
  };
  for (const auto& c : kCases) {
    const ToolRun r = run(file(c.name, c.input));
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.name << ": " << r.err;
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << c.name << ": " << r.err;
  }
  EXPECT_EQ(run((dir_ / "missing.zst").string()).status, 1);  // unreadable, as bad input
}

// The input is decoded as it is read, never read whole first: a file that grows while unzst is
// still writing what its first pieces decode to (its output blocks on a pipe the test has not
// drained) is seen at the end of the read and told on one line, status 1.
TEST_F(UnzstTool, AFileChangedWhileItIsDecodedIsToldOnOneLine) {
  // Far more than a pipe and a few input pieces hold, so unzst has not reached the end of its
  // input when its first output byte arrives.
  const Bytes content = randomData(4 << 20, 8);
  const std::string path = file("growing.zst", oracleCompress(content, {}));
  const std::string err = (dir_ / "stderr").string();
  FILE* output = ::popen((std::string(UNZST_TOOL) + " " + path + " 2>" + err).c_str(), "r");
  ASSERT_NE(output, nullptr);
  Bytes got(1);
  ASSERT_EQ(std::fread(got.data(), 1, 1, output), 1u);
  {
    Bytes skippable;  // a frame that decodes to nothing: only the file's size and time change
    appendLE32(&skippable, 0x184D2A50u);
    appendLE32(&skippable, 0);
    std::ofstream(path, std::ios::binary | std::ios::app)
        .write(reinterpret_cast<const char*>(skippable.data()),
               static_cast<std::streamsize>(skippable.size()));
  }
  char buffer[65536];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, output)) > 0;) {
    got.insert(got.end(), buffer, buffer + n);
  }
  const int status = ::pclose(output);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  const Bytes e = read(err);
  const std::string message(e.begin(), e.end());
  EXPECT_EQ(message, "unzst: " + path + " changed while it was read: Input/output error\n");
  EXPECT_LE(got.size(), content.size());
}

}  // namespace
}  // namespace zstd::testing

// Runs the brindle-json tool as a user would: a file or standard input in, compact JSON or a
// one-line error out, and the exit status.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/platform/files/scratch_directory.h"

namespace {

// The process's scratch files, removed at exit.
const std::string& scratch() {
  static const platform::testing::ScratchDirectory directory("brindle_json-");
  return directory.path();
}

struct ToolRun {
  int status;
  std::string out;
  std::string err;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the tool with `arguments` and `stdinText` on its standard input, capturing both outputs.
ToolRun run(const std::string& arguments, const std::string& stdinText) {
  const std::string in = scratch() + "/in";
  const std::string err = scratch() + "/err";
  {
    std::ofstream f(in, std::ios::binary);
    f << stdinText;
  }
  const std::string command = std::string("'") + BRINDLE_JSON_TOOL + "' " + arguments + " <'" + in +
                              "' 2>'" + err + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return ToolRun{-1, "", ""};
  std::string out;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  const int status = pclose(pipe);
  return ToolRun{WIFEXITED(status) ? WEXITSTATUS(status) : -1, out, readFile(err)};
}

TEST(BrindleJsonTool, PrintsCompactJsonFromStandardInputAndFromAFile) {
  const ToolRun piped = run("", "{ \"b\" : [1, 2.50, \"\\u00e9\"],\n \"a\": null }");
  EXPECT_EQ(0, piped.status);
  EXPECT_EQ("{\"a\":null,\"b\":[1,2.5,\"\xC3\xA9\"]}\n", piped.out);
  EXPECT_EQ("", piped.err);

  const std::string file = scratch() + "/doc.json";
  {
    std::ofstream f(file);
    f << "[true, false, -0.0, 1e21]";
  }
  const ToolRun fromFile = run("'" + file + "'", "");
  EXPECT_EQ(0, fromFile.status);
  EXPECT_EQ("[true,false,-0.0,1E21]\n", fromFile.out);
}

TEST(BrindleJsonTool, ReportsTheReadersErrorOnOneLine) {
  const ToolRun bad = run("-", "[\n1,\nx]");
  EXPECT_EQ(1, bad.status);
  EXPECT_EQ("", bad.out);
  EXPECT_EQ("brindle-json: json parse error on line 2 near `x]': expected json value\n", bad.err);

  // Input quoted in the message stays on one line.
  const ToolRun multiline = run("", "[1,\n\n}\n\n\n]");
  EXPECT_EQ(1, multiline.status);
  EXPECT_EQ("brindle-json: json parse error on line 2 near `}\\n\\n\\n]': expected json value\n",
            multiline.err);

  const ToolRun overflow = run("", "123456789012345678901234");
  EXPECT_EQ(1, overflow.status);
  EXPECT_EQ("brindle-json: Overflow during conversion: \"123456789012345678901234\"\n",
            overflow.err);
}

TEST(BrindleJsonTool, UnreadableFileExitsAsAnyUnreadableInput) {
  const ToolRun missing = run("/nonexistent/doc.json", "");
  EXPECT_EQ(1, missing.status);
  EXPECT_EQ("brindle-json: cannot open /nonexistent/doc.json: No such file or directory\n", missing.err);
}

}  // namespace

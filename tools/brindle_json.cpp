// brindle-json [FILE]: parses FILE (standard input when FILE is absent or "-") with brindle's JSON
// reader under the default options and prints the value as compact JSON with a final newline.
//
// Exit status: 0 on success; 1 when the input cannot be read or is not accepted, or the output
// cannot be written (one line on standard error); 2 on a usage error.

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "platform/cli/tool_main.h"
#include "platform/files/file_system.h"
#include "support/brindle/exception.h"
#include "support/brindle/json.h"

namespace {

// The reader's message quotes input bytes, which may include line breaks or other control bytes;
// they are escaped so the report stays on one line.
std::string oneLine(std::string_view message) {
  std::string out;
  for (const char c : message) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (u < 0x20 || u == 0x7F) {
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\x%02x", u);
      out += buffer;
    } else {
      out += c;
    }
  }
  return out;
}

// The most bytes of JSON read: the reader's documents (start-up configuration, payloads, the
// benchmarks' documents) are a few megabytes, and a parsed document takes several times its text.
constexpr uint64_t kMaxInputBytes = 64ull << 20;

// `path`, or standard input ("-"), read whole through the one bounded read: a folder, a FIFO, a
// device or a file over the cap is refused before anything is read. Nullopt after one line on
// standard error.
std::optional<std::string> readInput(const std::string& path) {
  platform::Ref<platform::Error> error;
  std::optional<std::string> text = platform::fs::readInput(path, kMaxInputBytes, &error);
  if (!text) std::cerr << "brindle-json: " << oneLine(error ? error->localizedDescription() : "cannot read " + path) << "\n";
  return text;
}

}  // namespace

constexpr const char* kUsage =
    "usage: brindle-json [FILE]\n"
    "Parses FILE (standard input when FILE is absent or \"-\") with brindle's JSON reader and\n"
    "prints the value as compact JSON, members sorted by key.\n"
    "Exit status: 0 done, 1 an unreadable file, the reader refused the input (its message on one\n"
    "line) or the output not written, 2 a usage error.\n";

namespace {

int toolMain() {
  // runTool has refused every option: every other word is the FILE, one after "--" included.
  const std::vector<std::string>& files = toolCommandLine().operands;
  if (files.size() > 1) return printUsageError("brindle-json", "one FILE at most");
  const std::string path = files.empty() ? "-" : files[0];
  const std::optional<std::string> text = readInput(path);
  if (!text) return 1;
  try {
    // The value lives until the process ends right after printing, so it is not freed: freeing
    // a large document block by block would be a tenth of the run, and the system takes the
    // memory back at once.
    const auto* value = new brindle::dynamic(brindle::parseJson(*text));
    // Written out as it is made, in pieces, rather than held whole first.
    errno = 0;  // what a failed write leaves here is its reason
    brindle::writeJson(*value, [](std::string_view piece) {
      std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    std::cout << '\n';
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "brindle-json: "
                << (errno != 0 ? platform::fs::writeFailureText("standard output", errno) : "cannot write standard output")
                << "\n";
      return 1;
    }
  } catch (const brindle::json::parse_error& e) {
    std::cerr << "brindle-json: " << oneLine(e.what()) << "\n";
    return 1;
  } catch (const brindle::ConversionError& e) {
    std::cerr << "brindle-json: " << oneLine(e.what()) << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return runTool("brindle-json", kUsage, argc, argv, [] { return toolMain(); });
}

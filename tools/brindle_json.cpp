// brindle-json [FILE]: parses FILE (standard input when FILE is absent or "-") with brindle's JSON
// reader under the default options and prints the value as compact JSON with a final newline.
//
// Exit status: 0 on success; 1 when the input is not accepted (one line on standard error with
// the reader's message); 2 on a usage error or an unreadable file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "platform/core/mapped_file.h"
#include "support/brindle/exception.h"
#include "support/brindle/json.h"
#include "platform/core/tool_main.h"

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

// Straight into the text in large pieces: going through a string stream would hold and copy the
// whole document twice.
bool readAll(std::istream& in, std::string* out) {
  char buffer[1 << 16];
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    out->append(buffer, static_cast<std::size_t>(in.gcount()));
  }
  return !in.bad();
}

}  // namespace

constexpr const char* kUsage =
    "usage: brindle-json [FILE]\n"
    "Parses FILE (standard input when FILE is absent or \"-\") with brindle's JSON reader and\n"
    "prints the value as compact JSON, members sorted by key.\n"
    "Exit status: 0 done, 1 the reader refused the input (its message on one line), 2 a usage\n"
    "error or an unreadable file.\n";

namespace {

int toolMain(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (argv[i][0] == '-' && argv[i][1] != '\0') {
      return printUsageError("brindle-json", std::string("unknown option '") + argv[i] + "'");
    }
  }
  if (argc > 2) return printUsageError("brindle-json", "one FILE at most");
  const std::string path = argc == 2 ? argv[1] : "-";
  std::string text;
  if (path == "-") {
    if (!readAll(std::cin, &text)) {
      std::cerr << "brindle-json: cannot read standard input\n";
      return 2;
    }
  } else {
    std::ifstream file(path, std::ios::binary);
    // A regular file's size is known: the text is sized once for it.
    if (file) {
      if (file.seekg(0, std::ios::end)) {
        const std::streamoff size = file.tellg();
        if (size > 0) text.reserve(static_cast<std::size_t>(size));
      }
      file.clear();  // a stream that cannot seek is read from where it is
      file.seekg(0, std::ios::beg);
      file.clear();
    }
    if (!file || !readAll(file, &text)) {
      std::cerr << "brindle-json: cannot read " << path << ": " << platform::fs::errnoText(errno) << "\n";
      return 2;
    }
  }
  try {
    // The value lives until the process ends right after printing, so it is not freed: freeing
    // a large document block by block would be a tenth of the run, and the system takes the
    // memory back at once.
    const auto* value = new brindle::dynamic(brindle::parseJson(text));
    // Written out as it is made, in pieces, rather than held whole first.
    brindle::writeJson(*value, [](std::string_view piece) {
      std::cout.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    });
    std::cout << '\n';
    std::cout.flush();
    if (!std::cout) {
      std::cerr << "brindle-json: cannot write standard output\n";
      return 2;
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
  return runTool("brindle-json", kUsage, argc, argv, [&] { return toolMain(argc, argv); });
}

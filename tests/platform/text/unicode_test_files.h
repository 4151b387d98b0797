// Lines of Unicode's conformance files as test cases. Tables in the tests copy a few lines of
// each rule; the whole files (Debian's unicode-data package, which scripts/install-deps.sh
// installs) are read too, and a test of a whole file fails when its file is missing or of another
// Unicode version than ICU implements. A test executable that includes this header links ICU
// (PkgConfig::ICU), which tells that version. The files are looked for in $KV_UNICODE_DATA when it
// is set (an empty folder shows those tests fail), else in /usr/share/unicode.
//
//   GraphemeBreakTest.txt   "÷ 0061 × 0308 ÷ 0020 ÷\t# comment": code points, "÷" a boundary,
//                           "×" none (auxiliary/ of the folder)
//   BidiCharacterTest.txt   "05D0 0020 0061;2;1;...": code points; paragraph direction (0 left
//                           to right, 1 right to left, 2 auto); resolved paragraph level; ...
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/uchar.h>

namespace unicode_test_files {

inline constexpr const char* kDataFolderVariable = "KV_UNICODE_DATA";

inline std::string dataFolder() {
  const char* folder = std::getenv(kDataFolderVariable);
  return folder && *folder ? folder : "/usr/share/unicode";
}
inline std::string graphemeBreakTestPath() { return dataFolder() + "/auxiliary/GraphemeBreakTest.txt"; }
inline std::string bidiCharacterTestPath() { return dataFolder() + "/BidiCharacterTest.txt"; }

// "15.0.0" from ICU's Unicode version, or from a file's first line ("# GraphemeBreakTest-15.0.0.txt").
inline std::string icuUnicodeVersion() {
  UVersionInfo version;
  u_getUnicodeVersion(version);
  return std::to_string(version[0]) + "." + std::to_string(version[1]) + "." + std::to_string(version[2]);
}

inline std::string fileUnicodeVersion(const std::string& firstLine) {
  const size_t dash = firstLine.rfind('-');
  const size_t dot = firstLine.rfind(".txt");
  if (dash == std::string::npos || dot == std::string::npos || dot < dash) return "";
  return firstLine.substr(dash + 1, dot - dash - 1);
}

/// The lines of a file that hold a case (comments and blank lines left out), or, when there are
/// none, the problem: the file is missing (and the package that holds it), of another Unicode
/// version than ICU's, or holds no case.
struct CaseFile {
  std::vector<std::string> lines;
  std::string problem;
};

inline CaseFile caseLines(const std::string& path) {
  CaseFile file;
  std::ifstream in(path);
  std::string first;
  if (!std::getline(in, first)) {
    file.problem = path + " is missing: Debian's unicode-data package holds it (scripts/install-deps.sh installs it; " +
                   kDataFolderVariable + " names another folder)";
    return file;
  }
  if (fileUnicodeVersion(first) != icuUnicodeVersion()) {
    file.problem = path + " is of Unicode " + fileUnicodeVersion(first) + ", ICU implements " + icuUnicodeVersion();
    return file;
  }
  for (std::string line; std::getline(in, line);) {
    const size_t first = line.find_first_not_of(" \t");
    if (first != std::string::npos && line[first] != '#') file.lines.push_back(line);
  }
  if (file.lines.empty()) file.problem = path + " holds no case";
  return file;
}

inline void appendUtf16(std::u16string& out, char32_t c) {
  if (c >= 0x10000) {
    out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
    out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
  } else {
    out += static_cast<char16_t>(c);
  }
}

inline void appendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

/// One line of GraphemeBreakTest.txt: the text in UTF-16 and UTF-8, and the boundaries the line
/// marks (0 and the end included) as offsets into each.
struct GraphemeBreakCase {
  std::u16string utf16;
  std::string utf8;
  std::vector<size_t> utf16Boundaries, utf8Boundaries;
};

inline std::optional<GraphemeBreakCase> parseGraphemeBreakLine(std::string_view line) {
  line = line.substr(0, line.find('#'));
  GraphemeBreakCase c;
  std::istringstream in{std::string(line)};
  for (std::string token; in >> token;) {
    if (token == "\u00F7") {  // ÷
      c.utf16Boundaries.push_back(c.utf16.size());
      c.utf8Boundaries.push_back(c.utf8.size());
    } else if (token != "\u00D7") {  // ×
      size_t used = 0;
      const unsigned long code = std::stoul(token, &used, 16);
      if (used != token.size() || code > 0x10FFFF) return std::nullopt;
      appendUtf16(c.utf16, static_cast<char32_t>(code));
      appendUtf8(c.utf8, static_cast<char32_t>(code));
    }
  }
  if (c.utf16.empty() || c.utf16Boundaries.empty()) return std::nullopt;
  return c;
}

/// One line of BidiCharacterTest.txt: the text in UTF-8, the paragraph direction field and the
/// resolved paragraph level.
struct BidiCharacterCase {
  std::string utf8;
  int direction = 0;
  int paragraphLevel = 0;
};

inline std::optional<BidiCharacterCase> parseBidiCharacterLine(std::string_view line) {
  std::vector<std::string> fields;
  std::istringstream in{std::string(line)};
  for (std::string field; std::getline(in, field, ';');) fields.push_back(field);
  if (fields.size() < 3) return std::nullopt;
  BidiCharacterCase c;
  std::istringstream codes(fields[0]);
  for (std::string token; codes >> token;) appendUtf8(c.utf8, static_cast<char32_t>(std::stoul(token, nullptr, 16)));
  c.direction = std::stoi(fields[1]);
  c.paragraphLevel = std::stoi(fields[2]);
  return c;
}

}  // namespace unicode_test_files

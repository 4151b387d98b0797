// Path strings: joining, splitting and escaping names, and the current folder.
#include "platform/files/file_system.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

namespace platform::fs {

// Takes paths apart and joins them as plain strings; only currentDirectoryPath asks the system.
// Nothing here resolves links, "." or "..", or checks that a path exists.
std::string currentDirectoryPath() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // The buffer doubles from 4096 bytes to at most 2 MiB; any other error gives ".", which still
    // works as a relative path.
    if (errno != ERANGE || buffer.size() > (1u << 20)) return ".";
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

// "a/b" becomes "a%2Fb" and ".x" becomes "%2Ex". Escaping "%" too keeps a name that already holds
// "%2F" distinct from one with a slash.
std::string escapedFileName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    bool plain = c >= 0x20 && c != 0x7F && c != '/' && c != '%' && !(i == 0 && c == '.');
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  if (out.size() > 200) {
    // Keep file names within the file system's limit; the hash keeps long names distinct.
    uint64_t h = 1469598103934665603ULL;
    // Hashes the unescaped name in full, so names that differ only after the cut still get
    // different tails; the result is 150 + 1 + 16 = 167 bytes.
    for (unsigned char c : name) h = (h ^ c) * 1099511628211ULL;
    std::string tail;
    for (int i = 0; i < 16; ++i, h >>= 4) tail.insert(tail.begin(), hex[h & 15]);
    out = out.substr(0, 150) + "-" + tail;
  }
  return out;
}

// "a/" and "/b" give "a/b"; an empty `b` leaves "a/", and an empty `a` returns `b` unchanged.
std::string appendPathComponent(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  std::string out;
  out.reserve(a.size() + 1 + b.size());
  out.append(a);
  if (out.back() != '/') out.push_back('/');
  out.append(b);
  return out;
}

std::string lastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  // The size test keeps "/" from turning into an empty name.
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

// "/a/b/" gives "/a", "/a" gives "/" and "a" gives "". "/" gives itself, which createDirectory
// tests for to end its climb.
std::string deletingLastPathComponent(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string pathExtension(std::string_view path) {
  std::string last = lastPathComponent(path);
  size_t dot = last.rfind('.');
  // A leading dot marks no extension: ".profile" gives "", while "a.tar.gz" gives "gz".
  if (dot == std::string::npos || dot == 0) return "";
  return last.substr(dot + 1);
}

}  // namespace platform::fs

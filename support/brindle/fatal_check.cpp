// The failure paths of BRINDLE_CHECK and friends (check.h): glog formats and logs the message
// at FATAL severity and aborts. glog is opened here, on the first failed check, instead of being
// linked: a check that holds costs nothing, and a run that never fails one (every correct run)
// neither loads glog nor the libraries it brings (gflags, libunwind, liblzma).
//
// glog's interface is C++, so its functions are taken by their mangled names, which the library's
// ABI name ("libglog.so.1") keeps stable: the fatal message's constructor from file and line, its
// stream, and its destructor, which flushes the message and aborts. Its header is included only
// for the message object's size. Without the library the same text goes to standard error in
// glog's shape, with a line saying why glog could not log it, and the process aborts all the same.
#include <glog/logging.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <ostream>
#include <string>

#include "platform/process/shared_library.h"
#include "support/brindle/check.h"

namespace brindle::detail {
namespace {

constexpr const char* kGlogLibrary = "libglog.so.1";

struct FatalMessageFunctions {
  void (*construct)(void* self, const char* file, int line) = nullptr;
  std::ostream& (*stream)(void* self) = nullptr;
  void (*destroy)(void* self) = nullptr;  // flushes and aborts
};

// Null when glog cannot be loaded; `error` then says why.
const FatalMessageFunctions* glogFatalMessage(std::string& error) {
  static std::string loadError;
  static const FatalMessageFunctions* const functions = [] {
    auto library = platform::SharedLibrary::open(kGlogLibrary, loadError);
    if (!library) return static_cast<const FatalMessageFunctions*>(nullptr);
    auto* table = new FatalMessageFunctions;  // kept with the library for the process's life
    if (!library->bind(table->construct, "_ZN6google15LogMessageFatalC1EPKci", loadError) ||
        !library->bind(table->stream, "_ZN6google10LogMessage6streamEv", loadError) ||
        !library->bind(table->destroy, "_ZN6google15LogMessageFatalD1Ev", loadError)) {
      delete table;
      return static_cast<const FatalMessageFunctions*>(nullptr);
    }
    library.release();  // never closed: the message below runs on it until the process ends
    return static_cast<const FatalMessageFunctions*>(table);
  }();
  error = loadError;
  return functions;
}

[[noreturn]] void logFatal(const char* file, int line, const std::string& text) noexcept {
  std::string error;
  if (const FatalMessageFunctions* glog = glogFatalMessage(error)) {
    alignas(google::LogMessageFatal) unsigned char storage[sizeof(google::LogMessageFatal)];
    glog->construct(storage, file, line);
    glog->stream(storage) << text;
    glog->destroy(storage);
  }
  // glog's own shape, with the reason it did not log this.
  const char* base = std::strrchr(file, '/');
  std::string report = "F ";
  report += base != nullptr ? base + 1 : file;
  report += ':';
  report += std::to_string(line);
  report += "] ";
  report += text;
  report += "\n(the logging library could not be loaded: ";
  report += error;
  report += ")\n";
  writeAllToStderr(report.data(), report.size());
  std::abort();
}

}  // namespace

void checkFailed(const char* file, int line, const char* expression) noexcept {
  logFatal(file, line, std::string("Check failed: ") + expression + " ");
}

void checkFailedWithErrno(const char* file, int line, const char* expression) noexcept {
  const int errorNumber = errno;
  char buffer[256];
  // The GNU strerror_r returns the text, in `buffer` or a static one.
  const char* errorText = strerror_r(errorNumber, buffer, sizeof buffer);
  logFatal(file, line,
           std::string("Check failed: ") + expression + " : " + errorText + " [" +
               std::to_string(errorNumber) + "]");
}

void checkOpFailed(const char* file, int line, const char* expression, const std::string& a,
                   const std::string& b) noexcept {
  logFatal(file, line, std::string("Check failed: ") + expression + " (" + a + " vs. " + b + ") ");
}

}  // namespace brindle::detail

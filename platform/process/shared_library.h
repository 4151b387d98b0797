// The dynamic loader, in one place: looking up a symbol of the running image, and opening a
// shared library when a run first needs it (the network stack, the image codecs), so that a
// process that never downloads or decodes does not pay for loading and relocating them at
// start-up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace platform {

/// An opened shared library. Never closed: functions taken from it may be held anywhere, and
/// the users keep one for the life of the process (a function-local static).
class SharedLibrary {
 public:
  /// Opens `soname` (the library's ABI name, "libcurl.so.4"), found the loader's usual way.
  /// nullptr when it cannot be loaded, with `error` set to "<soname>: <loader's text>".
  static std::unique_ptr<SharedLibrary> open(const char* soname, std::string& error);

  /// Sets `function` to the library's `name`; false when it lacks it, with `error` set to
  /// "<soname>: <loader's text>".
  template <class F>
  bool bind(F*& function, const char* name, std::string& error) const {
    function = reinterpret_cast<F*>(symbol(name, error));
    return function != nullptr;
  }

  [[nodiscard]] const std::string& soname() const noexcept { return soname_; }

 private:
  SharedLibrary(std::string soname, void* handle) : soname_(std::move(soname)), handle_(handle) {}
  void* symbol(const char* name, std::string& error) const;

  std::string soname_;
  void* handle_;
};

/// True when `error` (open's or bind's) says the loader could not map the library or allocate for
/// it: a library that is there, under an address-space limit (ulimit -v) or with no memory left.
[[nodiscard]] bool loaderLackedMemory(const std::string& error);

/// "<what> is missing (<error>)" for a library that `open` or `bind` could not give (`error` its
/// text), or "<what> cannot be loaded for lack of memory (<error>)" when loaderLackedMemory: a
/// library that is there is not told as missing. `what` names the library's part: "the network library".
[[nodiscard]] std::string unloadableLibraryText(std::string_view what, const std::string& error);

/// The address of `name` among the running program's exports and its loaded libraries (the
/// registry's entry points); nullptr when absent.
[[nodiscard]] void* lookupGlobalSymbol(const char* name) noexcept;

}  // namespace platform

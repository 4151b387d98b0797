// See shared_library.h. <dlfcn.h> appears only here.
#include "platform/core/shared_library.h"

#include <dlfcn.h>
#include <sys/resource.h>

namespace platform {

namespace {

std::string loaderError(const std::string& soname) {
  const char* text = dlerror();
  return soname + ": " + (text != nullptr ? text : "cannot be loaded");
}

// The loader's texts for memory it could not have. Mapping a segment also fails on a file system
// that forbids running its files; under an address-space limit it is taken as the limit met.
bool lackedMemory(const std::string& error) {
  if (error.find("Cannot allocate memory") != std::string::npos || error.find("cannot allocate") != std::string::npos ||
      error.find("cannot map zero-fill pages") != std::string::npos) {
    return true;
  }
  struct rlimit limit {};
  return error.find("failed to map segment") != std::string::npos && ::getrlimit(RLIMIT_AS, &limit) == 0 &&
         limit.rlim_cur != RLIM_INFINITY;
}

}  // namespace

std::string unloadableLibraryText(std::string_view what, const std::string& error) {
  return std::string(what) + (lackedMemory(error) ? " cannot be loaded for lack of memory (" : " is missing (") + error +
         ")";
}

std::unique_ptr<SharedLibrary> SharedLibrary::open(const char* soname, std::string& error) {
  // Functions are bound on first call, as for a linked library. RTLD_LOCAL keeps the library's
  // symbols (and those of what it brings) out of the global lookup that the registry's entry
  // points use.
  void* handle = dlopen(soname, RTLD_LAZY | RTLD_LOCAL);
  if (handle == nullptr) {
    error = loaderError(soname);
    return nullptr;
  }
  return std::unique_ptr<SharedLibrary>(new SharedLibrary(soname, handle));
}

void* SharedLibrary::symbol(const char* name, std::string& error) const {
  dlerror();  // clears an earlier text, so the one read below is this lookup's
  void* address = dlsym(handle_, name);
  if (address == nullptr) error = loaderError(soname_);
  return address;
}

void* lookupGlobalSymbol(const char* name) noexcept {
  // RTLD_DEFAULT searches the executable and every globally loaded library, in load order.
  return dlsym(RTLD_DEFAULT, name);
}

}  // namespace platform

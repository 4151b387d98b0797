// See shared_library.h. <dlfcn.h> appears only here.
#include "platform/process/shared_library.h"

#include <dlfcn.h>
#include <sys/resource.h>

namespace platform {

namespace {

std::string loaderError(const std::string& soname) {
  const char* text = dlerror();
  return soname + ": " + (text != nullptr ? text : "cannot be loaded");
}

}  // namespace

bool loaderLackedMemory(const std::string& error) {
  // The loader's texts for memory it could not have, whatever the limit.
  for (const char* text : {"Cannot allocate memory", "cannot allocate", "cannot map zero-fill pages",
                           "cannot create shared object descriptor", "out of memory"}) {
    if (error.find(text) != std::string::npos) return true;
  }
  // Under an address-space limit, any failure of a library that is there and whole: mapping a
  // segment (without a limit, a file system that forbids running its files fails the same way),
  // or one of the loader's own allocations that it tells in other words.
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return false;
  for (const char* text : {"cannot open shared object file", "undefined symbol", "invalid ELF header",
                           "wrong ELF class", "version `", "file too short"}) {
    if (error.find(text) != std::string::npos) return false;
  }
  return true;
}

std::string unloadableLibraryText(std::string_view what, const std::string& error) {
  return std::string(what) + (loaderLackedMemory(error) ? " cannot be loaded for lack of memory (" : " is missing (") + error +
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

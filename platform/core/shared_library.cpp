// See shared_library.h. <dlfcn.h> appears only here.
#include "platform/core/shared_library.h"

#include <dlfcn.h>

namespace platform {

namespace {

std::string loaderError(const std::string& soname) {
  const char* text = dlerror();
  return soname + ": " + (text != nullptr ? text : "cannot be loaded");
}

}  // namespace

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

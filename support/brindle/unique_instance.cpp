// The unique-instance check (unique_instance.h).
//
// Name texts come from demangled tag-type names: the part between the first "<" and the final
// character, trailing spaces removed (so "brindle::detail::TypeTag<int>" gives "int"). Names that
// fail to demangle, or whose demangled form exceeds 1024 bytes, are used as stored.
#include "support/brindle/unique_instance.h"

#include <cxxabi.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/base/mutex.h"
#include "support/brindle/check.h"
#include "support/brindle/exception.h"

namespace brindle::detail {
namespace {

// Checks each registration against the first one stored for its key list, and turns the types into
// text when the two disagree. check() either stores the newcomer or compares it, then hands a
// differing pair to reportMismatch(), which throws or prints and aborts. describe() and
// appendJoined() build that text through nameOf(). The mutex guards only the stored pointer.
constexpr std::size_t kMaxDemangled = 1024;

std::string nameOf(const std::type_info* type) {
  const char* stored = type->name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(stored, nullptr, nullptr, &status);
  std::string name = (status == 0 && demangled != nullptr && std::strlen(demangled) <= kMaxDemangled)
                         ? std::string(demangled)
                         : std::string(stored);
  // __cxa_demangle returns a malloc'd buffer, so it is released with free once copied; on failure
  // the pointer is null and free does nothing.
  std::free(demangled);
  std::size_t open = name.find('<');
  // The size test keeps the length below from wrapping around. For "TypeTag<int>", open is 7 and
  // the size 12, so 3 characters from index 8 remain: "int".
  if (open != std::string::npos && name.size() >= open + 2) {
    name = name.substr(open + 1, name.size() - open - 2);
    while (!name.empty() && name.back() == ' ') {
      name.pop_back();
    }
  }
  return name;
}

void appendJoined(std::string& out, const std::type_info* const* types, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) {
      out += ", ";
    }
    out += nameOf(types[i]);
  }
}

bool sameTypes(const std::type_info* const* a, std::size_t aCount, const std::type_info* const* b,
               std::size_t bCount) {
  if (aCount != bCount) {
    return false;
  }
  for (std::size_t i = 0; i < aCount; ++i) {
    // Compares the type_info objects, not their addresses, because one type may have several such
    // objects across shared libraries.
    if (*a[i] != *b[i]) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string UniqueInstance::describe(const Registration& r) {
  std::string out = nameOf(r.tmpl);
  out += "<";
  appendJoined(out, r.keys, r.keyCount);
  out += ", ";
  appendJoined(out, r.mapped, r.mappedCount);
  out += ">";
  return out;
}

void UniqueInstance::check(Global& global, const Registration& local) {
  const Registration* first;
  {
    platform::MutexLock lock(global.mutex);
    if (global.first == nullptr) {
      // Keeps the address, not a copy, so `local` must outlive `global`; enforce() passes a
      // function-local static.
      global.first = &local;
      return;
    }
    first = global.first;
  }
  // Runs after the lock is released: the pointer is never replaced once set, and the registration
  // is const. The address test short-cuts repeated calls from the same enforce() instantiation.
  if (first == &local || (*first->tmpl == *local.tmpl &&
                          sameTypes(first->keys, first->keyCount, local.keys, local.keyCount) &&
                          sameTypes(first->mapped, first->mappedCount, local.mapped,
                                    local.mappedCount))) {
    return;
  }
  reportMismatch(*first, local);
}

void UniqueInstance::reportMismatch(const Registration& global, const Registration& local) {
  // Repeats part of the comparison in check() to tell the cases apart: past this test, only the
  // trailing arguments can differ.
  if (*global.tmpl != *local.tmpl ||
      !sameTypes(global.keys, global.keyCount, local.keys, local.keyCount)) {
    throwLogicError("mismatched unique instance");
  }
  std::string message = "Overloaded unique instance over <";
  appendJoined(message, global.keys, global.keyCount);
  message += ", ...> with differing trailing arguments:\n  ";
  message += describe(global);
  message += "\n  ";
  message += describe(local);
  message += "\n";
  writeAllToStderr(message.data(), message.size());
  std::abort();
}

}  // namespace brindle::detail

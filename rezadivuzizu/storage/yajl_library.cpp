// See yajl_library.h.
#include "rezadivuzizu/storage/yajl_library.h"

#include "platform/process/diagnostics.h"

namespace rezadivuzizu {

const YajlFunctions* yajl(std::string* error) {
  // Static so that calls after a failed load can still give the reason, and declared before the
  // table because the table's initializer writes to it.
  static std::string loadError;
  // The initializer runs once, even with concurrent first calls, so a failed load is remembered
  // and not tried again.
  static const YajlFunctions* const table = [] {
    auto* t = new YajlFunctions;  // never destroyed: trees and generators may outlive static destruction
    t->library = platform::SharedLibrary::open("libyajl.so.2", loadError);
    std::string& e = loadError;
    const platform::SharedLibrary* l = t->library.get();
    // The chain stops at the first name that does not bind, so callers never receive a partly
    // filled table.
    if (l != nullptr && l->bind(t->treeParse, "yajl_tree_parse", e) && l->bind(t->treeFree, "yajl_tree_free", e) &&
        l->bind(t->genAlloc, "yajl_gen_alloc", e) && l->bind(t->genConfig, "yajl_gen_config", e) &&
        l->bind(t->genFree, "yajl_gen_free", e) && l->bind(t->genGetBuf, "yajl_gen_get_buf", e) &&
        l->bind(t->genMapOpen, "yajl_gen_map_open", e) && l->bind(t->genMapClose, "yajl_gen_map_close", e) &&
        l->bind(t->genArrayOpen, "yajl_gen_array_open", e) && l->bind(t->genArrayClose, "yajl_gen_array_close", e) &&
        l->bind(t->genString, "yajl_gen_string", e) && l->bind(t->genInteger, "yajl_gen_integer", e)) {
      return static_cast<const YajlFunctions*>(t);
    }
    platform::reportDiagnostic("rezadivuzizu: " + platform::unloadableLibraryText("the JSON library", loadError));
    // Deleting the table also destroys the library object it owns.
    delete t;
    return static_cast<const YajlFunctions*>(nullptr);
  }();
  // On success the caller's string is left untouched.
  if (table == nullptr && error != nullptr) *error = platform::unloadableLibraryText("the JSON library", loadError);
  return table;
}

}  // namespace rezadivuzizu

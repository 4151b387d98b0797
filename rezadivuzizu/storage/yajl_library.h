// YAJL, opened when RezadiVuzizu first parses or generates JSON (a names file, the overrides
// file, a consistency text) rather than linked: a run that needs none of them (a plain push)
// does not load it. The tree view (json_tree.cpp) and the generator (json_writer.cpp) call it
// through the function table below; this is the only header that includes YAJL's.
#pragma once

#include <yajl/yajl_gen.h>
#include <yajl/yajl_tree.h>

#include <memory>
#include <string>

#include "platform/process/shared_library.h"

namespace rezadivuzizu {

struct YajlFunctions {
  std::unique_ptr<platform::SharedLibrary> library;
  decltype(&yajl_tree_parse) treeParse = nullptr;
  decltype(&yajl_tree_free) treeFree = nullptr;
  decltype(&yajl_gen_alloc) genAlloc = nullptr;
  decltype(&yajl_gen_config) genConfig = nullptr;
  decltype(&yajl_gen_free) genFree = nullptr;
  decltype(&yajl_gen_get_buf) genGetBuf = nullptr;
  decltype(&yajl_gen_map_open) genMapOpen = nullptr;
  decltype(&yajl_gen_map_close) genMapClose = nullptr;
  decltype(&yajl_gen_array_open) genArrayOpen = nullptr;
  decltype(&yajl_gen_array_close) genArrayClose = nullptr;
  decltype(&yajl_gen_string) genString = nullptr;
  decltype(&yajl_gen_integer) genInteger = nullptr;
};

/// The table, loaded on first use ("libyajl.so.2"); null when the library or one of its functions
/// is missing, with the reason in `error` (and reported once as a diagnostic).
const YajlFunctions* yajl(std::string* error = nullptr);

}  // namespace rezadivuzizu

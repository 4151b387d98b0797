// libjpeg's error handling as every JPEG coder of this layer uses it (internal to
// platform/images; libjpeg itself is reached through codec_libraries.h). libjpeg reports fatal errors through error_exit, which must not return: it
// jumps back to the coding function's setjmp. Only plain C objects may live between setjmp and
// the jump, so nothing is skipped that would need a destructor.
#pragma once

#include <csetjmp>

#include "platform/images/codec_libraries.h"

namespace platform::jpeg {

struct ErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

inline void errorExit(j_common_ptr info) { std::longjmp(reinterpret_cast<ErrorManager*>(info->err)->jump, 1); }
inline void ignoreMessage(j_common_ptr /*info*/) {}

/// Installs `errors` on a coder: fatal errors jump to `errors.jump`, warnings are dropped (the
/// decoders then look at them themselves: jpeg_coding.cpp).
inline jpeg_error_mgr* install(const codecs::JPEG& lib, ErrorManager& errors) {
  jpeg_error_mgr* manager = lib.stdError(&errors.base);
  errors.base.error_exit = errorExit;
  errors.base.output_message = ignoreMessage;
  return manager;
}

}  // namespace platform::jpeg

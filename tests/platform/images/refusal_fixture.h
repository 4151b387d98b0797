// What a test compares of a picture refused: its record (picture_refusal.h), its kind, its format
// and the size its headers give, never its words (picture_refusal.cpp's to write, tested there).
#pragma once

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/images/picture_refusal.h"

namespace refusal_fixture {

/// The record a test expects: of `kind` and `format`, naming `width` x `height` (0 x 0: none given).
struct Expected {
  platform::RefusalKind kind;
  platform::ImageSignature format;
  uint32_t width = 0, height = 0;
};

/// Whether `refusal` is refused as `expected` says; its line in the message when not.
inline ::testing::AssertionResult refusedAs(const platform::PictureRefusal& refusal, const Expected& expected) {
  if (refusal.refused() && refusal.kind == expected.kind && refusal.format == expected.format &&
      refusal.width == expected.width && refusal.height == expected.height) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "refused as kind " << static_cast<int>(refusal.kind) << ", format "
                                       << static_cast<int>(refusal.format) << ", " << refusal.width << " x "
                                       << refusal.height << " (expected kind " << static_cast<int>(expected.kind)
                                       << ", format " << static_cast<int>(expected.format) << ", " << expected.width
                                       << " x " << expected.height << "): \"" << refusal.words() << "\"";
}

}  // namespace refusal_fixture

// The design object the test registry hands out; its switch is the test's to turn.
#pragma once

#include "platform/objects/object.h"

namespace design_test {

void setPrismColorsEnabled(bool on);
platform::Id designObject();

}  // namespace design_test

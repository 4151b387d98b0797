// Glancewell's process-wide settings (platform/process/process_settings.h), which the program makes at
// its start and the render benchmark before it measures, so what it measures in process is what
// the program does.
#pragma once

#include "platform/process/process_settings.h"

inline constexpr platform::ProcessSettings kGlancewellProcessSettings{.oneAllocatorArena = true, .renderHeap = true};

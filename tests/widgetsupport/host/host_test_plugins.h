// Plug-ins of the host-service tests' registry (host_test.manifest).
#pragma once

#include <optional>
#include <string>

#include "platform/objects/object.h"

namespace host_test_plugins {

/// The web user agent socket's function: the text set with `setWebUserAgent`, or null.
platform::Id webUserAgent();
void setWebUserAgent(std::optional<std::string> agent);

}  // namespace host_test_plugins

// The configuration of a background upload session of the app's extensions (analytics batches,
// crash and app-exit reports): made in one place, so that the sessions cannot drift apart in their
// container, launch and scheduling settings. The sessions themselves are their callers'.
#pragma once

#include <cstddef>
#include <string>

#include "platform/urlsession/url_session.h"

namespace foundation {

/// A background configuration with `identifier` in the app group's shared container ("app"; none
/// when the group cannot be had), no launch events (an extension is not relaunched for its
/// uploads), not discretionary (an upload goes when asked), the default redirect limit, and
/// `maximumResponseBytes` as the largest answer accepted (each caller states its own beside the
/// call: what its peer answers with).
[[nodiscard]] platform::URLSessionConfiguration KORUBackgroundUploadConfiguration(std::string identifier,
                                                                                  size_t maximumResponseBytes);

}  // namespace foundation

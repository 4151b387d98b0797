// The web view (`WKWebView`) as far as the programs touch it: a frame, a configuration and the
// custom user agent. Nothing loads or draws here; the view records each custom user agent set on
// it, in order, so a program or test can see what its pages would have been sent.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "platform/objects/object.h"
#include "platform/runtime/geometry.h"

namespace platform::ui {

class WebView {
 public:
  /// `initWithFrame:configuration:` (a null configuration means the default one).
  WebView(Rect frame, Ref<Dictionary> configuration);
  /// `initWithCoder:`: a view decoded from an archive, given as the archive's values: "frame" (a
  /// boxed rectangle) and "customUserAgent" (text); absent or mistyped values are not set.
  explicit WebView(const Dictionary& coder);
  virtual ~WebView() = default;

  [[nodiscard]] const Rect& frame() const { return frame_; }
  [[nodiscard]] const Ref<Dictionary>& configuration() const { return configuration_; }
  /// nullopt until one is set.
  [[nodiscard]] const std::optional<std::string>& customUserAgent() const { return customUserAgent_; }
  void setCustomUserAgent(std::optional<std::string> userAgent);
  /// Every custom user agent set after the view was made or decoded, oldest first.
  [[nodiscard]] const std::vector<std::optional<std::string>>& customUserAgentHistory() const { return history_; }

 private:
  Rect frame_;
  Ref<Dictionary> configuration_;
  std::optional<std::string> customUserAgent_;
  std::vector<std::optional<std::string>> history_;
};

}  // namespace platform::ui

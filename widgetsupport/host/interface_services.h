// Small interface services of the product's shared library that need the platform's application
// objects: the partial-sheet test of a view controller, the web view that carries the
// application's user agent, every window of the application, and the application's icon.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dispatch/application.h"
#include "platform/ui/web_view.h"

namespace platform {
class Bundle;
class Image;
class ViewController;
}  // namespace platform

namespace widgetsupport {

/// `isPresentedViaNativePartialModal`: false when nothing presented the controller; otherwise
/// whether its navigation controller's (or, without one, its own) modal presentation style is a
/// page sheet (1), a form sheet (2) or automatic (-2).
[[nodiscard]] bool isPresentedViaNativePartialModal(const platform::ViewController& controller);

/// The application's web user agent: what the plug-in of registry socket 0x6967D03B returns, or,
/// when no plug-in answers with text, the web-style user agent of `QMBrowserUserAgentString(9)`.
[[nodiscard]] std::string QMApplicationUserAgent();

/// A web view that carries a user agent.
class KORUWKWebView : public platform::ui::WebView {
 public:
  /// `initWithFrame:configuration:userAgent:`: the custom user agent is `userAgent`.
  KORUWKWebView(platform::Rect frame, platform::Ref<platform::Dictionary> configuration, std::string userAgent);
  /// `initWithCoder:userAgent:`: the decoded view, given `userAgent` only when it carries no custom
  /// user agent of its own.
  KORUWKWebView(const platform::Dictionary& coder, std::string userAgent);
  /// `KORUWKWebView(AppUserAgent)`: the same two with `QMApplicationUserAgent()`.
  KORUWKWebView(platform::Rect frame, platform::Ref<platform::Dictionary> configuration);
  explicit KORUWKWebView(const platform::Dictionary& coder);
};

/// `koru_windows`: a new list of the windows of every connected scene, scene by scene.
[[nodiscard]] std::vector<std::shared_ptr<platform::Window>> koru_windows(const platform::Application& application);

/// `-[QMBundle(appIcon) appIcon]`: the first of the bundle's "CFBundleIcons" → "CFBundlePrimaryIcon"
/// → "CFBundleIconFiles", loaded as `imageNamed:`; null when the bundle names none or it does not
/// read.
[[nodiscard]] platform::Ref<platform::Image> QMBundleAppIcon(const platform::Bundle& bundle);

}  // namespace widgetsupport

// Partial-sheet test, the user-agent web view and the window list; contracts in
// interface_services.h.
#include "widgetsupport/host/interface_services.h"

#include "networking/qm_user_agent.h"
#include "platform/app/bundle.h"
#include "platform/extensions/extension_context.h"
#include "platform/graphics/bitmap.h"
#include "registry/socket_records.h"

namespace widgetsupport {

namespace {

// Provides separate interface helpers that share no state: a test for sheet presentation, the user
// agent and the web view that carries it, the window list and the icon lookup. The user agent is
// worked out afresh on each call, first from a plug-in and then from the browser-style string. The
// shorter web view constructors feed that result into the longer ones.
constexpr long kPageSheet = 1;
constexpr long kFormSheet = 2;
constexpr long kAutomatic = -2;
// The option bits QMApplicationUserAgent asks the web-style user agent with.
constexpr unsigned kApplicationUserAgentOptions = 9;

}  // namespace

bool isPresentedViaNativePartialModal(const platform::ViewController& controller) {
  // Checked first because a controller has a presentation style even when nothing presented it.
  if (!controller.presentingViewController()) return false;
  const auto navigation = controller.navigationController();
  // The navigation controller's style wins: if it is 0 and the controller's own is -2, the answer
  // is false.
  const long style = navigation ? navigation->modalPresentationStyle() : controller.modalPresentationStyle();
  return style == kPageSheet || style == kFormSheet || style == kAutomatic;
}

std::string QMApplicationUserAgent() {
  const auto records = socketRecordsIfDeclared<FunctionRecord>(0x6967D03B);
  // Only the first record is tried, and a function index of -1 counts as no plug-in.
  if (!records.empty() && records.front().function != -1) {
    // A result that is null or not a string falls through to the browser-style agent.
    auto agent = platform::cast<platform::String>(XPluginsInvokeFunctionIndex<platform::Id()>(records.front().function));
    if (agent) return agent->utf8();
  }
  return QMBrowserUserAgentString(kApplicationUserAgentOptions);
}

KORUWKWebView::KORUWKWebView(platform::Rect frame, platform::Ref<platform::Dictionary> configuration,
                             std::string userAgent)
    : WebView(frame, std::move(configuration)) {
  setCustomUserAgent(std::move(userAgent));
}

KORUWKWebView::KORUWKWebView(const platform::Dictionary& coder, std::string userAgent) : WebView(coder) {
  // A custom user agent restored by the decoding base constructor is kept. The short coder
  // constructor still works out the application's agent first, even if it goes unused here.
  if (!customUserAgent()) setCustomUserAgent(std::move(userAgent));
}

KORUWKWebView::KORUWKWebView(platform::Rect frame, platform::Ref<platform::Dictionary> configuration)
    : KORUWKWebView(frame, std::move(configuration), QMApplicationUserAgent()) {}

KORUWKWebView::KORUWKWebView(const platform::Dictionary& coder) : KORUWKWebView(coder, QMApplicationUserAgent()) {}

std::vector<std::shared_ptr<platform::Window>> koru_windows(const platform::Application& application) {
  std::vector<std::shared_ptr<platform::Window>> windows;
  for (const auto& scene : application.connectedScenes()) {
    // Null scenes are skipped. The list shares ownership of the windows, so they stay alive while
    // the caller holds it.
    if (scene) windows.insert(windows.end(), scene->windows.begin(), scene->windows.end());
  }
  return windows;
}

platform::Ref<platform::Image> QMBundleAppIcon(const platform::Bundle& bundle) {
  auto icons = platform::cast<platform::Dictionary>(bundle.objectForInfoDictionaryKey("CFBundleIcons"));
  // Each step passes null on when an entry is missing or has the wrong type, so a malformed plist
  // gives no icon.
  auto primary = icons ? platform::cast<platform::Dictionary>(icons->objectForKey("CFBundlePrimaryIcon")) : nullptr;
  auto files = primary ? platform::cast<platform::Array>(primary->objectForKey("CFBundleIconFiles")) : nullptr;
  // The count is checked before index 0 is read. If the first entry is not a string, later names
  // are not tried.
  auto first = files && files->count() > 0 ? platform::cast<platform::String>(files->objectAtIndex(0)) : nullptr;
  return first ? platform::Image::imageNamed(bundle, first->utf8()) : nullptr;
}

}  // namespace widgetsupport

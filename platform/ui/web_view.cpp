// The recording web view; contracts in web_view.h.
#include "platform/ui/web_view.h"

#include <utility>

namespace platform::ui {

// Keeps the view's frame, configuration and user agent; a configuration is supplied when none is
// given, and an agent read from the coder goes straight into its field, so it leaves no history
// entry.
WebView::WebView(Rect frame, Ref<Dictionary> configuration)
    : frame_(frame), configuration_(configuration ? std::move(configuration) : Dictionary::make()) {}

WebView::WebView(const Dictionary& coder) : configuration_(Dictionary::make()) {
  if (auto boxed = cast<Value>(coder.objectForKey("frame"))) {
    if (const Rect* rect = boxed->get<Rect>()) frame_ = *rect;
  }
  if (auto agent = cast<String>(coder.objectForKey("customUserAgent"))) customUserAgent_ = agent->utf8();
}

void WebView::setCustomUserAgent(std::optional<std::string> userAgent) {
  // Copied before the next line moves from the argument; a nullopt that clears the agent is
  // recorded too.
  history_.push_back(userAgent);
  customUserAgent_ = std::move(userAgent);
}

}  // namespace platform::ui

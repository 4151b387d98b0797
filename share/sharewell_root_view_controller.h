// Sharewell's principal class: an invisible view controller that turns the first input item of
// a share into a composition (sharewell_attachments.h, sharewell_cache.h), opens the host app's
// composer and completes the request.
//
// One run per appearance, on the main thread:
//
//   context?  first item / attachments        what happens
//   none      -                               nothing: nothing is loaded, written or completed
//   present   none, not an item, no list      the request completes at once; no file is touched
//   present   a list (possibly empty)         stray files of a killed run are cleared; link and
//                                             text loads and the media step run under one outer
//                                             group; when it empties (main queue) each attachment
//                                             that gave no entry is named on standard error, and
//                                             the entries there are are saved; then the hand-off
//                                             below
//
// Hand-off after the save, on the main queue:
//
//   controller  save     what happens
//   gone        any      nothing (the file was still written when the save succeeded)
//   alive       failed   the request is cancelled with the save's error; nothing is opened
//   alive       ok       "lumora://create?is_share_extension=true" is opened through the
//                        responder chain, then the request completes
//
// When the system says the extension's time is up before the run ends (the run's expiring
// activity), the entries finished by then are saved at once (with none, the composition in place
// stays), every other attachment is named on standard error, images not yet started are not
// made, and nothing is handed off; a run whose own end came first is left to finish its save.
//
// Only the hand-off holds the controller, weakly; the loads and the save hold the group and the
// entry list, so a controller released early does not stop the composition from being written.
#pragma once

#include <memory>
#include <string_view>

#include "platform/extensions/extension_context.h"
#include "platform/objects/object.h"
#include "platform/url/url.h"

class LMRSharewellRootViewController final : public platform::ViewController {
 public:
  /// The host app's composer, opened after a share is saved.
  static constexpr std::string_view kHandOffURLString = "lumora://create?is_share_extension=true";

  /// `initWithNibName:bundle:` with neither: what the system's extension main does.
  [[nodiscard]] static std::shared_ptr<LMRSharewellRootViewController> make() {
    return std::make_shared<LMRSharewellRootViewController>();
  }
  /// Creating the controller from an archive is not supported: ends the process with
  /// "init(coder:) has not been implemented".
  [[noreturn]] static void initWithCoder();

  /// Hides the root view.
  void viewDidLoad() override;
  /// Starts one run (see the table above).
  void viewDidAppear(bool animated) override;

  /// Opens `url` through the responder chain (for callers of the object runtime; the flow does
  /// not use it).
  void openURL(const platform::Ref<platform::URL>& url);

 private:
  void openURLThroughResponderChain(const platform::Ref<platform::URL>& url);
  static void handOffToHostApp(const std::weak_ptr<LMRSharewellRootViewController>& controller,
                               const platform::Ref<platform::Error>& saveError);
};

/// The hand-off URL: none for an empty string, else the string through `QMURLFromString`
/// without invalid-character encoding.
[[nodiscard]] platform::Ref<platform::URL> LMRSharewellURLFromHandOffString(std::string_view text);

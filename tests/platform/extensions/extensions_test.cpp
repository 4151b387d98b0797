// App-extension stand-ins: type conformance, item-provider loads, the request's one outcome, view
// loading and the responder chain up to the application.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/dispatch/application.h"
#include "platform/dispatch/queue.h"
#include "platform/extensions/extension_context.h"
#include "platform/extensions/item_provider.h"
#include "platform/formats/image_signature.h"
#include "platform/url/url.h"

namespace {

using platform::Ref;
namespace dispatch = platform::dispatch;

// Conformance is reflexive, transitive and one-way: public.file-url conforms to public.url but not
// the reverse, and public.png reaches public.data. The upper-case PUBLIC.JPEG row pins that case
// is ignored, and com.example.custom shows that a type outside the tree conforms to itself but not
// even to public.data.
TEST(TypeConformance, FollowsTheTypeTreeUpwardsOnly) {
  struct Case {
    const char* type;
    const char* parent;
    bool conforms;
  };
  const Case cases[] = {
      {"public.url", "public.url", true},          {"public.file-url", "public.url", true},
      {"public.url", "public.file-url", false},    {"public.utf8-plain-text", "public.plain-text", true},
      {"public.plain-text", "public.url", false},  {"public.jpeg", "public.image", true},
      {"PUBLIC.JPEG", "public.image", true},       {"public.mpeg-4", "public.movie", true},
      {"public.movie", "public.image", false},     {"com.example.custom", "com.example.custom", true},
      {"com.example.custom", "public.data", false}, {"public.png", "public.data", true},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::typeConformsTo(c.type, c.parent), c.conforms) << c.type << " " << c.parent;
}

TEST(TypeConformance, EveryImageFormatsTypeIsAnImage) {
  // Each type the formats' table names, and its family's, is an image and data, and no other kind.
  for (const platform::ImageFormatRow& row : platform::kImageFormats) {
    for (const char* type : {row.typeIdentifier, row.familyTypeIdentifier}) {
      // A row may leave one of its two identifiers null, for instance when it has no family type,
      // and then there is nothing to look up.
      if (type == nullptr) continue;
      SCOPED_TRACE(type);
      EXPECT_TRUE(platform::typeConformsTo(type, platform::kUTTypeImage));
      EXPECT_TRUE(platform::typeConformsTo(type, "public.data"));
      EXPECT_FALSE(platform::typeConformsTo(type, platform::kUTTypeMovie));
      // The reverse check keeps a lookup that ignores direction from passing: public.image must
      // not conform to the narrower type.
      EXPECT_FALSE(platform::typeConformsTo(platform::kUTTypeImage, type));
    }
  }
  // The types shares offer for every format, each a row's own or its family's.
  for (const char* type : {"com.microsoft.bmp", "public.heif", "public.heic", "com.compuserve.gif", "public.tiff",
                           "org.webmproject.webp", "public.png", "public.jpeg"}) {
    EXPECT_TRUE(platform::typeConformsTo(type, platform::kUTTypeImage)) << type;
  }
  EXPECT_TRUE(platform::typeConformsTo("public.heic", "public.heif"));
  EXPECT_FALSE(platform::typeConformsTo("public.heif", "public.heic"));
}

// What a load's completion leaves for the waiting test. The item, error and thread flag are plain
// fields, so they may be read only once done is seen true. onMainThread starts true, so a test
// expecting false passes only if the callback really ran on another thread.
struct Loaded {
  std::atomic<bool> done{false};
  platform::Id item;
  Ref<platform::Error> error;
  bool onMainThread = true;
};

// Turns the asynchronous load into a blocking one by running the main queue until the callback has
// reported or the time limit passes. The callback holds the result by shared_ptr, so one that
// comes after a timeout still writes to live memory. On a timeout the expectation fails but the
// result is returned all the same, so callers check its fields.
std::shared_ptr<Loaded> load(const platform::ItemProvider& provider, const char* type) {
  auto result = std::make_shared<Loaded>();
  const auto mainThread = std::this_thread::get_id();
  provider.loadItemForTypeIdentifier(type, nullptr, [result, mainThread](const platform::Id& item, const Ref<platform::Error>& error) {
    result->item = item;
    result->error = error;
    result->onMainThread = std::this_thread::get_id() == mainThread;
    // Set after the other fields: the atomic store publishes them to the thread that reads done,
    // which could otherwise see a half-written result.
    result->done = true;
    // The waiting thread may be asleep in the main queue, and this makes it test done again.
    dispatch::wakeMainQueue();
  });
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return result->done.load(); }, 5'000'000'000ull));
  return result;
}

// Neither request names a registered type exactly: public.url is answered by the public.file-url
// item and public.plain-text by the public.utf8-plain-text one. The list of registered types keeps
// the order of registration.
TEST(ItemProvider, LoadsTheFirstConformingItemOffTheMainThread) {
  auto provider = platform::ItemProvider::make();
  provider->registerItem("public.file-url", platform::URL::withString("file:///tmp/a.png"), 20'000'000);
  provider->registerItem("public.utf8-plain-text", platform::str("hello"));
  EXPECT_TRUE(provider->hasItemConformingToTypeIdentifier(platform::kUTTypeURL));
  EXPECT_TRUE(provider->hasItemConformingToTypeIdentifier(platform::kUTTypePlainText));
  EXPECT_FALSE(provider->hasItemConformingToTypeIdentifier(platform::kUTTypeImage));
  EXPECT_EQ(provider->registeredTypeIdentifiers(), (std::vector<std::string>{"public.file-url", "public.utf8-plain-text"}));

  auto url = load(*provider, platform::kUTTypeURL);
  EXPECT_FALSE(url->onMainThread);
  EXPECT_FALSE(url->error);
  ASSERT_TRUE(platform::cast<platform::URL>(url->item));
  auto text = load(*provider, platform::kUTTypePlainText);
  EXPECT_TRUE(platform::str("hello")->isEqual(*text->item));
}

// Two different failures: with no conforming type the provider reports its own domain and code,
// while a registered failure hands its own error through. In both the item stays empty.
TEST(ItemProvider, AMissingOrFailingTypeCompletesWithAnError) {
  auto provider = platform::ItemProvider::make();
  provider->registerFailingItem("public.jpeg", platform::Error::make("Test", 7));
  auto missing = load(*provider, platform::kUTTypeMovie);
  EXPECT_FALSE(missing->item);
  ASSERT_TRUE(missing->error);
  EXPECT_EQ(missing->error->domain(), platform::kItemProviderErrorDomain);
  EXPECT_EQ(missing->error->code(), platform::kItemProviderUnavailableCoercionError);
  // Asking for public.image finds the failing public.jpeg by conformance, so code 7 shows that the
  // registered error was used and not the one for a missing type.
  auto failing = load(*provider, platform::kUTTypeImage);
  EXPECT_FALSE(failing->item);
  ASSERT_TRUE(failing->error);
  EXPECT_EQ(failing->error->code(), 7);
}

// Runs both orders, complete then cancel and cancel then complete. The later call changes neither
// the outcome nor the error, and the observer fires once for each context, so four calls give a
// count of 2.
TEST(ExtensionContext, TheFirstEndOfTheRequestWins) {
  int observed = 0;
  auto completed = platform::ExtensionContext::make(nullptr);
  completed->setOutcomeObserver([&] { ++observed; });
  EXPECT_EQ(completed->inputItems()->count(), 0u);
  EXPECT_EQ(completed->outcome(), platform::ExtensionContext::Outcome::Pending);
  bool handlerRan = false;
  // The flag turns true only if the handler runs with expired false, so one check covers both the
  // call and its argument.
  completed->completeRequestReturningItems(nullptr, [&](bool expired) { handlerRan = !expired; });
  completed->cancelRequestWithError(platform::Error::make("Late", 1));
  dispatch::drainMainQueue();
  EXPECT_TRUE(handlerRan);
  EXPECT_EQ(completed->outcome(), platform::ExtensionContext::Outcome::Completed);
  EXPECT_FALSE(completed->cancellationError());

  auto cancelled = platform::ExtensionContext::make(nullptr);
  cancelled->setOutcomeObserver([&] { ++observed; });
  cancelled->cancelRequestWithError(platform::Error::make("First", 2));
  cancelled->completeRequestReturningItems(nullptr, nullptr);
  EXPECT_EQ(cancelled->outcome(), platform::ExtensionContext::Outcome::Cancelled);
  EXPECT_EQ(cancelled->cancellationError()->domain(), "First");
  EXPECT_EQ(observed, 2);
}

// Counts view loads and keeps what the controller sees as it appears. Reading the context inside
// viewDidAppear proves that it was attached before that call, not merely by the end of the
// presentation.
class Recorder final : public platform::ViewController {
 public:
  void viewDidLoad() override { ++loads; }
  void viewDidAppear(bool animated) override {
    appearedAnimated = animated;
    contextAtAppearance = extensionContext();
  }
  int loads = 0;
  bool appearedAnimated = false;
  std::shared_ptr<platform::ExtensionContext> contextAtAppearance;
};

TEST(ViewController, PresentingLoadsTheViewOnceThenAppearsWithTheContext) {
  auto controller = std::make_shared<Recorder>();
  auto context = platform::ExtensionContext::make(nullptr);
  platform::presentExtensionViewController(controller, context);
  EXPECT_EQ(controller->loads, 0) << "presentation happens on the main queue";
  dispatch::drainMainQueue();
  EXPECT_EQ(controller->loads, 1);
  EXPECT_TRUE(controller->appearedAnimated);
  EXPECT_EQ(controller->contextAtAppearance, context);
  (void)controller->view();
  // Asking for the view again returns the loaded one, so the count stays at 1.
  EXPECT_EQ(controller->loads, 1);
}

TEST(ViewController, TheResponderChainEndsAtTheApplicationWhichRecordsOpenedURLs) {
  platform::Application& app = platform::Application::shared();
  // The application is shared by the whole process, so its URL record is emptied here and again at
  // the end to keep tests independent.
  app.resetOpenedURLsForTesting();
  Recorder controller;
  EXPECT_EQ(controller.nextResponder(), &app);
  EXPECT_EQ(app.nextResponder(), nullptr);
  // An explicit null replaces the default link to the application and does not fall back to it.
  controller.setNextResponder(nullptr);
  EXPECT_EQ(controller.nextResponder(), nullptr);

  bool answered = false;
  app.openURL(platform::URL::withString("lumora://create?x=1"), platform::Dictionary::make(), [&](bool ok) { answered = ok; });
  // Options and completion handler may both be null, and the URL is still recorded, after the
  // first.
  app.openURL(platform::URL::withString("https://b.example/"), nullptr, nullptr);
  dispatch::drainMainQueue();
  EXPECT_TRUE(answered);
  EXPECT_EQ(app.openedURLs(), (std::vector<std::string>{"lumora://create?x=1", "https://b.example/"}));
  app.resetOpenedURLsForTesting();
}

}  // namespace

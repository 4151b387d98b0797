// The share flow end to end in process: which shares give which entries, when the request
// completes, is cancelled or is left alone, and that the host app is opened only after a
// successful save and before the request completes.
#include "share/sharewell_root_view_controller.h"
#include "share/sharewell_attachments.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/dispatch/expiring_activity.h"
#include "platform/extensions/item_provider.h"
#include "platform/images/exif_fixture.h"
#include "platform/images/image.h"
#include "platform/objects/uuid.h"
#include "platform/process/diagnostics.h"
#include "share_fixture.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using platform::Id;
using platform::Ref;
using share_test::ShareTest;
namespace dispatch = platform::dispatch;
using Outcome = platform::ExtensionContext::Outcome;

constexpr uint64_t kWait = 10'000'000'000ull;
constexpr const char* kComposer = "lumora://create?is_share_extension=true";

/// One attachment: (type, item, delay in ms) triples registered on one provider.
struct Offer {
  const char* type;
  Id item;
  uint64_t delayMs = 0;
};
using Attachment = std::vector<Offer>;

Ref<platform::ItemProvider> provider(const Attachment& offers) {
  auto p = platform::ItemProvider::make();
  for (const Offer& o : offers) p->registerItem(o.type, o.item, o.delayMs * 1'000'000);
  return p;
}

Ref<platform::ExtensionItem> item(const std::vector<Attachment>& attachments) {
  std::vector<Ref<platform::ItemProvider>> providers;
  for (const Attachment& a : attachments) providers.push_back(provider(a));
  return std::make_shared<platform::ExtensionItem>(std::move(providers));
}

Ref<platform::Array> items(std::vector<Id> list) { return std::make_shared<platform::Array>(std::move(list)); }

Id flowUrl(const char* text) { return platform::URL::withString(text); }

struct ShareRun {
  Outcome outcome;
  Ref<platform::Error> error;
  std::vector<std::string> opened;
  bool openedBeforeEnd = false;
};

/// Presents a new controller for `inputItems` and runs the main queue until the request ends.
ShareRun share(const Ref<platform::Array>& inputItems, platform::Responder* chain = &platform::Application::shared()) {
  auto context = platform::ExtensionContext::make(inputItems);
  auto openedAtEnd = std::make_shared<std::atomic<size_t>>(0);
  context->setOutcomeObserver([openedAtEnd] {
    *openedAtEnd = platform::Application::shared().openedURLs().size();
    dispatch::wakeMainQueue();
  });
  auto controller = LMRSharewellRootViewController::make();
  controller->setNextResponder(chain);
  platform::presentExtensionViewController(controller, context);
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return context->outcome() != Outcome::Pending; }, kWait));
  dispatch::drainMainQueue();  // anything a second notification would do shows up now
  EXPECT_TRUE(controller->view().hidden);
  ShareRun run{context->outcome(), context->cancellationError(), platform::Application::shared().openedURLs()};
  run.openedBeforeEnd = *openedAtEnd == run.opened.size() && !run.opened.empty();
  return run;
}

using SharewellFlowTest = ShareTest;

TEST_F(SharewellFlowTest, SharesBecomeTheExpectedComposition) {
  struct Case {
    const char* name;
    std::vector<Attachment> attachments;
    const char* composition;
  };
  const Case cases[] = {
      {"empty attachment list", {}, "[]"},
      {"link", {{{"public.url", flowUrl("https://a.example/x")}}}, R"([{"url":"https:\/\/a.example\/x"}])"},
      {"text", {{{"public.plain-text", platform::str("hi")}}}, R"([{"text":"hi"}])"},
      {"a two-type provider gives two entries (text first when the link is slower)",
       {{{"public.url", flowUrl("https://a.example/"), 200}, {"public.plain-text", platform::str("t")}}},
       R"([{"text":"t"},{"url":"https:\/\/a.example\/"}])"},
      {"file URL", {{{"public.file-url", flowUrl("file:///tmp/a.jpg")}}}, "[]"},
      {"non-http link", {{{"public.url", flowUrl("ftp://a.example/f")}}, {{"public.url", flowUrl("javascript:alert(1)")}}}, "[]"},
      {"upper-case scheme", {{{"public.url", flowUrl("HTTPS://a.example/")}}}, R"([{"url":"HTTPS:\/\/a.example\/"}])"},
      {"URL text is not a URL item", {{{"public.url", platform::str("https://a.example/")}}}, "[]"},
      {"bytes are not text", {{{"public.plain-text", std::make_shared<platform::Data>()}}}, "[]"},
      {"a subtype of plain text", {{{"public.utf8-plain-text", platform::str("u")}}}, R"([{"text":"u"}])"},
      {"an image file that cannot be read", {{{"public.jpeg", flowUrl("file:///nonexistent/a.jpg")}}}, "[]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::Application::shared().resetOpenedURLsForTesting();
    ShareRun run = share(items({item(c.attachments)}));
    EXPECT_EQ(run.outcome, Outcome::Completed);
    EXPECT_EQ(fileText(), c.composition);
    EXPECT_EQ(run.opened, std::vector<std::string>{kComposer}) << "opened exactly once";
    EXPECT_TRUE(run.openedBeforeEnd) << "the host app is opened before the request completes";
  }
}

TEST_F(SharewellFlowTest, WithoutAnAttachmentListTheRequestCompletesAtOnceAndNothingIsTouched) {
  ASSERT_TRUE(platform::fs::writeFile(file_, R"([{"text":"previous"}])"));
  const std::string leftover = directory_ + "/" + ".saved_composition.tmp-" + platform::newUUIDString();
  ASSERT_TRUE(platform::fs::writeFile(leftover, "x"));
  struct Case {
    const char* name;
    Ref<platform::Array> inputItems;
  };
  const Case cases[] = {
      {"no input item", items({})},
      {"no attachment list", items({std::make_shared<platform::ExtensionItem>(std::nullopt)})},
      {"an input item of another kind", items({platform::str("item")})},
      {"only the first item is read",
       items({std::make_shared<platform::ExtensionItem>(std::nullopt), item({{{"public.plain-text", platform::str("2nd")}}})})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ShareRun run = share(c.inputItems);
    EXPECT_EQ(run.outcome, Outcome::Completed);
    EXPECT_TRUE(run.opened.empty());
    EXPECT_EQ(fileText(), R"([{"text":"previous"}])");
    EXPECT_TRUE(platform::fs::fileExists(leftover)) << "no clearing either";
  }
  // A second item is ignored also when the first one has attachments.
  ShareRun run = share(items({item({{{"public.plain-text", platform::str("1st")}}}), item({{{"public.plain-text", platform::str("2nd")}}})}));
  EXPECT_EQ(run.outcome, Outcome::Completed);
  EXPECT_EQ(fileText(), R"([{"text":"1st"}])");
  EXPECT_FALSE(platform::fs::fileExists(leftover)) << "a run with attachments clears a killed run's leftovers";
}

TEST_F(SharewellFlowTest, ManyConcurrentLoadsAreAllSavedOnce) {
  // Group balance: every load enters and leaves once, so the save waits for the slowest and runs
  // once; appends from many pool threads lose nothing.
  std::vector<Attachment> attachments;
  for (int i = 0; i < 64; ++i) {
    attachments.push_back({{"public.url", flowUrl("https://a.example/"), static_cast<uint64_t>(i % 7)},
                           {"public.plain-text", platform::str(std::to_string(i)), static_cast<uint64_t>(i % 5)}});
  }
  ShareRun run = share(items({item(attachments)}));
  EXPECT_EQ(run.outcome, Outcome::Completed);
  EXPECT_EQ(run.opened.size(), 1u);
  auto saved = LMRSharewellCache::readComposition(fileText());
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->size(), 128u);
}

TEST_F(SharewellFlowTest, AFailedSaveCancelsWithItsErrorAndOpensNothing) {
  ASSERT_TRUE(platform::fs::writeFile(file_, R"([{"text":"previous"}])"));
  ShareRun run;
  {
    platform::testing::FileFaults faults;
    faults.failNthCall(1, EIO, platform::FileCall::renameat2, /*andLater=*/true);
    run = share(items({item({{{"public.plain-text", platform::str("new")}}})}));
  }
  EXPECT_EQ(run.outcome, Outcome::Cancelled);
  ASSERT_TRUE(run.error);
  EXPECT_EQ(run.error->domain(), platform::fs::kPOSIXErrorDomain);
  EXPECT_TRUE(run.opened.empty());
  EXPECT_EQ(fileText(), R"([{"text":"previous"}])");
}

TEST_F(SharewellFlowTest, WithoutTheApplicationInTheChainNothingIsOpenedButTheRequestCompletes) {
  ShareRun run = share(items({item({})}), nullptr);
  EXPECT_EQ(run.outcome, Outcome::Completed);
  EXPECT_TRUE(run.opened.empty());
  EXPECT_EQ(fileText(), "[]");
}

TEST_F(SharewellFlowTest, AControllerGoneBeforeTheSaveStillWritesButNeitherOpensNorCompletes) {
  auto context = platform::ExtensionContext::make(items({item({{{"public.plain-text", platform::str("late"), 50}}})}));
  auto controller = LMRSharewellRootViewController::make();
  std::weak_ptr<LMRSharewellRootViewController> watch = controller;
  platform::presentExtensionViewController(controller, context);
  dispatch::drainMainQueue();  // the run has started; the text load is still pending
  controller.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(dispatch::runMainQueueUntil([&] { return fileText() == R"([{"text":"late"}])"; }, kWait));
  dispatch::drainMainQueue();
  EXPECT_EQ(context->outcome(), Outcome::Pending);
  EXPECT_TRUE(platform::Application::shared().openedURLs().empty());
}

TEST_F(SharewellFlowTest, WithoutAnExtensionContextTheAppearanceDoesNothing) {
  ASSERT_TRUE(platform::fs::writeFile(file_, "[]"));
  auto controller = LMRSharewellRootViewController::make();
  controller->viewDidAppear(false);
  dispatch::drainMainQueue();
  EXPECT_EQ(fileText(), "[]");
  EXPECT_TRUE(platform::Application::shared().openedURLs().empty());
}

/// A file of `bytes` among the shared files; its file URL.
Id sharedFile(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string dir = share_test::processRoot() + "/shared";
  EXPECT_TRUE(platform::fs::createDirectory(dir));
  const std::string path = dir + "/" + name;
  EXPECT_TRUE(platform::fs::writeFile(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  return platform::URL::withString("file://" + path);
}

/// An ISO base media file whose movie header gives `duration` / `timescale` seconds.
std::vector<uint8_t> movieBytes(uint32_t timescale, uint32_t duration) {
  std::vector<uint8_t> out = {0, 0, 0, 16, 'f', 't', 'y', 'p', 'i', 's', 'o', 'm', 0, 0, 2, 0};
  const uint8_t moov[] = {0, 0, 0, 8 + 8 + 100, 'm', 'o', 'o', 'v', 0, 0, 0, 8 + 100, 'm', 'v', 'h', 'd'};
  out.insert(out.end(), std::begin(moov), std::end(moov));
  std::vector<uint8_t> body(100, 0);
  for (int i = 0; i < 4; ++i) {
    body[12 + i] = static_cast<uint8_t>(timescale >> (24 - 8 * i));
    body[16 + i] = static_cast<uint8_t>(duration >> (24 - 8 * i));
  }
  out.insert(out.end(), body.begin(), body.end());
  for (int i = 0; i < 1000; ++i) out.push_back(static_cast<uint8_t>(i * 7));
  return out;
}

/// The PNG size of an image entry's data.
std::pair<uint32_t, uint32_t> pngSize(const Ref<platform::Data>& png) {
  auto image = png ? platform::DecodedImage::imageWithData(*png) : nullptr;
  return image ? std::make_pair(image->width(), image->height()) : std::make_pair(0u, 0u);
}

TEST_F(SharewellFlowTest, ImagesBecomeUprightBoundedPNGEntriesWithTheirCameraModel) {
  const auto photo = exif_fixture::photo(2000, 1500, 6, "Lumix DC-S5");
  ShareRun run = share(items({item({{{"public.jpeg", sharedFile("photo.jpg", photo)}},
                                    {{"public.image", std::make_shared<platform::Data>(photo)}},
                                    {{"public.image", sharedFile("note.txt", {'h', 'i', '\n'})}},
                                    {{"public.png", std::make_shared<platform::Data>(exif_fixture::picture(30, 20).pngData()->bytes())}}})}));
  EXPECT_EQ(run.outcome, Outcome::Completed);
  auto saved = LMRSharewellCache::readComposition(fileText());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 3u) << "the text file offered as an image gives no entry";
  // Images are converted in the order their loads finished.
  std::map<std::pair<uint32_t, uint32_t>, std::optional<std::string>> got;
  for (const auto& entry : *saved) got[pngSize(entry->imageData())] = entry->tiffModel();
  const std::map<std::pair<uint32_t, uint32_t>, std::optional<std::string>> want = {
      {{1080u, 1440u}, "Lumix DC-S5"},  // the file: turned upright, bounded, with its camera model
      {{1500u, 2000u}, std::nullopt},   // the same photo as bytes: decoded whole, upright, no properties
      {{30u, 20u}, std::nullopt}};
  EXPECT_EQ(got, want);
}

TEST_F(SharewellFlowTest, MoviesShorterThanFiveMinutesAreCopiedAfterTheImages) {
  const auto shortMovie = movieBytes(1000, 299990);
  auto imageProvider = platform::ItemProvider::make();
  imageProvider->registerItem("public.image", sharedFile("late.jpg", exif_fixture::photo(40, 30, 1, "Cam")), 40'000'000);
  auto failing = platform::ItemProvider::make();
  failing->registerFailingItem("public.image", platform::Error::make("test", 1));
  failing->registerFailingItem("public.movie", platform::Error::make("test", 2));
  std::vector<Ref<platform::ItemProvider>> providers = {
      provider({{"public.mpeg-4", sharedFile("clip.mp4", shortMovie)}}), imageProvider, failing,
      provider({{"public.movie", sharedFile("five-minutes.mp4", movieBytes(1000, 300000))}}),
      provider({{"public.movie", sharedFile("no-extension", shortMovie)}}),
      provider({{"public.movie", sharedFile("odd.mp4;x", shortMovie)}}),
      provider({{"public.movie", sharedFile("unknown.mov", movieBytes(1000, 0xFFFFFFFF))}}),
      provider({{"public.movie", flowUrl("https://a.example/remote.mp4")}})};
  ShareRun run = share(items({std::make_shared<platform::ExtensionItem>(providers)}));
  EXPECT_EQ(run.outcome, Outcome::Completed);
  auto saved = LMRSharewellCache::readComposition(fileText());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 4u);
  EXPECT_TRUE((*saved)[0]->imageData()) << "the image entry comes first, even when its load is the slowest";
  std::set<std::string> names;
  for (size_t i = 1; i < saved->size(); ++i) {
    const Ref<platform::URL>& video = (*saved)[i]->videoUrl();
    ASSERT_TRUE(video);
    const std::string path = video->path();
    EXPECT_EQ(platform::fs::deletingLastPathComponent(path), videos_);
    EXPECT_EQ(platform::fs::readFile(path, {.maxBytes = 1 << 30}).value_or(""), std::string(shortMovie.begin(), shortMovie.end()));
    const std::string name = platform::fs::lastPathComponent(path);
    EXPECT_TRUE(platform::isUUIDString(name.substr(0, 36))) << name;
    EXPECT_EQ(name.substr(0, 36), platform::fs::lastPathComponent(name.substr(0, 36)));
    names.insert(name.substr(36));
  }
  EXPECT_EQ(names, (std::set<std::string>{".mp4", "."})) << "an unusable extension is dropped";
  EXPECT_EQ(platform::fs::contentsOfDirectory(videos_)->size(), 3u) << "no other file in Videos";
}

using platform::testing::DiagnosticLines;

TEST_F(SharewellFlowTest, TextThatIsNotUTF8IsMadeValidWhereItEntersAndNothingIsLost) {
  // A camera model in Latin-1, one in UTF-8 cut inside a character by its writer, and share texts
  // with stray bytes: each becomes valid UTF-8, so the composition is written with every entry.
  DiagnosticLines diagnostics;
  ShareRun run = share(items({item({{{"public.jpeg", sharedFile("latin.jpg", exif_fixture::photo(40, 30, 1, "Cam\xE9ra \xD1"))}},
                                    {{"public.plain-text", platform::str("caf\xE9 au lait")}},
                                    {{"public.url", flowUrl("https://a.example/p")}},
                                    {{"public.plain-text", platform::str("\xE2\x82\xAC and \x85")}}})}));
  EXPECT_EQ(run.outcome, Outcome::Completed);
  EXPECT_EQ(run.opened, std::vector<std::string>{kComposer});
  auto saved = LMRSharewellCache::readComposition(fileText());
  ASSERT_TRUE(saved);
  std::set<std::string> texts;
  std::optional<std::string> model;
  size_t links = 0;
  for (const auto& entry : *saved) {
    if (entry->text()) texts.insert(*entry->text());
    if (entry->imageData()) model = entry->tiffModel();
    if (entry->url()) ++links;
  }
  EXPECT_EQ(texts, (std::set<std::string>{"caf\xC3\xA9 au lait", "\xE2\x82\xAC and \xEF\xBF\xBD"}));
  EXPECT_EQ(model, "Cam\xC3\xA9ra \xC3\x91");
  EXPECT_EQ(links, 1u);
  EXPECT_TRUE(diagnostics.lines().empty());
}

TEST_F(SharewellFlowTest, AnItemThatGivesNothingIsNamedAndTheOthersAreSaved) {
  DiagnosticLines diagnostics;
  const std::string missing = share_test::processRoot() + "/shared/missing-photo.jpg";
  ShareRun run = share(items({item({{{"public.image", platform::URL::withString("file://" + missing)}},
                                    {{"public.plain-text", platform::str("kept")}},
                                    {{"public.data", platform::dataOf("?")}}})}));
  EXPECT_EQ(run.outcome, Outcome::Completed);
  EXPECT_EQ(fileText(), R"([{"text":"kept"}])");
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find(": item 0 left out: public.image: "), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find(missing), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(": item 2 left out: no item of a type"), std::string::npos) << lines[1];
}

// Photos are made several at a time and finish in any order (here the later ones load first):
// the composition lists them in the share's order all the same, after the texts and links.
TEST_F(SharewellFlowTest, PhotosMadeAtOnceKeepTheSharesOrder) {
  constexpr uint32_t kPhotos = 12;
  std::vector<Attachment> attachments;
  for (uint32_t i = 0; i < kPhotos; ++i) {
    const std::string name = "order-" + std::to_string(i) + ".jpg";
    attachments.push_back({{"public.jpeg", sharedFile(name, exif_fixture::photo(40 + i, 30, 1, "Cam " + std::to_string(i))),
                            (kPhotos - i) * 3}});
  }
  attachments.push_back({{"public.plain-text", platform::str("caption"), 60}});
  ShareRun run = share(items({item(attachments)}));
  EXPECT_EQ(run.outcome, Outcome::Completed);
  auto saved = LMRSharewellCache::readComposition(fileText());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), kPhotos + 1);
  EXPECT_EQ((*saved)[0]->text(), "caption");
  for (uint32_t i = 0; i < kPhotos; ++i) {
    EXPECT_EQ(pngSize((*saved)[i + 1]->imageData()), std::make_pair(40 + i, 30u)) << i;
    EXPECT_EQ((*saved)[i + 1]->tiffModel(), "Cam " + std::to_string(i));
  }
}

// The extension's time runs out while one photo is still loading: the photo and the text that
// finished are saved at once, the unfinished photo is named, and nothing is handed off.
TEST_F(SharewellFlowTest, WhenTheTimeRunsOutWhatFinishedIsSavedAndTheRestNamed) {
  DiagnosticLines diagnostics;
  ASSERT_TRUE(platform::fs::writeFile(file_, R"([{"text":"previous"}])"));
  constexpr uint64_t kNever = 3'600'000;  // ms: the load ends long after the test
  auto context = platform::ExtensionContext::make(
      items({item({{{"public.jpeg", sharedFile("done.jpg", exif_fixture::photo(40, 30, 1, "Cam"))}},
                   {{"public.jpeg", sharedFile("slow.jpg", exif_fixture::photo(50, 30, 1, "Cam")), kNever}},
                   {{"public.plain-text", platform::str("caption")}}})}));
  auto controller = LMRSharewellRootViewController::make();
  controller->setNextResponder(&platform::Application::shared());
  platform::presentExtensionViewController(controller, context);
  // Everything but the slow load has run.
  ASSERT_TRUE(dispatch::runMainQueueUntilIdle(nullptr, kWait));
  EXPECT_EQ(fileText(), R"([{"text":"previous"}])") << "nothing is saved before the run ends";

  ASSERT_GE(platform::expireActivities(), 1u);
  // No deadline of its own: a machine's load may stretch any, and an activity that never ends is
  // caught by the test's own time limit.
  while (platform::activeExpiringActivityCount() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(platform::activeExpiringActivityCount(), 0u) << "the activity ends once the save is made";
  auto saved = LMRSharewellCache::readComposition(fileText());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 2u);
  EXPECT_EQ((*saved)[0]->text(), "caption");
  EXPECT_EQ(pngSize((*saved)[1]->imageData()), std::make_pair(40u, 30u));
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": item 1 left out: not finished when the share's time ran out"), std::string::npos) << lines[0];
  EXPECT_EQ(context->outcome(), Outcome::Pending);
  EXPECT_TRUE(platform::Application::shared().openedURLs().empty());
}

// Under a thread limit: whether no thread can be started at all, or only the one that the share's
// expiring activity then waits on, the image workers' jobs and the loads' completions run on the
// threads there are (the main thread between its blocks), one after another, and the composition
// is stored whole. Each limit in a process of its own: the pool's threads are the process's.
TEST_F(SharewellFlowTest, WhenWorkersCannotStartEverythingIsStoredAllTheSame) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const int64_t starts : {0, 1, 2}) {
    SCOPED_TRACE(starts);
    EXPECT_EXIT(
        {
          dispatch::refuseThreadStartsAfterForTesting(starts);
          ShareRun run = share(items({item({{{"public.plain-text", platform::str("caption")}},
                                            {{"public.jpeg", sharedFile("a.jpg", exif_fixture::photo(40, 30, 1, "A"))}},
                                            {{"public.jpeg", sharedFile("b.jpg", exif_fixture::photo(50, 30, 1, "B"))}}})}));
          auto saved = LMRSharewellCache::readComposition(fileText());
          std::fprintf(stderr, "completed %d entries %zu\n", run.outcome == Outcome::Completed, saved ? saved->size() : 0);
          (void)platform::fs::removeItem(share_test::processRoot());
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0), "completed 1 entries 3\n");
  }
}

// A load that ends just after the time ran out: its attachment was named then, so its entry is
// not kept, and the composition saved holds exactly the attachments that were not named.
TEST_F(SharewellFlowTest, AnEntryThatComesAfterTheTimeRanOutIsNeitherKeptNorSaved) {
  DiagnosticLines diagnostics;
  auto entries = std::make_shared<LMRSharewellEntryList>();
  entries->loadStarted(0);
  entries->loadStarted(1);
  EXPECT_TRUE(entries->appendText("done", 0));
  entries->loadEnded(0);
  entries->endForExpiry(2);
  EXPECT_FALSE(entries->appendText("late", 1));
  entries->loadEnded(1);
  EXPECT_EQ(entries->count(), 1u);
  auto saved = LMRSharewellCache::readComposition(fileText());
  ASSERT_TRUE(saved);
  ASSERT_EQ(saved->size(), 1u);
  EXPECT_EQ((*saved)[0]->text(), "done");
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(": item 1 left out: not finished when the share's time ran out"), std::string::npos) << lines[0];
}

// When the time runs out, an image never started is named with why it waited, not as out of time:
// behind the images before it, or, once the system has refused the pool a thread, for want of one.
// In a process of its own: the pool's refusals are the process's.
TEST_F(SharewellFlowTest, AnImageNeverStartedIsNamedWithWhyItWaited) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto entries = std::make_shared<LMRSharewellEntryList>();
        for (size_t attachment : {0, 1, 2}) entries->loadStarted(attachment);
        entries->loadWaiting(1);
        entries->loadWaiting(2);
        entries->loadRunning(2);
        for (const auto& [index, reason] : entries->leftOut(3)) std::fprintf(stderr, "%zu: %s\n", index, reason.c_str());
        // A thread start refused: the job, handed over while the main thread runs the main queue,
        // runs there.
        dispatch::refuseThreadStartsAfterForTesting(0);
        bool ran = false;
        dispatch::mainQueue()->async(
            [&ran] { dispatch::globalQueue(dispatch::QoS::Default)->async([&ran] { ran = true; }); });
        (void)dispatch::runMainQueueUntil([&ran] { return ran; });
        dispatch::refuseThreadStartsAfterForTesting(-1);
        std::fprintf(stderr, "refused %d\n", dispatch::refusedThreadStarts() > 0);
        for (const auto& [index, reason] : entries->leftOut(3)) std::fprintf(stderr, "%zu: %s\n", index, reason.c_str());
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "0: not finished when the share's time ran out\n"
      "1: not started before the share's end: waiting for its turn behind the images before it\n"
      "2: not finished when the share's time ran out\n"
      "refused 1\n"
      "0: not finished when the share's time ran out\n"
      "1: not made: no thread could be started for it \\(a limit on the process's threads\\)\n"
      "2: not finished when the share's time ran out\n");
}

TEST(SharewellRootViewController, TheHandOffURLAndTheArchiveInitialiser) {
  EXPECT_FALSE(LMRSharewellURLFromHandOffString(""));
  auto composer = LMRSharewellURLFromHandOffString(LMRSharewellRootViewController::kHandOffURLString);
  ASSERT_TRUE(composer);
  EXPECT_EQ(composer->absoluteString(), kComposer);
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // the pool threads of earlier tests are running
  EXPECT_DEATH(LMRSharewellRootViewController::initWithCoder(), "init\\(coder:\\) has not been implemented");
}

}  // namespace

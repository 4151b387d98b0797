// The composition file: its JSON form, reading it back, and replacing it without ever leaving a
// partial or missing file; movie copies that no composition names are removed only after the
// new file is in place.
#include "share/sharewell_cache.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/bundle_helpers.h"
#include "platform/files/file_system.h"
#include "platform/files/mapped_file.h"
#include "platform/objects/uuid.h"
#include "share_fixture.h"
#include "tests/platform/files/store_faults.h"
#include "tests/platform/process/diagnostic_lines.h"

namespace {

using platform::Ref;
using share_test::ShareTest;

Ref<platform::URL> url(const char* text) { return platform::URL::withString(text); }

std::string encoded(const LMRSharewellEntries& entries) {
  return platform::JSONEncoder::encodeArray(entries).value_or("<error>");
}

TEST(SharewellCacheModel, WritesOnlyThePresentKeysCompactlyWithEscapedSlashes) {
  auto image = std::make_shared<LMRSharewellCacheModel>(
      std::make_shared<platform::Data>(std::vector<uint8_t>{0x89, 'P', 'N', 'G'}), nullptr, nullptr, std::nullopt);
  auto movie = std::make_shared<LMRSharewellCacheModel>(nullptr, url("file:///c/Videos/A.mov"), nullptr, std::nullopt);
  struct Case {
    LMRSharewellEntries entries;
    const char* json;
  };
  const Case cases[] = {
      {{}, "[]"},
      {{LMRSharewellCacheModel::text("hi")}, R"([{"text":"hi"}])"},
      {{LMRSharewellCacheModel::link(url("https://a.example/p?q=1"))}, R"([{"url":"https:\/\/a.example\/p?q=1"}])"},
      {{image}, R"([{"imageData":"iVBORw=="}])"},
      {{movie}, R"([{"videoUrl":"file:\/\/\/c\/Videos\/A.mov"}])"},
      {{LMRSharewellCacheModel::text("a"), LMRSharewellCacheModel::text("b")}, R"([{"text":"a"},{"text":"b"}])"},
  };
  for (const Case& c : cases) EXPECT_EQ(encoded(c.entries), c.json);

  auto camera = std::make_shared<LMRSharewellCacheModel>(std::make_shared<platform::Data>(), nullptr, nullptr,
                                                         std::nullopt, "Model X");
  auto back = LMRSharewellCache::readComposition(encoded({camera}));
  ASSERT_TRUE(back);
  EXPECT_TRUE((*back)[0]->isEqual(*camera));
}

TEST(SharewellCacheModel, ReadsEveryKeyAsOptionalAndRejectsWrongTypes) {
  struct Case {
    const char* json;
    bool ok;
  };
  const Case cases[] = {
      {"[]", true},
      {R"([{}])", true},
      {R"([{"unknown":5,"text":"t"}])", true},
      {R"([{"url":null}])", true},
      {R"([{"url":5}])", false},
      {R"([{"text":["x"]}])", false},
      {R"([{"imageData":"not base64"}])", false},
      {R"([{"videoUrl":"::"}])", false},
      {R"({"text":"t"})", false},
      {R"([{"text":"t"},"t"])", false},
      {"[", false},
  };
  for (const Case& c : cases) {
    Ref<platform::Error> error;
    auto entries = LMRSharewellCache::readComposition(c.json, &error);
    EXPECT_EQ(entries.has_value(), c.ok) << c.json;
    EXPECT_EQ(error != nullptr, !c.ok) << c.json;
  }
  auto empty = LMRSharewellCache::readComposition("[{}]");
  ASSERT_TRUE(empty);
  const auto& entry = *(*empty)[0];
  EXPECT_TRUE(!entry.imageData() && !entry.videoUrl() && !entry.url() && !entry.text() && !entry.tiffModel());
}

using SharewellCacheTest = ShareTest;

Ref<platform::Error> save(const LMRSharewellEntries& entries) {
  int calls = 0;
  Ref<platform::Error> result;
  LMRSharewellCache::saveComposition(entries, [&](const Ref<platform::Error>& error) {
    ++calls;
    result = error;
  });
  EXPECT_EQ(calls, 1) << "the completion runs exactly once, before the save returns";
  return result;
}

TEST_F(SharewellCacheTest, AFailedWriteKeepsThePreviousCompositionWhole) {
  ASSERT_FALSE(save({LMRSharewellCacheModel::text("previous")}));
  ASSERT_EQ(fileText(), R"([{"text":"previous"}])");

  platform::testing::FileFaults faults;
  for (const platform::FileCall kind : {platform::FileCall::write, platform::FileCall::fsync, platform::FileCall::renameat2}) {
    SCOPED_TRACE(platform::testing::fileCallName(kind));
    faults.failNthCall(1, kind == platform::FileCall::write ? ENOSPC : EIO, kind, /*andLater=*/true);
    Ref<platform::Error> error = save({LMRSharewellCacheModel::text("new")});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->domain(), platform::fs::kPOSIXErrorDomain);
    EXPECT_EQ(fileText(), R"([{"text":"previous"}])");
    EXPECT_EQ(platform::fs::contentsOfDirectory(directory_)->size(), 2u) << "the file and Videos, no temporary";
  }
}

TEST_F(SharewellCacheTest, ClearingRemovesAKilledRunsLeftoversButKeepsTheComposition) {
  ASSERT_TRUE(platform::fs::createDirectory(videos_));
  const std::string named = videos_ + "/NAMED.mov";
  const std::string stray = videos_ + "/STRAY.mov";
  ASSERT_TRUE(platform::fs::writeFile(named, "n"));
  ASSERT_TRUE(platform::fs::writeFile(stray, "s"));
  auto movie = std::make_shared<LMRSharewellCacheModel>(nullptr, foundation::QMFileURLWithPath(named), nullptr, std::nullopt);
  ASSERT_FALSE(save({movie}));
  EXPECT_TRUE(platform::fs::fileExists(named));
  EXPECT_FALSE(platform::fs::fileExists(stray)) << "the save removes copies the new file does not name";
  const std::string before = fileText();

  ASSERT_TRUE(platform::fs::writeFile(stray, "s"));
  const std::string temporary = directory_ + "/" + ".saved_composition.tmp-" + platform::newUUIDString();
  ASSERT_TRUE(platform::fs::writeFile(temporary, "[{\"te", false));
  LMRSharewellCache::clearComposition();
  EXPECT_EQ(fileText(), before);
  EXPECT_TRUE(platform::fs::fileExists(named));
  EXPECT_FALSE(platform::fs::fileExists(stray));
  EXPECT_FALSE(platform::fs::fileExists(temporary));

  // Without a composition no copy is named.
  ASSERT_TRUE(platform::fs::removeItem(file_));
  LMRSharewellCache::clearComposition();
  EXPECT_FALSE(platform::fs::fileExists(named));
}

TEST_F(SharewellCacheTest, ClearingKeepsEveryCopyWhenTheFileInPlaceIsNotRead) {
  // A composition larger than the cap for another run's file (images make one: a few camera
  // photos do) still names its movie, and the host app may still read it: a run killed before
  // its save must leave that movie in place. So must a file that is no composition this code
  // reads. Whatever the case, clearing says nothing: the file is not at fault.
  ASSERT_TRUE(platform::fs::createDirectory(videos_));
  const std::string named = videos_ + "/NAMED.mov";
  const std::string stray = videos_ + "/STRAY.mov";
  ASSERT_TRUE(platform::fs::writeFile(named, "n"));
  auto movie = std::make_shared<LMRSharewellCacheModel>(nullptr, foundation::QMFileURLWithPath(named), nullptr, std::nullopt);
  auto image = LMRSharewellCacheModel::image(
      std::make_shared<platform::Data>(std::vector<uint8_t>(LMRSharewellCache::kMaxCompositionFileBytes, 0x7f)), std::nullopt);
  platform::testing::DiagnosticLines reported;
  struct Case {
    const char* what;
    std::function<void()> place;
  } cases[] = {
      {"a composition over the cap", [&] { ASSERT_FALSE(save({image, movie})); }},
      {"not JSON", [&] { ASSERT_TRUE(platform::fs::writeFile(file_, "not json")); }},
      {"a folder", [&] { ASSERT_TRUE(platform::fs::createDirectory(file_)); }},
  };
  for (const Case& c : cases) {
    (void)platform::fs::removeItem(file_);
    c.place();
    ASSERT_TRUE(platform::fs::writeFile(stray, "s"));
    LMRSharewellCache::clearComposition();
    EXPECT_TRUE(platform::fs::fileExists(named)) << c.what;
    EXPECT_TRUE(platform::fs::fileExists(stray)) << c.what << ": removed by the next save instead";
  }
  const std::vector<std::string> diagnostics = reported.lines();
  EXPECT_EQ(diagnostics, std::vector<std::string>{});

  // The next save replaces the large composition and removes what it no longer names.
  (void)platform::fs::removeItem(file_);
  ASSERT_FALSE(save({image, movie}));
  ASSERT_FALSE(save({LMRSharewellCacheModel::text("next")}));
  EXPECT_EQ(fileText(), R"([{"text":"next"}])");
  EXPECT_FALSE(platform::fs::fileExists(named));
  EXPECT_FALSE(platform::fs::fileExists(stray));
}

TEST_F(SharewellCacheTest, EntriesEncodedAsTheyComeAreWrittenAsTheEncoderWritesTheList) {
  // Kept out of memory between appends and written in pieces: the file is byte for byte the
  // list's encoding, whatever the entries' sizes, and nothing of the scratch file has a name.
  const std::string longText = std::string(1500000, 'a') + "/\"" + std::string(900000, 'b');
  const LMRSharewellEntries entries = {
      LMRSharewellCacheModel::text(longText),
      LMRSharewellCacheModel::link(url("https://a.example/p")),
      LMRSharewellCacheModel::image(std::make_shared<platform::Data>(std::vector<uint8_t>(1 << 21, 0xFB)), "Cam"),
      std::make_shared<LMRSharewellCacheModel>(nullptr, foundation::QMFileURLWithPath(videos_ + "/A.mov"), nullptr, std::nullopt),
      LMRSharewellCacheModel::text("end")};
  for (size_t count : {size_t{0}, entries.size()}) {
    SCOPED_TRACE(count);
    LMRSharewellEncodedEntries list;
    for (size_t i = 0; i < count; ++i) ASSERT_TRUE(list.append(*entries[i]));
    EXPECT_EQ(list.count(), count);
    EXPECT_EQ(platform::fs::contentsOfDirectory(directory_)->size(), 0u) << "the scratch file has no name";
    ASSERT_TRUE(platform::fs::createDirectory(videos_));
    ASSERT_TRUE(platform::fs::writeFile(videos_ + "/A.mov", "m"));
    int calls = 0;
    LMRSharewellCache::saveComposition(list, [&](const Ref<platform::Error>& error) {
      ++calls;
      EXPECT_FALSE(error);
    });
    EXPECT_EQ(calls, 1);
    const LMRSharewellEntries written(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(count));
    EXPECT_EQ(fileText(), encoded(written));
    EXPECT_EQ(platform::fs::fileExists(videos_ + "/A.mov"), count > 0) << "the copies the file names stay";
    EXPECT_EQ(LMRSharewellCache::countCompositionEntries(file_), count);
    ASSERT_TRUE(platform::fs::removeItem(directory_));
    ASSERT_TRUE(platform::fs::createDirectory(directory_));
  }
}

TEST_F(SharewellCacheTest, CountingReadsTheArrayInPiecesAndChecksItsShape) {
  const std::string large = "[{\"text\":\"" + std::string(3 << 20, 'x') + "\"},{\"url\":\"u\"}]";
  struct Case {
    std::string document;
    std::optional<size_t> count;
  };
  const Case cases[] = {
      {"[]", 0},
      {" [ {} , {\"text\":\"]}{\\\"\"} ]\n", 2},
      {R"([{"a":[1,{"b":"}"}],"c":{}},{"d":null}])", 2},
      {large, 2},
      {"", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
      {"[{},]", std::nullopt},
      {"[,{}]", std::nullopt},
      {"[{}{}]", std::nullopt},
      {"[{}] x", std::nullopt},
      {"[{\"t\":\"", std::nullopt},
      {"[{\"t\":\"a\nb\"}]", std::nullopt},
      {"[{\"t\":[}]", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.document.substr(0, 40));
    ASSERT_TRUE(platform::fs::writeFile(file_, c.document));
    Ref<platform::Error> error;
    EXPECT_EQ(LMRSharewellCache::countCompositionEntries(file_, &error), c.count);
    EXPECT_EQ(error != nullptr, !c.count);
  }
  ASSERT_TRUE(platform::fs::removeItem(file_));
  Ref<platform::Error> error;
  EXPECT_FALSE(LMRSharewellCache::countCompositionEntries(file_, &error));
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOENT);
}

// A text entry kept from the text where it stands is the object the encoder writes for it, also
// when a piece boundary falls inside a character or an escape; a text that is no UTF-8 is refused.
TEST_F(SharewellCacheTest, TextsKeptInPiecesAreWrittenAsTheEncoderWritesThem) {
  const std::string cut = std::string((1 << 20) - 1, 'a') + "\xC3\xA9/\"\\\n\x01 \xE2\x80\xA8" + std::string(300, 'z');
  const std::string texts[] = {"", "plain", "slash / quote \" backslash \\ tab \t nul", std::string("a\0b", 3),
                               "caf\xC3\xA9 \xF0\x9F\x98\x80", cut, std::string(3 << 20, '/')};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.size());
    LMRSharewellEncodedEntries streamed;
    LMRSharewellEncodedEntries encoded;
    ASSERT_TRUE(streamed.appendText(text));
    ASSERT_TRUE(streamed.appendText("second"));
    ASSERT_TRUE(encoded.append(*LMRSharewellCacheModel::text(text)));
    ASSERT_TRUE(encoded.append(*LMRSharewellCacheModel::text("second")));
    std::string a;
    std::string b;
    ASSERT_TRUE(streamed.writeArray([&](std::string_view piece) { return a.append(piece), true; }));
    ASSERT_TRUE(encoded.writeArray([&](std::string_view piece) { return b.append(piece), true; }));
    EXPECT_EQ(a, b);
    EXPECT_EQ(streamed.count(), 2u);
  }
  LMRSharewellEncodedEntries refused;
  Ref<platform::Error> error;
  EXPECT_FALSE(refused.appendText("bad \xFF byte", &error));
  EXPECT_TRUE(error);
  EXPECT_EQ(refused.count(), 0u);
}

// Two shares of one container at once: B has copied its movie and not saved yet when A clears
// and saves. B holds the Videos directory, so neither A's clean-up nor A's save removes a copy
// there, and B's save then names a copy that is there. A copy nobody names (a killed run's) goes
// once no share holds the directory: at B's save; a copy that is gone all the same keeps B's save
// from naming it: the composition in place stays, and one line says so.
TEST_F(SharewellCacheTest, ASharesHeldCopyOutlivesAnotherSharesSaveAndNoCompositionNamesAGoneCopy) {
  ASSERT_TRUE(platform::fs::createDirectory(videos_));
  const std::string source = directory_ + "/../b-source.mov";
  const std::string copyB = videos_ + "/B.mov";
  const std::string stray = videos_ + "/STRAY.mov";
  ASSERT_TRUE(platform::fs::writeFile(source, "b"));
  ASSERT_TRUE(platform::fs::writeFile(stray, "s"));
  ASSERT_TRUE(LMRSharewellCache::makeMovieCopy(source, copyB));
  auto movie = [](const std::string& path) {
    return std::make_shared<LMRSharewellCacheModel>(nullptr, foundation::QMFileURLWithPath(path), nullptr, std::nullopt);
  };

  LMRSharewellCache::clearComposition();  // A starts
  EXPECT_TRUE(platform::fs::fileExists(copyB));
  ASSERT_FALSE(save({LMRSharewellCacheModel::text("A")}));  // A saves
  EXPECT_EQ(fileText(), R"([{"text":"A"}])");
  EXPECT_TRUE(platform::fs::fileExists(copyB));
  EXPECT_TRUE(platform::fs::fileExists(stray));
  ASSERT_FALSE(save({LMRSharewellCacheModel::text("B"), movie(copyB)}));  // B saves
  EXPECT_NE(fileText().find("B.mov"), std::string::npos);
  EXPECT_TRUE(platform::fs::fileExists(copyB));
  EXPECT_FALSE(platform::fs::fileExists(stray));

  platform::testing::DiagnosticLines diagnostics;
  const std::string gone = videos_ + "/GONE.mov";
  const std::string before = fileText();
  Ref<platform::Error> error = save({LMRSharewellCacheModel::text("C"), movie(gone)});
  const std::vector<std::string> lines = diagnostics.lines();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->code(), ENOENT);
  EXPECT_EQ(fileText(), before);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("GONE.mov"), std::string::npos);
}

/// Runs another share's clean-up and save the first time a movie copy named "NAMED.mov" gets its
/// name (by link or rename); whether it ran.
void otherShareAtNaming(platform::testing::FileFaults& faults, bool& ran) {
  const auto atNaming = [&ran](const platform::testing::FileCallInfo& call) {
    if (call.result != 0 || ran || platform::fs::lastPathComponent(call.target) != "NAMED.mov") return;
    ran = true;
    LMRSharewellCache::clearComposition();
    (void)save({LMRSharewellCacheModel::text("other")});
  };
  faults.watch(platform::FileCall::linkat, atNaming, /*after=*/true);
  faults.watch(platform::FileCall::renameat2, atNaming, /*after=*/true);
}

// A share's movie copy is held from before it has its name: another share's clean-up and save
// that run the moment it is named find it held and leave it whole, however the file system makes
// the copy, and the share's own save then names it.
TEST_F(SharewellCacheTest, AMovieCopyIsHeldFromBeforeItHasItsName) {
  const std::string source = directory_ + "/../named-source.mov";
  ASSERT_TRUE(platform::fs::writeFile(source, std::string(3 << 20, 'm')));
  const std::string copy = videos_ + "/NAMED.mov";
  struct Case {
    const char* route;
    bool noUnnamedFile;
    bool noLink;
  };
  for (const Case& c : {Case{"unnamed", false, false}, Case{"named", true, false}, Case{"unnamed, then named", false, true}}) {
    SCOPED_TRACE(c.route);
    (void)platform::fs::removeItem(directory_);
    ASSERT_TRUE(platform::fs::createDirectory(videos_));
    bool ran = false;
    Ref<platform::Error> error;
    bool made = false;
    {
      platform::testing::FileFaults faults;
      if (c.noUnnamedFile) {
        faults.addFailure({.kind = platform::FileCall::open, .errorNumber = EOPNOTSUPP, .andLater = true,
                           .when = [](const platform::testing::FileCallInfo& call) {
                             return (call.flags & O_TMPFILE) == O_TMPFILE;
                           }});
      }
      if (c.noLink) {
        faults.addFailure({.kind = platform::FileCall::linkat, .errorNumber = EPERM, .andLater = true,
                           .when = [](const platform::testing::FileCallInfo& call) {
                             return (call.flags & (AT_SYMLINK_FOLLOW | AT_EMPTY_PATH)) != 0;
                           }});
      }
      otherShareAtNaming(faults, ran);
      made = LMRSharewellCache::makeMovieCopy(source, copy, &error);
    }
    ASSERT_TRUE(made) << (error ? error->localizedDescription() : "");
    EXPECT_TRUE(ran);
    EXPECT_EQ(fileText(), R"([{"text":"other"}])");
    EXPECT_EQ(platform::fs::readFile(copy, {.maxBytes = 4 << 20}), platform::fs::readFile(source, {.maxBytes = 4 << 20}));
    EXPECT_EQ(*platform::fs::contentsOfDirectory(videos_), std::vector<std::string>{"NAMED.mov"});
    LMRSharewellCache::clearComposition();
    ASSERT_FALSE(save({LMRSharewellCacheModel::movie(foundation::QMFileURLWithPath(copy))}));
    EXPECT_TRUE(platform::fs::fileExists(copy));
  }
}

// A copy that waits for the Videos directory (another process's clean-up has it) keeps no other
// thread of the share waiting: a clean-up run meanwhile finds the directory busy and returns, and
// the copy is made once the directory is let go.
TEST_F(SharewellCacheTest, ACopyWaitingForTheDirectoryKeepsNoOtherThreadWaiting) {
  ASSERT_TRUE(platform::fs::createDirectory(videos_));
  const std::string source = directory_ + "/../waiting-source.mov";
  ASSERT_TRUE(platform::fs::writeFile(source, "w"));
  const std::string copy = videos_ + "/WAITING.mov";
  std::optional<platform::fs::ScopedExclusiveLock> otherCleanUp = platform::fs::ScopedExclusiveLock::take(videos_, false);
  ASSERT_TRUE(otherCleanUp);
  bool made = false;
  std::optional<std::thread> copying;
  {
    platform::testing::FileFaults faults;  // counts the copy's lock call
    copying.emplace([&] { made = LMRSharewellCache::makeMovieCopy(source, copy); });
    while (faults.count(platform::FileCall::flock) == 0) std::this_thread::yield();
  }
  // With the copy's thread in its wait for the lock, a clean-up of this process returns.
  LMRSharewellCache::clearComposition();
  otherCleanUp.reset();
  copying->join();
  EXPECT_TRUE(made);
  EXPECT_TRUE(platform::fs::fileExists(copy));
  EXPECT_FALSE(save({LMRSharewellCacheModel::movie(foundation::QMFileURLWithPath(copy))}));  // lets the hold go
}

/// The descriptors this process has open.
size_t openDescriptors() {
  return platform::fs::contentsOfDirectory("/proc/self/fd").value_or(std::vector<std::string>{}).size();
}

// A share of many movies holds one descriptor for all its copies, and none once they are saved:
// in a child whose descriptor limit is a few above what it has open, a hundred copies are made
// and saved, each one kept.
TEST_F(SharewellCacheTest, ManyMovieCopiesShareOneDescriptorReleasedAtTheSave) {
  ASSERT_TRUE(platform::fs::createDirectory(videos_));
  const std::string source = directory_ + "/../many-source.mov";
  ASSERT_TRUE(platform::fs::writeFile(source, std::string(4096, 'm')));
  constexpr int kMovies = 100;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    const size_t before = openDescriptors();
    const rlimit limit{before + 8, before + 8};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) ::_exit(10);
    LMRSharewellEntries entries;
    for (int i = 0; i < kMovies; ++i) {
      const std::string copy = videos_ + "/" + std::to_string(i) + ".mov";
      if (!LMRSharewellCache::makeMovieCopy(source, copy)) ::_exit(11);
      entries.push_back(LMRSharewellCacheModel::movie(foundation::QMFileURLWithPath(copy)));
    }
    if (openDescriptors() > before + 1) ::_exit(12);
    bool saved = false;
    LMRSharewellCache::saveComposition(entries, [&](const Ref<platform::Error>& error) { saved = !error; });
    if (!saved) ::_exit(13);
    if (openDescriptors() != before) ::_exit(14);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no limit, 11: a copy failed, 12: copies hold descriptors, "
                                       "13: the save failed, 14: the save kept a descriptor";
  EXPECT_EQ(platform::fs::contentsOfDirectory(videos_).value_or(std::vector<std::string>{}).size(),
            static_cast<size_t>(kMovies));
  EXPECT_EQ(LMRSharewellCache::countCompositionEntries(file_).value_or(0), static_cast<size_t>(kMovies));
}

// A lock that cannot be taken stops its step with one line naming the folder: the clean-up removes
// nothing, the save leaves the composition in place and reports an error, and no movie copy is made
// unheld.
TEST_F(SharewellCacheTest, ALockRefusedStopsItsStepWithOneLine) {
  ASSERT_TRUE(platform::fs::createDirectory(videos_));
  const std::string stray = videos_ + "/STRAY.mov";
  ASSERT_TRUE(platform::fs::writeFile(stray, "s"));
  ASSERT_FALSE(save({LMRSharewellCacheModel::text("before")}));
  ASSERT_TRUE(platform::fs::writeFile(stray, "s"));
  const std::string source = directory_ + "/../refused-source.mov";
  ASSERT_TRUE(platform::fs::writeFile(source, "m"));
  std::vector<std::string> lines;
  size_t afterClear = 0, afterSave = 0;
  Ref<platform::Error> saveError, copyError;
  bool copied = false;
  {
    platform::testing::DiagnosticLines diagnostics;
    platform::testing::FileFaults faults;  // every flock refused, as a file system without locks does
    faults.failNthCall(1, ENOLCK, platform::FileCall::flock, /*andLater=*/true);
    LMRSharewellCache::clearComposition();
    afterClear = diagnostics.lines().size();
    saveError = save({LMRSharewellCacheModel::text("after")});
    afterSave = diagnostics.lines().size();
    copied = LMRSharewellCache::makeMovieCopy(source, videos_ + "/NEW.mov", &copyError);
    lines = diagnostics.lines();
  }

  EXPECT_TRUE(platform::fs::fileExists(stray));
  ASSERT_EQ(afterClear, 1u);
  EXPECT_NE(lines[0].find(directory_), std::string::npos) << lines[0];
  ASSERT_TRUE(saveError);
  EXPECT_NE(saveError->localizedDescription().find(directory_), std::string::npos);
  EXPECT_EQ(afterSave, 1u) << "the save's error is its caller's to tell";
  EXPECT_EQ(fileText(), R"([{"text":"before"}])");
  EXPECT_FALSE(copied);
  ASSERT_TRUE(copyError);
  EXPECT_NE(copyError->localizedDescription().find(videos_), std::string::npos);
  EXPECT_FALSE(platform::fs::fileExists(videos_ + "/NEW.mov"));
}

TEST_F(SharewellCacheTest, OrphanedCopiesAreRemovedOnlyOnceTheNewCompositionIsInPlace) {
  // A reader must never find the file in place naming a copy that is gone: the old composition
  // names OLD.mov until the new one replaces it, and only then may OLD.mov go.
  ASSERT_TRUE(platform::fs::createDirectory(videos_));
  const std::string oldCopy = videos_ + "/OLD.mov";
  const std::string newCopy = videos_ + "/NEW.mov";
  ASSERT_TRUE(platform::fs::writeFile(oldCopy, "o"));
  auto movie = [](const std::string& path) {
    return std::make_shared<LMRSharewellCacheModel>(nullptr, foundation::QMFileURLWithPath(path), nullptr, std::nullopt);
  };
  ASSERT_FALSE(save({movie(oldCopy)}));
  const std::string before = fileText();
  ASSERT_TRUE(platform::fs::writeFile(newCopy, "n"));  // the copy this run made

  // For every file removed, what the composition file held at that moment.
  std::vector<std::pair<std::string, std::string>> removals;  // (path, composition then)
  {
    platform::testing::FileFaults faults;
    faults.watch(platform::FileCall::unlinkat, [&](const platform::testing::FileCallInfo& call) {
      removals.emplace_back(call.path, platform::fs::readFile(file_, {.maxBytes = 1 << 30}).value_or("<none>"));
    });
    ASSERT_FALSE(save({movie(newCopy)}));
  }
  const std::string after = fileText();
  ASSERT_NE(after, before);

  EXPECT_FALSE(platform::fs::fileExists(oldCopy));
  EXPECT_TRUE(platform::fs::fileExists(newCopy));
  bool sawOld = false;
  for (const auto& [path, compositionThen] : removals) {
    if (path != oldCopy) continue;
    sawOld = true;
    EXPECT_EQ(compositionThen, after) << "OLD.mov was removed while the old composition still named it";
  }
  EXPECT_TRUE(sawOld);
}

// A save over a composition naming one movie copy, of one naming another: each failed step of the
// save, and a power cut at each step, leaves the old composition or the new one, whole, with every
// movie copy it names; a failed save reports its error once; once the save reported success, the
// new composition survives a power cut.
platform::testing::StoreWrite compositionSave(const std::string& directory, const std::string& file,
                                              const std::string& videos) {
  platform::testing::StoreWrite s;
  s.folder = directory;
  const std::string oldCopy = videos + "/OLD.mov", newCopy = videos + "/NEW.mov";
  auto movie = [](const std::string& path) {
    return std::make_shared<LMRSharewellCacheModel>(nullptr, foundation::QMFileURLWithPath(path), nullptr, std::nullopt);
  };
  s.prepare = [=] {
    (void)platform::fs::removeItem(directory);
    ASSERT_TRUE(platform::fs::createDirectory(videos));
    ASSERT_TRUE(platform::fs::writeFile(oldCopy, "old movie"));
    ASSERT_FALSE(save({LMRSharewellCacheModel::text("previous"), movie(oldCopy)}));
    ASSERT_TRUE(platform::fs::writeFile(newCopy, "new movie"));  // the run's copy, made before the save
  };
  s.write = [=] {
    return !save({LMRSharewellCacheModel::text(std::string(20000, 't')), movie(newCopy), LMRSharewellCacheModel::text("x")});
  };
  s.readBack = [file]() -> std::string {
    const auto bytes = platform::fs::readFile(file, {.maxBytes = 1 << 30});
    if (!bytes) return "no composition";
    const auto entries = LMRSharewellCache::readComposition(*bytes);
    if (!entries) return "unreadable composition";
    std::string texts;
    for (const auto& entry : *entries) {
      if (entry->videoUrl() && !platform::fs::fileExists(entry->videoUrl()->path())) {
        return "a named movie copy is gone";
      }
      if (entry->text()) texts += entry->text()->substr(0, 8) + ";";
    }
    return texts;
  };
  s.oldValue = "previous;";
  s.newValue = "tttttttt;x;";
  return s;
}

TEST_F(SharewellCacheTest, NthCallFailedInASaveLeavesTheOldOrNewComposition) {
  platform::testing::expectNthCallSweep(compositionSave(directory_, file_, videos_));
}

TEST_F(SharewellCacheTest, PowerLossDuringASaveLeavesTheOldOrNewComposition) {
  platform::testing::expectPowerLossAtEveryCall(compositionSave(directory_, file_, videos_), directory_);
}

}  // namespace

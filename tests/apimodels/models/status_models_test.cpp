/*
 * Checks how WXStatusCreationType is derived from a status response, and how it and WXStatus
 * compare, copy and come through keyed archiving. JSON passes through response() into a
 * QMAPIStatusResponse and from there into a creation type. Archive tests take one of two paths:
 * roundTrip() encodes a real object and decodes it again, while rawArchive() writes chosen keys
 * under a model's class name, so the decoder can be given partial or mistyped content.
 * WXStatus::registerForCoding() runs before decoding on both paths: roundTrip() calls it itself,
 * and the raw-archive tests call it in their own bodies.
 */
#include "apimodels/models/status_models.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "apimodels/generated/api_types.h"
#include "apimodels/models/raw_archive.h"
#include "platform/archiving/keyed_archiver.h"
#include "platform/formats/json.h"
#include "platform/formats/property_list.h"

namespace {

using platform::Ref;

platform::Ref<QMAPIStatusResponse> response(const std::string& json) {
  auto value = QMAPIStatusResponse::valueWithJSONDictionary(platform::JSONSerialization::JSONObjectWithData(json));
  // ASSERT_TRUE returns without a value and so works only in void functions. A null value is
  // therefore recorded as a failure, with the JSON as its message, and still handed to the caller.
  EXPECT_TRUE(value) << json;
  return value;
}

// Encodes `object` as the root and decodes it as `className`, which has to name the same class as
// T or the final cast has nothing to match. A null result stands for a failed archive as well as a
// failed decode, so callers assert on it before using it.
template <class T>
Ref<T> roundTrip(const platform::Id& object, const std::string& className) {
  WXStatus::registerForCoding();
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(object);
  if (!data) return nullptr;
  return platform::cast<T>(platform::KeyedUnarchiver::unarchivedObjectOfClass(className, *data));
}

// The marker keeps a nil string apart from an empty one, which matters where a test expects "" and
// must not accept nil.
std::string utf8Of(const Ref<platform::String>& s) { return s ? s->utf8() : "<nil>"; }

TEST(WXStatusCreationType, FromStatusResponseStyle) {
  struct Case {
    const char* json;
    uint64_t subtype;
    std::optional<std::array<const char*, 3>> music;  // title, artist, cluster id
  };
  // The style is matched exactly: "music" gives 2, while "Music" falls back to 0 like an unknown
  // or missing style. A music style without response info still gets a data model, with empty
  // strings rather than nil in its three fields.
  const Case cases[] = {
      {R"({"status_style":"default"})", 0, std::nullopt},
      {R"({"status_style":"location"})", 1, std::nullopt},
      {R"({"status_style":"quiet_mode"})", 3, std::nullopt},
      {R"({"status_style":"Music"})", 0, std::nullopt},
      {R"({"status_style":"something_new"})", 0, std::nullopt},
      {R"({"emoji":"x"})", 0, std::nullopt},
      {R"({"status_style":"music"})", 2, std::array<const char*, 3>{"", "", ""}},
      {R"({"status_style":"music","style_response_info":{}})", 2, std::array<const char*, 3>{"", "", ""}},
      {R"({"status_style":"music","style_response_info":{"music_response_info":
           {"music_title":"Song","display_artist":"Band","audio_cluster_id":"77"}}})",
       2, std::array<const char*, 3>{"Song", "Band", "77"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // The temporary Ref from response() lives until the end of this full expression, so the raw
    // pointer stays valid for the whole call.
    auto type = WXStatusCreationType::newFromStatusResponseStatus(response(c.json).get());
    ASSERT_TRUE(type);
    EXPECT_EQ(type->subtype(), c.subtype);
    // Creation info stays nil even for the music style; a response fills only the data model.
    EXPECT_FALSE(type->music_createInfo());
    if (!c.music) {
      EXPECT_FALSE(type->music_dataModel());
      continue;
    }
    ASSERT_TRUE(type->music_dataModel());
    EXPECT_EQ(utf8Of(type->music_dataModel()->musicTitle()), (*c.music)[0]);
    EXPECT_EQ(utf8Of(type->music_dataModel()->displayArtist()), (*c.music)[1]);
    EXPECT_EQ(utf8Of(type->music_dataModel()->audioClusterId()), (*c.music)[2]);
  }
  // A null response is accepted and gives the same subtype 0 as an unknown style.
  EXPECT_EQ(WXStatusCreationType::newFromStatusResponseStatus(nullptr)->subtype(), 0u);
}

TEST(WXStatusCreationType, EqualityIsFieldWiseAndCopyIsTheReceiver) {
  auto music = WXMusicStatusDataModel::make(platform::str("a"), platform::str("b"), platform::str("c"));
  auto a = WXStatusCreationType::make(2, nullptr, music);
  // This uses a second model with equal strings instead of reusing `music`, so the equality below
  // can't be explained by both sides sharing one pointer.
  auto b = WXStatusCreationType::make(2, nullptr, WXMusicStatusDataModel::make(platform::str("a"), platform::str("b"),
                                                                               platform::str("c")));
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  // Only the third string differs, nil against "c", which shows that equality reaches into the
  // nested model and tells nil from a value.
  EXPECT_FALSE(a->isEqual(*WXStatusCreationType::make(2, nullptr, WXMusicStatusDataModel::make(
                                                                       platform::str("a"), platform::str("b"), nullptr))));
  EXPECT_FALSE(WXStatusCreationType::make(1)->isEqual(*WXStatusCreationType::make(3)));
  // Pointer comparison: copy() has to hand back the same object, not merely an equal one.
  EXPECT_EQ(a->copy().get(), a.get());
}

TEST(WXStatusCreationType, ArchiveRoundTripsEverySubtype) {
  for (uint64_t subtype : {0u, 1u, 2u, 3u}) {
    // The music model is passed with every subtype, not just 2, so the round trip also covers the
    // other subtypes when a model is supplied.
    auto type = WXStatusCreationType::make(
        subtype, nullptr, WXMusicStatusDataModel::make(platform::str("t"), platform::str("d"), platform::str("id")));
    auto back = roundTrip<WXStatusCreationType>(type, "WXStatusCreationType");
    ASSERT_TRUE(back) << subtype;
    EXPECT_TRUE(back->isEqual(*type)) << subtype;
  }
}

// What decoding makes of the creation-type archives a store may hold.
TEST(WXStatusCreationType, DecodingStoredArchives) {
  WXStatus::registerForCoding();
  struct Case {
    const char* name;
    std::function<void(platform::Coder&)> body;
    std::optional<uint64_t> subtype;  // nullopt: decodes to nil
    bool coderError;
    const char* debugDescription;
  };
  auto music = WXMusicStatusDataModel::make(platform::str("t"), platform::str("d"), platform::str("id"));
  // Two kinds of failure are kept apart here. A known subtype whose music model is missing or of
  // the wrong class decodes to nil quietly, while an unrecognised or absent subtype also sets an
  // error on the coder. Subtype names are case-sensitive, so "subtype_default" counts as
  // unrecognised.
  const Case cases[] = {
      {"location", [](platform::Coder& c) { c.encodeObject(platform::str("SUBTYPE_LOCATION"), "CODED_SUBTYPE"); }, 1,
       false, nullptr},
      {"music without its data model",
       [](platform::Coder& c) { c.encodeObject(platform::str("SUBTYPE_MUSIC"), "CODED_SUBTYPE"); }, std::nullopt, false,
       nullptr},
      {"music with a data model of another class",
       [](platform::Coder& c) {
         c.encodeObject(platform::str("SUBTYPE_MUSIC"), "CODED_SUBTYPE");
         c.encodeObject(platform::str("not a model"), "MUSIC_DATA_MODEL");
       },
       std::nullopt, false, nullptr},
      {"music with its data model",
       [music](platform::Coder& c) {
         c.encodeObject(platform::str("SUBTYPE_MUSIC"), "CODED_SUBTYPE");
         c.encodeObject(music, "MUSIC_DATA_MODEL");
       },
       2, false, nullptr},
      {"unknown subtype", [](platform::Coder& c) { c.encodeObject(platform::str("SUBTYPE_PARTY"), "CODED_SUBTYPE"); },
       std::nullopt, true, "*** [WXStatusCreationType initWithCoder:]: Invalid subtype provided: SUBTYPE_PARTY"},
      {"lower-case subtype",
       [](platform::Coder& c) { c.encodeObject(platform::str("subtype_default"), "CODED_SUBTYPE"); }, std::nullopt,
       true, "*** [WXStatusCreationType initWithCoder:]: Invalid subtype provided: subtype_default"},
      {"no subtype", [](platform::Coder&) {}, std::nullopt, true,
       "*** [WXStatusCreationType initWithCoder:]: Invalid subtype provided: (null)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto data = rawArchive("WXStatusCreationType", c.body);
    ASSERT_TRUE(data);
    // The unarchiver is driven directly rather than through unarchivedObjectOfClass(), because its
    // error() has to be read after the decode.
    platform::KeyedUnarchiver unarchiver(*data);
    auto type = platform::cast<WXStatusCreationType>(unarchiver.decodeObjectOfClasses({"WXStatusCreationType"}, "root"));
    if (c.subtype) {
      ASSERT_TRUE(type);
      EXPECT_EQ(type->subtype(), *c.subtype);
    } else {
      EXPECT_FALSE(type);
    }
    if (!c.coderError) {
      // Checked for the nil results too: music without a usable model must not leave an error
      // behind.
      EXPECT_FALSE(unarchiver.error());
      continue;
    }
    ASSERT_TRUE(unarchiver.error());
    EXPECT_EQ(unarchiver.error()->domain(), "NSCocoaErrorDomain");
    EXPECT_EQ(unarchiver.error()->code(), 4864);
    // The message repeats the offending subtype, and a missing one is printed as "(null)".
    EXPECT_EQ(utf8Of(platform::cast<platform::String>(unarchiver.error()->userInfo()->objectForKey("NSDebugDescription"))),
              c.debugDescription);
  }
}

// Everything but the indicator is fixed, so two calls with different arguments give statuses that
// differ in that one flag; the last test relies on this.
Ref<WXStatus> sampleStatus(bool indicator) {
  return WXStatus::make(platform::str("🌙"), platform::str("away"), platform::Date::withTimeIntervalSince1970(1700003600),
                        platform::Date::withTimeIntervalSince1970(1700000000), platform::str("note"),
                        platform::str("42"), platform::num(7), platform::str("s1"), platform::str("d1"),
                        WXStatusCreationType::make(3), indicator);
}

TEST(WXStatus, ArchiveRoundTripAndKeys) {
  auto status = sampleStatus(true);
  auto back = roundTrip<WXStatus>(status, "WXStatus");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->isEqual(*status));
  EXPECT_TRUE(back->showNotificationIndicator());
  EXPECT_EQ(back->statusCreationType()->subtype(), 3u);

  // The stored keys are the declared type and the field name written together.
  auto data = platform::KeyedArchiver::archivedDataWithRootObject(status);
  // A keyed archive is itself a property list. Its "$objects" array holds the encoded objects side
  // by side, with nested ones as separate entries rather than inside their owner.
  auto plist = platform::cast<platform::Dictionary>(platform::PropertyListSerialization::propertyListWithData(*data));
  ASSERT_TRUE(plist);
  auto objects = platform::cast<platform::Array>(plist->objectForKey("$objects"));
  ASSERT_TRUE(objects);
  std::set<std::string> keys;
  // Keys from every dictionary entry land in one set, so CODED_SUBTYPE, written by the nested
  // creation type, is found next to the status's own keys. Entries that are not dictionaries, such
  // as plain strings, are skipped.
  for (const auto& object : objects->objects()) {
    if (auto entry = platform::cast<platform::Dictionary>(object)) {
      entry->enumerateKeysAndObjects([&](const platform::Id& key, const platform::Id&, bool&) {
        keys.insert(platform::cast<platform::String>(key)->utf8());
      });
    }
  }
  for (const char* key : {"NSString*emoji", "NSString*text", "NSDate*expiration", "NSDate*createdAt", "NSString*type",
                          "NSString*authorPk", "NSNumber*key", "NSString*pk", "NSString*dedupeId",
                          "WXStatusCreationType*statusCreationType", "BOOLshowNotificationIndicator",
                          "CODED_SUBTYPE"}) {
    // Only presence is checked, so the archiver's own bookkeeping keys in the set do no harm.
    EXPECT_TRUE(keys.count(key)) << key;
  }
}

TEST(WXStatus, DecodingTakesWhatTheArchiveHolds) {
  // No indicator entry: off. A value of another class than its key's: absent, the rest kept.
  auto data = rawArchive("WXStatus", [](platform::Coder& c) {
    c.encodeObject(platform::str("🌙"), "NSString*emoji");
    // A string under a date key, then a number under a string key: both must read back as nil,
    // while the emoji and the number key beside them survive.
    c.encodeObject(platform::str("yesterday"), "NSDate*createdAt");
    c.encodeObject(platform::num(5), "NSString*pk");
    c.encodeObject(platform::num(9), "NSNumber*key");
  });
  WXStatus::registerForCoding();
  auto status = platform::cast<WXStatus>(platform::KeyedUnarchiver::unarchivedObjectOfClass("WXStatus", *data));
  ASSERT_TRUE(status);
  EXPECT_FALSE(status->showNotificationIndicator());
  EXPECT_EQ(utf8Of(status->emoji()), "🌙");
  EXPECT_FALSE(status->createdAt());
  EXPECT_FALSE(status->pk());
  ASSERT_TRUE(status->key());
  EXPECT_EQ(status->key()->integerValue(), 9);
  EXPECT_FALSE(status->statusCreationType());

  // A music creation type without its model leaves the status's field nil.
  auto withMusic = rawArchive("WXStatus", [](platform::Coder& c) {
    // Nesting a RawArchive makes the inner object carry the class name WXStatusCreationType, so
    // the status decoder runs that class's decoding on it and gets nil.
    c.encodeObject(std::make_shared<RawArchive>("WXStatusCreationType",
                                                [](platform::Coder& inner) {
                                                  inner.encodeObject(platform::str("SUBTYPE_MUSIC"), "CODED_SUBTYPE");
                                                }),
                   "WXStatusCreationType*statusCreationType");
    c.encodeBool(true, "BOOLshowNotificationIndicator");
  });
  auto musical = platform::cast<WXStatus>(platform::KeyedUnarchiver::unarchivedObjectOfClass("WXStatus", *withMusic));
  ASSERT_TRUE(musical);
  // The flag still reads true, so the nil creation type did not abort decoding of the whole
  // status.
  EXPECT_TRUE(musical->showNotificationIndicator());
  EXPECT_FALSE(musical->statusCreationType());
}

TEST(WXStatus, InitialiserCopiesItsArguments) {
  auto text = std::make_shared<platform::MutableString>("away");
  auto status = WXStatus::make(nullptr, text, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
  // Changing the string after construction exposes a shared reference: had the status kept the
  // caller's object, its text would now read "away!".
  text->append("!");
  EXPECT_EQ(status->text()->utf8(), "away");
  EXPECT_TRUE(status->isEqual(*WXStatus::make(nullptr, platform::str("away"), nullptr, nullptr, nullptr, nullptr,
                                              nullptr, nullptr, nullptr, nullptr, false)));
  EXPECT_FALSE(sampleStatus(true)->isEqual(*sampleStatus(false)));
}

}  // namespace

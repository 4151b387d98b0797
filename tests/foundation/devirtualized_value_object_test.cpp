/*
 * Exercises a base class that takes its behaviour from a table of fields: initialiser and getter
 * names, equality, hash, description, access by key, and archiving. Each sample class keeps plain
 * members, lists them in a static table, and hands that table to the base through fieldTable().
 * The early tests query the tables alone, and the later ones work on objects. Flags in the table
 * change the outcome, since a nullable field may be missing from an archive and a skipped one
 * takes no part at all. Classes must be registered for coding before they are archived and read
 * back.
 */
#include "foundation/devirtualized_value_object.h"

#include <gtest/gtest.h>

#include "foundation/assert_manager.h"
#include "platform/archiving/keyed_archiver.h"

namespace foundation {
namespace {

using platform::Ref;
using platform::String;
using platform::str;

// Fields `message`, `parameters` (may be nil), `isQuickReport`, a double and a skipped counter.
class Report final : public QMDevirtualizedValueObject {
 public:
  Ref<String> message;
  Ref<platform::Dictionary> parameters;
  bool isQuickReport = false;
  double weight = 0;
  int64_t scratch = 0;

  // Sets every field it was given and calls finishInit() last, when the values are in place.
  // `scratch` keeps its 0 and is set by tests directly.
  static Ref<Report> make(Ref<String> m, Ref<platform::Dictionary> p, bool quick, double w = 0) {
    auto r = std::make_shared<Report>();
    r->message = std::move(m);
    r->parameters = std::move(p);
    r->isQuickReport = quick;
    r->weight = w;
    r->finishInit();
    return r;
  }
  static const FieldTable& internal_classInfo() {
    // Built once, on the first call, and shared from then on. The order of entries matters: it
    // sets the order of the initialiser's parts and of the description, and tests index the fields
    // by position.
    static const auto table = FieldTable::of<Report>({
        field("message", &Report::message),
        field("parameters", &Report::parameters).withFlags(FieldDescriptor::kNullable),
        field("isQuickReport", &Report::isQuickReport),
        field("weight", &Report::weight),
        field("scratch", &Report::scratch).withFlags(FieldDescriptor::kSkipped),
    });
    return table;
  }
  const FieldTable& fieldTable() const override { return classInfo<Report>(); }
  std::string className() const override { return "Report"; }
};

// Two classes with identical storage.
template <int N>
class Twin final : public QMDevirtualizedValueObject {
 public:
  // N appears nowhere in the body. It only makes Twin<1> and Twin<2> separate types with the same
  // field, layout and class name.
  int64_t value = 0;
  static const FieldTable& internal_classInfo() {
    static const auto table = FieldTable::of<Twin>({field("value", &Twin::value)});
    return table;
  }
  const FieldTable& fieldTable() const override { return classInfo<Twin>(); }
  std::string className() const override { return "Twin"; }
};

// Covers a field that holds a whole struct instead of a number or an object.
class Framed final : public QMDevirtualizedValueObject {
 public:
  platform::Point origin;
  static const FieldTable& internal_classInfo() {
    static const auto table = FieldTable::of<Framed>({field("origin", &Framed::origin)});
    return table;
  }
  const FieldTable& fieldTable() const override { return classInfo<Framed>(); }
  std::string className() const override { return "Framed"; }
};

TEST(DevirtualizedValueObject, TypeCodesAndSizes) {
  const auto& fields = Report::internal_classInfo().fields();
  EXPECT_EQ(fields[0].typeCode(), 1);
  // Same object kind as field 0, whose code is 1; the nullable flag adds 0x20, giving 0x21.
  EXPECT_EQ(fields[1].typeCode(), 0x21);
  EXPECT_TRUE(fields[1].isNullable());
  EXPECT_EQ(fields[2].typeCode(), 3);
  EXPECT_EQ(fields[2].size(), 1u);
  EXPECT_EQ(fields[3].typeCode(), 15);
  EXPECT_TRUE(fields[4].isSkipped());
  EXPECT_EQ(Framed::internal_classInfo().fields()[0].typeCode(), 17);
  EXPECT_EQ(Framed::internal_classInfo().fields()[0].size(), 16u);
  // The cache answers the class's own record.
  EXPECT_EQ(&QMDevirtualizedValueObject::classInfo<Report>(), &Report::internal_classInfo());
}

TEST(DevirtualizedValueObject, InitialiserAndGetterNames) {
  const FieldTable& t = Report::internal_classInfo();
  // The first name is capitalised after "initWith", the others stay as written, and each ends in a
  // colon. `scratch` is skipped, so it adds no part.
  EXPECT_EQ(QMDevirtualizedValueObject::initializerSelector(t), "initWithMessage:parameters:isQuickReport:weight:");
  // An initialiser must match in full: too few parts, a lower-case "message" or a missing last
  // colon is refused.
  struct Case {
    const char* selector;
    bool resolved;
  } cases[] = {
      {"initWithMessage:parameters:isQuickReport:weight:", true},
      {"initWithMessage:", false},
      {"initWithmessage:parameters:isQuickReport:weight:", false},
      {"initWithMessage:parameters:isQuickReport:weight", false},
      {"message", true},
      {"isQuickReport", true},
      {"scratch", false},  // skipped fields get no getter
      {"unknown", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(QMDevirtualizedValueObject::resolveInstanceMethod(t, c.selector), c.resolved) << c.selector;
  }
  // The same rule on a class from outside this test: its three-part initialiser resolves, a
  // shortened one does not.
  const FieldTable& assertInfo = QMAssertInfo::internal_classInfo();
  EXPECT_TRUE(QMDevirtualizedValueObject::resolveInstanceMethod(assertInfo, "initWithMessage:parameters:isQuickReport:"));
  EXPECT_FALSE(QMDevirtualizedValueObject::resolveInstanceMethod(assertInfo, "initWithMessage:"));
}

TEST(DevirtualizedValueObject, EqualityAndHash) {
  // 0.1 + 0.2 is 0.30000000000000004 as a double, not 0.3, so equality has to tolerate rounding.
  // Equal objects must also hash alike, so the hash cannot depend on the exact bits of the double.
  auto a = Report::make(str("boom"), nullptr, true, 0.1 + 0.2);
  auto b = Report::make(str("boom"), nullptr, true, 0.3);
  b->scratch = 42;  // skipped: no part in equality or hash
  EXPECT_TRUE(a->isEqual(*b));
  EXPECT_EQ(a->hash(), b->hash());
  EXPECT_FALSE(a->isEqual(*Report::make(str("boom"), nullptr, false, 0.3)));
  EXPECT_FALSE(a->isEqual(*Report::make(str("bang"), nullptr, true, 0.3)));

  Twin<1> one;
  Twin<2> two;
  one.value = two.value = 7;
  // The values match, so only the class can tell them apart; both directions are tried because
  // equality must be symmetric.
  EXPECT_FALSE(one.isEqual(two));
  EXPECT_FALSE(two.isEqual(one));
}

TEST(DevirtualizedValueObject, DescriptionListsFields) {
  auto r = Report::make(str("boom"), nullptr, true, 2.5);
  const std::string d = r->description();
  // rfind with position 0 tests for a prefix. The address changes from run to run, so the text
  // before and after it is checked separately.
  EXPECT_EQ(d.rfind("<Report: 0x", 0), 0u) << d;
  EXPECT_NE(d.find("; message: boom, parameters: (null), isQuickReport: 1, weight: 2.500000>"), std::string::npos) << d;
}

TEST(DevirtualizedValueObject, KeyValueAccessCopiesObjects) {
  auto r = Report::make(str("boom"), nullptr, false);
  auto mutableText = std::make_shared<platform::MutableString>("draft");
  ASSERT_TRUE(r->setValueForKey(mutableText, "message"));
  // Changing the text after it was set must not reach the report, which is why "draft" is expected
  // and not "drafted".
  mutableText->append("ed");
  EXPECT_EQ(platform::describe(r->valueForKey("message")), "draft");
  ASSERT_TRUE(r->setValueForKey(platform::boolean(true), "isQuickReport"));
  EXPECT_TRUE(r->isQuickReport);
  // Text without a number is accepted and reads as 0, whereas an unknown key makes the call return
  // false.
  ASSERT_TRUE(r->setValueForKey(str("not a number"), "weight"));
  EXPECT_EQ(r->weight, 0);
  EXPECT_FALSE(r->setValueForKey(str("x"), "unknown"));
  EXPECT_EQ(r->valueForKey("unknown"), nullptr);
  // A skipped field answers null just like an unknown key.
  EXPECT_EQ(r->valueForKey("scratch"), nullptr);
}

TEST(DevirtualizedValueObject, Coding) {
  // The registered names match each className() and the list of allowed classes given to the
  // unarchiver below.
  QMDevirtualizedValueObject::registerForCoding<Report>("Report");
  QMDevirtualizedValueObject::registerForCoding<Framed>("Framed");
  auto roundTrip = [](const platform::Id& object) {
    auto data = platform::KeyedArchiver::archivedDataWithRootObject(object);
    EXPECT_NE(data, nullptr);
    return platform::KeyedUnarchiver::unarchivedObjectOfClasses({"Report", "Framed"}, *data);
  };
  auto full = Report::make(str("boom"), nullptr, true, 1.5);
  full->scratch = 9;
  // The cast gives null both for a failed decode and for an object of another class, so one
  // assertion covers both.
  auto back = std::dynamic_pointer_cast<Report>(roundTrip(full));
  ASSERT_NE(back, nullptr);
  EXPECT_TRUE(back->isEqual(*full));
  EXPECT_EQ(back->parameters, nullptr);  // nullable: missing decodes as nil
  EXPECT_EQ(back->scratch, 0);           // skipped: not coded

  // A missing non-nullable object makes the whole decode fail.
  EXPECT_EQ(roundTrip(Report::make(nullptr, nullptr, true)), nullptr);

  auto framed = std::make_shared<Framed>();
  // Both coordinates are exact in binary, so comparing them exactly after the round trip is fair.
  framed->origin = {1.5, -2};
  auto framedBack = std::dynamic_pointer_cast<Framed>(roundTrip(framed));
  ASSERT_NE(framedBack, nullptr);
  EXPECT_EQ(framedBack->origin, framed->origin);
}

}  // namespace
}  // namespace foundation

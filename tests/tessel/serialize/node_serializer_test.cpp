// The byte format: exact bytes written, round trips, version 3, the reader's special cases,
// archive-blob reachability and the persistence file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include "blob_bytes.h"
#include "platform/files/file_ops.h"
#include "platform/files/file_system.h"
#include "platform/objects/uuid.h"
#include "tessel/serialize/node_serializer.h"
#include "tests/platform/files/file_faults.h"
#include "tests/platform/files/scratch_directory.h"
#include "tests/platform/files/store_faults.h"

namespace tessel::serialize {
namespace {

using testing::Bytes;

// Keeps the value of a string field.
class RecordingString final : public Field::Visitor {
 public:
  std::string text;
  std::vector<std::string> texts;
  void visitString(std::string_view, std::string_view value) override { text = value; }
  void visitNull(std::string_view) override {}
  void visitBool(std::string_view, bool) override {}
  void visitInt(std::string_view, int32_t) override {}
  void visitInt64(std::string_view, int64_t) override {}
  void visitDouble(std::string_view, double) override {}
  void visitNodeKey(std::string_view, const NodeKey&) override {}
  void visitBoolVector(std::string_view, const std::vector<bool>&) override {}
  void visitIntVector(std::string_view, const std::vector<int32_t>&) override {}
  void visitInt64Vector(std::string_view, const std::vector<int64_t>&) override {}
  void visitDoubleVector(std::string_view, const std::vector<double>&) override {}
  void visitStringVector(std::string_view, const std::vector<std::string>& value) override { texts = value; }
  void visitNodeKeyVector(std::string_view, const std::vector<NodeKey>&) override {}
  void visitEmptyVector(std::string_view) override {}
};

std::vector<std::string> sortedEntries(const std::string& dir) {
  std::vector<std::string> names = platform::fs::contentsOfDirectory(dir).value_or(std::vector<std::string>{});
  std::sort(names.begin(), names.end());
  return names;
}

NodePtr node(std::string_view keyText, std::vector<FieldPtr> fields) {
  Node::Builder builder(emptyNodeKind(), keyText);
  for (FieldPtr& field : fields) builder.setField(std::move(field));
  return builder.build();
}

// A blob of one version-4 node with the given id and the bytes of its field records.
std::string oneNodeBlob(uint32_t version, uint64_t id, uint64_t fieldCount, const Bytes& fields) {
  Bytes b;
  b.u32(version).u64(id).u64(1);
  if (version == 4) b.u64(id);
  b.u64(fieldCount).raw(fields.bytes());
  return b.bytes();
}

TEST(NodeSerializer, WritesTheExactLayout) {
  const NodePtr n = node("k", {makeNullField("z"), makeInt64Field("a", -2), makeStringField("s", "hi"),
                               makeNodeKeyField("r", NodeKey{0, 0x0102030405060708ULL}),
                               makeBoolVectorField("B", {true, false}), makeIntVectorField("I", {7}),
                               makeEmptyVectorField("E"), makeDoubleField("d", 0.5), makeBoolField("b", true)});
  NodeStore store;
  store.put(n);
  const std::string blob = writeArchiveBlob(store, n->key());

  Bytes expected;
  expected.u32(4).u64(n->id()).u64(1).u64(n->id()).u64(9);
  expected.field("B", 'B').u64(2).u8(1).u8(0);
  expected.field("E", 'E');
  expected.field("I", 'I').u64(1).i32(7);
  expected.field("a", 'l').i64(-2);
  expected.field("b", 'b').u8(1);
  expected.field("d", 'd').f64(0.5);
  expected.field("r", 'r').u64(0x0102030405060708ULL);
  expected.field("s", 's').str("hi");
  expected.field("z", 'n');
  EXPECT_EQ(expected.bytes(), blob);
}

TEST(NodeSerializer, OutputArchiveAppendsItsItemsWhole) {
  // Starts after existing bytes, writes far past one chunk (a string longer than a chunk among many
  // small items of every short length), patches an item in an early chunk and one in the last:
  // finish() appends exactly the bytes appended one by one. An archive abandoned without finish()
  // adds nothing.
  std::string written = "pre";
  std::string expected = "pre";
  const std::string longText(100000, 'x');
  const std::string_view letters = "abcdefghijklmnopqrstu";
  const auto put = [&expected](const auto& value) {
    expected.append(reinterpret_cast<const char*>(&value), sizeof value);
  };
  {
    OutputArchive archive(written);
    archive.write<uint64_t>(0);
    put(uint64_t{0x1122334455667788ULL});
    std::size_t lastAt = 0;
    for (int i = 0; i < 20000; ++i) {
      const std::string_view text = i == 5000 ? std::string_view(longText) : letters.substr(i % 4, i % 18);
      archive.write<uint32_t>(static_cast<uint32_t>(i));
      archive.writeBool(i % 2 == 0);
      lastAt = archive.size();
      archive.writeString(text);
      put(static_cast<uint32_t>(i));
      expected.push_back(i % 2 == 0 ? 1 : 0);
      put(uint64_t{i == 19999 ? 7u : text.size()});
      expected.append(text);
    }
    archive.writeAt<uint64_t>(3, 0x1122334455667788ULL);
    archive.writeAt<uint64_t>(lastAt, 7);
    EXPECT_EQ(expected.size(), archive.size());
    EXPECT_EQ("pre", written) << "nothing is appended before finish()";
    archive.finish();
  }
  EXPECT_EQ(expected, written);
  {
    OutputArchive abandoned(written);
    abandoned.writeString("lost");
  }
  EXPECT_EQ(expected, written);
}

TEST(NodeSerializer, EveryKindRoundTrips) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const NodePtr n = node("T\x1F" "1", {
      makeNullField("n"), makeEmptyVectorField("e"), makeBoolField("b", false), makeIntField("i", -5),
      makeInt64Field("l", std::numeric_limits<int64_t>::min()), makeDoubleField("d", -0.0),
      makeStringField("strong_id__", "1"), makeStringField("__typename", "T"), makeStringField("s", "\xC3\xA9"),
      makeNodeKeyField("r", NodeKey{0, 99}), makeBoolVectorField("B", {false, true, true}),
      makeIntVectorField("I", {1, -1}), makeInt64VectorField("L", {std::numeric_limits<int64_t>::max()}),
      makeDoubleVectorField("D", {nan, INFINITY, 1e-300}), makeStringVectorField("S", {"", "x"}),
      makeNodeKeyVectorField("R", {NodeKey{0, 1}, NodeKey{0, 2}})});
  NodeStore store;
  store.put(n);
  const ArchiveBlob blob = readArchiveBlob(writeArchiveBlob(store, n->key()));
  EXPECT_EQ(4u, blob.version);
  EXPECT_EQ(n->key(), blob.root);
  const NodePtr back = blob.store->get(n->key());
  ASSERT_TRUE(back);
  ASSERT_EQ(n->fields().size(), back->fields().size());
  for (std::size_t i = 0; i < n->fields().size(); ++i) {
    const Field& original = *n->fields()[i];
    const FieldPtr& read = back->fields()[i];
    EXPECT_EQ(original.name(), read->name());
    EXPECT_EQ(original.type(), read->type());
    if (original.name() != "D") {
      EXPECT_TRUE(fieldsEqual(original, read)) << original.name();
    }
  }
  // Well-known names come back as static views; others are owned.
  EXPECT_TRUE(back->findField("strong_id__")->nameIsView());
  EXPECT_TRUE(back->findField("__typename")->nameIsView());
  EXPECT_FALSE(back->findField("s")->nameIsView());
  // The written bytes of the read store are the same bytes again.
  EXPECT_EQ(writeArchiveBlob(store, n->key()), writeArchiveBlob(*blob.store, blob.root));
}

TEST(NodeSerializer, Version3TakesTheIdFromThePrimaryKeyField) {
  Bytes fields;
  fields.field("__primary_key__", 'l').i64(42).field("a", 'n');
  const std::string v3 = Bytes().u32(3).u64(42).u64(1).u64(2).raw(fields.bytes()).bytes();
  const ArchiveBlob blob = readArchiveBlob(v3);
  const NodePtr n = blob.store->get(NodeKey{0, 42});
  ASSERT_TRUE(n);
  EXPECT_EQ(1u, n->fields().size());
  EXPECT_FALSE(n->findField("__primary_key__"));

  // The same record in version 4 keeps the field; its id comes from the leading u64.
  const ArchiveBlob v4 = readArchiveBlob(oneNodeBlob(4, 7, 2, fields));
  const NodePtr kept = v4.store->get(NodeKey{0, 7});
  ASSERT_TRUE(kept);
  EXPECT_EQ(42, fieldIntValue(*kept->findField("__primary_key__")));

  // Without the field a version 3 record gets a fresh random id each time.
  const std::string keyless = Bytes().u32(3).u64(0).u64(1).u64(1).field("a", 'n').bytes();
  InputArchive first(std::string_view(keyless).substr(12));
  InputArchive second(std::string_view(keyless).substr(12));
  const NodeStore a = deserializeNodeStore(first, 3);
  const NodeStore b = deserializeNodeStore(second, 3);
  EXPECT_NE(a.begin()->first, b.begin()->first);
  EXPECT_THROW(readArchiveBlob(keyless), std::runtime_error) << "the root cannot be found";
}

TEST(NodeSerializer, ReaderSpecialCases) {
  // Strings are read by their stored length: zero bytes stay (values, names and list elements).
  {
    Bytes f;
    f.field(std::string("na\0me", 5), 's').str(std::string("ab\0cd", 5));
    f.field("list", 'S').u64(2).str(std::string("x\0y", 3)).str(std::string("\0", 1));
    const NodePtr n = readArchiveBlob(oneNodeBlob(4, 1, 2, f)).store->get(NodeKey{0, 1});
    ASSERT_EQ(2u, n->fields().size());
    const FieldPtr& named = n->findField(std::string_view("na\0me", 5));
    ASSERT_NE(nullptr, named);
    RecordingString value;
    visitField(*named, value);
    EXPECT_EQ(std::string("ab\0cd", 5), value.text);
    visitField(*n->findField("list"), value);
    EXPECT_EQ((std::vector<std::string>{std::string("x\0y", 3), std::string("\0", 1)}), value.texts);
  }
  // An unknown tag ('e' included) consumes no payload: the next byte starts the next field.
  for (const char unknown : {'e', 'x', '\0'}) {
    Bytes f;
    f.field("odd", unknown).field("a", 'n');
    const NodePtr n = readArchiveBlob(oneNodeBlob(4, 1, 2, f)).store->get(NodeKey{0, 1});
    ASSERT_EQ(1u, n->fields().size());
    EXPECT_EQ("a", n->fields()[0]->name());
    EXPECT_EQ('e', n->fields()[0]->type());
  }
  // Empty lists of any element type read back as the empty-list kind.
  for (const char tag : {'B', 'I', 'L', 'D', 'S', 'R'}) {
    Bytes f;
    f.field("l", tag).u64(0);
    const NodePtr n = readArchiveBlob(oneNodeBlob(4, 1, 1, f)).store->get(NodeKey{0, 1});
    EXPECT_EQ('E', n->fields()[0]->type()) << tag;
  }
  // Any non-zero bool byte is true, in scalars and lists.
  {
    Bytes f;
    f.field("b", 'b').u8(2).field("c", 'B').u64(2).u8(0).u8(255);
    const NodePtr n = readArchiveBlob(oneNodeBlob(4, 1, 2, f)).store->get(NodeKey{0, 1});
    EXPECT_TRUE(fieldsEqual(*makeBoolField("b", true), n->findField("b")));
    EXPECT_TRUE(fieldsEqual(*makeBoolVectorField("c", {false, true}), n->findField("c")));
  }
  // A repeated name keeps the later field; a repeated node keeps the later node.
  {
    Bytes f;
    f.field("a", 'l').i64(1).field("a", 'l').i64(2);
    const NodePtr n = readArchiveBlob(oneNodeBlob(4, 1, 2, f)).store->get(NodeKey{0, 1});
    EXPECT_EQ(2, fieldIntValue(*n->findField("a")));
    const std::string twice =
        Bytes().u32(4).u64(1).u64(2).u64(1).u64(0).u64(1).u64(1).field("x", 'n').bytes();
    const ArchiveBlob blob = readArchiveBlob(twice);
    EXPECT_EQ(1u, blob.store->size());
    EXPECT_TRUE(blob.store->get(NodeKey{0, 1})->findField("x"));
  }
}

TEST(NodeSerializer, ArchiveBlobHoldsTheNodesReachableFromTheRoot) {
  const NodePtr missingTarget = node("missing", {});
  const NodePtr child = node("child", {makeNodeKeyField("back", NodeKey{0, keyTextId("root")})});
  const NodePtr listed = node("listed", {});
  const NodePtr root = node("root", {makeNodeKeyField("child", child->key()),
                                     makeNodeKeyVectorField("items", {listed->key(), missingTarget->key()})});
  const NodePtr unreachable = node("unreachable", {});
  NodeStore scope;
  for (const NodePtr& n : {root, child, listed, unreachable}) scope.put(n);

  const ArchiveBlob blob = readArchiveBlob(writeArchiveBlob(scope, root->key()));
  EXPECT_EQ(3u, blob.store->size());
  EXPECT_TRUE(blob.store->contains(root->key()));
  EXPECT_TRUE(blob.store->contains(child->key()));
  EXPECT_TRUE(blob.store->contains(listed->key()));
  EXPECT_FALSE(blob.store->contains(unreachable->key()));
  EXPECT_THROW(writeArchiveBlob(scope, missingTarget->key()), std::invalid_argument);
}

TEST(NodeSerializer, ArchiveBlobWritesEachReachableNodeOnceWhateverTheEdgesRepeat) {
  // Far more distinct edge targets than stored nodes (most dangling), each met several times and
  // from several nodes, so the walk's record of met keys has to grow.
  std::vector<NodeKey> targets;
  std::vector<NodePtr> children;
  for (int i = 0; i < 5; ++i) children.push_back(node("child" + std::to_string(i), {}));
  for (int i = 0; i < 200; ++i) targets.push_back(NodeKey{0, keyTextId("gone" + std::to_string(i))});
  for (int round = 0; round < 3; ++round) {
    for (const NodePtr& child : children) targets.push_back(child->key());
  }
  const NodePtr root = node("root", {makeNodeKeyVectorField("items", targets)});
  NodeStore scope;
  scope.put(root);
  for (NodePtr& child : children) {
    scope.put(node("child" + std::to_string(&child - children.data()),
                   {makeNodeKeyVectorField("all", targets), makeNodeKeyField("up", root->key())}));
  }

  const std::string bytes = writeArchiveBlob(scope, root->key());
  EXPECT_EQ(Bytes().u32(4).u64(root->id()).u64(6).bytes(), bytes.substr(0, 20));
  const ArchiveBlob blob = readArchiveBlob(bytes);
  EXPECT_EQ(6u, blob.store->size());
  EXPECT_EQ(bytes, writeArchiveBlob(*blob.store, blob.root));
}

TEST(NodeSerializer, PersistenceFileIsReplacedWholeAndHoldsTheRetainedNodes) {
  NodeStore store;
  const NodePtr a = node("a", {makeInt64Field("v", 1)});
  const NodePtr b = node("b", {});
  store.put(a);
  store.put(b);
  const std::string dir = ::testing::TempDir() + "/tessel_persist_" + std::to_string(::getpid());
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  const std::string path = dir + "/store.bin";

  // A retained key without a node is left out of the count and the records alike.
  ASSERT_TRUE(writeNodeStoreFile(path, store, NodeKeySet{a->key(), NodeKey{0, 12345}}));
  const std::optional<std::string> bytes = platform::fs::readFile(path, {.maxBytes = 1 << 30});
  ASSERT_TRUE(bytes);
  const NodeStoreFile file = readNodeStoreFile(*bytes);
  EXPECT_EQ(4u, file.version);
  EXPECT_EQ(1u, file.store->size());
  EXPECT_TRUE(file.store->contains(a->key()));

  // A write that cannot complete keeps the previous file and leaves no temporary file behind.
  EXPECT_FALSE(writeNodeStoreFile(dir + "/no/such/dir/store.bin", store, {}));
  ASSERT_TRUE(writeNodeStoreFile(path, store, {}));
  EXPECT_EQ(2u, readNodeStoreFile(*platform::fs::readFile(path, {.maxBytes = 1 << 30})).store->size());
  EXPECT_EQ((std::vector<std::string>{"store.bin", "store.bin.lock"}), sortedEntries(dir));
  // Neither does a write whose lock cannot be had (its file cannot be opened, or locked): the
  // failure names the lock file.
  for (const platform::FileCall refused : {platform::FileCall::open, platform::FileCall::flock}) {
    SCOPED_TRACE(platform::testing::fileCallName(refused));
    std::string failure;
    {
      platform::testing::FileFaults faults;
      faults.failNthCall(1, refused == platform::FileCall::open ? EACCES : ENOLCK, refused);
      EXPECT_FALSE(writeNodeStoreFile(path, NodeStore(), {}, &failure));
      EXPECT_TRUE(faults.fired());
    }
    EXPECT_NE(failure.find(path + ".lock: "), std::string::npos) << failure;
    EXPECT_EQ(2u, readNodeStoreFile(*platform::fs::readFile(path, {.maxBytes = 1 << 30})).store->size());
  }
  EXPECT_EQ((std::vector<std::string>{"store.bin", "store.bin.lock"}), sortedEntries(dir));
  EXPECT_TRUE(platform::fs::removeItem(dir));
}

TEST(NodeSerializer, APersistRemovesTheTemporaryFilesOfKilledWrites) {
  NodeStore store;
  store.put(node("a", {makeInt64Field("v", 1)}));
  const std::string dir = ::testing::TempDir() + "/tessel_leftovers_" + std::to_string(::getpid());
  ASSERT_TRUE(platform::fs::createDirectory(dir));
  const std::string path = dir + "/p.bin";
  // What writes killed between creating their temporary file and renaming it leave behind, and
  // files that only look alike (another target, no UUID), which stay.
  const std::vector<std::string> leftovers = {".p.bin.tmp-" + platform::newUUIDString(),
                                              ".p.bin.tmp-" + platform::newUUIDString()};
  const std::vector<std::string> others = {".other.bin.tmp-" + platform::newUUIDString(), ".p.bin.tmp-draft",
                                           "p.bin.tmp-" + platform::newUUIDString()};
  for (const std::string& name : leftovers) ASSERT_TRUE(platform::fs::writeFile(dir + "/" + name, "part", false));
  for (const std::string& name : others) ASSERT_TRUE(platform::fs::writeFile(dir + "/" + name, "keep", false));

  ASSERT_TRUE(writeNodeStoreFile(path, store, {}));
  std::vector<std::string> expected = others;
  expected.push_back("p.bin");
  expected.push_back("p.bin.lock");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(expected, sortedEntries(dir));
  EXPECT_EQ(1u, readNodeStoreFile(*platform::fs::readFile(path, {.maxBytes = 1 << 30})).store->size());
  EXPECT_TRUE(platform::fs::removeItem(dir));
}

// A persist over an earlier persistence file: each failed step of the write, and a power cut at
// each step, leaves the old file or the new one, whole; once the write reported success, the new
// file survives a power cut.
platform::testing::StoreWrite treeStorePersist(const std::string& dir) {
  platform::testing::StoreWrite s;
  s.folder = dir + "/store";
  const std::string path = s.folder + "/p.bin";
  auto storeOf = [](int nodes) {
    NodeStore store;
    for (int i = 0; i < nodes; ++i) store.put(node("n" + std::to_string(i), {makeStringField("v", std::string(500, 'v'))}));
    return store;
  };
  s.prepare = [folder = s.folder, path, storeOf] {
    (void)platform::fs::removeItem(folder);
    ASSERT_TRUE(platform::fs::createDirectory(folder));
    ASSERT_TRUE(writeNodeStoreFile(path, storeOf(1), {}));
  };
  s.write = [path, storeOf] { return writeNodeStoreFile(path, storeOf(40), {}); };
  s.readBack = [path]() -> std::string {
    const std::optional<std::string> bytes = platform::fs::readFile(path, {.maxBytes = 1 << 30});
    if (!bytes) return "no file";
    try {
      return std::to_string(readNodeStoreFile(*bytes).store->size()) + " nodes";
    } catch (const std::exception& e) {
      return std::string("unreadable: ") + e.what();
    }
  };
  s.oldValue = "1 nodes";
  s.newValue = "40 nodes";
  return s;
}

TEST(NodeSerializer, NthCallFailedInAPersistLeavesTheOldOrNewFile) {
  platform::testing::ScratchDirectory scratch("tessel-persist-");
  platform::testing::expectNthCallSweep(treeStorePersist(scratch.path()));
}

TEST(NodeSerializer, PowerLossDuringAPersistLeavesTheOldOrNewFile) {
  platform::testing::ScratchDirectory scratch("tessel-persist-");
  platform::testing::expectPowerLossAtEveryCall(treeStorePersist(scratch.path()), scratch.path());
}

}  // namespace
}  // namespace tessel::serialize

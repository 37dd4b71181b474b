/*
 * Checks the static descriptions, the memory objects and their pseudo-remote through the public
 * interface. Sources for Update and PutMemory are mostly made with Src, and content is mostly read
 * back with ReadAllOf, which goes through Open and so covers the reader as well. The Update cases
 * depend on how much storage the object already has, so each block starts from a new object with
 * chosen content. An Error converts to true when it is set, which is why success is written as
 * EXPECT_FALSE.
 */
#include "fs/object/object.h"

#include <gtest/gtest.h>

#include "fs/errors.h"
#include "fs/log.h"
#include "lib/testutil/readers.h"

namespace zorvex::object {
namespace {

using std::chrono::nanoseconds;

std::string Text(const std::vector<std::byte>& b) { return std::string(io::AsString(b)); }

// Opens, drains and closes in one step. A failed Open or read is recorded as a test failure and
// gives "", so the caller's own comparison still runs instead of dereferencing an error.
std::string ReadAllOf(fs::Object& o, const fs::OpenOptions& options) {
  auto r = o.Open(Context(), options);
  EXPECT_TRUE(r.ok());
  if (!r.ok()) return "";
  auto all = io::ReadAll(**r);
  EXPECT_TRUE(all.ok());
  EXPECT_FALSE((*r)->Close());
  return all.value_or("");
}

// A remote description that only knows its hash kinds.
class HashesInfo : public fs::Info {
 public:
  explicit HashesInfo(hash::Set set) : set_(set) {}
  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return set_; }
  std::string Name() const override { return "info"; }
  nanoseconds Precision() const override { return nanoseconds(1); }
  std::string Root() const override { return ""; }
  std::string String() const override { return "info"; }

 private:
  fs::Features features_;
  hash::Set set_;
};

// A source description for Update and Put.
fs::ObjectInfoPtr Src(int64_t size, Time t = Time::Unix(1000)) {
  // Without a map or an Info this source supports no hash; Update needs only its size and time,
  // and PutMemory also its remote "src".
  return NewStaticObjectInfo("src", t, size, true, std::nullopt, nullptr);
}

TEST(StaticObjectInfoTest, Fields) {
  const Time t = Time::Unix(12345, 6);
  auto info = std::make_shared<HashesInfo>(hash::Set());
  // A size of -1 must come back unchanged, since it marks a length not known in advance.
  auto o = NewStaticObjectInfo("dir/file", t, -1, false, std::nullopt, info);
  EXPECT_EQ(o->Remote(), "dir/file");
  EXPECT_EQ(o->String(), "dir/file");
  EXPECT_EQ(o->ModTime(Context()), t);
  EXPECT_EQ(o->Size(), -1);
  EXPECT_FALSE(o->Storable());
  EXPECT_EQ(o->Fs(), info);
  EXPECT_EQ(NewStaticObjectInfo("x", t, 0, true, std::nullopt, nullptr)->Fs(), nullptr);
}

TEST(StaticObjectInfoTest, HashesFromMapOrInfo) {
  const Context ctx;
  auto info = std::make_shared<HashesInfo>(hash::NewHashSet({hash::MD5, hash::SHA1}));

  // No map but an Info: every kind of the Info is known to be unknown.
  auto from_info = NewStaticObjectInfo("a", Time(), 1, true, std::nullopt, info);
  auto md5 = from_info->Hash(ctx, hash::MD5);
  // Stops the test here on an error, because the next line dereferences the result.
  ASSERT_TRUE(md5.ok());
  EXPECT_EQ(*md5, "");
  // The map was filled with MD5 and SHA1 only, so a kind outside the Info's set is an error, not
  // an empty digest.
  EXPECT_EQ(from_info->Hash(ctx, hash::Whirlpool).error(), hash::ErrUnsupported());

  // An empty map stays empty even with an Info.
  auto empty = NewStaticObjectInfo("a", Time(), 1, true, HashMap{}, info);
  for (hash::Type t : {hash::MD5, hash::SHA1, hash::None}) {
    EXPECT_EQ(empty->Hash(ctx, t).error(), hash::ErrUnsupported()) << t.String();
  }

  // A given map answers its entries only.
  auto given = NewStaticObjectInfo("a", Time(), 1, true, HashMap{{hash::SHA1, "abc"}}, info);
  EXPECT_EQ(given->Hash(ctx, hash::SHA1).value(), "abc");
  // MD5 is in the Info's set, yet a given map is not completed from it.
  EXPECT_EQ(given->Hash(ctx, hash::MD5).error(), hash::ErrUnsupported());

  // No map and no Info.
  EXPECT_EQ(NewStaticObjectInfo("a", Time(), 1, true, std::nullopt, nullptr)->Hash(ctx, hash::MD5).error(),
            hash::ErrUnsupported());
}

TEST(MemoryObjectTest, Fields) {
  const Time t = Time::Unix(5000, 1);
  auto o = NewMemoryObject("m/file", t, "hello");
  EXPECT_EQ(o->Remote(), "m/file");
  EXPECT_EQ(o->String(), "m/file");
  EXPECT_EQ(o->ModTime(Context()), t);
  EXPECT_EQ(o->Size(), 5);
  EXPECT_TRUE(o->Storable());
  // The cast gives both sides the same pointer type, so this compares identity: the object must
  // report the shared instance.
  EXPECT_EQ(o->Fs(), fs::InfoPtr(MemoryFs()));
  EXPECT_EQ(Text(o->Content()), "hello");
  // Content is the object's own storage.
  o->Content()[0] = std::byte{'j'};
  EXPECT_EQ(ReadAllOf(*o, {}), "jello");

  EXPECT_FALSE(o->SetModTime(Context(), Time::Unix(7)));
  EXPECT_EQ(o->ModTime(Context()), Time::Unix(7));
  EXPECT_EQ(o->Remove(Context()).Message(), "memoryObject.Remove not supported");
}

TEST(MemoryObjectTest, OpenSelectsRangesAndSeeks) {
  // Each digit equals its own offset, so the expected strings can be read directly as positions.
  auto o = NewMemoryObject("r", Time(), "0123456789");
  // Both ends are inclusive: range(2, 5) decodes to offset 2 and limit 5 - 2 + 1 = 4, which
  // selects "2345". A negative start makes the second number a suffix length, so range(-1, 3)
  // begins at 10 - 3 = 7.
  auto range = [](int64_t s, int64_t e) { return std::make_shared<fs::RangeOption>(s, e); };
  auto seek = [](int64_t off) { return std::make_shared<fs::SeekOption>(off); };
  struct Case {
    const char* name;
    fs::OpenOptions options;
    const char* want;
  };
  // Covers plain selections, then two options in both orders to show that the later replaces the
  // earlier, then positions outside the content. In "range past the end" the limit is 93 with only
  // 2 bytes left, so the result is "89".
  const Case cases[] = {
      {"whole", {}, "0123456789"},
      {"range 2-5", {range(2, 5)}, "2345"},
      {"range from 2", {range(2, -1)}, "23456789"},
      {"suffix 3", {range(-1, 3)}, "789"},
      {"seek 7", {seek(7)}, "789"},
      {"range then seek", {range(0, 1), seek(8)}, "89"},
      {"seek then range", {seek(8), range(1, 2)}, "12"},
      {"range past the end", {range(8, 100)}, "89"},
      {"range starting at the end", {range(10, 12)}, ""},
      {"seek beyond the end", {seek(11)}, ""},
      {"suffix longer than content", {range(-1, 20)}, "0123456789"},
      {"negative seek", {seek(-3)}, "0123456789"},
      {"not mandatory ignored", {std::make_shared<fs::HTTPOption>("a", "b")}, "0123456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadAllOf(*o, c.options), c.want) << c.name;
}

TEST(MemoryObjectTest, OpenLogsUnsupportedMandatoryOptions) {
  // Neither a range nor a seek, but mandatory, so it has to reach the logging path without
  // changing what is read.
  class MustOption : public fs::OpenOption {
   public:
    std::pair<std::string, std::string> Header() const override { return {}; }
    std::string String() const override { return "Mandatory()"; }
    bool Mandatory() const override { return true; }
  };
  std::vector<std::string> lines;
  // The callback captures lines by reference and is installed for the whole process, so it must be
  // replaced before this test returns. Filtering on the level keeps other messages out of the
  // comparison.
  auto prev = fs::SetLogPrint([&](fs::LogLevel level, std::string_view text) {
    if (level == fs::LogLevelNotice) lines.emplace_back(text);
  });
  auto o = NewMemoryObject("obj", Time(), "abc");
  EXPECT_EQ(ReadAllOf(*o, {std::make_shared<MustOption>()}), "abc");
  fs::SetLogPrint(prev);
  // Comparing the whole vector also proves that the notice is logged once; the prefix is the
  // object's remote.
  EXPECT_EQ(lines, (std::vector<std::string>{"obj: Unsupported mandatory option: Mandatory()"}));
}

TEST(MemoryObjectTest, UpdateBySize) {
  const Context ctx;
  {
    // Size 0: empty, and the reader is not read.
    auto o = NewMemoryObject("u", Time(), "old content");
    io::StringReader in("data");
    EXPECT_FALSE(o->Update(ctx, in, Src(0, Time::Unix(1)), {}));
    EXPECT_TRUE(o->Content().empty());
    // All four bytes are still unread, which shows that the zero size returned before touching the
    // reader.
    EXPECT_EQ(in.Len(), 4);
    EXPECT_EQ(o->ModTime(ctx), Time::Unix(1));
  }
  {
    // Unknown size: everything.
    auto o = NewMemoryObject("u", Time(), "x");
    // At 25 bytes this is far longer than the old content, so the result shows that a negative
    // size reads to the end.
    io::StringReader in("a longer text than before");
    EXPECT_FALSE(o->Update(ctx, in, Src(-1), {}));
    EXPECT_EQ(Text(o->Content()), "a longer text than before");
  }
  {
    // Fits the reserved storage: exactly size bytes, the rest stays in the reader.
    auto o = NewMemoryObject("u", Time(), "0123456789");
    // Size 5 fits the storage of the 10-byte content, so 5 of these 8 bytes are taken and 3
    // remain.
    io::StringReader in("abcdefgh");
    EXPECT_FALSE(o->Update(ctx, in, Src(5), {}));
    EXPECT_EQ(Text(o->Content()), "abcde");
    EXPECT_EQ(in.Len(), 3);
  }
  {
    // Too few bytes for the reserved storage: unexpected end, time still set.
    auto o = NewMemoryObject("u", Time(), "0123456789");
    io::StringReader in("abc");
    EXPECT_EQ(o->Update(ctx, in, Src(5, Time::Unix(99)), {}), io::ErrUnexpectedEOF());
    EXPECT_EQ(o->ModTime(ctx), Time::Unix(99));
    // Runs on the same object: shrinking to 5 bytes kept the storage, so the in-place branch is
    // taken again. No byte at all gives ErrEOF, unlike the partial read above.
    io::StringReader none("");
    EXPECT_EQ(o->Update(ctx, none, Src(5), {}), io::ErrEOF());
  }
  {
    // The same source on a fresh object (no storage): read to the end, no error.
    auto o = NewMemoryObject("u", Time(), std::vector<std::byte>());
    // With no storage, 5 exceeds the capacity of 0 and the declared size is not enforced: three
    // bytes are accepted as the full content.
    io::StringReader in("abc");
    EXPECT_FALSE(o->Update(ctx, in, Src(5), {}));
    EXPECT_EQ(Text(o->Content()), "abc");
  }
}

TEST(MemoryObjectTest, Hash) {
  const Context ctx;
  auto o = NewMemoryObject("h", Time(), "abc");
  // This and the next value are the published digests of "abc", so they check the content bytes
  // and the choice of kind independently of the hash library.
  EXPECT_EQ(o->Hash(ctx, hash::MD5).value(), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(o->Hash(ctx, hash::SHA1).value(), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(o->Hash(ctx, hash::None).value(), "");
  // 64 is 0x40, which the message prints as eight hex digits.
  EXPECT_EQ(o->Hash(ctx, hash::Type(64)).error().Message(), "requested set 00000040 contains unknown hash types");
}

TEST(MemoryFsTest, Operations) {
  const Context ctx;
  auto& f = MemoryFs();
  // Two calls must yield the same instance, because objects are matched to their remote by
  // pointer.
  EXPECT_EQ(f, MemoryFs());
  EXPECT_EQ(f->Name(), "memory");
  EXPECT_EQ(f->String(), "memory");
  EXPECT_EQ(f->Root(), "");
  EXPECT_EQ(f->Precision(), nanoseconds(1));
  EXPECT_EQ(f->Hashes(), hash::Supported);
  EXPECT_TRUE(f->List(ctx, "any")->empty());
  EXPECT_EQ(f->NewObject(ctx, "x").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(f->Mkdir(ctx, "d").Message(), "memoryFs: can't make directory");
  EXPECT_EQ(f->Rmdir(ctx, "d"), fs::ErrorDirNotFound());

  // Every call gives an empty record, whatever was done to an earlier one.
  f->Features()->CaseInsensitive = true;
  // This call has already cleared the flag set just above, and the call in the loop clears Purge
  // in turn, all on this thread's one record.
  f->Features()->Purge = [](const Context&) { return Error(); };
  for (const auto& [name, on] : f->Features()->Enabled()) EXPECT_FALSE(on) << name;
}

TEST(MemoryFsTest, PutMakesAMemoryObject) {
  const Context ctx;
  io::StringReader in("payload");
  // The new object has no storage, so the 7 bytes arrive through the read-to-the-end branch even
  // though the size is known.
  auto put = MemoryFs()->Put(ctx, in, NewStaticObjectInfo("p/q", Time::Unix(42), 7, true, std::nullopt, nullptr), {});
  ASSERT_TRUE(put.ok());
  EXPECT_EQ((*put)->Remote(), "p/q");
  EXPECT_EQ((*put)->ModTime(ctx), Time::Unix(42));
  EXPECT_EQ(ReadAllOf(**put, {}), "payload");
}

TEST(MemoryFsTest, PutWithFailingReaderReturnsObjectAndError) {
  const Context ctx;
  const Error boom = errors::New("read failed");
  // Fails with boom before giving any data; the unknown size used below sends it through ReadAll.
  testutil::FailingReader in("", boom);
  MemoryPutResult r = MemoryFs()->PutMemory(ctx, in, Src(-1, Time::Unix(3)), {});
  EXPECT_EQ(r.err, boom);
  ASSERT_NE(r.object, nullptr);
  EXPECT_EQ(r.object->Remote(), "src");
  // Update sets the time after the read whether or not it succeeded.
  EXPECT_EQ(r.object->ModTime(ctx), Time::Unix(3));

  // A fresh reader keeps this check separate from the first. Put reports the same error but gives
  // no object.
  testutil::FailingReader again("", boom);
  EXPECT_EQ(MemoryFs()->Put(ctx, again, Src(-1), {}).error(), boom);
}

}  // namespace
}  // namespace zorvex::object

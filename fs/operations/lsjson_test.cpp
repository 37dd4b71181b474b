/*
 * Tests the JSON listing from its smallest parts up to a real directory. The first tests check
 * time layouts, the exact JSON text and the option keys without any remote. The later ones run
 * ListJSON over in-memory remotes whose objects count their reads and can be made slow or failing,
 * so that a test can check what was read as well as what was delivered. ShowEncryptedTest adds a
 * registered "crypt" type and a simple cipher, and puts the previous maker back after each test.
 * The config and the cipher maker are process-wide, so tests that change them set or restore the
 * values they depend on.
 */
#include "fs/operations/lsjson.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>

#include "backend/local/local.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/operations/listings_testing.h"
#include "fs/rc/params.h"
#include "fs/registry.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::operations {
namespace {

using testing::FixedFsPtr;
using testing::FixedObjectPtr;
using testing::NewFixedFs;
using Lines = std::vector<std::string>;

const Context ctx;

class ListJSONTest : public testing::ListingsTest {
 protected:
  // Lists and returns the items in delivery order, failing the test on a listing error.
  std::vector<ListJSONItem> Items(const fs::FsPtr& f, const ListJSONOpt& opt, const std::string& remote = "") {
    // Items are copied because the reference passed to the callback points into a buffer that
    // ListJSON clears for the next window.
    std::vector<ListJSONItem> items;
    Error err = ListJSON(ctx, f, remote, opt, [&](const ListJSONItem& item) {
      items.push_back(item);
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return items;
  }
  // The items' paths, sorted, directories marked with a trailing "/".
  Lines Paths(const fs::FsPtr& f, const ListJSONOpt& opt, const std::string& remote = "") {
    Lines out;
    for (const auto& item : Items(f, opt, remote)) out.push_back(item.Path + (item.IsDir ? "/" : ""));
    // Sorting makes the expected lists independent of the order in which directories are walked;
    // tests about order use Items instead.
    std::sort(out.begin(), out.end());
    return out;
  }
  // On failure the test is marked failed and "" returned, so the result is not dereferenced and
  // the caller's comparison still runs.
  static std::string JSON(const ListJSONItem& item) {
    Result<std::string> s = MarshalJSON(item);
    EXPECT_TRUE(s.ok());
    return s.ok() ? *s : "";
  }
};

// Covers the two halves of the time form: choosing the digit count from a precision, and writing a
// time with that count.
TEST(TimestampTest, LayoutFollowsPrecision) {
  using std::chrono::nanoseconds;
  struct Case {
    int64_t precision_ns;
    int digits;
  };
  // The pairs sit on either side of the limits: 10 ns still gives 8 digits and 11 ns only 7, while
  // 100000000 ns gives 1 and a single nanosecond more gives 0. A precision of 0 counts as finer
  // than 1 ns.
  const Case cases[] = {{0, 9},          {1, 9},          {2, 8},           {10, 8},          {11, 7},
                        {100, 7},        {1000, 6},       {10000, 5},       {100000, 4},      {1000000, 3},
                        {10000000, 2},   {100000000, 1},  {100000001, 0},   {1000000000, 0},
                        {fs::ModTimeNotSupported.count(), 0}};
  for (const Case& c : cases) {
    EXPECT_EQ(TimeFormatForPrecision(nanoseconds(c.precision_ns)), c.digits) << c.precision_ns;
  }

  const Time t = Time::Unix(1565442245, 123456789);  // 2019-08-10T13:04:05.123456789Z
  struct TextCase {
    Timestamp ts;
    std::string want;
  };
  // In() takes the offset in seconds east of UTC. The third case uses -19800, which is -05:30, and
  // so moves 13:04 back to 07:34.
  const TextCase texts[] = {
      {{t, 9}, "2019-08-10T13:04:05.123456789Z"},
      {{t.In(3600), 9}, "2019-08-10T14:04:05.123456789+01:00"},
      {{t.In(-(5 * 3600 + 30 * 60)), 3}, "2019-08-10T07:34:05.123-05:30"},  // cut, not rounded
      {{t, 0}, "2019-08-10T13:04:05Z"},
      {{Time::Unix(1565442245), 9}, "2019-08-10T13:04:05.000000000Z"},  // zeros kept
      {{Time::Unix(1565442245, 500000000), 2}, "2019-08-10T13:04:05.50Z"},
      {{Time(), 9}, ""},
  };
  for (const TextCase& c : texts) {
    EXPECT_EQ(c.ts.String(), c.want);
    EXPECT_EQ(c.ts.MarshalJSON(), "\"" + c.want + "\"");
  }
}

// Compares whole strings, so key order, omitted keys and escaping are all fixed by this test.
TEST(ListJSONItemTest, JSONFormIsExact) {
  // Leaves nearly everything at its default to show which keys are written regardless: Size,
  // ModTime and IsDir stay, while the empty texts, the digests and IsBucket disappear.
  ListJSONItem minimal;
  minimal.Path = "a/b";
  minimal.Name = "b";
  minimal.Size = -1;
  EXPECT_EQ(*MarshalJSON(minimal), R"({"Path":"a/b","Name":"b","Size":-1,"ModTime":"","IsDir":false})");

  ListJSONItem full;
  full.Path = "x/<b&c>.txt";
  full.Name = "<b&c>.txt";
  full.EncryptedPath = "p/q";
  full.Encrypted = "q";
  full.Size = 0;
  full.MimeType = "text/plain; charset=utf-8";
  // Whole seconds with Format 0, so the written text loses nothing and the time can be compared
  // after the round trip below.
  full.ModTime = {Time::Unix(1565442245).In(3600), 0};
  full.IsDir = true;
  // Given with SHA-1 first on purpose: the map sorts by name, and the expected text has MD5 first.
  full.Hashes = {{"SHA-1", "bb"}, {"MD5", "aa"}};
  full.ID = "id";
  full.OrigID = "orig";
  full.Tier = "hot";
  full.IsBucket = true;
  EXPECT_EQ(*MarshalJSON(full),
            R"({"Path":"x/\u003cb\u0026c\u003e.txt","Name":"\u003cb\u0026c\u003e.txt","EncryptedPath":"p/q",)"
            R"("Encrypted":"q","Size":0,"MimeType":"text/plain; charset=utf-8","ModTime":"2019-08-10T14:04:05+01:00",)"
            R"("IsDir":true,"Hashes":{"MD5":"aa","SHA-1":"bb"},"ID":"id","OrigID":"orig","Tier":"hot",)"
            R"("IsBucket":true})");

  // The remote-control form (the record's field table) is the same.
  for (const ListJSONItem* item : {&minimal, &full}) {
    Result<std::string> rc_form = jsonw::Marshal(rc::ToValue(*item));
    ASSERT_TRUE(rc_form.ok());
    EXPECT_EQ(*rc_form, *MarshalJSON(*item));
    ListJSONItem back;
    ASSERT_FALSE(rc::FromValue(rc::ToValue(*item), back));
    // The text does not tell how many digits were asked for, so decoding leaves Format at its
    // default of 9. It is copied over before the records are compared; for the full item it is 0.
    back.ModTime.Format = item->ModTime.Format;
    EXPECT_EQ(back, *item);
  }
}

// Sets every option that has a JSON key and checks that each arrives in its own field.
TEST(ListJSONOptTest, ReadsTheRemoteControlKeys) {
  auto params = rc::ParseParams(
      R"({"opt":{"recurse":true,"noModTime":true,"showEncrypted":true,"showOrigIDs":true,"showHash":true,"dirsOnly":true,"filesOnly":true}})");
  ASSERT_TRUE(params.ok());
  ListJSONOpt opt;
  ASSERT_FALSE(params->GetStruct("opt", opt));
  // The seven values follow the order of declaration. HashTypes and NoMimeType are left out of the
  // list, so the comparison also shows that they kept their defaults.
  EXPECT_EQ(opt, (ListJSONOpt{true, true, true, true, true, true, true}));

  // The parameters themselves parse, since a string is valid JSON there; the error has to come
  // from reading "yes" into a bool.
  auto bad = rc::ParseParams(R"({"opt":{"recurse":"yes"}})");
  ASSERT_TRUE(bad.ok());
  EXPECT_TRUE(bad->GetStruct("opt", opt));
}

// Gives a directory and two objects different properties and compares the full JSON of each, then
// lists again without the options to see that the extra facts are not fetched.
TEST_F(ListJSONTest, ItemsCarryWhatEachEntryOffers) {
  FixedFsPtr f = NewFixedFs();
  // A precision of one second selects 0 fraction digits, so the 123456789 ns in the times below do
  // not show up in the expected texts.
  f->precision = std::chrono::seconds(1);
  f->hashes = hash::NewHashSet({hash::MD5, hash::SHA1, hash::CRC32});
  f->features.GetTier = true;
  const Time t = Time::Unix(1565442245, 123456789).In(3600);
  f->AddDir("d", t)->SetID("dir-id")->SetSize(10);
  FixedObjectPtr inner = std::make_shared<testing::FixedObject>("inner", 3);
  inner->id = "inner-id";
  FixedObjectPtr o = f->AddObject("d/file.txt", 3, t);
  o->id = "obj-id";
  o->tier = "cold";
  o->inner = inner;
  // Covers three outcomes in one object: MD5 has a digest, SHA-1 an empty one, and CRC-32 gets an
  // error on the next line.
  o->sums = {{hash::MD5, "aa"}, {hash::SHA1, ""}};
  o->errs = {{hash::CRC32, errors::New("crc failed")}};
  FixedObjectPtr typed = f->AddObject("d/data.bin", 1, t);
  typed->mime = "application/x-custom";

  ListJSONOpt opt;
  opt.Recurse = true;
  opt.ShowHash = true;
  opt.ShowOrigIDs = true;
  std::map<std::string, std::string> got;
  // Keyed by path, so the checks below do not depend on the delivery order.
  for (const auto& item : Items(f, opt)) got[item.Path] = JSON(item);
  EXPECT_EQ(got["d"],
            R"({"Path":"d","Name":"d","Size":10,"MimeType":"inode/directory","ModTime":"2019-08-10T14:04:05+01:00",)"
            R"("IsDir":true,"ID":"dir-id"})");
  // The SHA-1 digest is empty and the CRC-32 read fails: only MD5 is shown.
  EXPECT_EQ(got["d/file.txt"],
            R"({"Path":"d/file.txt","Name":"file.txt","Size":3,"MimeType":"text/plain; charset=utf-8",)"
            R"("ModTime":"2019-08-10T14:04:05+01:00","IsDir":false,"Hashes":{"MD5":"aa"},"ID":"obj-id",)"
            R"("OrigID":"inner-id","Tier":"cold"})");
  // This object has its own MIME type but no ID, tier or digest, so those keys must be missing
  // although the options and the tier feature are on.
  EXPECT_EQ(got["d/data.bin"],
            R"({"Path":"d/data.bin","Name":"data.bin","Size":1,"MimeType":"application/x-custom",)"
            R"("ModTime":"2019-08-10T14:04:05+01:00","IsDir":false})");
  const Lines log = LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "ERROR d/file.txt: Failed to read hash: crc failed"), log.end());

  // Without the options no digest is read, no original ID looked for, and no tier without the feature.
  f->features.GetTier = false;
  // Clears the reads counted during the first listing, so that the final check sees only those of
  // the second.
  o->hash_calls = 0;
  ListJSONOpt plain;
  plain.Recurse = true;
  for (const auto& item : Items(f, plain)) {
    EXPECT_TRUE(item.Hashes.empty());
    EXPECT_EQ(item.OrigID, "");
    EXPECT_EQ(item.Tier, "");
  }
  EXPECT_EQ(o->hash_calls, 0);
}

// An object that gives several digests from one read, counting the reads and what each asked for.
class MultiHashFixedObject final : public testing::FixedObject, public fs::MultiHashObject {
 public:
  using FixedObject::FixedObject;
  // Notes the request before it may fail, so a failed read is counted too. A kind without an entry
  // in sums is left out of the result. The lock is there because digests may be read from several
  // tasks.
  Result<std::map<hash::Type, std::string>> Hashes(const Context&, hash::Set types) override {
    std::lock_guard<std::mutex> lock(mu);
    asked.push_back(types);
    if (fail) return fail;
    std::map<hash::Type, std::string> out;
    for (hash::Type ht : types.Array()) {
      if (auto it = sums.find(ht); it != sums.end()) out[ht] = it->second;
    }
    return out;
  }
  std::mutex mu;
  std::vector<hash::Set> asked;
  // When set, it is returned by each Hashes call in place of digests.
  Error fail;
};

// Checks that an object offering fs::MultiHashObject is read once for all kinds and that the
// request is narrowed to the kinds wanted.
TEST_F(ListJSONTest, DigestsOfOnlyTheKindsAskedForFromOneRead) {
  FixedFsPtr f = NewFixedFs();
  f->hashes = hash::NewHashSet({hash::MD5, hash::SHA1, hash::Whirlpool});
  auto o = std::make_shared<MultiHashFixedObject>("file", 3);
  o->sums = {{hash::MD5, "aa"}, {hash::SHA1, "bb"}, {hash::Whirlpool, ""}};
  f->Add(o);

  ListJSONOpt opt;
  opt.ShowHash = true;
  auto items = Items(f, opt);
  ASSERT_EQ(items.size(), 1u);
  // Whirlpool was read as well, but its digest is empty and therefore not shown.
  EXPECT_EQ(items[0].Hashes, (std::map<std::string, std::string>{{"MD5", "aa"}, {"SHA-1", "bb"}}));
  ASSERT_EQ(o->asked.size(), 1u);  // every kind of the remote in one read
  EXPECT_EQ(o->asked[0], f->hashes);
  // The per-kind Hash() must not be called in addition to the combined read.
  EXPECT_EQ(o->hash_calls, 0);

  // Only the kinds asked for (the one a line listing shows); one the remote lacks is not asked.
  o->asked.clear();
  // The remote has MD5, SHA-1 and Whirlpool, so its overlap with SHA-1 and CRC-32 is SHA-1 alone.
  opt.HashTypes = hash::NewHashSet({hash::SHA1, hash::CRC32});
  items = Items(f, opt);
  EXPECT_EQ(items[0].Hashes, (std::map<std::string, std::string>{{"SHA-1", "bb"}}));
  ASSERT_EQ(o->asked.size(), 1u);
  EXPECT_EQ(o->asked[0], hash::Set(hash::SHA1));

  // A failed read costs the item its digests only.
  o->fail = errors::New("read failed");
  // The item must still be delivered, just without digests, and the failure must appear in the
  // log.
  items = Items(f, opt);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(items[0].Hashes.empty());
  const Lines log = LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(), "ERROR file: Failed to read hash: read failed"), log.end());
}

// Digests read beside each other still reach the callback in the listing's order, each with its
// own item, also when a directory holds more entries than are read at once.
TEST_F(ListJSONTest, DigestsReadBesideEachOtherKeepTheOrder) {
  // The 300 objects exceed the window of 256 entries, so the listing needs a second window and the
  // order has to hold across the boundary.
  FixedFsPtr f = NewFixedFs();
  f->hashes = hash::Set(hash::MD5);
  Lines want;
  for (int i = 0; i < 300; i++) {
    const std::string name = gofmt::Sprintf("f%03d", i);
    FixedObjectPtr o = f->AddObject(name, i);
    o->sums = {{hash::MD5, "sum-" + name}};
    // Every seventh object answers late, so reads started together finish out of order. An item
    // delivered as soon as its digest is ready would break the expected order.
    o->hash_delay = std::chrono::microseconds(i % 7 == 0 ? 500 : 0);
    want.push_back(name);
  }
  // Rejected by FilesOnly, so it must neither reach the callback nor be treated as an object to
  // hash.
  f->AddDir("sub");
  ListJSONOpt opt;
  opt.ShowHash = true;
  opt.FilesOnly = true;
  Lines got;
  for (const auto& item : Items(f, opt)) {
    got.push_back(item.Path);
    // Each digest contains the name of its object, so one stored with the wrong item would be
    // noticed.
    EXPECT_EQ(item.Hashes.at("MD5"), "sum-" + item.Path);
  }
  // Compared without sorting, as the order itself is under test.
  EXPECT_EQ(got, want);

  // A failing callback stops the listing after the item it refused.
  int calls = 0;
  Error err = ListJSON(ctx, f, "", opt, [&](const ListJSONItem&) {
    return ++calls == 5 ? errors::New("stop") : Error();
  });
  EXPECT_EQ(err.Message(), "error in ListJSON: callback failed in ListJSON: stop");
  // The remaining items of the window were already built and hashed, yet none of them may be
  // delivered after the error.
  EXPECT_EQ(calls, 5);
}

// Checks the saving itself, through the counter on the object, and not just the empty ModTime in
// the output.
TEST_F(ListJSONTest, NoModTimeNeverReadsTimes) {
  FixedFsPtr f = NewFixedFs();
  FixedObjectPtr o = f->AddObject("a", 1, Time::Unix(1000));
  ListJSONOpt opt;
  opt.NoModTime = true;
  auto items = Items(f, opt);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(JSON(items[0]), R"({"Path":"a","Name":"a","Size":1,"MimeType":"application/octet-stream",)"
                            R"("ModTime":"","IsDir":false})");
  EXPECT_EQ(o->mod_time_calls, 0);

  // Precision 1 ns gives nine digits even when they are all zeros.
  auto timed = Items(f, ListJSONOpt{});
  ASSERT_EQ(timed.size(), 1u);
  // 1000 seconds are 16 minutes and 40 seconds after the start of 1970.
  EXPECT_EQ(timed[0].ModTime.String(), "1970-01-01T00:16:40.000000000Z");
}

// Runs the combinations of Recurse, kind filters and MaxDepth over one tree, and checks for each
// whether the remote's recursive listing was used.
TEST_F(ListJSONTest, KindsAndDepths) {
  // memfs lists recursively by itself; the walk serves whenever a depth limit is in force.
  auto f = memfs::New();
  // Only objects are written; the directories in the expected lists come from their paths.
  for (std::string p : {"a", "d1/b", "d1/d2/c", "d1/d2/d3/e"}) ASSERT_TRUE(f->WriteObject(ctx, p, p, Time::Unix(1)).ok());
  struct Case {
    const char* name;
    bool recurse, dirs_only, files_only;
    int max_depth;
    Lines want;
  };
  // MaxDepth counts levels from the listed path. With 3, the directory "d1/d2/d3/" is still listed
  // but "d1/d2/d3/e", one level deeper, is not, and this holds even with Recurse off. With both
  // kind filters on, nothing passes.
  const Case cases[] = {
      {"one level by default", false, false, false, -1, {"a", "d1/"}},
      {"recurse", true, false, false, -1, {"a", "d1/", "d1/b", "d1/d2/", "d1/d2/c", "d1/d2/d3/", "d1/d2/d3/e"}},
      {"max depth 3 without recurse", false, false, false, 3, {"a", "d1/", "d1/b", "d1/d2/", "d1/d2/c", "d1/d2/d3/"}},
      {"max depth 2 with recurse", true, false, false, 2, {"a", "d1/", "d1/b", "d1/d2/"}},
      {"dirs only", true, true, false, -1, {"d1/", "d1/d2/", "d1/d2/d3/"}},
      {"files only", true, false, true, -1, {"a", "d1/b", "d1/d2/c", "d1/d2/d3/e"}},
      {"both", true, true, true, -1, {}},
  };
  for (const Case& c : cases) {
    // Changes the config that ListJSON reads through GetConfig. Each case sets its own value, and
    // the check after the loop sets it back to -1 first.
    fs::EditConfig()->MaxDepth = c.max_depth;
    ListJSONOpt opt;
    opt.Recurse = c.recurse;
    opt.DirsOnly = c.dirs_only;
    opt.FilesOnly = c.files_only;
    // Makes the call count below belong to this case alone.
    f->ResetCalls();
    EXPECT_EQ(Paths(f, opt), c.want) << c.name;
    // Recursing without a limit uses the remote's own recursive listing.
    EXPECT_EQ(f->Calls(memfs::Op::kListR) > 0, c.recurse && c.max_depth < 0) << c.name;
  }

  // A path below the root: paths stay relative to the root.
  fs::EditConfig()->MaxDepth = -1;
  EXPECT_EQ(Paths(f, ListJSONOpt{}, "d1/d2"), (Lines{"d1/d2/c", "d1/d2/d3/"}));
}

// IsBucket depends on three conditions: a bucket-based remote, an empty listed path and an empty
// root. The test turns off the last two in turn.
TEST_F(ListJSONTest, BucketsAtTheTopOfABucketBasedRemote) {
  FixedFsPtr f = NewFixedFs();
  f->features.BucketBased = true;
  f->AddDir("bucket");
  f->AddDir("bucket/dir");
  f->AddObject("bucket/obj", 1);
  ListJSONOpt opt;
  opt.NoModTime = true;
  auto top = Items(f, opt);
  // Without Recurse only the top level is listed, so "bucket/dir" and "bucket/obj" must not
  // appear.
  ASSERT_EQ(top.size(), 1u);
  EXPECT_TRUE(top[0].IsBucket);
  EXPECT_NE(JSON(top[0]).find(R"("IsBucket":true)"), std::string::npos);
  // The listed path is no longer empty, so even the directory "bucket/dir" is not marked, and the
  // key is left out of the JSON.
  for (const auto& item : Items(f, opt, "bucket")) {
    EXPECT_FALSE(item.IsBucket) << item.Path;
    EXPECT_EQ(JSON(item).find("IsBucket"), std::string::npos);
  }
  f->root = "bucket";  // (the fixture ignores its root: only the flag's rule is under test)
  for (const auto& item : Items(f, opt)) EXPECT_FALSE(item.IsBucket) << item.Path;
}

// Separates the two sources of error: one from the callback is wrapped twice, one from the listing
// itself only once.
TEST_F(ListJSONTest, ErrorsAreWrapped) {
  FixedFsPtr f = NewFixedFs();
  f->AddObject("a", 1);
  f->AddObject("b", 1);
  int calls = 0;
  Error err = ListJSON(ctx, f, "", ListJSONOpt{}, [&](const ListJSONItem&) {
    calls++;
    return errors::New("boom");
  });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error in ListJSON: callback failed in ListJSON: boom");
  // Two objects exist, so a single call shows that the listing stopped at the first error.
  EXPECT_EQ(calls, 1);

  err = ListJSON(ctx, f, "missing", ListJSONOpt{}, [](const ListJSONItem&) { return Error(); });
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "error in ListJSON: directory not found");
  // Wrapping must keep the cause reachable, so that callers can still recognise a missing
  // directory by identity and not by text.
  EXPECT_TRUE(errors::Is(err, fs::ErrorDirNotFound()));
}

// The cipher of the encrypting-remote tests: upper-cases names; directories get a "D-" mark.
class UpperCipher : public NameEncrypter {
 public:
  Result<std::string> EncryptFileName(std::string_view in) const override {
    // Gives the tests a file name that the cipher refuses; directory names are never refused.
    if (in.find("toolong") != std::string_view::npos) return errors::New("file name segment too long to encrypt");
    return Upper(in);
  }
  // The mark shows in the result which of the two methods ListJSON called.
  Result<std::string> EncryptDirName(std::string_view in) const override { return "D-" + Upper(in); }

 private:
  static std::string Upper(std::string_view in) {
    std::string out(in);
    // std::toupper is defined only for values of unsigned char and EOF, so a negative char has to
    // be converted first.
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
  }
};

// Prepares what ShowEncrypted needs: a backend type called "crypt" in the registry and a maker
// that returns UpperCipher, or an error for the password "bad".
class ShowEncryptedTest : public ListJSONTest {
 protected:
  void SetUp() override {
    ListJSONTest::SetUp();
    membackend::Register();
    // SetUp runs for each test but the registry lasts for the whole process; the static
    // initialiser makes the registration happen once.
    static bool registered = [] {
      fs::Register({.Name = "crypt", .Description = "test stand-in", .NewFs = {}});
      return true;
    }();
    (void)registered;
    // The function captures this, so it must not stay installed after the fixture is gone. The
    // maker it replaces is kept for TearDown.
    saved_maker_ = SetNameEncrypterMaker([this](const configmap::Mapper& m) -> Result<NameEncrypterPtr> {
      seen_password_ = m.Get("password").value_or("");
      if (seen_password_ == "bad") return errors::New("password not set in config file");
      return std::make_shared<UpperCipher>();
    });
  }
  void TearDown() override {
    // Undoes SetUp in reverse order: first the maker, then the base fixture.
    SetNameEncrypterMaker(saved_maker_);
    ListJSONTest::TearDown();
  }

  NameEncrypterMaker saved_maker_;
  // What the maker last read from the settings map, which lets a test check that the configuration
  // of the right remote was passed in.
  std::string seen_password_;
};

// Follows a directory, a file and a refused file name through the cipher, with the remote's name
// leading to the config section below.
TEST_F(ShowEncryptedTest, EncryptedNamesOfFilesAndDirectories) {
  membackend::ScopedConfigFile config({{"secret", {{"type", "crypt"}, {"password", "pw"}}}});
  FixedFsPtr f = NewFixedFs();
  f->name = "secret";
  f->AddDir("dir");
  f->AddObject("dir/file", 1);
  f->AddObject("dir/toolong", 1);
  ListJSONOpt opt;
  opt.Recurse = true;
  opt.ShowEncrypted = true;
  opt.NoModTime = true;
  std::map<std::string, ListJSONItem> got;
  for (const auto& item : Items(f, opt)) got[item.Path] = item;
  EXPECT_EQ(seen_password_, "pw");
  EXPECT_EQ(got["dir"].EncryptedPath, "D-DIR");
  // At the top level the path has one segment, so both fields are equal.
  EXPECT_EQ(got["dir"].Encrypted, "D-DIR");
  // The whole path goes through EncryptFileName, so the parent directory appears as "DIR" here,
  // without the mark it gets when listed itself.
  EXPECT_EQ(got["dir/file"].EncryptedPath, "DIR/FILE");
  EXPECT_EQ(got["dir/file"].Encrypted, "FILE");
  EXPECT_EQ(JSON(got["dir/file"]), R"({"Path":"dir/file","Name":"file","EncryptedPath":"DIR/FILE","Encrypted":"FILE",)"
                                   R"("Size":1,"MimeType":"application/octet-stream","ModTime":"","IsDir":false})");
  // A name the cipher refuses is listed without its encrypted form.
  EXPECT_EQ(got["dir/toolong"].EncryptedPath, "");
  const Lines log = LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "ERROR dir/toolong: Failed to encrypt name: file name segment too long to encrypt"),
            log.end());
}

// Goes through the ways cipherFor can fail and checks the exact message and that the callback was
// not reached.
TEST_F(ShowEncryptedTest, FailuresBeforeAnythingIsListed) {
  membackend::ScopedConfigFile config(
      {{"plain", {{"type", "memory"}}}, {"badpw", {{"type", "crypt"}, {"password", "bad"}}}});
  struct Case {
    std::string name;
    std::string want;
    bool no_maker = false;
  };
  // The last two cases use the same remote. With no maker installed, the error comes before anyone
  // looks at the password, so the message differs.
  const Case cases[] = {
      {"plain", "The remote needs to be of type \"crypt\""},
      {"badpw", "ListJSON failed to make new crypt remote: password not set in config file"},
      {"badpw", "ListJSON failed to make new crypt remote: encrypted names are not available", true},
  };
  for (const Case& c : cases) {
    FixedFsPtr f = NewFixedFs();
    f->name = c.name;
    f->AddObject("x", 1);
    NameEncrypterMaker saved;
    if (c.no_maker) saved = SetNameEncrypterMaker({});
    ListJSONOpt opt;
    opt.ShowEncrypted = true;
    int calls = 0;
    Error err = ListJSON(ctx, f, "", opt, [&](const ListJSONItem&) {
      calls++;
      return Error();
    });
    // Put back before the first ASSERT, because a failing ASSERT leaves the function and would
    // skip the restore.
    if (c.no_maker) SetNameEncrypterMaker(saved);
    ASSERT_TRUE(err) << c.want;
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(calls, 0);
  }

  FixedFsPtr unknown = NewFixedFs();
  unknown->name = "nosuchremote";
  ListJSONOpt opt;
  opt.ShowEncrypted = true;
  Error err = ListJSON(ctx, unknown, "", opt, [](const ListJSONItem&) { return Error(); });
  ASSERT_TRUE(err);
  // Only the prefix is compared, since the rest of the text comes from the config lookup.
  EXPECT_TRUE(err.Message().starts_with("ListJSON failed to load config for crypt remote: ")) << err.Message();
}

// Runs the listing over real files, with fixed contents and a fixed time, to check digests and
// nanosecond times from the local backend.
TEST_F(ListJSONTest, LocalTree) {
  testutil::TempDir tmp("listings");
  const std::filesystem::path dir = tmp.path();
  std::filesystem::create_directories(dir / "sub" / "empty");
  // The temporary stream is closed at the end of the statement, so the content is written before
  // the time is set below; a later write would change the time again.
  std::ofstream(dir / "hello.txt") << "hello";
  std::ofstream(dir / "sub" / "x") << "";
  // Access time and modification time, in the order utimensat expects, each as seconds and
  // nanoseconds.
  const timespec times[2] = {{1565442245, 123456789}, {1565442245, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "hello.txt").c_str(), times, 0), 0);

  auto [f, err] = backend::local::NewFsFromOptions("local", dir.string(), backend::local::Options{});
  ASSERT_FALSE(err) << err.Message();
  ListJSONOpt opt;
  opt.Recurse = true;
  opt.ShowHash = true;
  std::map<std::string, ListJSONItem> got;
  for (const auto& item : Items(f, opt)) got[item.Path] = item;

  Lines paths;
  // The map is ordered by path, so no sorting is needed here.
  for (const auto& [p, item] : got) paths.push_back(p + (item.IsDir ? "/" : ""));
  EXPECT_EQ(paths, (Lines{"hello.txt", "sub/", "sub/empty/", "sub/x"}));
  const ListJSONItem& hello = got["hello.txt"];
  EXPECT_EQ(hello.Size, 5);
  EXPECT_EQ(hello.Hashes.at("MD5"), "5d41402abc4b2a76b9719d911017c592");
  EXPECT_EQ(hello.ModTime.When.UnixSec(), 1565442245);
  // The pattern leaves hour, minute and zone offset open, while the seconds and all nine fraction
  // digits must match the time set above.
  EXPECT_TRUE(std::regex_match(hello.ModTime.String(),
                               std::regex(R"(2019-08-10T\d\d:\d\d:05\.123456789(Z|[+-]\d\d:\d\d))")))
      << hello.ModTime.String();
  // Directories are never queued for hashing, even with ShowHash on.
  EXPECT_TRUE(got["sub/empty"].Hashes.empty());
  // An empty file still has a digest, the MD5 of no bytes, so it must not be dropped like an empty
  // digest text.
  EXPECT_EQ(got["sub/x"].Hashes.at("MD5"), "d41d8cd98f00b204e9800998ecf8427e");
  // Every kind the local disk supports, all from one read of each file.
  EXPECT_EQ(hello.Hashes.size(), 6u);
  EXPECT_EQ(hello.Hashes.at("SHA-1"), "aaf4c61ddcc5e8a2dabede0f3b482cd9aea9434d");
  EXPECT_EQ(hello.Hashes.at("CRC-32"), "3610a686");
}

}  // namespace
}  // namespace zorvex::operations

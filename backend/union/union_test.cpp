// The union's own behaviour: how members are opened, how listings merge, where lookups and writes
// go, which features and hashes it reports, change notification, and its errors.
#include "backend/union/union.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "backend/local/local.h"
#include "backend/union/union_internal.h"
#include "fs/cache/cache.h"
#include "fs/errors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"
#include "fs/resolve.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::union_ {
namespace {

using conformance::EntryNames;
using conformance::ReadObject;
using std::chrono::nanoseconds;
using Strings = std::vector<std::string>;

// One fixed modification time for every object the tests write, so that no result depends on the
// clock.
const Time kT = Time::Unix(1600000000, 0);

// Remote strings resolved against an in-memory configuration file, with fresh stores and an empty
// remote cache for each test.
class UnionTest : public ::testing::Test {
 protected:
  // The union u has two members: index 0 is a:top and index 1 is b:top, which takes the writes
  // because it comes last. Remote c stays outside u, for tests that build other unions.
  UnionTest()
      : config_({{"a", {{"type", "memory"}}},
                 {"b", {{"type", "memory"}}},
                 {"c", {{"type", "memory"}}},
                 {"u", {{"type", "union"}, {"remotes", "a:top b:top"}}}}) {}

  // NewFsFromOptions takes its members from the remote cache, so the cache has to be emptied along
  // with the stores; otherwise a member opened by one test could be handed to the next.
  void SetUp() override {
    Register();
    membackend::Register();
    local::Register();
    membackend::Reset();
    cache::Clear();
  }
  // Runs before config_ is destroyed, so the cached remotes are dropped while the configuration
  // they were made from is still in place.
  void TearDown() override { cache::Clear(); }

  // The union of remote string s (failing the test on an error other than ErrorIsFile).
  FsPtr Open(const std::string& s, Error* is_file = nullptr) {
    // fs::NewFs makes a new union on each call, while the members still come from the cache. Two
    // unions opened from the same string are therefore different objects over the same members.
    fs::NewFsResult r = fs::NewFs(ctx_, s);
    // With ErrorIsFile the result carries both an error and a usable remote, so the error is
    // handed out separately and the remote is still returned.
    if (is_file != nullptr) *is_file = r.err;
    EXPECT_TRUE(!r.err || (is_file != nullptr && r.err == fs::ErrorIsFile())) << s << ": " << r.err.Message();
    // Gives null when the remote could not be made or is not a union, which is why callers assert
    // on the result before using it.
    return std::dynamic_pointer_cast<Fs>(r.fs);
  }

  // The reference form of dynamic_cast throws std::bad_cast for a member that is not a MemFs, so
  // this suits only unions of in-memory remotes. The reference is good as long as something,
  // usually the union, holds the member.
  static memfs::MemFs& Member(const FsPtr& u, size_t i) { return dynamic_cast<memfs::MemFs&>(*u->remotes()[i]); }

  // Writes straight into one member, past the union, which is the way to place a file in a member
  // that Put would not choose. The remote is relative to the member's root. A failed ASSERT here
  // leaves only this helper, and the calling test goes on.
  void Write(const FsPtr& u, size_t member, const std::string& remote, const std::string& content) {
    ASSERT_TRUE(Member(u, member).WriteObject(ctx_, remote, content, kT).ok()) << remote;
  }

  Context ctx_;
  membackend::ScopedConfigFile config_;
};

TEST_F(UnionTest, ReadsMergeAndWritesGoToTheLastMember) {
  FsPtr u = Open("u:");
  ASSERT_NE(u, nullptr);
  // The two versions of x.txt differ in length as well as text, 6 bytes in a and 7 in b, so the
  // size alone shows whose entry the listing kept.
  Write(u, 0, "x.txt", "from a");
  Write(u, 1, "x.txt", "from b!");
  Write(u, 0, "only-a/inner.txt", "inner");
  Write(u, 0, "clash", "a file in a");
  // Makes "clash" a directory in b while it is a file in a. An Error converts to true when it
  // holds a failure, hence ASSERT_FALSE for success.
  ASSERT_FALSE(Member(u, 1).Mkdir(ctx_, "clash/d"));
  Write(u, 0, "solo.txt", "solo");

  Result<fs::DirEntries> root = u->List(ctx_, "");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  // One entry per name; the later member's wins, whatever kind it is.
  EXPECT_EQ(EntryNames(*root), (Strings{"d clash", "d only-a", "o solo.txt", "o x.txt"}));
  for (const auto& e : *root) {
    if (e->Remote() == "x.txt") {
      EXPECT_EQ(e->Size(), 7);
      auto o = std::dynamic_pointer_cast<fs::Object>(e);
      // Fs() answers with an fs::Info pointer and the union has several base classes, so its own
      // pointer is converted to that base before the two are compared.
      EXPECT_EQ(o->Fs().get(), static_cast<fs::Info*>(u.get()));
      EXPECT_EQ(ReadObject(ctx_, o), "from b!");
    }
  }
  // Only a has this directory: b's "not found" is skipped and a's entries are returned. The next
  // call fails because both members answer "not found".
  EXPECT_EQ(EntryNames(u->List(ctx_, "only-a").value_or({})), (Strings{"o only-a/inner.txt"}));
  EXPECT_EQ(u->List(ctx_, "nowhere").error(), fs::ErrorDirNotFound());

  Result<fs::ObjectPtr> x = u->NewObject(ctx_, "x.txt");
  ASSERT_TRUE(x.ok());
  EXPECT_EQ(ReadObject(ctx_, *x), "from b!");
  EXPECT_EQ((*x)->Fs().get(), static_cast<fs::Info*>(u.get()));
  // Unwrapping reaches the member object, and its remote is b: the lookup starts at the last
  // member and does not go on to a's x.txt.
  EXPECT_EQ(fs::UnWrapObject(*x)->Fs().get(), static_cast<fs::Info*>(u->writable().get()));
  EXPECT_EQ(u->NewObject(ctx_, "missing.txt").error(), fs::ErrorObjectNotFound());

  // New files and directories are made in b.
  io::StringReader in{"new"};
  // The size in the object info, 3, is the length of "new"; the update further down likewise
  // declares 12 for "solo, longer".
  ASSERT_TRUE(u->Put(ctx_, in, object::NewStaticObjectInfo("y.txt", kT, 3, true, std::nullopt, nullptr), {}).ok());
  ASSERT_FALSE(u->Mkdir(ctx_, "made"));
  // b now holds x.txt and y.txt. The count for a is unchanged at four: x.txt, only-a/inner.txt,
  // clash and solo.txt.
  EXPECT_EQ(Member(u, 1).Files().size(), 2u);
  EXPECT_EQ(Member(u, 0).Files().size(), 4u);
  EXPECT_EQ(Member(u, 1).Dirs(), (Strings{"clash", "clash/d", "made"}));

  // An object found only in a is updated and removed in a.
  Result<fs::ObjectPtr> solo = u->NewObject(ctx_, "solo.txt");
  ASSERT_TRUE(solo.ok());
  io::StringReader longer{"solo, longer"};
  // The union object carries a's member object, so the update does not pass through the writable
  // member and leaves no second copy in b.
  ASSERT_FALSE((*solo)->Update(ctx_, longer, object::NewStaticObjectInfo("solo.txt", kT, 12, true, std::nullopt, nullptr), {}));
  EXPECT_EQ(ReadObject(ctx_, Member(u, 0).NewObject(ctx_, "solo.txt").value_or(nullptr)), "solo, longer");
  EXPECT_EQ(Member(u, 1).NewObject(ctx_, "solo.txt").error(), fs::ErrorObjectNotFound());
  ASSERT_FALSE((*solo)->Remove(ctx_));
  EXPECT_EQ(Member(u, 0).NewObject(ctx_, "solo.txt").error(), fs::ErrorObjectNotFound());
  // With the file gone from a and never written to b, the search runs through both members without
  // a hit.
  EXPECT_EQ(u->NewObject(ctx_, "solo.txt").error(), fs::ErrorObjectNotFound());
}

TEST_F(UnionTest, MemberFailuresOtherThanNotFound) {
  // These unions are built from ready-made members, without configuration or cache, so the test
  // keeps direct pointers for injecting faults.
  auto a = memfs::New({.name = "a"});
  auto b = memfs::New({.name = "b"});
  ASSERT_TRUE(a->WriteObject(ctx_, "f.txt", "a", kT).ok());
  Result<FsPtr> u = NewFsFromRemotes("u", "", {}, {a, b});
  ASSERT_TRUE(u.ok());
  Error boom = errors::New("boom");

  // The fault is expected to be used up by the one listing after it: the second listing below has
  // to succeed with no ClearFaults in between.
  a->InjectError(memfs::Op::kList, boom);
  Error err = (*u)->List(ctx_, "").error();
  // The member's own String() is "a:", and wrapping adds ": " before the cause, which gives the
  // doubled colon.
  EXPECT_EQ(err.Message(), "List failed on a:: boom");
  EXPECT_TRUE(errors::Is(err, boom));
  // A member without the directory is no failure.
  EXPECT_EQ(EntryNames((*u)->List(ctx_, "").value_or({})), (Strings{"o f.txt"}));

  // The search stops at the last member that answers other than "not found".
  const struct {
    const char* name;
    memfs::MemFs* failing;
    std::string want;
  } cases[] = {
      {"later member fails", b.get(), "NewObject failed on b:: boom"},
      {"earlier member fails after a later one answered not found", a.get(), "NewObject failed on a:: boom"},
  };
  // f.txt exists in a throughout. In the first case b is asked first and its failure ends the
  // search, so a's copy is not returned in place of the error. In the second case b answers "not
  // found" and the search moves on to a, which fails.
  for (const auto& c : cases) {
    c.failing->InjectError(memfs::Op::kNewObject, boom);
    Error e = (*u)->NewObject(ctx_, "f.txt").error();
    EXPECT_EQ(e.Message(), c.want) << c.name;
    EXPECT_TRUE(errors::Is(e, boom)) << c.name;
    // Keeps a fault of one case out of the next; the second case needs b to answer a plain "not
    // found".
    c.failing->ClearFaults();
  }
  // With f.txt in b as well, the search ends there, and the fault set on a is not reached.
  ASSERT_TRUE(b->WriteObject(ctx_, "f.txt", "b", kT).ok());
  a->InjectError(memfs::Op::kNewObject, boom);
  EXPECT_EQ(ReadObject(ctx_, (*u)->NewObject(ctx_, "f.txt").value_or(nullptr)), "b")
      << "found in the last member before reaching the failing one";

  // A directory is not an object, and that is not "not found".
  ASSERT_FALSE(b->Mkdir(ctx_, "d"));
  // The member's error comes back wrapped in "NewObject failed on", so it is matched with
  // errors::Is and not by equality.
  EXPECT_TRUE(errors::Is((*u)->NewObject(ctx_, "d").error(), fs::ErrorNotAFile()));
}

// The members are asked in turn on the caller's thread: List from the first (a failure ends it
// before the later members), NewObject from the last (the first answer ends it).
TEST_F(UnionTest, MembersAreAskedInTurnOnTheCallingThread) {
  auto a = memfs::New({.name = "a"});
  auto b = memfs::New({.name = "b"});
  ASSERT_TRUE(a->WriteObject(ctx_, "f.txt", "a", kT).ok());
  ASSERT_TRUE(b->WriteObject(ctx_, "f.txt", "b", kT).ok());
  Result<FsPtr> u = NewFsFromRemotes("u", "", {}, {a, b});
  ASSERT_TRUE(u.ok());
  std::vector<std::string> asked;  // no lock: every call must come from this thread
  const std::thread::id me = std::this_thread::get_id();
  for (auto* m : {a.get(), b.get()}) {
    // The hook sees the operations of both members and records them in one list, which gives their
    // order across members. Returning an empty Error lets the operation go ahead.
    m->SetHook([&, m](memfs::Op op, const std::string&) {
      EXPECT_EQ(std::this_thread::get_id(), me);
      asked.push_back(std::string(memfs::OpName(op)) + " " + (m == a.get() ? "a" : "b"));
      return Error();
    });
  }
  ASSERT_TRUE((*u)->List(ctx_, "").ok());
  ASSERT_TRUE((*u)->NewObject(ctx_, "f.txt").ok());
  // The listing asks a and then b; the lookup finds f.txt in b at once, so there is no "NewObject
  // a".
  EXPECT_EQ(asked, (Strings{"List a", "List b", "NewObject b"}));

  // Clears the count left by the successful listing above, so that zero means b was not asked
  // after a failed.
  b->ResetCalls();
  a->InjectError(memfs::Op::kList, errors::New("boom"));
  EXPECT_FALSE((*u)->List(ctx_, "").ok());
  EXPECT_EQ(b->Calls(memfs::Op::kList), 0);
}

TEST_F(UnionTest, NewFsErrors) {
  // Parsing comes first, so an unclosed quote fails before members are counted. Blank entries are
  // dropped before counting: "a:dir " is one member, not two. The check for the union's own name
  // comes before any member is opened, wherever that member stands in the list. Then members open
  // from last to first, so "bad: a:" fails only at its second opening.
  const struct {
    const char* remotes;
    std::string want;
  } cases[] = {
      {"", "union can't point to an empty remote - check the value of the remotes setting"},
      {"   ", "union can't point to an empty remote - check the value of the remotes setting"},
      {"a:", "union can't point to a single remote - check the value of the remotes setting"},
      {"a:dir ", "union can't point to a single remote - check the value of the remotes setting"},
      {"a: x:dir", "can't point union remote at itself - check the value of the remote setting"},
      {"x: b:", "can't point union remote at itself - check the value of the remote setting"},
      {"a: nosuch:", "didn't find section in config file"},
      {"bad: a:", "unknown feature \"teleport\""},
      {"a: \"b:unclosed",
       "couldn't parse config item \"remotes\" = \"a: \\\"b:unclosed\" as fs.SpaceSepList: parsing "
       "\"a: \\\"b:unclosed\" as fs.SpaceSepList failed: extraneous or missing \" in quoted-field"},
  };
  // These variables stand in for configuration sections: "bad" is a memory remote with a disable
  // list naming an unknown feature, and "x" is the union under test.
  membackend::ScopedEnv bad_type("ZORVEX_CONFIG_BAD_TYPE", "memory");
  membackend::ScopedEnv bad_disable("ZORVEX_CONFIG_BAD_DISABLE", "teleport");
  membackend::ScopedEnv x_type("ZORVEX_CONFIG_X_TYPE", "union");
  for (const auto& c : cases) {
    // Scoped to one pass of the loop, so each case sees only its own remotes setting.
    membackend::ScopedEnv remotes("ZORVEX_CONFIG_X_REMOTES", c.remotes);
    fs::NewFsResult r = fs::NewFs(ctx_, "x:");
    EXPECT_EQ(r.fs, nullptr) << c.remotes;
    EXPECT_EQ(r.err.Message(), c.want) << c.remotes;
  }
  // NewFsFromRemotes counts the members again, because a caller may hand them over directly
  // without going through the option checks.
  EXPECT_EQ(NewFsFromRemotes("u", "", {}, {memfs::New()}).error().Message(),
            "union can't point to a single remote - check the value of the remotes setting");
}

TEST_F(UnionTest, CyclesThroughOtherRemotesEndInAnError) {
  membackend::ScopedEnv v_type("ZORVEX_CONFIG_V_TYPE", "union");
  membackend::ScopedEnv v_remotes("ZORVEX_CONFIG_V_REMOTES", "b: w:sub");
  membackend::ScopedEnv w_type("ZORVEX_CONFIG_W_TYPE", "union");
  membackend::ScopedEnv w_remotes("ZORVEX_CONFIG_W_REMOTES", "c: v:");
  // Members open from the last to the first, so v goes to w:sub and w goes back to v before b: or
  // c: is touched. The way back is noticed through the context each union passes down to its
  // members. That order is also why the cache is expected to hold no entries at all afterwards.
  fs::NewFsResult r = fs::NewFs(ctx_, "v:");
  EXPECT_EQ(r.fs, nullptr);
  EXPECT_EQ(r.err.Message(),
            "union remote \"v\" refers back to itself through its remotes - check the value of the remotes setting");
  // Nothing half made was kept.
  EXPECT_EQ(cache::Entries(), 0u);

  // The same union twice side by side is no cycle.
  membackend::ScopedEnv twice("ZORVEX_CONFIG_V_REMOTES", "u:one u:two");
  // u is entered twice, for u:two and then u:one, but neither opening happens inside the other.
  fs::NewFsResult ok = fs::NewFs(ctx_, "v:");
  EXPECT_FALSE(ok.err) << ok.err.Message();
}

TEST_F(UnionTest, MembersAreOpenedAtTheRoot) {
  testutil::TempDir tmp("union-test");
  const std::string dir = tmp.path();
  membackend::ScopedEnv type("ZORVEX_CONFIG_L_TYPE", "union");
  // The quotes keep the path in one piece: without them the blank would split it, and the setting
  // would give three members instead of two.
  membackend::ScopedEnv remotes("ZORVEX_CONFIG_L_REMOTES", "\"" + dir + "/with blank\" a:base");
  FsPtr u = Open("l:sub/dir");
  ASSERT_NE(u, nullptr);
  EXPECT_EQ(u->Root(), "sub/dir");
  EXPECT_EQ(u->String(), "union root 'sub/dir'");
  EXPECT_EQ(u->Name(), "l");
  ASSERT_EQ(u->remotes().size(), 2u);
  // The bare path parses to the name "local", yet MemberRemote adds no "local:" in front of it,
  // since the setting names no remote.
  EXPECT_EQ(u->remotes()[0]->Name(), "local");
  EXPECT_EQ(u->remotes()[0]->Root(), dir + "/with blank/sub/dir");
  EXPECT_EQ(u->remotes()[1]->Name(), "a");
  EXPECT_EQ(u->remotes()[1]->Root(), "base/sub/dir");
  EXPECT_EQ(u->writable(), u->remotes()[1]);
  // The members are what the overlap checks see through to.
  auto* under = dynamic_cast<fs::Underlying*>(u.get());
  ASSERT_NE(under, nullptr);
  // Underlying is a separate interface, so code that holds only a general remote reaches it by a
  // cast, as done here.
  EXPECT_EQ(under->UnderlyingRemotes(), u->remotes());
  // Through the cache: the same member remote as a direct lookup of its string.
  EXPECT_EQ(cache::Get(ctx_, "a:base/sub/dir").fs, u->remotes()[1]);
  std::filesystem::remove_all(dir);
}

TEST(UnionRegister, OptionTable) {
  fs::RegInfo* info = Register();
  // The same pointer twice shows that the second call did not register the backend again.
  EXPECT_EQ(Register(), info) << "registered twice";
  EXPECT_EQ(info->Name, "union");
  EXPECT_EQ(info->Description, "Union merges the contents of several remotes");
  ASSERT_EQ(info->Options.size(), 1u);
  const fs::Option& o = info->Options[0];
  EXPECT_EQ(o.Name, "remotes");
  // Register() sets no prefix itself, but the flag is still expected to begin with the backend's
  // name.
  EXPECT_EQ(o.FlagName(info->Prefix), "union-remotes");
  EXPECT_TRUE(o.Required);
  EXPECT_EQ(o.String(), "");
  EXPECT_EQ(o.Help,
            "List of space separated remotes.\n"
            "Can be 'remotea:test/dir remoteb:', '\"remotea:test/space dir\" remoteb:', etc.\n"
            "The last remote is used to write to.");
}

TEST(UnionHelpers, Paths) {
  // The name and path columns are what parsing the upstream yields. "/data" and "local:bucket"
  // both have the name "local", but only the second spells it out, so only the second keeps it.
  // Joining also tidies the path: "dir/" with "sub//x" gives "dir/sub/x", and "p" with "../q"
  // gives "q".
  const struct {
    const char* upstream;
    const char* name;
    const char* path;
    const char* root;
    const char* want;
  } members[] = {
      {"a:", "a", "", "", "a:"},
      {"a:dir", "a", "dir", "", "a:dir"},
      {"a:", "a", "", "sub", "a:sub"},
      {"a:dir/", "a", "dir/", "sub//x", "a:dir/sub/x"},
      {"/data", "local", "/data", "x", "/data/x"},
      {"rel/dir", "local", "rel/dir", "", "rel/dir"},
      {"local:bucket", "local", "bucket", "x", "local:bucket/x"},
      {":memory:", ":memory", "", "", ":memory:"},
      {":memory:p", ":memory", "p", "../q", ":memory:q"},
  };
  for (const auto& m : members) {
    EXPECT_EQ(MemberRemote(m.upstream, m.name, m.path, m.root), m.want) << m.upstream << " at " << m.root;
  }
  // For "/a/b/" the trailing slash is dropped first, and cutting "/a/b" at its last slash then
  // leaves "/a". In "/file" the only slash is the first character, so the result is "/" and not an
  // empty string.
  const struct {
    const char* root;
    const char* want;
  } parents[] = {{"dir/file", "dir"}, {"file", ""}, {"/file", "/"}, {"/a/b/", "/a"}, {"a/b/c", "a/b"}};
  for (const auto& p : parents) EXPECT_EQ(ParentRoot(p.root), p.want) << p.root;
}

TEST_F(UnionTest, RootNamingAFileGivesTheUnionAtItsDirectory) {
  FsPtr u = Open("u:");
  ASSERT_NE(u, nullptr);
  Write(u, 0, "dir/in-a.txt", "a");
  Write(u, 1, "dir/in-b.txt", "b");
  // For in-b.txt the first member opened, b, reports a file straight away. For in-a.txt b opens
  // without complaint and a reports the file afterwards. Either way the members are opened again
  // at "dir", so neither is left rooted at the file.
  for (const std::string leaf : {"in-a.txt", "in-b.txt"}) {
    Error is_file;
    FsPtr f = Open("u:dir/" + leaf, &is_file);
    EXPECT_EQ(is_file, fs::ErrorIsFile()) << leaf;
    ASSERT_NE(f, nullptr) << leaf;
    EXPECT_EQ(f->Root(), "dir");
    EXPECT_EQ(f->remotes()[0]->Root(), "top/dir");
    EXPECT_EQ(f->remotes()[1]->Root(), "top/dir");
    // The union is now rooted at the parent, so the file is looked up by its last path element
    // alone.
    EXPECT_TRUE(f->NewObject(ctx_, leaf).ok()) << leaf;
  }
}

// A member with change notification and a directory cache, and nothing else.
class NotifyingFs final : public fs::Fs, public fs::ChangeNotifier, public fs::DirCacheFlusher {
 public:
  // Fill enters the optional operations into the features record, which is where NewFsFromRemotes
  // looks for ChangeNotify and DirCacheFlush.
  NotifyingFs() { features_.Fill(this); }
  // Destroying a std::thread that is still joinable ends the program, so the poller is joined here
  // unless Finish did it. The join waits until the interval queue is closed.
  ~NotifyingFs() override {
    if (poller_.joinable()) poller_.join();
  }
  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Supported; }
  std::string Name() const override { return "notifying"; }
  std::chrono::nanoseconds Precision() const override { return nanoseconds(1); }
  std::string Root() const override { return ""; }
  std::string String() const override { return "notifying"; }
  Result<fs::DirEntries> List(const Context&, const std::string&) override { return fs::ErrorDirNotFound(); }
  Error Mkdir(const Context&, const std::string&) override { return fs::ErrorNotImplemented(); }
  Result<fs::ObjectPtr> NewObject(const Context&, const std::string&) override { return fs::ErrorObjectNotFound(); }
  Result<fs::ObjectPtr> Put(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return fs::ErrorNotImplemented();
  }
  Error Rmdir(const Context&, const std::string&) override { return fs::ErrorNotImplemented(); }

  // The union starts its members' notifiers one after another on the calling thread, so this has
  // to return at once and poll on a thread of its own. It may be called once per object, since
  // assigning to a running std::thread ends the program.
  void ChangeNotify(const Context&, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) override {
    poller_ = std::thread([this, notify, intervals] {
      // Sent before the first interval is awaited, so the notification has been delivered by the
      // time the poller can be joined.
      notify("changed/" + name_, fs::EntryObject);
      // Recv gives an empty optional once the queue is closed and drained, which ends the thread.
      while (auto d = intervals->Recv()) {
        std::lock_guard<std::mutex> l(mu_);
        got_.push_back(*d);
      }
    });
  }
  void DirCacheFlush() override { ++flushes_; }

  // Waits for the poller to see its queue closed; the intervals it received.
  std::vector<nanoseconds> Finish() {
    // Joining first means no interval can still arrive when the list is copied. A second call
    // would throw, because the thread is no longer joinable.
    poller_.join();
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

  // Part of the path sent to the callback, to tell two members apart. The poller reads it without
  // a lock, so it must be set before ChangeNotify is called.
  std::string name_ = "n";
  int flushes_ = 0;

 private:
  fs::Features features_;
  std::thread poller_;
  // Guards got_, which the poller thread fills and Finish reads.
  std::mutex mu_;
  std::vector<nanoseconds> got_;
};

// A union's hashes are its members' objects' hashes: made by reading the file only when every
// member makes them so.
TEST_F(UnionTest, HashesReadFromTheFileOnlyWhenEveryMemberSaysSo) {
  auto reading = [] { return memfs::New({.hash_reads_content = true}); };
  Result<FsPtr> all = NewFsFromRemotes("u", "", {}, {reading(), reading()});
  ASSERT_TRUE(all.ok());
  EXPECT_TRUE((*all)->Features()->HashReadsContent);
  Result<FsPtr> mixed = NewFsFromRemotes("u", "", {}, {reading(), memfs::New()});
  ASSERT_TRUE(mixed.ok());
  // The flag starts as true and is combined by "and" over the members, so one member that does not
  // read the content is enough to clear it.
  EXPECT_FALSE((*mixed)->Features()->HashReadsContent);
}

TEST_F(UnionTest, FeaturesComeFromTheWritableMember) {
  membackend::ScopedEnv ci("ZORVEX_CONFIG_C_CASE_INSENSITIVE", "true");
  // Takes three operations away from c only, so their absence from a union shows that c was the
  // member consulted.
  membackend::ScopedEnv dis("ZORVEX_CONFIG_C_DISABLE", "copy,about,put_stream");
  membackend::ScopedEnv type("ZORVEX_CONFIG_X_TYPE", "union");
  {
    // c comes last and is the writable member: its case flag shows through, and its disabled
    // operations are missing although a has them.
    membackend::ScopedEnv remotes("ZORVEX_CONFIG_X_REMOTES", "a: c:");
    FsPtr u = Open("x:");
    ASSERT_NE(u, nullptr);
    const fs::Features* ft = u->Features();
    EXPECT_TRUE(ft->CaseInsensitive);
    EXPECT_TRUE(ft->CanHaveEmptyDirectories);
    EXPECT_FALSE(ft->BucketBased);
    EXPECT_FALSE(ft->ReadMimeType);
    EXPECT_FALSE(ft->Copy);
    EXPECT_FALSE(ft->About);
    EXPECT_FALSE(ft->PutStream);
    EXPECT_TRUE(ft->Move);
    EXPECT_TRUE(ft->DirMove);
    EXPECT_TRUE(ft->Purge);
    EXPECT_FALSE(ft->ListR) << "the union has no recursive listing of its own";
    EXPECT_FALSE(ft->ChangeNotify);
    EXPECT_FALSE(ft->DirCacheFlush);
    EXPECT_FALSE(ft->UnWrap);
  }
  {
    // The same two members in the opposite order. "x:" is made anew by fs::NewFs, so the changed
    // setting takes effect, and a now decides the flags and operations.
    membackend::ScopedEnv remotes("ZORVEX_CONFIG_X_REMOTES", "c: a:");
    FsPtr u = Open("x:");
    ASSERT_NE(u, nullptr);
    EXPECT_FALSE(u->Features()->CaseInsensitive) << "only the writable member's flags count";
    EXPECT_TRUE(u->Features()->Copy);
    EXPECT_TRUE(u->Features()->About);
  }

  // Change notification and directory-cache flushing come from whichever members have them.
  auto n1 = std::make_shared<NotifyingFs>();
  auto n2 = std::make_shared<NotifyingFs>();
  n2->name_ = "m";
  // The notifying members stand first and third, and the writable one has neither operation, so
  // both must be gathered from all the members.
  Result<FsPtr> u = NewFsFromRemotes("u", "", {}, {n1, memfs::New(), n2, memfs::New()});
  ASSERT_TRUE(u.ok());
  const fs::Features* ft = (*u)->Features();
  ASSERT_TRUE(ft->DirCacheFlush);
  ASSERT_TRUE(ft->ChangeNotify);
  ft->DirCacheFlush();
  EXPECT_EQ(n1->flushes_, 1);
  EXPECT_EQ(n2->flushes_, 1);

  // The callback runs on the poller threads of both members, possibly at the same moment, so the
  // list needs a lock.
  std::mutex mu;
  Strings changed;
  auto intervals = std::make_shared<Channel<nanoseconds>>();
  ft->ChangeNotify(
      ctx_,
      [&](const std::string& path, fs::EntryType type) {
        std::lock_guard<std::mutex> l(mu);
        changed.push_back(path + (type == fs::EntryObject ? " object" : " other"));
      },
      intervals);
  // Different values show that order is kept, and the zero shows that it is passed on like any
  // other interval.
  const std::vector<nanoseconds> sent = {std::chrono::seconds(10), nanoseconds(0), std::chrono::minutes(1)};
  for (nanoseconds d : sent) ASSERT_TRUE(intervals->Send(d));
  // Closing this queue makes the forwarding task close the members' queues after the last
  // interval. Without it, both Finish calls below would wait forever.
  intervals->Close();
  EXPECT_EQ(n1->Finish(), sent);
  EXPECT_EQ(n2->Finish(), sent);
  // Which member notifies first is left to the thread scheduler, so the list is sorted. Both
  // pollers have been joined by now, so no lock is needed.
  std::sort(changed.begin(), changed.end());
  EXPECT_EQ(changed, (Strings{"changed/m object", "changed/n object"}));
}

TEST_F(UnionTest, HashesAndPrecision) {
  testutil::TempDir tmp("union-test");
  fs::NewFsResult local = local::NewFsFromOptions("local", tmp.path(), {});
  ASSERT_FALSE(local.err);
  // Hash sets are intersected: all supported kinds with {SHA1, CRC32} leaves those two, and an
  // empty set leaves nothing. Precision is the largest value: one second against one nanosecond
  // gives one second, whichever member comes first.
  const struct {
    const char* name;
    std::vector<fs::FsPtr> members;
    hash::Set hashes;
    nanoseconds precision;
  } cases[] = {
      {"local and a remote without hashes",
       {local.fs, memfs::New({.hashes = hash::Set()})},
       hash::Set(),
       local.fs->Precision()},
      {"the kinds all have",
       {local.fs, memfs::New({.precision = std::chrono::seconds(1)})},
       hash::NewHashSet({hash::MD5, hash::SHA1}),
       std::chrono::seconds(1)},
      {"coarsest precision",
       {memfs::New({.precision = std::chrono::seconds(1), .hashes = hash::Supported}),
        memfs::New({.precision = nanoseconds(1), .hashes = hash::NewHashSet({hash::SHA1, hash::CRC32})})},
       hash::NewHashSet({hash::SHA1, hash::CRC32}),
       std::chrono::seconds(1)},
  };
  for (const auto& c : cases) {
    Result<FsPtr> u = NewFsFromRemotes("u", "", {}, c.members);
    ASSERT_TRUE(u.ok()) << c.name;
    EXPECT_EQ((*u)->Hashes(), c.hashes) << c.name;
    EXPECT_EQ((*u)->Precision(), c.precision) << c.name;
  }
}

TEST_F(UnionTest, ServerSideOperationsStayInsideTheWritableMember) {
  FsPtr u = Open("u:");
  ASSERT_NE(u, nullptr);
  Write(u, 0, "in-a.txt", "a");
  Write(u, 1, "in-b.txt", "b");
  memfs::MemFs& b = Member(u, 1);
  const fs::Features* ft = u->Features();
  // The copy pass must come first, because the move pass uses the copied.txt it leaves behind as
  // its source.
  for (const bool move : {false, true}) {
    const auto& op = move ? ft->Move : ft->Copy;
    const std::string dst = move ? "moved.txt" : "copied.txt";
    SCOPED_TRACE(dst);
    // The call counts start afresh in each pass, so the count of 1 below belongs to this pass's
    // operation.
    b.ResetCalls();
    // A file of the writable member, through the union: served there.
    Result<fs::ObjectPtr> from_b = u->NewObject(ctx_, move ? "copied.txt" : "in-b.txt");
    ASSERT_TRUE(from_b.ok());
    Result<fs::ObjectPtr> done = op(ctx_, *from_b, dst);
    ASSERT_TRUE(done.ok()) << done.error().Message();
    EXPECT_EQ((*done)->Fs().get(), static_cast<fs::Info*>(u.get()));
    EXPECT_EQ(ReadObject(ctx_, *done), "b");
    EXPECT_EQ(b.Calls(move ? memfs::Op::kMove : memfs::Op::kCopy), 1);
    // A file only an earlier member holds: the caller must copy the data.
    Result<fs::ObjectPtr> from_a = u->NewObject(ctx_, "in-a.txt");
    ASSERT_TRUE(from_a.ok());
    // The object unwraps to one whose remote is a, not the writable b, so the union refuses before
    // calling b's operation.
    EXPECT_EQ(op(ctx_, *from_a, dst).error(), move ? fs::ErrorCantMove() : fs::ErrorCantCopy());
  }
  EXPECT_EQ(b.Files().size(), 2u);  // in-b.txt, moved.txt
  EXPECT_EQ(Member(u, 0).Files().size(), 1u);

  // DirMove: from another union only.
  Write(u, 1, "d/f.txt", "f");
  // The source is b's remote itself and not a union, so the cast in DirMove fails even though the
  // directory does lie in the writable member.
  EXPECT_EQ(ft->DirMove(ctx_, u->writable(), "d", "e"), fs::ErrorCantDirMove());
  // A second union from the same string is a different object, but its writable member comes from
  // the cache and is the same b. The move from d to e therefore stays within one remote.
  fs::NewFsResult sibling = fs::NewFs(ctx_, "u:");
  ASSERT_FALSE(sibling.err);
  ASSERT_NE(sibling.fs, u);
  EXPECT_FALSE(ft->DirMove(ctx_, sibling.fs, "d", "e"));
  EXPECT_EQ(ReadObject(ctx_, u->NewObject(ctx_, "e/f.txt").value_or(nullptr)), "f");
}

}  // namespace
}  // namespace zorvex::backend::union_

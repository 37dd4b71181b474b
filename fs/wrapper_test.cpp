/*
 * Checks the forwarding remote, the forwarding object and the self-wrap check against fakes. A
 * recording remote logs the name of each operation that reaches it. The tests wrap it, build the
 * outer record with InitFeatures, call through that record and compare the log, which is cleared
 * before each measured step. A second remote without optional operations shows the opposite case,
 * where the outer record must shrink and direct calls must be refused. The last test passes one
 * context from check to check, because the names already being made travel in it.
 */
#include "fs/wrapper.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fs/errors.h"
#include "fs/test_fakes.h"
#include "lib/io/io.h"

namespace zorvex::fs {
namespace {

using testing::FakeObject;

// A remote with every operation, each recording its name.
class Recorder final : public Fs,
                       public Purger,
                       public Copier,
                       public Mover,
                       public DirMover,
                       public ChangeNotifier,
                       public UnWrapper,
                       public Wrapper,
                       public DirCacheFlusher,
                       public PublicLinker,
                       public PutUncheckeder,
                       public PutStreamer,
                       public MergeDirser,
                       public CleanUpper,
                       public ListRer,
                       public Abouter,
                       public OpenWriterAter,
                       public UserInfoer,
                       public Disconnecter {
 public:
  // Runs in the constructor body, where features_ is already built and the object has its final
  // type. The record has to be full before a wrapping remote masks its own against it, or the
  // operations would be missing there too.
  Recorder() { features_.Fill(this); }
  // Names in the order the calls arrived. Tests compare the whole vector, so a repeated or an
  // extra call fails as well as a missing one.
  std::vector<std::string> calls;
  std::weak_ptr<Fs> wrapper;  // as a wrapped remote keeps it: a strong link would be a cycle

  fs::Features* Features() override { return &features_; }
  // This and the 2 s precision below are fixed answers that the first test reads back through the
  // wrapping remote.
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return "inner"; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(2); }
  std::string Root() const override { return "in"; }
  std::string String() const override { return "inner"; }
  Result<DirEntries> List(const Context&, const std::string&) override { return Record<DirEntries>("List", {}); }
  Error Mkdir(const Context&, const std::string&) override { return Record("Mkdir"); }
  Result<ObjectPtr> NewObject(const Context&, const std::string& r) override { return Obj("NewObject", r); }
  Result<ObjectPtr> Put(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return Obj("Put", "p");
  }
  Error Rmdir(const Context&, const std::string&) override { return Record("Rmdir"); }
  Error Purge(const Context&) override { return Record("Purge"); }
  Result<ObjectPtr> Copy(const Context&, const ObjectPtr&, const std::string& r) override { return Obj("Copy", r); }
  Result<ObjectPtr> Move(const Context&, const ObjectPtr&, const std::string& r) override { return Obj("Move", r); }
  Error DirMove(const Context&, const FsPtr&, const std::string&, const std::string&) override {
    return Record("DirMove");
  }
  void ChangeNotify(const Context&, ChangeNotifyFunc, PollIntervalChan) override { calls.push_back("ChangeNotify"); }
  // Logs and gives null, so a wrapping remote that passed UnWrap on would show up twice: by the
  // entry in the log and by a result that is not the wrapped remote.
  FsPtr UnWrap() override {
    calls.push_back("UnWrap");
    return nullptr;
  }
  FsPtr WrapFs() override {
    calls.push_back("WrapFs");
    return wrapper.lock();
  }
  void SetWrapper(const FsPtr& w) override {
    calls.push_back("SetWrapper");
    wrapper = w;
  }
  void DirCacheFlush() override { calls.push_back("DirCacheFlush"); }
  Result<std::string> PublicLink(const Context&, const std::string&) override {
    return Record<std::string>("PublicLink", "link");
  }
  Result<ObjectPtr> PutUnchecked(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return Obj("PutUnchecked", "p");
  }
  Result<ObjectPtr> PutStream(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return Obj("PutStream", "p");
  }
  Error MergeDirs(const Context&, const std::vector<DirectoryPtr>&) override { return Record("MergeDirs"); }
  Error CleanUp(const Context&) override { return Record("CleanUp"); }
  Error ListR(const Context&, const std::string&, const ListRCallback&) override { return Record("ListR"); }
  Result<Usage> About(const Context&) override { return Record<Usage>("About", {}); }
  Result<WriterAtCloserPtr> OpenWriterAt(const Context&, const std::string&, int64_t) override {
    // Logs by hand and refuses, which saves building a writer; the test drops the result and looks
    // only at the name.
    calls.push_back("OpenWriterAt");
    return ErrorNotImplemented();
  }
  Result<std::map<std::string, std::string>> UserInfo(const Context&) override {
    return Record<std::map<std::string, std::string>>("UserInfo", {});
  }
  Error Disconnect(const Context&) override { return Record("Disconnect"); }

 private:
  // For operations that return just an Error: logs the name and reports success.
  Error Record(const char* name) {
    calls.push_back(name);
    return Error();
  }
  // Logs the name and hands v back as a successful result. Callers that pass {} must spell out T,
  // since a braced list gives the compiler nothing to deduce it from.
  template <class T>
  Result<T> Record(const char* name, T v) {
    calls.push_back(name);
    return v;
  }
  // Logs the name and returns a new fake object at remote. The upload operations pass the fixed
  // "p", as no test reads their result.
  Result<ObjectPtr> Obj(const char* name, const std::string& remote) {
    calls.push_back(name);
    return ObjectPtr(std::make_shared<FakeObject>(remote));
  }
  fs::Features features_;
};

// A wrapping remote that changes nothing.
class Plain final : public ForwardingFs {
 public:
  using ForwardingFs::ForwardingFs;
};

// The flags of Features; every other field is an optional operation.
const std::set<std::string> kFlags = {"CaseInsensitive", "DuplicateFiles",    "ReadMimeType",
                                      "WriteMimeType",   "CanHaveEmptyDirectories", "BucketBased",
                                      "BucketBasedRootOK", "SetTier",         "GetTier",
                                      "ServerSideAcrossConfigs", "IsLocal"};

// Walks the names from Features::List rather than a list of its own, so a field added to the
// record is covered without anyone remembering this test: it must be a known flag, or be offered
// and have a call in the table.
TEST(ForwardingFs, EveryOperationReachesTheWrappedRemote) {
  auto inner = std::make_shared<Recorder>();
  auto outer = std::make_shared<Plain>("outer", "root", inner);
  // Needs the finished shared pointer, because the record is built for a remote that is already
  // held by its owner.
  outer->InitFeatures(outer);
  // InitFeatures told the wrapped remote who wraps it.
  ASSERT_EQ(inner->calls, std::vector<std::string>{"SetWrapper"});
  // The link is weak, so it has to be locked to compare it; outer is still held here, so the lock
  // succeeds.
  EXPECT_EQ(inner->wrapper.lock(), outer);
  // Drops the SetWrapper entry left by InitFeatures.
  inner->calls.clear();

  Context ctx;
  io::StringReader in("x");
  const ObjectPtr obj = std::make_shared<FakeObject>("o");
  // One call of each optional operation through the wrapping remote's record. A new operation
  // added to the base must be added here, or this test fails below.
  Features& ft = *outer->Features();
  // Keyed by field name, as Features::List spells it. The lambdas capture by reference and run
  // later, in the loop, so ctx, in, obj and ft must outlive the table. Results are mostly dropped,
  // since the log is what counts.
  const std::map<std::string, std::function<void()>> calls = {
      {"Purge", [&] { ft.Purge(ctx).Ignore(); }},
      {"Copy", [&] { (void)ft.Copy(ctx, obj, "c"); }},
      {"Move", [&] { (void)ft.Move(ctx, obj, "m"); }},
      {"DirMove", [&] { ft.DirMove(ctx, inner, "a", "b").Ignore(); }},
      {"ChangeNotify", [&] { ft.ChangeNotify(ctx, nullptr, nullptr); }},
      {"UnWrap", [&] { EXPECT_EQ(ft.UnWrap(), inner); }},
      {"WrapFs", [&] { (void)ft.WrapFs(); }},
      {"SetWrapper", [&] { ft.SetWrapper(nullptr); }},
      {"DirCacheFlush", [&] { ft.DirCacheFlush(); }},
      {"PublicLink", [&] { EXPECT_EQ(*ft.PublicLink(ctx, "x"), "link"); }},
      {"PutUnchecked", [&] { (void)ft.PutUnchecked(ctx, in, obj, {}); }},
      {"PutStream", [&] { (void)ft.PutStream(ctx, in, obj, {}); }},
      {"MergeDirs", [&] { ft.MergeDirs(ctx, {}).Ignore(); }},
      {"CleanUp", [&] { ft.CleanUp(ctx).Ignore(); }},
      {"ListR", [&] { ft.ListR(ctx, "", nullptr).Ignore(); }},
      {"About", [&] { (void)ft.About(ctx); }},
      {"OpenWriterAt", [&] { (void)ft.OpenWriterAt(ctx, "w", 1); }},
      {"UserInfo", [&] { (void)ft.UserInfo(ctx); }},
      {"Disconnect", [&] { ft.Disconnect(ctx).Ignore(); }},
  };
  // UnWrap and the wrapper link are the wrapping remote's own; the rest reach the wrapped remote.
  const std::set<std::string> own = {"UnWrap", "WrapFs", "SetWrapper"};
  // Taken once, before any call. The lookups below use at(), which throws for a name the map lacks
  // instead of quietly reading it as false.
  const std::map<std::string, bool> enabled = ft.Enabled();
  for (const std::string& name : Features::List()) {
    if (kFlags.count(name)) continue;
    SCOPED_TRACE(name);
    // EXPECT, not ASSERT: one missing operation is reported under its name and the loop goes on to
    // the others.
    EXPECT_TRUE(enabled.at(name)) << "the forwarding base does not offer this operation";
    auto call = calls.find(name);
    if (call == calls.end()) {
      ADD_FAILURE() << "no call for this operation in the test";
      continue;
    }
    // The missing operation has already been reported above, so there is nothing left to call.
    if (!enabled.at(name)) continue;
    // Empties the log so that it holds just this call: for "Purge" it must end up as exactly
    // {"Purge"}.
    inner->calls.clear();
    call->second();
    if (own.count(name)) {
      // An entry here would mean that the wrapped remote answered for the wrapping one, and a
      // caller unwrapping step by step would skip a layer.
      EXPECT_TRUE(inner->calls.empty());
    } else {
      EXPECT_EQ(inner->calls, std::vector<std::string>{name});
    }
  }

  // The core operations and the wrapped remote's answers.
  inner->calls.clear();
  (void)outer->List(ctx, "");
  // The core operations are called on the remote itself, not through the record. Ignore() drops
  // the Error on purpose.
  outer->Mkdir(ctx, "d").Ignore();
  (void)outer->NewObject(ctx, "n");
  (void)outer->Put(ctx, in, obj, {});
  outer->Rmdir(ctx, "d").Ignore();
  // One comparison covers all five calls, their order and the absence of extra ones.
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"List", "Mkdir", "NewObject", "Put", "Rmdir"}));
  EXPECT_EQ(outer->Hashes(), hash::Set(hash::MD5));
  EXPECT_EQ(outer->Precision(), std::chrono::seconds(2));
  // Identity is the wrapping remote's own.
  EXPECT_EQ(outer->Name(), "outer");
  EXPECT_EQ(outer->Root(), "root");
  EXPECT_EQ(outer->String(), "outer:root");
}

// The counterpart of the test above: masking against a bare remote must take away what the
// wrapping class implements but cannot deliver.
TEST(ForwardingFs, OffersOnlyWhatTheWrappedRemoteHas) {
  auto inner = std::make_shared<testing::FakeFs>();  // no optional operations at all
  auto outer = std::make_shared<Plain>("outer", "", inner);
  outer->InitFeatures(outer);
  // Flags are not filtered out here, so a flag that appears in the map must be off as well; none
  // was set before InitFeatures.
  for (const auto& [name, on] : outer->Features()->Enabled()) {
    SCOPED_TRACE(name);
    // The wrapping remote's own link operations stay; everything else needs the wrapped remote.
    EXPECT_EQ(on, name == "UnWrap" || name == "WrapFs" || name == "SetWrapper");
  }
  // Called directly anyway: the refusal of each kind, not a crash.
  Context ctx;
  // The null sources below are never meant to be used: the refusal has to come before the source
  // is looked at.
  EXPECT_EQ(outer->Purge(ctx), ErrorCantPurge());
  EXPECT_EQ(outer->Copy(ctx, nullptr, "x").error(), ErrorCantCopy());
  EXPECT_EQ(outer->Move(ctx, nullptr, "x").error(), ErrorCantMove());
  EXPECT_EQ(outer->DirMove(ctx, nullptr, "a", "b"), ErrorCantDirMove());
  // Stands for the group of operations that refuse with ErrorNotImplemented.
  EXPECT_EQ(outer->About(ctx).error(), ErrorNotImplemented());
  // Unwrapping still works, as it depends only on the remote held by the wrapper.
  EXPECT_EQ(outer->UnWrap(), inner);
}

TEST(ForwardingObject, EveryOperationReachesTheWrappedObject) {
  auto f = std::make_shared<testing::FakeFs>();
  auto member = std::make_shared<FakeObject>("dir/file", nullptr, "text/plain");
  // The fake implements MimeType but neither ID nor the tier interfaces, so this one object
  // exercises both the forwarded and the fallback answers.
  ForwardingObject o(f, member);
  Context ctx;
  EXPECT_EQ(o.Fs(), f);
  EXPECT_EQ(o.Remote(), "dir/file");
  EXPECT_EQ(o.String(), "dir/file");
  EXPECT_EQ(o.UnWrap(), member);
  EXPECT_EQ(o.MimeType(ctx), "text/plain");
  // This and the next two are refusals of the wrapped object, which must come back unchanged.
  EXPECT_EQ(o.SetModTime(ctx, Time()), ErrorCantSetModTime());
  EXPECT_EQ(o.Remove(ctx), ErrorNotImplemented());
  EXPECT_EQ(o.Hash(ctx, hash::MD5).error(), hash::ErrUnsupported());
  // Optional interfaces the wrapped object lacks.
  EXPECT_EQ(o.ID(), "");
  EXPECT_EQ(o.GetTier(), "");
  // Compared by text, because this error is specified by its message.
  EXPECT_EQ(o.SetTier("cold").Message(), "can't set tier: not supported by the remote");
}

TEST(CheckNotWrappingItself, RefusesDirectAndCircularWrapping) {
  // Leaves through and setting at their defaults, so the messages below say "other remotes" and
  // "remote".
  const SelfWrapTexts crypt{.kind = "crypt"};
  // Sets all three texts, to show that each one reaches the message.
  const SelfWrapTexts un{.kind = "union", .through = "its remotes", .setting = "remotes"};
  Context ctx;
  // The target starts with "c:", the remote's own name and a colon, so it is refused at once, with
  // no name yet in the context.
  EXPECT_EQ(CheckNotWrappingItself(ctx, "c", {"c:path"}, crypt).error().Message(),
            "can't point crypt remote at itself - check the value of the remote setting");
  // "cx:" is another remote.
  Result<Context> first = CheckNotWrappingItself(ctx, "c", {"cx:path"}, crypt);
  // ASSERT, because the next check dereferences the result; it now carries the name "c".
  ASSERT_TRUE(first.ok());
  // Through other remotes, of another backend: c -> u -> c.
  Result<Context> second = CheckNotWrappingItself(*first, "u", {"a:", "b:"}, un);
  // From here the context carries both "c" and "u".
  ASSERT_TRUE(second.ok());
  // The target "u:" is not c itself; the refusal comes from "c" being among the names in the
  // context.
  EXPECT_EQ(CheckNotWrappingItself(*second, "c", {"u:"}, crypt).error().Message(),
            "crypt remote \"c\" refers back to itself through other remotes - check the value of the remote setting");
  // Neither target names u, so only the name in the context can cause this refusal, whichever
  // backend asks.
  EXPECT_EQ(CheckNotWrappingItself(*second, "u", {"a:", "b:"}, un).error().Message(),
            "union remote \"u\" refers back to itself through its remotes - check the value of the remotes setting");
  // Siblings do not see each other: the outer context is unchanged.
  EXPECT_TRUE(CheckNotWrappingItself(*first, "u", {"a:", "b:"}, un).ok());
  // "c" was added to the returned context, not to ctx, so making c again from ctx is allowed.
  EXPECT_TRUE(CheckNotWrappingItself(ctx, "c", {"cx:"}, crypt).ok());
}

}  // namespace
}  // namespace zorvex::fs

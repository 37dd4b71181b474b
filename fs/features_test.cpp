/*
 * Checks how capability records are filled, masked, wrapped and disabled, using in-memory remotes
 * that do no real work. A bare remote offers nothing optional, a second adds two operations that
 * leave a trace, and a third implements all the optional interfaces. Most tests first pin the
 * global disable list with a scope object, because Fill and Mask read it and a leftover setting
 * would change their result. Expectations are mostly stated as the exact set of enabled names, so
 * an operation that appears unexpectedly fails a test just as a missing one does.
 */
#include "fs/features.h"

#include <gtest/gtest.h>

#include <set>

#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/log.h"

namespace zorvex::fs {
namespace {

// A remote with nothing in it; subclasses add optional interfaces.
class BaseFs : public Fs {
 public:
  // Hands out the address of the public member, so a test can edit what this remote claims and
  // code such as Mask sees the edit.
  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return {}; }
  std::string Name() const override { return "base"; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::nanoseconds(1); }
  std::string Root() const override { return ""; }
  std::string String() const override { return "base"; }
  Result<DirEntries> List(const Context&, const std::string&) override { return DirEntries(); }
  Error Mkdir(const Context&, const std::string&) override { return Error(); }
  Result<ObjectPtr> NewObject(const Context&, const std::string&) override { return ErrorObjectNotFound(); }
  Result<ObjectPtr> Put(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return ErrorNotImplemented();
  }
  Error Rmdir(const Context&, const std::string&) override { return Error(); }

  // Starts empty and is not filled by the constructor, so what a remote claims here can differ
  // from the interfaces its class implements.
  fs::Features features_;
};

// Implements just two optional interfaces and records the calls, so a test can prove that a bound
// field reaches this very object with its arguments.
class PurgeListRFs : public BaseFs, public Purger, public ListRer {
 public:
  Error Purge(const Context&) override {
    ++purges;
    // A recognisable error value, compared by identity, shows that the result comes back through
    // the bound function unchanged.
    return ErrorCantPurge();
  }
  Error ListR(const Context&, const std::string& dir, const ListRCallback&) override {
    last_dir = dir;
    return Error();
  }
  int purges = 0;
  std::string last_dir;
};

// Implements every optional interface of a remote.
class FullFs : public BaseFs,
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
  Error Purge(const Context&) override { return Error(); }
  Result<ObjectPtr> Copy(const Context&, const ObjectPtr&, const std::string&) override { return ErrorCantCopy(); }
  Result<ObjectPtr> Move(const Context&, const ObjectPtr&, const std::string&) override { return ErrorCantMove(); }
  Error DirMove(const Context&, const FsPtr&, const std::string&, const std::string&) override { return Error(); }
  void ChangeNotify(const Context&, ChangeNotifyFunc, PollIntervalChan) override {}
  FsPtr UnWrap() override { return unwrap_to; }
  // Gives null when no wrapper was set or when the wrapper has already been destroyed.
  FsPtr WrapFs() override { return wrapper.lock(); }
  void SetWrapper(const FsPtr& w) override { wrapper = w; }
  void DirCacheFlush() override {}
  Result<std::string> PublicLink(const Context&, const std::string& remote) override { return "link:" + remote; }
  Result<ObjectPtr> PutUnchecked(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return ErrorNotImplemented();
  }
  Result<ObjectPtr> PutStream(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return ErrorNotImplemented();
  }
  Error MergeDirs(const Context&, const std::vector<DirectoryPtr>&) override { return Error(); }
  Error CleanUp(const Context&) override { return Error(); }
  Error ListR(const Context&, const std::string&, const ListRCallback&) override { return Error(); }
  Result<Usage> About(const Context&) override { return Usage{}; }
  Result<WriterAtCloserPtr> OpenWriterAt(const Context&, const std::string&, int64_t) override {
    return ErrorNotImplemented();
  }
  Result<std::map<std::string, std::string>> UserInfo(const Context&) override {
    return std::map<std::string, std::string>{};
  }
  Error Disconnect(const Context&) override { return Error(); }

  FsPtr unwrap_to;
  // Held weakly, so a wrapper that owns this remote would not form an ownership cycle with it.
  std::weak_ptr<Fs> wrapper;
};

// Collects DEBUG lines while alive.
class LogCapture {
 public:
  // The old level is saved in the initializer list, before the body raises it to DEBUG; without
  // that level the feature messages could be filtered out.
  LogCapture() : saved_level_(GetConfig()->LogLevel) {
    EditConfig()->LogLevel = LogLevelDebug;
    // The callback captures this object's address, so the object must stay in place until the
    // destructor puts the previous function back.
    prev_ = SetLogPrint([this](LogLevel, std::string_view text) { lines.emplace_back(text); });
  }
  ~LogCapture() {
    // The print function goes back first, so nothing can be logged into this object once its
    // members are being destroyed.
    SetLogPrint(prev_);
    EditConfig()->LogLevel = saved_level_;
  }
  std::vector<std::string> lines;

 private:
  LogLevel saved_level_;
  LogPrintFunc prev_;
};

// Sets the global --disable list while alive.
class DisableFeaturesScope {
 public:
  // The current list is copied before it is overwritten. Nested scopes unwind correctly because
  // each puts back what it found.
  explicit DisableFeaturesScope(std::vector<std::string> names) : saved_(GetConfig()->DisableFeatures) {
    EditConfig()->DisableFeatures = std::move(names);
  }
  ~DisableFeaturesScope() { EditConfig()->DisableFeatures = saved_; }

 private:
  std::vector<std::string> saved_;
};

// Reduces the report to the names that are on, so a test can compare a whole record with one
// expected set.
std::set<std::string> EnabledNames(const Features& ft) {
  std::set<std::string> out;
  for (const auto& [name, on] : ft.Enabled()) {
    if (on) out.insert(name);
  }
  return out;
}

// Pins the layout that other tests and callers rely on: 11 flags at indexes 0 to 10, then 19
// functions at 11 to 29, which makes 30.
TEST(FeaturesTest, ListAndEnabledOfFreshRecord) {
  const auto& names = Features::List();
  ASSERT_EQ(names.size(), 30u);
  EXPECT_EQ(names[0], "CaseInsensitive");
  EXPECT_EQ(names[1], "DuplicateFiles");
  EXPECT_EQ(names[10], "IsLocal");
  EXPECT_EQ(names[11], "Purge");
  EXPECT_EQ(names[28], "UserInfo");
  EXPECT_EQ(names[29], "Disconnect");

  Features ft;
  const auto enabled = ft.Enabled();
  EXPECT_EQ(enabled.size(), 30u);
  for (const auto& [name, on] : enabled) EXPECT_FALSE(on) << name;
}

TEST(FeaturesTest, FillSetsExactlyTheImplementedOperations) {
  // An empty list keeps settings from elsewhere out of the result.
  DisableFeaturesScope none({});
  PurgeListRFs f;
  Features ft;
  ft.CaseInsensitive = true;
  ft.DirCacheFlush = [] {};  // set before Fill: must stay
  ft.Fill(&f);
  EXPECT_EQ(EnabledNames(ft), (std::set<std::string>{"CaseInsensitive", "Purge", "ListR", "DirCacheFlush"}));

  // The bound fields reach the remote that was filled in.
  EXPECT_EQ(ft.Purge(Context()), ErrorCantPurge());
  EXPECT_EQ(f.purges, 1);
  // An Error converts to true when it holds an error, so false means success. The null callback is
  // fine because this fake never calls it.
  EXPECT_FALSE(ft.ListR(Context(), "sub", nullptr));
  EXPECT_EQ(f.last_dir, "sub");
}

TEST(FeaturesTest, FillOfEveryInterfaceSetsEveryOperationButNoFlag) {
  DisableFeaturesScope none({});
  auto f = std::make_shared<FullFs>();
  Features ft;
  ft.Fill(f);
  // Skipping the first 11 names drops the flags and leaves exactly the function fields.
  std::set<std::string> functions(Features::List().begin() + 11, Features::List().end());
  EXPECT_EQ(EnabledNames(ft), functions);
  ASSERT_TRUE(ft.PublicLink);
  EXPECT_EQ(ft.PublicLink(Context(), "a").value(), "link:a");
}

TEST(FeaturesTest, FillAndMaskApplyTheGlobalDisableList) {
  // The second entry has blanks around it and is in lower case, so this also covers trimming and
  // case folding on the global path.
  DisableFeaturesScope scope({"ListR", " purge "});
  PurgeListRFs f;
  Features ft;
  ft.Fill(&f);
  EXPECT_FALSE(ft.Purge);
  EXPECT_FALSE(ft.ListR);

  Features masked;
  // The flag is on in both records, so masking alone would keep it. Only the disable list applied
  // at the end of Mask can turn it off.
  masked.CaseInsensitive = true;
  BaseFs other;
  other.features_.CaseInsensitive = true;
  // Replaces the list directly; the scope object above still restores the value from before the
  // test.
  EditConfig()->DisableFeatures = {"CaseInsensitive"};
  masked.Mask(&other);
  EXPECT_FALSE(masked.CaseInsensitive);
}

TEST(FeaturesTest, DisableMatchesNamesWithoutRegardToCase) {
  struct Case {
    const char* name;
    const char* cleared;
  };
  const Case cases[] = {
      {"copy", "Copy"}, {"COPY", "Copy"}, {"Copy", "Copy"}, {"listr", "ListR"},
      {"isLOCAL", "IsLocal"}, {"disconnect", "Disconnect"},
  };
  DisableFeaturesScope none({});
  auto f = std::make_shared<FullFs>();
  for (const Case& c : cases) {
    Features ft;
    // Fill sets no flags, so this one is turned on by hand to give the "isLOCAL" case something to
    // clear.
    ft.IsLocal = true;
    ft.Fill(f);
    // The count is 20 here, 19 functions plus IsLocal. One less afterwards, together with the
    // missing name, proves that exactly the named field was reset.
    const size_t before = EnabledNames(ft).size();
    ft.Disable(c.name);
    const auto after = EnabledNames(ft);
    EXPECT_EQ(after.size(), before - 1) << c.name;
    EXPECT_FALSE(after.contains(c.cleared)) << c.name;
  }
}

TEST(FeaturesTest, DisableLogsOnlyForKnownNames) {
  DisableFeaturesScope none({});
  LogCapture log;
  Features ft;
  // Assigned directly rather than through Fill, which shows that Disable clears a function
  // wherever it came from.
  ft.Copy = [](const Context&, const ObjectPtr&, const std::string&) -> Result<ObjectPtr> { return ErrorCantCopy(); };
  ft.Disable("NoSuchFeature");
  EXPECT_TRUE(ft.Copy);
  EXPECT_TRUE(log.lines.empty());

  ft.Disable("copy");
  EXPECT_FALSE(ft.Copy);
  ASSERT_EQ(log.lines.size(), 1u);
  // The quotes come from the %q verb, and the lower-case spelling is the one passed to Disable.
  EXPECT_EQ(log.lines[0], "Reset feature \"copy\"");
}

TEST(FeaturesTest, DisableListTrimsBlanks) {
  DisableFeaturesScope none({});
  auto f = std::make_shared<FullFs>();
  Features ft;
  ft.Fill(f);
  // Covers a leading blank, a trailing blank, a tab with a newline, and an empty entry that must
  // do nothing.
  ft.DisableList({" Purge", "Move ", "\tCopy\n", ""});
  const auto on = EnabledNames(ft);
  EXPECT_FALSE(on.contains("Purge"));
  EXPECT_FALSE(on.contains("Move"));
  EXPECT_FALSE(on.contains("Copy"));
  // The whole name has to match, so disabling Move leaves DirMove alone.
  EXPECT_TRUE(on.contains("DirMove"));
}

TEST(FeaturesTest, MaskKeepsOnlyWhatBothHave) {
  DisableFeaturesScope none({});
  auto wrapping = std::make_shared<FullFs>();
  Features ft;
  ft.CaseInsensitive = true;
  ft.CanHaveEmptyDirectories = true;
  ft.IsLocal = true;
  ft.ServerSideAcrossConfigs = true;
  ft.Fill(wrapping);

  // The wrapped remote has CanHaveEmptyDirectories and Purge only.
  PurgeListRFs wrapped;
  // Mask reads the record, not the class. This remote implements ListR, but its record does not
  // have it, so ListR has to disappear from the masked record.
  wrapped.features_.CanHaveEmptyDirectories = true;
  wrapped.features_.Purge = [](const Context&) { return Error(); };
  ft.Mask(&wrapped);

  // CaseInsensitive goes because the other record has it off. IsLocal, ServerSideAcrossConfigs and
  // the three wrapper fields stay because Mask does not touch them.
  EXPECT_EQ(EnabledNames(ft), (std::set<std::string>{"CanHaveEmptyDirectories", "IsLocal", "ServerSideAcrossConfigs",
                                                     "Purge", "UnWrap", "WrapFs", "SetWrapper"}));
  // What stays is still the wrapping remote's operation.
  wrapping->unwrap_to = std::make_shared<BaseFs>();
  EXPECT_EQ(ft.UnWrap(), wrapping->unwrap_to);
}

TEST(FeaturesTest, WrapCopiesAndRebindsTheWrapperOperations) {
  DisableFeaturesScope none({});
  auto inner = std::make_shared<FullFs>();
  inner->unwrap_to = std::make_shared<BaseFs>();
  Features ft;
  ft.Fill(inner);

  auto front = std::make_shared<FullFs>();
  // The front and the inner remote unwrap to different objects, so the result tells which one a
  // field is bound to.
  front->unwrap_to = inner;
  Features wrapped = ft.Wrap(front);
  EXPECT_EQ(wrapped.UnWrap(), inner);
  EXPECT_EQ(ft.UnWrap(), inner->unwrap_to);  // the receiver is unchanged

  // Clearing a field in the copy must not reach the original, so the two records cannot share
  // their function fields.
  wrapped.Copy = nullptr;
  EXPECT_TRUE(ft.Copy);

  // A remote without the interfaces leaves the copied fields as they were.
  BaseFs plain;
  Features same = ft.Wrap(&plain);
  EXPECT_EQ(same.UnWrap(), inner->unwrap_to);
}

TEST(FeaturesTest, WrapsFsCallsSetWrapperOnlyWhenBothArePresent) {
  DisableFeaturesScope none({});
  auto wrapping = std::make_shared<BaseFs>();

  auto wrapped = std::make_shared<FullFs>();
  // WrapsFs looks only at the wrapped remote's record, so the record has to be filled before the
  // call can find anything.
  wrapped->features_.Fill(wrapped);
  Features ft;
  ft.WrapsFs(wrapping, wrapped);
  EXPECT_EQ(wrapped->WrapFs(), wrapping);

  // SetWrapper present but WrapFs absent: nothing is called.
  auto half = std::make_shared<FullFs>();
  half->features_.Fill(half);
  half->features_.WrapFs = nullptr;
  ft.WrapsFs(wrapping, half);
  // The weak pointer was never assigned, so it yields null, which proves that SetWrapper was not
  // called.
  EXPECT_EQ(half->WrapFs(), nullptr);
}

TEST(FeaturesTest, BindingDoesNotKeepTheRemoteAlive) {
  DisableFeaturesScope none({});
  std::weak_ptr<FullFs> weak;
  {
    auto f = std::make_shared<FullFs>();
    // The record sits inside the remote it is bound to. If the bindings held a shared pointer, the
    // remote would own itself and never be freed.
    f->features_.Fill(f);
    weak = f;
  }
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace zorvex::fs

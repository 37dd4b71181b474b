/*
 * Puts a remote through the behaviour expected of an fs::Fs: uploads, lookups, listings, updates,
 * removals and the optional server-side operations. SetUp stores the remote from NewEmptyRemote in
 * f_, and the checks work on it from there; several compare the whole listing of the root, so they
 * need it empty at the start. Declare says what the remote can do and selects the expectation,
 * while Deviation reports where a different one applies. Checks of an optional function skip when
 * it is not set, and CheckFeatures compares its presence with the declaration, so a function lost
 * by accident fails there.
 */
#include "fs/fstest/conformance/conformance.h"

#include <algorithm>
#include <cstdio>
#include <set>
#include <thread>
#include <vector>

#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"
#include "lib/testutil/readers.h"

namespace zorvex::conformance {

namespace {

using std::chrono::nanoseconds;

// Both times have digits down to the nanosecond, so a remote that claims a finer precision than it
// stores is caught. They lie 100,000,000 seconds and more apart, so an old time is not taken for a
// new one by rounding.
const Time kT1 = Time::Unix(1600000000, 123456789);
const Time kT2 = Time::Unix(1700000000, 987654321);

// Content that differs at every position modulo a prime, so a wrong offset shows.
std::string Pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  // The values run from '!' (33) to 'y' (121), all printable. As 7 and 89 share no factor, the
  // sequence repeats only after 89 bytes, which a shift by a power-of-two block does not hide.
  // Another seed below 89 changes the byte at every position.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('!' + (i * 7 + static_cast<size_t>(seed)) % 89);
  return s;
}

// The size is the caller's claim and is not measured: the failing uploads announce 1000 bytes and
// deliver fewer, and the streamed ones pass -1 for an unknown size.
fs::ObjectInfoPtr Source(const std::string& remote, Time t, int64_t size) {
  return object::NewStaticObjectInfo(remote, t, size, true, std::nullopt, nullptr);
}

// Every entry below dir, found by listing directory after directory.
Result<std::vector<std::string>> Walk(const Context& ctx, fs::Fs& f, const std::string& dir) {
  std::vector<std::string> out;
  // Directories still to be listed wait here as a stack. The order of the visits does not matter
  // because the result is sorted at the end, and dir itself is not part of the result.
  std::vector<std::string> todo{dir};
  while (!todo.empty()) {
    const std::string d = todo.back();
    todo.pop_back();
    // One listing that fails ends the whole walk with its error, so a caller never compares a
    // partial tree.
    ZX_ASSIGN_OR_RETURN(fs::DirEntries entries, f.List(ctx, d));
    for (const auto& e : entries) {
      if (std::dynamic_pointer_cast<fs::Directory>(e)) todo.push_back(e->Remote());
    }
    for (auto& name : EntryNames(entries)) out.push_back(std::move(name));
  }
  std::sort(out.begin(), out.end());
  return out;
}

// A lookup of a directory's name may be answered in either of two ways, and both are accepted.
bool NotAnObject(const Error& err) {
  return errors::Is(err, fs::ErrorNotAFile()) || err == fs::ErrorObjectNotFound();
}

}  // namespace

// ---- Helpers ----

std::string ReadObject(const Context& ctx, const fs::ObjectPtr& o, const fs::OpenOptions& options) {
  // Failures are returned as text in angle brackets, so a caller can compare the result with the
  // expected content directly and see the reason in the mismatch. Null is allowed for the same
  // purpose: a failed lookup can be passed on with value_or(nullptr).
  if (o == nullptr) return "<no object>";
  Result<fs::ReadCloserPtr> r = o->Open(ctx, options);
  if (!r.ok()) return "<" + r.error().Message() + ">";
  Result<std::string> all = io::ReadAll(**r);
  // The reader is closed before the outcome of the read is examined, so it is closed after a
  // failed read too. A read error is reported ahead of a close error, but a failed close alone
  // also spoils the result.
  Error close_err = (*r)->Close();
  if (!all.ok()) return "<" + all.error().Message() + ">";
  if (close_err) return "<" + close_err.Message() + ">";
  return *all;
}

// The prefix lets one comparison cover kind and name together. After sorting, "d " entries stand
// before "o " entries, and the expected lists have to be written in that order. Duplicates are
// kept, so an entry listed twice shows.
std::vector<std::string> EntryNames(const fs::DirEntries& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back((std::dynamic_pointer_cast<fs::Object>(e) ? "o " : "d ") + e->Remote());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The bound is inclusive and the sign of the difference does not matter. With a precision of one
// second, kT1 stored as a whole second is off by 0.123456789 s and passes.
bool TimeWithin(Time a, Time b, nanoseconds precision) {
  nanoseconds d = a.Sub(b);
  if (d < nanoseconds(0)) d = -d;
  return d <= precision;
}

// ---- Fixture ----

void FsConformanceTest::SetUp() {
  // A fatal failure in SetUp keeps GoogleTest from running the test body, so the checks can use f_
  // without testing it for null.
  Result<fs::FsPtr> f = NewEmptyRemote();
  ASSERT_TRUE(f.ok()) << f.error().Message();
  ASSERT_NE(*f, nullptr);
  f_ = *f;
}

fs::ObjectPtr FsConformanceTest::PutString(const std::string& remote, std::string_view content, Time t) {
  io::StringReader in{std::string(content)};
  Result<fs::ObjectPtr> o = f_->Put(ctx_, in, Source(remote, t, static_cast<int64_t>(content.size())), {});
  // Fatal assertions work only in functions returning void, so a failed upload is recorded here
  // and null returned; callers that need the object assert that it is not null.
  EXPECT_TRUE(o.ok()) << "Put " << remote << ": " << o.error().Message();
  return o.ok() ? *o : nullptr;
}

// Compares times only on a remote that supports them, and needs f_ in scope. The do-while makes it
// one statement, which the unbraced "if" in ExpectKept relies on. On a failure got is evaluated
// again for the message, so a ModTime call there runs more than once.
#define ZX_TIME_EXPECT(got, want)                                                                   \
  do {                                                                                              \
    if (f_->Precision() < fs::ModTimeNotSupported) {                                                \
      EXPECT_TRUE(TimeWithin((got), (want), f_->Precision()))                                       \
          << (got).RFC3339Nano() << " vs " << (want).RFC3339Nano() << " precision "                 \
          << DurationString(f_->Precision());                                                       \
    }                                                                                               \
  } while (0)

void FsConformanceTest::CheckFeatures() {
  const Declaration d = Declare();
  fs::Features* ft = f_->Features();
  ASSERT_NE(ft, nullptr);
  // The comparison works both ways: a function that is set but not declared fails just like one
  // that is declared but missing.
  const struct {
    const char* name;
    bool present;
    bool declared;
  } cases[] = {
      {"Purge", static_cast<bool>(ft->Purge), d.purge},
      {"Copy", static_cast<bool>(ft->Copy), d.copy},
      {"Move", static_cast<bool>(ft->Move), d.move},
      {"DirMove", static_cast<bool>(ft->DirMove), d.dir_move},
      {"ListR", static_cast<bool>(ft->ListR), d.list_r},
      {"PutStream", static_cast<bool>(ft->PutStream), d.put_stream},
      {"OpenWriterAt", static_cast<bool>(ft->OpenWriterAt), d.open_writer_at},
      {"About", static_cast<bool>(ft->About), d.about},
      {"CanHaveEmptyDirectories", ft->CanHaveEmptyDirectories, d.can_have_empty_directories},
      {"CaseInsensitive", ft->CaseInsensitive, d.case_insensitive},
  };
  // Only checked when declared: wrapping remotes set the flag from what they wrap.
  if (d.duplicate_files) {
    Deviation("duplicate names allowed (Features().DuplicateFiles)");
    EXPECT_TRUE(ft->DuplicateFiles) << "DuplicateFiles";
  }
  for (const auto& c : cases) EXPECT_EQ(c.present, c.declared) << c.name;
  // The record is the remote's own: the same on every call.
  EXPECT_EQ(f_->Features(), ft);
}

void FsConformanceTest::CheckListEmpty() {
  // An empty remote's root may not exist yet.
  Result<fs::DirEntries> root = f_->List(ctx_, "");
  // Only "directory not found" is excused; with any other error the condition holds and the
  // assertion reports it.
  if (root.error() != fs::ErrorDirNotFound()) {
    ASSERT_TRUE(root.ok()) << root.error().Message();
    EXPECT_TRUE(root->empty());
  }
  EXPECT_EQ(f_->List(ctx_, "missing").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(f_->List(ctx_, "missing/deeper").error(), fs::ErrorDirNotFound());
  // An object lookup answers "object not found" even when the directory above is missing as well;
  // the directory error belongs to List.
  EXPECT_EQ(f_->NewObject(ctx_, "missing.txt").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(f_->NewObject(ctx_, "missing/file.txt").error(), fs::ErrorObjectNotFound());
  // Looking changed nothing: a lookup that made the directories it looked through shows here.
  Result<fs::DirEntries> after = f_->List(ctx_, "");
  if (after.error() != fs::ErrorDirNotFound()) {
    ASSERT_TRUE(after.ok()) << after.error().Message();
    EXPECT_EQ(EntryNames(*after), std::vector<std::string>{});
  }
}

void FsConformanceTest::CheckPutListNewObject() {
  const std::string c1 = Pattern(123);
  const std::string c2 = Pattern(4567, 3);
  fs::ObjectPtr o1 = PutString("file1.txt", c1, kT1);
  // Neither parent directory was made beforehand, so Put has to create both levels. The listings
  // below then visit one level at a time and must show direct children only.
  fs::ObjectPtr o2 = PutString("sub dir/deeper/file2.bin", c2, kT2);
  ASSERT_NE(o1, nullptr);
  ASSERT_NE(o2, nullptr);
  EXPECT_EQ(o1->Remote(), "file1.txt");
  EXPECT_EQ(o2->Remote(), "sub dir/deeper/file2.bin");
  EXPECT_EQ(o1->Size(), 123);
  // The object must belong to this very remote. The cast brings f_ to the base pointer type, so
  // identity is what gets compared.
  EXPECT_EQ(o1->Fs().get(), static_cast<fs::Info*>(f_.get()));
  ZX_TIME_EXPECT(o1->ModTime(ctx_), kT1);

  Result<fs::DirEntries> root = f_->List(ctx_, "");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(EntryNames(*root), (std::vector<std::string>{"d sub dir", "o file1.txt"}));
  for (const auto& e : *root) {
    if (e->Remote() == "file1.txt") {
      EXPECT_EQ(e->Size(), 123);
      ZX_TIME_EXPECT(e->ModTime(ctx_), kT1);
    }
  }
  Result<fs::DirEntries> sub = f_->List(ctx_, "sub dir");
  ASSERT_TRUE(sub.ok()) << sub.error().Message();
  EXPECT_EQ(EntryNames(*sub), (std::vector<std::string>{"d sub dir/deeper"}));
  Result<fs::DirEntries> deeper = f_->List(ctx_, "sub dir/deeper");
  ASSERT_TRUE(deeper.ok()) << deeper.error().Message();
  EXPECT_EQ(EntryNames(*deeper), (std::vector<std::string>{"o sub dir/deeper/file2.bin"}));

  Result<fs::ObjectPtr> found = f_->NewObject(ctx_, "sub dir/deeper/file2.bin");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ((*found)->Remote(), "sub dir/deeper/file2.bin");
  EXPECT_EQ((*found)->Size(), 4567);
  EXPECT_TRUE((*found)->Storable());
  ZX_TIME_EXPECT((*found)->ModTime(ctx_), kT2);
  EXPECT_EQ(ReadObject(ctx_, *found), c2);
  // The handle returned by Put must be as readable as one from a fresh lookup, which the line
  // above covers.
  EXPECT_EQ(ReadObject(ctx_, o1), c1);

  // A directory is not an object.
  Error dir_err = f_->NewObject(ctx_, "sub dir").error();
  EXPECT_TRUE(NotAnObject(dir_err)) << dir_err.Message();
}

void FsConformanceTest::CheckPutEmptyFile() {
  if (!Declare().empty_files) {
    Deviation("the service keeps no empty files: Put of 0 bytes must fail");
    io::StringReader in{std::string()};
    Result<fs::ObjectPtr> put = f_->Put(ctx_, in, Source("empty.txt", kT1, 0), {});
    EXPECT_FALSE(put.ok()) << "an empty file was stored although the declaration says it cannot be";
    // The lookup makes sense only after a refusal; it shows that the refused upload left nothing
    // under the name.
    if (!put.ok()) {
      EXPECT_EQ(f_->NewObject(ctx_, "empty.txt").error(), fs::ErrorObjectNotFound());
    }
    return;
  }
  fs::ObjectPtr o = PutString("empty.txt", "", kT1);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Size(), 0);
  Result<fs::ObjectPtr> found = f_->NewObject(ctx_, "empty.txt");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ((*found)->Size(), 0);
  EXPECT_EQ(ReadObject(ctx_, *found), "");
}

void FsConformanceTest::CheckPutFailingReader() {
  // The source delivers 100 of the 1000 bytes announced and then fails. Put must report that, and
  // no shortened file may appear under the name.
  testutil::FailingReader in(Pattern(100));
  Result<fs::ObjectPtr> o = f_->Put(ctx_, in, Source("fail.bin", kT1, 1000), {});
  ASSERT_FALSE(o.ok()) << "a source that failed midway was stored";
  EXPECT_EQ(f_->NewObject(ctx_, "fail.bin").error(), fs::ErrorObjectNotFound());

  // Onto a name that holds a file (rcat, a mount's write, a copy racing another): the failed
  // upload must leave the old file as it was, whatever it cleans up after itself.
  const bool keeps_aborted = Declare().peer_keeps_aborted_uploads;
  if (keeps_aborted) Deviation("the peer keeps what arrived of a cut upload: only that the file stays is checked");
  // The old file has another size and time than the failing upload announces (2000 bytes at kT1
  // against 1000 at kT2), so a partial replacement shows in either.
  const std::string old = Pattern(2000);
  ASSERT_NE(PutString("keep.bin", old, kT1), nullptr);
  // Failing at 0 bytes exposes a remote that empties the target before its first read; failing at
  // 100 exposes one that writes straight into it. The second round also needs the file intact
  // after the first.
  for (size_t good : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE("a Put over a file whose source fails after " + std::to_string(good) + " bytes");
    testutil::FailingReader over(Pattern(good));
    EXPECT_FALSE(f_->Put(ctx_, over, Source("keep.bin", kT2, 1000), {}).ok()) << "a Put from a failing source succeeded";
    if (keeps_aborted) {
      EXPECT_TRUE(f_->NewObject(ctx_, "keep.bin").ok()) << "the file is gone";
    } else {
      ExpectKept("keep.bin", old, kT1);
    }
  }
}

void FsConformanceTest::CheckNamesRoundTrip() {
  // These names hold characters that escaping, quoting or trimming tends to alter. If
  // "percent%20.txt" were decoded on the way, it would come back as "percent .txt" and fail.
  const std::vector<std::string> names = {
      "blank name.txt",        "ünïcödé-€.txt",     "日本語/ファイル.txt", "semi;colon,comma.txt",
      "quote'single.txt",      "percent%20.txt",    "hash#and+plus=.txt", "brackets[1](2){3}.txt",
      "ends with dot.",        "  leading blanks",  "émoji 🎉.bin",
  };
  // Each file contains its own name, so two names mapped onto one another are noticed when the
  // content is read.
  for (const std::string& name : names) ASSERT_NE(PutString(name, name, kT1), nullptr) << name;
  Result<std::vector<std::string>> all = Walk(ctx_, *f_, "");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  std::vector<std::string> want;
  for (const std::string& name : names) want.push_back("o " + name);
  // The name with a slash creates a directory, which Walk reports too. The comparison is exact, so
  // a stray extra entry fails as well as a missing one.
  want.push_back("d 日本語");
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*all, want);
  for (const std::string& name : names) {
    Result<fs::ObjectPtr> o = f_->NewObject(ctx_, name);
    ASSERT_TRUE(o.ok()) << name << ": " << o.error().Message();
    EXPECT_EQ(ReadObject(ctx_, *o), name);
  }
}

void FsConformanceTest::CheckUpdate() {
  fs::ObjectPtr o = PutString("up.txt", "short", kT1);
  ASSERT_NE(o, nullptr);
  // The content goes from 5 bytes to 3000, down to 4 and then to 0, so bytes left over from a
  // longer version would show. The time changes at every step, starting from kT1.
  const struct {
    std::string content;
    Time t;
  } steps[] = {{Pattern(3000), kT2}, {"tiny", kT1}, {"", kT2}};
  for (const auto& step : steps) {
    io::StringReader in{step.content};
    if (step.content.empty() && !Declare().empty_files) {
      // A service without empty files refuses the update and keeps the previous content.
      Deviation("no empty files: an update to 0 bytes fails");
      // An Error tests true when it is set, so this expects a refusal.
      EXPECT_TRUE(o->Update(ctx_, in, Source("up.txt", step.t, 0), {}));
      Result<fs::ObjectPtr> kept = f_->NewObject(ctx_, "up.txt");
      ASSERT_TRUE(kept.ok()) << kept.error().Message();
      // "tiny" is what the step before stored, so this expectation depends on the order of the
      // steps.
      EXPECT_EQ(ReadObject(ctx_, *kept), "tiny");
      continue;
    }
    ASSERT_FALSE(o->Update(ctx_, in, Source("up.txt", step.t, static_cast<int64_t>(step.content.size())), {}))
        << step.content.size();
    // Update must refresh the handle it was called on; the lookup afterwards checks that the
    // remote itself agrees with it.
    EXPECT_EQ(o->Size(), static_cast<int64_t>(step.content.size()));
    ZX_TIME_EXPECT(o->ModTime(ctx_), step.t);
    Result<fs::ObjectPtr> found = f_->NewObject(ctx_, "up.txt");
    ASSERT_TRUE(found.ok()) << found.error().Message();
    EXPECT_EQ((*found)->Size(), static_cast<int64_t>(step.content.size()));
    ZX_TIME_EXPECT((*found)->ModTime(ctx_), step.t);
    EXPECT_EQ(ReadObject(ctx_, *found), step.content);
  }
}

// Looks the file up afresh, so that what the remote holds counts and not what an old handle
// remembers. Without t the time is not compared. The fatal assertion leaves only this helper; the
// calling check goes on.
void FsConformanceTest::ExpectKept(const std::string& remote, const std::string& content, std::optional<Time> t) {
  Result<fs::ObjectPtr> kept = f_->NewObject(ctx_, remote);
  ASSERT_TRUE(kept.ok()) << "the file is gone: " << kept.error().Message();
  EXPECT_EQ((*kept)->Size(), static_cast<int64_t>(content.size()));
  if (t) ZX_TIME_EXPECT((*kept)->ModTime(ctx_), *t);
  EXPECT_EQ(ReadObject(ctx_, *kept), content);
}

void FsConformanceTest::CheckUpdateFailingReader() {
  const bool keeps_aborted = Declare().peer_keeps_aborted_uploads;
  if (keeps_aborted) Deviation("the peer keeps what arrived of a cut upload: only the Update's failure is checked");
  const std::string old = Pattern(2000);
  fs::ObjectPtr o = PutString("keep.bin", old, kT1);
  ASSERT_NE(o, nullptr);
  for (size_t good : {size_t{0}, size_t{100}}) {
    SCOPED_TRACE("the source fails after " + std::to_string(good) + " bytes");
    testutil::FailingReader in(Pattern(good));
    // The same handle serves both rounds, so a failed Update must also leave it usable for the
    // next one.
    EXPECT_TRUE(o->Update(ctx_, in, Source("keep.bin", kT2, 1000), {})) << "an update from a failing source succeeded";
    if (!keeps_aborted) ExpectKept("keep.bin", old, kT1);
  }
}

void FsConformanceTest::CheckOpenRanges() {
  const std::string c = Pattern(1000);
  fs::ObjectPtr o = PutString("ranges.bin", c, kT1);
  ASSERT_NE(o, nullptr);
  auto range = [](int64_t start, int64_t end) { return std::make_shared<fs::RangeOption>(start, end); };
  auto seek = [](int64_t offset) { return std::make_shared<fs::SeekOption>(offset); };
  // The range end is inclusive, so 10 to 19 is 10 bytes. An end of -1 means up to the end, and a
  // start of -1 turns the second number into a count from the back: 100 gives the bytes from 900
  // on. Ranges that reach too far are shortened, and a seek to exactly 1000 reads as empty without
  // an error. In "later option wins" the two are not added: reading starts at 10, not at 110.
  const struct {
    const char* name;
    fs::OpenOptions options;
    std::string want;
  } cases[] = {
      {"no options", {}, c},
      {"whole range", {range(0, -1)}, c},
      {"inclusive end", {range(10, 19)}, c.substr(10, 10)},
      {"one byte", {range(0, 0)}, c.substr(0, 1)},
      {"open end", {range(900, -1)}, c.substr(900)},
      {"suffix", {range(-1, 100)}, c.substr(900)},
      {"suffix longer than object", {range(-1, 2000)}, c},
      {"end past the end", {range(990, 5000)}, c.substr(990)},
      {"seek", {seek(500)}, c.substr(500)},
      {"seek to the end", {seek(1000)}, ""},
      {"later option wins", {seek(100), range(10, 19)}, c.substr(10, 10)},
      {"hashes asked for", {std::make_shared<fs::HashesOption>(f_->Hashes())}, c},
  };
  for (const auto& tc : cases) EXPECT_EQ(ReadObject(ctx_, o, tc.options), tc.want) << tc.name;
}

void FsConformanceTest::CheckHashes() {
  const hash::Set kinds = f_->Hashes();
  const std::string c = Pattern(2048);
  fs::ObjectPtr o = PutString("hashed.bin", c, kT1);
  ASSERT_NE(o, nullptr);
  // The expected digest is computed here from the content, independently of the remote.
  auto digest = [](const std::string& content, hash::Type t) {
    io::StringReader in{content};
    return hash::StreamTypes(in, hash::Set(t)).value()[t];
  };
  for (hash::Type t : kinds.Array()) {
    Result<std::string> got = o->Hash(ctx_, t);
    ASSERT_TRUE(got.ok()) << t.String() << ": " << got.error().Message();
    EXPECT_EQ(*got, digest(c, t)) << t.String();
  }
  // The same size and time with other content: a digest kept from before would be wrong.
  const std::string other = Pattern(2048, 1);
  io::StringReader in{other};
  ASSERT_FALSE(o->Update(ctx_, in, Source("hashed.bin", kT1, 2048), {}));
  Result<fs::ObjectPtr> found = f_->NewObject(ctx_, "hashed.bin");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  for (hash::Type t : kinds.Array()) {
    // Both the handle that was updated and a freshly looked up one must give the new digest, since
    // either could hold on to the old one.
    EXPECT_EQ(o->Hash(ctx_, t).value_or("<error>"), digest(other, t)) << t.String();
    EXPECT_EQ((*found)->Hash(ctx_, t).value_or("<error>"), digest(other, t)) << t.String();
  }
  // A type outside the remote's set must be refused with the proper error; an empty string
  // returned as success would fail here.
  for (hash::Type t : hash::Supported.Array()) {
    if (!kinds.Contains(t)) {
      EXPECT_EQ(o->Hash(ctx_, t).error(), hash::ErrUnsupported()) << t.String();
    }
  }
  // The skip stands last because the refusals above have to be checked on a remote without hashes
  // too; for such a remote the digest loops simply have no rounds.
  if (kinds.Count() == 0) GTEST_SKIP() << "the remote keeps no hashes";
}

void FsConformanceTest::CheckRemove() {
  ASSERT_NE(PutString("keep.txt", "keep", kT1), nullptr);
  ASSERT_NE(PutString("gone.txt", "gone", kT1), nullptr);
  Result<fs::DirEntries> entries = f_->List(ctx_, "");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  for (const auto& e : *entries) {
    if (e->Remote() == "gone.txt") {
      // The object removed comes from a listing and not from a lookup, so listed entries are shown
      // to be fully usable. If the listing lacked the file, nothing would be removed and the next
      // expectation would fail.
      ASSERT_FALSE(std::dynamic_pointer_cast<fs::Object>(e)->Remove(ctx_));
    }
  }
  EXPECT_EQ(f_->NewObject(ctx_, "gone.txt").error(), fs::ErrorObjectNotFound());
  // A listing that fails becomes an empty one through value_or and so does not match the expected
  // entry.
  EXPECT_EQ(EntryNames(f_->List(ctx_, "").value_or({})), (std::vector<std::string>{"o keep.txt"}));
}

void FsConformanceTest::Deviation(const std::string& what) {
  std::printf("declared deviation: %s\n", what.c_str());
  // GoogleTest keeps one value per key and test, so a later deviation replaces an earlier one in
  // the report; the printed lines keep them all.
  RecordProperty("declared_deviation", what);
}

void FsConformanceTest::ExpectNotEmpty(const Error& err, const Declaration& d) {
  // Without a declared message the error must be exactly the standard one. With a message, any
  // error whose text contains it is accepted.
  if (d.rmdir_not_empty_message.empty()) {
    EXPECT_EQ(err, fs::ErrorDirectoryNotEmpty()) << err.Message();
    return;
  }
  Deviation("Rmdir of a non-empty directory answers: " + d.rmdir_not_empty_message);
  ASSERT_TRUE(err) << "Rmdir of a non-empty directory succeeded";
  EXPECT_NE(err.Message().find(d.rmdir_not_empty_message), std::string::npos) << err.Message();
}

void FsConformanceTest::CheckMkdirRmdir() {
  const Declaration d = Declare();
  // This must create "a" on the way to "a/b". An Error that tests false means success, and
  // repeating the call or naming the root has to succeed as well.
  ASSERT_FALSE(f_->Mkdir(ctx_, "a/b"));
  ASSERT_FALSE(f_->Mkdir(ctx_, "a/b")) << "Mkdir of an existing directory";
  ASSERT_FALSE(f_->Mkdir(ctx_, "")) << "Mkdir of the root";
  // Only a remote that keeps empty directories can list them before a file exists. There "a" holds
  // nothing but a directory, which is enough to make Rmdir refuse.
  if (d.can_have_empty_directories) {
    EXPECT_EQ(EntryNames(f_->List(ctx_, "").value_or({})), (std::vector<std::string>{"d a"}));
    EXPECT_EQ(EntryNames(f_->List(ctx_, "a").value_or({})), (std::vector<std::string>{"d a/b"}));
    ExpectNotEmpty(f_->Rmdir(ctx_, "a"), d);
  }
  // Stores a file at a path that also works where the Mkdir above left no trace.
  ASSERT_NE(PutString("a/b/file.txt", "x", kT1), nullptr);
  if (d.directories_are_prefixes) {
    Deviation("directories are prefixes: Rmdir of a directory does nothing");
    EXPECT_FALSE(f_->Rmdir(ctx_, "a/b"));
    EXPECT_FALSE(f_->Rmdir(ctx_, "never-made"));
    Result<fs::ObjectPtr> kept = f_->NewObject(ctx_, "a/b/file.txt");
    ASSERT_TRUE(kept.ok()) << "Rmdir of a non-empty directory lost its file";
    // Once the only object is gone, the prefixes "a" and "a/b" must vanish with it, so the root is
    // empty without a Rmdir that had any effect.
    ASSERT_FALSE((*kept)->Remove(ctx_));
    EXPECT_EQ(EntryNames(f_->List(ctx_, "").value_or({})), std::vector<std::string>{});
    return;
  }
  ExpectNotEmpty(f_->Rmdir(ctx_, "a/b"), d);
  Result<fs::ObjectPtr> o = f_->NewObject(ctx_, "a/b/file.txt");
  ASSERT_TRUE(o.ok()) << "Rmdir of a non-empty directory lost its file";
  ASSERT_FALSE((*o)->Remove(ctx_));
  // The inner directory goes first, because "a" counts as non-empty while it holds "a/b".
  EXPECT_FALSE(f_->Rmdir(ctx_, "a/b"));
  EXPECT_FALSE(f_->Rmdir(ctx_, "a"));
  Result<fs::DirEntries> root = f_->List(ctx_, "");
  ASSERT_TRUE(root.ok()) << root.error().Message();
  EXPECT_EQ(EntryNames(*root), std::vector<std::string>{});
  // Some error is required here, but not a particular one.
  EXPECT_TRUE(f_->Rmdir(ctx_, "never-made")) << "Rmdir of a missing directory";
}

void FsConformanceTest::CheckDirOpsOnAFile() {
  const std::string c = Pattern(1500);
  ASSERT_NE(PutString("dir/f.bin", c, kT1), nullptr);
  // Passes no time, so only the file's existence, size and content are compared after each
  // attempt.
  auto expectKept = [&] { ExpectKept("dir/f.bin", c, std::nullopt); };
  const Declaration d = Declare();
  // On bucket stores a directory is only a prefix, and with duplicate names (or names stored
  // apart) a folder may stand beside a file of its name: there only the file's safety is checked.
  const bool refused = !d.directories_are_prefixes && !d.duplicate_files && !d.file_and_directory_names_apart;
  if (d.file_and_directory_names_apart) Deviation("a directory may stand beside a file of its name");
  {
    SCOPED_TRACE("Rmdir of the file's name");
    Error err = f_->Rmdir(ctx_, "dir/f.bin");
    // Where directories are prefixes, Rmdir succeeds without doing anything, so success is allowed
    // there and only the file matters.
    if (!d.directories_are_prefixes) {
      EXPECT_TRUE(err) << "Rmdir of a file succeeded";
    }
    expectKept();
  }
  // The second name needs the file itself as a parent directory, which tests the step that creates
  // missing parents.
  for (const char* dir : {"dir/f.bin", "dir/f.bin/sub"}) {
    SCOPED_TRACE(std::string("Mkdir ") + dir);
    Error err = f_->Mkdir(ctx_, dir);
    if (refused) {
      EXPECT_TRUE(err) << "Mkdir over a file succeeded";
    }
    expectKept();
  }
  {
    SCOPED_TRACE("Put below the file");
    io::StringReader in{std::string("x")};
    // A Put creates missing parents as well, so it could replace the file by a directory of the
    // same name just as Mkdir could.
    Result<fs::ObjectPtr> put = f_->Put(ctx_, in, Source("dir/f.bin/x", kT1, 1), {});
    if (refused) {
      EXPECT_FALSE(put.ok()) << "a file was stored below a file";
    }
    expectKept();
  }
}

void FsConformanceTest::CheckSetModTime() {
  fs::ObjectPtr o = PutString("timed.txt", "time", kT1);
  ASSERT_NE(o, nullptr);
  Error err = o->SetModTime(ctx_, kT2);
  // A remote that cannot set times must say so with one of these two errors; success without
  // effect is not accepted. The check ends there.
  if (!Declare().set_mod_time) {
    EXPECT_TRUE(err == fs::ErrorCantSetModTime() || err == fs::ErrorCantSetModTimeWithoutDelete()) << err.Message();
    return;
  }
  ASSERT_FALSE(err) << err.Message();
  ZX_TIME_EXPECT(o->ModTime(ctx_), kT2);
  Result<fs::ObjectPtr> found = f_->NewObject(ctx_, "timed.txt");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  ZX_TIME_EXPECT((*found)->ModTime(ctx_), kT2);
  // Guards against a change of time that is done by rewriting the file and loses its content.
  EXPECT_EQ(ReadObject(ctx_, *found), "time");
}

void FsConformanceTest::CheckConcurrentPuts() {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed. The results are examined after the joins, on the test's own
  // thread.
  std::vector<Error> errs(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([this, i, &errs] {
      // All the threads store into "c", which does not exist yet, so they compete to create it.
      // Length and seed depend on i (file3 has 1003 bytes), so content that lands in the wrong
      // file is noticed.
      const std::string name = "c/file" + std::to_string(i);
      const std::string content = Pattern(1000 + static_cast<size_t>(i), i);
      io::StringReader in{content};
      errs[static_cast<size_t>(i)] =
          f_->Put(ctx_, in, Source(name, kT1, static_cast<int64_t>(content.size())), {}).error();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kThreads; ++i) EXPECT_FALSE(errs[static_cast<size_t>(i)]) << i << ": " << errs[static_cast<size_t>(i)].Message();
  Result<fs::DirEntries> entries = f_->List(ctx_, "c");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  // The exact count shows that no upload was lost and that none left a second entry behind.
  EXPECT_EQ(entries->size(), static_cast<size_t>(kThreads));
  for (int i = 0; i < kThreads; ++i) {
    Result<fs::ObjectPtr> o = f_->NewObject(ctx_, "c/file" + std::to_string(i));
    ASSERT_TRUE(o.ok()) << i;
    EXPECT_EQ(ReadObject(ctx_, *o), Pattern(1000 + static_cast<size_t>(i), i));
  }
}

void FsConformanceTest::CheckMove() {
  auto& move = f_->Features()->Move;
  if (!move) GTEST_SKIP() << "the remote has no server-side Move";
  fs::ObjectPtr a = PutString("from/a.txt", "content a", kT1);
  ASSERT_NE(a, nullptr);
  // The directory "to" does not exist yet, so Move has to create it.
  Result<fs::ObjectPtr> moved = move(ctx_, a, "to/b.txt");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  EXPECT_EQ((*moved)->Remote(), "to/b.txt");
  EXPECT_EQ(ReadObject(ctx_, *moved), "content a");
  ZX_TIME_EXPECT((*moved)->ModTime(ctx_), kT1);
  EXPECT_EQ(f_->NewObject(ctx_, "from/a.txt").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(ReadObject(ctx_, f_->NewObject(ctx_, "to/b.txt").value_or(nullptr)), "content a");

  // Onto an existing file: replaced.
  fs::ObjectPtr c = PutString("c.txt", "new content", kT2);
  ASSERT_NE(PutString("d.txt", "old", kT1), nullptr);
  ASSERT_NE(c, nullptr);
  Result<fs::ObjectPtr> over = move(ctx_, c, "d.txt");
  if (Declare().server_side_no_overwrite) {
    Deviation("server-side Move onto an existing file is refused (ErrorCantMove)");
    // A Move that succeeds is turned into an empty Error, which differs from ErrorCantMove and so
    // fails the expectation. A refusal must leave source and target as they were, which the next
    // two lines read back.
    EXPECT_EQ(over.ok() ? Error() : over.error(), fs::ErrorCantMove());
    EXPECT_EQ(ReadObject(ctx_, f_->NewObject(ctx_, "d.txt").value_or(nullptr)), "old");
    EXPECT_EQ(ReadObject(ctx_, f_->NewObject(ctx_, "c.txt").value_or(nullptr)), "new content");
  } else {
    ASSERT_TRUE(over.ok()) << over.error().Message();
    EXPECT_EQ(ReadObject(ctx_, f_->NewObject(ctx_, "d.txt").value_or(nullptr)), "new content");
    EXPECT_EQ(f_->NewObject(ctx_, "c.txt").error(), fs::ErrorObjectNotFound());
  }

  // An object this remote cannot reach on the server.
  memfs::MemFsPtr foreign = memfs::New();
  Result<fs::ObjectPtr> fo = foreign->WriteObject(ctx_, "f.txt", "foreign", kT1);
  ASSERT_TRUE(fo.ok());
  // The object comes from another remote, and the refusal must be this specific error so that a
  // caller can tell it from a failed move. The count afterwards shows that the source was not
  // deleted.
  EXPECT_EQ(move(ctx_, *fo, "f.txt").error(), fs::ErrorCantMove());
  EXPECT_EQ(foreign->Files().size(), 1u);
}

void FsConformanceTest::CheckCopy() {
  auto& copy = f_->Features()->Copy;
  if (!copy) GTEST_SKIP() << "the remote has no server-side Copy";
  fs::ObjectPtr a = PutString("from/a.txt", "content a", kT1);
  ASSERT_NE(a, nullptr);
  // As with Move, the target directory is new; unlike Move, the source has to be readable
  // afterwards.
  Result<fs::ObjectPtr> copied = copy(ctx_, a, "to/b.txt");
  ASSERT_TRUE(copied.ok()) << copied.error().Message();
  EXPECT_EQ((*copied)->Remote(), "to/b.txt");
  EXPECT_EQ(ReadObject(ctx_, *copied), "content a");
  ZX_TIME_EXPECT((*copied)->ModTime(ctx_), kT1);
  EXPECT_EQ(ReadObject(ctx_, f_->NewObject(ctx_, "from/a.txt").value_or(nullptr)), "content a");

  // Onto an existing file, where the server refuses to overwrite: refused, both files kept.
  if (Declare().server_side_no_overwrite) {
    Deviation("server-side Copy onto an existing file is refused (ErrorCantCopy)");
    fs::ObjectPtr c = PutString("c.txt", "new content", kT2);
    ASSERT_NE(PutString("d.txt", "old", kT1), nullptr);
    ASSERT_NE(c, nullptr);
    Result<fs::ObjectPtr> over = copy(ctx_, c, "d.txt");
    // An unexpected success becomes an empty Error and fails the comparison.
    EXPECT_EQ(over.ok() ? Error() : over.error(), fs::ErrorCantCopy());
    EXPECT_EQ(ReadObject(ctx_, f_->NewObject(ctx_, "d.txt").value_or(nullptr)), "old");
    EXPECT_EQ(ReadObject(ctx_, f_->NewObject(ctx_, "c.txt").value_or(nullptr)), "new content");
  }

  memfs::MemFsPtr foreign = memfs::New();
  Result<fs::ObjectPtr> fo = foreign->WriteObject(ctx_, "f.txt", "foreign", kT1);
  ASSERT_TRUE(fo.ok());
  EXPECT_EQ(copy(ctx_, *fo, "f.txt").error(), fs::ErrorCantCopy());
}

void FsConformanceTest::CheckDirMove() {
  auto& dir_move = f_->Features()->DirMove;
  if (!dir_move) GTEST_SKIP() << "the remote has no server-side DirMove";
  ASSERT_NE(PutString("src/x.txt", "x", kT1), nullptr);
  ASSERT_NE(PutString("src/sub/y.txt", "y", kT2), nullptr);
  // Source and target are on the same remote here, and the parent "dst" has to be created by the
  // call.
  ASSERT_FALSE(dir_move(ctx_, f_, "src", "dst/moved"));
  EXPECT_EQ(f_->List(ctx_, "src").error(), fs::ErrorDirNotFound());
  Result<std::vector<std::string>> all = Walk(ctx_, *f_, "");
  ASSERT_TRUE(all.ok()) << all.error().Message();
  // The walk covers the whole remote, so it proves both that the nested file arrived and that
  // nothing of "src" stayed behind.
  EXPECT_EQ(*all, (std::vector<std::string>{"d dst", "d dst/moved", "d dst/moved/sub", "o dst/moved/sub/y.txt",
                                            "o dst/moved/x.txt"}));
  Result<fs::ObjectPtr> y = f_->NewObject(ctx_, "dst/moved/sub/y.txt");
  ASSERT_TRUE(y.ok());
  EXPECT_EQ(ReadObject(ctx_, *y), "y");
  ZX_TIME_EXPECT((*y)->ModTime(ctx_), kT2);

  ASSERT_NE(PutString("other/z.txt", "z", kT1), nullptr);
  // A target that already exists must be refused and not merged into; the source file is read
  // afterwards to show that it did not move.
  EXPECT_EQ(dir_move(ctx_, f_, "other", "dst/moved"), fs::ErrorDirExists());
  EXPECT_EQ(ReadObject(ctx_, f_->NewObject(ctx_, "other/z.txt").value_or(nullptr)), "z");

  memfs::MemFsPtr foreign = memfs::New();
  ASSERT_TRUE(foreign->WriteObject(ctx_, "fd/f.txt", "foreign", kT1).ok());
  EXPECT_EQ(dir_move(ctx_, foreign, "fd", "fd"), fs::ErrorCantDirMove());
}

void FsConformanceTest::CheckListR() {
  auto& list_r = f_->Features()->ListR;
  if (!list_r) GTEST_SKIP() << "the remote has no recursive listing";
  ASSERT_NE(PutString("a.txt", "a", kT1), nullptr);
  ASSERT_NE(PutString("d1/b.txt", "b", kT1), nullptr);
  ASSERT_NE(PutString("d1/d2/c.txt", "c", kT1), nullptr);
  if (Declare().can_have_empty_directories) {
    // An empty directory has no file below it to reveal it, so a recursive listing that derives
    // directories from object names would miss it.
    ASSERT_FALSE(f_->Mkdir(ctx_, "d3"));
  }
  // Listing below "d1" must still give names relative to the remote's root, such as "d1/b.txt",
  // and must leave out "d1" itself, as Walk does.
  for (const std::string dir : {"", "d1"}) {
    fs::DirEntries got;
    ASSERT_FALSE(list_r(ctx_, dir, [&](fs::DirEntries batch) {
      // Entries may arrive in any number of batches and in any order, as EntryNames sorts them; an
      // entry delivered twice would still show.
      got.insert(got.end(), batch.begin(), batch.end());
      return Error();
    }));
    Result<std::vector<std::string>> want = Walk(ctx_, *f_, dir);
    ASSERT_TRUE(want.ok());
    if (Declare().directories_are_prefixes) {
      Deviation("directories are prefixes: ListR delivers objects only");
      // Walk finds the directories through List, so they are taken out of the expectation where
      // ListR delivers objects only.
      std::erase_if(*want, [](const std::string& n) { return n.starts_with("d "); });
    }
    EXPECT_EQ(EntryNames(got), *want) << "ListR of " << dir;
  }
  // A callback error ends the listing and is returned.
  Error stop = errors::New("stop here");
  EXPECT_EQ(list_r(ctx_, "", [&](fs::DirEntries) { return stop; }), stop);
}

void FsConformanceTest::CheckPutStream() {
  auto& put_stream = f_->Features()->PutStream;
  if (!put_stream) GTEST_SKIP() << "the remote has no streamed upload";
  const std::string c = Pattern(50000);
  io::StringReader in{c};
  // The size is announced as -1, so the remote has to find the end by reading, and the object must
  // then report the real 50000 bytes.
  Result<fs::ObjectPtr> o = put_stream(ctx_, in, Source("stream/s.bin", kT1, -1), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Size(), 50000);
  Result<fs::ObjectPtr> found = f_->NewObject(ctx_, "stream/s.bin");
  ASSERT_TRUE(found.ok()) << found.error().Message();
  EXPECT_EQ((*found)->Size(), 50000);
  ZX_TIME_EXPECT((*found)->ModTime(ctx_), kT1);
  EXPECT_EQ(ReadObject(ctx_, *found), c);
}

void FsConformanceTest::CheckPutStreamFailingReader() {
  auto& put_stream = f_->Features()->PutStream;
  if (!put_stream) GTEST_SKIP() << "the remote has no streamed upload";
  const std::string old = Pattern(2000);
  fs::ObjectPtr o = PutString("keep.bin", old, kT1);
  ASSERT_NE(o, nullptr);
  auto expectKept = [&] { ExpectKept("keep.bin", old, kT1); };
  // Past the first 64 KiB too, where a streamed upload may have sent a first piece.
  for (size_t good : {size_t{100}, size_t{70000}}) {
    SCOPED_TRACE("the source fails after " + std::to_string(good) + " bytes");
    {
      // Every attempt gets a reader of its own, since a reader that has failed is used up. The
      // three blocks cover a new name, an existing file and an Update through a handle, in each
      // case with the size unknown.
      testutil::FailingReader in(Pattern(good));
      Result<fs::ObjectPtr> put = put_stream(ctx_, in, Source("new.bin", kT2, -1), {});
      EXPECT_FALSE(put.ok()) << "a streamed upload from a failing source succeeded";
      EXPECT_EQ(f_->NewObject(ctx_, "new.bin").error(), fs::ErrorObjectNotFound());
    }
    {
      testutil::FailingReader in(Pattern(good));
      Result<fs::ObjectPtr> put = put_stream(ctx_, in, Source("keep.bin", kT2, -1), {});
      EXPECT_FALSE(put.ok()) << "a streamed upload over a file from a failing source succeeded";
      // The file is checked after each attempt separately, so the failure points to the call that
      // damaged it.
      expectKept();
    }
    {
      testutil::FailingReader in(Pattern(good));
      EXPECT_TRUE(o->Update(ctx_, in, Source("keep.bin", kT2, -1), {}))
          << "an update of unknown size from a failing source succeeded";
      expectKept();
    }
  }
}

void FsConformanceTest::CheckPurge() {
  auto& purge = f_->Features()->Purge;
  if (!purge) GTEST_SKIP() << "the remote has no Purge";
  ASSERT_NE(PutString("p/a.txt", "a", kT1), nullptr);
  ASSERT_NE(PutString("b.txt", "b", kT1), nullptr);
  // The empty directory must go as well; a Purge that only deletes files would leave it in the
  // root listing.
  ASSERT_FALSE(f_->Mkdir(ctx_, "e"));
  ASSERT_FALSE(purge(ctx_));
  Result<fs::DirEntries> root = f_->List(ctx_, "");
  // The root itself may be gone or may remain empty; both count as purged.
  EXPECT_TRUE(root.error() == fs::ErrorDirNotFound() || (root.ok() && root->empty()));
  EXPECT_EQ(f_->NewObject(ctx_, "b.txt").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(f_->NewObject(ctx_, "p/a.txt").error(), fs::ErrorObjectNotFound());
}

void FsConformanceTest::CheckOpenWriterAt() {
  auto& open_writer_at = f_->Features()->OpenWriterAt;
  if (!open_writer_at) GTEST_SKIP() << "the remote cannot write at offsets";
  Result<fs::WriterAtCloserPtr> w = open_writer_at(ctx_, "w/file.bin", 10);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  // The second half is written first, so a writer that ignores the offset and appends would
  // produce "5678901234".
  ASSERT_FALSE((*w)->WriteAt(io::AsBytes("56789"), 5).err);
  ASSERT_FALSE((*w)->WriteAt(io::AsBytes("01234"), 0).err);
  // The file is looked up only after a successful Close, so nothing is assumed about its
  // visibility while it is being written.
  ASSERT_FALSE((*w)->Close());
  Result<fs::ObjectPtr> o = f_->NewObject(ctx_, "w/file.bin");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Size(), 10);
  EXPECT_EQ(ReadObject(ctx_, *o), "0123456789");
}

void FsConformanceTest::CheckAbout() {
  auto& about = f_->Features()->About;
  if (!about) GTEST_SKIP() << "the remote reports no usage";
  Result<fs::Usage> u = about(ctx_);
  ASSERT_TRUE(u.ok()) << u.error().Message();
  // Each figure is optional, and one that is left out is not a failure; those given must not be
  // negative. Free space is compared with the total only when both are known.
  for (const auto& field : {u->Total, u->Used, u->Trashed, u->Other, u->Free, u->Objects}) {
    if (field) {
      EXPECT_GE(*field, 0);
    }
  }
  if (u->Total && u->Free) {
    EXPECT_LE(*u->Free, *u->Total);
  }
}

}  // namespace zorvex::conformance

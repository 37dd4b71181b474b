/*
 * Runs the probe against in-memory remotes whose hooks refuse, throw or count operations, then
 * checks the printed findings, the log and what is left behind. Most tests go through RunProbe,
 * which calls readInfo with the log captured; one builds a results object itself so that it can
 * call probes after cleanUp. Hooks are set after WithKeep has written keep.txt, so that file gets
 * in whatever the hook refuses. ExpectOnlyKeep then shows that the probe took its own files and
 * directories away.
 */
#include "cmd/info/info.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/log.h"
#include "fs/atexit/atexit.h"

namespace zorvex::cmd::info {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kAllFindings =
    "maxFileLength = 16383\n"
    "canWriteUnnormalized = true\n"
    "canReadUnnormalized   = true\n"
    "canReadRenormalized   = false\n"
    "canStream = true\n";

// Runs the probe with the INFO lines captured.
struct Probe {
  std::string out;
  Error err;
  std::vector<std::string> log;
};

// Swaps the process-wide log level and print function for the length of one probe and puts both
// back, so two calls must not overlap. The mutex is needed because the control-character check
// logs from several threads. The print function refers to the locals p and mu, so it has to be
// replaced before they go out of scope.
Probe RunProbe(const fs::FsPtr& f, const Checks& checks = {}) {
  Probe p;
  std::mutex mu;
  fs::LogLevel saved_level = fs::GetConfig()->LogLevel;
  fs::EditConfig()->LogLevel = fs::LogLevelInfo;
  fs::LogPrintFunc saved = fs::SetLogPrint([&](fs::LogLevel, std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    p.log.emplace_back(text);
  });
  io::StringWriter out;
  p.err = readInfo(Context(), f, checks, out);
  fs::SetLogPrint(saved);
  fs::EditConfig()->LogLevel = saved_level;
  p.out = out.str();
  return p;
}

// Without a slash rfind gives npos, and npos + 1 wraps to 0, so "keep.txt" comes back whole.
std::string Leaf(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// An upload of unknown length arrives as kPutStream or, where the remote lacks that, as kPut, so
// hooks must match both.
bool IsPut(memfs::Op op) { return op == memfs::Op::kPut || op == memfs::Op::kPutStream; }

// Only what the test put there is left.
void ExpectOnlyKeep(const memfs::MemFsPtr& f) {
  std::vector<std::string> files;
  for (const memfs::FileEntry& e : f->Files()) files.push_back(e.path);
  EXPECT_THAT(files, ElementsAre("keep.txt"));
  EXPECT_THAT(f->Dirs(), IsEmpty());
}

// The file stands for a user's own data beside the test directory. Its write counts as one put in
// the call counters.
memfs::MemFsPtr WithKeep(memfs::Options opts = {}) {
  auto f = memfs::New(std::move(opts));
  EXPECT_TRUE(f->WriteObject(Context(), "keep.txt", "mine", Time::Unix(1)).ok());
  return f;
}

TEST(Position, String) {
  const std::pair<position, const char*> cases[] = {
      {positionNone, "none"},  {positionAll, "all"},          {positionMiddle, "middle"},
      {positionLeft, "left"},  {positionRight, "right"},      {positionMiddle | positionRight, "middle,right"},
      {positionLeft | positionRight, "left,right"},
  };
  for (const auto& [p, want] : cases) EXPECT_EQ(positionString(p), want) << int(p);
  // 8 is the first bit outside positionAll (1 | 2 | 4 = 7). The call aborts the process, hence a
  // death test.
  EXPECT_DEATH(positionString(8), "invalid position");
}

TEST(Info, RemoteThatAcceptsEverything) {
  auto f = WithKeep();
  Probe p = RunProbe(f);
  ASSERT_FALSE(p.err) << p.err.Message();
  // 0x00 and 0x2F are listed even for a remote that refuses nothing; the put count below has no
  // room for files that try them.
  EXPECT_EQ(p.out, std::string("// memfs\nstringNeedsEscaping = []byte{\n\t0x00, 0x2F\n}\n") + kAllFindings);
  EXPECT_THAT(p.log, Contains(HasSubstr("Writing position file 0xEFBCBC")));
  EXPECT_THAT(p.log, Contains(HasSubstr("Writing middle position file 0x41 OK")));
  EXPECT_THAT(p.log, Contains(HasSubstr("Getting right position file 0x7F OK")));
  EXPECT_THAT(p.log, Contains(HasSubstr("Max file length is 16383")));
  EXPECT_THAT(p.log, Contains(HasSubstr("Given remote has specialized streaming function.")));
  EXPECT_THAT(p.log, Contains(StartsWith("memfs:: Done trying to create control character file names")));
  // The 129 strings are the 128 values 0x00 to 0x7F less the two listed untried, plus 0xBF,
  // 0xEFBCBC and 0xFE, which makes 387 position files. Fourteen length probes fit a halving
  // search, since 2^14 - 1 = 16383. The whole sum is 404.
  EXPECT_EQ(f->Calls(memfs::Op::kPut) + f->Calls(memfs::Op::kPutStream), 1 + 129 * 3 + 14 + 1 + 1)
      << "keep.txt, three files per string, the length probes, the two normalisation names";
  ExpectOnlyKeep(f);
}

TEST(Info, PickyRemote) {
  auto f = WithKeep();
  // Refuses puts only, so the clean-up can still remove files while the hook is set. "*" and "\"
  // fail anywhere in a name but "." only at its end, which shows that one failing position is
  // enough to list a string. A name of exactly 100 bytes passes.
  f->SetHook([](memfs::Op op, const std::string& path) -> Error {
    std::string leaf = Leaf(path);
    if (!IsPut(op) || leaf == "keep.txt") return Error();
    if (leaf.find_first_of("*\\") != std::string::npos) return errors::New("bad character");
    if (leaf.ends_with('.')) return errors::New("trailing dot");
    if (leaf.size() > 100) return errors::New("name too long");
    return Error();
  });
  Probe p = RunProbe(f);
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_THAT(p.out, HasSubstr("stringNeedsEscaping = []byte{\n\t0x00, 0x2A, 0x2E, 0x2F, 0x5C\n}\nmaxFileLength = 100\n"));
  EXPECT_THAT(p.log, Contains(HasSubstr("Writing right position file 0x2E Error: trailing dot")));
  // The read is tried even after the write has failed, so both lines are logged for the same name.
  EXPECT_THAT(p.log, Contains(HasSubstr("Getting right position file 0x2E Error: object not found")));
  EXPECT_THAT(p.log, Contains(HasSubstr("Couldn't write file with name length 101: name too long")));
  EXPECT_THAT(p.log, Contains(HasSubstr("Wrote file with name length 100")));
  f->SetHook(nullptr);
  ExpectOnlyKeep(f);
}

TEST(Info, RemoteThatRejectsEveryName) {
  auto f = WithKeep();
  f->SetHook([](memfs::Op op, const std::string& path) -> Error {
    return IsPut(op) && Leaf(path) != "keep.txt" ? errors::New("no") : Error();
  });
  Probe p = RunProbe(f);
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_THAT(p.out, HasSubstr("\t0x00, 0x01, 0x02, "));
  // The map orders its keys by unsigned bytes, not by length, so the three-byte EFBCBC comes
  // between BF and FE.
  EXPECT_THAT(p.out, HasSubstr(", 0x7F, 0xBF, 0xEFBCBC, 0xFE\n}\n"));
  // Even length 0 fails, and the finding is one less than the shortest failing length: 0 - 1 = -1.
  EXPECT_THAT(p.out, HasSubstr("maxFileLength = -1\ncanWriteUnnormalized = false\ncanReadUnnormalized   = false\n"
                               "canReadRenormalized   = false\ncanStream = false\n"));
  EXPECT_THAT(p.log, Contains(HasSubstr("Couldn't write file with name length 0: can't write a file with an empty name")));
  EXPECT_THAT(p.log, Contains(HasSubstr("Streamed file failed to upload (no)")));
  f->SetHook(nullptr);
  ExpectOnlyKeep(f);
}

TEST(Info, StreamingWithoutHashesOrPutStream) {
  // With no hash types the upload cannot be verified by hash, and streaming must still be reported
  // as working.
  auto no_hashes = memfs::New({.hashes = hash::Set{}});
  Probe p = RunProbe(no_hashes, {.normalization = false, .control = false, .length = false});
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(p.out, "// memfs\ncanStream = true\n");

  auto plain_put = memfs::New({.put_stream = false});
  p = RunProbe(plain_put, {.normalization = false, .control = false, .length = false});
  EXPECT_EQ(p.out, "// memfs\ncanStream = true\n");
  EXPECT_THAT(p.log, Not(Contains(HasSubstr("specialized streaming"))));
  // With the other checks off, the streamed file is the only upload, and it falls back to the
  // ordinary put.
  EXPECT_EQ(plain_put->Calls(memfs::Op::kPut), 1);
  EXPECT_THAT(plain_put->Files(), IsEmpty());
}

TEST(Info, NoChecksPrintsTheNameAlone) {
  auto f = WithKeep();
  Probe p = RunProbe(f, {false, false, false, false});
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_EQ(p.out, "// memfs\n");
  ExpectOnlyKeep(f);
}

TEST(Info, SetUpFailures) {
  auto f = WithKeep();
  // This fault is used up by the first run, on the root directory. The second run gets past that
  // step and fails on the test directory instead, which is the only one the hook below refuses.
  f->InjectError(memfs::Op::kMkdir, errors::New("boom"));
  Probe p = RunProbe(f);
  EXPECT_EQ(p.err.Message(), "couldn't mkdir: boom");
  EXPECT_EQ(p.out, "");

  f->SetHook([](memfs::Op op, const std::string& path) -> Error {
    return op == memfs::Op::kMkdir && path.starts_with("zorvex-info-") ? errors::New("refused") : Error();
  });
  p = RunProbe(f);
  EXPECT_EQ(p.err.Message(), "couldn't make test directory: refused");
  f->SetHook(nullptr);
  ExpectOnlyKeep(f);
}

TEST(Info, ExceptionsAreFindingsAndEverythingIsRemoved) {
  auto f = WithKeep();
  f->SetHook([](memfs::Op op, const std::string& path) -> Error {
    // The size and the leading "a" single out the long names of the length check: 30 characters
    // pass and 31 throw, so the finding is 30. The size test comes first, so [0] is never read
    // from an empty name.
    if (op == memfs::Op::kPutStream || (op == memfs::Op::kPut && Leaf(path).size() > 30 && Leaf(path)[0] == 'a')) {
      throw std::runtime_error("backend blew up");
    }
    return Error();
  });
  Probe p = RunProbe(f, {.control = false});
  ASSERT_FALSE(p.err) << p.err.Message();
  EXPECT_THAT(p.out, HasSubstr("maxFileLength = 30\n"));
  EXPECT_THAT(p.out, HasSubstr("canStream = false\n"));
  EXPECT_THAT(p.log, Contains(HasSubstr("Couldn't write file with name length 31: panic: backend blew up")));
  EXPECT_THAT(p.log, Contains(HasSubstr("Streamed file failed to upload (panic: backend blew up)")));
  f->SetHook(nullptr);
  ExpectOnlyKeep(f);
}

TEST(Info, CleanUpFailureIsReported) {
  auto f = WithKeep();
  f->InjectError(memfs::Op::kRemove, errors::New("stuck"), -1);
  Probe p = RunProbe(f, {.normalization = false, .control = false, .length = false});
  // The directory name is random, so only its shape can be matched.
  EXPECT_THAT(p.err.Message(), ::testing::MatchesRegex("failed to remove test files from \"zorvex-info-[a-z0-9]{12}\": .*"));
  EXPECT_EQ(p.out, "// memfs\ncanStream = true\n") << "the findings are still printed";
  EXPECT_THAT(p.log, Contains(HasSubstr("Failed to remove test file")));
  f->ClearFaults();
}

// What the exit handler does on an interrupt: once the clean-up has run, the probes write nothing
// more, so nothing is left behind by the steps still running.
TEST(Info, NothingIsWrittenOnceTheCleanUpBegan) {
  auto f = WithKeep();
  // readInfo normally makes this directory; a results object used directly needs it to exist
  // already.
  ASSERT_FALSE(f->Mkdir(Context(), "zorvex-info-test"));
  results r(Context(), f, "zorvex-info-test");
  // Run before the clean-up, so that there is an object to remove and writing is known to have
  // worked.
  r.checkUTF8Normalization();
  EXPECT_TRUE(r.canWriteUnnormalized);
  EXPECT_FALSE(r.cleanUp());
  r.findMaxLength();
  r.checkStreaming();
  // Every write is now turned down, so the length search ends at -1, as it does for a remote that
  // rejects every name.
  EXPECT_EQ(r.maxFileLength, -1);
  EXPECT_FALSE(r.canStream);
  EXPECT_FALSE(r.cleanUp()) << "a second clean-up gives the first one's result";
  ExpectOnlyKeep(f);
}

TEST(Info, RootMadeForTheProbeIsRemovedAgain) {
  auto store = memfs::NewStore();
  auto f = memfs::New({.root = "new", .store = store});
  Probe p = RunProbe(f, {.normalization = false, .control = false, .length = false});
  ASSERT_FALSE(p.err) << p.err.Message();
  // A second view of the same store, taken from its top, is needed to see whether the directory
  // "new" itself is gone.
  EXPECT_THAT(memfs::New({.store = store})->Dirs(), IsEmpty());
}

TEST(Info, ThroughTheMemoryBackend) {
  membackend::Register();
  membackend::ScopedConfigFile config({{"mem", {{"type", "memory"}, {"disable", "put_stream"}}}});
  auto [f, err] = cache::Get(Context(), "mem:probe");
  ASSERT_FALSE(err) << err.Message();
  Probe p = RunProbe(f, {.control = false});
  ASSERT_FALSE(p.err) << p.err.Message();
  // The heading carries the configured remote's name, "mem", and streaming is still found to work
  // with put_stream disabled.
  EXPECT_EQ(p.out, std::string("// mem\n") + kAllFindings);
  auto [root, root_err] = cache::Get(Context(), "mem:");
  ASSERT_FALSE(root_err) << root_err.Message();
  auto listed = root->List(Context(), "");
  ASSERT_TRUE(listed.ok()) << listed.error().Message();
  EXPECT_THAT(*listed, IsEmpty());
}

// An interrupt while the probes run: the exit handlers remove what was written so far, and
// nothing is written after them. (Kept last: the exit handlers run only once per process.)
TEST(Info, InterruptRemovesWhatWasWritten) {
  auto f = WithKeep();
  std::atomic<int> puts{0};
  std::thread interrupter;
  f->SetHook([&](memfs::Op op, const std::string&) -> Error {
    // The atomic count gives 50 to exactly one caller, so the thread is started once. The handlers
    // need a thread of their own: the clean-up waits for writes under way, and this hook runs
    // inside one, so calling them here would make it wait for itself.
    if (IsPut(op) && ++puts == 50) interrupter = std::thread([] { atexit::Run(); });
    return Error();
  });
  Probe p = RunProbe(f);
  // Waits for the handlers to finish before the hook is cleared and the remote is inspected.
  interrupter.join();
  f->SetHook(nullptr);
  // Being stopped half-way is not an error of the probe.
  EXPECT_FALSE(p.err) << p.err.Message();
  EXPECT_THAT(p.log, Contains(HasSubstr("probe stopped: the test files are being removed")));
  ExpectOnlyKeep(f);
}

}  // namespace
}  // namespace zorvex::cmd::info

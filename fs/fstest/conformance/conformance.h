#pragma once
// The conformance suite every backend runs: one GoogleTest fixture that exercises each operation
// of fs::Fs and fs::Object, and of the optional operations a remote declares, on a fresh empty
// remote per test.
//
// A backend's test file derives a fixture that makes the remote and declares what it offers, and
// stamps out the tests with one macro:
//
//   class LocalConformance : public conformance::FsConformanceTest {
//    protected:
//     Result<fs::FsPtr> NewEmptyRemote() override { ... a remote on a new temporary directory ... }
//     conformance::Declaration Declare() const override {
//       return {.purge = true, .move = true, .dir_move = true, .put_stream = true,
//               .open_writer_at = true, .about = true};
//     }
//     void TearDown() override { ... remove the temporary directory ... }
//   };
//   ZORVEX_FS_CONFORMANCE_TESTS(LocalConformance);
//
// What is checked, one test each (the names of the stamped tests):
//   Features           the Features record has exactly the declared optional operations and flags
//   ListEmpty          an empty root lists nothing (or does not exist yet); a missing directory gives ErrorDirNotFound; a
//                      missing object gives ErrorObjectNotFound; the lookups make nothing
//   PutListNewObject   Put makes parents; List shows objects and directories with their remote
//                      paths and sizes; NewObject finds them with size, time and content; NewObject
//                      of a directory gives ErrorNotAFile (possibly wrapped)
//   PutEmptyFile       a file of 0 bytes
//   PutFailingReader   a source that fails midway makes Put fail and leaves no object behind; a
//                      Put over an existing file from a source that fails (at once or midway)
//                      fails and keeps the old content, size and time
//   NamesRoundTrip     names with blanks, punctuation and non-ASCII letters come back byte for byte
//   Update             longer and shorter content, new time, seen through a new NewObject
//   UpdateFailingReader  a source that fails (at once or midway) makes Update fail and keeps the
//                      old content, size and time
//   OpenRanges         RangeOption (inclusive ends, open ends, suffixes) and SeekOption
//   Hashes             each hash kind of Hashes() equals the digest of the content, also after an
//                      Update; kinds outside Hashes() give hash::ErrUnsupported
//   Remove             the object is gone from NewObject and List
//   MkdirRmdir         Mkdir makes parents and may repeat; Rmdir of a non-empty directory gives
//                      ErrorDirectoryNotEmpty; empty directories go
//   DirOpsOnAFile      Rmdir of a file's name, Mkdir of it or below it, and Put below it fail
//                      (where directories are real and names unique) and never touch the file
//   SetModTime         the new time is kept within Precision() (or ErrorCantSetModTime when
//                      declared)
//   ConcurrentPuts     puts from several threads all arrive
//   Move, Copy         server-side where declared: content and time kept, onto an existing file
//                      (or refused there with ErrorCantMove / ErrorCantCopy when declared), and
//                      ErrorCantMove / ErrorCantCopy for an object of an in-memory remote
//   DirMove            where declared: the tree moves, ErrorDirExists onto an existing directory,
//                      ErrorCantDirMove from an in-memory remote
//   ListR              where declared: the same entries as walking the tree with List
//   PutStream          where declared: a source of unknown size (-1)
//   PutStreamFailingReader  where PutStream is declared: a source of unknown size that fails
//                      makes PutStream (new name or over a file) and Update fail, leaves no new
//                      object and keeps the old one
//   Purge              where declared: everything below the root goes
//   OpenWriterAt       where declared: writes at offsets out of order give the whole file
//   About              where declared: counts are not negative
// Tests of undeclared operations are skipped with a notice; declared deviations (see Declaration)
// change what a test expects and are printed, never skipped.
//
// Times are compared within the remote's Precision(); with fs::ModTimeNotSupported they are not
// compared.
//
// Thread-safety: a fixture runs on the test's thread (ConcurrentPuts starts its own threads).
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::conformance {

// What a remote offers, as the suite expects to find it in the remote's Features record.
struct Declaration {
  // Optional operations.
  bool purge = false;
  bool copy = false;
  bool move = false;
  bool dir_move = false;
  bool list_r = false;
  bool put_stream = false;
  bool open_writer_at = false;
  bool about = false;
  // Flags of the record.
  bool can_have_empty_directories = true;
  bool case_insensitive = false;
  // Whether SetModTime works; when false it must give ErrorCantSetModTime or
  // ErrorCantSetModTimeWithoutDelete.
  bool set_mod_time = true;
  // Where a service answers otherwise than the suite expects. Each one set is checked in its own
  // form and named in the test's output ("declared deviation: …"), never skipped.
  // Several objects may have the same name (Features().DuplicateFiles).
  bool duplicate_files = false;
  // False when the service keeps no empty files: PutEmptyFile then expects Put of 0 bytes to fail
  // and leave no object behind, and Update expects an update to 0 bytes to fail and keep the old
  // content.
  bool empty_files = true;
  // When not empty: Rmdir of a non-empty directory gives an error whose message contains this text
  // (the service's own words) instead of ErrorDirectoryNotEmpty; the content must stay.
  std::string rmdir_not_empty_message;
  // True when a server-side Copy or Move onto an existing file is refused (the server never
  // overwrites): the call must give ErrorCantCopy / ErrorCantMove, so that the transfer engine
  // falls back to download and upload, and both files must stay as they were.
  bool server_side_no_overwrite = false;
  // A file and a directory of the same name are stored under different names below (crypt
  // without name encryption gives files a suffix), so a directory may stand beside a file of its
  // name: DirOpsOnAFile then checks only that the file stays.
  bool file_and_directory_names_apart = false;
  // Directories below the top exist only as prefixes of object paths (bucket stores): Rmdir of
  // one does nothing and succeeds (empty, non-empty or missing), and ListR delivers objects only.
  bool directories_are_prefixes = false;
  // A fault of a test peer, never of a real service: an upload whose connection was cut before the
  // body's end still replaces the file (with what arrived of it). UpdateFailingReader then expects
  // only that the Update fails.
  bool peer_keeps_aborted_uploads = false;
};

class FsConformanceTest : public ::testing::Test {
 protected:
  // A new remote with nothing in it, for one test. Called by SetUp.
  virtual Result<fs::FsPtr> NewEmptyRemote() = 0;
  // What the remote offers.
  virtual Declaration Declare() const = 0;

  // Makes the remote (a failure fails the test).
  void SetUp() override;

  // The remote of the running test.
  const fs::FsPtr& remote() const { return f_; }
  const Context& ctx() const { return ctx_; }

  // Stores content at remote with modification time t through Put and returns the new object
  // (null after a failure, which is reported).
  fs::ObjectPtr PutString(const std::string& remote, std::string_view content, Time t);

  // ---- The checks behind the stamped tests ----
  void CheckFeatures();
  void CheckListEmpty();
  void CheckPutListNewObject();
  void CheckPutEmptyFile();
  void CheckPutFailingReader();
  void CheckNamesRoundTrip();
  void CheckUpdate();
  void CheckUpdateFailingReader();
  void CheckOpenRanges();
  void CheckHashes();
  void CheckRemove();
  void CheckMkdirRmdir();
  void CheckDirOpsOnAFile();
  void CheckSetModTime();
  void CheckConcurrentPuts();
  void CheckMove();
  void CheckCopy();
  void CheckDirMove();
  void CheckListR();
  void CheckPutStream();
  void CheckPutStreamFailingReader();
  void CheckPurge();
  void CheckOpenWriterAt();
  void CheckAbout();

  // Prints and records a declared deviation the running test applies.
  void Deviation(const std::string& what);

 private:
  void ExpectNotEmpty(const Error& err, const Declaration& d);
  // That remote is still there with that content (and size), and with time t when one is given:
  // what an operation that must not touch a file left of it.
  void ExpectKept(const std::string& remote, const std::string& content, std::optional<Time> t);
  Context ctx_;
  fs::FsPtr f_;
};

// ---- Helpers for backends' own tests ----

// The whole content of o read with options; the read or close error's message in angle brackets
// ("<…>") instead when one fails.
std::string ReadObject(const Context& ctx, const fs::ObjectPtr& o, const fs::OpenOptions& options = {});
// "d PATH" for each directory and "o PATH" for each object, sorted as texts (directories
// first).
std::vector<std::string> EntryNames(const fs::DirEntries& entries);
// Whether two times are no further apart than precision.
bool TimeWithin(Time a, Time b, std::chrono::nanoseconds precision);

}  // namespace zorvex::conformance

// Stamps out the conformance tests for Fixture, a class derived from FsConformanceTest.
#define ZORVEX_FS_CONFORMANCE_TESTS(Fixture)                            \
  TEST_F(Fixture, Features) { CheckFeatures(); }                        \
  TEST_F(Fixture, ListEmpty) { CheckListEmpty(); }                      \
  TEST_F(Fixture, PutListNewObject) { CheckPutListNewObject(); }        \
  TEST_F(Fixture, PutEmptyFile) { CheckPutEmptyFile(); }                \
  TEST_F(Fixture, PutFailingReader) { CheckPutFailingReader(); }        \
  TEST_F(Fixture, NamesRoundTrip) { CheckNamesRoundTrip(); }            \
  TEST_F(Fixture, Update) { CheckUpdate(); }                            \
  TEST_F(Fixture, UpdateFailingReader) { CheckUpdateFailingReader(); }  \
  TEST_F(Fixture, OpenRanges) { CheckOpenRanges(); }                    \
  TEST_F(Fixture, Hashes) { CheckHashes(); }                            \
  TEST_F(Fixture, Remove) { CheckRemove(); }                            \
  TEST_F(Fixture, MkdirRmdir) { CheckMkdirRmdir(); }                    \
  TEST_F(Fixture, DirOpsOnAFile) { CheckDirOpsOnAFile(); }              \
  TEST_F(Fixture, SetModTime) { CheckSetModTime(); }                    \
  TEST_F(Fixture, ConcurrentPuts) { CheckConcurrentPuts(); }            \
  TEST_F(Fixture, Move) { CheckMove(); }                                \
  TEST_F(Fixture, Copy) { CheckCopy(); }                                \
  TEST_F(Fixture, DirMove) { CheckDirMove(); }                          \
  TEST_F(Fixture, ListR) { CheckListR(); }                              \
  TEST_F(Fixture, PutStream) { CheckPutStream(); }                      \
  TEST_F(Fixture, PutStreamFailingReader) { CheckPutStreamFailingReader(); } \
  TEST_F(Fixture, Purge) { CheckPurge(); }                              \
  TEST_F(Fixture, OpenWriterAt) { CheckOpenWriterAt(); }                \
  TEST_F(Fixture, About) { CheckAbout(); }

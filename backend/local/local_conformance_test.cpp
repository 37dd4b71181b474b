// The conformance suite on local remotes rooted at fresh temporary directories, in each
// symbolic-link mode (which must not change how plain files and directories behave).
#include "backend/local/local.h"
#include "backend/local/test_util.h"
#include "fs/fstest/conformance/conformance.h"

namespace zorvex::backend::local {
namespace {

// Subclasses vary the remote only through the virtual Opt(), which NewEmptyRemote reads while
// building it, so the same suite runs again for each set of options.
class LocalConformance : public conformance::FsConformanceTest {
 protected:
  virtual Options Opt() const { return {}; }

  Result<fs::FsPtr> NewEmptyRemote() override {
    // The directory object is kept in dir_ because the remote is rooted at its path and must find
    // it there until the test ends.
    dir_ = std::make_unique<testing::TempDir>();
    if (dir_->path().empty()) return errors::New("no temporary directory");
    fs::NewFsResult r = NewFsFromOptions("local", dir_->path(), Opt());
    if (r.err) return r.err;
    return r.fs;
  }

  // The features the suite is told this remote has; they are written out by hand rather than asked
  // of the remote.
  conformance::Declaration Declare() const override {
    return {.purge = true, .move = true, .dir_move = true, .put_stream = true, .open_writer_at = true, .about = true};
  }

  void TearDown() override { dir_.reset(); }

  std::unique_ptr<testing::TempDir> dir_;
};
ZORVEX_FS_CONFORMANCE_TESTS(LocalConformance)

class LocalLinksConformance : public LocalConformance {
 protected:
  Options Opt() const override { return {.TranslateSymlinks = true}; }
};
ZORVEX_FS_CONFORMANCE_TESTS(LocalLinksConformance)

class LocalFollowConformance : public LocalConformance {
 protected:
  Options Opt() const override { return {.FollowSymlinks = true, .OneFileSystem = true}; }
};
ZORVEX_FS_CONFORMANCE_TESTS(LocalFollowConformance)

class LocalCaseInsensitiveConformance : public LocalConformance {
 protected:
  Options Opt() const override { return {.CaseInsensitive = true}; }
  // Starts from the base declaration, so a feature added there is declared here too and only the
  // case rule differs.
  conformance::Declaration Declare() const override {
    conformance::Declaration d = LocalConformance::Declare();
    d.case_insensitive = true;
    return d;
  }
};
ZORVEX_FS_CONFORMANCE_TESTS(LocalCaseInsensitiveConformance)

}  // namespace
}  // namespace zorvex::backend::local

// The conformance suite on the in-memory remote, which offers every optional operation but
// writing at offsets.
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/memfs/memfs.h"

namespace zorvex::conformance {
namespace {

class MemFsConformance : public FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override { return fs::FsPtr(memfs::New()); }
  Declaration Declare() const override {
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .list_r = true,
            .put_stream = true,
            .open_writer_at = false,
            .about = true};
  }
};

ZORVEX_FS_CONFORMANCE_TESTS(MemFsConformance)

// A root below the store's root behaves the same.
class MemFsSubdirConformance : public MemFsConformance {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override { return fs::FsPtr(memfs::New({.root = "some/root"})); }
};

ZORVEX_FS_CONFORMANCE_TESTS(MemFsSubdirConformance)

}  // namespace
}  // namespace zorvex::conformance

// The conformance suite on unions of in-memory remotes made through remote strings: everything is
// written to the last member, so the union must behave as one complete remote.
#include "backend/union/union.h"
#include "fs/cache/cache.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/resolve.h"

namespace zorvex::backend::union_ {
namespace {

class UnionConformance : public conformance::FsConformanceTest {
 protected:
  virtual std::string RemoteString() const { return "u:"; }

  Result<fs::FsPtr> NewEmptyRemote() override {
    Register();
    membackend::Register();
    membackend::Reset();
    cache::Clear();
    config_ = std::make_unique<membackend::ScopedConfigFile>(membackend::ScopedConfigFile::Sections{
        {"a", {{"type", "memory"}}},
        {"b", {{"type", "memory"}}},
        {"c", {{"type", "memory"}}},
        {"u", {{"type", "union"}, {"remotes", "a: \"b:some dir\" c:"}}},
    });
    fs::NewFsResult r = fs::NewFs(ctx(), RemoteString());
    if (r.err) return r.err;
    return r.fs;
  }

  conformance::Declaration Declare() const override {
    return {.purge = true, .copy = true, .move = true, .dir_move = true, .put_stream = true, .about = true};
  }

  void TearDown() override {
    cache::Clear();
    config_.reset();
  }

  std::unique_ptr<membackend::ScopedConfigFile> config_;
};
ZORVEX_FS_CONFORMANCE_TESTS(UnionConformance)

// A root below the members' roots behaves the same.
class UnionSubdirConformance : public UnionConformance {
 protected:
  std::string RemoteString() const override { return "u:deeper/root"; }
};
ZORVEX_FS_CONFORMANCE_TESTS(UnionSubdirConformance)

}  // namespace
}  // namespace zorvex::backend::union_

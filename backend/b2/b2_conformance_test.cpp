#include <gtest/gtest.h>

#include "backend/b2/b2.h"
#include "backend/b2/standin/standin.h"
#include "fs/fstest/conformance/conformance.h"

namespace zorvex::backend::b2 {
namespace {

// The suite on a remote rooted at a bucket of the stand-in account.
class B2Conformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, b2standin::FakeB2::Start({}));
    Options o;
    o.Account = fake_->account();
    o.Key = fake_->key();
    o.Endpoint = fake_->URL();
    // Bypasses the settings map, so options not set above keep their struct defaults, such as the
    // 96 MiB chunk size.
    fs::NewFsResult r = NewFsFromOptions(Context(), "b2conf", "bucket", o);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    // Folders exist only as prefixes of file names, so an empty one cannot be represented.
    return {.purge = true, .copy = true, .list_r = true, .put_stream = true, .can_have_empty_directories = false,
            .directories_are_prefixes = true};
  }
  void TearDown() override { fake_.reset(); }

 private:
  // Held by the fixture so the server outlives NewEmptyRemote and can answer the returned remote
  // until TearDown.
  std::unique_ptr<b2standin::FakeB2> fake_;
};
ZORVEX_FS_CONFORMANCE_TESTS(B2Conformance);

}  // namespace
}  // namespace zorvex::backend::b2

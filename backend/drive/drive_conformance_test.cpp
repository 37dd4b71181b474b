/*
 * Runs the shared remote conformance suite on the drive backend, with a fake drive answering its
 * requests. NewEmptyRemote starts the fake, points the process-wide hosts at it and builds a
 * remote rooted at "top". Declare tells the suite which optional operations to expect, and
 * TearDown ends the fake.
 */
#include <gtest/gtest.h>

#include "backend/drive/drive.h"
#include "backend/drive/drive_internal.h"
#include "backend/drive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/standin/standin.h"

namespace zorvex::backend::drive {
namespace {

// The suite on a remote rooted at a folder of the stand-in's drive.
class DriveConformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, drivestandin::FakeDrive::Start());
    internal::Hosts h;
    h.api = fake_->URL() + "/api";
    h.upload = fake_->URL();
    h.auth_url = fake_->URL() + "/oauth/authorize";
    h.token_url = fake_->URL() + "/oauth/token";
    internal::SetHosts(h);
    // The formats are kept for the whole process, so without this a remote could go on with lists
    // fetched from an earlier fake.
    internal::resetFormats();
    // 256k is the smallest chunk size accepted, and a cutoff of 300k lets fairly small files take
    // the session upload as well.
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "drive"},
        {"client_id", "standin-client"},
        {"client_secret", "standin-secret"},
        {"token", fake_->TokenJSON()},
        {"pacer_min_sleep", "0"},
        {"chunk_size", "256k"},
        {"upload_cutoff", "300k"}});
    fs::NewFsResult r = NewFs(Context(), "driveconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .list_r = true,
            .put_stream = true,
            .about = true,
            .duplicate_files = true,
            .rmdir_not_empty_message = "directory not empty"};
  }
  void TearDown() override { fake_.reset(); }

 private:
  std::unique_ptr<drivestandin::FakeDrive> fake_;
};
ZORVEX_FS_CONFORMANCE_TESTS(DriveConformance);

}  // namespace
}  // namespace zorvex::backend::drive

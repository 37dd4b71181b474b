#include <gtest/gtest.h>

#include "backend/putio/putio.h"
#include "backend/putio/putio_internal.h"
#include "backend/putio/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::putio {
namespace {

// The suite on a remote rooted at a folder of the stand-in's account, uploading to the real tus
// server behind it.
class PutioConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, putiostandin::FakePutio::Start());
    if (std::string why = fake_->StartUploads(); !why.empty()) return errors::New(why);
    // The suite asks for the kit's own server; the fake owns it, so a bare one stands in.
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    internal::SetHosts({.api = fake_->URL(), .upload = fake_->UploadURL()});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "putio"},
        {"client_id", "standin-client"},
        {"client_secret", "standin-secret"},
        {"token", fake_->TokenJSON()},
        {"token_url", fake_->URL() + "/oauth/token"}});
    fs::NewFsResult r = NewFs(Context(), "putioconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .about = true,
            .duplicate_files = true,
            .rmdir_not_empty_message = "directory not empty",
            .server_side_no_overwrite = true};
  }
  // Only missing packages skip; an upload host that is installed but does not start fails.
  void SetUp() override {
    if (std::string why = putiostandin::FakePutio::UploadsMissing(); !why.empty()) GTEST_SKIP() << why;
    StandinConformanceTest::SetUp();
  }
  void TearDown() override {
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<putiostandin::FakePutio> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(PutioConformance);

}  // namespace
}  // namespace zorvex::backend::putio

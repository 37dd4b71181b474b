#include <gtest/gtest.h>

#include "backend/box/box.h"
#include "backend/box/box_internal.h"
#include "backend/box/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::box {
namespace {

// The suite on a remote rooted at a folder of the stand-in's account.
class BoxConformance : public standin::StandinConformanceTest {
 protected:
  Result<fs::FsPtr> NewRemoteOn(standin::Standin& s) override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, boxstandin::FakeBox::On(s));
    // These settings are shared by the whole process, so they must be in place before NewFs below
    // makes the remote.
    internal::SetHosts({.api = fake_->APIURL(),
                        .upload = fake_->UploadURL(),
                        .auth_url = s.URL() + "/oauth/authorize",
                        .token_url = s.URL() + "/oauth/token"});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "box"},
        {"client_id", "standin-client"},
        {"client_secret", "standin-secret"},
        {"token", fake_->TokenJSON()}});
    // "top" need not exist yet, since a missing root is no error; a root naming a file would fail
    // here with ErrorIsFile.
    fs::NewFsResult r = NewFs(Context(), "boxconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    // The rmdir text is the service's error code, which Rmdir passes on inside its own message.
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .put_stream = true,
            .case_insensitive = true,
            .rmdir_not_empty_message = "folder_not_empty",
            .server_side_no_overwrite = true};
  }
  void TearDown() override {
    StandinConformanceTest::TearDown();  // the kit stops first
    fake_.reset();
  }

 private:
  std::unique_ptr<boxstandin::FakeBox> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(BoxConformance);

}  // namespace
}  // namespace zorvex::backend::box

#include <gtest/gtest.h>

#include "backend/dropbox/dropbox.h"
#include "backend/dropbox/dropbox_internal.h"
#include "backend/dropbox/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::dropbox {
namespace {

// The suite on a remote rooted at a folder of the stand-in's account, with a small chunk size so
// that uploads beyond it go through sessions.
class DropboxConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, dropboxstandin::FakeDropbox::Start({.page_size = 3}));
    // The suite asks for the kit's own server; the fake owns it, so a bare one stands in.
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    internal::SetHosts({.api = fake_->APIURL(),
                        .content = fake_->ContentURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "dropbox"},
                                                                                    {"client_id", "standin-client"},
                                                                                    {"client_secret", "standin-secret"},
                                                                                    {"chunk_size", "64k"},
                                                                                    {"token", fake_->TokenJSON()}});
    fs::NewFsResult r = NewFs(Context(), "dropboxconf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true,
            .copy = true,
            .move = true,
            .dir_move = true,
            .put_stream = true,
            .about = true,
            .case_insensitive = true,
            .set_mod_time = false,
            .rmdir_not_empty_message = "directory not empty",
            .server_side_no_overwrite = true};
  }
  void TearDown() override {
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<dropboxstandin::FakeDropbox> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(DropboxConformance);

}  // namespace
}  // namespace zorvex::backend::dropbox

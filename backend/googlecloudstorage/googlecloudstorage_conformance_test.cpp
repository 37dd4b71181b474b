/*
 * Runs the shared conformance suite against this backend, with a fake Cloud Storage server in
 * place of the service. StartStandin has to come first: it creates fake_, from which NewRemoteOn
 * takes the addresses, the key and the project.
 */
#include <gtest/gtest.h>

#include "backend/googlecloudstorage/api/credentials.h"
#include "backend/googlecloudstorage/googlecloudstorage.h"
#include "backend/googlecloudstorage/googlecloudstorage_internal.h"
#include "backend/googlecloudstorage/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::googlecloudstorage {
namespace {

// The suite on a remote rooted at a bucket of the stand-in's project, signed in with a service
// account.
class GcsConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<standin::Standin> kit, standin::Standin::Start({}));
    ZX_ASSIGN_OR_RETURN(fake_, gcsstandin::FakeGCS::On(*kit, {}));
    return kit;
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    internal::Hosts h;
    h.api = fake_->APIURL();
    h.upload = fake_->UploadURL();
    // Must come before NewFs, which copies the addresses into its service. The setting is
    // process-wide and is not put back afterwards.
    internal::SetHosts(h);
    api::SetDefaultCredentialsHosts({.metadata = ""});
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"type", "google cloud storage"},
        {"service_account_credentials", fake_->ServiceAccountKey()},
        {"project_number", fake_->project()}});
    fs::NewFsResult r = NewFs(Context(), "gcsconf", "bucket", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    // Tells the suite what to expect: directories vanish with their last object, and the message
    // must match the server's text for a bucket that still has content.
    return {.copy = true,
            .list_r = true,
            .put_stream = true,
            .can_have_empty_directories = false,
            .rmdir_not_empty_message = "The bucket you tried to delete is not empty.",
            .directories_are_prefixes = true};
  }
  void TearDown() override {
    // Released last, since the base class may still use the server it was attached to while
    // shutting down.
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<gcsstandin::FakeGCS> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(GcsConformance);

}  // namespace
}  // namespace zorvex::backend::googlecloudstorage

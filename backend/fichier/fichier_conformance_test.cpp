/*
 * Runs the shared conformance suite on a fichier remote that talks to a local fake of the service.
 * StartStandin brings up the fake and points the process-wide settings at it, so it has to run
 * before NewRemoteOn builds a remote from them. Declare tells the suite what this backend can't do
 * or words differently.
 */
#include <gtest/gtest.h>

#include "backend/fichier/fichier.h"
#include "backend/fichier/fichier_internal.h"
#include "backend/fichier/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin_conformance.h"

namespace zorvex::backend::fichier {
namespace {

// The suite on a remote rooted at a folder of the stand-in's account.
class FichierConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    ZX_RETURN_IF_ERROR(standin::TrustTestCA());
    ZX_ASSIGN_OR_RETURN(fake_, fichierstandin::FakeFichier::Start());
    internal::SetSettings({.api = fake_->APIRoot(), .web = fake_->WebRoot(), .min_sleep = std::chrono::milliseconds(1)});
    // The remotes reach fake_ through the settings; this server only meets the suite's interface.
    return standin::Standin::Start({});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    auto m = std::make_shared<configmap::Simple>(
        std::map<std::string, std::string>{{"type", "fichier"}, {"api_key", "standin-api-key"}});
    fs::NewFsResult r = NewFs(Context(), "ficonf", "top", m);
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.set_mod_time = false,
            .duplicate_files = true,
            .empty_files = false,
            .rmdir_not_empty_message = "Can't remove non-empty dir"};
  }
  void TearDown() override {
    // The base goes first, while the fake still answers.
    StandinConformanceTest::TearDown();
    fake_.reset();
  }

 private:
  std::unique_ptr<fichierstandin::FakeFichier> fake_;
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(FichierConformance);

}  // namespace
}  // namespace zorvex::backend::fichier

#pragma once
// Runs the backend conformance suite against a backend pointed at a stand-in. A backend's stand-in
// test derives a fixture that starts its stand-in, makes the remote on it and declares what the
// remote offers, deviations from the suite's expectations included (the service's own answer to
// an Rmdir of a non-empty folder, no empty files, duplicate names):
//
//   class FooStandinConformance : public standin::StandinConformanceTest {
//    protected:
//     Result<std::unique_ptr<standin::Standin>> StartStandin() override { ... routes, store ... }
//     Result<fs::FsPtr> NewRemoteOn(standin::Standin& s) override { ... hosts → s ... }
//     conformance::Declaration Declare() const override {
//       return {.about = true, .empty_files = false, .rmdir_not_empty_message = "folder is not empty"};
//     }
//   };
//   ZORVEX_STANDIN_CONFORMANCE_TESTS(FooStandinConformance);
//
// Every test gets a fresh stand-in (and so an empty store). A deviation changes what a test
// expects and is printed as "declared deviation: …"; nothing is skipped for it. The extra test
// "Deviations" records the whole declaration in the test output.
//
// Thread-safety: as the suite's fixture.
#include <memory>

#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/standin/standin.h"

namespace zorvex::standin {

class StandinConformanceTest : public conformance::FsConformanceTest {
 protected:
  // The stand-in of one test; by default a bare HTTPS one.
  virtual Result<std::unique_ptr<Standin>> StartStandin() { return Standin::Start({}); }
  // The remote, talking to s.
  virtual Result<fs::FsPtr> NewRemoteOn(Standin& s) = 0;

  Result<fs::FsPtr> NewEmptyRemote() final {
    ZX_ASSIGN_OR_RETURN(standin_, StartStandin());
    return NewRemoteOn(*standin_);
  }
  void TearDown() override { standin_.reset(); }

  Standin& standin() { return *standin_; }

  // Prints the declared deviations (the "Deviations" test).
  void CheckDeviations() {
    const conformance::Declaration d = Declare();
    if (d.duplicate_files) Deviation("duplicate names allowed");
    if (!d.empty_files) Deviation("no empty files");
    if (!d.rmdir_not_empty_message.empty())
      Deviation("Rmdir of a non-empty folder answers: " + d.rmdir_not_empty_message);
  }

 private:
  std::unique_ptr<Standin> standin_;
};

}  // namespace zorvex::standin

// The conformance tests, and "Deviations", for Fixture (derived from StandinConformanceTest).
#define ZORVEX_STANDIN_CONFORMANCE_TESTS(Fixture) \
  ZORVEX_FS_CONFORMANCE_TESTS(Fixture)            \
  TEST_F(Fixture, Deviations) { CheckDeviations(); }

#pragma once
// A fixture for the tests of the editor and the configuration calls: the configuration test
// fixture with the core's configuration hooks installed, a test backend "edtest" whose
// configuration step records its calls, and standard output captured.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "fs/config/config.h"
#include "fs/config/config_test_util.h"
#include "fs/config_info.h"
#include "fs/registry.h"

namespace zorvex::config::testing {

// What the test backend's configuration step saw, one entry per call.
struct ConfigStepCall {
  std::string name;
  std::string user;       // "user" as the settings map gives it
  bool auto_confirm;      // --auto-confirm while the step ran
  std::string authorize;  // "config_authorize"
  std::string client_id;
};

inline std::mutex& StepMu() {
  static std::mutex* mu = new std::mutex();
  return *mu;
}
inline std::vector<ConfigStepCall>& StepCalls() {
  static auto* calls = new std::vector<ConfigStepCall>();
  return *calls;
}

// Registers, once per test program, "edtest" (options below, a configuration step) and "plain"
// (no options, no configuration step).
inline void RegisterTestBackends() {
  static bool done = [] {
    fs::Register({
        .Name = "edtest",
        .Description = "Editor test backend",
        .Config =
            [](const Context&, const std::string& name, const configmap::MapperPtr& m) {
              std::lock_guard<std::mutex> l(StepMu());
              StepCalls().push_back({name, m->Get("user").value_or(""), fs::GetConfig()->AutoConfirm,
                                     m->Get("config_authorize").value_or(""), m->Get("client_id").value_or("")});
            },
        .Options =
            {
                {.Name = "provider",
                 .Help = "Which provider.",
                 .Examples = {{.Value = "aws", .Help = "Amazon"}, {.Value = "other", .Help = "Someone else"}}},
                {.Name = "user", .Help = "User name.", .Required = true},
                {.Name = "pass", .Help = "Password.", .IsPassword = true},
                {.Name = "region",
                 .Help = "Region.",
                 .Examples = {{.Value = "eu", .Help = "Europe"},
                              {.Value = "us", .Help = "America\nEast coast", .Provider = "aws"},
                              {.Value = "ap", .Help = "Asia", .Provider = "!aws"}}},
                {.Name = "fast", .Help = "Go fast.", .Default = false},
                {.Name = "aws_only", .Help = "Only for aws.", .Provider = "aws"},
                {.Name = "hidden", .Help = "Never asked.", .Hide = fs::OptionHideConfigurator},
                {.Name = "chunks", .Help = "Chunk count.", .Default = 5, .Advanced = true},
            },
    });
    fs::Register({.Name = "plain", .Description = "A backend without options"});
    return true;
  }();
  (void)done;
}

class EditorTest : public ConfigTest {
 protected:
  void SetUp() override {
    ConfigTest::SetUp();
    RegisterTestBackends();
    {
      std::lock_guard<std::mutex> l(StepMu());
      StepCalls().clear();
    }
    saved_get_ = fs::ConfigFileGet;
    saved_set_ = fs::ConfigFileSet;
    fs::ConfigFileGet = [](const std::string& s, const std::string& k) { return FileGetFlag(s, k); };
    fs::ConfigFileSet = [](const std::string& s, const std::string& k, const std::string& v) {
      return SetValueAndSave(s, k, v);
    };
  }
  void TearDown() override {
    if (capturing_) ::testing::internal::GetCapturedStdout();
    fs::ConfigFileGet = saved_get_;
    fs::ConfigFileSet = saved_set_;
    ConfigTest::TearDown();
  }

  // Standard output written while f runs.
  template <class F>
  std::string Output(F&& f) {
    ::testing::internal::CaptureStdout();
    capturing_ = true;
    f();
    capturing_ = false;
    return ::testing::internal::GetCapturedStdout();
  }

  static std::vector<ConfigStepCall> Steps() {
    std::lock_guard<std::mutex> l(StepMu());
    return StepCalls();
  }

 private:
  fs::ConfigFileGetFunc saved_get_;
  fs::ConfigFileSetFunc saved_set_;
  bool capturing_ = false;
};

}  // namespace zorvex::config::testing

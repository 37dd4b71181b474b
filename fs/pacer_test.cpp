#include "fs/pacer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"

namespace zorvex::fs {
namespace {

using namespace std::chrono_literals;

struct Line {
  LogLevel level;
  std::string text;
  bool operator==(const Line&) const = default;
};

void PrintTo(const Line& l, std::ostream* os) { *os << l.level.String() << " " << l.text; }

// Captures the log lines at DEBUG and restores the settings afterwards.
class PacerTest : public testing::Test {
 protected:
  void SetUp() override {
    saved_config_ = *GetConfig();
    EditConfig()->LogLevel = LogLevelDebug;
    EditConfig()->UseJSONLog = false;
    saved_print_ = SetLogPrint([this](LogLevel level, std::string_view text) {
      std::lock_guard<std::mutex> l(mu_);
      lines_.push_back({level, std::string(text)});
    });
  }
  void TearDown() override {
    SetLogPrint(saved_print_);
    SetConfig(saved_config_);
  }
  std::vector<Line> TakeLines() {
    std::lock_guard<std::mutex> l(mu_);
    return std::exchange(lines_, {});
  }

  std::mutex mu_;
  std::vector<Line> lines_;
  ConfigInfo saved_config_;
  LogPrintFunc saved_print_;
};

std::shared_ptr<pacer::Calculator> NoSleep() { return pacer::NewDefault(pacer::MinSleep(0ns)); }

TEST_F(PacerTest, RetriesAreLoggedAndMarkedRetryable) {
  EditConfig()->LowLevelRetries = 4;
  auto p = NewPacer(NoSleep());
  int runs = 0;
  Error last;
  Error err = p->Call(Context(), [&]() -> pacer::PacedResult {
    last = errors::New("server busy " + std::to_string(++runs));
    return {true, last};
  });
  EXPECT_EQ(runs, 4);
  EXPECT_EQ(err.Message(), "server busy 4");
  EXPECT_TRUE(fserrors::IsRetryError(err));
  EXPECT_TRUE(errors::Is(err, last));
  std::vector<Line> want;
  for (int i = 1; i <= 4; ++i) {
    want.push_back({LogLevelDebug, "pacer: low level retry " + std::to_string(i) + "/4 (error server busy " +
                                       std::to_string(i) + ")"});
  }
  EXPECT_EQ(TakeLines(), want);

  // A try asking for a retry without an error still fails, with "needs retry".
  err = p->CallNoRetry(Context(), [] { return pacer::PacedResult{true, Error()}; });
  EXPECT_EQ(err.Message(), "needs retry");
  EXPECT_TRUE(fserrors::IsRetryError(err));
  EXPECT_EQ(TakeLines(), (std::vector<Line>{{LogLevelDebug, "pacer: low level retry 1/1 (error <nil>)"}}));

  // Without a retry the error comes back as it is, unmarked, and nothing is logged.
  Error plain = errors::New("not found");
  EXPECT_EQ(p->Call(Context(), [&] { return pacer::PacedResult{false, plain}; }), plain);
  EXPECT_FALSE(p->Call(Context(), [] { return pacer::PacedResult{}; }));
  EXPECT_TRUE(TakeLines().empty());

  // A retry-after error keeps its classes and its span when marked.
  err = p->CallNoRetry(Context(), [] {
    return pacer::PacedResult{true, pacer::RetryAfterError(errors::New("slow down"), 3s)};
  });
  EXPECT_TRUE(fserrors::IsRetryError(err));
  EXPECT_EQ(pacer::IsRetryAfter(err), Nanoseconds(3s));
}

TEST_F(PacerTest, CapIsCheckersPlusTransfers) {
  EditConfig()->Checkers = 1;
  EditConfig()->Transfers = 1;
  auto p = NewPacer(NoSleep());
  // The settings are read once: changing them later changes nothing.
  EditConfig()->Transfers = 10;

  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::vector<std::promise<void>> started(2);
  std::vector<std::thread> holders;
  for (auto& s : started) {
    holders.emplace_back([&] {
      (void)p->Call(Context(), [&] {
        s.set_value();
        released.wait();
        return pacer::PacedResult{};
      });
    });
  }
  for (auto& s : started) s.get_future().wait();
  auto [ctx, cancel] = WithTimeout(Context(), 20ms);
  bool ran = false;
  EXPECT_EQ(p->Call(ctx, [&] { ran = true; return pacer::PacedResult{}; }), ErrDeadlineExceeded());
  EXPECT_FALSE(ran);
  release.set_value();
  for (auto& h : holders) h.join();
  cancel();
}

TEST_F(PacerTest, SleepChangesAreLogged) {
  auto p = NewPacer(pacer::NewDefault(pacer::MinSleep(1ms)));
  EXPECT_TRUE(TakeLines().empty());  // the initial sleep is not a change
  std::vector<bool> retries = {true, false, false, false, false};
  for (bool retry : retries) {
    (void)p->CallNoRetry(Context(), [&] { return pacer::PacedResult{retry, Error()}; });
  }
  std::vector<Line> lines = TakeLines();
  std::vector<std::string> sleeps;
  for (const auto& l : lines) {
    if (l.text.find("low level retry") != std::string::npos) continue;
    EXPECT_EQ(l.level, LogLevelDebug);
    sleeps.push_back(l.text);
  }
  // 1ms doubles, then decays by quarters to the minimum, where it no longer changes.
  EXPECT_EQ(sleeps, (std::vector<std::string>{
                        "pacer: Rate limited, increasing sleep to 2ms",
                        "pacer: Reducing sleep to 1.5ms",
                        "pacer: Reducing sleep to 1.125ms",
                        "pacer: Reducing sleep to 1ms",
                    }));
}

TEST_F(PacerTest, ModifyCalculatorReachesTheWrappedCalculator) {
  auto inner = pacer::NewDefault(pacer::MinSleep(1ms));
  auto p = NewPacer(inner);
  pacer::Calculator* seen = nullptr;
  p->ModifyCalculator([&](pacer::Calculator& c) {
    seen = &c;
    dynamic_cast<pacer::Default&>(c).Update(pacer::MinSleep(3ms));
  });
  EXPECT_EQ(seen, inner.get());
  ASSERT_FALSE(p->Call(Context(), [] { return pacer::PacedResult{}; }));
  EXPECT_EQ(TakeLines(), (std::vector<Line>{{LogLevelDebug, "pacer: Reducing sleep to 3ms"}}));

  // SetCalculator with none installs a wrapped Default with its defaults.
  p->SetCalculator(nullptr);
  p->ModifyCalculator([&](pacer::Calculator& c) {
    auto* d = dynamic_cast<pacer::Default*>(&c);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->min_sleep(), 10ms);
  });
  EXPECT_TRUE(TakeLines().empty());
}

TEST_F(PacerTest, CalculatorsAreNeverWrappedTwice) {
  auto inner = pacer::NewDefault(pacer::MinSleep(1ms));
  auto first = NewPacer(inner);
  // Borrow the first pacer's installed (wrapping) calculator and give it to a second pacer.
  std::shared_ptr<pacer::Calculator> wrapper;
  first->Inner().ModifyCalculator(
      [&](pacer::Calculator& c) { wrapper = std::shared_ptr<pacer::Calculator>(std::shared_ptr<void>(), &c); });
  auto second = NewPacer(NoSleep());
  second->SetCalculator(wrapper);
  EXPECT_EQ(TakeLines(), (std::vector<Line>{{LogLevelNotice, "pacer: Invalid Calculator in fs.Pacer.SetCalculator"}}));
  pacer::Calculator* seen = nullptr;
  second->ModifyCalculator([&](pacer::Calculator& c) { seen = &c; });
  EXPECT_EQ(seen, inner.get());
  // One change of the sleep, logged once.
  ASSERT_FALSE(second->CallNoRetry(Context(), [] { return pacer::PacedResult{}; }));
  ASSERT_FALSE(second->CallNoRetry(Context(), [] { return pacer::PacedResult{}; }));
  EXPECT_EQ(TakeLines(), (std::vector<Line>{{LogLevelDebug, "pacer: Reducing sleep to 1ms"}}));

  // A bare calculator put in behind the fs layer's back is still handed out, with a notice.
  auto bare = pacer::NewS3();
  second->Inner().SetCalculator(bare);
  seen = nullptr;
  second->ModifyCalculator([&](pacer::Calculator& c) { seen = &c; });
  EXPECT_EQ(seen, bare.get());
  EXPECT_EQ(TakeLines(), (std::vector<Line>{{LogLevelNotice,
                                             "pacer: Invalid Calculator in fs.Pacer: %!t(string=zorvex::pacer::S3)"}}));
}

}  // namespace
}  // namespace zorvex::fs

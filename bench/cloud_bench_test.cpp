#include "bench/cloud_bench.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fs/fstest/standin/standin.h"

namespace zorvex::bench {
namespace {

// The lines bench/README.md's recorded results were printed in.
TEST(CloudBenchLines, KeepTheirWording) {
  // rates picks RatesLine or TimesLine; mib is read only by the first, so the time cases leave it
  // at 0.
  struct Case {
    bool rates;
    std::string what;
    double mib, ours, curl;
    Line line;
    std::string want;
  };
  // Each case changes only some fields of Line, so the defaults of the others are checked too.
  // Rounding shows in 0.41 / 0.3, which prints as 1.37.
  const std::vector<Case> cases = {
      {true, "upload 8 MiB", 8, 0.1, 0.05, {.curl = "curl -T"},
       "upload 8 MiB: zorvex 80 MiB/s, curl -T 160 MiB/s, ratio 0.50\n"},
      {true, "upload 8 MiB", 8, 0.1, 0.2, {.curl_note = " (the same 10 MiB chunks)"},
       "upload 8 MiB: zorvex 80 MiB/s, curl 40 MiB/s (the same 10 MiB chunks), ratio 2.00\n"},
      {true, "download 1024 MiB", 1024, 4, 4, {.tail = " (goal >= 0.8)"},
       "download 1024 MiB: zorvex 256 MiB/s, curl 256 MiB/s, ratio 1.00 (goal >= 0.8)\n"},
      {false, "List of 200 items", 0, 0.042, 0.025, {.tail = "; substitution 0.00005 s (0.13%)"},
       "List of 200 items: zorvex 0.042 s, curl 0.025 s, ratio 1.68; substitution 0.00005 s (0.13%)\n"},
      {false, "List of 2000 entries", 0, 0.41, 0.3, {.curl = "curl 2 pages", .tail = " (goal <= 1.5)", .time = "%.2fs"},
       "List of 2000 entries: zorvex 0.41s, curl 2 pages 0.30s, ratio 1.37 (goal <= 1.5)\n"},
      {false, "paced: list media/all of 200 items: 2 search requests", 0, 0.039, 0.03, {.joint = ", "},
       "paced: list media/all of 200 items: 2 search requests, zorvex 0.039 s, curl 0.030 s, ratio 1.30\n"},
  };
  for (const Case& c : cases) {
    const std::string got =
        c.rates ? RatesLine(c.what, c.mib, c.ours, c.curl, c.line) : TimesLine(c.what, c.ours, c.curl, c.line);
    EXPECT_EQ(got, c.want);
  }
}

TEST(CloudBenchDuel, StopsAtTheFirstFailureAndCountsOnlyStepsThatWentWell) {
  std::vector<int> ours_rounds;
  int curl_calls = 0;
  Duel d;
  const int status = d.Run(
      5,
      [&](Lap& lap) {
        ours_rounds.push_back(lap.round());
        // Not reached in this first duel, which ends in round 0; the second duel below gets to
        // round 2 and returns the 7.
        return lap.round() == 2 ? 7 : 0;
      },
      [&] {
        curl_calls++;
        return 9;  // every curl step fails: none of its times may count
      });
  // The first curl step fails in round 0, before ours runs again.
  EXPECT_EQ(status, 9);
  EXPECT_EQ(ours_rounds, std::vector<int>{0});
  EXPECT_EQ(curl_calls, 1);
  EXPECT_LT(d.ours.seconds(), 1e9);
  // A failed step leaves the starting value of 1e9 untouched, so the exact comparison holds.
  EXPECT_EQ(d.curl.seconds(), 1e9);

  Duel e;
  ours_rounds.clear();
  EXPECT_EQ(e.Run(
                5,
                [&](Lap& lap) {
                  ours_rounds.push_back(lap.round());
                  return lap.round() == 2 ? 7 : 0;
                },
                [] { return 0; }),
            7);
  // Round 2 is recorded before its step returns 7, so it is in the list though its time does not
  // count.
  EXPECT_EQ(ours_rounds, (std::vector<int>{0, 1, 2}));
}

TEST(CloudBenchDuel, WhatFollowsStopIsNotCounted) {
  Best b;
  double at_stop = 0;
  ASSERT_EQ(b.Time([&](Lap& lap) {
              // The first Stop fixes the end; the Stop that Best::Time makes after the step
              // changes nothing.
              lap.Stop();
              at_stop = lap.Seconds();
              // Clean-up after the measured part: the clock must not see it.
              const double until = now() + 0.02;
              while (now() < until) {
              }
              return 0;
            }),
            0);
  // Exact equality is right here: both values are the same subtraction of the same two stored
  // times. A clock still running would add at least 0.02 s.
  EXPECT_EQ(b.seconds(), at_stop);
}

class CloudBenchCurl : public ::testing::Test {
 protected:
  void SetUp() override {
    ca_ = TrustStandinCA();
    ASSERT_FALSE(ca_.empty());
    auto s = standin::Standin::Start({});
    ASSERT_TRUE(s.ok()) << s.error().Message();
    s_ = std::move(*s);
    s_->AddRoute("put", "PUT", "/put").Handle([this](standin::Call& call) {
      bodies_.push_back(call.body);
      auth_.push_back(call.Header("Authorization"));
      // The upper-case name and the trailing space make KeepHeader show that it ignores case and
      // trims the value.
      call.reply.header.Set("LOCATION", "https://127.0.0.1/next ");
      call.reply.Text(201, "stored");
    });
    s_->AddRoute("form", "POST", "/form").Handle([this](standin::Call& call) {
      bodies_.push_back(call.body);
      call.reply.Text(200, "ok");
    });
  }
  std::string ca_;
  std::unique_ptr<standin::Standin> s_;
  std::vector<std::string> bodies_, auth_;
};

TEST_F(CloudBenchCurl, SendsItsHeadersAndBodiesAndKeepsWhatItWasAskedFor) {
  Curl c(ca_, {"Authorization: Bearer t"});
  // Larger than curl's default upload buffer, so the read callback runs several times and has to
  // keep its place.
  const std::string body = PatternBytes(300000);
  std::string reply, location;
  ASSERT_TRUE(c.Reset().Upload(body).Url(s_->URL() + "/put").KeepHeader("location", location).Perform(reply));
  EXPECT_EQ(c.Status(), 201);
  EXPECT_EQ(reply, "stored");
  EXPECT_EQ(location, "https://127.0.0.1/next");
  // The next request drops its reply: the string of the last one is left alone.
  ASSERT_TRUE(c.Upload(body).Perform());
  // That request ran without a Reset, so URL and headers carried over, and the body went out again
  // in full.
  EXPECT_EQ(reply, "stored");
  // Other headers, then none.
  const Headers other = Headers{"Authorization: Bearer u"}.With("X-More: 1");
  ASSERT_TRUE(c.Reset(other).Url(s_->URL() + "/put").Upload("x").Perform());
  // The temporary Headers lives to the end of the whole expression, so the list outlasts Perform.
  ASSERT_TRUE(c.Reset(Headers{}).Url(s_->URL() + "/put").Upload("").Perform());
  ASSERT_EQ(bodies_.size(), 4u);
  EXPECT_EQ(bodies_[0], body);
  EXPECT_EQ(bodies_[1], body);
  EXPECT_EQ(bodies_[2], "x");
  EXPECT_EQ(bodies_[3], "");
  // The request without headers is recorded as an empty string, so it still has its place as the
  // fourth entry.
  EXPECT_EQ(auth_, (std::vector<std::string>{"Bearer t", "Bearer t", "Bearer u", ""}));

  // A form with a copied part and a part read in place.
  Form form(c.get());
  form.Field("id", "0").File("a", "a.bin", "first part").FileView("b", "b.bin", body);
  // Reset comes first to clear the upload options of the PUT requests, which would otherwise still
  // apply to this POST.
  ASSERT_TRUE(c.Reset().Url(s_->URL() + "/form").SetForm(form).Perform());
  ASSERT_EQ(bodies_.size(), 5u);
  EXPECT_NE(bodies_[4].find("name=\"a\"; filename=\"a.bin\""), std::string::npos);
  EXPECT_NE(bodies_[4].find("first part"), std::string::npos);
  // Finding the whole pattern shows that the part read in place arrived complete and in order.
  EXPECT_NE(bodies_[4].find(body), std::string::npos);
}

}  // namespace
}  // namespace zorvex::bench

#include "fs/rest/paced.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace zorvex::rest {
namespace {

// Only a plain, non-negative number of seconds is a wait; a longer one is cut to the cap.
TEST(RetryAfterSeconds, PlainSecondsCapped) {
  using std::chrono::seconds;
  const struct {
    const char* header;
    std::optional<seconds> want;
  } cases[] = {
      {"7", seconds(7)},   {"0", seconds(0)},     {"300", seconds(300)}, {"86400", seconds(300)},
      {"", std::nullopt},  {"-3", std::nullopt},  {"1.5", std::nullopt}, {"12s", std::nullopt},
      {"soon", std::nullopt}, {"Wed, 21 Oct 2026 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) {
    httpclient::Response resp;
    resp.status_code = 429;
    if (*c.header) resp.header.Set("Retry-After", c.header);
    EXPECT_EQ(RetryAfterSeconds(resp, seconds(300)), c.want) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace zorvex::rest

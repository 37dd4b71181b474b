#include "backend/cache/persistent.h"

#include <gtest/gtest.h>

namespace zorvex::backend::cache {
namespace {
TEST(CleanPath, Basic) { EXPECT_EQ(CleanPath("/"), ""); }
}  // namespace
}  // namespace zorvex::backend::cache

#include "backend/jottacloud/jottacloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/jottacloud/api/api.h"
#include "backend/jottacloud/jottacloud_internal.h"
#include "backend/jottacloud/standin/standin.h"

namespace zorvex::backend::jottacloud {
namespace {

TEST(JottacloudRecords, Placeholder) { EXPECT_EQ(internal::urlPathEscape("a+b"), "a%2Bb"); }

}  // namespace
}  // namespace zorvex::backend::jottacloud

#include "cmd/serve/webdav/webdav.h"
#include <gtest/gtest.h>
TEST(WebDAVBuild, Links) { EXPECT_TRUE(true); }

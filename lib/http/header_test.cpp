/*
 * Checks key canonicalization, and that adding, replacing, reading and deleting header values
 * treat differently cased spellings as one key.
 */
#include "lib/http/header.h"

#include <gtest/gtest.h>

namespace zorvex::http {
namespace {

TEST(Header, CanonicalKeysAndValues) {
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-amz-meta-mtime"), "X-Amz-Meta-Mtime");
  EXPECT_EQ(CanonicalHeaderKey("bad key"), "bad key");
  Header h;
  h.Add("accept", "a");
  h.Add("Accept", "b");
  // Two values under one key show that "accept" and "Accept" met in the same entry.
  EXPECT_EQ(h.Values("ACCEPT")->size(), 2u);
  h.Set("accept", "c");
  EXPECT_EQ(h.Get("Accept"), "c");
  h.Del("accept");
  EXPECT_FALSE(h.Has("Accept"));
  EXPECT_EQ(h.Get("none"), "");
}

}  // namespace
}  // namespace zorvex::http

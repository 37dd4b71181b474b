/*
 * Checks the MIME table in two ways: a local MimeTable filled by hand and from sample file text,
 * and the process-wide table through the public functions.
 */
#include "lib/mime/mime.h"

#include <gtest/gtest.h>

#include "lib/mime/mime_internal.h"

namespace zorvex::mime {
namespace {

TEST(MimeTest, TableParsesMimeTypeFiles) {
  internal::MimeTable t;
  t.Add(".png", "image/png");
  // Covers in turn a comment, a blank line, a type alone, extensions with a trailing comment,
  // types that gain a charset, and a first word without a slash.
  t.AddFile(
      "# a comment line with words\n"
      "\n"
      "application/x-alone\n"
      "image/x-custom  png  Cus  # trailing comment xyz\n"
      "text/x-plain txt\n"
      "text/x-latin lat # words\n"
      "notatype ext\n");
  EXPECT_EQ(t.Lookup(".png"), "image/x-custom");  // a file entry replaces the built-in one
  EXPECT_EQ(t.Lookup(".Cus"), "image/x-custom");
  EXPECT_EQ(t.Lookup(".cus"), "image/x-custom");
  // This spelling was never added, so the answer comes from the lower-case map.
  EXPECT_EQ(t.Lookup(".CUS"), "image/x-custom");
  EXPECT_EQ(t.Lookup(".xyz"), "");
  EXPECT_EQ(t.Lookup(".txt"), "text/x-plain; charset=utf-8");
  EXPECT_EQ(t.Lookup(".lat"), "text/x-latin; charset=utf-8");
  EXPECT_EQ(t.Lookup(".words"), "");
  EXPECT_EQ(t.Lookup(".ext"), "");

  // Exact matches come before lower-case ones.
  t.Add(".Ab", "x/upper");
  t.Add(".ab", "x/lower");
  EXPECT_EQ(t.Lookup(".Ab"), "x/upper");
  EXPECT_EQ(t.Lookup(".AB"), "x/lower");
}

TEST(MimeTest, RegisteredTypesAreCheckedAndWinOverTheTable) {
  EXPECT_EQ(AddExtensionType("mkv", "video/x-matroska").Message(), "mime: extension \"mkv\" missing leading dot");
  EXPECT_EQ(AddExtensionType(".mkv", "video/").Message(), "mime: invalid media type \"video/\"");
  // An Error tests true when it holds a failure. The registration lasts for the rest of the
  // process, hence an extension other tests are unlikely to look up.
  ASSERT_FALSE(AddExtensionType(".zorvexdoc", "application/x-zorvex"));
  EXPECT_EQ(TypeByExtension(".zorvexdoc"), "application/x-zorvex");
  EXPECT_EQ(TypeByExtension(".ZORVEXDOC"), "application/x-zorvex");
  EXPECT_EQ(TypeByExtension(".nosuchextension"), "");
}

}  // namespace
}  // namespace zorvex::mime

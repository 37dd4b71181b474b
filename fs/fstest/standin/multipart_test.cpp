#include "fs/fstest/standin/multipart.h"

#include <gtest/gtest.h>

namespace zorvex::standin {
namespace {

TEST(Multipart, FormFieldsAndFiles) {
  // The header name in lower case, the parameter NAME in capitals and the quoted boundary test the
  // matching rules along with the splitting.
  const std::string body =
      "preamble\r\n--XyZ\r\n"
      "content-disposition: form-data; name=\"meta\"\r\n\r\n"
      "{\"a\":1}\r\n--XyZ\r\n"
      "Content-Disposition: form-data; NAME=\"file\"; filename=\"a \\\"b\\\".txt\"\r\n"
      "Content-Type: application/octet-stream\r\n\r\n"
      "line1\r\nline2\r\n--XyZ--\r\nepilogue";
  auto parts = ParseMultipart("multipart/form-data; boundary=\"XyZ\"", body, "form-data");
  ASSERT_TRUE(parts.ok()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].name, "meta");
  EXPECT_FALSE((*parts)[0].filename);
  EXPECT_EQ((*parts)[0].body, "{\"a\":1}");
  const MultipartPart* file = FindPart(*parts, "file");
  ASSERT_NE(file, nullptr);
  // The header holds a backslash before each inner quote; the parser drops the backslashes and
  // keeps the quotes.
  EXPECT_EQ(file->filename, "a \"b\".txt");
  EXPECT_EQ(file->content_type, "application/octet-stream");
  // The break between the two lines is content; only the one before the boundary is cut off.
  EXPECT_EQ(file->body, "line1\r\nline2");
  EXPECT_EQ(FindPart(*parts, "other"), nullptr);
}

TEST(Multipart, RefusedBodies) {
  // The first three rows fail on the content type alone, before the body is looked at. The rest
  // fail in the body, and each error must match in full.
  struct Case {
    std::string content_type, body, subtype, error;
  } cases[] = {
      {"application/json", "{}", "", "multipart: not a multipart/* body"},
      {"multipart/related; boundary=b", "--b\r\n\r\nx\r\n--b--", "form-data", "multipart: not a multipart/form-data body"},
      {"multipart/form-data", "--b\r\n\r\nx\r\n--b--", "form-data", "multipart: not a multipart/form-data body"},
      {"multipart/form-data; boundary=b", "nothing here", "", "multipart: no opening boundary"},
      {"multipart/form-data; boundary=b", "--b\r\nName: x\r\nx", "", "multipart: a part without a header block"},
      {"multipart/form-data; boundary=b", "--b\r\nA: 1\r\n\r\ncut short", "", "multipart: no closing boundary"},
      // a boundary's text inside a line is content, not a boundary
      {"multipart/form-data; boundary=b", "--b\r\n\r\nx--b", "", "multipart: no closing boundary"},
  };
  for (const Case& c : cases) {
    auto parts = ParseMultipart(c.content_type, c.body, c.subtype);
    // The body is printed to tell which row failed, as all rows share these lines.
    ASSERT_FALSE(parts.ok()) << c.body;
    EXPECT_EQ(parts.error().Message(), c.error) << c.body;
  }
}

TEST(Multipart, RelatedPartsWithoutNames) {
  // After the second "--sep" come three line breaks: the first ends the boundary line, the second
  // is the blank line after no headers, and the third belongs to the closing delimiter. That part
  // is therefore present but empty.
  auto parts = ParseMultipart("multipart/related; boundary=sep",
                              "--sep\r\nContent-Type: application/json\r\n\r\n{}\r\n--sep\r\n\r\n\r\n--sep--", "related");
  ASSERT_TRUE(parts.ok()) << parts.error().Message();
  ASSERT_EQ(parts->size(), 2u);
  EXPECT_EQ((*parts)[0].content_type, "application/json");
  EXPECT_EQ((*parts)[0].name, "");
  EXPECT_EQ((*parts)[1].body, "");
  // "filename" ends in "name" and comes first, so a plain text search would give "f" here.
  EXPECT_EQ(HeaderParameter("form-data; filename=\"f\"; name=n", "name"), "n");
  EXPECT_EQ(HeaderParameter("form-data; filename=\"f\"", "name"), std::nullopt);
}

// An empty preamble: the body begins with the line break of the first delimiter (a form without
// parts is written so).
TEST(Multipart, EmptyPreamble) {
  // The first delimiter found is also the closing one, so the parser returns before it makes a
  // part.
  auto none = ParseMultipart("multipart/form-data; boundary=b", "\r\n--b--\r\n", "form-data");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  EXPECT_TRUE(none->empty());
  auto one = ParseMultipart("multipart/form-data; boundary=b",
                            "\r\n--b\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--b--", "form-data");
  ASSERT_TRUE(one.ok()) << one.error().Message();
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].name, "k");
  EXPECT_EQ((*one)[0].body, "v");
}

}  // namespace
}  // namespace zorvex::standin

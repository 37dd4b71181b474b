/*
 * Tests how one object is answered over HTTP, with an in-memory file system as the backend and a
 * recorder as the client. Fixture creates the objects, and Do sends one request through Object and
 * returns the status, headers and body. The tests cover header choice, byte ranges, objects of
 * unknown size, transfer accounting, and failures both before and after the status has been sent.
 * Injected backend errors and a replaced log printer make those failures visible.
 */
#include "cmd/serve/httplib/serve/serve.h"

#include <gtest/gtest.h>

#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/fserrors/fserrors.h"
#include "lib/httpserver/recorder.h"

namespace zorvex::httplib::serve {
namespace {

using httpserver::Request;
using httpserver::ResponseRecorder;

// Makes n letters in which neighbouring blocks differ, so a body cut at the wrong offset shows up.
// Within 26 letters the step of 7 visits each letter once, and i / 26 shifts the next block by
// one: index 0 is "a", index 1 is "h", index 26 is "b". The sequence repeats after 676 bytes.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
  return s;
}

struct Fixture {
  memfs::MemFsPtr f = memfs::New();
  Context ctx;
  fs::ObjectPtr Put(const std::string& remote, std::string_view content) {
    auto o = f->WriteObject(ctx, remote, content, Time::Unix(1600000000));
    // A failed write is only recorded here, and the next line still reads the result.
    EXPECT_TRUE(o.ok());
    return *o;
  }
};

struct Reply {
  int status;
  http::Header header;
  std::string body;
};

// Sends one request for o. An empty range sends no Range header, and a null group leaves the
// request's context as it was made.
Reply Do(fs::Object& o, const char* method, std::string range = "", const char* group = nullptr) {
  auto req = Request::New(method, "/" + o.Remote()).value();
  // The group has to be in the context before Object runs, because Object takes its statistics
  // from there.
  if (group) req.set_context(accounting::WithStatsGroup(req.context(), group));
  if (!range.empty()) req.header().Set("Range", range);
  ResponseRecorder rec(req);
  Object(rec.writer(), req, o);
  rec.Finish();
  return {rec.status(), rec.header(), rec.body()};
}

TEST(Object, HeadAndGetHeaders) {
  Fixture fx;
  auto o = fx.Put("dir/file.txt", "hello");
  auto head = Do(*o, "HEAD");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header.Get("Accept-Ranges"), "bytes");
  EXPECT_EQ(head.header.Get("Content-Length"), "5");
  EXPECT_EQ(head.header.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(head.body, "");
  // Checked before the GET below, which does open the object.
  EXPECT_EQ(fx.f->Calls(memfs::Op::kOpen), 0) << "HEAD must not open the object";

  auto get = Do(*o, "GET");
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header.Get("Content-Length"), "5");
  EXPECT_EQ(get.body, "hello");

  auto put = Do(*o, "PUT");
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "Method Not Allowed\n");
}

TEST(Object, ContentTypeOnlyWhenKnownOrNamed) {
  Fixture fx;
  struct Case {
    const char* name;
    const char* type;  // nullptr: no header
  } cases[] = {
      {"data", nullptr},
      {"dir.d/data", nullptr},
      {"data.bin", "application/octet-stream"},
      {"page.html", "text/html; charset=utf-8"},
  };
  // "dir.d/data" gets no type because only the last path element is searched for a dot, while
  // "data.bin" keeps the generic type because its name has an extension.
  for (const auto& c : cases) {
    auto r = Do(*fx.Put(c.name, "x"), "GET");
    if (c.type) {
      EXPECT_EQ(r.header.Get("Content-Type"), c.type) << c.name;
    } else {
      EXPECT_FALSE(r.header.Has("Content-Type")) << c.name << ": " << r.header.Get("Content-Type");
    }
  }
}

TEST(Object, Ranges) {
  Fixture fx;
  const std::string content = Pattern(1000);
  auto o = fx.Put("big.bin", content);
  struct Case {
    std::string range;
    int status;
    std::string content_range;
    // Used only for the 206 cases; the error cases leave both at 0.
    int64_t offset, length;  // of the body
  } cases[] = {
      {"bytes=0-99", 206, "bytes 0-99/1000", 0, 100},
      {"bytes=900-", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=-100", 206, "bytes 900-999/1000", 900, 100},
      {"bytes=990-1200", 206, "bytes 990-999/1000", 990, 10},
      {"bytes=999-999", 206, "bytes 999-999/1000", 999, 1},
      {"bytes=-5000", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=0-1,5-6", 400, "", 0, 0},
      {"items=0-1", 400, "", 0, 0},
      {"bytes=1000-", 416, "bytes */1000", 0, 0},
      {"bytes=5-3", 416, "bytes */1000", 0, 0},
      {"bytes=-0", 416, "bytes */1000", 0, 0},
      // Ends past the largest int64 or the object: up to its end, never a wrapped sum.
      {"bytes=1-9223372036854775807", 206, "bytes 1-999/1000", 1, 999},
      {"bytes=0-9223372036854775807", 206, "bytes 0-999/1000", 0, 1000},
      {"bytes=998-99999999999999999999", 206, "bytes 998-999/1000", 998, 2},
      {"bytes=9223372036854775807-9223372036854775807", 416, "bytes */1000", 0, 0},
      {"bytes=99999999999999999999-", 416, "bytes */1000", 0, 0},
  };
  // For "bytes=990-1200" the start is 990 and only 10 bytes are left, so the end becomes 1000, the
  // header says 990-999 and the length is 10. "bytes=-0" asks for the last zero bytes, which puts
  // the start at 1000 and gives 416.
  for (const auto& c : cases) {
    auto r = Do(*o, "GET", c.range);
    EXPECT_EQ(r.status, c.status) << c.range;
    // Get is expected to give an empty string for the 400 cases, which must carry no
    // Content-Range.
    EXPECT_EQ(r.header.Get("Content-Range"), c.content_range) << c.range;
    if (c.status == 206) {
      EXPECT_EQ(r.header.Get("Content-Length"), std::to_string(c.length)) << c.range;
      EXPECT_EQ(r.body, content.substr(static_cast<size_t>(c.offset), static_cast<size_t>(c.length))) << c.range;
    }
    if (c.status == 400) { EXPECT_EQ(r.body, "Bad Request\n") << c.range; }
  }
}

// An object whose size is not known, as a streamed upload's.
class UnsizedObject final : public fs::Object {
 public:
  // Wraps a real object and passes the calls on, so apart from Size and Storable it behaves like
  // the one it holds.
  explicit UnsizedObject(fs::ObjectPtr o) : o_(std::move(o)) {}
  fs::InfoPtr Fs() const override { return o_->Fs(); }
  std::string Remote() const override { return o_->Remote(); }
  std::string String() const override { return o_->String(); }
  Time ModTime(const Context& ctx) override { return o_->ModTime(ctx); }
  // A negative size makes Object leave out Content-Length, ignore Range and copy until the end of
  // the stream.
  int64_t Size() const override { return -1; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type t) override { return o_->Hash(ctx, t); }
  zorvex::Error SetModTime(const Context& ctx, Time t) override { return o_->SetModTime(ctx, t); }
  // The options are passed through unchanged, so a range wrongly sent to the backend would shorten
  // the body and fail the test.
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& opts) override {
    return o_->Open(ctx, opts);
  }
  zorvex::Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& opts) override {
    return o_->Update(ctx, in, src, opts);
  }
  zorvex::Error Remove(const Context& ctx) override { return o_->Remove(ctx); }

 private:
  fs::ObjectPtr o_;
};

TEST(Object, SentBytesAreCountedInTheRequestsGroup) {
  Fixture fx;
  auto o = fx.Put("count/file.bin", Pattern(3000));
  // The group is created under the same name that Do puts into the request's context, so both
  // requests count here.
  auto stats = accounting::NewStatsGroup("serve-object-test");
  EXPECT_EQ(Do(*o, "GET", "", "serve-object-test").status, 200);
  EXPECT_EQ(Do(*o, "GET", "bytes=0-99", "serve-object-test").status, 206);
  // The whole object gives 3000 bytes and the range 0-99 gives 100, so the group holds 3100 bytes
  // in two transfers.
  EXPECT_EQ(stats->GetBytes(), 3100);
  EXPECT_EQ(stats->GetTransfers(), 2);
  auto done = stats->Transferred();
  ASSERT_EQ(done.size(), 2u);
  EXPECT_EQ(done[0].Name, "count/file.bin");
  EXPECT_EQ(done[0].Bytes, 3000);
  EXPECT_EQ(done[1].Bytes, 100);
}

TEST(Object, UnknownSizeIsSentWholeWithoutLength) {
  Fixture fx;
  // Larger than the 64 KiB buffer that Object copies with, so the body needs more than one read.
  const std::string content = Pattern(100000);
  UnsizedObject o(fx.Put("stream.bin", content));
  // The second pass sends a Range and must get the same full reply as the first.
  for (const char* range : {"", "bytes=0-9"}) {
    auto r = Do(o, "GET", range);
    EXPECT_EQ(r.status, 200) << range;
    EXPECT_FALSE(r.header.Has("Content-Length")) << range;
    EXPECT_FALSE(r.header.Has("Content-Range")) << range;
    EXPECT_EQ(r.body, content) << range;
  }
}

TEST(Object, OpenFailureIs404) {
  Fixture fx;
  auto o = fx.Put("file.txt", "hello");
  // A retryable error takes the 404 branch; an error marked as not to be retried would be answered
  // with 403.
  fx.f->InjectError(memfs::Op::kOpen, fserrors::RetryErrorText("backend down"));
  auto r = Do(*o, "GET");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "Not Found\n");
  EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST(Object, BrokenReadEndsTheResponseAndIsLogged) {
  Fixture fx;
  // The read fails after 1000 bytes, when the status and the announced length are already decided.
  // The reply therefore stays 200 and only the short body and the log line tell of the failure.
  auto o = fx.Put("file.bin", Pattern(200000));
  fx.f->InjectReadError(1000, errors::New("disk on fire"));
  std::vector<std::string> lines;
  auto old = fs::SetLogPrint([&](fs::LogLevel, std::string_view text) { lines.emplace_back(text); });
  auto r = Do(*o, "GET");
  // The printer captures a local vector, so the old one is restored before the checks, where a
  // failing ASSERT could leave the test early.
  fs::SetLogPrint(old);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), 200000u);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "file.bin: Didn't finish writing GET request (wrote 1000/200000 bytes): disk on fire");
}

}  // namespace
}  // namespace zorvex::httplib::serve

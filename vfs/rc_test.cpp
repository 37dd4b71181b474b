// The VFS remote-control calls, through the process-wide registry.
#include "vfs/rc.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fs/rc/registry.h"
#include "vfs/test_helpers.h"
#include "vfs/vfs.h"

namespace zorvex::vfs {
namespace {

using testing::NotifyFs;

const Time kT1 = Time::Unix(1'600'000'000);

// A VFS over an in-memory remote whose NotifyFs wrapper supplies change notification. Nothing here
// calls addRC, so the lookups in Call rely on New having registered the calls.
struct Fixture {
  Fixture() {
    f = std::make_shared<NotifyFs>(mem);
    // Three files give two nested directories, a and a/c, with a file at each level; the cases
    // below name these paths.
    for (const char* p : {"a/b.txt", "a/c/d.txt", "top.txt"})
      EXPECT_TRUE(mem->WriteObject(ctx, p, "x", kT1).ok());
    v = New(f);
  }
  // Looks the path up afresh each time, so it reaches the VFS registered last, which need not be
  // this fixture's v. A missing call, a parse failure and the call's own error all come back
  // through the same Result.
  Result<rc::Params> Call(const std::string& path, const std::string& json) {
    auto call = rc::CallRegistry().Get(path);
    if (call == nullptr) return Errorf("no call %s", path);
    auto in = rc::ParseParams(json);
    if (!in.ok()) return in.error();
    return call->Fn(ctx, *in);
  }
  // Turns either outcome into one comparable string. The leading "!" keeps errors apart from
  // results, whose JSON objects start with a brace.
  std::string Json(const Result<rc::Params>& r) { return r.ok() ? r->ToValue().dump() : "!" + r.error().Message(); }
  // The path must name a directory: the cast to Dir is unchecked, so a file's node would be
  // misread.
  DirPtr DirAt(const std::string& path) {
    auto n = v->Stat(ctx, path);
    EXPECT_TRUE(n.ok()) << path;
    return n.ok() ? std::static_pointer_cast<Dir>(*n) : nullptr;
  }
  Context ctx;
  memfs::MemFsPtr mem = memfs::New();
  std::shared_ptr<NotifyFs> f;
  // The calls hold the VFS weakly, so this reference is what keeps them working during a test.
  VFSPtr v;
};

TEST(VFSRC, Registrations) {
  Fixture fx;
  const std::pair<const char*, const char*> calls[] = {
      {"vfs/forget", "Forget files or directories in the directory cache."},
      {"vfs/refresh", "Refresh the directory cache."},
      {"vfs/poll-interval", "Get the status or update the value of the poll-interval option."},
  };
  for (const auto& [path, title] : calls) {
    auto call = rc::CallRegistry().Get(path);
    // Fatal, because the lines below dereference call.
    ASSERT_NE(call, nullptr) << path;
    EXPECT_EQ(call->Title, title);
    EXPECT_FALSE(call->AuthRequired);
  }
  // Pins the opening line of the help, leaving the rest free to change.
  EXPECT_THAT(rc::CallRegistry().Get("vfs/forget")->Help,
              ::testing::StartsWith("This forgets the paths in the directory cache causing them to be\n"));
}

TEST(VFSRC, CallsAndTheirEdgeCases) {
  struct Case {
    const char* path;
    const char* in;
    const char* want;  // the output as JSON, or "!" and the error
  } cases[] = {
      {"vfs/forget", "{}", R"({"forgotten":[]})"},
      {"vfs/forget", R"({"file":"/a/b.txt/"})", R"({"forgotten":["a/b.txt"]})"},
      {"vfs/forget", R"({"dir":"a","file2":"top.txt"})", R"({"forgotten":["a","top.txt"]})"},
      {"vfs/forget", R"({"path":"x"})", R"(!unknown key "path")"},
      {"vfs/forget", R"({"dir":1})", R"(!value must be string "dir"=1)"},
      {"vfs/refresh", R"({"recursive":"yes"})", R"(!invalid value "recursive"=yes)"},
      {"vfs/refresh", R"({"recursive":true})", R"(!value must be string "recursive"=true)"},
      {"vfs/refresh", R"({"recursive":"True"})", R"({"result":{"":"OK"}})"},
      {"vfs/refresh", "{}", R"({"result":{"":"OK"}})"},
      {"vfs/refresh", R"({"dir":"a","dir2":"/a/c/"})", R"({"result":{"/a/c/":"OK","a":"OK"}})"},
      {"vfs/refresh", R"({"dir":"missing"})", R"({"result":{"missing":"file does not exist"}})"},
      {"vfs/refresh", R"({"dir":"top.txt"})", R"({"result":{"top.txt":"invalid argument"}})"},
      {"vfs/refresh", R"({"dir":"top.txt/x"})", R"({"result":{"top.txt/x":"invalid argument"}})"},
      {"vfs/refresh", R"({"dir":""})", R"({"result":{"":"file does not exist"}})"},
      {"vfs/refresh", R"({"file":"a"})", R"(!unknown key "file")"},
      {"vfs/poll-interval", "{}",
       R"({"enabled":true,"interval":{"raw":60000000000,"seconds":60,"string":"1m0s"},"supported":true})"},
      {"vfs/poll-interval", R"({"interval":"-1s"})", "!interval must be >= 0"},
      {"vfs/poll-interval", R"({"interval":5})", R"(!value must be string "interval"=5)"},
      {"vfs/poll-interval", R"({"interval":"soon"})", "!parse duration: "},
      {"vfs/poll-interval", R"({"other":"1"})", "!invalid parameter: other=1"},
      {"vfs/poll-interval", R"({"interval":"90s"})",
       R"({"enabled":true,"interval":{"raw":90000000000,"seconds":90,"string":"1m30s"},"supported":true,"timeout":false})"},
      {"vfs/poll-interval", R"({"interval":"0","timeout":"1m"})",
       R"({"enabled":false,"interval":{"raw":0,"seconds":0,"string":"0s"},"supported":true,"timeout":false})"},
  };
  // One fixture serves all rows, so their order matters: the poll-interval row with empty input
  // expects the starting 60 s (raw 60 * 10^9 ns) and must run before the row that sets 90 s. The
  // rejected "-1s" and "soon" must not reach the polling task, or the list of intervals checked at
  // the end would differ.
  Fixture fx;
  for (const auto& tc : cases) {
    const std::string got = fx.Json(fx.Call(tc.path, tc.in));
    // An expected error ending in ": " is matched as a prefix, so the detail of the duration parse
    // error is not pinned.
    if (tc.want[0] == '!' && std::string_view(tc.want).ends_with(": ")) {
      EXPECT_THAT(got, ::testing::StartsWith(tc.want)) << tc.path << " " << tc.in;
    } else {
      EXPECT_EQ(got, tc.want) << tc.path << " " << tc.in;
    }
  }
  // The polling task took the intervals: the default at start, then 90 s and 0.
  EXPECT_THAT(fx.f->Intervals(3),
              ::testing::ElementsAre(std::chrono::minutes(1), std::chrono::seconds(90), std::chrono::seconds(0)));
}

TEST(VFSRC, ForgetInvalidatesListingsAndRefreshReadsThem) {
  Fixture fx;
  // Both nodes are taken before the forget, so the checks below look at the state of these same
  // objects.
  DirPtr a = fx.DirAt("a");
  DirPtr c = fx.DirAt("a/c");
  // Finding d.txt needs the listing of a/c, so c is fresh before the forget.
  ASSERT_TRUE(fx.v->Stat(fx.ctx, "a/c/d.txt").ok());
  ASSERT_TRUE(fx.Call("vfs/forget", R"({"file":"a/b.txt"})").ok());
  // Forgetting a file drops its parent's listing, while the sibling directory c keeps its own.
  EXPECT_FALSE(a->fresh());
  EXPECT_TRUE(c->fresh());
  ASSERT_TRUE(fx.Call("vfs/refresh", R"({"dir":"a"})").ok());
  EXPECT_TRUE(a->fresh());
  ASSERT_TRUE(fx.Call("vfs/forget", "{}").ok());
  // With no paths given the reported list is empty, yet the root's listing is dropped.
  EXPECT_FALSE(fx.v->Root()->fresh());
  // A recursive refresh fills the whole tree again.
  ASSERT_TRUE(fx.Call("vfs/refresh", R"({"recursive":"true"})").ok());
  EXPECT_TRUE(fx.v->Root()->fresh());
  // Reaching d.txt takes the listings of the root, a and a/c, so this shows that the refresh went
  // below the root.
  EXPECT_NE(fx.v->Root()->cachedNode("a/c/d.txt"), nullptr);
}

TEST(VFSRC, ActOnTheVFSMadeLastAndNeedChangeNotification) {
  Fixture first;
  memfs::MemFsPtr plain = memfs::New();
  // Made after first, so its registration replaces the earlier one, and first.Call now acts on
  // this VFS.
  VFSPtr second = New(plain);  // no change notification
  EXPECT_EQ(first.Json(first.Call("vfs/poll-interval", "{}")), "!poll-interval is not supported by this remote");
  EXPECT_EQ(first.Json(first.Call("vfs/poll-interval", R"({"interval":"1m"})")),
            "!poll-interval is not supported by this remote");
  // Drops the test's only reference to the VFS the calls are bound to.
  second.reset();
  // The first VFS is still alive, but the calls do not fall back to it.
  EXPECT_EQ(first.Json(first.Call("vfs/forget", "{}")), "!the VFS of this call no longer exists");
}

}  // namespace
}  // namespace zorvex::vfs

// The webdav backend against real WebDAV servers (nginx with its DAV modules, apache2 with
// mod_dav_fs, lighttpd with mod_webdav), each started on 127.0.0.1 and a free port and stopped by
// its pid: the conformance suite as vendor "other" on each, and a table of the answers in which
// they differ, with what the backend makes of them.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>

#include "backend/webdav/test_servers.h"
#include "backend/webdav/webdav.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/standin/forward.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "lib/testutil/readers.h"

namespace zorvex::backend::webdav {
namespace {

using conformance::ReadObject;
using testing::Peer;
using testing::PeerName;
using testing::Server;
using testing::TempDir;

// One running server per peer for the whole test program, each over a directory of its own.
struct Running {
  std::unique_ptr<TempDir> root, work;
  std::unique_ptr<Server> server;
  bool ok = false;
};
Running& PeerServer(Peer p) {
  static std::map<Peer, Running> servers;
  static std::mutex mu;
  std::lock_guard lock(mu);
  Running& r = servers[p];
  if (!r.server) {
    r.root = std::make_unique<TempDir>();
    r.work = std::make_unique<TempDir>();
    r.server = std::make_unique<Server>();
    r.ok = testing::StartPeer(p, *r.server, r.root->path(), r.work->path());
  }
  return r;
}

std::string NewRootName() {
  static std::atomic<int> n{0};
  return "t" + std::to_string(::getpid()) + "-" + std::to_string(n.fetch_add(1));
}

fs::NewFsResult Make(Peer p, const std::string& root) {
  Options opt;
  opt.URL = PeerServer(p).server->URL();
  return NewFsFromOptions(Context::Background(), "dav", root, opt);
}

template <Peer P>
class PeerConformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    if (!PeerServer(P).ok) return errors::Errorf("%s did not start (is its DAV module installed?)", PeerName(P));
    fs::NewFsResult r = Make(P, NewRootName());
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    return {.purge = true, .copy = true, .move = true, .dir_move = true, .about = true, .set_mod_time = false,
            .server_side_no_overwrite = true};
  }
};

using NginxConformance = PeerConformance<Peer::kNginx>;
using ApacheConformance = PeerConformance<Peer::kApache>;
using LighttpdConformance = PeerConformance<Peer::kLighttpd>;
ZORVEX_FS_CONFORMANCE_TESTS(NginxConformance)
ZORVEX_FS_CONFORMANCE_TESTS(ApacheConformance)
ZORVEX_FS_CONFORMANCE_TESTS(LighttpdConformance)

// Gives `good` bytes, then fails: an upload cut by a failing source.
fs::ObjectInfoPtr Source(const std::string& remote, int64_t size) {
  return object::NewStaticObjectInfo(remote, Time::Unix(1577934245), size, true, std::nullopt, nullptr);
}

// One raw request to a peer, for the table of answers.
int Status(Peer p, const std::string& method, const std::string& path, std::map<std::string, std::string> headers = {}) {
  httpclient::Request req;
  req.method = method;
  req.url = PeerServer(p).server->URL() + path;
  for (const auto& [k, v] : headers) req.header.Set(k, v);
  Result<httpclient::Response> res = fshttp::NewClient(*fs::GetConfig())->Do(Context::Background(), std::move(req));
  if (!res.ok()) return -1;
  res->body->Close().Ignore();
  return res->status_code;
}

class PeerAnswers : public ::testing::TestWithParam<Peer> {};

// Where the servers answer differently, and that the backend gives the same result for each.
TEST_P(PeerAnswers, DifferingAnswersGiveTheSameResults) {
  const Peer p = GetParam();
  ASSERT_TRUE(PeerServer(p).ok) << PeerName(p) << " did not start";
  const Context ctx = Context::Background();
  const std::string root = NewRootName();
  fs::NewFsResult r = Make(p, root);
  ASSERT_FALSE(r.err) << r.err.Message();
  fs::FsPtr f = r.fs;
  ASSERT_FALSE(f->Mkdir(ctx, "d"));
  io::StringReader a("a");
  ASSERT_TRUE(f->Put(ctx, a, Source("d/a.txt", 1), {}).ok());

  // The raw answers, by peer: MKCOL of an existing collection, MKCOL below a missing parent, a
  // Depth 1 PROPFIND of a missing path, COPY onto an existing file with "Overwrite: F", MOVE onto
  // it, and a collection's MKCOL without the trailing slash.
  struct Want {
    int mkcol_exists, mkcol_no_parent, propfind_missing, copy_new, copy_over, move_over;
  };
  const std::map<Peer, Want> want = {
      {Peer::kNginx, {405, 409, 404, 204, 412, 412}},
      {Peer::kApache, {405, 409, 404, 201, 412, 412}},
      {Peer::kLighttpd, {405, 409, 404, 201, 412, 412}},
  };
  const std::string base = PeerServer(p).server->URL() + root + "/";
  Want got{Status(p, "MKCOL", root + "/d/"), Status(p, "MKCOL", root + "/x/y/"),
           Status(p, "PROPFIND", root + "/none", {{"Depth", "1"}}),
           Status(p, "COPY", root + "/d/a.txt", {{"Destination", base + "d/a.txt2"}, {"Overwrite", "F"}}), 0, 0};
  got.copy_over = Status(p, "COPY", root + "/d/a.txt", {{"Destination", base + "d/a.txt2"}, {"Overwrite", "F"}});
  got.move_over = Status(p, "MOVE", root + "/d/a.txt", {{"Destination", base + "d/a.txt2"}, {"Overwrite", "F"}});
  const Want& w = want.at(p);
  EXPECT_EQ(got.mkcol_exists, w.mkcol_exists) << PeerName(p);
  EXPECT_EQ(got.mkcol_no_parent, w.mkcol_no_parent) << PeerName(p);
  EXPECT_EQ(got.propfind_missing, w.propfind_missing) << PeerName(p);
  EXPECT_EQ(got.copy_new, w.copy_new) << PeerName(p);
  EXPECT_EQ(got.copy_over, w.copy_over) << PeerName(p);
  EXPECT_EQ(got.move_over, w.move_over) << PeerName(p);

  // What the backend makes of them, the same for every peer.
  EXPECT_FALSE(f->Mkdir(ctx, "d"));
  EXPECT_FALSE(f->Mkdir(ctx, "x/y/z"));
  EXPECT_EQ(f->NewObject(ctx, "none").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(f->List(ctx, "none").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(f->NewObject(ctx, "d").error(), fs::ErrorNotAFile());
  fs::ObjectPtr src = f->NewObject(ctx, "d/a.txt").value_or(nullptr);
  ASSERT_NE(src, nullptr);
  EXPECT_EQ(f->Features()->Copy(ctx, src, "d/a.txt2").error(), fs::ErrorCantCopy());
  EXPECT_EQ(f->Features()->Move(ctx, src, "d/a.txt2").error(), fs::ErrorCantMove());
  EXPECT_EQ(ReadObject(ctx, f->NewObject(ctx, "d/a.txt").value_or(nullptr)), "a");
}

// A failed Update of an existing file leaves the old content (the server keeps it when the PUT
// fails, and no DELETE follows); a failed Put of a new path leaves nothing behind.
TEST_P(PeerAnswers, FailedUploadsKeepOldContentAndLeaveNoPartialFile) {
  const Peer p = GetParam();
  ASSERT_TRUE(PeerServer(p).ok) << PeerName(p) << " did not start";
  const Context ctx = Context::Background();
  fs::NewFsResult r = Make(p, NewRootName());
  ASSERT_FALSE(r.err) << r.err.Message();
  fs::FsPtr f = r.fs;
  io::StringReader old("old content");
  Result<fs::ObjectPtr> o = f->Put(ctx, old, Source("keep.txt", 11), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();

  testutil::FailingReader cut(64 * 1024, errors::New("source read failed"));
  Error err = (*o)->Update(ctx, cut, Source("keep.txt", 1 << 20), {});
  EXPECT_TRUE(err) << PeerName(p) << ": a cut upload must fail";
  EXPECT_EQ(ReadObject(ctx, f->NewObject(ctx, "keep.txt").value_or(nullptr)), "old content") << PeerName(p);

  testutil::FailingReader cut2(64 * 1024, errors::New("source read failed"));
  Result<fs::ObjectPtr> fresh = f->Put(ctx, cut2, Source("new/partial.bin", 1 << 20), {});
  EXPECT_FALSE(fresh.ok()) << PeerName(p);
  EXPECT_EQ(f->NewObject(ctx, "new/partial.bin").error(), fs::ErrorObjectNotFound()) << PeerName(p);
}

// Uploads into directories this run made or listed send no MKCOL, and an upload reads no
// properties back; a directory removed in the run is made again. Counted on the wire between the
// backend and nginx, with four uploads at once.
TEST(NginxRequests, KnownDirectoriesCostNoRequestPerFile) {
  ASSERT_TRUE(PeerServer(Peer::kNginx).ok) << "nginx did not start";
  const std::string url = PeerServer(Peer::kNginx).server->URL();
  const int port = std::stoi(url.substr(url.rfind(':') + 1));
  auto proxy = standin::StartFaultProxy(
      port, {{"mkcol", "MKCOL", "/*"}, {"propfind", "PROPFIND", "/*"}, {"put", "PUT", "/*"}});
  ASSERT_TRUE(proxy.ok()) << proxy.error().Message();
  const Context ctx = Context::Background();
  Options opt;
  opt.URL = (*proxy)->URL() + "/";
  // The root and "listed" exist already (made straight on nginx) and are seen by a listing.
  const std::string root = NewRootName();
  ASSERT_EQ(Status(Peer::kNginx, "MKCOL", root + "/"), 201);
  ASSERT_EQ(Status(Peer::kNginx, "MKCOL", root + "/listed/"), 201);
  fs::NewFsResult r = NewFsFromOptions(ctx, "dav", root + "/", opt);
  ASSERT_FALSE(r.err) << r.err.Message();
  fs::FsPtr f = r.fs;
  ASSERT_TRUE(f->List(ctx, "").ok());
  auto& p = **proxy;
  const int mkcols = p.Count("mkcol"), propfinds = p.Count("propfind");

  constexpr int kDirs = 3, kFiles = 8;
  std::vector<std::future<bool>> workers;
  for (int w = 0; w < 4; ++w) {
    workers.push_back(std::async(std::launch::async, [&, w] {
      bool ok = true;
      for (int i = w; i < kDirs * kFiles; i += 4) {
        const std::string dir = i % (kDirs + 1) == kDirs ? "listed" : "d" + std::to_string(i % kDirs);
        io::StringReader in(std::string(static_cast<size_t>(i), 'x'));
        Result<fs::ObjectPtr> o = f->Put(ctx, in, Source(dir + "/f" + std::to_string(i), i), {});
        ok = ok && o.ok() && (*o)->Size() == i;
      }
      return ok;
    }));
  }
  for (auto& w : workers) EXPECT_TRUE(w.get());
  EXPECT_EQ(p.Count("put"), kDirs * kFiles);
  // One MKCOL for each of the new directories d0, d1, d2, none for "listed" and the root.
  EXPECT_EQ(p.Count("mkcol") - mkcols, kDirs);
  EXPECT_EQ(p.Count("propfind") - propfinds, 0);
  EXPECT_EQ(ReadObject(ctx, f->NewObject(ctx, "d1/f1").value_or(nullptr)), "x");

  // A directory removed in this run is forgotten: the next upload into it makes it again.
  Result<fs::DirEntries> in_d2 = f->List(ctx, "d2");
  ASSERT_TRUE(in_d2.ok());
  for (const fs::DirEntryPtr& e : *in_d2) {
    ASSERT_FALSE(std::dynamic_pointer_cast<fs::Object>(e)->Remove(ctx));
  }
  ASSERT_FALSE(f->Rmdir(ctx, "d2"));
  io::StringReader again("again");
  ASSERT_TRUE(f->Put(ctx, again, Source("d2/again", 5), {}).ok());
  EXPECT_EQ(p.Count("mkcol") - mkcols, kDirs + 1);
  EXPECT_EQ(ReadObject(ctx, f->NewObject(ctx, "d2/again").value_or(nullptr)), "again");
}

INSTANTIATE_TEST_SUITE_P(Peers, PeerAnswers, ::testing::Values(Peer::kNginx, Peer::kApache, Peer::kLighttpd),
                         [](const auto& info) { return std::string(PeerName(info.param)) == "apache2" ? std::string("apache") : std::string(PeerName(info.param)); });

}  // namespace
}  // namespace zorvex::backend::webdav

#include "backend/mega/api_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/mega/api/session.h"
#include "backend/mega/standin/service.h"
#include "lib/process/process.h"
#include "lib/testutil/wait.h"

#include <cstdlib>
#include <filesystem>

namespace zorvex::backend::mega {
namespace {

using ::testing::HasSubstr;

// The client of backend/mega/api against the wire-level stand-in, whose records and encryption
// are its own: what one side writes the other must read.
constexpr const char* kUser = "wire@example.com";
// Nine characters in eleven bytes: two of them are two-byte UTF-8 sequences and one is a space, so
// each sign-in covers a password that is not plain ASCII.
constexpr const char* kPass = "p\xc3\xa4ss w\xc3\xb6rd";

// The clients handed out log through a hook that captures the fixture. Keep them as locals of the
// test body, so they are gone before the fixture is.
class MegaWire : public ::testing::Test {
 protected:
  void SetUp() override {
    svc_ = megastandin::Service::Start({.try_again_every = 0, .rsa_bits = 1024}).value();
    // An Error tests true when it is set, so ASSERT_FALSE means success here and in the tests
    // below. The accounts differ in the last argument, 2 and 1, and the sign-in test runs both.
    ASSERT_FALSE(svc_->AddAccount(kUser, kPass, 2));
    ASSERT_FALSE(svc_->AddAccount("old@example.com", kPass, 1));
  }
  ClientPtr NewClient(int retries = 5) {
    saved_ = api::GetSettings();
    // The settings belong to the process, not to one client, so they are in place before
    // NewAPIClient runs. A back-off of 1 to 10 ms keeps the retries that some tests provoke short.
    api::SetSettings({.api = svc_->APIURL(), .backoff = std::chrono::milliseconds(1),
                      .max_backoff = std::chrono::milliseconds(10)});
    ClientPtr c = NewAPIClient();
    c->SetHTTPClient(svc_->Kit().HTTPClient());
    c->SetRetries(retries);
    c->SetLogHook([this](std::string_view t) {
      std::lock_guard<std::mutex> l(mu_);
      log_ += std::string(t) + "\n";
    });
    return c;
  }
  ClientPtr LoggedIn(const std::string& user = kUser) {
    ClientPtr c = NewClient();
    Error err = c->Login(Context(), user, kPass);
    // EXPECT rather than ASSERT, because a gtest ASSERT can only be used in a function returning
    // void. After a failed login the test goes on with the client as it is.
    EXPECT_FALSE(err) << err.Message();
    return c;
  }
  void TearDown() override { api::SetSettings(saved_); }

  // Byte i is (i * 131 + seed) % 251; seed 1 gives 1, 132, 12 and so on. The pattern repeats every
  // 251 bytes, which does not divide 131072, so a chunk put in the wrong place changes the
  // content. The megajs script must produce the same bytes, since its uploads are compared with
  // this function.
  static std::string Pattern(size_t n, int seed) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) % 251);
    return s;
  }
  // Sends the chunks in list order, each cut from data at the running offset. An error returns
  // early and drops the Upload without Finish, so no node is made by this helper then.
  static Result<Node> Put(Client& c, const Node& parent, const std::string& name, const std::string& data) {
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<Upload> u, c.NewUpload(Context(), parent, name, data.size()));
    int64_t off = 0;
    std::vector<int64_t> sizes = u->ChunkSizes();
    for (size_t i = 0; i < sizes.size(); ++i) {
      std::string chunk = data.substr(off, sizes[i]);  // the client may encrypt it in place
      ZX_RETURN_IF_ERROR(u->SendChunk(Context(), static_cast<int>(i), chunk));
      off += sizes[i];
    }
    return u->Finish(Context());
  }
  static Result<std::string> Get(Client& c, const Node& n) {
    ZX_ASSIGN_OR_RETURN(std::unique_ptr<Download> d, c.NewDownload(Context(), n));
    std::string out;
    for (int i = 0; i < d->Chunks(); ++i) {
      ZX_ASSIGN_OR_RETURN(std::string_view chunk, d->Chunk(Context(), i));
      // The view is valid only until the next Chunk or Finish call, so its bytes are copied out at
      // once.
      out += chunk;
    }
    // Every chunk has been fetched by now, which is the condition for Finish to check the
    // integrity code. A mismatch therefore turns the whole read into an error.
    ZX_RETURN_IF_ERROR(d->Finish(Context()));
    return out;
  }

  std::unique_ptr<megastandin::Service> svc_;
  api::Settings saved_;
  std::mutex mu_;
  std::string log_;
};

TEST_F(MegaWire, SignInBothVersionsWithProofOfWork) {
  for (const char* user : {kUser, "old@example.com"}) {
    SCOPED_TRACE(user);
    // Asked for again in each round and before the login, so both accounts' sign-ins meet it.
    svc_->RequireProofOfWork(1, 200);
    ClientPtr c = LoggedIn(user);
    EXPECT_EQ(c->Root().kind, NodeKind::kRoot);
    EXPECT_EQ(c->Root().handle, svc_->RootHandle(user));
    EXPECT_EQ(c->Trash().handle, svc_->TrashHandle(user));
  }
}

TEST_F(MegaWire, WrongPasswordKeepsNothing) {
  ClientPtr c = NewClient();
  Error err = c->Login(Context(), kUser, "wrong");
  ASSERT_TRUE(err);
  // Compared by identity: the service's "not found" code must arrive as the one ErrNotFound()
  // value, not as some error with a similar text.
  EXPECT_EQ(err, ErrNotFound());
  EXPECT_EQ(svc_->CommandCount("f"), 0);
  EXPECT_TRUE(c->Root().handle.empty());
}

TEST_F(MegaWire, TryAgainOnTheServicesOwnSchedule) {
  // Set before the login, so the sign-in commands fall under the schedule as well as the five
  // folder creations.
  svc_->SetTryAgainEvery(2);
  ClientPtr c = LoggedIn();
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->CreateDir(Context(), "d" + std::to_string(i), c->Root()).ok());
  EXPECT_GT(svc_->TryAgainsGiven(), 0);
  // Exactly five children also shows that a repeated command did not make a folder twice.
  EXPECT_EQ(c->Children(c->Root()).value().size(), 5u);
}

// Sessions expire on the service's schedule: the client signs in again by itself, commands and the
// event stream go on.
TEST_F(MegaWire, ExpiredSessionIsRenewed) {
  ClientPtr c = LoggedIn();
  // Set after the login, so it is the running session that expires while the loop is sending
  // commands.
  svc_->SetSessionLife(4);
  for (int i = 0; i < 12; ++i) {
    Result<Node> d = c->CreateDir(Context(), "d" + std::to_string(i), c->Root());
    ASSERT_TRUE(d.ok()) << i << ": " << d.error().Message();
  }
  // More than one expiry means that a session which was itself a renewal has expired and been
  // renewed too.
  EXPECT_GT(svc_->ExpiriesGiven(), 1);
  svc_->SetSessionLife(0);
  // The node is made on the service's side, so the client can learn of it only if its event stream
  // survived the renewals.
  Result<std::string> added = svc_->MakeNode(kUser, svc_->RootHandle(kUser), "after expiry", true);
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(testutil::WaitFor([&] { return c->NodeByHandle(*added).has_value(); }));
}

TEST_F(MegaWire, OperationsSeenByTheService) {
  ClientPtr c = LoggedIn();
  const std::string name = "\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9t\xc3\xa9";
  Result<Node> a = c->CreateDir(Context(), name, c->Root());
  ASSERT_TRUE(a.ok()) << a.error().Message();
  Result<Node> b = c->CreateDir(Context(), "b", *a);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(svc_->FindNode(kUser, name).value().handle, a->handle);
  ASSERT_FALSE(c->Rename(Context(), *b, "b2 \xe2\x82\xac"));
  EXPECT_EQ(svc_->FindNode(kUser, "b2 \xe2\x82\xac").value().handle, b->handle);
  // b is still the snapshot taken at creation, with the old name and parent. The call works
  // because nodes are found again by their handle.
  ASSERT_FALSE(c->Move(Context(), *b, c->Root()));
  EXPECT_EQ(svc_->FindNode(kUser, "b2 \xe2\x82\xac").value().parent, c->Root().handle);
  Result<std::string> link = c->Link(Context(), *b, true);
  ASSERT_TRUE(link.ok()) << link.error().Message();
  EXPECT_THAT(*link, HasSubstr("/folder/"));
  EXPECT_THAT(*link, HasSubstr("#"));
  Result<Quota> q = c->GetQuota(Context());
  ASSERT_TRUE(q.ok()) << q.error().Message();
  // 50 << 30 is 53687091200 bytes, or 50 GiB.
  EXPECT_EQ(q->total, int64_t(50) << 30);
  // With destroy false the node stays in the account under the trash; with true, as for a below,
  // the service no longer finds it.
  ASSERT_FALSE(c->Delete(Context(), *b, false));
  EXPECT_EQ(svc_->FindNode(kUser, "b2 \xe2\x82\xac").value().parent, svc_->TrashHandle(kUser));
  ASSERT_FALSE(c->Delete(Context(), *a, true));
  EXPECT_FALSE(svc_->FindNode(kUser, name).ok());
  EXPECT_EQ(c->PathLookup(c->Root(), {name}).error(), ErrNotFound());
}

TEST_F(MegaWire, TransfersCrossCheckedWithTheService) {
  ClientPtr c = LoggedIn();
  // An empty file, one shorter than a cipher block, one a single byte past 131072, and one of
  // 5242883 bytes that spans several chunks.
  for (size_t size : {size_t{0}, size_t{5}, size_t{131072 + 1}, size_t{5 * 1024 * 1024 + 3}}) {
    SCOPED_TRACE(size);
    const std::string data = Pattern(size, static_cast<int>(size % 97));
    const std::string name = "up \xc3\xbc " + std::to_string(size);
    // Ours, read by the stand-in (which checks the integrity code), and back by us.
    Result<Node> n = Put(*c, c->Root(), name, data);
    ASSERT_TRUE(n.ok()) << n.error().Message();
    Result<std::string> stored = svc_->FileContent(kUser, n->handle);
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
    // Compared as a bool, so a mismatch does not print megabytes of content.
    EXPECT_TRUE(*stored == data);
    Result<std::string> back = Get(*c, *n);
    ASSERT_TRUE(back.ok()) << back.error().Message();
    EXPECT_TRUE(*back == data);
    // The stand-in's, read by us.
    Result<std::string> theirs = svc_->MakeNode(kUser, svc_->RootHandle(kUser), "theirs " + name, false, data);
    ASSERT_TRUE(theirs.ok());
    ASSERT_TRUE(testutil::WaitFor([&] { return c->NodeByHandle(*theirs).has_value(); }));
    Result<std::string> read = Get(*c, *c->NodeByHandle(*theirs));
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_TRUE(*read == data);
  }
}

TEST_F(MegaWire, CorruptedChunkFailsFinish) {
  ClientPtr c = LoggedIn();
  Result<Node> n = Put(*c, c->Root(), "f", Pattern(500000, 1));
  ASSERT_TRUE(n.ok());
  ASSERT_FALSE(svc_->CorruptByte(n->handle, 300000));
  // Get fetches every chunk, as the integrity check needs; a read that skipped chunks would not be
  // checked.
  Result<std::string> read = Get(*c, *n);
  ASSERT_FALSE(read.ok());
  EXPECT_THAT(read.error().Message(), HasSubstr("integrity check failed"));
}

TEST_F(MegaWire, UploadCutMidwayLeavesNoNode) {
  ClientPtr c = LoggedIn();
  const size_t before = svc_->Nodes(kUser).value().size();
  const std::string data = Pattern(700000, 2);
  {
    // The inner block destroys the unfinished upload before the nodes are counted. Of 700000
    // declared bytes only the first 131072 are sent, and Finish must refuse to make a node from
    // them.
    std::unique_ptr<Upload> u = c->NewUpload(Context(), c->Root(), "cut", data.size()).value();
    std::string first = data.substr(0, 131072);
    ASSERT_FALSE(u->SendChunk(Context(), 0, first));
    EXPECT_FALSE(u->Finish(Context()).ok());
  }
  EXPECT_EQ(svc_->Nodes(kUser).value().size(), before);
  EXPECT_FALSE(svc_->FindNode(kUser, "cut").ok());
  EXPECT_EQ(c->PathLookup(c->Root(), {"cut"}).error(), ErrNotFound());
}

TEST_F(MegaWire, ChangesOfAnotherSessionReachTheTreeAndWaiters) {
  ClientPtr c = LoggedIn();
  ClientPtr other = LoggedIn();
  Result<Node> gone = other->CreateDir(Context(), "gone", other->Root());
  ASSERT_TRUE(gone.ok());
  ASSERT_TRUE(testutil::WaitFor([&] { return c->NodeByHandle(gone->handle).has_value(); }));

  // Made before the change, because a waiter reports only events delivered after it was made.
  std::unique_ptr<EventWaiter> w = c->WaitEventsStart();
  Result<std::string> added = svc_->MakeNode(kUser, svc_->RootHandle(kUser), "added \xc3\xb1", true);
  ASSERT_TRUE(added.ok());
  EXPECT_TRUE(w->Wait(Context(), std::chrono::seconds(30)));
  // The waiter says that some event arrived, not which one, so the tree itself is still polled for
  // the expected node.
  ASSERT_TRUE(testutil::WaitFor([&] { return c->PathLookup(c->Root(), {"added \xc3\xb1"}).ok(); }));

  w = c->WaitEventsStart();
  ASSERT_FALSE(other->Delete(Context(), *gone, true));
  EXPECT_TRUE(w->Wait(Context(), std::chrono::seconds(30)));
  ASSERT_TRUE(testutil::WaitFor([&] { return !c->NodeByHandle(gone->handle).has_value(); }));

  // A move and a rename by the other session.
  Result<Node> dir = other->CreateDir(Context(), "dir", other->Root());
  ASSERT_TRUE(dir.ok());
  ASSERT_TRUE(testutil::WaitFor([&] { return c->NodeByHandle(dir->handle).has_value(); }));
  // The other session learns of the service's node from its own event stream, maybe later.
  ASSERT_TRUE(testutil::WaitFor([&] { return other->NodeByHandle(*added).has_value(); }));
  ASSERT_FALSE(other->Move(Context(), *other->NodeByHandle(*added), *dir));
  // Looked up again for a snapshot taken after the move.
  std::optional<Node> moved = other->NodeByHandle(*added);
  ASSERT_TRUE(moved.has_value());
  ASSERT_FALSE(other->Rename(Context(), *moved, "renamed"));
  // Finding the node under both the new folder and the new name shows that the move and the rename
  // have each arrived.
  ASSERT_TRUE(testutil::WaitFor([&] { return c->PathLookup(c->Root(), {"dir", "renamed"}).ok(); }));
}

TEST_F(MegaWire, TenThousandNodesInOneFolder) {
  // The nodes exist before the client logs in, so they come with the tree loaded at login and need
  // no waiting.
  const std::string big = svc_->MakeNode(kUser, svc_->RootHandle(kUser), "big", true).value();
  for (int i = 0; i < 10000; ++i) {
    ASSERT_TRUE(svc_->MakeNode(kUser, big, "n " + std::to_string(i), i % 2 == 0).ok());
  }
  ClientPtr c = LoggedIn();
  Result<std::vector<Node>> kids = c->Children(*c->NodeByHandle(big));
  ASSERT_TRUE(kids.ok());
  EXPECT_EQ(kids->size(), 10000u);
  Result<std::vector<Node>> path = c->PathLookup(c->Root(), {"big", "n 9999"});
  ASSERT_TRUE(path.ok());
  // Even numbers were made as folders and odd ones as files, so "n 9999" is a file.
  EXPECT_EQ(path->back().kind, NodeKind::kFile);
}

// Each client reads what the other wrote: megajs uploads, we download and check; we upload, megajs
// downloads and compares. Names with UTF-8 in them; sizes across the chunk layout.
TEST_F(MegaWire, CrossCheckedWithAnIndependentClient) {
  std::string node;
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    // A later match overwrites an earlier one, so /usr/local/bin wins when both directories have
    // node.
    if (std::filesystem::exists(std::string(dir) + "/node")) node = std::string(dir) + "/node";
  }
  const char* npm = std::getenv("ZORVEX_NPM_DIR");
  const char* home = std::getenv("HOME");
  const std::string modules =
      (npm && *npm ? std::string(npm) : std::string(home ? home : "") + "/.cache/zorvex-npm") + "/node_modules";
  if (node.empty() || !std::filesystem::exists(modules + "/megajs/package.json")) {
    GTEST_SKIP() << "node or megajs is not installed (scripts/deps.sh --test installs them)";
  }
  // Runs the script once in the given mode and returns its standard output and error together. The
  // callers look for "megajs: ok" in it, so a process that did not start fails the match as well.
  auto megajs = [&](const std::string& mode, const std::string& name, size_t size, int seed) {
    process::Options o;
    o.argv = {node, ZORVEX_MEGA_CROSS_SCRIPT};
    o.env = std::vector<std::string>{"NODE_PATH=" + modules, "NODE_EXTRA_CA_CERTS=" + svc_->CAFile(),
                                     "MEGA_API=" + svc_->APIURL(), std::string("MEGA_USER=") + kUser,
                                     std::string("MEGA_PASS=") + kPass, "MODE=" + mode, "NAME=" + name,
                                     "SIZE=" + std::to_string(size), "SEED=" + std::to_string(seed)};
    Result<process::RunResult> r = process::Run(Context(), o);
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->out + r->err : std::string("not started");
  };
  ClientPtr c = LoggedIn();
  for (size_t size : {size_t{1}, size_t{131072 * 3 + 5}, size_t{4 * 1024 * 1024 + 1}}) {
    SCOPED_TRACE(size);
    // The sizes 1, 393221 and 4194305 give the seeds 1, 21 and 105. The upload in the other
    // direction uses seed + 1, so the two files of a round differ in content.
    const int seed = static_cast<int>(size % 200);
    const std::string theirs = "von megajs \xc3\xa4 " + std::to_string(size);
    ASSERT_THAT(megajs("upload", theirs, size, seed), HasSubstr("megajs: ok"));
    ASSERT_TRUE(testutil::WaitFor([&] { return c->PathLookup(c->Root(), {theirs}).ok(); }));
    Result<std::string> got = Get(*c, c->PathLookup(c->Root(), {theirs})->back());
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(*got == Pattern(size, seed));

    const std::string ours = "from zorvex \xe2\x9c\x93 " + std::to_string(size);
    ASSERT_TRUE(Put(*c, c->Root(), ours, Pattern(size, seed + 1)).ok());
    EXPECT_THAT(megajs("verify", ours, size, seed + 1), HasSubstr("megajs: ok"));
  }
}

}  // namespace
}  // namespace zorvex::backend::mega

// The request engine against a stand-in for what a real store will not do on demand: dropped
// connections, refused tokens, stalled headers and bodies, short bodies, bad headers, page
// boundaries, a dynamic large object whose size lags.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "fs/fstest/standin/standin.h"
#include "lib/gofmt/gofmt.h"
#include "backend/swift/api/internal.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api {
namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// The static is built on the first call and lives until the program ends, so the returned
// reference stays valid for objects that keep hold of it.
const Context& Ctx() {
  static const Context c;
  return c;
}

std::unique_ptr<standin::Standin> StartPlain() {
  standin::Options o;
  o.plain_http = true;
  auto s = standin::Standin::Start(o);
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return std::move(s).value();
}

// Version 1 sign-in answering storage URL <stand-in>/v1/AUTH_<account> and tokens tok-1, tok-2 …
void AddAuth(standin::Standin& s, std::string account = "a") {
  // The account is captured by value because the parameter is gone by the time a request comes in,
  // while s is captured by reference and its URL is read for each sign-in. The number in the token
  // lets a test tell which sign-in it came from.
  s.AddRoute("auth", "GET", "/auth/v1.0").Handle([&s, account](standin::Call& c) {
    c.reply.status = 200;
    c.reply.header.Set("X-Storage-Url", s.URL() + "/v1/AUTH_" + account);
    c.reply.header.Set("X-Auth-Token", "tok-" + std::to_string(c.number));
  });
}

// A connection that signs in to s with version 1; set changes the options first.
std::unique_ptr<Connection> Connect(const standin::Standin& s,
                                    const std::function<void(ConnectionOptions&)>& set = {}) {
  // AuthVersion stays unset, so the scheme is chosen from the "v1.0" in the URL. Retries and the
  // timeouts keep their defaults unless set changes them, and the counts of four tries in these
  // tests rest on that default.
  ConnectionOptions o;
  o.AuthUrl = s.URL() + "/auth/v1.0";
  o.UserName = "u";
  o.ApiKey = "k";
  // Runs before the Connection is made, since the options are moved into it on the next line.
  if (set) set(o);
  return std::make_unique<Connection>(std::move(o));
}

std::string Md5Hex(std::string_view s) {
  internal::Md5 m;
  m.Update(io::AsBytes(s));
  return m.HexDigest();
}

// The second argument of AddFault is the number of the call at which the fault begins and the last
// is how many calls it lasts. A length of 100 is far more than the tries made, so GET and PUT fail
// throughout, while HEAD is dropped on calls 1 and 2 and answered on call 3.
TEST(SwiftRequests, OnlyGetAndHeadRepeatAfterAnExchangeFailure) {
  auto s = StartPlain();
  AddAuth(*s);
  s->AddRoute("get", "GET", "/v1/AUTH_a/c/o");
  s->AddRoute("put", "PUT", "/v1/AUTH_a/c/o");
  s->AddRoute("head", "HEAD", "/v1/AUTH_a/c/o");
  s->AddFault("get", 1, standin::Fault::Drop(), 100);
  s->AddFault("put", 1, standin::Fault::Drop(), 100);
  s->AddFault("head", 1, standin::Fault::Drop(), 2);
  auto c = Connect(*s);
  EXPECT_TRUE(c->ObjectGetString(Ctx(), "c", "o").err);
  EXPECT_EQ(s->Count("get"), 4);  // Retries 3: four tries
  // A PUT gets a single try: the dropped exchange comes back as an error at once, and the count
  // below would be 4 if it were repeated like the GET.
  EXPECT_TRUE(c->ObjectPutString(Ctx(), "c", "o", "data", "text/plain"));
  EXPECT_EQ(s->Count("put"), 1);
  // A HEAD that fails twice and then works succeeds on its third try.
  EXPECT_FALSE(c->Object(Ctx(), "c", "o").err);
  EXPECT_EQ(s->Count("head"), 3);
  // A dropped exchange does not discard the token, so one sign-in serves the three operations and
  // their repeats.
  EXPECT_EQ(s->Count("auth"), 1);
}

// The connection starts with a storage URL and token of its own and so sends its first request
// without signing in. The 401 makes it sign in, take both the new token and the new storage URL,
// and send the listing again there.
TEST(SwiftRequests, RefusedPresetTokenReauthenticatesAndGoesToTheNewStorageUrl) {
  auto s = StartPlain();
  AddAuth(*s, "new");
  s->AddRoute("old", "GET", "/v1/AUTH_old/*").Handle([](standin::Call& c) { c.reply.Text(401, "expired"); });
  std::string token_seen;
  s->AddRoute("new", "GET", "/v1/AUTH_new/c").Handle([&](standin::Call& c) {
    token_seen = c.Header("X-Auth-Token");
    c.reply.Text(200, "a\nb\n");
  });
  // Used for two connections below, because the first one has replaced its stale values by the
  // time the second half begins.
  auto stale = [&](ConnectionOptions& o) {
    o.StorageUrl = s->URL() + "/v1/AUTH_old";
    o.AuthToken = "stale";
  };
  auto c = Connect(*s, stale);
  Listing<std::string> names = c->ObjectNames(Ctx(), "c");
  ASSERT_FALSE(names.err) << names.err.Message();
  EXPECT_EQ(names.items, (std::vector<std::string>{"a", "b"}));
  // One refusal, one sign-in and one repeat: the old URL is not asked again once the new one is
  // known.
  EXPECT_EQ(s->Count("old"), 1);
  EXPECT_EQ(s->Count("auth"), 1);
  EXPECT_EQ(token_seen, "tok-1");
  EXPECT_EQ(c->GetStorageUrl(), s->URL() + "/v1/AUTH_new");

  // A 401 and then exchange failures draw on the same budget: four tries in all.
  s->AddFault("new", 2, standin::Fault::Drop(), 100);
  c = Connect(*s, stale);
  EXPECT_TRUE(c->ObjectNames(Ctx(), "c").err);
  EXPECT_EQ(s->Count("old"), 2);
  // The 1 is the successful listing of the first half, which is also why the fault starts at call
  // 2. The second connection spends one of its four tries on the 401 at the old URL, which leaves
  // 3 for the new one.
  EXPECT_EQ(s->Count("new"), 1 + 3);
}

// The five requests run one after another, so the entries in seen have the order of the calls:
// open, listing, sized upload, chunked upload, container creation. The sign-in goes to /auth/v1.0,
// which the recording route does not match, and so takes up no entry.
TEST(SwiftRequests, PathEscapingSortedQueryAndBodyFraming) {
  auto s = StartPlain();
  AddAuth(*s, "x");
  struct Seen {
    std::string raw_path, raw_query, te, expect, length;
  };
  std::vector<Seen> seen;
  std::mutex mu;
  // The lock guards the vector while handlers append to it. The checks at the end read it without
  // the lock, after the calls that caused the entries have returned.
  auto record = [&](standin::Call& c) {
    std::lock_guard lk(mu);
    seen.push_back({c.req->raw_path(), c.req->raw_query(), c.Header("Transfer-Encoding"), c.Header("Expect"),
                    c.Header("Content-Length")});
    c.reply.JSON(200, jsonw::Json::array());
  };
  s->AddRoute("any", "*", "/v1/AUTH_x/*").Handle(record);
  auto c = Connect(*s);
  OpenResult o = c->ObjectOpen(Ctx(), "photos", "2019/a b?.jpg", false);
  ASSERT_FALSE(o.err) << o.err.Message();
  o.file->Close().Ignore();
  ObjectsOpts opts;
  opts.Prefix = "a b";
  ASSERT_FALSE(c->Objects(Ctx(), "photos", &opts).err);
  // Two readers with the same text, since an upload reads its source to the end. The sole
  // difference in the requests is the Content-Length header, which decides between a fixed length
  // and chunked framing.
  io::StringReader sized("hello"), chunked("hello");
  ASSERT_FALSE(c->ObjectPut(Ctx(), "c", "sized", sized, false, "", "", {{"Content-Length", "5"}}).err);
  ASSERT_FALSE(c->ObjectPut(Ctx(), "c", "chunked", chunked, false, "", "").err);
  ASSERT_FALSE(c->ContainerCreate(Ctx(), "bodiless"));
  ASSERT_EQ(seen.size(), 5u);
  // In the path a space becomes %20, a question mark becomes %3F so that it does not begin the
  // query, and the slash inside the object name stays.
  EXPECT_EQ(seen[0].raw_path, "/v1/AUTH_x/photos/2019/a%20b%3F.jpg");
  // In the query a space becomes a plus sign, unlike in the path, and the keys are in sorted
  // order.
  EXPECT_EQ(seen[1].raw_query, "format=json&prefix=a+b");
  EXPECT_EQ(seen[2].length, "5");
  EXPECT_EQ(seen[2].te, "");
  EXPECT_EQ(seen[2].expect, "100-continue");
  EXPECT_EQ(seen[3].te, "chunked");
  EXPECT_EQ(seen[3].expect, "100-continue");
  // A request without a body asks for neither chunked framing nor a 100-continue.
  EXPECT_EQ(seen[4].te, "");
  EXPECT_EQ(seen[4].expect, "");
}

// The same 404 is read in two ways: Object turns it into the fixed ErrObjectNotFound, while a bare
// storage call with no error map of its own gets a general error that carries the code and the
// status text.
TEST(SwiftRequests, StatusMapsAndResponseHeaders) {
  auto s = StartPlain();
  AddAuth(*s);
  s->AddRoute("missing", "*", "/v1/AUTH_a/c/gone").Handle([](standin::Call& c) {
    c.reply.Text(404, "<html>Not Found</html>");
    c.reply.header.Set("X-Trans-Id", "tx1");
  });
  s->AddRoute("empty", "DELETE", "/v1/AUTH_a/c/o").Handle([](standin::Call& c) { c.reply.status = 204; });
  auto c = Connect(*s);
  ObjectResult o = c->Object(Ctx(), "c", "gone");
  EXPECT_EQ(o.err, ErrObjectNotFound());
  RequestOpts p;
  p.Container = "c";
  p.ObjectName = "gone";
  p.Operation = "GET";
  CallResult r = c->storage(Ctx(), p);
  EXPECT_EQ(r.err.Message(), "HTTP Error: 404: 404 Not Found");
  EXPECT_EQ(StatusOf(r.err), 404);
  // The headers are filled in although the call failed, so a caller can still read the transaction
  // id of a refused request.
  EXPECT_EQ(r.headers.Get("X-Trans-Id"), "tx1");
  p.ObjectName = "o";
  p.Operation = "DELETE";
  // p is reused, so Container is still "c" and the request goes to /c/o. The status code can be
  // read from the response although no body is handed on.
  p.NoResponse = true;
  r = c->storage(Ctx(), p);
  EXPECT_FALSE(r.err);
  EXPECT_EQ(r.resp.status_code, 204);
}

// Headers are checked before the sign-in, which is why even the auth route counts 0. The cases are
// a length that is not a number, a value whose CR LF would begin a second header line, and a name
// with a space in it.
TEST(SwiftRequests, BadCallerHeadersSendNothing) {
  auto s = StartPlain();
  AddAuth(*s);
  // Would count a request that got through; without this route a count of 0 would prove nothing.
  s->AddRoute("any", "*", "/v1/AUTH_a/*");
  auto c = Connect(*s);
  struct Case {
    Headers h;
    const char* want;
  } cases[] = {
      {{{"Content-Length", "abc"}},
       "Invalid \"Content-Length\" header \"abc\": strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{{"X-Object-Meta-A", "1\r\nX-Injected: yes"}}, "invalid header field value for \"X-Object-Meta-A\""},
      {{{"X Bad", "1"}}, "invalid header field name \"X Bad\""},
  };
  for (const Case& k : cases) {
    EXPECT_EQ(c->ObjectUpdate(Ctx(), "c", "o", k.h).Message(), k.want);
  }
  EXPECT_EQ(s->Count("auth"), 0);
  EXPECT_EQ(s->Count("any"), 0);
}

TEST(SwiftTimers, StalledHeadersTimeOut) {
  auto s = StartPlain();
  AddAuth(*s);
  s->AddRoute("get", "GET", "/v1/AUTH_a/c");
  s->AddRoute("post", "POST", "/v1/AUTH_a/c");
  // The delay of 3 seconds is well beyond the 200 ms that the connection below allows, so the
  // headers do not come in time.
  s->AddFault("get", 1, standin::Fault::Delay(std::chrono::seconds(3)), 100);
  s->AddFault("post", 1, standin::Fault::Delay(std::chrono::seconds(3)), 100);
  // Signed in first (the token handed to the connection), so that only the stalled requests meet
  // the short limit.
  auto signed_in = Connect(*s);
  ASSERT_FALSE(signed_in->Authenticate(Ctx()));
  auto c = Connect(*s, [&](ConnectionOptions& o) {
    o.StorageUrl = signed_in->GetStorageUrl();
    o.AuthToken = signed_in->GetAuthToken();
    o.ConnectTimeout = std::chrono::milliseconds(200);
  });
  // A timeout counts as a failed exchange, so the GET is repeated up to four tries and the POST is
  // not. Both end in the fixed ErrTimeout, which compares by identity.
  EXPECT_EQ(c->ObjectNames(Ctx(), "c").err, ErrTimeout());
  EXPECT_EQ(s->Count("get"), 4);
  EXPECT_EQ(c->ContainerUpdate(Ctx(), "c", {}), ErrTimeout());
  EXPECT_EQ(s->Count("post"), 1);
}

// A server that answers every request with a fixed head and the first bytes of a body, then
// holds the connection open without sending more until it is stopped.
class StallingServer {
 public:
  // The address is zeroed, so the port is 0 and the system picks a free one, which getsockname
  // then reads back. The thread starts last, once the socket is listening and the port is known.
  explicit StallingServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(fd_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  // The order matters: stop_ is set and the listening socket shut down so that a waiting accept
  // returns and Serve ends. The connections are closed after the join, because until then Serve
  // may still add to conns_.
  ~StallingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : conns_) ::close(c);
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  // Handles one connection at a time: it reads up to the blank line that ends the request head,
  // sends the fixed answer and goes back to accept. A failing accept ends the thread.
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // Kept open on purpose: closing it would end the body early, and the client would see a
      // short body instead of a stall.
      conns_.push_back(c);
      std::string head;
      char buf[4096];
      // The head may arrive in several pieces, so the search runs over all that has been
      // collected, not over the last piece.
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      (void)!::send(c, answer_.data(), answer_.size(), MSG_NOSIGNAL);
    }
  }
  std::string answer_;
  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Written by the serving thread and read by the destructor after the join, so it needs no lock.
  std::vector<int> conns_;
};

TEST(SwiftTimers, StalledBodyReadTimesOut) {
  // Declares 10 bytes but sends 3, so the client goes on waiting for the other 7.
  StallingServer srv("HTTP/1.1 200 OK\r\nContent-Length: 10\r\nEtag: x\r\n\r\nabc");
  ConnectionOptions co;
  // With the URL and the token preset no sign-in is needed, which matters because this server
  // gives the same answer to every request.
  co.StorageUrl = srv.URL() + "/v1/AUTH_a";
  co.AuthToken = "preset";
  co.Timeout = std::chrono::milliseconds(300);
  Connection c(std::move(co));
  OpenResult o = c.ObjectOpen(Ctx(), "c", "o", true);
  ASSERT_FALSE(o.err) << o.err.Message();
  std::string buf(10, '\0');
  io::IoResult r = o.file->Read(io::AsWritableBytes(buf));
  // The bytes that did arrive are handed over without an error; the timeout belongs to the next
  // read.
  EXPECT_EQ(r.n, 3u);
  // Taken after the first read, so that the stall alone is measured. The bound of 250 ms leaves 50
  // ms below the limit of 300 ms, as the timer may have been running a little before this point.
  const Clock::time_point t0 = Clock::now();
  r = o.file->Read(io::AsWritableBytes(buf));
  EXPECT_EQ(r.err, ErrTimeout());
  EXPECT_EQ(r.n, 0u);
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(250));
  o.file->Close().Ignore();
}

// Timeout also limits the wait for the next piece of an upload. The pause of 2 seconds is ten
// times the 200 ms allowed, so the PUT is already over when the second write comes, and that write
// and Close both return its error.
TEST(SwiftTimers, StalledUploadBodyIsCutOff) {
  auto s = StartPlain();
  AddAuth(*s);
  s->AddRoute("put", "PUT", "/v1/AUTH_a/c/o");
  auto c = Connect(*s, [](ConnectionOptions& o) { o.Timeout = std::chrono::milliseconds(200); });
  std::unique_ptr<ObjectCreateFile> f = c->ObjectCreate(Ctx(), "c", "o", true, "", "");
  ASSERT_FALSE(f->Write(io::AsBytes("first part")).err);
  std::this_thread::sleep_for(std::chrono::seconds(2));  // the writer stalls
  zorvex::Error err = f->Write(io::AsBytes("second part")).err;
  EXPECT_EQ(err, ErrTimeout());
  EXPECT_EQ(f->Close(), ErrTimeout());
  EXPECT_TRUE(f->Headers().ok());  // the upload has finished (failed)
}

// Opening succeeds in each case and the verdict comes from Close. With 10 bytes of data,
// WrongLength(2) declares 12, so 2 bytes are lacking, while WrongLength(-2) declares 8 and
// delivers a body that looks complete. The MD5 alone can tell that one from the real object, so
// without the check it passes.
TEST(SwiftObjects, ShortAndMislabelledBodiesAreCaughtAtClose) {
  const std::string data = "0123456789";
  auto s = StartPlain();
  AddAuth(*s);
  s->AddRoute("get", "GET", "/v1/AUTH_a/c/o").Handle([&](standin::Call& c) {
    c.reply.Text(200, data, "application/octet-stream");
    c.reply.header.Set("Etag", Md5Hex(data));
  });
  struct Case {
    const char* name;
    std::optional<standin::Fault> fault;
    bool check_hash;
    bool corrupted;
  } cases[] = {
      {"whole", std::nullopt, true, false},
      {"cut after 3 bytes", standin::Fault::CutAfter(3), false, true},
      {"declared length beyond the body", standin::Fault::WrongLength(2), false, true},
      {"well framed but short, MD5 checked", standin::Fault::WrongLength(-2), true, true},
      {"well framed but short, unchecked", standin::Fault::WrongLength(-2), false, false},
  };
  auto c = Connect(*s);
  int call = 0;
  for (const Case& k : cases) {
    ++call;
    if (k.fault) s->AddFault("get", call, *k.fault);
    OpenResult o = c->ObjectOpen(Ctx(), "c", "o", k.check_hash);
    ASSERT_FALSE(o.err) << k.name << ": " << o.err.Message();
    // The error of the copy is dropped because the test is about what Close reports after the body
    // has been read as far as it goes.
    io::StringWriter w;
    (void)io::Copy(w, *o.file);
    zorvex::Error err = o.file->Close();
    EXPECT_EQ(err == ErrObjectCorrupted(), k.corrupted) << k.name << ": " << err.Message();
  }
}

TEST(SwiftObjects, BadCountHeaders) {
  auto s = StartPlain();
  AddAuth(*s);
  // Leaves out X-Container-Bytes-Used: an absent count is an error with an empty value in its
  // text, not a zero.
  s->AddRoute("container", "HEAD", "/v1/AUTH_a/c").Handle([](standin::Call& c) {
    c.reply.status = 204;
    c.reply.header.Set("X-Container-Object-Count", "3");
  });
  s->AddRoute("account", "HEAD", "/v1/AUTH_a").Handle([](standin::Call& c) {
    c.reply.status = 204;
    c.reply.header.Set("X-Account-Bytes-Used", "10");
    c.reply.header.Set("X-Account-Container-Count", "2");
    c.reply.header.Set("X-Account-Object-Count", "many");
  });
  auto c = Connect(*s);
  ContainerResult ct = c->Container(Ctx(), "c");
  EXPECT_THAT(ct.err.Message(), HasSubstr("Bad Header 'X-Container-Bytes-Used': '': "));
  AccountResult a = c->Account(Ctx());
  EXPECT_EQ(a.err.Message(),
            "Bad Header 'X-Account-Object-Count': 'many': strconv.ParseInt: parsing \"many\": invalid syntax");
  // The values read before the bad header are kept in the result next to the error.
  EXPECT_EQ(a.account.BytesUsed, 10);
  EXPECT_EQ(a.account.Containers, 2);
}

// A listing route over names "n00000" …, honouring limit (capped at max_page) and marker.
void AddListing(standin::Standin& s, std::string route, std::string pattern, int count, int max_page = 10000) {
  s.AddRoute(route, "GET", pattern).Handle([count, max_page](standin::Call& c) {
    // Without a limit a page holds max_page names; a larger limit is cut down to max_page without
    // any sign to the client.
    int limit = c.Query("limit").empty() ? max_page : std::stoi(c.Query("limit"));
    limit = std::min(limit, max_page);
    const std::string marker = c.Query("marker");
    std::vector<std::string> page;
    for (int i = 0; i < count && static_cast<int>(page.size()) < limit; ++i) {
      std::string name = gofmt::Sprintf("n%05d", i);
      // Comparing as text gives the order of the numbers because they are padded to five digits,
      // which holds for counts up to 100000. An empty marker lets every name pass.
      if (name > marker) page.push_back(name);
    }
    if (c.Query("format") == "json") {
      jsonw::Json a = jsonw::Json::array();
      // The same three fields serve for container and object listings, so one route function
      // covers both.
      for (const std::string& n : page) a.push_back({{"name", n}, {"count", 1}, {"bytes", 2}});
      c.reply.JSON(200, a);
    } else {
      std::string body;
      for (const std::string& n : page) body += n + "\n";
      c.reply.Text(page.empty() ? 204 : 200, body);
    }
  });
}

// A page shorter than the limit ends a listing, and a full one leads to another request with the
// last name as marker. The sizes are chosen around that rule: 1000 and 999 at the default limit,
// and 2500 to fail in the third page.
TEST(SwiftListings, PagesFollowTheMarker) {
  auto s = StartPlain();
  AddAuth(*s);
  AddListing(*s, "exact", "/v1/AUTH_a/exact", 1000);
  AddListing(*s, "short", "/v1/AUTH_a/short", 999);
  AddListing(*s, "capped", "/v1/AUTH_a/capped", 300, 100);
  AddListing(*s, "failing", "/v1/AUTH_a/failing", 2500);
  AddListing(*s, "account", "/v1/AUTH_a", 30000);
  s->AddFault("failing", 3, standin::Fault::Status(500, "boom"));
  auto c = Connect(*s);

  Listing<std::string> exact = c->ObjectNamesAll(Ctx(), "exact");
  ASSERT_FALSE(exact.err);
  EXPECT_EQ(exact.items.size(), 1000u);
  std::vector<standin::LogEntry> log = s->Log("exact");
  ASSERT_EQ(log.size(), 2u);  // a full page asks once more
  EXPECT_EQ(log[0].query, "limit=1000");
  EXPECT_EQ(log[1].query, "limit=1000&marker=n00999");

  EXPECT_EQ(c->ObjectNamesAll(Ctx(), "short").items.size(), 999u);
  EXPECT_EQ(s->Count("short"), 1);

  // A limit above the server's page size ends after the first, shorter page.
  ObjectsOpts big;
  big.Limit = 150;
  EXPECT_EQ(c->ObjectNamesAll(Ctx(), "capped", &big).items.size(), 100u);
  EXPECT_EQ(s->Count("capped"), 1);

  Listing<Object> failing = c->ObjectsAll(Ctx(), "failing");
  // Pages 1 and 2 brought 1000 objects each; they are kept and returned together with the error of
  // the third.
  EXPECT_EQ(failing.items.size(), 2000u);
  EXPECT_EQ(StatusOf(failing.err), 500);

  Result<std::vector<Container>> containers = c->ContainersAll(Ctx());
  ASSERT_TRUE(containers.ok());
  EXPECT_EQ(containers->size(), 30000u);
  EXPECT_EQ((*containers)[29999].Name, "n29999");
  EXPECT_EQ(s->Count("account"), 3 + 1);  // pages of 10000, then an empty one
  // The listing above used calls 1 to 4, so call 6 is the second page of the next one. Here the
  // error replaces the whole result, unlike the object listings, which return what they had.
  s->AddFault("account", 6, standin::Fault::Status(503));
  EXPECT_FALSE(c->ContainerNamesAll(Ctx()).ok());
}

// The callback returns an empty page and no error, so the refusal comes from the walk itself. It
// makes no request, which is why a bare Connection will do.
TEST(SwiftListings, WalkRejectsAnUnknownPage) {
  Connection c;
  EXPECT_EQ(c.ObjectsWalk(Ctx(), "c", nullptr,
                          [](const ObjectsOpts&) { return std::pair<ObjectsWalkPage, zorvex::Error>{}; })
                .Message(),
            "Unknown type returned to ObjectsWalk");
}

// The manifest header marks the object as dynamic, and its size stays at 3 while 5 is expected, so
// the wait runs to its limit. The test therefore takes about 15 seconds.
TEST(SwiftLargeObjects, WaitForALaggingDynamicObjectGivesUpAfter15Seconds) {
  auto s = StartPlain();
  AddAuth(*s);
  s->AddRoute("head", "HEAD", "/v1/AUTH_a/c/dlo").Handle([](standin::Call& c) {
    c.reply.status = 200;
    c.reply.header.Set("X-Object-Manifest", "c_segments/dlo/");
    c.reply.header.Set("Content-Length", "3");
  });
  auto c = Connect(*s);
  const Clock::time_point t0 = Clock::now();
  zorvex::Error err = withLORetry(Ctx(), 5, [&] {
    ObjectResult r = c->objectBase(Ctx(), "c", "dlo");
    return LOAttempt{r.headers, r.object.Bytes, r.err};
  });
  const auto took = Clock::now() - t0;
  EXPECT_EQ(err.Message(), "Timeout expired while waiting for object to have size == 5, got: 3");
  // The six pauses between seven requests add up to 12.6 s. The lower bound of 14 s below shows
  // that the wait goes on after the seventh instead of ending there.
  EXPECT_EQ(s->Count("head"), 7);  // pauses of 0.2, 0.4 … 6.4 s
  EXPECT_GE(took, std::chrono::seconds(14));
}

TEST(SwiftTransport, CertificatesAreChecked) {
  auto s = standin::Standin::Start({});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  AddAuth(**s);
  ConnectionOptions plain_opt;
  plain_opt.AuthUrl = (*s)->URL() + "/auth/v1.0";
  plain_opt.Retries = 1;
  Connection plain(std::move(plain_opt));
  // The default transport trusts the system's roots only.
  EXPECT_TRUE(plain.Authenticate(Ctx()));
  // The handshake fails before a request is sent, so the route is not reached, and the later
  // sign-in is still the first and gets tok-1.
  EXPECT_EQ((*s)->Count("auth"), 0);

  httpclient::Options o;
  o.ca_file = standin::TestCerts().value().ca_file;
  ConnectionOptions trusting_opt;
  trusting_opt.AuthUrl = (*s)->URL() + "/auth/v1.0";
  trusting_opt.Transport = ClientTransport(httpclient::Client::New(o).value());
  Connection trusting(std::move(trusting_opt));
  EXPECT_FALSE(trusting.Authenticate(Ctx()));
  EXPECT_EQ(trusting.GetAuthToken(), "tok-1");
}

}  // namespace
}  // namespace zorvex::backend::swift::api

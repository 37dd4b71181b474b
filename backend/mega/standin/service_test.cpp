#include "backend/mega/standin/service.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/mega/standin/crypto.h"
#include "fs/rest/rest.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/process/process.h"
#include "lib/testutil/tempdir.h"
#include "lib/testutil/wait.h"

namespace zorvex::megastandin {
namespace {

using jsonw::Json;
namespace c = crypto;

struct Answer {
  int status = 0;
  std::string body;
  http::Header header;
  Json JSON() const { return Json::parse(body, nullptr, false); }
};

// A minimal client of the wire, written from the protocol in the test: enough to log in, send
// commands and move chunks, so the service's answers can be checked one by one.
class Wire {
 public:
  explicit Wire(Service& svc) : svc_(svc) {}

  Answer Post(const std::string& url, std::string body, const std::string& hashcash = {}) {
    httpclient::Request req;
    req.method = "POST";
    req.url = url;
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_unique<io::StringReader>(std::move(body));
    if (!hashcash.empty()) req.header.Set("X-Hashcash", hashcash);
    return Send(std::move(req));
  }
  Answer Get(const std::string& url) {
    httpclient::Request req;
    req.url = url;
    return Send(std::move(req));
  }
  Answer Send(httpclient::Request req) {
    auto r = svc_.Kit().HTTPClient()->Do(Context(), std::move(req));
    if (!r.ok()) return Answer{0, r.error().Message(), {}};
    return Answer{r->status_code, rest::ReadBody(*r).value_or(""), r->header};
  }

  // One request of commands; the whole answer.
  Answer Request(const Json& cmds, const std::string& hashcash = {}) {
    std::string url = svc_.APIURL() + "cs?id=" + std::to_string(++seq_);
    if (!sid.empty()) url += "&sid=" + sid;
    return Post(url, jsonw::Marshal(cmds).value(), hashcash);
  }
  // One command; its result (or the request's single number).
  Json Cmd(const Json& cmd) {
    Answer a = Request(Json::array({cmd}));
    Json j = a.JSON();
    return j.is_array() && j.size() == 1 ? j[0] : j;
  }

  // The sign-in handshake; the error code (0 on success).
  int Login(const std::string& email, const std::string& password) {
    Json v = Cmd({{"a", "us0"}, {"user", email}});
    if (v.is_number()) return v.get<int>();
    std::string pkey, uh;
    if (v["v"] == 1) {
      pkey = c::PasswordKeyV1(password);
      uh = c::UserHashV1(pkey, email);
    } else {
      std::string d = c::DeriveV2(password, *c::UnB64(v["s"].get<std::string>()));
      pkey = d.substr(0, 16);
      uh = d.substr(16);
    }
    Json r = Cmd({{"a", "us"}, {"user", email}, {"uh", c::B64(uh)}});
    if (r.is_number()) return r.get<int>();
    master = c::EcbDecrypt(pkey, *c::UnB64(r["k"].get<std::string>()));
    std::string privk = c::EcbDecrypt(master, *c::UnB64(r["privk"].get<std::string>()));
    std::vector<BIGNUM*> mpis;
    for (int i = 0; i < 4; i++) {
      size_t bytes = ((uint8_t(privk[0]) << 8 | uint8_t(privk[1])) + 7) / 8;
      mpis.push_back(BN_bin2bn(reinterpret_cast<const unsigned char*>(privk.data() + 2), int(bytes), nullptr));
      privk = privk.substr(2 + bytes);
    }
    std::string csid = *c::UnB64(r["csid"].get<std::string>());
    BIGNUM* ct = BN_bin2bn(reinterpret_cast<const unsigned char*>(csid.data() + 2), int(csid.size() - 2), nullptr);
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *n = BN_new(), *m = BN_new();
    BN_mul(n, mpis[0], mpis[1], ctx);
    BN_mod_exp(m, ct, mpis[2], n, ctx);
    std::string plain(BN_num_bytes(m), '\0');
    BN_bn2bin(m, reinterpret_cast<unsigned char*>(plain.data()));
    for (BIGNUM* b : {ct, n, m, mpis[0], mpis[1], mpis[2], mpis[3]}) BN_free(b);
    BN_CTX_free(ctx);
    sid = c::B64(plain.substr(0, 43));
    return 0;
  }

  // A folder under parent; its handle.
  std::string Mkdir(const std::string& parent, const std::string& name) {
    const std::string key = c::Random(16);
    Json r = Cmd({{"a", "p"},
                  {"t", parent},
                  {"n", Json::array({{{"h", "xxxxxxxx"},
                                      {"t", 1},
                                      {"a", c::B64(c::EncryptAttributes(key, R"({"n":")" + name + R"("})"))},
                                      {"k", c::B64(c::EcbEncrypt(master, key))}}})}});
    return r.is_object() ? r["f"][0]["h"].get<std::string>() : std::string();
  }

  // Uploads content in the standard chunks (in the order given by order, or layout order);
  // the node's handle, or the first refusal as text.
  std::string Upload(const std::string& parent, const std::string& name, const std::string& content) {
    std::string k = c::Random(32);
    for (int i = 24; i < 32; i++) k[i] = 0;
    const std::string aes = c::FileAesKey(k);
    const std::string meta = c::MetaMac(k, content);
    std::copy(meta.begin(), meta.end(), k.begin() + 24);
    for (int i = 0; i < 16; i++) k[i] = static_cast<char>(aes[i] ^ k[16 + i]);
    const std::string enc = c::CryptFile(k, content);
    Json u = Cmd({{"a", "u"}, {"s", content.size()}});
    if (!u.is_object()) return u.dump();
    const std::string url = u["p"].get<std::string>();
    std::string handle;
    auto layout = c::ChunkLayout(static_cast<int64_t>(content.size()));
    if (layout.empty()) layout.push_back({0, 0});
    for (auto [off, size] : layout) {
      Answer a = Post(url + "/" + std::to_string(off), enc.substr(off, size));
      if (a.status != 200) return "status " + std::to_string(a.status);
      if (!a.body.empty() && a.body.size() < 27 && a.body[0] == '-') return a.body;
      if (!a.body.empty()) handle = c::B64(a.body);
    }
    Json r = Cmd({{"a", "p"},
                  {"t", parent},
                  {"n", Json::array({{{"h", handle},
                                      {"t", 0},
                                      {"a", c::B64(c::EncryptAttributes(aes, R"({"n":")" + name + R"("})"))},
                                      {"k", c::B64(c::EcbEncrypt(master, k))}}})}});
    keys[r.is_object() ? r["f"][0]["h"].get<std::string>() : ""] = k;
    return r.is_object() ? r["f"][0]["h"].get<std::string>() : r.dump();
  }

  std::string sid, master;
  std::map<std::string, std::string> keys;  // file handle → file key, of files uploaded here

 private:
  Service& svc_;
  int seq_ = 0;
};

const char* kUser = "Someone@Example.com";
const char* kPass = "pässwörd longer than sixteen bytes";

class MegaService : public ::testing::Test {
 protected:
  void SetUp() override {
    ServiceOptions o;
    o.try_again_every = 0;
    o.session_life = 0;
    o.rsa_bits = 1024;
    auto s = Service::Start(o);
    ASSERT_TRUE(s.ok()) << s.error().Message();
    svc_ = std::move(*s);
    ASSERT_FALSE(svc_->AddAccount(kUser, kPass, 2));
    ASSERT_FALSE(svc_->AddAccount("old@example.com", kPass, 1));
  }
  std::unique_ptr<Service> svc_;
};

// Both account versions sign in with the right password and only with it; the session then sees
// the account's tree, makes folders and moves a file up and down whole.
TEST_F(MegaService, SignInTreeAndTransfers) {
  for (const char* user : {"someone@example.com", "old@example.com"}) {
    Wire bad(*svc_);
    EXPECT_EQ(bad.Login(user, "wrong"), -9) << user;
    EXPECT_TRUE(bad.sid.empty());
    Wire w(*svc_);
    ASSERT_EQ(w.Login(user, kPass), 0) << user;
    Json f = w.Cmd({{"a", "f"}, {"c", 1}});
    ASSERT_TRUE(f.is_object()) << f.dump();
    ASSERT_EQ(f["f"].size(), 3u);
    EXPECT_EQ(f["f"][0]["t"], 2);
    EXPECT_TRUE(f["sn"].is_string());
    const std::string root = f["f"][0]["h"].get<std::string>();
    EXPECT_EQ(root, svc_->RootHandle(user));

    const std::string dir = w.Mkdir(root, "dir");
    ASSERT_EQ(dir.size(), 8u);
    // A size over a few chunks, not on a chunk boundary.
    std::string content(3 * (128 << 10) + 1000, '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 7 + i / 1000);
    const std::string file = w.Upload(dir, "file.bin", content);
    ASSERT_EQ(file.size(), 8u) << file;
    auto stored = svc_->FileContent(user, file);
    ASSERT_TRUE(stored.ok()) << stored.error().Message();
    EXPECT_EQ(*stored, content);
    auto named = svc_->FindNode(user, "file.bin");
    ASSERT_TRUE(named.ok());
    EXPECT_EQ(named->parent, dir);
    EXPECT_EQ(named->size, static_cast<int64_t>(content.size()));

    Json g = w.Cmd({{"a", "g"}, {"g", 1}, {"n", file}});
    ASSERT_TRUE(g.is_object()) << g.dump();
    EXPECT_EQ(g["s"], content.size());
    Answer part = w.Get(g["g"].get<std::string>() + "/131072-131199");
    EXPECT_EQ(part.status, 200);
    EXPECT_EQ(part.body, c::CryptFile(w.keys[file], content).substr(131072, 128));
    Answer whole = w.Get(g["g"].get<std::string>());
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.body, c::CryptFile(w.keys[file], content));
    EXPECT_EQ(w.Get(g["g"].get<std::string>() + "/" + std::to_string(content.size()) + "-").status, 416);

    // The empty file takes one empty chunk.
    const std::string empty = w.Upload(root, "empty", "");
    ASSERT_EQ(empty.size(), 8u) << empty;
    EXPECT_EQ(svc_->FileContent(user, empty).value_or("x"), "");
  }
}

// A corrupted stored byte fails the integrity check of the test side.
TEST_F(MegaService, CorruptedByteFailsTheIntegrityCheck) {
  auto h = svc_->MakeNode(kUser, svc_->RootHandle(kUser), "f", false, std::string(200000, 'x'));
  ASSERT_TRUE(h.ok());
  ASSERT_TRUE(svc_->FileContent(kUser, *h).ok());
  ASSERT_FALSE(svc_->CorruptByte(*h, 150000));
  auto r = svc_->FileContent(kUser, *h);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Message().find("integrity check failed"), std::string::npos);
}

// Chunks start and end on the layout's boundaries and come once; the completion handle names one
// upload once and only for its own account.
TEST_F(MegaService, UploadRefusesChunksOffTheLayout) {
  Wire w(*svc_);
  ASSERT_EQ(w.Login(kUser, kPass), 0);
  const int64_t size = (128 << 10) + (256 << 10) + 10;
  Json u = w.Cmd({{"a", "u"}, {"s", size}});
  const std::string url = u["p"].get<std::string>();
  const struct {
    int64_t offset, length;
    std::string want;
  } cases[] = {
      {1, 128 << 10, "-7"},                  // off a boundary
      {0, 1000, "-7"},                       // ends inside a chunk
      {0, size + 1, "-7"},                   // past the end
      {128 << 10, 256 << 10, ""},            // the second chunk first: fine
      {128 << 10, 256 << 10, "-7"},          // again
      {0, (128 << 10) + (256 << 10), "-7"},  // overlaps the received one
      {0, 128 << 10, ""},
  };
  for (const auto& tc : cases) {
    Answer a = w.Post(url + "/" + std::to_string(tc.offset), std::string(tc.length, 'e'));
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, tc.want) << tc.offset << "+" << tc.length;
  }
  Answer last = w.Post(url + "/" + std::to_string(size - 10), std::string(10, 'e'));
  ASSERT_EQ(last.body.size(), 27u) << last.body;
  const std::string done = c::B64(last.body);
  EXPECT_EQ(w.Post(url + "/0", std::string(128 << 10, 'e')).body, "-8");  // finished: gone
  EXPECT_EQ(w.Post(svc_->Kit().URL() + "/ul/nothing/0", "").body, "-8");

  // Another account cannot use the handle; a second use of it fails.
  Wire other(*svc_);
  ASSERT_EQ(other.Login("old@example.com", kPass), 0);
  const std::string key = c::B64(c::EcbEncrypt(other.master, c::Random(32)));
  const std::string attr = c::B64(c::Random(16));
  Json put = {{"a", "p"}, {"t", svc_->RootHandle("old@example.com")},
              {"n", Json::array({{{"h", done}, {"t", 0}, {"a", attr}, {"k", key}}})}};
  EXPECT_EQ(other.Cmd(put), -9);
  put["t"] = svc_->RootHandle(kUser);
  EXPECT_EQ(w.Cmd(put)["f"].size(), 1u);
  EXPECT_EQ(w.Cmd(put), -9);
}

// Commands the service does not know, or without their fields, get -2; a command needing a
// session gets -15 without one, as does a request with a session the service does not know.
TEST_F(MegaService, UnknownCommandsAndBadFields) {
  Wire w(*svc_);
  ASSERT_EQ(w.Login(kUser, kPass), 0);
  const std::string root = svc_->RootHandle(kUser);
  Answer batch = w.Request(Json::array({{{"a", "nosuch"}},
                                        {{"a", "uq"}, {"strg", 1}, {"unknown_field", 1}},
                                        {{"a", "p"}, {"t", root}},
                                        {{"a", "m"}, {"n", root}, {"t", svc_->TrashHandle(kUser)}},
                                        {{"a", "d"}, {"n", "AAAAAAAA"}},
                                        "not an object"}));
  Json j = batch.JSON();
  ASSERT_TRUE(j.is_array()) << batch.body;
  ASSERT_EQ(j.size(), 6u);
  EXPECT_EQ(j[0], -2);
  EXPECT_TRUE(j[1].is_object() && j[1].contains("mstrg")) << j[1];
  EXPECT_EQ(j[2], -2);
  EXPECT_EQ(j[3], -11);  // top nodes stay
  EXPECT_EQ(j[4], -9);
  EXPECT_EQ(j[5], -2);
  EXPECT_EQ(svc_->CommandCount("nosuch"), 1);
  // The session ID rides in the query; the request log never shows it.
  for (const auto& e : svc_->Kit().Log("cs")) EXPECT_EQ(e.query.find(w.sid), std::string::npos) << e.query;
  EXPECT_EQ(w.Post(svc_->APIURL() + "cs?id=1&sid=" + w.sid, "{not json").body, "-2");

  Wire anon(*svc_);
  EXPECT_EQ(anon.Cmd({{"a", "f"}, {"c", 1}}), -15);
  anon.sid = "bogus";
  EXPECT_EQ(anon.Request(Json::array({{{"a", "us0"}, {"user", kUser}}})).body, "-15");
}

// The service's own schedule: every n-th request is answered -3 and changes nothing; a session
// ends after its life with -15 and stays gone.
TEST_F(MegaService, TryAgainAndExpiryOnTheServiceSchedule) {
  Wire w(*svc_);
  ASSERT_EQ(w.Login(kUser, kPass), 0);
  const std::string root = svc_->RootHandle(kUser);
  svc_->SetTryAgainEvery(3);
  std::vector<Json> got;
  for (int i = 0; i < 6; i++) got.push_back(w.Cmd({{"a", "p"}, {"t", root}, {"n", "bad"}}));
  EXPECT_EQ(got, (std::vector<Json>{-2, -2, -3, -2, -2, -3}));
  EXPECT_EQ(svc_->TryAgainsGiven(), 2);
  // A -3 changes nothing: of three folders asked for, two are made.
  for (int i = 0; i < 3; i++) w.Mkdir(root, "d" + std::to_string(i));
  int dirs = 0;
  auto nodes = svc_->Nodes(kUser);
  ASSERT_TRUE(nodes.ok());
  for (const auto& n : *nodes) dirs += n.type == 1;
  EXPECT_EQ(dirs, 2);
  svc_->SetTryAgainEvery(0);

  svc_->SetSessionLife(2);
  Wire s(*svc_);
  ASSERT_EQ(s.Login(kUser, kPass), 0);
  EXPECT_TRUE(s.Cmd({{"a", "uq"}}).is_object());
  EXPECT_TRUE(s.Cmd({{"a", "uq"}}).is_object());
  EXPECT_EQ(s.Cmd({{"a", "uq"}}), -15);
  EXPECT_EQ(s.Cmd({{"a", "uq"}}), -15);
  EXPECT_EQ(svc_->ExpiriesGiven(), 1);
  s.sid.clear();  // a client drops the dead session and signs in again
  ASSERT_EQ(s.Login(kUser, kPass), 0);
  EXPECT_TRUE(s.Cmd({{"a", "uq"}}).is_object());
}

// With proof of work required, a request is answered 402 with a challenge; a wrong or reused
// answer gets 402 again, a good one passes.
TEST_F(MegaService, ProofOfWorkChallenge) {
  svc_->RequireProofOfWork(1, 255);
  Wire w(*svc_);
  const Json cmds = Json::array({{{"a", "us0"}, {"user", kUser}}});
  Answer first = w.Request(cmds);
  ASSERT_EQ(first.status, 402);
  const std::string challenge = first.header.Get("X-Hashcash");
  std::vector<std::string> parts;
  for (size_t i = 0, j; (j = challenge.find(':', i)), true; i = j + 1) {
    parts.push_back(challenge.substr(i, j == std::string::npos ? j : j - i));
    if (j == std::string::npos) break;
  }
  ASSERT_EQ(parts.size(), 4u) << challenge;
  EXPECT_EQ(parts[0], "1");
  EXPECT_EQ(parts[1], "255");
  const std::string token = *c::UnB64(parts[3]);
  ASSERT_EQ(token.size(), 48u);
  std::string body;
  for (int i = 0; i < 262144; i++) body += token;
  auto good = [&](uint32_t p) {
    std::string pre{char(p >> 24), char(p >> 16), char(p >> 8), char(p)};
    std::string h = c::Sha256(pre + body);
    uint32_t v = uint32_t(uint8_t(h[0])) << 24 | uint8_t(h[1]) << 16 | uint8_t(h[2]) << 8 | uint8_t(h[3]);
    return v <= (127u << 24);
  };
  uint32_t right = 0, wrong = 0;
  while (!good(right)) right++;
  while (good(wrong)) wrong++;
  auto answer = [&](uint32_t p) {
    return "1:" + parts[3] + ":" + c::B64(std::string{char(p >> 24), char(p >> 16), char(p >> 8), char(p)});
  };
  Answer refused = w.Request(cmds, answer(wrong));
  EXPECT_EQ(refused.status, 402);
  EXPECT_NE(refused.header.Get("X-Hashcash"), challenge);
  // The first token was spent by the wrong answer; a good answer to the new one passes.
  const std::string again = refused.header.Get("X-Hashcash");
  EXPECT_EQ(w.Request(cmds, answer(right)).status, 402);  // an answer to the spent token
  const std::string token2 = *c::UnB64(again.substr(again.rfind(':') + 1));
  body.clear();
  for (int i = 0; i < 262144; i++) body += token2;
  parts[3] = again.substr(again.rfind(':') + 1);
  right = 0;
  while (!good(right)) right++;
  // The refused request above issued one more challenge; any outstanding token may be answered.
  Answer ok = w.Request(cmds, answer(right));
  EXPECT_EQ(ok.status, 200);
  EXPECT_TRUE(ok.JSON().is_array()) << ok.body;
  EXPECT_EQ(w.Request(cmds).status, 200);  // only one request was asked to pay
}

// Changes become events for every poller of the account; an empty poll gets a wait URL that
// answers once there is news.
TEST_F(MegaService, EventStream) {
  Wire w(*svc_);
  ASSERT_EQ(w.Login(kUser, kPass), 0);
  Json f = w.Cmd({{"a", "f"}, {"c", 1}});
  const std::string sn = f["sn"].get<std::string>();
  Answer empty = w.Post(svc_->APIURL() + "sc?sn=" + sn + "&sid=" + w.sid, "");
  Json e = empty.JSON();
  ASSERT_TRUE(e.contains("w")) << empty.body;
  // Another client of the account makes a folder; the waiter wakes, the poll gets it.
  std::thread maker([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(svc_->MakeNode(kUser, svc_->RootHandle(kUser), "from elsewhere", true).ok());
  });
  Answer woke = w.Post(e["w"].get<std::string>(), "");
  maker.join();
  EXPECT_EQ(woke.status, 200);
  Json ev = w.Post(svc_->APIURL() + "sc?sn=" + sn + "&sid=" + w.sid, "").JSON();
  ASSERT_TRUE(ev.contains("a")) << ev;
  ASSERT_EQ(ev["a"].size(), 1u);
  EXPECT_EQ(ev["a"][0]["a"], "t");
  const std::string h = ev["a"][0]["t"]["f"][0]["h"].get<std::string>();
  EXPECT_EQ(svc_->FindNode(kUser, "from elsewhere")->handle, h);
  EXPECT_NE(ev["sn"], sn);

  // A move is a removal and an addition; a rename an update; a removal one event.
  const std::string next = ev["sn"].get<std::string>();
  EXPECT_EQ(w.Cmd({{"a", "m"}, {"n", h}, {"t", svc_->TrashHandle(kUser)}}), 0);
  EXPECT_EQ(w.Cmd({{"a", "a"}, {"n", h}, {"at", c::B64(c::Random(32))}}), 0);
  EXPECT_EQ(w.Cmd({{"a", "d"}, {"n", h}}), 0);
  Json more = w.Post(svc_->APIURL() + "sc?sn=" + next + "&sid=" + w.sid, "").JSON();
  std::vector<std::string> kinds;
  for (const auto& x : more["a"]) kinds.push_back(x["a"].get<std::string>());
  EXPECT_EQ(kinds, (std::vector<std::string>{"d", "t", "u", "d"}));
  EXPECT_EQ(w.Post(svc_->APIURL() + "sc?sn=garbage&sid=" + w.sid, "").body, "-2");
}

// ---- Against an independent client ----

std::string NpmDir() {
  const char* dir = std::getenv("ZORVEX_NPM_DIR");
  if (dir && *dir) return dir;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/zorvex-npm";
}

std::string FindNode() {
  for (const char* p : {"/usr/bin/node", "/usr/local/bin/node", "/usr/bin/nodejs"})
    if (std::filesystem::exists(p)) return p;
  return {};
}

// megajs signs in to accounts of both versions (the second through a proof-of-work challenge),
// lists, makes a folder, uploads, downloads and verifies, moves, renames, deletes, links, asks
// the quota and sees a node another client made. What it uploaded is checked here whole.
TEST(MegaServiceMegajs, IndependentClientDrivesEveryOperation) {
  const std::string node = FindNode();
  if (node.empty()) GTEST_SKIP() << "node is not installed (scripts/deps.sh --test installs it)";
  const std::string modules = NpmDir() + "/node_modules";
  if (!std::filesystem::exists(modules + "/megajs/package.json"))
    GTEST_SKIP() << "megajs is not installed in " << modules << " (scripts/deps.sh --test installs it)";
  ServiceOptions o;
  o.try_again_every = 29;  // megajs waits 2 s before it retries a -3: a low rate keeps the run short
  o.session_life = 0;
  auto s = Service::Start(o);
  ASSERT_TRUE(s.ok()) << s.error().Message();
  Service& svc = **s;
  ASSERT_FALSE(svc.AddAccount("v2@example.com", "second version ✓", 2));
  ASSERT_FALSE(svc.AddAccount("v1@example.com", "first version", 1));
  svc.RequireProofOfWork(1, 255);

  const std::string script = ZORVEX_MEGAJS_SCRIPT;
  testutil::TempDir tmp("megajs");
  const std::string out_file = tmp.path() + "/made";
  std::vector<std::string> env;
  // The variables set here replace any the test inherited (the first of two same names wins).
  for (char** e = environ; *e; e++) {
    const std::string_view v(*e);
    if (!v.starts_with("NODE_EXTRA_CA_CERTS=") && !v.starts_with("NODE_PATH=") && !v.starts_with("MEGA_"))
      env.emplace_back(v);
  }
  env.push_back("NODE_PATH=" + modules);
  env.push_back("NODE_EXTRA_CA_CERTS=" + svc.CAFile());
  env.push_back("MEGA_API=" + svc.APIURL());
  env.push_back("MEGA_STATE=" + out_file);
  process::Options po;
  po.argv = {node, script};
  po.env = env;

  // The script announces, through MEGA_STATE, when it waits for a node made elsewhere.
  std::atomic<bool> ended{false};
  std::thread other([&] {
    if (!testutil::WaitFor([&] { return ended || std::filesystem::exists(out_file); }, std::chrono::seconds(240)) ||
        ended)
      return;
    std::ifstream in(out_file);
    std::string parent;
    std::getline(in, parent);
    (void)svc.MakeNode("v2@example.com", parent, "made elsewhere.txt", false, "from another client");
  });
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::minutes(5));
  auto r = process::Run(ctx, po);
  ended = true;
  cancel();
  other.join();
  ASSERT_TRUE(r.ok()) << r.error().Message();
  EXPECT_EQ(r->status, 0) << "stdout:\n" << r->out << "\nstderr:\n" << r->err;
  EXPECT_NE(r->out.find("megajs: all operations passed"), std::string::npos) << r->out << r->err;

  // What megajs left behind, seen by the owner: the renamed upload is whole (its MAC matches).
  auto up = svc.FindNode("v2@example.com", "renamed ünïcode.bin");
  ASSERT_TRUE(up.ok()) << r->out;
  auto content = svc.FileContent("v2@example.com", up->handle);
  ASSERT_TRUE(content.ok()) << content.error().Message();
  EXPECT_EQ(content->size(), 300000u);
  EXPECT_EQ((*content)[299999], static_cast<char>(299999 % 251));
  EXPECT_FALSE(svc.FindNode("v2@example.com", "deleted.txt").ok());
  auto boundary = svc.FindNode("v2@example.com", "boundary.bin");
  ASSERT_TRUE(boundary.ok());
  // megajs 1.3.10 folds the MAC of one more, empty chunk into the integrity code of a file that
  // ends on a chunk boundary; the layout has no such chunk, so the check here refuses it. Files
  // of those sizes do not cross-check between megajs and a client that follows the layout.
  auto bc = svc.FileContent("v2@example.com", boundary->handle);
  ASSERT_FALSE(bc.ok());
  EXPECT_NE(bc.error().Message().find("integrity check failed"), std::string::npos);
  EXPECT_EQ(svc.CommandCount("us"), 4);  // both accounts, the wrong password, the second session
  EXPECT_GE(svc.Kit().Count("sc"), 1);
  // The run sends some forty command requests: megajs rode out the service's own -3 at least once.
  EXPECT_GE(svc.TryAgainsGiven(), 1);
}

}  // namespace
}  // namespace zorvex::megastandin

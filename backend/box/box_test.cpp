#include "backend/box/box.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>
#include <functional>
#include <atomic>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "backend/box/api/api.h"
#include "backend/box/box_internal.h"
#include "backend/box/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/synctest/synctest.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "lib/pacer/calculators.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::box {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const std::string kBS = "\xEF\xBC\xBC";  // U+FF3C

httpclient::Response response(int status, std::vector<std::string> www_authenticate = {}) {
  httpclient::Response r;
  r.status_code = status;
  for (auto& v : www_authenticate) r.header.Add("Www-Authenticate", v);
  return r;
}

// Every line logged while it lives, with its level, at DEBUG; on_line (when set) sees each line as
// it is logged.
class LogCapture {
 public:
  explicit LogCapture(std::function<void(const std::string&)> on_line = nullptr) : on_line_(std::move(on_line)) {
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    prev_ = fs::SetLogPrint([this](fs::LogLevel level, std::string_view text) {
      const std::string line = level.String() + ": " + std::string(text);
      {
        std::lock_guard<std::mutex> l(mu_);
        lines_.push_back(line);
      }
      if (on_line_) on_line_(line);
    });
  }
  ~LogCapture() {
    fs::SetLogPrint(prev_);
    fs::EditConfig()->LogLevel = fs::LogLevelNotice;
  }
  // The lines holding text.
  std::vector<std::string> Find(const std::string& text) {
    std::lock_guard<std::mutex> l(mu_);
    std::vector<std::string> out;
    for (const auto& line : lines_) {
      if (line.find(text) != std::string::npos) out.push_back(line);
    }
    return out;
  }

 private:
  std::function<void(const std::string&)> on_line_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  fs::LogPrintFunc prev_;
};

// ---- records and rules ----

TEST(BoxRecords, TimesOnTheWire) {
  // Whole seconds in the instant's own zone; UTC ends in Z.
  const Time t = Time::Unix(1574327472, 999000000).In(3600);  // 10:11:12.999 +01:00
  EXPECT_EQ(api::FormatTime(t), "2019-11-21T10:11:12+01:00");
  EXPECT_EQ(api::FormatTime(t.UTC()), "2019-11-21T09:11:12Z");
  EXPECT_EQ(api::FormatTime(t.In(-(8 * 3600 + 30 * 60))), "2019-11-21T00:41:12-08:30");
  for (const char* good : {"2019-11-21T10:11:12+01:00", "2019-11-21T09:11:12Z"}) {
    std::optional<Time> p = api::ParseTime(good);
    ASSERT_TRUE(p) << good;
    EXPECT_EQ(p->UnixSec(), 1574327472) << good;
    EXPECT_EQ(api::FormatTime(*p), good);
  }
  for (const char* bad : {"2019-11-21T10:11:12.5+01:00", "2019-11-21T10:11:12", "2019-11-21 10:11:12Z",
                          "2019-02-30T10:11:12Z", "2019-11-21T10:11:12+0100", "2019-11-21T10:11:12z", ""}) {
    EXPECT_FALSE(api::ParseTime(bad)) << bad;
  }
}

TEST(BoxRecords, ItemsDecodeAsTheServiceSendsThem) {
  auto decode = [](const char* text, api::FolderItems& out) -> std::string {
    try {
      jsonw::Json::parse(text).get_to(out);
      return "";
    } catch (const std::exception& e) {
      return e.what();
    }
  };
  api::FolderItems page;
  ASSERT_EQ(decode(R"({"total_count":1,"entries":[{"type":"file","id":"7","name":"a","size":1500.7,
                      "modified_at":"2019-11-21T02:11:12-08:00","unknown":{"x":1},"shared_link":null}],
                      "offset":0,"limit":1000,"order":[{"by":"type","direction":"ASC"}]})",
                   page),
            "");
  ASSERT_EQ(page.Entries.size(), 1u);
  EXPECT_EQ(page.Entries[0].Bytes(), 1500);
  // No content_modified_at: the time falls back to modified_at.
  EXPECT_EQ(page.Entries[0].ModTime().UnixSec(), 1574331072);
  EXPECT_EQ(page.Orders[0].By, "type");
  // A null or malformed time fails the whole answer.
  EXPECT_THAT(decode(R"({"entries":[{"type":"file","content_modified_at":null}]})", page), HasSubstr("parsing time"));
  EXPECT_THAT(decode(R"({"entries":[{"type":"file","created_at":"2019-11-21T10:11:12.999Z"}]})", page),
              HasSubstr("parsing time"));
}

// Listing pages are decoded without a document tree: the same records, and a failure wherever
// the tree's decoding fails.
TEST(BoxRecords, ListingDecoderAgreesWithTheTree) {
  const char* const texts[] = {
      R"({"total_count":3,"entries":[{"type":"file","id":"7","name":"a","size":1500.7,"sha1":"ab",)"
      R"("modified_at":"2019-11-21T02:11:12-08:00","content_modified_at":"2019-11-21T10:11:12Z",)"
      R"("item_status":"active","shared_link":{"url":"u","access":"open","x":[1,{"y":2}]},)"
      R"("parent":{"type":"folder","id":"0"},"path_collection":{"entries":[{"id":"1"}]}},)"
      R"({"type":"folder","id":"8","name":"b","shared_link":null,"etag":null,"size":null}],)"
      R"("offset":1000,"limit":1000,"order":[{"by":"type","direction":"ASC","extra":true}],"more":[1,2]})",
      R"({"entries":null,"total_count":0})",
      R"({})",
      R"({"entries":[{"type":"file","content_modified_at":null}]})",
      R"({"entries":[{"type":"file","created_at":"2019-11-21T10:11:12.5Z"}]})",
      R"({"entries":[{"type":"file","modified_at":5}]})",
      R"({"entries":[{"type":"file","size":"5"}]})",
      R"({"entries":[{"type":5}]})",
      R"({"entries":[{"shared_link":"x"}]})",
      R"({"entries":[null]})",
      R"({"entries":{}})",
      R"({"total_count":"5"})",
      R"([])",
      R"({"entries":[{"type":"file"})",
  };
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    api::FolderItems tree;
    bool tree_ok = true;
    try {
      jsonw::Json::parse(text).get_to(tree);
    } catch (const std::exception&) {
      tree_ok = false;
    }
    api::FolderItems sax;
    Error err = api::DecodeFolderItems(text, sax);
    ASSERT_EQ(!err, tree_ok) << err.Message();
    if (!tree_ok) continue;
    EXPECT_EQ(sax.TotalCount, tree.TotalCount);
    EXPECT_EQ(sax.Offset, tree.Offset);
    EXPECT_EQ(sax.Limit, tree.Limit);
    ASSERT_EQ(sax.Orders.size(), tree.Orders.size());
    for (size_t i = 0; i < sax.Orders.size(); i++) EXPECT_EQ(sax.Orders[i].Direction, tree.Orders[i].Direction);
    ASSERT_EQ(sax.Entries.size(), tree.Entries.size());
    for (size_t i = 0; i < sax.Entries.size(); i++) {
      const api::Item &a = sax.Entries[i], &b = tree.Entries[i];
      EXPECT_EQ(std::tie(a.Type, a.ID, a.Name, a.SHA1, a.ItemStatus, a.Etag, a.Link.URL, a.Link.Access),
                std::tie(b.Type, b.ID, b.Name, b.SHA1, b.ItemStatus, b.Etag, b.Link.URL, b.Link.Access));
      EXPECT_EQ(a.Size, b.Size);
      EXPECT_EQ(a.ModifiedAt, b.ModifiedAt);
      EXPECT_EQ(a.ContentModifiedAt, b.ContentModifiedAt);
      EXPECT_EQ(a.ContentModifiedAt.Offset(), b.ContentModifiedAt.Offset());
    }
  }
}

TEST(BoxRecords, RequestBodiesAndErrorTexts) {
  const Time t = Time::Unix(1574327472).In(3600);
  EXPECT_EQ(jsonw::Marshal(api::ToJSON(api::UploadSessionRequest{.FileSize = 5})).value(), R"({"file_size":5})");
  EXPECT_EQ(jsonw::Marshal(api::ToJSON(api::UploadSessionRequest{"12", 5, "n"})).value(),
            R"({"folder_id":"12","file_size":5,"file_name":"n"})");
  EXPECT_EQ(jsonw::Marshal(api::ToJSON(api::CreateSharedLink{})).value(), R"({"shared_link":{}})");
  EXPECT_EQ(jsonw::Marshal(api::ToJSON(api::UploadFile{"n", {"3"}, t, t})).value(),
            R"({"name":"n","parent":{"id":"3"},"content_created_at":"2019-11-21T10:11:12+01:00",)"
            R"("content_modified_at":"2019-11-21T10:11:12+01:00"})");
  EXPECT_EQ(jsonw::Marshal(api::ToJSON(api::CommitUpload{{{"A1", 0, 4, "ab"}}, {t, t}})).value(),
            R"({"parts":[{"part_id":"A1","offset":0,"size":4,"sha1":"ab"}],"attributes":{)"
            R"("content_created_at":"2019-11-21T10:11:12+01:00","content_modified_at":"2019-11-21T10:11:12+01:00"}})");

  api::Error e;
  e.Code = "not_found";
  e.Status = 404;
  EXPECT_EQ(e.Message(), R"(Error "not_found" (404))");
  e.Message_ = "Not Found";
  e.ContextInfo = "{}";
  EXPECT_EQ(e.Message(), R"(Error "not_found" (404): Not Found ([123 125]))");
  // A body that is not JSON: the status line is the code.
  httpclient::Response r = response(404);
  r.status = "404 Not Found";
  r.body = std::make_unique<io::StringReader>("<html>gone</html>");
  EXPECT_EQ(internal::errorHandler(r).Message(), R"(Error "404 Not Found" (404))");
  r.body = std::make_unique<io::StringReader>(R"({"type":"error","status":409,"code":"item_name_in_use","message":"taken"})");
  EXPECT_EQ(internal::errorHandler(r).Message(), R"(Error "item_name_in_use" (409): taken)");
  // A rate limit's Retry-After (above the pacer's cap of 2 s) becomes the next sleep; one that is
  // not whole seconds is left to the pacer.
  for (auto [ra, want] : {std::pair{"4", std::optional<Nanoseconds>(std::chrono::seconds(4))},
                          std::pair{"", std::optional<Nanoseconds>()}, std::pair{"soon", std::optional<Nanoseconds>()}}) {
    httpclient::Response limited = response(429);
    limited.status = "429 Too Many Requests";
    if (*ra) limited.header.Set("Retry-After", ra);
    limited.body = std::make_unique<io::StringReader>(R"({"type":"error","status":429,"code":"rate_limit_exceeded"})");
    Error err = internal::errorHandler(limited);
    EXPECT_EQ(pacer::IsRetryAfter(err), want) << ra;
    EXPECT_EQ(err.Message(), R"(Error "rate_limit_exceeded" (429))") << ra;
  }
}

TEST(BoxRules, RetryDecision) {
  const Error plain = errors::New("HTTP error");
  struct Case {
    const char* what;
    int status;  // 0: no response
    std::vector<std::string> www;
    Error err;
    bool retry;
  };
  const Case cases[] = {
      {"401 with one expired_token", 401, {R"(Bearer error="expired_token")"}, plain, true},
      {"401 with two values, one expired_token", 401, {R"(Bearer error="expired_token")", "Basic"}, plain, false},
      {"401 without expired_token", 401, {R"(Bearer error="invalid_token")"}, plain, false},
      {"429", 429, {}, plain, true},
      {"500", 500, {}, plain, true},
      {"501", 501, {}, plain, false},
      {"502", 502, {}, plain, true},
      {"503", 503, {}, plain, true},
      {"504", 504, {}, plain, true},
      {"509", 509, {}, plain, true},
      {"409", 409, {}, plain, false},
      {"a reset connection", 0, {}, errors::WithCause("read", errors::Errno(ECONNRESET)), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    httpclient::Response r = response(c.status, c.www);
    EXPECT_EQ(internal::shouldRetry(c.status ? &r : nullptr, c.err), c.retry);
  }
}

TEST(BoxRules, NamesDigestsAndSessionShapes) {
  EXPECT_EQ(internal::replaceReservedChars("a\\\\b"), "a" + kBS + kBS + "b");
  EXPECT_EQ(internal::restoreReservedChars("a" + kBS + "b"), "a\\b");
  EXPECT_EQ(internal::replaceReservedChars("*:?<>|\"/"), "*:?<>|\"/");
  // SHA-1 of "abc" in Base64, the closing "=" kept.
  const std::string abc = "abc";
  EXPECT_EQ(internal::sha1Digest(std::as_bytes(std::span(abc.data(), abc.size()))), "sha=qZk+NkcGgWq6PiVxeFDCbJzQ2J0=");
  struct Case {
    int64_t parts, part_size, size;
    bool fits;
  };
  for (const Case& c : std::initializer_list<Case>{{4, 10, 31, true},
                                                   {4, 10, 40, true},
                                                   {1, 10, 1, true},
                                                   {4, 10, 30, false},  // the last part would be empty
                                                   {3, 10, 31, false},  // a byte left over
                                                   {0, 10, 31, false},
                                                   {4, 0, 31, false}}) {
    EXPECT_EQ(!internal::checkSessionFits(c.parts, c.part_size, c.size), c.fits)
        << c.parts << " x " << c.part_size << " for " << c.size;
  }
  EXPECT_EQ(internal::checkSessionFits(3, 10, 31).Message(),
            "upload session of 3 parts of 10 bytes does not fit a file of 31 bytes");
}

// Without a built-in client the help says the two are required, not to leave them blank.
TEST(BoxRules, Registration) {
  ASSERT_TRUE(internal::OAuthConfig().ClientID.empty());
  fs::RegInfo* info = Register();
  ASSERT_EQ(info->Name, "box");
  EXPECT_EQ(info->Description, "Box");
  ASSERT_EQ(info->Options.size(), 4u);
  for (const fs::Option& o : info->Options) {
    SCOPED_TRACE(o.Name);
    EXPECT_EQ(o.IsSecret, o.Name == "client_secret");
    if (o.Name.starts_with("client_")) {
      EXPECT_THAT(o.Help, HasSubstr("Required"));
      EXPECT_THAT(o.Help, Not(HasSubstr("Leave blank normally")));
    } else {
      EXPECT_TRUE(o.Advanced);
    }
  }
  EXPECT_EQ(info->Options[2].String(), "50M");
  EXPECT_EQ(info->Options[3].String(), "100");
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "box"}});
  EXPECT_EXIT(Config(Context(), "bx", m), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
}

// ---- against the stand-in ----

// size bytes of a pattern, without holding them; stops early (a clean end of stream) after
// stop_after bytes when that is set.
class PatternReader final : public io::Reader {
 public:
  explicit PatternReader(int64_t size, int64_t stop_after = -1) : size_(size), stop_(stop_after) {}
  static char At(int64_t i) { return static_cast<char>((i * 7 + i / 4099) % 251); }
  io::IoResult Read(std::span<std::byte> p) override {
    const int64_t end = stop_ >= 0 ? std::min(stop_, size_) : size_;
    if (pos_ >= end) return {0, io::ErrEOF()};
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(p.size()), end - pos_));
    for (size_t i = 0; i < n; i++) p[i] = std::byte(At(pos_ + static_cast<int64_t>(i)));
    pos_ += static_cast<int64_t>(n);
    return {n, Error()};
  }

 private:
  int64_t size_, stop_, pos_ = 0;
};

bool IsPattern(const std::string& s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != PatternReader::At(static_cast<int64_t>(i))) return false;
  }
  return true;
}

class BoxFake : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(boxstandin::Options o) {
    fake_.reset();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = boxstandin::FakeBox::Start(o);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::SetHosts({.api = fake_->APIURL(),
                        .upload = fake_->UploadURL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override { fake_.reset(); }

  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {
        {"type", "box"}, {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token_}};
    for (auto& [k, v] : extra) m[k] = v;
    return NewFs(Context(), "bx", root, std::make_shared<configmap::Simple>(m));
  }
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  static fs::ObjectInfoPtr info(const std::string& remote, int64_t size, Time t = Time::Unix(1574331072)) {
    return object::NewStaticObjectInfo(remote, t, size, true, std::nullopt, nullptr);
  }
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                            Time t = Time::Unix(1574331072, 700000000)) {
    io::StringReader in(content);
    return f->Put(Context(), in, info(remote, static_cast<int64_t>(content.size()), t), {});
  }
  std::string read(const fs::ObjectPtr& o, fs::OpenOptions opts = {}) {
    auto rc = o->Open(Context(), opts);
    if (!rc.ok()) return "<" + rc.error().Message() + ">";
    auto s = io::ReadAll(**rc);
    (*rc)->Close().Ignore();
    return s.ok() ? *s : "<" + s.error().Message() + ">";
  }
  // Requests of the API and upload routes so far.
  int requests() {
    int n = 0;
    for (const auto& e : kit().Log()) n += e.route.rfind("oauth.", 0) != 0;
    return n;
  }
  standin::Standin& kit() { return fake_->kit(); }

  std::unique_ptr<boxstandin::FakeBox> fake_;
  std::string token_;
};

TEST_F(BoxFake, NewFsRootsAndRefusals) {
  // The cut-off has a floor of 50,000,000 bytes, below the 50 MiB default.
  EXPECT_EQ(make("", {{"upload_cutoff", "49999999b"}}).err.Message(),
            "box: upload cutoff (47.684M) must be greater than equal to 47.684M");
  EXPECT_FALSE(make("", {{"upload_cutoff", "50000000b"}}).err);
  // Without a client nothing is asked of the service.
  const int before = requests();
  fs::NewFsResult none = NewFs(Context(), "bx", "", std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
                                                         {"type", "box"}, {"token", token_}}));
  EXPECT_EQ(none.err.Message(), "failed to configure Box: client_id and client_secret are required");
  EXPECT_EQ(requests(), before);

  const std::string dir = fake_->AddFolder("root", "dir");
  fake_->AddFile(dir, "file.txt", "hello");
  // Slashes around the root are dropped; a root naming a file gives its parent with ErrorIsFile.
  fs::FsPtr slashed = remote("/dir/");
  EXPECT_EQ(slashed->Root(), "dir");
  EXPECT_EQ(slashed->String(), "box root 'dir'");
  fs::NewFsResult file = make("dir/file.txt");
  EXPECT_EQ(file.err, fs::ErrorIsFile());
  ASSERT_TRUE(file.fs);
  EXPECT_EQ(file.fs->Root(), "dir");
  EXPECT_TRUE(file.fs->NewObject(Context(), "file.txt").ok());
  // A root that names nothing is made by the first operation that creates.
  fs::NewFsResult missing = make("not/yet");
  EXPECT_FALSE(missing.err);
  EXPECT_EQ(missing.fs->List(Context(), "").error(), fs::ErrorDirNotFound());
  ASSERT_TRUE(put(missing.fs, "x.txt", "x").ok());
  EXPECT_EQ(fake_->Content("not/yet/x.txt"), "x");
  EXPECT_EQ(missing.fs->Hashes(), hash::Set(hash::SHA1));
  EXPECT_EQ(missing.fs->Precision(), std::chrono::seconds(1));
}

TEST_F(BoxFake, ListingPagesKindsAndNames) {
  const std::string big = fake_->AddFolder("root", "big");
  for (int i = 0; i < 2500; i++) fake_->AddFile(big, "f" + std::to_string(i), "");
  auto f = remote();
  auto l = f->List(Context(), "big");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_EQ(l->size(), 2500u);
  std::vector<std::string> markers;
  for (const auto& e : kit().Log("folders.items")) {
    EXPECT_EQ(e.query.find("offset="), std::string::npos) << e.query;
    EXPECT_NE(e.query.find("usemarker=true"), std::string::npos) << e.query;
    std::string marker;
    for (size_t a = 0; a <= e.query.size();) {
      size_t b = e.query.find('&', a);
      if (b == std::string::npos) b = e.query.size();
      if (e.query.compare(a, 7, "marker=") == 0) marker = e.query.substr(a + 7, b - a - 7);
      a = b + 1;
    }
    markers.push_back(marker);
  }
  // The top folder's page (looking "big" up), then the three pages of "big".
  EXPECT_THAT(markers, ::testing::ElementsAre("", "", "m1000", "m2000"));

  // Other kinds are skipped with one DEBUG line, items not "active" without one; a stored "＼"
  // is listed as "\".
  const std::string mixed = fake_->AddFolder("root", "mixed");
  fake_->AddOther(mixed, "link", "web_link");
  fake_->SetStatus(fake_->AddFile(mixed, "gone.txt", "x"), "trashed");
  fake_->AddFile(mixed, "a" + kBS + "b", "x");
  fake_->AddFolder(mixed, "Sub");
  LogCapture log;
  auto m = f->List(Context(), "mixed");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  std::vector<std::string> names;
  for (const auto& e : *m) names.push_back(e->Remote());
  EXPECT_THAT(names, ::testing::ElementsAre("mixed/a\\b", "mixed/Sub"));
  EXPECT_EQ(log.Find("Ignoring \"link\" - unknown type \"web_link\"").size(), 1u);
  EXPECT_TRUE(log.Find("gone.txt").empty());
  // Names are matched exactly: another case is another (missing) folder.
  EXPECT_EQ(remote()->List(Context(), "mixed/sub").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(f->NewObject(Context(), "mixed/Sub").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(f->NewObject(Context(), "mixed/gone.txt").error(), fs::ErrorObjectNotFound());
  EXPECT_TRUE(f->NewObject(Context(), "mixed/a\\b").ok());
  // A page that hands back the marker it was asked with fails instead of being asked for forever.
  kit().AddFault("folders.items", kit().Count("folders.items") + 1,
                 standin::Fault::Status(200, R"({"entries":[],"limit":1000,"next_marker":"m1"})"), 2);
  EXPECT_EQ(f->List(Context(), "mixed").error().Message(), "couldn't list files: page 2 gave its own marker \"m1\" again");
}

// The service refuses offsets above 10,000: a folder of 25,000 items is paged by marker and lists
// whole.
TEST_F(BoxFake, LargeFoldersArePagedByMarker) {
  const std::string big = fake_->AddFolder("root", "big");
  for (int i = 0; i < 25000; i++) fake_->AddFile(big, gofmt::Sprintf("f%05d", i), "");
  auto f = remote();
  auto l = f->List(Context(), "big");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  std::set<std::string> names;
  for (const auto& e : *l) names.insert(e->Remote());
  EXPECT_EQ(names.size(), 25000u);
  EXPECT_TRUE(names.count("big/f00000") && names.count("big/f24999"));
  for (const auto& e : kit().Log("folders.items")) EXPECT_EQ(e.status, 200) << e.query;
}

TEST_F(BoxFake, ExpiredTokensAndRateLimits) {
  auto f = remote();
  const int before = kit().Count("folders.items");
  // Scripted: one "expired_token" value is retried; two are not.
  standin::Fault once = standin::Fault::Status(401, "");
  once.header.Add("Www-Authenticate", R"(Bearer error="expired_token")");
  kit().AddFault("folders.items", before + 1, once);
  EXPECT_TRUE(f->List(Context(), "").ok());
  EXPECT_EQ(kit().Count("folders.items"), before + 2);
  standin::Fault twice = once;
  twice.header.Add("Www-Authenticate", R"(Bearer realm="other")");
  kit().AddFault("folders.items", before + 3, twice);
  EXPECT_EQ(f->List(Context(), "").error().Message(), R"(couldn't list files: Error "401 Unauthorized" (401))");
  EXPECT_EQ(kit().Count("folders.items"), before + 3);
  // On the service's own schedule: the token it took before is refused as expired, dropped,
  // refreshed, and the call made again.
  const int refreshes = fake_->oauth().Refreshes();
  fake_->oauth().ExpireAll();
  EXPECT_TRUE(f->List(Context(), "").ok());
  EXPECT_EQ(fake_->oauth().Refreshes(), refreshes + 1);
  auto log = kit().Log("folders.items");
  ASSERT_GE(log.size(), 2u);
  EXPECT_EQ(log[log.size() - 2].status, 401);
  EXPECT_EQ(log.back().status, 200);

  // 429 with Retry-After on its own rule is waited out.
  start({.requests_per_second = 3});
  f = remote();
  for (int i = 0; i < 8; i++) ASSERT_TRUE(f->List(Context(), "").ok()) << i;
  int limited = 0;
  for (const auto& e : kit().Log("folders.items")) limited += e.status == 429;
  EXPECT_GT(limited, 0);
}

TEST_F(BoxFake, DirectoriesPurgeAndRefusals) {
  auto top = remote();
  // The account's top folder is never removed, and nothing is asked for it.
  const int before = requests();
  EXPECT_EQ(top->Rmdir(Context(), "").Message(), "can't purge root directory");
  EXPECT_EQ(dynamic_cast<fs::Purger*>(top.get())->Purge(Context()).Message(), "can't purge root directory");
  EXPECT_EQ(requests(), before);

  auto f = remote("d");
  ASSERT_FALSE(f->Mkdir(Context(), "a\\b/c"));
  EXPECT_TRUE(fake_->At("d/a" + kBS + "b/c").ok());
  ASSERT_TRUE(put(f, "a\\b/c/x.txt", "x").ok());
  // Rmdir is not recursive; the service's refusal comes back wrapped.
  EXPECT_EQ(f->Rmdir(Context(), "a\\b").Message(),
            R"(rmdir failed: Error "folder_not_empty" (400): Cannot delete - folder not empty)");
  EXPECT_THAT(kit().Log("folders.delete").back().query, HasSubstr("recursive=false"));
  EXPECT_EQ(f->List(Context(), "missing").error(), fs::ErrorDirNotFound());
  // Purge removes the remote's root with everything in it.
  ASSERT_FALSE(dynamic_cast<fs::Purger*>(f.get())->Purge(Context()));
  EXPECT_THAT(kit().Log("folders.delete").back().query, HasSubstr("recursive=true"));
  EXPECT_FALSE(fake_->At("d").ok());
  // DirCacheFlush forgets the folders: a folder made behind the remote's back is found.
  ASSERT_FALSE(f->Mkdir(Context(), "e"));
  fake_->AddFolder(fake_->At("d/e").value().id, "new");
  dynamic_cast<fs::DirCacheFlusher*>(f.get())->DirCacheFlush();
  EXPECT_TRUE(f->List(Context(), "e/new").ok());
}

TEST_F(BoxFake, CopyMoveAndDirMove) {
  auto f = remote();
  auto o = put(f, "dir/File.txt", "content", Time::Unix(1574331072));
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // A copy onto its own name in another case is refused before any request; a move is sent.
  EXPECT_EQ(f->Features()->Copy(Context(), *o, "dir/file.txt").error().Message(),
            R"(can't copy "dir/File.txt" -> "dir/file.txt" as are same name when lowercase)");
  EXPECT_EQ(kit().Count("files.copy"), 0);
  // Accented capitals too.
  auto accented = put(f, "dir/\xC3\x89t\xC3\xA9.txt", "x");  // "Été.txt"
  ASSERT_TRUE(accented.ok()) << accented.error().Message();
  EXPECT_EQ(f->Features()->Copy(Context(), *accented, "dir/\xC3\xA9t\xC3\xA9.txt").error().Message(),
            "can't copy \"dir/\xC3\x89t\xC3\xA9.txt\" -> \"dir/\xC3\xA9t\xC3\xA9.txt\" as are same name when lowercase");
  EXPECT_EQ(kit().Count("files.copy"), 0);
  auto c = f->Features()->Copy(Context(), *o, "other/a\\b.txt");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(fake_->Content("other/a" + kBS + "b.txt"), "content");
  EXPECT_EQ((*c)->ModTime(Context()).UnixSec(), 1574331072);
  // Onto a taken name the service refuses: the engine falls back to download and upload.
  EXPECT_EQ(f->Features()->Copy(Context(), *o, "other/A\\B.txt").error(), fs::ErrorCantCopy());
  EXPECT_EQ(f->Features()->Move(Context(), *c, "dir/file.TXT").error(), fs::ErrorCantMove());
  auto renamed = f->Features()->Move(Context(), *o, "dir/file.txt");
  ASSERT_TRUE(renamed.ok()) << renamed.error().Message();
  EXPECT_EQ(fake_->Content("dir/file.txt"), "content");

  // DirMove: onto an existing directory, of the top, and a move to a new name in one request.
  ASSERT_FALSE(f->Mkdir(Context(), "taken"));
  auto src = remote("dir");
  EXPECT_EQ(f->Features()->DirMove(Context(), src, "", "taken"), fs::ErrorDirExists());
  EXPECT_EQ(f->Features()->DirMove(Context(), f, "", "elsewhere").Message(), "can't move root directory");
  EXPECT_EQ(f->Features()->DirMove(Context(), src, "", "").Message(), "can't move root directory");
  EXPECT_EQ(kit().Count("folders.update"), 0);
  ASSERT_FALSE(f->Features()->DirMove(Context(), src, "", "new\\place/dir2"));
  EXPECT_EQ(kit().Count("folders.update"), 1);
  EXPECT_EQ(fake_->Content("new" + kBS + "place/dir2/file.txt"), "content");
}

TEST_F(BoxFake, PublicLinks) {
  auto f = remote();
  ASSERT_TRUE(put(f, "dir/f.txt", "x").ok());
  auto link = f->Features()->PublicLink(Context(), "dir/f.txt");
  ASSERT_TRUE(link.ok()) << link.error().Message();
  EXPECT_THAT(*link, HasSubstr("/s/link"));
  EXPECT_EQ(kit().Count("files.update"), 1);
  // A file that already has a link gives it without a request; a folder always asks.
  EXPECT_EQ(remote()->Features()->PublicLink(Context(), "dir/f.txt").value(), *link);
  EXPECT_EQ(kit().Count("files.update"), 1);
  auto dir = f->Features()->PublicLink(Context(), "dir");
  ASSERT_TRUE(dir.ok()) << dir.error().Message();
  EXPECT_EQ(f->Features()->PublicLink(Context(), "dir").value(), *dir);
  EXPECT_EQ(kit().Count("folders.update"), 2);
  EXPECT_EQ(f->Features()->PublicLink(Context(), "nothing").error(), fs::ErrorObjectNotFound());
}

TEST_F(BoxFake, ObjectsAndSingleRequestUploads) {
  auto f = remote();
  // A new file goes to "/files/content", its name with "＼" in the attributes and the file part.
  auto o = put(f, "a\\b.txt", "0123456789");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(kit().Count("upload.new"), 1);
  EXPECT_EQ(fake_->Content("a" + kBS + "b.txt"), "0123456789");
  // Times are kept to the second.
  EXPECT_EQ((*o)->ModTime(Context()), Time::Unix(1574331072));
  EXPECT_EQ((*o)->Hash(Context(), hash::SHA1).value(), "87acec17cd9dcd20a716cc2cf67417b71c8a7016");
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).error(), hash::ErrUnsupported());
  EXPECT_EQ(read(*o, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  EXPECT_EQ(read(*o, {std::make_shared<fs::SeekOption>(10)}), "");
  // An existing path gets a new version of the same file.
  const std::string id = dynamic_cast<fs::IDer*>(o->get())->ID();
  auto again = put(f, "a\\b.txt", "new");
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(kit().Count("upload.version"), 1);
  EXPECT_EQ(dynamic_cast<fs::IDer*>(again->get())->ID(), id);
  EXPECT_EQ(read(*again), "new");
  // SetModTime sends the content time alone.
  ASSERT_FALSE((*again)->SetModTime(Context(), Time::Unix(1600000000, 900000000).In(3600)));
  EXPECT_EQ(fake_->ContentModified(fake_->At("a" + kBS + "b.txt").value().id), Time::Unix(1600000000));
  EXPECT_EQ((*again)->ModTime(Context()), Time::Unix(1600000000));
  // A stream of unknown length is one request.
  io::StringReader stream("streamed");
  auto s = f->Features()->PutStream(Context(), stream, info("s.txt", -1), {});
  ASSERT_TRUE(s.ok()) << s.error().Message();
  EXPECT_EQ(kit().Count("upload.new"), 2);
  EXPECT_EQ((*s)->Size(), 8);
  // An answer without exactly one entry; a failed upload is not repeated.
  kit().AddFault("upload.new", 3, standin::Fault::Status(201, R"({"total_count":2,"entries":[]})"));
  EXPECT_EQ(put(f, "two", "xx").error().Message(), "failed to upload two - not sure why");
  kit().AddFault("upload.new", 4, standin::Fault::Status(503, "busy"));
  EXPECT_EQ(put(f, "busy", "xx").error().Message(), R"(Error "503 Service Unavailable" (503))");
  EXPECT_EQ(kit().Count("upload.new"), 4);
  ASSERT_FALSE((*s)->Remove(Context()));
  EXPECT_FALSE(fake_->At("s.txt").ok());
  // A listed file without an ID is not asked for.
  kit().AddFault("folders.items", kit().Count("folders.items") + 1,
                 standin::Fault::Status(200, R"({"total_count":1,"entries":[{"type":"file","name":"noid.txt",)"
                                             R"("size":3,"item_status":"active"}],"offset":0,"limit":1000})"));
  auto noid = f->NewObject(Context(), "noid.txt");
  ASSERT_TRUE(noid.ok()) << noid.error().Message();
  const int downloads = kit().Count("files.content");
  EXPECT_EQ((*noid)->Open(Context(), {}).error().Message(), "can't download - no id");
  EXPECT_EQ(kit().Count("files.content"), downloads);
}

// The service may answer before it has the whole form (here: a body too large): the upload then
// returns while the form's writer may still be reading the source, which must not happen after.
TEST_F(BoxFake, UploadNeverReadsTheSourceAfterItReturns) {
  start({.max_body_bytes = 256 << 10});
  auto f = remote();
  class Slow final : public io::Reader {
   public:
    std::atomic<bool> returned{false}, late{false};
    io::IoResult Read(std::span<std::byte> p) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const size_t n = std::min<size_t>(p.size(), 64 << 10);
      std::memset(p.data(), 'x', n);
      if (returned) late = true;
      return {n, Error()};
    }
  } in;
  auto r = f->Features()->PutStream(Context(), in, info("big.bin", -1), {});
  in.returned = true;
  EXPECT_THAT(r.error().Message(), HasSubstr("413"));
  // A read that was under way when the upload returned would end within a read's time.
  EXPECT_FALSE(testutil::WaitFor([&] { return in.late.load(); }, std::chrono::milliseconds(1000)));
}

// A source that ends short of its size, or runs past it, stores nothing: the file keeps its
// content.
TEST_F(BoxFake, SingleUploadOfTheWrongLengthKeepsTheOldFile) {
  auto f = remote();
  auto old = put(f, "keep.txt", "old content");
  ASSERT_TRUE(old.ok()) << old.error().Message();
  for (const auto& [data, declared] : {std::pair<std::string, int64_t>{"short", 100}, {"longer than said", 4}}) {
    SCOPED_TRACE(data);
    io::StringReader in(data);
    Error err = (*old)->Update(Context(), in, info("keep.txt", declared), {});
    EXPECT_THAT(err.Message(), HasSubstr(gofmt::Sprintf("where %d were expected", declared)));
    EXPECT_EQ(fake_->Content("keep.txt"), "old content");
  }
}

// The session tests' settings: the smallest cut-off, and parts that make 50,000,002 bytes three
// whole parts and one of a byte.
constexpr int64_t kCutoff = 50000000;
constexpr int64_t kPart = 16666667;

TEST_F(BoxFake, SessionPartsInParallelCommittedInOrder) {
  start({.part_size = kPart, .commit_not_ready = 1, .part_delay = std::chrono::milliseconds(1500)});
  auto f = remote("", {{"upload_cutoff", std::to_string(kCutoff) + "b"}});
  // Exactly the cut-off is one request.
  PatternReader exact(kCutoff);
  ASSERT_TRUE(f->Put(Context(), exact, info("exact.bin", kCutoff), {}).ok());
  EXPECT_EQ(kit().Count("upload.new"), 1);
  EXPECT_EQ(kit().Count("sessions.create"), 0);

  // Two bytes more: four parts; the first three are answered late, so the last ends first.
  LogCapture log;
  const int64_t size = 3 * kPart + 1;
  PatternReader in(size);
  auto o = f->Put(Context(), in, info("dir/big\\file.bin", size), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(kit().Count("sessions.create"), 1);
  std::vector<std::string> ranges;
  for (const auto& e : kit().Log("sessions.part")) {
    EXPECT_EQ(e.status, 200);
    ranges.push_back(e.headers.at("Content-Range"));
    EXPECT_THAT(e.headers.at("Digest"), ::testing::MatchesRegex("sha=[A-Za-z0-9+/]{27}="));
  }
  EXPECT_THAT(ranges, ::testing::UnorderedElementsAre("bytes 0-16666666/50000002", "bytes 16666667-33333333/50000002",
                                                     "bytes 33333334-50000000/50000002",
                                                     "bytes 50000001-50000001/50000002"));
  EXPECT_EQ(ranges[0], "bytes 50000001-50000001/50000002");
  // The commit was not ready once, was tried again after its Retry-After, and took the parts
  // in order (the stand-in refuses them otherwise).
  auto commits = kit().Log("sessions.commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].status, 202);
  EXPECT_EQ(commits[1].status, 201);
  EXPECT_EQ(log.Find("commit multipart upload failed 1/100 - trying again in 1 seconds (not ready yet)").size(), 1u);
  EXPECT_EQ(log.Find("Multipart upload session started for 4 parts of size 15.895M").size(), 1u);
  const std::string stored = fake_->Content("dir/big" + kBS + "file.bin");
  EXPECT_EQ(static_cast<int64_t>(stored.size()), size);
  EXPECT_TRUE(IsPattern(stored));
  EXPECT_EQ((*o)->Size(), size);
  EXPECT_EQ(fake_->OpenSessions(), 0);
}

// Every failure after the session exists aborts it; the file the path held keeps its content.
TEST_F(BoxFake, FailedSessionsAreAbortedAndKeepTheOldFile) {
  struct Case {
    const char* what;
    boxstandin::Options options;
    std::string commit_retries;
    int64_t stop_after;  // the source's clean end; -1: the whole file
    bool abort_fails;
    std::string error;
    int parts;
    int commits = 0;
    int commit_status = 0;  // a status the first commit (or the fault_at-th call of fault_route) is
    std::string commit_body = {};  // answered with, and its body
    std::string fault_route = "sessions.commit";
    int fault_at = 1;
    int aborts = 1;  // 0: no session was made, so none is aborted
  };
  const int64_t size = 3 * kPart + 1;
  const Case cases[] = {
      {"no commit allowed",
       {.part_size = kPart},
       "0",
       -1,
       false,
       "multipart upload failed to finalize: too many tries to commit multipart upload",
       4},
      {"a commit answered with a status of no meaning",
       {.part_size = kPart},
       "100",
       -1,
       false,
       R"(multipart upload failed to finalize: unknown HTTP status return "204 No Content" (204))",
       4,
       1,
       204},
      {"a commit answer that is not JSON",
       {.part_size = kPart},
       "100",
       -1,
       false,
       R"(multipart upload failed to finalize: couldn't decode commit response: "not json": json: )",
       4,
       1,
       201,
       "not json"},
      {"a commit answer without exactly one entry",
       {.part_size = kPart},
       "100",
       -1,
       false,
       "multipart upload failed keep.bin - not sure why",
       4,
       1,
       201,
       R"({"total_count":0,"entries":[]})"},
      {"the source ends early, the abort fails",
       {.part_size = kPart},
       "100",
       kPart + 10,
       true,
       "multipart upload failed to read source: unexpected EOF",
       1},
      {"a session whose parts do not cover the file",
       {.part_size = kPart, .total_parts_delta = 1},
       "100",
       -1,
       false,
       "upload session of 5 parts of 16666667 bytes does not fit a file of 50000002 bytes",
       0},
      {"the last part to arrive is refused",
       {.part_size = kPart},
       "100",
       -1,
       false,
       R"(multipart upload failed to upload part: Error "storage_limit_exceeded" (403))",
       4,
       0,
       403,
       R"({"code":"storage_limit_exceeded"})",
       "sessions.part",
       4},
      {"the session is refused",
       {.part_size = kPart},
       "100",
       -1,
       false,
       R"(multipart upload create session failed: Error "storage_limit_exceeded" (403))",
       0,
       0,
       403,
       R"({"code":"storage_limit_exceeded"})",
       "sessions.create.version",
       1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    start(c.options);
    auto f = remote("", {{"upload_cutoff", std::to_string(kCutoff) + "b"}, {"commit_retries", c.commit_retries}});
    auto old = put(f, "keep.bin", "old content");
    ASSERT_TRUE(old.ok()) << old.error().Message();
    if (c.abort_fails) kit().AddFault("sessions.abort", 1, standin::Fault::Status(403, R"({"code":"forbidden"})"));
    if (c.commit_status) kit().AddFault(c.fault_route, c.fault_at, standin::Fault::Status(c.commit_status, c.commit_body));
    LogCapture log;
    PatternReader in(size, c.stop_after);
    Error err = (*old)->Update(Context(), in, info("keep.bin", size), {});
    EXPECT_THAT(err.Message(), HasSubstr(c.error));
    EXPECT_EQ(kit().Count("sessions.create.version"), 1);
    EXPECT_EQ(kit().Count("sessions.part"), c.parts);
    EXPECT_EQ(kit().Count("sessions.commit"), c.commits);
    EXPECT_EQ(kit().Count("sessions.abort"), c.aborts);
    EXPECT_EQ(fake_->OpenSessions(), c.abort_fails ? 1 : 0);
    EXPECT_EQ(fake_->Content("keep.bin"), "old content");
    EXPECT_EQ(log.Find("Cancelling multipart upload: " + err.Message()).size(), static_cast<size_t>(c.aborts));
    if (c.abort_fails) {
      auto lines = log.Find(R"(Failed to cancel multipart upload: Error "forbidden" (403))");
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_THAT(lines[0], ::testing::StartsWith(fs::LogLevelNotice.String() + ": "));
    }
  }
}

// With no thread for its parts, a session fails with that reason, is aborted, keeps the old file
// and gives back the upload tokens of the parts that never ran: the next upload has them all.
TEST_F(BoxFake, PartsWithoutAThreadFailTheSessionAndGiveBackTheirTokens) {
  start({.part_size = kPart});
  const fs::ConfigInfo saved = *fs::GetConfig();
  fs::EditConfig()->Transfers = 2;
  auto f = remote("", {{"upload_cutoff", std::to_string(kCutoff) + "b"}});
  fs::SetConfig(saved);
  auto old = put(f, "keep.bin", "old content");
  ASSERT_TRUE(old.ok()) << old.error().Message();
  const int64_t size = 3 * kPart + 1;
  {
    Executor refusing(Executor::Options{.max_threads = 4, .start_thread = [](std::function<void()>) -> Error {
      return Executor::ThreadStartError(std::system_error(EAGAIN, std::generic_category()));
    }});
    internal::SetUploadExecutorForTest(&refusing);
    PatternReader in(size);
    Error err = (*old)->Update(Context(), in, info("keep.bin", size), {});
    internal::SetUploadExecutorForTest(nullptr);
    EXPECT_THAT(err.Message(), HasSubstr("cannot start a thread"));
    EXPECT_EQ(kit().Count("sessions.commit"), 0);
    EXPECT_EQ(kit().Count("sessions.abort"), 1);
    EXPECT_EQ(fake_->Content("keep.bin"), "old content");
  }
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::seconds(120));
  PatternReader in(size);
  Error err = (*old)->Update(ctx, in, info("keep.bin", size), {});
  cancel();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(fake_->Content("keep.bin").size(), static_cast<size_t>(size));
}

// The token renewer refreshes an expiring token while an upload is counted in it: the source
// stops after the first part until the token was refreshed.
TEST_F(BoxFake, TokenRenewedWhileASessionRuns) {
  // A token good for 12 s (the client takes it as good for 2 s): the renewer's timer fires at 12 s.
  start({.token_lifetime = std::chrono::seconds(12), .part_size = kPart});
  auto f = remote("", {{"upload_cutoff", std::to_string(kCutoff) + "b"}});
  const int before = fake_->oauth().Refreshes();
  const int listings = kit().Count("folders.items");
  class WaitForRefresh final : public io::Reader {
   public:
    WaitForRefresh(int64_t size, std::function<bool()> refreshed) : in_(size), refreshed_(std::move(refreshed)) {}
    bool refreshed_while_waiting = false;
    io::IoResult Read(std::span<std::byte> p) override {
      if (pos_ >= kPart && !waited_) {
        waited_ = true;
        refreshed_while_waiting = testutil::WaitFor(refreshed_, std::chrono::seconds(30));
      }
      io::IoResult r = in_.Read(p);
      pos_ += static_cast<int64_t>(r.n);
      return r;
    }

   private:
    PatternReader in_;
    std::function<bool()> refreshed_;
    int64_t pos_ = 0;
    bool waited_ = false;
  } in(kCutoff + 1, [&] { return fake_->oauth().Refreshes() > before; });
  auto o = f->Put(Context(), in, info("slow.bin", kCutoff + 1), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_TRUE(in.refreshed_while_waiting) << "the renewer did not refresh during the upload";
  // The renewer's request: the first page of the top folder.
  EXPECT_GT(kit().Count("folders.items"), listings);
  EXPECT_THAT(kit().Log("folders.items").back().path, ::testing::EndsWith("/folders/0/items"));
  EXPECT_TRUE(IsPattern(fake_->Content("slow.bin")));
}

// "parts_mismatch" is the service saying the parts are not all in yet: the commit waits 10 s and
// goes again.
TEST_F(BoxFake, CommitWaitsOutPartsMismatch) {
  start({.part_size = kPart, .commit_mismatches = 1});
  auto f = remote("", {{"upload_cutoff", std::to_string(kCutoff) + "b"}});
  LogCapture log;
  const int64_t size = kCutoff + 1;
  PatternReader in(size);
  auto o = f->Put(Context(), in, info("big.bin", size), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  auto commits = kit().Log("sessions.commit");
  ASSERT_EQ(commits.size(), 2u);
  EXPECT_EQ(commits[0].status, 409);
  EXPECT_EQ(log.Find("commit multipart upload failed 1/100 - trying again in 10 seconds (Error \"parts_mismatch\" (409)")
                .size(),
            1u);
  EXPECT_TRUE(IsPattern(fake_->Content("big.bin")));
}

// A commit answered 202 without a usable Retry-After waits 10 s (a value that is no number is
// logged). The upload is stopped while it waits: the session is still aborted.
TEST_F(BoxFake, CommitNotReadyWithoutARetryAfterWaitsTenSeconds) {
  for (const std::string retry_after : {"", "soon"}) {
    SCOPED_TRACE("Retry-After: " + retry_after);
    start({.part_size = kPart, .commit_not_ready = 1, .commit_retry_after = retry_after});
    auto f = remote("", {{"upload_cutoff", std::to_string(kCutoff) + "b"}});
    auto [ctx, cancel] = WithCancel(Context());
    const std::string waiting = "commit multipart upload failed 1/100 - trying again in 10 seconds (not ready yet)";
    LogCapture log([&, cancel = cancel](const std::string& line) {
      if (line.find(waiting) != std::string::npos) cancel();
    });
    PatternReader in(kCutoff + 1);
    auto o = f->Put(ctx, in, info("wait.bin", kCutoff + 1), {});
    EXPECT_THAT(o.error().Message(), HasSubstr("multipart upload failed to finalize"));
    EXPECT_EQ(log.Find(waiting).size(), 1u);
    EXPECT_EQ(log.Find(R"(Couldn't decode Retry-After header "soon")").size(), retry_after.empty() ? 0u : 1u);
    EXPECT_EQ(kit().Count("sessions.commit"), 1);
    EXPECT_EQ(kit().Count("sessions.abort"), 1);
    EXPECT_EQ(fake_->OpenSessions(), 0);
  }
}

TEST_F(BoxFake, SyncATreeThereAndBack) {
  synctest::SyncThereAndBack({.name = "box-sync",
                              .remote = [&] { return remote("there"); },
                              .tree = synctest::DefaultTree(3, 5, {{"back\\slash.txt", "b"}}),
                              .uploads = [&] { return kit().Count("upload.new") + kit().Count("upload.version"); }});
}

}  // namespace
}  // namespace zorvex::backend::box

/*
 * Exercises the jottacloud backend in three layers: the XML and JSON records, the helper rules in
 * internal, and whole remotes made with NewFs and run against a fake service. The JottaFake
 * fixture starts a fake for every test, points the backend's process-wide hosts at it and builds
 * the section's settings, with a token taken from that same fake. A remote therefore has to be
 * made after the start() whose server it should talk to. Many tests judge behaviour by the fake's
 * request log: they note a route's count, act, and compare, which shows what was sent and also
 * what was not.
 */
#include "backend/jottacloud/jottacloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "backend/jottacloud/api/api.h"
#include "backend/jottacloud/jottacloud_internal.h"
#include "backend/jottacloud/standin/standin.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/walk/walk.h"
#include "lib/io/io.h"
#include "lib/testutil/tempdir.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::jottacloud {
namespace {

using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

// ---- records ----

Result<api::Time> parse(std::string_view s) { return api::Time::Parse(s); }

// Each good form is parsed and written back, so the parser and String() are held to the same text,
// zone included. The empty text is the one form that stops at the zero time check and is not
// written back.
TEST(JottacloudRecords, TimeForms) {
  struct Case {
    const char* text;
    int64_t unix;  // -1: the zero time
    // Seconds east of UTC.
    int32_t offset;
  };
  // The clock reading is local to the offset, so the instant moves the other way: 12:34:56+0200 is
  // 10:34:56 UTC, 7200 seconds earlier, and 12:34:56-0130 is 14:04:56 UTC, 5400 seconds later.
  const Case good[] = {
      {"2019-08-20-T12:34:56Z", 1566304496, 0},
      {"2019-08-20-T12:34:56+0200", 1566304496 - 7200, 7200},
      {"2019-08-20-T12:34:56-0130", 1566304496 + 5400, -5400},
      {"2020-02-29-T00:00:00Z", 1582934400, 0},
      {"", -1, 0},
  };
  for (const Case& c : good) {
    SCOPED_TRACE(c.text);
    Result<api::Time> t = parse(c.text);
    ASSERT_TRUE(t.ok()) << t.error().Message();
    if (c.unix < 0) {
      EXPECT_TRUE(t->IsZero());
      continue;
    }
    EXPECT_EQ(t->time().UnixSec(), c.unix);
    EXPECT_EQ(t->time().Offset(), c.offset);
    EXPECT_EQ(t->String(), c.text);  // written back in the same form
  }
  // Each text breaks one point of the form: no "-" before the "T", a colon in the offset, no zone,
  // 29 February in a common year, hour 24, a trailing blank, a one-digit month, and no date at
  // all.
  for (const char* bad : {"2019-08-20T12:34:56Z", "2019-08-20-T12:34:56+02:00", "2019-08-20-T12:34:56",
                          "2019-02-29-T12:34:56Z", "2019-08-20-T24:00:00Z", "2019-08-20-T12:34:56Z ",
                          "2019-8-20-T12:34:56Z", "yesterday"}) {
    Result<api::Time> t = parse(bad);
    ASSERT_FALSE(t.ok()) << bad;
    EXPECT_THAT(t.error().Message(), HasSubstr("parsing time")) << bad;
  }
  // The JSON API takes RFC 3339 with whole seconds.
  api::Time frac(Time::Unix(1566304496, 987000000).In(7200));
  // The fraction .987 is cut off, not rounded up to 57 seconds. The offset is kept as well:
  // 12:34:56 UTC plus 7200 seconds is written as 14:34:56+02:00.
  EXPECT_EQ(frac.APIString(), "2019-08-20T14:34:56+02:00");
  EXPECT_EQ(api::Time(Time::Unix(1566304496)).APIString(), "2019-08-20T12:34:56Z");
}

template <class T>
Error decode(const std::string& xml, T& out) {
  // Malformed XML gets a message of its own, so a mistake in a test's document can't be taken for
  // an error of the record code under test.
  pugi::xml_document doc;
  if (!doc.load_string(xml.c_str())) return errors::New("bad test document");
  return api::UnmarshalXML(doc.document_element(), out);
}

TEST(JottacloudRecords, DocumentsFlagsAndErrors) {
  api::JottaFolder folder;
  ASSERT_FALSE(decode(R"(<folder name="top"><path>/u/Jotta/Archive</path>
      <modified>2019-08-20-T12:34:56Z</modified>
      <folders><folder name="gone" deleted="false"/><folder name="here"/></folders>
      <files><file name="f" deleted="true"><currentRevision><state>COMPLETED</state><size>12</size>
        <md5>0123456789abcdef0123456789abcdef</md5><mime>text/plain</mime>
        <modified>2019-08-20-T12:34:56+0200</modified></currentRevision><unknown/></file></files></folder>)",
                      folder));
  // The record keeps the root element's name, and the fields nested in currentRevision end up
  // directly on the file. The element called unknown does not fail the document.
  EXPECT_EQ(folder.XMLName.local, "folder");
  EXPECT_EQ(folder.Path, "/u/Jotta/Archive");
  ASSERT_EQ(folder.Folders.size(), 2u);
  // Only the attribute's presence counts: deleted="false" is deleted.
  EXPECT_TRUE(folder.Folders[0].Deleted);
  EXPECT_FALSE(folder.Folders[1].Deleted);
  ASSERT_EQ(folder.Files.size(), 1u);
  EXPECT_TRUE(folder.Files[0].Deleted);
  EXPECT_EQ(folder.Files[0].Size, 12);
  EXPECT_EQ(folder.Files[0].State, "COMPLETED");
  // The file's time carries +0200, so its instant lies 7200 seconds before that of the folder,
  // although both show 12:34:56.
  EXPECT_EQ(folder.Files[0].ModifiedAt.time().UnixSec(), 1566304496 - 7200);
  // One time out of form fails the whole document.
  api::JottaFolder bad;
  Error err = decode(R"(<folder><files><file name="f"><currentRevision><modified>2019-08-20 12:34:56</modified>
      </currentRevision></file></files></folder>)",
                     bad);
  // The error quotes the offending text, and it comes from a file two levels down: a caller gets
  // no partial listing without an error.
  EXPECT_THAT(err.Message(), HasSubstr(R"(parsing time "2019-08-20 12:34:56")"));

  // The flag can be read but not written. The value is "false" even for a set flag, so only the
  // error tells the caller that nothing useful was produced.
  auto [value, merr] = api::MarshalXMLAttr(api::Flag{true});
  EXPECT_EQ(value, "false");
  EXPECT_EQ(merr.Message(), "unimplemented");

  api::ErrorRecord rec;
  // The cause element is accepted but does not reach the message. The reason does, in parentheses,
  // and only when there is one.
  ASSERT_FALSE(decode("<error><code>404</code><message>Not Found</message><cause>x</cause></error>", rec));
  EXPECT_EQ(api::NewServiceError(rec).Message(), "error 404: Not Found");
  rec.Reason = "Bad Request";
  EXPECT_EQ(api::NewServiceError(rec).Message(), "error 404: Not Found (Bad Request)");
}

TEST(JottacloudRecords, JSON) {
  api::AllocateFileRequest req{.Bytes = 5, .Created = "c", .Md5 = "m", .Modified = "d", .Path = "Archive/x"};
  // The whole text is compared, so the lower-case key names are fixed here and an additional key
  // would fail the test too.
  EXPECT_EQ(jsonw::Json(req).dump(), R"({"bytes":5,"created":"c","md5":"m","modified":"d","path":"Archive/x"})");
  api::UploadResponse up;
  // The key new_key, holding an array, does not disturb the conversion. The modified value needs a
  // 64-bit field, being far beyond the 32-bit range.
  jsonw::Json::parse(R"({"bytes":3,"md5":"abc","modified":1566304496789,"deleted":false,"new_key":[1]})").get_to(up);
  EXPECT_EQ(up.Bytes, 3);
  EXPECT_EQ(up.Modified, 1566304496789);
  api::AllocateFileResponse alloc;
  jsonw::Json::parse(R"({"state":"INCOMPLETE","resume_pos":1000,"upload_url":"u"})").get_to(alloc);
  EXPECT_EQ(alloc.ResumePos, 1000);
  // A number sent as a string is not converted: the record throws, so callers have to be ready for
  // an exception from a reply of the wrong shape.
  EXPECT_THROW(jsonw::Json::parse(R"({"resume_pos":"1000"})").get_to(alloc), std::exception);
}

// ---- rules ----

TEST(JottacloudRules, PathEscaping) {
  // The "/" stays, so a whole path can be passed in one call. The "%" is escaped, so text must be
  // passed raw: an already escaped "a%20b" would come out as "a%2520b". Characters beyond ASCII
  // are escaped byte by byte, two bytes for the last case.
  const std::pair<const char*, const char*> cases[] = {
      {"u/Jotta/Archive/a b", "u/Jotta/Archive/a%20b"},
      {"a+b", "a%2Bb"},
      {"a#b", "a%23b"},
      {"a?b", "a%3Fb"},
      {"100%", "100%25"},
      {"$&,:;=@-._~", "$&,:;=@-._~"},
      {"\xC3\xA9", "%C3%A9"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(internal::urlPathEscape(in), want) << in;
}

httpclient::Response response(int status, std::string reason, std::string body) {
  httpclient::Response r;
  r.status_code = status;
  // Builds the "404 Not Found" form of the status text, which the error handler falls back on when
  // the body gives no message.
  r.status = std::to_string(status) + " " + reason;
  r.body = std::make_unique<io::StringReader>(std::move(body));
  return r;
}

TEST(JottacloudRules, RetriesAndErrorReplies) {
  for (int status : {429, 500, 502, 503, 504, 509}) {
    httpclient::Response r = response(status, "x", "");
    EXPECT_TRUE(internal::shouldRetry(&r, errors::New("x"))) << status;
  }
  // 501 shows that the server errors are a chosen list and not the whole 5xx range. The client
  // errors are here because repeating the same request would not change the answer.
  for (int status : {400, 401, 404, 501}) {
    httpclient::Response r = response(status, "x", "");
    EXPECT_FALSE(internal::shouldRetry(&r, errors::New("x"))) << status;
  }
  // With no response only the error can decide. The connection reset is wrapped under another
  // message, so it must be found through the error's cause.
  EXPECT_TRUE(internal::shouldRetry(nullptr, errors::WithCause("read", errors::Errno(ECONNRESET))));
  // A bare 500 whose body is no XML still gives the status.
  httpclient::Response bare = response(500, "Internal Server Error", "oops <not xml");
  Error err = internal::errorHandler(bare);
  // The status appears twice because two fallbacks apply: the missing code becomes 500 and the
  // missing message becomes the status text "500 Internal Server Error".
  EXPECT_EQ(err.Message(), "error 500: 500 Internal Server Error");
  EXPECT_EQ(api::StatusCodeOf(err), 500);
  httpclient::Response doc = response(404, "Not Found", "<error><code>404</code><message>no such path</message>"
                                                         "<reason>Not Found</reason></error>");
  EXPECT_EQ(internal::errorHandler(doc).Message(), "error 404: no such path (Not Found)");
}

// The refresh grant is rewritten on the way to the token endpoint, and nothing else is touched.
TEST(JottacloudRules, GrantTypeRewrite) {
  std::vector<std::pair<std::string, std::string>> seen;
  auto base = std::make_shared<fshttp::DoerFunc>([&](const Context&, httpclient::Request req) -> Result<httpclient::Response> {
    std::string body;
    if (req.body) body = io::ReadAll(*req.body).value_or("<unreadable>");
    // Both spellings of the grant type have 13 characters, so the rewritten body must still fit
    // the length announced before the rewrite.
    EXPECT_EQ(req.content_length, static_cast<int64_t>(body.size()));
    seen.emplace_back(req.url, body);
    return response(200, "OK", "{}");
  });
  auto c = internal::NewGrantTypeClient(base, "https://api.example/auth/v1/token");
  auto send = [&](std::string url, std::string body) {
    httpclient::Request req;
    req.method = "POST";
    req.url = std::move(url);
    // The length is taken before the next line moves the body away; afterwards body.size() would
    // no longer be meaningful.
    req.content_length = static_cast<int64_t>(body.size());
    req.body = std::make_unique<io::StringReader>(std::move(body));
    ASSERT_TRUE(c->Do(Context(), std::move(req)).ok());
  };
  // The token's own value contains the searched text. Only the first occurrence may change, or the
  // service would receive a different refresh token.
  send("https://api.example/auth/v1/token", "grant_type=refresh_token&refresh_token=grant_type=refresh_token");
  // One query parameter is enough to make this another URL, since the comparison is exact and not
  // by prefix.
  send("https://api.example/auth/v1/token?x=1", "grant_type=refresh_token");
  send("https://api.example/other", "grant_type=refresh_token");
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].second, "grant_type=REFRESH_TOKEN&refresh_token=grant_type=refresh_token");
  EXPECT_EQ(seen[1].second, "grant_type=refresh_token");
  EXPECT_EQ(seen[2].second, "grant_type=refresh_token");
}

TEST(JottacloudRules, DeviceIDs) {
  const std::string a = internal::deviceID(1), b = internal::deviceID(2);
  // 7 characters of prefix and 21 random ones.
  EXPECT_EQ(a.size(), 28u);
  EXPECT_TRUE(a.starts_with("zorvex-"));
  // The search starts at index 7 because the prefix's "-" is not in the alphabet and would be
  // reported as a foreign character.
  EXPECT_EQ(a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789", 7), std::string::npos);
  EXPECT_NE(a, b);
  // The same seed gives the same id, so distinct registrations depend on distinct seeds.
  EXPECT_EQ(a, internal::deviceID(1));
}

// The names in dir that begin with prefix.
std::vector<std::string> spoolFiles(const std::string& dir) {
  std::vector<std::string> out;
  // Looks at the directory itself and not below it, and throws if the directory can't be read. The
  // full paths are returned, so a failed check shows where a file was left.
  for (const auto& e : stdfs::directory_iterator(dir))
    if (e.path().filename().string().starts_with("zorvex-jcmd5-")) out.push_back(e.path().string());
  return out;
}

// Points TMPDIR at a directory for the length of a scope. Scopes may nest, since each one puts
// back the value it found. The environment belongs to the whole process, so everything that looks
// up the temporary directory meanwhile is affected.
class TmpDirEnv {
 public:
  explicit TmpDirEnv(const std::string& dir) {
    // The value is copied, because the text returned by getenv may be overwritten by the setenv
    // that follows.
    if (const char* v = std::getenv("TMPDIR")) old_ = v;
    ::setenv("TMPDIR", dir.c_str(), 1);
  }
  ~TmpDirEnv() {
    // A variable that was unset is removed again and not left empty, which would be a different
    // setting for code that reads it.
    if (old_) ::setenv("TMPDIR", old_->c_str(), 1);
    else ::unsetenv("TMPDIR");
  }

 private:
  std::optional<std::string> old_;
};

TEST(JottacloudMD5, MemoryUpToTheLimitThenAnUnlinkedFile) {
  // Declared before env, so it is destroyed after it: TMPDIR is restored while the directory still
  // exists.
  testutil::TempDir tmp("jcmd5");
  TmpDirEnv env(tmp.path());
  const std::string limit_bytes(100, 'a');
  {
    io::StringReader in(limit_bytes);
    // Size equals threshold, 100 and 100, and that still counts as small enough for memory. The
    // next case, 101, is the first to use a file.
    auto r = internal::readMD5(Context(), in, 100, 100);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ((*r)->fd, -1);
    EXPECT_EQ((*r)->md5, "36a92cc94a9e0fa21f625f8bfb007adf");
    // The source was consumed while the MD5 was computed, so the upload depends on this second
    // reader starting again at the first byte.
    EXPECT_EQ(io::ReadAll(*(*r)->in).value_or(""), limit_bytes);
  }
  const std::string one_more(101, 'a');
  io::StringReader in(one_more);
  auto r = internal::readMD5(Context(), in, 101, 100);
  ASSERT_TRUE(r.ok()) << r.error().Message();
  // An assertion, because the descriptor is used below to build a path under /proc.
  ASSERT_GE((*r)->fd, 0);
  // The file has no name while it is in use…
  EXPECT_TRUE(spoolFiles(tmp.path()).empty());
  std::error_code ec;
  // On Linux the link names the file the descriptor was opened on and adds " (deleted)" once the
  // name is gone. This proves both the place of the spool file and its removal. With the error
  // code a failed lookup gives an empty text, which fails the two checks below instead of
  // throwing.
  const std::string target = stdfs::read_symlink("/proc/self/fd/" + std::to_string((*r)->fd), ec).string();
  EXPECT_THAT(target, HasSubstr(tmp.path() + "/zorvex-jcmd5-"));
  EXPECT_THAT(target, HasSubstr("(deleted)"));
  // …and still holds the content from its first byte.
  EXPECT_EQ(io::ReadAll(*(*r)->in).value_or(""), one_more);
  EXPECT_EQ((*r)->size, 101);

  // An unknown size stays in memory whatever its length.
  io::StringReader unknown(one_more);
  auto u = internal::readMD5(Context(), unknown, -1, 100);
  ASSERT_TRUE(u.ok());
  EXPECT_EQ((*u)->fd, -1);
  // The size reported is the number of bytes read, not the -1 passed in; the upload needs this
  // number for its announcement.
  EXPECT_EQ((*u)->size, 101);

  // No place for the spool file.
  TmpDirEnv gone(tmp.path() + "/missing");
  // The size must be above the threshold for this failure to appear, since content kept in memory
  // never asks for the directory.
  io::StringReader again(one_more);
  auto g = internal::readMD5(Context(), again, 101, 100);
  ASSERT_FALSE(g.ok());
  EXPECT_THAT(g.error().Message(), HasSubstr("failed to create temporary file"));
}

// ---- against the stand-in ----

class JottaFake : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void start(jottastandin::FakeJotta::Options o) {
    // The earlier fake is destroyed before the next one starts. Tests call this again for other
    // options, and remotes made before that still belong to the server that is gone.
    fake_.reset();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = jottastandin::FakeJotta::Start(o);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    // The URLs are known only once the server runs, hence the hosts are set last. The registration
    // token has to match the fake's own options.
    internal::SetHosts({.web = fake_->WebURL(), .api = fake_->APIURL(), .registration_token = o.registration_token});
  }
  void TearDown() override { fake_.reset(); }

  // A section that works as it stands. The token comes from the running fake, so this can't be
  // called before start().
  configmap::MapperPtr settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "jottacloud"},
                                            {"client_id", "standin-client"},
                                            {"client_secret", obscure::MustObscure("standin-secret")},
                                            {"token", fake_->TokenJSON()}};
    // An entry in extra replaces the default of the same name, which is how tests blank a value:
    // {"token", ""} leaves an empty token in the section.
    for (auto& [k, v] : extra) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }
  // Hands back the error together with the remote, for tests that expect a refusal or a root
  // naming a file.
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "jc", root, settings(std::move(extra)));
  }
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    // A fatal assertion can't be used in a function that returns a value, so the failure is
    // recorded and a null remote may be returned. ErrorIsFile counts as a failure here.
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // The default time carries 700 milliseconds on purpose: it lets a test see that the service
  // keeps whole seconds only.
  static fs::ObjectInfoPtr info(const std::string& remote, int64_t size, std::optional<object::HashMap> hashes = {},
                                Time t = Time::Unix(1566304496, 700000000)) {
    return object::NewStaticObjectInfo(remote, t, size, true, std::move(hashes), nullptr);
  }
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                            std::optional<object::HashMap> hashes = {}) {
    io::StringReader in(content);
    return f->Put(Context(), in, info(remote, content.size(), std::move(hashes)), {});
  }
  // Reads the fake's storage directly, bypassing the backend, so an upload is checked against what
  // the service holds and not against what the remote claims.
  std::string content(const std::string& path) {
    auto it = fake_->At(path);
    return it.ok() ? *it->content : "<missing>";
  }
  std::vector<std::string> listR(const fs::FsPtr& f, const std::string& dir) {
    std::vector<std::string> got;
    Error err = f->Features()->ListR(Context(), dir, [&](fs::DirEntries batch) {
      // Batches are joined and the kind is put in front of the name. Sorting then makes the result
      // independent of the reply's order and places folders ahead of files, "d " before "o ".
      for (auto& e : batch) got.push_back((dynamic_cast<fs::Directory*>(e.get()) ? "d " : "o ") + e->Remote());
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    std::sort(got.begin(), got.end());
    return got;
  }
  standin::Standin& kit() { return fake_->kit(); }

  std::unique_ptr<jottastandin::FakeJotta> fake_;
};

TEST_F(JottaFake, NewFsRoots) {
  ASSERT_TRUE(fake_->Seed("Jotta/Archive/dir/file.txt", "hello", Time::Unix(1566304496)).ok());
  // A file root: the parent, with ErrorIsFile.
  fs::NewFsResult r = make("dir/file.txt");
  // The error comes with a usable remote, so a caller must not drop the remote just because an
  // error is set.
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  ASSERT_NE(r.fs, nullptr);
  EXPECT_EQ(r.fs->Root(), "dir");
  EXPECT_TRUE(r.fs->NewObject(Context(), "file.txt").ok());
  // A folder, nothing, and a trailing "/": the full root, the last without any lookup.
  for (const char* root : {"dir", "nothing/here"}) {
    // A root that does not exist is no error, since it may be created later by an upload.
    fs::NewFsResult d = make(root);
    EXPECT_FALSE(d.err) << root;
    EXPECT_EQ(d.fs->Root(), root);
  }
  const int gets = kit().Count("get");
  fs::NewFsResult slash = make("dir/file.txt/");
  EXPECT_FALSE(slash.err);
  // The slash marks the root as a folder, so the file behind it goes unnoticed: its name stays in
  // the root and the count of reads does not move.
  EXPECT_EQ(slash.fs->Root(), "dir/file.txt");
  EXPECT_EQ(kit().Count("get"), gets);
  // Without "device" and "mountpoint": the user's Jotta/Archive.
  auto log = kit().Log("get");
  ASSERT_FALSE(log.empty());
  // The first read in the log is the lookup of the file root above. It shows the full order: user,
  // device, mountpoint, then the root.
  EXPECT_EQ(log.front().path, "/web/jfs/standin-user/Jotta/Archive/dir/file.txt");
  EXPECT_EQ(r.fs->String(), "jottacloud root 'dir'");
}

TEST_F(JottaFake, NewFsRefusals) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> settings;
    const char* want;
  };
  // Each entry changes only the settings it names and keeps working defaults for the rest, so the
  // message can be traced to them. No case may return a remote with its error.
  const Case cases[] = {
      {"no token", {{"token", ""}}, "Failed to configure Jottacloud oauth client: empty token found"},
      {"no client", {{"client_id", ""}, {"client_secret", ""}}, "client_id and client_secret are required"},
      {"secret not obscured", {{"client_secret", "standin-secret"}}, "couldn't reveal client_secret"},
      {"wrong client", {{"client_id", "other"}, {"token", "x"}}, "Failed to configure Jottacloud oauth client"},
      {"bad option", {{"hard_delete", "maybe"}}, "couldn't parse config item"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::NewFsResult r = make("", c.settings);
    EXPECT_EQ(r.fs, nullptr);
    EXPECT_THAT(r.err.Message(), HasSubstr(c.want));
  }
  // The customer record unreadable: no remote.
  kit().AddFault("customer", kit().Count("customer") + 1, standin::Fault::Status(403, R"({"code":403})"));
  // The fault was set for the next customer request, one past the count so far. All settings are
  // valid here, so the refusal can only come from that record.
  fs::NewFsResult r = make("");
  EXPECT_EQ(r.fs, nullptr);
  EXPECT_THAT(r.err.Message(), HasSubstr("couldn't get customer info: HTTP error 403"));
}

// The service's certificate is checked: a server this process does not trust gets no request.
// The process's one transport takes its certificate settings when it is first built, so the check
// runs in a process of its own that builds it here.
TEST_F(JottaFake, UntrustedCertificateIsRefused) {
  // This style runs the test binary anew for the child. A plain fork would inherit a transport
  // that an earlier test had already built with the test certificates.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        fs::EditConfig()->CaCert = "";
        fs::NewFsResult r = make("");
        const bool refused = r.fs == nullptr && !kit().Log().size() &&
                             r.err.Message().find("couldn't get customer info") != std::string::npos;
        if (!refused) std::fprintf(stderr, "not refused: %s\n", r.err.Message().c_str());
        std::fflush(stderr);
        // This child runs the test from the start, so the stand-in's certificates are its own:
        // _Exit skips the handler that would remove them.
        if (auto certs = standin::TestCerts(); certs.ok()) {
          // With the error code a failed removal does not throw, so the child's exit status
          // depends on the refusal alone.
          std::error_code ec;
          std::filesystem::remove_all(std::filesystem::path(certs->ca_file).parent_path(), ec);
        }
        std::_Exit(refused ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A saved token that has run out is refreshed through the remote's own base client, which sends
// the grant type as the service wants it; the shared transport is left alone.
TEST_F(JottaFake, ExpiredTokenIsRefreshedWithTheServicesGrantType) {
  // The true argument asks for a token that has run out; it replaces the valid one of the default
  // settings.
  fs::NewFsResult r = NewFs(Context(), "jc", "", settings({{"token", fake_->TokenJSON(true)}}));
  ASSERT_FALSE(r.err) << r.err.Message();
  // Exactly one grant by the time NewFs returns: the request for the customer record already needs
  // a working token.
  EXPECT_EQ(fake_->Grants(), std::vector<std::string>{"REFRESH_TOKEN"});
  EXPECT_TRUE(r.fs->List(Context(), "").ok());
}

// Access tokens that live briefly on the service's own clock are renewed before they run out, so
// the work goes on without a refusal.
TEST_F(JottaFake, ShortLivedTokensAreRenewedOnTheWay) {
  start({.token_lifetime = std::chrono::seconds(11)});
  fs::FsPtr f = remote("");
  ASSERT_NE(f, nullptr);
  // Listing repeats until a grant shows up. The check inside the loop applies to each round, so a
  // listing that fails on the way fails the test even if a later one works.
  EXPECT_TRUE(testutil::WaitFor([&] {
    EXPECT_TRUE(f->List(Context(), "").ok());
    return !fake_->Grants().empty();
  }));
  EXPECT_EQ(fake_->Grants().front(), "REFRESH_TOKEN");
  EXPECT_TRUE(f->List(Context(), "").ok());
  // A single 401 would mean that a token was renewed only after the service had refused it.
  for (const auto& e : kit().Log()) EXPECT_NE(e.status, 401) << e.route;
}

TEST_F(JottaFake, DeviceAndMountpointEscapedOnce) {
  fake_->AddDevice("My Laptop", {"Back up"});
  // The fake takes plain names. Escaping twice on the way would ask for "My%2520Laptop" and find
  // nothing.
  ASSERT_TRUE(fake_->Seed("My Laptop/Back up/a+b #1.txt", "x", Time::Unix(1566304496)).ok());
  fs::FsPtr f = remote("", {{"device", "My Laptop"}, {"mountpoint", "Back up"}});
  ASSERT_NE(f, nullptr);
  auto entries = f->List(Context(), "");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ((*entries)[0]->Remote(), "a+b #1.txt");
  // Only the device "Jotta" takes uploads; nothing is sent.
  Result<fs::ObjectPtr> o = put(f, "new.txt", "y");
  EXPECT_EQ(o.error().Message(), "upload not supported for devices other than Jotta");
  EXPECT_EQ(kit().Count("allocate"), 0);
}

TEST_F(JottaFake, ReservedNamesAreSubstituted) {
  fs::FsPtr f = remote("top");
  for (const char* name : {"what?.txt", "trailing ", " leading", "a|b:c*d"}) {
    ASSERT_TRUE(put(f, name, name).ok()) << name;
  }
  // In storage the "?" is its full-width form, U+FF1F, and the blank at the end is the visible
  // U+2420. The content is the original name, so a mix-up between files would show.
  EXPECT_EQ(content("Jotta/Archive/top/what\xEF\xBC\x9F.txt"), "what?.txt");
  EXPECT_EQ(content("Jotta/Archive/top/trailing\xE2\x90\xA0"), "trailing ");
  auto entries = f->List(Context(), "");
  ASSERT_TRUE(entries.ok());
  std::vector<std::string> names;
  for (auto& e : *entries) names.push_back(e->Remote());
  std::sort(names.begin(), names.end());
  // Listing turns the substitutes back, so a user sees the names as they were uploaded.
  EXPECT_EQ(names, (std::vector<std::string>{" leading", "a|b:c*d", "trailing ", "what?.txt"}));
}

TEST_F(JottaFake, ListRFromOneReply) {
  const Time t = Time::Unix(1566304496);
  for (const char* p : {"a/b/top.txt", "a/b/c/f", "a/b/d/g", "a/b/e/h", "a/x/outside"}) {
    ASSERT_TRUE(fake_->Seed(std::string("Jotta/Archive/") + p, p, t).ok()) << p;
  }
  fs::FsPtr f = remote("a/b");
  // A folder in the trash in the middle of the reply: skipped with its files, the rest listed.
  {
    fs::FsPtr d = remote("a/b/d");
    // Purge removes the root of its remote, so a second remote is rooted at the folder to be
    // trashed.
    ASSERT_FALSE(d->Features()->Purge(Context()));
  }
  EXPECT_TRUE(fake_->Deleted("Jotta/Archive/a/b/d"));
  const int lists = kit().Count("list");
  // Names are relative to the remote's root. The trashed folder d and its file g are absent, and
  // so is a/x/outside, which lies beside the root.
  EXPECT_EQ(listR(f, ""), (std::vector<std::string>{"d c", "d e", "o c/f", "o e/h", "o top.txt"}));
  // The folder asked for is not listed itself, and its file is still named from the root: "c/f",
  // not "f".
  EXPECT_EQ(listR(f, "c"), (std::vector<std::string>{"o c/f"}));
  // Two calls, two requests, although the first one covered several levels: the tree comes in one
  // reply and not folder by folder.
  EXPECT_EQ(kit().Count("list"), lists + 2);
  EXPECT_EQ(f->Features()->ListR(Context(), "missing", [](fs::DirEntries) { return Error(); }), fs::ErrorDirNotFound());
  // A plain listing of the deleted folder is no listing either.
  EXPECT_EQ(f->List(Context(), "d").error(), fs::ErrorDirNotFound());
}

TEST_F(JottaFake, HardDeleteSwitchesTheRequests) {
  struct Case {
    const char* hard;
    const char* file_route;
    const char* dir_route;
  };
  // Both settings go through the same steps at the same path. Without hard_delete the trash routes
  // dl and dlDir must be used, with it rm and rmDir.
  for (const Case& c : {Case{"false", "dl", "dlDir"}, Case{"true", "rm", "rmDir"}}) {
    SCOPED_TRACE(c.hard);
    fs::FsPtr f = remote("top", {{"hard_delete", c.hard}});
    auto o = put(f, "d/file.txt", "x");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    const int file_before = kit().Count(c.file_route), dir_before = kit().Count(c.dir_route);
    // Not empty: refused before any removal is sent.
    EXPECT_EQ(f->Rmdir(Context(), "d"), fs::ErrorDirectoryNotEmpty());
    EXPECT_EQ(kit().Count(c.dir_route), dir_before);
    ASSERT_FALSE((*o)->Remove(Context()));
    // Exactly one request on the expected route; had the other variant been sent, this count would
    // not have moved.
    EXPECT_EQ(kit().Count(c.file_route), file_before + 1);
    // Only a removed file left: the folder goes.
    ASSERT_FALSE(f->Rmdir(Context(), "d"));
    EXPECT_EQ(kit().Count(c.dir_route), dir_before + 1);
    EXPECT_EQ(f->List(Context(), "d").error(), fs::ErrorDirNotFound());
  }
  // An empty root is the mountpoint itself, which neither Purge nor Rmdir removes. Both report it
  // with the same words.
  EXPECT_EQ(remote("")->Features()->Purge(Context()).Message(), "can't purge root directory");
  EXPECT_EQ(remote("")->Rmdir(Context(), "").Message(), "can't purge root directory");
}

TEST_F(JottaFake, UploadsWithAndWithoutAKnownMD5) {
  fs::FsPtr f = remote("up", {{"md5_memory_limit", "10B"}});
  // 10 and 11 bytes around the limit of 10: the first is kept in memory for its MD5, the second
  // goes through a spool file.
  const std::string small = "0123456789", big = "0123456789A";
  // The source's MD5: sent as it is, the bytes read once.
  const std::string md5_small = "781e5e245d69b566979b86e28d23f2c7";
  auto known = put(f, "known.txt", small, object::HashMap{{hash::MD5, md5_small}});
  ASSERT_TRUE(known.ok()) << known.error().Message();
  // Without one: computed first (memory, then spooled), then the same upload.
  for (const std::string& c : {small, big}) {
    auto o = put(f, "computed" + std::to_string(c.size()), c);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(content("Jotta/Archive/up/computed" + std::to_string(c.size())), c);
    EXPECT_EQ((*o)->Size(), static_cast<int64_t>(c.size()));
    // The service's time in whole seconds.
    EXPECT_EQ((*o)->ModTime(Context()).UnixSec(), 1566304496);
    // The source's time had 700 milliseconds, so the zero shows the value is what the service
    // stored.
    EXPECT_EQ((*o)->ModTime(Context()).Nanosecond(), 0);
  }
  // One upload for known.txt and two for the computed ones. The file computed10 holds the same
  // bytes as known.txt and is sent nevertheless, since its path is new.
  EXPECT_EQ(kit().Count("upload"), 3);
  auto alloc = kit().Log("allocate");
  ASSERT_EQ(alloc.size(), 3u);
  // The same content again at the same path: the service has it, nothing is sent.
  auto again = put(f, "known.txt", small);
  ASSERT_TRUE(again.ok()) << again.error().Message();
  EXPECT_EQ(kit().Count("upload"), 3);
  // The question is still asked, as only the allocation's answer tells that nothing has to be
  // sent. No MD5 was given this time, so the match rests on the computed one.
  EXPECT_EQ(kit().Count("allocate"), 4);
  EXPECT_EQ(*(*again)->Hash(Context(), hash::MD5), md5_small);
  EXPECT_EQ((*again)->Hash(Context(), hash::SHA1).error(), hash::ErrUnsupported());
  EXPECT_EQ((*again)->SetModTime(Context(), Time::Now()), fs::ErrorCantSetModTime());
}

// A source of unknown size is read into memory whatever its length, and announced with the bytes
// read; a source that must be spooled without a place for the file fails before the allocation.
TEST_F(JottaFake, UnknownSizesAndNoSpoolFile) {
  fs::FsPtr f = remote("up", {{"md5_memory_limit", "10B"}});
  // 16 bytes against a limit of 10: with its size known this content would be spooled, as the
  // second half shows.
  const std::string data = "0123456789ABCDEF";
  io::StringReader in(data);
  auto o = f->Put(Context(), in, info("unknown.bin", -1), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(content("Jotta/Archive/up/unknown.bin"), data);
  EXPECT_EQ((*o)->Size(), 16);

  testutil::TempDir tmp("jcspool");
  TmpDirEnv env(tmp.path() + "/missing");
  const int allocations = kit().Count("allocate");
  auto failed = put(f, "spooled.bin", data);
  ASSERT_FALSE(failed.ok());
  EXPECT_THAT(failed.error().Message(), HasSubstr("failed to calculate MD5: failed to create temporary file"));
  // The MD5 is part of the allocation, so a failure to compute it ends the upload before the
  // service hears of the file.
  EXPECT_EQ(kit().Count("allocate"), allocations);
  EXPECT_EQ(f->NewObject(Context(), "spooled.bin").error(), fs::ErrorObjectNotFound());
  // A source of exactly md5_memory_limit bytes needs no spool file.
  auto at_limit = put(f, "limit.bin", data.substr(0, 10));
  // TMPDIR still names the missing directory, so success proves that no file was needed.
  ASSERT_TRUE(at_limit.ok()) << at_limit.error().Message();
  EXPECT_EQ(content("Jotta/Archive/up/limit.bin"), data.substr(0, 10));
}

// Reading for the MD5 is no transfer: the accounting counts the bytes the upload sends, so an
// upload the service already holds counts nothing.
TEST_F(JottaFake, ReadingForTheMD5IsNotCounted) {
  fs::FsPtr f = remote("up", {{"md5_memory_limit", "100B"}});
  auto counted = [&](const std::string& remote, const std::string& data) -> int64_t {
    const int64_t size = static_cast<int64_t>(data.size());
    // Fresh statistics for every call, so the number returned belongs to this upload alone.
    accounting::StatsInfoPtr stats = accounting::NewStats();
    accounting::TransferPtr tr = stats->NewTransferRemoteSize(remote, size);
    accounting::AccountPtr acc = tr->Account(std::make_shared<io::StringReader>(data));
    // No hashes are passed, so the accounted reader is first read for the MD5. That reading is
    // what must stay out of the count.
    auto o = f->Put(Context(), *acc, info(remote, size), {});
    tr->Done(o.error());
    EXPECT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(content("Jotta/Archive/up/" + remote), data);
    return stats->GetBytes();
  };
  for (size_t size : {100, 5000}) {  // in memory, spooled
    SCOPED_TRACE(size);
    const std::string name = "counted" + std::to_string(size);
    // Had the first reading been counted too, the 100 byte case would report 200.
    EXPECT_EQ(counted(name, std::string(size, 'z')), static_cast<int64_t>(size));
    EXPECT_EQ(counted(name, std::string(size, 'z')), 0);  // "COMPLETED": nothing sent
  }
}

TEST_F(JottaFake, CutUploadResumesOnTheNextTry) {
  fs::FsPtr f = remote("up");
  std::string data(5000, '\0');
  // A repeating alphabet makes positions visible: byte 1000 is "m" (1000 % 26 is 12), so resuming
  // at a wrong offset would give different content.
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(put(f, "r.bin", "old content").ok());
  fake_->CutNextUpload(1000);
  auto cut = put(f, "r.bin", data);
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().Message(), HasSubstr("HTTP error 500"));
  // The old file stays until the new content is whole.
  EXPECT_EQ(content("Jotta/Archive/up/r.bin"), "old content");
  auto o = put(f, "r.bin", data);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  auto ups = kit().Log("upload");
  // The old content, the cut attempt and the resumed one. The cut upload was not repeated within
  // its own Put.
  ASSERT_EQ(ups.size(), 3u);
  EXPECT_EQ(ups[2].headers["Range"], "bytes=1000-4999");
  // The range includes its last byte, so 1000-4999 is 4000 bytes, and the first 1000 are not sent
  // again.
  EXPECT_EQ(ups[2].body_size, 4000);
  EXPECT_EQ(content("Jotta/Archive/up/r.bin"), data);
  EXPECT_EQ((*o)->Size(), 5000);
}

TEST_F(JottaFake, UnfinishedUploadsAndDeletedItems) {
  fs::FsPtr f = remote("top");
  // Three of the nine bytes arrive, which leaves an unfinished file on the service.
  fake_->CutNextUpload(3);
  ASSERT_FALSE(put(f, "half.txt", "not whole").ok());
  // Listed nowhere, yet found by name (its state is not looked at).
  auto entries = f->List(Context(), "");
  ASSERT_TRUE(entries.ok());
  EXPECT_TRUE(entries->empty());
  EXPECT_TRUE(f->NewObject(Context(), "half.txt").ok());
  // Only the unfinished file in the folder: Rmdir removes it.
  ASSERT_FALSE(f->Rmdir(Context(), ""));
  EXPECT_TRUE(fake_->Deleted("Jotta/Archive/top"));
  EXPECT_EQ(f->NewObject(Context(), "gone").error(), fs::ErrorObjectNotFound());
  ASSERT_TRUE(put(f, "in/f.txt", "f").ok());
  // An existing folder gets an error of its own, so callers can tell it from a name that is not
  // there.
  EXPECT_EQ(f->NewObject(Context(), "in").error(), fs::ErrorNotAFile());
}

TEST_F(JottaFake, CopyMoveAndDirMove) {
  fs::FsPtr f = remote("top");
  auto o = put(f, "src/a#1+2.txt", "a");
  ASSERT_TRUE(o.ok());
  ASSERT_TRUE(put(f, "src/sub/b.txt", "b").ok());
  // A folder named with "#" and "+" is moved, not another one.
  ASSERT_TRUE(put(f, "dir#+/c.txt", "c").ok());
  // A decoy: in a URL an unescaped "#" ends the path, so a request for "dir#+" would name this
  // folder instead.
  ASSERT_TRUE(put(f, "dir/other.txt", "o").ok());
  ASSERT_FALSE(f->Features()->DirMove(Context(), f, "dir#+", "moved"));
  EXPECT_EQ(content("Jotta/Archive/top/moved/c.txt"), "c");
  EXPECT_EQ(content("Jotta/Archive/top/dir/other.txt"), "o");
  // Onto an existing directory: refused without a request.
  const int moves = kit().Count("mvDir");
  EXPECT_EQ(f->Features()->DirMove(Context(), f, "src", "dir"), fs::ErrorDirExists());
  // The target is checked before the move is sent; the count covers the move route only, since
  // that check may make requests of its own.
  EXPECT_EQ(kit().Count("mvDir"), moves);
  // Copy and move into folders that do not exist yet.
  auto c = f->Features()->Copy(Context(), *o, "new/deep/copy.txt");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(content("Jotta/Archive/top/new/deep/copy.txt"), "a");
  auto m = f->Features()->Move(Context(), *o, "other/moved.txt");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  EXPECT_EQ(content("Jotta/Archive/top/src/a#1+2.txt"), "<missing>");
  // The target travels in the query as a path from the account's root, user name included and with
  // a leading "/".
  EXPECT_EQ(kit().Log("cp").back().query, "cp=/standin-user/Jotta/Archive/top/new/deep/copy.txt");
  fs::FsPtr top = remote("");
  EXPECT_EQ(top->Features()->DirMove(Context(), top, "", "x").Message(), "can't move root directory");
  // Another backend's object or remote: refused without a request.
  const size_t requests = kit().Log().size();
  fs::ObjectPtr foreign = object::NewMemoryObject("m.txt", Time::Now(), "m");
  EXPECT_EQ(f->Features()->Copy(Context(), foreign, "m.txt").error(), fs::ErrorCantCopy());
  EXPECT_EQ(f->Features()->Move(Context(), foreign, "m.txt").error(), fs::ErrorCantMove());
  EXPECT_EQ(f->Features()->DirMove(Context(), std::make_shared<object::MemoryFsType>(), "d", "e"),
            fs::ErrorCantDirMove());
  // The whole log is compared and not one route, so not even a lookup may precede these refusals.
  EXPECT_EQ(kit().Log().size(), requests);
}

TEST_F(JottaFake, PublicLinks) {
  fs::FsPtr f = remote("top");
  ASSERT_TRUE(put(f, "shared.txt", "s").ok());
  auto link = f->Features()->PublicLink(Context(), "shared.txt");
  ASSERT_TRUE(link.ok()) << link.error().Message();
  EXPECT_TRUE(link->starts_with(fake_->WebURL() + "/p/standin/")) << *link;
  EXPECT_EQ(*f->Features()->PublicLink(Context(), "shared.txt"), *link);  // asked again: the same link
  EXPECT_EQ(f->Features()->PublicLink(Context(), "missing.txt").error(), fs::ErrorObjectNotFound());
  fs::FsPtr unlink = remote("top", {{"unlink", "true"}});
  auto none = unlink->Features()->PublicLink(Context(), "shared.txt");
  ASSERT_TRUE(none.ok()) << none.error().Message();
  // The same call now removes the link, so success comes with an empty link.
  EXPECT_EQ(*none, "");
  EXPECT_EQ(kit().Count("unshare"), 1);
}

TEST_F(JottaFake, AboutAndCapacity) {
  fs::FsPtr f = remote("top");
  ASSERT_TRUE(put(f, "a.txt", "12345").ok());
  auto u = f->Features()->About(Context());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Used, 5);
  EXPECT_EQ(u->Total, 5LL << 40);
  // Free is derived from the other two: 5 TiB less the 5 bytes stored.
  EXPECT_EQ(u->Free, (5LL << 40) - 5);
  // A capacity of -1 means no limit. Total and free space are then left out, while the used space
  // is still given.
  start({.capacity = -1});
  auto unlimited = remote("")->Features()->About(Context());
  ASSERT_TRUE(unlimited.ok());
  EXPECT_EQ(unlimited->Used, 0);
  EXPECT_FALSE(unlimited->Total);
  EXPECT_FALSE(unlimited->Free);
}

TEST_F(JottaFake, ServiceRefusalsAndRetries) {
  fs::FsPtr f = remote("top");
  ASSERT_TRUE(put(f, "a.txt", "a").ok());
  // 429 with Retry-After: tried again.
  kit().AddFault("get", kit().Count("get") + 1, standin::Fault::TooManyRequests(1));
  EXPECT_TRUE(f->NewObject(Context(), "a.txt").ok());
  // A time out of form fails the reply.
  kit().AddFault("get", kit().Count("get") + 1,
                 standin::Fault::Status(200, R"(<file name="a.txt"><currentRevision><state>COMPLETED</state>)"
                                             R"(<modified>2019-08-20 12:34:56</modified></currentRevision></file>)"));
  auto bad = f->NewObject(Context(), "a.txt");
  ASSERT_FALSE(bad.ok());
  // The reply itself had status 200, so the failure arises while reading the document and is
  // passed on with the call's own context in front.
  EXPECT_THAT(bad.error().Message(), HasSubstr("read metadata failed: parsing time"));
  // An allocation that would resume past the end: refused, nothing sent.
  kit().AddFault("allocate", kit().Count("allocate") + 1,
                 standin::Fault::Status(200, R"({"state":"INCOMPLETE","upload_url":"x","resume_pos":9999})"));
  const int uploads = kit().Count("upload");
  auto past = put(f, "b.txt", "short");
  ASSERT_FALSE(past.ok());
  // The content "short" has 5 bytes, so there is no byte 9999 to continue from. The position is
  // checked against the size before anything is sent.
  EXPECT_THAT(past.error().Message(), HasSubstr("resumes at byte 9999 of 5"));
  EXPECT_EQ(kit().Count("upload"), uploads);
  // 404 is not retried.
  const int gets = kit().Count("get");
  EXPECT_EQ(f->NewObject(Context(), "missing").error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(kit().Count("get"), gets + 1);
  // The stand-in's own limit: every paced call gets through in the end.
  start({.calls_per_second = 3});
  for (int i = 0; i < 6; i++) ASSERT_TRUE(fake_->Seed("Jotta/Archive/top/f" + std::to_string(i), "x", Time::Now()).ok());
  fs::FsPtr limited = remote("top");
  for (int i = 0; i < 6; i++) {
    auto o = limited->NewObject(Context(), "f" + std::to_string(i));
    ASSERT_TRUE(o.ok()) << i << ": " << o.error().Message();
  }
  int refused = 0;
  // Adds one for each refusal, the comparison counting as 0 or 1. At least one is required,
  // otherwise the limit was never reached and the six successes would say nothing about retries.
  for (const auto& e : kit().Log("get")) refused += e.status == 429;
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace zorvex::backend::jottacloud

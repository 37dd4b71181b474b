// The webdav backend against its stand-in (the cloud vendors' extensions, token commands, the
// cookie sign-in) and its pure parts (request paths, the multistatus records, times, errors).
#include "backend/webdav/webdav.h"

#include <gtest/gtest.h>
#include <pugixml.hpp>
#include <sys/stat.h>

#include <fstream>

#include "backend/webdav/api/api.h"
#include "backend/webdav/odrvcookie/odrvcookie.h"
#include "backend/webdav/standin/test_standin.h"
#include "backend/webdav/webdav_internal.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/object/object.h"
#include "lib/stdlog/stdlog.h"
#include "lib/xmlns/xmlns.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::webdav {
namespace {

using conformance::ReadObject;
using DavStandin = standin::DavStandin;

// The shared transport trusts the stand-ins' test CA; set before any remote is made.
class TrustEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // These calls hand back an Error that tests true when something failed, so ASSERT_FALSE here
    // means it worked. The same reading holds for ASSERT_FALSE(r.err) and
    // ASSERT_FALSE(fs->Mkdir(...)) in the tests below.
    ASSERT_FALSE(zorvex::standin::TrustTestCA());
    Result<zorvex::standin::TestCertificates> certs = zorvex::standin::TestCerts();
    ASSERT_TRUE(certs.ok());
    // The cookie sign-in takes its CA file from its own settings, so it is set apart from the
    // shared transport. The settings are read, changed and written back whole, which keeps the
    // other fields as they were.
    odrvcookie::Settings s = odrvcookie::GetSettings();
    s.ca_file = certs->ca_file;
    odrvcookie::SetSettings(s);
  }
};
// The variable exists for its initializer: it registers the environment before main runs, and
// GoogleTest then calls SetUp ahead of the first test. GoogleTest owns the object and deletes it,
// so nothing here may.
const auto* const kTrust = ::testing::AddGlobalTestEnvironment(new TrustEnvironment);

// Log lines written while the object lives, at DEBUG.
class CapturedLog {
 public:
  // The old level is kept before it is raised, so that the destructor can put it back for the
  // tests that follow.
  CapturedLog() {
    saved_level_ = fs::GetConfig()->LogLevel;
    fs::EditConfig()->LogLevel = fs::LogLevelDebug;
    // The callback holds this, so the object must stay where it is while it is installed; the
    // mutex member already rules out copies and moves. The lock is needed because lines can come
    // from other threads, such as the one that renews cookies.
    stdlog::SetOutput([this](std::string_view l) {
      std::lock_guard lock(mu_);
      text_ += l;
    });
  }
  // The output is taken away first, before mu_ and text_ are destroyed, or a late line would be
  // written into a dead object. It is set to nullptr and not to an earlier callback, so two of
  // these objects must not be nested.
  ~CapturedLog() {
    stdlog::SetOutput(nullptr);
    fs::EditConfig()->LogLevel = saved_level_;
  }
  // Returns a copy made under the lock, so a caller can search it while further lines are still
  // being added, as the polling in the renewal test does.
  std::string text() const {
    std::lock_guard lock(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
  fs::LogLevel saved_level_;
};

// ASSERT macros can't be used in a function that returns a value, so a failed start is recorded
// with EXPECT and reported as nullptr. Callers check for that before they use the pointer.
std::unique_ptr<DavStandin> StartStandin(standin::Options o = {}) {
  Result<std::unique_ptr<DavStandin>> s = DavStandin::Start(std::move(o));
  EXPECT_TRUE(s.ok()) << s.error().Message();
  return s.ok() ? std::move(*s) : nullptr;
}

// The url and vendor arguments overwrite whatever opt carries in those two fields; the other
// options pass through. The result has an fs and an err that can both be set: a root that names a
// file gives the parent's fs together with ErrorIsFile.
fs::NewFsResult Make(const std::string& url, const std::string& vendor, const std::string& root = "", Options opt = {}) {
  opt.URL = url;
  opt.Vendor = vendor;
  return NewFsFromOptions(Context::Background(), "dav", root, opt);
}

// A size of -1 stands for a length not known beforehand, as in the streamed upload below. Without
// hashes the source offers no checksum to send.
fs::ObjectInfoPtr Source(const std::string& remote, Time t, int64_t size, std::optional<object::HashMap> hashes = std::nullopt) {
  return object::NewStaticObjectInfo(remote, t, size, true, std::move(hashes), nullptr);
}

// ---- Pure parts ----

TEST(WebdavPaths, JoinedCleanedAndEscaped) {
  // "x:y/z" gets a leading "./" because a relative reference whose first segment holds a colon
  // would be read as scheme "x". Behind "top/" the colon is harmless and nothing is added.
  // "./a//b/../c" under "r" is cleaned to "r/a/c" before it is escaped. The UTF-8 literal is split
  // before "e" since a hex escape would otherwise take that letter as another digit.
  struct Case {
    const char *root, *remote, *file, *dir;
  } cases[] = {
      {"", "", "", ""},
      {"", "a b/c?d#e%f", "a%20b/c%3Fd%23e%25f", "a%20b/c%3Fd%23e%25f/"},
      {"top", "x:y@z", "top/x:y@z", "top/x:y@z/"},
      {"", "x:y/z", "./x:y/z", "./x:y/z/"},
      {"r", "./a//b/../c", "r/a/c", "r/a/c/"},
      {"", "gr\xc3\xbc\xc3\x9f" "e", "gr%C3%BC%C3%9Fe", "gr%C3%BC%C3%9Fe/"},
      {"", "$&+,;=~-_.", "$&+,;=~-_.", "$&+,;=~-_./"},
  };
  for (const Case& c : cases) {
    // Both functions share the joining and escaping. DirPath adds the final "/", except for an
    // empty root and remote, where the result stays "" and so names the base URL itself.
    EXPECT_EQ(internal::FilePath(c.root, c.remote), c.file) << c.remote;
    EXPECT_EQ(internal::DirPath(c.root, c.remote), c.dir) << c.remote;
  }
}

// Parses the text and fills the records in one go. A caller that passes no err doesn't see a
// decoding error, only the records filled so far, so a test of bad input must pass one.
api::Multistatus Decode(const std::string& text, Error* err = nullptr) {
  pugi::xml_document doc;
  EXPECT_TRUE(doc.load_string(text.c_str())) << text;
  api::Multistatus ms;
  Error e = api::UnmarshalXML(doc.document_element(), ms);
  if (err != nullptr) *err = e;
  return ms;
}

TEST(WebdavApi, MultistatusRecords) {
  // Several propstat merged (later values win, statuses in order), prefixes of any name, the
  // checksums in another namespace, iscollection in capitals.
  api::Multistatus ms = Decode(
      "<x:multistatus xmlns:x='DAV:' xmlns:o='http://owncloud.org/ns'>"
      "<x:response><x:href>/dav/f</x:href>"
      "<x:propstat><x:prop><x:getcontentlength>12</x:getcontentlength><x:displayname>one</x:displayname></x:prop>"
      "<x:status>HTTP/1.1 200 OK</x:status></x:propstat>"
      "<x:propstat><x:prop><x:getcontentlength>34</x:getcontentlength>"
      "<o:checksums><o:checksum>SHA1:ABCDEF MD5:0123AB ADLER32:ff</o:checksum></o:checksums></x:prop>"
      "<x:status>HTTP/1.1 404 Not Found</x:status></x:propstat></x:response>"
      "<response xmlns='DAV:'><href>/dav/d</href><propstat><prop><iscollection>TRUE</iscollection>"
      "<getcontentlength></getcontentlength><getlastmodified></getlastmodified></prop></propstat></response>"
      "<x:response><x:href>/dav/c</x:href><x:propstat><x:prop><x:resourcetype><x:collection/></x:resourcetype>"
      "<x:iscollection>0</x:iscollection></x:prop></x:propstat></x:response>"
      "<x:other/></x:multistatus>");
  // Two prefixes and a default namespace all name the same elements, since matching goes by
  // namespace. The unknown element at the end adds no record.
  ASSERT_EQ(ms.Responses.size(), 3u);
  const api::Prop& f = ms.Responses[0].Props;
  EXPECT_EQ(ms.Responses[0].Href, "/dav/f");
  // The second propstat overwrites 12 with 34, although its own status is 404. It has no
  // displayname, so "one" from the first propstat stays.
  EXPECT_EQ(f.Size, 34);
  EXPECT_EQ(f.Name, "one");
  EXPECT_EQ(f.Status, (std::vector<std::string>{"HTTP/1.1 200 OK", "HTTP/1.1 404 Not Found"}));
  // The first status decides: 200 followed by 404 counts as good here, and the loop further down
  // shows that a bad first status isn't rescued by a 200 after it.
  EXPECT_TRUE(f.StatusOK());
  auto h = f.Hashes();
  ASSERT_TRUE(h.has_value());
  // The checksum text is split at its spaces, the values are lower-cased, and ADLER32 is dropped
  // because only MD5 and SHA1 are taken over.
  EXPECT_EQ(*h, (std::map<hash::Type, std::string>{{hash::MD5, "0123ab"}, {hash::SHA1, "abcdef"}}));
  // The flag is kept as the server wrote it; telling "TRUE" from "0" is left to the code that uses
  // the record. The empty length and time elements next to it decode to 0 and the epoch and raise
  // no error.
  EXPECT_EQ(ms.Responses[1].Props.IsCollection, "TRUE");
  EXPECT_EQ(ms.Responses[1].Props.Size, 0);
  EXPECT_EQ(ms.Responses[1].Props.Modified, Time::Unix(0));
  EXPECT_FALSE(ms.Responses[1].Props.Hashes().has_value());
  // The type is the local name of the element inside resourcetype, not a text value.
  EXPECT_EQ(ms.Responses[2].Props.Type, "collection");

  // The accepted codes run from 200 to 299, with 199 and 404 as the misses on either side. Several
  // spaces before the code are fine, while a line without a code or without the protocol in front
  // fails. The good second status in each record must not change the outcome.
  for (auto [status, ok] : std::initializer_list<std::pair<const char*, bool>>{
           {"HTTP/1.1 200 OK", true}, {"HTTP/1.0   299 x", true}, {"HTTP/1.1 404 Not Found", false},
           {"HTTP/1.1 199 x", false}, {"HTTP/2", false}, {"200 OK", false}}) {
    api::Prop p;
    p.Status = {status, "HTTP/1.1 200 OK"};
    EXPECT_EQ(p.StatusOK(), ok) << status;
  }

  Error err;
  Decode("<d:multistatus xmlns:d='DAV:'><d:response><d:propstat><d:prop><d:getcontentlength>12k</d:getcontentlength>"
         "</d:prop></d:propstat></d:response></d:multistatus>",
         &err);
  // The text follows the wording of Go's strconv package, so a change to how numbers are parsed
  // must keep it to the letter.
  EXPECT_EQ(err.Message(), "strconv.ParseInt: parsing \"12k\": invalid syntax");
}

TEST(WebdavApi, TimesInEveryLayout) {
  const int64_t want = 1577934245;  // 2020-01-02 03:04:05 UTC
  // The zone shifts are worked into the instant: 05:04:05 at +0200 and 04:04:05 at +01:00 are both
  // 03:04:05 UTC. A fraction becomes nanoseconds, so .25 gives 250000000. Days below ten pass with
  // a zero, a blank or nothing in front, and an empty text is the epoch.
  struct Case {
    const char* text;
    int64_t sec;
    int32_t nsec;
  } cases[] = {
      {"Thu, 02 Jan 2020 03:04:05 GMT", want, 0},
      {"Thu, 02 Jan 2020 03:04:05 UTC", want, 0},
      {"Thu, 02 Jan 2020 05:04:05 +0200", want, 0},
      {"Thu, 02 Jan 2020 03:04:05.25 GMT", want, 250000000},
      {"Thu Jan  2 03:04:05 UTC 2020", want, 0},
      {"Thu Jan 2 03:04:05 GMT 2020", want, 0},
      {"Thu,  2 Jan 2020 03:04:05 GMT", want, 0},
      {"Thu, 2 Jan 2020 03:04:05 GMT", want, 0},
      {"2020-01-02T03:04:05.123456789Z", want, 123456789},
      {"2020-01-02T04:04:05+01:00", want, 0},
      {"", 0, 0},
  };
  for (const Case& c : cases) {
    Time t = api::ParseTime(c.text);
    EXPECT_EQ(t.UnixSec(), c.sec) << c.text;
    EXPECT_EQ(t.Nanosecond(), c.nsec) << c.text;
  }
  EXPECT_EQ(api::FormatTime(Time::Unix(want)), "Thu, 02 Jan 2020 03:04:05 GMT");
  // A text in no layout is the epoch, logged once in the process.
  CapturedLog log;
  // The order of these two calls matters. The first bad text uses up the single log line and is
  // the one quoted in it; the second, with its day 32, still gives the epoch but must leave no
  // trace in the log.
  EXPECT_EQ(api::ParseTime("yesterday at noon"), Time::Unix(0));
  EXPECT_EQ(api::ParseTime("Thu, 32 Jan 2020 03:04:05 GMT"), Time::Unix(0));
  EXPECT_TRUE(log.text().ends_with("ERROR : Failed to parse time \"yesterday at noon\" - using the epoch\n")) << log.text();
  EXPECT_EQ(log.text().find("32 Jan"), std::string::npos);
}

TEST(WebdavApi, ErrorTexts) {
  // The parts are joined as message, exception, status, and an empty part leaves no stray colon
  // behind. A body that isn't XML is trimmed and serves as the message; XML with neither element
  // leaves the status alone.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"  plain words\n", "plain words: 403 Forbidden"},
      {"", "403 Forbidden"},
      {"<?xml version='1.0'?><d:error xmlns:d='DAV:'><d:other/></d:error>", "403 Forbidden"},
      {"<d:error xmlns:d='DAV:' xmlns:s='urn:s'><s:exception>Locked</s:exception></d:error>", "Locked: 403 Forbidden"},
      {"<e><message>No room</message><exception>Quota</exception></e>", "No room: Quota: 403 Forbidden"},
  };
  for (const Case& c : cases) {
    // Only the body is decoded. Status and StatusCode come from the reply line, so the test sets
    // them by hand before it asks for the text.
    api::Error e;
    api::DecodeErrorBody(c.body, e);
    e.Status = "403 Forbidden";
    e.StatusCode = 403;
    EXPECT_EQ(e.Message(), c.want) << c.body;
  }
  // With no message, exception or status at all, a fixed text keeps the error from being blank.
  EXPECT_EQ(api::Error().Message(), "Webdav Error");

  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string("<D:multistatus xmlns:D='DAV:'><D:response><D:propstat><D:prop>"
                              "<D:quota-available-bytes>100</D:quota-available-bytes></D:prop></D:propstat>"
                              "</D:response></D:multistatus>"));
  api::Quota q;
  ASSERT_FALSE(api::UnmarshalXML(doc.document_element(), q));
  EXPECT_EQ(q.Available, 100);
  // The reply leaves out quota-used-bytes, and -1 marks it as not given, which keeps it apart from
  // a reported 0.
  EXPECT_EQ(q.Used, -1);
  // The length pins the request body: an edit that adds or drops even one blank fails here.
  EXPECT_EQ(std::string(internal::kQuotaPropfind).size(), 139u);
}

// ---- Against the stand-in ----

TEST(WebdavStandin, VendorQuirks) {
  auto s = StartStandin();
  ASSERT_NE(s, nullptr);
  // Vendor names are matched with their case, so "Nextcloud" gets the same plain feature set as
  // "other". Streaming is left to owncloud, while hashes and one-second times are shared by
  // owncloud and nextcloud.
  struct Case {
    const char* vendor;
    bool stream, hashes;
    std::chrono::nanoseconds precision;
  } cases[] = {
      {"owncloud", true, true, std::chrono::seconds(1)},
      {"nextcloud", false, true, std::chrono::seconds(1)},
      {"other", false, false, fs::ModTimeNotSupported},
      {"", false, false, fs::ModTimeNotSupported},
      {"Nextcloud", false, false, fs::ModTimeNotSupported},
  };
  for (const Case& c : cases) {
    CapturedLog log;
    fs::NewFsResult r = Make(s->URL(), c.vendor);
    ASSERT_FALSE(r.err) << r.err.Message();
    // PutStream is a callable that may be empty; whether it is set tells callers if an upload of
    // unknown length is possible. ListR is left unset for all the vendors here, so a recursive
    // listing has to go directory by directory.
    EXPECT_EQ(static_cast<bool>(r.fs->Features()->PutStream), c.stream) << c.vendor;
    EXPECT_EQ(r.fs->Hashes().Contains(hash::MD5) && r.fs->Hashes().Contains(hash::SHA1), c.hashes) << c.vendor;
    EXPECT_EQ(r.fs->Precision(), c.precision) << c.vendor;
    EXPECT_TRUE(r.fs->Features()->Purge && r.fs->Features()->DirMove && r.fs->Features()->About &&
                r.fs->Features()->Copy && r.fs->Features()->Move && !r.fs->Features()->ListR);
    // Comparing two booleans checks both directions: the warning must appear for "Nextcloud" and
    // must be absent for the others, the empty vendor included.
    EXPECT_EQ(log.text().find("Unknown vendor \"Nextcloud\"") != std::string::npos, std::string(c.vendor) == "Nextcloud");
    EXPECT_EQ(r.fs->String(), "webdav root ''");
  }
  EXPECT_EQ(s->kit().Count("PROPFIND"), 0) << "an empty root needs no lookup";
  // A URL without its final "/" is used with one: the top directory is the URL itself.
  std::string url = s->URL();
  // The test server's URL ends in "/dav/"; cutting the last character leaves "/dav", and the
  // logged path shows that the slash was put back.
  url.pop_back();
  fs::NewFsResult r = Make(url, "other");
  ASSERT_FALSE(r.err);
  ASSERT_TRUE(r.fs->List(Context::Background(), "").ok());
  EXPECT_EQ(s->kit().Log("PROPFIND").back().path, "/dav/");
}

TEST(WebdavStandin, CloudVendorHeadersAndChecksums) {
  auto s = StartStandin({.checksums = true});
  ASSERT_NE(s, nullptr);
  const Context ctx = Context::Background();
  // One and a half seconds, so that the fraction shows whether it is kept: the upload header
  // carries "1.500000", while the time read back from the server is whole seconds, 1.
  const Time t = Time::Unix(1, 500000000);
  // These are the true digests of "abc", the content uploaded below, so hashes computed by the
  // server match them.
  const std::string sha1 = "a9993e364706816aba3e25717850c26c9cd0d89d", md5 = "900150983cd24fb0d6963f7d28e17f72";
  // SHA1 is sent in preference when the source has both hashes, and MD5 when it is the only one. A
  // hash that is present but empty sends no checksum, and the "other" vendor sends neither header.
  struct Case {
    const char* vendor;
    std::optional<object::HashMap> hashes;
    const char *mtime, *checksum;
  } cases[] = {
      {"owncloud", object::HashMap{{hash::SHA1, sha1}, {hash::MD5, md5}}, "1.500000", "SHA1:a9993e364706816aba3e25717850c26c9cd0d89d"},
      {"nextcloud", object::HashMap{{hash::MD5, md5}}, "1.500000", "MD5:900150983cd24fb0d6963f7d28e17f72"},
      {"nextcloud", object::HashMap{{hash::SHA1, ""}}, "1.500000", ""},
      {"other", object::HashMap{{hash::SHA1, sha1}}, "", ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    fs::NewFsResult r = Make(s->URL(), c.vendor);
    ASSERT_FALSE(r.err) << r.err.Message();
    // Each case gets its own file name, so LastUpload finds the right request and the listing
    // afterwards holds exactly four files.
    std::string name = "f" + std::to_string(n++) + ".txt";
    io::StringReader in("abc");
    Result<fs::ObjectPtr> o = r.fs->Put(ctx, in, Source(name, t, 3, c.hashes), {});
    ASSERT_TRUE(o.ok()) << o.error().Message();
    standin::Upload u = s->LastUpload(name);
    EXPECT_EQ(u.mtime, c.mtime) << c.vendor;
    EXPECT_EQ(u.checksum, c.checksum) << c.vendor;
    if (std::string(c.vendor) != "other") {
      // The server's answer is the object's: its checksums lower-cased, its time to the second.
      EXPECT_EQ((*o)->Hash(ctx, hash::SHA1).value_or("?"), sha1);
      EXPECT_EQ((*o)->Hash(ctx, hash::MD5).value_or("?"), md5);
      EXPECT_EQ((*o)->ModTime(ctx).UnixSec(), 1);
    } else {
      // The server does keep checksums here, but without one of the two cloud vendors the remote
      // doesn't offer them.
      EXPECT_EQ((*o)->Hash(ctx, hash::SHA1).error(), hash::ErrUnsupported());
    }
  }
  // A listing is one PROPFIND; sizes and hashes of its objects need no further request.
  fs::NewFsResult r = Make(s->URL(), "owncloud");
  ASSERT_FALSE(r.err);
  s->kit().ClearLog();
  // The count is used as a difference, so the check doesn't depend on whether clearing the log
  // also resets the counters.
  int before = s->kit().Count("PROPFIND");
  Result<fs::DirEntries> entries = r.fs->List(ctx, "");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  ASSERT_EQ(entries->size(), 4u);
  for (const fs::DirEntryPtr& e : *entries) {
    auto o = std::dynamic_pointer_cast<fs::Object>(e);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(o->Size(), 3);
    // This includes f3.txt, which was uploaded without a checksum header: the value comes from the
    // server's listing and not from what the upload sent.
    EXPECT_EQ(o->Hash(ctx, hash::MD5).value_or("?"), md5);
  }
  EXPECT_EQ(s->kit().Count("PROPFIND") - before, 1);
  std::vector<zorvex::standin::LogEntry> log = s->kit().Log("PROPFIND");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().headers["Depth"], "1");
  EXPECT_EQ(log.back().headers.count("Content-Type"), 0u);

  // Streamed upload: chunked, on owncloud only.
  io::StringReader in("streamed");
  Result<fs::ObjectPtr> o = r.fs->Features()->PutStream(ctx, in, Source("stream.txt", t, -1), {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_TRUE(s->LastUpload("stream.txt").chunked);
  // The source gave -1; the size of 8 is the length of "streamed", known once the upload is done.
  EXPECT_EQ((*o)->Size(), 8);
  // The time travels with an upload and can't be changed afterwards, even on a vendor that accepts
  // it there. This error lets the caller know it would have to upload again.
  EXPECT_EQ((*o)->SetModTime(ctx, t), fs::ErrorCantSetModTime());
}

TEST(WebdavStandin, DirectoriesAndServerSideMoves) {
  auto s = StartStandin();
  ASSERT_NE(s, nullptr);
  const Context ctx = Context::Background();
  fs::NewFsResult r = Make(s->URL(), "other", "top");
  ASSERT_FALSE(r.err) << r.err.Message();
  // Three missing levels below the root's own: MKCOL deepest (409), up to the top, then down again.
  ASSERT_FALSE(r.fs->Mkdir(ctx, "a/b"));
  std::vector<std::string> paths;
  for (const auto& e : s->kit().Log("MKCOL")) paths.push_back(std::to_string(e.status) + " " + e.path);
  // The climb stops at the first level that can be made: top/ succeeds because /dav/ exists. The
  // two levels refused before are then made again on the way down, which gives five requests for
  // three directories.
  EXPECT_EQ(paths, (std::vector<std::string>{"409 /dav/top/a/b/", "409 /dav/top/a/", "201 /dav/top/", "201 /dav/top/a/",
                                             "201 /dav/top/a/b/"}));
  EXPECT_FALSE(r.fs->Mkdir(ctx, "a"));  // 405: exists

  // Move into a missing directory: MKCOL, MOVE with Overwrite F, one PROPFIND of the new path.
  io::StringReader in("abc");
  Result<fs::ObjectPtr> o = r.fs->Put(ctx, in, Source("a/f.txt", Time::Unix(5), 3), {});
  ASSERT_TRUE(o.ok());
  // Cleared here, so that seq below holds just what Move sends.
  s->kit().ClearLog();
  Result<fs::ObjectPtr> moved = r.fs->Features()->Move(ctx, *o, "n/g.txt");
  ASSERT_TRUE(moved.ok()) << moved.error().Message();
  std::vector<std::string> seq;
  for (const auto& e : s->kit().Log()) seq.push_back(e.method + " " + e.path + (e.headers.count("Overwrite") ? " " + e.headers.at("Overwrite") : ""));
  // Overwrite F tells the server to refuse the move if the target exists, where WebDAV's default
  // would replace it. The parent is made first since a move into a missing collection fails, and
  // the PROPFIND reads the moved file's metadata for the object that is returned.
  EXPECT_EQ(seq, (std::vector<std::string>{"MKCOL /dav/top/n/", "MOVE /dav/top/a/f.txt F", "PROPFIND /dav/top/n/g.txt"}));
  EXPECT_EQ(ReadObject(ctx, *moved), "abc");

  // Rmdir of a non-empty directory: no DELETE; DirMove onto an existing one: ErrorDirExists.
  int deletes = s->kit().Count("DELETE");
  // A DELETE on a WebDAV collection removes everything below it, so the server would not refuse a
  // full one. The check for emptiness has to come first, and the unchanged count proves that
  // nothing was sent; n still holds g.txt from the move above.
  EXPECT_EQ(r.fs->Rmdir(ctx, "n"), fs::ErrorDirectoryNotEmpty());
  EXPECT_EQ(s->kit().Count("DELETE"), deletes);
  EXPECT_EQ(r.fs->Rmdir(ctx, "missing"), fs::ErrorDirNotFound());
  EXPECT_EQ(r.fs->Features()->DirMove(ctx, r.fs, "n", "a"), fs::ErrorDirExists());

  // A root naming a file: the parent, with ErrorIsFile; the same root with "/" is a directory.
  fs::NewFsResult file_root = Make(s->URL(), "other", "top/n/g.txt");
  // Both halves of the result are set: the error tells the caller that the path was a file, and
  // the fs is rooted at its parent so the file can be reached through it.
  EXPECT_EQ(file_root.err, fs::ErrorIsFile());
  ASSERT_NE(file_root.fs, nullptr);
  EXPECT_EQ(file_root.fs->Root(), "top/n");
  int propfinds = s->kit().Count("PROPFIND");
  fs::NewFsResult dir_root = Make(s->URL(), "other", "top/n/g.txt/");
  EXPECT_FALSE(dir_root.err);
  // The final "/" settles the question without asking the server, so no lookup is made and no
  // error comes back, although that path is really a file.
  EXPECT_EQ(s->kit().Count("PROPFIND"), propfinds);
  EXPECT_FALSE(Make(s->URL(), "other", "top/n").err);

  // Purge of the whole root.
  ASSERT_FALSE(r.fs->Features()->Purge(ctx));
  EXPECT_EQ(s->kit().Log("DELETE").back().path, "/dav/top/");
}

TEST(WebdavStandin, FailedUploadsAndReads) {
  auto s = StartStandin();
  ASSERT_NE(s, nullptr);
  const Context ctx = Context::Background();
  fs::NewFsResult r = Make(s->URL(), "other");
  ASSERT_FALSE(r.err);
  // A new path answered 507: the error; the server stored nothing, so nothing is removed.
  s->kit().AddFault("PUT", 1, zorvex::standin::Fault::Status(507, "Insufficient Storage"));
  io::StringReader in("abc");
  Result<fs::ObjectPtr> o = r.fs->Put(ctx, in, Source("p.txt", Time::Unix(5), 3), {});
  ASSERT_FALSE(o.ok());
  EXPECT_NE(o.error().Message().find("507"), std::string::npos) << o.error().Message();
  EXPECT_EQ(s->kit().Count("PUT"), 1) << "an upload is sent once";
  EXPECT_EQ(s->kit().Count("DELETE"), 0);
  // An Update of an existing file answered 507, and a Put over it that fails: no DELETE, the old
  // content stays.
  io::StringReader in2("old");
  o = r.fs->Put(ctx, in2, Source("p.txt", Time::Unix(5), 3), {});
  ASSERT_TRUE(o.ok());
  const int deletes = s->kit().Count("DELETE");
  // The first PUT failed above and the second stored "old", so the third and fourth are the Update
  // and the Put below. The last argument makes the fault cover both.
  s->kit().AddFault("PUT", 3, zorvex::standin::Fault::Status(507), 2);
  io::StringReader in3("new");
  EXPECT_TRUE((*o)->Update(ctx, in3, Source("p.txt", Time::Unix(6), 3), {}));
  io::StringReader in4("newer");
  EXPECT_FALSE(r.fs->Put(ctx, in4, Source("p.txt", Time::Unix(7), 5), {}).ok());
  EXPECT_EQ(s->kit().Count("DELETE"), deletes);
  // The object is looked up afresh, so the content checked is what the server holds and not
  // something remembered in o.
  EXPECT_EQ(ReadObject(ctx, r.fs->NewObject(ctx, "p.txt").value_or(nullptr)), "old");
  // Ranges, and a 503 retried.
  s->kit().AddFault("GET", s->kit().Count("GET") + 1, zorvex::standin::Fault::Status(503));
  // The content is "old"; from offset 1 with an open end (-1) this leaves "ld", and the header is
  // written as "bytes=1-" without an end.
  EXPECT_EQ(ReadObject(ctx, *o, {std::make_shared<fs::RangeOption>(1, -1)}), "ld");
  EXPECT_EQ(s->kit().Log("GET").back().headers["Range"], "bytes=1-");
  // Offset 3 is just past the three bytes: the result is empty content and not an error.
  EXPECT_EQ(ReadObject(ctx, *o, {std::make_shared<fs::SeekOption>(3)}), "");
}

// A token command that prints a new token per run; the server takes only the second.
TEST(WebdavStandin, BearerTokenCommandRunsAgainOn401) {
  testutil::TempDir tmp("webdav-token");
  const std::string dir = tmp.path();
  std::string script = dir + "/token.sh";
  // The file n counts the runs: with no file yet, cat fails and echo supplies 0, so the first run
  // prints token-1 and the second token-2. The blanks around the token are there on purpose and
  // must be trimmed before it goes into the header.
  std::ofstream(script) << "#!/bin/sh\nn=$(cat " << dir << "/n 2>/dev/null || echo 0)\nn=$((n+1))\necho $n > " << dir
                        << "/n\necho \"  token-$n \"\n";
  ::chmod(script.c_str(), 0700);
  std::mutex mu;
  std::vector<std::string> seen;
  // The handler holds mu and seen by reference. Both are declared before s, so they are destroyed
  // after the server that calls it.
  auto s = StartStandin({.authorize = [&](const zorvex::standin::Call& c) {
    std::lock_guard lock(mu);
    seen.push_back(c.Header("Authorization"));
    return c.Header("Authorization") == "BEARER token-2";
  }});
  ASSERT_NE(s, nullptr);
  CapturedLog log;
  // The command already runs here and yields token-1. The empty root sends no request, so the
  // server first sees that token in the List below.
  fs::NewFsResult r = Make(s->URL(), "other", "", {.BearerTokenCommand = script});
  ASSERT_FALSE(r.err) << r.err.Message();
  Result<fs::DirEntries> entries = r.fs->List(Context::Background(), "");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  {
    std::lock_guard lock(mu);
    // The refused request is repeated once with the fresh token, within the same List call.
    EXPECT_EQ(seen, (std::vector<std::string>{"BEARER token-1", "BEARER token-2"}));
  }
  EXPECT_NE(log.text().find("Bearer token expired"), std::string::npos);
  EXPECT_EQ(log.text().find("token-2"), std::string::npos) << "the token reached the log";

  // Failures: standard error shown, else standard output; a program that is not there.
  struct Case {
    std::string command, want;
  } cases[] = {
      {"/bin/false", "failed to get bearer token using \"/bin/false\": "},
      {"/no/such/program x", "failed to get bearer token using \"/no/such/program x\": "},
  };
  // The script writes to standard output on each run, but to standard error only when it is given
  // an argument. Calling it with and without "x" therefore tests both sources of the message with
  // one script; the blanks around the texts check the trimming.
  std::ofstream(dir + "/fail.sh") << "#!/bin/sh\necho ' on stdout '\n[ -n \"$1\" ] && echo ' on stderr ' >&2\nexit 3\n";
  ::chmod((dir + "/fail.sh").c_str(), 0700);
  Result<std::string> t = internal::FetchBearerToken(Context::Background(), dir + "/fail.sh");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "failed to get bearer token using \"" + dir + "/fail.sh\": on stdout");
  t = internal::FetchBearerToken(Context::Background(), dir + "/fail.sh x");
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().Message(), "failed to get bearer token using \"" + dir + "/fail.sh x\": on stderr");
  for (const Case& c : cases) {
    Result<std::string> got = internal::FetchBearerToken(Context::Background(), c.command);
    ASSERT_FALSE(got.ok()) << c.command;
    EXPECT_TRUE(got.error().Message().starts_with(c.want)) << got.error().Message();
  }
  fs::NewFsResult bad = Make(s->URL(), "other", "", {.BearerTokenCommand = "/bin/false"});
  EXPECT_EQ(bad.fs, nullptr);
  EXPECT_TRUE(bad.err.Message().starts_with("failed to get bearer token using \"/bin/false\"")) << bad.err.Message();
  // A shell would join the words with a single blank. Both blanks come back, so the command is not
  // run through one, and the empty piece between them reaches echo as an argument of its own.
  EXPECT_EQ(internal::FetchBearerToken(Context::Background(), "echo a  b").value_or("?"), "a  b");
}

TEST(WebdavStandin, BadInput) {
  auto s = StartStandin({.authorize = [](const zorvex::standin::Call& c) { return c.Header("Authorization") != ""; }});
  ASSERT_NE(s, nullptr);
  const Context ctx = Context::Background();
  // A broken percent escape, a text without a scheme and a scheme that isn't HTTP. Each must fail
  // while the remote is made and leave no fs behind.
  for (const char* url : {"http://127.0.0.1:%zz/", "no scheme", "ftp://127.0.0.1/"}) {
    fs::NewFsResult r = Make(url, "other");
    EXPECT_EQ(r.fs, nullptr) << url;
    EXPECT_TRUE(r.err) << url;
  }
  // Pass is expected in its obscured form, so a password in clear text is an error at once and
  // isn't sent as it stands. The other tests wrap theirs with MustObscure.
  EXPECT_TRUE(Make(s->URL(), "other", "", {.Pass = "not obscured"}).err.Message().starts_with("couldn't decrypt password"));
  // Refused credentials: the server's words, the request not retried forever.
  fs::NewFsResult r = Make(s->URL(), "other");
  ASSERT_FALSE(r.err);
  Result<fs::DirEntries> l = r.fs->List(ctx, "");
  ASSERT_FALSE(l.ok());
  EXPECT_EQ(l.error().Message(), "couldn't list files: No valid token: NotAuthenticated: 401 Unauthorized");
  // Basic authentication with an empty password when only the user is given.
  fs::NewFsResult u = Make(s->URL(), "other", "", {.User = "me", .BearerToken = "ignored"});
  ASSERT_FALSE(u.err);
  EXPECT_TRUE(u.fs->List(ctx, "").ok());
  EXPECT_EQ(s->kit().Log("PROPFIND").back().headers["Authorization"], "XXXX");

  // Malformed answers from a server of its own.
  auto k = zorvex::standin::Standin::Start({});
  ASSERT_TRUE(k.ok());
  (*k)->AddRoute("broken", "PROPFIND", "/bad/*").Handle([](zorvex::standin::Call& c) { c.reply.Text(207, "<d:multistatus xmlns:d='DAV:'><d:response>", "application/xml"); });
  (*k)->AddRoute("size", "PROPFIND", "/size/*").Handle([](zorvex::standin::Call& c) {
    // This reply is well-formed XML with a length that isn't a number, so it gets past the parser
    // and fails while the records are filled. The reply under /bad/ is cut off and already fails
    // in the parser.
    c.reply.Text(207, "<d:multistatus xmlns:d='DAV:'><d:response><d:href>/size/f</d:href><d:propstat><d:prop>"
                      "<d:getcontentlength>many</d:getcontentlength></d:prop></d:propstat></d:response></d:multistatus>",
                 "application/xml");
  });
  // Both kinds of damage must end as an error that names the operation, and not as a missing
  // object or an empty listing.
  for (const char* base : {"/bad/", "/size/"}) {
    fs::NewFsResult m = Make((*k)->URL() + base, "other");
    ASSERT_FALSE(m.err);
    Result<fs::ObjectPtr> o = m.fs->NewObject(ctx, "f");
    ASSERT_FALSE(o.ok());
    EXPECT_TRUE(o.error().Message().starts_with("read metadata failed: ")) << o.error().Message();
    Result<fs::DirEntries> e = m.fs->List(ctx, "");
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.error().Message().starts_with("couldn't list files: ")) << e.error().Message();
  }
}

// A listing as servers write it: the directory itself first (its href with or without the final
// "/"), children as absolute paths, full URLs and escapes, items with bad status, outside the
// directory, or unresolvable.
TEST(WebdavStandin, ListingHrefsAndStatuses) {
  auto k = zorvex::standin::Standin::Start({});
  ASSERT_TRUE(k.ok());
  const std::string host = (*k)->URL();
  // Builds one response element. An empty status leaves the status element out altogether, which
  // the listing must accept as good.
  auto resp = [](const std::string& href, const std::string& props, const std::string& status) {
    return "<D:response><D:href>" + href + "</D:href><D:propstat><D:prop>" + props + "</D:prop>" +
           (status.empty() ? "" : "<D:status>" + status + "</D:status>") + "</D:propstat></D:response>";
  };
  const std::string coll = "<D:resourcetype><D:collection/></D:resourcetype>";
  const std::string file = "<D:getcontentlength>7</D:getcontentlength><D:getlastmodified>Thu, 02 Jan 2020 03:04:05 GMT</D:getlastmodified>";
  const std::string ok = "HTTP/1.1 200 OK";
  (*k)->AddRoute("list", "PROPFIND", "/base/dir/").Handle([&](zorvex::standin::Call& c) {
    // Nine responses go in and five entries come out. Dropped are the directory itself, gone.txt
    // with its 404, x.txt from outside the directory, and bad%zz, whose escape can't be decoded.
    // The href without a slash is resolved against the directory that was asked for, and flagged
    // is a directory by its iscollection flag alone.
    c.reply.Text(207,
                 "<D:multistatus xmlns:D='DAV:'>" + resp("/base/dir", coll, ok) + resp("/base/dir/plain.txt", file, ok) +
                     resp(host + "/base/dir/full%20url.txt", file, "") + resp("/base/dir/sub", coll, ok) +
                     resp("gr%C3%BC%C3%9Fe.txt", file, ok) + resp("/base/dir/gone.txt", file, "HTTP/1.1 404 Not Found") +
                     resp("/elsewhere/x.txt", file, ok) + resp("/base/dir/bad%zz", file, ok) +
                     resp("/base/dir/flagged", "<D:iscollection>TRUE</D:iscollection>", ok) + "</D:multistatus>",
                 "application/xml");
  });
  (*k)->AddRoute("self", "PROPFIND", "/base/dir2/").Handle([&](zorvex::standin::Call& c) {
    c.reply.Text(207, "<D:multistatus xmlns:D='DAV:'>" + resp("/base/dir2/", coll, ok) + resp("/base/dir2/a", file, ok) + "</D:multistatus>",
                 "application/xml");
  });
  fs::NewFsResult r = Make(host + "/base/", "other");
  ASSERT_FALSE(r.err) << r.err.Message();
  CapturedLog log;
  Result<fs::DirEntries> got = r.fs->List(Context::Background(), "dir");
  ASSERT_TRUE(got.ok()) << got.error().Message();
  // The leading "d" or "o" tells directories from objects. Names are relative to the root of the
  // remote, so they begin with "dir/" although the listing was of that directory.
  EXPECT_EQ(conformance::EntryNames(*got), (std::vector<std::string>{"d dir/flagged", "d dir/sub", "o dir/full url.txt",
                                                                    "o dir/grüße.txt", "o dir/plain.txt"}));
  for (const fs::DirEntryPtr& e : *got) {
    if (auto o = std::dynamic_pointer_cast<fs::Object>(e)) {
      EXPECT_EQ(o->Size(), 7);
      EXPECT_EQ(o->ModTime(Context::Background()).UnixSec(), 1577934245);
    }
  }
  EXPECT_EQ((*k)->Count("list"), 1) << "no request per object";
  // Dropped items are not silent: each of these two reasons leaves its own line in the log.
  EXPECT_NE(log.text().find("Ignoring item with bad status"), std::string::npos);
  EXPECT_NE(log.text().find("Item with unknown path received"), std::string::npos);
  Result<fs::DirEntries> self = r.fs->List(Context::Background(), "dir2");
  ASSERT_TRUE(self.ok());
  EXPECT_EQ(conformance::EntryNames(*self), (std::vector<std::string>{"o dir2/a"}));
}

TEST(WebdavStandin, Quota) {
  // The total is worked out as available plus used, 900 + 100 = 1000. A negative available figure
  // gives no total but keeps the used one, and two zeros are taken as nothing known.
  struct Case {
    std::optional<std::string> available, used;
    fs::Usage want;
  } cases[] = {
      {std::nullopt, std::nullopt, {}},
      {"0", "0", {}},
      {"-3", "100", {.Used = 100}},
      {"900", "100", {.Total = 1000, .Used = 100}},
  };
  for (const Case& c : cases) {
    auto s = StartStandin({.quota_available = c.available, .quota_used = c.used});
    ASSERT_NE(s, nullptr);
    fs::NewFsResult r = Make(s->URL(), "other", "deep/root");
    // This root was never created. About still works because it asks for the quota at the top of
    // the server, which the path checked below confirms.
    ASSERT_FALSE(r.err);
    Result<fs::Usage> u = r.fs->Features()->About(Context::Background());
    ASSERT_TRUE(u.ok()) << u.error().Message();
    EXPECT_EQ(*u, c.want) << c.available.value_or("-") << " " << c.used.value_or("-");
    EXPECT_EQ(s->kit().Log("PROPFIND").back().path, "/dav/");
  }
  auto s = StartStandin({.quota_available = "lots"});
  fs::NewFsResult r = Make(s->URL(), "other");
  EXPECT_TRUE(r.fs->Features()->About(Context::Background()).error().Message().starts_with("about call failed: "));
}

// ---- Cookie sign-in ----

void PointSignInAt(const DavStandin& s) {
  // The settings are shared by the whole process, and writing them back whole keeps the CA file
  // set at the start. Call this before Make, because the sign-in happens while the remote is being
  // made. The host stays set afterwards, so each sign-in test that makes a remote points it at its
  // own server.
  odrvcookie::Settings st = odrvcookie::GetSettings();
  st.token_service_host = s.Host();
  odrvcookie::SetSettings(st);
}

TEST(WebdavSignIn, CookiesFromTheTokenAndTheSignInPage) {
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> seen;  // cookie, authorization
  auto s = StartStandin({.authorize = [&](const zorvex::standin::Call& c) {
    std::lock_guard lock(mu);
    seen.emplace_back(c.Header("Cookie"), c.Header("Authorization"));
    return true;
  }});
  ASSERT_NE(s, nullptr);
  PointSignInAt(*s);
  // Holds the characters that XML treats specially, and a plus sign, so a missing escape would
  // break the request or change the password.
  const std::string password = "p<a&s+s\"w'o>rd";
  CapturedLog log;
  fs::NewFsResult r = Make(s->URL(), "sharepoint", "", {.User = "me@example.com", .Pass = obscure::MustObscure(password)});
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_TRUE(r.fs->List(Context::Background(), "").ok());
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, "FedAuth=FEDAUTH-VALUE; rtFa=RTFA-VALUE");
    // User and Pass are spent on the sign-in alone. The requests that follow carry the two cookies
    // and no Authorization header.
    EXPECT_EQ(seen.back().second, "");
  }
  // The token request: well-formed, the password escaped and read back whole.
  std::vector<std::string> reqs = s->TokenRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].find(password), std::string::npos);
  // The plus sign and both quotes are written as numeric escapes, the others as named ones. The
  // parser below turns them back, which proves that the escaped text still means the same
  // password.
  EXPECT_NE(reqs[0].find("p&lt;a&amp;s&#43;s&#34;w&#39;o&gt;rd"), std::string::npos);
  pugi::xml_document doc;
  ASSERT_TRUE(doc.load_string(reqs[0].c_str()));
  pugi::xml_node env = doc.document_element();
  const char* kSec = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
  // Header is looked up in the SOAP namespace and the three steps below it in the security one, so
  // an element with the right name in the wrong namespace would not be found.
  EXPECT_EQ(xmlns::Text(xmlns::Path(xmlns::Path(env, "http://www.w3.org/2003/05/soap-envelope", {"Header"}), kSec,
                                    {"Security", "UsernameToken", "Password"})),
            password);
  // The token is asked for the address of the remote itself, while the To header below names the
  // token service that issues it.
  EXPECT_EQ(xmlns::Text(xmlns::Path(env, xmlns::kAnySpace, {"Body", "RequestSecurityToken", "AppliesTo", "EndpointReference", "Address"})),
            s->URL());
  EXPECT_EQ(xmlns::Text(xmlns::Path(env, xmlns::kAnySpace, {"Header", "To"})), "https://" + s->Host() + "/extSTS.srf");
  for (const char* secret : {"FEDAUTH-VALUE", "RTFA-VALUE", "SECRET-TOKEN", "p<a&s"}) {
    EXPECT_EQ(log.text().find(secret), std::string::npos) << secret << " reached the log";
  }
}

// With every dump asked for, the token request (which holds the password) still never reaches the log.
TEST(WebdavSignIn, DumpsNeverShowThePassword) {
  auto s = StartStandin({});
  ASSERT_NE(s, nullptr);
  PointSignInAt(*s);
  // Dump is a setting of the whole process, so it has to be put back at the end. The checks in
  // between use EXPECT, since a failed ASSERT would leave the function before that and keep the
  // dumps on for later tests.
  const int64_t saved_dump = fs::GetConfig()->Dump;
  fs::EditConfig()->Dump = fs::DumpFlags(fs::DumpFlags::DumpBodies | fs::DumpFlags::DumpRequests |
                                         fs::DumpFlags::DumpResponses | fs::DumpFlags::DumpHeaders);
  {
    CapturedLog log;
    // This password has no characters that XML would escape, so the search below would find it in
    // a dumped body too.
    fs::NewFsResult r = Make(s->URL(), "sharepoint", "", {.User = "me@example.com", .Pass = obscure::MustObscure("hunter2-secret")});
    EXPECT_FALSE(r.err) << r.err.Message();
    // Without this check the test would also pass if no dump had been written at all.
    EXPECT_NE(log.text().find("REQUEST"), std::string::npos) << "the dump ran";
    for (const char* secret : {"hunter2-secret", "SECRET-TOKEN"}) {
      EXPECT_EQ(log.text().find(secret), std::string::npos) << secret << " reached the log:\n" << log.text();
    }
  }
  fs::EditConfig()->Dump = fs::DumpFlags(saved_dump);
}

// A document site answers a Depth 1 PROPFIND 404: the request is repeated once with Depth 0.
TEST(WebdavSignIn, Depth1NotFoundIsAskedAgainWithDepth0) {
  auto s = StartStandin({.depth1_not_found = true});
  ASSERT_NE(s, nullptr);
  PointSignInAt(*s);
  s->AddFile("f.txt", "content", 1577934245);
  fs::NewFsResult r = Make(s->URL(), "sharepoint", "", {.User = "me", .Pass = obscure::MustObscure("pw")});
  ASSERT_FALSE(r.err) << r.err.Message();
  Result<fs::DirEntries> l = r.fs->List(Context::Background(), "");
  ASSERT_TRUE(l.ok()) << l.error().Message();
  EXPECT_TRUE(l->empty()) << "a Depth 0 answer holds the directory alone";
  std::vector<std::string> depths;
  for (const auto& e : s->kit().Log("PROPFIND")) depths.push_back(e.headers.at("Depth"));
  // The second answer is final: the listing is returned after one repeat, even though it has no
  // children to show.
  EXPECT_EQ(depths, (std::vector<std::string>{"1", "0"}));
  // Here the Depth 0 request finds nothing either, and only then is the directory reported as
  // missing.
  EXPECT_EQ(r.fs->List(Context::Background(), "missing").error(), fs::ErrorDirNotFound());
  Result<fs::ObjectPtr> o = r.fs->NewObject(Context::Background(), "f.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Size(), 7);
  EXPECT_EQ(r.fs->NewObject(Context::Background(), "none").error(), fs::ErrorObjectNotFound());
}

TEST(WebdavSignIn, FailedSignIns) {
  // The first answer is a proper envelope that carries a refusal, the second isn't an envelope at
  // all. They get different prefixes, so a wrong password can be told from a wrong address.
  for (auto [answer, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {"fault", "Error while signing in: Authentication Failure: bad password"},
           {"notenvelope", "Error while reading endpoint response: expected element type <Envelope> but have <html>"}}) {
    auto s = StartStandin({.token_answer = answer});
    ASSERT_NE(s, nullptr);
    PointSignInAt(*s);
    fs::NewFsResult r = Make(s->URL(), "sharepoint", "", {.User = "me", .Pass = obscure::MustObscure("pw")});
    EXPECT_EQ(r.fs, nullptr);
    EXPECT_EQ(r.err.Message(), want);
    EXPECT_EQ(s->kit().Count("signin"), 0) << "no empty token posted";
    // Signing in runs in order: the token request, the post to the sign-in page, then the first
    // WebDAV request. A failure at the first step must stop the other two and leave no fs.
    EXPECT_EQ(s->kit().Count("PROPFIND"), 0);
  }
  // The host and its port are kept, the scheme becomes https whatever was given, and the path of
  // the site is replaced by that of the sign-in page.
  EXPECT_EQ(odrvcookie::SignInURL("http://site.example:8443/sites/x/dav/").value_or("?"),
            "https://site.example:8443/_forms/default.aspx?wa=wsignin1.0");
  EXPECT_FALSE(odrvcookie::SignInURL("no url").ok());
}

// A failed renewal is logged and the old cookies stay; a later one installs the new cookies.
TEST(WebdavSignIn, RenewalKeepsOldCookiesOnFailure) {
  std::mutex mu;
  std::string last_cookie;
  auto s = StartStandin({.authorize = [&](const zorvex::standin::Call& c) {
    std::lock_guard lock(mu);
    last_cookie = c.Header("Cookie");
    return true;
  }});
  ASSERT_NE(s, nullptr);
  PointSignInAt(*s);
  // The short period has to be in place while Make starts the renewal, and the remote goes on with
  // it afterwards. It is put back right after Make, ahead of the ASSERT, so that an early return
  // can't leave it to later tests.
  odrvcookie::Settings saved = odrvcookie::GetSettings();
  odrvcookie::Settings fast = saved;
  fast.renew_period = std::chrono::milliseconds(30);
  odrvcookie::SetSettings(fast);
  CapturedLog log;
  fs::NewFsResult r = Make(s->URL(), "sharepoint", "", {.User = "me", .Pass = obscure::MustObscure("pw")});
  odrvcookie::SetSettings(saved);
  ASSERT_FALSE(r.err) << r.err.Message();
  // The token is made to fail before the cookie values change. The other way round, a renewal
  // starting in between could install the new cookies before the failure has been seen.
  s->SetTokenAnswer("fault");
  s->SetCookieValues("NEW-FED", "NEW-RT");
  // Polls the captured log every 10 ms, at most 1000 times, so a renewal that never comes fails
  // the test after about ten seconds and doesn't hang it.
  const auto wait_for = [&](const std::string& text) {
    for (int i = 0; i < 1000 && log.text().find(text) == std::string::npos; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return log.text().find(text) != std::string::npos;
  };
  EXPECT_TRUE(wait_for("ERROR : could not renew cookies: Error while signing in: Authentication Failure: bad password"));
  ASSERT_TRUE(r.fs->List(Context::Background(), "").ok());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(last_cookie, "FedAuth=FEDAUTH-VALUE; rtFa=RTFA-VALUE");
  }
  s->SetTokenAnswer("token");
  EXPECT_TRUE(wait_for("successfully renewed sharepoint cookies"));
  // The same remote picks up the new cookies; it doesn't have to be made again.
  ASSERT_TRUE(r.fs->List(Context::Background(), "").ok());
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(last_cookie, "FedAuth=NEW-FED; rtFa=NEW-RT");
  }
  EXPECT_EQ(log.text().find("NEW-FED"), std::string::npos);
}

TEST(WebdavSignIn, RenewalRunsEachPeriodNotAtOnce) {
  // One counter holds both tallies: the slow renewal adds 1 and the fast one 100, so the value
  // modulo 100 is the number of slow runs and the value divided by 100 that of the fast ones. It
  // is declared outside the block so that it outlives both renewals.
  std::atomic<int> calls{0};
  {
    auto slow = odrvcookie::NewRenew(std::chrono::hours(12), [&] { calls++; });
    auto fast = odrvcookie::NewRenew(std::chrono::milliseconds(20), [&] { calls += 100; });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // A renewal that ran as soon as it was made would show here as a remainder of 1. The fast one
    // may already have run without upsetting the check.
    EXPECT_EQ(calls.load() % 100, 0);
    // Waits for two fast runs, 200, which shows that the renewal repeats and isn't a single timer.
    // The limit of 500 rounds ends the wait after about five seconds.
    for (int i = 0; i < 500 && calls.load() < 200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(calls.load(), 200);
  EXPECT_EQ(calls.load() % 100, 0) << "the 12-hour renewal ran";
}

}  // namespace
}  // namespace zorvex::backend::webdav

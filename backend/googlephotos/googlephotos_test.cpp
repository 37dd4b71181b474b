#include "backend/googlephotos/googlephotos.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "backend/googlephotos/api/api.h"
#include "backend/googlephotos/googlephotos_internal.h"
#include "backend/googlephotos/standin/standin.h"
#include "backend/local/local.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/editor_test_util.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/operations/change.h"
#include "fs/rest/rest.h"
#include "fs/sync/sync.h"
#include "fs/fstest/logcapture.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::googlephotos {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// ---- the layout and the pure pieces ----

TEST(PhotosLayout, PathsFindTheirRows) {
  // One row of the table: root and path are joined and classified, and row is the number expected
  // in the matching DirPattern. With root "media/by-year" and path "2019" the row is that of
  // media/by-year/2019, but the prefix is "2019/", since it leaves the root out. The same text can
  // match as a directory and not as a file: "upload" gives row 1 or none.
  struct Case {
    const char* root;
    const char* path;
    bool file;
    int row;  // -1: none
    std::vector<std::string> groups;  // from group 1
    const char* prefix;
  } cases[] = {
      {"", "", false, 0, {}, ""},
      {"", "upload", false, 1, {""}, "upload/"},
      {"", "upload/a/b", false, 1, {"a/b"}, "upload/a/b/"},
      {"", "upload/a/b.jpg", true, 2, {"a/b.jpg"}, "upload/a/"},
      {"", "upload", true, -1, {}, ""},
      {"", "media/all/IMG.jpg", true, 5, {"IMG.jpg"}, "media/all/"},
      {"", "media/by-year/2019/x.jpg", true, 8, {"2019", "x.jpg"}, "media/by-year/2019/"},
      {"", "media/by-month/2019/2018-05", false, 11, {"2018", "05"}, "media/by-month/2019/2018-05/"},
      {"", "media/by-day/2019/2019-01-02/x", true, 16, {"2019", "01", "02", "x"}, "media/by-day/2019/2019-01-02/"},
      {"", "media/by-year/19", false, -1, {}, ""},
      {"", "media/other", false, -1, {}, ""},
      {"", "media/all/x", false, -1, {}, ""},
      {"", "album/x", true, -1, {}, ""},
      {"", "album/x/y.jpg", true, 19, {"x", "y.jpg"}, "album/x/"},
      {"", "album/a/b/y.jpg", true, 19, {"a/b", "y.jpg"}, "album/a/b/"},
      {"", "album/a/b", false, 18, {"a/b"}, "album/a/b/"},
      {"", "shared-album/s/y.jpg", true, 22, {"s", "y.jpg"}, "shared-album/s/"},
      // Relative to a root: the prefix is what entry names start with.
      {"media/by-year", "2019", false, 7, {"2019"}, "2019/"},
      {"media/by-year", "", false, 6, {}, ""},
      {"album", "/a/b/", false, 18, {"a/b"}, "a/b/"},
      {"upload", "x.jpg", true, 2, {"x.jpg"}, ""},
  };
  for (const auto& c : cases) {
    internal::Match m = internal::match(c.root, c.path, c.file);
    SCOPED_TRACE(std::string(c.root) + " | " + c.path);
    // A null pattern is how match reports that no row fits, so these cases must leave the loop
    // before the pattern is dereferenced below.
    if (c.row < 0) {
      EXPECT_EQ(m.pattern, nullptr);
      continue;
    }
    ASSERT_NE(m.pattern, nullptr);
    EXPECT_EQ(m.pattern->row, c.row);
    // Group 0 holds the whole match, hence the extra one. The size is asserted first because
    // begin() + 1 in the next comparison would run past the end of an empty vector.
    ASSERT_EQ(m.groups.size(), c.groups.size() + 1);
    EXPECT_EQ(std::vector<std::string>(m.groups.begin() + 1, m.groups.end()), c.groups);
    if (!c.file) {
      EXPECT_EQ(m.prefix, c.prefix);  // a file row's prefix is not used
    }
  }
}

// The groups are built by hand in the shape match delivers, with an empty whole match in slot 0,
// so the filter is tested apart from the patterns. How many groups there are decides the
// precision: {"", "2018", "05"} gives year 2018, month 5 and day 0, where 0 means not given.
TEST(PhotosLayout, DateFilters) {
  struct Case {
    std::vector<std::string> groups;
    const char* err;
    api::Date date;
  } cases[] = {
      {{"", "2019"}, "", {2019, 0, 0}},
      {{"", "2018", "05"}, "", {2018, 5, 0}},
      {{"", "2019", "02", "31"}, "", {2019, 2, 31}},  // the service judges impossible dates
      {{"", "0999"}, "bad year \"0999\"", {}},
      {{"", "2019", "13"}, "bad month \"13\"", {}},
      {{"", "2019", "00", "10"}, "bad month \"00\"", {}},
      {{"", "2019", "01", "32"}, "bad day \"32\"", {}},
  };
  for (const auto& c : cases) {
    auto f = internal::yearMonthDayFilter(c.groups);
    // An empty err string marks a case that has to succeed; the test looks at its first character,
    // which is then the terminator.
    if (*c.err) {
      ASSERT_FALSE(f.ok());
      EXPECT_EQ(f.error().Message(), c.err);
      continue;
    }
    ASSERT_TRUE(f.ok()) << f.error().Message();
    ASSERT_TRUE(f->Filters && f->Filters->DateFilter);
    ASSERT_EQ(f->Filters->DateFilter->Dates.size(), 1u);
    const api::Date& d = f->Filters->DateFilter->Dates[0];
    EXPECT_EQ(d.Year, c.date.Year);
    EXPECT_EQ(d.Month, c.date.Month);
    EXPECT_EQ(d.Day, c.date.Day);
    // Only the date filter is sent, and zero parts are left out.
    jsonw::Json j = *f;
    EXPECT_EQ(j["filters"].size(), 1u);
    // The year is present in each case and a month or day adds a key only when it is not zero:
    // 2018-05 gives 1 + 1 + 0 = 2 keys, 2019-02-31 gives 3.
    EXPECT_EQ(j["filters"]["dateFilter"]["dates"][0].size(), static_cast<size_t>(1 + (d.Month != 0) + (d.Day != 0)));
  }
}

// The id goes before the last dot, so "a.b.tar" becomes "a.b {i1}.tar", and a name without a dot
// gets it at the end. When nothing stands before the dot the separating space is dropped as well,
// giving "{i1}.jpg".
TEST(PhotosLayout, NamesAndIDs) {
  EXPECT_EQ(internal::addFileID("IMG.jpg", "i1"), "IMG {i1}.jpg");
  EXPECT_EQ(internal::addFileID(".jpg", "i1"), "{i1}.jpg");
  EXPECT_EQ(internal::addFileID("README", "i1"), "README {i1}");
  EXPECT_EQ(internal::addFileID("a.b.tar", "i1"), "a.b {i1}.tar");
  // 55 characters is the shortest id that is recognised. Cutting one off leaves 54 and finds
  // nothing, and so does a full-length id followed by "!", because the braces may hold id
  // characters only.
  const std::string id(55, 'A');
  EXPECT_EQ(internal::findFileID("IMG {" + id + "}.jpg"), id);
  EXPECT_EQ(internal::findFileID("IMG {" + id.substr(1) + "}.jpg"), std::nullopt);
  EXPECT_EQ(internal::findFileID("IMG {" + id + "!}.jpg"), std::nullopt);
  EXPECT_EQ(internal::downloadURL("https://h/b", "video/mp4"), "https://h/b=dv");
  EXPECT_EQ(internal::downloadURL("https://h/b", "image/jpeg"), "https://h/b=d");
}

// The text is built as "message (code status)". A JSON error record supplies its own status word,
// while for other bodies the whole status line is used, which is why the code shows up twice in
// "(502 502 Bad Gateway)". An empty or absent body leaves the message empty, so the text starts
// with a space.
TEST(PhotosLayout, ErrorTextsAndRetries) {
  struct Case {
    int code;
    const char* status;
    std::optional<std::string> body;
    const char* text;
  } cases[] = {
      {403, "403 Forbidden", R"({"error":{"code":403,"message":"no way","status":"PERMISSION_DENIED"}})",
       "no way (403 PERMISSION_DENIED)"},
      {502, "502 Bad Gateway", "upstream went away", "upstream went away (502 502 Bad Gateway)"},
      {500, "500 Internal Server Error", "", " (500 500 Internal Server Error)"},
      {500, "500 Internal Server Error", std::nullopt, " (500 500 Internal Server Error)"},
  };
  for (const auto& c : cases) EXPECT_EQ(internal::errorFromResponse(c.code, c.status, c.body).Message(), c.text);
  // The error passed in is a plain one with no retry mark, so the answer depends on the status
  // alone.
  for (int code : {429, 500, 502, 503, 504, 509}) EXPECT_TRUE(internal::shouldRetry(code, errors::New("x"))) << code;
  for (int code : {400, 401, 403, 404}) EXPECT_FALSE(internal::shouldRetry(code, errors::New("x"))) << code;
}

// The hosts are process-wide, so the test ends by restoring the defaults. The checks are EXPECT
// and not ASSERT: a failed ASSERT would return early and leave the changed scope prefix to later
// tests.
TEST(PhotosLayout, Scopes) {
  internal::Hosts h;
  h.scope_prefix = "https://s/auth/";
  internal::SetHosts(h);
  EXPECT_THAT(internal::OAuthConfig(true).Scopes, ElementsAre("openid", "profile", "https://s/auth/photoslibrary.readonly"));
  EXPECT_THAT(internal::OAuthConfig(false).Scopes, ElementsAre("openid", "profile", "https://s/auth/photoslibrary"));
  internal::SetHosts({});
}

// Makes a fresh record for each call, which matters because Albums::add writes the final title
// back into the record it is given.
std::shared_ptr<api::Album> album(std::string id, std::string title) {
  auto a = std::make_shared<api::Album>();
  a->ID = std::move(id);
  a->Title = std::move(title);
  return a;
}

// Follows one cache through a growing clash. The second "Trip" renames the first one too, so the
// plain title stops resolving and both carry their ids. The third is still recognised as a
// duplicate although no album is called "Trip" by then, so the cache has to remember the clashing
// title and not only the current ones.
TEST(PhotosAlbums, DuplicateAndOddTitles) {
  internal::Albums c;
  c.add(album("i1", "Trip"));
  EXPECT_TRUE(c.get("Trip"));
  c.add(album("i2", "Trip/"));  // cleans to the same title
  EXPECT_FALSE(c.get("Trip"));
  EXPECT_THAT(c.getDirs("").first, ElementsAre("Trip {i1}", "Trip {i2}"));
  c.add(album("i3", "Trip"));
  EXPECT_THAT(c.getDirs("").first, ElementsAre("Trip {i1}", "Trip {i2}", "Trip {i3}"));
  EXPECT_EQ(c.get("Trip {i2}")->ID, "i2");
  c.add(album("e1", ""));
  c.add(album("s1", "/"));
  c.add(album("l1", "/lead"));
  // Repeated slashes and the trailing "." are cleaned away, leaving "2019/Summer". The top level
  // therefore gains the folder "2019", which is no album itself, and the album sits below it as
  // "Summer".
  c.add(album("y1", "2019//Summer/."));
  EXPECT_THAT(c.getDirs("").first, ElementsAre("Trip {i1}", "Trip {i2}", "Trip {i3}", "{e1}", "{s1}", "lead", "2019"));
  EXPECT_EQ(c.get("lead")->ID, "l1");
  EXPECT_THAT(c.getDirs("2019").first, ElementsAre("Summer"));
  EXPECT_EQ(c.get("2019/Summer")->ID, "y1");
  // The second value tells whether the path has children; a leaf album has none.
  EXPECT_FALSE(c.getDirs("2019/Summer").second);
}

// ---- against the stand-in ----

using fstest::LogCapture;

class PhotosFake : public ::testing::Test {
 protected:
  void SetUp() override {
    // An Error converts to true when it holds a failure, so ASSERT_FALSE on a call that returns
    // one means that it succeeded; the tests below use this form throughout. The test authority is
    // trusted before the server is contacted because certificates are still checked.
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = photosstandin::FakePhotos::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    internal::Hosts h;
    h.api = fake_->APIURL();
    h.discovery = fake_->DiscoveryURL();
    h.auth_url = fake_->URL() + "/oauth/authorize";
    h.token_url = fake_->URL() + "/oauth/token";
    h.scope_prefix = "https://scopes.standin/auth/";
    internal::SetHosts(h);
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
  }
  // googletest runs this even when SetUp failed part way, so fake_ may still be null here;
  // resetting an empty pointer does nothing.
  void TearDown() override {
    fake_.reset();
    internal::SetHosts({});
  }

  // Builds a new settings map on each call, with values that are enough for a working sign-in.
  // Entries in extra replace the defaults or add to them, so {"token", ""} tests a blank token and
  // {"read_size", "true"} switches an option on.
  configmap::MapperPtr settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "google photos"},
                                            {"client_id", "standin-client"},
                                            {"client_secret", "standin-secret"},
                                            {"token", token_}};
    for (auto& [k, v] : extra) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "gp", root, settings(std::move(extra)));
  }
  // For tests that expect the remote to be made. A failure is recorded but does not stop the test,
  // because a fatal assertion cannot be used in a function that returns a value; make is the one
  // to call when the error itself is examined.
  fs::FsPtr remote(const std::string& root = "", std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  static std::vector<std::string> names(const fs::DirEntries& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e->Remote());
    return out;
  }
  // A failed listing is recorded with its directory and then given back as an empty list, so the
  // caller's comparison still runs. Tests that expect an error call List directly.
  std::vector<std::string> ls(const fs::FsPtr& f, const std::string& dir) {
    auto es = f->List(Context(), dir);
    EXPECT_TRUE(es.ok()) << dir << ": " << es.error().Message();
    return es.ok() ? names(*es) : std::vector<std::string>{};
  }
  // Uploads content with its true length declared in advance. The reader and the object info live
  // only for the duration of this call.
  Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content) {
    io::StringReader in(content);
    auto info = object::NewStaticObjectInfo(remote, Time::Unix(1600000000).UTC(), static_cast<int64_t>(content.size()),
                                            true, std::nullopt, nullptr);
    return f->Put(Context(), in, info, {});
  }
  // Opens the object, with a range if one is given, and reads it to the end. A failed read comes
  // back as "", which then shows as a mismatch in the caller.
  std::string read(const fs::ObjectPtr& o, fs::OpenOptions opts = {}) {
    auto rc = o->Open(Context(), opts);
    EXPECT_TRUE(rc.ok()) << rc.error().Message();
    if (!rc.ok()) return "";
    auto s = io::ReadAll(**rc);
    (*rc)->Close().Ignore();
    return s.ok() ? *s : "";
  }
  // Asks for the id through whichever interface the entry implements: files are tried as an IDer
  // first, folders as a Directory. An entry that is neither gives "".
  static std::string idOf(const fs::DirEntryPtr& e) {
    if (auto* i = dynamic_cast<fs::IDer*>(e.get())) return i->ID();
    if (auto* d = dynamic_cast<fs::Directory*>(e.get())) return d->ID();
    return "";
  }
  // Counts the logged calls apart from those to the token route, so that an OAuth token exchange
  // does not spoil a check that an operation sent nothing.
  int requests() {
    int n = 0;
    for (const auto& e : fake_->kit().Log()) n += e.route != "oauth.token";
    return n;
  }

  std::unique_ptr<photosstandin::FakePhotos> fake_;
  std::string token_;
};

TEST_F(PhotosFake, RootsAndRefusals) {
  for (const char* root : {"", ".", "/"}) {
    fs::NewFsResult r = make(root);
    ASSERT_FALSE(r.err) << root;
    EXPECT_EQ(r.fs->Root(), "") << root;
  }
  EXPECT_EQ(remote("/album/")->Root(), "album");
  EXPECT_EQ(remote("album")->String(), "Google Photos path \"album\"");
  EXPECT_EQ(requests(), 0);  // making a remote asks the service nothing

  const std::string id = fake_->AddItem("IMG.jpg", "jpeg bytes", "2019-05-04T03:02:01Z");
  // This root has the shape of a file, so here the constructor does look the item up. It finds
  // one, and the remote is moved to the containing folder while the error tells the caller that a
  // single file was meant.
  fs::NewFsResult r = make("media/by-year/2019/IMG.jpg");
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  ASSERT_TRUE(r.fs);
  EXPECT_EQ(r.fs->Root(), "media/by-year/2019");
  // A file-shaped root naming nothing: an ordinary remote there, whose listing fails.
  r = make("media/by-year/2019/nothing.jpg");
  ASSERT_FALSE(r.err);
  EXPECT_EQ(r.fs->Root(), "media/by-year/2019/nothing.jpg");
  EXPECT_EQ(r.fs->List(Context(), "").error(), fs::ErrorDirNotFound());

  // The blank values override the fixture's working ones, one setting at a time, so each message
  // can only come from that setting.
  r = make("", {{"client_id", ""}});
  EXPECT_FALSE(r.fs);
  EXPECT_EQ(r.err.Message(), "failed to configure Google Photos: client_id and client_secret are required");
  r = make("", {{"token", ""}});
  EXPECT_EQ(r.err.Message(), "failed to configure Google Photos: empty token found - please run zorvex config again");
  r = make("", {{"read_size", "maybe"}});
  EXPECT_THAT(r.err.Message(), HasSubstr("couldn't parse config item \"read_size\""));
  auto f = remote();
  EXPECT_TRUE(f->Features()->ReadMimeType);
  EXPECT_TRUE(f->Features()->UserInfo);
  EXPECT_TRUE(f->Features()->Disconnect);
  EXPECT_FALSE(f->Features()->PutStream);
  // Zero is the empty set of hash types: the remote offers no checksums to compare by.
  EXPECT_EQ(f->Hashes().value(), 0);
  EXPECT_EQ(f->Precision(), fs::ModTimeNotSupported);
  (void)id;
}

TEST_F(PhotosFake, FixedAndDateFolders) {
  auto f = remote();
  EXPECT_THAT(ls(f, ""), ElementsAre("media", "album", "shared-album", "upload"));
  EXPECT_THAT(ls(f, "media"), ElementsAre("media/all", "media/by-year", "media/by-month", "media/by-day"));
  // The list of years runs from 2000 to the current year inclusive, so its length follows the
  // clock: in 2024 it would be 2024 - 2000 + 1 = 25 entries.
  const int64_t year = Time::Now().Fields().year;
  auto years = ls(f, "media/by-year");
  ASSERT_EQ(years.size(), static_cast<size_t>(year - 2000 + 1));
  EXPECT_EQ(years.front(), "media/by-year/2000");
  EXPECT_EQ(years.back(), "media/by-year/" + std::to_string(year));
  auto rooted = remote("media/by-year");
  // Index 19 is 2000 + 19. The name is just "2019" because entries are named from the remote's
  // root.
  EXPECT_EQ(ls(rooted, "")[19], "2019");
  auto months = ls(f, "media/by-month/2019");
  ASSERT_EQ(months.size(), 12u);
  EXPECT_EQ(months.front(), "media/by-month/2019/2019-01");
  EXPECT_EQ(months.back(), "media/by-month/2019/2019-12");
  auto leap = ls(f, "media/by-day/2020");
  ASSERT_EQ(leap.size(), 366u);
  EXPECT_EQ(leap.front(), "media/by-day/2020/2020-01-01");
  // January fills indexes 0 to 30 and 1 to 28 February fill 31 to 58, so index 59 is the leap day.
  EXPECT_EQ(leap[59], "media/by-day/2020/2020-02-29");
  EXPECT_EQ(leap.back(), "media/by-day/2020/2020-12-31");
  EXPECT_EQ(ls(f, "media/by-day/2019").size(), 365u);
  // The fixed folders and the years, months and days are all worked out locally; a request is
  // needed only when a folder that holds media items is listed.
  EXPECT_EQ(requests(), 0);

  fake_->AddItem("may.jpg", "m", "2018-05-10T10:00:00Z");
  fake_->AddItem("june.jpg", "j", "2018-06-10T10:00:00Z");
  fake_->AddItem("other.jpg", "o", "2019-05-10T10:00:00Z");
  // The filter takes its year and month from the last part, 2018-05, and the parent folder's 2019
  // plays no role. So may.jpg from 2018 is found and other.jpg from May 2019 is not.
  EXPECT_THAT(ls(f, "media/by-month/2019/2018-05"), ElementsAre("media/by-month/2019/2018-05/may.jpg"));
  EXPECT_THAT(ls(f, "media/by-year/2018"), ElementsAre("media/by-year/2018/may.jpg", "media/by-year/2018/june.jpg"));
  EXPECT_THAT(ls(rooted, "2018"), ElementsAre("2018/may.jpg", "2018/june.jpg"));
  EXPECT_THAT(ls(f, "media/by-day/2018/2018-06-10"), ElementsAre("media/by-day/2018/2018-06-10/june.jpg"));
  const int searches = fake_->kit().Count("mediaItems.search");

  struct Bad {
    const char* dir;
    const char* err;
  } bad[] = {{"media/by-month/2019/2019-13", "bad month \"13\""},
             {"media/by-day/2019/2019-00-10", "bad month \"00\""},
             {"media/by-day/2019/2019-01-32", "bad day \"32\""},
             {"media/by-year/0999", "bad year \"0999\""}};
  // These paths fit the pattern of a date folder and fail only when their numbers are checked, so
  // they report which part is bad. The paths in the next loop find no folder at all and give the
  // plain not-found error; "upload" is among them because this remote has not uploaded or made
  // anything yet.
  for (const auto& b : bad) EXPECT_EQ(f->List(Context(), b.dir).error().Message(), b.err) << b.dir;
  for (const char* dir : {"media/other", "media/all/x", "media/by-year/19", "nothing", "upload"}) {
    EXPECT_EQ(f->List(Context(), dir).error(), fs::ErrorDirNotFound()) << dir;
  }
  EXPECT_EQ(fake_->kit().Count("mediaItems.search"), searches);  // refused paths send nothing
}

TEST_F(PhotosFake, AlbumFolders) {
  const std::string ab = fake_->AddAlbum("a/b");
  const std::string ac = fake_->AddAlbum("a/c");
  fake_->AddToAlbum(ab, fake_->AddItem("in-b.jpg", "b"));
  fake_->AddToAlbum(ab, fake_->AddItem("in-b2.jpg", "b2"));
  // "x" is an album and also the parent folder of the album "x/sub", so listing it has to return
  // both sub-albums and media items.
  const std::string a = fake_->AddAlbum("x");
  const std::string axs = fake_->AddAlbum("x/sub");
  fake_->AddToAlbum(a, fake_->AddItem("in-x.jpg", "x"));
  std::vector<std::string> trips;
  for (int i = 0; i < 3; i++) trips.push_back(fake_->AddAlbum("Trip"));
  fake_->AddAlbum("Shared/one", true, false);
  // The albums are fetched once, on first need, and then kept by the remote. They all have to be
  // added before its first album listing or it would not see them.
  auto f = remote();

  auto top = f->List(Context(), "album");
  ASSERT_TRUE(top.ok());
  // "a" appears once although two albums lie below it. The three "Trip" albums are told apart by
  // id, in the order in which they were added.
  EXPECT_THAT(names(*top), ElementsAre("album/a", "album/x", "album/Trip {" + trips[0] + "}",
                                       "album/Trip {" + trips[1] + "}", "album/Trip {" + trips[2] + "}"));
  auto* folder = dynamic_cast<fs::Directory*>((*top)[0].get());
  ASSERT_TRUE(folder);
  // A folder that exists only as part of longer titles has no album behind it, hence no id and an
  // item count of -1 for unknown. The real albums below it report their id and a count.
  EXPECT_EQ(folder->ID(), "");
  EXPECT_EQ(folder->Items(), -1);

  auto sub = f->List(Context(), "album/a");
  ASSERT_TRUE(sub.ok());
  EXPECT_THAT(names(*sub), ElementsAre("album/a/b", "album/a/c"));
  EXPECT_EQ(idOf((*sub)[0]), ab);
  EXPECT_EQ(dynamic_cast<fs::Directory*>((*sub)[0].get())->Items(), 2);
  EXPECT_EQ(idOf((*sub)[1]), ac);
  EXPECT_EQ(dynamic_cast<fs::Directory*>((*sub)[1].get())->Items(), 0);  // no count sent: 0
  EXPECT_THAT(ls(f, "album/a/b"), ElementsAre("album/a/b/in-b.jpg", "album/a/b/in-b2.jpg"));
  // Sub-albums first, then the album's own items.
  auto x = f->List(Context(), "album/x");
  ASSERT_TRUE(x.ok());
  EXPECT_THAT(names(*x), ElementsAre("album/x/sub", "album/x/in-x.jpg"));
  EXPECT_EQ(idOf((*x)[0]), axs);
  EXPECT_EQ(f->List(Context(), "album/nothing").error(), fs::ErrorDirNotFound());
  EXPECT_THAT(ls(f, "shared-album"), ElementsAre("shared-album/Shared"));
  EXPECT_THAT(ls(f, "shared-album/Shared"), ElementsAre("shared-album/Shared/one"));
  // Each kind is listed once per remote.
  EXPECT_EQ(fake_->kit().Count("albums.list"), 1);
  // Both counts are read before the next remote is made, as that one has a cache of its own and
  // would list the albums again.
  EXPECT_EQ(fake_->kit().Count("sharedAlbums.list"), 1);

  // A remote rooted at an album folder names entries from there.
  EXPECT_THAT(ls(remote("album/a"), ""), ElementsAre("b", "c"));
}

// An empty library still has its album folder: ls checks that the listing succeeds, whereas a
// named album that does not exist gives an error.
TEST_F(PhotosFake, EmptyAlbumTop) { EXPECT_TRUE(ls(remote(), "album").empty()); }

TEST_F(PhotosFake, PagesWithARepeatedBoundaryItem) {
  fake_->SetRepeatBoundary(true);
  std::vector<std::string> want;
  for (int i = 0; i < 250; i++) {
    fake_->AddItem(gofmt::Sprintf("p%03d.jpg", i), "x");
    want.push_back(gofmt::Sprintf("media/all/p%03d.jpg", i));
  }
  for (int i = 0; i < 120; i++) fake_->AddAlbum(gofmt::Sprintf("al%03d", i));
  auto f = remote();
  EXPECT_EQ(ls(f, "media/all"), want);
  EXPECT_EQ(fake_->kit().Count("mediaItems.search"), 3);
  auto albums = ls(f, "album");
  ASSERT_EQ(albums.size(), 120u);
  // A repeated album kept at an earlier page boundary would shift the later ones, and index 50
  // would no longer be al050.
  EXPECT_EQ(albums[50], "album/al050");
  EXPECT_EQ(albums.back(), "album/al119");
  EXPECT_EQ(fake_->kit().Count("albums.list"), 3);
}

TEST_F(PhotosFake, ClashingAndSlashedNames) {
  const std::string i1 = fake_->AddItem("IMG.jpg", "one");
  const std::string i2 = fake_->AddItem("IMG.jpg", "two");
  fake_->AddItem("a/b.jpg", "slash", "2017-01-01T00:00:00Z");
  const std::string unnamed = fake_->AddItem("", "none", "2017-01-01T00:00:00Z");
  auto f = remote();
  // A slash in a file name would read as a folder separator, so it is replaced by the full-width
  // slash U+FF0F, written here as its three UTF-8 bytes. The literal is split after \x8F because
  // the "b" that follows is a hex digit and would be taken into the escape. An item without a name
  // is listed as its id in braces.
  EXPECT_THAT(ls(f, "media/all"), ElementsAre("media/all/IMG {" + i1 + "}.jpg", "media/all/IMG {" + i2 + "}.jpg",
                                               "media/all/a\xEF\xBC\x8F" "b.jpg", "media/all/{" + unnamed + "}"));
  // Per folder: alone in its year, IMG.jpg keeps its name.
  EXPECT_THAT(ls(f, "media/by-year/2019"), ElementsAre("media/by-year/2019/IMG {" + i1 + "}.jpg",
                                                       "media/by-year/2019/IMG {" + i2 + "}.jpg"));
  // Both items have the same file name, so only the id in the braces can select the second one.
  auto o = f->NewObject(Context(), "media/all/IMG {" + i2 + "}.jpg");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(read(*o), "two");
}

// The stand-in reads request bodies in the service's own keys: a key the record does not have, or a
// value of the wrong kind, is refused as the service refuses it, so a key the backend spelt wrongly
// fails instead of passing on both sides.
TEST_F(PhotosFake, TheStandInRefusesBodiesOutsideTheServiceRecords) {
  const std::string album = fake_->AddAlbum("Trip");
  // A bare REST client is used in place of the backend, so wrong bodies can be sent on purpose. It
  // knows nothing of OAuth, which is why the bearer header is made by hand from the fixture's
  // token.
  auto srv = rest::NewClient(fake_->kit().HTTPClient());
  const std::string bearer = "Bearer " + jsonw::Json::parse(token_)["access_token"].get<std::string>();
  struct Case {
    std::string path, body;
    std::string error;  // empty: accepted
  } cases[] = {
      {"/mediaItems:search", R"({"albumId":")" + album + R"(","pageSize":50})", ""},
      {"/mediaItems:search", R"({"filters":{"dateFilter":{"dates":[{"year":2019,"month":5}]}},"pageSize":10})", ""},
      {"/mediaItems:search", R"({"albumID":")" + album + R"("})", "Unknown name \"albumID\""},
      {"/mediaItems:search", R"({"filters":{"dateFilter":{"dates":[{"yaer":2019}]}}})", "Unknown name \"yaer\""},
      {"/mediaItems:search", R"({"pageSize":"50"})", "Invalid value at 'pageSize'"},
      {"/albums", R"({"album":{"title":"New","writeable":true}})", "Unknown name \"writeable\""},
      {"/mediaItems:batchCreate", R"({"newMediaItems":[{"simpleMediaItem":{"token":"t"}}]})", "Unknown name \"token\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    rest::Opts o;
    o.Method = "POST";
    o.RootURL = fake_->APIURL() + c.path;
    o.Body = std::make_shared<io::StringReader>(c.body);
    int64_t length = static_cast<int64_t>(c.body.size());
    // The option holds a pointer, so length has to stay alive until the call below returns.
    o.ContentLength = &length;
    o.ContentType = "application/json";
    o.ExtraHeaders = {{"Authorization", bearer}};
    // Without this a 400 would come back as r.err; with it the refusal counts as a completed call
    // and its JSON body can be examined.
    o.IgnoreStatus = true;
    jsonw::Json got;
    rest::CallResult r = srv->CallJSON(Context(), &o, nullptr, &got);
    ASSERT_FALSE(r.err) << r.err.Message();
    if (c.error.empty()) {
      EXPECT_EQ(r.resp->status_code, 200) << got.dump();
      continue;
    }
    EXPECT_EQ(r.resp->status_code, 400) << got.dump();
    EXPECT_EQ(got["error"]["status"], "INVALID_ARGUMENT") << got.dump();
    EXPECT_THAT(got["error"]["message"].get<std::string>(), HasSubstr(c.error));
  }
}

TEST_F(PhotosFake, ObjectsByIDOrByListing) {
  const std::string id = fake_->AddItem("IMG.jpg", "jpeg bytes", "2019-05-04T03:02:01+02:00");
  const std::string vid = fake_->AddItem("clip.mp4", "video bytes", "2019-05-04T03:02:01Z", "video/mp4");
  auto f = remote();
  // A long id in braces is fetched directly, whatever the folder says.
  auto o = f->NewObject(Context(), "media/by-year/2001/whatever {" + id + "}.jpg");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(fake_->kit().Count("mediaItems.get"), 1);
  EXPECT_EQ(fake_->kit().Count("mediaItems.search"), 0);
  EXPECT_EQ((*o)->ModTime(Context()), Time::ParseRFC3339("2019-05-04T03:02:01+02:00").value());
  // The offset is checked separately from the instant: +02:00 is 2 × 3600 = 7200 seconds, so the
  // zone the service sent is kept.
  EXPECT_EQ((*o)->ModTime(Context()).Offset(), 7200);
  EXPECT_EQ(dynamic_cast<fs::MimeTyper*>(o->get())->MimeType(Context()), "image/jpeg");
  EXPECT_EQ(read(*o), "jpeg bytes");
  // Both ends of the range are inclusive. In "jpeg bytes" positions 5, 6 and 7 are "b", "y" and
  // "t".
  EXPECT_EQ(read(*o, {std::make_shared<fs::RangeOption>(5, 7)}), "byt");
  // -1 stands for an unknown size, which is what an object reports while read_size is off.
  EXPECT_EQ((*o)->Size(), -1);
  EXPECT_EQ((*o)->Hash(Context(), hash::MD5).error(), hash::ErrUnsupported());
  EXPECT_EQ((*o)->SetModTime(Context(), Time::Now()), fs::ErrorCantSetModTime());
  // A short string in braces: the folder is listed.
  auto short_id = f->NewObject(Context(), "media/all/IMG {abc}.jpg");
  EXPECT_EQ(short_id.error(), fs::ErrorObjectNotFound());
  EXPECT_EQ(fake_->kit().Count("mediaItems.search"), 1);
  auto v = f->NewObject(Context(), "media/all/clip.mp4");
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(read(*v), "video bytes");
  // The newest download in the log is the video just read, and its address must end in "=dv", the
  // form for videos.
  auto dl = fake_->kit().Log("download");
  ASSERT_FALSE(dl.empty());
  EXPECT_TRUE(dl.back().path.ends_with("=dv")) << dl.back().path;
  // A missing album, a folder asked for as a file, a path outside the tree and a name absent from
  // its folder all end in the same not-found error, so callers need not tell them apart.
  for (const char* p : {"album/nothing/x.jpg", "media/all", "media/other/x.jpg", "media/all/none.jpg"}) {
    EXPECT_EQ(f->NewObject(Context(), p).error(), fs::ErrorObjectNotFound()) << p;
  }
  // Sizes only with read_size, one HEAD each.
  auto sized = remote("", {{"read_size", "true"}})->NewObject(Context(), "media/all/IMG.jpg");
  ASSERT_TRUE(sized.ok());
  // "jpeg bytes" is 10 bytes long. The second call returns the remembered size, so the count below
  // stays at one HEAD request.
  EXPECT_EQ((*sized)->Size(), 10);
  EXPECT_EQ((*sized)->Size(), 10);
  EXPECT_EQ(fake_->kit().Count("download.head"), 1);
  (void)vid;
}

TEST_F(PhotosFake, UploadsIntoTheUploadArea) {
  auto f = remote();
  // Making the folder is what lets the empty area be listed; on a remote that has done nothing
  // there, the same listing gives a not-found error.
  EXPECT_FALSE(f->Mkdir(Context(), "upload"));
  EXPECT_TRUE(ls(f, "upload").empty());
  auto o = put(f, "upload/a/b.jpg", "new bytes");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // The service receives the path below upload/ as the file name, folders included. Uploads into
  // an album send only the last part.
  EXPECT_THAT(fake_->UploadNames(), ElementsAre("a/b.jpg"));
  auto up = fake_->kit().Log("uploads");
  ASSERT_EQ(up.size(), 1u);
  EXPECT_EQ(up[0].headers["X-Goog-Upload-Protocol"], "raw");
  EXPECT_EQ(up[0].headers["Content-Type"], "");
  EXPECT_THAT(ls(f, "upload"), ElementsAre("upload/a"));
  EXPECT_THAT(ls(f, "upload/a"), ElementsAre("upload/a/b.jpg"));
  auto items = fake_->Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(fake_->Content(items[0].ID), "new bytes");
  EXPECT_EQ(idOf(*o), items[0].ID);
  // The same path again: a second item, never a replacement.
  ASSERT_TRUE(put(f, "upload/a/b.jpg", "again").ok());
  EXPECT_EQ(fake_->Items().size(), 2u);

  // A remote rooted in the upload area lists what it uploaded.
  auto inside = remote("upload");
  ASSERT_TRUE(put(inside, "x/y.jpg", "y").ok());
  // Only "x" is listed, although f has already uploaded into "a": each remote keeps its own record
  // of uploads. In the same way, deeper does not see y.jpg.
  EXPECT_THAT(ls(inside, ""), ElementsAre("x"));
  EXPECT_THAT(ls(inside, "x"), ElementsAre("x/y.jpg"));
  auto deeper = remote("upload/x");
  ASSERT_TRUE(put(deeper, "z.jpg", "z").ok());
  EXPECT_THAT(ls(deeper, ""), ElementsAre("z.jpg"));

  EXPECT_FALSE(f->Mkdir(Context(), "upload/m/n"));
  EXPECT_THAT(ls(f, "upload/m"), ElementsAre("upload/m/n"));
  // Removing a folder drops the record of the folders below it too, so upload/m/n is gone as well,
  // while upload/a with its files is untouched.
  EXPECT_FALSE(f->Rmdir(Context(), "upload/m"));
  EXPECT_EQ(f->List(Context(), "upload/m/n").error(), fs::ErrorDirNotFound());
  EXPECT_THAT(ls(f, "upload"), ElementsAre("upload/a"));
}

TEST_F(PhotosFake, UploadsIntoAlbums) {
  const std::string shared = fake_->AddAlbum("Shared", true, false);
  const std::string locked = fake_->AddAlbum("Locked", false, false);
  auto f = remote();
  ASSERT_TRUE(put(f, "album/Trip/x.jpg", "x").ok());
  EXPECT_THAT(fake_->UploadNames(), ElementsAre("x.jpg"));
  EXPECT_EQ(fake_->kit().Count("albums.create"), 1);
  auto albums = fake_->Albums();
  // The two albums added at the start plus the one the upload made; index 2 is the new one, since
  // albums are kept in the order of creation.
  ASSERT_EQ(albums.size(), 3u);
  EXPECT_EQ(albums[2].Title, "Trip");
  EXPECT_EQ(fake_->AlbumItems(albums[2].ID).size(), 1u);
  EXPECT_THAT(ls(f, "album/Trip"), ElementsAre("album/Trip/x.jpg"));

  // Two uploads racing into a new album make it once.
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; i++) {
    // The index is captured by value because the loop changes it while the threads run, and the
    // counter is atomic because both threads add to it. Each success adds 1.
    ts.emplace_back([&, i] { ok += put(f, gofmt::Sprintf("album/New/%d.jpg", i), "r").ok(); });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok.load(), 2);
  // One creation for Trip and one for New. If both threads had looked for the album before either
  // made it, there would be three.
  EXPECT_EQ(fake_->kit().Count("albums.create"), 2);

  // Where two albums share a title, neither answers to it: the first file makes one new album
  // and the next goes into that one too.
  fake_->AddAlbum("Twice");
  fake_->AddAlbum("Twice");
  // A new remote is needed here: f listed its albums before the two "Twice" albums were added and
  // would not know about the clash.
  auto g = remote();
  ASSERT_TRUE(put(g, "album/Twice/1.jpg", "1").ok());
  ASSERT_TRUE(put(g, "album/Twice/2.jpg", "2").ok());
  EXPECT_EQ(fake_->kit().Count("albums.create"), 3);
  EXPECT_EQ(fake_->AlbumItems(fake_->Albums().back().ID).size(), 2u);

  const int uploads = fake_->kit().Count("uploads");
  struct Refused {
    const char* path;
    Error err;
  } refused[] = {{"shared-album/Shared/x.jpg", ErrorNoUploadHere()},
                 {"media/by-year/2019/x.jpg", ErrorNoUploadHere()},
                 {"media/all/x.jpg", ErrorNoUploadHere()},
                 {"album/x.jpg", ErrorNoUploadHere()},
                 {"album/Locked/x.jpg", ErrorAlbumNotOwned()}};
  // The first four paths fit no place that takes files; a file directly in album/ names no album
  // to go into. "Locked" is found, but the service does not let this program write to it, so it
  // has an error of its own. Each refusal comes before the file's bytes are sent, as the unchanged
  // upload count shows.
  for (const auto& r : refused) EXPECT_EQ(put(f, r.path, "n").error(), r.err) << r.path;
  EXPECT_EQ(fake_->kit().Count("uploads"), uploads);  // no bytes went out
  (void)shared;
  (void)locked;
}

TEST_F(PhotosFake, UploadFailures) {
  auto f = remote();
  // A failed creation drops the token: the next try sends the bytes again.
  fake_->kit().AddFault("mediaItems.batchCreate", 1,
                        standin::Fault::Status(400, R"({"error":{"code":400,"message":"bad token","status":"INVALID_ARGUMENT"}})"));
  auto first = put(f, "upload/x.jpg", "bytes");
  EXPECT_EQ(first.error().Message(), "failed to create media item: bad token (400 INVALID_ARGUMENT)");
  ASSERT_TRUE(put(f, "upload/x.jpg", "bytes").ok());
  EXPECT_EQ(fake_->kit().Count("uploads"), 2);
  EXPECT_EQ(fake_->kit().Count("mediaItems.batchCreate"), 2);

  // The answer is a success made of white space only. It must be trimmed and then refused, or a
  // blank token would be passed on to the creation call.
  fake_->kit().AddFault("uploads", 3, standin::Fault::Status(200, " \r\n\t\n"));
  EXPECT_EQ(put(f, "upload/y.jpg", "b").error().Message(), "empty upload token");
  fake_->kit().AddFault("mediaItems.batchCreate", 3,
                        standin::Fault::Status(200, R"({"newMediaItemResults":[{"status":{"message":"nope","code":3}}]})"));
  EXPECT_EQ(put(f, "upload/y.jpg", "b").error().Message(), "upload failed: nope (3)");
  fake_->kit().AddFault("mediaItems.batchCreate", 4, standin::Fault::Status(200, R"({"newMediaItemResults":[]})"));
  EXPECT_EQ(put(f, "upload/y.jpg", "b").error().Message(), "bad response to BatchCreate wrong number of items");
  // The file name travels in a header: UTF-8 goes as it is, line breaks are refused unsent.
  ASSERT_TRUE(put(f, "upload/caf\xC3\xA9.jpg", "c").ok());
  EXPECT_EQ(fake_->UploadNames().back(), "caf\xC3\xA9.jpg");
  const int sent = fake_->kit().Count("uploads");
  EXPECT_EQ(put(f, "upload/a\nX-Evil: 1.jpg", "e").error(), ErrorNoUploadHere());  // no row takes a line break
  // A carriage return, unlike a line feed, does get through the layout's patterns, so the check of
  // header values is what stops it here. Neither attempt may raise the count of uploads sent.
  EXPECT_THAT(put(f, "upload/a\rX-Evil: 1.jpg", "e").error().Message(), HasSubstr("invalid header field value"));
  EXPECT_EQ(fake_->kit().Count("uploads"), sent);
  // The bytes are tried once: a 503 goes back to the transfer engine as retryable.
  fake_->kit().AddFault("uploads", 7, standin::Fault::Status(503, "busy"));
  auto busy = put(f, "upload/z.jpg", "b");
  EXPECT_EQ(busy.error().Message(), "couldn't upload file: busy (503 503 Service Unavailable)");
  EXPECT_TRUE(fserrors::IsRetryError(busy.error()));
  EXPECT_EQ(fake_->kit().Count("uploads"), 7);
  // Only the uploads that made an item.
  EXPECT_THAT(ls(f, "upload"), ElementsAre("upload/x.jpg", "upload/caf\xC3\xA9.jpg"));
}

TEST_F(PhotosFake, DirectoriesAndRemoval) {
  const std::string trip = fake_->AddAlbum("Trip");
  const std::string item = fake_->AddItem("t.jpg", "t");
  fake_->AddToAlbum(trip, item);
  const std::string shared = fake_->AddAlbum("Shared", true, false);
  fake_->AddToAlbum(shared, item);
  auto f = remote();
  EXPECT_FALSE(f->Mkdir(Context(), "album/Trip"));
  EXPECT_EQ(fake_->kit().Count("albums.create"), 0);
  // The whole path below album/ becomes the title of one album, "x/y"; no separate album "x" is
  // created for the parent folder.
  EXPECT_FALSE(f->Mkdir(Context(), "album/x/y"));
  ASSERT_EQ(fake_->Albums().size(), 3u);
  EXPECT_EQ(fake_->Albums()[2].Title, "x/y");
  // An existing album and an unknown one give different errors, so the album has to be looked up
  // before the refusal is chosen. Mkdir draws a similar line below: a known folder that takes no
  // new folders, against a path outside the tree.
  EXPECT_EQ(f->Rmdir(Context(), "album/Trip"), ErrorAlbumNotDeletable());
  EXPECT_EQ(f->Rmdir(Context(), "album/none"), fs::ErrorDirNotFound());
  EXPECT_EQ(f->Rmdir(Context(), "media/all"), ErrorNoRmdirHere());
  EXPECT_EQ(f->Mkdir(Context(), "media/by-year/2019"), ErrorNoMkdirHere());
  EXPECT_EQ(f->Mkdir(Context(), "media/other"), fs::ErrorDirNotFound());

  // The same item is reached through two folders that do not allow removal. It is also in the
  // album Trip, but what counts is the path through which the object was found.
  for (const char* p : {"media/all/t.jpg", "shared-album/Shared/t.jpg"}) {
    auto o = f->NewObject(Context(), p);
    ASSERT_TRUE(o.ok()) << p;
    EXPECT_EQ((*o)->Remove(Context()), ErrorRemoveOnlyFromAlbum()) << p;
  }
  auto up = put(f, "upload/u.jpg", "u");
  ASSERT_TRUE(up.ok());
  EXPECT_EQ((*up)->Remove(Context()), ErrorRemoveOnlyFromAlbum());
  // A fresh remote has not listed its albums: Remove lists them first.
  auto fresh = remote();
  auto o = fresh->NewObject(Context(), "album/Trip/t.jpg");
  ASSERT_TRUE(o.ok());
  EXPECT_FALSE((*o)->Remove(Context()));
  EXPECT_TRUE(fake_->AlbumItems(trip).empty());
  // Taking t.jpg out of the album leaves it in the library, where it is still listed beside the
  // uploaded u.jpg.
  EXPECT_THAT(ls(fresh, "media/all"), ElementsAre("media/all/t.jpg", "media/all/u.jpg"));
}

TEST_F(PhotosFake, RetriedAndFinalStatuses) {
  fake_->AddItem("a.jpg", "a");
  auto f = remote();
  fake_->kit().AddFault("mediaItems.search", 1, standin::Fault::Status(509, "bandwidth"));
  EXPECT_THAT(ls(f, "media/all"), ElementsAre("media/all/a.jpg"));
  EXPECT_EQ(fake_->kit().Count("mediaItems.search"), 2);
  for (int code : {400, 404}) {
    fake_->kit().ClearLog();
    // Read after the log is cleared, so the fault hits the very next search whatever clearing does
    // to the counter. A final count of before + 1 proves that 400 and 404 are not tried again.
    const int before = fake_->kit().Count("mediaItems.search");
    fake_->kit().AddFault("mediaItems.search", before + 1, standin::Fault::Status(code, ""));
    auto r = f->List(Context(), "media/all");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Message(),
              gofmt::Sprintf("couldn't list files:  (%d %d %s)", code, code, code == 400 ? "Bad Request" : "Not Found"));
    EXPECT_EQ(fake_->kit().Count("mediaItems.search"), before + 1);
  }
}

TEST_F(PhotosFake, TooManyRequestsRetried) {
  auto f = remote();
  // Only the first call is refused, so two calls in all show that the refusal was retried and the
  // second answer used.
  fake_->kit().AddFault("albums.list", 1, standin::Fault::TooManyRequests(1));
  EXPECT_TRUE(ls(f, "album").empty());
  EXPECT_EQ(fake_->kit().Count("albums.list"), 2);
}

TEST_F(PhotosFake, UserInfoAndDisconnect) {
  auto f = remote();
  auto* ui = dynamic_cast<fs::UserInfoer*>(f.get());
  ASSERT_TRUE(ui);
  auto info = ui->UserInfo(Context());
  ASSERT_TRUE(info.ok()) << info.error().Message();
  EXPECT_EQ((*info)["name"], "Standin User");
  auto* dc = dynamic_cast<fs::Disconnecter*>(f.get());
  ASSERT_TRUE(dc);
  {
    // The tokens never reach the log, at any level: the revocation logs the service's answer.
    LogCapture log;
    // The upload and the sign-out both run while the log is captured, so upload tokens and OAuth
    // tokens each had a chance to appear in the text searched below.
    ASSERT_TRUE(put(f, "upload/x.jpg", "x").ok());
    ASSERT_FALSE(dc->Disconnect(Context()));
    const std::string text = log.Text();
    EXPECT_THAT(text, HasSubstr("res = {}"));
    EXPECT_THAT(text, HasSubstr("Update: src=upload/x.jpg"));
    const jsonw::Json tok = jsonw::Json::parse(token_);
    EXPECT_EQ(text.find(tok["access_token"].get<std::string>()), std::string::npos) << text;
    EXPECT_EQ(text.find(tok["refresh_token"].get<std::string>()), std::string::npos) << text;
    EXPECT_EQ(text.find("CAIS"), std::string::npos) << text;  // nor the upload token
  }
  ASSERT_EQ(fake_->Revoked().size(), 1u);
  // The revoked token no longer opens the service.
  EXPECT_EQ(ui->UserInfo(Context()).error().Message(),
            "couldn't read user info: Request had invalid authentication credentials. (401 UNAUTHENTICATED)");
  // Replaces the discovery document by one whose endpoint is a number. A value of the wrong type
  // is reported like a missing one, and the revocation endpoint, now absent altogether, gives the
  // matching message.
  fake_->SetDiscovery({{"userinfo_endpoint", 42}});
  EXPECT_EQ(ui->UserInfo(Context()).error().Message(), "couldn't find \"userinfo_endpoint\" from openID config");
  EXPECT_EQ(dc->Disconnect(Context()).Message(), "couldn't find \"revocation_endpoint\" from openID config");
}

// What `copy dir remote:album/Trip`, `lsf`, `copy` back and `delete` do, through the engine.
TEST_F(PhotosFake, CopyIntoAnAlbumAndBack) {
  namespace stdfs = std::filesystem;
  testutil::TempDir tmp("gphotos-copy");
  const stdfs::path dir = tmp.path();
  stdfs::create_directories(dir / "src");
  // Each stream is a temporary that closes at the end of its statement, so the files are complete
  // on disk before the copy begins.
  for (int i = 0; i < 5; i++) std::ofstream(dir / "src" / gofmt::Sprintf("p%d.jpg", i)) << gofmt::Sprintf("photo %d", i);
  auto lm = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "local"}});
  fs::NewFsResult src = local::NewFs(Context(), "src", (dir / "src").string(), lm);
  ASSERT_FALSE(src.err);
  // The album does not exist yet. Making the remote does not create it; the copy does, and five
  // files going into it must still make only one.
  auto trip = remote("album/Trip");
  ASSERT_FALSE(sync::CopyDir(Context(), trip, src.fs, false));
  EXPECT_EQ(fake_->kit().Count("albums.create"), 1);
  EXPECT_THAT(ls(trip, ""), ::testing::UnorderedElementsAre("p0.jpg", "p1.jpg", "p2.jpg", "p3.jpg", "p4.jpg"));
  fs::NewFsResult back = local::NewFs(Context(), "back", (dir / "back").string(), lm);
  ASSERT_FALSE(back.err);
  // Copies from a newly made remote, so the files have to be found by asking the service and not
  // from anything the first remote remembers about its uploads.
  ASSERT_FALSE(sync::CopyDir(Context(), back.fs, remote("album/Trip"), false));
  for (int i = 0; i < 5; i++) {
    std::ifstream in(dir / "back" / gofmt::Sprintf("p%d.jpg", i));
    std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(s, gofmt::Sprintf("photo %d", i));
  }
  // Deleting through an album root only takes the items out of the album. The album then lists as
  // empty and not as missing, and all five items are still in media/all.
  ASSERT_FALSE(operations::Delete(Context(), remote("album/Trip")));
  EXPECT_TRUE(ls(remote(), "album/Trip").empty());
  EXPECT_EQ(ls(remote(), "media/all").size(), 5u);  // the items stay in the library
}

}  // namespace
}  // namespace zorvex::backend::googlephotos

namespace zorvex::backend::googlephotos {
namespace {

// The configuration step, through the editor's test helpers.
class PhotosConfig : public config::testing::EditorTest {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(standin::TestCerts().ok()); }
};

TEST_F(PhotosConfig, KeepsATokenAndPrintsTheNotice) {
  // Answers the questions of the configuration step automatically. Together with
  // config_refresh_token set to false this keeps the stored token, so no sign-in is started and
  // the notice is still printed.
  fs::EditConfig()->AutoConfirm = true;
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"type", "google photos"},
      {"client_id", "id"},
      {"client_secret", "secret"},
      {"config_refresh_token", "false"},
      {"token", R"({"access_token":"a","token_type":"Bearer","refresh_token":"r","expiry":"2099-01-01T00:00:00Z"})"}});
  std::string out = Output([&] { Config(Context(), "gp", m); });
  EXPECT_THAT(out, HasSubstr("\n*** IMPORTANT: All media items uploaded to Google Photos with zorvex\n"
                             "*** are stored in full resolution at original quality.  These uploads\n"
                             "*** will count towards storage in your Google Account.\n\n"));
}

TEST_F(PhotosConfig, WithoutAClientItStops) {
  // In this style googletest runs the test binary again for the child process instead of
  // continuing from a plain fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "google photos"}});
  // Config ends the process on a failed authorisation, so it has to run in a child. The test
  // checks exit code 1 and looks for the message in the child's error output.
  EXPECT_EXIT(Config(Context(), "gp", m), ::testing::ExitedWithCode(1),
              "Failed to configure token: client_id and client_secret are required");
}

}  // namespace
}  // namespace zorvex::backend::googlephotos

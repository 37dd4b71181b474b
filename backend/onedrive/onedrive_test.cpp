/*
 * Checks a OneDrive backend at two levels. The first tests call conversion, decoding and decision
 * functions directly, mostly through small tables of inputs and expected results. Later tests
 * start a fake service, point the backend's hosts at it, and judge the outcome by three things:
 * what the call returned, what requests the fake logged, and what items it holds afterwards. The
 * hosts are set through a free function, so they must be set before a remote is made. Scripted
 * faults are addressed by operation name and request number, so the number of earlier requests of
 * that kind matters.
 */
#include "backend/onedrive/onedrive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "backend/onedrive/api/api.h"
#include "backend/onedrive/onedrive_internal.h"
#include "backend/onedrive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/editor_test_util.h"
#include "fs/config_info.h"
#include "fs/atexit/atexit.h"
#include "fs/errors.h"
#include "fs/fstest/standin/standin.h"
#include "fs/fstest/synctest/synctest.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::onedrive {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using onedrivestandin::FakeOneDrive;
using onedrivestandin::kBusiness;
using onedrivestandin::kPersonal;

// ---- names, IDs and records ----

TEST(OneDriveNames, ReservedCharacters) {
  // Some characters are replaced wherever they stand, others only by position within a path
  // segment. In "a:b/ c./~d" the colon, the leading space, the trailing dot and the leading tilde
  // change, while "a b~c.d" has the same characters in the middle and stays as it is.
  struct Case {
    const char* in;
    // Adjacent literals are split where the next letter is a hex digit: without the gap, \x9A
    // followed by b would be read as one longer escape.
    const char* stored;
  } cases[] = {
      {"a:b/ c./~d", "a\xEF\xBC\x9A" "b/\xE2\x90\xA0" "c\xEF\xBC\x8E/\xEF\xBD\x9E" "d"},
      {"file.txt", "file.txt"},
      {"a b~c.d", "a b~c.d"},
      {"end..", "end.\xEF\xBC\x8E"},
      {"  two", "\xE2\x90\xA0 two"},
      {"q?*<>|\"#%\\", "q\xEF\xBC\x9F\xEF\xBC\x8A\xEF\xBC\x9C\xEF\xBC\x9E\xEF\xBD\x9C\xEF\xBC\x82\xEF\xBC\x83\xEF\xBC\x85\xEF\xBC\xBC"},
      {"~/x./.", "\xEF\xBD\x9E/x\xEF\xBC\x8E/\xEF\xBC\x8E"},
  };
  // "end.." changes just its last dot and "  two" just its first space, because one replacement is
  // enough to stop the name from ending or beginning with the reserved character.
  for (const auto& c : cases) {
    const std::string stored = internal::replaceReservedChars(c.in);
    EXPECT_EQ(stored, c.stored) << c.in;
    // Mapping a name that is already mapped must change nothing, so a caller that applies it twice
    // still addresses the same item.
    EXPECT_EQ(internal::replaceReservedChars(stored), stored) << "twice: " << c.in;
    EXPECT_EQ(internal::restoreReservedChars(stored), c.in) << "back: " << c.in;
  }
  // A look-alike inside a name is read back as the character too.
  EXPECT_EQ(internal::restoreReservedChars("a\xEF\xBC\x8E" "b\xEF\xBD\x9E" "c\xE2\x90\xA0" "d"), "a.b~c d");
}

// Throws when the text is not JSON or when a member has a kind the record refuses. The timestamp
// test relies on that.
api::Item decodeItem(const std::string& text) { return jsonw::Json::parse(text).get<api::Item>(); }

TEST(OneDriveNames, NormalizedIDs) {
  // An ID has the form drive#item. A bare "abc" takes the drive of its parent reference, an ID
  // that already holds a # is kept even if the parent names another drive, and without a parent it
  // stays bare. For a shared entry both halves come from the remote item, giving "d2#r" rather
  // than "d1#own".
  struct Case {
    const char* item;
    const char* id;
  } cases[] = {
      {R"({"id":"abc","parentReference":{"driveId":"d1"}})", "d1#abc"},
      {R"({"id":"d9#abc","parentReference":{"driveId":"d1"}})", "d9#abc"},
      {R"({"id":"abc"})", "abc"},
      {R"({"id":"own","parentReference":{"driveId":"d1"},"remoteItem":{"id":"r","parentReference":{"driveId":"d2"}}})",
       "d2#r"},
  };
  for (const auto& c : cases) EXPECT_EQ(decodeItem(c.item).GetID(), c.id) << c.item;

  // The drive root URL is built from this host, so it has to be set before an ID with a drive part
  // is parsed.
  internal::SetHosts({.graph = "https://graph.example"});
  auto p = internal::parseNormalizedID("d1#abc");
  EXPECT_EQ(p.item_id, "abc");
  EXPECT_EQ(p.drive_id, "d1");
  EXPECT_EQ(p.root_url, "https://graph.example/v1.0/drives");
  p = internal::parseNormalizedID("abc");
  EXPECT_EQ(p.item_id, "abc");
  // Joining the two strings checks both at once: a bare ID yields neither a drive nor a URL.
  EXPECT_EQ(p.drive_id + p.root_url, "");

  // Another drive's item goes to that drive, whatever drive the remote is on.
  rest::Opts own = internal::newOptsCall("abc", "GET", "/content");
  EXPECT_EQ(own.Method, "GET");
  // With no root URL of its own, the request carries just a path relative to the remote's drive.
  // Compare the qualified ID below, which brings a full root with its drive in it.
  EXPECT_EQ(own.RootURL, "");
  EXPECT_EQ(own.Path, "/items/abc/content");
  rest::Opts other = internal::newOptsCall("d1#abc", "GET", "/content");
  EXPECT_EQ(other.RootURL + other.Path, "https://graph.example/v1.0/drives/d1/items/abc/content");

  // The colon closes a path that follows an item or root. An empty path needs none, and a trailing
  // slash stays behind the colon, so "a/" becomes "a:/" and a suffix can follow.
  EXPECT_EQ(internal::withTrailingColon(""), "");
  EXPECT_EQ(internal::withTrailingColon("a/b"), "a/b:");
  EXPECT_EQ(internal::withTrailingColon("a/"), "a:/");
}

// Each getter decides by itself which side to read. Here the name and folder come from the remote
// item, the size falls back to the entry, and the drive is the entry's.
TEST(OneDriveNames, RemoteItemWinsExceptForTheParent) {
  api::Item it = decodeItem(R"({"id":"own","name":"Mine","size":3,"parentReference":{"driveId":"d1"},
      "remoteItem":{"id":"r","name":"Theirs","size":0,"folder":{"childCount":4},
                    "parentReference":{"driveId":"d2"}}})");
  EXPECT_EQ(it.GetName(), "Theirs");
  EXPECT_EQ(it.GetSize(), 3);  // the remote's 0 means "not given"
  ASSERT_TRUE(it.GetFolder());
  EXPECT_EQ(it.GetFolder()->ChildCount, 4);
  // This is the drive that holds the entry, d1, whereas the normalized ID of such an entry points
  // to d2, where the content lives. The two must not be used for each other.
  EXPECT_EQ(it.GetDriveID(), "d1");
}

TEST(OneDriveRecords, Timestamps) {
  // Written in UTC, whole seconds.
  api::Timestamp ts{Time::Unix(1583028306, 789000000).In(2 * 3600)};
  // The two-hour zone changes how the time is shown and not the moment, so 04:05:06 there is
  // written as 02:05:06Z. The .789 is cut off: rounding would have given 07.
  EXPECT_EQ(jsonw::Json(ts).dump(), "\"2020-03-01T02:05:06Z\"");
  // Read with seven fraction digits and a zone.
  api::Item it = decodeItem(R"({"lastModifiedDateTime":"2020-03-01T04:05:06.7890123+02:00"})");
  // 04:05:06 at +02:00 is 02:05:06 UTC, the same second that was written above.
  EXPECT_EQ(it.LastModifiedDateTime.t.UnixSec(), 1583028306);
  // Seven digits, .7890123, are read in units of 100 ns, which makes 789012300 ns with nothing
  // lost.
  EXPECT_EQ(it.LastModifiedDateTime.t.Nanosecond(), 789012300);
  // Anything else fails the whole record.
  EXPECT_ANY_THROW(decodeItem(R"({"id":"x","createdDateTime":"yesterday"})"));
  EXPECT_ANY_THROW(decodeItem(R"({"id":"x","createdDateTime":5})"));
  // A missing time is no error and leaves the zero value, so code that uses a time has to allow
  // for it.
  EXPECT_TRUE(decodeItem(R"({"id":"x"})").CreatedDateTime.IsZero());
}

// The text runs from the outer code through the optional inner code to the message. Without an
// inner code its separator goes too, so no empty part is left between the colons.
TEST(OneDriveRecords, ErrorText) {
  EXPECT_EQ(api::NewError("invalidRequest", "Bad name", "badArgument").Message(), "invalidRequest: badArgument: Bad name");
  EXPECT_EQ(api::NewError("itemNotFound", "Item not found").Message(), "itemNotFound: Item not found");
}

TEST(OneDriveRecords, RequestsAsTheServiceReadsThem) {
  // A new folder always carries its folder facet; a move leaves out what it does not change.
  EXPECT_EQ(jsonw::Json(api::CreateItemRequest{.Name = "n", .ConflictBehavior = "fail"}).dump(),
            R"({"@name.conflictBehavior":"fail","folder":{"childCount":0},"name":"n"})");
  EXPECT_EQ(jsonw::Json(api::MoveItemRequest{.Name = "n"}).dump(), R"({"name":"n"})");
  // A copy request differs from a move: members that were not set are still written, the name as
  // null and the parent reference with empty strings. Changing either record's encoding changes
  // what the service is asked to do.
  EXPECT_EQ(jsonw::Json(api::CopyItemRequest{}).dump(),
            R"({"name":null,"parentReference":{"driveId":"","driveType":"","id":"","path":""}})");
  // Members of the link request that are not set are left out, as in a move.
  EXPECT_EQ(jsonw::Json(api::CreateShareLinkRequest{.Type = "view"}).dump(), R"({"type":"view"})");
}

// The listing decoder reads a page as the records' own decoding does, less the members no listing
// uses; the records' decoding of the same text, with those members cleared, is the reference.
api::ListChildrenResponse ReferencePage(const std::string& text) {
  // Throws for a page the records refuse, which the table of bad pages below uses to check that
  // both decoders refuse the same texts.
  api::ListChildrenResponse ref = jsonw::Json::parse(text).get<api::ListChildrenResponse>();
  for (api::Item& it : ref.Value) {
    it.CreatedBy = it.LastModifiedBy = {};
    it.ETag = it.CTag = it.Description = it.WebURL = "";
    // A remote item is a nested record with members of its own, so clearing those of the outer
    // item does not reach it.
    if (it.RemoteItem) {
      it.RemoteItem->CreatedBy = it.RemoteItem->LastModifiedBy = {};
      it.RemoteItem->WebURL = "";
    }
  }
  return ref;
}

TEST(OneDriveRecords, ListingPageDecodesAsTheRecordsDo) {
  // The page mixes wanted members with ones to be skipped at several depths. The "size" inside
  // "unknown" must not be taken for the item's size, null facets must count as absent, 3.0 must be
  // accepted as a whole number, and the last item repeats members to settle which one counts.
  const std::string page = R"({
    "@odata.context": "x", "@odata.nextLink": "https://next/page?$skiptoken=2",
    "value": [
      {"id": "f1", "name": "a.bin", "size": 12, "eTag": "e", "cTag": "c", "webUrl": "w", "description": "d",
       "createdBy": {"user": {"displayName": "u", "id": "1"}}, "lastModifiedBy": {"device": {"id": "2"}},
       "createdDateTime": "2020-01-02T03:04:05Z", "lastModifiedDateTime": "2020-01-02T03:04:06.5+01:00",
       "parentReference": {"driveId": "d1", "driveType": "personal", "id": "p", "path": "/drive/root:", "x": [1]},
       "file": {"mimeType": "application/octet-stream", "hashes": {"quickXorHash": "q==", "sha1Hash": "AB",
                "crc32Hash": "c"}, "extra": {"deep": [{"a": null}]}},
       "fileSystemInfo": {"createdDateTime": "2019-12-31T23:59:59Z", "lastModifiedDateTime": "2020-01-01T00:00:00Z"},
       "unknown": {"size": "not read"}, "flag": true, "n": 1.5},
      {"id": "d2", "name": "dir", "size": 0, "folder": {"childCount": 7, "view": {"sortBy": "name"}},
       "package": null, "file": null, "deleted": null},
      {"id": "n3", "name": "notes", "package": {"type": "oneNote"}, "size": 3.0},
      {"id": "g4", "name": "gone", "deleted": {"state": "deleted"}},
      {"id": "s5", "name": "shared", "size": 0,
       "remoteItem": {"id": "r", "name": "theirs", "size": 9, "webUrl": "w", "createdBy": {"user": {"id": "9"}},
                      "folder": {"childCount": 2}, "file": {"hashes": {"quickXorHash": "r=="}},
                      "fileSystemInfo": {"lastModifiedDateTime": "2021-05-06T07:08:09Z"},
                      "parentReference": {"driveId": "other", "driveType": "business"}, "package": {"type": "t"}}},
      {"id": "twice", "name": "first", "name": "second", "file": {"mimeType": "a"}, "file": {"hashes": {}}}
    ]})";
  api::ListChildrenResponse got;
  ASSERT_FALSE(internal::decodeListing(page, got));
  ASSERT_EQ(got.Value.size(), 6u);
  // Comparing the encoded forms covers the members that the encoding writes, nested ones included,
  // without a line for each.
  EXPECT_EQ(jsonw::Json(got), jsonw::Json(ReferencePage(page)));
  EXPECT_EQ(got.NextLink, "https://next/page?$skiptoken=2");
  EXPECT_EQ(got.Value[5].Name, "second");
  // The second "file" has no mimeType. If the two were merged, "a" from the first would still be
  // here.
  EXPECT_EQ(got.Value[5].File->MimeType, "") << "a repeated member replaces the earlier one";

  // Empty and null pages.
  EXPECT_FALSE(internal::decodeListing(R"({"value": []})", got));
  // The same response object held six items a moment ago, so this also shows that a new page
  // replaces the old one instead of adding to it.
  EXPECT_TRUE(got.Value.empty());
  // Null for the list means no items, and null for the link means no further page. Neither is an
  // error.
  EXPECT_FALSE(internal::decodeListing(R"({"value": null, "@odata.nextLink": null})", got));
  EXPECT_TRUE(got.Value.empty() && got.NextLink.empty());
  // The unread members may be of any kind.
  EXPECT_FALSE(internal::decodeListing(R"({"value": [{"id": "x", "createdBy": "me", "eTag": {}, "webUrl": 1}]})", got));
  EXPECT_EQ(got.Value.at(0).ID, "x");

  // What the records' decoding refuses, the listing refuses, and leaves no partial page behind.
  for (const char* bad : {
           R"(not json)", R"({"value": [)", R"([])", R"("value")", R"({"value": {}})", R"({"value": "x"})",
           R"({"value": [1]})", R"({"value": [null]})", R"({"value": [[]]})", R"({"value": [{"size": "12"}]})",
           R"({"value": [{"size": true}]})", R"({"value": [{"name": 5}]})", R"({"value": [{"file": "x"}]})",
           R"({"value": [{"deleted": 1}]})", R"({"value": [{"folder": {"childCount": "7"}}]})",
           R"({"value": [{"file": {"hashes": []}}]})", R"({"value": [{"lastModifiedDateTime": 5}]})",
           R"({"value": [{"fileSystemInfo": {"lastModifiedDateTime": "yesterday"}}]})",
           R"({"value": [{"remoteItem": {"parentReference": {"driveId": 1}}}]})", R"({"@odata.nextLink": 3})",
           R"({"value": [{"id": "ok"}, {"parentReference": []}]})"}) {
    SCOPED_TRACE(bad);
    // Keeps the table honest: each text here has to be refused by the reference as well, otherwise
    // the listing decoder would merely be stricter.
    EXPECT_THROW(ReferencePage(bad), std::exception);
    // Fills in three stale items, so that the empty list after the failure can only come from the
    // decoder clearing it.
    got.Value.resize(3);
    Error err = internal::decodeListing(bad, got);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.Message().starts_with("json: ")) << err.Message();
    EXPECT_TRUE(got.Value.empty());
  }
  // A truncated page gets one fixed message, without details of where the parsing stopped.
  EXPECT_EQ(internal::decodeListing("{", got).Message(), "json: invalid listing page");
}

TEST(OneDriveChecks, ChunkSize) {
  // The size must be at least 1 and a multiple of 320 KiB, which is 327680 bytes. 640 KiB is 2
  // times that and 10 MiB is 32 times, so both pass. Zero and -327680 divide evenly too, which is
  // why the lower bound needs a check of its own. A negative size is printed as "off".
  struct Case {
    int64_t size;
    const char* err;
  } cases[] = {{100 << 10, "100k is not a multiple of 320k"},
               {0, "0 is less than 1"},
               {640 << 10, ""},
               {10 << 20, ""},
               {-327680, "off is less than 1"}};
  for (const auto& c : cases) {
    Error err = internal::checkUploadChunkSize(fs::SizeSuffix(c.size));
    // A passing size is written as an empty message in the table, so one comparison serves both
    // outcomes.
    EXPECT_EQ(err.Message(), c.err) << c.size;
  }
}

TEST(OneDriveChecks, RetryDecision) {
  const std::vector<std::string> expired = {"Bearer realm=\"\", error=\"expired_token\""};
  // A 401 is worth another try just when the single WWW-Authenticate value reports an expired
  // token, as a refresh can cure that. The other retried codes are throttling and server-side
  // failures. A 404 or 400 would give the same answer again.
  struct Case {
    std::optional<int> status;
    std::vector<std::string> www;
    bool retry;
  } cases[] = {
      {401, expired, true},
      {401, {}, false},
      {401, {"Bearer error=\"invalid_token\""}, false},
      {401, {expired[0], expired[0]}, false},  // exactly one value
      {429, {}, true}, {500, {}, true}, {502, {}, true}, {503, {}, true}, {504, {}, true}, {509, {}, true},
      {404, {}, false}, {400, {}, false}, {200, {}, false},
  };
  for (const auto& c : cases) {
    // The same error is passed in each case, so a difference in the result comes from the status
    // and the header values. With status 200 that error is not retried.
    EXPECT_EQ(internal::shouldRetry(c.status, c.www, errors::New("x")), c.retry) << c.status.value_or(0);
  }
}

TEST(OneDriveChecks, RelativePathInsideBase) {
  // Containment goes by whole segments: "ab/c" begins with the letter a but is not inside "a". A
  // target equal to the base is inside with an empty remainder, and a target outside also gives an
  // empty string, so a caller has to look at the flag and not at the text.
  struct Case {
    const char* base;
    const char* target;
    const char* rel;
    bool inside;
  } cases[] = {{"", "a/b", "a/b", true}, {"a", "a/b", "b", true}, {"a", "a", "", true},
               {"a", "ab/c", "", false}, {"a/b", "a", "", false}};
  for (const auto& c : cases) {
    auto [rel, inside] = internal::getRelativePathInsideBase(c.base, c.target);
    EXPECT_EQ(rel, c.rel) << c.base << " " << c.target;
    EXPECT_EQ(inside, c.inside) << c.base << " " << c.target;
  }
}

TEST(OneDriveRegistration, OptionsSayWhatThisBuildNeeds) {
  fs::RegInfo* ri = Register();
  ASSERT_NE(ri, nullptr);
  std::vector<std::string> keys;
  for (const auto& o : ri->Options) keys.push_back(o.Name);
  // The order is checked as well as the names, because the lines below pick options by their
  // position.
  EXPECT_EQ(keys, (std::vector<std::string>{"client_id", "client_secret", "chunk_size", "drive_id", "drive_type",
                                            "expose_onenote_files"}));
  EXPECT_EQ(ri->Description, "Microsoft OneDrive");
  // No built-in client in this build: the help says the client is required, not to leave it blank.
  EXPECT_THAT(ri->Options[0].Help, HasSubstr("Required"));
  EXPECT_THAT(ri->Options[1].Help, HasSubstr("Required"));
  EXPECT_THAT(ri->Options[0].Help, Not(HasSubstr("Leave blank normally")));
  EXPECT_TRUE(ri->Options[1].IsSecret);
  // The default is 10 MiB, a size that the chunk size check above accepts.
  EXPECT_EQ(ri->Options[2].String(), "10M");
}

// ---- against the stand-in ----

class OneDriveFake : public ::testing::Test {
 protected:
  void SetUp() override { Start({}); }
  // Besides SetUp, a test may call this itself to replace the server with one under other options.
  // Items, faults and log entries of the earlier server are gone then, so the call has to come
  // before the test adds its files. A failed assertion returns from this function.
  void Start(onedrivestandin::Options o) {
    // Ends the previous server before the next one is started.
    fake_.reset();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = FakeOneDrive::Start(o);
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    // The address is known only once the server runs, so the hosts are set here. Remotes made
    // after this point talk to the new server, for the token exchange as well as for the files.
    internal::SetHosts({.graph = fake_->URL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
    // Taken from the running server, since settings() puts it into the configuration of the
    // remotes made later.
    token_ = fake_->TokenJSON();
    ASSERT_FALSE(token_.empty());
  }
  void TearDown() override { fake_.reset(); }

  // Complete settings for the personal drive, with the caller's values laid over them. An empty
  // value removes the key instead of storing an empty string, which is how a test expresses a
  // setting that is missing.
  configmap::MapperPtr settings(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m = {{"type", "onedrive"},
                                            {"client_id", "standin-client"},
                                            {"client_secret", "standin-secret"},
                                            {"token", token_},
                                            {"drive_id", kPersonal},
                                            {"drive_type", "personal"}};
    for (auto& [k, v] : extra) {
      if (v.empty()) {
        m.erase(k);
      } else {
        m[k] = v;
      }
    }
    return std::make_shared<configmap::Simple>(m);
  }
  // Hands back both the remote and the error, because the two can be set together: a root that
  // names a file gives a usable remote along with ErrorIsFile.
  fs::NewFsResult make(const std::string& root, std::map<std::string, std::string> extra = {}) {
    return NewFs(Context(), "od", root, settings(std::move(extra)));
  }
  // For tests where the remote is only the means. An error is recorded as a failure with its text,
  // but the remote is returned either way.
  fs::FsPtr mustMake(const std::string& root, std::map<std::string, std::string> extra = {}) {
    fs::NewFsResult r = make(root, std::move(extra));
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  // The same token reaches this drive: only the drive's ID and type in the settings differ.
  fs::FsPtr business(const std::string& root = "") {
    return mustMake(root, {{"drive_id", kBusiness}, {"drive_type", "business"}});
  }
  std::string root(const char* drive = kPersonal) { return fake_->RootID(drive); }
  // A failed read comes back as text in place of the content, so the caller's comparison fails and
  // shows the reason. The reader is closed before the result is looked at, on both outcomes.
  static std::string readAll(const fs::ObjectPtr& o, const fs::OpenOptions& opts = {}) {
    auto rc = o->Open(Context(), opts);
    EXPECT_TRUE(rc.ok()) << rc.error().Message();
    if (!rc.ok()) return "";
    auto s = io::ReadAll(**rc);
    (void)(*rc)->Close();
    return s.ok() ? *s : "read failed: " + s.error().Message();
  }

  std::unique_ptr<FakeOneDrive> fake_;
  // Copied into each configuration that settings() makes, and renewed by Start.
  std::string token_;
};

TEST_F(OneDriveFake, RefusedSettingsMakeNoRequest) {
  struct Case {
    // Laid over complete settings, so each case breaks one thing and the error can only come from
    // that.
    std::map<std::string, std::string> extra;
    const char* err;
  } cases[] = {
      {{{"chunk_size", "100k"}}, "onedrive: chunk size: 100k is not a multiple of 320k"},
      {{{"chunk_size", "0"}}, "onedrive: chunk size: 0 is less than 1"},
      {{{"drive_id", ""}}, "unable to get drive_id and drive_type - if you are upgrading from older versions of "
                           "zorvex, please run `zorvex config` and re-configure this backend"},
      {{{"drive_type", ""}}, "unable to get drive_id and drive_type"},
      {{{"client_id", ""}}, "failed to configure OneDrive: client_id and client_secret are required"},
      {{{"client_secret", ""}}, "failed to configure OneDrive: client_id and client_secret are required"},
      {{{"token", ""}}, "failed to configure OneDrive: empty token found - please run zorvex config again"},
  };
  // Clears what came before, so the empty log at the end speaks for these cases: bad settings have
  // to be refused before the service is asked for anything.
  fake_->kit().ClearLog();
  for (const auto& c : cases) {
    fs::NewFsResult r = make("", c.extra);
    EXPECT_FALSE(r.fs) << c.err;
    EXPECT_THAT(r.err.Message(), HasSubstr(c.err));
  }
  EXPECT_TRUE(fake_->kit().Log().empty());
}

TEST_F(OneDriveFake, RootItemRequired) {
  // This uses up the first root request. The fault set below is for the second one, which the next
  // remote makes.
  fs::NewFsResult r = make("", {{"drive_id", "nodrive"}});
  EXPECT_FALSE(r.fs);
  EXPECT_EQ(r.err.Message(), "failed to get root: itemNotFound: The resource could not be found.");
  // A bare answer: the status text is the code.
  fake_->kit().AddFault("get.root", 2, standin::Fault::Status(403, "<html>denied</html>"));
  r = make("");
  // The HTML body holds no error record, so nothing follows the last colon. The body itself is not
  // shown to the user.
  EXPECT_EQ(r.err.Message(), "failed to get root: 403 Forbidden: ");
}

TEST_F(OneDriveFake, RootsFilesAndMissingFolders) {
  std::string docs = fake_->AddFolder(root(), "Documents");
  std::string work = fake_->AddFolder(docs, "Work");
  fake_->AddFile(work, "report.txt", "hello");

  // Slashes at both ends of the root are dropped, which the two checks below rely on.
  fs::FsPtr f = mustMake("/Documents/Work/");
  EXPECT_EQ(f->Root(), "Documents/Work");
  EXPECT_EQ(f->String(), "One drive root 'Documents/Work'");

  // A root that names a file moves up to the file's folder. The error tells the caller what
  // happened, and the remote is still good for finding the file by its leaf name.
  fs::NewFsResult file = make("Documents/Work/report.txt");
  EXPECT_EQ(file.err, fs::ErrorIsFile());
  ASSERT_TRUE(file.fs);
  EXPECT_EQ(file.fs->Root(), "Documents/Work");
  auto o = file.fs->NewObject(Context(), "report.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(readAll(*o), "hello");

  // A root that does not exist is accepted, even when its parent is missing too, so that a remote
  // can be opened as the target of a first copy.
  for (const char* missing : {"Documents/Nothing", "Nothing/Deeper"}) {
    fs::NewFsResult r = make(missing);
    EXPECT_FALSE(r.err) << missing << ": " << r.err.Message();
    EXPECT_TRUE(r.fs) << missing;
  }
}

TEST_F(OneDriveFake, ObjectsHashesAndTimes) {
  // The item gets two different times, so the modification time read back below shows which of
  // them was used.
  const Time fs_time = Time::Unix(1500000000, 0);
  std::string a = fake_->AddFile(root(), "a.txt", "abc", fs_time);
  fake_->SetServiceModified(a, Time::Unix(1600000000, 0));
  fake_->AddFolder(root(), "dir");

  fs::FsPtr f = mustMake("");
  // Personal drives give QuickXorHash (Base64 on the wire, hex here) and no SHA-1: checked with it.
  EXPECT_EQ(f->Hashes(), hash::Set(hash::QuickXorHash));
  EXPECT_EQ(f->Precision(), std::chrono::seconds(1));
  auto o = f->NewObject(Context(), "a.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Size(), 3);
  // The expected value is computed here from the same three bytes, so the check compares content
  // hashes and not a constant taken from the backend.
  auto abc = hash::NewMultiHasherTypes(hash::Set(hash::QuickXorHash)).value();
  (void)abc->Write(std::as_bytes(std::span(std::string_view("abc"))));
  EXPECT_EQ((*o)->Hash(Context(), hash::QuickXorHash).value(), abc->Sums().at(hash::QuickXorHash));
  // A hash kind the drive does not offer is an error. A hash that is offered but unknown is an
  // empty string without one, as the test for bad Base64 shows.
  EXPECT_EQ((*o)->Hash(Context(), hash::SHA1).error(), hash::ErrUnsupported());
  // The file-system time, not the service's own.
  EXPECT_EQ((*o)->ModTime(Context()).UnixSec(), 1500000000);

  EXPECT_EQ(f->NewObject(Context(), "missing.txt").error(), fs::ErrorObjectNotFound());
  auto dir = f->NewObject(Context(), "dir");
  EXPECT_EQ(dir.error().Message(), "\"dir\": is a not a regular file");
  // The message carries the name in front, so the cause has to be looked for inside the error: a
  // plain comparison would not find it.
  EXPECT_TRUE(errors::Is(dir.error(), fs::ErrorNotAFile()));

  // A business drive gives QuickXorHash (Base64 on the wire, hex here) and no SHA-1.
  fake_->AddFile(root(kBusiness), "b.txt", "abc");
  fs::FsPtr bf = business();
  EXPECT_EQ(bf->Hashes(), hash::Set(hash::QuickXorHash));
  auto bo = bf->NewObject(Context(), "b.txt");
  ASSERT_TRUE(bo.ok()) << bo.error().Message();
  auto want = hash::NewMultiHasherTypes(hash::Set(hash::QuickXorHash)).value();
  (void)want->Write(std::as_bytes(std::span(std::string_view("abc"))));
  EXPECT_EQ((*bo)->Hash(Context(), hash::QuickXorHash).value(), want->Sums().at(hash::QuickXorHash));
  EXPECT_EQ((*bo)->Hash(Context(), hash::SHA1).error(), hash::ErrUnsupported());
}

TEST_F(OneDriveFake, QuickXorHashThatIsNotBase64IsLoggedAndTheObjectKept) {
  std::string b = fake_->AddFile(root(kBusiness), "b.txt", "abc");
  // The service's answer is otherwise sound, so only the hash is affected by the bad text.
  fake_->SetQuickXorText(b, "not*base64");
  std::vector<std::string> lines;
  // Guards the list of lines, since log output may come from more than one thread.
  std::mutex mu;
  // The hook holds references to the list and the mutex of this test, so it must be taken out
  // again before they go away.
  auto prev = fs::SetLogPrint([&](fs::LogLevel level, std::string_view text) {
    std::lock_guard<std::mutex> l(mu);
    lines.push_back(level.String() + ": " + std::string(text));
  });
  fs::FsPtr bf = business();
  auto bo = bf->NewObject(Context(), "b.txt");
  // Restored ahead of the assertions, because a failing ASSERT leaves the function at once and
  // would keep the hook installed.
  fs::SetLogPrint(prev);
  ASSERT_TRUE(bo.ok()) << bo.error().Message();
  // Empty and without an error means that no hash is known. A caller that compares hashes then has
  // nothing to compare, while the size is still usable.
  EXPECT_EQ((*bo)->Hash(Context(), hash::QuickXorHash).value(), "");
  EXPECT_EQ((*bo)->Size(), 3);
  bool logged = false;
  // Looks for the message anywhere among the lines, as other lines may have been logged too.
  for (const auto& l : lines) logged = logged || l.find("Failed to decode QuickXorHash \"not*base64\"") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(OneDriveFake, ReservedNamesOnTheWire) {
  fs::FsPtr f = mustMake("");
  // The colon, the question mark and the final dot are replaced. The file is stored under that
  // name, as if it had been uploaded earlier.
  std::string stored = internal::replaceReservedChars("we:ird?.");
  fake_->AddFile(root(), stored, "x");
  auto o = f->NewObject(Context(), "we:ird?.");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // The user's spelling comes back, so a listing or a sync compares names in that form and the
  // mapped one stays on the wire.
  EXPECT_EQ((*o)->Remote(), "we:ird?.");
  ASSERT_FALSE(fake_->kit().Log("get.path").empty());
  // On the wire the path stands between "/root:/" and a closing colon. The log keeps it in
  // readable form, so it can be compared without escapes.
  EXPECT_THAT(fake_->kit().Log("get.path").back().path, HasSubstr("/root:/" + stored + ":"));
}

TEST_F(OneDriveFake, OpenRangesSizesAndNotebooks) {
  std::string a = fake_->AddFile(root(), "a.txt", "0123456789");
  fs::FsPtr f = mustMake("");
  auto o = f->NewObject(Context(), "a.txt");
  ASSERT_TRUE(o.ok());
  // Both ends of a range are included: 2 to 4 gives three bytes, and the header asks for exactly
  // these.
  EXPECT_EQ(readAll(*o, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  EXPECT_EQ(fake_->kit().Log("content.get").back().headers["Range"], "bytes=2-4");
  // Seeking to 7 in ten bytes leaves the last three.
  EXPECT_EQ(readAll(*o, {std::make_shared<fs::SeekOption>(7)}), "789");

  // The file changed after it was looked up: a ranged read leaves the size, a whole one tells it.
  fake_->Rewrite(a, "0123");
  EXPECT_EQ(readAll(*o, {std::make_shared<fs::RangeOption>(0, 1)}), "01");
  EXPECT_EQ((*o)->Size(), 10);
  EXPECT_EQ(readAll(*o), "0123");
  EXPECT_EQ((*o)->Size(), 4);

  // A notebook is seen as an object, which cannot be read.
  fake_->AddNotebook(root(), "Notes");
  // The remote was made without exposing notebooks. That setting hides them from listings, but
  // looking one up by name still finds it.
  auto book = f->NewObject(Context(), "Notes");
  ASSERT_TRUE(book.ok()) << book.error().Message();
  EXPECT_EQ((*book)->Open(Context(), {}).error().Message(), "can't open a OneNote file");
}

TEST_F(OneDriveFake, SetModTimeAndRemove) {
  std::string a = fake_->AddFile(root(), internal::replaceReservedChars("a:b.txt"), "x");
  fs::FsPtr f = mustMake("");
  auto o = f->NewObject(Context(), "a:b.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  const Time t = Time::Unix(1234567890, 0);
  // One call sets both the created and the modified time of the file, and the object reports the
  // new time afterwards, as the next checks show.
  ASSERT_FALSE((*o)->SetModTime(Context(), t));
  EXPECT_EQ((*o)->ModTime(Context()).UnixSec(), 1234567890);
  EXPECT_EQ(fake_->FileSystemModified(a).UnixSec(), 1234567890);
  EXPECT_EQ(fake_->FileSystemCreated(a).UnixSec(), 1234567890);
  // Addressed by the parent's ID and the mapped leaf.
  ASSERT_EQ(fake_->kit().Count("update.rel"), 1);
  // The leaf is sent in its mapped form. The colon in the user's name would otherwise end the path
  // early.
  EXPECT_EQ(fake_->kit().Log("update.rel")[0].path,
            "/v1.0/drives/d1/items/" + root() + ":/" + internal::replaceReservedChars("a:b.txt") + ":");

  ASSERT_FALSE((*o)->Remove(Context()));
  // Checked by ID as well as by name, so a rename could not pass for a removal.
  EXPECT_FALSE(fake_->Get(a).ok());
  EXPECT_EQ(f->NewObject(Context(), "a:b.txt").error(), fs::ErrorObjectNotFound());
}

TEST_F(OneDriveFake, SharedFolderReadThroughItsOwnDrive) {
  // A folder of the business drive, shared into the personal drive's top as "Shared".
  std::string theirs = fake_->AddFolder(root(kBusiness), "Team");
  std::string docs = fake_->AddFolder(theirs, "Docs");
  std::string file = fake_->AddFile(docs, internal::replaceReservedChars("a:1.txt"), "shared bytes");
  fake_->AddShared(root(), "Shared", theirs);

  fs::FsPtr f = mustMake("");
  // The path crosses from one drive to the other at "Shared", and the caller sees nothing of that
  // in the name it uses.
  auto o = f->NewObject(Context(), "Shared/Docs/a:1.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(readAll(*o), "shared bytes");
  auto rel = fake_->kit().Log("get.rel");
  ASSERT_FALSE(rel.empty());
  // One request is enough: it starts from the shared folder's ID on the business drive and gives
  // the rest of the path, "/Docs/..." with the mapped leaf, behind it.
  EXPECT_EQ(rel.back().path, "/v1.0/drives/" + std::string(kBusiness) + "/items/" + theirs + ":/Docs/" +
                                 internal::replaceReservedChars("a:1.txt") + ":");
  // Content is fetched by the file's own ID on its own drive, so no path is needed any more.
  EXPECT_EQ(fake_->kit().Log("content.get").back().path,
            "/v1.0/drives/" + std::string(kBusiness) + "/items/" + file + "/content");

  // Its time is set on that drive too, by the shared folder's ID and the mapped leaf.
  ASSERT_FALSE((*o)->SetModTime(Context(), Time::Unix(1400000000, 0)));
  auto upd = fake_->kit().Log("update.rel");
  ASSERT_EQ(upd.size(), 1u);
  // Here the start is the ID of "Docs", the direct parent, whereas the lookup above started from
  // the shared folder itself.
  EXPECT_EQ(upd[0].path, "/v1.0/drives/" + std::string(kBusiness) + "/items/" + docs + ":/" +
                             internal::replaceReservedChars("a:1.txt") + ":");
  EXPECT_EQ(fake_->FileSystemModified(file).UnixSec(), 1400000000);

  // On a business drive a path is read from the root.
  fs::FsPtr bf = business();
  fake_->kit().ClearLog();
  // The log was cleared just before, so the counts below belong to this one lookup.
  EXPECT_TRUE(bf->NewObject(Context(), "Team/Docs/a:1.txt").ok());
  EXPECT_EQ(fake_->kit().Count("get.path"), 1);
  EXPECT_TRUE(fake_->kit().Log("get.rel").empty());
}

TEST_F(OneDriveFake, FindLeafRefusesFilesAndNotebooks) {
  fake_->AddFile(root(), "file", "x");
  fake_->AddNotebook(root(), "Book");
  fake_->AddFolder(root(), "dir");
  fs::FsPtr f = mustMake("");
  // Each path asks for a new folder x below an existing item. A file and a notebook can hold no
  // folder, and the two need different messages because a notebook may look like a folder to the
  // user. An empty error marks the case that works.
  struct Case {
    const char* dir;
    const char* err;
  } cases[] = {{"file/x", "found file when looking for folder"},
               {"Book/x", "found OneNote file when looking for folder"},
               {"dir/x", ""}};
  for (const auto& c : cases) EXPECT_EQ(f->Mkdir(Context(), c.dir).Message(), c.err) << c.dir;
  // One folder made, in the folder that exists.
  auto made = fake_->kit().Log("children.create");
  // The two refused cases sent no create request, and "dir" was found rather than made again, so
  // one entry is left.
  ASSERT_EQ(made.size(), 1u);
  EXPECT_TRUE(fake_->Resolve(kPersonal, "dir/x").ok());
}

TEST_F(OneDriveFake, ThrottlingAndRetryAfterAreWaitedOut) {
  // Replaces the server from SetUp, so it comes before the files are added.
  Start({.max_requests_per_second = 3});
  for (int i = 0; i < 4; i++) fake_->AddFile(root(), "f" + std::to_string(i), "x");
  fs::FsPtr f = mustMake("");
  // Together with the root lookup, four lookups in quick succession exceed three requests per
  // second. Each must still succeed from the caller's view.
  for (int i = 0; i < 4; i++) {
    auto o = f->NewObject(Context(), "f" + std::to_string(i));
    EXPECT_TRUE(o.ok()) << o.error().Message();
  }
  int throttled = 0;
  for (const auto& e : fake_->kit().Log()) throttled += e.status == 429;
  // Without this check the test would also pass if the limit had never been reached.
  EXPECT_GT(throttled, 0);

  // A scripted 503 with Retry-After, then the answer.
  standin::Fault busy = standin::Fault::Status(503, "busy");
  // The wait is given in seconds and comes from the service.
  busy.header.Set("Retry-After", "1");
  // Counted from the requests made so far, since the number of retries in the loop above is not
  // fixed.
  fake_->kit().AddFault("get.path", fake_->kit().Count("get.path") + 1, busy);
  EXPECT_TRUE(f->NewObject(Context(), "f0").ok());
}

TEST_F(OneDriveFake, ExpiredTokenIsRefreshedAndRetried) {
  fake_->AddFile(root(), "a.txt", "x");
  fs::FsPtr f = mustMake("");
  // Remembered as a base, so that refreshes made while setting up do not count.
  const int refreshes = fake_->oauth().Refreshes();
  fake_->oauth().ExpireAll();
  auto o = f->NewObject(Context(), "a.txt");
  ASSERT_TRUE(o.ok()) << o.error().Message();
  // One refresh for one expiry: the rejected request waits for the new token and is then sent
  // again, as the two logged statuses show.
  EXPECT_EQ(fake_->oauth().Refreshes(), refreshes + 1);
  auto log = fake_->kit().Log("get.path");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].status, 401);
  EXPECT_EQ(log[1].status, 200);

  // A token the service never took is not retried.
  fake_->oauth().Revoke("nothing");
  // This is the third lookup, after the rejected one and its repeat. The answer has status 401 but
  // does not report an expired token, so it reaches the caller at once.
  fake_->kit().AddFault("get.path", 3, standin::Fault::Status(401, R"({"error":{"code":"unauthenticated","message":"no"}})"));
  EXPECT_EQ(f->NewObject(Context(), "a.txt").error().Message(), "unauthenticated: no");
  // Three in total: the last lookup added a single request.
  EXPECT_EQ(fake_->kit().Count("get.path"), 3);
}

// ---- listing and directories ----

TEST_F(OneDriveFake, ListsPagesAsTheServiceLinksThem) {
  std::string big = fake_->AddFolder(root(), "big");
  // At 1000 items to a page this makes pages of 1000, 1000 and 500, and so three requests.
  for (int i = 0; i < 2500; i++) fake_->AddFile(big, gofmt::Sprintf("f%04d", i), "");
  fs::FsPtr f = mustMake("");
  auto entries = f->List(Context(), "big");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  EXPECT_EQ(entries->size(), 2500u);
  auto log = fake_->kit().Log("children.list");
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[0].query, "$top=1000");
  // The service's own links (their position masked in the log), each page new items.
  EXPECT_EQ(log[1].query, "$skiptoken=XXXX&$top=1000");
  EXPECT_EQ(log[2].query, "$skiptoken=XXXX&$top=1000");
  // A set drops duplicates, so 2500 names show that no page was read twice and none was left out.
  std::set<std::string> names;
  for (const auto& e : *entries) names.insert(e->Remote());
  EXPECT_EQ(names.size(), 2500u);
}

TEST_F(OneDriveFake, ListShowsWhatTheUserStores) {
  std::string d = fake_->AddFolder(root(), "d");
  fake_->AddFile(d, internal::replaceReservedChars("a:b?"), "x");
  fake_->AddFolder(d, internal::replaceReservedChars("sub."));
  // A listing may still report deleted items. They must not reach the caller.
  fake_->AddDeleted(d, "gone");
  fake_->AddNotebook(d, "Notes");
  std::string theirs = fake_->AddFolder(root(kBusiness), internal::replaceReservedChars("Their:s"));
  // The entry has a name of its own, but the listing is expected to show the shared folder's name,
  // "Their:s", mapped back.
  fake_->AddShared(d, "ignored entry name", theirs);

  fs::FsPtr f = mustMake("");
  // Marks folders with a slash, so a folder returned as a file would show, and sorts the names, so
  // the check does not depend on the order of the entries.
  auto names = [](const fs::DirEntries& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e->Remote() + (dynamic_cast<fs::Directory*>(e.get()) ? "/" : ""));
    std::sort(out.begin(), out.end());
    return out;
  };
  auto entries = f->List(Context(), "d");
  ASSERT_TRUE(entries.ok()) << entries.error().Message();
  // "gone" and "Notes" are absent. Capitals sort before small letters, which puts "d/Their:s/"
  // first.
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"d/Their:s/", "d/a:b?", "d/sub./"}));
  // The shared folder is listed through its own drive.
  ASSERT_TRUE(f->List(Context(), "d/Their:s").ok());
  EXPECT_THAT(fake_->kit().Log("children.list").back().path, HasSubstr("/drives/" + std::string(kBusiness) + "/"));

  // The setting belongs to the remote, so a second one is made. Its listing differs from the first
  // by the notebook alone.
  fs::FsPtr shown = mustMake("", {{"expose_onenote_files", "true"}});
  entries = shown->List(Context(), "d");
  ASSERT_TRUE(entries.ok());
  EXPECT_EQ(names(*entries), (std::vector<std::string>{"d/Notes", "d/Their:s/", "d/a:b?", "d/sub./"}));
  // A folder that is missing is an error, in contrast to an existing folder without entries.
  EXPECT_EQ(f->List(Context(), "nothing").error(), fs::ErrorDirNotFound());
}

TEST_F(OneDriveFake, RmdirPurgeAndNotebooks) {
  std::string books = fake_->AddFolder(root(), "books");
  fake_->AddNotebook(books, "Hidden");
  fake_->AddFolder(root(), "empty");
  fs::FsPtr f = mustMake("");
  // Hidden from the listing, but the folder is not empty.
  EXPECT_EQ(f->Rmdir(Context(), "books"), fs::ErrorDirectoryNotEmpty());
  EXPECT_FALSE(f->Rmdir(Context(), "empty"));
  EXPECT_FALSE(fake_->Resolve(kPersonal, "empty").ok());
  // This remote stands at the top of the drive, so removing its root would mean the whole drive.
  // Rmdir and Purge both refuse it with the same message.
  EXPECT_EQ(f->Rmdir(Context(), "").Message(), "can't purge root directory");
  EXPECT_EQ(dynamic_cast<fs::Purger*>(f.get())->Purge(Context()).Message(), "can't purge root directory");

  fs::FsPtr inside = mustMake("books");
  // Here the remote's root is an ordinary folder, so it may be purged, and it goes together with
  // the notebook that kept Rmdir from removing it.
  ASSERT_FALSE(inside->Features()->Purge(Context()));
  EXPECT_FALSE(fake_->Resolve(kPersonal, "books").ok());
}

TEST_F(OneDriveFake, DirMoveKeepsTimesAndStaysOnItsDrive) {
  std::string src = fake_->AddFolder(root(), "src");
  fake_->AddFile(src, "x", "x");
  fake_->AddFolder(root(), "taken");
  std::string theirs = fake_->AddFolder(root(kBusiness), "Team");
  fake_->AddShared(root(), "Shared", theirs);
  // Noted before the move, since the checks below compare them with the times of the same folder
  // afterwards.
  const Time created = fake_->Get(src)->created;
  const Time modified = fake_->Get(src)->modified;

  fs::FsPtr f = mustMake("");
  // An optional feature: it tests as false when the backend does not offer it, so it is checked
  // before use.
  auto& dir_move = f->Features()->DirMove;
  ASSERT_TRUE(dir_move);
  // An existing target is refused even though it is empty. A directory move never merges into it.
  EXPECT_EQ(dir_move(Context(), f, "src", "taken"), fs::ErrorDirExists());
  // The target lies on the business drive. This error differs from a failure: it says that the
  // move cannot be done this way.
  EXPECT_EQ(dir_move(Context(), f, "src", "Shared/src"), fs::ErrorCantDirMove());
  EXPECT_EQ(dir_move(Context(), f, "", "x").Message(), "can't move root directory");
  // The folder "new" does not exist yet and has to be made on the way.
  ASSERT_FALSE(dir_move(Context(), f, "src", "new/place"));
  auto moved = fake_->Resolve(kPersonal, "new/place");
  ASSERT_TRUE(moved.ok());
  // The same ID shows that the folder was moved and not copied and deleted.
  EXPECT_EQ(moved->id, src);
  EXPECT_EQ(fake_->FileSystemCreated(src).UnixSec(), created.UnixSec());
  EXPECT_EQ(fake_->FileSystemModified(src).UnixSec(), modified.UnixSec());
  EXPECT_TRUE(fake_->Resolve(kPersonal, "new/place/x").ok());
  // The folder keeps its ID, so a remembered ID for the old path would still reach it. Not finding
  // it shows that the old path is forgotten after the move.
  EXPECT_EQ(f->List(Context(), "src").error(), fs::ErrorDirNotFound());
}

TEST_F(OneDriveFake, AboutAndPublicLink) {
  fake_->SetQuota(1000, 300, 600, 100);
  fake_->AddFile(root(), "a.txt", "x");
  fs::FsPtr f = mustMake("");
  auto u = f->Features()->About(Context());
  ASSERT_TRUE(u.ok()) << u.error().Message();
  EXPECT_EQ(u->Total, 1000);
  EXPECT_EQ(u->Used, 300);
  EXPECT_EQ(u->Trashed, 100);
  // Taken from the service's own figure: total less used would give 700.
  EXPECT_EQ(u->Free, 600);
  // Stays unset instead of zero, as the service reports nothing for it.
  EXPECT_FALSE(u->Other);

  auto link = f->Features()->PublicLink(Context(), "a.txt");
  ASSERT_TRUE(link.ok()) << link.error().Message();
  EXPECT_THAT(*link, HasSubstr("/s/anonymous/"));
  // The service's error comes through unchanged, with no file made and no link returned.
  EXPECT_EQ(f->Features()->PublicLink(Context(), "missing").error().Message(),
            "itemNotFound: The resource could not be found.");
}

// ---- uploads ----

struct Upload {
  // Null when the upload failed, so a test looks at err first.
  fs::ObjectPtr obj;
  Error err;
};

// The size -2 stands for the length of the content. Any other value is passed on as it is, so a
// test can claim a size of -1, which means unknown, while still supplying bytes.
Upload put(const fs::FsPtr& f, const std::string& remote, const std::string& content, int64_t size = -2,
           Time t = Time::Unix(1500000000, 0)) {
  io::StringReader in(content);
  auto info = object::NewStaticObjectInfo(remote, t, size == -2 ? static_cast<int64_t>(content.size()) : size, true,
                                          std::nullopt, nullptr);
  auto r = f->Put(Context(), in, info, {});
  if (!r.ok()) return {nullptr, r.error()};
  return {*r, Error()};
}

std::vector<std::string> ranges(const std::vector<standin::LogEntry>& log) {
  std::vector<std::string> out;
  // A request without the header gives an empty string and not a gap, so the result has one entry
  // for each request.
  for (const auto& e : log) out.push_back(e.headers.count("Content-Range") ? e.headers.at("Content-Range") : "");
  return out;
}

TEST_F(OneDriveFake, UploadsInFragmentsOfTheChunkSize) {
  fs::FsPtr f = mustMake("");
  // 25 MiB is 26214400 bytes. At the default of 10485760 to a fragment that makes two full ones
  // and a last one of 5242880.
  const std::string big(25 << 20, 'z');
  Upload u = put(f, "dir/big.bin", big);
  ASSERT_FALSE(u.err) << u.err.Message();
  EXPECT_EQ(ranges(fake_->kit().Log("upload.fragment")),
            (std::vector<std::string>{"bytes 0-10485759/26214400", "bytes 10485760-20971519/26214400",
                                      "bytes 20971520-26214399/26214400"}));
  auto stored = fake_->Resolve(kPersonal, "dir/big.bin");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->size, 25 << 20);
  EXPECT_EQ(fake_->FileSystemModified(stored->id).UnixSec(), 1500000000);
  // The returned object has the time too, so a caller need not look the file up again.
  EXPECT_EQ(u.obj->ModTime(Context()).UnixSec(), 1500000000);
  // The session ends with the last fragment: none is left open on the service.
  EXPECT_EQ(fake_->OpenSessions(), 0);

  fake_->kit().ClearLog();
  // Exactly one chunk: it goes out as a single fragment, with no empty one after it.
  ASSERT_FALSE(put(f, "one.bin", std::string(10 << 20, 'o')).err);
  EXPECT_EQ(ranges(fake_->kit().Log("upload.fragment")), (std::vector<std::string>{"bytes 0-10485759/10485760"}));

  // An empty file: one PUT of its content, then its time.
  fake_->kit().ClearLog();
  Upload e = put(f, "empty", "");
  ASSERT_FALSE(e.err) << e.err.Message();
  EXPECT_EQ(fake_->kit().Log("content.put.rel").size(), 1u);
  EXPECT_EQ(fake_->kit().Log("update.rel").size(), 1u);
  // No session is opened for an empty file, as it has no bytes to put into a fragment.
  EXPECT_EQ(fake_->kit().Log("upload.create.rel").size(), 0u);
  EXPECT_EQ(e.obj->ModTime(Context()).UnixSec(), 1500000000);

  fake_->kit().ClearLog();
  // The size has to be known beforehand, since each fragment states the total in its range. The
  // upload is refused before a request is made, as the empty log shows.
  EXPECT_EQ(put(f, "stream", "abc", -1).err.Message(), "unknown-sized upload not supported");
  EXPECT_TRUE(fake_->kit().Log().empty());
}

TEST_F(OneDriveFake, RetriedFragmentSendsTheSameBytes) {
  // A chunk of 327680 bytes splits the 700000 bytes into 327680, 327680 and 44640. With one of
  // them sent twice, that makes the four requests expected below.
  fs::FsPtr f = mustMake("", {{"chunk_size", "320k"}});
  std::string content;
  // The letters repeat every 26 bytes, and 327680 leaves a remainder of 2, so neighbouring
  // fragments begin with different letters. Sending the wrong part would change the hash.
  for (int i = 0; i < 700000; i++) content.push_back(static_cast<char>('a' + i % 26));
  standin::Fault busy = standin::Fault::Status(503, "busy");
  // No wait between the attempts keeps the test short.
  busy.header.Set("Retry-After", "0");
  fake_->kit().AddFault("upload.fragment", 2, busy);
  Upload u = put(f, "r.bin", content);
  ASSERT_FALSE(u.err) << u.err.Message();
  auto log = fake_->kit().Log("upload.fragment");
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[1].status, 503);
  EXPECT_EQ(log[1].headers.at("Content-Range"), log[2].headers.at("Content-Range"));
  // The first attempt has read the fragment already, so the retry must start again from the
  // fragment's beginning. The same range with the same hash proves it.
  EXPECT_EQ(log[1].body_sha256, log[2].body_sha256);
  EXPECT_EQ(fake_->Content(fake_->Resolve(kPersonal, "r.bin")->id), content);
}

TEST_F(OneDriveFake, FailedUploadsCancelTheirSessionOnce) {
  // The small chunk gives the upload a second fragment, which the fault below needs.
  fs::FsPtr f = mustMake("", {{"chunk_size", "320k"}});
  fake_->AddFile(root(), "keep.bin", "old content");
  // A 400 is not among the retried codes, so the upload fails in the middle with a session open.
  fake_->kit().AddFault("upload.fragment", 2, standin::Fault::Status(400, R"({"error":{"code":"invalidRange","message":"no"}})"));
  Upload u = put(f, "keep.bin", std::string(700000, 'n'));
  EXPECT_EQ(u.err.Message(), "invalidRange: no");
  EXPECT_EQ(fake_->kit().Count("upload.cancel"), 1);
  EXPECT_EQ(fake_->OpenSessions(), 0);
  // The fragments sent so far have not touched the file: the new content takes its place only when
  // the upload is complete.
  EXPECT_EQ(fake_->Content(fake_->Resolve(kPersonal, "keep.bin")->id), "old content");

  // A session that was never made is not cancelled.
  fake_->kit().AddFault("upload.create.rel", fake_->kit().Count("upload.create.rel") + 1,
                        standin::Fault::Status(403, R"({"error":{"code":"accessDenied","message":"no"}})"));
  EXPECT_EQ(put(f, "x.bin", "abc").err.Message(), "accessDenied: no");
  // Still the one from the first upload.
  EXPECT_EQ(fake_->kit().Count("upload.cancel"), 1);

  // The last fragment answered without its item: what the service holds is read afresh, and
  // success is never reported without it.
  fake_->kit().AddFault("upload.fragment", fake_->kit().Count("upload.fragment") + 1, standin::Fault::Status(204));
  // The answer ends the fragments without naming an item, so the upload asks for the metadata
  // itself. That fails here, and the caller gets an error.
  Upload lost = put(f, "lost.bin", "abc");
  EXPECT_THAT(lost.err.Message(), HasSubstr("upload finished but reading its metadata failed"));
}

TEST_F(OneDriveFake, NotebooksTakeNoContent) {
  fake_->AddNotebook(root(), "Book");
  fs::FsPtr f = mustMake("", {{"expose_onenote_files", "true"}});
  Upload u = put(f, "Book", "abc");
  // The service only says that the name is taken. The hint is useful because a notebook can be
  // hidden from listings, so the user may not see what is in the way.
  EXPECT_EQ(u.err.Message(), "nameAlreadyExists: An item with this name already exists (is it a OneNote file?)");
  auto book = f->NewObject(Context(), "Book");
  ASSERT_TRUE(book.ok());
  // From here on the log belongs to the update, which must be refused from what the object already
  // knows.
  fake_->kit().ClearLog();
  io::StringReader in("abc");
  EXPECT_EQ((*book)->Update(Context(), in, object::NewStaticObjectInfo("Book", Time::Now(), 3, true, std::nullopt, nullptr), {})
                .Message(),
            "can't upload content to a OneNote file");
  EXPECT_TRUE(fake_->kit().Log().empty());
}

TEST_F(OneDriveFake, InterruptCancelsTheSessionOnce) {
  fs::FsPtr f = mustMake("", {{"chunk_size", "320k"}});
  // Holds the second fragment back for five seconds, which leaves time to run the exit handlers
  // while it is under way.
  fake_->kit().AddFault("upload.fragment", 2, standin::Fault::Delay(std::chrono::seconds(5)));
  // Set after the result is stored, so once the waiting thread sees it, the result may be read.
  std::atomic<bool> done{false};
  Upload u;
  ASSERT_FALSE(Executor::Default().Submit([&] {
    u = put(f, "big.bin", std::string(700000, 'i'));
    done = true;
  }));
  // One limit for both waits below, so a hang ends as a failed check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Waits until the second fragment has been counted. By then a session exists and the upload is
  // inside a request, the state this test is about.
  while (fake_->kit().Count("upload.fragment") < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // What a signal does: the exit handlers run while the fragment is on its way.
  atexit::Run();
  while (!done && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(done);
  EXPECT_TRUE(u.err);
  // The exit handler and the failing upload both have a reason to cancel. A count of one shows
  // that whichever comes first keeps the other from doing it again.
  EXPECT_EQ(fake_->kit().Count("upload.cancel"), 1);
  EXPECT_EQ(fake_->OpenSessions(), 0);
}

// ---- server-side copy and move ----

TEST_F(OneDriveFake, CopyWaitsForTheJobThenSetsTheTime) {
  fake_->AddFile(root(), "a.txt", "abc", Time::Unix(1400000000, 0));
  fs::FsPtr f = mustMake("");
  auto a = f->NewObject(Context(), "a.txt");
  ASSERT_TRUE(a.ok());
  // One state for each poll, so the copy must ask four times before it sees "completed".
  fake_->ScriptNextCopy({"inProgress", "inProgress", "inProgress", "completed"});
  auto c = f->Features()->Copy(Context(), *a, "dir/b.txt");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_EQ(fake_->kit().Count("copy.monitor"), 4);
  for (const auto& e : fake_->kit().Log("copy.monitor")) EXPECT_EQ(e.status, 200);  // no token sent
  EXPECT_EQ(fake_->kit().Log("copy")[0].headers["Prefer"], "respond-async");
  auto b = fake_->Resolve(kPersonal, "dir/b.txt");
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(fake_->Content(b->id), "abc");
  // The object has the source's time and not the time of the copy.
  EXPECT_EQ((*c)->ModTime(Context()).UnixSec(), 1400000000);

  // The names differ in case alone. A copy is refused then, while a move to such a name is
  // allowed, as the move test shows.
  EXPECT_EQ(f->Features()->Copy(Context(), *a, "A.TXT").error().Message(),
            "can't copy \"a.txt\" -> \"A.TXT\" as are same name when lowercase");
}

TEST_F(OneDriveFake, CopyMonitorsThatFailOrLie) {
  fake_->AddFile(root(), "a.txt", "abc");
  fs::FsPtr f = mustMake("");
  auto a = f->NewObject(Context(), "a.txt");
  ASSERT_TRUE(a.ok());
  struct Case {
    // The states the monitor reports in turn. A leading "!" makes the rest a raw body, as the
    // third case shows: its error quotes the text without the mark.
    std::vector<std::string> polls;
    const char* err;
  } cases[] = {{{"failed"}, "c1: async operation returned \"failed\""},
               {{"deleteFailed"}, "c2: async operation returned \"deleteFailed\""},
               {{"!<html>oops</html>"}, "async status result not JSON: \"<html>oops</html>\""}};
  int n = 0;
  for (const auto& c : cases) {
    fake_->ScriptNextCopy(c.polls);
    // Each case gets a target of its own, c1 to c3, and the first two messages begin with it.
    auto r = f->Features()->Copy(Context(), *a, "c" + std::to_string(++n));
    EXPECT_EQ(r.ok() ? "" : r.error().Message(), c.err);
  }
  // The limit is shared by the whole program, so it is shortened for this one copy and put back
  // before the result is checked. The copy must give up although the job still reports progress.
  fs::EditConfig()->Timeout = std::chrono::seconds(2);
  fake_->ScriptNextCopy({"inProgress"});
  auto r = f->Features()->Copy(Context(), *a, "never");
  fs::EditConfig()->Timeout = std::chrono::seconds(300);
  EXPECT_EQ(r.ok() ? "" : r.error().Message(), "async operation didn't complete after 2s");
}

TEST_F(OneDriveFake, MovesStayOnOneDrive) {
  fake_->AddFile(root(), "a.txt", "abc", Time::Unix(1400000000, 0));
  std::string theirs = fake_->AddFolder(root(kBusiness), "Team");
  fake_->AddShared(root(), "Shared", theirs);
  fs::FsPtr f = mustMake("");
  auto a = f->NewObject(Context(), "a.txt");
  ASSERT_TRUE(a.ok());
  // Refused before a request is sent, which the count of zero below confirms.
  EXPECT_EQ(f->Features()->Move(Context(), *a, "Shared/a.txt").error(), fs::ErrorCantMove());
  EXPECT_EQ(fake_->kit().Count("update.item"), 0);
  // A copy to the other drive is the service's to do.
  auto c = f->Features()->Copy(Context(), *a, "Shared/a.txt");
  ASSERT_TRUE(c.ok()) << c.error().Message();
  EXPECT_TRUE(fake_->Resolve(kBusiness, "Team/a.txt").ok());

  // Only the case of the name changes, a rename the move has to carry out.
  auto m = f->Features()->Move(Context(), *a, "A.txt");
  ASSERT_TRUE(m.ok()) << m.error().Message();
  // The stored name is compared exactly, so a lookup that ignored case could not hide an unchanged
  // name.
  EXPECT_EQ(fake_->Resolve(kPersonal, "A.txt")->name, "A.txt");
  EXPECT_EQ((*m)->ModTime(Context()).UnixSec(), 1400000000);
}

// ---- whole trees ----

TEST_F(OneDriveFake, SyncATreeWithReservedNamesThereAndBack) {
  // Apart from "plain", each name holds a character that has to be mapped, in the middle, at the
  // start or at the end. The array is static, so the lambda below can use it without capturing it.
  static const char* const kNames[] = {"a:b", "q?", "end.", " lead", "~tilde", "x#%", "star*", "pipe|", "<in>", "say \"hi\"",
                                       "back\\slash", "plain"};
  // An assertion that fails in the helper only returns from the helper. The macro ends this test
  // as well, so the check after it does not run on a half-made tree.
  ASSERT_NO_FATAL_FAILURE(synctest::SyncThereAndBack(
      {.name = "onedrive-sync",
       .remote = [&] { return mustMake("dst"); },
       .tree = synctest::TreeOf(20, 100,
                                [](int d, int i) {
                                  // Folder 1 and file 0 give "d:1/a:b 000.", the name looked up
                                  // below. Every fourth folder and every fifth file ends in a dot,
                                  // so the rule for trailing dots is tried on folders as well as
                                  // files.
                                  return gofmt::Sprintf("%s/%s %03d%s", d % 4 == 0 ? gofmt::Sprintf("dir %d.", d) : gofmt::Sprintf("d:%d", d),
                                                        kNames[i % 12], i, i % 5 ? "" : ".");
                                }),
       .uploads = [&] { return fake_->kit().Count("upload.create.rel"); }}));
  // Stored as the service wants its names.
  EXPECT_TRUE(fake_->Resolve(kPersonal, "dst/" + internal::replaceReservedChars("d:1/a:b 000.")).ok());
}

// ---- the configuration step ----

class OneDriveDialog : public config::testing::EditorTest {
 protected:
  // Done once ahead of the tests of this suite, and SetUp can count on it.
  static void SetUpTestSuite() { ASSERT_TRUE(standin::TestCerts().ok()); }
  void SetUp() override {
    EditorTest::SetUp();
    ASSERT_FALSE(standin::TrustTestCA());
    auto f = FakeOneDrive::Start();
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
    // The dialog asks the service directly, so the hosts have to be in place before Config is
    // called.
    internal::SetHosts({.graph = fake_->URL(),
                        .auth_url = fake_->URL() + "/oauth/authorize",
                        .token_url = fake_->URL() + "/oauth/token"});
  }
  void TearDown() override {
    // The reverse of SetUp: the server goes first, then the base class puts its own state back.
    fake_.reset();
    EditorTest::TearDown();
  }
  // A remote that has its token already: the dialog keeps it ("n" to refreshing it).
  std::shared_ptr<configmap::Simple> settings(std::map<std::string, std::string> extra = {}) {
    // Drive ID and type are left out on purpose: the dialog is there to fill them in.
    std::map<std::string, std::string> m = {{"type", "onedrive"},
                                            {"client_id", "standin-client"},
                                            {"client_secret", "standin-secret"},
                                            {"token", fake_->TokenJSON()}};
    // Stores an empty value as it is, unlike the helper of the same name in the other fixture,
    // which removes the key.
    for (auto& [k, v] : extra) m[k] = v;
    return std::make_shared<configmap::Simple>(m);
  }
  std::unique_ptr<FakeOneDrive> fake_;
};

TEST_F(OneDriveDialog, ChoosesADriveOfTheUser) {
  auto m = settings();
  // The answers follow the prompts: keep the token, list the user's drives, take number 1,
  // confirm. Drives are numbered from 0, so 1 is the second one, the business drive.
  Answers({"n", "1", "1", "y"});
  std::string out = Output([&] { Config(Context(), "od", m); });
  EXPECT_THAT(out, HasSubstr("Found 2 drives, please select the one you want to use:\n0: OneDrive (personal) id=d1\n"
                             "1: Documents (business) id=b!biz\n"));
  EXPECT_THAT(out, HasSubstr("Found drive 'root' of type 'business', URL: " + fake_->URL() + "/web/b!biz/"));
  EXPECT_THAT(out, HasSubstr("Is that okay?\n"));
  // The choice is written into the settings that were passed in, which is where a later NewFs
  // reads it.
  EXPECT_EQ(m->Get("drive_id").value_or(""), kBusiness);
  EXPECT_EQ(m->Get("drive_type").value_or(""), "business");
}

TEST_F(OneDriveDialog, SearchTextIsOneQueryValue) {
  // The "&" matters: unescaped, it would end the search value and start another parameter.
  fake_->AddSite("site1", "Team & Co docs");
  auto m = settings();
  // After the token, 5 chooses the search, then come the text, the site's number, the drive's
  // number and the confirmation.
  Answers({"n", "5", "Team & Co", "0", "0", "y"});
  std::string out = Output([&] { Config(Context(), "od", m); });
  EXPECT_THAT(out, HasSubstr("Found 1 sites, please select the one you want to use:\n0: Team & Co docs ("));
  ASSERT_EQ(fake_->kit().Count("sites.search"), 1);
  // The log shows the query unescaped, and the whole text is still one value.
  EXPECT_EQ(fake_->kit().Log("sites.search")[0].query, "search=Team & Co");
  EXPECT_EQ(m->Get("drive_id").value_or(""), onedrivestandin::kLibrary);
  // The type comes from the drive's root item.
  EXPECT_EQ(m->Get("drive_type").value_or(""), "documentLibrary");
}

TEST_F(OneDriveDialog, TypedDriveIDListsNothing) {
  auto m = settings();
  Answers({"n", "3", "b!biz", "y"});
  std::string out = Output([&] { Config(Context(), "od", m); });
  EXPECT_THAT(out, HasSubstr("Paste your Drive ID here> "));
  EXPECT_EQ(fake_->kit().Count("me.drives") + fake_->kit().Count("sites.root.drives"), 0);
  // Reading the drive's root item is enough: it confirms that the ID exists and gives the type.
  EXPECT_EQ(fake_->kit().Count("get.root"), 1);
  EXPECT_EQ(m->Get("drive_type").value_or(""), "business");
}

TEST_F(OneDriveDialog, AutoConfirmSavesTheTokenOnly) {
  fs::EditConfig()->AutoConfirm = true;
  // Nobody answers prompts in this mode, so the choice about refreshing the token comes with the
  // settings.
  auto m = settings({{"config_refresh_token", "false"}});
  fake_->kit().ClearLog();
  std::string out = Output([&] { Config(Context(), "od", m); });
  EXPECT_FALSE(m->Get("drive_id"));
  EXPECT_FALSE(m->Get("drive_type"));
  EXPECT_TRUE(fake_->kit().Log().empty());
  // The saved settings hold a token but no drive, so a remote cannot be made from them yet. The
  // user gets the usual hint.
  fs::NewFsResult r = NewFs(Context(), "od", "", m);
  EXPECT_THAT(r.err.Message(), HasSubstr("unable to get drive_id and drive_type"));
}

using OneDriveDialogDeathTest = OneDriveDialog;

TEST_F(OneDriveDialogDeathTest, FailuresEndTheProgramAndSaveNothing) {
  // The process has other threads running, such as those of the fake. In this style the test
  // program is started anew for the child instead of being forked as it stands.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    // The second answer picks the way to find a drive: 5 searches sites, 4 takes a typed site ID,
    // 3 a typed drive ID, 1 lists the user's drives.
    std::vector<std::string> answers;
    const char* message;
  } cases[] = {
      {{"n", "5", "nothing like it"}, "Search for 'nothing like it' returned no results"},
      {{"n", "4", "emptysite"}, "No drives found"},
      {{"n", "4", ""}, "Failed to query available drives: RootURL not set"},
      {{"n", "3", "nodrive"}, "Failed to query root for drive nodrive: HTTP error 404 (404 Not Found)"},
      {{"n", "1", "0", "n"}, "Cancelled by user"},
  };
  fake_->AddSite("emptysite", "Empty");
  for (const auto& c : cases) {
    // New settings for each case, so no case starts from what another has filled in.
    auto m = settings();
    // The block runs in a child process, so its answers and changes to the settings do not reach
    // this one. The child must end with code 1 and print the message to standard error.
    EXPECT_EXIT(
        {
          Answers(c.answers);
          Config(Context(), "od", m);
        },
        ::testing::ExitedWithCode(1), HasSubstr(c.message));
  }
}

TEST_F(OneDriveDialogDeathTest, NoClientFailsBeforeAnyRequest) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Just the type is given, so the dialog must stop at the token step, before it has a question to
  // ask about drives.
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"type", "onedrive"}});
  EXPECT_EXIT(Config(Context(), "od", m), ::testing::ExitedWithCode(1),
              HasSubstr("Failed to configure token: client_id and client_secret are required"));
  EXPECT_TRUE(fake_->kit().Log().empty());
}

}  // namespace
}  // namespace zorvex::backend::onedrive

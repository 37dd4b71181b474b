#include "backend/b2/b2.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include "backend/b2/api/api.h"
#include "backend/b2/b2_internal.h"
#include "backend/b2/standin/standin.h"
#include "backend/local/local.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/standin/standin.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "fs/operations/check.h"
#include "fs/operations/move.h"
#include "fs/operations/rcat.h"
#include "fs/rest/rest.h"
#include "lib/jsonw/jsonw.h"
#include "lib/testutil/readers.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::b2 {
namespace {

using ::testing::HasSubstr;
namespace api = backend::b2::api;

// Gives the expected digest apart from the backend's own hashing, with one call over the whole
// string, so that a mistake in the backend's incremental hashing cannot hide in both.
std::string sha1Hex(std::string_view s) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(), md);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    // The high half of the byte comes first and leading zeros are kept: 0x0f gives "0f", so the 20
    // bytes make exactly 40 digits.
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

// ---- the wire records ----

TEST(B2Records, ErrorTextAndFatality) {
  Error e = api::NewServiceError({.Status = 400, .Code = "bad_request", .Message = "x"});
  // The status and the code follow the message in brackets; the tests further down compare whole
  // messages in this form.
  EXPECT_EQ(e.Message(), "x (400 bad_request)");
  EXPECT_FALSE(fserrors::IsFatalError(e));
  // The 403 must be found through the added context, or a caller that wraps the error would lose
  // its fatality.
  EXPECT_TRUE(fserrors::IsFatalError(errors::Wrap(api::NewServiceError({.Status = 403}), "ctx")));
  // A 401 must not be fatal: an expired token is answered that way, and the remote then authorises
  // again and goes on.
  EXPECT_FALSE(fserrors::IsFatalError(api::NewServiceError({.Status = 401})));
  EXPECT_FALSE(fserrors::IsFatalError(api::NewServiceError({.Status = 404})));
}

TEST(B2Records, Timestamps) {
  api::Timestamp t = jsonw::Json::parse("1500").get<api::Timestamp>();
  // 1500 ms splits into 1 s and 500000000 ns.
  EXPECT_EQ(t.time().UnixSec(), 1);
  EXPECT_EQ(t.time().Nanosecond(), 500000000);
  EXPECT_EQ(jsonw::Json(t).dump(), "1500");
  // A negative value is a time before the epoch, not a mark for an unset one.
  api::Timestamp neg = jsonw::Json::parse("-1").get<api::Timestamp>();
  EXPECT_EQ(neg.Millis(), -1);
  EXPECT_TRUE(neg.time().Before(Time::Unix(0)));
  // Only a whole JSON number will do: a string, null and a fraction are refused, and so is a
  // number of twenty digits that does not fit 64 bits.
  for (const char* bad : {"\"1500\"", "null", "1.5", "99999999999999999999"}) {
    EXPECT_ANY_THROW(jsonw::Json::parse(bad).get<api::Timestamp>()) << bad;
  }
  // A present but null timestamp fails the record; an absent one leaves it unset.
  EXPECT_ANY_THROW(jsonw::Json::parse(R"({"uploadTimestamp":null})").get<api::File>());
  EXPECT_TRUE(jsonw::Json::parse(R"({"fileName":"a"})").get<api::File>().UploadTimestamp.IsZero());
  // An unset timestamp equals nothing, neither another unset one nor the epoch, so two unknown
  // times are not taken for the same time.
  EXPECT_FALSE(api::Timestamp().Equal(api::Timestamp()));
  EXPECT_FALSE(api::Timestamp().Equal(api::Timestamp::FromMillis(0)));
  // Equal compares instants, not zones: 5000000 ns is 5 ms, even when the time is held at an
  // offset of 3600 s.
  EXPECT_TRUE(api::Timestamp::FromMillis(5).Equal(api::Timestamp(Time::Unix(0, 5000000).In(3600))));
}

// The suffix goes before the extension of the last path element. In "a.b/c" the dot belongs to the
// directory, so the suffix goes at the end; ".profile" is an extension as a whole, so the suffix
// comes before it.
TEST(B2Records, VersionSuffixes) {
  const api::Timestamp t = api::Timestamp::FromMillis(1566481506789);  // 2019-08-22 13:45:06.789 UTC
  struct Case {
    const char* plain;
    const char* versioned;
  } cases[] = {
      {"dir/file.txt", "dir/file-v2019-08-22-134506-789.txt"},
      {"notes", "notes-v2019-08-22-134506-789"},
      {".profile", "-v2019-08-22-134506-789.profile"},
      {"a.b/c", "a.b/c-v2019-08-22-134506-789"},
  };
  // Both ways are checked, since a name given out by a listing has to lead back to the plain name
  // and the exact millisecond.
  for (const auto& c : cases) {
    EXPECT_EQ(t.AddVersion(c.plain), c.versioned);
    auto [got, plain] = api::RemoveVersion(c.versioned);
    EXPECT_EQ(plain, c.plain);
    EXPECT_TRUE(got.Equal(t)) << c.versioned;
  }
  // These only resemble versions: no suffix, month 13, 30 February, hour 24 with minute 65, and a
  // letter among the milliseconds. The name must come back whole with a zero timestamp, or a file
  // really called so would be looked up under another name.
  for (const char* unchanged : {"file.txt", "file-v2019-13-01-000000-000.txt", "file-v2019-02-30-000000-000",
                                "file-v2019-08-22-246506-789.txt", "x-v2019-08-22-134506-78x"}) {
    auto [got, plain] = api::RemoveVersion(unchanged);
    EXPECT_TRUE(got.IsZero()) << unchanged;
    EXPECT_EQ(plain, unchanged);
  }
}

TEST(B2Records, OptionalFieldsAndPaging) {
  // With an empty prefix, start name and count, the request holds the bucket alone; an empty field
  // written out would be sent to the service as a value.
  EXPECT_EQ(jsonw::Json(api::ListFileNamesRequest{.BucketID = "b"}).dump(), R"({"bucketId":"b"})");
  EXPECT_EQ(jsonw::Json(api::CopyFileRequest{.SourceID = "s", .Name = "n"}).dump(),
            R"({"fileName":"n","sourceFileId":"s"})");
  // A null and an absent next name both read as empty, which ends the paging; a value is where the
  // next page starts.
  EXPECT_FALSE(jsonw::Json::parse(R"({"files":[],"nextFileName":null})").get<api::ListFileNamesResponse>().NextFileName);
  EXPECT_FALSE(jsonw::Json::parse(R"({"files":[]})").get<api::ListFileNamesResponse>().NextFileName);
  EXPECT_EQ(*jsonw::Json::parse(R"({"nextFileName":"b"})").get<api::ListFileNamesResponse>().NextFileName, "b");
}

// Each record's one field table serves both directions with the wire rules: optional fields left
// out when empty, other empty maps and lists written as null, the upload's length under
// "contentLength", unknown keys ignored.
TEST(B2Records, FieldTablesKeepTheWireRules) {
  struct Case {
    jsonw::Json encoded;
    std::string want;
  } cases[] = {
      {api::StartLargeFileRequest{.BucketID = "b", .Name = "n", .ContentType = "t"},
       R"({"bucketId":"b","contentType":"t","fileInfo":null,"fileName":"n"})"},
      {api::FinishLargeFileRequest{.ID = "f"}, R"({"fileId":"f","partSha1Array":null})"},
      {api::ListBucketsRequest{.AccountID = "a"}, R"({"accountId":"a"})"},
      {api::CopyFileRequest{.SourceID = "s", .Name = "n", .MetadataDirective = "REPLACE", .ContentType = "t",
                            .Info_ = {{"k", "v"}}},
       R"({"contentType":"t","fileInfo":{"k":"v"},"fileName":"n","metadataDirective":"REPLACE","sourceFileId":"s"})"},
      {api::GetDownloadAuthorizationRequest{.BucketID = "b", .FileNamePrefix = "p", .ValidDurationInSeconds = 0},
       R"({"bucketId":"b","fileNamePrefix":"p","validDurationInSeconds":0})"},
      {api::ListFileNamesResponse{}, R"({"files":null,"nextFileId":null,"nextFileName":null})"},
  };
  // The expected texts have their keys in alphabetical order, as dump writes them, so the order of
  // the fields in a record does not matter here.
  for (const Case& c : cases) EXPECT_EQ(c.encoded.dump(), c.want);

  auto info = jsonw::Json::parse(
                  R"({"fileId":"f","contentLength":5,"size":9,"uploadTimestamp":1500,"fileInfo":{"k":"v"},"extra":1})")
                  .get<api::FileInfo>();
  // The 5 comes from "contentLength"; "size" with its 9 is skipped like the other unknown key,
  // "extra".
  EXPECT_EQ(info.Size, 5);
  EXPECT_EQ(info.UploadTimestamp.Millis(), 1500);
  EXPECT_EQ(info.Info_, (api::Info{{"k", "v"}}));
  auto auth = jsonw::Json::parse(R"({"allowed":{"bucketId":null,"capabilities":["shareFiles"],"namePrefix":"p/"}})")
                  .get<api::AuthorizeAccountResponse>();
  // A null bucket ID, as sent for a key without a bucket restriction, reads as an empty string,
  // and so callers test for emptiness alone.
  EXPECT_EQ(auth.Allowed_.BucketID, "");
  EXPECT_EQ(auth.Allowed_.Capabilities, std::vector<std::string>{"shareFiles"});
  EXPECT_EQ(auth.Allowed_.NamePrefix, "p/");
  // Written back, the null has become "" and the bucket name that was absent appears as "": these
  // fields are not optional on the way out.
  EXPECT_EQ(jsonw::Json(auth.Allowed_).dump(),
            R"({"bucketId":"","bucketName":"","capabilities":["shareFiles"],"namePrefix":"p/"})");
}

TEST(B2Internal, URLEncodeAndHashAppendingReader) {
  // The encoding works on bytes, not characters: ü is the two bytes C3 BC and becomes two escapes.
  // The slash stays, as it separates path elements.
  EXPECT_EQ(internal::urlEncode("a b/\xc3\xbc"), "a%20b/%C3%BC");
  // A byte below 16 keeps its leading zero: 9 becomes "%09", not "%9".
  EXPECT_EQ(internal::urlEncode(std::string("\t", 1)), "%09");
  EXPECT_EQ(internal::urlEncode("~!$'()*;=:@._-"), "~!$'()*;=:@._-");
  // These would change the meaning of a URL if left bare. The percent sign is among them, so text
  // that is already encoded gets encoded a second time.
  EXPECT_EQ(internal::urlEncode("?#&+%"), "%3F%23%26%2B%25");

  io::StringReader in("0123456789");
  internal::HashAppendingReader r(in);
  Result<std::string> all = io::ReadAll(r);
  ASSERT_TRUE(all.ok());
  // Ten bytes go in and fifty come out: the input, then its 40 hex digits.
  EXPECT_EQ(*all, "0123456789" + sha1Hex("0123456789"));
  EXPECT_EQ(r.HexSum(), sha1Hex("0123456789"));

  // Several hashing blocks, taken in odd-sized reads: the digest still covers every byte in order.
  std::string big(3 * 1024 * 1024 + 4321, '\0');
  // i * 131 alone repeats every 256 bytes; adding i >> 16 shifts the pattern by one every 64 KiB,
  // so blocks hashed in the wrong order give another digest.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 131 + (i >> 16));
  io::StringReader big_in(big);
  internal::HashAppendingReader br(big_in);
  std::string got;
  // 7777 is no divisor of a power of two, so reads straddle block borders and the last one ends
  // somewhere within the buffer.
  std::vector<std::byte> buf(7777);
  for (;;) {
    io::IoResult res = br.Read(buf);
    // The bytes are taken before the error is looked at, because a read may return its last bytes
    // together with the end.
    got.append(reinterpret_cast<const char*>(buf.data()), res.n);
    if (res.err == io::ErrEOF()) break;
    ASSERT_FALSE(res.err) << res.err.Message();
  }
  // Compared as a bool, so that a failure does not print three megabytes of binary data.
  EXPECT_TRUE(got == big + sha1Hex(big));
}

// ---- against the stand-in ----

class B2Test : public ::testing::Test {
 protected:
  // Runs before each test. An Error is true when it holds one, so ASSERT_FALSE on a call here and
  // below means that the call succeeded.
  void SetUp() override {
    ASSERT_FALSE(standin::TrustTestCA());
    // Copied before the edit below, because TearDown restores this copy for whatever test runs
    // next in the process.
    old_ = *fs::GetConfig();
    {
      // The block ends the life of the edit handle before the test goes on to read the config.
      auto e = fs::EditConfig();
      // Tests rely on this number: a wrong key is tried three times, and a cancel scripted to fail
      // three times has then used up its tries.
      e->LowLevelRetries = 3;
      // Also the number of upload blocks in a remote's pool, so the later checks for 4 free blocks
      // mean that none is still held.
      e->Transfers = 4;
    }
    internal::SetMaxPartsForTest(0);
  }
  // Also runs when a test stops at a failed ASSERT, so a lowered part limit or a clock lambda that
  // refers to a finished test's locals does not outlive it.
  void TearDown() override {
    internal::SetMaxPartsForTest(0);
    internal::SetNowForTest(nullptr);
    fs::SetConfig(old_);
  }
  void Start(b2standin::Options o = {}) {
    auto f = b2standin::FakeB2::Start(std::move(o));
    ASSERT_TRUE(f.ok()) << f.error().Message();
    fake_ = std::move(*f);
  }
  Options Opt() const {
    Options o;
    o.Account = fake_->account();
    o.Key = fake_->key();
    o.Endpoint = fake_->URL();
    o.ChunkSize = 5LL << 20;
    o.UploadCutoff = 5LL << 20;
    return o;
  }
  // Expects success and reports any error, including the one for a root that names a file; tests
  // that want an error call NewFsFromOptions themselves.
  fs::FsPtr Remote(const std::string& root, Options o) {
    fs::NewFsResult r = NewFsFromOptions(ctx_, "b2test", root, o);
    EXPECT_FALSE(r.err) << r.err.Message();
    return r.fs;
  }
  fs::FsPtr Remote(const std::string& root) { return Remote(root, Opt()); }
  // Uploads data in one call. A size of -2 stands for the length of data; another value is passed
  // on as given, and -1 announces a stream of unknown length. On failure the test is marked failed
  // and null is returned, so callers check the result before using it.
  fs::ObjectPtr Put(const fs::FsPtr& f, const std::string& remote, const std::string& data, Time t = Time::Unix(1000),
                    std::optional<object::HashMap> hashes = std::nullopt, int64_t size = -2) {
    io::StringReader in(data);
    auto src = object::NewStaticObjectInfo(remote, t, size == -2 ? static_cast<int64_t>(data.size()) : size, true,
                                           std::move(hashes), nullptr);
    Result<fs::ObjectPtr> o = f->Put(ctx_, in, src, {});
    EXPECT_TRUE(o.ok()) << o.error().Message();
    return o.ok() ? *o : nullptr;
  }

  Context ctx_;
  fs::ConfigInfo old_;
  std::unique_ptr<b2standin::FakeB2> fake_;
};

// The first four cases each spoil one good option and must be refused from the options alone,
// without a request; the wrong key can only be found out by asking.
TEST_F(B2Test, NewFsRefusesBadOptions) {
  Start();
  struct Case {
    std::function<void(Options&)> change;
    std::string message;
  } cases[] = {
      {[](Options& o) { o.UploadCutoff = 100LL << 20; o.ChunkSize = 200LL << 20; },
       "b2: upload cutoff: 100M is less than chunk size 200M"},
      {[](Options& o) { o.ChunkSize = 5000000; }, "b2: chunk size: 4.768M is less than 5M"},
      {[](Options& o) { o.Account.clear(); }, "account not found"},
      {[](Options& o) { o.Key.clear(); }, "key not found"},
  };
  for (const auto& c : cases) {
    // A fresh set each time, so the change of one case does not reach the next.
    Options o = Opt();
    c.change(o);
    fs::NewFsResult r = NewFsFromOptions(ctx_, "b2test", "bucket", o);
    EXPECT_FALSE(r.fs);
    // The sizes appear in binary units: 5000000 / 1048576 is 4.768M, just short of the 5M needed.
    EXPECT_EQ(r.err.Message(), c.message);
  }
  EXPECT_EQ(fake_->kit().Count("b2_authorize_account"), 0);
  // A wrong key: tried the pacer's number of times without re-authorising, then refused.
  Options o = Opt();
  o.Key = "wrong";
  fs::NewFsResult r = NewFsFromOptions(ctx_, "b2test", "bucket", o);
  EXPECT_EQ(r.err.Message(), "failed to authorize account: failed to authenticate: invalid authorization (401 unauthorized)");
  // Three is the LowLevelRetries set in SetUp.
  EXPECT_EQ(fake_->kit().Count("b2_authorize_account"), 3);
  // The credentials must not appear in the log: a request either has no Authorization header or
  // shows it masked.
  for (const auto& e : fake_->kit().Log()) EXPECT_EQ(e.headers.count("Authorization") ? e.headers.at("Authorization") : "XXXX", "XXXX");
}

TEST_F(B2Test, RestrictedKeyAndRootNamingAFile) {
  Start({.restrict_bucket = "alpha"});
  fake_->MakeBucket("beta");
  // The bucket beta exists, yet the key is limited to alpha, so even making the remote fails.
  fs::NewFsResult r = NewFsFromOptions(ctx_, "b2test", "beta/x", Opt());
  EXPECT_EQ(r.err.Message(), "you must use bucket \"alpha\" with this application key");
  auto root = Remote("");
  auto list = root->List(ctx_, "");
  ASSERT_TRUE(list.ok());
  // Listing the root with a restricted key shows its one bucket and not beta, although both are
  // there.
  EXPECT_EQ(conformance::EntryNames(*list), std::vector<std::string>{"d alpha"});

  fake_->AddVersion("alpha", "dir/file.txt", "hello");
  fs::NewFsResult file = NewFsFromOptions(ctx_, "b2test", "alpha/dir/file.txt", Opt());
  // A root that names a file gives an error and a usable remote at once: the remote stands at the
  // parent directory, and the error tells the caller to look for the one file there.
  EXPECT_EQ(file.err, fs::ErrorIsFile());
  ASSERT_TRUE(file.fs);
  EXPECT_EQ(file.fs->Root(), "alpha/dir");
  fs::NewFsResult missing = NewFsFromOptions(ctx_, "b2test", "alpha/dir/none.txt", Opt());
  // If no such file exists, the path is taken for a directory that may be made later, which is no
  // error.
  EXPECT_FALSE(missing.err);
  EXPECT_EQ(missing.fs->Root(), "alpha/dir/none.txt");
  EXPECT_EQ(missing.fs->String(), "B2 bucket alpha path dir/none.txt");
}

// The stand-in reads requests in the service's own keys: a key misspelt, missing or of the wrong
// type is refused as the service refuses it, so a record of the backend that spelt one wrongly
// fails against it instead of passing on both sides.
TEST_F(B2Test, TheStandInRefusesRequestsOutsideTheServiceRecords) {
  Start();
  const std::string bucket = fake_->MakeBucket("bucket");
  auto srv = rest::NewClient(fake_->kit().HTTPClient());
  rest::Opts a;
  a.RootURL = fake_->URL() + "/b2api/v1/b2_authorize_account";
  a.UserName = fake_->account();
  a.Password = fake_->key();
  jsonw::Json auth;
  ASSERT_FALSE(srv->CallJSON(ctx_, &a, nullptr, &auth).err);
  ASSERT_TRUE(auth.contains("authorizationToken") && auth.contains("apiUrl")) << auth.dump();
  // The second body both misspells the key and lacks bucketId; the answer names the misspelt one,
  // so unknown keys are looked for before missing ones.
  struct Case {
    std::string body, message;  // no message: accepted
  } cases[] = {
      {R"({"bucketId":")" + bucket + R"(","maxFileCount":10,"prefix":"a/"})", ""},
      {R"({"bucketID":")" + bucket + R"("})", "unknown field in request: bucketID"},
      {R"({"prefix":"a/"})", "required field bucketId is missing"},
      {R"({"bucketId":")" + bucket + R"(","maxFileCount":"10"})", "wrong type for field: maxFileCount"},
      {"[]", "request body is not a JSON object"},
  };
  for (const Case& c : cases) {
    rest::Opts o;
    o.Method = "POST";
    // The call goes to the apiUrl of the authorisation answer, as the service requires, not to the
    // address used for authorising.
    o.RootURL = auth["apiUrl"].get<std::string>() + "/b2api/v1/b2_list_file_names";
    o.Body = std::make_shared<io::StringReader>(c.body);
    // ContentLength takes a pointer, so this variable has to live until the call below returns.
    int64_t length = static_cast<int64_t>(c.body.size());
    o.ContentLength = &length;
    o.ContentType = "application/json";
    o.ExtraHeaders = {{"Authorization", auth["authorizationToken"].get<std::string>()}};
    // Lets the 400 come back as a response instead of an error, so that its body can be compared.
    o.IgnoreStatus = true;
    jsonw::Json got;
    rest::CallResult r = srv->CallJSON(ctx_, &o, nullptr, &got);
    ASSERT_FALSE(r.err) << r.err.Message();
    if (c.message.empty()) {
      EXPECT_EQ(r.resp->status_code, 200) << got.dump();
      EXPECT_TRUE(got.contains("files")) << got.dump();
    } else {
      EXPECT_EQ(r.resp->status_code, 400) << c.body;
      EXPECT_EQ(got, jsonw::Json({{"status", 400}, {"code", "bad_request"}, {"message", c.message}})) << c.body;
    }
  }
}

TEST_F(B2Test, DirectUploadsSendTheSHA1InTheHeaderOrAtTheEnd) {
  Start();
  auto f = Remote("bucket");
  fs::ObjectPtr o = Put(f, "a b/ten.txt", "0123456789");
  ASSERT_TRUE(o);
  auto log = fake_->kit().Log("b2_upload_file");
  ASSERT_EQ(log.size(), 1u);
  // 10 bytes of data and the 40 digits after them. The length has to count both, since the digest
  // is not yet known when the headers go out.
  EXPECT_EQ(log[0].headers.at("Content-Length"), "50");
  EXPECT_EQ(log[0].headers.at("X-Bz-Content-Sha1"), "hex_digits_at_end");
  EXPECT_EQ(log[0].headers.at("X-Bz-File-Name"), "a%20b/ten.txt");
  // Unix(1000) is in seconds, and the header holds milliseconds.
  EXPECT_EQ(log[0].headers.at("X-Bz-Info-Src_last_modified_millis"), "1000000");
  // The object knows the digest after the upload although the source did not supply one.
  Result<std::string> h = o->Hash(ctx_, hash::SHA1);
  EXPECT_EQ(*h, sha1Hex("0123456789"));

  ASSERT_TRUE(Put(f, "with.txt", "0123456789", Time::Unix(1000), object::HashMap{{hash::SHA1, sha1Hex("0123456789")}}));
  log = fake_->kit().Log("b2_upload_file");
  // A digest known beforehand goes into the header and nothing is appended, so the length is that
  // of the data alone.
  EXPECT_EQ(log[1].headers.at("Content-Length"), "10");
  EXPECT_EQ(log[1].headers.at("X-Bz-Content-Sha1"), sha1Hex("0123456789"));
  // One bucket creation, one upload URL reused by both uploads.
  EXPECT_EQ(fake_->kit().Count("b2_create_bucket"), 1);
  EXPECT_EQ(fake_->kit().Count("b2_get_upload_url"), 1);
}

// Bytes that differ from part to part, so a part sent twice or out of place shows.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  // A xorshift generator with a fixed start gives the same bytes on each run, and a shorter
  // pattern is the beginning of a longer one. The start must not be zero, as a zero state would
  // stay zero.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    // Keeps the low 8 bits of the 32-bit state.
    s[i] = static_cast<char>(x);
  }
  return s;
}

// Must equal the ChunkSize and UploadCutoff of Opt: the part lengths expected below are worked out
// from it.
constexpr size_t kChunk = 5 << 20;

// The part numbers and lengths of the part uploads logged, in part order.
std::map<int, int64_t> partsSent(b2standin::FakeB2& fake) {
  std::map<int, int64_t> out;
  for (const auto& e : fake.kit().Log("b2_upload_part")) {
    // A part sent again overwrites its earlier entry, so this map tells which parts were sent; how
    // often is told by the call count.
    out[std::stoi(e.headers.at("X-Bz-Part-Number"))] = std::stoll(e.headers.at("Content-Length"));
  }
  return out;
}

// Runs both sides of the limit. One chunk exactly goes direct, even as a stream. One byte more
// makes parts of 5242880 and 1 byte, sent as 5242920 and 41 with their digests. Two chunks exactly
// make two parts, with no empty third.
TEST_F(B2Test, SizesAtTheLimitsGoDirectLargerOnesInPartsThatLandWhole) {
  Start();
  auto f = Remote("bucket");
  const std::string data = pattern(3 * kChunk + 7);
  struct Case {
    std::string name;
    size_t size;
    bool stream;
    bool with_sha1;
    std::map<int, int64_t> parts;  // part → Content-Length (its bytes and 40 hex digits); none: direct
  } cases[] = {
      {"stream-exact", kChunk, true, false, {}},
      {"known-exact", kChunk, false, false, {}},
      {"stream-one-more", kChunk + 1, true, false, {{1, kChunk + 40}, {2, 41}}},
      {"stream-on-boundary", 2 * kChunk, true, false, {{1, kChunk + 40}, {2, kChunk + 40}}},
      {"known-more", 3 * kChunk + 7, false, true,
       {{1, kChunk + 40}, {2, kChunk + 40}, {3, kChunk + 40}, {4, 47}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->kit().ClearLog();
    const int direct = fake_->kit().Count("b2_upload_file"), finished = fake_->kit().Count("b2_finish_large_file");
    const std::string body = data.substr(0, c.size);
    std::optional<object::HashMap> hashes;
    if (c.with_sha1) hashes = object::HashMap{{hash::SHA1, sha1Hex(body)}};
    fs::ObjectPtr o = Put(f, c.name, body, Time::Unix(1234), hashes, c.stream ? -1 : static_cast<int64_t>(c.size));
    ASSERT_TRUE(o);
    EXPECT_EQ(partsSent(*fake_), c.parts);
    EXPECT_EQ(fake_->kit().Count("b2_upload_file") - direct, c.parts.empty() ? 1 : 0);
    EXPECT_EQ(fake_->kit().Count("b2_finish_large_file") - finished, c.parts.empty() ? 0 : 1);
    EXPECT_EQ(o->Size(), static_cast<int64_t>(c.size));
    auto* ider = dynamic_cast<fs::IDer*>(o.get());
    ASSERT_TRUE(ider);
    EXPECT_TRUE(fake_->Content(ider->ID()) == body);
    // Read back through the remote: the whole file, and its time from the stored info.
    Result<fs::ObjectPtr> back = f->NewObject(ctx_, c.name);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ((*back)->ModTime(ctx_), Time::Unix(1234));
    // A large file's own SHA-1 is "none": the whole file's comes from the start request's info.
    EXPECT_EQ(*(*back)->Hash(ctx_, hash::SHA1), c.parts.empty() || c.with_sha1 ? sha1Hex(body) : "");
  }
  EXPECT_TRUE(fake_->UnfinishedLargeFiles().empty());
  // Fewer than 4 would mean that a finished upload still holds a block.
  EXPECT_EQ(internal::FreeUploadBlocks(*f), 4u);
  // One part URL per part running at once, reused after: never more than --transfers of them.
  EXPECT_LE(fake_->PartURLsIssued(), 3 * 4);
}

TEST_F(B2Test, PartsFinishInPartOrderAndRetriesDropTheirURL) {
  Start();
  auto f = Remote("bucket");
  const std::string data = pattern(3 * kChunk + 1);
  // Part 1 is held back so the later ones end first; part 2's first try is answered 503 and part
  // 3's 401 with an expired token: both are sent again from memory.
  fake_->kit().AddFault("b2_upload_part", 1, standin::Fault::Delay(std::chrono::milliseconds(300)));
  fake_->kit().AddFault("b2_upload_part", 2,
                        standin::Fault::Status(503, R"({"status":503,"code":"service_unavailable","message":"busy"})"));
  fake_->kit().AddFault("b2_upload_part", 3,
                        standin::Fault::Status(401, R"({"status":401,"code":"expired_auth_token","message":"expired"})"));
  fs::ObjectPtr o = Put(f, "big", data);
  ASSERT_TRUE(o);
  // Three full parts and one of a single byte make four calls, and the two failed tries add two.
  EXPECT_EQ(fake_->kit().Count("b2_upload_part"), 6);
  // Once when the remote was made and once more for the expired token; the 503 does not lead to a
  // new authorisation.
  EXPECT_EQ(fake_->kit().Count("b2_authorize_account"), 2);
  // The URLs of the two failed tries were dropped: no later part used them.
  auto log = fake_->kit().Log("b2_upload_part");
  ASSERT_EQ(log.size(), 6u);
  std::set<std::string> dropped;
  for (const auto& e : log) {
    EXPECT_FALSE(dropped.contains(e.path)) << e.path;
    // The path is noted after the check above, so the failed call itself passes and a later call
    // to the same URL fails the test. Calls 2 and 3 are the ones scripted to fail.
    if (e.number == 2 || e.number == 3) dropped.insert(e.path);
  }
  EXPECT_EQ(dropped.size(), 2u);
  auto* ider = dynamic_cast<fs::IDer*>(o.get());
  // Part 1 ended last, yet its bytes must stand first: order comes from the part numbers, not from
  // the order of arrival.
  EXPECT_TRUE(fake_->Content(ider->ID()) == data);
  EXPECT_EQ(internal::FreeUploadBlocks(*f), 4u);
}

TEST_F(B2Test, AFailedLargeUploadIsCancelledAndLeavesTheOldFile) {
  const std::string data = pattern(3 * kChunk);
  const std::string bad = R"({"status":400,"code":"bad_request","message":"part refused"})";
  // Ends 3 bytes into the third part, while the announced size promises three full parts.
  auto shortReader = [&] { return std::make_unique<io::StringReader>(data.substr(0, 2 * kChunk + 3)); };
  struct Case {
    std::string name;
    std::function<void()> script;
    bool stream;
    bool too_short;
    // The error of the failed step itself; an error from the cancel that follows must not take its
    // place.
    std::string message;
    size_t unfinished;  // started files left behind (a failed cancel)
  } cases[] = {
      {"part refused", [&] { fake_->kit().AddFault("b2_upload_part", 2, standin::Fault::Status(400, bad)); }, false,
       false, "part refused (400 bad_request)", 0},
      {"stream part refused", [&] { fake_->kit().AddFault("b2_upload_part", 3, standin::Fault::Status(400, bad)); },
       true, false, "part refused (400 bad_request)", 0},
      {"part URL lost",
       [&] { fake_->kit().AddFault("b2_get_upload_part_url", 1, standin::Fault::Status(400, bad)); }, false, false,
       "failed to get upload URL: part refused (400 bad_request)", 0},
      {"source shorter than its size", [] {}, false, true, "unexpected EOF", 0},
      {"failing cancel",
       [&] {
         fake_->kit().AddFault("b2_upload_part", 1, standin::Fault::Status(400, bad));
         // Repeated three times, which uses up the cancel's tries, so the started file stays
         // behind and one unfinished file is expected.
         fake_->kit().AddFault("b2_cancel_large_file", 1, standin::Fault::Status(500, R"({"status":500,"code":"internal_error","message":"oops"})"), 3);
       },
       false, false, "part refused (400 bad_request)", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    auto f = Remote("bucket");
    // Goes direct, so it uses up none of the part calls that the scripts count.
    ASSERT_TRUE(Put(f, "f", "old"));
    c.script();
    std::unique_ptr<io::Reader> in = c.too_short ? std::unique_ptr<io::Reader>(shortReader())
                                                 : std::make_unique<io::StringReader>(data);
    auto src = object::NewStaticObjectInfo("f", Time::Unix(1), c.stream ? -1 : static_cast<int64_t>(data.size()), true,
                                           std::nullopt, nullptr);
    Result<fs::ObjectPtr> o = f->Put(ctx_, *in, src, {});
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().Message(), c.message);
    // Finishing would put a new version above the old file, so no failure may get this far.
    EXPECT_EQ(fake_->kit().Count("b2_finish_large_file"), 0);
    EXPECT_GE(fake_->kit().Count("b2_cancel_large_file"), 1);
    EXPECT_EQ(fake_->UnfinishedLargeFiles().size(), c.unfinished);
    // Blocks must come back on the failing paths too, or later uploads would run short of them.
    EXPECT_EQ(internal::FreeUploadBlocks(*f), 4u);
    Result<fs::ObjectPtr> old = f->NewObject(ctx_, "f");
    ASSERT_TRUE(old.ok());
    // Still the three bytes of "old".
    EXPECT_EQ((*old)->Size(), 3);
  }
}

// The way a copy sends them: a file and a pipe, read through the transfer accounting, then
// checked by hash and by download against the local files.
TEST_F(B2Test, CopyAndPipeOfLargeFilesThenCheck) {
  Start();
  auto f = Remote("bucket");
  const testutil::TempDir dir_dir("b2-large-copy");
  const std::filesystem::path dir = dir_dir.path();
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string data = pattern(4 * kChunk + 123);
  // The unnamed stream closes at the end of the statement, so the file is complete on disk before
  // it is copied.
  for (const char* name : {"file.bin", "pipe.bin"}) std::ofstream(dir / name, std::ios::binary) << data;
  fs::NewFsResult l = local::NewFsFromOptions("local", dir.string(), local::Options{});
  ASSERT_FALSE(l.err) << l.err.Message();
  ASSERT_FALSE(operations::CopyFile(ctx_, f, l.fs, "file.bin", "file.bin"));
  auto pipe = std::make_shared<io::NopCloser>(std::make_unique<io::StringReader>(data));
  Result<fs::ObjectPtr> piped = operations::Rcat(ctx_, f, "pipe.bin", pipe, Time::Unix(1));
  ASSERT_TRUE(piped.ok()) << piped.error().Message();
  // Both went in parts, the pipe too, although its length was not known at the start.
  EXPECT_EQ(fake_->kit().Count("b2_finish_large_file"), 2);
  EXPECT_EQ(fake_->kit().Count("b2_upload_file"), 0);
  // The copied file kept the whole file's SHA-1; the piped one has none to give.
  Result<fs::ObjectPtr> copied = f->NewObject(ctx_, "file.bin");
  ASSERT_TRUE(copied.ok());
  EXPECT_EQ(*(*copied)->Hash(ctx_, hash::SHA1), sha1Hex(data));
  EXPECT_FALSE(operations::CheckFn(ctx_, f, l.fs, operations::checkIdentical, false));
  // The remote has no SHA-1 for pipe.bin, so this check, which compares content, is the one that
  // proves its bytes.
  EXPECT_FALSE(operations::CheckDownload(ctx_, f, l.fs, false));
  EXPECT_EQ(internal::FreeUploadBlocks(*f), 4u);
  std::filesystem::remove_all(dir);
}

TEST_F(B2Test, TooManyPartsAreRefused) {
  Start();
  internal::SetMaxPartsForTest(3);
  auto f = Remote("bucket");
  // 15728641 bytes, one more than three chunks hold, so a fourth part would be needed.
  const std::string data = pattern(3 * kChunk + 1);
  // At the limit: three parts.
  ASSERT_TRUE(Put(f, "three", data.substr(0, 3 * kChunk)));
  EXPECT_EQ(partsSent(*fake_).size(), 3u);
  const int starts = fake_->kit().Count("b2_start_large_file");
  const int calls = static_cast<int>(fake_->kit().Log().size());
  // A known size one byte over: refused before any call.
  io::StringReader in(data);
  auto src = object::NewStaticObjectInfo("big", Time::Unix(1), static_cast<int64_t>(data.size()), true, std::nullopt,
                                         nullptr);
  Result<fs::ObjectPtr> o = f->Put(ctx_, in, src, {});
  ASSERT_FALSE(o.ok());
  EXPECT_EQ(o.error().Message(),
            "\"big\" too big (15728641 bytes) makes too many parts 4 > 3 - increase --b2-chunk-size");
  // The number of parts follows from the known size, so the refusal costs no request and leaves
  // nothing to cancel.
  EXPECT_EQ(static_cast<int>(fake_->kit().Log().size()), calls);
  // A stream: found at part 4, which is never sent, and the started file is cancelled.
  io::StringReader sin(data);
  auto ssrc = object::NewStaticObjectInfo("big", Time::Unix(1), -1, true, std::nullopt, nullptr);
  o = f->Put(ctx_, sin, ssrc, {});
  ASSERT_FALSE(o.ok());
  // A stream's length is unknown, so the message can give only what has been read until then:
  // three chunks and the first byte of the fourth.
  EXPECT_EQ(o.error().Message(),
            "\"big\" too big (15728641 bytes so far) makes too many parts 4 > 3 - increase --b2-chunk-size");
  EXPECT_EQ(fake_->kit().Count("b2_start_large_file"), starts + 1);
  EXPECT_EQ(fake_->kit().Count("b2_cancel_large_file"), 1);
  // The log still holds the parts of "three" under the same numbers 1 to 3; a fourth part sent for
  // "big" would show as a fourth entry.
  EXPECT_EQ(partsSent(*fake_).size(), 3u);
  EXPECT_TRUE(fake_->UnfinishedLargeFiles().empty());
  EXPECT_EQ(internal::FreeUploadBlocks(*f), 4u);
  EXPECT_FALSE(f->NewObject(ctx_, "big").ok());
}

TEST_F(B2Test, AFailedStreamReadGivesItsBufferBack) {
  Start();
  auto f = Remote("bucket");
  for (int i = 0; i < 6; i++) {  // more failures than buffers: each one came back
    testutil::FailingReader in(100, errors::New("disk on fire"));
    auto src = object::NewStaticObjectInfo("s", Time::Unix(1), -1, true, std::nullopt, nullptr);
    Result<fs::ObjectPtr> o = f->Put(ctx_, in, src, {});
    ASSERT_FALSE(o.ok());
    EXPECT_EQ(o.error().Message(), "disk on fire");
  }
  // Needs a buffer, so it would not succeed if the failures above had kept them.
  EXPECT_TRUE(Put(f, "after", "fine", Time::Unix(1), std::nullopt, -1));
  // Just the last upload reached the service: a stream is buffered first, to learn whether it fits
  // in one request, and the failed reads ended there.
  EXPECT_EQ(fake_->kit().Count("b2_upload_file"), 1);
}

TEST_F(B2Test, UploadURLsAreDroppedAfterRetryableFailuresOnly) {
  Start();
  auto f = Remote("bucket");
  ASSERT_TRUE(Put(f, "one", "1"));
  EXPECT_EQ(fake_->kit().Count("b2_get_upload_url"), 1);
  // 400: not retryable, the URL goes back.
  fake_->kit().AddFault("b2_upload_file", 2, standin::Fault::Status(400, R"({"status":400,"code":"bad_request","message":"no"})"));
  io::StringReader in("2");
  auto src = object::NewStaticObjectInfo("two", Time::Unix(1), 1, true, std::nullopt, nullptr);
  // The service refused the request, not the URL, so the URL can serve the next upload.
  EXPECT_EQ(f->Put(ctx_, in, src, {}).error().Message(), "no (400 bad_request)");
  ASSERT_TRUE(Put(f, "three", "3"));
  EXPECT_EQ(fake_->kit().Count("b2_get_upload_url"), 1);
  // 503: retryable, the URL is dropped and the next upload fetches a new one.
  fake_->kit().AddFault("b2_upload_file", 4, standin::Fault::Status(503, R"({"status":503,"code":"service_unavailable","message":"busy"})"));
  io::StringReader in4("4");
  auto src4 = object::NewStaticObjectInfo("four", Time::Unix(1), 1, true, std::nullopt, nullptr);
  Result<fs::ObjectPtr> r4 = f->Put(ctx_, in4, src4, {});
  ASSERT_FALSE(r4.ok());
  // The failure is marked so that the caller may repeat the whole upload from a new reader.
  EXPECT_TRUE(fserrors::IsRetryError(r4.error()));
  ASSERT_TRUE(Put(f, "five", "5"));
  EXPECT_EQ(fake_->kit().Count("b2_get_upload_url"), 2);
  // Five uploads made five calls, so the 503 was handed to the caller and not sent again within
  // Put.
  EXPECT_EQ(fake_->kit().Count("b2_upload_file"), 5);
}

TEST_F(B2Test, ExpiredTokensRateLimitsAndForbiddenAnswers) {
  Start();
  fake_->AddVersion("bucket", "f", "data");
  auto f = Remote("bucket");
  EXPECT_EQ(fake_->kit().Count("b2_authorize_account"), 1);
  // The next call is answered with a 401; the remote authorises again and repeats it, and List
  // succeeds without the caller noticing.
  fake_->ExpireTokens();
  ASSERT_TRUE(f->List(ctx_, "").ok());
  EXPECT_EQ(fake_->kit().Count("b2_authorize_account"), 2);

  // Retry-After is honoured; a malformed one is logged and the pacer's minimum is used.
  fake_->kit().AddFault("b2_list_file_names", fake_->kit().Count("b2_list_file_names") + 1,
                        standin::Fault::TooManyRequests(1));
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(f->List(ctx_, "").ok());
  // The answer asked for 1 s; 900 ms leaves room for inexact timers.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
  standin::Fault soon = standin::Fault::Status(503, "{}");
  soon.header.Set("Retry-After", "soon");
  fake_->kit().AddFault("b2_list_file_names", fake_->kit().Count("b2_list_file_names") + 1, soon);
  std::vector<std::string> lines;
  // The printer is shared by the process and the lambda refers to a local, so the old one is put
  // back right after the call, before an ASSERT can leave the test.
  fs::LogPrintFunc old = fs::SetLogPrint([&](fs::LogLevel, std::string_view text) { lines.emplace_back(text); });
  ASSERT_TRUE(f->List(ctx_, "").ok());
  fs::SetLogPrint(old);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("Malformed Retry-After header \"soon\""));

  // A 403 is fatal and not retried.
  const int before = fake_->kit().Count("b2_list_file_names");
  fake_->kit().AddFault("b2_list_file_names", before + 1,
                        standin::Fault::Status(403, R"({"status":403,"code":"cap_exceeded","message":"Cap exceeded."})"));
  Result<fs::DirEntries> l = f->List(ctx_, "");
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(fserrors::IsFatalError(l.error()));
  // One call more than before, although up to three tries are allowed.
  EXPECT_EQ(fake_->kit().Count("b2_list_file_names"), before + 1);

  // An error body that is not JSON.
  fake_->kit().AddFault("b2_list_file_names", before + 2, standin::Fault::Status(400, "<html>oops</html>"));
  l = f->List(ctx_, "");
  // Without a JSON body the message is made from the HTTP status and the code becomes "unknown".
  EXPECT_EQ(l.error().Message(), "Unknown 400 Bad Request (400 unknown)");
}

// The bucket's ID comes from the bucket listing: when that listing fails, the operation fails
// with the service's answer, never with "directory not found" for a bucket that is there.
TEST_F(B2Test, AFailedBucketListingIsReportedAsItself) {
  Start();
  fake_->AddVersion("bucket", "f", "data");
  const struct {
    const char* name;
    std::function<Error(const fs::FsPtr&)> op;
  } cases[] = {
      {"List", [&](const fs::FsPtr& f) { return f->List(ctx_, "").error(); }},
      {"Put",
       [&](const fs::FsPtr& f) {
         io::StringReader in("new");
         return f->Put(ctx_, in, object::NewStaticObjectInfo("g", Time::Unix(1), 3, true, std::nullopt, nullptr), {})
             .error();
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new remote for each case has yet to learn the bucket's ID, so the operation is forced to
    // make the listing that fails.
    fs::FsPtr f = Remote("bucket");
    fake_->kit().ClearFaults();
    // Ten failures outnumber the three tries, so a retry cannot get through either.
    fake_->kit().AddFault("b2_list_buckets", fake_->kit().Count("b2_list_buckets") + 1,
                          standin::Fault::Status(403, R"({"status":403,"code":"cap_exceeded","message":"Cap exceeded."})"),
                          10);
    Error err = tc.op(f);
    EXPECT_NE(err, fs::ErrorDirNotFound());
    EXPECT_THAT(err.Message(), HasSubstr("Cap exceeded."));
  }
  fake_->kit().ClearFaults();
  // The failed Put wrote nothing: the one version is the file added at the start.
  EXPECT_EQ(fake_->Versions("bucket").size(), 1u);
}

TEST_F(B2Test, DownloadsAreCheckedAtClose) {
  Start();
  auto f = Remote("bucket");
  fs::ObjectPtr o = Put(f, "f", "0123456789");
  ASSERT_TRUE(o);
  // ReadObject gives the content or, if reading or closing fails, the error text in angle
  // brackets, which is why errors are compared as strings below.
  EXPECT_EQ(conformance::ReadObject(ctx_, o), "0123456789");
  struct Case {
    standin::Fault fault;
    std::string want;
  } cases[] = {
      {standin::Fault::WrongLength(-3), "<object corrupted on transfer - length mismatch (want 10 got 7)>"},
  };
  for (auto& c : cases) {
    fake_->kit().AddFault("b2_download_file_by_id", fake_->kit().Count("b2_download_file_by_id") + 1, c.fault);
    EXPECT_EQ(conformance::ReadObject(ctx_, o), c.want);
  }
  // The bytes differ from what was listed: a longer body fails on length, an altered one on SHA-1.
  b2standin::FileVersion g = fake_->AddVersion("bucket", "g", "abcdefghij");
  auto go = f->NewObject(ctx_, "g");
  ASSERT_TRUE(go.ok());
  // Changes the stored bytes after the object was looked up, so the object still expects the
  // former size and SHA-1.
  fake_->Corrupt(g.ID, "abcdefghijk");
  EXPECT_EQ(conformance::ReadObject(ctx_, *go), "<object corrupted on transfer - length mismatch (want 10 got 11)>");
  // The length stays at 10, so only the digest can tell the difference.
  fake_->Corrupt(g.ID, "abcdefghiX");
  EXPECT_EQ(conformance::ReadObject(ctx_, *go),
            "<object corrupted on transfer - SHA1 mismatch (want \"" + sha1Hex("abcdefghij") + "\" got \"" +
                sha1Hex("abcdefghiX") + "\")>");
  // The same for an object of several hashing blocks read in odd-sized pieces: whole, it passes;
  // with its last byte changed, the check at Close fails.
  std::string big(3 * 1024 * 1024 + 17, 'x');
  // The i >> 12 term shifts the 256-byte pattern every 4 KiB, so blocks out of order change the
  // digest.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 7 + (i >> 12));
  b2standin::FileVersion h = fake_->AddVersion("bucket", "h", big);
  auto ho = f->NewObject(ctx_, "h");
  ASSERT_TRUE(ho.ok());
  auto readOdd = [&]() -> std::pair<std::string, Error> {
    auto hr = (*ho)->Open(ctx_, {});
    if (!hr.ok()) return {"", hr.error()};
    std::string out;
    // Slightly more than 4096, so that reads do not line up with block borders.
    std::vector<std::byte> buf(4099);
    for (;;) {
      io::IoResult res = (*hr)->Read(buf);
      out.append(reinterpret_cast<const char*>(buf.data()), res.n);
      // Any error ends the loop, the normal end included; what the check found is told by Close.
      if (res.err) break;
    }
    return {std::move(out), (*hr)->Close()};
  };
  auto [whole, whole_err] = readOdd();
  EXPECT_FALSE(whole_err) << whole_err.Message();
  EXPECT_TRUE(whole == big);
  std::string bad = big;
  // Flips one bit of the last byte, so the check must cover the very end, with the length
  // unchanged.
  bad.back() ^= 1;
  fake_->Corrupt(h.ID, bad);
  auto [damaged, damaged_err] = readOdd();
  // The damaged bytes are all delivered before the fault is known, so a reader must not trust them
  // until Close has returned without an error.
  EXPECT_EQ(damaged.size(), big.size());
  EXPECT_EQ(damaged_err.Message(), "object corrupted on transfer - SHA1 mismatch (want \"" + sha1Hex(big) +
                                       "\" got \"" + sha1Hex(bad) + "\")");
  fake_->Corrupt(g.ID, "abcdefghij");
  auto gp = go;
  // A reader closed halfway is not checked.
  auto rc = (*gp)->Open(ctx_, {});
  ASSERT_TRUE(rc.ok());
  std::byte buf[3];
  (*rc)->Read(buf);
  // Three of ten bytes were read, so the digest covers a part only, and comparing it would report
  // damage where there is none.
  EXPECT_FALSE((*rc)->Close());
  // Ranged reads come back unchecked.
  EXPECT_EQ(conformance::ReadObject(ctx_, *gp, {std::make_shared<fs::RangeOption>(2, 4)}), "cde");
}

TEST_F(B2Test, VersionsAreListedWithSuffixesAndAreReadOnly) {
  Start();
  fake_->AddVersion("bucket", "dir/f.txt", "one", "upload", 1566481506789);
  fake_->AddVersion("bucket", "dir/f.txt", "two", "upload", 1566481507000);
  fake_->AddVersion("bucket", "dir/f.txt", "three", "upload", 1566481508000);
  fake_->AddVersion("bucket", "dir/h.txt", "h1", "upload", 1566481506000);
  fake_->AddVersion("bucket", "dir/h.txt", "h2", "upload", 1566481507000);
  fake_->AddVersion("bucket", "dir/h.txt", "", "hide", 1566481509000);
  Options o = Opt();
  o.Versions = true;
  auto f = Remote("bucket", o);
  auto l = f->List(ctx_, "dir");
  ASSERT_TRUE(l.ok());
  // The newest upload keeps its plain name and the older ones get their time. The newest entry of
  // h.txt is a hide marker, which is not listed itself, so both of its uploads carry a suffix.
  EXPECT_EQ(conformance::EntryNames(*l),
            (std::vector<std::string>{"o dir/f-v2019-08-22-134506-789.txt", "o dir/f-v2019-08-22-134507-000.txt",
                                      "o dir/f.txt", "o dir/h-v2019-08-22-134506-000.txt",
                                      "o dir/h-v2019-08-22-134507-000.txt"}));
  auto old = f->NewObject(ctx_, "dir/f-v2019-08-22-134506-789.txt");
  ASSERT_TRUE(old.ok());
  EXPECT_EQ(conformance::ReadObject(ctx_, *old), "one");
  EXPECT_EQ((*old)->Remove(ctx_).Message(), "can't modify or delete files in --b2-versions mode");
  EXPECT_EQ((*old)->SetModTime(ctx_, Time::Unix(5)).Message(), "can't modify or delete files in --b2-versions mode");
  io::StringReader in("x");
  EXPECT_EQ((*old)->Update(ctx_, in, object::NewStaticObjectInfo("x", Time::Unix(1), 1, true, std::nullopt, nullptr), {})
                .Message(),
            "can't modify or delete files in --b2-versions mode");
  // Five uploads and one hide marker, as set up.
  EXPECT_EQ(fake_->Versions("bucket").size(), 6u);  // nothing written

  // Without versions the hidden file is gone and only the newest f.txt shows.
  auto plain = Remote("bucket");
  auto pl = plain->List(ctx_, "dir");
  ASSERT_TRUE(pl.ok());
  // The hide marker lies above the uploads of h.txt, so the file counts as deleted.
  EXPECT_EQ(conformance::EntryNames(*pl), std::vector<std::string>{"o dir/f.txt"});
}

TEST_F(B2Test, ListingsPageAtAThousand) {
  Start();
  // One more than a page holds; the padded numbers keep the names in sort order across the page
  // border.
  for (int i = 0; i < 1001; i++) fake_->AddVersion("bucket", gofmt::Sprintf("f%04d", i), "x");
  auto f = Remote("bucket");
  auto l = f->List(ctx_, "");
  ASSERT_TRUE(l.ok());
  EXPECT_EQ(l->size(), 1001u);
  // The first call brings 1000 names and the second the last one, starting from the next name of
  // the first answer.
  EXPECT_EQ(fake_->kit().Count("b2_list_file_names"), 2);
  fs::DirEntries seen;
  ASSERT_FALSE(f->Features()->ListR(ctx_, "", [&](const fs::DirEntries& b) {
    // The callback may be called with several batches, so they are gathered; the empty Error tells
    // the listing to go on.
    seen.insert(seen.end(), b.begin(), b.end());
    return Error();
  }));
  EXPECT_EQ(seen.size(), 1001u);
}

TEST_F(B2Test, CleanUpKeepsCurrentVersionsAndFreshStartMarkers) {
  Start();
  const int64_t now = 1700000000000;
  fake_->SetNow(now);
  internal::SetNowForTest([&] { return api::Timestamp::FromMillis(now).time(); });
  const int64_t h = 3600 * 1000;
  fake_->AddVersion("bucket", "keep", "old", "upload", now - 10 * h);
  fake_->AddVersion("bucket", "keep", "new", "upload", now - 9 * h);
  fake_->AddVersion("bucket", "hidden", "x", "upload", now - 10 * h);
  fake_->AddVersion("bucket", "hidden", "", "hide", now - 9 * h);
  // 25 and 23 hours lie on either side of the age at which an unfinished upload counts as
  // abandoned, so this one goes and the next stays.
  fake_->AddVersion("bucket", "stale", "", "start", now - 25 * h);
  fake_->AddVersion("bucket", "fresh", "", "start", now - 23 * h);
  // An unfinished upload above a live version: the live version is still the current one.
  fake_->AddVersion("bucket", "live", "live data", "upload", now - 30 * h);
  fake_->AddVersion("bucket", "live", "", "start", now - 1 * h);
  auto f = Remote("bucket");
  ASSERT_FALSE(f->Features()->CleanUp(ctx_));
  std::vector<std::string> left;
  for (const auto& v : fake_->Versions("bucket")) left.push_back(v.Name + ":" + v.Action);
  // Versions come by name and, under one name, newest first. Gone are the older "keep", both
  // entries of "hidden" and the stale start; the start above "live" must not make its upload look
  // outdated.
  EXPECT_EQ(left, (std::vector<std::string>{"fresh:start", "keep:upload", "live:start", "live:upload"}));
  EXPECT_EQ(fake_->Content(fake_->Versions("bucket")[1].ID), "new");
}

// Started files left by failed cancels: a live file under a recent and a stale one keeps its
// data and the recent upload; only the stale start goes.
TEST_F(B2Test, CleanUpOfRealUnfinishedUploads) {
  Start();
  const int64_t now = 1700000000000, h = 3600 * 1000;
  internal::SetNowForTest([&] { return api::Timestamp::FromMillis(now).time(); });
  auto f = Remote("bucket");
  fake_->SetNow(now - 30 * h);
  ASSERT_TRUE(Put(f, "live", "live data"));
  const std::string bad = R"({"status":400,"code":"bad_request","message":"part refused"})";
  const std::string busy = R"({"status":500,"code":"internal_error","message":"oops"})";
  for (int64_t at : {now - 25 * h, now - 1 * h}) {
    fake_->SetNow(at);
    // Count plus one is the next call, whatever went before. The refused part fails the upload,
    // and the three failed cancels below leave the started file behind.
    fake_->kit().AddFault("b2_upload_part", fake_->kit().Count("b2_upload_part") + 1, standin::Fault::Status(400, bad));
    fake_->kit().AddFault("b2_cancel_large_file", fake_->kit().Count("b2_cancel_large_file") + 1,
                          standin::Fault::Status(500, busy), 3);
    const std::string data = pattern(kChunk + 1);
    io::StringReader in(data);
    auto src = object::NewStaticObjectInfo("live", Time::Unix(1), static_cast<int64_t>(data.size()), true,
                                           std::nullopt, nullptr);
    ASSERT_FALSE(f->Put(ctx_, in, src, {}).ok());
  }
  ASSERT_EQ(fake_->UnfinishedLargeFiles().size(), 2u);
  fake_->SetNow(now);
  ASSERT_FALSE(f->Features()->CleanUp(ctx_));
  std::vector<std::string> left;
  // The age in whole hours tells the two starts apart: the one left has 1, the live upload 30.
  for (const auto& v : fake_->Versions("bucket")) left.push_back(v.Name + ":" + v.Action + ":" + std::to_string((now - v.UploadMillis) / h));
  EXPECT_EQ(left, (std::vector<std::string>{"live:start:1", "live:upload:30"}));
  EXPECT_EQ(fake_->UnfinishedLargeFiles().size(), 1u);
  Result<fs::ObjectPtr> o = f->NewObject(ctx_, "live");
  ASSERT_TRUE(o.ok());
  EXPECT_EQ((*o)->Size(), 9);
}

// The stand-in's own schedules (every second part answered 503 once, account tokens expiring after
// three calls): the upload still lands whole.
TEST_F(B2Test, ALargeUploadThroughABusyService) {
  // Faults that come round again and again, unlike the single scripted ones, so retries and new
  // authorisations mix within one upload.
  Start({.part_busy_every = 2, .token_uses = 3});
  auto f = Remote("bucket");
  const std::string data = pattern(3 * kChunk + 5);
  // Sent as a stream, so a repeated part has to come from the buffer, as the source cannot be read
  // again.
  fs::ObjectPtr o = Put(f, "busy", data, Time::Unix(1), std::nullopt, -1);
  ASSERT_TRUE(o);
  EXPECT_TRUE(fake_->Content(dynamic_cast<fs::IDer*>(o.get())->ID()) == data);
  EXPECT_EQ(fake_->kit().Count("b2_upload_part"), 6);  // four parts, two of them twice
  EXPECT_GE(fake_->kit().Count("b2_authorize_account"), 2);
  EXPECT_EQ(internal::FreeUploadBlocks(*f), 4u);
}

TEST_F(B2Test, PurgeOfADirectoryABucketAndTheRoot) {
  Start();
  fake_->AddVersion("bucket", "dir/a", "1");
  fake_->AddVersion("bucket", "dir/a", "2");
  fake_->AddVersion("bucket", "top", "3");
  auto dir = Remote("bucket/dir");
  ASSERT_FALSE(dir->Features()->Purge(ctx_));
  // Purge removes every version below the directory, not just the newest, and leaves "top" outside
  // it alone.
  ASSERT_EQ(fake_->Versions("bucket").size(), 1u);
  auto bucket = Remote("bucket");
  ASSERT_FALSE(bucket->Features()->Purge(ctx_));
  EXPECT_EQ(fake_->kit().Count("b2_delete_bucket"), 1);
  auto root = Remote("");
  // The root covers all the account's buckets, so the purge is refused there.
  EXPECT_EQ(root->Features()->Purge(ctx_).Message(), "can't purge from root");
  // Rmdir: a path inside a bucket needs nothing; a deleted bucket cannot be deleted twice.
  fake_->MakeBucket("other");
  auto other = Remote("other");
  const int requests = static_cast<int>(fake_->kit().Log().size());
  ASSERT_FALSE(other->Rmdir(ctx_, "sub"));
  // A directory in a bucket is no more than a prefix of names, so there is nothing to ask the
  // service to remove.
  EXPECT_EQ(static_cast<int>(fake_->kit().Log().size()), requests);
  ASSERT_FALSE(other->Rmdir(ctx_, ""));
  EXPECT_EQ(other->Rmdir(ctx_, "").Message(), "bucket already deleted");
}

TEST_F(B2Test, BucketsOfOtherAccountsAndPublicLinks) {
  Start({.foreign_buckets = {"taken"}});
  auto root = Remote("");
  // The name is taken by another account, so the remote cannot use the bucket and must pass the
  // refusal on.
  EXPECT_THAT(root->Mkdir(ctx_, "taken").Message(), HasSubstr("failed to create bucket: Bucket name is already in use."));
  fake_->MakeBucket("mine");
  // The same call for a bucket of one's own that already exists counts as success.
  EXPECT_FALSE(root->Mkdir(ctx_, "mine"));

  fake_->MakeBucket("pub", "allPublic");
  fake_->AddVersion("pub", "a/b c.txt", "x");
  fake_->AddVersion("mine", "dir/f", "y");
  auto link = root->Features()->PublicLink(ctx_, "pub/a/b c.txt");
  ASSERT_TRUE(link.ok()) << link.error().Message();
  EXPECT_EQ(*link, fake_->URL() + "/download/file/pub/a/b c.txt");
  auto priv = root->Features()->PublicLink(ctx_, "mine/dir");
  ASSERT_TRUE(priv.ok()) << priv.error().Message();
  // A private bucket needs a download authorisation in the link. It is given for a name prefix, so
  // a directory can be linked as well as a file.
  EXPECT_THAT(*priv, HasSubstr(fake_->URL() + "/download/file/mine/dir?Authorization=dl"));
  EXPECT_EQ(root->Features()->PublicLink(ctx_, "mine/none").error(), fs::ErrorObjectNotFound());
  Options o = Opt();
  // Half a second is under the least duration allowed, 1 s. The check comes when a link needs an
  // authorisation, so the public bucket below is not affected.
  o.DownloadAuthorizationDuration = fs::Duration(std::chrono::milliseconds(500));
  auto short_root = Remote("", o);
  EXPECT_EQ(short_root->Features()->PublicLink(ctx_, "mine/dir/f").error().Message(),
            "--b2-download-auth-duration must be between 1 sec and 1 week");
  EXPECT_TRUE(short_root->Features()->PublicLink(ctx_, "pub/a/b c.txt").ok());
}

TEST_F(B2Test, TimesAndHashesFromTheFileInfo) {
  Start();
  fake_->AddVersion("bucket", "a", "x", "upload", 5000, {{"src_last_modified_millis", "1500"}});
  fake_->AddVersion("bucket", "b", "x", "upload", 5000, {{"src_last_modified_millis", "abc"}});
  fake_->AddVersion("bucket", "c", "x", "upload", 5000);
  auto f = Remote("bucket");
  auto a = f->NewObject(ctx_, "a");
  auto b = f->NewObject(ctx_, "b");
  auto c = f->NewObject(ctx_, "c");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  // 1500 ms from the stored info wins over the upload time of 5000 ms. An unreadable value and a
  // missing one both fall back to the upload time, 5 s.
  EXPECT_EQ((*a)->ModTime(ctx_), Time::Unix(1, 500000000));
  EXPECT_EQ((*b)->ModTime(ctx_), Time::Unix(5));
  EXPECT_EQ((*c)->ModTime(ctx_), Time::Unix(5));
  EXPECT_EQ((*a)->Hash(ctx_, hash::MD5).error(), hash::ErrUnsupported());
  // SetModTime copies the file onto itself with the new time; the old version stays.
  ASSERT_FALSE((*a)->SetModTime(ctx_, Time::Unix(77)));
  auto again = f->NewObject(ctx_, "a");
  // Looked up anew, since the copy made a new version of the file; the content has to survive the
  // change of time.
  EXPECT_EQ((*again)->ModTime(ctx_), Time::Unix(77));
  EXPECT_EQ(conformance::ReadObject(ctx_, *again), "x");
}

}  // namespace
}  // namespace zorvex::backend::b2

namespace zorvex::backend::b2 {
namespace {

TEST_F(B2Test, ConcurrentUploadsGetTheirOwnURLsThenShareThePool) {
  Start();
  auto f = Remote("bucket");
  // Makes the bucket beforehand, so the two uploads that run together do not both try to create
  // it.
  ASSERT_FALSE(f->Mkdir(ctx_, ""));
  // The first upload is held back, so the second needs a URL of its own.
  fake_->kit().AddFault("b2_upload_file", 1, standin::Fault::Delay(std::chrono::milliseconds(500)));
  std::thread slow([&] { Put(f, "slow", "1"); });
  while (fake_->kit().Count("b2_upload_file") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_TRUE(Put(f, "quick", "2"));
  // The slow upload has to end, and give its URL back, before the next one starts; otherwise the
  // order within the pool would be left to chance.
  slow.join();
  EXPECT_EQ(fake_->UploadURLsIssued(), 2);
  // The URL given back first (the quick one's) serves the next upload.
  ASSERT_TRUE(Put(f, "next", "3"));
  std::map<std::string, std::string> url_of;
  // The path of each request is its upload URL, so this shows which URL served which file.
  for (const auto& e : fake_->kit().Log("b2_upload_file")) url_of[e.headers.at("X-Bz-File-Name")] = e.path;
  ASSERT_EQ(url_of.size(), 3u);
  EXPECT_NE(url_of["slow"], url_of["quick"]);
  EXPECT_EQ(url_of["next"], url_of["quick"]);
  // Still two: the third upload took a URL from the pool and did not ask for one.
  EXPECT_EQ(fake_->UploadURLsIssued(), 2);
}

}  // namespace
}  // namespace zorvex::backend::b2

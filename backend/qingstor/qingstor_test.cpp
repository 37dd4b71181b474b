#include "backend/qingstor/qingstor.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "backend/qingstor/api/api.h"
#include "backend/qingstor/qingstor_internal.h"
#include "backend/qingstor/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/errors.h"
#include "fs/fstest/standin/standin_conformance.h"
#include "fs/fstest/synctest/synctest.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "lib/bucket/bucket.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include <sys/wait.h>

namespace zorvex::backend::qingstor {
namespace {

using ::testing::HasSubstr;

// One stand-in per process, reached as the shared transport's HTTP proxy: the transport reads
// HTTP_PROXY once, when it is first built, so the stand-in starts before any remote is made and
// every test empties it instead of starting another.
qsstandin::FakeQingStor& Fake() {
  // The lambda runs once, at the first call, so Fake() has to be reached before the first remote
  // sends anything. Settings() calls it for the keys, which makes that order hold for remotes
  // built from Settings().
  static qsstandin::FakeQingStor* fake = [] {
    auto f = qsstandin::FakeQingStor::Start({});
    if (!f.ok()) {
      std::fprintf(stderr, "qingstor stand-in: %s\n", f.error().Message().c_str());
      // The function returns a reference, so there is nothing to hand back when the start fails;
      // ending the process also keeps requests from going out without the proxy.
      std::abort();
    }
    setenv("HTTP_PROXY", (*f)->URL().c_str(), 1);
    // An exemption list inherited from the environment could send some hosts past the proxy, so
    // both spellings are removed.
    unsetenv("NO_PROXY");
    unsetenv("no_proxy");
    return f->release();
  }();
  return *fake;
}

// Starts from a complete configuration and lets extra replace or add single values. The value
// "<unset>" removes the key instead, which is how a test tells a missing option from an empty one.
// The endpoint is plain http because HTTP_PROXY applies to http requests, and no zone is given, so
// the backend's default is in force.
configmap::MapperPtr Settings(std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> m = {{"type", "qingstor"},
                                          {"access_key_id", Fake().options().access_key_id},
                                          {"secret_access_key", Fake().options().secret_access_key},
                                          {"endpoint", "http://qingstor.test"}};
  for (auto& [k, v] : extra) {
    if (v == "<unset>") {
      m.erase(k);
    } else {
      m[k] = v;
    }
  }
  return std::make_shared<configmap::Simple>(m);
}

// For roots that must open without an error. The check does not stop the test, so a failure is
// reported and r.fs is returned as it is; tests that expect an error, such as a root naming an
// object, call NewFs themselves.
fs::FsPtr Remote(const std::string& root, std::map<std::string, std::string> extra = {}) {
  fs::NewFsResult r = NewFs(Context(), "qs", root, Settings(std::move(extra)));
  EXPECT_FALSE(r.err) << r.err.Message();
  return r.fs;
}

// Uploads content under the name remote. The default size of -2 stands for the content's own
// length, while -1 is passed on and makes the upload a stream of unknown size. A failure is
// reported here and gives nullptr, so callers check the pointer before using it.
fs::ObjectPtr PutString(const fs::FsPtr& f, const std::string& remote, const std::string& content, int64_t size = -2) {
  io::StringReader in(content);
  Result<fs::ObjectPtr> o = f->Put(Context(), in,
                                   object::NewStaticObjectInfo(remote, Time::Unix(1600000000),
                                                               size == -2 ? static_cast<int64_t>(content.size()) : size,
                                                               true, {}, nullptr),
                                   {});
  EXPECT_TRUE(o.ok()) << o.error().Message();
  return o.ok() ? *o : nullptr;
}

// Flattens a listing to strings like "d a" and "o top" and keeps its order, so the comparisons
// also pin the order in which directories and objects come.
std::vector<std::string> Names(const fs::DirEntries& es) {
  std::vector<std::string> out;
  for (const auto& e : es) out.push_back((dynamic_cast<fs::Directory*>(e.get()) ? "d " : "o ") + e->Remote());
  return out;
}

// ---- set-up ----

TEST(QingStorSetUp, Endpoints) {
  // The accepted rows include an empty port, as the pattern allows zero to five digits. The
  // refused ones each break one piece of it: no dot, a hyphen (not a word character), six digits
  // in the port, and a scheme other than http or https.
  struct Case {
    const char* endpoint;
    const char* protocol;
    const char* host;
    const char* port;
    bool ok;
  } cases[] = {
      {"qingstor.com", "", "qingstor.com", "", true},
      {"http://my.qs.example", "http", "my.qs.example", "", true},
      {"https://s3.local:12345", "https", "s3.local", "12345", true},
      {"h.x:", "", "h.x", "", true},
      {"nodot", "", "", "", false},
      {"with-hyphen.example", "", "", "", false},
      {"host.example:123456", "", "", "", false},
      {"ftp://host.example", "", "", "", false},
  };
  for (const auto& c : cases) {
    Result<internal::Endpoint> e = internal::qsParseEndpoint(c.endpoint);
    ASSERT_EQ(e.ok(), c.ok) << c.endpoint;
    if (!c.ok) {
      // What the parser refuses must also stop NewFs, with the endpoint quoted in the message. The
      // loop then goes on to the next row, as the failed result holds no parts to compare.
      fs::NewFsResult r = NewFs(Context(), "qs", "", Settings({{"endpoint", c.endpoint}}));
      EXPECT_EQ(r.err.Message(), gofmt::Sprintf("The endpoint \"%s\" format error", c.endpoint));
      continue;
    }
    EXPECT_EQ(e->protocol, c.protocol) << c.endpoint;
    EXPECT_EQ(e->host, c.host) << c.endpoint;
    EXPECT_EQ(e->port, c.port) << c.endpoint;
  }
}

TEST(QingStorSetUp, OptionChecks) {
  // The size rows sit on both sides of each limit: 4M is accepted and 4095k, 1 KiB less, is not;
  // 5G is 5242880k, so 5242881k is 1 KiB too much. For the keys, one missing is an error unless
  // env_auth is on, while both missing means anonymous access and passes.
  struct Case {
    std::map<std::string, std::string> extra;
    // The message is compared by its start and its end, which leaves open how the offending size
    // is printed between them.
    const char* err;  // "" for success
    const char* tail;
  } cases[] = {
      {{{"chunk_size", "4M"}}, "", ""},
      {{{"chunk_size", "4095k"}}, "qingstor: chunk size: ", " is less than 4M"},
      {{{"upload_cutoff", "5G"}}, "", ""},
      {{{"upload_cutoff", "5242881k"}}, "qingstor: upload cutoff: ", " is greater than 5G"},
      {{{"access_key_id", "<unset>"}}, "access_key_id not found", ""},
      {{{"secret_access_key", "<unset>"}}, "secret_access_key not found", ""},
      {{{"access_key_id", "<unset>"}, {"env_auth", "true"}}, "", ""},
      {{{"access_key_id", "<unset>"}, {"secret_access_key", "<unset>"}}, "", ""},
  };
  for (const auto& c : cases) {
    // The root is a bare bucket, so there is no object to probe and set-up is judged by the
    // options alone.
    fs::NewFsResult r = NewFs(Context(), "qs", "b", Settings(c.extra));
    if (*c.err == 0) {
      EXPECT_FALSE(r.err) << r.err.Message();
    } else {
      EXPECT_THAT(r.err.Message(), ::testing::StartsWith(c.err));
      EXPECT_THAT(r.err.Message(), ::testing::EndsWith(c.tail));
    }
  }
  // Set-up passes without the key id under env_auth; the first request is refused unsent.
  fs::FsPtr f = Remote("b", {{"access_key_id", "<unset>"}, {"env_auth", "true"}});
  EXPECT_EQ(f->List(Context(), "").error().Message(), "access key not provided");
}

// Known answers: the Authorization values the service expects for these requests, keys and date
// (the date in "X-QS-Date"; keys escaped whole, "/" included; sub-resources in the signed text).
TEST(QingStorSignature, KnownAnswers) {
  const std::string date = "Mon, 02 Jan 2006 15:04:05 GMT";
  struct Case {
    // The path is given in its escaped form, because that is the form that gets signed.
    std::string method, path;
    std::map<std::string, std::string> headers;  // lower-case names
    api::Values params;
    std::string want;
  } cases[] = {
      {"GET", "/bkt", {{"x-qs-date", date}}, {{"limit", "1000"}, {"prefix", "a/"}, {"delimiter", "/"}}, "QS AKID:0JrXNRNcCT092MSxQ9HGg0ejWi4Jv0gvPFH0vuhVBfE="},
      {"GET", "/bkt", {{"x-qs-date", date}}, {{"stats", ""}}, "QS AKID:lfQOjfB3uuf6UwZ0xEiQxsRfS5gIFNB0TKmv+Z3L+b0="},
      {"HEAD", api::EscapePath("bkt", "dir/a b+c%\xC3\xA9"), {{"x-qs-date", date}}, {}, "QS AKID:XU4ZqaI12wWoj4cppnMvHuKWoj0gxyAuNgR/DW6GHmc="},
      {"PUT", api::EscapePath("bkt", "k"), {{"x-qs-date", date}, {"content-type", "application/octet-stream"}},
       {{"part_number", "3"}, {"upload_id", "U1"}}, "QS AKID:l02nv8vMgFq814dlDCavc7aK0aiD5U/1Jvt4kZqSNt4="},
      {"PUT", api::EscapePath("bkt", "dst"),
       {{"x-qs-date", date}, {"x-qs-copy-source", "/bkt/src%20x"}, {"content-type", "text/plain"}}, {}, "QS AKID:NUpaqGmsVPz+fptIJ+2kncYntFC+mqkW2MboeVYa3Ow="},
      {"POST", api::EscapePath("bkt", "k"), {{"x-qs-date", date}, {"content-type", "text/plain"}}, {{"uploads", ""}},
       "QS AKID:TkfbMUM8gvSkfUxT7urLalOuAo5ZsuViOG2AbvPnMSg="},
      {"GET", "/", {{"x-qs-date", date}, {"location", "pek3a"}}, {}, "QS AKID:4HtEZlAlhIrGJ7rHo4+hBciExz8PNrfBwSrdhoCSvGs="},
  };
  for (const auto& c : cases) {
    http::Header h;
    for (const auto& [k, v] : c.headers) h.Set(k, v);
    // The function returns only what follows the colon, so the scheme and key id are put in front
    // here to compare whole header values.
    EXPECT_EQ("QS AKID:" + api::Signature("sekrit/+=", c.method, c.path, c.params, h), c.want)
        << c.method << " " << c.path;
  }
}

class QingStorFake : public ::testing::Test {
 protected:
  void SetUp() override {
    Fake().Reset();
    Fake().SetBusyEvery(0);
    Fake().kit().ClearFaults();
    Fake().MakeBucket("pek3a", "bkt");
  }
};

TEST_F(QingStorFake, RootsAndStrings) {
  Fake().PutObject("pek3a", "bkt", "dir/file", "x");
  // Cleared after the object is stored, so that the log holds nothing but the requests of the
  // three remotes made below.
  Fake().kit().ClearLog();
  // NewFs is called directly because an error is expected together with a usable file system, the
  // one of the directory "dir".
  fs::NewFsResult r = NewFs(Context(), "qs", "bkt/dir/file", Settings());
  EXPECT_EQ(r.err, fs::ErrorIsFile());
  EXPECT_EQ(r.fs->String(), "QingStor bucket bkt path dir");
  EXPECT_EQ(Remote("bkt")->String(), "QingStor bucket bkt");
  EXPECT_EQ(Remote("")->String(), "QingStor root");
  // Only the first root was probed; the zone came before the host.
  ASSERT_EQ(Fake().kit().Log("HeadObject").size(), 1u);
  EXPECT_EQ(Fake().kit().Log("HeadObject")[0].path, "/bkt/dir/file");
  EXPECT_TRUE(Fake().kit().Log("HeadObject")[0].headers.at("Host").starts_with("pek3a.qingstor.test"));
}

TEST_F(QingStorFake, ListingsAndTheMissingMarker) {
  Fake().PutObject("pek3a", "bkt", "a/x", "1", 1500000000);
  Fake().PutObject("pek3a", "bkt", "a/y/z", "22");
  Fake().PutObject("pek3a", "bkt", "top", "333");
  fs::FsPtr b = Remote("bkt");
  // a/x and a/y/z fold into the one directory "a"; only "top" has no slash and is listed as an
  // object.
  EXPECT_EQ(Names(b->List(Context(), "").value()), (std::vector<std::string>{"d a", "o top"}));
  fs::DirEntries es = b->List(Context(), "a").value();
  EXPECT_EQ(Names(es), (std::vector<std::string>{"d a/y", "o a/x"}));
  // The index relies on the order checked just above: the directory is first, the object second.
  EXPECT_EQ(es[0]->Size(), 0);
  // The expected value is the MD5 of the one-character content "1".
  EXPECT_EQ(dynamic_cast<fs::Object*>(es[1].get())->Hash(Context(), hash::MD5).value(), "c4ca4238a0b923820dcc509a6f75849b");
  // With an empty root the same listing carries the bucket's name in front, and listing "" gives
  // the buckets themselves.
  EXPECT_EQ(Names(Remote("")->List(Context(), "bkt").value()), (std::vector<std::string>{"d bkt/a", "o bkt/top"}));
  EXPECT_EQ(Names(Remote("")->List(Context(), "").value()), (std::vector<std::string>{"d bkt"}));
  EXPECT_EQ(Remote("nobucket")->List(Context(), "").error(), fs::ErrorDirNotFound());
  // Pages of 1000 followed by marker.
  for (int i = 0; i < 1500; i++) Fake().PutObject("pek3a", "bkt", gofmt::Sprintf("many/%04d", i), "x");
  Fake().kit().ClearLog();
  EXPECT_EQ(b->List(Context(), "many").value().size(), 1500u);
  ASSERT_EQ(Fake().kit().Log("ListObjects").size(), 2u);
  EXPECT_THAT(Fake().kit().Log("ListObjects")[1].query, HasSubstr("marker=many/0999"));
  // A page that announces more but says not where: the listing fails instead of ending short.
  const int next = Fake().kit().Count("ListObjects") + 1;
  // A fault is addressed by the call number of its route, so the count so far plus one hits the
  // very next listing. The page is otherwise well formed and even holds a key, which leaves the
  // absent next_marker as the sole reason to fail.
  Fake().kit().AddFault("ListObjects", next,
                        standin::Fault::Status(200, R"({"keys":[{"key":"many/0000","size":1,"modified":1}],"has_more":true})"));
  Result<fs::DirEntries> cut = b->List(Context(), "many");
  ASSERT_FALSE(cut.ok());
  EXPECT_THAT(cut.error().Message(), HasSubstr("no next_marker"));
}

TEST_F(QingStorFake, BucketsWaitAndRefuse) {
  fs::FsPtr top = Remote("");
  // A bucket still being deleted: the statistics are polled, then the 409s are waited out.
  Fake().SetBucketStatus("pek3a", "gone", "deleted", 2);
  // Errors convert to true when set, so ASSERT_FALSE means success here. The path below the bucket
  // needs nothing made for it; only the bucket is created.
  ASSERT_FALSE(top->Mkdir(Context(), "gone/sub"));
  EXPECT_EQ(Fake().kit().Count("GetBucketStatistics"), 3);
  EXPECT_TRUE(Fake().HasBucket("pek3a", "gone"));
  // An existing bucket never seen deleted: the 409 is success; a second Mkdir sends nothing.
  ASSERT_FALSE(top->Mkdir(Context(), "bkt"));
  // Taken after the first Mkdir of "bkt", so the comparison below isolates the second one, which
  // must be answered from what the remote remembers.
  const int puts = Fake().kit().Count("PutBucket");
  ASSERT_FALSE(top->Mkdir(Context(), "bkt"));
  EXPECT_EQ(Fake().kit().Count("PutBucket"), puts);
  // Rmdir: below a bucket nothing; a bucket with objects is refused before DELETE Bucket.
  Fake().PutObject("pek3a", "bkt", "k", "v");
  EXPECT_FALSE(top->Rmdir(Context(), "bkt/dir"));
  EXPECT_EQ(top->Rmdir(Context(), "bkt").Message(), "BucketNotEmpty: The bucket you tried to delete is not empty");
  EXPECT_EQ(Fake().kit().Count("DeleteBucket"), 0);
  // The lease not ready: tried again.
  Fake().SetLeaseNotReady("pek3a", "gone", 1);
  ASSERT_FALSE(top->Rmdir(Context(), "gone"));
  // One request is refused with lease_not_ready and the repeat succeeds, hence two.
  EXPECT_EQ(Fake().kit().Count("DeleteBucket"), 2);
  EXPECT_FALSE(Fake().HasBucket("pek3a", "gone"));
}

TEST_F(QingStorFake, ObjectsHashesAndRanges) {
  fs::FsPtr b = Remote("bkt");
  fs::ObjectPtr o = PutString(b, "f.txt", "0123456789");
  ASSERT_NE(o, nullptr);
  // Errors come back as text beginning with "ERR", so a failed open or read shows up in the
  // comparison with its reason instead of ending the test.
  auto read = [](const fs::ObjectPtr& obj, fs::OpenOptions opts) {
    Result<fs::ReadCloserPtr> r = obj->Open(Context(), opts);
    if (!r.ok()) return "ERR " + r.error().Message();
    std::string s = io::ReadAll(**r).value_or("ERR");
    (*r)->Close().Ignore();
    return s;
  };
  // Both ends of a range are inclusive: 2 to 4 gives three bytes. The seek to 7 runs to the end of
  // the ten bytes.
  EXPECT_EQ(read(o, {std::make_shared<fs::RangeOption>(2, 4)}), "234");
  EXPECT_EQ(read(o, {std::make_shared<fs::SeekOption>(7)}), "789");
  EXPECT_EQ(o->Hash(Context(), hash::MD5).value(), "781e5e245d69b566979b86e28d23f2c7");
  // ModTime and MimeType read afresh each call.
  const int heads = Fake().kit().Count("HeadObject");
  o->ModTime(Context());
  o->ModTime(Context());
  EXPECT_EQ(Fake().kit().Count("HeadObject"), heads + 2);
  // SetModTime copies the object onto itself with its type.
  ASSERT_FALSE(o->SetModTime(Context(), Time::Unix(1)));
  EXPECT_EQ(Fake().kit().Count("CopyObject"), 1);
  EXPECT_EQ(Fake().Content("pek3a", "bkt", "f.txt").value(), "0123456789");
  EXPECT_EQ(b->NewObject(Context(), "nothing").error(), fs::ErrorObjectNotFound());
  ASSERT_FALSE(o->Remove(Context()));
  EXPECT_FALSE(Fake().Content("pek3a", "bkt", "f.txt").has_value());
}

TEST_F(QingStorFake, UploadsInOneAndInParts) {
  // Exactly the default chunk size of 4 MiB, so each repetition of this string fills one part with
  // nothing left over.
  const std::string part(4 << 20, 'p');
  // A cutoff of 0 sends non-empty files of known size past the single-PUT threshold, yet a size
  // that fits in one chunk still goes as one PUT. A stream goes as multipart even when it holds a
  // single part. The three-part row has two full parts and a last one of four bytes.
  struct Case {
    const char* name;
    std::map<std::string, std::string> extra;
    std::string content;
    int64_t size;  // -1: a stream
    int puts, initiates, parts;
  } cases[] = {
      {"empty", {{"upload_cutoff", "0"}}, "", 0, 1, 0, 0},
      {"cutoff 0, one part with a known size", {{"upload_cutoff", "0"}}, "abc", 3, 1, 0, 0},
      {"a stream of exactly one part", {}, part, -1, 0, 1, 1},
      {"a stream of three parts, 4 workers", {{"upload_concurrency", "4"}}, part + part + "tail", -1, 0, 1, 3},
      {"a known size of exactly one part", {{"upload_cutoff", "0"}}, part, static_cast<int64_t>(part.size()), 1, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fake().kit().ClearLog();
    const int p0 = Fake().kit().Count("PutObject"), i0 = Fake().kit().Count("InitiateMultipartUpload"),
              u0 = Fake().kit().Count("UploadMultipart");
    fs::ObjectPtr o = PutString(Remote("bkt", c.extra), "up", c.content, c.size);
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(Fake().Content("pek3a", "bkt", "up").value(), c.content);
    EXPECT_EQ(Fake().kit().Count("PutObject") - p0, c.puts);
    EXPECT_EQ(Fake().kit().Count("InitiateMultipartUpload") - i0, c.initiates);
    EXPECT_EQ(Fake().kit().Count("UploadMultipart") - u0, c.parts);
  }
  // An upload stays open until it is completed or aborted, so zero means that no case left one
  // behind.
  EXPECT_EQ(Fake().OpenUploads(), 0);
  // A failing part with several workers: the upload is aborted and nothing is stored.
  Fake().kit().AddFault("UploadMultipart", Fake().kit().Count("UploadMultipart") + 2,
                        standin::Fault::Status(500, R"({"code":"internal_error","message":"boom"})"));
  io::StringReader in(part + part + part + part);
  Result<fs::ObjectPtr> r = Remote("bkt", {{"upload_concurrency", "4"}})
                                ->Put(Context(), in, object::NewStaticObjectInfo("failed", Time::Unix(1), -1, true, {}, nullptr), {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("internal_error"));
  EXPECT_EQ(Fake().AbortedUploads(), 1);
  EXPECT_EQ(Fake().OpenUploads(), 0);
  EXPECT_FALSE(Fake().Content("pek3a", "bkt", "failed").has_value());
  // Too many parts for the limit: aborted with the limit's message.
  internal::SetMaxUploadPartsForTest(2);
  // A stream does not tell its size, so the excess is found only when a third part turns up under
  // a limit of two, after the upload has begun.
  io::StringReader in3(part + part + part);
  r = Remote("bkt")->Put(Context(), in3, object::NewStaticObjectInfo("many", Time::Unix(1), -1, true, {}, nullptr), {});
  // The limit is shared by the process. It is restored before the assertions, because a failing
  // ASSERT leaves the test at once and would pass the low limit on to later tests.
  internal::SetMaxUploadPartsForTest(0);
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), HasSubstr("exceeded total allowed configured maxUploadParts (2)"));
  // The count is cumulative: one abort from the failing part above and one from this upload.
  EXPECT_EQ(Fake().AbortedUploads(), 2);
  // A known size needing more parts than allowed gets larger parts instead.
  internal::SetMaxUploadPartsForTest(2);
  const int u0 = Fake().kit().Count("UploadMultipart");
  // 12 MiB in at most two parts needs at least 6 MiB a part, more than the configured 4 MiB. The
  // cutoff of 0 is needed, as the default of 200 MiB would send this in one PUT.
  fs::ObjectPtr grown = PutString(Remote("bkt", {{"upload_cutoff", "0"}}), "grown", part + part + part);
  internal::SetMaxUploadPartsForTest(0);
  ASSERT_NE(grown, nullptr);
  EXPECT_EQ(Fake().kit().Count("UploadMultipart") - u0, 2);
  EXPECT_EQ(Fake().Content("pek3a", "bkt", "grown").value(), part + part + part);
}

TEST_F(QingStorFake, ConnectionFailuresAreTriedAgain) {
  Fake().PutObject("pek3a", "bkt", "k", "v");
  fs::FsPtr b = Remote("bkt", {{"connection_retries", "2"}});
  // Two dropped connections use up both retries, and the third attempt gets the answer.
  Fake().kit().AddFault("HeadObject", Fake().kit().Count("HeadObject") + 1, standin::Fault::Drop(), 2);
  EXPECT_TRUE(b->NewObject(Context(), "k").ok());
  // Answers are not tried again.
  Fake().kit().AddFault("HeadObject", Fake().kit().Count("HeadObject") + 1, standin::Fault::Status(503, ""));
  const int heads = Fake().kit().Count("HeadObject");
  EXPECT_FALSE(b->NewObject(Context(), "k").ok());
  // A 503 is a complete answer, so the request is sent once even though retries are configured.
  EXPECT_EQ(Fake().kit().Count("HeadObject"), heads + 1);
}

// The backend has no pacer: a busy service's 503 (with Retry-After) goes back to the caller, whose
// retries (the transfer engine's) decide.
TEST_F(QingStorFake, BusyAnswersGoBackToTheCaller) {
  Fake().PutObject("pek3a", "bkt", "k", "v");
  fs::FsPtr b = Remote("bkt");
  Fake().SetBusyEvery(2);
  const int heads = Fake().kit().Count("HeadObject");
  EXPECT_TRUE(b->NewObject(Context(), "k").ok());
  Result<fs::ObjectPtr> busy = b->NewObject(Context(), "k");
  ASSERT_FALSE(busy.ok());
  EXPECT_THAT(busy.error().Message(), HasSubstr("StatusCode \"503\""));
  EXPECT_EQ(Fake().kit().Count("HeadObject"), heads + 2);
  EXPECT_TRUE(b->NewObject(Context(), "k").ok());
}

TEST_F(QingStorFake, SyncThereAndBack) {
  // The names mix blanks, plus and percent signs to exercise escaping: directory 0 gets "d0/f 1+"
  // for i = 1 and "d0/sub/g2%" for i = 2, with an empty file added. Uploads are counted over both
  // ways of sending, so the number does not depend on which one a file takes.
  synctest::SyncThereAndBack(
      {.name = "qs-sync",
       .remote = [] { return Remote("bkt/tree"); },
       .tree = synctest::TreeOf(
           3, 5, [](int d, int i) { return gofmt::Sprintf(i % 2 ? "d%d/f %d+" : "d%d/sub/g%d%%", d, i); },
           {{"empty", ""}}),
       .uploads = [] { return Fake().kit().Count("PutObject") + Fake().kit().Count("InitiateMultipartUpload"); }});
}

TEST_F(QingStorFake, CopyNamesThroughTheEscaper) {
  fs::FsPtr b = Remote("bkt");
  for (std::string name : {"with blank", "100%", "a+b", "caf\xC3\xA9", "line\nbreak"}) {
    SCOPED_TRACE(name);
    fs::ObjectPtr o = PutString(b, name, "c:" + name);
    ASSERT_NE(o, nullptr);
    Result<fs::ObjectPtr> c = dynamic_cast<fs::Copier*>(b.get())->Copy(Context(), o, "copy/" + name);
    ASSERT_TRUE(c.ok()) << c.error().Message();
    EXPECT_EQ(Fake().Content("pek3a", "bkt", "copy/" + name).value(), "c:" + name);
  }
  // An object in memory belongs to no bucket of this service, so there is nothing the server could
  // copy from.
  auto mem = std::make_shared<object::MemoryObject>("m", Time::Unix(1), std::vector<std::byte>{});
  fs::FsPtr top = Remote("");
  EXPECT_EQ(dynamic_cast<fs::Copier*>(top.get())->Copy(Context(), mem, "newbucket/x").error(), fs::ErrorCantCopy());
  EXPECT_TRUE(Fake().HasBucket("pek3a", "newbucket"));  // made before the source was looked at
}

// ---- the suite ----

class QingStorConformance : public standin::StandinConformanceTest {
 protected:
  Result<std::unique_ptr<standin::Standin>> StartStandin() override {
    // The same clearing as in QingStorFake, but without making a bucket.
    Fake().Reset();
    Fake().SetBusyEvery(0);
    Fake().kit().ClearFaults();
    // The suite holds a kit of its own; the shared stand-in serves the remote.
    return standin::Standin::Start({.plain_http = true});
  }
  Result<fs::FsPtr> NewRemoteOn(standin::Standin&) override {
    fs::NewFsResult r = NewFs(Context(), "qsconf", "bucket", Settings());
    if (r.err) return r.err;
    return r.fs;
  }
  // Tells the suite what to expect. Directories are mere key prefixes, so an empty one cannot
  // exist, and the message is the start of the backend's own refusal to remove a bucket that holds
  // objects.
  conformance::Declaration Declare() const override {
    return {.copy = true,
            .list_r = true,
            .can_have_empty_directories = false,
            .rmdir_not_empty_message = "BucketNotEmpty",
            .directories_are_prefixes = true};
  }
};
ZORVEX_STANDIN_CONFORMANCE_TESTS(QingStorConformance);

}  // namespace
}  // namespace zorvex::backend::qingstor

// The s3 backend against a stand-in, for what s3rver cannot show: the region switch on 301, 503
// retries, single-request uploads refused, multipart uploads that fail (and aborts that are
// refused), hashes from metadata, storage classes, and the credential chain.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fstream>
#include <latch>
#include <mutex>
#include <thread>

#include "backend/s3/api/client.h"
#include "backend/s3/api/credentials.h"
#include "backend/s3/api/sharedconfig.h"
#include "backend/s3/api/uploader.h"
#include "backend/s3/s3.h"
#include "backend/s3/s3_internal.h"
#include "backend/s3/s3rver_test.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/logcapture.h"
#include "fs/fstest/standin/standin.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "lib/testutil/readers.h"
#include "lib/testutil/tempdir.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::s3 {
namespace {

// One-page listing holding the single empty object "f"; IsTruncated is false, so a lister stops
// after it. EntryNames renders it as "o f". The Name element says bkt whatever bucket was asked
// for, and tests reuse the body for bkt2 and bkt3 as well.
const char kListXML[] =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ListBucketResult><Name>bkt</Name><IsTruncated>false</IsTruncated>"
    "<Contents><Key>f</Key><LastModified>2020-01-02T03:04:05.000Z</LastModified><ETag>\"d41d8cd98f00b204e9800998ecf8427e\"</ETag>"
    "<Size>0</Size></Contents></ListBucketResult>";

// Builds the error body S3 sends with a failed request. Neither argument is escaped, so both must
// be free of XML markup characters. The code is what the backend's error text is later searched
// for, for example "PermanentRedirect" or "InvalidPart".
std::string ErrorXML(const std::string& code, const std::string& message) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code><Message>" + message +
         "</Message></Error>";
}

// Collects the log lines of a test.
class LogLines {
 public:
  // The hook captures this, so the object must outlive every logging call made while it is
  // installed. It replaces the current print function rather than chaining to it, which means
  // lines are collected here and not passed on.
  LogLines() {
    old_ = fs::SetLogPrint([this](fs::LogLevel, std::string_view text) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(text);
    });
  }
  // Puts back the function that was active at construction. With two collectors alive at once they
  // have to end in reverse order, or the older hook would be restored over a live one.
  ~LogLines() { fs::SetLogPrint(old_); }
  // Substring search within single lines, so text spanning two log calls is never found. The lock
  // is needed because requests and test threads may log while a test is asking.
  bool Has(std::string_view s) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_) {
      if (l.find(s) != std::string::npos) return true;
    }
    return false;
  }
  std::string All() const {
    std::lock_guard lock(mu_);
    std::string out;
    for (const auto& l : lines_) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  fs::LogPrintFunc old_;
};

// Fixture that runs the backend against a scripted HTTP server. Regional requests arrive under
// /REGION/bucket and those of a remote with neither region nor endpoint under /global/bucket, so
// the path of a route shows which endpoint the client chose. Tests register routes first, then
// build a remote with Make and compare the results and the per-route call counts.
class S3Standin : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::NoMetadataServices();
    Result<std::unique_ptr<standin::Standin>> s = standin::Standin::Start({.plain_http = true});
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with a null srv_.
    ASSERT_TRUE(s.ok()) << s.error().Message();
    srv_ = std::move(*s);
    // A remote given a region but no endpoint talks to URL/REGION.
    api::SetRegionalEndpoint(srv_->URL() + "/{region}");
    // Separate from the regional template: it takes effect only when a remote has no region and no
    // endpoint, and such a remote then counts as having an endpoint, which RegionSwitchRefused
    // depends on.
    internal::SetGlobalEndpoint(srv_->URL() + "/global");
  }
  // Both endpoints are process-wide settings rather than members of the remote. Left in place they
  // would point later tests at a server that has gone; an empty string restores the default.
  void TearDown() override {
    api::SetRegionalEndpoint("");
    internal::SetGlobalEndpoint("");
  }
  // Builds a remote through the real constructor. Dummy static keys are filled in only when
  // access_key_id is absent from the settings, not when it is present but empty, so a test can
  // still ask for the credential chain by passing an empty one.
  fs::NewFsResult Make(const std::string& root, std::map<std::string, std::string> settings) {
    if (!settings.contains("access_key_id")) {
      settings["access_key_id"] = "AKID";
      settings["secret_access_key"] = "SECRET";
    }
    return NewFs(Context::Background(), "standin", root, std::make_shared<configmap::Simple>(settings));
  }
  // Answers a ListObjects of the bucket under prefix (a region or "global").
  void ListRoute(const std::string& name, const std::string& prefix, int status, std::string body) {
    // Status and body are captured by value because the handler runs long after this helper has
    // returned.
    srv_->AddRoute(name, "GET", "/" + prefix + "/bkt").Handle([status, body](standin::Call& c) {
      c.reply.Text(status, body, "application/xml");
    });
  }
  // Answers the bucket location lookup. It shares method and path with the listing route and
  // differs only in the "location" query key. Under prefix us-east-1 with region eu-west-2, a
  // client of the old region learns that the bucket lives in the new one.
  void LocationRoute(const std::string& prefix, const std::string& region) {
    srv_->AddRoute("location-" + prefix, "GET", "/" + prefix + "/bkt").Query("location", "*").Handle(
        [region](standin::Call& c) {
          c.reply.Text(200, "<?xml version=\"1.0\"?><LocationConstraint>" + region + "</LocationConstraint>",
                       "application/xml");
        });
  }
  std::unique_ptr<standin::Standin> srv_;
  Context ctx_;
};

TEST_F(S3Standin, RegionSwitchOn301) {
  LocationRoute("us-east-1", "eu-west-2");
  ListRoute("list-old", "us-east-1", 301, ErrorXML("PermanentRedirect", "The bucket is in another region"));
  ListRoute("list-new", "eu-west-2", 200, kListXML);
  LogLines log;
  // One connection slot in all: the failing call holds it while it looks up the bucket's region,
  // which therefore must not wait for a slot of the same pacer.
  int checkers = 0, transfers = 0;
  {
    auto edit = fs::EditConfig();
    checkers = edit->Checkers;
    transfers = edit->Transfers;
    // One checker plus no transfers leaves a single slot. If the region lookup took a slot of its
    // own, the listing would hold the only one and wait for ever, so a regression here shows as a
    // hang and not as a failed expectation.
    edit->Checkers = 1;
    edit->Transfers = 0;
  }
  // The remote has to be built between the two edits, since the old limits are back before List
  // runs. The test therefore relies on the slot count being fixed at construction.
  fs::NewFsResult r = Make("bkt", {{"region", "us-east-1"}});
  {
    auto edit = fs::EditConfig();
    edit->Checkers = checkers;
    edit->Transfers = transfers;
  }
  ASSERT_FALSE(r.err) << r.err.Message();
  Result<fs::DirEntries> e = r.fs->List(ctx_, "");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(conformance::EntryNames(*e), std::vector<std::string>{"o f"});
  // The new region is named first and the old one second, in the order of the log format.
  EXPECT_TRUE(log.Has("Switched region to \"eu-west-2\" from \"us-east-1\"")) << log.All();
  // The first List costs one refused listing, one location lookup and one listing in eu-west-2.
  // The second List adds only another call to eu-west-2, giving 1, 1 and 2 in total.
  EXPECT_EQ(srv_->Count("list-old"), 1);
  EXPECT_EQ(srv_->Count("location-us-east-1"), 1);
  // Later calls go to the new region straight away.
  ASSERT_TRUE(r.fs->List(ctx_, "").ok());
  EXPECT_EQ(srv_->Count("list-old"), 1);
  EXPECT_EQ(srv_->Count("list-new"), 2);
}

TEST_F(S3Standin, TwoCallsMeetingA301) {
  // Both calls get their 301 before either switches: the first switches and retries, the second
  // finds the region already switched and returns its 301. The second's location lookup may go out
  // after the switch, through the new region's endpoint, so that endpoint answers it too.
  LocationRoute("us-east-1", "eu-west-2");
  LocationRoute("eu-west-2", "eu-west-2");
  // Holds each 301 back until the other call has arrived too, which forces the race instead of
  // hoping for it. The count allows exactly two calls on this route: with one the handler would
  // block for ever, and a third would go beyond what a latch permits.
  std::latch both(2);
  srv_->AddRoute("list-old", "GET", "/us-east-1/bkt").Handle([&](standin::Call& c) {
    both.arrive_and_wait();
    c.reply.Text(301, ErrorXML("PermanentRedirect", "elsewhere"), "application/xml");
  });
  ListRoute("list-new", "eu-west-2", 200, kListXML);
  LogLines log;
  fs::NewFsResult r = Make("bkt", {{"region", "us-east-1"}});
  ASSERT_FALSE(r.err);
  // Both start as errors, so a thread that never stored its result cannot be mistaken for a
  // successful listing.
  Result<fs::DirEntries> a = Error(errors::New("not run")), b = Error(errors::New("not run"));
  std::thread ta([&] { a = r.fs->List(ctx_, ""); });
  std::thread tb([&] { b = r.fs->List(ctx_, ""); });
  ta.join();
  tb.join();
  // Comparing the two flags for inequality holds only when exactly one call succeeded; both
  // succeeding or both failing breaks it.
  EXPECT_NE(a.ok(), b.ok()) << "one call switches, the other fails";
  const Error& failed = a.ok() ? b.error() : a.error();
  EXPECT_NE(failed.Message().find("PermanentRedirect"), std::string::npos) << failed.Message();
  EXPECT_TRUE(log.Has("Failed to update region for bucket: region is already \"eu-west-2\" - not updating"))
      << log.All();
  EXPECT_TRUE(log.Has("Switched region to \"eu-west-2\" from \"us-east-1\""));
  // Only the call that made the switch repeats its listing. The loser hands back its 301 although
  // a retry would now reach the right region, so the new region sees one listing and not two.
  EXPECT_EQ(srv_->Count("list-new"), 1);
}

// Covers the two reasons for keeping the region on a 301: an endpoint is set, or the bucket
// reports the region already in use. In both the caller must get the redirect error after a single
// request, since repeating it at the same address would only bring the same answer.
TEST_F(S3Standin, RegionSwitchRefused) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    const char* prefix;    // where the remote's requests go
    const char* location;  // what the bucket says
    const char* message;
  } cases[] = {
      // Neither region nor endpoint: the global endpoint is filled in, so no switch.
      {"global endpoint", {}, "global", "eu-west-2", "can't set region to \"eu-west-2\" as endpoint is set"},
      {"same region", {{"region", "us-west-1"}}, "us-west-1", "us-west-1", "region is already \"us-west-1\" - not updating"},
  };
  for (const auto& c : cases) {
    // Forgets the calls of the previous case, so the count at the end of the loop belongs to this
    // case alone.
    srv_->ClearLog();
    LocationRoute(std::string(c.prefix), c.location);
    ListRoute(std::string("list-") + c.prefix, c.prefix, 301, ErrorXML("PermanentRedirect", "elsewhere"));
    LogLines log;
    fs::NewFsResult r = Make("bkt", c.settings);
    ASSERT_FALSE(r.err) << c.name;
    Result<fs::DirEntries> e = r.fs->List(ctx_, "");
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_NE(e.error().Message().find("PermanentRedirect"), std::string::npos) << e.error().Message();
    EXPECT_TRUE(log.Has(std::string("Failed to update region for bucket: ") + c.message)) << c.name << "\n" << log.All();
    // The location lookup has its own route name, so this count covers listings only.
    EXPECT_EQ(srv_->Count(std::string("list-") + c.prefix), 1) << c.name << ": the 301 is not retried";
  }
}

// A remote above all buckets has no single bucket whose region it could adopt, so a 301 below it
// cannot be cured by switching. Listing the buckets still works; listing inside the redirected one
// has to fail loudly, both through List and through the recursive ListR.
TEST_F(S3Standin, BucketIn301AboveAllBucketsIsAnError) {
  srv_->AddRoute("buckets", "GET", "/us-east-1/").Handle([](standin::Call& c) {
    c.reply.Text(200,
                 "<?xml version=\"1.0\"?><ListAllMyBucketsResult><Buckets><Bucket><Name>bkt</Name>"
                 "<CreationDate>2020-01-02T03:04:05.000Z</CreationDate></Bucket></Buckets></ListAllMyBucketsResult>",
                 "application/xml");
  });
  ListRoute("list", "us-east-1", 301, ErrorXML("PermanentRedirect", "elsewhere"));
  LogLines log;
  fs::NewFsResult r = Make("", {{"region", "us-east-1"}});
  ASSERT_FALSE(r.err);
  Result<fs::DirEntries> top = r.fs->List(ctx_, "");
  ASSERT_TRUE(top.ok()) << top.error().Message();
  EXPECT_EQ(conformance::EntryNames(*top), std::vector<std::string>{"d bkt"});
  // Listing the bucket fails: an empty listing would let a sync delete the destination's copy.
  Result<fs::DirEntries> in = r.fs->List(ctx_, "bkt");
  EXPECT_FALSE(in.ok());
  // The callback returns an empty Error, meaning carry on, so an error from ListR can only come
  // from the listing itself. The recursion starts above the buckets and must pass on the failure
  // of a bucket it meets on the way.
  Error lr = dynamic_cast<fs::ListRer*>(r.fs.get())->ListR(ctx_, "", [](fs::DirEntries) { return Error(); });
  EXPECT_TRUE(lr);
  EXPECT_NE(lr.Message().find("PermanentRedirect"), std::string::npos) << lr.Message();
  EXPECT_TRUE(log.Has("Can't change region for bucket \"bkt\" with no bucket specified")) << log.All();
}

TEST_F(S3Standin, Retries503AndParseErrors) {
  ListRoute("list", "us-east-1", 200, kListXML);
  // Two faults are injected from the first call on. The third attempt gets the normal page, which
  // is why the route is counted three times below for a single List.
  srv_->AddFault("list", 1, standin::Fault::Status(503, ErrorXML("SlowDown", "Reduce your request rate")), 2);
  fs::NewFsResult r = Make("bkt", {{"region", "us-east-1"}});
  ASSERT_FALSE(r.err);
  Result<fs::DirEntries> e = r.fs->List(ctx_, "");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(srv_->Count("list"), 3);

  // A reply that is no XML: an error naming the decoding, no entries.
  srv_->AddRoute("list-bad", "GET", "/us-east-1/bad").Handle([](standin::Call& c) {
    // The status is 200 but the elements are never closed. The decoding failure must surface as an
    // error, because treating the reply as an empty page would make a full bucket look empty.
    c.reply.Text(200, "<ListBucketResult><Contents>", "application/xml");
  });
  fs::NewFsResult bad = Make("bad", {{"region", "us-east-1"}});
  Result<fs::DirEntries> be = bad.fs->List(ctx_, "");
  ASSERT_FALSE(be.ok());
  EXPECT_NE(be.error().Message().find("ListObjects: SerializationError: failed to decode REST XML response"),
            std::string::npos)
      << be.error().Message();

  // A truncated page with neither NextMarker nor objects.
  srv_->AddRoute("list-trunc", "GET", "/us-east-1/trunc").Handle([](standin::Call& c) {
    c.reply.Text(200, "<ListBucketResult><IsTruncated>true</IsTruncated></ListBucketResult>", "application/xml");
  });
  fs::NewFsResult trunc = Make("trunc", {{"region", "us-east-1"}});
  Result<fs::DirEntries> te = trunc.fs->List(ctx_, "");
  ASSERT_FALSE(te.ok());
  // A truncated page promises more, yet this one gives neither a marker nor a last key to continue
  // from. Asking again without a marker would fetch the same page for ever, so the listing stops
  // with an error.
  EXPECT_EQ(te.error().Message(),
            "s3 protocol error: received listing with IsTruncated set, no NextMarker and no Contents");
}

// S3 may leave out NextMarker on a truncated page, and the last key then serves as the marker.
// Page one ends with "a", so the second request carries marker=a and receives "b" and the prefix
// "sub dir/". The last page has no IsTruncated element at all, which counts as false.
TEST_F(S3Standin, TruncatedPageWithoutMarkerGoesOnFromItsLastKey) {
  srv_->AddRoute("list", "GET", "/us-east-1/bkt").Handle([](standin::Call& c) {
    if (c.Query("marker").empty()) {
      c.reply.Text(200, "<ListBucketResult><IsTruncated>true</IsTruncated><Contents><Key>a</Key><Size>1</Size>"
                        "</Contents></ListBucketResult>", "application/xml");
    } else {
      EXPECT_EQ(c.Query("marker"), "a");
      c.reply.Text(200, "<ListBucketResult><Contents><Key>b</Key><Size>1</Size></Contents>"
                        "<CommonPrefixes><Prefix>sub dir/</Prefix></CommonPrefixes></ListBucketResult>",
                   "application/xml");
    }
  });
  fs::NewFsResult r = Make("bkt", {{"region", "us-east-1"}});
  Result<fs::DirEntries> e = r.fs->List(ctx_, "");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  // Entries of both pages are merged, and the common prefix becomes a directory without its
  // trailing slash. The leading "d" and "o" tell directories from objects.
  EXPECT_EQ(conformance::EntryNames(*e), (std::vector<std::string>{"d sub dir", "o a", "o b"}));
}

// A refused single-request upload is not repeated inside the backend. The error carries the
// verdict instead: 503 is marked as worth a retry by the caller, 403 is not. Each status has its
// own key and route, so the counts do not mix.
TEST_F(S3Standin, SinglePutRefused) {
  // makeBucket's CreateBucket answers nothing useful; the PUT itself is refused.
  srv_->AddRoute("create", "PUT", "/us-east-1/bkt").Handle([](standin::Call& c) { c.reply.Text(200, ""); });
  struct Case {
    int status;
    bool retryable;
  } cases[] = {{503, true}, {403, false}};
  for (const auto& c : cases) {
    const std::string route = "put" + std::to_string(c.status);
    const std::string key = "k" + std::to_string(c.status);
    srv_->AddRoute(route, "PUT", "/us-east-1/bkt/" + key).Handle([&](standin::Call& call) {
      EXPECT_FALSE(call.Query("X-Amz-Signature").empty()) << "a presigned PUT";
      // Base64 of the same 16 bytes the source hash below gives in hex: 5e b6 3b becomes "XrY7",
      // and so on. The header lets the service reject a body damaged on the way.
      EXPECT_EQ(call.Header("Content-Md5"), "XrY7u+Ae7tCTyyK7j1rNww==");
      call.reply.Text(c.status, "refused here");
    });
    fs::NewFsResult r = Make("bkt", {{"region", "us-east-1"}});
    io::StringReader in("hello world");
    // The declared size of 11 matches "hello world", and the source offers its MD5, so the backend
    // has a hash to send before reading any data.
    auto src = object::NewStaticObjectInfo(key, Time::Unix(1), 11, true,
                                           object::HashMap{{hash::MD5, "5eb63bbbe01eeed093cb22bb8f5acdc3"}}, nullptr);
    Result<fs::ObjectPtr> o = r.fs->Put(ctx_, in, src, {});
    ASSERT_FALSE(o.ok());
    EXPECT_NE(o.error().Message().find(gofmt::Sprintf("s3 upload: %d %s: refused here", c.status,
                                                      httpclient::StatusText(c.status))),
              std::string::npos)
        << o.error().Message();
    // Marked retryable does not mean retried here: the next line shows that the PUT went out once
    // even for 503.
    EXPECT_EQ(fserrors::IsRetryError(o.error()), c.retryable) << c.status;
    EXPECT_EQ(srv_->Count(route), 1) << "a single PUT is tried once";
  }
}

// One refused part must end the whole upload: the error names the upload id and the service's
// code, the upload is aborted, and it is never completed. The second round also refuses the abort,
// in which case the message has to say so, because the stored parts then remain under that id.
TEST_F(S3Standin, MultipartFailureIsAborted) {
  srv_->AddRoute("create", "PUT", "/us-east-1/bkt").Handle([](standin::Call& c) { c.reply.Text(200, ""); });
  srv_->AddRoute("initiate", "POST", "/us-east-1/bkt/big").Query("uploads", "*").Handle([](standin::Call& c) {
    c.reply.Text(200, "<InitiateMultipartUploadResult><UploadId>UP1</UploadId></InitiateMultipartUploadResult>",
                 "application/xml");
  });
  srv_->AddRoute("part", "PUT", "/us-east-1/bkt/big").Query("uploadId", "UP1").Handle([](standin::Call& c) {
    // Only part 2 fails, so part 1 is accepted and there is something on the server to abort. A
    // 400 is not among the errors that are retried.
    if (c.Query("partNumber") == "2") {
      c.reply.Text(400, ErrorXML("InvalidPart", "part refused"), "application/xml");
      return;
    }
    c.reply.header.Set("ETag", "\"e" + c.Query("partNumber") + "\"");
  });
  // No handler is needed: the route exists so that a completion, if one were wrongly sent, would
  // be counted.
  srv_->AddRoute("complete", "POST", "/us-east-1/bkt/big").Query("uploadId", "UP1");
  bool abort_refused = false;
  // Captures abort_refused by reference, so the loop below changes the answer without registering
  // the route again.
  srv_->AddRoute("abort", "DELETE", "/us-east-1/bkt/big").Query("uploadId", "UP1").Handle([&](standin::Call& c) {
    if (abort_refused) c.reply.Text(405, ErrorXML("MethodNotAllowed", "no abort here"), "application/xml");
    else c.reply.status = 204;
  });
  for (bool refused : {false, true}) {
    abort_refused = refused;
    // A cutoff of 0 sends every size through the multipart path. The 12 MiB of data then split
    // into parts of 5, 5 and 2 MiB, of which two travel at once.
    fs::NewFsResult r = Make("bkt", {{"region", "us-east-1"}, {"upload_cutoff", "0"}, {"upload_concurrency", "2"}});
    const std::string data(12 << 20, 'm');  // three parts of 5 MiB at most
    io::StringReader in(data);
    auto src = object::NewStaticObjectInfo("big", Time::Unix(1), static_cast<int64_t>(data.size()), true, std::nullopt,
                                           nullptr);
    Result<fs::ObjectPtr> o = r.fs->Put(ctx_, in, src, {});
    ASSERT_FALSE(o.ok());
    const std::string msg = o.error().Message();
    EXPECT_NE(msg.find("multipart upload failed (upload id UP1)"), std::string::npos) << msg;
    EXPECT_NE(msg.find("InvalidPart"), std::string::npos) << msg;
    // Compares presence of the phrase with the flag, so it checks both directions: the phrase must
    // appear when the abort was refused and must be missing when it worked.
    EXPECT_EQ(msg.find("could not be aborted") != std::string::npos, refused) << msg;
    EXPECT_EQ(srv_->Count("complete"), 0) << "an incomplete upload is never completed";
  }
  // One abort for each round. The refused one is not tried again.
  EXPECT_EQ(srv_->Count("abort"), 2);
}

// A source that fails after good bytes (an error, not an end).
TEST_F(S3Standin, FailedSourceKeepsTheOldObject) {
  // A service that stores an object only from a whole request, as a real one does. Whatever point
  // the source fails at, no request may reach it whole (no single PUT, no completion), a
  // multipart upload begun is aborted, and the old object, which here has the very time the
  // failed source has (a file rewritten within its time's precision), is never deleted.
  srv_->AddRoute("create", "PUT", "/us-east-1/bkt").Handle([](standin::Call& c) { c.reply.Text(200, ""); });
  srv_->AddRoute("initiate", "POST", "/us-east-1/bkt/keep.bin").Query("uploads", "*").Handle([](standin::Call& c) {
    c.reply.Text(200, "<InitiateMultipartUploadResult><UploadId>UP1</UploadId></InitiateMultipartUploadResult>",
                 "application/xml");
  });
  srv_->AddRoute("part", "PUT", "/us-east-1/bkt/keep.bin").Query("uploadId", "UP1").Handle([](standin::Call& c) {
    c.reply.header.Set("ETag", "\"p" + c.Query("partNumber") + "\"");
  });
  srv_->AddRoute("complete", "POST", "/us-east-1/bkt/keep.bin").Query("uploadId", "UP1");
  srv_->AddRoute("abort", "DELETE", "/us-east-1/bkt/keep.bin").Query("uploadId", "UP1").Handle([](standin::Call& c) {
    c.reply.status = 204;
  });
  srv_->AddRoute("put", "PUT", "/us-east-1/bkt/keep.bin");
  srv_->AddRoute("delete", "DELETE", "/us-east-1/bkt/keep.bin");
  // Read by the HEAD handler through a reference and set anew for each case, so the same route can
  // present old objects of different sizes.
  std::string old_size;
  srv_->AddRoute("head", "HEAD", "/us-east-1/bkt/keep.bin").Handle([&](standin::Call& c) {
    c.reply.header.Set("Content-Length", old_size);
    c.reply.header.Set("ETag", "\"0123456789abcdef0123456789abcdef\"");
    c.reply.header.Set("Last-Modified", "Thu, 02 Jan 2020 03:04:05 GMT");
    c.reply.header.Set("X-Amz-Meta-Mtime", "1500000000");
  });
  // Equal to the Mtime the HEAD handler reports. With identical times nothing can tell the old
  // object from the failed new one by its time, so a clean-up that relied on that would delete the
  // wrong object.
  const Time t = Time::Unix(1500000000);
  // size is what the source declares, good the number of bytes it delivers before failing, and
  // initiated whether a multipart upload should have been started by then. In the third case 100
  // bytes are read while the old object holds 50, so the old object is smaller than the data
  // already consumed.
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    int64_t size;
    size_t good;
    bool initiated;
    const char* old_size;
  } cases[] = {
      {"single PUT, fails at once", {}, 1000, 0, false, "2000"},
      {"single PUT, fails midway", {}, 1 << 20, 300 << 10, false, "2000"},
      {"single PUT, old object smaller than what was read", {}, 1000, 100, false, "50"},
      {"multipart, fails in the first part", {{"upload_cutoff", "0"}}, 12 << 20, 100, false, "2000"},
      {"multipart, fails after a part", {{"upload_cutoff", "0"}}, 12 << 20, (5 << 20) + 100, true, "2000"},
  };
  // Running total, as the server's log is not cleared between cases. It goes up only for the last
  // case: there 5 MiB fill a whole part before the failure, while 100 bytes do not fill one and
  // the upload is never initiated.
  int aborts = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    old_size = c.old_size;
    std::map<std::string, std::string> settings = c.settings;
    settings["region"] = "us-east-1";
    fs::NewFsResult r = Make("bkt", settings);
    ASSERT_FALSE(r.err);
    Result<fs::ObjectPtr> o = r.fs->NewObject(ctx_, "keep.bin");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    testutil::FailingReader in(c.good, errors::New("source broke"));
    Error err = (*o)->Update(ctx_, in, object::NewStaticObjectInfo("keep.bin", t, c.size, true, std::nullopt, nullptr), {});
    ASSERT_TRUE(err);
    EXPECT_NE(err.Message().find("source broke"), std::string::npos) << err.Message();
    // The zero counts also accumulate over the cases, so each check covers the earlier cases
    // again.
    EXPECT_EQ(srv_->Count("put"), 0) << "a failed body arrived as a whole request";
    EXPECT_EQ(srv_->Count("complete"), 0);
    EXPECT_EQ(srv_->Count("delete"), 0) << "the old object was deleted";
    if (c.initiated) ++aborts;
    EXPECT_EQ(srv_->Count("abort"), aborts);
  }
  // What arrived of the single PUT that failed midway: its headers declaring the whole size, then a
  // connection closed before the body's end, which the service refused to read as a request.
  EXPECT_TRUE(testutil::WaitFor([&] {
    for (const standin::LogEntry& e : srv_->Log()) {
      if (e.method == "PUT" && e.path == "/us-east-1/bkt/keep.bin" && e.route.empty() &&
          e.headers.contains("Content-Length") && e.headers.at("Content-Length") == "1048576" && e.status == 400)
        return true;
    }
    return false;
  }));
}

TEST_F(S3Standin, MultipartPartsAndMetadata) {
  // Parts go up at most upload_concurrency at once from as many buffers; the completion lists
  // them in order; "Md5chksum" is stored unless disable_checksum is set.
  std::mutex mu;
  std::map<std::string, std::string> initiated;  // Md5chksum header per upload
  std::map<std::string, std::map<int, int64_t>> sizes;
  std::map<std::string, std::string> completions;
  int next_id = 0;
  srv_->AddRoute("create", "PUT", "/us-east-1/bkt").Handle([](standin::Call& c) { c.reply.Text(200, ""); });
  srv_->AddRoute("initiate", "POST", "/us-east-1/bkt/{key}").Query("uploads", "*").Handle([&](standin::Call& c) {
    std::lock_guard lock(mu);
    // Upload ids follow the order of the Put calls: U1 is the run with checksums and U2 the one
    // without. The later assertions depend on that order.
    std::string id = "U" + std::to_string(++next_id);
    initiated[id] = c.Header("X-Amz-Meta-Md5chksum");
    c.reply.Text(200, "<InitiateMultipartUploadResult><UploadId>" + id + "</UploadId></InitiateMultipartUploadResult>",
                 "application/xml");
  });
  srv_->AddRoute("part", "PUT", "/us-east-1/bkt/{key}").Query("uploadId", "*").Handle([&](standin::Call& c) {
    std::lock_guard lock(mu);
    sizes[c.Query("uploadId")][std::stoi(c.Query("partNumber"))] = static_cast<int64_t>(c.body.size());
    c.reply.header.Set("ETag", "\"p" + c.Query("partNumber") + "\"");
  });
  srv_->AddRoute("complete", "POST", "/us-east-1/bkt/{key}").Query("uploadId", "*").Handle([&](standin::Call& c) {
    std::lock_guard lock(mu);
    completions[c.Query("uploadId")] = c.body;
    c.reply.Text(200, "<CompleteMultipartUploadResult><ETag>\"x-4\"</ETag></CompleteMultipartUploadResult>",
                 "application/xml");
  });
  srv_->AddRoute("head", "HEAD", "/us-east-1/bkt/{key}").Handle([](standin::Call& c) {
    c.reply.header.Set("ETag", "\"x-4\"");
    c.reply.header.Set("Content-Length", "0");
  });
  // The 7 extra bytes make the last part shorter than the rest, the one place where a multipart
  // upload may have a part below the minimum size.
  const std::string data((15 << 20) + 7, 'q');  // 5 MiB parts: three full and one of 7 bytes
  for (bool disable : {false, true}) {
    fs::NewFsResult r = Make("bkt", {{"region", "us-east-1"}, {"upload_cutoff", "0"}, {"upload_concurrency", "2"},
                                     {"disable_checksum", disable ? "true" : "false"}});
    ASSERT_FALSE(r.err);
    io::StringReader in(data);
    // The hash is not that of the 'q' data. It shows that the backend stores the hash the source
    // reports, converted to base64, and does not compute one from the content.
    auto src = object::NewStaticObjectInfo("big", Time::Unix(1), static_cast<int64_t>(data.size()), true,
                                           object::HashMap{{hash::MD5, "5eb63bbbe01eeed093cb22bb8f5acdc3"}}, nullptr);
    ASSERT_TRUE(r.fs->Put(ctx_, in, src, {}).ok());
  }
  // Has to come before the direct upload further down, which goes through the same initiate route
  // and would add a third id.
  ASSERT_EQ(initiated.size(), 2u);
  EXPECT_EQ(initiated["U1"], "XrY7u+Ae7tCTyyK7j1rNww==");
  EXPECT_EQ(initiated["U2"], "") << "disable_checksum stores no Md5chksum";
  // Adds up to 3 * 5242880 + 7 bytes, the length of the data. Part numbers start at 1, and the map
  // sorts them whatever order they arrived in.
  EXPECT_EQ(sizes["U1"], (std::map<int, int64_t>{{1, 5 << 20}, {2, 5 << 20}, {3, 5 << 20}, {4, 7}}));
  // The quotes belong to the ETag and must be sent back with it, escaped as &quot; inside the XML.
  // The parts have to be in ascending order although uploads may finish in another one.
  EXPECT_NE(completions["U1"].find("<Part><ETag>&quot;p1&quot;</ETag><PartNumber>1</PartNumber></Part>"
                                   "<Part><ETag>&quot;p2&quot;</ETag><PartNumber>2</PartNumber></Part>"),
            std::string::npos)
      << completions["U1"];

  // The uploader itself: never more part buffers than parts in flight.
  Result<std::shared_ptr<api::Client>> c = api::Client::New(
      {.Endpoint = srv_->URL() + "/us-east-1", .HTTP = fshttp::NewClient(*fs::GetConfig()),
       .Credentials = std::make_shared<api::StaticProvider>(api::Credentials{"K", "S"})});
  ASSERT_TRUE(c.ok());
  io::StringReader in(data);
  api::UploadStats stats;
  // Calls the uploader without the backend to read its statistics. An empty Error means success,
  // hence the ASSERT_FALSE. At most two buffers may be held for four parts, so memory use follows
  // the concurrency and not the object's size.
  ASSERT_FALSE(api::Upload(ctx_, **c, {.Bucket = "bkt", .Key = "direct", .Body = &in, .PartSize = 5 << 20,
                                       .Concurrency = 2}, &stats));
  EXPECT_EQ(stats.Parts, 4);
  EXPECT_LE(stats.MaxBuffersHeld, 2);
}

TEST_F(S3Standin, HashFromMetadataAndTier) {
  struct Obj {
    std::string etag;
    std::string md5chksum;  // empty: none
  };
  // Four ways to an MD5. A plain 32-digit ETag is the hash itself, given here in upper case to
  // check that it is lowered. An ETag with a "-2" suffix is no MD5, so the stored Md5chksum is
  // decoded instead. With no such metadata the hash is empty without an error, and metadata that
  // is not base64 is an error.
  std::map<std::string, Obj> objs = {
      {"single", {"\"D41D8CD98F00B204E9800998ECF8427E\"", ""}},
      {"multi", {"\"0123456789abcdef0123456789abcdef-2\"", "XrY7u+Ae7tCTyyK7j1rNww=="}},
      {"multi-no-md5", {"\"0123456789abcdef0123456789abcdef-2\"", ""}},
      {"multi-bad", {"\"x-2\"", "not*base64"}},
  };
  srv_->AddRoute("head", "HEAD", "/us-east-1/bkt/{key}").Handle([&](standin::Call& c) {
    const Obj& o = objs.at(c.Var("key"));
    c.reply.header.Set("ETag", o.etag);
    c.reply.header.Set("Last-Modified", "Thu, 02 Jan 2020 03:04:05 GMT");
    if (!o.md5chksum.empty()) c.reply.header.Set("X-Amz-Meta-Md5chksum", o.md5chksum);
    c.reply.header.Set("X-Amz-Meta-Mtime", "1500000000.5");
  });
  // Records the headers of each copy request, with an absent header recorded as "". No lock is
  // needed, as the test makes its copies one after the other.
  std::vector<std::map<std::string, std::string>> copies;
  srv_->AddRoute("copy", "PUT", "/us-east-1/bkt/{key}").Header("X-Amz-Copy-Source", "*").Handle([&](standin::Call& c) {
    copies.push_back({{"source", c.Header("X-Amz-Copy-Source")},
                      {"directive", c.Header("X-Amz-Metadata-Directive")},
                      {"class", c.Header("X-Amz-Storage-Class")},
                      {"acl", c.Header("X-Amz-Acl")},
                      {"sse", c.Header("X-Amz-Server-Side-Encryption")},
                      {"mtime", c.Header("X-Amz-Meta-Mtime")}});
    c.reply.Text(200, "<CopyObjectResult><ETag>\"x\"</ETag></CopyObjectResult>", "application/xml");
  });
  fs::NewFsResult r = Make("bkt", {{"region", "us-east-1"}, {"acl", "public-read"}, {"server_side_encryption", "AES256"}});
  ASSERT_FALSE(r.err);
  // Separates "no hash known", the empty string, from "hash unreadable", the null pointer. A
  // caller may skip the comparison for the first but must not miss the second.
  struct Want {
    const char* key;
    const char* hash;  // nullptr: an error
  } want[] = {{"single", "d41d8cd98f00b204e9800998ecf8427e"},
              {"multi", "5eb63bbbe01eeed093cb22bb8f5acdc3"},
              {"multi-no-md5", ""},
              {"multi-bad", nullptr}};
  for (const auto& w : want) {
    Result<fs::ObjectPtr> o = r.fs->NewObject(ctx_, w.key);
    ASSERT_TRUE(o.ok()) << w.key;
    Result<std::string> h = (*o)->Hash(ctx_, hash::MD5);
    if (w.hash) {
      ASSERT_TRUE(h.ok()) << w.key << ": " << h.error().Message();
      EXPECT_EQ(*h, w.hash) << w.key;
    } else {
      EXPECT_FALSE(h.ok()) << w.key;
    }
    // The fraction in "1500000000.5" must survive as 500000000 nanoseconds.
    EXPECT_TRUE((*o)->ModTime(ctx_).Equal(Time::Unix(1500000000, 500000000))) << w.key;
  }
  // One HEAD from each NewObject and none from Hash or ModTime, which use the metadata already
  // read. The count is taken before "single" is fetched again below.
  EXPECT_EQ(srv_->Count("head"), 4) << "metadata read once per object";

  Result<fs::ObjectPtr> o = r.fs->NewObject(ctx_, "single");
  ASSERT_TRUE(o.ok());
  // The tier is passed in lower case, yet both the request and GetTier show it in upper case. An
  // empty Error is success here too.
  ASSERT_FALSE(dynamic_cast<fs::SetTierer*>(o->get())->SetTier("standard_ia"));
  EXPECT_EQ(dynamic_cast<fs::GetTierer*>(o->get())->GetTier(), "STANDARD_IA");
  ASSERT_FALSE((*o)->SetModTime(ctx_, Time::Unix(1600000000)));
  ASSERT_EQ(copies.size(), 2u);
  // Changing the tier copies the object onto itself with directive COPY, under which S3 keeps the
  // stored metadata, so no Mtime is sent. ACL and encryption are sent again because a copy does
  // not inherit the source's ACL and the new object is encrypted by what its own request asks for.
  EXPECT_EQ(copies[0], (std::map<std::string, std::string>{{"source", "bkt/single"}, {"directive", "COPY"},
                                                            {"class", "STANDARD_IA"}, {"acl", "public-read"},
                                                            {"sse", "AES256"}, {"mtime", ""}}));
  // A new modification time lives in the metadata, so the directive must be REPLACE and the Mtime
  // goes along; with COPY the service would ignore it.
  EXPECT_EQ(copies[1], (std::map<std::string, std::string>{{"source", "bkt/single"}, {"directive", "REPLACE"},
                                                            {"class", ""}, {"acl", "public-read"},
                                                            {"sse", "AES256"}, {"mtime", "1600000000"}}));
}

TEST_F(S3Standin, ArchivedAndHugeObjects) {
  struct Obj {
    const char* length;
    const char* storage_class;
    const char* mtime;
  };
  // The first two are in archive classes and cannot be read or copied without a restore. The third
  // has an empty class, for which no header is sent, and an Mtime in exponent form that the
  // backend does not accept.
  const std::map<std::string, Obj> objs = {
      {"cold", {"10", "GLACIER", "1500000000"}},
      {"deep", {"10", "DEEP_ARCHIVE", "1500000000"}},
      {"badtime", {"10", "", "15e8"}},
  };
  srv_->AddRoute("head", "HEAD", "/us-east-1/bkt/{key}").Handle([&](standin::Call& c) {
    const Obj& o = objs.at(c.Var("key"));
    c.reply.header.Set("Content-Length", o.length);
    c.reply.header.Set("Last-Modified", "Thu, 02 Jan 2020 03:04:05 GMT");
    if (*o.storage_class) c.reply.header.Set("X-Amz-Storage-Class", o.storage_class);
    c.reply.header.Set("X-Amz-Meta-Mtime", o.mtime);
  });
  srv_->AddRoute("get", "GET", "/us-east-1/bkt/{key}").Handle([](standin::Call& c) {
    c.reply.Text(403, ErrorXML("InvalidObjectState", "The operation is not valid for the object's storage class"),
                 "application/xml");
  });
  // Has no handler: it only counts, to prove that setting the time of an archived object is
  // refused before any request goes out.
  srv_->AddRoute("copy", "PUT", "/us-east-1/bkt/{key}");
  LogLines log;
  fs::NewFsResult r = Make("bkt", {{"region", "us-east-1"}});
  ASSERT_FALSE(r.err);

  for (const char* key : {"cold", "deep"}) {
    Result<fs::ObjectPtr> o = r.fs->NewObject(ctx_, key);
    ASSERT_TRUE(o.ok());
    // Reported as "cannot set the time" and not as a plain failure, which lets a caller handle it
    // as a limit of the object.
    EXPECT_EQ((*o)->SetModTime(ctx_, Time::Unix(1600000000)), fs::ErrorCantSetModTime()) << key;
    Result<fs::ReadCloserPtr> rd = (*o)->Open(ctx_, {});
    ASSERT_FALSE(rd.ok());
    // The service's InvalidObjectState is turned into a hint on what to do. The text says GLACIER
    // for a DEEP_ARCHIVE object as well.
    EXPECT_EQ(rd.error().Message(), gofmt::Sprintf("Object in GLACIER, restore first: bucket=%q, key=%q", "bkt", key));
  }
  EXPECT_EQ(srv_->Count("copy"), 0);

  // An Mtime that does not parse: the service's time, with a NOTICE.
  Result<fs::ObjectPtr> bad = r.fs->NewObject(ctx_, "badtime");
  ASSERT_TRUE(bad.ok());
  // 1577934245 is the Last-Modified header, 2 January 2020 03:04:05 UTC, in Unix seconds. A bad
  // Mtime therefore costs precision but does not make the object unusable.
  EXPECT_TRUE((*bad)->ModTime(ctx_).Equal(Time::Unix(1577934245)));
  EXPECT_TRUE(log.Has("Failed to read mtime from object")) << log.All();
}

// ---- The credential chain ----

class EnvGuard {
 public:
  // Saves the old value only on the first touch of a name. Setting HOME twice thus still restores
  // the value from before the guard, not the one in between.
  void Set(const char* name, const std::string& value) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::setenv(name, value.c_str(), 1);
  }
  void Unset(const char* name) {
    if (!saved_.contains(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    ::unsetenv(name);
  }
  // A variable that did not exist is removed again instead of being set to "", since code may
  // treat an empty variable differently from a missing one.
  ~EnvGuard() {
    for (const auto& [k, v] : saved_) {
      if (v) ::setenv(k.c_str(), v->c_str(), 1);
      else ::unsetenv(k.c_str());
    }
  }

 private:
  // nullopt records that the variable was not set when the guard first touched it.
  std::map<std::string, std::optional<std::string>> saved_;
};

// Walks the chain by leaving out one source after another: static settings, environment, shared
// credentials file, container endpoint, instance metadata. Each source holds a distinct access
// key, so the key in the signature shows which one supplied the credentials.
TEST_F(S3Standin, CredentialChain) {
  testutil::TempDir home("s3-home");
  const std::string tmp = home.path();
  std::filesystem::create_directories(tmp + "/.aws");
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // anything reads it.
  std::ofstream(tmp + "/.aws/credentials") << "[default]\naws_access_key_id = FILEKEY\naws_secret_access_key = FILESECRET\n"
                                              "[other]\naws_access_key_id = OTHERKEY\naws_secret_access_key = S\n";
  srv_->AddRoute("container", "GET", "/creds").Handle([](standin::Call& c) {
    EXPECT_EQ(c.Header("Authorization"), "container-token");
    c.reply.Text(200, R"({"AccessKeyId":"CONTKEY","SecretAccessKey":"CONTSECRET","Token":"CONTTOKEN",)"
                      R"("Expiration":"2999-01-01T00:00:00Z"})", "application/json");
  });
  // Instance metadata takes three steps: a PUT for a token, a GET for the role name with that
  // token in a header, and a GET for the keys of that role. The handlers answer "T" and "role1",
  // which the following requests must carry on.
  srv_->AddRoute("imds-token", "PUT", "/imds/latest/api/token").Handle([](standin::Call& c) { c.reply.Text(200, "T"); });
  srv_->AddRoute("imds-role", "GET", "/imds/latest/meta-data/iam/security-credentials/").Handle([](standin::Call& c) {
    EXPECT_EQ(c.Header("X-Aws-Ec2-Metadata-Token"), "T");
    c.reply.Text(200, "role1");
  });
  srv_->AddRoute("imds-creds", "GET", "/imds/latest/meta-data/iam/security-credentials/role1").Handle([](standin::Call& c) {
    c.reply.Text(200, R"({"Code":"Success","AccessKeyId":"IMDSKEY","SecretAccessKey":"IMDSSECRET","Token":"IMDSTOKEN",)"
                      R"("Expiration":"2999-01-01T00:00:00Z"})", "application/json");
  });
  std::string last_auth, last_token;
  ListRoute("list", "us-east-1", 200, kListXML);
  srv_->AddRoute("list-auth", "GET", "/us-east-1/bkt2").Handle([&](standin::Call& c) {
    last_auth = c.req->header().Get("Authorization");
    last_token = c.req->header().Get("X-Amz-Security-Token");
    c.reply.Text(200, kListXML, "application/xml");
  });

  struct Case {
    const char* name;
    std::function<void(EnvGuard&)> env;
    std::map<std::string, std::string> settings;
    const char* key;    // the access key the request is signed with
    const char* token;  // its session token
  } cases[] = {
      {"static keys win", [&](EnvGuard& e) { e.Set("AWS_ACCESS_KEY_ID", "ENVKEY"); e.Set("AWS_SECRET_ACCESS_KEY", "ES"); },
       {{"access_key_id", "STATIC"}, {"secret_access_key", "SS"}, {"session_token", "ST"}}, "STATIC", "ST"},
      {"environment", [&](EnvGuard& e) { e.Set("AWS_ACCESS_KEY", "ENVKEY"); e.Set("AWS_SECRET_KEY", "ES"); },
       {{"env_auth", "true"}, {"access_key_id", ""}}, "ENVKEY", ""},
      {"shared file", [&](EnvGuard&) {}, {{"env_auth", "true"}, {"access_key_id", ""}}, "FILEKEY", ""},
      {"shared file profile", [&](EnvGuard& e) { e.Set("AWS_PROFILE", "other"); },
       {{"env_auth", "true"}, {"access_key_id", ""}}, "OTHERKEY", ""},
      {"container", [&](EnvGuard& e) {
         // Makes the shared credentials file unfindable; otherwise FILEKEY would win before the
         // container is asked.
         e.Set("HOME", "/nonexistent");
         e.Set("AWS_CONTAINER_CREDENTIALS_FULL_URI", srv_->URL() + "/creds");
         e.Set("AWS_CONTAINER_AUTHORIZATION_TOKEN", "container-token");
       },
       {{"env_auth", "true"}, {"access_key_id", ""}}, "CONTKEY", "CONTTOKEN"},
      {"instance metadata", [&](EnvGuard& e) {
         e.Set("HOME", "/nonexistent");
         api::SetInstanceMetadataEndpoint(srv_->URL() + "/imds");
       },
       {{"env_auth", "true"}, {"access_key_id", ""}}, "IMDSKEY", "IMDSTOKEN"},
  };
  LogLines log;
  for (const auto& c : cases) {
    // Lives for one pass of the loop, so every case starts from the environment the test began
    // with.
    EnvGuard env;
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
                          "AWS_SESSION_TOKEN", "AWS_SHARED_CREDENTIALS_FILE", "AWS_PROFILE",
                          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
      env.Unset(v);
    }
    env.Set("HOME", tmp);
    // Comes before the case's own set-up, so that the instance metadata case can put its endpoint
    // over this setting and the next case would not inherit it.
    testing::NoMetadataServices();
    c.env(env);
    std::map<std::string, std::string> settings = c.settings;
    settings["region"] = "us-east-1";
    if (!settings.contains("secret_access_key")) settings["secret_access_key"] = "";
    fs::NewFsResult r = NewFs(ctx_, "creds", "bkt2", std::make_shared<configmap::Simple>(settings));
    ASSERT_FALSE(r.err) << c.name << ": " << r.err.Message();
    Result<fs::DirEntries> e = r.fs->List(ctx_, "");
    ASSERT_TRUE(e.ok()) << c.name << ": " << e.error().Message();
    // A version 4 signature carries "Credential=KEY/date/region/...". Including the slash makes
    // the whole key match and not merely its beginning.
    EXPECT_NE(last_auth.find(std::string("Credential=") + c.key + "/"), std::string::npos) << c.name << ": " << last_auth;
    EXPECT_EQ(last_token, c.token) << c.name;
  }
  testing::NoMetadataServices();
  for (const char* secret : {"SS", "FILESECRET", "CONTSECRET", "IMDSSECRET", "CONTTOKEN", "IMDSTOKEN"}) {
    EXPECT_FALSE(log.Has(secret)) << secret;
  }
}

// env_auth without keys follows the AWS tools' own rules: profiles of the shared config and
// credentials files, roles assumed through STS (with a source profile's keys, or a web identity
// token), credential programs, and the profile's region; SSO profiles are refused. Neither the keys
// nor the tokens reach the log, dumps included.
class SharedConfig : public S3Standin {
 protected:
  // Prepares a home with config, credentials, a token file and a credential program, then scripts
  // an STS endpoint and one listing route per region. The handlers write down who called with
  // which key, and the tests compare these records. The caller's own AWS variables are cleared
  // first, as any of them could override the files.
  void SetUp() override {
    S3Standin::SetUp();
    tmp_.emplace("s3-shared");
    dir_ = tmp_->path();
    for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
                          "AWS_SESSION_TOKEN", "AWS_PROFILE", "AWS_DEFAULT_PROFILE", "AWS_REGION", "AWS_DEFAULT_REGION",
                          "AWS_WEB_IDENTITY_TOKEN_FILE", "AWS_ROLE_ARN", "AWS_ROLE_SESSION_NAME",
                          "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
      env_.Unset(v);
    }
    // Keeps the real home before it is replaced, because AssumedRoleOnS3rver needs it to find the
    // installed server.
    const char* home = std::getenv("HOME");
    home_ = home ? home : "/root";
    env_.Set("HOME", dir_);
    env_.Set("AWS_CONFIG_FILE", dir_ + "/config");
    env_.Set("AWS_SHARED_CREDENTIALS_FILE", dir_ + "/credentials");
    std::ofstream(dir_ + "/token") << "web-token-5521\n";
    // The script exits with 3 unless its first argument is exactly "with blank". This checks that
    // quotes in credential_process keep an argument with a space in one piece.
    std::ofstream(dir_ + "/proc.sh") << "[ \"$1\" = \"with blank\" ] || exit 3\n"
                                        "echo '{\"Version\": 1, \"AccessKeyId\": \"PROCKEY\", \"SecretAccessKey\": "
                                        "\"PROCSECRET-1\", \"SessionToken\": \"PROCTOKEN-1\", "
                                        "\"Expiration\": \"2999-01-01T00:00:00Z\"}'\n";
    // The profile dev also holds a nested "s3 =" block with an indented line, which the parser has
    // to get past without taking it for a setting of the profile. The profiles loop and loop2 name
    // each other as source and so never reach any keys.
    std::ofstream(dir_ + "/config")
        << "[default]\nregion = eu-west-3\n"
           "[profile dev]\nrole_arn = arn:aws:iam::123:role/dev\nsource_profile = base\nexternal_id = ext-1\n"
           "region = ap-south-2\ns3 =\n  max_concurrent_requests = 4\n"
           "[profile chained]\nrole_arn = arn:aws:iam::123:role/chained\nsource_profile = dev\n"
           "[profile web]\nrole_arn = arn:aws:iam::123:role/web\nweb_identity_token_file = " + dir_ + "/token\n"
           "[profile proc]\ncredential_process = /bin/sh " + dir_ + "/proc.sh \"with blank\"\n"
           "[profile sso]\nsso_start_url = https://example.invalid/start\nsso_region = us-east-1\n"
           "[profile s3rver]\nrole_arn = arn:aws:iam::123:role/s3rver\nsource_profile = base\n"
           "[profile loop]\nrole_arn = arn:aws:iam::123:role/loop\nsource_profile = loop2\n"
           "[profile loop2]\nrole_arn = arn:aws:iam::123:role/loop2\nsource_profile = loop\n";
    std::ofstream(dir_ + "/credentials") << "[default]\naws_access_key_id = DEFKEY\naws_secret_access_key = DEFSECRET-1\n"
                                            "[base]\naws_access_key_id = BASEKEY\naws_secret_access_key = BASESECRET-1\n";
    api::SetSTSEndpoint(srv_->URL() + "/sts");
    // The "&" after the action name matters: without it the pattern would also match
    // AssumeRoleWithWebIdentity, which is served by the next route.
    srv_->AddRoute("AssumeRole", "POST", "/sts/").BodyContains("Action=AssumeRole&").Handle([this](standin::Call& c) {
      std::map<std::string, std::string> form = c.BodyForm();
      std::string auth = c.Header("Authorization");
      // 11 is the length of "Credential=". What follows up to the first slash is the access key
      // that signed the call, which is how the tests see whose keys were used to assume the role.
      std::string key = auth.substr(auth.find("Credential=") + 11);
      key = key.substr(0, key.find('/'));
      std::lock_guard lock(mu_);
      sts_calls_.push_back("AssumeRole " + form["RoleArn"] + " by " + key + " ext " + form["ExternalId"]);
      // The last part of the ARN names the role, so arn:aws:iam::123:role/dev is answered with the
      // key ROLEKEY-dev. Only the role s3rver gets other keys, those that the real server accepts.
      std::string role = form["RoleArn"].substr(form["RoleArn"].rfind('/') + 1);
      std::string answer = STSAnswer("AssumeRole", "ROLEKEY-" + role);
      if (role == "s3rver") {
        answer = "<AssumeRoleResponse><AssumeRoleResult><Credentials><AccessKeyId>S3RVER</AccessKeyId><SecretAccessKey>"
                 "S3RVER</SecretAccessKey><SessionToken>s3rver-session</SessionToken><Expiration>2999-01-01T00:00:00Z"
                 "</Expiration></Credentials></AssumeRoleResult></AssumeRoleResponse>";
      }
      c.reply.Text(200, answer, "text/xml");
    });
    srv_->AddRoute("AssumeRoleWithWebIdentity", "POST", "/sts/")
        .BodyContains("Action=AssumeRoleWithWebIdentity&")
        .Handle([this](standin::Call& c) {
          std::map<std::string, std::string> form = c.BodyForm();
          std::lock_guard lock(mu_);
          // Notes whether the request was signed. This exchange happens before any AWS keys exist,
          // with the token as the only proof, so the expected answer is "no".
          sts_calls_.push_back("Web " + form["RoleArn"] + " token " + form["WebIdentityToken"] + " signed " +
                               (c.Header("Authorization").empty() ? "no" : "yes"));
          if (form["WebIdentityToken"] != "web-token-5521") {
            c.reply.Text(400, "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code>"
                              "<Message>bad token</Message></Error></ErrorResponse>", "text/xml");
            return;
          }
          c.reply.Text(200, STSAnswer("AssumeRoleWithWebIdentity", "WEBKEY"), "text/xml");
        });
    for (const char* region : {"us-east-1", "eu-west-3", "ap-south-2", "global"}) {
      srv_->AddRoute(std::string("list-") + region, "GET", std::string("/") + region + "/bkt3").Handle(
          [this, region](standin::Call& c) {
            // The listing handlers run on the server's side while the test thread reads the same
            // fields, so both sides take mu_.
            std::lock_guard lock(mu_);
            last_region_ = region;
            last_auth_ = c.Header("Authorization");
            last_token_ = c.Header("X-Amz-Security-Token");
            c.reply.Text(200, kListXML, "application/xml");
          });
    }
  }
  void TearDown() override {
    api::SetSTSEndpoint("");
    tmp_.reset();
    S3Standin::TearDown();
  }
  static std::string STSAnswer(const std::string& action, const std::string& key) {
    return "<" + action + "Response xmlns=\"https://sts.amazonaws.com/doc/2011-06-15/\"><" + action +
           "Result><Credentials><AccessKeyId>" + key + "</AccessKeyId><SecretAccessKey>STSSECRET-" + key +
           "</SecretAccessKey><SessionToken>STSTOKEN-" + key +
           "</SessionToken><Expiration>2999-01-01T00:00:00Z</Expiration></Credentials></" + action + "Result></" +
           action + "Response>";
  }
  // Lists bucket bkt3 with env_auth and no keys; the error text, or "" when it worked.
  std::string List(std::map<std::string, std::string> settings = {}) {
    settings["env_auth"] = "true";
    fs::NewFsResult r = NewFs(ctx_, "shared", "bkt3", std::make_shared<configmap::Simple>(settings));
    if (r.err) return r.err.Message();
    Result<fs::DirEntries> e = r.fs->List(ctx_, "");
    return e.ok() ? "" : e.error().Message();
  }
  // Returns the access key from the last listing's signature, or "<unsigned>" if it carried none.
  // It takes mu_ itself and must not be called with the lock held.
  std::string SignedWith() {
    std::lock_guard lock(mu_);
    size_t at = last_auth_.find("Credential=");
    if (at == std::string::npos) return "<unsigned>";
    std::string key = last_auth_.substr(at + 11);
    return key.substr(0, key.find('/'));
  }

  std::optional<testutil::TempDir> tmp_;
  std::string dir_, home_;
  EnvGuard env_;
  std::mutex mu_;
  std::vector<std::string> sts_calls_;
  std::string last_region_, last_auth_, last_token_;
};

// Each case lists once under one profile and checks the signing key, session token, region and
// exact sequence of STS calls. For "chained" this is two calls: BASEKEY assumes dev, then
// ROLEKEY-dev assumes chained. Its region stays global although dev and default have one, so a
// region is taken only from the selected profile itself.
TEST_F(SharedConfig, ProfilesRolesProgramsAndRegions) {
  struct Case {
    const char* profile;  // AWS_PROFILE; "" for none
    const char* key;      // the access key the listing is signed with
    const char* token;
    const char* region;
    std::vector<std::string> sts;  // the STS calls made, in order
  } cases[] = {
      {"", "DEFKEY", "", "eu-west-3", {}},
      {"dev", "ROLEKEY-dev", "STSTOKEN-ROLEKEY-dev", "ap-south-2",
       {"AssumeRole arn:aws:iam::123:role/dev by BASEKEY ext ext-1"}},
      // A role whose source is itself a role: both are assumed, the second with the first's keys.
      // No region anywhere: the global endpoint.
      {"chained", "ROLEKEY-chained", "STSTOKEN-ROLEKEY-chained", "global",
       {"AssumeRole arn:aws:iam::123:role/dev by BASEKEY ext ext-1",
        "AssumeRole arn:aws:iam::123:role/chained by ROLEKEY-dev ext "}},
      {"web", "WEBKEY", "STSTOKEN-WEBKEY", "global", {"Web arn:aws:iam::123:role/web token web-token-5521 signed no"}},
      {"proc", "PROCKEY", "PROCTOKEN-1", "global", {}},
  };
  fstest::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profile);
    if (*c.profile) {
      env_.Set("AWS_PROFILE", c.profile);
    } else {
      env_.Unset("AWS_PROFILE");
    }
    {
      // The inner block releases the lock before List. The handlers take the same non-recursive
      // mutex, so holding it across the request would block the server and the test for ever.
      std::lock_guard lock(mu_);
      sts_calls_.clear();
    }
    EXPECT_EQ(List(), "");
    EXPECT_EQ(SignedWith(), c.key);
    std::lock_guard lock(mu_);
    EXPECT_EQ(last_token_, c.token);
    EXPECT_EQ(last_region_, c.region);
    EXPECT_EQ(sts_calls_, c.sts);
  }
  // The same exchanges over a transport that dumps everything but authorisations.
  fs::ConfigInfo dumping = *fs::GetConfig();
  // Works on a copy of the configuration, so the program's own settings stay as they are and only
  // this transport dumps its traffic.
  dumping.Dump = fs::DumpFlags(fs::DumpFlags::DumpBodies | fs::DumpFlags::DumpRequests |
                               fs::DumpFlags::DumpResponses | fs::DumpFlags::DumpHeaders);
  Result<std::shared_ptr<fshttp::Transport>> transport = fshttp::Transport::Build(dumping);
  ASSERT_TRUE(transport.ok()) << transport.error().Message();
  auto client = std::make_shared<fshttp::Client>(*transport, false);
  for (const char* profile : {"dev", "web", "proc"}) {
    env_.Set("AWS_PROFILE", profile);
    Result<api::Credentials> c = api::SharedConfigProvider(client).Retrieve(ctx_);
    EXPECT_TRUE(c.ok()) << profile << ": " << c.error().Message();
  }
  // Guards the checks that follow: if nothing had been dumped, the search for secrets would
  // succeed without testing anything.
  EXPECT_TRUE(log.Has("REQUEST")) << "the dump ran";
  // "STSSECRET-" and "STSTOKEN-" are prefixes of what STSAnswer builds, so one entry covers the
  // secrets of every role.
  for (const char* secret : {"DEFSECRET-1", "BASESECRET-1", "STSSECRET-", "STSTOKEN-", "PROCSECRET-1", "PROCTOKEN-1",
                             "web-token-5521"}) {
    EXPECT_FALSE(log.Has(secret)) << secret << " reached the log:\n" << log.All();
  }

  // A region of the remote's own, or of the environment, comes before the profile's.
  env_.Unset("AWS_PROFILE");
  EXPECT_EQ(List({{"region", "us-east-1"}}), "");
  EXPECT_EQ(last_region_, "us-east-1");
  env_.Set("AWS_REGION", "ap-south-2");
  EXPECT_EQ(List(), "");
  EXPECT_EQ(last_region_, "ap-south-2");
}

// Every refusal must name its cause, and no listing may go out afterwards, not even an unsigned
// one. The set-up steps build on one another, since the files they overwrite and AWS_PROFILE stay
// changed until the next case changes them.
TEST_F(SharedConfig, Refusals) {
  struct Case {
    std::function<void()> setup;
    const char* want;  // in the error
  } cases[] = {
      {[&] { env_.Set("AWS_PROFILE", "sso"); }, "profile \"sso\" uses SSO sign-in, which is not supported"},
      {[&] { env_.Set("AWS_PROFILE", "nowhere"); }, "profile \"nowhere\" not found"},
      {[&] { env_.Set("AWS_PROFILE", "loop"); }, "source_profile chain too long"},
      {[&] {
         env_.Set("AWS_PROFILE", "web");
         std::ofstream(dir_ + "/token") << "wrong-token";
       },
       "AssumeRoleWithWebIdentity failed: InvalidIdentityToken: bad token (400 Bad Request)"},
      {[&] {
         env_.Set("AWS_PROFILE", "proc");
         // Exit status 4 outweighs whatever was printed. The error quotes the first line of
         // diagnostics from stderr, "oops", and not the invalid output on stdout.
         std::ofstream(dir_ + "/proc.sh") << "echo 'not json' ; echo oops >&2; exit 4\n";
       },
       "credential_process \"/bin/sh\" failed: exit status 4: oops"},
  };
  for (const Case& c : cases) {
    c.setup();
    // The fixed region sends any listing to the us-east-1 route, the one whose count is checked at
    // the end.
    std::string err = List({{"region", "us-east-1"}});
    EXPECT_NE(err.find(c.want), std::string::npos) << err;
  }
  EXPECT_EQ(srv_->Count("list-us-east-1"), 0);
}

// The keys of an assumed role work on a real server: s3rver checks every signature.
TEST_F(SharedConfig, AssumedRoleOnS3rver) {
  testing::S3rver server;
  // HOME is switched only for the start of the server. It goes back to the test directory before
  // any remote is built.
  env_.Set("HOME", home_);  // where the test peers are installed
  std::string why = server.Start();
  env_.Set("HOME", dir_);
  // Start returns a reason when it could not bring the server up, and the test is then skipped
  // instead of failed.
  if (!why.empty()) GTEST_SKIP() << why;
  auto settings = [&] {
    return std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"provider", "Other"}, {"env_auth", "true"}, {"endpoint", server.Endpoint()}, {"region", "us-east-1"}});
  };
  env_.Set("AWS_PROFILE", "base");  // its own keys, which s3rver does not know
  // Building the remote succeeds even with unknown keys, as nothing has been checked against the
  // server yet; the refusal shows at the first upload. This step also proves that the server
  // really checks keys, without which the success below would mean little.
  fs::NewFsResult wrong = NewFs(ctx_, "s3rver", "shared-bkt", settings());
  ASSERT_FALSE(wrong.err) << wrong.err.Message();
  {
    io::StringReader in("wrong keys");
    auto info = object::NewStaticObjectInfo("w.txt", Time::Now(), 10, true, std::nullopt, nullptr);
    Result<fs::ObjectPtr> w = wrong.fs->Put(ctx_, in, info, {});
    EXPECT_FALSE(w.ok()) << "s3rver took keys it does not know";
    if (!w.ok()) {
      EXPECT_NE(w.error().Message().find("InvalidAccessKeyId"), std::string::npos) << w.error().Message();
    }
  }

  // The same files and settings with another profile: BASEKEY now only signs the STS call, and the
  // requests to the server use the keys of the role.
  env_.Set("AWS_PROFILE", "s3rver");
  fs::NewFsResult r = NewFs(ctx_, "s3rver", "shared-bkt", settings());
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_FALSE(r.fs->Mkdir(ctx_, ""));
  io::StringReader in("by role");
  auto info = object::NewStaticObjectInfo("f.txt", Time::Now(), 7, true, std::nullopt, nullptr);
  Result<fs::ObjectPtr> o = r.fs->Put(ctx_, in, info, {});
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(conformance::ReadObject(ctx_, *o), "by role");
  // Creating the bucket, uploading and reading back all ran on the keys from one AssumeRole call.
  EXPECT_EQ(srv_->Count("AssumeRole"), 1) << "the role's keys are kept until they expire";
}

// With all sources empty the request must fail before it is sent. Falling back to an unsigned
// request would hide the missing keys behind whatever the service answers to strangers.
TEST_F(S3Standin, NoCredentialsAnywhere) {
  EnvGuard env;
  for (const char* v : {"AWS_ACCESS_KEY_ID", "AWS_ACCESS_KEY", "AWS_SECRET_ACCESS_KEY", "AWS_SECRET_KEY",
                        "AWS_CONTAINER_CREDENTIALS_FULL_URI", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}) {
    env.Unset(v);
  }
  // A home that does not exist leaves no shared files to be found under it.
  env.Set("HOME", "/nonexistent");
  ListRoute("list", "us-east-1", 200, kListXML);
  fs::NewFsResult r = NewFs(ctx_, "creds", "bkt", std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
                                                      {"env_auth", "true"}, {"region", "us-east-1"}}));
  ASSERT_FALSE(r.err) << "the chain is asked only when a request needs it";
  Result<fs::DirEntries> e = r.fs->List(ctx_, "");
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.error().Message().find("NoCredentialProviders"), std::string::npos) << e.error().Message();
  // The listing route would have answered successfully, so a count of zero shows that the failure
  // arose in the client.
  EXPECT_EQ(srv_->Count("list"), 0);
}

}  // namespace
}  // namespace zorvex::backend::s3

// The s3 backend against s3rver (a real S3-speaking peer): set-up, listing, objects, uploads and
// copies; and the checks of NewFs that need no server.
#include "backend/s3/s3.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <span>

#include <openssl/md5.h>

#include "backend/s3/api/client.h"
#include "backend/s3/s3_internal.h"
#include "backend/s3/s3rver_test.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/standin/standin.h"
#include "fs/hash/hash.h"
#include "fs/object/object.h"
#include "fs/open_options.h"
#include "lib/io/io.h"

namespace zorvex::backend::s3 {
namespace {

using testing::S3rver;

std::string MD5Hex(std::string_view s) {
  unsigned char md_buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md_buf, &len, EVP_md5(), nullptr);
  std::span<const unsigned char> md(md_buf, len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : md) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

fs::NewFsResult Make(const std::string& root, std::shared_ptr<configmap::Simple> m) {
  testing::NoMetadataServices();
  return NewFs(Context::Background(), "s3test", root, m);
}

// A source of the content, with its MD5 unless told otherwise; size -1 for a stream.
fs::ObjectInfoPtr Src(const std::string& remote, const std::string& content, Time t, bool md5 = true,
                      bool unknown_size = false) {
  std::optional<object::HashMap> hashes;
  if (md5) hashes = object::HashMap{{hash::MD5, MD5Hex(content)}};
  return object::NewStaticObjectInfo(remote, t, unknown_size ? -1 : static_cast<int64_t>(content.size()), true,
                                     hashes, nullptr);
}

Result<fs::ObjectPtr> PutString(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                                Time t = Time::Unix(1500000000, 123456789), bool md5 = true, bool stream = false) {
  io::StringReader r(content);
  auto src = Src(remote, content, t, md5, stream);
  if (stream) return dynamic_cast<fs::PutStreamer*>(f.get())->PutStream(Context::Background(), r, src, {});
  return f->Put(Context::Background(), r, src, {});
}

// ---- Without a server ----

TEST(S3NewFs, OptionChecks) {
  struct Case {
    std::map<std::string, std::string> settings;
    std::string error;  // empty: accepted
  } cases[] = {
      {{{"chunk_size", "5M"}}, ""},
      {{{"chunk_size", "5242879b"}}, "s3: chunk size: " + fs::SizeSuffix(5242879).String() + " is less than 5M"},
      {{{"upload_cutoff", "5G"}}, ""},
      {{{"upload_cutoff", "5368709121b"}}, "s3: upload cutoff: " + fs::SizeSuffix(5368709121).String() + " is greater than 5G"},
      {{{"secret_access_key", "s"}}, "access_key_id not found"},
      {{{"access_key_id", "k"}}, "secret_access_key not found"},
      {{}, ""},  // anonymous
      {{{"env_auth", "true"}}, ""},
      {{{"upload_concurrency", "x"}}, "couldn't parse config item"},
  };
  for (const auto& c : cases) {
    auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>(c.settings));
    m->Set("endpoint", "http://127.0.0.1:1");
    fs::NewFsResult r = Make("", m);
    if (c.error.empty()) {
      EXPECT_FALSE(r.err) << r.err.Message();
      EXPECT_NE(r.fs, nullptr) << c.error;
    } else {
      EXPECT_EQ(r.fs, nullptr) << c.error;
      EXPECT_NE(r.err.Message().find(c.error), std::string::npos) << r.err.Message() << " / " << c.error;
    }
  }
}

TEST(S3NewFs, NamesFeaturesAndDefaults) {
  struct Case {
    std::string root, text, fs_root;
  } cases[] = {
      {"", "S3 root", ""},
      {"/b/", "S3 bucket b", "b"},
      {"b/dir/sub", "S3 bucket b path dir/sub", "b/dir/sub"},
  };
  // A server that knows no object: the probe of b/dir/sub answers 404 and the root stays a
  // directory; the other roots send nothing.
  Result<std::unique_ptr<standin::Standin>> srv = standin::Standin::Start({.plain_http = true});
  ASSERT_TRUE(srv.ok());
  for (const auto& c : cases) {
    fs::NewFsResult r = Make(c.root, std::make_shared<configmap::Simple>(
                                         std::map<std::string, std::string>{{"endpoint", (*srv)->URL()}}));
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_EQ(r.fs->String(), c.text);
    EXPECT_EQ(r.fs->Root(), c.fs_root);
    EXPECT_EQ(r.fs->Precision(), std::chrono::nanoseconds(1));
    EXPECT_EQ(r.fs->Hashes(), hash::Set(hash::MD5));
    const fs::Features* ft = r.fs->Features();
    EXPECT_TRUE(ft->BucketBased && ft->BucketBasedRootOK && ft->ReadMimeType && ft->WriteMimeType && ft->SetTier &&
                ft->GetTier);
    EXPECT_FALSE(ft->CanHaveEmptyDirectories);
    EXPECT_TRUE(ft->Copy && ft->PutStream && ft->ListR);
    EXPECT_FALSE(ft->Move || ft->Purge || ft->DirMove);
  }
  EXPECT_EQ((*srv)->Log().size(), 1u);
  Options o;
  auto m = std::make_shared<configmap::Simple>();
  ASSERT_FALSE(configstruct::Set(*m, &o));
  EXPECT_TRUE(o.ForcePathStyle);
  EXPECT_EQ(o.UploadConcurrency, 4);
  EXPECT_EQ(o.UploadCutoff.value(), 200 << 20);
  EXPECT_EQ(o.ChunkSize.value(), 5 << 20);
}

TEST(S3Registration, OptionTable) {
  fs::RegInfo* info = Register();
  EXPECT_EQ(info->Name, "s3");
  EXPECT_EQ(info->Prefix, "s3");
  ASSERT_EQ(info->Options.size(), 27u);
  std::set<std::string> keys;
  for (const auto& o : info->Options) keys.insert(o.Name);
  EXPECT_EQ(keys.size(), 20u);
  auto count = [&](int i) { return info->Options[i].Examples.size(); };
  EXPECT_EQ(count(0), 10u);   // providers
  EXPECT_EQ(count(4), 15u);   // AWS regions
  EXPECT_EQ(count(7), 34u);   // IBM endpoints
  EXPECT_EQ(count(8), 19u);   // OSS endpoints
  EXPECT_EQ(count(9), 7u);    // other endpoints
  EXPECT_EQ(count(10), 15u);  // AWS location constraints
  EXPECT_EQ(count(11), 32u);  // IBM location constraints
  EXPECT_EQ(count(13), 10u);  // canned ACLs
  EXPECT_EQ(count(14), 4u);   // bucket ACLs
  EXPECT_EQ(count(17), 8u);   // AWS storage classes
  EXPECT_EQ(count(18), 4u);   // OSS storage classes
  EXPECT_EQ(info->Options[7].Examples[5].Help, "US Cross Region Dallas Private Endpoint");
  EXPECT_EQ(info->Options[11].Examples[31].Value, "tor01-flex");
  EXPECT_EQ(info->Options[11].Examples[31].Help, "Toronto Flex");
  EXPECT_EQ(info->Options[5].Provider, "!AWS,Alibaba");
  EXPECT_EQ(info->Options[9].Examples[0].Provider, "Dreamhost");
}

TEST(S3Internal, PartSizePathEscapeMD5) {
  constexpr int64_t MiB = 1 << 20;
  struct PartCase {
    int64_t size, chunk, want;
  } parts[] = {
      {-1, 5 * MiB, 525 * MiB},
      {-1, 64 * MiB, 525 * MiB},
      {60LL << 30, 5 * MiB, 7 * MiB},
      {100 * MiB, 5 * MiB, 5 * MiB},
      {10000LL * 5 * MiB - 1, 5 * MiB, 5 * MiB},
      {10000LL * 5 * MiB, 5 * MiB, 6 * MiB},
  };
  for (const auto& c : parts) EXPECT_EQ(internal::PartSize(c.size, c.chunk), c.want) << c.size;
  EXPECT_EQ(internal::PathEscape("b/a b+c?.txt"), "b/a%20b%2Bc%3F.txt");
  EXPECT_EQ(internal::PathEscape("b/$&,:;=@~_-.é"), "b/$&,:;=@~_-.%C3%A9");
  EXPECT_TRUE(internal::IsMD5("d41d8cd98f00b204e9800998ecf8427e"));
  EXPECT_FALSE(internal::IsMD5("D41D8CD98F00B204E9800998ECF8427E"));
  EXPECT_FALSE(internal::IsMD5("d41d8cd98f00b204e9800998ecf8427e-2"));
}

// ---- Against s3rver ----

class S3rverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = server_.Start();
    if (!why.empty()) GTEST_SKIP() << why;
  }
  fs::FsPtr Remote(const std::string& root, std::map<std::string, std::string> more = {}) {
    fs::NewFsResult r = Make(root, server_.Settings(std::move(more)));
    EXPECT_TRUE(!r.err || r.err == fs::ErrorIsFile()) << r.err.Message();
    return r.fs;
  }
  std::vector<std::string> Names(const fs::FsPtr& f, const std::string& dir) {
    Result<fs::DirEntries> e = f->List(Context::Background(), dir);
    if (!e.ok()) return {"<" + e.error().Message() + ">"};
    return conformance::EntryNames(*e);
  }
  S3rver server_;
  Context ctx_;
};

TEST_F(S3rverTest, ObjectsRoundTrip) {
  fs::FsPtr f = Remote("bucket");
  ASSERT_FALSE(f->Mkdir(ctx_, ""));
  const Time t = Time::Unix(1500000000, 123456789);
  Result<fs::ObjectPtr> o = PutString(f, "dir/file.txt", "hello world", t);
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ((*o)->Size(), 11);
  EXPECT_EQ(*(*o)->Hash(ctx_, hash::MD5), MD5Hex("hello world"));
  EXPECT_EQ((*o)->Hash(ctx_, hash::SHA1).error(), hash::ErrUnsupported());

  Result<fs::ObjectPtr> n = f->NewObject(ctx_, "dir/file.txt");
  ASSERT_TRUE(n.ok());
  EXPECT_TRUE((*n)->ModTime(ctx_).Equal(t));
  EXPECT_EQ(dynamic_cast<fs::MimeTyper*>(n->get())->MimeType(ctx_), "text/plain; charset=utf-8");
  EXPECT_EQ(conformance::ReadObject(ctx_, *n), "hello world");
  EXPECT_EQ(conformance::ReadObject(ctx_, *n, {std::make_shared<fs::RangeOption>(2, 4)}), "llo");
  EXPECT_EQ(conformance::ReadObject(ctx_, *n, {std::make_shared<fs::SeekOption>(6)}), "world");
  EXPECT_EQ(conformance::ReadObject(ctx_, *n, {std::make_shared<fs::RangeOption>(-1, 3)}), "rld");
  EXPECT_EQ(dynamic_cast<fs::GetTierer*>(n->get())->GetTier(), "STANDARD");

  const Time t2 = Time::Unix(1600000000, 5);
  ASSERT_FALSE((*n)->SetModTime(ctx_, t2));
  Result<fs::ObjectPtr> again = f->NewObject(ctx_, "dir/file.txt");
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE((*again)->ModTime(ctx_).Equal(t2));
  EXPECT_EQ(conformance::ReadObject(ctx_, *again), "hello world");

  EXPECT_EQ(f->NewObject(ctx_, "missing").error(), fs::ErrorObjectNotFound());
  ASSERT_FALSE((*again)->Remove(ctx_));
  EXPECT_EQ(f->NewObject(ctx_, "dir/file.txt").error(), fs::ErrorObjectNotFound());
}

TEST_F(S3rverTest, ServerModTimeNeedsNoCall) {
  fs::FsPtr f = Remote("bucket");
  ASSERT_TRUE(PutString(f, "f", "x").ok());
  Result<fs::DirEntries> e = f->List(ctx_, "");
  ASSERT_TRUE(e.ok());
  ASSERT_EQ(e->size(), 1u);
  auto o = std::dynamic_pointer_cast<fs::Object>((*e)[0]);
  fs::EditConfig()->UseServerModTime = true;
  server_.Stop();  // no service left to ask
  Time t = o->ModTime(ctx_);
  fs::EditConfig()->UseServerModTime = false;
  EXPECT_LT(std::abs(t.Sub(Time::Now()).count()), std::chrono::nanoseconds(std::chrono::minutes(10)).count());
}

TEST_F(S3rverTest, ListingEdgeCases) {
  fs::FsPtr f = Remote("bkt");
  ASSERT_FALSE(f->Mkdir(ctx_, "x"));  // makes bucket b only
  // Keys ending in "/" cannot be written through the remote (its paths are cleaned): straight
  // through the client.
  Result<std::shared_ptr<api::Client>> c = api::Client::New(
      {.Endpoint = server_.Endpoint(), .HTTP = fshttp::NewClient(*fs::GetConfig()),
       .Credentials = std::make_shared<api::StaticProvider>(api::Credentials{"S3RVER", "S3RVER"})});
  ASSERT_TRUE(c.ok());
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
           {"a/", ""}, {"a/b", "1"}, {"c", "22"}, {"x/", "marker with content"}, {"dir/f", "333"}}) {
    ASSERT_FALSE((*c)->PutObject(ctx_, "bkt", k, {}, v)) << k;
  }
  EXPECT_EQ(Names(f, ""), (std::vector<std::string>{"d a", "d dir", "d x", "o c"}));
  EXPECT_EQ(Names(f, "a"), (std::vector<std::string>{"o a/b"}));
  fs::FsPtr sub = Remote("bkt/dir");
  EXPECT_EQ(Names(sub, ""), (std::vector<std::string>{"o f"}));
  fs::FsPtr top = Remote("");
  EXPECT_EQ(Names(top, ""), (std::vector<std::string>{"d bkt"}));
  EXPECT_EQ(Names(top, "bkt/dir"), (std::vector<std::string>{"o bkt/dir/f"}));
  EXPECT_EQ(top->List(ctx_, "").ok(), true);

  // Recursive: the zero-size marker a/ is left out, x/ with content is an object.
  std::vector<std::string> all;
  ASSERT_FALSE(dynamic_cast<fs::ListRer*>(f.get())->ListR(ctx_, "", [&](fs::DirEntries es) -> Error {
    for (const auto& n : conformance::EntryNames(es)) all.push_back(n);
    return Error();
  }));
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<std::string>{"o a/b", "o c", "o dir/f", "o x/"}));

  fs::FsPtr missing = Remote("nobucket");
  EXPECT_EQ(missing->List(ctx_, "").error(), fs::ErrorDirNotFound());
  EXPECT_EQ(top->List(ctx_, "").ok(), true);

  // Rmdir of a key path does nothing; of a bucket that still holds objects it fails.
  EXPECT_FALSE(f->Rmdir(ctx_, "dir"));
  EXPECT_TRUE(f->Rmdir(ctx_, ""));
}

TEST_F(S3rverTest, PagedListing) {
  fs::FsPtr f = Remote("bkt");
  // More than one page of 1000 keys.
  for (int i = 0; i < 1005; ++i) ASSERT_TRUE(PutString(f, gofmt::Sprintf("k%04d", i), "").ok());
  Result<fs::DirEntries> e = f->List(ctx_, "");
  ASSERT_TRUE(e.ok()) << e.error().Message();
  EXPECT_EQ(e->size(), 1005u);
}

TEST_F(S3rverTest, RootNamingAnObject) {
  fs::FsPtr f = Remote("bkt");
  auto put0 = PutString(f, "dir/file.txt", "x");
  ASSERT_TRUE(put0.ok()) << put0.error().Message();
  ASSERT_TRUE(PutString(f, "file.txt", "y").ok());
  struct Case {
    std::string root, parent;
  } cases[] = {{"bkt/dir/file.txt", "bkt/dir"}, {"bkt/file.txt", "bkt"}};
  for (const auto& c : cases) {
    fs::NewFsResult r = Make(c.root, server_.Settings());
    EXPECT_EQ(r.err, fs::ErrorIsFile()) << c.root;
    ASSERT_NE(r.fs, nullptr);
    EXPECT_EQ(r.fs->Root(), c.parent);
    EXPECT_TRUE(r.fs->NewObject(ctx_, "file.txt").ok());
  }
  fs::NewFsResult dir = Make("bkt/dir", server_.Settings());
  EXPECT_FALSE(dir.err);
}

TEST_F(S3rverTest, UploadKinds) {
  // Sizes around the cutoff, zero bytes, unknown size, with and without a source MD5 and with
  // disable_checksum: what is stored, and the hash it reads back.
  const std::string big(5 * 1024 * 1024 + 100, 'z');
  struct Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::string content;
    bool md5, stream;
    bool hash_known;  // the stored object reports the MD5
  } cases[] = {
      {"below cutoff", {{"upload_cutoff", "1000b"}}, std::string(999, 'a'), true, false, true},
      {"at cutoff: multipart", {{"upload_cutoff", "1000b"}}, std::string(1000, 'b'), true, false, true},
      {"several parts", {{"upload_cutoff", "0"}}, big, true, false, true},
      {"several parts, no checksum", {{"upload_cutoff", "0"}, {"disable_checksum", "true"}}, big, true, false, true},
      {"zero bytes", {}, "", true, false, true},
      {"stream", {}, "streamed", true, true, true},
      {"no source MD5", {}, "plain", false, false, true},
  };
  int i = 0;
  for (const auto& c : cases) {
    fs::FsPtr f = Remote("bkt", c.settings);
    std::string name = "u" + std::to_string(i++);
    Result<fs::ObjectPtr> o = PutString(f, name, c.content, Time::Unix(1500000000), c.md5, c.stream);
    ASSERT_TRUE(o.ok()) << c.name << ": " << o.error().Message();
    EXPECT_EQ((*o)->Size(), static_cast<int64_t>(c.content.size())) << c.name;
    Result<fs::ObjectPtr> n = f->NewObject(ctx_, name);
    ASSERT_TRUE(n.ok()) << c.name;
    EXPECT_EQ(conformance::ReadObject(ctx_, *n) == c.content, true) << c.name;
    EXPECT_TRUE((*n)->ModTime(ctx_).Equal(Time::Unix(1500000000))) << c.name;
    if (c.hash_known) {
      EXPECT_EQ(*(*n)->Hash(ctx_, hash::MD5), MD5Hex(c.content)) << c.name;
    }
  }
}

TEST_F(S3rverTest, Copy) {
  fs::FsPtr f = Remote("bkt");
  ASSERT_TRUE(PutString(f, "src name é.txt", "copy me", Time::Unix(1400000000)).ok());
  Result<fs::ObjectPtr> src = f->NewObject(ctx_, "src name é.txt");
  ASSERT_TRUE(src.ok());
  fs::FsPtr other = Remote("bkt2");
  Result<fs::ObjectPtr> dst = dynamic_cast<fs::Copier*>(other.get())->Copy(ctx_, *src, "sub/copy.txt");
  ASSERT_TRUE(dst.ok()) << dst.error().Message();
  EXPECT_EQ(conformance::ReadObject(ctx_, *dst), "copy me");
  EXPECT_TRUE((*dst)->ModTime(ctx_).Equal(Time::Unix(1400000000)));
  EXPECT_EQ(*(*dst)->Hash(ctx_, hash::MD5), MD5Hex("copy me"));

  auto mo = std::make_shared<object::MemoryObject>("m", Time::Now(), std::vector<std::byte>{});
  EXPECT_EQ(dynamic_cast<fs::Copier*>(f.get())->Copy(ctx_, mo, "x").error(), fs::ErrorCantCopy());

}

TEST_F(S3rverTest, AnonymousAndV2) {
  // Unsigned requests pass s3rver; version 2 signatures need its mismatch allowance (it signs an
  // empty date line), so this server is restarted with it.
  server_.Stop();
  std::string why = server_.Start({"--allow-mismatched-signatures"});
  if (!why.empty()) GTEST_SKIP() << why;
  for (const auto& settings : std::vector<std::map<std::string, std::string>>{
           {{"v2_auth", "true"}}, {{"region", "other-v2-signature"}}}) {
    fs::FsPtr f = Remote("v2bucket", settings);
    ASSERT_TRUE(PutString(f, "k", "v2 data").ok());
    Result<fs::ObjectPtr> o = f->NewObject(ctx_, "k");
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(conformance::ReadObject(ctx_, *o), "v2 data");
  }
  auto anon = std::make_shared<configmap::Simple>(
      std::map<std::string, std::string>{{"endpoint", server_.Endpoint()}});
  fs::NewFsResult r = Make("v2bucket", anon);
  ASSERT_FALSE(r.err);
  EXPECT_EQ(Names(r.fs, ""), (std::vector<std::string>{"o k"}));
}

class S3rverConformance : public conformance::FsConformanceTest {
 protected:
  Result<fs::FsPtr> NewEmptyRemote() override {
    if (!server_) {
      server_ = std::make_unique<S3rver>();
      std::string why = server_->Start();
      if (!why.empty()) return errors::New(why);
    }
    fs::NewFsResult r = Make("bucket" + std::to_string(++n_), server_->Settings());
    if (r.err) return r.err;
    return r.fs;
  }
  void SetUp() override {
    if (::access(testing::S3rverPath().c_str(), X_OK) != 0) GTEST_SKIP() << "s3rver is not installed";
    // A fault of the peer, not of the remote: s3rver 3.7.1 gives no common prefix for a key two
    // levels below the listed one ("sub dir/deeper/file2.bin" listed at the top shows no "sub dir/").
    // Nested prefixes are checked against the stand-in (s3_standin_test.cpp).
    if (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) == "PutListNewObject") {
      GTEST_SKIP() << "s3rver 3.7.1 lists no common prefix for keys two levels down";
    }
    conformance::FsConformanceTest::SetUp();
  }
  conformance::Declaration Declare() const override {
    // A fault of the peer too: s3rver 3.7.1 opens the object's file for writing (emptying it) as
    // soon as a PUT's headers arrive and keeps it when the connection is cut before the declared
    // Content-Length, so an upload whose source failed leaves the old object empty or cut. The
    // client does its part (the request is cut mid-body, never ended as if whole; see
    // FailedSourceKeepsTheOldObject in s3_standin_test.cpp); a real service stores an object only
    // from a whole request, and the old one stays until then.
    return {.copy = true, .list_r = true, .put_stream = true, .can_have_empty_directories = false,
            .directories_are_prefixes = true, .peer_keeps_aborted_uploads = true};
  }
  void TearDown() override { server_.reset(); }
  std::unique_ptr<S3rver> server_;
  int n_ = 0;
};

ZORVEX_FS_CONFORMANCE_TESTS(S3rverConformance);

}  // namespace
}  // namespace zorvex::backend::s3

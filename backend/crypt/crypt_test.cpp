// The crypt backend over the in-memory remote, and over a probing remote that records what is
// asked of it and can damage what it stores.
#include "backend/crypt/crypt.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>

#include "backend/crypt/cipher_internal.h"
#include "backend/local/local.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config/obscure/obscure.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fstest/conformance/conformance.h"
#include "fs/fstest/membackend/membackend.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/resolve.h"
#include "fs/fstest/logcapture.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::backend::crypt {
namespace {

using conformance::ReadObject;

// The plain bytes one encrypted block holds. The tests build sizes and offsets from it to land on,
// just before or just after a block boundary.
constexpr size_t kB = kBlockDataSize;
// A constant modification time, so that nothing stored or compared here depends on the clock.
const Time kT = Time::Unix(1600000000, 0);

// Makes n bytes from a shift-and-xor generator and keeps the low byte of each step. The same n and
// seed give the same text again, so a test can rebuild what it uploaded; another seed gives other
// content of the same length. The state must not start at zero, because shifts and xors would then
// leave it zero for good.
std::string Pattern(size_t n, unsigned seed = 0) {
  std::string s(n, '\0');
  uint32_t x = 88172645u + seed;
  for (char& ch : s) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    ch = static_cast<char>(x);
  }
  return s;
}

// Describes an upload by name, size and the constant time; the content travels separately in the
// reader. The caller has to keep size equal to the length of what the reader yields.
fs::ObjectInfoPtr Src(const std::string& remote, int64_t size) {
  return object::NewStaticObjectInfo(remote, kT, size, true, std::nullopt, nullptr);
}

// ---- A probing remote: memfs underneath, with a record of opens and the means to damage ----

struct ProbeState {
  // Held while opens is appended to and notify is stored. The tests read both without it, after
  // the calls that write them have returned.
  std::mutex mu;
  bool corrupt = false;     // flip a byte of every upload after the header
  bool no_hashes = false;   // offer no hashes
  std::vector<std::string> opens;  // the options of every Open, as printed
  // Atomic because Counting::Read adds to it without taking mu.
  std::atomic<int64_t> bytes_read{0};
  fs::ChangeNotifyFunc notify;
};

// One state for the whole process, shared by every ProbeFs and ProbeObject, so a test can change
// the behaviour of a remote that is already built. It outlives each test, which is why
// CryptTest::SetUp clears its fields. The object is never deleted, so it stays usable during
// static destruction.
ProbeState& Probe() {
  static auto* s = new ProbeState();
  return *s;
}

class ProbeFs;

// A stored object that passes calls to the memfs object beneath, apart from three points: Open is
// recorded, the bytes read are counted, and Update may damage what it stores. It holds its ProbeFs
// through a shared pointer, so the remote lives at least as long as the object.
class ProbeObject final : public fs::Object {
 public:
  ProbeObject(std::shared_ptr<ProbeFs> f, fs::ObjectPtr o) : f_(std::move(f)), o_(std::move(o)) {}
  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return o_->Remote(); }
  std::string String() const override { return o_->String(); }
  int64_t Size() const override { return o_->Size(); }
  Time ModTime(const Context& ctx) override { return o_->ModTime(ctx); }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type t) override { return o_->Hash(ctx, t); }
  Error SetModTime(const Context& ctx, Time t) override { return o_->SetModTime(ctx, t); }
  Error Remove(const Context& ctx) override { return o_->Remove(ctx); }
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) override;
  // Records the options before the inner open, so an open that fails is recorded as well. An open
  // with several options gives one entry joined by commas, and an open without options gives an
  // empty entry.
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override {
    std::string text;
    for (const auto& o : options) text += (text.empty() ? "" : ",") + o->String();
    {
      std::lock_guard<std::mutex> l(Probe().mu);
      Probe().opens.push_back(text);
    }
    ZX_ASSIGN_OR_RETURN(fs::ReadCloserPtr r, o_->Open(ctx, options));
    return fs::ReadCloserPtr(std::make_unique<Counting>(std::move(r)));
  }

 private:
  struct Counting final : io::ReadCloser {
    explicit Counting(fs::ReadCloserPtr r) : r_(std::move(r)) {}
    io::IoResult Read(std::span<std::byte> p) override {
      io::IoResult res = r_->Read(p);
      // Counts what was really delivered and not what was asked for, so a range cut short by the
      // end of the file adds just its true length.
      Probe().bytes_read += static_cast<int64_t>(res.n);
      return res;
    }
    Error Close() override { return r_->Close(); }
    fs::ReadCloserPtr r_;
  };
  std::shared_ptr<ProbeFs> f_;
  fs::ObjectPtr o_;
};

// Reads everything, damages it when asked, and stores it.
std::string Damaged(io::Reader& in) {
  std::string data = io::ReadAll(in).value_or("");
  // The first 32 bytes are the header, so index 40 is the ninth byte of the first block: the
  // header stays valid and the block does not. Uploads of 40 bytes or fewer are stored undamaged.
  if (Probe().corrupt && data.size() > 40) data[40] = static_cast<char>(data[40] ^ 0x20);
  return data;
}

// The remote behind "probe:". It keeps its files in a memfs and implements change notification,
// public links and writes at an offset, but not copy, purge or recursive listing, so that the
// feature tests have both present and absent operations to look for.
class ProbeFs final : public fs::Fs, public fs::ChangeNotifier, public fs::PublicLinker, public fs::OpenWriterAter,
                      public std::enable_shared_from_this<ProbeFs> {
 public:
  // Exists to make the wrapped remote offer the operation. FeaturesFollowTheWrappedRemote needs
  // that to show that the crypt remote holds it back; the call itself is not meant to succeed.
  Result<fs::WriterAtCloserPtr> OpenWriterAt(const Context&, const std::string&, int64_t) override {
    return fs::ErrorNotImplemented();
  }
  explicit ProbeFs(memfs::MemFsPtr inner) : inner_(std::move(inner)) {}
  fs::Features* Features() override { return &features_; }
  // Looks at the switch on each call, so no_hashes takes effect on a remote made earlier, as
  // UploadsAreVerified relies on.
  hash::Set Hashes() const override { return Probe().no_hashes ? hash::Set() : inner_->Hashes(); }
  std::string Name() const override { return inner_->Name(); }
  std::chrono::nanoseconds Precision() const override { return inner_->Precision(); }
  std::string Root() const override { return inner_->Root(); }
  std::string String() const override { return "probe " + inner_->String(); }
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override {
    ZX_ASSIGN_OR_RETURN(fs::DirEntries entries, inner_->List(ctx, dir));
    for (auto& e : entries) {
      // Files are wrapped again so that opens and updates reached through a listing are recorded
      // and damaged too. Directories fail the cast and stay as memfs made them.
      if (auto o = std::dynamic_pointer_cast<fs::Object>(e)) e = std::make_shared<ProbeObject>(shared_from_this(), o);
    }
    return entries;
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return inner_->Mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return inner_->Rmdir(ctx, dir); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, inner_->NewObject(ctx, remote));
    return fs::ObjectPtr(std::make_shared<ProbeObject>(shared_from_this(), o));
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override {
    // The inner remote gets a new reader over the possibly damaged bytes. A digest that the
    // incoming reader carries therefore does not reach it, and the hash it reports is that of the
    // bytes it stored, which is what lets the upload check see a difference.
    io::StringReader data(Damaged(in));
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, inner_->Put(ctx, data, src, options));
    return fs::ObjectPtr(std::make_shared<ProbeObject>(shared_from_this(), o));
  }
  // Keeps the callback instead of polling; the test then calls it by hand with the paths it wants.
  // The interval channel is ignored, so a null one will do.
  void ChangeNotify(const Context&, fs::ChangeNotifyFunc notify, fs::PollIntervalChan) override {
    std::lock_guard<std::mutex> l(Probe().mu);
    Probe().notify = std::move(notify);
  }
  // Echoes the path it was asked for, so the link shows which stored name the crypt remote passed
  // down.
  Result<std::string> PublicLink(const Context&, const std::string& remote) override { return "https://probe/" + remote; }

  const memfs::MemFsPtr& inner() const { return inner_; }
  // Public because the registered constructor fills it from outside, once the object exists.
  fs::Features features_;

 private:
  memfs::MemFsPtr inner_;
};

// Defined down here because turning the ProbeFs pointer into an InfoPtr needs the complete class.
fs::InfoPtr ProbeObject::Fs() const { return f_; }

Error ProbeObject::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) {
  io::StringReader data(Damaged(in));
  return o_->Update(ctx, data, src, options);
}

void RegisterProbe() {
  // The initialiser of a function-local static runs once per process, so the backend is registered
  // a single time although SetUp calls this before each test.
  static bool done = [] {
    fs::Register({.Name = "probe",
                  .Description = "Probing in-memory remote for tests",
                  .NewFs = [](const Context&, const std::string& name, const std::string& root,
                              const configmap::MapperPtr&) -> fs::NewFsResult {
                    // The store is looked up by the remote's name, so remotes made under one name
                    // work on the same files whatever their root.
                    auto [inner, err] = memfs::NewFs({.name = name, .root = root, .store = membackend::StoreFor(name)});
                    // A null remote is the failure. An error that comes with a remote, as for a
                    // root that names a file, is handed on together with it below, because the
                    // crypt constructor needs both.
                    if (!inner) return {nullptr, err};
                    auto f = std::make_shared<ProbeFs>(std::static_pointer_cast<memfs::MemFs>(inner));
                    f->features_.Fill(f.get());
                    return {f, err};
                  }});
    return true;
  }();
  (void)done;
}

using fstest::LogCapture;

// Gives one obscured text per password for the whole run. PasswordsStayOutOfTheLog depends on
// that, since it searches the log for the very text that was written to the config. The reference
// stays valid when more passwords are added, as map nodes do not move.
const std::string& Obscured(const std::string& password) {
  static auto* cache = new std::map<std::string, std::string>();
  auto& v = (*cache)[password];
  if (v.empty()) v = obscure::MustObscure(password);
  return v;
}

// Gives each test empty stores, a reset probe and a fresh config. A test adds sections with
// SetOption, builds remotes with Make, and looks beneath the encryption with Stored.
class CryptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    membackend::Register();
    RegisterProbe();
    Register();
    membackend::Reset();
    Probe().corrupt = false;
    Probe().no_hashes = false;
    Probe().opens.clear();
    Probe().bytes_read = 0;
    Probe().notify = nullptr;
    // The sections secret, twin and other wrap the same stored directory. The first two share a
    // password and hence their keys, while other has its own, so one stored tree can be seen with
    // the right and with the wrong keys. The section broken names an unknown feature, so that
    // making it fails.
    config_ = std::make_unique<membackend::ScopedConfigFile>(membackend::ScopedConfigFile::Sections{
        {"store", {{"type", "memory"}}},
        {"probe", {{"type", "probe"}}},
        {"nocopy", {{"type", "memory"}, {"disable", "copy,move,dir_move"}}},
        {"ci", {{"type", "memory"}, {"case_insensitive", "true"}}},
        {"dups", {{"type", "memory"}, {"duplicate_files", "true"}}},
        {"broken", {{"type", "memory"}, {"disable", "teleport"}}},
        {"secret", Section("store:enc")},
        {"twin", Section("store:enc")},
        {"other", Section("store:enc", "another password")},
        {"probed", Section("probe:enc")},
        {"obf", Section("store:obf", "pw", "obfuscate")},
        {"off", Section("store:off", "pw", "off")},
    });
  }
  void TearDown() override { config_.reset(); }

  static std::map<std::string, std::string> Section(const std::string& remote, const std::string& password = "pw",
                                                    const std::string& mode = "standard") {
    return {{"type", "crypt"}, {"remote", remote}, {"password", Obscured(password)}, {"filename_encryption", mode}};
  }
  // Call this before Make: a crypt remote takes its options when it is constructed and does not
  // follow later changes. The assertion is on false because an Error tests true when it holds a
  // failure.
  void SetOption(const std::string& section, const std::string& key, const std::string& value) {
    ASSERT_FALSE(fs::ConfigFileSet(section, key, value));
  }

  // Accepts ErrorIsFile, which comes with a usable remote over the file's directory. Any other
  // error is reported but does not end the test, as a fatal assertion cannot be used in a function
  // that returns a value; the result is then null, also when the remote is not a crypt one.
  std::shared_ptr<Fs> Make(const std::string& remote) {
    fs::NewFsResult r = fs::NewFs(ctx_, remote);
    EXPECT_FALSE(r.err && r.err != fs::ErrorIsFile()) << remote << ": " << r.err.Message();
    return std::dynamic_pointer_cast<Fs>(r.fs);
  }
  // The remote holding the stored files of store:PATH.
  memfs::MemFsPtr Stored(const std::string& path, const std::string& name = "store") {
    // Opens the backing store of the named remote directly, so files written here show up in the
    // crypt remote unencrypted, as foreign or damaged files would. Paths are relative to the given
    // root: for store:enc they start right after "enc".
    return memfs::New({.name = name, .root = path, .store = membackend::StoreFor(name)});
  }
  fs::ObjectPtr Put(const std::shared_ptr<Fs>& f, const std::string& remote, const std::string& content) {
    io::StringReader in(content);
    // Declares the true content length, which the encrypted size is worked out from.
    Result<fs::ObjectPtr> o = f->Put(ctx_, in, Src(remote, static_cast<int64_t>(content.size())), {});
    EXPECT_TRUE(o.ok()) << remote << ": " << o.error().Message();
    return o.ok() ? *o : nullptr;
  }

  Context ctx_;
  std::unique_ptr<membackend::ScopedConfigFile> config_;
};

// ---- Registration and construction ----

TEST_F(CryptTest, Registration) {
  fs::RegInfo* info = fs::Find("crypt").value();
  EXPECT_EQ(info->Description, "Encrypt/Decrypt a remote");
  EXPECT_EQ(info->Prefix, "crypt");
  const struct {
    std::string name;
    std::string default_text;
    bool password, required, advanced;
  } want[] = {
      {"remote", "", false, true, false},
      {"filename_encryption", "standard", false, false, false},
      {"directory_name_encryption", "true", false, false, false},
      {"password", "", true, false, false},
      {"password2", "", true, false, false},
      {"show_mapping", "false", false, false, true},
  };
  // Fatal, because the loop below indexes both lists by the same position. The order matters
  // further down too: index 1 is filename_encryption, 2 is directory_name_encryption and 5 is
  // show_mapping.
  ASSERT_EQ(info->Options.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    const fs::Option& o = info->Options[i];
    EXPECT_EQ(o.Name, want[i].name);
    EXPECT_EQ(fs::OptionValueString(o.Default), want[i].default_text) << o.Name;
    EXPECT_EQ(o.IsPassword, want[i].password) << o.Name;
    EXPECT_EQ(o.Required, want[i].required) << o.Name;
    EXPECT_EQ(o.Advanced, want[i].advanced) << o.Name;
  }
  // The flag is the prefix and the option name joined by a hyphen, with the underscores of the
  // name turned into hyphens.
  EXPECT_EQ(info->Options[5].FlagName(info->Prefix), "crypt-show-mapping");
  EXPECT_EQ(info->Options[5].Hide, fs::OptionHideConfigurator);
  EXPECT_EQ(info->Options[1].Examples.size(), 3u);
  EXPECT_EQ(info->Options[2].Examples.size(), 2u);
}

// Each section here has one thing wrong and is otherwise complete, so that the message checked can
// come from that cause alone. Only the noremote and nopass sections lack a setting; the others
// fail on what their remote setting points to.
TEST_F(CryptTest, ConstructionErrors) {
  SetOption("selfish", "type", "crypt");
  SetOption("selfish", "remote", "selfish:dir");
  SetOption("selfish", "password", Obscured("pw"));
  SetOption("lost", "type", "crypt");
  SetOption("lost", "remote", "nowhere:dir");
  SetOption("lost", "password", Obscured("pw"));
  SetOption("nopass", "type", "crypt");
  SetOption("nopass", "remote", "store:x");
  SetOption("ring1", "type", "crypt");
  SetOption("ring1", "remote", "ring2:a");
  SetOption("ring1", "password", Obscured("pw"));
  SetOption("ring2", "type", "crypt");
  SetOption("ring2", "remote", "ring1:b");
  SetOption("ring2", "password", Obscured("pw"));
  SetOption("noremote", "type", "crypt");
  SetOption("noremote", "password", Obscured("pw"));
  SetOption("wrapbroken", "type", "crypt");
  SetOption("wrapbroken", "remote", "broken:x");
  SetOption("wrapbroken", "password", Obscured("pw"));
  const struct {
    std::string remote;
    std::string want;
  } cases[] = {
      {"selfish:", "can't point crypt remote at itself - check the value of the remote setting"},
      {"lost:", "failed to parse remote \"nowhere:dir\" to wrap: didn't find section in config file"},
      {"nopass:", "password not set in config file"},
      {"noremote:", "crypt can't point to an empty remote - check the value of the remote setting"},
      {"wrapbroken:", "failed to make remote broken:\"x\" to wrap: unknown feature \"teleport\""},
  };
  for (const auto& tc : cases) {
    fs::NewFsResult r = fs::NewFs(ctx_, tc.remote);
    // No remote comes back with these errors, unlike ErrorIsFile, so a caller can tell a failure
    // by the null pointer.
    EXPECT_EQ(r.fs, nullptr) << tc.remote;
    EXPECT_EQ(r.err.Message(), tc.want) << tc.remote;
  }
  // Remotes wrapping each other in a circle.
  fs::NewFsResult ring = fs::NewFs(ctx_, "ring1:");
  EXPECT_EQ(ring.fs, nullptr);
  // Making ring1 makes ring2:a, which in turn makes ring1 at b joined with the encrypted form of
  // a. That path depends on the key, so the start and the end of the message are compared and the
  // middle is left out.
  EXPECT_TRUE(ring.err.Message().starts_with("failed to make remote ring2:\"a\" to wrap: failed to make remote ring1:"));
  EXPECT_TRUE(ring.err.Message().ends_with(
      "to wrap: crypt remote \"ring1\" refers back to itself through other remotes - check the value of the remote "
      "setting"))
      << ring.err.Message();
}

TEST_F(CryptTest, StoresEncryptedNamesAndContent) {
  auto f = Make("secret:");
  EXPECT_EQ(f->String(), "Encrypted drive 'secret:'");
  EXPECT_EQ(f->Hashes(), hash::Set());
  // Ten bytes more than a block holds, so the stored file has one full and one short block and the
  // size formula is tested on both.
  const std::string content = Pattern(kB + 10);
  fs::ObjectPtr o = Put(f, "dir/file.txt", content);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->Remote(), "dir/file.txt");
  EXPECT_EQ(o->Size(), static_cast<int64_t>(content.size()));

  // What the wrapped remote holds: the encrypted name and the stored form.
  const std::string stored_name = f->EncryptFileName("dir/file.txt").value();
  EXPECT_EQ(f->DecryptFileName(stored_name).value(), "dir/file.txt");
  std::vector<memfs::FileEntry> files = Stored("enc")->Files();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].path, stored_name);
  EXPECT_EQ(files[0].content.size(), static_cast<size_t>(EncryptedSize(static_cast<int64_t>(content.size()))));
  // The length is passed explicitly because the text ends in two zero bytes, where a plain C
  // string would stop.
  EXPECT_EQ(files[0].content.substr(0, 8), std::string("ZORVEX\0\0", 8));
  EXPECT_EQ(files[0].content.find(content.substr(0, 64)), std::string::npos);

  EXPECT_EQ(conformance::EntryNames(f->List(ctx_, "").value()), std::vector<std::string>{"d dir"});
  EXPECT_EQ(conformance::EntryNames(f->List(ctx_, "dir").value()), std::vector<std::string>{"o dir/file.txt"});
  fs::ObjectPtr found = f->NewObject(ctx_, "dir/file.txt").value();
  EXPECT_EQ(ReadObject(ctx_, found), content);
  EXPECT_EQ(found->Hash(ctx_, hash::MD5).error(), hash::ErrUnsupported());
  EXPECT_EQ(std::dynamic_pointer_cast<fs::ObjectUnWrapper>(found)->UnWrap()->Remote(), stored_name);
  // Another remote with the same password reads it; another password does not see it.
  EXPECT_EQ(ReadObject(ctx_, Make("twin:")->NewObject(ctx_, "dir/file.txt").value()), content);
  // Under another key the same path encrypts to a different stored name, so the lookup finds
  // nothing and never gets as far as a failed decryption. The listing on the next line is empty
  // because the stored name does not decrypt and is skipped.
  EXPECT_EQ(Make("other:")->NewObject(ctx_, "dir/file.txt").error(), fs::ErrorObjectNotFound());
  EXPECT_TRUE(Make("other:")->List(ctx_, "").value().empty());
}

TEST_F(CryptTest, RootNamingAFile) {
  auto f = Make("secret:");
  Put(f, "a/b/file.txt", "content");
  fs::NewFsResult r = fs::NewFs(ctx_, "secret:a/b/file.txt");
  ASSERT_EQ(r.err, fs::ErrorIsFile());
  auto file_fs = std::dynamic_pointer_cast<Fs>(r.fs);
  ASSERT_NE(file_fs, nullptr);
  // Root keeps the full path given, while the wrapped remote is rooted at the encrypted form of
  // the parent "a/b". Names passed to this remote are therefore relative to that parent, as the
  // lookup of "file.txt" below shows.
  EXPECT_EQ(file_fs->Root(), "a/b/file.txt");
  EXPECT_EQ(file_fs->UnWrap()->Root(), "enc/" + f->GetCipher()->EncryptDirName("a/b").value());
  // What the overlap checks see through to.
  EXPECT_EQ(file_fs->UnderlyingRemotes(), std::vector<fs::FsPtr>{file_fs->UnWrap()});
  EXPECT_EQ(ReadObject(ctx_, file_fs->NewObject(ctx_, "file.txt").value()), "content");
  // A directory root is no file.
  fs::NewFsResult dir = fs::NewFs(ctx_, "secret:a/b");
  EXPECT_FALSE(dir.err);
  EXPECT_EQ(conformance::EntryNames(dir.fs->List(ctx_, "").value()), std::vector<std::string>{"o file.txt"});
}

TEST_F(CryptTest, FeaturesFollowTheWrappedRemote) {
  SetOption("ci-std", "type", "crypt");
  SetOption("ci-std", "remote", "ci:x");
  SetOption("ci-std", "password", Obscured("pw"));
  SetOption("ci-off", "type", "crypt");
  SetOption("ci-off", "remote", "ci:x");
  SetOption("ci-off", "password", Obscured("pw"));
  SetOption("ci-off", "filename_encryption", "off");
  SetOption("ci-obf", "type", "crypt");
  SetOption("ci-obf", "remote", "ci:x");
  SetOption("ci-obf", "password", Obscured("pw"));
  SetOption("ci-obf", "filename_encryption", "obfuscate");
  SetOption("limited", "type", "crypt");
  SetOption("limited", "remote", "nocopy:x");
  SetOption("limited", "password", Obscured("pw"));
  // Case-insensitive names only where names are kept and the wrapped remote ignores case.
  EXPECT_TRUE(Make("ci-off:")->Features()->CaseInsensitive);
  EXPECT_FALSE(Make("ci-std:")->Features()->CaseInsensitive);
  EXPECT_FALSE(Make("ci-obf:")->Features()->CaseInsensitive);
  EXPECT_FALSE(Make("off:")->Features()->CaseInsensitive);

  // The remote is kept in a variable because Features returns a raw pointer into it. In the
  // single-expression checks above, the temporary lives long enough.
  auto full_fs = Make("secret:");
  fs::Features* full = full_fs->Features();
  EXPECT_TRUE(full->Copy && full->Move && full->DirMove && full->Purge && full->ListR && full->PutStream && full->About);
  EXPECT_TRUE(full->UnWrap && full->WrapFs && full->SetWrapper);
  EXPECT_FALSE(full->ChangeNotify || full->PublicLink || full->PutUnchecked || full->MergeDirs || full->CleanUp ||
               full->OpenWriterAt || full->UserInfo || full->Disconnect || full->DirCacheFlush);
  EXPECT_TRUE(full->CanHaveEmptyDirectories);
  EXPECT_FALSE(full->DuplicateFiles || full->BucketBased || full->SetTier || full->GetTier);

  auto limited_fs = Make("limited:");
  fs::Features* limited = limited_fs->Features();
  EXPECT_FALSE(limited->Copy || limited->Move || limited->DirMove);
  // The control: the wrapped remote has just copy, move and directory move switched off, so an
  // operation not named there must still be offered.
  EXPECT_TRUE(limited->Purge);

  auto probed_fs = Make("probed:");
  fs::Features* probed = probed_fs->Features();
  EXPECT_TRUE(probed->ChangeNotify && probed->PublicLink);
  // The crypt class declares these operations itself, but ProbeFs has none of them, so they must
  // be absent from the record.
  EXPECT_FALSE(probed->Copy || probed->Purge || probed->ListR);
  // Plain bytes written at offsets would bypass the encryption: never offered.
  ASSERT_TRUE(probed_fs->UnWrap()->Features()->OpenWriterAt);
  EXPECT_FALSE(probed->OpenWriterAt);
}

// ---- Listings ----

TEST_F(CryptTest, UndecryptableNamesAreLeftOut) {
  auto f = Make("secret:");
  Put(f, "good.txt", "good");
  memfs::MemFsPtr raw = Stored("enc");
  ASSERT_TRUE(raw->WriteObject(ctx_, "not-encrypted.txt", "plain", kT).ok());
  ASSERT_FALSE(raw->Mkdir(ctx_, "plain dir"));
  // An upload's temporary file in the wrapped remote (one a killed process left) is no name of
  // this remote: left out without a complaint and not counted, so that syncs still delete.
  ASSERT_TRUE(raw->WriteObject(ctx_, "." + f->EncryptFileName("good.txt").value() + ".0123456789abcdef.partial",
                               "half", kT).ok());
  {
    LogCapture logs;
    // The global statistics keep counting across tests, so the check is on the increase. The
    // expected 2 is one for the file and one for the directory; the partial upload adds nothing.
    const int64_t errors_before = accounting::GlobalStats()->GetErrors();
    EXPECT_EQ(conformance::EntryNames(f->List(ctx_, "").value()), std::vector<std::string>{"o good.txt"});
    // Each name left out is seen by the user and counted, so that a sync deletes nothing for it.
    EXPECT_EQ(accounting::GlobalStats()->GetErrors() - errors_before, 2);
    EXPECT_TRUE(fserrors::IsNoRetryError(accounting::GlobalStats()->GetLastError()));
    std::vector<std::string> notices;
    for (const std::string& l : logs.Lines()) {
      if (!l.starts_with("DEBUG ")) notices.push_back(l);
    }
    ASSERT_EQ(notices.size(), 2u) << ::testing::PrintToString(logs.Lines());
    EXPECT_EQ(notices[0].rfind("NOTICE ", 0), 0u) << notices[0];
    // The bad input byte is the hyphen: in "not-encrypted.txt" the bytes 0 to 2 are n, o and t,
    // which the alphabet has, and byte 3 is the first it lacks.
    EXPECT_TRUE(logs.Has("not-encrypted.txt: Skipping undecryptable file name: illegal base32 data at input byte 3"));
    EXPECT_TRUE(logs.Has("plain dir: Skipping undecryptable dir name: "));
  }
  // Recursive listings translate the same way.
  std::vector<std::string> names;
  ASSERT_FALSE(f->ListR(ctx_, "", [&](fs::DirEntries entries) {
    for (auto& e : entries) names.push_back(e->Remote());
    return Error();
  }));
  EXPECT_EQ(names, std::vector<std::string>{"good.txt"});
  // The caller's error ends a recursive listing.
  EXPECT_EQ(f->ListR(ctx_, "", [](fs::DirEntries) { return errors::New("enough"); }).Message(), "enough");
}

TEST_F(CryptTest, ShowMappingLogsEachName) {
  SetOption("secret", "show_mapping", "true");
  auto f = Make("secret:");
  Put(f, "dir/x", "x");
  // Capturing starts after the upload, so the line looked for must come from the listing.
  LogCapture logs;
  ASSERT_TRUE(f->List(ctx_, "dir").ok());
  EXPECT_TRUE(logs.Has("NOTICE dir/x: Encrypts to \"" + f->EncryptFileName("dir/x").value() + "\""));
}

// ---- Uploads ----

TEST_F(CryptTest, UploadsAreVerified) {
  auto f = Make("probed:");
  ASSERT_NE(Put(f, "ok.txt", "fine"), nullptr);

  Probe().corrupt = true;
  io::StringReader in(Pattern(1000));
  // The damage is done after the bytes have left the crypt layer. Its running hash covers the good
  // bytes and the stored object's hash the damaged ones, which is how the two come to differ.
  Result<fs::ObjectPtr> bad = f->Put(ctx_, in, Src("bad.txt", 1000), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("corrupted on transfer: MD5 crypted hash differ \"")) << bad.error().Message();
  // The damaged object was removed.
  EXPECT_EQ(f->NewObject(ctx_, "bad.txt").error(), fs::ErrorObjectNotFound());
  // Update is checked too: a damaged replacement is removed as well.
  fs::ObjectPtr ok = f->NewObject(ctx_, "ok.txt").value();
  io::StringReader again(Pattern(1000, 1));
  // The handle was obtained from an intact file, so the damage comes from this Update alone. As
  // the old content is already replaced when the check fails, removal leaves no file at all under
  // the name.
  EXPECT_TRUE(ok->Update(ctx_, again, Src("ok.txt", 1000), {}).Message().starts_with("corrupted on transfer: MD5"));
  EXPECT_EQ(f->NewObject(ctx_, "ok.txt").error(), fs::ErrorObjectNotFound());

  // Without hashes there is nothing to check against; the damage then shows when reading, as an
  // error that names the file (for a short last block, the short read's own error).
  Probe().no_hashes = true;
  ASSERT_NE(Put(f, "dir/unchecked.txt", Pattern(kB + 1000)), nullptr);
  fs::ObjectPtr unchecked = f->NewObject(ctx_, "dir/unchecked.txt").value();
  // ReadObject gives a failure as text in angle brackets, so it can be compared like content. The
  // damaged byte lies in the first block, which is full here because the file is longer than kB;
  // it is read whole and then fails authentication.
  EXPECT_EQ(ReadObject(ctx_, unchecked),
            "<dir/unchecked.txt: failed to authenticate decrypted block - bad password?>");
  ASSERT_NE(Put(f, "dir/short.txt", Pattern(1000)), nullptr);
  EXPECT_EQ(ReadObject(ctx_, f->NewObject(ctx_, "dir/short.txt").value()), "<dir/short.txt: unexpected EOF>");
}

// Uploads large enough to be encrypted ahead of the writes are verified just the same.
TEST_F(CryptTest, LargeUploadsAreVerified) {
  auto f = Make("probed:");
  const std::string content = Pattern(3 * 1024 * 1024 + 17);
  fs::ObjectPtr o = Put(f, "big.bin", content);
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(ReadObject(ctx_, f->NewObject(ctx_, "big.bin").value()), content);

  Probe().corrupt = true;
  io::StringReader in(content);
  Result<fs::ObjectPtr> bad = f->Put(ctx_, in, Src("bad.bin", static_cast<int64_t>(content.size())), {});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().Message().starts_with("corrupted on transfer: MD5 crypted hash differ \"")) << bad.error().Message();
  EXPECT_EQ(f->NewObject(ctx_, "bad.bin").error(), fs::ErrorObjectNotFound());
}

// Over the local disk the encrypted bytes are hashed once: the stored file's cached digest is the
// one the upload computed, and it is the digest of the bytes really stored.
TEST_F(CryptTest, UploadsToTheLocalDiskHashOnce) {
  local::Register();
  testutil::TempDir tmp("crypt-local");
  const std::filesystem::path dir = tmp.path();
  SetOption("disk", "type", "crypt");
  SetOption("disk", "remote", dir.string());
  SetOption("disk", "password", Obscured("pw"));
  auto f = Make("disk:");
  ASSERT_NE(f, nullptr);
  // One small upload and one of over 2 MiB, so that both the plain path and the one that encrypts
  // ahead are covered. The second replaces the first under the same name, so a digest kept from
  // the first would show up as a mismatch.
  for (size_t size : {size_t{1000}, size_t{2 * 1024 * 1024 + 5}}) {
    const std::string content = Pattern(size);
    fs::ObjectPtr o = Put(f, "file.bin", content);
    ASSERT_NE(o, nullptr) << size;
    EXPECT_EQ(ReadObject(ctx_, f->NewObject(ctx_, "file.bin").value()), content) << size;
    fs::ObjectPtr stored = std::dynamic_pointer_cast<Object>(o)->UnWrap();
    // Reads the file straight from the disk, without the stored object, so the digest computed
    // from it is independent of the cached one.
    std::ifstream file(dir / std::filesystem::path(stored->Remote()), std::ios::binary);
    // The extra parentheses keep the line from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    io::StringReader bytes_in(bytes);
    EXPECT_EQ(stored->Hash(ctx_, hash::MD5).value_or("<error>"),
              hash::StreamTypes(bytes_in, hash::MD5).value()[hash::MD5])
        << size;
  }
}

TEST_F(CryptTest, UpdateReplacesContent) {
  auto f = Make("secret:");
  fs::ObjectPtr o = Put(f, "file", "first version");
  io::StringReader in("second");
  ASSERT_FALSE(o->Update(ctx_, in, Src("file", 6), {}));
  // The same handle must show the new size after an update, without being looked up again.
  EXPECT_EQ(o->Size(), 6);
  EXPECT_EQ(ReadObject(ctx_, f->NewObject(ctx_, "file").value()), "second");
}

TEST_F(CryptTest, AccountingCountsTheEncryptedBytes) {
  auto f = Make("secret:");
  const std::string content = Pattern(5000);
  accounting::StatsInfoPtr stats = accounting::NewStats();
  auto src = object::NewMemoryObject("counted", kT, content);
  accounting::TransferPtr tr = stats->NewTransfer(*src);
  // The account wraps the plain reader, yet the total expected below is the encrypted size.
  // Counting the 5000 plain bytes would come out too low by the header and the block overhead.
  accounting::AccountPtr acc = tr->Account(std::make_shared<io::StringReader>(content));
  Result<fs::ObjectPtr> o = f->Put(ctx_, *acc, src, {});
  // Ends the transfer before the assertion, so that it is ended also when the upload failed.
  tr->Done(o.error());
  ASSERT_TRUE(o.ok()) << o.error().Message();
  EXPECT_EQ(stats->GetBytes(), EncryptedSize(5000));
  EXPECT_EQ(ReadObject(ctx_, *o), content);
}

TEST_F(CryptTest, PutUncheckedMakesDuplicates) {
  SetOption("dupcrypt", "type", "crypt");
  SetOption("dupcrypt", "remote", "dups:x");
  SetOption("dupcrypt", "password", Obscured("pw"));
  auto f = Make("dupcrypt:");
  ASSERT_TRUE(f->Features()->PutUnchecked);
  for (std::string content : {"one", "two"}) {
    io::StringReader in(content);
    // Called through the feature record, as a caller would. Both uploads encrypt to the same
    // stored name, so the wrapped remote must allow duplicates for the listing to show two
    // entries.
    ASSERT_TRUE(f->Features()->PutUnchecked(ctx_, in, Src("same", 3), {}).ok());
  }
  EXPECT_EQ(f->List(ctx_, "").value().size(), 2u);
  // Calling the method directly on a remote whose wrapped remote lacks the operation gives an
  // error, so the missing entry in Features is not the sole guard.
  EXPECT_EQ(Make("secret:")->PutUnchecked(ctx_, *std::make_unique<io::StringReader>("x"), Src("y", 1), {}).error().Message(),
            "can't PutUnchecked");
}

// ---- Objects ----

TEST_F(CryptTest, SizesThatCannotBeEncrypted) {
  auto f = Make("secret:");
  Put(f, "source", "some content");
  memfs::MemFsPtr raw = Stored("enc");
  // Cuts the stored file to its 32-byte header and 8 bytes of the first block, too few for the
  // block's own header. Opening still works because the file header is whole; the size is given as
  // 0 and the read fails.
  const std::string header_and_8 = raw->Files()[0].content.substr(0, 40);
  ASSERT_TRUE(raw->WriteObject(ctx_, f->EncryptFileName("forty").value(), header_and_8, kT).ok());
  fs::ObjectPtr o = f->NewObject(ctx_, "forty").value();
  LogCapture logs;
  EXPECT_EQ(o->Size(), 0);
  EXPECT_TRUE(logs.Has("DEBUG forty: Bad size for decrypt: file has truncated block header"));
  EXPECT_EQ(ReadObject(ctx_, o), "<forty: unexpected EOF>");
}

TEST_F(CryptTest, RangedOpensFetchOnlyWhatTheyNeed) {
  auto f = Make("probed:");
  const std::string content = Pattern(3 * kB + 100);
  fs::ObjectPtr o = Put(f, "big", content);
  // Drops what the upload recorded, so that the numbers below belong to the reads alone.
  Probe().opens.clear();
  Probe().bytes_read = 0;
  EXPECT_EQ(ReadObject(ctx_, o, {std::make_shared<fs::RangeOption>(100, 199)}), content.substr(100, 100));
  // Ranges include both ends, so 100 to 199 is 100 bytes. The header is fetched first as bytes 0
  // to 31, then the first block as 32 to 65583, which is 65552 bytes: a block can be checked only
  // as a whole, however little of it is wanted.
  EXPECT_EQ(Probe().opens, (std::vector<std::string>{"RangeOption(0,31)", "RangeOption(32,65583)"}));
  EXPECT_EQ(Probe().bytes_read, 32 + static_cast<int64_t>(kBlockSize));

  // A start of -1 asks for the last bytes: with 3 * kB + 100 in the file, the last 150 begin at 3
  // * kB - 50 and so span the end of the third block and the short fourth. The range from kB - 10
  // to kB + 9 is 20 bytes, ten on each side of a boundary.
  const struct {
    fs::OpenOptions options;
    std::string want;
  } cases[] = {
      {{std::make_shared<fs::RangeOption>(kB - 10, kB + 9)}, content.substr(kB - 10, 20)},
      {{std::make_shared<fs::SeekOption>(2 * kB)}, content.substr(2 * kB)},
      {{std::make_shared<fs::RangeOption>(-1, 150)}, content.substr(content.size() - 150)},
      {{std::make_shared<fs::RangeOption>(3 * kB + 100, -1)}, ""},
      {{std::make_shared<fs::RangeOption>(50, 10)}, ""},  // ends before it starts
      {{std::make_shared<fs::HTTPOption>("X-Test", "1"), std::make_shared<fs::RangeOption>(0, 4)}, content.substr(0, 5)},
  };
  for (const auto& tc : cases) EXPECT_EQ(ReadObject(ctx_, o, tc.options), tc.want) << tc.options.back()->String();
  // Options other than ranges are passed on.
  EXPECT_EQ(Probe().opens.back(), "HTTPOption(\"X-Test\",\"1\"),RangeOption(0,65583)");

  // A file of whole blocks read from its very end: nothing, not an error.
  fs::ObjectPtr whole = Put(f, "whole", Pattern(kB));
  EXPECT_EQ(ReadObject(ctx_, whole, {std::make_shared<fs::SeekOption>(kB)}), "");
  EXPECT_EQ(ReadObject(ctx_, whole, {std::make_shared<fs::SeekOption>(kB + 5)}), "");

  // The reader can be moved.
  fs::ReadCloserPtr r = o->Open(ctx_, {}).value();
  auto* seeker = dynamic_cast<fs::RangeSeeker*>(r.get());
  ASSERT_NE(seeker, nullptr);
  // Moves to one byte past the start of the third block and limits what follows to 3 bytes. The
  // value returned is the new plain offset, and reading to the end then stops at the limit, not at
  // the end of the file.
  EXPECT_EQ(seeker->RangeSeek(ctx_, 2 * kB + 1, io::kSeekStart, 3).value_or(-1), static_cast<int64_t>(2 * kB + 1));
  EXPECT_EQ(io::ReadAll(*r).value(), content.substr(2 * kB + 1, 3));
  EXPECT_FALSE(r->Close());
  EXPECT_EQ(r->Close(), ErrFileClosed());
  // The stored object's own errors are not renamed.
  ASSERT_FALSE(o->Remove(ctx_));
  // Compared for equality, so the wrapped remote's error must come through without the file name
  // in front, unlike errors about damaged data.
  EXPECT_EQ(o->Open(ctx_, {}).error(), fs::ErrorObjectNotFound());
}

TEST_F(CryptTest, DamagedStoredFilesAreNamed) {
  auto f = Make("secret:");
  Put(f, "dir/damaged", Pattern(100));
  memfs::MemFsPtr raw = Stored("enc");
  const std::string name = f->EncryptFileName("dir/damaged").value();
  std::string stored = raw->Files()[0].content;
  // Breaks the first byte of the magic. The header is checked while opening, so the error comes
  // from Open itself, before any read.
  stored[0] = 'X';
  ASSERT_TRUE(raw->WriteObject(ctx_, name, stored, kT).ok());
  EXPECT_EQ(f->NewObject(ctx_, "dir/damaged").value()->Open(ctx_, {}).error().Message(),
            "dir/damaged: not an encrypted file - bad magic string");
}

TEST_F(CryptTest, ComputeHashMatchesTheStoredFile) {
  auto f = Make("secret:");
  const std::string content = Pattern(2 * kB + 7);
  auto o = std::dynamic_pointer_cast<Object>(Put(f, "hashed", content));
  ASSERT_NE(o, nullptr);
  const std::string stored_md5 = o->UnWrap()->Hash(ctx_, hash::MD5).value();
  auto same = object::NewMemoryObject("hashed", kT, content);
  // Equal digests are possible because ComputeHash encrypts with the nonce taken from the stored
  // header. With a fresh nonce the same content would give other bytes and another hash.
  EXPECT_EQ(f->ComputeHash(ctx_, o, same, hash::MD5).value(), stored_md5);
  auto other = object::NewMemoryObject("hashed", kT, content + "!");
  EXPECT_NE(f->ComputeHash(ctx_, o, other, hash::MD5).value(), stored_md5);
  EXPECT_EQ(f->ComputeHash(ctx_, o, same, hash::SHA1).value(), o->UnWrap()->Hash(ctx_, hash::SHA1).value());

  // A stored file that is not encrypted.
  memfs::MemFsPtr raw = Stored("enc");
  // At 100 bytes the file is long enough for a full 32-byte header, so it is the magic check that
  // fails and not a short read.
  ASSERT_TRUE(raw->WriteObject(ctx_, f->EncryptFileName("junk").value(), std::string(100, 'j'), kT).ok());
  auto junk = std::dynamic_pointer_cast<Object>(f->NewObject(ctx_, "junk").value());
  EXPECT_EQ(f->ComputeHash(ctx_, junk, same, hash::MD5).error().Message(),
            "failed to open object to read nonce: not an encrypted file - bad magic string");
}

TEST_F(CryptTest, ObjectExtras) {
  auto f = Make("secret:");
  auto o = std::dynamic_pointer_cast<Object>(Put(f, "x", "x"));
  EXPECT_EQ(o->SetTier("cold").Message(), "crypt: underlying remote does not support SetTier");
  EXPECT_EQ(o->GetTier(), "");
  EXPECT_EQ(o->ID(), dynamic_cast<fs::IDer&>(*o->UnWrap()).ID());
  EXPECT_EQ(o->String(), "x");
  EXPECT_EQ(o->Fs(), f);
  // An object whose stored name does not decrypt shows its stored name.
  memfs::MemFsPtr raw = Stored("enc");
  fs::ObjectPtr stray = raw->WriteObject(ctx_, "stray", "", kT).value();
  // The object is built by hand because a listing would leave this name out. Remote has no way to
  // report an error, so it falls back to the stored name.
  EXPECT_EQ(Object(f, stray).Remote(), "stray");
}

// ---- Server-side operations ----

TEST_F(CryptTest, ServerSideOperationsNeedTheSameKeys) {
  auto f = Make("secret:");
  auto twin = Make("twin:");
  auto other = Make("other:");
  fs::ObjectPtr o = Put(f, "a/file", "payload");

  // The source belongs to another remote instance; equal keys are enough. The stored bytes are
  // copied as they are, so they must be readable through f as well.
  fs::ObjectPtr copied = twin->Copy(ctx_, o, "b/copy").value();
  EXPECT_EQ(copied->Remote(), "b/copy");
  EXPECT_EQ(ReadObject(ctx_, f->NewObject(ctx_, "b/copy").value()), "payload");
  fs::ObjectPtr moved = f->Move(ctx_, copied, "c/moved").value();
  EXPECT_EQ(ReadObject(ctx_, moved), "payload");
  EXPECT_EQ(f->NewObject(ctx_, "b/copy").error(), fs::ErrorObjectNotFound());
  ASSERT_FALSE(twin->DirMove(ctx_, f, "c", "d"));
  EXPECT_EQ(ReadObject(ctx_, f->NewObject(ctx_, "d/moved").value()), "payload");

  // Other keys would leave data nobody can read: the caller copies through instead.
  EXPECT_EQ(other->Copy(ctx_, o, "x").error(), fs::ErrorCantCopy());
  EXPECT_EQ(other->Move(ctx_, o, "x").error(), fs::ErrorCantMove());
  EXPECT_EQ(other->DirMove(ctx_, f, "a", "z"), fs::ErrorCantDirMove());
  // Objects and remotes of other kinds.
  auto mem = object::NewMemoryObject("m", kT, "m");
  EXPECT_EQ(f->Copy(ctx_, mem, "m").error(), fs::ErrorCantCopy());
  EXPECT_EQ(f->Move(ctx_, mem, "m").error(), fs::ErrorCantMove());
  LogCapture logs;
  // Here the source remote is not a crypt remote at all, which is refused before keys are
  // compared.
  EXPECT_EQ(f->DirMove(ctx_, Stored("enc"), "a", "z"), fs::ErrorCantDirMove());
  EXPECT_TRUE(logs.Has("Can't move directory - not same remote type"));
  // After all the refusals the source must still be there with its content.
  EXPECT_EQ(ReadObject(ctx_, f->NewObject(ctx_, "a/file").value()), "payload");
}

TEST_F(CryptTest, ChangeNotificationsAreDecrypted) {
  auto f = Make("probed:");
  std::vector<std::pair<std::string, fs::EntryType>> seen;
  // The callback refers to the local vector and stays stored in the probe after this test ends, so
  // nothing may call it later; the next SetUp clears it.
  f->Features()->ChangeNotify(ctx_, [&](const std::string& path, fs::EntryType t) { seen.emplace_back(path, t); },
                              nullptr);
  ASSERT_TRUE(Probe().notify);
  LogCapture logs;
  // The entry type decides how a path is decrypted, so each path is encrypted here with the
  // matching function. The last two calls are dropped for different reasons: one path does not
  // decrypt, and the other comes with an unknown type although its path is good.
  Probe().notify(f->GetCipher()->EncryptDirName("some/dir").value(), fs::EntryDirectory);
  Probe().notify(f->EncryptFileName("some/file").value(), fs::EntryObject);
  Probe().notify("garbage!", fs::EntryObject);
  Probe().notify(f->EncryptFileName("x").value(), 7);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, fs::EntryType>>{{"some/dir", fs::EntryDirectory},
                                                                       {"some/file", fs::EntryObject}}));
  EXPECT_TRUE(logs.Has("NOTICE Encrypted drive 'probed:': ChangeNotify was unable to decrypt \"garbage!\": "));
  EXPECT_TRUE(logs.Has("ERROR " + f->EncryptFileName("x").value() + ": crypt ChangeNotify: ignoring unknown EntryType 7"));
}

TEST_F(CryptTest, PublicLinksPointAtStoredNames) {
  auto f = Make("probed:");
  Put(f, "dir/file", "x");
  EXPECT_EQ(f->PublicLink(ctx_, "dir/file").value(), "https://probe/" + f->EncryptFileName("dir/file").value());
  // The name exists just as a directory, so the link must be to its encrypted directory name and
  // not to a file name.
  EXPECT_EQ(f->PublicLink(ctx_, "dir").value(), "https://probe/" + f->GetCipher()->EncryptDirName("dir").value());
  EXPECT_EQ(Make("secret:")->PublicLink(ctx_, "x").error().Message(), "PublicLink not supported");
}

TEST_F(CryptTest, PasswordsStayOutOfTheLog) {
  SetOption("secret", "password2", Obscured("pepper"));
  LogCapture logs;
  auto f = Make("secret:");
  Put(f, "file", "x");
  ASSERT_TRUE(f->List(ctx_, "").ok());
  // Making a second remote gives its construction a chance to log too. The result does not matter
  // here, so the error is explicitly dropped.
  fs::NewFs(ctx_, "other:").err.Ignore();
  for (const std::string& line : logs.Lines()) {
    for (const std::string& secret : {std::string("pw"), std::string("pepper"), Obscured("pw"), Obscured("pepper")}) {
      // Looks for the secret at the start of a word or a quoted text. A bare search for something
      // as short as "pw" could match inside an unrelated word.
      EXPECT_EQ(line.find(" " + secret), std::string::npos) << line;
      EXPECT_EQ(line.find("\"" + secret), std::string::npos) << line;
    }
  }
}

// ---- The conformance suite over the in-memory remote ----

class CryptConformance : public conformance::FsConformanceTest {
 protected:
  // The name encryption setting under test. SetUp reads it after construction, so an override in a
  // derived fixture takes effect and is all that is needed to run the suite in another mode.
  virtual std::string Mode() const { return "standard"; }
  void SetUp() override {
    membackend::Register();
    Register();
    membackend::Reset();
    // Has to be in place before anything makes a remote from "conf:", hence before the base class
    // is set up.
    config_ = std::make_unique<membackend::ScopedConfigFile>(membackend::ScopedConfigFile::Sections{
        {"conf", {{"type", "crypt"}, {"remote", ":memory:conformance"}, {"password", Obscured("pw")},
                  {"filename_encryption", Mode()}}}});
    FsConformanceTest::SetUp();
  }
  void TearDown() override { config_.reset(); }
  Result<fs::FsPtr> NewEmptyRemote() override {
    fs::NewFsResult r = fs::NewFs(Context(), "conf:root");
    // Any error is a failure here, ErrorIsFile included, as the suite needs a directory to work
    // in.
    if (r.err) return r.err;
    return r.fs;
  }
  conformance::Declaration Declare() const override {
    // These are the operations the in-memory remote has and the crypt remote passes on, the same
    // set that FeaturesFollowTheWrappedRemote finds on "secret:".
    return {.purge = true, .copy = true, .move = true, .dir_move = true, .list_r = true, .put_stream = true, .about = true};
  }
  std::unique_ptr<membackend::ScopedConfigFile> config_;
};
ZORVEX_FS_CONFORMANCE_TESTS(CryptConformance)

class CryptObfuscateConformance : public CryptConformance {
 protected:
  std::string Mode() const override { return "obfuscate"; }
};
ZORVEX_FS_CONFORMANCE_TESTS(CryptObfuscateConformance)

class CryptOffConformance : public CryptConformance {
 protected:
  std::string Mode() const override { return "off"; }
  conformance::Declaration Declare() const override {
    // Starts from the standard declaration, so that the modes differ in the one flag set here.
    conformance::Declaration d = CryptConformance::Declare();
    // Without name encryption a file's name below gets the ".bin" suffix and a directory's does
    // not, so both may be made under one visible name.
    d.file_and_directory_names_apart = true;
    return d;
  }
};
ZORVEX_FS_CONFORMANCE_TESTS(CryptOffConformance)

}  // namespace
}  // namespace zorvex::backend::crypt

// Uploads to the servers as stock clients send them (curl, OpenSSH sftp): two clients uploading
// one name at once, and a client killed in the middle of its upload. Every peer runs on 127.0.0.1
// and a free port and is stopped by its pid.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "lib/process/process.h"
#include "test/run.h"
#include "test/util.h"

namespace zorvex::e2e {
namespace {

namespace fsys = std::filesystem;

bool Have(const char* program) { return Program({"sh", "-c", std::string("command -v ") + program}).status == 0; }

// A client running in the background.
struct Client {
  process::Child child;
  int Wait() {
    auto r = child.Wait();
    return r.ok() ? *r : -1;
  }
};

Client StartClient(const std::vector<std::string>& argv) {
  process::Options o;
  o.argv = argv;
  auto c = process::Start(o);
  EXPECT_TRUE(c.ok()) << argv[0] << ": " << (c.ok() ? "" : c.error().Message());
  return Client{c.ok() ? std::move(*c) : process::Child()};
}

// One server under test, and the commands of a stock client that uploads a local file to it.
class Peer {
 public:
  // kind: webdav, ftp, sftp or restic; mode: the --vfs-cache-mode ("" for restic).
  Peer(const std::string& kind, const std::string& mode) : kind_(kind), root_(TempDir()), cache_(TempDir()) {
    std::vector<std::string> args = {"serve", kind, root_};
    if (!mode.empty()) args.insert(args.end(), {"--vfs-cache-mode", mode, "--cache-dir", cache_});
    if (kind == "ftp") {
      std::random_device rd;
      const int lo = 20000 + static_cast<int>(rd() % 30000);
      args.insert(args.end(), {"--user", "u", "--pass", "p", "--passive-port",
                               std::to_string(lo) + "-" + std::to_string(lo + 500)});
    }
    if (kind == "sftp") {
      keys_ = TempDir();
      for (const char* key : {"id", "host"}) {
        Outcome k = Program({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", keys_ + "/" + key});
        EXPECT_EQ(k.status, 0) << k.err;
      }
      args.insert(args.end(), {"--key", keys_ + "/host", "--authorized-keys", keys_ + "/id.pub"});
    }
    s_ = std::make_unique<Serving>(args);
  }
  bool up() const { return s_->up(); }
  const std::string& root() const { return root_; }
  const std::string& cacheDir() const { return cache_; }
  Outcome Stop() { return s_->Stop(); }

  // Where an upload of name lands on disk.
  std::string Stored(const std::string& name) const {
    if (kind_ == "restic") return root_ + "/data/" + name.substr(0, 2) + "/" + name;
    return root_ + "/" + name;
  }

  // The client command uploading local as name; its exit status 0 means it was told "stored".
  std::vector<std::string> Upload(const std::string& local, const std::string& name, const std::string& rate = "") {
    const std::string port = std::to_string(s_->port());
    std::vector<std::string> curl = {"curl", "-sS", "-f", "--max-time", "120", "-o", "/dev/null"};
    if (!rate.empty()) curl.insert(curl.end(), {"--limit-rate", rate});
    if (kind_ == "webdav") {
      curl.insert(curl.end(), {"-T", local, s_->URL() + "/" + name});
    } else if (kind_ == "ftp") {
      curl.insert(curl.end(), {"-u", "u:p", "-T", local, "ftp://127.0.0.1:" + port + "/" + name});
    } else if (kind_ == "restic") {
      curl.insert(curl.end(), {"-X", "POST", "--data-binary", "@" + local, s_->URL() + "/data/" + name});
    } else {
      const std::string batch = TempDir() + "/batch";
      WriteFile(batch, "put " + local + " " + name + "\n");
      return {"sftp", "-q", "-b", batch, "-P", port, "-i", keys_ + "/id", "-o", "StrictHostKeyChecking=no",
              "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "alice@127.0.0.1"};
    }
    return curl;
  }

 private:
  std::string kind_, root_, cache_, keys_;
  std::unique_ptr<Serving> s_;
};

struct Case {
  const char* kind;
  const char* mode;
};

// Of two uploads of one name at once, the file stored is one of them, whole, and that client was
// told it was stored (the other may have been refused).
TEST(ServeUploads, TwoUploadsOfOneNameEndWholeFromOne) {
  if (!Have("curl") || !Have("sftp") || !Have("ssh-keygen")) GTEST_SKIP() << "curl and OpenSSH's sftp are needed";
  const std::string files = TempDir();
  const std::string a_path = files + "/A.bin", b_path = files + "/B.bin";
  const std::string a = RandomBytes(30'000'000, 1), b = RandomBytes(20'000'000, 2);
  WriteFile(a_path, a);
  WriteFile(b_path, b);
  const std::string name = "ab0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcd";
  constexpr int kRepeats = 5;
  const Case cases[] = {
      {"webdav", "off"}, {"webdav", "writes"}, {"webdav", "full"}, {"ftp", "off"},  {"ftp", "writes"},
      {"ftp", "full"},   {"sftp", "off"},      {"sftp", "writes"}, {"sftp", "full"}, {"restic", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.kind) + " " + c.mode);
    Peer peer(c.kind, c.mode);
    ASSERT_TRUE(peer.up());
    for (int i = 0; i < kRepeats; i++) {
      SCOPED_TRACE("run " + std::to_string(i));
      Client ca = StartClient(peer.Upload(a_path, name));
      Client cb = StartClient(peer.Upload(b_path, name));
      const int sa = ca.Wait(), sb = cb.Wait();
      EXPECT_TRUE(sa == 0 || sb == 0) << "both uploads refused: " << sa << " " << sb;
      const std::string got = ReadFile(peer.Stored(name));
      const bool is_a = got == a, is_b = got == b;
      EXPECT_TRUE(is_a || is_b) << "stored " << got.size() << " bytes matching neither upload";
      if (is_a) {
        EXPECT_EQ(sa, 0) << "A stored though its client was told it failed";
      }
      if (is_b) {
        EXPECT_EQ(sb, 0) << "B stored though its client was told it failed";
      }
    }
    // Nothing of the uploads is left behind beside the file.
    EXPECT_EQ(std::distance(fsys::directory_iterator(fsys::path(peer.Stored(name)).parent_path()),
                            fsys::directory_iterator()),
              1);
    std::error_code ec;
    EXPECT_TRUE(!fsys::exists(peer.cacheDir() + "/vfsUpload") || fsys::is_empty(peer.cacheDir() + "/vfsUpload", ec));
    Outcome out = peer.Stop();
    EXPECT_THAT(out.err, ::testing::Not(::testing::HasSubstr("Sanitizer"))) << out.err;
  }
}

// Bytes of uploads in progress: the files beside the stored one (a streamed upload's temporary
// name) and the private copies of the disk cache.
int64_t InProgress(const std::string& root, const std::string& cache) {
  int64_t n = 0;
  for (const auto& e : fsys::directory_iterator(root)) {
    if (e.path().filename() != "good.bin" && e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  std::error_code ec;
  for (const auto& e : fsys::directory_iterator(cache + "/vfsUpload", ec)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size()) + 1;  // an empty copy counts too
  }
  return n;
}

// A client killed in the middle of STOR (its control connection gone before its data connection
// ends) stores nothing: the old file stays as it was.
TEST(ServeUploads, AnFtpUploadWhoseClientIsKilledKeepsTheOldFile) {
  if (!Have("curl")) GTEST_SKIP() << "curl is not installed";
  const std::string files = TempDir();
  const std::string big = files + "/big.bin";
  WriteFile(big, RandomBytes(40'000'000, 3));
  const std::string old = RandomBytes(1'000'000, 4);
  for (const char* mode : {"off", "writes"}) {
    SCOPED_TRACE(mode);
    Peer peer("ftp", mode);
    ASSERT_TRUE(peer.up());
    WriteFile(peer.root() + "/good.bin", old);
    Client c = StartClient(peer.Upload(big, "good.bin", "4M"));
    ASSERT_TRUE(WaitFor([&] { return InProgress(peer.root(), peer.cacheDir()) >= 6'000'000; }));
    ASSERT_EQ(::kill(c.child.Pid(), SIGKILL), 0);
    EXPECT_NE(c.Wait(), 0);
    EXPECT_TRUE(WaitFor([&] { return InProgress(peer.root(), peer.cacheDir()) == 0; }));
    Outcome out = peer.Stop();
    EXPECT_TRUE(ReadFile(peer.root() + "/good.bin") == old) << "the old file was replaced: " << ReadFile(peer.root() + "/good.bin").size() << " bytes\n" << out.err;
    EXPECT_THAT(out.err, ::testing::Not(::testing::HasSubstr("Sanitizer"))) << out.err;
  }
}

}  // namespace
}  // namespace zorvex::e2e

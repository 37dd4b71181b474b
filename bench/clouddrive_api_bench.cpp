// The Amazon Drive client library against libcurl, both talking to the stand-in in this process:
//   - one upload of FILE_MB (256; the target is stated for 1024) MiB through Folder::Put, a form
//     streamed through the writer task's pipe, against curl -F sending the same form (metadata
//     and content parts) from a read callback;
//   - the changes feed of NODES (100000) nodes in change sets of SET (1000) nodes, decoded one
//     set at a time by GetChangesFunc, against curl fetching the same answer into nothing.
// The best of ROUNDS (default 3) counts. Prints times, rates, ratios and the process's peak
// resident size after each part (targets: at least 80% of curl's upload rate, at most 1.5x curl's
// changes fetch; the library's own memory stays flat: the stand-in keeps what it receives).
#include <curl/curl.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "backend/amazonclouddrive/api/api.h"
#include "backend/amazonclouddrive/standin/standin.h"
#include "fs/fstest/standin/standin.h"
#include "lib/io/io.h"

using namespace zorvex;
namespace acd = zorvex::backend::amazonclouddrive::api;

namespace {

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
int env(const char* name, int def) { return getenv(name) ? std::atoi(getenv(name)) : def; }
long peakMiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss / 1024;
}

// size bytes of a repeating pattern, made as they are read.
class Pattern : public io::Reader {
 public:
  explicit Pattern(int64_t size) : left_(size) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (left_ == 0) return {0, io::ErrEOF()};
    size_t n = std::min<int64_t>(static_cast<int64_t>(p.size()), left_);
    std::memset(p.data(), 'z', n);
    left_ -= static_cast<int64_t>(n);
    return {n, Error()};
  }

 private:
  int64_t left_;
};

class Bearer : public fshttp::Doer {
 public:
  explicit Bearer(clouddrivestandin::FakeCloudDrive* f) : f_(f) {}
  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    req.header.Set("Authorization", "Bearer " + f_->Token());
    return f_->kit().HTTPClient()->Do(ctx, std::move(req));
  }

 private:
  clouddrivestandin::FakeCloudDrive* f_;
};

size_t discard(char*, size_t n, size_t m, void* u) {
  *static_cast<int64_t*>(u) += static_cast<int64_t>(n * m);
  return n * m;
}
size_t pattern(char* b, size_t n, size_t m, void* u) {
  auto* left = static_cast<int64_t*>(u);
  size_t k = std::min<int64_t>(static_cast<int64_t>(n * m), *left);
  std::memset(b, 'z', k);
  *left -= static_cast<int64_t>(k);
  return k;
}

}  // namespace

int main() {
  const int64_t size = static_cast<int64_t>(env("FILE_MB", 256)) << 20;
  const int nodes = env("NODES", 100000);
  const int rounds = env("ROUNDS", 3);
  auto fake = clouddrivestandin::FakeCloudDrive::Start(size + (1 << 20), false).value();
  acd::Client c(std::make_shared<Bearer>(fake.get()));
  c.MetadataURL = fake->MetadataURL();
  c.ContentURL = fake->ContentURL();
  const std::string ca = standin::TestCerts().value().ca_file;
  Context ctx;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* h = curl_easy_init();

  // ---- uploads ----
  double lib_best = 1e9, curl_best = 1e9;
  const std::string parent = fake->AddFolder(clouddrivestandin::kRootID, "up");
  for (int r = 0; r < rounds; ++r) {
    Pattern p(size);
    double t = now();
    auto put = acd::FolderFromId(parent, &c.Nodes).Put(ctx, p, "lib" + std::to_string(r));
    if (put.err) {
      std::fprintf(stderr, "library upload: %s\n", put.err.Message().c_str());
      return 3;
    }
    lib_best = std::min(lib_best, now() - t);
    fake->kit().ClearLog();

    curl_easy_reset(h);
    const std::string auth = "Authorization: Bearer " + fake->Token();
    curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
    curl_mime* form = curl_mime_init(h);
    curl_mimepart* meta = curl_mime_addpart(form);
    curl_mime_name(meta, "metadata");
    const std::string m = "{\"name\":\"curl" + std::to_string(r) + "\",\"kind\":\"FILE\",\"parents\":[\"" + parent + "\"]}";
    curl_mime_data(meta, m.c_str(), CURL_ZERO_TERMINATED);
    curl_mimepart* content = curl_mime_addpart(form);
    curl_mime_name(content, "content");
    curl_mime_filename(content, ("curl" + std::to_string(r)).c_str());
    curl_mime_type(content, "application/octet-stream");
    int64_t left = size;
    curl_mime_data_cb(content, size, pattern, nullptr, nullptr, &left);
    int64_t got = 0;
    const std::string url = c.ContentURL + "nodes?suppress=deduplication";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_MIMEPOST, form);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    t = now();
    CURLcode rc = curl_easy_perform(h);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    curl_mime_free(form);
    curl_slist_free_all(hdrs);
    if (rc != CURLE_OK || status != 201) {
      std::fprintf(stderr, "curl upload: %s (%ld)\n", curl_easy_strerror(rc), status);
      return 4;
    }
    curl_best = std::min(curl_best, now() - t);
    fake->kit().ClearLog();
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("upload %.0f MiB: library %.3fs (%.0f MiB/s), curl -F %.3fs (%.0f MiB/s), rate ratio %.2f (target >= 0.80), peak RSS %ld MiB\n",
              mib, lib_best, mib / lib_best, curl_best, mib / curl_best, curl_best / lib_best, peakMiB());

  // ---- changes ----
  for (int i = 0; i < nodes; ++i) fake->AddFolder(parent, "n" + std::to_string(i));
  fake->SetChangeSetSize(env("SET", 1000));
  lib_best = curl_best = 1e9;
  int64_t decoded = 0;
  for (int r = 0; r < rounds; ++r) {
    decoded = 0;
    double t = now();
    acd::ChangesOptions o;
    o.IncludePurged = true;
    acd::Outcome out = c.Changes.GetChangesFunc(ctx, &o, [&](acd::ChangeSet cs, Error err) {
      decoded += static_cast<int64_t>(cs.Nodes.size());
      return err;
    });
    if (out.err) {
      std::fprintf(stderr, "library changes: %s\n", out.err.Message().c_str());
      return 5;
    }
    lib_best = std::min(lib_best, now() - t);

    curl_easy_reset(h);
    const std::string auth = "Authorization: Bearer " + fake->Token();
    curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
    int64_t got = 0;
    const std::string url = c.MetadataURL + "changes";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "{\"includePurged\":\"true\"}\n");
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    t = now();
    CURLcode rc = curl_easy_perform(h);
    curl_slist_free_all(hdrs);
    if (rc != CURLE_OK) return 6;
    curl_best = std::min(curl_best, now() - t);
    fake->kit().ClearLog();
  }
  std::printf("changes of %lld nodes: library %.3fs, curl fetch %.3fs, time ratio %.2f (target <= 1.5), peak RSS %ld MiB\n",
              static_cast<long long>(decoded), lib_best, curl_best, lib_best / curl_best, peakMiB());
  curl_easy_cleanup(h);
  return 0;
}

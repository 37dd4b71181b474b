// The putio backend's resumable upload against libcurl, both sending to the real tus server of
// the put.io stand-in (@tus/server, directly, without the fault proxy): PutUnchecked of SIZE_MB
// (default 1024) MiB against curl making the same POST "/files/" and 48 MiB PATCHes from memory.
// The best of ROUNDS (default 3) counts. Prints MiB/s and the ratio (target: 80% of curl's rate),
// and the largest growth of the process's resident size while the backend's upload reads its
// source (it holds one chunk, 48 MiB, plus a constant; the stand-in's copy of the finished file
// comes after the last read and is not counted).
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>

#include "bench/cloud_bench.h"
#include "backend/putio/putio.h"
#include "backend/putio/putio_internal.h"
#include "backend/putio/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "fs/types.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
using bench::now;
using bench::Pattern;
namespace putio = zorvex::backend::putio;

namespace {
long rssMiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6) / 1024;
  }
  return -1;
}
// The source of an upload, reading the resident size every 8 MiB and keeping the largest.
class Sampled final : public io::Reader {
 public:
  explicit Sampled(int64_t n) : p_(n) {}
  io::IoResult Read(std::span<std::byte> b) override {
    io::IoResult r = p_.Read(b);
    read_ += r.n;
    if (read_ - last_ >= (8 << 20)) {
      last_ = read_;
      peak_ = std::max(peak_, rssMiB());
    }
    return r;
  }
  long peak() const { return peak_; }

 private:
  Pattern p_;
  uint64_t read_ = 0, last_ = 0;
  long peak_ = 0;
};
size_t header(char* b, size_t n, size_t m, void* u) {
  std::string line(b, n * m);
  if (line.size() > 10 && strncasecmp(line.c_str(), "location:", 9) == 0) {
    std::string v = line.substr(9);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    *static_cast<std::string*>(u) = v;
  }
  return n * m;
}
}  // namespace

int main() {
  const int64_t size = (getenv("SIZE_MB") ? std::atoll(getenv("SIZE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  if (standin::TrustTestCA()) return 2;
  if (std::string why = putiostandin::FakePutio::UploadsMissing(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  auto fake = putiostandin::FakePutio::Start().value();
  if (std::string why = fake->StartUploads(); !why.empty()) {
    std::fprintf(stderr, "%s\n", why.c_str());
    return 2;
  }
  putio::internal::SetHosts({.api = fake->URL(), .upload = fake->DirectUploadURL()});
  putio::Register();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", fake->TokenJSON()},
      {"token_url", fake->URL() + "/oauth/token"}});
  auto f = putio::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  auto* unchecked = dynamic_cast<fs::PutUncheckeder*>(f.get());
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  const double mib = static_cast<double>(size) / (1 << 20);
  std::string chunk(static_cast<size_t>(std::min(size, putio::internal::kChunkSize)), 'c');

  double best_z = 1e9, best_c = 1e9;
  long growth = 0;
  for (int r = 0; r < rounds; r++) {
    const std::string name = "big" + std::to_string(r) + ".bin";
    Sampled p(size);
    auto info = object::NewStaticObjectInfo(name, Time::Now(), size, true, std::nullopt, nullptr);
    const long before = rssMiB();
    double t0 = now();
    auto o = unchecked->PutUnchecked(Context(), p, info, {});
    if (!o.ok()) {
      std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
      return 4;
    }
    best_z = std::min(best_z, now() - t0);
    (*o)->Remove(Context()).Ignore();
    growth = std::max(growth, p.peak() - before);

    // curl: the same create and PATCHes.
    curl_easy_reset(c);
    std::string location;
    const std::string create = fake->DirectUploadURL() + "/files/";
    curl_slist* h = nullptr;
    h = curl_slist_append(h, "Tus-Resumable: 1.0.0");
    h = curl_slist_append(h, ("Upload-Length: " + std::to_string(size)).c_str());
    h = curl_slist_append(h, ("Upload-Metadata: " + putio::internal::uploadMetadata("curl" + std::to_string(r), "0",
                                                                                    "2020-01-01T00:00:00Z")).c_str());
    curl_easy_setopt(c, CURLOPT_URL, create.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &location);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, bench::discard);
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK || location.empty()) return 5;
    curl_slist_free_all(h);
    for (int64_t off = 0; off < size; off += putio::internal::kChunkSize) {
      const int64_t len = std::min(putio::internal::kChunkSize, size - off);
      curl_easy_reset(c);
      curl_slist* ph = nullptr;
      ph = curl_slist_append(ph, "Tus-Resumable: 1.0.0");
      ph = curl_slist_append(ph, ("Upload-Offset: " + std::to_string(off)).c_str());
      ph = curl_slist_append(ph, "Content-Type: application/offset+octet-stream");
      curl_easy_setopt(c, CURLOPT_URL, location.c_str());
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, "PATCH");
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, chunk.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
      curl_easy_setopt(c, CURLOPT_HTTPHEADER, ph);
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, bench::discard);
      CURLcode rc = curl_easy_perform(c);
      curl_slist_free_all(ph);
      if (rc != CURLE_OK) return 6;
    }
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("upload %.0f MiB: zorvex %.0f MiB/s, curl PATCH %.0f MiB/s, ratio %.2f; resident growth %ld MiB\n", mib,
              mib / best_z, mib / best_c, best_c / best_z, growth);
  curl_easy_cleanup(c);
  return 0;
}

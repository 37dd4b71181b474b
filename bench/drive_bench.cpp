// The drive backend against libcurl, both talking to the Drive stand-in in this process:
//   - a download of SIZE_MB (default 1024) MiB: Object::Open read to the end, against curl GET of
//     the same address with the same bearer token;
//   - a resumable upload of the same size with chunk_size 8M and 64M, against curl sending the
//     content to a session in one request;
//   - ListR of FOLDERS (2000) folders of FILES (50) files, against curl fetching the pages the
//     backend asked for, one after the other.
// The best of ROUNDS (default 3) counts. Prints MiB/s and the ratios.
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/cloud_bench.h"
#include "backend/drive/drive.h"
#include "backend/drive/drive_internal.h"
#include "backend/drive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
using bench::Pattern;
namespace drive = zorvex::backend::drive;

int main() {
  const int64_t size = (getenv("SIZE_MB") ? std::atoll(getenv("SIZE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  if (standin::TrustTestCA()) return 2;
  auto fake = drivestandin::FakeDrive::Start(size + (1 << 20)).value();
  drive::internal::Hosts h;
  h.api = fake->URL() + "/api";
  h.upload = fake->URL();
  h.token_url = fake->URL() + "/oauth/token";
  drive::internal::SetHosts(h);
  drive::Register();
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto settings = [&](const std::string& chunk) {
    return std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
        {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token},
        {"pacer_min_sleep", "0"}, {"chunk_size", chunk}});
  };
  std::string content;
  {
    Pattern p(size);
    content = io::ReadAll(p).value();
  }
  const std::string id = fake->AddFile("root", "big.bin", content);
  content.clear();
  content.shrink_to_fit();
  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: Bearer " + access;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);

  auto f = drive::NewFs(Context(), "bench", "", settings("8M")).fs;
  double best_z = 1e9, best_c = 1e9;
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto o = f->NewObject(Context(), "big.bin").value();
    auto rc = o->Open(Context(), {}).value();
    std::vector<std::byte> buf(4 << 20);
    int64_t got = 0;
    for (;;) {
      io::IoResult res = rc->Read(buf);
      got += static_cast<int64_t>(res.n);
      if (res.err) break;
    }
    rc->Close().Ignore();
    if (got != size) return 3;
    best_z = std::min(best_z, now() - t0);
    const std::string url = fake->URL() + "/api/drive/v3/files/" + id + "?alt=media";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 4;
    best_c = std::min(best_c, now() - t0);
  }
  const double mib = static_cast<double>(size) / (1 << 20);
  std::printf("download %.0f MiB: zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", mib, mib / best_z, mib / best_c,
              best_c / best_z);

  // curl: a session, then the whole content in one request.
  double best_cu = 1e9;
  for (int r = 0; r < rounds; r++) {
    std::string loc;
    curl_easy_reset(c);
    curl_slist* sh = curl_slist_append(nullptr, auth.c_str());
    sh = curl_slist_append(sh, "Content-Type: application/json; charset=UTF-8");
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, sh);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, +[](char* b, size_t n, size_t m, void* u) {
      std::string line(b, n * m);
      if (line.rfind("Location: ", 0) == 0 || line.rfind("location: ", 0) == 0) {
        *static_cast<std::string*>(u) = line.substr(10, line.find_first_of("\r\n") - 10);
      }
      return n * m;
    });
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &loc);
    const std::string start = fake->URL() + "/upload/drive/v3/files?uploadType=resumable";
    curl_easy_setopt(c, CURLOPT_URL, start.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, "{\"name\":\"c.bin\"}");
    if (curl_easy_perform(c) != CURLE_OK || loc.empty()) return 5;
    Pattern p(size);
    std::string body = io::ReadAll(p).value();
    std::string range = "Content-Range: bytes 0-" + std::to_string(size - 1) + "/" + std::to_string(size);
    curl_slist* ch = curl_slist_append(nullptr, auth.c_str());
    ch = curl_slist_append(ch, range.c_str());
    ch = curl_slist_append(ch, "Content-Type: application/octet-stream");
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, ch);
    curl_easy_setopt(c, CURLOPT_URL, loc.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    double t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 6;
    best_cu = std::min(best_cu, now() - t0);
    curl_slist_free_all(sh);
    curl_slist_free_all(ch);
  }
  for (const char* chunk : {"8M", "64M"}) {
    auto g = drive::NewFs(Context(), "bench", "up", settings(chunk)).fs;
    double best = 1e9;
    for (int r = 0; r < rounds; r++) {
      Pattern p(size);
      auto info = object::NewStaticObjectInfo(std::string("z") + chunk + std::to_string(r), Time::Now(), size, true,
                                              std::nullopt, nullptr);
      double t0 = now();
      auto o = g->Put(Context(), p, info, {});
      if (!o.ok()) {
        std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
        return 7;
      }
      best = std::min(best, now() - t0);
    }
    std::printf("upload %.0f MiB, chunk_size %s: zorvex %.0f MiB/s, curl (one request) %.0f MiB/s, ratio %.2f\n", mib,
                chunk, mib / best, mib / best_cu, best_cu / best);
  }

  // A recursive listing of FOLDERS (2000) folders of FILES (50) files each, against curl fetching
  // the pages the backend asked for, one after the other.
  const int folders = getenv("FOLDERS") ? std::atoi(getenv("FOLDERS")) : 2000;
  const int files = getenv("FILES") ? std::atoi(getenv("FILES")) : 50;
  const std::string top = fake->AddFolder("root", "tree");
  for (int d = 0; d < folders; d++) {
    const std::string dir = fake->AddFolder(top, "d" + std::to_string(d));
    for (int i = 0; i < files; i++) fake->AddFile(dir, "f" + std::to_string(i), "x");
  }
  double best_l = 1e9, best_cl = 1e9;
  int64_t entries = 0;
  for (int r = 0; r < rounds; r++) {
    auto lf = drive::NewFs(Context(), "bench", "tree", settings("8M")).fs;
    fake->kit().ClearLog();
    std::atomic<int64_t> n{0};
    double t0 = now();
    Error err = dynamic_cast<fs::ListRer*>(lf.get())->ListR(Context(), "", [&](fs::DirEntries es) {
      n += static_cast<int64_t>(es.size());
      return Error();
    });
    if (err) return 8;
    best_l = std::min(best_l, now() - t0);
    entries = n;
    auto log = fake->kit().Log("files.list");
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    t0 = now();
    for (const auto& e : log) {
      // The log keeps the query decoded: encode each value again.
      std::string q;
      size_t i = 0;
      while (i <= e.query.size()) {
        size_t j = e.query.find('&', i);
        if (j == std::string::npos) j = e.query.size();
        std::string pair = e.query.substr(i, j - i);
        size_t eq = pair.find('=');
        char* v = curl_easy_escape(c, pair.c_str() + eq + 1, 0);
        q += (q.empty() ? "" : "&") + pair.substr(0, eq) + "=" + v;
        curl_free(v);
        i = j + 1;
      }
      const std::string url = fake->URL() + "/api/drive/v3/files?" + q;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(c) != CURLE_OK) return 9;
    }
    best_cl = std::min(best_cl, now() - t0);
  }
  std::printf("ListR of %lld entries: zorvex %.2f s, curl (the same pages in turn) %.2f s, ratio %.2f\n",
              static_cast<long long>(entries), best_l, best_cl, best_l / best_cl);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return 0;
}

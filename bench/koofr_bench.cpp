// The koofr backend against libcurl, both talking to the koofr stand-in in this process:
//   - an upload of SIZE_MB (default 1024) MiB: Put against curl -F of the same bytes to the same
//     "files/put" address;
//   - the download of that file: Object::Open read to the end against curl GET of it;
//   - List of a folder of ITEMS (10000) files against curl fetching the same "files/list" reply.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/cloud_bench.h"
#include "backend/koofr/koofr.h"
#include "backend/koofr/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "lib/io/io.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
using bench::Pattern;
namespace koofr = zorvex::backend::koofr;

int main() {
  const int64_t size = (getenv("SIZE_MB") ? std::atoll(getenv("SIZE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  const int items = getenv("ITEMS") ? std::atoi(getenv("ITEMS")) : 10000;
  if (standin::TrustTestCA()) return 2;
  auto fake = koofrstandin::FakeKoofr::Start({.max_body_bytes = size + (1 << 20)}).value();
  koofr::Register();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"endpoint", fake->URL()}, {"user", "user@standin.example"}, {"password", obscure::MustObscure("app-password")}});
  auto f = koofr::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string ca = standin::TestCerts().value().ca_file;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  auto reset = [&] {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_USERPWD, "user@standin.example:app-password");
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };
  const double mib = static_cast<double>(size) / (1 << 20);
  const std::string files = fake->URL() + "/api/v2/mounts/" + koofrstandin::kPrimary + "/files/";
  const std::string content = fake->URL() + "/content/api/v2/mounts/" + koofrstandin::kPrimary + "/files/";

  double best_z = 1e9, best_c = 1e9;
  std::string body;
  {
    Pattern q(size);
    body = io::ReadAll(q).value();
  }
  for (int r = 0; r < rounds; r++) {
    Pattern p(size);
    auto info = object::NewStaticObjectInfo("big.bin", Time::Now(), size, true, std::nullopt, nullptr);
    double t0 = now();
    auto o = f->Put(Context(), p, info, {});
    if (!o.ok()) {
      std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
      return 4;
    }
    best_z = std::min(best_z, now() - t0);
    reset();
    curl_mime* form = curl_mime_init(c);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_filename(part, "curl.bin");
    curl_mime_data(part, body.data(), body.size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
    const std::string url = content + "put?path=%2F&filename=curl.bin&info=true&overwrite=true";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 5;
    best_c = std::min(best_c, now() - t0);
    curl_mime_free(form);
  }
  body.clear();
  body.shrink_to_fit();
  std::printf("upload %.0f MiB: zorvex %.0f MiB/s, curl -F %.0f MiB/s, ratio %.2f\n", mib, mib / best_z, mib / best_c,
              best_c / best_z);

  auto o = f->NewObject(Context(), "big.bin").value();
  best_z = best_c = 1e9;
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto rc = o->Open(Context(), {}).value();
    std::vector<std::byte> buf(4 << 20);
    int64_t got = 0;
    for (;;) {
      io::IoResult res = rc->Read(buf);
      got += static_cast<int64_t>(res.n);
      if (res.err) break;
    }
    rc->Close().Ignore();
    if (got != size) return 6;
    best_z = std::min(best_z, now() - t0);
    reset();
    const std::string url = content + "get?path=%2Fbig.bin";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 7;
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("download %.0f MiB: zorvex %.0f MiB/s, curl GET %.0f MiB/s, ratio %.2f\n", mib, mib / best_z,
              mib / best_c, best_c / best_z);

  standin::Store& st = fake->store(koofrstandin::kPrimary);
  const std::string dir = st.MakeFolder("root", "many").value().id;
  for (int i = 0; i < items; i++) st.PutFile(dir, "file " + std::to_string(i), "x", Time(), false).value();
  double best_l = 1e9, best_cl = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto lf = koofr::NewFs(Context(), "bench", "many", settings).fs;
    double t0 = now();
    auto l = lf->List(Context(), "");
    if (!l.ok() || static_cast<int>(l->size()) != items) return 8;
    best_l = std::min(best_l, now() - t0);
    reset();
    const std::string url = files + "list?path=%2Fmany";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 9;
    best_cl = std::min(best_cl, now() - t0);
  }
  std::printf("List of %d items: zorvex %.3f s, curl %.3f s, ratio %.2f\n", items, best_l, best_cl, best_l / best_cl);
  curl_easy_cleanup(c);
  return 0;
}

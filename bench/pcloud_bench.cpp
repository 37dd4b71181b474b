// The pcloud backend against libcurl, both talking to the pcloud stand-in in this process:
//   - an upload of SIZE_MB (default 1024) MiB: Put against curl sending the same bytes with PUT to
//     the same "/uploadfile" address (curl -T);
//   - the download of that file: Object::Open read to the end against curl GET of the link;
//   - List of a folder of ITEMS (10000) files against curl fetching the same "/listfolder" reply,
//     and the share of the name substitution in it.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/cloud_bench.h"
#include "backend/pcloud/pcloud.h"
#include "backend/pcloud/pcloud_internal.h"
#include "backend/pcloud/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/lookalike/lookalike.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
using bench::Pattern;
namespace pcloud = zorvex::backend::pcloud;

int main() {
  const int64_t size = (getenv("SIZE_MB") ? std::atoll(getenv("SIZE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  const int items = getenv("ITEMS") ? std::atoi(getenv("ITEMS")) : 10000;
  if (standin::TrustTestCA()) return 2;
  auto fake = pcloudstandin::FakePcloud::Start({.max_body_bytes = size + (1 << 20)}).value();
  pcloud::internal::SetHosts({.api = fake->APIURL(),
                              .auth_url = fake->URL() + "/oauth/authorize",
                              .token_url = fake->URL() + "/oauth/token"});
  pcloud::Register();
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token}});
  auto f = pcloud::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: Bearer " + access;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  auto reset = [&] {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };
  const double mib = static_cast<double>(size) / (1 << 20);

  // Uploads.
  double best_z = 1e9, best_c = 1e9;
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
    std::string body;
    {
      Pattern q(size);
      body = io::ReadAll(q).value();
    }
    reset();
    struct Src {
      const std::string* s;
      size_t pos = 0;
    } src{&body};
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, +[](char* b, size_t n, size_t m, void* u) {
      auto* s = static_cast<Src*>(u);
      size_t k = std::min(n * m, s->s->size() - s->pos);
      std::memcpy(b, s->s->data() + s->pos, k);
      s->pos += k;
      return k;
    });
    curl_easy_setopt(c, CURLOPT_READDATA, &src);
    const std::string url = fake->APIURL() + "/uploadfile?filename=curl.bin&folderid=0&nopartial=1";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 5;
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("upload %.0f MiB: zorvex %.0f MiB/s, curl -T %.0f MiB/s, ratio %.2f\n", mib, mib / best_z, mib / best_c,
              best_c / best_z);

  // Downloads: the link the backend uses, fetched by curl too.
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
  }
  {
    reset();
    std::string reply;
    const std::string id = dynamic_cast<fs::IDer*>(o.get())->ID().substr(1);
    const std::string url = fake->APIURL() + "/getfilelink?fileid=" + id;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(c) != CURLE_OK) return 7;
    jsonw::Json j = jsonw::Json::parse(reply);
    const std::string link = "https://" + j["hosts"][0].get<std::string>() + j["path"].get<std::string>();
    reset();
    curl_easy_setopt(c, CURLOPT_URL, link.c_str());
    for (int r = 0; r < rounds; r++) {
      double t0 = now();
      if (curl_easy_perform(c) != CURLE_OK) return 8;
      best_c = std::min(best_c, now() - t0);
    }
  }
  std::printf("download %.0f MiB: zorvex %.0f MiB/s, curl GET %.0f MiB/s, ratio %.2f\n", mib, mib / best_z,
              mib / best_c, best_c / best_z);

  // A folder of ITEMS files, some names with a backslash's look-alike.
  const std::string dir = fake->store().MakeFolder("root", "many").value().id;
  for (int i = 0; i < items; i++) {
    fake->store().PutFile(dir, (i % 10 ? "file " : "back\xEF\xBC\xBCslash ") + std::to_string(i), "x", Time(), false).value().id;
  }
  double best_l = 1e9, best_cl = 1e9, best_s = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto lf = pcloud::NewFs(Context(), "bench", "many", settings).fs;
    double t0 = now();
    auto l = lf->List(Context(), "");
    if (!l.ok() || static_cast<int>(l->size()) != items) return 9;
    best_l = std::min(best_l, now() - t0);
    reset();
    const std::string url = fake->APIURL() + "/listfolder?folderid=" + std::string(dir).substr(2);
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 10;
    best_cl = std::min(best_cl, now() - t0);
    t0 = now();
    size_t total = 0;
    for (const auto& e : *l) total += lookalike::PCloud().Restore(e->Remote()).size();
    best_s = std::min(best_s, now() - t0);
    if (total == 0) return 11;
  }
  std::printf("List of %d items: zorvex %.3f s, curl %.3f s, ratio %.2f; substitution %.5f s (%.2f%%)\n", items,
              best_l, best_cl, best_l / best_cl, best_s, 100 * best_s / best_l);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return 0;
}

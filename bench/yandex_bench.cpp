// The yandex backend against libcurl, both talking to the Yandex Disk stand-in in this process:
//   - an upload of SIZE_MB (default 1024) MiB: PutStream against curl PUTting the same bytes to an
//     upload link the API hands out;
//   - the download of that file: Object::Open read to the end against curl GET of a download link;
//   - List of a directory of ITEMS (10000) files against curl fetching the same pages of 1000.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios (targets: 80% of
// curl's rates, at most 1.5× its listing time). The stand-in keeps uploads in memory.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/cloud_bench.h"
#include "backend/yandex/standin/standin.h"
#include "backend/yandex/yandex.h"
#include "backend/yandex/yandex_internal.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "fs/types.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
using bench::Pattern;
namespace yandex = zorvex::backend::yandex;

int main() {
  const int64_t size = (getenv("SIZE_MB") ? std::atoll(getenv("SIZE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  const int items = getenv("ITEMS") ? std::atoi(getenv("ITEMS")) : 10000;
  if (standin::TrustTestCA()) return 2;
  auto fake = yandexstandin::FakeYandex::Start({.max_body_bytes = size + (1 << 20)}).value();
  yandex::internal::SetHosts({.api = fake->APIURL(),
                              .auth_url = fake->URL() + "/oauth/authorize",
                              .token_url = fake->URL() + "/oauth/token"});
  yandex::Register();
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token}});
  auto f = yandex::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: OAuth " + access;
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
  // A link the API hands out for path ("upload" or "download").
  auto link = [&](const std::string& what, const std::string& path) {
    reset();
    std::string reply;
    const std::string url = fake->APIURL() + "/resources/" + what + "?path=disk%3A%2F" + path +
                            (what == "upload" ? "&overwrite=true" : "");
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(c) != CURLE_OK) return std::string();
    return jsonw::Json::parse(reply).value("href", std::string());
  };
  const double mib = static_cast<double>(size) / (1 << 20);

  double best_z = 1e9, best_c = 1e9;
  std::string body;
  {
    Pattern q(size);
    body = io::ReadAll(q).value();
  }
  for (int r = 0; r < rounds; r++) {
    Pattern p(size);
    auto info = object::NewStaticObjectInfo("big.bin", Time::Now(), -1, true, std::nullopt, nullptr);
    double t0 = now();
    auto o = f->Features()->PutStream(Context(), p, info, {});
    if (!o.ok()) {
      std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
      return 4;
    }
    best_z = std::min(best_z, now() - t0);
    const std::string href = link("upload", "curl.bin");
    if (href.empty()) return 5;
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
    curl_easy_setopt(c, CURLOPT_URL, href.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 6;
    best_c = std::min(best_c, now() - t0);
  }
  body.clear();
  body.shrink_to_fit();
  std::printf("upload %.0f MiB: zorvex %.0f MiB/s, curl PUT %.0f MiB/s, ratio %.2f\n", mib, mib / best_z, mib / best_c,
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
    if (got != size) return 7;
    best_z = std::min(best_z, now() - t0);
    const std::string href = link("download", "big.bin");
    if (href.empty()) return 8;
    reset();
    curl_easy_setopt(c, CURLOPT_URL, href.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 9;
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("download %.0f MiB: zorvex %.0f MiB/s, curl GET %.0f MiB/s, ratio %.2f\n", mib, mib / best_z,
              mib / best_c, best_c / best_z);

  const std::string dir = fake->store().MakeFolder("root", "many").value().id;
  for (int i = 0; i < items; i++) fake->store().PutFile(dir, "file " + std::to_string(i), "x", Time(), false).value();
  double best_l = 1e9, best_cl = 1e9;
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto l = f->List(Context(), "many");
    if (!l.ok() || static_cast<int>(l->size()) != items) return 10;
    best_l = std::min(best_l, now() - t0);
    reset();
    t0 = now();
    for (int offset = 0; offset <= items; offset += 1000) {
      const std::string url = fake->APIURL() + "/resources?path=disk%3A%2Fmany%2F&limit=1000" +
                              (offset ? "&offset=" + std::to_string(offset) : std::string());
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(c) != CURLE_OK) return 11;
    }
    best_cl = std::min(best_cl, now() - t0);
  }
  std::printf("List of %d items: zorvex %.3f s, curl %.3f s, ratio %.2f\n", items, best_l, best_cl, best_l / best_cl);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return 0;
}

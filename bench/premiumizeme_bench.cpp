// The premiumizeme backend against libcurl, both talking to the premiumize.me stand-in in this
// process, signed in with an API key:
//   - an upload of SIZE_MB (default 1024) MiB: Put against curl doing the same two steps (the
//     upload ticket, curl -F of the same bytes with the ticket's token to the ticket's URL);
//   - the download of that file: Object::Open read to the end against curl GET of its link;
//   - List of a folder of ITEMS (10000) files against curl fetching the same "/folder/list" reply.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios. Each round's uploads
// are dropped from the stand-in's memory once timed.
#include <curl/curl.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/premiumizeme/premiumizeme.h"
#include "backend/premiumizeme/premiumizeme_internal.h"
#include "backend/premiumizeme/standin/standin.h"
#include "bench/cloud_bench.h"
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
namespace premiumizeme = zorvex::backend::premiumizeme;

int main() {
  const int64_t size = (getenv("SIZE_MB") ? std::atoll(getenv("SIZE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  const int items = getenv("ITEMS") ? std::atoi(getenv("ITEMS")) : 10000;
  const std::string key = "bench-api-key";
  if (standin::TrustTestCA()) return 2;
  auto fake =
      premiumizemestandin::FakePremiumize::Start({.api_key = key, .max_body_bytes = size + (1 << 20)}).value();
  premiumizeme::internal::SetHosts({.api = fake->APIURL()});
  premiumizeme::Register();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"api_key", key}});
  auto f = premiumizeme::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string ca = standin::TestCerts().value().ca_file;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  auto reset = [&] {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };
  // A JSON answer of the API: a GET, or a POST of one form field.
  auto fetch = [&](const std::string& url, const char* field, const std::string& value) -> jsonw::Json {
    reset();
    std::string out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    curl_mime* form = nullptr;
    if (field != nullptr) {
      form = curl_mime_init(c);
      curl_mimepart* part = curl_mime_addpart(form);
      curl_mime_name(part, field);
      curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
      curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
    }
    const bool ok = curl_easy_perform(c) == CURLE_OK;
    curl_mime_free(form);
    if (!ok) return jsonw::Json();
    return jsonw::Json::parse(out, nullptr, false);
  };
  const double mib = static_cast<double>(size) / (1 << 20);
  standin::Store& st = fake->store();

  double best_z = 1e9, best_c = 1e9;
  std::string body;
  {
    Pattern q(size);
    body = io::ReadAll(q).value();
  }
  for (int r = 0; r < rounds; r++) {
    io::StringReader p(body);
    const std::string name = "big" + std::to_string(r) + ".bin";
    auto info = object::NewStaticObjectInfo(name, Time::Now(), size, true, std::nullopt, nullptr);
    double t0 = now();
    auto o = f->Put(Context(), p, info, {});
    if (!o.ok()) {
      std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
      return 4;
    }
    best_z = std::min(best_z, now() - t0);
    if (r > 0) st.Remove(fake->At(name)->id).Ignore();
    t0 = now();
    jsonw::Json ticket = fetch(fake->APIURL() + "/folder/uploadinfo?apikey=" + key, "id", "0");
    if (!ticket.is_object() || ticket["status"] != "success") return 5;
    reset();
    curl_mime* form = curl_mime_init(c);
    curl_mimepart* token = curl_mime_addpart(form);
    curl_mime_name(token, "token");
    curl_mime_data(token, ticket["token"].get<std::string>().c_str(), CURL_ZERO_TERMINATED);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file");
    curl_mime_filename(part, "curl.bin");
    curl_mime_data(part, body.data(), body.size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
    const std::string url = ticket["url"].get<std::string>();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(c) != CURLE_OK) return 5;
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_mime_free(form);
    if (code != 200) {
      std::fprintf(stderr, "curl upload: status %ld\n", code);
      return 5;
    }
    best_c = std::min(best_c, now() - t0);
    st.Remove(fake->At("curl.bin")->id).Ignore();
  }
  body.clear();
  body.shrink_to_fit();
  std::printf("upload %.0f MiB: zorvex %.0f MiB/s, curl -F %.0f MiB/s, ratio %.2f\n", mib, mib / best_z, mib / best_c,
              best_c / best_z);

  auto o = f->NewObject(Context(), "big0.bin").value();
  const std::string link = f->Features()->PublicLink(Context(), "big0.bin").value();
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
    t0 = now();
    reset();
    curl_easy_setopt(c, CURLOPT_URL, link.c_str());
    if (curl_easy_perform(c) != CURLE_OK) return 7;
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("download %.0f MiB: zorvex %.0f MiB/s, curl GET %.0f MiB/s, ratio %.2f\n", mib, mib / best_z,
              mib / best_c, best_c / best_z);

  const standin::Item dir = st.MakeFolder("root", "many").value();
  for (int i = 0; i < items; i++) st.PutFile(dir.id, "file " + std::to_string(i), "x", Time(), false).value();
  double best_l = 1e9, best_cl = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto lf = premiumizeme::NewFs(Context(), "bench", "many", settings).fs;
    double t0 = now();
    auto l = lf->List(Context(), "");
    if (!l.ok() || static_cast<int>(l->size()) != items) return 8;
    best_l = std::min(best_l, now() - t0);
    t0 = now();
    const std::string url = fake->APIURL() + "/folder/list?apikey=" + key + "&id=" + dir.id + "&includebreadcrumbs=false";
    if (!fetch(url, nullptr, "").is_object()) return 9;
    best_cl = std::min(best_cl, now() - t0);
  }
  std::printf("List of %d items: zorvex %.3f s, curl %.3f s, ratio %.2f\n", items, best_l, best_cl, best_l / best_cl);
  curl_easy_cleanup(c);
  return 0;
}

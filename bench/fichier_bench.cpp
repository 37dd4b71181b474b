// The fichier backend against libcurl, both talking to the fichier stand-in in this process:
//   - an upload of SIZE_MB (default 1024) MiB: Put against curl doing the same three steps (the
//     upload server, curl -F of the same bytes to the node's "/upload.cgi", the end of the upload);
//   - the download of that file: Object::Open read to the end against curl asking for a one-time
//     address and fetching it;
//   - List of a folder of ITEMS (10000) files against curl fetching the same "file/ls.cgi" and
//     "folder/ls.cgi" replies.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times and the ratios.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/cloud_bench.h"
#include "backend/fichier/fichier.h"
#include "backend/fichier/fichier_internal.h"
#include "backend/fichier/standin/standin.h"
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
namespace fichier = zorvex::backend::fichier;

int main() {
  const int64_t size = (getenv("SIZE_MB") ? std::atoll(getenv("SIZE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  const int items = getenv("ITEMS") ? std::atoi(getenv("ITEMS")) : 10000;
  if (standin::TrustTestCA()) return 2;
  auto fake = fichierstandin::FakeFichier::Start({.max_body_bytes = size + (1 << 20)}).value();
  fichier::internal::SetSettings(
      {.api = fake->APIRoot(), .web = fake->WebRoot(), .min_sleep = std::chrono::milliseconds(1)});
  fichier::Register();
  auto settings =
      std::make_shared<configmap::Simple>(std::map<std::string, std::string>{{"api_key", "standin-api-key"}});
  auto f = fichier::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string ca = standin::TestCerts().value().ca_file;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  curl_slist* auth = curl_slist_append(nullptr, "Authorization: Bearer standin-api-key");
  auth = curl_slist_append(auth, "Content-Type: application/json");
  curl_slist* bearer = curl_slist_append(nullptr, "Authorization: Bearer standin-api-key");
  curl_slist* end_headers = curl_slist_append(nullptr, "Authorization: Bearer standin-api-key");
  end_headers = curl_slist_append(end_headers, "JSON: 1");
  auto reset = [&](curl_slist* headers) {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };
  // A JSON answer of the API.
  auto fetch = [&](const std::string& url, const std::string& post) -> jsonw::Json {
    reset(auth);
    std::string out;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
    if (!post.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, post.c_str());
    if (curl_easy_perform(c) != CURLE_OK) return jsonw::Json();
    return jsonw::Json::parse(out, nullptr, false);
  };
  const double mib = static_cast<double>(size) / (1 << 20);

  double best_z = 1e9, best_c = 1e9;
  std::string body;
  {
    Pattern q(size);
    body = io::ReadAll(q).value();
  }
  for (int r = 0; r < rounds; r++) {
    io::StringReader p(body);
    auto info = object::NewStaticObjectInfo("big" + std::to_string(r) + ".bin", Time::Now(), size, true,
                                            std::nullopt, nullptr);
    double t0 = now();
    auto o = f->Put(Context(), p, info, {});
    if (!o.ok()) {
      std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
      return 4;
    }
    best_z = std::min(best_z, now() - t0);
    t0 = now();
    jsonw::Json node = fetch(fake->APIRoot() + "/upload/get_upload_server.cgi", "");
    if (!node.is_object()) return 5;
    const std::string host = "https://" + node["url"].get<std::string>();
    const std::string id = node["id"].get<std::string>();
    reset(bearer);
    curl_mime* form = curl_mime_init(c);
    curl_mimepart* did = curl_mime_addpart(form);
    curl_mime_name(did, "did");
    curl_mime_data(did, "0", CURL_ZERO_TERMINATED);
    curl_mimepart* part = curl_mime_addpart(form);
    curl_mime_name(part, "file[]");
    curl_mime_filename(part, "curl.bin");
    curl_mime_data(part, body.data(), body.size());
    curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
    const std::string url = host + "/upload.cgi?id=" + id;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(c) != CURLE_OK) return 5;
    long code = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) {
      std::fprintf(stderr, "curl upload: status %ld\n", code);
      return 5;
    }
    curl_mime_free(form);
    reset(end_headers);
    const std::string end = host + "/end.pl?xid=" + id;
    curl_easy_setopt(c, CURLOPT_URL, end.c_str());
    if (curl_easy_perform(c) != CURLE_OK) return 5;
    best_c = std::min(best_c, now() - t0);
  }
  body.clear();
  body.shrink_to_fit();
  std::printf("upload %.0f MiB: zorvex %.0f MiB/s, curl -F %.0f MiB/s, ratio %.2f\n", mib, mib / best_z, mib / best_c,
              best_c / best_z);

  auto o = f->NewObject(Context(), "big0.bin").value();
  const std::string file_url = dynamic_cast<fs::IDer*>(o.get())->ID();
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
    jsonw::Json token =
        fetch(fake->APIRoot() + "/download/get_token.cgi", jsonw::Json{{"url", file_url}, {"single", 1}}.dump());
    if (!token.is_object()) return 7;
    reset(bearer);
    const std::string url = token["url"].get<std::string>();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    if (curl_easy_perform(c) != CURLE_OK) return 7;
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("download %.0f MiB: zorvex %.0f MiB/s, curl GET %.0f MiB/s, ratio %.2f\n", mib, mib / best_z,
              mib / best_c, best_c / best_z);

  standin::Store& st = fake->store();
  const standin::Item dir = st.MakeFolder("root", "many").value();
  for (int i = 0; i < items; i++) st.PutFile(dir.id, "file " + std::to_string(i), "x", Time(), false).value();
  const std::string folder_id = dir.id.substr(2);  // "idN" is folder N
  double best_l = 1e9, best_cl = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto lf = fichier::NewFs(Context(), "bench", "many", settings).fs;
    double t0 = now();
    auto l = lf->List(Context(), "");
    if (!l.ok() || static_cast<int>(l->size()) != items) return 8;
    best_l = std::min(best_l, now() - t0);
    t0 = now();
    // The two replies a listing needs: the files, then the sub-folders.
    if (!fetch(fake->APIRoot() + "/file/ls.cgi", "{\"folder_id\":" + folder_id + "}").is_object()) return 9;
    if (!fetch(fake->APIRoot() + "/folder/ls.cgi", "{\"folder_id\":" + folder_id + "}").is_object()) return 9;
    best_cl = std::min(best_cl, now() - t0);
  }
  std::printf("List of %d items: zorvex %.3f s, curl %.3f s, ratio %.2f\n", items, best_l, best_cl, best_l / best_cl);
  curl_slist_free_all(auth);
  curl_slist_free_all(end_headers);
  curl_slist_free_all(bearer);
  curl_easy_cleanup(c);
  return 0;
}

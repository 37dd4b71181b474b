// The dropbox backend against libcurl, both talking to the storage service's stand-in in this
// process, with the same bearer token:
//   - a download of SIZE_MB (1024) MiB: Object::Open read to the end, against curl POSTing the same
//     files/download request;
//   - an upload of the same size in 48 MiB chunks through an upload session, against curl sending
//     the same start, append and finish requests from memory;
//   - List of a folder of NAMES (100000) entries (pages of 1000), against curl asking for the same
//     list_folder and list_folder/continue pages one after the other.
// The best of ROUNDS (3) counts. Prints rates, times and ratios with their goals.
#include <curl/curl.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "backend/dropbox/dropbox.h"
#include "backend/dropbox/dropbox_internal.h"
#include "backend/dropbox/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
using bench::Pattern;
namespace dropbox = zorvex::backend::dropbox;

namespace {
int env(const char* name, int def) { return getenv(name) ? std::atoi(getenv(name)) : def; }
}  // namespace

int main() {
  const int64_t size = static_cast<int64_t>(env("SIZE_MB", 1024)) << 20;
  const int rounds = env("ROUNDS", 3);
  const int names = env("NAMES", 100000);
  constexpr int64_t kChunk = 48 << 20;
  if (standin::TrustTestCA()) return 2;
  auto fake = dropboxstandin::FakeDropbox::Start({.max_body_bytes = kChunk + (1 << 20)}).value();
  dropbox::internal::SetHosts({.api = fake->APIURL(),
                               .content = fake->ContentURL(),
                               .auth_url = fake->URL() + "/oauth/authorize",
                               .token_url = fake->URL() + "/oauth/token"});
  dropbox::Register();
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token}});
  std::string content(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 131);
  if (!fake->store().PutFile("root", "big.bin", content).ok()) return 3;
  auto flat = fake->store().MakeFolder("root", "flat");
  if (!flat.ok()) return 3;
  for (int i = 0; i < names; i++) (void)fake->store().PutFile(flat->id, gofmt::Sprintf("n%06d", i), "", Time(), false);

  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: Bearer " + access;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  auto headers = [&](std::initializer_list<std::string> more) {
    curl_slist* h = curl_slist_append(nullptr, auth.c_str());
    for (const std::string& s : more) h = curl_slist_append(h, s.c_str());
    return h;
  };
  auto reset = [&](curl_slist* h) {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };
  auto f = dropbox::NewFs(Context(), "bench", "", m).fs;
  if (!f) return 4;
  const double mib = static_cast<double>(size) / (1 << 20);

  // Download.
  double best_z = 1e9, best_c = 1e9;
  auto o = f->NewObject(Context(), "big.bin").value();
  curl_slist* dh = headers({"Dropbox-API-Arg: {\"path\":\"/big.bin\"}"});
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
    (void)rc->Close();
    if (got != size) return 5;
    best_z = std::min(best_z, now() - t0);
    reset(dh);
    const std::string url = fake->ContentURL() + "/2/files/download";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE, 0L);
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 6;
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("download %.0f MiB: zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (goal >= 0.8)\n", mib, mib / best_z,
              mib / best_c, best_c / best_z);

  // Upload in 48 MiB chunks.
  best_z = best_c = 1e9;
  for (int r = 0; r < rounds; r++) {
    Pattern in(size);
    auto info = object::NewStaticObjectInfo("up.bin", Time::Now(), size, true, std::nullopt, nullptr);
    double t0 = now();
    if (!f->Put(Context(), in, info, {}).ok()) return 7;
    best_z = std::min(best_z, now() - t0);

    t0 = now();
    std::string session;
    int64_t pos = 0;
    const int64_t chunks = size / kChunk + 1;
    for (int64_t k = 1; k <= chunks; k++) {
      const int64_t n = k == chunks ? size - pos : kChunk;
      std::string endpoint, arg;
      if (k == 1) {
        endpoint = "files/upload_session/start";
        arg = R"({"close":false})";
      } else if (k < chunks) {
        endpoint = "files/upload_session/append_v2";
        arg = gofmt::Sprintf(R"({"cursor":{"session_id":"%s","offset":%d},"close":false})", session, pos);
      } else {
        endpoint = "files/upload_session/finish";
        arg = gofmt::Sprintf(
            R"({"cursor":{"session_id":"%s","offset":%d},"commit":{"path":"/c.bin","mode":{".tag":"overwrite"},)"
            R"("autorename":false,"client_modified":"2020-01-01T00:00:00Z","mute":false,"strict_conflict":false}})",
            session, pos);
      }
      curl_slist* uh = headers({"Dropbox-API-Arg: " + arg, "Content-Type: application/octet-stream"});
      reset(uh);
      std::string answer;
      const std::string url = fake->ContentURL() + "/2/" + endpoint;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, content.data() + pos);
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
      if (curl_easy_perform(c) != CURLE_OK) return 8;
      curl_slist_free_all(uh);
      if (k == 1) session = jsonw::Json::parse(answer).value("session_id", std::string());
      pos += n;
    }
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("upload %.0f MiB in 48M chunks: zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f (goal >= 0.8)\n", mib,
              mib / best_z, mib / best_c, best_c / best_z);

  // Listing.
  best_z = best_c = 1e9;
  curl_slist* jh = headers({"Content-Type: application/json"});
  int pages = 0;
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto entries = f->List(Context(), "flat");
    if (!entries.ok() || static_cast<int>(entries->size()) != names) return 9;
    best_z = std::min(best_z, now() - t0);
    reset(jh);
    t0 = now();
    std::string body = R"({"path":"/flat","recursive":false,"include_media_info":false,"include_deleted":false,)"
                       R"("include_has_explicit_shared_members":false,"include_mounted_folders":false})";
    std::string url = fake->APIURL() + "/2/files/list_folder";
    pages = 0;
    for (;;) {
      std::string answer;
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
      if (curl_easy_perform(c) != CURLE_OK) return 10;
      pages++;
      jsonw::Json page = jsonw::Json::parse(answer);
      if (!page.value("has_more", false)) break;
      body = jsonw::Json{{"cursor", page["cursor"]}}.dump();
      url = fake->APIURL() + "/2/files/list_folder/continue";
    }
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("List of %d entries: zorvex %.2fs, curl %d pages %.2fs, ratio %.2f (goal <= 1.5)\n", names, best_z, pages,
              best_c, best_z / best_c);
  curl_easy_cleanup(c);
  return 0;
}

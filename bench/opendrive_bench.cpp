// The opendrive backend against libcurl, both talking to the OpenDrive stand-in in this process,
// with the same session:
//   - an upload of SIZE_MB (default 1024) MiB: Put against curl making the same requests (a new
//     file entry, the open, the same 10 MiB chunks as multipart forms, the close);
//   - the download of that file: Object::Open read to the end against curl GET of the same
//     download address;
//   - List of a folder of ITEMS (10000) files against curl fetching the same "folder/list.json"
//     reply.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times, the ratios and the peak resident
// size.
#include <curl/curl.h>
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "backend/opendrive/opendrive.h"
#include "backend/opendrive/opendrive_internal.h"
#include "backend/opendrive/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
using bench::Pattern;
namespace opendrive = zorvex::backend::opendrive;

namespace {

struct Src {
  const std::vector<std::byte>* b;
  size_t n = 0, pos = 0;
};

size_t readChunk(char* out, size_t size, size_t items, void* u) {
  auto* s = static_cast<Src*>(u);
  const size_t k = std::min(size * items, s->n - s->pos);
  std::memcpy(out, s->b->data() + s->pos, k);
  s->pos += k;
  return k;
}

}  // namespace

int main() {
  const int64_t size = (getenv("SIZE_MB") ? std::atoll(getenv("SIZE_MB")) : 1024) << 20;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  const int items = getenv("ITEMS") ? std::atoi(getenv("ITEMS")) : 10000;
  if (standin::TrustTestCA()) return 2;
  auto fake = opendrivestandin::FakeOpenDrive::Start().value();
  opendrive::internal::SetHosts({.api = fake->APIURL()});
  opendrive::Register();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"username", "standin-user"}, {"password", obscure::MustObscure("standin-password")}});
  auto f = opendrive::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string session = fake->Sessions().front();
  const std::string ca = standin::TestCerts().value().ca_file;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  curl_slist* json = curl_slist_append(nullptr, "Content-Type: application/json");
  auto reset = [&]() {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };
  // One JSON call by curl; the reply parsed.
  auto post = [&](const std::string& path, const jsonw::Json& body) -> jsonw::Json {
    reset();
    std::string reply;
    const std::string text = body.dump();
    const std::string url = fake->APIURL() + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, json);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply);
    if (curl_easy_perform(c) != CURLE_OK) return jsonw::Json();
    return jsonw::Json::parse(reply, nullptr, false);
  };
  const double mib = static_cast<double>(size) / (1 << 20);
  const int64_t chunk_size = opendrive::internal::kChunkSize;

  // Uploads.
  double best_z = 1e9, best_c = 1e9;
  std::string curl_id;
  std::vector<std::byte> buf(static_cast<size_t>(std::min(size, chunk_size)));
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

    Pattern q(size);
    t0 = now();
    if (curl_id.empty()) {
      jsonw::Json made = post("/upload/create_file.json",
                              {{"session_id", session}, {"folder_id", "0"}, {"file_name", "curl.bin"}});
      if (!made.contains("FileId")) return 5;
      curl_id = made["FileId"];
    }
    jsonw::Json opened =
        post("/upload/open_file_upload.json", {{"session_id", session}, {"file_id", curl_id}, {"file_size", size}});
    if (!opened.contains("TempLocation")) return 5;
    const std::string temp = opened["TempLocation"];
    for (int64_t off = 0; off < size;) {
      const int64_t n = std::min(chunk_size, size - off);
      if (io::ReadFull(q, std::span<std::byte>(buf.data(), static_cast<size_t>(n))).err) return 5;
      reset();
      Src src{&buf, static_cast<size_t>(n)};
      curl_mime* form = curl_mime_init(c);
      auto field = [&](const char* name, const std::string& value) {
        curl_mimepart* part = curl_mime_addpart(form);
        curl_mime_name(part, name);
        curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
      };
      field("session_id", session);
      field("file_id", curl_id);
      field("temp_location", temp);
      field("chunk_offset", std::to_string(off));
      field("chunk_size", std::to_string(n));
      curl_mimepart* file = curl_mime_addpart(form);
      curl_mime_name(file, "file_data");
      curl_mime_filename(file, "curl.bin");
      curl_mime_data_cb(file, n, readChunk, nullptr, nullptr, &src);
      const std::string url = fake->APIURL() + "/upload/upload_file_chunk.json";
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      curl_easy_setopt(c, CURLOPT_MIMEPOST, form);
      long status = 0;
      const CURLcode rc = curl_easy_perform(c);
      curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
      curl_mime_free(form);
      if (rc != CURLE_OK || status != 200) return 5;
      off += n;
    }
    jsonw::Json closed = post("/upload/close_file_upload.json",
                              {{"session_id", session}, {"file_id", curl_id}, {"file_size", size}, {"temp_location", temp}});
    if (!closed.contains("FileID")) return 5;
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("upload %.0f MiB: zorvex %.0f MiB/s, curl %.0f MiB/s (the same 10 MiB chunks), ratio %.2f\n", mib,
              mib / best_z, mib / best_c, best_c / best_z);

  // Downloads from the same address.
  auto o = f->NewObject(Context(), "big.bin").value();
  const std::string id = dynamic_cast<fs::IDer*>(o.get())->ID();
  best_z = best_c = 1e9;
  std::vector<std::byte> rbuf(4 << 20);
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto rc = o->Open(Context(), {}).value();
    int64_t got = 0;
    for (;;) {
      io::IoResult res = rc->Read(rbuf);
      got += static_cast<int64_t>(res.n);
      if (res.err) break;
    }
    rc->Close().Ignore();
    if (got != size) return 6;
    best_z = std::min(best_z, now() - t0);
    reset();
    const std::string url = fake->APIURL() + "/download/file.json/" + id + "?session_id=" + session;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 7;
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("download %.0f MiB: zorvex %.0f MiB/s, curl GET %.0f MiB/s, ratio %.2f\n", mib, mib / best_z,
              mib / best_c, best_c / best_z);

  // A folder of ITEMS files, some names with look-alikes.
  const std::string dir = fake->store().MakeFolder("root", "many").value().id;
  for (int i = 0; i < items; i++) {
    fake->store().PutFile(dir, (i % 10 ? "file " : "colon\xEF\xBC\x9A" "file ") + std::to_string(i), "x", Time(), false)
        .value();
  }
  double best_l = 1e9, best_cl = 1e9;
  for (int r = 0; r < rounds; r++) {
    auto lf = opendrive::NewFs(Context(), "bench", "many", settings).fs;
    double t0 = now();
    auto l = lf->List(Context(), "");
    if (!l.ok() || static_cast<int>(l->size()) != items) return 9;
    best_l = std::min(best_l, now() - t0);
    reset();
    const std::string url = fake->APIURL() + "/folder/list.json/" + session + "/" + dir;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 10;
    best_cl = std::min(best_cl, now() - t0);
  }
  std::printf("List of %d items: zorvex %.3f s, curl %.3f s, ratio %.2f\n", items, best_l, best_cl, best_l / best_cl);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident size (stand-in included): %ld MiB\n", ru.ru_maxrss / 1024);
  curl_slist_free_all(json);
  curl_easy_cleanup(c);
  return 0;
}

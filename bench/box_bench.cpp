// The box backend against libcurl, both talking to the box service's stand-in in this process,
// with the same bearer token:
//   - an upload of SIZE_MB (1024) MiB through an upload session with --transfers 4 (parts of the
//     stand-in's 8 MiB), against curl sending the same parts of a session of its own four at a
//     time on four connections (curl_multi), each with its Content-Range and Digest, then
//     committing it;
//   - List of a folder of NAMES (100000) items (pages of 1000), against curl fetching those pages
//     one after the other.
// The best of ROUNDS (3) counts. Prints rates, times and ratios with their goals, and the most
// part buffers the backend held at once (goal: at most 5 with --transfers 4).
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "backend/box/box.h"
#include "backend/box/box_internal.h"
#include "backend/box/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config_info.h"
#include "fs/fstest/standin/standin.h"
#include "fs/object/object.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
using bench::collect;
using bench::discard;
using bench::now;
namespace box = zorvex::backend::box;

namespace {

int env(const char* name, int def) { return getenv(name) ? std::atoi(getenv(name)) : def; }

std::string sha1(const char* data, size_t n) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data, n, sum, &len, EVP_sha1(), nullptr);
  return std::string(reinterpret_cast<char*>(sum), len);
}

std::string base64(const std::string& raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  out.resize(static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                                 reinterpret_cast<const unsigned char*>(raw.data()),
                                                 static_cast<int>(raw.size()))));
  return out;
}

// The source of the backend's upload: counts how far it was read ahead of the parts the stand-in
// has taken, in parts, which bounds the part buffers the backend holds.
class Source final : public io::Reader {
 public:
  Source(const std::string& content, int64_t part, std::function<int64_t()> received)
      : content_(content), part_(part), received_(std::move(received)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (pos_ >= content_.size()) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), content_.size() - pos_);
    std::memcpy(p.data(), content_.data() + pos_, n);
    pos_ += n;
    const int64_t ahead = (static_cast<int64_t>(pos_) - received_() * part_ + part_ - 1) / part_;
    most_ = std::max(most_, ahead);
    return {n, Error()};
  }
  int64_t most() const { return most_; }

 private:
  const std::string& content_;
  int64_t part_;
  std::function<int64_t()> received_;
  size_t pos_ = 0;
  int64_t most_ = 0;
};

}  // namespace

int main() {
  const int64_t size = static_cast<int64_t>(env("SIZE_MB", 1024)) << 20;
  const int rounds = env("ROUNDS", 3);
  const int names = env("NAMES", 100000);
  constexpr int64_t kPart = 8LL << 20;
  if (standin::TrustTestCA()) return 2;
  fs::EditConfig()->Transfers = 4;
  auto fake = boxstandin::FakeBox::Start({.part_size = kPart, .max_body_bytes = 64LL << 20}).value();
  box::internal::SetHosts({.api = fake->APIURL(),
                           .upload = fake->UploadURL(),
                           .auth_url = fake->URL() + "/oauth/authorize",
                           .token_url = fake->URL() + "/oauth/token"});
  box::Register();
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto m = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token}});
  std::string content(static_cast<size_t>(size), '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 131);
  const std::string target = fake->AddFile("root", "c.bin", "x");
  const std::string target_wire = target.substr(2);
  const std::string flat = fake->AddFolder("root", "flat");
  for (int i = 0; i < names; i++) fake->AddFile(flat, gofmt::Sprintf("n%06d", i), "");
  auto f = box::NewFs(Context(), "bench", "", m).fs;
  if (!f) return 3;

  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: Bearer " + access;
  curl_global_init(CURL_GLOBAL_ALL);
  auto setup = [&](CURL* c) {
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };

  // Upload through a session.
  const double mib = static_cast<double>(size) / (1 << 20);
  double best_z = 1e9, best_c = 1e9;
  int64_t most_parts = 0;
  for (int r = 0; r < rounds; r++) {
    const int before = fake->kit().Count("sessions.part");
    Source in(content, kPart, [&] { return static_cast<int64_t>(fake->kit().Count("sessions.part") - before); });
    auto info = object::NewStaticObjectInfo("up.bin", Time::Now(), size, true, std::nullopt, nullptr);
    double t0 = now();
    if (!f->Put(Context(), in, info, {}).ok()) return 4;
    best_z = std::min(best_z, now() - t0);
    most_parts = std::max(most_parts, in.most());

    // curl: a session for a new version of c.bin, its parts four at a time, then the commit.
    CURL* c = curl_easy_init();
    setup(c);
    std::string answer;
    curl_slist* jh = curl_slist_append(nullptr, auth.c_str());
    jh = curl_slist_append(jh, "Content-Type: application/json");
    const std::string create = fake->UploadURL() + "/files/" + target_wire + "/upload_sessions";
    const std::string create_body = gofmt::Sprintf("{\"file_size\":%d}", size);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, jh);
    curl_easy_setopt(c, CURLOPT_URL, create.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, create_body.c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
    t0 = now();
    if (curl_easy_perform(c) != CURLE_OK) return 5;
    const jsonw::Json session = jsonw::Json::parse(answer);
    const std::string part_url = fake->UploadURL() + "/files/upload_sessions/" + session["id"].get<std::string>();
    const int64_t parts = session["total_parts"].get<int64_t>();
    jsonw::Json list = jsonw::Json::array();
    std::vector<std::string> answers(static_cast<size_t>(parts));
    std::vector<curl_slist*> headers(static_cast<size_t>(parts), nullptr);
    CURLM* multi = curl_multi_init();
    std::vector<CURL*> conns(4);
    for (auto& h : conns) h = curl_easy_init();
    std::vector<int64_t> busy(4, -1);
    int64_t next = 0, finished = 0;
    std::string whole_sha;
    EVP_MD_CTX* whole = EVP_MD_CTX_new();
    EVP_DigestInit_ex(whole, EVP_sha1(), nullptr);
    auto start = [&](size_t slot, int64_t i) {
      CURL* h = conns[slot];
      setup(h);
      const int64_t off = i * kPart, n = std::min(kPart, size - off);
      EVP_DigestUpdate(whole, content.data() + off, static_cast<size_t>(n));
      curl_slist* hs = curl_slist_append(nullptr, auth.c_str());
      hs = curl_slist_append(hs, "Content-Type: application/octet-stream");
      hs = curl_slist_append(hs, gofmt::Sprintf("Content-Range: bytes %d-%d/%d", off, off + n - 1, size).c_str());
      hs = curl_slist_append(hs, ("Digest: sha=" + base64(sha1(content.data() + off, n))).c_str());
      headers[i] = hs;
      curl_easy_setopt(h, CURLOPT_HTTPHEADER, hs);
      curl_easy_setopt(h, CURLOPT_URL, part_url.c_str());
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "PUT");
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, content.data() + off);
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(n));
      curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, collect);
      curl_easy_setopt(h, CURLOPT_WRITEDATA, &answers[i]);
      curl_multi_add_handle(multi, h);
      busy[slot] = i;
    };
    for (size_t s = 0; s < conns.size() && next < parts; s++) start(s, next++);
    while (finished < parts) {
      int running = 0;
      curl_multi_perform(multi, &running);
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
        if (msg->msg != CURLMSG_DONE) continue;
        if (msg->data.result != CURLE_OK) return 6;
        const size_t slot = static_cast<size_t>(std::find(conns.begin(), conns.end(), msg->easy_handle) - conns.begin());
        curl_multi_remove_handle(multi, msg->easy_handle);
        finished++;
        if (next < parts) start(slot, next++);
      }
      curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    for (int64_t i = 0; i < parts; i++) {
      list.push_back(jsonw::Json::parse(answers[static_cast<size_t>(i)])["part"]);
      curl_slist_free_all(headers[static_cast<size_t>(i)]);
    }
    unsigned char sum[EVP_MAX_MD_SIZE];
    unsigned int sum_len = 0;
    EVP_DigestFinal_ex(whole, sum, &sum_len);
    EVP_MD_CTX_free(whole);
    const std::string digest = "Digest: sha=" + base64(std::string(reinterpret_cast<char*>(sum), sum_len));
    const std::string commit_body = jsonw::Marshal(jsonw::Json{{"parts", list}}).value();
    curl_slist* ch = curl_slist_append(nullptr, auth.c_str());
    ch = curl_slist_append(ch, "Content-Type: application/json");
    ch = curl_slist_append(ch, digest.c_str());
    setup(c);
    const std::string commit_url = part_url + "/commit";
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, ch);
    curl_easy_setopt(c, CURLOPT_URL, commit_url.c_str());
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, commit_body.c_str());
    long status = 0;
    if (curl_easy_perform(c) != CURLE_OK) return 7;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (status != 201) return 8;
    best_c = std::min(best_c, now() - t0);
    for (auto& h : conns) curl_easy_cleanup(h);
    curl_multi_cleanup(multi);
    curl_slist_free_all(jh);
    curl_slist_free_all(ch);
    curl_easy_cleanup(c);
  }
  std::printf("upload %.0f MiB through a session, --transfers 4: zorvex %.0f MiB/s, curl (4 parts at a time) %.0f "
              "MiB/s, ratio %.2f (goal >= 0.8); most parts held %lld (goal <= 5)\n",
              mib, mib / best_z, mib / best_c, best_c / best_z, static_cast<long long>(most_parts));

  // Listing.
  best_z = best_c = 1e9;
  const int pages = (names + 999) / 1000;
  CURL* c = curl_easy_init();
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  for (int r = 0; r < rounds; r++) {
    double t0 = now();
    auto entries = f->List(Context(), "flat");
    if (!entries.ok() || static_cast<int>(entries->size()) != names) return 11;
    best_z = std::min(best_z, now() - t0);
    setup(c);
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    t0 = now();
    for (int p = 0; p < pages; p++) {
      const std::string url =
          gofmt::Sprintf("%s/folders/%s/items?fields=%s&limit=1000&offset=%d", fake->APIURL(), flat.substr(2),
                         "type,id,sequence_id,etag,sha1,name,size,created_at,modified_at,content_created_at,"
                         "content_modified_at,item_status,shared_link",
                         static_cast<int64_t>(p) * 1000);
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      if (curl_easy_perform(c) != CURLE_OK) return 12;
    }
    best_c = std::min(best_c, now() - t0);
  }
  std::printf("List of %d items: zorvex %.2fs, curl %d pages %.2fs, ratio %.2f (goal <= 1.5)\n", names, best_z, pages,
              best_c, best_z / best_c);
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return 0;
}

// The box backend against libcurl, both talking to the box service's stand-in in this process,
// with the same bearer token:
//   - an upload of SIZE_MB (1024) MiB through an upload session with --transfers 4 (parts of the
//     stand-in's 8 MiB), against curl sending the same parts of a session of its own four at a
//     time on four connections (curl_multi), each with its Content-Range and Digest, then
//     committing it;
//   - List of a folder of NAMES (100000) items (pages of 1000 by marker), against curl fetching
//     those pages one after the other.
// The best of ROUNDS (3) counts. Prints rates, times and ratios with their goals, and the most
// part buffers the backend held at once (goal: at most 5 with --transfers 4).
#include <curl/curl.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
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
namespace box = zorvex::backend::box;

namespace {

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
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int names = bench::Env("NAMES", 100000);
  constexpr int64_t kPart = 8LL << 20;
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  fs::EditConfig()->Transfers = 4;
  auto fake = boxstandin::FakeBox::Start({.part_size = kPart, .max_body_bytes = 64LL << 20}).value();
  box::internal::SetHosts({.api = fake->APIURL(),
                           .upload = fake->UploadURL(),
                           .auth_url = fake->URL() + "/oauth/authorize",
                           .token_url = fake->URL() + "/oauth/token"});
  box::Register();
  const std::string token = fake->TokenJSON();
  const std::string content = bench::PatternBytes(size);
  const std::string target = fake->AddFile("root", "c.bin", "x");
  const std::string target_wire = target.substr(2);
  const std::string flat = fake->AddFolder("root", "flat");
  for (int i = 0; i < names; i++) fake->AddFile(flat, gofmt::Sprintf("n%06d", i), "");
  auto f = box::NewFs(Context(), "bench", "", bench::OAuthSettings(token)).fs;
  if (!f) return 3;

  const std::string auth = "Authorization: Bearer " + bench::AccessToken(token);
  bench::Curl c(ca, {auth});
  const bench::Headers json{auth, "Content-Type: application/json"};

  // Upload through a session.
  const double mib = bench::MiB(size);
  int64_t most_parts = 0;
  bench::Duel up;
  if (int s = up.Run(
          rounds,
          [&](bench::Lap& lap) {
            const int before = fake->kit().Count("sessions.part");
            Source in(content, kPart,
                      [&] { return static_cast<int64_t>(fake->kit().Count("sessions.part") - before); });
            lap.Restart();
            if (!bench::PutFrom(*f, in, "up.bin", size)) return 4;
            lap.Stop();
            most_parts = std::max(most_parts, in.most());
            return 0;
          },
          [&] {
            // curl: a session for a new version of c.bin, its parts four at a time, then the commit.
            std::string answer;
            const std::string create_body = gofmt::Sprintf("{\"file_size\":%d}", size);
            c.Reset(json).Url(fake->UploadURL() + "/files/" + target_wire + "/upload_sessions").Post(create_body);
            if (!c.Perform(answer)) return 5;
            const jsonw::Json session = jsonw::Json::parse(answer);
            const std::string part_url =
                fake->UploadURL() + "/files/upload_sessions/" + session["id"].get<std::string>();
            const int64_t parts = session["total_parts"].get<int64_t>();
            std::vector<std::string> answers(static_cast<size_t>(parts));
            std::vector<bench::Headers> headers(static_cast<size_t>(parts));
            CURLM* multi = curl_multi_init();
            std::vector<std::unique_ptr<bench::Curl>> conns;
            for (int i = 0; i < 4; i++) conns.push_back(std::make_unique<bench::Curl>(ca));
            int64_t next = 0, finished = 0;
            EVP_MD_CTX* whole = EVP_MD_CTX_new();
            EVP_DigestInit_ex(whole, EVP_sha1(), nullptr);
            auto start = [&](size_t slot, int64_t i) {
              const int64_t off = i * kPart, n = std::min(kPart, size - off);
              EVP_DigestUpdate(whole, content.data() + off, static_cast<size_t>(n));
              headers[i] = bench::Headers{auth, "Content-Type: application/octet-stream",
                                          gofmt::Sprintf("Content-Range: bytes %d-%d/%d", off, off + n - 1, size),
                                          "Digest: sha=" + base64(sha1(content.data() + off, n))};
              bench::Curl& h = *conns[slot];
              h.Reset(headers[i]).Url(part_url).Method("PUT");
              h.Post(std::string_view(content.data() + off, static_cast<size_t>(n))).Collect(answers[i]);
              curl_multi_add_handle(multi, h.get());
            };
            for (size_t s = 0; s < conns.size() && next < parts; s++) start(s, next++);
            int status = 0;
            while (status == 0 && finished < parts) {
              int running = 0;
              curl_multi_perform(multi, &running);
              int queued = 0;
              while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
                if (msg->msg != CURLMSG_DONE) continue;
                if (msg->data.result != CURLE_OK) {
                  status = 6;
                  break;
                }
                const size_t slot =
                    static_cast<size_t>(std::find_if(conns.begin(), conns.end(),
                                                     [&](const auto& h) { return h->get() == msg->easy_handle; }) -
                                        conns.begin());
                curl_multi_remove_handle(multi, msg->easy_handle);
                finished++;
                if (next < parts) start(slot, next++);
              }
              if (status == 0) curl_multi_poll(multi, nullptr, 0, 100, nullptr);
            }
            for (auto& h : conns) curl_multi_remove_handle(multi, h->get());
            curl_multi_cleanup(multi);
            unsigned char sum[EVP_MAX_MD_SIZE];
            unsigned int sum_len = 0;
            EVP_DigestFinal_ex(whole, sum, &sum_len);
            EVP_MD_CTX_free(whole);
            if (status != 0) return status;
            jsonw::Json list = jsonw::Json::array();
            for (int64_t i = 0; i < parts; i++)
              list.push_back(jsonw::Json::parse(answers[static_cast<size_t>(i)])["part"]);
            const bench::Headers commit =
                json.With("Digest: sha=" + base64(std::string(reinterpret_cast<char*>(sum), sum_len)));
            const std::string commit_body = jsonw::Marshal(jsonw::Json{{"parts", list}}).value();
            if (!c.Reset(commit).Url(part_url + "/commit").Post(commit_body).Perform()) return 7;
            return c.Status() == 201 ? 0 : 8;
          })) {
    return s;
  }
  bench::Print(
      bench::RatesLine(gofmt::Sprintf("upload %.0f MiB through a session, --transfers 4", mib), mib, up,
                       {.curl = "curl (4 parts at a time)",
                        .tail = gofmt::Sprintf(" (goal >= 0.8); most parts held %d (goal <= 5)", most_parts)}));

  // Listing.
  const int pages = (names + 999) / 1000;
  bench::Duel list;
  if (int s = list.Run(
          rounds, [&] { return bench::ListsAll(*f, "flat", names) ? 0 : 11; },
          [&] {
            c.Reset();
            for (int p = 0; p < pages; p++) {
              // Paged by marker, as the backend pages (the service refuses offsets above 10,000);
              // the stand-in's markers name the offset of the page's first item.
              std::string url =
                  gofmt::Sprintf("%s/folders/%s/items?fields=%s&limit=1000&usemarker=true", fake->APIURL(),
                                 flat.substr(2),
                                 "type,id,sequence_id,etag,sha1,name,size,created_at,modified_at,content_created_at,"
                                 "content_modified_at,item_status,shared_link");
              if (p > 0) url += gofmt::Sprintf("&marker=m%d", static_cast<int64_t>(p) * 1000);
              if (!c.Url(url).Perform() || c.Status() != 200) return 12;
            }
            return 0;
          })) {
    return s;
  }
  bench::Print(
      bench::TimesLine(gofmt::Sprintf("List of %d items", names), list,
                       {.curl = gofmt::Sprintf("curl %d pages", pages), .tail = " (goal <= 1.2)", .time = "%.2fs"}));
  return 0;
}

// The mega backend over the program's own service client, against the wire-level stand-in of the
// service in this process (HTTPS on 127.0.0.1), and libcurl moving the same bytes:
//   - transfers (PARTS has "transfer"): a Put of SIZE_MB (default 1024) MiB from memory against
//     curl POSTing the same bytes in the same chunks to an upload URL of the stand-in, and the download of the
//     stored file (Object::Open copied to the end) against curl GETting the same chunks' ranges
//     of its download URL on one connection. A helper session of the bench asks for the URLs
//     (outside curl's timing; curl's uploads go to another account) and drops what curl stored.
//     Prints the rates, the ratios (goal 0.80), the CPU time of the thread that moved the bytes
//     (stderr) and each transfer's peak resident memory above its start (goal: about one 1 MiB
//     chunk; an upload's includes the stand-in's copies of what it receives, shown beside curl's). MIN_SLEEP_MS (default 0)
//     is the pacer's spacing between the backend's calls; its default of 10 ms caps a stream
//     near 100 chunks a second.
//   - the node tree (PARTS has "tree"): the sign-in of an account of NODES (100000) nodes, from
//     sending the tree's fetch to the tree decrypted, against the stand-in's own time to build
//     that reply (goal: the client's part at most 2x).
// The best of ROUNDS (default 3) counts.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sys/resource.h>
#include <string>

#include "backend/mega/api/crypto.h"
#include "backend/mega/api/session.h"
#include "backend/mega/mega.h"
#include "backend/mega/mega_internal.h"
#include "backend/mega/standin/service.h"
#include "bench/cloud_bench.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/object/object.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"

using namespace zorvex;
namespace mega = zorvex::backend::mega;
namespace api = zorvex::backend::mega::api;

namespace {


// CPU seconds of the calling thread.
double threadCPU() {
  rusage u{};
  getrusage(RUSAGE_THREAD, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// The bytes curl sends, read from memory as curl reads them.
class MemorySource final : public io::Reader {
 public:
  explicit MemorySource(std::string_view b) : b_(b) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (b_.empty()) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), b_.size());
    std::memcpy(p.data(), b_.data(), n);
    b_.remove_prefix(n);
    return {n, Error()};
  }

 private:
  std::string_view b_;
};

bool has(const std::string& parts, const char* part) {
  return (" " + parts + " ").find(std::string(" ") + part + " ") != std::string::npos;
}

std::string str(const nlohmann::json& j, const char* k) {
  return j.is_object() && j.contains(k) && j[k].is_string() ? j[k].get<std::string>() : std::string();
}

// Sign-in at the helper's side: a session of the program's client on the stand-in.
std::shared_ptr<api::Session> signIn(megastandin::Service& svc, const std::string& email, const std::string& pass,
                                     api::Session::Hook debug = {}) {
  // Its notices (of the nodes the bench makes without real keys) are not the figures'.
  auto s = api::Session::New({.http = svc.Kit().HTTPClient(), .log = [](std::string_view) {}, .debug = std::move(debug)});
  if (Error err = s->Login(Context(), email, pass)) {
    std::fprintf(stderr, "login: %s\n", err.Message().c_str());
    return nullptr;
  }
  return s;
}

int transfers(megastandin::Service& svc, const std::string& ca, int64_t size, int rounds, int min_sleep_ms) {
  const std::string email = "bench@example.com", pass = "bench";
  if (Error err = svc.AddAccount(email, pass)) return 2;
  mega::internal::SetSettings({.min_sleep = std::chrono::milliseconds(min_sleep_ms)});
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"user", email}, {"pass", obscure::MustObscure(pass)}, {"hard_delete", "true"}});
  fs::FsPtr f = mega::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  std::shared_ptr<api::Session> helper = signIn(svc, email, pass);
  if (!helper) return 4;
  const std::string root = helper->Root().handle;
  // curl's uploads go to an account of their own: the backend's session hears nothing of them.
  if (svc.AddAccount("curl@example.com", pass)) return 4;
  std::shared_ptr<api::Session> curl_helper = signIn(svc, "curl@example.com", pass);
  if (!curl_helper) return 4;
  const std::string curl_root = curl_helper->Root().handle;
  const std::vector<int64_t> chunks = api::crypto::ChunkSizes(size);
  const double mib = bench::MiB(size);
  bench::Curl c(ca);
  std::string body = bench::PatternBytes(size);

  // Upload: the backend's Put of a fresh file (the last round's removed first, untimed), against
  // curl sending the same chunks to an upload URL; curl's file is then made a node and removed,
  // untimed, so that the stand-in holds one file at a time.
  bench::Duel up;
  // The stand-in keeps what it receives (its pieces, then the file) in this process: an upload's
  // peak is mostly the stand-in's, curl's peak beside it shows how much.
  long peak_up = 0, peak_curl = 0;
  fs::ObjectPtr o;
  std::string url, completion;
  if (int s = up.Run(
          rounds,
          [&](bench::Lap& lap) {
            if (o && o->Remove(Context())) return 5;
            o.reset();
            bench::PeakMemory peak;
            peak.Start();
            lap.Restart();
            const double cpu0 = threadCPU();
            MemorySource src(body);
            o = bench::PutFrom(*f, src, "big", size);
            lap.Stop();
            std::fprintf(stderr, "upload: %.3f s, sending thread's CPU %.3f s\n", lap.Seconds(), threadCPU() - cpu0);
            if (!o) return 5;
            peak_up = std::max(peak_up, peak.AboveKiB());
            return 0;
          },
          [&](bench::Lap& lap) {
            Result<nlohmann::json> u = curl_helper->Command(Context(), {{"a", "u"}, {"s", size}});
            if (!u.ok() || (url = str(*u, "p")).empty()) return 6;
            bench::PeakMemory peak;
            peak.Start();
            lap.Restart();
            int64_t at = 0;
            for (int64_t n : chunks) {
              completion.clear();
              c.Reset()
                  .Url(url + "/" + std::to_string(at))
                  .Post(std::string_view(body).substr(static_cast<size_t>(at), static_cast<size_t>(n)));
              if (!c.Perform(completion) || c.Status() != 200) {
                std::fprintf(stderr, "curl POST %s: HTTP %ld\n", std::to_string(at).c_str(), c.Status());
                return 6;
              }
              at += n;
            }
            lap.Stop();
            peak_curl = std::max(peak_curl, peak.AboveKiB());
            if (completion.size() != 27) {
              std::fprintf(stderr, "curl POST: no completion handle (%s)\n", completion.c_str());
              return 6;
            }
            nlohmann::json node = {{"h", api::crypto::B64Encode(completion)},
                                   {"t", 0},
                                   {"a", api::crypto::B64Encode(std::string(16, 'a'))},
                                   {"k", api::crypto::B64Encode(std::string(32, 'k'))}};
            Result<nlohmann::json> p = curl_helper->Command(
                Context(), {{"a", "p"}, {"t", curl_root}, {"n", nlohmann::json::array({node})}});
            if (!p.ok() || !p->contains("f")) {
              std::fprintf(stderr, "p: %s\n", p.ok() ? p->dump().c_str() : p.error().Message().c_str());
              return 6;
            }
            const std::string h = str((*p)["f"][0], "h");
            return curl_helper->Command(Context(), {{"a", "d"}, {"n", h}}).ok() ? 0 : 6;
          })) {
    std::fprintf(stderr, "upload failed (%d)\n", s);
    return s;
  }
  body.clear();
  body.shrink_to_fit();
  bench::Print(bench::RatesLine(gofmt::Sprintf("upload %.0f MiB", mib), mib, up,
                                {.curl = "curl POST",
                                 .tail = gofmt::Sprintf(" (goal 0.80), peak +%d KiB, curl's +%d KiB (both with the "
                                                        "stand-in's copies)",
                                                        peak_up, peak_curl)}));

  // Download: Object::Open read to the end, against curl GETting the chunks' ranges of a download
  // URL of the same file (asked for untimed).
  std::optional<api::Node> node = helper->Child(root, "big");
  for (int i = 0; i < 100 && !node; i++) {  // the helper learns of the file from the event stream
    helper->WaitEvent(Context(), helper->Events(), std::chrono::milliseconds(100));
    node = helper->Child(root, "big");
  }
  if (!node) return 7;
  bench::Duel down;
  long peak_down = 0;
  if (int s = down.Run(
          rounds,
          [&](bench::Lap& lap) {
            bench::PeakMemory peak;
            peak.Start();
            lap.Restart();
            const double cpu0 = threadCPU();
            auto rc = o->Open(Context(), {});
            if (!rc.ok()) {
              std::fprintf(stderr, "download: %s\n", rc.error().Message().c_str());
              return 8;
            }
            io::DiscardWriter out;
            Result<int64_t> got = io::Copy(out, **rc);
            Error closed = (*rc)->Close();
            lap.Stop();
            std::fprintf(stderr, "download: %.3f s, reading thread's CPU %.3f s\n", lap.Seconds(), threadCPU() - cpu0);
            peak_down = std::max(peak_down, peak.AboveKiB());
            if (!got.ok()) std::fprintf(stderr, "download: %s\n", got.error().Message().c_str());
            if (closed) std::fprintf(stderr, "download: %s\n", closed.Message().c_str());
            if (got.ok() && *got != size) std::fprintf(stderr, "download: %lld bytes\n", static_cast<long long>(*got));
            return closed || !got.ok() || *got != size ? 8 : 0;
          },
          [&](bench::Lap& lap) {
            Result<nlohmann::json> g = helper->Command(Context(), {{"a", "g"}, {"g", 1}, {"n", node->handle}});
            if (!g.ok() || (url = str(*g, "g")).empty()) return 9;
            lap.Restart();
            const double cpu0 = threadCPU();
            int64_t at = 0;
            for (int64_t n : chunks) {
              c.Reset().Url(url + "/" + std::to_string(at) + "-" + std::to_string(at + n - 1));
              if (!c.Perform() || c.Status() != 200) return 9;
              at += n;
            }
            std::fprintf(stderr, "curl download: %.3f s, CPU %.3f s\n", lap.Seconds(), threadCPU() - cpu0);
            return at == size ? 0 : 9;
          })) {
    std::fprintf(stderr, "download failed (%d)\n", s);
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down,
                                {.curl = "curl GET", .tail = gofmt::Sprintf(" (goal 0.80), peak +%d KiB", peak_down)}));
  std::printf("pacer spacing %d ms, %zu chunks each way\n", min_sleep_ms, chunks.size());
  return 0;
}

int tree(megastandin::Service& svc, int nodes, int rounds) {
  const std::string email = "tree@example.com", pass = "tree";
  if (svc.AddAccount(email, pass)) return 10;
  // A folder for each 100 nodes under the drive's root, the files in the latest folder.
  std::string dir = svc.RootHandle(email);
  for (int i = 0; i < nodes; i++) {
    const bool folder = i % 100 == 0;
    Result<std::string> h = svc.MakeNode(email, folder ? svc.RootHandle(email) : dir,
                                         gofmt::Sprintf("node %d.txt", i), folder);
    if (!h.ok()) return 10;
    if (folder) dir = *h;
  }
  double best_client = 1e9, best_build = 1e9, best_total = 1e9, best_decode = 1e9;
  for (int r = 0; r < rounds; r++) {
    double sent = 0, answered = 0;
    const auto before = svc.AnswerTime("f");
    std::shared_ptr<api::Session> s = signIn(svc, email, pass, [&](std::string_view line) {
      if (line.starts_with("command f: sending")) sent = bench::now();
      if (line.starts_with("command f:") && line.find("answered") != std::string_view::npos) answered = bench::now();
    });
    const double done = bench::now();
    if (!s || sent == 0) return 11;
    const double build = std::chrono::duration<double>(svc.AnswerTime("f") - before).count();
    int seen = 0;
    for (const api::Node& d : s->Children(s->Root().handle)) seen += 1 + static_cast<int>(s->Children(d.handle).size());
    if (seen != nodes) {
      std::fprintf(stderr, "tree: %d nodes decrypted, %d made\n", seen, nodes);
      return 11;
    }
    const double total = done - sent, client = total - build;
    if (client < best_client) {
      best_client = client;
      best_build = build;
      best_total = total;
      best_decode = done - answered;
    }
  }
  std::printf(
      "tree of %d nodes: fetch and decryption %.3f s (client %.3f s, of which decoding after the reply %.3f s; "
      "stand-in building the reply %.3f s), ratio client/stand-in %.2f (goal at most 2), whole fetch/stand-in %.2f\n",
      nodes, best_total, best_client, best_decode, best_build, best_client / best_build, best_total / best_build);
  return 0;
}

}  // namespace

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int min_sleep_ms = bench::Env("MIN_SLEEP_MS", 0);
  const int nodes = bench::Env("NODES", 100000);
  const char* parts_env = std::getenv("PARTS");
  const std::string parts = parts_env && *parts_env ? parts_env : "transfer tree";
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  // No "try again" and no expiry of its own: the figures are the transfers', not the retries'.
  auto svc = megastandin::Service::Start({.try_again_every = 0, .session_life = 0}).value();
  api::SetSettings({.api = svc->APIURL()});
  if (has(parts, "transfer"))
    if (int s = transfers(*svc, ca, size, rounds, min_sleep_ms)) return s;
  if (has(parts, "tree"))
    if (int s = tree(*svc, nodes, rounds)) return s;
  return 0;
}

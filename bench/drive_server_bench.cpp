// The drive backend's documents and server-side copies against libcurl, both talking to the Drive
// stand-in in this process:
//   - an export of a document of EXPORT_MB (default 256) MiB: Object::Open read to the end, against
//     curl GET of the same export address with the same bearer token;
//   - a server-side Copy of COPY_FILES (default 1000) files into a folder whose ID is cached,
//     counting the requests per file, against curl making the backend's files.copy calls in turn
//     (and, second, every call the backend made, lookups included, in turn);
//   - polls of an unchanged drive: the requests per poll.
// The best of ROUNDS (default 3) counts. Prints MiB/s, times, counts and the ratios.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "backend/drive/drive.h"
#include "backend/drive/drive_internal.h"
#include "backend/drive/standin/standin.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/standin/standin.h"
#include "lib/concurrency/channel.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace drive = zorvex::backend::drive;

namespace {

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// libcurl takes a count other than n * m as a write error and stops the transfer, so the whole
// size is claimed.
size_t discard(char*, size_t n, size_t m, void*) { return n * m; }

// The log keeps a query decoded: each value encoded again.
std::string encodeQuery(CURL* c, const std::string& query) {
  // Splits at '&' and then at the first '=', keeps the key and escapes just the value: "q=a b&x=1"
  // becomes "q=a%20b&x=1". An empty query skips the loop and gives an empty string.
  std::string q;
  size_t i = 0;
  while (i < query.size()) {
    size_t j = query.find('&', i);
    if (j == std::string::npos) j = query.size();
    std::string pair = query.substr(i, j - i);
    size_t eq = pair.find('=');
    char* v = curl_easy_escape(c, pair.c_str() + eq + 1, 0);
    q += (q.empty() ? "" : "&") + pair.substr(0, eq) + "=" + v;
    curl_free(v);
    i = j + 1;
  }
  return q;
}

}  // namespace

int main() {
  const int64_t size = (getenv("EXPORT_MB") ? std::atoll(getenv("EXPORT_MB")) : 256) << 20;
  const int files = getenv("COPY_FILES") ? std::atoi(getenv("COPY_FILES")) : 1000;
  const int rounds = getenv("ROUNDS") ? std::atoi(getenv("ROUNDS")) : 3;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  if (standin::TrustTestCA()) return 2;
  auto fake = drivestandin::FakeDrive::Start().value();
  drive::internal::Hosts h;
  h.api = fake->URL() + "/api";
  h.upload = fake->URL();
  h.token_url = fake->URL() + "/oauth/token";
  drive::internal::SetHosts(h);
  drive::Register();
  const std::string token = fake->TokenJSON();
  const std::string access = jsonw::Json::parse(token)["access_token"].get<std::string>();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token},
      {"pacer_min_sleep", "0"}});
  const std::string ca = standin::TestCerts().value().ca_file;
  const std::string auth = "Authorization: Bearer " + access;
  curl_global_init(CURL_GLOBAL_ALL);
  CURL* c = curl_easy_init();
  // libcurl keeps a pointer to this list and does not copy it, so it is freed at the end of main,
  // after the last transfer.
  curl_slist* hdrs = curl_slist_append(nullptr, auth.c_str());
  auto reset = [&] {
    // Clears the options of the previous transfer but keeps open connections, so later transfers
    // can skip the TLS handshake. The caller still has to set the URL.
    curl_easy_reset(c);
    curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  };

  // ---- export ----
  {
    std::string content(static_cast<size_t>(size), '\0');
    for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>(i * 131);
    const std::string id =
        fake->AddDocument("root", "big", "application/vnd.google-apps.document", std::move(content));
    auto f = drive::NewFs(Context(), "bench", "", settings).fs;
    double best_z = 1e9, best_c = 1e9;
    std::vector<std::byte> buf(4 << 20);
    for (int r = 0; r < rounds; r++) {
      // The clock starts before the lookup, so the backend's time covers finding and opening the
      // object as well as reading it, while curl's covers one GET.
      double t0 = now();
      auto o = f->NewObject(Context(), "big.docx").value();
      auto rc = o->Open(Context(), {}).value();
      int64_t got = 0;
      for (;;) {
        io::IoResult res = rc->Read(buf);
        // Counted before the error check, as the last bytes may come with the end of the stream.
        // Any error ends the loop; the length check below catches a read cut short.
        got += static_cast<int64_t>(res.n);
        if (res.err) break;
      }
      rc->Close().Ignore();
      if (got != size || o->Size() != size) return 3;
      best_z = std::min(best_z, now() - t0);
      reset();
      const std::string url = fake->URL() + "/api/drive/v3/files/" + id +
                              "/export?mimeType=application%2Fvnd.openxmlformats-officedocument."
                              "wordprocessingml.document";
      curl_easy_setopt(c, CURLOPT_URL, url.c_str());
      t0 = now();
      if (curl_easy_perform(c) != CURLE_OK) return 4;
      best_c = std::min(best_c, now() - t0);
    }
    const double mib = static_cast<double>(size) / (1 << 20);
    // The ratio is curl's time over the backend's, so below 1 the backend is slower: 256 MiB in
    // 0.5 s against 0.4 s is 512 against 640 MiB/s, ratio 0.80.
    std::printf("export %.0f MiB: zorvex %.0f MiB/s, curl %.0f MiB/s, ratio %.2f\n", mib, mib / best_z, mib / best_c,
                best_c / best_z);
  }

  // ---- server-side copies ----
  {
    const std::string src = fake->AddFolder("root", "src");
    const std::string sink = fake->AddFolder("root", "curl");  // where curl's copies go
    for (int i = 0; i < files; i++) fake->AddFile(src, "f" + std::to_string(i), "content " + std::to_string(i));
    double best_z = 1e9, best_copies = 1e9, best_all = 1e9;
    double per_file = 0;
    for (int r = 0; r < rounds; r++) {
      auto f = drive::NewFs(Context(), "bench", "", settings).fs;
      // Each round copies into a folder of its own, so it does not meet the copies of the round
      // before.
      const std::string dst = "dst" + std::to_string(r);
      if (f->Mkdir(Context(), dst)) return 5;  // the destination's ID is now cached
      auto objs = f->List(Context(), "src").value();
      // Cleared after the mkdir and the listing, so their requests count neither in the requests
      // per file nor in curl's replay.
      fake->kit().ClearLog();
      const int before = static_cast<int>(fake->kit().Log().size());
      auto* copier = dynamic_cast<fs::Copier*>(f.get());
      double t0 = now();
      for (const auto& e : objs) {
        auto o = std::dynamic_pointer_cast<fs::Object>(e);
        // substr(4) drops "src/", so "src/f7" becomes "dst0/f7" in the first round.
        auto got = copier->Copy(Context(), o, dst + "/" + o->Remote().substr(4));
        if (!got.ok()) {
          std::fprintf(stderr, "copy: %s\n", got.error().Message().c_str());
          return 6;
        }
      }
      best_z = std::min(best_z, now() - t0);
      auto log = fake->kit().Log();
      per_file = static_cast<double>(log.size() - before) / static_cast<double>(objs.size());
      // curl: the same calls in turn, the copies alone and then every call.
      for (int pass = 0; pass < 2; pass++) {
        reset();
        // Setting CURLOPT_HTTPHEADER replaces the whole list, so this one repeats the
        // authorization beside the content type.
        curl_slist* jh = curl_slist_append(nullptr, auth.c_str());
        jh = curl_slist_append(jh, "Content-Type: application/json");
        t0 = now();
        for (const auto& e : log) {
          const std::string url = fake->URL() + e.path + "?" + encodeQuery(c, e.query);
          curl_easy_setopt(c, CURLOPT_URL, url.c_str());
          if (e.route == "files.copy") {
            const std::string leaf = "c" + std::to_string(pass);
            const std::string body = "{\"name\":\"" + leaf + "\",\"description\":\"" + leaf +
                                     "\",\"parents\":[\"" + sink + "\"]}";
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, jh);
            // This option makes libcurl keep its own copy of the data; body is already destroyed
            // when curl_easy_perform runs below.
            curl_easy_setopt(c, CURLOPT_COPYPOSTFIELDS, body.c_str());
          } else if (pass == 1) {
            // After a copy call the handle still holds the JSON headers and the POST method, so
            // both are set back for a lookup.
            curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs);
            curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
          } else {
            continue;
          }
          if (curl_easy_perform(c) != CURLE_OK) return 7;
        }
        (pass == 0 ? best_copies : best_all) = std::min(pass == 0 ? best_copies : best_all, now() - t0);
        curl_slist_free_all(jh);
      }
    }
    // These ratios are the backend's time over curl's, the reverse of the export's: 2.4 s against
    // 2.0 s prints 1.20, the backend being slower.
    std::printf(
        "server-side copy of %d files: zorvex %.2f s (%.2f requests per file), curl making the files.copy calls in "
        "turn %.2f s (ratio %.2f), every call in turn %.2f s (ratio %.2f)\n",
        files, best_z, per_file, best_copies, best_z / best_copies, best_all, best_z / best_all);
  }

  // ---- polls without changes ----
  {
    auto f = drive::NewFs(Context(), "bench", "", settings).fs;
    auto intervals = std::make_shared<Channel<std::chrono::nanoseconds>>(1);
    fake->kit().ClearLog();
    dynamic_cast<fs::ChangeNotifier*>(f.get())->ChangeNotify(
        Context(), [](const std::string&, fs::EntryType) {}, intervals);
    while (fake->kit().Count("changes.getStartPageToken") == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the task's start-up calls
    // Both baselines are taken after the start-up calls and before the interval is sent, so the
    // differences cover the polling alone.
    const int before = static_cast<int>(fake->kit().Log().size());
    const int lists = fake->kit().Count("changes.list");
    intervals->Send(std::chrono::milliseconds(100));
    // With one poll every 100 ms this leaves room for about ten, and 50 ms for the tenth to
    // finish.
    std::this_thread::sleep_for(std::chrono::milliseconds(1050));
    intervals->Close();
    const int polls = fake->kit().Count("changes.list") - lists;
    const int requests = static_cast<int>(fake->kit().Log().size()) - before;
    std::printf("polls without changes: %d polls, %d requests\n", polls, requests);
  }
  curl_slist_free_all(hdrs);
  curl_easy_cleanup(c);
  return 0;
}

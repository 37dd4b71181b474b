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
#include <sys/resource.h>

#include <cstdio>
#include <string>

#include "backend/opendrive/opendrive.h"
#include "backend/opendrive/opendrive_internal.h"
#include "backend/opendrive/standin/standin.h"
#include "bench/cloud_bench.h"
#include "fs/config/obscure/obscure.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

using namespace zorvex;
namespace opendrive = zorvex::backend::opendrive;

int main() {
  const int64_t size = bench::EnvMiB("SIZE_MB", 1024);
  const int rounds = bench::Env("ROUNDS", 3);
  const int items = bench::Env("ITEMS", 10000);
  const std::string ca = bench::TrustStandinCA();
  if (ca.empty()) return 2;
  auto fake = opendrivestandin::FakeOpenDrive::Start().value();
  opendrive::internal::SetHosts({.api = fake->APIURL()});
  opendrive::Register();
  auto settings = std::make_shared<configmap::Simple>(std::map<std::string, std::string>{
      {"username", "standin-user"}, {"password", obscure::MustObscure("standin-password")}});
  auto f = opendrive::NewFs(Context(), "bench", "", settings).fs;
  if (!f) return 3;
  const std::string session = fake->Sessions().front();
  bench::Curl c(ca);
  const bench::Headers json{"Content-Type: application/json"};
  // One JSON call by curl; the reply parsed.
  auto post = [&](const std::string& path, const jsonw::Json& body) -> jsonw::Json {
    std::string reply;
    const std::string text = body.dump();
    if (!c.Reset(json).Url(fake->APIURL() + path).Post(text).Perform(reply)) return jsonw::Json();
    return jsonw::Json::parse(reply, nullptr, false);
  };
  const double mib = bench::MiB(size);
  const int64_t chunk_size = opendrive::internal::kChunkSize;

  // Uploads.
  std::string curl_id;
  std::string buf(static_cast<size_t>(std::min(size, chunk_size)), '\0');
  bench::Duel up;
  if (int s = up.Run(
          rounds, [&] { return bench::PutPattern(*f, "big.bin", size) ? 0 : 4; },
          [&] {
            bench::Pattern q(size);
            if (curl_id.empty()) {
              jsonw::Json made = post("/upload/create_file.json",
                                      {{"session_id", session}, {"folder_id", "0"}, {"file_name", "curl.bin"}});
              if (!made.contains("FileId")) return 5;
              curl_id = made["FileId"];
            }
            jsonw::Json opened = post("/upload/open_file_upload.json",
                                      {{"session_id", session}, {"file_id", curl_id}, {"file_size", size}});
            if (!opened.contains("TempLocation")) return 5;
            const std::string temp = opened["TempLocation"];
            for (int64_t off = 0; off < size;) {
              const int64_t n = std::min(chunk_size, size - off);
              const std::span<std::byte> chunk(reinterpret_cast<std::byte*>(buf.data()), static_cast<size_t>(n));
              if (io::ReadFull(q, chunk).err) return 5;
              bench::Form form(c.get());
              form.Field("session_id", session)
                  .Field("file_id", curl_id)
                  .Field("temp_location", temp)
                  .Field("chunk_offset", std::to_string(off))
                  .Field("chunk_size", std::to_string(n))
                  .FileView("file_data", "curl.bin", std::string_view(buf.data(), static_cast<size_t>(n)));
              if (!c.Reset().Url(fake->APIURL() + "/upload/upload_file_chunk.json").SetForm(form).Perform() ||
                  c.Status() != 200) {
                return 5;
              }
              off += n;
            }
            jsonw::Json closed =
                post("/upload/close_file_upload.json",
                     {{"session_id", session}, {"file_id", curl_id}, {"file_size", size}, {"temp_location", temp}});
            return closed.contains("FileID") ? 0 : 5;
          })) {
    return s;
  }
  bench::Print(
      bench::RatesLine(gofmt::Sprintf("upload %.0f MiB", mib), mib, up, {.curl_note = " (the same 10 MiB chunks)"}));

  // Downloads from the same address.
  auto o = f->NewObject(Context(), "big.bin").value();
  const std::string id = dynamic_cast<fs::IDer*>(o.get())->ID();
  bench::Duel down;
  if (int s = down.Run(
          rounds, [&] { return bench::ReadToEnd(*o) == size ? 0 : 6; },
          [&] {
            return c.Reset().Url(fake->APIURL() + "/download/file.json/" + id + "?session_id=" + session).Perform() ? 0
                                                                                                                    : 7;
          })) {
    return s;
  }
  bench::Print(bench::RatesLine(gofmt::Sprintf("download %.0f MiB", mib), mib, down, {.curl = "curl GET"}));

  // A folder of ITEMS files, some names with look-alikes.
  const std::string dir = fake->store().MakeFolder("root", "many").value().id;
  for (int i = 0; i < items; i++) {
    fake->store()
        .PutFile(dir,
                 (i % 10 ? "file "
                         : "colon\xEF\xBC\x9A"
                           "file ") +
                     std::to_string(i),
                 "x", Time(), false)
        .value();
  }
  bench::Duel list;
  if (int s = list.Run(
          rounds,
          bench::ListFresh([&] { return opendrive::NewFs(Context(), "bench", "many", settings).fs; }, "", items, 9),
          [&] {
            return c.Reset().Url(fake->APIURL() + "/folder/list.json/" + session + "/" + dir).Perform() && c.Status() == 200 ? 0 : 10;
          })) {
    return s;
  }
  bench::Print(bench::TimesLine(gofmt::Sprintf("List of %d items", items), list, {.tail = " (goal <= 1.2)"}));
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("peak resident size (stand-in included): %ld MiB\n", ru.ru_maxrss / 1024);
  return 0;
}

// The cache store's chunk writes: AddChunk with 10 and with 10,000 timestamp records in the
// database (the cost must not grow with the records), and a 5 MiB AddChunk, commit included,
// against a plain write(2) of the same bytes to a new file beside it.
//
// Usage: zorvex_bench_cache_store DIR   (DIR: an empty scratch directory on the disk to measure)
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "backend/cache/persistent.h"

using namespace zorvex;
using namespace zorvex::backend::cache;
using Clock = std::chrono::steady_clock;

namespace {

// Sorts its own copy, so the caller keeps the order of its samples. An even count gives the upper
// of the two middle values: 400 samples give index 200. The vector must hold at least one value.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The name goes into both the database path and the chunk directory, so each part of the bench has
// a store of its own. A failed open ends the process, so callers need no error path.
std::shared_ptr<Persistent> OpenStore(const std::string& dir, const std::string& name) {
  std::filesystem::create_directories(dir + "/db");
  auto s = Persistent::GetPersistent(dir + "/db/" + name + ".db", dir + "/chunks/" + name, {});
  if (!s.ok()) {
    std::fprintf(stderr, "open: %s\n", s.error().Message().c_str());
    std::exit(1);
  }
  return *s;
}

// Median microseconds of one AddChunk that stores an existing chunk again, with records
// timestamp records in the store.
double AddChunkCost(const std::string& dir, int records) {
  auto store = OpenStore(dir, "records" + std::to_string(records));
  auto chunk = std::make_shared<std::vector<std::byte>>(4096, std::byte{'x'});
  for (int i = 0; i < records; ++i) {
    // i % 100 picks the file and i / 100 the chunk in it, so each i has its own pair: i = 250 is
    // file50 at offset 8192.
    if (Error e = store->AddChunk("dir/file" + std::to_string(i % 100), chunk, int64_t{i / 100} * 4096)) {
      std::fprintf(stderr, "prefill: %s\n", e.Message().c_str());
      std::exit(1);
    }
  }
  std::vector<double> us;
  for (int round = 0; round < 400; ++round) {
    // Stays within the prefilled keys, so the step rewrites a chunk and adds none. With 10 records
    // each is rewritten 40 times; with 10,000 the first 400 are rewritten once each.
    const int i = round % records;
    auto t0 = Clock::now();
    store->AddChunk("dir/file" + std::to_string(i % 100), chunk, int64_t{i / 100} * 4096).Ignore();
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  // A total other than records means the timed calls did not simply rewrite existing records, and
  // the median would measure something else.
  const int64_t chunks = store->Stats()["data"]["total-chunks"].get<int64_t>();
  if (chunks != records) {
    std::fprintf(stderr, "records changed: %lld of %d\n", static_cast<long long>(chunks), records);
    std::exit(1);
  }
  store->Close();
  return Median(us);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  const double small = AddChunkCost(dir, 10);
  const double big = AddChunkCost(dir, 10000);
  std::printf("AddChunk of 4 KiB, 10 records:     %8.1f us\n", small);
  std::printf("AddChunk of 4 KiB, 10,000 records: %8.1f us  (%.2fx; goal at most 2x)\n", big, big / small);

  auto store = OpenStore(dir, "big");
  const size_t n = 5 << 20;
  auto data = std::make_shared<std::vector<std::byte>>(n);
  for (size_t i = 0; i < n; ++i) (*data)[i] = static_cast<std::byte>(i * 31 + 7);
  std::vector<double> add_ms, write_ms;
  for (int round = 0; round < 30; ++round) {
    auto t0 = Clock::now();
    // Each round takes the next offset, so this is a new chunk each time: round 2 starts at 10
    // MiB.
    if (Error e = store->AddChunk("films/big.mkv", data, int64_t{round} * static_cast<int64_t>(n))) {
      std::fprintf(stderr, "AddChunk: %s\n", e.Message().c_str());
      return 1;
    }
    add_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());

    // The open below makes no directories, so it relies on the AddChunk above having created this
    // one.
    const std::string plain = dir + "/chunks/big/films/big.mkv/plain" + std::to_string(round);
    t0 = Clock::now();
    int fd = ::open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    size_t done = 0;
    // write(2) may take fewer bytes than asked, so the loop goes on from done. A failed open skips
    // it and leaves done at 0, which the check below catches too.
    while (fd >= 0 && done < n) {
      ssize_t w = ::write(fd, data->data() + done, n - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    if (fd >= 0) ::close(fd);
    write_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (done != n) {
      std::fprintf(stderr, "write(2) failed\n");
      return 1;
    }
  }
  const double a = Median(add_ms), w = Median(write_ms);
  std::printf("5 MiB AddChunk, commit included:   %8.2f ms\n", a);
  std::printf("5 MiB write(2) to a new file:      %8.2f ms  (AddChunk at %.0f%% of write(2); goal 80%%)\n", w,
              100.0 * w / a);
  store->Close();
  // Plain time over AddChunk time: 4 ms against 5 ms gives 0.8, which just passes.
  const bool ok = big <= 2 * small && w / a >= 0.8;
  std::printf("%s\n", ok ? "goals met" : "GOAL MISSED");
  return ok ? 0 : 1;
}

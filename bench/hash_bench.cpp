// Throughput of the multi-hasher: 64 MiB written in 16 KiB writes, as a copy feeds it.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "fs/hash/hash.h"

namespace zorvex::hash {
namespace {

// Times one hasher per iteration from creation through 4096 equal writes to the final sums, once
// for each registered hash set.
constexpr size_t kTotal = 64 * 1024 * 1024;
constexpr size_t kWriteSize = 16 * 1024;

void BM_MultiHasher(benchmark::State& state, Set set) {
  std::vector<std::byte> block(kWriteSize);
  for (size_t i = 0; i < block.size(); ++i) {
    // The cast keeps the low 8 bits: i = 2 gives 279, stored as 23.
    block[i] = static_cast<std::byte>(i * 131 + 17);
  }
  for (auto _ : state) {
    auto mh = NewMultiHasherTypes(set);
    // SkipWithError does not leave the function, so the return is needed before mh is
    // dereferenced.
    if (!mh.ok()) {
      state.SkipWithError(mh.error().Message().c_str());
      return;
    }
    for (size_t done = 0; done < kTotal; done += kWriteSize) {
      io::IoResult r = (*mh)->Write(block);
      benchmark::DoNotOptimize(r.n);
    }
    auto sums = (*mh)->Sums();
    benchmark::DoNotOptimize(sums);
  }
  // Counting bytes over all iterations lets the library report a rate beside the time.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kTotal));
}

BENCHMARK_CAPTURE(BM_MultiHasher, MD5, Set(MD5))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MultiHasher, SHA1, Set(SHA1))->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_MultiHasher, MD5_SHA1, NewHashSet({MD5, SHA1}))->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvex::hash

BENCHMARK_MAIN();

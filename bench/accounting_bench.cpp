// The cost of counting: the same read loop straight from a source and through an accounting
// reader (no bandwidth limit, no transfer limit), with 1 MiB reads as a copy makes them and with
// small reads where the per-read cost shows. The source either copies from a block in memory (as
// a fast local file would) or only reports the count (the pure per-read cost). With several
// threads every reader counts into one shared group, as the transfer workers do.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "lib/io/io.h"

namespace zorvex::accounting {
namespace {

// An endless stream. With copy set each read fills the buffer from a block in memory.
class Source : public io::ReadCloser {
 public:
  explicit Source(bool copy) : copy_(copy), block_(1 << 20) {
    for (size_t i = 0; i < block_.size(); i++) block_[i] = static_cast<std::byte>(i * 131 + 17);
  }
  io::IoResult Read(std::span<std::byte> p) override {
    size_t n = std::min(p.size(), block_.size());
    if (copy_) std::memcpy(p.data(), block_.data(), n);
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  bool copy_;
  std::vector<std::byte> block_;
};

void Run(benchmark::State& state, bool copy, bool accounted) {
  const size_t buf_size = static_cast<size_t>(state.range(0));
  std::vector<std::byte> buf(buf_size);
  auto src = std::make_shared<Source>(copy);
  TransferPtr tr;
  io::Reader* r = src.get();
  AccountPtr acc;
  if (accounted) {
    tr = StatsGroup("bench")->NewTransferRemoteSize("bench/file", -1);
    acc = tr->Account(src);
    r = acc.get();
  }
  for (auto _ : state) {
    io::IoResult res = r->Read(buf);
    benchmark::DoNotOptimize(res.n);
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf_size));
  if (tr) tr->Done(Error());
}

void BM_PlainCopy(benchmark::State& state) { Run(state, true, false); }
void BM_AccountCopy(benchmark::State& state) { Run(state, true, true); }
void BM_PlainNoCopy(benchmark::State& state) { Run(state, false, false); }
void BM_AccountNoCopy(benchmark::State& state) { Run(state, false, true); }

BENCHMARK(BM_PlainCopy)->Arg(1 << 20)->Arg(32 << 10)->Threads(1)->Threads(4);
BENCHMARK(BM_AccountCopy)->Arg(1 << 20)->Arg(32 << 10)->Threads(1)->Threads(4);
BENCHMARK(BM_PlainNoCopy)->Arg(1 << 20)->Threads(1)->Threads(4);
BENCHMARK(BM_AccountNoCopy)->Arg(1 << 20)->Threads(1)->Threads(4);

}  // namespace
}  // namespace zorvex::accounting

BENCHMARK_MAIN();

// Read-ahead and limiting: a 1 GiB stream read directly and through the read-ahead reader (which
// must not cost more than a tenth of the direct rate), from a file in the page cache (`File`, the
// stream a copy reads) and from a block in memory (the bare cost of the extra copy and hand-over,
// which a source at memory speed shows in full), and 50 MiB read through an accounting
// reader with the bandwidth limit at 10 MiB/s (which must take 5 s, within 5%).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <memory>
#include <vector>

#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/token_bucket.h"
#include "fs/accounting/transfer.h"
#include "fs/asyncreader/asyncreader.h"
#include "fs/sizesuffix.h"
#include "lib/io/io.h"

namespace zorvex {
namespace {

constexpr int64_t kGiB = int64_t{1} << 30;

// A finite stream of `size` bytes copied from a block in memory, as a fast local file would give.
class Source : public io::ReadCloser {
 public:
  explicit Source(int64_t size) : left_(size), block_(1 << 20) {
    for (size_t i = 0; i < block_.size(); i++) block_[i] = static_cast<std::byte>(i * 131 + 17);
  }
  io::IoResult Read(std::span<std::byte> p) override {
    if (left_ == 0) return {0, io::ErrEOF()};
    size_t n = std::min({p.size(), block_.size(), static_cast<size_t>(left_)});
    std::memcpy(p.data(), block_.data(), n);
    left_ -= static_cast<int64_t>(n);
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  int64_t left_;
  std::vector<std::byte> block_;
};

// A 1 GiB file (made once in $TMPDIR, removed at exit) read with read(2): the stream as a local
// file in the page cache gives it, which is what the read-ahead reader sits on in a copy.
class FileSource : public io::ReadCloser {
 public:
  FileSource() : fd_(::open(Path().c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileSource() override { Close().Ignore(); }
  bool ok() const { return fd_ >= 0; }
  io::IoResult Read(std::span<std::byte> p) override {
    ssize_t n = ::read(fd_, p.data(), p.size());
    if (n < 0) return {0, Errorf("read: %s", std::strerror(errno))};
    if (n == 0) return {0, io::ErrEOF()};
    return {static_cast<size_t>(n), Error()};
  }
  Error Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Error();
  }

  static const std::string& Path() {
    static const std::string path = [] {
      const char* tmp = std::getenv("TMPDIR");
      std::string p = std::string(tmp && *tmp ? tmp : "/tmp") + "/zorvex_bench_readers.bin";
      int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      std::vector<char> block(1 << 20);
      for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131 + 17);
      for (int64_t done = 0; fd >= 0 && done < kGiB; done += static_cast<int64_t>(block.size())) {
        if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
      }
      if (fd >= 0) ::close(fd);
      std::atexit([] { ::unlink(Path().c_str()); });
      return p;
    }();
    return path;
  }

 private:
  int fd_;
};

// Reads r to its end in reads of buf's size; returns the count.
int64_t Drain(io::Reader& r, std::vector<std::byte>& buf) {
  int64_t total = 0;
  for (;;) {
    io::IoResult res = r.Read(buf);
    total += static_cast<int64_t>(res.n);
    benchmark::DoNotOptimize(buf.data());
    if (res.err) return total;
  }
}

void BM_PlainRead(benchmark::State& state) {
  std::vector<std::byte> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Source src(kGiB);
    benchmark::DoNotOptimize(Drain(src, buf));
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_AsyncRead(benchmark::State& state) {
  std::vector<std::byte> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    Source src(kGiB);
    auto r = asyncreader::New(&src, 4);
    if (!r.ok()) {
      state.SkipWithError("cannot make the read-ahead reader");
      return;
    }
    benchmark::DoNotOptimize(Drain(**r, buf));
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

// Makes the file and reads it once, so that every measured read finds it in the page cache.
void WarmFile() {
  static const bool warm = [] {
    FileSource src;
    std::vector<std::byte> buf(1 << 20);
    return src.ok() && Drain(src, buf) == kGiB;
  }();
  benchmark::DoNotOptimize(warm);
}

void BM_PlainFileRead(benchmark::State& state) {
  WarmFile();
  std::vector<std::byte> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FileSource src;
    if (!src.ok()) return state.SkipWithError("cannot open the file");
    benchmark::DoNotOptimize(Drain(src, buf));
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

void BM_AsyncFileRead(benchmark::State& state) {
  WarmFile();
  std::vector<std::byte> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    FileSource src;
    if (!src.ok()) return state.SkipWithError("cannot open the file");
    auto r = asyncreader::New(&src, static_cast<int>(state.range(1)));
    if (!r.ok()) return state.SkipWithError("cannot make the read-ahead reader");
    benchmark::DoNotOptimize(Drain(**r, buf));
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

// The stream written out through WriteTo, which hands each read-ahead buffer to the writer without a
// copy of its own; the writer here drops the bytes, as the direct reads above do.
void BM_AsyncFileWriteTo(benchmark::State& state) {
  WarmFile();
  for (auto _ : state) {
    FileSource src;
    if (!src.ok()) return state.SkipWithError("cannot open the file");
    auto r = asyncreader::New(&src, static_cast<int>(state.range(0)));
    if (!r.ok()) return state.SkipWithError("cannot make the read-ahead reader");
    io::DiscardWriter sink;
    benchmark::DoNotOptimize((*r)->WriteTo(sink).n);
  }
  state.SetBytesProcessed(state.iterations() * kGiB);
}

// 50 MiB through an accounting reader with --bwlimit 10M: reports the seconds it took.
void BM_Limiter(benchmark::State& state) {
  accounting::SetBwLimit(fs::SizeSuffix(10 << 20));
  std::vector<std::byte> buf(1 << 20);
  double seconds = 0;
  for (auto _ : state) {
    auto tr = accounting::StatsGroup("bench")->NewTransferRemoteSize("bench/limited", 50 << 20);
    auto acc = tr->Account(std::make_shared<Source>(50 << 20));
    auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(Drain(*acc, buf));
    seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    tr->Done(Error());
  }
  state.counters["seconds"] = seconds;
  accounting::SetBwLimit(fs::SizeSuffix(0));
}

BENCHMARK(BM_PlainRead)->Arg(1 << 20)->Arg(32 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncRead)->Arg(1 << 20)->Arg(32 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PlainFileRead)->Arg(1 << 20)->Arg(32 << 10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncFileRead)->Args({1 << 20, 1})->Args({1 << 20, 2})->Args({1 << 20, 4})->Args({1 << 20, 16})->Args({32 << 10, 4})->Args({32 << 10, 16})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_AsyncFileWriteTo)->Arg(4)->Arg(16)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Limiter)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
}  // namespace zorvex

BENCHMARK_MAIN();

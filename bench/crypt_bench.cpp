// Throughput of the encrypted file format: a 1 GiB stream encrypted and decrypted through the
// cipher's readers, against libsodium's secretbox alone on the same 64 KiB blocks. Reads of 32 KiB
// are what a copy does; reads of 1 MiB show the readers' own overhead.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "backend/crypt/cipher_internal.h"

namespace zorvex::backend::crypt {
namespace {

// Four benchmarks each handle one gibibyte of plaintext per iteration, so their rates compare
// directly. The two raw ones call libsodium in a loop on a single block. The other two drain a
// reader made by the cipher, fed by PatternSource when encrypting and by ViewReader over the bytes
// of StoredGiB when decrypting. They share the one cipher of BenchCipher, and so its key. The
// rates count plaintext, not the larger encrypted form.
constexpr int64_t kTotal = int64_t{1} << 30;

std::shared_ptr<cipher> BenchCipher() {
  static auto* c = new std::shared_ptr<cipher>(cipher::newCipher(NameEncryptionStandard, "bench", "", true).value());
  return *c;
}

// kTotal bytes copied out of a 1 MiB pattern.
class PatternSource final : public io::Reader {
 public:
  PatternSource() : pattern_(1 << 20) {
    // 131 is odd, so i * 131 alone repeats every 256 bytes; i >> 9 shifts the sequence by one
    // every 512 bytes. Byte 0 is 0, for example, and byte 512 is 1.
    for (size_t i = 0; i < pattern_.size(); i++) pattern_[i] = static_cast<std::byte>(i * 131 + (i >> 9));
  }
  io::IoResult Read(std::span<std::byte> p) override {
    if (left_ == 0) return {0, io::ErrEOF()};
    // The offset follows from the bytes already given out: after 1.5 MiB it is 512 KiB, and a 1
    // MiB read then gets just the 512 KiB up to the pattern's end. Callers must accept such short
    // reads.
    const size_t off = static_cast<size_t>((kTotal - left_) % static_cast<int64_t>(pattern_.size()));
    size_t n = std::min({p.size(), pattern_.size() - off, static_cast<size_t>(left_)});
    std::memcpy(p.data(), pattern_.data() + off, n);
    left_ -= static_cast<int64_t>(n);
    return {n, Error()};
  }

 private:
  std::vector<std::byte> pattern_;
  int64_t left_ = kTotal;
};

// The stored form of the pattern, made once.
const std::string& StoredGiB() {
  static auto* stored = [] {
    auto s = new std::string();
    s->reserve(static_cast<size_t>(EncryptedSize(kTotal)));
    auto enc = BenchCipher()->newEncrypter(std::make_shared<PatternSource>(), std::nullopt).value();
    std::vector<std::byte> buf(1 << 20);
    while (true) {
      io::IoResult r = enc->Read(buf);
      // Appended before the error is looked at, since a read may return its last bytes together
      // with the end of the stream.
      s->append(reinterpret_cast<const char*>(buf.data()), r.n);
      if (r.err) break;
    }
    return s;
  }();
  return *stored;
}

// A non-owning reader over the stored bytes.
class ViewReader final : public io::ReadCloser {
 public:
  // The viewed bytes must outlive the reader; the string of StoredGiB does, as it is never freed.
  explicit ViewReader(std::string_view s) : s_(s) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (pos_ >= s_.size()) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), s_.size() - pos_);
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::string_view s_;
  size_t pos_ = 0;
};

void BM_RawSeal(benchmark::State& state) {
  std::vector<uint8_t> in(kBlockDataSize, 7);
  std::vector<uint8_t> out(kBlockSize);
  Nonce n;
  for (auto _ : state) {
    // 1 GiB is exactly 16384 blocks of 64 KiB, so no partial block is left at the end.
    for (int64_t done = 0; done < kTotal; done += static_cast<int64_t>(kBlockDataSize)) {
      crypto_secretbox_easy(out.data(), in.data(), in.size(), n.bytes.data(), BenchCipher()->dataKey().data());
      n.Increment();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_RawOpen(benchmark::State& state) {
  std::vector<uint8_t> plain(kBlockDataSize, 7);
  std::vector<uint8_t> sealed(kBlockSize);
  std::vector<uint8_t> out(kBlockDataSize);
  Nonce n;
  // Sealed once, outside the timed loop. The nonce must then stay as it is: the authenticator
  // depends on it, so an increment as in BM_RawSeal would make the opens fail.
  crypto_secretbox_easy(sealed.data(), plain.data(), plain.size(), n.bytes.data(), BenchCipher()->dataKey().data());
  for (auto _ : state) {
    for (int64_t done = 0; done < kTotal; done += static_cast<int64_t>(kBlockDataSize)) {
      if (crypto_secretbox_open_easy(out.data(), sealed.data(), sealed.size(), n.bytes.data(),
                                     BenchCipher()->dataKey().data()) != 0) {
        state.SkipWithError("open failed");
        return;
      }
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_Encrypt(benchmark::State& state) {
  std::vector<std::byte> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // A reader is used up after one pass, so each iteration builds a new one. Filling the 1 MiB
    // pattern and copying out of it are part of the measured time.
    auto enc = BenchCipher()->EncryptData(std::make_shared<PatternSource>()).value();
    int64_t total = 0;
    while (true) {
      io::IoResult r = enc->Read(buf);
      total += static_cast<int64_t>(r.n);
      if (r.err) break;
    }
    if (total != EncryptedSize(kTotal)) state.SkipWithError("wrong length");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

void BM_Decrypt(benchmark::State& state) {
  // Fetched before the loop, so the one-time encryption is not timed.
  const std::string& stored = StoredGiB();
  std::vector<std::byte> buf(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    auto dec = BenchCipher()->DecryptData(std::make_unique<ViewReader>(stored)).value();
    int64_t total = 0;
    while (true) {
      io::IoResult r = dec->Read(buf);
      total += static_cast<int64_t>(r.n);
      // Only the end of the stream is a normal finish; another error leaves the benchmark before a
      // rate is set.
      if (r.err == io::ErrEOF()) break;
      if (r.err) {
        state.SkipWithError(r.err.Message().c_str());
        return;
      }
    }
    if (total != kTotal) state.SkipWithError("wrong length");
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

BENCHMARK(BM_RawSeal)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawOpen)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Encrypt)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Decrypt)->Arg(32 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvex::backend::crypt

BENCHMARK_MAIN();

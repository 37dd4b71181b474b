// Costs that grow with a listing: the filter deciding names against many rules, the directory
// tree taking the entries of one wide directory, and the chunked reader reading a large object in
// doubling ranges (against one whole-object read of the same object).
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "fs/chunkedreader/chunkedreader.h"
#include "fs/dir.h"
#include "fs/dirtree/dirtree.h"
#include "fs/filter/filter.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"
#include "lib/context/context.h"
#include "lib/io/io.h"

namespace zorvex {
namespace {

// Names as a tree holds them: a few levels of directories and a file with an extension.
std::vector<std::string> Names(int n) {
  static const char* exts[] = {"jpg", "txt", "dat", "tmp", "mp4", "c", "h", "log"};
  std::vector<std::string> names;
  names.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    names.push_back("photos/" + std::to_string(i % 97) + "/album " + std::to_string(i % 13) + "/file-" +
                    std::to_string(i) + "." + exts[i % 8]);
  }
  return names;
}

// state.range(0) exclude rules of assorted forms, none of which matches, then one include rule
// for half the names: every name is tried against every rule.
void BM_FilterRules(benchmark::State& state) {
  filter::Opt opt;
  for (int i = 0; i < state.range(0); i++) {
    switch (i % 4) {
      case 0: opt.FilterRule.push_back("- *.ext" + std::to_string(i)); break;
      case 1: opt.FilterRule.push_back("- /dir" + std::to_string(i) + "/**"); break;
      case 2: opt.FilterRule.push_back("- **/cache" + std::to_string(i) + "/*.tmp"); break;
      default: opt.FilterRule.push_back("- backup-" + std::to_string(i) + "-*.{bak,old}"); break;
    }
  }
  opt.FilterRule.push_back("+ *.{jpg,txt,dat,c}");
  opt.FilterRule.push_back("- *");
  auto f = filter::NewFilter(opt);
  if (!f.ok()) {
    state.SkipWithError(f.error().Message().c_str());
    return;
  }
  const std::vector<std::string> names = Names(100000);
  size_t i = 0;
  int64_t passed = 0;
  for (auto _ : state) {
    passed += (*f)->Include(names[i], 100, Time()) ? 1 : 0;
    if (++i == names.size()) i = 0;
  }
  benchmark::DoNotOptimize(passed);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterRules)->Arg(10)->Arg(100)->Arg(1000);

// One directory of state.range(0) objects added to a tree and every parent checked, as a
// recursive listing builds it. The time per entry must not grow with the width.
void BM_DirTreeWide(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<fs::DirEntryPtr> entries;
  entries.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    if (i % 10 == 0) {
      entries.push_back(fs::NewDir("wide/sub" + std::to_string(i), Time()));
    } else {
      entries.push_back(object::NewMemoryObject("wide/file" + std::to_string(i), Time(), std::string_view()));
    }
  }
  for (auto _ : state) {
    dirtree::DirTree tree;
    for (const auto& e : entries) tree.AddEntry(e);
    tree.CheckParents("");
    benchmark::DoNotOptimize(tree.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.SetComplexityN(n);
}
BENCHMARK(BM_DirTreeWide)->RangeMultiplier(10)->Range(1000, 100000)->Complexity()->Unit(benchmark::kMillisecond);

constexpr int64_t kObjectSize = int64_t{1} << 30;

memfs::MemFsPtr BigObjectFs() {
  static memfs::MemFsPtr f = [] {
    auto m = memfs::New();
    std::string content(static_cast<size_t>(kObjectSize), 'x');
    (void)m->WriteObject(Context(), "big.bin", content, Time::Unix(1));
    return m;
  }();
  return f;
}

int64_t Drain(io::Reader& r) {
  std::vector<std::byte> buf(1 << 20);
  int64_t total = 0;
  for (;;) {
    io::IoResult res = r.Read(buf);
    total += static_cast<int64_t>(res.n);
    if (res.err) return total;
  }
}

void BM_WholeObjectRead(benchmark::State& state) {
  auto f = BigObjectFs();
  auto o = f->NewObject(Context(), "big.bin");
  for (auto _ : state) {
    auto rc = (*o)->Open(Context(), {});
    benchmark::DoNotOptimize(Drain(**rc));
    (void)(*rc)->Close();
  }
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}
BENCHMARK(BM_WholeObjectRead)->Unit(benchmark::kMillisecond);

// Ranges of 128 MiB doubling without limit, as a mount reads: 128+256+512+1024 MiB, so four
// opens cover 1 GiB. The count of opens per read is reported as "opens".
void BM_ChunkedRead(benchmark::State& state) {
  auto f = BigObjectFs();
  auto o = f->NewObject(Context(), "big.bin");
  f->ResetCalls();
  for (auto _ : state) {
    auto r = chunkedreader::New(Context(), *o, 128 << 20, -1);
    benchmark::DoNotOptimize(Drain(*r));
    (void)r->Close();
  }
  state.counters["opens"] =
      static_cast<double>(f->Calls(memfs::Op::kOpen)) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(state.iterations() * kObjectSize);
}
BENCHMARK(BM_ChunkedRead)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace zorvex

BENCHMARK_MAIN();

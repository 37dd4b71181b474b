// Runs the disk-usage scan of the ncdu command over a local directory without the screen, and
// prints what it found, the wall time and the memory the finished tree holds.
//
//   zorvex_bench_ncdu [--checkers N] DIR
//
// Output, one line each: "entries N" (objects and directories below DIR), "objects N", "bytes N",
// "seconds S", "heap_bytes N" (heap in use by the tree once the scan has ended, the remote
// excluded) and "bytes_per_entry N".
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/local_dir.h"
#include "cmd/ncdu/scan/scan.h"
#include "lib/context/context.h"

namespace {

using namespace zorvex;
using cmd::ncdu::scan::DirPtr;

int64_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return static_cast<int64_t>(mi.uordblks + mi.hblkhd);
}

// Directories and objects below d, counted through the tree the scan built.
int64_t CountEntries(const DirPtr& d) {
  fs::DirEntries entries = d->Entries();
  int64_t n = static_cast<int64_t>(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    if (DirPtr sub = d->GetDir(i).dir) n += CountEntries(sub);
  }
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  const bench::LocalDir local = bench::OpenLocalDir(argc, argv);
  if (local.fs == nullptr) return local.status;
  const int64_t heap_before = HeapInUse();
  const auto start = std::chrono::steady_clock::now();
  auto s = cmd::ncdu::scan::Scan(Context(), local.fs);
  Error err = s->Errors().Recv().value_or(Error());
  if (err) {
    std::fprintf(stderr, "scan failed: %s\n", err.Message().c_str());
    return 1;
  }
  const auto end = std::chrono::steady_clock::now();
  std::optional<DirPtr> root = s->Root().TryRecv();
  if (!root) {
    std::fprintf(stderr, "no root\n");
    return 1;
  }
  s.reset();  // the task and its walk are gone: what is left on the heap is the tree
  const int64_t heap = HeapInUse() - heap_before;
  auto [bytes, objects] = (*root)->Attr();
  const int64_t entries = CountEntries(*root);
  std::printf("entries %lld\nobjects %lld\nbytes %lld\nseconds %.3f\nheap_bytes %lld\nbytes_per_entry %lld\n",
              static_cast<long long>(entries), static_cast<long long>(objects), static_cast<long long>(bytes),
              std::chrono::duration<double>(end - start).count(), static_cast<long long>(heap),
              static_cast<long long>(entries > 0 ? heap / entries : 0));
  return 0;
}

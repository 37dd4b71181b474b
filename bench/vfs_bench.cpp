// The VFS's directory cache, for bench/run_vfs.sh.
//
//   zorvex_bench_vfs walk DIR   a first walk through a VFS over the local directory DIR (Stat and
//                               ReadDirAll of every directory, the size and time of every node),
//                               then a second walk within DirCacheTime; prints both times and the
//                               remote listings each made
//   zorvex_bench_vfs reread N   re-reads a directory of N in-memory entries; prints the time per
//                               entry and whether every node kept its inode number
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_map>

#include "backend/local/local.h"
#include "fs/features.h"
#include "fs/fstest/memfs/memfs.h"
#include "lib/context/context.h"
#include "vfs/vfs.h"

namespace zorvex {
namespace {

// Counts the listings of the remote it forwards to.
class CountingFs final : public fs::Fs {
 public:
  explicit CountingFs(fs::FsPtr inner) : inner_(std::move(inner)), features_(*inner_->Features()) {}
  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return inner_->Hashes(); }
  std::string Name() const override { return inner_->Name(); }
  std::chrono::nanoseconds Precision() const override { return inner_->Precision(); }
  std::string Root() const override { return inner_->Root(); }
  std::string String() const override { return inner_->String(); }
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override {
    ++lists;
    return inner_->List(ctx, dir);
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return inner_->Mkdir(ctx, dir); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    return inner_->NewObject(ctx, remote);
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override {
    return inner_->Put(ctx, in, src, options);
  }
  Error Rmdir(const Context& ctx, const std::string& dir) override { return inner_->Rmdir(ctx, dir); }

  int64_t lists = 0;

 private:
  fs::FsPtr inner_;
  fs::Features features_;
};

double Seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Stat and ReadDirAll of every directory below path, and the size and time of every node.
Error Walk(const Context& ctx, vfs::VFS& v, const std::string& path, int64_t& entries, int64_t& checksum) {
  ZX_ASSIGN_OR_RETURN(vfs::NodePtr node, v.Stat(ctx, path));
  ZX_ASSIGN_OR_RETURN(vfs::Nodes nodes, std::static_pointer_cast<vfs::Dir>(node)->ReadDirAll(ctx));
  for (const vfs::NodePtr& n : nodes) {
    ++entries;
    checksum += n->Size() + n->ModTime().UnixSec();
    if (n->IsDir()) ZX_RETURN_IF_ERROR(Walk(ctx, v, n->Path(), entries, checksum));
  }
  return Error();
}

int WalkMain(const std::string& dir) {
  fs::NewFsResult r = backend::local::NewFsFromOptions("local", dir, backend::local::Options{});
  if (r.err) {
    std::fprintf(stderr, "making the remote: %s\n", r.err.Message().c_str());
    return 1;
  }
  auto counting = std::make_shared<CountingFs>(r.fs);
  vfs::VFSPtr v = vfs::New(counting);
  const Context ctx;
  double times[2];
  int64_t lists[2], entries[2], checksum[2];
  for (int round = 0; round < 2; ++round) {
    const int64_t before = counting->lists;
    entries[round] = checksum[round] = 0;
    const auto start = std::chrono::steady_clock::now();
    if (Error err = Walk(ctx, *v, "", entries[round], checksum[round])) {
      std::fprintf(stderr, "walk: %s\n", err.Message().c_str());
      return 1;
    }
    times[round] = Seconds(start);
    lists[round] = counting->lists - before;
  }
  std::printf("first %.4f s (%lld listings), second %.4f s (%lld listings), %lld entries, %.1fx faster%s\n",
              times[0], static_cast<long long>(lists[0]), times[1], static_cast<long long>(lists[1]),
              static_cast<long long>(entries[0]), times[0] / times[1],
              entries[0] == entries[1] && checksum[0] == checksum[1] ? "" : " MISMATCH");
  return entries[0] == entries[1] && checksum[0] == checksum[1] ? 0 : 1;
}

int RereadMain(int64_t n) {
  const Context ctx;
  auto mem = memfs::New();
  const Time t = Time::Unix(1'600'000'000);
  for (int64_t i = 0; i < n; ++i) {
    if (!mem->WriteObject(ctx, "big/f" + std::to_string(i), "", t).ok()) return 1;
  }
  vfs::VFSPtr v = vfs::New(mem);
  auto big = v->Stat(ctx, "big");
  if (!big.ok()) return 1;
  auto dir = std::static_pointer_cast<vfs::Dir>(*big);
  auto first = dir->ReadDirAll(ctx);
  if (!first.ok() || first->Len() != n) return 1;
  std::unordered_map<std::string, uint64_t> inodes;
  for (const auto& node : *first) inodes[node->Name()] = node->Inode();
  const auto start = std::chrono::steady_clock::now();
  if (Error err = dir->readDir(ctx)) return 1;
  const double reread = Seconds(start);
  const auto start_all = std::chrono::steady_clock::now();
  auto again = dir->ReadDirAll(ctx);
  const double readall = Seconds(start_all);
  if (!again.ok()) return 1;
  int64_t kept = 0;
  for (const auto& node : *again) kept += inodes[node->Name()] == node->Inode();
  std::printf("%lld entries: re-read %.4f s (%.0f ns per entry), ReadDirAll %.4f s, %lld of %lld inodes kept\n",
              static_cast<long long>(n), reread, reread * 1e9 / static_cast<double>(n), readall,
              static_cast<long long>(kept), static_cast<long long>(n));
  return kept == n ? 0 : 1;
}

}  // namespace
}  // namespace zorvex

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (argc == 3 && mode == "walk") return zorvex::WalkMain(argv[2]);
  if (argc == 3 && mode == "reread") return zorvex::RereadMain(std::atoll(argv[2]));
  std::fprintf(stderr, "usage: %s walk DIR | reread N\n", argc > 0 ? argv[0] : "zorvex_bench_vfs");
  return 2;
}

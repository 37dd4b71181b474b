/*
 * Measures what a remote's objects cost in memory. MemTest counts the objects, takes a
 * ReadMemStats snapshot, lists them into a vector, takes a second snapshot and logs the
 * differences. The order matters: what is allocated between the two snapshots is what gets
 * reported.
 */
#include "cmd/memtest/memtest.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <vector>

#include "cmd/cmd.h"
#include "fs/log.h"
#include "fs/operations/listings.h"

namespace zorvex::cmd::memtest {

MemStats ReadMemStats() {
  // Hands free heap memory back to the system first, so that the resident size read below is not
  // inflated by it.
  malloc_trim(0);
  MemStats s;
  const struct mallinfo2 mi = mallinfo2();
  // Large blocks that malloc maps separately are counted in hblkhd, not in uordblks, so both are
  // needed.
  s.heap_in_use = static_cast<int64_t>(mi.uordblks + mi.hblkhd);
  std::ifstream statm("/proc/self/statm");
  int64_t size_pages = 0, resident_pages = 0;
  // The first two fields of statm are the total and the resident size in pages: 1000 resident
  // pages of 4096 bytes give 4096000. If the file cannot be read, sys stays 0.
  if (statm >> size_pages >> resident_pages) s.sys = resident_pages * sysconf(_SC_PAGESIZE);
  return s;
}

Error MemTest(const Context& ctx, const fs::FsPtr& f) {
  operations::CountResult counted = operations::Count(ctx, f);
  if (counted.err) return counted.err;
  std::vector<fs::ObjectPtr> objects;
  // Reserved before the first snapshot, so the array of pointers is left out of the growth unless
  // the listing yields more objects than were counted.
  objects.reserve(static_cast<size_t>(counted.objects));
  std::mutex mu;
  const MemStats before = ReadMemStats();
  Error err = operations::ListFn(ctx, f, [&](const fs::ObjectPtr& o) {
    // Keeps the vector intact if the listing calls back from several threads.
    std::lock_guard<std::mutex> l(mu);
    objects.push_back(o);
  });
  if (err) return err;
  // The objects are still held here, so the growth is what they occupy.
  const MemStats after = ReadMemStats();
  const int64_t used = after.heap_in_use - before.heap_in_use;
  // Floating-point division: 3000 bytes for 3 objects give 1000.0, and no objects give NaN or an
  // infinity instead of a crash.
  fs::Logf(nullptr, "%d objects took %d bytes, %.1f bytes/object", objects.size(), used,
           static_cast<double>(used) / static_cast<double>(objects.size()));
  fs::Logf(nullptr, "System memory changed from %d to %d bytes a change of %d bytes", before.sys, after.sys,
           after.sys - before.sys);
  return Error();
}

command::Command& Cmd() {
  static auto* c = new command::Command(command::CommandInfo{
      .Use = "memtest remote:path",
      .Short = "Load all the objects at remote:path and report memory stats.",
      .Hidden = true,
      .Run =
          [](command::Command& self, const std::vector<std::string>& args) {
            CheckArgs(1, 1, self, args);
            fs::FsPtr fsrc = NewFsSrc(args);
            cmd::Run(false, false, self, [&] { return MemTest(Context(), fsrc); });
          },
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::memtest

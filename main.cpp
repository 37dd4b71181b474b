// The zorvex program: every backend and command is registered, then the command line runs.
#include <malloc.h>

#include "backend/all/all.h"
#include "cmd/all/all.h"
#include "cmd/cmd.h"

int main(int argc, char** argv) {
  // Transfers allocate and free a buffer or two per file on many threads. With the C library's
  // default the arenas give the freed memory back to the kernel after nearly every file, and each
  // such release interrupts every core the process runs on; keeping up to 1 MiB free per arena
  // spares that and costs next to nothing in memory.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  zorvex::backend::all::Register();
  zorvex::cmd::all::Register();
  zorvex::cmd::Main(argc, argv);
  return 0;
}

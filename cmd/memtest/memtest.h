#pragma once
// The `memtest` command (hidden): loads every object of a remote into memory and reports how much
// memory that took.
#include <cstdint>

#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::memtest {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

// What the process holds, after giving back the memory the allocator does not use.
struct MemStats {
  int64_t heap_in_use = 0;  // bytes of the heap allocated to the program
  int64_t sys = 0;          // bytes of memory obtained from the operating system (the resident size)
};
MemStats ReadMemStats();

// Counts the objects of f, then lists them all into memory and logs at NOTICE
//   "%d objects took %d bytes, %.1f bytes/object"
//   "System memory changed from %d to %d bytes a change of %d bytes"
// Errors: those of the count and of the listing.
Error MemTest(const Context& ctx, const fs::FsPtr& f);

}  // namespace zorvex::cmd::memtest

#pragma once
// The remote-control API's own calls: "options/blocks", "options/get", "options/set", "rc/noop",
// "rc/noopauth", "rc/error", "rc/list", "core/pid", "core/memstats", "core/gc", "core/version"
// and "core/obscure". "rc/noopauth" and "options/set" require authentication (AuthRequired): a
// server without it refuses them unless told not to.
//
// Thread-safety: AddBuiltinCalls may be called from any thread (the registry locks); the calls run
// concurrently with each other.
#include <cstdint>

#include "fs/rc/params.h"
#include "fs/rc/registry.h"

namespace zorvex::rc {

// Registers the built-in calls in registry (CallRegistry by default). Calling it again replaces
// them with identical records. "rc/list" lists the calls of the registry it was added to, which
// must outlive it.
void AddBuiltinCalls(Registry& registry = CallRegistry());

// The counters of "core/memstats", all in bytes unless named a count. They come from the C
// allocator (mallinfo2) and the kernel's view of the process (/proc/self/statm and status):
// Alloc, HeapAlloc and HeapInuse are the bytes handed out by the allocator; TotalAlloc is the same
// (the allocator keeps no running total); Sys is the process's virtual size; HeapSys the bytes the
// allocator obtained from the system; HeapIdle the free bytes it holds; StackInuse and StackSys the
// main stack; OtherSys what Sys holds beyond the heap and the stack. The counters a C allocator
// does not keep (Mallocs, Frees, HeapReleased, HeapObjects and the collector's own structures) are 0.
struct MemStats {
  uint64_t Alloc = 0, TotalAlloc = 0, Sys = 0, Mallocs = 0, Frees = 0;
  uint64_t HeapAlloc = 0, HeapSys = 0, HeapIdle = 0, HeapInuse = 0, HeapReleased = 0, HeapObjects = 0;
  uint64_t StackInuse = 0, StackSys = 0, MSpanInuse = 0, MSpanSys = 0, MCacheInuse = 0, MCacheSys = 0;
  uint64_t BuckHashSys = 0, GCSys = 0, OtherSys = 0;
};
MemStats ReadMemStats();

}  // namespace zorvex::rc

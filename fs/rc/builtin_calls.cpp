/*
 * Implements the built-in remote-control calls and registers them. Each handler takes a Params
 * object and returns either a Params reply or an error, which the calling side gets through
 * Result. The option calls work on the shared table of option blocks: reading the values takes
 * OptionsMutex shared, and changing them takes it exclusively. The core calls report on the
 * process itself, with ReadMemStats gathering the allocator's and the kernel's figures for
 * core/memstats. AddBuiltinCalls ties each handler to its path, help text and authentication flag.
 */
#include "fs/rc/builtin_calls.h"

#include <malloc.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "fs/config/obscure/obscure.h"
#include "fs/rc/options.h"
#include "fs/version/version.h"
#include "fs/version_text.h"

namespace zorvex::rc {

namespace {

// ---- options ----

Result<Params> RcOptionsBlocks(const Context&, Params) {
  Value names = Value::array();
  for (const auto& [name, block] : OptionBlocks()) names.push_back(name);
  Params out;
  out["options"] = std::move(names);
  return out;
}

Result<Params> RcOptionsGet(const Context&, Params) {
  Params out;
  // A shared lock lets several readers run together but keeps options/set out until every block
  // has been read, so the reply never mixes values from before and after one change.
  std::shared_lock lock(OptionsMutex());
  for (const auto& [name, block] : OptionBlocks()) out[name] = block->Get();
  return out;
}

// Works in two passes: the first looks up every block, the second writes and reloads them one at a
// time. The second pass stops at the first failure and undoes nothing, so blocks handled earlier
// keep their new values, and a block whose reload fails keeps the values just written.
Result<Params> RcOptionsSet(const Context&, Params in) {
  // Every name is checked before any block changes, so a misspelt block name changes nothing.
  std::vector<std::shared_ptr<OptionBlock>> blocks;
  for (const auto& [name, value] : in) {
    auto block = GetOptionBlock(name);
    if (!block) return Errorf("unknown option block %q", name);
    blocks.push_back(std::move(block));
  }
  // Held to the end, reloads included. A reload function therefore runs with the mutex already
  // locked and must not take it again.
  std::unique_lock lock(OptionsMutex());
  size_t i = 0;
  // Walks in in the same order as the lookup loop, which is what makes blocks[i] the block for
  // name. Changing in between the two loops would break that pairing.
  for (const auto& [name, value] : in) {
    Error err = blocks[i++]->Set(value);
    if (err) return errors::Wrapf(err, "failed to write options from block %q", name);
    // Not every block has a reload function; without one, the write alone completes the change.
    if (OptionReloadFunc reload = GetOptionReload(name)) {
      err = reload();
      if (err) return errors::Wrapf(err, "failed to reload options from block %q", name);
    }
  }
  return Params();
}

// ---- rc ----

Result<Params> RcNoop(const Context&, Params in) { return in; }

Result<Params> RcError(const Context&, Params in) {
  return Errorf("arbitrary error on input %s", FormatParams(in));
}

// Takes the registry instead of a Context, so it does not fit Fn directly; AddBuiltinCalls wraps
// it in a lambda that supplies the registry.
Result<Params> RcList(Registry& registry) {
  Value commands = Value::array();
  for (const auto& call : registry.List()) commands.push_back(ToValue(*call));
  Params out;
  out["commands"] = std::move(commands);
  return out;
}

// ---- core ----

Result<Params> RcPid(const Context&, Params) {
  Params out;
  out["pid"] = static_cast<int64_t>(getpid());
  return out;
}

Result<Params> RcMemStats(const Context&, Params) {
  const MemStats m = ReadMemStats();
  Params out;
  out["Alloc"] = m.Alloc;
  out["TotalAlloc"] = m.TotalAlloc;
  out["Sys"] = m.Sys;
  out["Mallocs"] = m.Mallocs;
  out["Frees"] = m.Frees;
  out["HeapAlloc"] = m.HeapAlloc;
  out["HeapSys"] = m.HeapSys;
  out["HeapIdle"] = m.HeapIdle;
  out["HeapInuse"] = m.HeapInuse;
  out["HeapReleased"] = m.HeapReleased;
  out["HeapObjects"] = m.HeapObjects;
  out["StackInuse"] = m.StackInuse;
  out["StackSys"] = m.StackSys;
  out["MSpanInuse"] = m.MSpanInuse;
  out["MSpanSys"] = m.MSpanSys;
  out["MCacheInuse"] = m.MCacheInuse;
  out["MCacheSys"] = m.MCacheSys;
  out["BuckHashSys"] = m.BuckHashSys;
  out["GCSys"] = m.GCSys;
  out["OtherSys"] = m.OtherSys;
  return out;
}

Result<Params> RcGC(const Context&, Params) {
  // The closest a C allocator has to a collection: hand free memory back to the system.
  malloc_trim(0);
  // The result of malloc_trim is dropped, so the reply is empty whether or not any memory was
  // given back.
  return Params();
}

const char* OSName() {
#if defined(__linux__)
  return "linux";
#else
  return "unknown";
#endif
}

// Chosen by the preprocessor, so it names the target of the build, not the machine it runs on: a
// 32-bit x86 build on a 64-bit system still answers "386". 32-bit RISC-V and big-endian PowerPC
// fall through to "unknown".
const char* ArchName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && defined(__LITTLE_ENDIAN__)
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

// __clang__ has to be tested first, because clang defines __GNUC__ as well and would otherwise be
// reported as g++.
std::string RuntimeVersion() {
#if defined(__clang__)
  return "clang " __clang_version__;
#elif defined(__GNUC__)
  return "g++ " __VERSION__;
#else
  return "unknown";
#endif
}

Result<Params> RcVersion(const Context&, Params) {
  // A version text that does not parse ends the call with the parser's error. For "v1.49.4" the
  // elements become the array [1,49,4].
  ZX_ASSIGN_OR_RETURN(version::Version v, version::New(fs::kVersion));
  Value decomposed = Value::array();
  for (int64_t e : v.elements()) decomposed.push_back(e);
  Params out;
  out["version"] = std::string(fs::kVersion);
  out["decomposed"] = std::move(decomposed);
  out["isGit"] = v.IsGit();
  out["os"] = OSName();
  out["arch"] = ArchName();
  out["runtimeVersion"] = RuntimeVersion();
  return out;
}

Result<Params> RcObscure(const Context&, Params in) {
  // A missing "clear" and one that is not a string both end the call here, each with its own kind
  // of parameter error.
  ZX_ASSIGN_OR_RETURN(std::string clear, in.GetString("clear"));
  ZX_ASSIGN_OR_RETURN(std::string obscured, obscure::Obscure(clear));
  Params out;
  out["obscured"] = std::move(obscured);
  return out;
}

constexpr const char* kNoopHelp = R"(
This echoes the input parameters to the output parameters for testing
purposes. It can be used to check that zorvex is still alive and to check
that parameter passing is working properly.)";

// Finds the VmStk line of the status file, whose figure is in kB: "VmStk: 132 kB" gives 132 * 1024
// = 135168 bytes. Returns 0 when the file cannot be opened or has no such line.
uint64_t ReadStackBytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // rfind with position 0 can match only at the start of the line, so this is a prefix test;
    // substr(6) then skips the six characters of the label.
    if (line.rfind("VmStk:", 0) == 0) {
      std::istringstream fields(line.substr(6));
      uint64_t kb = 0;
      fields >> kb;
      return kb * 1024;
    }
  }
  return 0;
}

}  // namespace

MemStats ReadMemStats() {
  MemStats m;
  // uordblks and fordblks are the used and free bytes within the arenas, arena is their total, and
  // hblkhd counts blocks mapped on their own, which the other three leave out. With arena 1000,
  // uordblks 600, fordblks 400 and hblkhd 5000, HeapAlloc is 5600, HeapSys 6000 and HeapIdle 400.
  const struct mallinfo2 mi = mallinfo2();
  m.HeapAlloc = mi.uordblks + mi.hblkhd;
  m.Alloc = m.HeapAlloc;
  m.TotalAlloc = m.HeapAlloc;
  m.HeapInuse = m.HeapAlloc;
  m.HeapSys = mi.arena + mi.hblkhd;
  m.HeapIdle = mi.fordblks;

  const long page = sysconf(_SC_PAGESIZE);
  std::ifstream statm("/proc/self/statm");
  uint64_t size_pages = 0;
  // The first field of statm is the virtual size in pages, so 5000 pages of 4096 bytes give
  // 20480000. If it cannot be read, Sys stays 0.
  if (statm >> size_pages) m.Sys = size_pages * static_cast<uint64_t>(page > 0 ? page : 4096);

  m.StackInuse = m.StackSys = ReadStackBytes();
  const uint64_t accounted = m.HeapSys + m.StackSys;
  // The figures come from separate reads and need not agree, and the counters are unsigned:
  // without the comparison, a Sys below the accounted bytes would wrap to a huge number.
  m.OtherSys = m.Sys > accounted ? m.Sys - accounted : 0;
  return m;
}

void AddBuiltinCalls(Registry& registry) {
  // The designated initializers must follow the order in which the record declares its fields. An
  // entry that leaves out AuthRequired gets the default, which lets unauthenticated callers in.
  registry.Add({
      .Path = "options/blocks",
      .Fn = RcOptionsBlocks,
      .Title = "List all the option blocks",
      .Help = R"(
Returns:
- options - a list of the options block names)",
  });
  registry.Add({
      .Path = "options/get",
      .Fn = RcOptionsGet,
      .Title = "Get all the options",
      .Help = R"(
Returns an object where keys are option block names and values are an
object with the current option values in.

This shows the internal names of the options within zorvex which should
map to the external options very easily with a few exceptions.)",
  });
  registry.Add({
      .Path = "options/set",
      .Fn = RcOptionsSet,
      .Title = "Set an option",
      // A caller that may change settings may switch off checks, redirect logs or widen what the
      // server lets through: only an authenticated one.
      .AuthRequired = true,
      .Help = R"(
Parameters:

- option block name containing an object with
  - key: value

Repeated as often as required.

Only supply the options you wish to change. If an option is unknown
it will be silently ignored. Not all options will have an effect when
changed like this.

For example:

This sets DEBUG level logs (-vv)

    zorvex rc options/set --json '{"main": {"LogLevel": 7}}'

And this sets INFO level logs (-v)

    zorvex rc options/set --json '{"main": {"LogLevel": 6}}'

And this sets NOTICE level logs (normal without -v)

    zorvex rc options/set --json '{"main": {"LogLevel": 5}}')",
  });
  registry.Add({
      .Path = "rc/noop",
      .Fn = RcNoop,
      .Title = "Echo the input to the output parameters",
      .Help = kNoopHelp,
  });
  // Shares its handler and help with rc/noop and differs in AuthRequired, so a client can try its
  // credentials on a call that changes nothing.
  registry.Add({
      .Path = "rc/noopauth",
      .Fn = RcNoop,
      .Title = "Echo the input to the output parameters requiring auth",
      .AuthRequired = true,
      .Help = kNoopHelp,
  });
  registry.Add({
      .Path = "rc/error",
      .Fn = RcError,
      .Title = "This returns an error",
      .Help = R"(
This returns an error with the input as part of its error string.
Useful for testing error handling.)",
  });
  // The lambda keeps a pointer to the registry, not a copy of its calls, so rc/list also shows
  // calls added after this point, itself included.
  Registry* listed = &registry;
  registry.Add({
      .Path = "rc/list",
      .Fn = [listed](const Context&, Params) { return RcList(*listed); },
      .Title = "List all the registered remote control commands",
      .Help = R"(
This lists all the registered remote control commands as a JSON map in
the commands response.)",
  });
  registry.Add({
      .Path = "core/pid",
      .Fn = RcPid,
      .Title = "Return PID of current process",
      .Help = R"(
This returns PID of current process.
Useful for stopping zorvex process.)",
  });
  registry.Add({
      .Path = "core/memstats",
      .Fn = RcMemStats,
      .Title = "Returns the memory statistics",
      .Help = R"(
This returns the memory statistics of the running program. What the values
mean is explained with the memory counters of the allocator, but the most
interesting values for most people are:

- HeapAlloc - this is the amount of memory zorvex is actually using
- HeapSys - this is the amount of memory zorvex has obtained from the OS
- Sys - this is the total amount of memory requested from the OS
  - It is virtual memory so may include unused memory)",
  });
  registry.Add({
      .Path = "core/gc",
      .Fn = RcGC,
      .Title = "Runs a garbage collection.",
      .Help = R"(
This tells the memory manager to run a garbage collection (here: to give
free memory back to the operating system). It should never be necessary
to call this in normal use, but it is useful for debugging memory
problems.)",
  });
  registry.Add({
      .Path = "core/version",
      .Fn = RcVersion,
      .Title = "Shows the current version of zorvex and the runtime it is built with.",
      .Help = R"(
This shows the current version of zorvex and the runtime it is built with.

- version - zorvex version, e.g. "v1.49.4"
- decomposed - version number as [major, minor, patch, subpatch]
  - note patch and subpatch will be 999 for a git compiled version
- isGit - boolean - true if this was compiled from the git version
- os - OS in use as the runtime names it, e.g. "linux"
- arch - cpu architecture in use as the runtime names it, e.g. "amd64"
- runtimeVersion - the compiler and runtime version the program is built
  with, e.g. "g++ 12.2.0")",
  });
  registry.Add({
      .Path = "core/obscure",
      .Fn = RcObscure,
      .Title = "Obscures a string passed in.",
      .Help = R"(
Pass a clear string and zorvex will obscure it for the config file:
- clear - string

Returns:
- obscured - string)",
  });
}

}  // namespace zorvex::rc

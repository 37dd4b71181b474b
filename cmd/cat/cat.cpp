/*
 * Streams a chosen byte range of each file to standard output. The flags land in the variables
 * below when the command line is parsed; RunCommand turns them into one Range through FlagsRange,
 * builds the remote and passes offset and count to operations::Cat inside the command frame.
 */
#include "cmd/cat/cat.h"

#include <cstdint>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/operations/change.h"
#include "lib/context/context.h"
#include "lib/io/io.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd::cat {
namespace {

// Bound to the flags by CatCommand and read when RunCommand starts. The default of count is -1
// because 0 is a real request: no bytes at all.
int64_t head = 0;
int64_t tail = 0;
int64_t offset = 0;
int64_t count = -1;
bool discard = false;

// Where to start in each file and how many bytes to write (negative: to the end).
struct Range {
  int64_t offset = 0;
  int64_t count = -1;
};
struct RangeResult {
  bool ok = true;  // false when more than one way of choosing the range is used
  Range range;
};

// The range the flags ask for. --offset counts as used when it is not 0 or --count is 0 or more.
RangeResult FlagsRange(int64_t head_n, int64_t tail_n, int64_t from, int64_t n) {
  // --offset and --count share one term because they work together, while --head and --tail each
  // stand alone. With --offset -5 --count 5 the sum is 1 and is accepted; adding --head 3 makes it
  // 2 and is refused.
  const int used = (from != 0 || n >= 0 ? 1 : 0) + (head_n > 0 ? 1 : 0) + (tail_n > 0 ? 1 : 0);
  if (used > 1) return RangeResult{.ok = false};
  if (head_n > 0) return RangeResult{.range = Range{.offset = 0, .count = head_n}};
  // A negative offset counts from the end: --tail 5 becomes offset -5 with count -1, the last five
  // bytes up to the end.
  if (tail_n > 0) return RangeResult{.range = Range{.offset = -tail_n, .count = -1}};
  // Without flags this gives offset 0 and count -1, the whole file. A negative --head or --tail
  // does not count as used and also ends up here.
  return RangeResult{.range = Range{.offset = from, .count = n}};
}

constexpr const char* kLong = R"(
Writes files to standard output: the one file the path names,

    zorvex cat remote:notes/todo.txt

every file of a directory and the directories below it,

    zorvex cat remote:notes

or only the files that pass the filters.

    zorvex --include "*.md" cat remote:notes

--head N writes only the first N bytes of each file and --tail N only the last N. --offset and
--count write a part from the middle: --count bytes starting at --offset. A negative offset counts
from the end of the file, so --offset -5 --count 5 writes the same as --tail 5. Only one of
--head, --tail and --offset with --count may be given.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  // The flags are judged before the arguments are counted.
  RangeResult r = FlagsRange(head, tail, offset, count);
  if (!r.ok) stdlog::Fatalf("Can only use one of  --head, --tail or --offset with --count");
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    io::DiscardWriter sink;
    return WriteOutput(c, [&](io::Writer& out) -> Error {
      // With --discard the same Cat call runs over the same range; only the writer differs, so
      // nothing reaches standard output.
      io::Writer& w = discard ? static_cast<io::Writer&>(sink) : static_cast<io::Writer&>(out);
      return operations::Cat(Context::Background(), f, w, r.range.offset, r.range.count);
    });
  });
}

}  // namespace

command::Command& CatCommand() {
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "cat remote:path",
        .Short = "Concatenates any files and sends them to stdout.",
        .Long = kLong,
        .Run = RunCommand,
    });
    cmd->Flags()->Int64VarP(&head, "head", "", 0, "Only print the first N characters.");
    cmd->Flags()->Int64VarP(&tail, "tail", "", 0, "Only print the last N characters.");
    cmd->Flags()->Int64VarP(&offset, "offset", "", 0, "Start printing at offset N (or from end if -ve).");
    cmd->Flags()->Int64VarP(&count, "count", "", -1, "Only print N characters.");
    cmd->Flags()->BoolVarP(&discard, "discard", "", false, "Discard the output instead of printing.");
    return cmd;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&CatCommand()); }

}  // namespace zorvex::cmd::cat

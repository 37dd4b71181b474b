/*
 * Turns the command line into a mode and a remote and hands both to operations::Deduplicate. The
 * mode lives in one static value that starts as interactive: the --dedupe-mode flag is bound to
 * it, and a leading mode argument overwrites it when the command runs, so the argument wins over
 * the flag. The mode must be settled and its argument dropped before the remote is opened from
 * what is left.
 */
#include "cmd/dedupe/dedupe.h"

#include "cmd/cmd.h"
#include "fs/config/flags/flags.h"
#include "fs/operations/dedupe.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd::dedupe {

namespace {

// --dedupe-mode
operations::DeduplicateMode& dedupeMode() {
  // The flag and the handler share this value; it isn't destroyed, so the address given to FVarP
  // stays valid.
  static auto* m = new operations::DeduplicateMode(operations::DeduplicateMode::Interactive);
  return *m;
}

}  // namespace

command::Command& Cmd() {
  static command::Command* c = [] {
    auto* c = new command::Command(command::CommandInfo{
        .Use = "dedupe [mode] remote:path",
        .Short = "Interactively find duplicate files and delete/rename them.",
        .Long = R"(By default dedupe interactively finds duplicate files and offers to
delete all but one or rename them to be different. Only useful with
remotes which can hold several files of the same name in one directory.

First it merges directories of the same name: it does this repeatedly
until no directories of the same name are left.

Then identical copies of a file (the same MD5 hash, or whatever hash the
remote offers) are deleted without asking, and what is left of each name
is handled by the mode. Here is a run in the interactive mode:

    $ zorvex dedupe drive:dupes
    drive:dupes: Looking for duplicates using interactive mode.
    one.txt: Found 4 duplicates - deleting identical copies
    one.txt: Deleting 2/3 identical duplicates (MD5 "1eedaa9fe86fd4b8632e2ac549403b36")
    one.txt: 2 duplicates remain
      1:            6 bytes, 2016-03-05 16:22:18.613000000, MD5 1eedaa9fe86fd4b8632e2ac549403b36
      2:            6 bytes, 2016-03-05 16:22:19.092000000, MD5 2ba3b1e4b2ee8c23a2e1e45ef2f1d5e2
    s) Skip and do nothing
    k) Keep just one (choose which in next step)
    r) Rename all to be different (by changing file.jpg to file-1.jpg)
    s/k/r> k
    Enter the number of the file to keep> 1
    one.txt: Deleted 1 extra copies

after which one.txt is there once.

The mode can be given with --dedupe-mode or as an extra first argument:

  * --dedupe-mode interactive - interactive as above.
  * --dedupe-mode skip - removes identical files then skips anything left.
  * --dedupe-mode first - removes identical files then keeps the first one.
  * --dedupe-mode newest - removes identical files then keeps the newest one.
  * --dedupe-mode oldest - removes identical files then keeps the oldest one.
  * --dedupe-mode largest - removes identical files then keeps the largest one.
  * --dedupe-mode rename - removes identical files then renames the rest to be different.

For example to rename all the identically named photos in your Google Photos
directory, do

    zorvex dedupe --dedupe-mode rename "drive:Google Photos"

Or

    zorvex dedupe rename "drive:Google Photos"
)",
        .Run =
            [](command::Command& self, const std::vector<std::string>& args) {
              CheckArgs(1, 2, self, args);
              std::vector<std::string> rest = args;
              // With two arguments the first is the mode: {"rename", "drive:x"} sets rename and
              // leaves {"drive:x"}. A single argument is taken as the remote, even if it spells a
              // mode.
              if (rest.size() > 1) {
                // An error from Set is reported here, before the remote is opened.
                if (Error err = dedupeMode().Set(rest[0])) stdlog::FatalLine(err.Message());
                rest.erase(rest.begin());
              }
              fs::FsPtr fdst = NewFsSrc(rest);
              const operations::DeduplicateMode mode = dedupeMode();
              // The first false means a single attempt, whatever the retry count is set to. The
              // second leaves the statistics off unless --stats is given.
              cmd::Run(false, false, self, [&]() -> Error {
                Error err = operations::Deduplicate(Context(), fdst, mode);
                // Renaming needs a server-side move; without one the run cannot go on.
                if (errors::Is(err, operations::ErrorDedupeCantMove())) stdlog::FatalLine(err.Message());
                return err;
              });
            },
    });
    envflags::FVarP(c->Flags(), &dedupeMode(), "dedupe-mode", "",
                    "Dedupe mode interactive|skip|first|newest|oldest|rename.");
    return c;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::dedupe

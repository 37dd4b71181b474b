/*
 * Streams standard input into one remote file. RunCommand turns away a terminal, resolves the
 * argument into a file system and leaf, and hands a StdinReader to operations::Rcat, which pulls
 * the data through Read. The stream can be consumed just once, so nothing may read from the
 * descriptor before the upload does.
 */
#include "cmd/rcat/rcat.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/operations/rcat.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "lib/stdlog/stdlog.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::cmd::rcat {
namespace {

constexpr const char* kLong = R"(
Reads standard input to its end and writes it to one file on the remote, replacing a file that is
already there. For example

    echo "hello" | zorvex rcat remote:notes/hello.txt
    tar -c photos | zorvex rcat remote:backup/photos.tar

An input no longer than --streaming-upload-cutoff is held in memory and uploaded in one request;
a longer one goes through the remote's streaming upload. The cutoff has to fit in memory, and
large cutoffs rarely make uploads faster.

The input is not kept, so a failed upload cannot be tried again. To store a large amount of data,
write it to a local file first and then use zorvex move to send it to the remote.
)";

// Standard input as a stream. Closing it does not close the descriptor: the process keeps it.
class StdinReader final : public io::ReadCloser {
 public:
  io::IoResult Read(std::span<std::byte> p) override {
    // A zero-length read() returns 0, which the code below would take for the end of the input, so
    // an empty buffer is answered first.
    if (p.empty()) return {0, Error()};
    for (;;) {
      const ssize_t n = ::read(STDIN_FILENO, p.data(), p.size());
      if (n > 0) return {static_cast<size_t>(n), Error()};
      if (n == 0) return {0, io::ErrEOF()};
      // A signal that interrupts the wait leaves no data lost, so the read is simply repeated.
      if (errno == EINTR) continue;
      return {0, errors::NewPathError("read", "/dev/stdin", errors::Errno(errno))};
    }
  }
  Error Close() override { return Error(); }
};

// The test is for a character device, so /dev/null counts too, while pipes and regular files do
// not. If fstat fails the answer is false and the command goes on.
bool StdinIsTerminal() {
  struct stat st {};
  return ::fstat(STDIN_FILENO, &st) == 0 && S_ISCHR(st.st_mode);
}

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  if (StdinIsTerminal()) stdlog::Fatalf("nothing to read from standard input (stdin).");
  CheckArgs(1, 1, c, args);
  FsAndLeaf dst = NewFsDstFile(args);
  Run(false, false, c, [&]() -> Error {
    // Taken before Rcat is called, so a slow producer does not shift it.
    const Time started = Time::Now();
    return operations::Rcat(Context::Background(), dst.fs, dst.leaf, std::make_shared<StdinReader>(), started).error();
  });
}

}  // namespace

command::Command& RcatCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "rcat remote:path",
      .Short = "Copies standard input to file on remote.",
      .Long = kLong,
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&RcatCommand()); }

}  // namespace zorvex::cmd::rcat

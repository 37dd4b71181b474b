// The frame's remote functions: remote strings to remotes, fatal on failure.
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/filter/filter.h"
#include "fs/fspath/fspath.h"
#include "fs/resolve.h"
#include "lib/context/context.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd {
namespace {

// The error is counted first, because FatalLine ends the process.
[[noreturn]] void CountedFatal(const Error& err, const std::string& message) {
  fs::CountError(err);
  stdlog::FatalLine(message);
}

[[noreturn]] void FailedToCreate(const std::string& remote, const Error& err) {
  CountedFatal(err, gofmt::Sprintf("Failed to create file system for %q: %v", remote, err));
}

// The last element of a slash-separated path ("." for an empty one).
std::string Base(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p.empty()) return ".";
  size_t slash = p.rfind('/');
  // The length check keeps a lone "/" whole; "dir/file.txt/" has lost its last slash by now and
  // gives "file.txt".
  if (slash != std::string_view::npos && p.size() > 1) p = p.substr(slash + 1);
  return std::string(p);
}

// Parent and leaf of a destination file string; fatal when it names a directory.
fspath::SplitResult SplitDestinationFile(const std::string& remote) {
  fspath::SplitResult split = fspath::Split(remote);
  if (split.leaf.empty()) stdlog::Fatalf("%q is a directory", remote);
  // With an empty parent, "." stands for the current directory, so callers get a usable remote
  // string.
  if (split.parent.empty()) split.parent = ".";
  return split;
}

// args[i]; a command that asks for more arguments than it checked for is a program fault.
const std::string& ArgAt(const std::vector<std::string>& args, size_t i) {
  // i counts from 0, the message from 1.
  if (i >= args.size()) stdlog::Fatalf("Missing argument %d of %d", i + 1, args.size());
  return args[i];
}

}  // namespace

// Parsing comes first because the leaf is taken from the parsed path. For a file, the cache hands
// back the remote of its directory together with ErrorIsFile, so ":memory:dir/file.txt" gives the
// root "dir" and the leaf "file.txt". An empty leaf tells callers that the string named no file.
FsAndLeaf NewFsFile(const std::string& remote) {
  auto parsed = fs::ParseRemote(remote);
  if (!parsed.ok()) FailedToCreate(remote, parsed.error());
  fs::NewFsResult r = cache::Get(Context::Background(), remote);
  if (r.err == fs::ErrorIsFile()) return {r.fs, Base(parsed->path)};
  if (r.err) FailedToCreate(remote, r.err);
  return {r.fs, ""};
}

// A file source narrows the process-wide active filter to that one name, and this stays in force
// after the return. Filter rules already in place would conflict with it, so that case is fatal. A
// directory source leaves the filter untouched.
FsAndLeaf newFsFileAddFilter(const std::string& remote) {
  FsAndLeaf r = NewFsFile(remote);
  if (!r.leaf.empty()) {
    std::shared_ptr<filter::Filter> active = filter::ActiveFilter();
    if (!active->InActive()) {
      Error err = Errorf("Can't limit to single files when using filters: %v", remote);
      CountedFatal(err, err.Message());
    }
    if (Error err = active->AddFile(r.leaf)) {
      CountedFatal(err, gofmt::Sprintf("Failed to limit to single file %q: %v", remote, err));
    }
  }
  return r;
}

// Unlike NewFsFile, this treats ErrorIsFile as a failure like any other.
fs::FsPtr newFsDir(const std::string& remote) {
  fs::NewFsResult r = cache::Get(Context::Background(), remote);
  if (r.err) FailedToCreate(remote, r.err);
  return r.fs;
}

fs::FsPtr NewFsSrc(const std::vector<std::string>& args) { return newFsFileAddFilter(ArgAt(args, 0)).fs; }

fs::FsPtr NewFsDir(const std::vector<std::string>& args) { return newFsDir(ArgAt(args, 0)); }

SrcDst NewFsSrcDst(const std::vector<std::string>& args) {
  fs::FsPtr src = newFsFileAddFilter(ArgAt(args, 0)).fs;
  fs::FsPtr dst = newFsDir(ArgAt(args, 1));
  return {src, dst};
}

// The source file name goes back to the caller and the filter stays as it was, unlike in
// NewFsSrcDst.
SrcFileDst NewFsSrcFileDst(const std::vector<std::string>& args) {
  FsAndLeaf src = NewFsFile(ArgAt(args, 0));
  fs::FsPtr dst = newFsDir(ArgAt(args, 1));
  return {src.fs, src.leaf, dst};
}

// The kind of source decides how the destination is read. With a file source,
// ":memory:out/new.txt" splits into the directory "out" and the name "new.txt"; with a directory
// source the whole string is the destination directory and both file names are empty.
SrcDstFiles NewFsSrcDstFiles(const std::vector<std::string>& args) {
  FsAndLeaf src = newFsFileAddFilter(ArgAt(args, 0));
  std::string dst_remote = ArgAt(args, 1);
  std::string dst_file;
  if (!src.leaf.empty()) {
    fspath::SplitResult split = SplitDestinationFile(dst_remote);
    dst_remote = split.parent;
    dst_file = split.leaf;
  }
  fs::NewFsResult dst = cache::Get(Context::Background(), dst_remote);
  // A directory source can't go into an existing file. This is checked before the general failure
  // so that it gets its own message.
  if (dst.err == fs::ErrorIsFile()) {
    CountedFatal(dst.err, "Source doesn't exist or is a directory and destination is a file");
  }
  if (dst.err) {
    CountedFatal(dst.err, gofmt::Sprintf("Failed to create file system for destination %q: %v", dst_remote, dst.err));
  }
  return {src.fs, src.leaf, dst.fs, dst_file};
}

FsAndLeaf NewFsDstFile(const std::vector<std::string>& args) {
  fspath::SplitResult split = SplitDestinationFile(ArgAt(args, 0));
  return {newFsDir(split.parent), split.leaf};
}

}  // namespace zorvex::cmd

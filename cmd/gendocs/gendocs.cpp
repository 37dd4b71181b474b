/*
 * Writes the program's reference pages as Markdown for a static site. Generate runs `help flags`
 * on the command tree with its output caught in a buffer to get the global flags page, then hides
 * those flags and lets the Markdown generator write the command pages, with FrontMatter and Link
 * as callbacks. A last pass over the written pages adds the pointer to the flags page. The steps
 * depend on this order: the flags page needs the flags still visible, and the last pass needs
 * finished files.
 */
#include "cmd/gendocs/gendocs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "cmd/cmd.h"
#include "lib/command/doc.h"
#include "lib/flags/flag_set.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/strings/strings.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::cmd::gendocs {
namespace {

constexpr const char* kLong = R"(
This produces markdown docs for the zorvex commands to the directory
supplied. These are in a format suitable for hugo to render into the
zorvex.org website.)";

// The leading newline ties the match to a heading at the start of a line. The replacement below
// ends with the same heading, so the page keeps it; for the same reason a second pass over one
// page would add the sentence again.
constexpr const char* kSeeAlso = "\n### SEE ALSO";
constexpr const char* kSeeAlsoWithFlags =
    "\nSee the [global flags page](/flags/) for global options not listed here.\n\n### SEE ALSO";

std::string Stem(const std::string& path) {
  // Drops the directories and cuts at the last dot: "commands/zorvex_copy.md" gives "zorvex_copy",
  // and "a.b.md" gives "a.b".
  std::string base = std::filesystem::path(path).filename().string();
  const size_t dot = base.rfind('.');
  return dot == std::string::npos ? base : base.substr(0, dot);
}

std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // The search goes on behind the inserted text, so a `to` that contains `from` is not replaced
  // again. `from` must not be empty: it would match at each position and the loop would not end.
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

Error FsError(const char* op, const std::string& path, const std::error_code& ec) {
  return errors::NewPathError(op, path, errors::Errno(ec.value()));
}

Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::NewPathError("open", path, errors::Errno(errno));
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::NewPathError("read", path, errors::Errno(EIO));
  return ss.str();
}

// Puts the sentence about the global flags before the first "### SEE ALSO" of every page.
Error AddGlobalFlagsSentence(const std::string& dir) {
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(dir, ec), end;
  if (ec) return FsError("lstat", dir, ec);
  for (; it != end; it.increment(ec)) {
    if (ec) return FsError("readdirent", dir, ec);
    // is_regular_file gives false both for a directory and on failure; ec tells the two apart, so
    // directories are skipped and failures returned.
    if (!it->is_regular_file(ec) || ec) {
      if (ec) return FsError("lstat", it->path().string(), ec);
      continue;
    }
    const std::string path = it->path().string();
    ZX_ASSIGN_OR_RETURN(std::string page, ReadFile(path));
    const size_t at = page.find(kSeeAlso);
    if (at == std::string::npos) continue;
    page.replace(at, std::string_view(kSeeAlso).size(), kSeeAlsoWithFlags);
    ZX_RETURN_IF_ERROR(command::WriteFileString(path, page, 0666));
  }
  // When increment fails, the iterator becomes equal to end and the loop simply stops, so the
  // error has to be picked up here.
  if (ec) return FsError("readdirent", dir, ec);
  return Error();
}

Error RunCommand(command::Command& c, const std::vector<std::string>& args) {
  // Exactly one argument, which the args[0] below relies on.
  CheckArgs(1, 1, c, args);
  // An error is the command's error, which the program's entry reports.
  return Generate(*c.Root(), args[0]);
}

}  // namespace

std::string FrontMatter(const std::string& path, const std::string& stamp) {
  // For "zorvex_copy.md" the slug is "zorvex_copy", the title "zorvex copy" and the url
  // "/commands/zorvex_copy/".
  const std::string name = Stem(path);
  std::string title = name;
  std::replace(title.begin(), title.end(), '_', ' ');
  return gofmt::Sprintf("---\ndate: %s\ntitle: \"%s\"\nslug: %s\nurl: %s\n---\n", stamp, title, name,
                        "/commands/" + strings::ToLowerASCII(name) + "/");
}

std::string Link(const std::string& name) { return "/commands/" + strings::ToLowerASCII(Stem(name)) + "/"; }

Error Generate(command::Command& root, const std::string& dir) {
  const std::string stamp = Time::Now().RFC3339();
  const std::string commands = dir + "/commands";
  std::error_code ec;
  // Creates dir too when it is missing, which the write of flags.md below needs. A directory that
  // already exists is no error.
  std::filesystem::create_directories(commands, ec);
  if (ec) return FsError("mkdir", commands, ec);

  // The global flags page, through the help command.
  io::StringWriter buf;
  // The help command leaves the root's output alone while GeneratingDocs is set, so the page lands
  // in buf.
  root.SetOutput(&buf);
  root.SetArgs({"help", "flags"});
  GeneratingDocs = true;
  Error err = root.Execute();
  GeneratingDocs = false;
  // Both settings are undone before err is looked at, so that on failure too the root keeps no
  // pointer to the local buf.
  root.SetOutput(nullptr);
  ZX_RETURN_IF_ERROR(err);
  ZX_RETURN_IF_ERROR(
      command::WriteFileString(dir + "/flags.md", ReplaceAll(buf.str(), "YYYY-MM-DD", stamp), 0777));

  // The global flags are on their own page.
  auto hide = [](flags::Flag& f) { f.Hidden = true; };
  // Must stay below the rendering of flags.md. The flags are not made visible again afterwards, so
  // later help output in the same process is affected as well.
  flags::CommandLine().VisitAll(hide);
  root.Flags()->VisitAll(hide);
  root.PersistentFlags()->VisitAll(hide);

  ZX_RETURN_IF_ERROR(command::GenMarkdownTreeCustom(
      root, commands, [&](const std::string& path) { return FrontMatter(path, stamp); }, Link));
  return AddGlobalFlagsSentence(commands);
}

command::Command& GendocsCommand() {
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "gendocs output_directory",
      .Short = "Output markdown docs for zorvex to the directory supplied.",
      .Long = kLong,
      .RunE = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&GendocsCommand()); }

}  // namespace zorvex::cmd::gendocs

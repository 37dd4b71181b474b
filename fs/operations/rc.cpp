/*
 * Offers the operations on remotes as remote-control calls, with AddCalls tying each path to a
 * handler and its help text. A handler resolves its remote from the input parameters, runs the
 * operation and builds the output parameters; the first error on the way ends the call and is
 * returned in place of any output. The calls in kSingleCommands share one handler, which passes
 * the command name on to runSingleCommand, so the table and that function's branches must agree.
 * The field table at the end gives FsInfo its JSON form, which operations/fsinfo replies with.
 */
#include "fs/operations/rc.h"

#include <algorithm>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fs/features.h"
#include "fs/hash/hash.h"
#include "fs/operations/change.h"
#include "fs/operations/delete.h"
#include "fs/operations/listings.h"
#include "fs/operations/lsjson.h"
#include "fs/operations/move.h"
#include "fs/operations/rcat.h"
#include "fs/rc/getfs.h"
#include "fs/rc/params.h"
#include "fs/usage_json.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::operations {
namespace {

// This line and the next are joined directly in the help texts, so each must end with its own
// newline.
constexpr const char* kFsHelp = "- fs - a remote name string e.g. \"drive:\"\n";
constexpr const char* kRemoteHelp = "- remote - a path within that remote e.g. \"dir\"\n";

// The remote of "fs" and the path of "remote" (read first).
Result<std::pair<fs::FsPtr, std::string>> FsAndPath(const Context& ctx, const rc::Params& in) {
  rc::FsAndRemote r = rc::GetFsAndRemote(ctx, in);
  if (r.err) return r.err;
  return std::pair{r.fs, r.remote};
}

// For calls that work on a whole remote: the "remote" parameter is not read here.
Result<fs::FsPtr> FsOnly(const Context& ctx, const rc::Params& in) {
  fs::NewFsResult r = rc::GetFs(ctx, in);
  if (r.err) return r.err;
  return r.fs;
}

Result<rc::Params> rcList(const Context& ctx, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(auto fs_path, FsAndPath(ctx, in));
  ListJSONOpt opt;
  // An absent "opt" is fine and leaves the default options; one that is present but cannot be
  // decoded ends the call.
  if (Error err = in.GetStruct("opt", opt); rc::NotErrParamNotFound(err)) return err;
  // Starts as an array, so that a path with no entries yields an empty list and not null.
  rc::Value list = rc::Value::array();
  // Items are gathered as the listing runs. If it fails part way, the error is returned and the
  // items gathered so far are dropped.
  ZX_RETURN_IF_ERROR(ListJSON(ctx, fs_path.first, fs_path.second, opt, [&](const ListJSONItem& item) {
    list.push_back(rc::ToValue(item));
    return Error();
  }));
  rc::Params out;
  out["list"] = std::move(list);
  return out;
}

Result<rc::Params> rcAbout(const Context& ctx, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(fs::FsPtr f, FsOnly(ctx, in));
  fs::Features* features = f->Features();
  // A remote may have no feature table at all or one with About unset; both count as not
  // supported, and About must not be called in either case.
  if (features == nullptr || !features->About) return Errorf("%v doesn't support about", f);
  Result<fs::Usage> u = features->About(ctx);
  if (!u.ok()) return errors::Wrap(u.error(), "about call failed");
  rc::Value usage = *u;
  rc::Params out;
  // Spreads the usage fields over the top level of the reply instead of nesting them under a key
  // of their own.
  if (Error err = rc::Reshape(out, usage)) return errors::Wrap(err, "about Reshape failed");
  return out;
}

// Makes the handler for both movefile and copyfile. The flag is captured by value, so the handler
// stays valid after this function returns.
rc::Func rcMoveOrCopyFile(bool copy) {
  return [copy](const Context& ctx, rc::Params in) -> Result<rc::Params> {
    // The source is resolved before the destination, so when both are wrong the caller sees the
    // source's error.
    rc::FsAndRemote src = rc::GetFsAndRemoteNamed(ctx, in, "srcFs", "srcRemote");
    if (src.err) return src.err;
    rc::FsAndRemote dst = rc::GetFsAndRemoteNamed(ctx, in, "dstFs", "dstRemote");
    if (dst.err) return dst.err;
    // Destination comes before source in both pairs of arguments; swapping them would transfer in
    // the wrong direction.
    ZX_RETURN_IF_ERROR(moveOrCopyFile(ctx, dst.fs, src.fs, dst.remote, src.remote, copy));
    return rc::Params();
  };
}

// Picks the operation by name. The input parameters are passed along too, because rmdirs and
// copyurl read one more value from them.
Error runSingleCommand(const Context& ctx, const rc::Params& in, const std::string& name, const fs::FsPtr& f,
                       const std::string& remote) {
  if (name == "mkdir") return Mkdir(ctx, f, remote);
  if (name == "rmdir") return Rmdir(ctx, f, remote);
  if (name == "purge") return Purge(ctx, f, remote);
  if (name == "rmdirs") {
    bool leave_root = false;
    // There are three outcomes: a valid value is used, a missing one keeps the root removable
    // (false), and a value that is not a boolean is an error and not silently taken as false.
    if (auto v = in.GetBool("leaveRoot"); v.ok()) {
      leave_root = *v;
    } else if (rc::NotErrParamNotFound(v.error())) {
      return v.error();
    }
    return Rmdirs(ctx, f, remote, leave_root);
  }
  // Works on the whole remote and ignores the path, which is why the table marks it no_remote;
  // cleanup below is the same.
  if (name == "delete") return Delete(ctx, f);
  if (name == "deletefile") {
    // DeleteFile takes an object, not a path, so a file that cannot be found fails here, before
    // anything is deleted.
    ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, f->NewObject(ctx, remote));
    return DeleteFile(ctx, o);
  }
  if (name == "copyurl") {
    ZX_ASSIGN_OR_RETURN(std::string url, in.GetString("url"));
    // The object that CopyURL yields is dropped; the caller learns only whether it worked.
    return CopyURL(ctx, f, remote, url).error();
  }
  if (name == "cleanup") return CleanUp(ctx, f);
  // Registered only for the names above.
  return Errorf("unknown command %q", name);
}

// Adapts runSingleCommand to the handler signature for one fixed name. The closure owns its copy
// of the name, and success is answered with empty parameters.
rc::Func rcSingleCommand(std::string name, bool no_remote) {
  return [name = std::move(name), no_remote](const Context& ctx, rc::Params in) -> Result<rc::Params> {
    fs::FsPtr f;
    // Stays empty for a no_remote command.
    std::string remote;
    if (no_remote) {
      ZX_ASSIGN_OR_RETURN(f, FsOnly(ctx, in));
    } else {
      ZX_ASSIGN_OR_RETURN(auto fs_path, FsAndPath(ctx, in));
      f = std::move(fs_path.first);
      remote = std::move(fs_path.second);
    }
    ZX_RETURN_IF_ERROR(runSingleCommand(ctx, in, name, f, remote));
    return rc::Params();
  };
}

Result<rc::Params> rcSize(const Context& ctx, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(fs::FsPtr f, FsOnly(ctx, in));
  CountResult count = Count(ctx, f);
  // Checked before the totals are used, so a count that broke off is reported as an error and not
  // as a smaller size.
  if (count.err) return count.err;
  rc::Params out;
  out["count"] = count.objects;
  out["bytes"] = count.bytes;
  return out;
}

Result<rc::Params> rcPublicLink(const Context& ctx, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(auto fs_path, FsAndPath(ctx, in));
  ZX_ASSIGN_OR_RETURN(std::string url, PublicLink(ctx, fs_path.first, fs_path.second));
  rc::Params out;
  out["url"] = std::move(url);
  return out;
}

Result<rc::Params> rcFsInfo(const Context& ctx, rc::Params in) {
  ZX_ASSIGN_OR_RETURN(fs::FsPtr f, FsOnly(ctx, in));
  rc::Params out;
  // The keys of the reply are the field names in the JSON table for FsInfo at the end.
  if (Error err = rc::Reshape(out, GetFsInfo(f))) return errors::Wrap(err, "fsinfo Reshape failed");
  return out;
}

struct SingleCommand {
  const char* name;
  const char* title;
  const char* help;  // extra parameter lines
  // Decides both whether the handler reads "remote" and whether the help mentions it, which keeps
  // the two in step.
  bool no_remote;
};

// A new row also needs a branch in runSingleCommand; without one the call would register normally
// and then fail with "unknown command" when used. Set no_remote just for commands whose branch
// does not use the path.
constexpr SingleCommand kSingleCommands[] = {
    {"mkdir", "Make a destination directory or container", "", false},
    {"rmdir", "Remove an empty directory or container", "", false},
    {"purge", "Remove a directory or container and all of its contents", "", false},
    {"rmdirs", "Remove all the empty directories in the path", "- leaveRoot - boolean, set to true not to delete the root\n",
     false},
    {"delete", "Remove files in the path", "", true},
    {"deletefile", "Remove the single file pointed to", "", false},
    {"copyurl", "Copy the URL to the object", "- url - string, URL to read from\n", false},
    {"cleanup", "Remove trashed files in the remote or path", "", true},
};

// Builds the help with a sample reply that lists every known feature by name, so a newly added
// feature appears without an edit here. It shows as false unless it is also put in kLocalFeatures.
std::string FsInfoHelp() {
  // The example is a local directory: these are the features it has.
  static constexpr std::string_view kLocalFeatures[] = {"About",   "CanHaveEmptyDirectories", "DirMove", "IsLocal",
                                                         "Move",    "OpenWriterAt",            "PutStream"};
  std::vector<std::string> names = fs::Features::List();
  // Gives the sample a fixed alphabetical order, whatever order List returns.
  std::sort(names.begin(), names.end());
  std::string features;
  for (size_t i = 0; i < names.size(); i++) {
    const bool on = std::find(std::begin(kLocalFeatures), std::end(kLocalFeatures), names[i]) != std::end(kLocalFeatures);
    // Every entry but the last ends in a comma, so that the sample is valid JSON.
    features += "\t\t\t\"" + names[i] + "\": " + (on ? "true" : "false") + (i + 1 < names.size() ? ",\n" : "\n");
  }
  return std::string(R"(
This takes the following parameters

)") + kFsHelp + R"(
This returns a JSON object with the following keys:

- Name - the name of the remote as it was created ("local" for a local path)
- Root - the root path of the remote as it was created
- String - how the remote is shown in log lines
- Precision - the precision of its modification times in nanoseconds
- Hashes - the names of the hash kinds it supports (an empty list for none)
- Features - every optional feature with whether the remote has it

For example, for a local directory:

	{
		"Features": {
)" + features + R"(		},
		"Hashes": [
			"MD5",
			"SHA-1"
		],
		"Name": "local",
		"Precision": 1,
		"Root": "/home/user/dir",
		"String": "Local file system at /home/user/dir"
	}

This call has no command line equivalent, so run it with the rc command and
its loopback flag, for example:

	zorvex rc --loopback operations/fsinfo fs=remote:
)";
}

}  // namespace

// Takes a snapshot of the remote's properties; hash kinds are stored by name, not as type values,
// so they can go straight into the reply.
FsInfo GetFsInfo(const fs::FsPtr& f) {
  FsInfo info;
  info.Name = f->Name();
  info.Root = f->Root();
  info.String = f->String();
  info.Precision = f->Precision();
  for (hash::Type t : f->Hashes().Array()) info.Hashes.push_back(t.String());
  if (fs::Features* features = f->Features()) {
    info.Features = features->Enabled();
  } else {
    // A remote without a feature table is described by a default-constructed one, so the reply
    // still carries a Features entry.
    info.Features = fs::Features().Enabled();
  }
  return info;
}

void AddCalls(rc::Registry& registry) {
  registry.Add({.Path = "operations/list",
                .Fn = rcList,
                .Title = "List the given remote and path in JSON format",
                .AuthRequired = true,
                .Help = std::string(R"(
This takes the following parameters

)") + kFsHelp + kRemoteHelp +
                        R"(- opt - a dictionary of options for the listing (optional)
    - recurse - if set, list every directory below the path too
    - noModTime - if set, do not read the modification times
    - showEncrypted - if set, add the encrypted names (for an encrypting remote)
    - showOrigIDs - if set, add the IDs of the underlying objects where known
    - showHash - if set, add a dictionary of the objects' hashes

The result is

- list
    - an array of objects as described for the lsjson command

See the [lsjson command](/commands/zorvex_lsjson/) for more information on the
above and examples.
)"});
  registry.Add({.Path = "operations/about",
                .Fn = rcAbout,
                .Title = "Return the space used on the remote",
                .AuthRequired = true,
                .Help = std::string(R"(
This takes the following parameters

)") + kFsHelp + R"(
The result is as returned from zorvex about --json

See the [about command](/commands/zorvex_about/) for more information on the
above.
)"});
  // The paths come from the verb: false registers operations/movefile, true registers
  // operations/copyfile.
  for (const bool copy : {false, true}) {
    const std::string verb = copy ? "Copy" : "Move";
    const std::string lower = copy ? "copy" : "move";
    registry.Add({.Path = "operations/" + lower + "file",
                  .Fn = rcMoveOrCopyFile(copy),
                  .Title = verb + " a file from source remote to destination remote",
                  .AuthRequired = true,
                  .Help = R"(
This takes the following parameters

- srcFs - a remote name string e.g. "drive:" for the source
- srcRemote - a path within that remote e.g. "file.txt" for the source
- dstFs - a remote name string e.g. "drive2:" for the destination
- dstRemote - a path within that remote e.g. "file2.txt" for the destination
)"});
  }
  // Help, path and handler are all derived from the row. For "purge" the path is operations/purge
  // and the help includes the line for "remote"; for "cleanup" that line is left out.
  for (const SingleCommand& c : kSingleCommands) {
    std::string help = std::string("\nThis takes the following parameters\n\n") + kFsHelp;
    if (!c.no_remote) help += kRemoteHelp;
    help += c.help;
    help += gofmt::Sprintf("\nSee the [%s command](/commands/zorvex_%s/) for more information on the above.\n",
                           c.name, c.name);
    registry.Add({.Path = std::string("operations/") + c.name,
                  .Fn = rcSingleCommand(c.name, c.no_remote),
                  .Title = c.title,
                  .AuthRequired = true,
                  .Help = std::move(help)});
  }
  registry.Add({.Path = "operations/size",
                .Fn = rcSize,
                .Title = "Count the number of bytes and files in remote",
                .AuthRequired = true,
                .Help = std::string(R"(
This takes the following parameters

)") + kFsHelp + R"(
Returns

- count - number of files
- bytes - number of bytes in those files

See the [size command](/commands/zorvex_size/) for more information on the
above.
)"});
  registry.Add({.Path = "operations/publiclink",
                .Fn = rcPublicLink,
                .Title = "Create or retrieve a public link to the given file or folder.",
                .AuthRequired = true,
                .Help = std::string(R"(
This takes the following parameters

)") + kFsHelp + kRemoteHelp +
                        R"(
Returns

- url - URL of the resource

See the [link command](/commands/zorvex_link/) for more information on the
above.
)"});
  registry.Add({.Path = "operations/fsinfo",
                .Fn = rcFsInfo,
                .Title = "Return information about the remote",
                .AuthRequired = false,
                .Help = FsInfoHelp()});
}

}  // namespace zorvex::operations

namespace zorvex::rc {

const FieldTable<operations::FsInfo>& JSONFields<operations::FsInfo>::Table() {
  using I = operations::FsInfo;
  // Built on the first call and deliberately not freed, so the returned reference stays valid
  // until the program ends, even while other static objects are being destroyed.
  static const auto* table = new FieldTable<I>(
      "FsInfo", {
                    MakeField("Name", &I::Name),
                    MakeField("Root", &I::Root),
                    MakeField("String", &I::String),
                    MakeField("Precision", &I::Precision),
                    // An empty list is written as [], not null: callers iterate over it.
                    CustomField<I>(
                        "Hashes",
                        [](const I& info) {
                          // Only writing differs from the usual treatment of a string list;
                          // reading, below, hands over to the ordinary FromValue.
                          Value list = Value::array();
                          for (const std::string& h : info.Hashes) list.push_back(h);
                          return list;
                        },
                        [](const Value& in, I& info, const std::string& path) {
                          return FromValue(in, info.Hashes, path);
                        }),
                    MakeField("Features", &I::Features),
                });
  return *table;
}

}  // namespace zorvex::rc

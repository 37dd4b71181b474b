/*
 * Runs the remote-control server as the whole program, after installing the browser GUI if it is
 * wanted. RunCommand adjusts the shared rcflags options in place, calls checkRelease, fills in the
 * login, and then starts the server and waits on it. checkRelease takes a release from the listing
 * through download, size check and unpacking to a directory swap. Those options are global state:
 * the address checks read the fetch URL from them on each call, so they must be set before
 * anything is downloaded.
 */
#include "cmd/rcd/rcd.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/rcserver/rcserver.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/rc/rcflags/rcflags.h"
#include "fs/atexit/atexit.h"
#include "lib/flags/flag_set.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "lib/random/random.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"

namespace zorvex::cmd::rcd {
namespace {

constexpr const char* kLong = R"(
This runs zorvex so that it only listens to remote control commands.

This is useful if you are controlling zorvex through the remote-control API.

If you pass in the path to a directory, zorvex serves that directory for GET requests on the
server's URL, and opens that URL in the browser when it starts.

See the remote-control section of the documentation for the flags that configure the server
(--rc-addr, --rc-user, --rc-pass, --rc-web-gui and the others).
)";

// Makes dir and its missing parents with the given permission bits.
Error MkdirAll(std::string dir, mode_t mode) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  // A stat failure is not reported here. The code goes on to mkdir, whose own error is then
  // returned if the path really cannot be made.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return errors::NewPathError("mkdir", dir, errors::Errno(ENOTDIR));
  }
  const size_t slash = dir.rfind('/');
  // Parents are made first by recursion. For "/a/b/c" with just "/a" present, the calls go down to
  // "/a", which returns at once, and then "/a/b" and "/a/b/c" are made on the way back. The slash
  // > 0 test ends the recursion at the root, where the parent would be an empty string.
  if (slash != std::string::npos && slash > 0) ZX_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash), mode));
  // EEXIST is accepted because another process may make the directory between the stat and this
  // call.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return errors::NewPathError("mkdir", dir, errors::Errno(errno));
  }
  return Error();
}

std::string ZipError(int code) {
  zip_error_t error;
  zip_error_init_with_code(&error, code);
  // The text belongs to the zip_error_t, so it has to be copied into a string before
  // zip_error_fini releases it.
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

// Copies one entry to target in pieces of up to 64 KiB, so memory use does not grow with the
// entry's size. The parent directory must exist already; unzip makes it first. A failure part way
// leaves the partial file behind.
Error ExtractFile(zip_t* za, zip_uint64_t index, const std::string& target) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (zf == nullptr) return Errorf("%s: %s", target, zip_strerror(za));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    Error err = errors::NewPathError("open", target, errors::Errno(errno));
    zip_fclose(zf);
    return err;
  }
  io::FdWriter out(fd);
  Error err;
  std::vector<char> buf(1 << 16);
  while (true) {
    zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) {
      // The message is held by zf, so it is formatted before zip_fclose below.
      err = Errorf("%s: %s", target, zip_file_strerror(zf));
      break;
    }
    if (n == 0) break;
    if (Error werr = out.Write(std::as_bytes(std::span(buf.data(), static_cast<size_t>(n)))).err) {
      err = errors::NewPathError("write", target, werr);
      break;
    }
  }
  zip_fclose(zf);
  // A delayed write error can surface as late as close, so its result counts, but an earlier error
  // is the more useful one and is kept.
  if (::close(fd) != 0 && !err) err = errors::NewPathError("close", target, errors::Errno(errno));
  return err;
}

// The host of an http or https URL in lower case, without brackets or port; empty for others.
std::string HostOf(const std::string& url) {
  const std::string lower = strings::ToLowerASCII(url);
  size_t start;
  if (lower.starts_with("https://")) {
    start = 8;
  } else if (lower.starts_with("http://")) {
    start = 7;
  } else {
    return "";
  }
  // With no "/", "?" or "#" after the scheme, find_first_of gives npos and substr runs to the end
  // of the string.
  std::string host = lower.substr(start, lower.find_first_of("/?#", start) - start);
  if (size_t at = host.rfind('@'); at != std::string::npos) host = host.substr(at + 1);
  // An IPv6 address contains colons itself, so the brackets are handled before the port is cut:
  // "[::1]:9" gives "::1".
  if (host.starts_with("[")) return host.substr(1, host.find(']') - 1);
  return host.substr(0, host.find(':'));
}

// Plain HTTP is only trusted when the release source itself is on this machine.
bool PlainHTTPAllowed() {
  // The whole host is compared, not its start, so "127.0.0.1.example.test" does not count as
  // local.
  const std::string host = HostOf(rcflags::RCFlagsOpt().WebGUIFetchURL);
  return strings::ToLowerASCII(rcflags::RCFlagsOpt().WebGUIFetchURL).starts_with("http") &&
         (host == "localhost" || host == "127.0.0.1" || host == "::1");
}

Result<httpclient::Response> Get(const std::string& url) {
  // The plain client: the release site is not one of the user's remotes, so none of the
  // transport settings of the program apply to it.
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<httpclient::Client> client, httpclient::Client::New(httpclient::Options{}));
  httpclient::Request req;
  req.url = url;
  // A redirect must not lead the download of the GUI's code onto plain HTTP.
  req.redirect = [](httpclient::Request& next, const std::vector<httpclient::Request>& via) -> Error {
    // This runs for each redirect target before the default policy is consulted. downloadFile
    // checks the first address itself before it calls Get.
    ZX_RETURN_IF_ERROR(checkDownloadURL(next.url));
    return httpclient::DefaultRedirectPolicy(next, via);
  };
  return client->Do(Context(), std::move(req));
}

// Whether the tag can name the archive file inside the GUI directory: the listing comes from the
// network, so a tag must not be able to put the archive anywhere else.
bool PlainFileName(const std::string& name) {
  // A slash or ".." would change the directory. A NUL byte would end the path early once it is
  // passed on through c_str(), losing the ".zip" suffix.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(0, 1, c, args);
  // This command turns remote control on itself in the lines below, so a --rc given by the user is
  // rejected rather than ignored.
  if (flags::CommandLine().Changed("rc")) stdlog::Fatalf("Don't supply --rc flag when using rcd");
  rcflags::Options& opt = rcflags::RCFlagsOpt();
  opt.Enabled = true;
  if (!args.empty()) opt.Files = args[0];

  if (opt.WebUI) {
    // The release is put in place before the server starts, so that the GUI files are there when
    // the first browser request arrives. With an unpacked release present and no update asked for,
    // this does no network access.
    if (Error err = checkRelease(opt.WebGUIUpdate)) {
      stdlog::Fatalf("Failed to fetch the latest release of the web GUI: %v", err);
    }
    // Authentication is turned back on before the login defaults are filled in. A user name or
    // password that was given is kept, and each of the two is defaulted independently of the
    // other.
    if (opt.NoAuth) {
      opt.NoAuth = false;
      fs::Infof(nullptr, "Cannot run web-gui without authentication, using default auth");
    }
    if (opt.HTTPOptions.BasicUser.empty()) {
      opt.HTTPOptions.BasicUser = "gui";
      fs::Infof(nullptr, "Using default username: %s \n", opt.HTTPOptions.BasicUser);
    }
    if (opt.HTTPOptions.BasicPass.empty()) {
      auto pass = random::Password(128);
      if (!pass.ok()) stdlog::Fatalf("Failed to make password: %v", pass.error());
      opt.HTTPOptions.BasicPass = *pass;
      // The log line says that a password was generated but must not contain it.
      fs::Infof(nullptr, "No password specified. Using a random password for this run");
    }
    opt.Serve = true;
  }

  // Registering starts the signal catching, through which SIGINT and SIGTERM end the command (with
  // status 0 for this long-running command). It comes before the server starts: once the address
  // is announced a client may stop the command at once, also while the start still opens the
  // browser. The handler leaves the server alone: closing it would let this thread run on into
  // the normal exit while the signal's exit is under way.
  atexit::Register([] {});
  auto started = rcserver::Start(opt);
  if (!started.ok()) stdlog::Fatalf("Failed to start remote control: %v", started.error());
  std::shared_ptr<rcserver::Server> server = *started;
  // Start can succeed and still give a null server, so the pointer is tested separately from the
  // error.
  if (!server) stdlog::Fatalf("rc server not configured");
  server->Wait();
}

}  // namespace

command::Command& RcdCommand() {
  // The long-running annotation matters to the signal handling that RunCommand relies on, where
  // SIGINT and SIGTERM end such a command with status 0.
  static command::Command* c = new command::Command(command::CommandInfo{
      .Use = "rcd <path to files to serve>*",
      .Short = "Run zorvex listening to remote control commands only.",
      .Long = kLong,
      .Annotations = {{kLongRunningAnnotation, "true"}},
      .Run = RunCommand,
  });
  return *c;
}

void Register() { RootCommand().AddCommand(&RcdCommand()); }

bool exists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  // Other failures, such as a parent that may not be searched, count as existing. The path could
  // be there, so a caller must not treat it as free.
  return errno != ENOENT;
}

Result<Release> getLatestReleaseURL() {
  std::string fetch_url = rcflags::RCFlagsOpt().WebGUIFetchURL;
  auto resp = Get(fetch_url);
  // The cause is dropped on purpose of a fixed message; callers and tests see just this text.
  if (!resp.ok()) return errors::New("Error getting latest release of the web GUI");
  // The body is read and closed ahead of the status check, so the return paths below need no
  // cleanup. A read error is looked at after the status, which makes a bad status the error
  // reported when both occur.
  auto text = io::ReadAll(*resp->body);
  resp->body->Close().Ignore();
  if (resp->status_code != 200) {
    return Errorf("Error getting latest release of the web GUI: %s", resp->status);
  }
  // One error shared by the shape checks below. Absent and null fields are not shape errors: they
  // leave the defaults in Release, and the tag and address checks at the end turn away an empty
  // tag or address.
  const Error bad = errors::New("Could not decode results from http request");
  if (!text.ok()) return bad;
  auto parsed = jsonw::Parse(*text);
  if (!parsed.ok() || !parsed->is_object()) return bad;
  const jsonw::Json& rec = *parsed;

  Release r;
  if (auto it = rec.find("tag_name"); it != rec.end() && !it->is_null()) {
    if (!it->is_string()) return bad;
    r.tag = it->get<std::string>();
  }
  const jsonw::Json* first = nullptr;
  if (auto it = rec.find("assets"); it != rec.end() && !it->is_null()) {
    if (!it->is_array()) return bad;
    // Every asset is checked for shape although just the first one is used, so a listing such as
    // [{...}, 5] is refused as a whole.
    for (const jsonw::Json& asset : *it) {
      if (!asset.is_object() && !asset.is_null()) return bad;
    }
    if (!it->empty()) first = &(*it)[0];
  }
  if (first == nullptr) return errors::New("no assets in the latest release of the web GUI");
  if (first->is_object()) {
    if (auto it = first->find("browser_download_url"); it != first->end() && !it->is_null()) {
      if (!it->is_string()) return bad;
      r.downloadURL = it->get<std::string>();
    }
    if (auto it = first->find("size"); it != first->end() && !it->is_null()) {
      if (!it->is_number_integer()) return bad;
      r.size = it->get<int64_t>();
    }
  }
  // The tag becomes part of a local path and the address is fetched, so both are checked before
  // the record leaves this function.
  if (!PlainFileName(r.tag)) return Errorf("invalid release tag name %q", r.tag);
  ZX_RETURN_IF_ERROR(checkDownloadURL(r.downloadURL));
  return r;
}

Error checkDownloadURL(const std::string& url) {
  const std::string lower = strings::ToLowerASCII(url);
  if (lower.starts_with("https://") && !HostOf(url).empty()) return Error();
  if (lower.starts_with("http://") && !HostOf(url).empty()) {
    // The decision rests on the configured release source and not on the host of url: with a
    // source on localhost, a plain http archive address elsewhere is accepted.
    if (PlainHTTPAllowed()) return Error();
    return Errorf("refusing to download the web GUI over plain HTTP from %q", url);
  }
  return Errorf("refusing to download the web GUI from %q: not an https address", url);
}

Error downloadFile(const std::string& path, const std::string& url) {
  ZX_RETURN_IF_ERROR(checkDownloadURL(url));
  ZX_ASSIGN_OR_RETURN(httpclient::Response resp, Get(url));
  // Checked before the file is opened, so an error page neither creates path nor truncates a file
  // already there.
  if (resp.status_code != 200) {
    resp.body->Close().Ignore();
    return Errorf("failed to download %q: %s", url, resp.status);
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Error err = errors::NewPathError("open", path, errors::Errno(errno));
    resp.body->Close().Ignore();
    return err;
  }
  io::FdWriter out(fd);
  auto copied = io::Copy(out, *resp.body);
  // The first failure wins, in the order copy, body close, file close. Both closes are carried out
  // whatever happened before them.
  Error err = copied.error();
  if (Error cerr = resp.body->Close(); cerr && !err) err = cerr;
  if (::close(fd) != 0 && !err) err = errors::NewPathError("close", path, errors::Errno(errno));
  return err;
}

Error unzip(const std::string& archive, const std::string& dest_in) {
  std::string dest = fspath::Clean(dest_in);
  // The trailing slash makes the prefix test below stop at a directory boundary. With dest
  // "/t/dest/", the target "/t/dest2/x.txt" does not match, although it would match "/t/dest". The
  // root already ends in a slash and gets no second one.
  if (!dest.ends_with("/")) dest += "/";

  int code = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_RDONLY, &code);
  if (za == nullptr) return errors::NewPathError("open", archive, errors::New(ZipError(code)));

  Error err = MkdirAll(dest, 0755);
  // If dest could not be made, the count is 0 and the loop is skipped, but the archive is still
  // closed below.
  const zip_int64_t n = err ? 0 : zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n && !err; i++) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (raw == nullptr) {
      err = Errorf("%s: %s", archive, zip_strerror(za));
      break;
    }
    const std::string name = raw;
    // Cleaning resolves ".." before the test, so "/t/dest/" with "a/../../outside.txt" becomes
    // "/t/outside.txt" and is refused. The comparison has to use this cleaned path, which is also
    // the one written to.
    const std::string target = fspath::Clean(dest + name);
    if (!target.starts_with(dest)) {
      err = Errorf("%s: illegal file path", target);
      break;
    }
    // The unmodified name is tested, since its trailing slash is what marks a directory entry.
    if (name.ends_with("/")) {
      err = MkdirAll(target, 0755);
      continue;
    }
    const size_t slash = target.rfind('/');
    // An archive need not list a directory before the files in it, so parents are made for each
    // file.
    if (slash != std::string::npos && slash > 0) err = MkdirAll(target.substr(0, slash), 0755);
    if (!err) err = ExtractFile(za, static_cast<zip_uint64_t>(i), target);
  }
  // When zip_close fails the handle stays allocated, so its message is read first and zip_discard
  // then frees it.
  if (zip_close(za) != 0) {
    if (!err) err = Errorf("%s: %s", archive, zip_strerror(za));
    zip_discard(za);
  }
  return err;
}

Error checkRelease(bool force) {
  const std::string gui_dir = rcserver::WebGUIDir();
  const std::string current = gui_dir + "/current";
  if (exists(current) && !force) {
    fs::Logf(nullptr, "Required files exist. Skipping download");
    return Error();
  }
  ZX_ASSIGN_OR_RETURN(Release release, getLatestReleaseURL());
  if (!exists(gui_dir)) {
    if (Error err = MkdirAll(gui_dir, 0755)) {
      fs::Logf(nullptr, "Error creating cache directory: %s", gui_dir);
      return err;
    }
  }
  fs::Logf(nullptr, "A new release for gui is present at %s", release.downloadURL);
  const std::string archive = gui_dir + "/" + release.tag + ".zip";
  fs::Logf(nullptr, "Downloading webgui binary. Please wait. [Size: %s, Path :  %s]\n", std::to_string(release.size),
           archive);
  ZX_RETURN_IF_ERROR(downloadFile(archive, release.downloadURL));
  std::error_code ec;
  const auto got = std::filesystem::file_size(archive, ec);
  if (ec) return errors::NewPathError("stat", archive, errors::Errno(ec.value()));
  // Both a short and an overlong archive are refused before unpacking begins, and the existing
  // release has not been touched yet.
  if (static_cast<int64_t>(got) != release.size) {
    std::filesystem::remove(archive, ec);
    return Errorf("downloaded archive %q has %d bytes but the release says %d", archive, static_cast<int64_t>(got),
                  release.size);
  }

  // Unpacked beside "current" first, so that a failed update leaves the working GUI alone.
  std::string staging = gui_dir + "/.current-XXXXXX";
  // mkdtemp replaces the X characters in the string itself, so staging names the real directory
  // from here on. It lies in the same directory as "current" because rename cannot move a
  // directory between file systems. mkdtemp gives mode 0700, hence the chmod.
  if (::mkdtemp(staging.data()) == nullptr) return errors::NewPathError("mkdir", staging, errors::Errno(errno));
  ::chmod(staging.c_str(), 0755);  // what "current" gets when it is made directly
  auto discard = [&] {
    std::error_code ignored;
    std::filesystem::remove_all(staging, ignored);
  };
  fs::Logf(nullptr, "Unzipping");
  if (Error err = unzip(archive, staging)) {
    discard();
    return err;
  }
  // Checked while the old release is still in place, so an archive with the wrong layout costs
  // nothing but the staging directory.
  if (!std::filesystem::is_directory(staging + "/build", ec)) {
    discard();
    return Errorf("%s: the archive holds no build directory", archive);
  }
  std::string old = gui_dir + "/.previous-XXXXXX";
  const bool had_current = exists(current);
  if (had_current) {
    // The old release is moved aside because rename cannot replace a directory that has files in
    // it. It becomes "current" inside a fresh directory, which gives it a name that cannot collide
    // with earlier leftovers. If mkdtemp fails, the rename is not tried.
    if (::mkdtemp(old.data()) == nullptr || ::rename(current.c_str(), (old + "/current").c_str()) != 0) {
      // The error is built first because the cleanup calls after it may change errno.
      Error err = errors::NewPathError("rename", current, errors::Errno(errno));
      discard();
      std::filesystem::remove_all(old, ec);
      return err;
    }
  }
  if (::rename(staging.c_str(), current.c_str()) != 0) {
    Error err = errors::NewPathError("rename", staging, errors::Errno(errno));
    if (had_current) ::rename((old + "/current").c_str(), current.c_str());
    discard();
    std::filesystem::remove_all(old, ec);
    return err;
  }
  if (had_current) {
    std::filesystem::remove_all(old, ec);
    // The new release is already in place, so a failed removal is logged and the update still
    // counts as successful.
    if (ec) fs::Logf(nullptr, "No previous downloads to remove");
  }
  return Error();
}

}  // namespace zorvex::cmd::rcd

/*
 * Turns HTTP requests from restic into operations on one Fs. RunCommand builds a server from the
 * parsed flags, then either listens through httplib or hands the same handler to an HTTP/2
 * connection on standard input and output. Both ways meet in server::handler, which refuses dot
 * elements, maps the path to its stored place, applies the private-repository rule and then picks
 * a method by trailing slash and HTTP verb. The settings are copied when the server is built and
 * only read afterwards, so concurrent requests need no lock for them.
 */
#include "cmd/serve/restic/restic.h"

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/serve/httplib/router.h"
#include "cmd/serve/httplib/serve/serve.h"
#include "fs/accounting/stats.h"
#include "fs/config/httpflags/httpflags.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/operations/rcat.h"
#include "fs/version_text.h"
#include "fs/walk/walk.h"
#include "lib/flags/flag_set.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::cmd::serve::restic {
namespace {

constexpr const char* kLong = R"(zorvex serve restic implements restic's REST backend API over HTTP.
This allows restic to use zorvex as a data storage mechanism for any remote.

If you are going to use zorvex as the backend for restic, note that the server logs errors, -v
shows access logs, --bwlimit applies to the transfers and --stats controls the statistics
printing.

### Setting up zorvex for use by restic

First set up a remote for your chosen cloud provider. Once you have set up the remote, start the
server, for example:

    zorvex serve restic -v remote:backup

Where you can replace "backup" in the above by whatever path in the remote you wish to use. By
default this will serve on "localhost:8080"; you can change this with --addr. You might wish to
start this server on boot.

### Setting up restic to use zorvex

Now you can follow the restic instructions on setting up restic (version 0.8.2 or later). Note
that you will need restic 0.8.2 or later to interoperate with zorvex.

For the example above you will want to use "rest:http://localhost:8080/" as the restic repository
URL.

### Multiple repositories

Note that you can use the endpoint to host multiple repositories. Do this by adding a directory
name or path after the URL. Note that these must end with "/". E.g.

    rest:http://localhost:8080/user1repo/
    rest:http://localhost:8080/user2repo/

### Private repositories

The --private-repos flag limits users to repositories starting with a path of "/<username>/".

### Standard input and output

With --stdio the server speaks HTTP/2 on standard input and output, for restic to start zorvex
itself as its backend.

See "zorvex serve http --help" for the options of the HTTP server (--addr, --cert, --key,
--htpasswd, --user, --pass, --baseurl and the others).
)";

// Serves twice: as the Accept value a listing must ask for and as the Content-Type it is answered
// with.
constexpr char kV2[] = "application/vnd.x.restic.rest.v2";

const std::string& ServerHeader() {
  // Built on first use; C++ makes that initialisation happen once even when concurrent requests
  // get here together.
  static const std::string v = "zorvex/" + std::string(fs::kVersion);
  return v;
}

// Only writes the reply. The caller has to return by itself, or it would go on to act on a refused
// request.
void Reply(httpserver::ResponseWriter& w, int code) { httpserver::WriteError(w, httpserver::StatusText(code), code); }

// The request body as the stream RcatSize reads; the request owns the body.
class BodyReader : public io::ReadCloser {
 public:
  // Holds a bare reference, so the reader must not be used once the request is gone, even though
  // it is passed on in a shared pointer.
  explicit BodyReader(io::Reader& r) : r_(r) {}
  io::IoResult Read(std::span<std::byte> p) override { return r_.Read(p); }
  // Nothing to release here; reporting success leaves the body with its owner.
  Error Close() override { return Error(); }

 private:
  io::Reader& r_;
};

// JSON with "<", ">" and "&" written as Unicode escapes (they only occur inside strings).
std::string EscapeHTML(const std::string& json) {
  std::string out;
  out.reserve(json.size());
  for (char c : json) {
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else {
      out += c;
    }
  }
  return out;
}

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, true, c, [&]() -> Error {
    // Built in both modes. With --stdio it never listens, but handler still needs srv_ to work out
    // the path.
    server s(f, &httplib::HTTPFlagsOpt(), Opt());
    if (!Opt().Stdio) {
      // Serve returns once the server is listening, so Wait is what keeps s alive while requests
      // are handled.
      ZX_RETURN_IF_ERROR(s.Serve());
      s.Wait();
      return Error();
    }
    // Only standard output is tested, since that is where the binary HTTP/2 frames would land.
    if (::isatty(STDOUT_FILENO)) {
      return errors::New(
          "Refusing to run HTTP2 server directly on a terminal, please let restic start zorvex");
    }
    // Request bodies are collected before the handler runs; restic's packs (128 MiB at most) stay
    // below this bound on what all open streams hold together.
    constexpr int64_t kMaxBody = int64_t{512} << 20;
    // The lambda may hold s by reference because this call blocks until the connection ends. The
    // bound is 512 MiB, room for four packs of 128 MiB at once.
    return ServeHTTP2(STDIN_FILENO, STDOUT_FILENO,
                      [&s](httpserver::Request& r, httpserver::ResponseWriter& w) { s.handler(r, w); }, kMaxBody);
  });
}

}  // namespace

Options& Opt() {
  // Never freed, because the flags registered in Command keep pointers to its fields.
  static Options* o = new Options();
  return *o;
}

command::Command& Command() {
  // The lambda runs once, so the flags are registered a single time however often the command is
  // asked for.
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "restic remote:path",
        .Short = "Serve the remote for restic's REST API.",
        .Long = kLong,
        .Annotations = {{kLongRunningAnnotation, "true"}},
        .Run = RunCommand,
    });
    httplib::httpflags::AddFlags(cmd->Flags());
    flags::FlagSet* fl = cmd->Flags();
    fl->BoolVarP(&Opt().Stdio, "stdio", "", false, "run an HTTP2 server on stdin/stdout");
    fl->BoolVarP(&Opt().AppendOnly, "append-only", "", false, "disallow deletion of repository data");
    fl->BoolVarP(&Opt().PrivateRepos, "private-repos", "", false, "users can only access their private repo");
    return cmd;
  }();
  return *c;
}

std::string makeRemote(const std::string& path) {
  size_t b = path.find_first_not_of('/');
  // A path of slashes only names the root of the remote.
  if (b == std::string::npos) return "";
  size_t e = path.find_last_not_of('/');
  std::string p = path.substr(b, e - b + 1);
  const size_t slash = p.rfind('/');
  if (slash == std::string::npos) return p;
  const std::string name = p.substr(slash + 1);
  // Trimming leaves p starting with another character, so slash is at least 1 here; the test for 0
  // keeps slash - 1 from wrapping round.
  const size_t prev = slash == 0 ? std::string::npos : p.rfind('/', slash - 1);
  // For repo/data/3f9c00 slash is 9 and prev is 4, so the parent is the 4 characters from 5,
  // "data". For data/ab there is no earlier slash and the parent is everything before the only
  // one.
  const std::string parent = prev == std::string::npos ? p.substr(0, slash) : p.substr(prev + 1, slash - prev - 1);
  // The whole element is compared, so mydata does not count. A path already in stored form, such
  // as data/ab/ab12, has the parent ab and is not nested again.
  if (parent != "data" || name.size() < 2) return p;
  return p.substr(0, slash + 1) + name.substr(0, 2) + "/" + name;
}

bool hasDotElement(const std::string& path) {
  size_t start = 0;
  // The bound includes size() so that the empty element after a closing slash is visited too;
  // start then becomes size() + 1 and the loop ends.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string_view el(path.data() + start, end - start);
    // Only whole elements match: "/a/../b" is caught, while names like "..." or "a..b" pass.
    if (el == "." || el == "..") return true;
    start = end + 1;
  }
  return false;
}

server::server(fs::FsPtr f, const httplib::Options* opt, Options settings) : f_(std::move(f)), opt_(settings) {
  // An empty handler shared with the lambda below, because the router needs the base URL held by
  // the server, which in turn needs a handler to be built. It is filled before the constructor
  // returns, so before Serve can let a request in.
  auto router = std::make_shared<httpserver::Handler>();
  // The two headers go on every reply, the router's own (404 outside the base URL, 301 to it) too.
  srv_ = httplib::NewServer(
      [router](httpserver::Request& r, httpserver::ResponseWriter& w) {
        w.header().Set("Accept-Ranges", "bytes");
        w.header().Set("Server", ServerHeader());
        (*router)(r, w);
      },
      opt);
  // Paths with "." or ".." elements reach the handler, which refuses them (no redirect to a
  // cleaned form that would name another place).
  *router = httplib::NewBaseURLRouter(
      srv_->Opt.BaseURL, [this](httpserver::Request& r, httpserver::ResponseWriter& w) { handler(r, w); }, false);
}

Error server::Serve() {
  ZX_RETURN_IF_ERROR(srv_->Serve());
  // Logged after listening has begun, so that with port 0 the URL can show the port really in use.
  fs::Logf(f_, "Serving restic REST API on %s", srv_->URL());
  return Error();
}

void server::handler(httpserver::Request& r, httpserver::ResponseWriter& w) {
  // Set again here because --stdio calls this method directly, without the wrapper made in the
  // constructor. Set replaces the value, so nothing is doubled.
  w.header().Set("Accept-Ranges", "bytes");
  w.header().Set("Server", ServerHeader());
  auto [path, ok] = srv_->Path(w, r);
  if (!ok) return;
  // Must come before the prefix test below: /alice/../bob/repo/config begins with /alice/ and
  // would pass it.
  if (hasDotElement(path)) {
    Reply(w, 400);
    return;
  }
  const std::string remote = makeRemote(path);
  fs::Debugf(f_, "%s %s", r.method(), path);

  if (opt_.PrivateRepos) {
    const std::string* user = r.context().ValueAs<std::string>(httplib::ContextUserKey);
    // The closing slash in the prefix keeps the user alice out of /alice2/, and also refuses a
    // bare /alice. An empty name is refused by itself, as its prefix would be just two slashes.
    if (user == nullptr || user->empty() || !path.starts_with("/" + *user + "/")) {
      Reply(w, 403);
      return;
    }
  }
  const std::string& m = r.method();
  // Tests path and not remote, because makeRemote has already trimmed the closing slash that tells
  // a directory from an object.
  if (path.ends_with("/")) {
    if (m == "GET") {
      listObjects(w, r, remote);
    } else if (m == "POST") {
      createRepo(w, r, remote);
    } else {
      Reply(w, 405);
    }
    return;
  }
  if (m == "GET" || m == "HEAD") {
    serveObject(w, r, remote);
  } else if (m == "POST") {
    postObject(w, r, remote);
  } else if (m == "DELETE") {
    deleteObject(w, r, remote);
  } else {
    Reply(w, 405);
  }
}

void server::serveObject(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote) {
  auto o = f_->NewObject(r.context(), remote);
  if (!o.ok()) {
    // A name that is a directory is answered like a missing one, and logged at debug level only.
    if (errors::Is(o.error(), fs::ErrorObjectNotFound()) || errors::Is(o.error(), fs::ErrorNotAFile())) {
      fs::Debugf(remote, "%s request error: %v", r.method(), o.error());
      Reply(w, 404);
      return;
    }
    // Refused by the remote (a link leading out of the served directory, say): said as loudly as
    // a refused write.
    fs::Errorf(remote, "%s request error: %v", r.method(), o.error());
    // An error marked as not worth retrying becomes 403, anything else 500.
    Reply(w, fserrors::IsNoRetryError(o.error()) ? 403 : 500);
    return;
  }
  httplib::serve::Object(w, r, **o);
}

void server::postObject(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote) {
  const Context& ctx = r.context();
  if (opt_.AppendOnly) {
    // Looked up before the body is read, so a refused post leaves the stored object as it was.
    if (f_->NewObject(ctx, remote).ok()) {
      fs::Errorf(remote, "Post request: file already exists, refusing to overwrite in append-only mode");
      Reply(w, 403);
      return;
    }
  }
  auto in = std::make_shared<BodyReader>(r.body());
  auto put = operations::RcatSize(ctx, f_, remote, in, r.content_length(), Time::Now());
  if (!put.ok()) {
    // Counted in the statistics as well, so the failure shows on the serving side and not only in
    // the client's reply.
    accounting::Stats(ctx)->Error(put.error());
    fs::Errorf(remote, "Post request rcat error: %v", put.error());
    Reply(w, 500);
  }
}

void server::deleteObject(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote) {
  const Context& ctx = r.context();
  if (opt_.AppendOnly) {
    std::vector<std::string_view> parts;
    std::string_view p = r.path();
    size_t start = 0;
    // Splits the request path at slashes and keeps empty pieces: /repo/locks/l1 gives "", "repo",
    // "locks", "l1". The last piece is pushed before the break, so parts is never empty.
    while (true) {
      size_t slash = p.find('/', start);
      parts.push_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    // The size test comes first because size() - 2 would wrap round for a single piece. The
    // element just above the name must be exactly "locks", at whatever depth.
    if (parts.size() < 2 || parts[parts.size() - 2] != "locks") {
      Reply(w, 403);
      return;
    }
  }
  auto o = f_->NewObject(ctx, remote);
  if (!o.ok()) {
    fs::Debugf(remote, "Delete request error: %v", o.error());
    Reply(w, 404);
    return;
  }
  if (Error err = (*o)->Remove(ctx)) {
    fs::Errorf(remote, "Delete request remove error: %v", err);
    // The object can vanish between the lookup and the removal, which then counts as missing
    // rather than as a failure.
    Reply(w, errors::Is(err, fs::ErrorObjectNotFound()) ? 404 : 500);
  }
}

void server::listObjects(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote) {
  fs::Debugf(remote, "list request");
  const auto* accept = r.header().Values("Accept");
  // The comparison is exact, so the right type followed by parameters is refused as well.
  if (accept == nullptr || accept->empty() || accept->front() != kV2) {
    fs::Errorf(remote, "Restic v2 API required");
    httpserver::WriteError(w, "Restic v2 API required", 400);
    return;
  }
  // Made an array from the start, so that a listing without objects prints as [] and not as null.
  jsonw::Json items = jsonw::Json::array();
  Error err = walk::ListR(r.context(), f_, remote, true, -1, walk::ListObjects, [&](fs::DirEntries entries) {
    for (const auto& e : entries) {
      auto o = std::dynamic_pointer_cast<fs::Object>(e);
      // Entries that are not objects, such as directories, are left out.
      if (!o) continue;
      std::string name = o->Remote();
      // repo/data/ab/ab12cd is listed as ab12cd. restic later asks for data/ab12cd, and makeRemote
      // leads that back to the stored place.
      if (size_t slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
      items.push_back(jsonw::Json{{"name", name}, {"size", o->Size()}});
    }
    return Error();
  });
  // The missing-directory error is looked for both wrapped and bare; in either form it falls
  // through with the items empty.
  if (err && fserrors::Cause(err).cause != fs::ErrorDirNotFound() && err != fs::ErrorDirNotFound()) {
    fs::Errorf(remote, "list failed: %#v %T", err, err);
    Reply(w, 404);
    return;
  }
  w.header().Set("Content-Type", kV2);
  // Compact output. The replace handler substitutes invalid UTF-8 in a name, so one odd file name
  // does not make the whole listing throw.
  if (Error werr = w.WriteString(EscapeHTML(items.dump(-1, ' ', false, jsonw::Json::error_handler_t::replace)) + "\n")) {
    fs::Errorf(nullptr, "failed to write list: %v", werr);
    Reply(w, 500);
  }
}

void server::createRepo(httpserver::ResponseWriter& w, httpserver::Request& r, const std::string& remote) {
  fs::Infof(remote, "Creating repository");
  const Context& ctx = r.context();
  const auto it = r.query().find("create");
  // Only the first value counts and it must be exactly "true"; create=yes or a bare create gets
  // 400.
  if (it == r.query().end() || it->second.empty() || it->second.front() != "true") {
    Reply(w, 400);
    return;
  }
  if (Error err = f_->Mkdir(ctx, remote)) {
    fs::Errorf(remote, "Create repo failed to Mkdir: %v", err);
    Reply(w, 500);
    return;
  }
  // Stops at the first failure and leaves the directories already made in place.
  for (const char* sub : {"data", "index", "keys", "locks", "snapshots"}) {
    // At the root of the remote this gives "data" and not "/data".
    const std::string dir = remote.empty() ? sub : remote + "/" + sub;
    if (Error err = f_->Mkdir(ctx, dir)) {
      fs::Errorf(dir, "Create repo failed to Mkdir: %v", err);
      Reply(w, 500);
      return;
    }
  }
}

}  // namespace zorvex::cmd::serve::restic

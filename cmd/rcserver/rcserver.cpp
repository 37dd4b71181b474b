#include "cmd/rcserver/rcserver.h"

#include <arpa/inet.h>
#include <openssl/evp.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/rcserver/browser.h"
#include "cmd/rcserver/files.h"
#include "cmd/serve/httplib/serve/dir.h"
#include "cmd/serve/httplib/serve/serve.h"
#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/errors.h"
#include "fs/list/list.h"
#include "fs/log.h"
#include "fs/rc/jobs/jobs.h"
#include "fs/rc/options.h"
#include "fs/rc/registry.h"
#include "fs/rest/url.h"
#include "lib/strings/strings.h"

namespace zorvex::rcserver {
namespace {

// The most a form body may hold; a bigger one is refused rather than read into memory.
constexpr size_t kMaxFormBytes = 10 << 20;

// Servers started by Start, kept so that they serve until the process ends.
std::vector<std::shared_ptr<Server>>& Started() {
  static auto* servers = new std::vector<std::shared_ptr<Server>>();
  return *servers;
}
std::mutex& StartedMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

Result<std::string> ReadLimited(io::Reader& r, size_t limit) {
  std::string out;
  std::byte buf[16384];
  while (true) {
    io::IoResult res = r.Read(buf);
    out.append(reinterpret_cast<const char*>(buf), res.n);
    if (out.size() > limit) return errors::New("http: POST too large");
    if (res.err == io::ErrEOF()) return out;
    if (res.err) return res.err;
  }
}

// The whole body; read in one piece when its length is declared.
Result<std::string> ReadBody(httpserver::Request& r) {
  const int64_t declared = r.content_length();
  if (declared < 0 || declared > static_cast<int64_t>(kMaxFormBytes)) return io::ReadAll(r.body());
  std::string out(static_cast<size_t>(declared) + 1, '\0');
  size_t got = 0;
  for (;;) {
    if (got == out.size()) out.resize(out.size() * 2);
    io::IoResult res = r.body().Read(std::as_writable_bytes(std::span<char>(out.data() + got, out.size() - got)));
    got += res.n;
    if (res.err == io::ErrEOF()) break;
    if (res.err) return res.err;
  }
  out.resize(got);
  return out;
}

std::string Base64URL(std::string_view data) {
  std::string out(4 * ((data.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Escapes the user name or password for the user information of a URL: unreserved characters and
// sub-delimiters stay (":" too in the password), every other byte becomes "%XX".
std::string EscapeUserInfo(std::string_view s, bool password) {
  return strings::PercentEncode(s, password ? "!$&'()*+,;=:" : "!$&'()*+,;=");
}

// The URL the browser is opened at: the server's URL with the login for the browser GUI when a
// single user and password are set.
Result<std::string> BrowserURL(const std::string& url, const httplib::Options& http) {
  if (auto parsed = rest::URLJoin(url, ""); !parsed.ok()) return errors::Wrap(parsed.error(), "invalid serving URL");
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string::npos) return errors::Wrap(Errorf("missing scheme in %q", url), "invalid serving URL");
  if (http.BasicUser.empty() || http.BasicPass.empty()) return url;
  const std::string userinfo = EscapeUserInfo(http.BasicUser, false) + ":" + EscapeUserInfo(http.BasicPass, true);
  std::string out = url.substr(0, scheme_end + 3) + userinfo + "@" + url.substr(scheme_end + 3);
  out += (out.find('?') == std::string::npos ? "?" : "&");
  out += "login_token=" + rest::QueryEscape(Base64URL(http.BasicUser + ":" + http.BasicPass));
  return out;
}

// Matches "^\[(.*?)\](.*)$": the text up to the first "]" after a leading "[" names the remote,
// the rest is the path. As with that pattern, a path holding a line feed never matches.
bool MatchRemotePath(const std::string& path, std::string* fs_name, std::string* fs_path) {
  if (path.empty() || path.front() != '[' || path.find('\n') != std::string::npos) return false;
  const size_t close = path.find(']');
  if (close == std::string::npos) return false;
  *fs_name = path.substr(1, close - 1);
  *fs_path = path.substr(close + 1);
  return true;
}

std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The origin of a URL as a browser writes it in the "Origin" header: scheme, "://" and host with
// the port, in lower case, without the default port of the scheme and without any path. A text
// without "://" is returned lower-cased as it is.
std::string OriginOf(std::string_view url) {
  std::string out;
  const size_t scheme_end = url.find("://");
  size_t end = scheme_end == std::string_view::npos ? url.size() : url.find_first_of("/?#", scheme_end + 3);
  if (end == std::string_view::npos) end = url.size();
  out.assign(url.substr(0, end));
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (out.starts_with("http://") && out.ends_with(":80")) out.resize(out.size() - 3);
  if (out.starts_with("https://") && out.ends_with(":443")) out.resize(out.size() - 4);
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return out;
}

// The host of a "Host" header, listening address or "host:port" text: without the port, without
// the brackets of an IPv6 literal and without a final ".", in lower case. A text with more than
// one ":" outside brackets is taken as an IPv6 literal without brackets.
std::string HostPart(std::string_view hostport) {
  std::string_view host = hostport;
  if (host.starts_with("[")) {
    const size_t close = host.find(']');
    host = close == std::string_view::npos ? host.substr(1) : host.substr(1, close - 1);
  } else if (const size_t colon = host.find(':'); colon != std::string_view::npos &&
                                                  host.find(':', colon + 1) == std::string_view::npos) {
    host = host.substr(0, colon);
  }
  if (host.ends_with(".")) host.remove_suffix(1);
  return Lower(host);
}

bool IsIPLiteral(const std::string& host) {
  in_addr v4{};
  in6_addr v6{};
  return inet_pton(AF_INET, host.c_str(), &v4) == 1 || inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

// The "host:port" of a URL ("http://HOST:PORT/...").
std::string_view URLHostPort(std::string_view url) {
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return {};
  url.remove_prefix(scheme_end + 3);
  return url.substr(0, url.find_first_of("/?#"));
}

std::string ParamNames(const rc::Params& in) {
  std::string names = "[";
  for (const auto& [key, value] : in) {
    if (names.size() > 1) names += " ";
    names += key;
  }
  return names + "]";
}

}  // namespace

std::string WebGUIDir() { return config::CacheDir() + "/webgui"; }
std::string WebGUIBuildDir() { return WebGUIDir() + "/current/build"; }

int errorStatus(const Error& err, int status) {
  Error innermost = err;
  errors::Walk(err, [&](const Error& e) {
    innermost = e;
    return false;
  });
  if (innermost == fs::ErrorDirNotFound() || innermost == fs::ErrorObjectNotFound()) return 404;
  if (rc::IsErrParamInvalid(err) || rc::IsErrParamNotFound(err)) return 400;
  return status;
}

void writeError(const std::string& path, const rc::Params* in, httpserver::ResponseWriter& w, const Error& err,
                int status) {
  fs::Errorf(nullptr, "rc: %q: error: %v", path, err);
  status = errorStatus(err, status);
  w.header().Set("Content-Type", "application/json");
  w.WriteHeader(status);
  rc::Params reply;
  reply["error"] = err.Message();
  reply["input"] = in != nullptr ? in->ToValue() : rc::Value(nullptr);
  reply["path"] = path;
  reply["status"] = status;
  if (Error werr = rc::WriteJSON(w, reply)) fs::Errorf(nullptr, "rc: failed to write JSON output: %v", werr);
}

Server::Server(const rcflags::Options& opt) : opt_(opt) {}

Server::~Server() { Close(); }

Result<std::unique_ptr<Server>> Server::New(const rcflags::Options& opt) {
  std::unique_ptr<Server> s(new Server(opt));
  Server* self = s.get();
  auto http = httplib::Server::New(
      [self](httpserver::Request& r, httpserver::ResponseWriter& w) {
        // Before anything else, the profiling pages included: a page that reaches this server
        // under a name of its own (DNS rebinding) must get nothing from it.
        if (const std::string host = r.host(); !host.empty() && !self->HostAllowed(host)) {
          writeError(r.path(), nullptr, w,
                     Errorf("host %q is not allowed: use an address the server listens on, or name the host "
                            "with --rc-allow-host",
                            host),
                     403);
          return;
        }
        self->router_.Serve(r, w);
      },
      &s->opt_.HTTPOptions);
  if (!http.ok()) return http.error();
  s->http_ = std::move(*http);
  s->router_.Handle("/", [self](httpserver::Request& r, httpserver::ResponseWriter& w) { self->handler(r, w); });
  AddProfilingHandlers(s->router_);

  if (!opt.Files.empty()) {
    if (opt.WebUI) fs::Logf(nullptr, "--rc-files overrides --rc-web-gui command\n");
    fs::Logf(nullptr, "Serving files from %q", opt.Files);
    s->files_ = FileServer(opt.Files);
  } else if (opt.WebUI) {
    s->files_ = FileServer(WebGUIBuildDir());
  }
  return s;
}

Error Server::Serve() {
  ZX_RETURN_IF_ERROR(http_->Serve());
  // The bound address does not change while the server runs.
  url_ = http_->URL();
  serving_ = true;
  const std::string url = URL();
  fs::Logf(nullptr, "Serving remote control on %s", url);
  if (files_) {
    ZX_ASSIGN_OR_RETURN(std::string open_url, BrowserURL(url, opt_.HTTPOptions));
    OpenBrowser(open_url);
  }
  return Error();
}

void Server::Wait() { http_->Wait(); }

void Server::Close() {
  if (http_) http_->Close();
}

std::string Server::URL() const { return serving_ ? url_ : http_->URL(); }

bool Server::OriginAllowed(std::string_view origin) const {
  const std::string& allow = opt_.AccessControlAllowOrigin;
  if (allow == "*") return true;
  const std::string got = OriginOf(origin);
  if (!allow.empty() && got == OriginOf(allow)) return true;
  const std::string url = URL();
  if (got == OriginOf(url)) return true;
  // The address as configured ("localhost:5572") names the server as well as the bound one.
  const std::string& listen = opt_.HTTPOptions.ListenAddr;
  const size_t scheme_end = url.find("://");
  if (scheme_end != std::string::npos && !listen.empty() && listen.front() != ':' &&
      got == OriginOf(url.substr(0, scheme_end + 3) + listen)) {
    return true;
  }
  // A page served under a name the user gave the server is the server's own.
  const std::string origin_host = HostPart(URLHostPort(got));
  if (!origin_host.empty() && !IsIPLiteral(origin_host) && origin_host != "localhost" &&
      origin_host != HostPart(listen) && HostAllowed(origin_host)) {
    return true;
  }
  return false;
}

bool Server::HostAllowed(std::string_view host_header) const {
  const std::string host = HostPart(host_header);
  // A browser only sends a name it looked up; an address literal cannot be rebound to this
  // machine by someone else's name server, and "localhost" is resolved by the browser itself.
  if (host.empty() || host == "localhost" || IsIPLiteral(host)) return true;
  if (host == HostPart(opt_.HTTPOptions.ListenAddr) || host == HostPart(URLHostPort(URL()))) return true;
  for (const std::string& entry : opt_.AllowHosts) {
    std::string_view rest = entry;
    while (!rest.empty()) {
      const size_t comma = rest.find(',');
      std::string_view one = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      while (!one.empty() && one.front() == ' ') one.remove_prefix(1);
      while (!one.empty() && one.back() == ' ') one.remove_suffix(1);
      if (!one.empty() && HostPart(one) == host) return true;
    }
  }
  return false;
}

bool Server::ServingNeedsAuth() const { return !opt_.NoAuth && !http_->UsingAuth(); }

void Server::handler(httpserver::Request& r, httpserver::ResponseWriter& w) {
  auto [base_path, ok] = http_->Path(w, r);
  if (!ok) return;
  std::string_view trimmed = base_path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  const std::string path(trimmed);

  auto& h = w.header();
  if (!opt_.AccessControlAllowOrigin.empty()) {
    if (opt_.AccessControlAllowOrigin == "*") {
      fs::Logf(nullptr, "Warning: Allow origin set to *. This can cause serious security problems.");
    }
    h.Set("Access-Control-Allow-Origin", opt_.AccessControlAllowOrigin);
  } else {
    h.Set("Access-Control-Allow-Origin", URL());
  }
  h.Set("Access-Control-Allow-Methods", "POST, OPTIONS, GET, HEAD");
  h.Set("Access-Control-Allow-Headers", "authorization, Content-Type");

  // A browser names the page that makes a request in "Origin". A page of any other site must not
  // run calls here (the reply's allow-origin header only stops it from reading the answer), so
  // such a request is refused before anything runs. Clients that send no Origin are not browsers
  // acting for another site.
  if (const std::string origin = r.header().Get("Origin"); !origin.empty() && !OriginAllowed(origin)) {
    writeError(path, nullptr, w, Errorf("origin %q is not allowed", origin), 403);
    return;
  }

  const std::string& method = r.method();
  if (method == "POST") {
    handlePost(r, w, path);
  } else if (method == "OPTIONS") {
    w.WriteHeader(200);
  } else if (method == "GET" || method == "HEAD") {
    handleGet(r, w, path);
  } else {
    writeError(path, nullptr, w, Errorf("method %q not allowed", method), 405);
  }
}

void Server::handlePost(httpserver::Request& r, httpserver::ResponseWriter& w, const std::string& path) {
  rc::Params in;
  for (const auto& [key, values] : r.query()) {
    if (!values.empty()) in[key] = values.back();
  }
  const std::string content_type = r.header().Get("Content-Type");
  if (content_type == "application/x-www-form-urlencoded") {
    auto body = ReadLimited(r.body(), kMaxFormBytes);
    if (!body.ok()) {
      writeError(path, nullptr, w, errors::Wrap(body.error(), "failed to parse form/URL parameters"), 400);
      return;
    }
    httpserver::ParsedQuery form = httpserver::ParseQuery(*body);
    httpserver::ParsedQuery query = httpserver::ParseQuery(r.raw_query());
    if (Error err = form.err ? form.err : query.err) {
      writeError(path, nullptr, w, errors::Wrap(err, "failed to parse form/URL parameters"), 400);
      return;
    }
    in.clear();
    // Query values come after body values, so the query's last value of a key wins.
    for (const httpserver::Query* q : {&form.values, &query.values}) {
      for (const auto& [key, values] : *q) {
        if (!values.empty()) in[key] = values.back();
      }
    }
  } else if (content_type == "application/json") {
    auto body = ReadBody(r);
    Result<rc::Params> decoded = body.ok() ? rc::ParseParams(*body) : Result<rc::Params>(body.error());
    if (!decoded.ok()) {
      writeError(path, &in, w, errors::Wrap(decoded.error(), "failed to read input JSON"), 400);
      return;
    }
    for (auto& [key, value] : *decoded) in[key] = std::move(value);
  }

  std::shared_ptr<const rc::Call> call = rc::CallRegistry().Get(path);
  if (!call) {
    writeError(path, &in, w, Errorf("couldn't find method %q", path), 404);
    return;
  }
  if (call->AuthRequired && ServingNeedsAuth()) {
    writeError(path, &in, w,
               Errorf("authentication must be set up on the rc server to use %q or the --rc-no-auth flag must be in use",
                      path),
               403);
    return;
  }

  bool is_async = false;
  if (in.contains("_async")) {
    auto a = in.GetBool("_async");
    if (!a.ok()) {
      writeError(path, &in, w, a.error(), 400);
      return;
    }
    is_async = *a;
    in.erase("_async");
  }

  if (fs::LogLevelEnabled(fs::LogLevelDebug)) fs::Debugf(nullptr, "rc: %q: with parameters %s", path, ParamNames(in));
  rc::Params out;
  if (is_async) {
    auto started = jobs::StartAsyncJob(call->Fn, in);
    if (!started.ok()) {
      writeError(path, &in, w, started.error(), 500);
      return;
    }
    out = std::move(*started);
  } else {
    jobs::ExecuteResult res = jobs::ExecuteJob(r.context(), call->Fn, in);
    w.header().Set("x-zorvex-jobid", std::to_string(res.id));
    if (res.err) {
      writeError(path, &in, w, res.err, 500);
      return;
    }
    out = std::move(res.output);
  }
  fs::Debugf(nullptr, "rc: %q: call succeeded", path);

  w.header().Set("Content-Type", "application/json");
  if (Error err = rc::WriteJSON(w, std::move(out))) {
    // Nothing was sent when the result could not be marshalled: try to say so.
    writeError(path, &in, w, err, 500);
    fs::Errorf(nullptr, "rc: failed to write JSON output: %v", err);
  }
}

void Server::handleGet(httpserver::Request& r, httpserver::ResponseWriter& w, const std::string& path) {
  // The remotes reach every file of the host (a local path is a remote): reading them needs what
  // the calls that list them need.
  const auto refused = [&] {
    if (!ServingNeedsAuth()) return false;
    writeError(path, nullptr, w,
               Errorf("authentication must be set up on the rc server to serve remote objects or the --rc-no-auth "
                      "flag must be in use"),
               403);
    return true;
  };
  std::string fs_name, fs_path;
  if (opt_.Serve && MatchRemotePath(path, &fs_name, &fs_path)) {
    if (!refused()) serveRemote(r, w, path, fs_name, fs_path);
  } else if (path == "*" && opt_.Serve) {
    if (!refused()) serveRemotes(r, w);
  } else if (files_) {
    r.set_path("/" + path);
    files_(r, w);
  } else if (path.empty() && opt_.Serve) {
    if (!refused()) serveRemotes(r, w);
  } else {
    httpserver::WriteError(w, httpserver::StatusText(404), 404);
  }
}

void Server::serveRemote(httpserver::Request& r, httpserver::ResponseWriter& w, const std::string& path,
                         const std::string& fs_name, const std::string& fs_path) {
  const Context& ctx = r.context();
  fs::NewFsResult made = cache::Get(ctx, fs_name);
  if (made.err || !made.fs) {
    Error err = made.err ? made.err : errors::New("no remote");
    writeError(path, nullptr, w, errors::Wrap(err, "failed to make Fs"), 500);
    return;
  }
  const fs::FsPtr& f = made.fs;
  const std::string trimmed = TrimSlashes(fs_path);
  if (fs_path.empty() || fs_path.ends_with("/")) {
    auto entries = list::DirSorted(ctx, f, false, trimmed);
    if (!entries.ok()) {
      writeError(path, nullptr, w, errors::Wrap(entries.error(), "failed to list directory"), 500);
      return;
    }
    httplib::serve::Directory page = httplib::serve::NewDirectory(trimmed, http_->HTMLTemplate);
    for (const fs::DirEntryPtr& entry : *entries) {
      page.AddEntry(entry->Remote(), std::dynamic_pointer_cast<fs::Directory>(entry) != nullptr);
    }
    page.Serve(w, r);
    return;
  }
  auto object = f->NewObject(ctx, trimmed);
  if (!object.ok()) {
    writeError(path, nullptr, w, errors::Wrap(object.error(), "failed to find object"), 500);
    return;
  }
  httplib::serve::Object(w, r, **object);
}

void Server::serveRemotes(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::vector<std::string> remotes = config::FileSections();
  std::sort(remotes.begin(), remotes.end());
  // A remote defined both in the file and in the environment is still one remote.
  remotes.erase(std::unique(remotes.begin(), remotes.end()), remotes.end());
  httplib::serve::Directory page = httplib::serve::NewDirectory("", http_->HTMLTemplate);
  page.Title = "List of all zorvex remotes.";
  for (const std::string& remote : remotes) page.AddEntry("[" + remote + ":]", true);
  page.Serve(w, r);
}

Result<std::shared_ptr<Server>> Start(const rcflags::Options& given) {
  // The job table reads the live record (under the options lock), so that changes to the expiry
  // apply; the server starts from a snapshot, which "options/set" never changes under it.
  jobs::SetOpt(given);
  const rcflags::Options opt = rc::OptionSnapshot(given);
  if (!opt.Enabled) return std::shared_ptr<Server>();
  ZX_RETURN_IF_ERROR(rcflags::CheckSecurity(opt));
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<Server> built, Server::New(opt));
  std::shared_ptr<Server> s(std::move(built));
  ZX_RETURN_IF_ERROR(s->Serve());
  std::lock_guard lock(StartedMutex());
  Started().push_back(s);
  return s;
}

}  // namespace zorvex::rcserver

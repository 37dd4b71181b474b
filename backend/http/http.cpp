#include "backend/http/http.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "backend/http/http_internal.h"
#include "fs/fshttp/ranged.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fshttp/fshttp.h"
#include "fs/log.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/http/header.h"
#include "lib/httpclient/client.h"
#include "fs/rest/url.h"

namespace zorvex::backend::http {
namespace {

Error ErrorReadOnly() {
  static const Error err = errors::New("http remotes are read only");
  return err;
}

// A failure that carries the HTTP status of the answer, so that List can tell a definite answer
// about a file (4xx) from a failure of the server or the network.
class StatusError final : public ErrorNode {
 public:
  StatusError(int code, std::string status) : code_(code), status_(std::move(status)) {}
  std::string Message() const override { return gofmt::Sprintf("HTTP Error %d: %s", code_, status_); }
  int code() const { return code_; }

 private:
  int code_;
  std::string status_;
};

// A request error is returned unchanged; a status outside 2xx closes the body and becomes a
// StatusError.
Error statusError(Result<httpclient::Response>& res) {
  if (!res.ok()) return res.error();
  if (res->status_code >= 200 && res->status_code <= 299) return Error();
  res->body->Close().Ignore();
  return Error(std::make_shared<StatusError>(res->status_code, res->status));
}

// Whether err is an answer of the server that says something definite about the file: a 4xx
// status. No answer, a time-out or a 5xx status say nothing about whether the file is there.
bool IsDefiniteAnswer(const Error& err) {
  const StatusError* s = errors::As<StatusError>(err);
  return s != nullptr && s->code() >= 400 && s->code() <= 499;
}

// The relative URL reference of a remote path.
std::string RelURL(const std::string& path) { return rest::URLPathEscape(path); }

// The URL of a remote path below base (which ends with "/"). Appended to an absolute URL the
// escaped path cannot read as a scheme, so the "./" a first segment holding ":" gets as a
// reference is left out: the request names the path as the server's own links do.
std::string URLBelow(const std::string& base, const std::string& path) {
  std::string rel = RelURL(path);
  if (rel.starts_with("./")) rel.erase(0, 2);
  return base + rel;
}

class Fs;
using FsRef = std::shared_ptr<Fs>;

class Object final : public fs::Object, public fs::MimeTyper, public std::enable_shared_from_this<Object> {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return size_; }
  Time ModTime(const Context&) override { return mod_time_; }
  std::string MimeType(const Context&) override { return content_type_; }
  Result<std::string> Hash(const Context&, hash::Type) override { return hash::ErrUnsupported(); }
  bool Storable() const override { return true; }

  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Remove(const Context&) override { return ErrorReadOnly(); }
  Error SetModTime(const Context&, Time) override { return ErrorReadOnly(); }
  Error Update(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return ErrorReadOnly();
  }

  // Reads size, time and type with one HEAD request.
  Error stat(const Context& ctx);
  std::string url() const;

 private:
  FsRef fs_;
  std::string remote_;
  int64_t size_ = -1;
  Time mod_time_ = Time::Unix(0);
  std::string content_type_;
};

class Fs final : public fs::Fs, public fs::PutStreamer, public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt, std::string endpoint_url,
     std::shared_ptr<fshttp::Client> client)
      : name_(std::move(name)),
        root_(std::move(root)),
        opt_(std::move(opt)),
        endpoint_url_(std::move(endpoint_url)),
        client_(std::move(client)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return internal::MaskPassword(endpoint_url_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    auto o = std::make_shared<Object>(shared_from_this(), remote);
    ZX_RETURN_IF_ERROR(o->stat(ctx));
    return fs::ObjectPtr(o);
  }
  Result<fs::ObjectPtr> Put(const Context&, io::Reader&, const fs::ObjectInfoPtr&, const fs::OpenOptions&) override {
    return ErrorReadOnly();
  }
  Result<fs::ObjectPtr> PutStream(const Context&, io::Reader&, const fs::ObjectInfoPtr&,
                                  const fs::OpenOptions&) override {
    return ErrorReadOnly();
  }
  Error Mkdir(const Context&, const std::string&) override { return ErrorReadOnly(); }
  Error Rmdir(const Context&, const std::string&) override { return ErrorReadOnly(); }

  // Sends req (a GET or HEAD of ours) with the configured headers added.
  Result<httpclient::Response> Send(const Context& ctx, httpclient::Request req) const {
    addHeaders(req);
    Result<httpclient::Response> res = client_->Do(ctx, std::move(req));
    // The client's errors name the URL; a password written in it must not reach a message.
    if (!res.ok()) {
      if (const auto* ue = res.error().As<httpclient::URLError>()) {
        if (std::string masked = internal::MaskPassword(ue->url()); masked != ue->url()) {
          return Error(std::make_shared<httpclient::URLError>(ue->op(), masked, ue->err()));
        }
      }
    }
    return res;
  }
  void addHeaders(httpclient::Request& req) const {
    const auto& items = opt_.Headers.items;
    for (size_t i = 0; i + 1 < items.size(); i += 2) req.header.Add(::zorvex::http::CanonicalHeaderKey(items[i]), items[i + 1]);
  }
  const Options& opt() const { return opt_; }
  const std::string& endpoint_url() const { return endpoint_url_; }
  fs::Features features_;

 private:
  Result<std::vector<std::string>> readDir(const Context& ctx, const std::string& dir);

  std::string name_;
  std::string root_;
  Options opt_;
  std::string endpoint_url_;  // always ends with "/"
  std::shared_ptr<fshttp::Client> client_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

std::string Object::url() const { return URLBelow(fs_->endpoint_url(), remote_); }

Error Object::stat(const Context& ctx) {
  httpclient::Request req;
  req.method = "HEAD";
  req.url = url();
  Result<httpclient::Response> res = fs_->Send(ctx, std::move(req));
  if (res.ok() && res->status_code == 404) {
    res->body->Close().Ignore();
    return fs::ErrorObjectNotFound();
  }
  if (Error err = statusError(res)) return errors::Wrap(err, "failed to stat");
  res->body->Close().Ignore();
  const ::zorvex::http::Header& h = res->header;
  mod_time_ = internal::ParseHTTPDate(h.Get("Last-Modified")).value_or(Time::Unix(0));
  size_ = -1;
  if (std::string cl = h.Get("Content-Length"); !cl.empty() && cl.size() <= 18 &&
                                                 std::all_of(cl.begin(), cl.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    size_ = std::stoll(cl);
  }
  content_type_ = h.Get("Content-Type");
  if (fs_->opt().NoSlash) {
    std::string media = content_type_.substr(0, content_type_.find(';'));
    media.erase(0, media.find_first_not_of(" \t"));
    media.erase(media.find_last_not_of(" \t") + 1);
    std::transform(media.begin(), media.end(), media.begin(), [](unsigned char c) { return std::tolower(c); });
    size_t slash = media.find('/');
    if (media.empty() || slash == std::string::npos || slash == 0 || slash + 1 == media.size()) {
      return errors::Wrapf(errors::New(media.empty() ? "mime: no media type" : "mime: expected slash after first token"),
                           "failed to parse Content-Type: %q", content_type_);
    }
    if (media == "text/html") return fs::ErrorNotAFile();
  }
  return Error();
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  httpclient::Request req;
  req.url = url();
  std::map<std::string, std::string> headers;
  fs::OpenOptionAddHeaders(options, headers);
  for (const auto& [k, v] : headers) req.header.Add(k, v);
  std::string range_header = req.header.Get("Range");
  Result<httpclient::Response> res = fs_->Send(ctx, std::move(req));
  if (Error err = statusError(res)) return errors::Wrap(err, "Open failed");
  // A server that ignored the range sent the whole object: it is cut to the range here.
  if (Error err = fshttp::FitToRange(*res, range_header, size_)) return errors::Wrap(err, "Open failed");
  return fs::ReadCloserPtr(std::move(res->body));
}

Result<std::vector<std::string>> Fs::readDir(const Context& ctx, const std::string& dir) {
  std::string url = URLBelow(endpoint_url_, dir);
  if (Error err = rest::internal::CheckURL(url)) return errors::Wrap(err, "failed to readDir");
  if (!url.ends_with("/")) return errors::Errorf("internal error: readDir URL %q didn't end in /", url);
  httpclient::Request req;
  req.url = url;
  Result<httpclient::Response> res = Send(ctx, std::move(req));
  if (res.ok() && res->status_code == 404) {
    res->body->Close().Ignore();
    return fs::ErrorDirNotFound();
  }
  if (Error err = statusError(res)) return errors::Wrap(err, "failed to readDir");
  std::unique_ptr<io::ReadCloser> body = std::move(res->body);
  std::string content_type = res->header.Get("Content-Type");
  content_type = content_type.substr(0, content_type.find(';'));
  if (content_type != "text/html") {
    body->Close().Ignore();
    return errors::Errorf("Can't parse content type %q", content_type);
  }
  std::string page;
  std::byte buf[64 * 1024];
  // A listing page is read whole to be parsed; bound what a server can make us hold.
  constexpr size_t kMaxPage = 256 << 20;
  for (;;) {
    io::IoResult r = body->Read(buf);
    page.append(reinterpret_cast<const char*>(buf), r.n);
    if (r.err == io::ErrEOF()) break;
    if (r.err) {
      body->Close().Ignore();
      return errors::Wrap(r.err, "readDir");
    }
    if (page.size() > kMaxPage) {
      body->Close().Ignore();
      return errors::Errorf("readDir: listing page larger than %d bytes", kMaxPage);
    }
  }
  ZX_RETURN_IF_ERROR(body->Close());
  return internal::ParseLinks(url, page);
}

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir_in) {
  std::string dir = dir_in;
  if (!dir.empty() && !dir.ends_with("/")) dir += "/";
  Result<std::vector<std::string>> names = readDir(ctx, dir);
  if (!names.ok()) {
    if (names.error() == fs::ErrorDirNotFound()) return names.error();
    return errors::Wrapf(names.error(), "error listing %q", dir);
  }
  const Time epoch = Time::Unix(0);
  // The files of the page are stat'ed with up to --checkers HEADs at once over the shared client;
  // each result lands in its own slot, so the listing keeps the order of the page.
  struct Slot {
    std::string remote;
    bool is_dir = false;
    std::shared_ptr<Object> o;
    Error err;
  };
  std::vector<Slot> slots;
  slots.reserve(names->size());
  for (const std::string& name : *names) {
    Slot s;
    std::string leaf = name;
    s.is_dir = leaf.ends_with("/");
    while (leaf.ends_with("/")) leaf.pop_back();
    s.remote = dir + leaf;
    if (!s.is_dir) s.o = std::make_shared<Object>(shared_from_this(), s.remote);
    slots.push_back(std::move(s));
  }
  int checkers = 0;
  {
    const auto ci_snapshot = fs::GetConfig();
    checkers = std::max(1, ci_snapshot->Checkers);
  }
  {
    // No task fails the group: every HEAD is let finish, and the errors are judged below in the
    // order of the page, so the error reported is the first file's as it would be one by one.
    TaskGroup group(ctx, checkers);
    for (Slot& s : slots) {
      if (s.is_dir) continue;
      group.Go([&s](const Context& gctx) {
        s.err = s.o->stat(gctx);
        return Error();
      });
    }
    if (Error err = group.Wait()) return errors::Wrapf(err, "error listing %q", dir);
  }
  fs::DirEntries entries;
  entries.reserve(slots.size());
  for (Slot& s : slots) {
    if (s.is_dir) {
      entries.push_back(fs::NewDir(s.remote, epoch));
      continue;
    }
    const Error& err = s.err;
    if (!err) {
      entries.push_back(s.o);
    } else if (err == fs::ErrorNotAFile()) {
      entries.push_back(fs::NewDir(s.remote, epoch));
    } else if (err == fs::ErrorObjectNotFound() || IsDefiniteAnswer(err)) {
      fs::Debugf(s.remote, "skipping because of error: %v", err);
    } else {
      // Leaving the name out would make a sync delete the destination's copy of the file.
      return errors::Wrapf(err, "error listing %q", dir);
    }
  }
  return entries;
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  return NewFsFromOptions(ctx, name, root, opt);
}

fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt_in) {
  Options opt = opt_in;
  if (opt.Headers.items.size() % 2 != 0) return {nullptr, errors::New("odd number of headers supplied")};
  if (!opt.Endpoint.ends_with("/")) opt.Endpoint += "/";
  if (Error err = rest::internal::CheckURL(opt.Endpoint)) return {nullptr, err};
  if (Result<internal::URLParts> parts = internal::SplitURL(opt.Endpoint);
      !parts.ok() || (parts->scheme != "http" && parts->scheme != "https")) {
    return {nullptr, errors::Errorf("parse %q: unsupported protocol scheme", internal::MaskPassword(opt.Endpoint))};
  }
  Result<std::string> root_url = rest::URLJoin(opt.Endpoint, RelURL(root));
  if (!root_url.ok()) return {nullptr, root_url.error()};

  const auto ci_snapshot = fs::GetConfig(); const auto& ci = *ci_snapshot;
  std::shared_ptr<fshttp::Client> client = fshttp::NewClient(ci);

  bool is_file = false;
  if (!root_url->ends_with("/")) {
    httpclient::Request req;
    req.method = "HEAD";
    req.url = *root_url;
    req.redirect = httpclient::NoRedirects();
    auto probe = std::make_shared<Fs>(name, root, opt, opt.Endpoint, client);
    Result<httpclient::Response> res = probe->Send(ctx, std::move(req));
    is_file = res.ok() && !statusError(res);
    if (res.ok() && is_file) res->body->Close().Ignore();
  }
  std::string dir_url = *root_url;
  if (is_file) {
    dir_url = dir_url.substr(0, dir_url.rfind('/') + 1);
  } else if (!dir_url.ends_with("/")) {
    dir_url += "/";
  }
  if (Error err = rest::internal::CheckURL(dir_url)) return {nullptr, err};

  auto f = std::make_shared<Fs>(name, root, opt, dir_url, client);
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.Fill(f.get());
  if (is_file) return {f, fs::ErrorIsFile()};
  if (!dir_url.ends_with("/")) return {nullptr, errors::New("internal error: url doesn't end with /")};
  return {f, Error()};
}

}  // namespace zorvex::backend::http

/*
 * Turns a settings record into a running HTTP server. New checks the settings and builds the
 * object, Serve passes them to the underlying server and starts it, and Close shuts that down and
 * releases Wait. Requests arrive in Handle, which asks the Authenticator, if there is one, before
 * it calls the caller's handler. mu_ guards serving_, closed_ and server_; the other settings and
 * members are fixed once New returns, so requests read them without a lock.
 */
#include "cmd/serve/httplib/httplib.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <fstream>
#include <sstream>

#include "cmd/serve/httplib/auth.h"
#include "fs/rc/options.h"
#include "lib/gofmt/gofmt.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::httplib {

namespace {

// x/y/ and /x/y become /x/y; "/" and "" become "".
std::string NormaliseBaseURL(std::string_view b) {
  while (!b.empty() && b.front() == '/') b.remove_prefix(1);
  while (!b.empty() && b.back() == '/') b.remove_suffix(1);
  return b.empty() ? std::string() : "/" + std::string(b);
}

// How many PEM certificates the text holds.
int CountPEMCertificates(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) return 0;
  int n = 0;
  // Stops at the end of the text or at the first block that cannot be read. Either way OpenSSL
  // queues an error, which is cleared below so that it does not turn up in a later, unrelated
  // call.
  while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(cert);
    ++n;
  }
  BIO_free(bio);
  ERR_clear_error();
  return n;
}

}  // namespace

Server::Server(Options opt, serve::TemplatePtr tmpl) : Opt(std::move(opt)), HTMLTemplate(std::move(tmpl)) {}

Server::~Server() {
  Close();
  // The underlying server's handler captures this, so it is waited for before the members go.
  // server_ is null if Serve never succeeded.
  if (server_) server_->Wait();
}

Result<std::unique_ptr<Server>> Server::New(httpserver::Handler handler, const Options* given) {
  // A snapshot of the settings: "options/set" may change the record behind given meanwhile.
  Options opt = given ? rc::OptionSnapshot(*given) : DefaultHTTPOptions();
  opt.BaseURL = NormaliseBaseURL(opt.BaseURL);
  // TLS and client-certificate settings first: nothing is logged for settings that cannot work.
  if (opt.SslCert.empty() != opt.SslKey.empty()) return errors::New("Need both -cert and -key to use SSL");
  // Both files are named or neither is by now, so testing one is enough.
  const bool use_ssl = !opt.SslKey.empty();
  if (!opt.ClientCA.empty()) {
    if (!use_ssl) return errors::New("Can't use --client-ca without --cert and --key");
    std::ifstream in(opt.ClientCA, std::ios::binary);
    if (!in) {
      return Errorf("Failed to read client certificate authority: %v",
                    errors::NewPathError("open", opt.ClientCA, errors::Errno(errno)));
    }
    std::stringstream buf;
    buf << in.rdbuf();
    if (in.bad()) {
      return Errorf("Failed to read client certificate authority: %v",
                    errors::NewPathError("read", opt.ClientCA, errors::Errno(EIO)));
    }
    // The text is only counted here; Serve passes on the file's path. An empty file also ends up
    // here, as it does not set the bad bit.
    if (CountPEMCertificates(buf.str()) == 0) return errors::New("Can't parse client certificate authority");
  }
  auto tmpl = serve::GetTemplate();
  if (!tmpl.ok()) return tmpl.error();

  std::unique_ptr<Server> s(new Server(std::move(opt), std::move(*tmpl)));
  s->use_ssl_ = use_ssl;
  s->handler_ = std::move(handler);
  s->auth_ = httplib_internal::Authenticator::FromOptions(s->Opt);
  s->using_auth_ = s->auth_ != nullptr;
  return s;
}

void Server::Handle(httpserver::Request& r, httpserver::ResponseWriter& w) {
  // When Check gives false the 401 reply is already written, so w must not be used again.
  if (auth_ && !auth_->Check(r, w)) return;
  if (handler_) handler_(r, w);
}

Error Server::Serve() {
  std::lock_guard lock(mu_);
  if (closed_) return errors::New("start server failed: server closed");
  if (serving_) return errors::New("start server failed: server already started");
  httpserver::Options o;
  o.addresses = {Opt.ListenAddr};
  o.handler = [this](httpserver::Request& r, httpserver::ResponseWriter& w) { Handle(r, w); };
  o.cert_file = Opt.SslCert;
  o.key_file = Opt.SslKey;
  o.client_ca_file = Opt.ClientCA;
  o.read_timeout = Opt.ServerReadTimeout;
  o.write_timeout = Opt.ServerWriteTimeout;
  o.header_timeout = std::chrono::seconds(10);
  o.idle_timeout = std::chrono::seconds(60);
  // A negative value would become a huge size_t in the cast; zero and below leave the default
  // alone.
  if (Opt.MaxHeaderBytes > 0) o.max_header_bytes = static_cast<size_t>(Opt.MaxHeaderBytes);
  o.error_log = [](const std::string& line) { stdlog::Output(line); };
  auto started = httpserver::Server::Start(std::move(o));
  if (!started.ok()) return errors::Wrap(started.error(), "start server failed");
  server_ = std::move(*started);
  serving_ = true;
  return Error();
}

void Server::Close() {
  httpserver::Server* srv = nullptr;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    srv = server_.get();
  }
  // Runs without mu_, so a handler that calls URL or Close meanwhile is not blocked. srv stays
  // valid because server_ is set once and kept until destruction.
  if (srv) srv->Shutdown(std::chrono::nanoseconds(0));
  closed_cv_.notify_all();
}

void Server::Wait() {
  std::unique_lock lock(mu_);
  closed_cv_.wait(lock, [this] { return closed_; });
}

std::string Server::URL() const {
  std::string addr;
  {
    std::lock_guard lock(mu_);
    addr = server_ ? server_->addresses().at(0) : Opt.ListenAddr;
  }
  return gofmt::Sprintf("%s://%s%s/", use_ssl_ ? "https" : "http", addr, Opt.BaseURL);
}

std::pair<std::string, bool> Server::Path(httpserver::ResponseWriter& w, const httpserver::Request& r) const {
  const std::string& path = r.path();
  if (Opt.BaseURL.empty()) return {path, true};
  // With BaseURL "/x", "/x/a" gives "/a" and "/x/" gives "/", while "/x" and "/xy/a" get 404. The
  // length test comes first so that the index below stays within the path.
  if (path.size() > Opt.BaseURL.size() && path.compare(0, Opt.BaseURL.size(), Opt.BaseURL) == 0 &&
      path[Opt.BaseURL.size()] == '/') {
    return {path.substr(Opt.BaseURL.size()), true};
  }
  httpserver::WriteError(w, httpserver::StatusText(404), 404);
  return {path, false};
}

std::unique_ptr<Server> NewServer(httpserver::Handler handler, const Options* opt) {
  auto s = Server::New(std::move(handler), opt);
  // FatalLine ends the process, so the result is taken out below only when there is one.
  if (!s.ok()) stdlog::FatalLine(s.error().Message());
  return std::move(*s);
}

}  // namespace zorvex::httplib

// The interactive authorisation flow and the local server that receives the code.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <thread>

#include "fs/config/config.h"
#include "fs/config/ui.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/oauthutil/oauthutil_internal.h"
#include "lib/process/process.h"
#include "lib/random/random.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"

namespace zorvex::oauthutil {
namespace {

// Flushes at once because prompts such as "result> " have no newline and would otherwise stay in
// the buffer while the program waits for input. fwrite takes the length, so the text needs no
// terminating zero.
void Print(std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Print(gofmt::Sprintf(format, args...));
}

// Replacements set by the two ForTest functions, guarded by mu. An empty function or address means
// the normal behaviour.
struct Seams {
  std::mutex mu;
  OpenURLFunc open_url;
  std::string bind_address;
};

// Allocated once and not destroyed, so it remains usable while other static objects are torn down.
Seams& S() {
  static Seams* s = new Seams();
  return *s;
}

Error OpenURL(const std::string& url) {
  // The function is copied under the lock and called after its release, so it may itself call
  // SetOpenURLForTest without a deadlock.
  OpenURLFunc f;
  {
    std::lock_guard<std::mutex> l(S().mu);
    f = S().open_url;
  }
  return f ? f(url) : openURL(url);
}

std::string BindAddr() {
  std::lock_guard<std::mutex> l(S().mu);
  return S().bind_address.empty() ? std::string(BindAddress) : S().bind_address;
}

Error ErrServerClosed() {
  static const Error* e = new Error(errors::New("http: Server closed"));
  return *e;
}

// The form values of a request: the query, overridden by a form-encoded POST body.
std::map<std::string, std::string> FormValues(httpserver::Request& req) {
  std::map<std::string, std::string> values;
  for (const auto& [k, v] : req.query()) {
    // Only the first value of a repeated key is kept.
    if (!v.empty()) values[k] = v.front();
  }
  const std::string type = req.header().Get("Content-Type");
  // Compares just the start, as the header may go on with parameters such as a charset.
  if (req.method() == "POST" && type.starts_with("application/x-www-form-urlencoded")) {
    std::string body;
    std::string buf(16 * 1024, '\0');
    // Bounds the memory a request can use. The size is checked before each read and a read adds at
    // most 16384 bytes, so the body ends at 65535 + 16384 = 81919 bytes at the most.
    while (body.size() < 64 * 1024) {
      io::IoResult r = req.body().Read(std::as_writable_bytes(std::span(buf)));
      // Appended before the error is looked at, since the last read may bring data together with
      // the end of the body.
      body.append(buf.data(), r.n);
      if (r.err) break;
    }
    for (const auto& [k, v] : httpserver::ParseQuery(body).values) {
      if (!v.empty()) values[k] = v.front();
    }
  }
  return values;
}

bool AskBrowser(const configmap::Getter& m) {
  Print("Use auto config?\n");
  Print(" * Say Y if not sure\n");
  Print(" * Say N if you are working on a remote or headless machine\n");
  return config::ConfirmWithConfig(m, "config_is_local", true);
}

// The user authorises on another machine and pastes the token here.
Error RemoteHandOver(std::string_view id, std::string_view name, const configmap::Getter& m, const OAuthConfig& conf,
                     bool changed) {
  Print("For this to work, you will need zorvex available on a machine that has a web browser available.\n");
  Print("Execute the following on your machine (same zorvex version recommended) :\n");
  // Custom credentials must travel with the command, or the other machine would authorise with a
  // different client than the one this remote is configured for.
  if (changed) {
    Printf("\tzorvex authorize %q %q %q\n", id, conf.ClientID, conf.ClientSecret);
  } else {
    Printf("\tzorvex authorize %q\n", id);
  }
  Print("Then paste the result below:\n");
  std::string pasted;
  while (pasted.empty()) {
    Print("result> ");
    pasted = config::ReadLine();
  }
  // Text that does not decode returns here, before anything is stored.
  ZX_ASSIGN_OR_RETURN(Token token, DecodeToken(pasted));
  return PutToken(name, m, token, true);
}

// Gives 16 random bytes as 32 hex digits. If the random source fails, the error stops the flow
// before a URL is built.
Result<std::string> NewState() {
  std::byte raw[16];
  io::IoResult r = random::SecureReader().Read(raw);
  if (r.err) return r.err;
  return strings::EncodeHex(raw);
}

}  // namespace

std::string AuthError::Message() const {
  return gofmt::Sprintf("Error: %s\nCode: %s\nDescription: %s\nHelp: %s", Name, Code, Description, HelpURL);
}

// Every value taken from data is escaped, so markup inside an error text is displayed instead of
// becoming part of the page. Description, code and help link are left out when empty.
std::string ResultPage(const AuthResponseData& data) {
  const std::string title = data.OK ? "Success!" : "Failure!";
  std::string page =
      "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
      "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<pre style=\"width: 750px; white-space: pre-wrap;\">\n";
  if (data.OK) {
    page += "All done. Please go back to zorvex.\n";
  } else {
    const AuthError& e = data.Error;
    page += "Error: " + strings::HTMLEscape(e.Name) + "<br>\n";
    if (!e.Description.empty()) page += "Description: " + strings::HTMLEscape(e.Description) + "<br>\n";
    if (!e.Code.empty()) page += "Code: " + strings::HTMLEscape(e.Code) + "<br>\n";
    if (!e.HelpURL.empty()) {
      page += "Look here for help: <a href=\"" + strings::HTMLEscape(e.HelpURL) + "\">" + strings::HTMLEscape(e.HelpURL) + "</a><br>\n";
    }
  }
  page += "</pre>\n</body>\n</html>\n";
  return page;
}

// ---- The local server ----

authServer::authServer(std::string state, std::string bind_address, std::string auth_url, ErrorHandler error_handler)
    : state_(std::move(state)),
      bind_address_(std::move(bind_address)),
      auth_url_(std::move(auth_url)),
      error_handler_(std::move(error_handler)),
      code_(std::make_shared<Channel<std::string>>(1)),
      err_(std::make_shared<Channel<Error>>(1)) {}

authServer::~authServer() {
  // The callback hands the code over before its page has left the buffers: let that reply finish,
  // or the browser shows a reset connection instead of the result.
  if (server_) server_->Shutdown(std::chrono::seconds(2));
}

Error authServer::Init() {
  fs::Debugf(nullptr, "Starting auth server on %s", bind_address_);
  httpserver::Options o;
  o.addresses = {bind_address_};
  o.keep_alive = false;
  o.io_threads = 1;
  o.read_timeout = std::chrono::seconds(30);
  o.write_timeout = std::chrono::seconds(30);
  // The handler captures this, so the object must stay at its address and outlive the running
  // server.
  o.handler = [this](httpserver::Request& req, httpserver::ResponseWriter& w) { Handle(req, w); };
  ZX_ASSIGN_OR_RETURN(server_, httpserver::Server::Start(std::move(o)));
  return {};
}

// Blocks until the server is shut down. doConfig runs it as a background service.
void authServer::Serve() {
  if (!server_) return;
  server_->Wait();
  fs::Debugf(nullptr, "Closed auth server with error: %v", ErrServerClosed());
}

void authServer::Stop() {
  fs::Debugf(nullptr, "Closing auth server");
  {
    // After this block HandOver drops whatever arrives, and closing the channel wakes a receiver
    // still waiting for a code. The lock is released before Shutdown, because a request being
    // finished may need mu_ itself.
    std::lock_guard<std::mutex> l(mu_);
    hand_over_ = false;
    code_->Close();
  }
  // The callback hands the code over before its page has left the buffers: let that reply finish,
  // or the browser shows a reset connection instead of the result.
  if (server_) server_->Shutdown(std::chrono::seconds(2));
}

// Prefers the address the server really bound, which can differ from the one asked for. doConfig
// builds the user's link from it, so Init must have run first.
std::string authServer::address() const {
  return server_ && !server_->addresses().empty() ? server_->addresses().front() : bind_address_;
}

// Sends a code and an error, either of which may be empty, in the order doConfig receives them.
// Each channel has room for one value and TrySend does not wait, so a request is not held up when
// nobody is reading.
void authServer::HandOver(std::string code, Error err) {
  std::lock_guard<std::mutex> l(mu_);
  if (!hand_over_) return;
  code_->TrySend(std::move(code));
  err_->TrySend(std::move(err));
}

void authServer::Handle(httpserver::Request& req, httpserver::ResponseWriter& w) {
  // Browsers ask for this icon on their own. It must be answered first, because any path other
  // than /auth is treated as the callback and would use up the state.
  if (req.path() == "/favicon.ico") {
    w.WriteHeader(404);
    return;
  }
  std::map<std::string, std::string> form = FormValues(req);
  // A missing field is created as an empty string, so an absent state compares like an empty one.
  const std::string state = form["state"];
  if (req.path() == "/auth") {
    std::string want;
    {
      std::lock_guard<std::mutex> l(mu_);
      want = state_;
    }
    // Once a callback has emptied state_, a request without a state would otherwise compare equal.
    // The state is only read here, so the link can be opened again until the callback arrives.
    if (!want.empty() && state == want) {
      w.header().Set("Location", auth_url_);
      w.WriteHeader(307);
      return;
    }
    fs::Debugf(nullptr, "State did not match: want %q got %q", want, state);
    httpserver::WriteError(w, "State did not match - please try again", 403);
    return;
  }

  w.header().Set("Content-Type", "text/html");
  fs::Debugf(nullptr, "Received request on auth server");
  std::string want;
  {
    // The first callback is the one answer: it uses the state up.
    std::lock_guard<std::mutex> l(mu_);
    // Reading and clearing happen under one lock, so of two callbacks arriving together just one
    // gets the state. The other sees an empty want and hands nothing over.
    want = std::exchange(state_, std::string());
  }
  const std::string code = form["code"];
  AuthResponseData data;
  int status = 200;
  std::string handed_code;
  Error handed_err;
  // A code with the right state is handed over. A code with another state leaves both values
  // empty, which doConfig reports as "failed to get code". A request without a code hands over the
  // error text shown on the page.
  if (!code.empty()) {
    if (!want.empty() && state == want) {
      fs::Debugf(nullptr, "Successfully got code");
      data.OK = true;
      data.Code = code;
      handed_code = code;
    } else {
      fs::Debugf(nullptr, "State did not match: want %q got %q", want, state);
      data.Error.Name = "Auth State doesn't match";
      status = 403;
    }
  } else {
    fs::Debugf(nullptr, "No code found on request");
    data.Error = error_handler_ ? error_handler_(req)
                                : AuthError{.Name = "Auth Error", .Description = "No code found returned by remote server."};
    status = 500;
    handed_err = errors::New(data.Error.Message());
  }
  w.WriteHeader(status);
  if (w.WriteString(ResultPage(data))) fs::Debugf(nullptr, "Could not execute template for web response.");
  // Comes after the page is written, because the receiver goes on to shut the server down. An
  // empty want means an earlier callback has already given the answer.
  if (!want.empty()) HandOver(std::move(handed_code), std::move(handed_err));
}

// ---- The flow ----

Error doConfig(const Context& ctx, std::string_view id, std::string_view name, const configmap::Getter& m,
               const ErrorHandler& error_handler, const OAuthConfig& oauth_config, bool offline,
               const std::vector<AuthCodeOption>& opts) {
  auto [conf, changed] = overrideCredentials(name, m, oauth_config);
  std::optional<std::string> authorize = m.Get("config_authorize");
  // Set on the machine that authorises on behalf of another: it skips the question about a local
  // browser and prints the token at the end.
  const bool authorize_only = authorize && !authorize->empty();

  if (std::optional<std::string> token = m.Get("token"); token && !token->empty()) {
    Print("Already have a token - refresh?\n");
    // Declining counts as success and leaves the stored token as it is.
    if (!config::ConfirmWithConfig(m, "config_refresh_token", true)) return {};
  }

  bool use_server = false;
  const std::string redirect = conf.RedirectURL;
  // With these redirect addresses the code comes back through the local server. Without a local
  // browser that cannot work, so the token is fetched on another machine instead.
  if (redirect == LocalRedirectURL || redirect == LocalhostRedirectURL || redirect == PublicRedirectURL) {
    use_server = true;
    if (changed) Printf("Make sure your Redirect URL is set to %q in your custom config.\n", redirect);
    if (!authorize_only && !AskBrowser(m)) return RemoteHandOver(id, name, m, conf, changed);
  } else if (redirect == ManualCodeRedirectURL) {
    use_server = authorize_only || AskBrowser(m);
    // Must happen before AuthCodeURL is called below, so that the provider sends the browser to
    // the local server. Without a server the manual address stays and the user types the code.
    if (use_server) conf.RedirectURL = std::string(LocalRedirectURL);
  }

  ZX_ASSIGN_OR_RETURN(std::string state, NewState());
  std::vector<AuthCodeOption> all = opts;
  if (offline) all.push_back(AccessTypeOffline());
  std::string auth_url = conf.AuthCodeURL(state, all);

  std::unique_ptr<authServer> server;
  Executor::Service serving;
  // Stops everything on each way out of the function. It is declared after server and serving, so
  // it is destroyed before them and its references are still valid. The server is stopped first,
  // because Serve waits on it and does not look at the stop token.
  struct StopAtEnd {
    std::unique_ptr<authServer>& server;
    Executor::Service& serving;
    ~StopAtEnd() {
      if (!server) return;
      server->Stop();
      serving.Stop();
    }
  } stop_at_end{server, serving};
  if (use_server) {
    server = std::make_unique<authServer>(state, BindAddr(), auth_url, error_handler);
    if (Error err = server->Init()) {
      // Leaves the pointer empty, so StopAtEnd has nothing to stop.
      server.reset();
      return errors::Wrap(err, "failed to start auth webserver");
    }
    // The task holds a plain pointer, so the server must live until the service has stopped.
    auto started = Executor::Default().StartService("zx-oauth-serve", [s = server.get()](std::stop_token) { s->Serve(); });
    if (!started.ok()) {
      server.reset();
      return errors::Wrap(started.error(), "failed to start auth webserver");
    }
    serving = std::move(*started);
    // The user gets a local link, and Handle redirects it to the provider's address that the
    // server was given above.
    auth_url = "http://" + server->address() + "/auth?state=" + state;
  }

  // A browser that does not start is no failure, since the link is printed next.
  OpenURL(auth_url).Ignore();
  Printf("If your browser doesn't open automatically go to the following link: %s\n", auth_url);
  Print("Log in and authorize zorvex for access\n");

  std::string code;
  if (server) {
    Print("Waiting for code...\n");
    std::optional<std::string> got = server->code()->Recv(ctx);
    // No value can mean that the context ended or that the channel was closed; only the first
    // returns the context's error.
    if (!got && ctx.Err()) return ctx.Err();
    // HandOver sends the error right after the code, even an empty one, so this does not wait for
    // another request.
    std::optional<Error> err = server->err()->Recv(ctx);
    code = got.value_or("");
    if (code.empty()) return err && *err ? *err : errors::New("failed to get code");
    Print("Got code\n");
  } else {
    Print("Enter verification code> ");
    code = config::ReadLine();
  }

  Result<Token> token = conf.Exchange(WithHTTPClient(ctx, PlainClient()), code);
  if (!token.ok()) return errors::Wrap(token.error(), "failed to get token");
  // The text between the markers is what the "result> " prompt on the other machine expects. The
  // token is also passed to PutToken here.
  if (authorize_only) {
    Result<std::string> text = EncodeToken(*token);
    if (!text.ok()) return errors::Wrap(text.error(), "failed to marshal token");
    Printf("Paste the following into your remote machine --->\n%s\n<---End paste\n", *text);
  }
  return PutToken(name, m, *token, true);
}

Error Config(const Context& ctx, std::string_view id, std::string_view name, const configmap::Getter& m,
             const OAuthConfig& config, const std::vector<AuthCodeOption>& opts) {
  // Passing true adds the offline access option to the URL; ConfigNoOffline differs only in
  // leaving it out. With no error handler, the server falls back to its general "No code found"
  // text.
  return doConfig(ctx, id, name, m, nullptr, config, true, opts);
}

Error ConfigNoOffline(const Context& ctx, std::string_view id, std::string_view name, const configmap::Getter& m,
                      const OAuthConfig& config, const std::vector<AuthCodeOption>& opts) {
  return doConfig(ctx, id, name, m, nullptr, config, false, opts);
}

void ConfigOrExit(const Context& ctx, std::string_view id, std::string_view name, const configmap::Getter& m,
                  const OAuthConfig& config, const ConfigOrExitOptions& o) {
  Error err;
  // A failed client check skips the flow, and its error is the one reported before the process
  // ends.
  if (o.check_client) err = CheckClient(config, m);
  if (!err) {
    err = o.offline ? Config(ctx, id, name, m, config, o.auth_options)
                    : ConfigNoOffline(ctx, id, name, m, config, o.auth_options);
  }
  if (err) stdlog::Fatalf("Failed to configure token: %v", err);
}

// ---- The browser ----

Error openURL(const std::string& url) {
  const char* display = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  // A variable that is set but empty counts as missing. One of the two is enough; with neither, it
  // returns an error without starting a program.
  if ((display == nullptr || *display == '\0') && (wayland == nullptr || *wayland == '\0')) {
    return errors::New("no graphical display to open a browser on");
  }
  // The URL is one argument of its own: no shell sees it.
  if (Error err = process::StartDetached({.argv = {"xdg-open", url}})) return errors::Wrap(err, "failed to start xdg-open");
  return {};
}

// Returns the earlier function so that a test can put it back. Passing an empty one restores the
// real browser start.
OpenURLFunc SetOpenURLForTest(OpenURLFunc f) {
  std::lock_guard<std::mutex> l(S().mu);
  return std::exchange(S().open_url, std::move(f));
}

// Also returns the earlier value; an empty address brings back the default BindAddress.
std::string SetBindAddressForTest(std::string address) {
  std::lock_guard<std::mutex> l(S().mu);
  return std::exchange(S().bind_address, std::move(address));
}

}  // namespace zorvex::oauthutil

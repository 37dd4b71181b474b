/*
 * Runs the DLNA media server: HTTP for the device description, SOAP control calls, static service
 * files and media bytes, plus an SSDP announcer for each network interface. The command's run
 * function creates a server, calls Serve, which returns once everything is started, and blocks in
 * Wait until Close. A request goes through handler, which logs it and turns exceptions into a 500,
 * then through routes to its own handler. Control calls are unwrapped from SOAP, passed to the
 * service found in services_ by type, and wrapped again. Serve and Close change the shared state
 * under mu_.
 */
#include "cmd/serve/dlna/dlna.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <exception>
#include <pugixml.hpp>
#include <regex>

#include "cmd/cmd.h"
#include "cmd/serve/dlna/cds.h"
#include "cmd/serve/dlna/data/data.h"
#include "lib/httpserver/content.h"
#include "cmd/serve/httplib/serve/serve.h"
#include "fs/fspath/fspath.h"
#include "fs/atexit/atexit.h"
#include "fs/config/httpflags/options.h"
#include "fs/log.h"
#include "fs/rc/options.h"
#include "fs/version_text.h"
#include "lib/httpserver/recorder.h"
#include "lib/strings/strings.h"
#include "vfs/file.h"
#include "vfs/vfsflags/vfsflags.h"

namespace zorvex::cmd::serve::dlna {
namespace {

constexpr char kSOAPEnvNS[] = "http://schemas.xmlsoap.org/soap/envelope/";
constexpr char kSOAPEncNS[] = "http://schemas.xmlsoap.org/soap/encoding/";

constexpr const char* kLong = R"TXT(zorvex serve dlna is a DLNA media server for media stored in a zorvex remote. Many
devices, such as the Xbox and PlayStation, can automatically discover this server in the LAN
and play audio/video from it. VLC is also supported. Service discovery uses UDP multicast
packets (SSDP) and will thus only work on LANs.

Zorvex will list all files present in the remote, without filtering based on media formats or
file extensions. Additionally, there is no media transcoding support. This means that some
players might show files that they are not able to play back correctly.

### Server options

Use --addr to specify which IP address and port the server should listen on, e.g.
--addr 1.2.3.4:8000 or --addr :8080 to listen to all IPs.

Use --name to choose the friendly server name, which is by default "zorvex (hostname)".

Use --log-trace in conjunction with -vv to enable additional debug logging of all UPnP traffic.
)TXT";

// The service types announced over SSDP. rootDescXML lists the same three in its own table, so a
// change here needs the matching change there.
const std::vector<std::string>& ServiceTypes() {
  static const auto* v = new std::vector<std::string>{
      "urn:schemas-upnp-org:service:ContentDirectory:1",
      "urn:schemas-upnp-org:service:ConnectionManager:1",
      kMSRServiceType,
  };
  return *v;
}

// A parsed SOAPACTION header: the service type and version of its URN, and the action.
struct SoapAction {
  std::string urn;
  std::string type;
  int version = 0;
  std::string action;
};

// Splits a value such as "urn:schemas-upnp-org:service:ContentDirectory:1#Browse", quotes
// included, into type ContentDirectory, version 1 and action Browse. A value without quotes or
// without '#' is not an error here: it gives an empty SoapAction, and serviceControlHandler then
// answers with an "Invalid service" fault because no service has an empty type.
Result<SoapAction> ParseActionHTTPHeader(const std::string& v) {
  SoapAction sa;
  // The length test comes first because front and back need a non-empty string, and because a lone
  // quote would otherwise count as both the opening and the closing one.
  if (v.size() < 2 || v.front() != '"' || v.back() != '"') return sa;
  std::string inner = v.substr(1, v.size() - 2);
  size_t hash = inner.rfind('#');
  if (hash == std::string::npos) return sa;
  std::string urn = inner.substr(0, hash);
  static const std::regex re(R"(^urn:schemas-upnp-org:service:(\w+):(\d+)$)");
  std::smatch m;
  // At most nine digits are accepted, so the largest version is 999999999, which fits an int; a
  // longer number could make std::stoi below throw.
  if (!std::regex_match(urn, m, re) || m[2].str().size() > 9) return Errorf("bad service URN %q", urn);
  sa.urn = urn;
  sa.type = m[1].str();
  sa.version = std::stoi(m[2].str());
  sa.action = inner.substr(hash + 1);
  return sa;
}

// The namespace URI that prefix is bound to at node (pugixml keeps prefixes as they are written).
std::string NamespaceOf(pugi::xml_node node, std::string_view qname) {
  // An element named "s:Envelope" is looked up through the attribute xmlns:s, and a plain
  // "Envelope" through xmlns.
  size_t c = qname.find(':');
  std::string attr = c == std::string_view::npos ? "xmlns" : "xmlns:" + std::string(qname.substr(0, c));
  // The walk goes outward from the node itself, so the nearest declaration wins over one further
  // out, as XML scoping demands.
  for (pugi::xml_node n = node; n; n = n.parent()) {
    if (pugi::xml_attribute a = n.attribute(attr.c_str())) return a.value();
  }
  // An unbound prefix gives an empty string, which never equals the SOAP namespace, so the callers
  // reject such an element.
  return "";
}

std::string_view LocalName(std::string_view n) {
  size_t c = n.find(':');
  return c == std::string_view::npos ? n : n.substr(c + 1);
}

// The raw inner XML of the Body of a SOAP 1.1 envelope.
Result<std::string> ParseSOAPBody(const std::string& body) {
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return Errorf("XML syntax error: %s", pr.description());
  pugi::xml_node env = doc.document_element();
  // Both the local name and the namespace are compared because clients choose their own prefix:
  // <s:Envelope> and <SOAP-ENV:Envelope> are equally good when bound to the SOAP namespace.
  if (LocalName(env.name()) != "Envelope" || NamespaceOf(env, env.name()) != kSOAPEnvNS) {
    return Errorf("expected element type <Envelope> but have <%s>", env.name());
  }
  std::string inner;
  for (pugi::xml_node b : env.children()) {
    // Anything before the Body, such as a SOAP Header or a comment, is passed over.
    if (b.type() != pugi::node_element || LocalName(b.name()) != "Body" || NamespaceOf(b, b.name()) != kSOAPEnvNS) {
      continue;
    }
    // pugixml may hand over its output in several pieces, so write appends to the string instead
    // of replacing it.
    struct Writer : pugi::xml_writer {
      std::string* out;
      void write(const void* data, size_t size) override { out->append(static_cast<const char*>(data), size); }
    } w;
    w.out = &inner;
    for (pugi::xml_node c : b.children()) {
      // Declarations in scope at the Body travel with the action element, so it parses alone.
      if (c.type() == pugi::node_element) {
        // The element is copied into a document of its own, so the declarations added below do not
        // alter the tree being walked.
        pugi::xml_document one;
        pugi::xml_node copy = one.append_copy(c);
        // The walk runs from the Body outward, and an attribute already on the copy is left alone.
        // So the action's own xmlns:u beats one on the Body, which in turn beats one on the
        // Envelope.
        for (pugi::xml_node n = b; n; n = n.parent()) {
          for (pugi::xml_attribute a : n.attributes()) {
            std::string_view an = a.name();
            if ((an == "xmlns" || an.starts_with("xmlns:")) && !copy.attribute(a.name())) {
              copy.append_attribute(a.name()) = a.value();
            }
          }
        }
        copy.print(w, "", pugi::format_raw);
      } else {
        c.print(w, "", pugi::format_raw);
      }
    }
    // Only the first Body counts. An envelope without a Body leaves inner empty, which is returned
    // as a success.
    break;
  }
  return inner;
}

// body is inserted as it stands, so it must already be well-formed XML, as marshalSOAPResponse and
// SOAPFault produce it.
std::string SOAPEnvelope(const std::string& body) {
  return std::string("<?xml version=\"1.0\" encoding=\"utf-8\" standalone=\"yes\"?>") + "<s:Envelope xmlns:s=\"" +
         kSOAPEnvNS + "\" s:encodingStyle=\"" + kSOAPEncNS + "\"><s:Body>" + body + "</s:Body></s:Envelope>";
}

// desc is plain text and is escaped here, so callers must not escape it beforehand. The numeric
// code goes into errorCode, where a client finds the UPnP reason; the HTTP status does not carry
// it.
std::string SOAPFault(int code, const std::string& desc) {
  return std::string("<Fault xmlns=\"") + kSOAPEnvNS + "\">\n  <faultcode>" + kSOAPEnvNS +
         ":Client</faultcode>\n  <faultstring>UPnPError</faultstring>\n  <detail>\n"
         "    <UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\">\n      <errorCode>" +
         std::to_string(code) + "</errorCode>\n      <errorDescription>" + xmlEscape(desc) +
         "</errorDescription>\n    </UPnPError>\n  </detail>\n</Fault>";
}

// An asset as the seekable stream the content routine reads.
class AssetReader : public io::ReadSeeker {
 public:
  // Keeps a reference, so the asset handle must outlive the reader; closing the handle stays with
  // the caller.
  explicit AssetReader(data::AssetHandle& h) : h_(h) {}
  io::IoResult Read(std::span<std::byte> p) override { return h_.Read(p); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return h_.Seek(offset, whence); }

 private:
  data::AssetHandle& h_;
};

template <class O>
void serveError(const O& what, httpserver::ResponseWriter& w, std::string_view msg, const Error& err) {
  httplib::serve::Error(what, w, msg, err);
}

// The body of a request to /ctl or /rootDesc.xml: a SOAP request is small, so a body above 1 MiB is
// refused ("request body too large") rather than held in memory.
Result<std::string> ReadBody(httpserver::Request& r) {
  constexpr size_t kMaxBody = 1 << 20;
  std::string raw;
  std::array<std::byte, 16384> buf;
  for (;;) {
    auto rr = r.body().Read(buf);
    // The bytes are appended before the error is looked at, because a read may deliver its last
    // bytes together with EOF.
    raw.append(reinterpret_cast<const char*>(buf.data()), rr.n);
    // A body of exactly 1048576 bytes still passes. As the test follows each append, raw exceeds
    // the limit by at most one 16384-byte buffer before the request is refused.
    if (raw.size() > kMaxBody) return errors::New("request body too large");
    if (rr.err == io::ErrEOF()) return raw;
    if (rr.err) return rr.err;
  }
}

// The body is a separate argument because the caller has already drained it from the request. A
// header with several values gives one line for each value.
std::string DumpRequest(httpserver::Request& r, const std::string& body) {
  std::string out = r.method() + " " + r.target() + " " + r.proto() + "\r\n";
  for (const auto& [k, vs] : r.header()) {
    for (const auto& v : vs) out += k + ": " + v + "\r\n";
  }
  return out + "\r\n" + body;
}

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  CheckArgs(1, 1, c, args);
  fs::FsPtr f = NewFsSrc(args);
  Run(false, false, c, [&]() -> Error {
    auto s = newServer(f, &dlnaflags::DLNAFlagsOpt());
    // Serve returns as soon as the listener and the announcers are started. If it fails, the
    // command ends here, before an exit callback is registered.
    ZX_RETURN_IF_ERROR(s->Serve());
    // A stopped server tells the network it is gone.
    atexit::FnHandle h = atexit::Register([srv = s.get()] { srv->Close(); });
    s->Wait();
    // The callback holds a bare pointer to the server, so it has to be removed before s is
    // destroyed at the end of this function.
    atexit::Unregister(h);
    return Error();
  });
}

}  // namespace

std::string UPnPError::Message() const { return gofmt::Sprintf("UPnP error %d: %s", code_, desc_); }

Error NewUPnPError(int code, std::string desc) { return Error(std::make_shared<UPnPError>(code, std::move(desc))); }

// Tab, newline and carriage return become character references because an XML parser would
// otherwise normalise them in attribute values. The text a<b comes out as a&lt;b.
std::string xmlEscape(std::string_view s) {
  static constexpr strings::MarkupRule kRules[] = {
      {'&', "&amp;"}, {'<', "&lt;"},   {'>', "&gt;"},   {'"', "&#34;"},
      {'\'', "&#39;"}, {'\t', "&#x9;"}, {'\n', "&#xA;"}, {'\r', "&#xD;"},
  };
  return strings::EscapeMarkup(s, kRules);
}

command::Command& Command() {
  // The initialiser runs on the first call only, so the flags are added once and later calls
  // return the same command.
  static command::Command* c = [] {
    addMimeTypes();
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "dlna remote:path",
        .Short = "Serve remote:path over DLNA",
        .Long = std::string(kLong) + "\n" + std::string(vfs::VFSHelp),
        .Annotations = {{kLongRunningAnnotation, "true"}},
        .Run = RunCommand,
    });
    dlnaflags::AddFlags(cmd->Flags());
    vfs::vfsflags::AddFlags(cmd->Flags());
    return cmd;
  }();
  return *c;
}

std::string makeDefaultFriendlyName() {
  char host[256] = {};
  // One byte less than the buffer is offered, so the zero-filled last byte ends the string even
  // when the host name is cut short. On failure the name is just "zorvex".
  if (gethostname(host, sizeof host - 1) != 0) return "zorvex";
  return "zorvex (" + std::string(host) + ")";
}

// The id depends on nothing but text, so a server keeps it across restarts as long as its friendly
// name stays the same, and a new name brings a new id.
std::string makeDeviceUUID(const std::string& text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  // The loop below reads exactly 16 bytes of md, so any other digest length is treated as a
  // failure.
  if (EVP_Digest(text.data(), text.size(), md, &n, EVP_md5(), nullptr) != 1 || n != 16) {
    fs::LogPrintf(fs::LogLevelEmergency, nullptr, "makeDeviceUUID write failed: %s", "digest failed");
    std::abort();
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "uuid:";
  for (unsigned i = 0; i < 16; ++i) {
    // Dashes before bytes 4, 6, 8 and 10 give the usual UUID grouping of 8-4-4-4-12 hex digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    // The high half of the byte is written first: 0x3f becomes "3f".
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

// Builds the answer element, for example <u:BrowseResponse> for Browse, in the namespace of the
// service type and version that the client asked for. Argument values are escaped, so XML carried
// inside one reaches the client as text. Without arguments the element is empty and stays on one
// line.
std::string marshalSOAPResponse(const std::string& service_type, int version, const std::string& action,
                                const UPnPService::Args& args) {
  std::string out = "<u:" + action + "Response xmlns:u=\"" +
                    gofmt::Sprintf("urn:schemas-upnp-org:service:%s:%d", service_type, version) + "\">";
  for (const auto& [k, v] : args) out += "\n<" + k + ">" + xmlEscape(v) + "</" + k + ">";
  if (!args.empty()) out += "\n";
  return out + "</u:" + action + "Response>";
}

server::server(fs::FsPtr f, const dlnaflags::Options* opt) : f_(std::move(f)) {
  addMimeTypes();
  // A null opt means the default options. Otherwise a snapshot is used, so the fields read below
  // come from that copy.
  const dlnaflags::Options o = opt ? rc::OptionSnapshot(*opt) : dlnaflags::DefaultOpt();
  friendly_name_ = o.FriendlyName.empty() ? makeDefaultFriendlyName() : o.FriendlyName;
  // Needs friendly_name_, which must therefore be settled first, including the fallback to the
  // host name.
  root_device_uuid_ = makeDeviceUUID(friendly_name_);
  // The interfaces are listed once, here, and Serve announces on just these.
  interfaces_ = listInterfaces();
  vfs_ = vfs::New(f_, &vfs::vfsflags::VFSFlagsOpt());
  http_listen_addr_ = o.ListenAddr;
  log_trace_ = o.LogTrace;
  // The keys are the names that ParseActionHTTPHeader takes out of the URN. The services keep a
  // bare pointer to this server, which owns them.
  services_["ContentDirectory"] = std::make_unique<contentDirectoryService>(this);
  services_["ConnectionManager"] = std::make_unique<connectionManagerService>(this);
}

server::~server() {
  // Returns at once if the server was closed before. The two resets that follow come before the
  // other members are destroyed, because announcers and handlers still use those members.
  Close();
  ssdp_.reset();  // waits for the announcers
  http_.reset();  // waits for the handlers
}

std::unique_ptr<server> newServer(fs::FsPtr f, const dlnaflags::Options* opt) {
  return std::make_unique<server>(std::move(f), opt);
}

std::string server::String() const { return gofmt::Sprintf("DLNA server on %v", http_listen_addr_); }

std::string server::ModelNumber() { return std::string(fs::kVersion); }

std::string server::Addr() const {
  std::lock_guard lock(mu_);
  return bound_addr_;
}

// Starts the listener, records the bound address and then launches the announcers, without
// blocking. If the listener cannot start, the error is returned before any of that state is set.
Error server::Serve() {
  httpserver::Options ho;
  ho.addresses = {http_listen_addr_};
  ho.handler = [this](httpserver::Request& r, httpserver::ResponseWriter& w) { handler(r, w); };
  // Clients stream films: no limit on how long a response may take, only on stalls.
  ho.read_timeout = std::chrono::minutes(5);
  ho.write_timeout = std::chrono::minutes(5);
  // The header limit of the other servers: a media client's requests are small.
  ho.max_header_bytes = static_cast<size_t>(httplib::DefaultHTTPOptions().MaxHeaderBytes);
  ho.error_log = [this](const std::string& line) { fs::Errorf(String(), "%s", line); };
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<httpserver::Server> hs, httpserver::Server::Start(ho));
  std::string addr = hs->addresses().front();
  int port = 0;
  // The last colon is the one before the port even in an IPv6 address: "[::1]:8080" gives 8080.
  // The port is taken from the bound address because the announcers put it into the URL they
  // advertise.
  if (size_t c = addr.rfind(':'); c != std::string::npos) port = std::atoi(addr.c_str() + c + 1);
  {
    // This state is set before the announcers start, since ssdpInterface reads port_ as soon as it
    // runs.
    std::lock_guard lock(mu_);
    http_ = std::move(hs);
    bound_addr_ = addr;
    port_ = port;
    ssdp_ = std::make_unique<TaskGroup>();
  }
  fs::Logf(f_, "Serving HTTP on %s", addr);
  fs::Logf(f_, "The media served are readable without authentication by anyone who can reach %s", addr);
  for (const Interface& ifc : interfaces_) {
    // ifc is captured by value, so the task does not depend on the loop variable. The task reports
    // no error: ssdpInterface logs its own failures, and HTTP goes on being served.
    ssdp_->Go([this, ifc](const Context& ctx) -> Error {
      ssdpInterface(ctx, ifc);
      return Error();
    });
  }
  return Error();
}

void server::Wait() {
  std::unique_lock lock(mu_);
  // The predicate covers wake-ups without a notification, and also a Close that ran before Wait
  // was called.
  closed_cv_.wait(lock, [&] { return closed_; });
}

void server::Close() {
  std::unique_lock lock(mu_);
  // A second call, such as the destructor's after an explicit Close, has nothing left to do.
  if (closed_) return;
  closed_ = true;
  if (ssdp_) ssdp_->Cancel();
  // The pointers are copied out and mu_ is released before the slow steps below, so Addr and Wait
  // are not held up while connections and announcers end.
  httpserver::Server* hs = http_.get();
  TaskGroup* announcers = ssdp_.get();
  lock.unlock();
  if (hs) hs->Shutdown(std::chrono::seconds(0));
  // The announcers send their goodbyes as they end.
  if (announcers) announcers->Wait().Ignore();
  // Notified last, so this wake-up reaches a thread blocked in Wait after the announcers have
  // finished.
  closed_cv_.notify_all();
}

// Runs as one announcer task. The uuid and the device type given here must be the ones rootDescXML
// shows, because clients match the announcement with the description they fetch.
void server::ssdpInterface(const Context& ctx, const Interface& ifc) {
  SSDPConfig cfg;
  cfg.interface = ifc;
  cfg.devices = {kDeviceType};
  cfg.services = ServiceTypes();
  const int port = port_;
  cfg.location = [port](const std::string& ip) {
    std::string host = ip.find(':') != std::string::npos ? "[" + ip + "]" : ip;
    return gofmt::Sprintf("http://%s:%d/rootDesc.xml", host, port);
  };
  cfg.server = kServerString;
  cfg.uuid = root_device_uuid_;
  cfg.notify_interval = AnnounceInterval;
  SSDPServer s(cfg);
  if (Error err = s.Init()) {
    // An error whose text contains "listen" ends this announcer without a log line, while others
    // are logged first. The check relies on the wording of the messages from Init.
    if (err.Message().find("listen") == std::string::npos) {
      fs::Errorf(String(), "Error creating ssdp server on %s: %s", ifc.name, err);
    }
    return;
  }
  fs::Infof(String(), "Started SSDP on %v", ifc.name);
  if (Error err = s.Serve(ctx)) fs::Errorf(String(), "%q: %q\n", ifc.name, err.Message());
}

// Wraps every request so that an exception from a route ends here and does not travel on into the
// HTTP server.
void server::handler(httpserver::Request& r, httpserver::ResponseWriter& w) {
  std::string failure;
  try {
    w.header().Set("Server", kServerString);
    routes(r, w);
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown exception";
  }
  if (!failure.empty()) {
    // Once the headers have gone out, the status can no longer be changed, so the failure is only
    // logged and the usual request line below is skipped.
    if (w.committed()) {
      fs::Errorf(r.path(), "Recovered panic: %v", failure);
      return;
    }
    w.header().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(500);
    w.WriteString(failure + "\n").Ignore();
  }
  // A status of 0 means that the route never set one, which is logged as 200.
  const int status = w.status() == 0 ? 200 : w.status();
  std::string line = gofmt::Sprintf("%s %s %d %s", r.remote_addr(), r.method(), status, r.header().Get("SOAPACTION"));
  if (!failure.empty()) line += " " + failure;
  fs::LogPrintf(status >= 400 || !failure.empty() ? fs::LogLevelError : fs::LogLevelInfo, r.path(), "%s", line);
}

void server::routes(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const std::string& p = r.path();
  // Goes past traced even when tracing is on, since traced collects the whole response in memory
  // and a media file can be very large.
  if (p == "/res") return resourceHandler(r, w);
  if (p == "/rootDesc.xml") {
    if (log_trace_) return traced(r, w, &server::rootDescHandler);
    return rootDescHandler(r, w);
  }
  if (p == "/ctl") {
    if (log_trace_) return traced(r, w, &server::serviceControlHandler);
    return serviceControlHandler(r, w);
  }
  if (p.starts_with("/static/")) {
    w.header().Set("Cache-Control", "public, max-age=86400");
    // The prefix cut off is "/static" without its final slash, so "/static/a.png" is passed on as
    // "/a.png" and "/static/" as "/".
    return staticHandler(r, w, p.substr(std::string_view("/static").size()));
  }
  httpserver::WriteError(w, "404 page not found", 404);
}

// Logs a request and its response in full. The request body is read into memory first, the route h
// then writes into a recorder, and the recorded response is finally sent to the client.
void server::traced(httpserver::Request& r, httpserver::ResponseWriter& w,
                    void (server::*h)(httpserver::Request&, httpserver::ResponseWriter&)) {
  auto body = ReadBody(r);
  if (!body.ok()) return serveError(nullptr, w, "error dumping request", body.error());
  fs::LogPrintf(fs::LogLevelDebug, nullptr, "%s", DumpRequest(r, *body));
  // ReadBody has used up the stream, and serviceControlHandler reads the body again, so a fresh
  // reader over the same bytes is put in its place.
  r.set_owned_body(std::make_unique<io::StringReader>(*body));
  httpserver::ResponseRecorder rec(r);
  // The recorder starts with the headers set so far, such as Server. They would otherwise be lost
  // below, where the recorded headers replace those of w.
  rec.writer().header() = w.header();
  (this->*h)(r, rec.writer());
  rec.Finish();
  fs::LogPrintf(fs::LogLevelDebug, nullptr, "%s", rec.raw());
  w.header() = rec.header();
  // These headers concern how the recorded response was framed. The body is now sent whole, so the
  // length is set again from the recorded bytes.
  w.header().Del("Content-Length");
  w.header().Del("Transfer-Encoding");
  w.header().Del("Connection");
  w.header().Set("Content-Length", std::to_string(rec.body().size()));
  w.WriteHeader(rec.status());
  if (Error err = w.WriteString(rec.body())) fs::Debugf(nullptr, "Error writing response: %v", err);
}

std::string server::rootDescXML() const {
  // The size ends up in the file name: 48 gives /static/zorvex-48x48.png. Only sizes that exist
  // among the built-in assets can be used.
  auto icon = [](int size) {
    return gofmt::Sprintf(
        "      <icon>\n        <mimetype>image/png</mimetype>\n        <width>%d</width>\n        <height>%d</height>\n"
        "        <depth>8</depth>\n        <url>/static/zorvex-%dx%d.png</url>\n      </icon>\n",
        size, size, size, size);
  };
  struct Svc {
    const char* type;
    const char* id;
    const char* scpd;
  };
  // Each SCPDURL has to name a built-in asset, as staticHandler serves it from there. All three
  // entries share the control URL /ctl, where the SOAPACTION header selects the service.
  const Svc svcs[] = {
      {"urn:schemas-upnp-org:service:ContentDirectory:1", "urn:upnp-org:serviceId:ContentDirectory",
       "/static/ContentDirectory.xml"},
      {"urn:schemas-upnp-org:service:ConnectionManager:1", "urn:upnp-org:serviceId:ConnectionManager",
       "/static/ConnectionManager.xml"},
      {kMSRServiceType, kMSRServiceID, "/static/X_MS_MediaReceiverRegistrar.xml"},
  };
  std::string services;
  for (const Svc& s : svcs) {
    services += std::string("      <service>\n        <serviceType>") + s.type + "</serviceType>\n        <serviceId>" +
                s.id + "</serviceId>\n        <SCPDURL>" + s.scpd +
                "</SCPDURL>\n        <controlURL>/ctl</controlURL>\n        <eventSubURL></eventSubURL>\n      </service>\n";
  }
  // The friendly name, model number and UDN are escaped because they are put in as text, while
  // services and the icons are finished XML and go in unchanged.
  return std::string("<?xml version=\"1.0\"?>\n") +
         "<root xmlns=\"urn:schemas-upnp-org:device-1-0\" xmlns:dlna=\"urn:schemas-dlna-org:device-1-0\" "
         "xmlns:sec=\"http://www.sec.co.kr/dlna\">\n"
         "  <specVersion>\n    <major>1</major>\n    <minor>0</minor>\n  </specVersion>\n"
         "  <device>\n"
         "    <deviceType>" + kDeviceType + "</deviceType>\n"
         "    <friendlyName>" + xmlEscape(friendly_name_) + "</friendlyName>\n"
         "    <manufacturer>zorvex (zorvex.example)</manufacturer>\n"
         "    <manufacturerURL>https://zorvex.example/</manufacturerURL>\n"
         "    <modelDescription>zorvex</modelDescription>\n"
         "    <modelName>zorvex</modelName>\n"
         "    <modelNumber>" + xmlEscape(ModelNumber()) + "</modelNumber>\n"
         "    <modelURL>https://zorvex.example/</modelURL>\n"
         "    <serialNumber>00000000</serialNumber>\n"
         "    <UDN>" + xmlEscape(root_device_uuid_) + "</UDN>\n"
         "    <dlna:X_DLNACAP/>\n"
         "    <dlna:X_DLNADOC>DMS-1.50</dlna:X_DLNADOC>\n"
         "    <dlna:X_DLNADOC>M-DMS-1.50</dlna:X_DLNADOC>\n"
         "    <sec:ProductCap>smi,DCM10,getMediaInfo.sec,getCaptionInfo.sec</sec:ProductCap>\n"
         "    <sec:X_ProductCap>smi,DCM10,getMediaInfo.sec,getCaptionInfo.sec</sec:X_ProductCap>\n"
         "    <iconList>\n" + icon(48) + icon(120) + "    </iconList>\n"
         "    <serviceList>\n" + services + "    </serviceList>\n"
         "    <presentationURL>/</presentationURL>\n"
         "  </device>\n"
         "</root>\n";
}

void server::rootDescHandler(httpserver::Request&, httpserver::ResponseWriter& w) {
  const std::string buf = rootDescXML();
  w.header().Set("Content-Type", "text/xml; charset=\"utf-8\"");
  w.header().Set("Cache-Control", "private, max-age=60");
  w.header().Set("Content-Length", std::to_string(buf.size()));
  w.WriteHeader(200);
  if (Error err = w.WriteString(buf)) fs::Debugf(String(), "Error writing rootDesc: %v", err);
}

// Failures take two forms. A header or body that cannot be parsed gets a plain HTTP error through
// serveError, while an unknown service or a failed action gets a SOAP fault that the client can
// read.
void server::serviceControlHandler(httpserver::Request& r, httpserver::ResponseWriter& w) {
  auto sa = ParseActionHTTPHeader(r.header().Get("SOAPACTION"));
  if (!sa.ok()) return serveError(String(), w, "Could not parse SOAPACTION header", sa.error());
  auto raw = ReadBody(r);
  if (!raw.ok()) return serveError(String(), w, "Could not parse SOAP request body", raw.error());
  auto action_body = ParseSOAPBody(*raw);
  if (!action_body.ok()) return serveError(String(), w, "Could not parse SOAP request body", action_body.error());
  w.header().Set("Content-Type", "text/xml; charset=\"utf-8\"");
  // UPnP control responses carry this header with an empty value.
  w.header().Set("Ext", "");

  // The lambda brings an unknown service and an error from Handle into the same result, so one
  // block below turns both into a fault.
  Result<UPnPService::Args> res = [&]() -> Result<UPnPService::Args> {
    auto it = services_.find(sa->type);
    if (it == services_.end()) return NewUPnPError(kInvalidActionErrorCode, "Invalid service: " + sa->type);
    return it->second->Handle(sa->action, *action_body, r);
  }();
  std::string body;
  int status = 200;
  if (res.ok()) {
    body = marshalSOAPResponse(sa->type, sa->version, sa->action, *res);
  } else {
    fs::Errorf(String(), "Error invoking %v: %v", sa->urn, res.error());
    // 501 is the general UPnP code for a failed action, used for errors that carry no code of
    // their own. For a UPnPError, desc() replaces the full message, so the "UPnP error 401:"
    // prefix is not repeated in the fault.
    int code = 501;
    std::string desc = res.error().Message();
    if (const auto* ue = errors::As<UPnPError>(res.error())) {
      code = ue->code();
      desc = ue->desc();
    }
    body = SOAPFault(code, desc);
    // SOAP 1.1 sends each fault with HTTP status 500, whatever the UPnP code in the body is.
    status = 500;
  }
  const std::string out = SOAPEnvelope(body);
  w.header().Set("Content-Length", std::to_string(out.size()));
  w.WriteHeader(status);
  if (Error err = w.WriteString(out)) fs::Infof(String(), "Error writing response: %v", err);
}

void server::resourceHandler(httpserver::Request& r, httpserver::ResponseWriter& w) {
  const Context& ctx = r.context();
  const std::string path = r.QueryValue("path");
  // A NUL would end the name at the file system, naming another file.
  if (path.find('\0') != std::string::npos) return httpserver::WriteError(w, "400 Bad Request: invalid NUL in path", 400);
  // Only what Browse offers is served: a regular media file named by an absolute, clean path.
  const object obj{fspath::Clean(path)};
  vfs::NodePtr node;
  // The leading slash is tested before VFSPath is called, because VFSPath simply drops the first
  // character: "/films/a.mp4" becomes "films/a.mp4". The root is left out, as it is a directory.
  if (path.starts_with("/") && !obj.IsRoot()) {
    auto n = vfs_->Stat(ctx, obj.VFSPath());
    // A missing path, a directory and a file of a non-media type all leave node empty, so they get
    // the same 404.
    if (n.ok() && (*n)->IsFile() && mediaKind(nodeMimeType(ctx, **n))) node = *n;
  }
  if (!node) return httpserver::WriteError(w, "404 page not found", 404);
  auto& h = w.header();
  h.Set("Content-Length", std::to_string(node->Size()));
  // The feature string is sent only to clients that ask for it with this request header.
  if (!r.header().Get("getContentFeatures.dlna.org").empty()) h.Set("contentFeatures.dlna.org", contentFeatures());
  h.Set("transferMode.dlna.org", "Streaming");
  auto opened = node->Open(ctx, O_RDONLY);
  if (!opened.ok()) {
    // The length set above is that of the media file and would not fit the error text sent
    // instead.
    h.Del("Content-Length");
    return serveError(node->Path(), w, "Could not open resource", opened.error());
  }
  vfs::HandlePtr handle = *opened;
  h.Del("Content-Length");  // the content routine sets the length it sends
  h.Set("Content-Type", nodeMimeType(ctx, *node));
  // An error here is only logged, since part of the response may already have been sent; a client
  // that stops playing can end up here too.
  if (Error err = httpserver::ServeContent(w, r, obj.Path, node->ModTime(), *handle)) {
    fs::Debugf(node->Path(), "Didn't finish serving: %v", err);
  }
  handle->Close().Ignore();
}

void server::staticHandler(httpserver::Request& r, httpserver::ResponseWriter& w, const std::string& name) {
  auto f = data::Assets().Open(name);
  if (!f.ok()) return httpserver::WriteError(w, "404 page not found", 404);
  data::AssetHandle& h = **f;
  if (h.IsDir()) {
    // A name such as "/x/.." cleans to the root without ending in a slash. It is redirected,
    // because the relative links in the listing resolve correctly only under "/static/".
    if (!name.ends_with("/")) {
      w.header().Set("Location", "/static/");
      return httpserver::WriteError(w, "Moved Permanently", 301);
    }
    // A count of 0 returns all entries at once, in their stored order.
    auto entries = h.Readdir(0);
    std::string page = "<pre>\n";
    if (entries.ok()) {
      for (const data::FileInfo* e : *entries) {
        // The name is escaped twice for the link, first for the URL and then for the HTML
        // attribute, but only once for the visible text.
        page += "<a href=\"" + xmlEscape(strings::QueryEscape(e->Name())) + "\">" + xmlEscape(e->Name()) + "</a>\n";
      }
    }
    page += "</pre>\n";
    w.header().Set("Content-Type", "text/html; charset=utf-8");
    w.header().Set("Content-Length", std::to_string(page.size()));
    w.WriteHeader(200);
    w.WriteString(page).Ignore();
    return;
  }
  // The reader borrows h, which f owns, so both stay alive until ServeContent returns.
  AssetReader reader(h);
  if (Error err = httpserver::ServeContent(w, r, h.Name(), h.ModTime(), reader)) {
    fs::Debugf(nullptr, "Didn't finish serving %s: %v", name, err);
  }
  h.Close().Ignore();
}

}  // namespace zorvex::cmd::serve::dlna

#pragma once
// An HTTP request as a handler sees it: the request line, the header, the peer, the TLS state and
// the body as a stream read straight from the connection.
//
// Thread-safety: a Request belongs to the handler call it is given to; it may be handed to other
// threads, but used by one at a time. It lives until the handler returns.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/http/header.h"
#include "lib/io/io.h"

namespace zorvex::httpserver {

// Query parameters: each key with its values in the order given.
using Query = std::map<std::string, std::vector<std::string>>;

// Parses "a=1&b=x+y&a=2" (form encoding: "+" is a blank, "%XX" a byte). Pairs that cannot be
// decoded are skipped; the result holds the rest and the error names the first bad one, as
// `invalid URL escape "%zz"` or `invalid semicolon separator in query`.
struct ParsedQuery {
  Query values;
  Error err;
};
ParsedQuery ParseQuery(std::string_view raw);

// Percent-decoding of a URL path ("+" stays "+"). Errors `invalid URL escape "%.."`, and "invalid
// NUL in path" for a "%00": a request whose path holds one is refused (400) before any handler.
Result<std::string> PathUnescape(std::string_view s);

// "http: invalid Read on closed Body": the body was discarded or closed before this read.
Error ErrBodyReadAfterClose();
// "i/o timeout" (a time-out): no byte moved on the connection within the time-out.
Error ErrTimeout();

// The client's certificate (the first of the chain it presented), when TLS asked for one.
struct PeerCertificate {
  std::string subject;  // RFC 2253 form, "CN=client,O=Example"
  std::string issuer;   // likewise
  std::string serial;   // upper-case hexadecimal
  std::string pem;      // the certificate in PEM form
};

struct TlsInfo {
  std::string version;      // "TLSv1.3"
  std::string cipher;       // "TLS_AES_256_GCM_SHA384"
  std::string server_name;  // SNI host name, empty when none was sent
  std::string alpn;         // negotiated protocol, empty when none
  // Present when the server required client certificates (it has then been verified against the
  // client CA file).
  std::optional<PeerCertificate> peer;
};

class Request {
 public:
  // Parses the request target (origin form "/a%20b?x=1", absolute form "http://host/a", or "*").
  // Error `invalid request target "..."` or an escape error.
  static Result<Request> New(std::string method, std::string target);

  Request(Request&&) = default;
  Request& operator=(Request&&) = default;

  // As received, case kept ("GET", "PROPFIND").
  const std::string& method() const { return method_; }
  // The request target as received.
  const std::string& target() const { return target_; }
  // The decoded path ("/a b"); "*" for "OPTIONS *".
  const std::string& path() const { return path_; }
  // A router may rewrite the path before handing the request on.
  void set_path(std::string p) { path_ = std::move(p); }
  // The path as received, still escaped, without the query.
  const std::string& raw_path() const { return raw_path_; }
  // The text after "?", without decoding; empty when none.
  const std::string& raw_query() const { return raw_query_; }
  const Query& query() const { return query_; }
  // The first value of a query parameter, or empty.
  std::string QueryValue(std::string_view key) const;

  const http::Header& header() const { return header_; }
  http::Header& header() { return header_; }
  // The Host header, or the host of an absolute-form target.
  std::string host() const { return host_.empty() ? header_.Get("Host") : host_; }

  int proto_major() const { return proto_major_; }
  int proto_minor() const { return proto_minor_; }
  // "HTTP/1.1".
  std::string proto() const;
  void set_proto(int major, int minor) {
    proto_major_ = major;
    proto_minor_ = minor;
  }

  // The declared body size: 0 for no body, -1 when unknown (chunked).
  int64_t content_length() const { return content_length_; }
  void set_content_length(int64_t n) { content_length_ = n; }

  // "203.0.113.7:51234", "[2001:db8::1]:51234", or "unix" for a Unix socket.
  const std::string& remote_addr() const { return remote_addr_; }
  void set_remote_addr(std::string a) { remote_addr_ = std::move(a); }
  // The server address the request came in on, in the same form.
  const std::string& local_addr() const { return local_addr_; }
  void set_local_addr(std::string a) { local_addr_ = std::move(a); }

  // Null for plain HTTP.
  const TlsInfo* tls() const { return tls_ ? &*tls_ : nullptr; }
  void set_tls(std::optional<TlsInfo> t) { tls_ = std::move(t); }

  // The body. Reads come straight from the connection (a request with "Expect: 100-continue" gets
  // its interim response at the first read) and end with io::ErrEOF at the end of the body;
  // a connection that breaks first gives io::ErrUnexpectedEOF, a stalled one ErrTimeout. A request
  // without a body reads as empty. Read the body before writing a large response: an unread body
  // is skipped (up to 256 KiB) when the response starts, after which reads fail.
  io::Reader& body() { return *body_; }
  // Replaces the body; the reader must outlive the request (or be owned through set_owned_body).
  void set_body(io::Reader* r) { body_ = r; }
  void set_owned_body(std::unique_ptr<io::Reader> r) {
    owned_body_ = std::move(r);
    body_ = owned_body_.get();
  }

  // Cancelled when the handler returns, when the client closes the connection (noticed once the
  // body has been read), and when the server cuts the connection at shutdown.
  const Context& context() const { return ctx_; }
  void set_context(Context c) { ctx_ = std::move(c); }

 private:
  Request();

  std::string method_, target_, path_, raw_path_, raw_query_, host_;
  Query query_;
  http::Header header_;
  int proto_major_ = 1, proto_minor_ = 1;
  int64_t content_length_ = 0;
  std::string remote_addr_, local_addr_;
  std::optional<TlsInfo> tls_;
  std::unique_ptr<io::Reader> owned_body_;
  io::Reader* body_ = nullptr;
  Context ctx_;
};

}  // namespace zorvex::httpserver

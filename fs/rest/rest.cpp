/*
 * Builds one HTTP request from a call's Opts and the client's own settings, sends it, and hands
 * back the answer together with any error. CallCodec puts an encoded body or a multipart form on a
 * copy of the options, goes through Call, and then decodes the answer. Call reads the settings
 * under a shared lock on mu_, lets go of it while signing and sending, and takes it again to judge
 * the answer; the setters lock mu_ exclusively. ReadBody is the common way to drain and close an
 * answer, also for the default error handler.
 */
#include "fs/rest/rest.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <span>

#include "fs/fshttp/ranged.h"
#include "lib/http/header.h"
#include "lib/readers/readers.h"

namespace zorvex::rest {
namespace {

// Every three bytes, or part of three, become four characters: 5 bytes give 4 * ((5 + 2) / 3) = 8.
// EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator and is not
// in the count it returns.
std::string Base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(s.data()),
                          static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(std::max(n, 0)));
  return out;
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (std::isalnum(static_cast<unsigned char>(c))) continue;
    // strchr also finds the NUL that ends its list, so a NUL byte has to be ruled out first.
    if (c != '\0' && std::strchr("!#$%&'*+-.^_`|~", c)) continue;
    return false;
  }
  return true;
}

// Hands the caller's body to the HTTP request without giving it ownership; seeking reaches the
// body when it can seek, so a redirect can send it again.
class SharedBody : public io::Reader, public io::Seeker {
 public:
  explicit SharedBody(std::shared_ptr<io::Reader> r) : r_(std::move(r)) {}
  io::IoResult Read(std::span<std::byte> p) override { return r_->Read(p); }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    auto* s = dynamic_cast<io::Seeker*>(r_.get());
    if (s == nullptr) return errors::New("body cannot seek");
    return s->Seek(offset, whence);
  }

 private:
  std::shared_ptr<io::Reader> r_;
};

bool Has(const std::vector<std::string>& list, std::string_view what) {
  return std::find(list.begin(), list.end(), what) != list.end();
}

// RFC 6265 cookie-octets, plus the blank and the comma, which are then quoted.
std::string SanitizeCookieValue(std::string_view v) {
  // Double quotes are dropped from the value, so the pair added at the end cannot be cut short: a
  // b;c loses its semicolon and, for the blank, becomes "a bc".
  std::string out;
  for (char c : v) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7f && c != '"' && c != ';' && c != '\\') out += c;
  }
  if (out.find_first_of(" ,") != std::string::npos) out = "\"" + out + "\"";
  return out;
}

// A line break would end the Cookie header line, so each one becomes a dash.
std::string SanitizeCookieName(std::string_view n) {
  std::string out(n);
  for (char& c : out) {
    if (c == '\n' || c == '\r') c = '-';
  }
  return out;
}

}  // namespace

namespace internal {

Result<std::string> ReadAndClose(httpclient::Response& resp) { return ReadBody(resp); }

Error DecodeJSONText(const std::string& text, jsonw::Json& out) {
  ZX_ASSIGN_OR_RETURN(out, jsonw::Parse(text));
  return Error();
}

Error DecodeJSONText(const std::string& text, jsonw::OrderedJson& out) {
  ZX_ASSIGN_OR_RETURN(out, jsonw::ParseOrdered(text));
  return Error();
}

Result<std::string> EncodeXML(const pugi::xml_document& doc) {
  std::ostringstream os;
  // Raw format adds no indentation or line breaks, and the XML declaration is left out.
  doc.save(os, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return os.str();
}

Error ParseXML(const std::string& text, pugi::xml_document& doc) {
  // load_buffer parses a copy, so doc does not depend on text afterwards. An empty text is an
  // error as well, since it has no root element.
  pugi::xml_parse_result r = doc.load_buffer(text.data(), text.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!r) return Errorf("XML syntax error: %s at offset %d", r.description(), static_cast<int64_t>(r.offset));
  return Error();
}

}  // namespace internal

namespace {

// Reads r to its end into a buffer first sized for the announced length (within 64 MiB: a
// length is only a promise), so that a long body is not copied again as the buffer grows.
Result<std::string> readAllSized(io::Reader& r, int64_t announced) {
  constexpr int64_t kMaxFirst = 64 << 20;
  if (announced <= 0) return io::ReadAll(r);
  std::string out;
  // One byte more than announced, so that the read which finds the end has room to ask.
  out.resize(static_cast<size_t>(std::min(announced, kMaxFirst)) + 1);
  size_t len = 0;
  for (;;) {
    // With 10 bytes announced the buffer starts at 11; if an eleventh byte does arrive, it doubles
    // to 22 and reading goes on.
    if (len == out.size()) out.resize(out.size() * 2);
    io::IoResult res = r.Read(std::as_writable_bytes(std::span<char>(out.data() + len, out.size() - len)));
    // The count is added before the error is looked at, because the last bytes may come along with
    // the end of the data.
    len += res.n;
    if (res.err) {
      out.resize(len);
      if (res.err == io::ErrEOF()) return out;
      return res.err;
    }
  }
}

}  // namespace

Result<std::string> ReadBody(httpclient::Response& resp) {
  if (!resp.body) return std::string();
  Result<std::string> data = readAllSized(*resp.body, resp.content_length);
  // The body is closed even when reading it failed; the read error is then the one reported.
  Error close_err = resp.body->Close();
  if (!data.ok()) return data.error();
  if (close_err) return close_err;
  return data;
}

Error DefaultErrorHandler(httpclient::Response& resp) {
  Result<std::string> body = ReadBody(resp);
  if (!body.ok()) return errors::Wrap(body.error(), "error reading error out of body");
  return Errorf("HTTP error %v (%v) returned body: %q", resp.status_code, resp.status, *body);
}

std::shared_ptr<const fshttp::Doer> ClientWithNoRedirects(std::shared_ptr<const fshttp::Doer> c) {
  // The request is the wrapper's own, so only exchanges through it stop following redirects; c
  // itself is left as it was.
  return std::make_shared<fshttp::DoerFunc>([c = std::move(c)](const Context& ctx, httpclient::Request req) {
    req.redirect = httpclient::NoRedirects();
    return c->Do(ctx, std::move(req));
  });
}

Client::Client(std::shared_ptr<const fshttp::Doer> c) : c_(std::move(c)), error_handler_(DefaultErrorHandler) {}

std::shared_ptr<Client> NewClient(std::shared_ptr<const fshttp::Doer> c) { return std::make_shared<Client>(std::move(c)); }

// An empty handler is allowed: Call then makes up an error from the status.
Client& Client::SetErrorHandler(ErrorHandler handler) {
  std::unique_lock lock(mu_);
  error_handler_ = std::move(handler);
  return *this;
}

Client& Client::SetRoot(std::string root_url) {
  std::unique_lock lock(mu_);
  root_url_ = std::move(root_url);
  return *this;
}

Client& Client::SetHeader(std::string name, std::string value) {
  std::unique_lock lock(mu_);
  headers_[std::move(name)] = std::move(value);
  return *this;
}

Client& Client::RemoveHeader(const std::string& name) {
  std::unique_lock lock(mu_);
  headers_.erase(name);
  return *this;
}

Client& Client::SetSigner(SignerFn signer) {
  std::unique_lock lock(mu_);
  signer_ = std::move(signer);
  return *this;
}

// The pair is kept as an ordinary Authorization header, so setting that header again replaces it.
Client& Client::SetUserPass(std::string_view user, std::string_view password) {
  std::string value = "Basic " + Base64(std::string(user) + ":" + std::string(password));
  return SetHeader("Authorization", std::move(value));
}

// Replaces the whole Cookie header instead of adding to it. An empty list stores an empty value,
// which Call does not send.
Client& Client::SetCookie(const std::vector<Cookie>& cookies) {
  std::string value;
  for (const Cookie& c : cookies) {
    if (!value.empty()) value += "; ";
    value += SanitizeCookieName(c.Name) + "=" + SanitizeCookieValue(c.Value);
  }
  return SetHeader("Cookie", std::move(value));
}

std::string Client::RootURL() const {
  std::shared_lock lock(mu_);
  return root_url_;
}

CallResult Client::Call(const Context& ctx, const Opts* opts) const {
  std::shared_lock lock(mu_);
  if (opts == nullptr) return {nullptr, errors::New("call() called with nil opts")};
  std::string url = !opts->RootURL.empty() ? opts->RootURL : root_url_;
  if (url.empty()) return {nullptr, errors::New("RootURL not set")};
  url += opts->Path;
  if (!opts->Parameters.empty()) {
    // Parameters can encode to nothing, and then no question mark is added.
    if (std::string q = EncodeValues(opts->Parameters); !q.empty()) url += "?" + q;
  }

  // The body, never closed by the exchange.
  std::shared_ptr<io::Reader> body = opts->Body;
  int64_t length = -1;
  if (auto* mem = dynamic_cast<io::StringReader*>(body.get())) {
    length = mem->Len();  // in memory: sent with its length and rewindable; closing it is moot
  } else {
    body = readers::NoCloser(std::move(body));
  }
  // A pointer tells "not given" from 0. Any negative length means unknown, and 0 drops the body
  // altogether, even one that holds data.
  if (opts->ContentLength != nullptr) {
    length = *opts->ContentLength < 0 ? -1 : *opts->ContentLength;
    if (*opts->ContentLength == 0) body.reset();
  }

  httpclient::Request req;
  req.method = opts->Method.empty() ? "GET" : opts->Method;
  if (!IsToken(req.method)) return {nullptr, Errorf("invalid method %q", req.method)};
  if (Error e = internal::CheckURL(url)) return {nullptr, e};
  req.url = std::move(url);

  // Later layers replace earlier ones: the client's headers, the content type and range,
  // ExtraHeaders, then Options. Canonical names make the spellings meet, so x-trace from the
  // client and X-Trace from the call are sent once, with the call's value.
  std::map<std::string, std::string> headers;
  for (const auto& [k, v] : headers_) headers[http::CanonicalHeaderKey(k)] = v;
  if (!opts->ContentType.empty()) headers["Content-Type"] = opts->ContentType;
  if (!opts->ContentRange.empty()) headers["Content-Range"] = opts->ContentRange;
  for (const auto& [k, v] : opts->ExtraHeaders) headers[http::CanonicalHeaderKey(k)] = v;
  for (const auto& o : opts->Options) {
    if (!o) continue;
    auto [k, v] = o->Header();
    // An option without a name or value changes nothing, whereas an empty value in ExtraHeaders
    // takes the place of the earlier one and so keeps that header from being sent.
    if (!k.empty() && !v.empty()) headers[http::CanonicalHeaderKey(k)] = v;
  }
  for (auto& [k, v] : headers) {
    if (!v.empty()) req.header.Set(k, std::move(v));
  }
  // Set after the merge, so the call's own credentials win over an Authorization header from any
  // layer.
  if (!opts->UserName.empty() || !opts->Password.empty())
    req.header.Set("Authorization", "Basic " + Base64(opts->UserName + ":" + opts->Password));
  req.close = opts->Close;
  req.secret = opts->Secret;

  // chunked wins when both are listed, and it discards even a known length.
  const bool chunked = Has(opts->TransferEncoding, "chunked");
  const bool identity = !chunked && Has(opts->TransferEncoding, "identity");
  if (chunked) length = -1;

  std::shared_ptr<const fshttp::Doer> doer = opts->NoRedirect ? ClientWithNoRedirects(c_) : c_;
  const SignerFn signer = signer_;
  // Signing and sending run without the lock, so a slow exchange does not hold up the setters;
  // doer and signer are copies for that reason.
  lock.unlock();

  if (body && identity && length < 0) {
    // Not chunked and no length known: the only framing left is the length of the whole body.
    Result<std::string> all = io::ReadAll(*body);
    if (!all.ok()) return {nullptr, all.error()};
    length = static_cast<int64_t>(all->size());
    body = std::make_shared<io::StringReader>(std::move(*all));
  }
  // Without a body the length is not passed on, even if ContentLength was given.
  if (body) {
    req.body = std::make_unique<SharedBody>(std::move(body));
    req.content_length = length;
  }
  if (signer) {
    // The signer runs last, so it sees the final URL, headers and body length; a header set after
    // it would not be covered by the signature.
    if (Error e = signer(req)) return {nullptr, errors::Wrap(e, "signer failed")};
  }

  // A ranged read, whatever the method (some services serve downloads to a POST); a request that
  // sends a body is an upload, whose Range names what it sends, not what the answer holds.
  const std::string range = req.body == nullptr ? req.header.Get("Range") : std::string();
  // req is moved away here, so range had to be taken before.
  Result<httpclient::Response> res = doer->Do(ctx, std::move(req));
  // error_handler_ is read and run under this lock, so a handler must not call this client's
  // setters: they would wait for the lock their own call holds. A handler set during the exchange
  // is the one used.
  lock.lock();
  if (!res.ok()) return {nullptr, res.error()};
  CallResult out{std::make_unique<httpclient::Response>(std::move(*res)), Error()};
  const int code = out.resp->status_code;
  if (!opts->IgnoreStatus && (code < 200 || code > 299)) {
    Error err = error_handler_ ? error_handler_(*out.resp) : Error();
    // Keeps a refused status from passing as success when the handler is empty, returns no error
    // or gives one without a message. The answer stays in out, so a retry rule can still read its
    // status and headers.
    if (!err || err.Message().empty()) err = Errorf("http error %d: %v", code, out.resp->status);
    out.err = std::move(err);
    return out;
  }
  // A ranged read gets the bytes it asked for, also from a server that ignored the range.
  if (!range.empty() && code >= 200 && code <= 299) {
    // The status is tested again for this because IgnoreStatus lets other answers get this far.
    if (Error err = fshttp::FitToRange(*out.resp, range)) {
      out.err = errors::Wrap(err, "ranged read");
      return out;
    }
  }
  // Otherwise the body is left open for the caller to read and close.
  if (opts->NoResponse) out.err = out.resp->body->Close();
  return out;
}

CallResult Client::CallCodec(const Context& ctx, Opts* opts, const std::optional<std::string>& encoded,
                             const internal::Decoder& decode, std::string_view content_type) const {
  if (opts == nullptr) return {nullptr, errors::New("call() called with nil opts")};
  Opts o = opts->Copy();
  // A Body given by the caller wins; the encoded text can then travel only as the form's metadata
  // part.
  if (encoded && !o.Body) {
    o.ContentType = std::string(content_type);
    o.Body = std::make_shared<io::StringReader>(*encoded);
  }
  if (o.MultipartParams || !o.MultipartContentName.empty()) {
    if (!o.MultipartMetadataName.empty()) {
      const std::string meta = encoded.value_or("");
      if (opts->MultipartParams) (*opts->MultipartParams)[o.MultipartMetadataName].push_back(meta);
      if (!o.MultipartParams) o.MultipartParams.emplace();
      (*o.MultipartParams)[o.MultipartMetadataName].push_back(meta);
    }
    Result<MultipartForm> form =
        MultipartUpload(o.Body, o.MultipartParams.value_or(Values{}), o.MultipartContentName, o.MultipartFileName);
    if (!form.ok()) return {nullptr, form.error()};
    // Call never closes a request body, so the writer task is ended by dropping the last reference
    // to the form's body, which also waits for it.
    o.Body = form->body;
    o.ContentType = form->content_type;
    // ContentLength counts the file alone: 1000 bytes with 300 of overhead are sent as 1300. An
    // empty file gives 300, so Call does not drop the form as an empty body.
    if (o.ContentLength != nullptr) *o.ContentLength += form->overhead;
  }
  CallResult res = Call(ctx, &o);
  if (res.err) return res;
  // With NoResponse, Call has already closed the body, so there is nothing to decode.
  if (!decode || o.NoResponse) return res;
  // A decoding failure still returns the answer beside the error.
  res.err = decode(*res.resp);
  return res;
}

}  // namespace zorvex::rest

#pragma once
// The REST client: the small request layer with which backends talk to JSON and XML web APIs.
//
//   auto srv = rest::NewClient(fshttp::NewClient(fs::GetConfig()));
//   srv->SetRoot("https://api.example.com/v1").SetHeader("Authorization", "Bearer " + token);
//   rest::Opts opts{.Method = "GET", .Path = "/files/" + id};
//   Item item;
//   rest::CallResult res = srv->CallJSON(ctx, &opts, nullptr, &item);
//   if (res.err) ... // res.resp (when there was one) goes to the retry decision
//
// A `Client` holds an HTTP client (an fshttp::Doer: the program's client or the OAuth client), a
// root URL, headers sent with every request, an optional signer and an error handler that turns a
// response with a status outside 200–299 into an error. Each request is described by an `Opts`.
//
// JSON values: jsonw::Json, jsonw::OrderedJson, or any type nlohmann's conversions know
// (to_json/from_json, NLOHMANN_DEFINE_TYPE_…; services leave fields out, so records decoded from
// answers want the …_WITH_DEFAULT forms, which keep a missing field's default). XML values: a pugi::xml_document, or a type T with
// the free functions (found by argument-dependent lookup)
//   void MarshalXML(pugi::xml_node& parent, const T& v);          // appends v's element to parent
//   Error UnmarshalXML(const pugi::xml_node& element, T& v);      // reads v from the root element
//
// Thread-safety: many threads may use one Client at once. Call holds the client's read lock while
// it builds the request and again from the end of the exchange until it returns, so the error
// handler runs under the read lock and must not call a setter of the same client; the setters take
// the write lock. An Opts is used by one call at a time.
#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <pugixml.hpp>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fs/fshttp/fshttp.h"
#include "fs/open_options.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "fs/rest/multipart.h"
#include "fs/rest/url.h"

namespace zorvex::rest {

// One request. An empty field means "not set".
struct Opts {
  std::string Method;   // empty: GET
  std::string Path;     // appended to the root URL as it is: no separator added or removed, no escaping
  std::string RootURL;  // when set, used instead of the client's root URL
  // The request body, or none. Never closed by the call. An io::StringReader is sent with its
  // length (and can be sent again after a redirect); another stream without ContentLength goes
  // chunked unless TransferEncoding says otherwise.
  std::shared_ptr<io::Reader> Body;
  bool NoResponse = false;  // the body of the answer is closed before returning; nothing is decoded
  std::string ContentType;  // "Content-Type"
  // The request's content length: the caller's variable, which must outlive the call. Pointing at
  // 0 sends no body at all; a negative value means unknown. CallJSON/CallXML of a multipart form add
  // the form's own size to the variable.
  int64_t* ContentLength = nullptr;
  std::string ContentRange;  // "Content-Range"
  // Further headers for this request; an empty value removes a client-wide header of that name.
  std::map<std::string, std::string> ExtraHeaders;
  std::string UserName;  // basic authentication, replacing any "Authorization" header
  std::string Password;
  fs::OpenOptions Options;  // their headers are added (ranges and the like)
  bool IgnoreStatus = false;  // a status outside 200–299 is not a failure
  // Fields of a multipart form (present, even empty, makes the body a multipart form).
  std::optional<Values> MultipartParams;
  std::string MultipartMetadataName;  // when set, the encoded request value is a form field of this name
  std::string MultipartContentName;   // the file part's field name (set: the body is a multipart form)
  std::string MultipartFileName;      // the file part's file name
  Values Parameters;                  // the query string
  // "chunked" sends the body chunked even when its length is known; "identity" never sends it
  // chunked (a stream of unknown length is then read into memory first, to learn its length).
  std::vector<std::string> TransferEncoding;
  bool Close = false;       // ask for the connection to be closed after this exchange
  bool NoRedirect = false;  // a redirect is not followed: the redirect response itself is returned
  // The bodies of this exchange carry secrets (an account's token, an upload URL's authorisation):
  // dumps do not show them (httpclient::Request::secret).
  bool Secret = false;

  // A copy; the body and the content-length variable are shared.
  Opts Copy() const { return *this; }
};

// The outcome of a call: the response whenever one arrived (also together with an error, such as
// the error handler's), and the error.
struct CallResult {
  std::unique_ptr<httpclient::Response> resp;
  Error err;
  // The response's status code, nothing when no response arrived (for fserrors::ShouldRetryHTTP).
  std::optional<int> StatusCode() const {
    return resp ? std::optional<int>(resp->status_code) : std::nullopt;
  }
};

// Turns a response with a failure status into an error. It always returns an error; one with an
// empty message (or none) becomes "http error %d: %v" with the status code and the status text.
using ErrorHandler = std::function<Error(httpclient::Response& resp)>;
// Called with each finished request just before it is sent; it may change it (sign it). An error
// stops the call with "signer failed: <cause>".
using SignerFn = std::function<Error(httpclient::Request& req)>;

// A cookie for SetCookie.
struct Cookie {
  std::string Name;
  std::string Value;
};

// Reads the whole body and closes it. A close error is returned only when the reading succeeded.
Result<std::string> ReadBody(httpclient::Response& resp);

// The default error handler: reads the body with ReadBody and returns
// "HTTP error %v (%v) returned body: %q" with the status code, the status text ("404 Not Found")
// and the body; when the body cannot be read, "error reading error out of body: <cause>".
Error DefaultErrorHandler(httpclient::Response& resp);

// A client that sends through c but never follows a redirect: the redirect response itself comes
// back, body unread, with no error.
std::shared_ptr<const fshttp::Doer> ClientWithNoRedirects(std::shared_ptr<const fshttp::Doer> c);

namespace internal {

// Decodes the body of a response into a result and closes the body.
using Decoder = std::function<Error(httpclient::Response& resp)>;

template <class T>
concept JsonValue = std::same_as<T, jsonw::Json> || std::same_as<T, jsonw::OrderedJson>;

template <class T>
Result<std::string> EncodeJSON(const T& v) {
  if constexpr (JsonValue<T>) {
    return jsonw::Marshal(v);
  } else {
    try {
      jsonw::Json j = v;
      return jsonw::Marshal(j);
    } catch (const std::exception& e) {
      return errors::New(std::string("json: ") + e.what());
    }
  }
}

Result<std::string> ReadAndClose(httpclient::Response& resp);
Error DecodeJSONText(const std::string& text, jsonw::Json& out);
Error DecodeJSONText(const std::string& text, jsonw::OrderedJson& out);
Result<std::string> EncodeXML(const pugi::xml_document& doc);
Error ParseXML(const std::string& text, pugi::xml_document& doc);

template <class T>
concept XmlMarshaler = requires(pugi::xml_node& n, const T& v) { MarshalXML(n, v); };
template <class T>
concept XmlUnmarshaler = requires(const pugi::xml_node& n, T& v) {
  { UnmarshalXML(n, v) } -> std::convertible_to<Error>;
};

template <class T>
Result<std::string> EncodeXMLValue(const T& v) {
  if constexpr (std::same_as<T, pugi::xml_document>) {
    return EncodeXML(v);
  } else {
    static_assert(XmlMarshaler<T>, "an XML request value needs MarshalXML(pugi::xml_node&, const T&)");
    pugi::xml_document doc;
    pugi::xml_node root = doc;
    MarshalXML(root, v);
    return EncodeXML(doc);
  }
}

}  // namespace internal

// Decodes one JSON value from the body into result and closes the body (close error as for
// ReadBody). A value that does not fit the result type gives "json: <what>".
template <class T>
Error DecodeJSON(httpclient::Response& resp, T& result) {
  ZX_ASSIGN_OR_RETURN(std::string text, internal::ReadAndClose(resp));
  if constexpr (internal::JsonValue<T>) {
    return internal::DecodeJSONText(text, result);
  } else {
    jsonw::Json j;
    ZX_RETURN_IF_ERROR(internal::DecodeJSONText(text, j));
    try {
      j.get_to(result);
    } catch (const std::exception& e) {
      return errors::New(std::string("json: ") + e.what());
    }
    return Error();
  }
}

// Decodes one XML element (the document's root) from the body into result and closes the body
// (close error as for ReadBody). Errors: "XML syntax error: <what> at offset N", and those of
// UnmarshalXML.
template <class T>
Error DecodeXML(httpclient::Response& resp, T& result) {
  ZX_ASSIGN_OR_RETURN(std::string text, internal::ReadAndClose(resp));
  if constexpr (std::same_as<T, pugi::xml_document>) {
    return internal::ParseXML(text, result);
  } else {
    static_assert(internal::XmlUnmarshaler<T>, "an XML result needs UnmarshalXML(const pugi::xml_node&, T&)");
    pugi::xml_document doc;
    ZX_RETURN_IF_ERROR(internal::ParseXML(text, doc));
    return UnmarshalXML(doc.document_element(), result);
  }
}

class Client {
 public:
  // With c, DefaultErrorHandler, no headers, no root URL and no signer.
  explicit Client(std::shared_ptr<const fshttp::Doer> c);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Each changes one field under the write lock and returns the client, for chaining.
  Client& SetErrorHandler(ErrorHandler handler);
  Client& SetRoot(std::string root_url);
  Client& SetHeader(std::string name, std::string value);
  Client& RemoveHeader(const std::string& name);
  Client& SetSigner(SignerFn signer);
  // The client-wide "Authorization" header for HTTP basic authentication (RFC 7617).
  Client& SetUserPass(std::string_view user, std::string_view password);
  // The client-wide "Cookie" header: each cookie as name=value, joined by "; " (RFC 6265), in
  // place of any earlier one. Bytes a cookie value may not hold are dropped; a value with a blank
  // or a comma is quoted.
  Client& SetCookie(const std::vector<Cookie>& cookies);

  // The root URL now in force.
  std::string RootURL() const;

  // Sends one request. The URL is RootURL of opts (else the client's root) followed by Path and,
  // when Parameters has values, "?" and EncodeValues of them. Headers, later ones replacing
  // earlier ones of the same name (names compared in canonical form): the client's, "Content-Type",
  // "Content-Range", ExtraHeaders, then those of Options; an empty value leaves the header out.
  //   - no response (network, time-out, redirect policy): resp null, the HTTP client's error;
  //   - a status outside 200–299 without IgnoreStatus: the response and the error handler's error
  //     (the default handler has read and closed the body);
  //   - NoResponse: the body is closed; the close error is returned with the response;
  //   - otherwise the response; the caller reads and closes (or drops) the body.
  // Errors before sending: "call() called with nil opts", "RootURL not set", the request
  // builder's (`invalid method "X"`, `parse "URL": ...`), "signer failed: <cause>".
  CallResult Call(const Context& ctx, const Opts* opts) const;

  // As Call, with a request value (nullptr for none) encoded as JSON into the body and the answer
  // decoded into result (nullptr for none):
  //   1. A request value is encoded (its failure is returned at once); when Body is not set the
  //      encoded text becomes the body, with "Content-Type: application/json".
  //   2. With MultipartParams present or MultipartContentName set, the body becomes the multipart
  //      form of MultipartUpload over Body at this point: the fields of MultipartParams (to which
  //      the encoded request, or an empty text, is added under MultipartMetadataName when that is
  //      set: the caller's MultipartParams is changed in place), then the file part. The content
  //      type is the form's, and the variable ContentLength points at grows by the form's own size.
  //   3. The answer is decoded into result unless there is none, NoResponse is set or the call
  //      failed; without a result (and without NoResponse) the caller owns the open body.
  template <class Req, class Res>
  CallResult CallJSON(const Context& ctx, Opts* opts, Req request, Res result) const {
    static_assert(std::is_null_pointer_v<Req> || std::is_pointer_v<Req>, "pass a pointer or nullptr");
    static_assert(std::is_null_pointer_v<Res> || std::is_pointer_v<Res>, "pass a pointer or nullptr");
    std::optional<std::string> encoded;
    if constexpr (!std::is_null_pointer_v<Req>) {
      if (request != nullptr) {
        Result<std::string> e = internal::EncodeJSON(*request);
        if (!e.ok()) return {nullptr, e.error()};
        encoded = std::move(*e);
      }
    }
    internal::Decoder decode;
    if constexpr (!std::is_null_pointer_v<Res>) {
      if (result != nullptr) decode = [result](httpclient::Response& r) { return DecodeJSON(r, *result); };
    }
    return CallCodec(ctx, opts, encoded, decode, "application/json");
  }

  // As CallJSON, with XML and "application/xml".
  template <class Req, class Res>
  CallResult CallXML(const Context& ctx, Opts* opts, Req request, Res result) const {
    static_assert(std::is_null_pointer_v<Req> || std::is_pointer_v<Req>, "pass a pointer or nullptr");
    static_assert(std::is_null_pointer_v<Res> || std::is_pointer_v<Res>, "pass a pointer or nullptr");
    std::optional<std::string> encoded;
    if constexpr (!std::is_null_pointer_v<Req>) {
      if (request != nullptr) {
        Result<std::string> e = internal::EncodeXMLValue(*request);
        if (!e.ok()) return {nullptr, e.error()};
        encoded = std::move(*e);
      }
    }
    internal::Decoder decode;
    if constexpr (!std::is_null_pointer_v<Res>) {
      if (result != nullptr) decode = [result](httpclient::Response& r) { return DecodeXML(r, *result); };
    }
    return CallCodec(ctx, opts, encoded, decode, "application/xml");
  }

 private:
  CallResult CallCodec(const Context& ctx, Opts* opts, const std::optional<std::string>& encoded,
                       const internal::Decoder& decode, std::string_view content_type) const;

  mutable std::shared_mutex mu_;
  std::shared_ptr<const fshttp::Doer> c_;
  std::string root_url_;
  ErrorHandler error_handler_;
  std::map<std::string, std::string> headers_;
  SignerFn signer_;
};

// A client over c (see Client).
std::shared_ptr<Client> NewClient(std::shared_ptr<const fshttp::Doer> c);

}  // namespace zorvex::rest

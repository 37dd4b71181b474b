#pragma once
// Runs a handler's response in memory, for tests of handlers without a server: the same framing
// code as on a connection, with the bytes kept and parsed back.
//
//   auto req = Request::New("GET", "/x").value();
//   ResponseRecorder rec(req);
//   handler(req, rec.writer());
//   rec.Finish();
//   EXPECT_EQ(rec.status(), 200);
//
// Thread-safety: a plain value.
#include <memory>
#include <string>

#include "lib/http/header.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace zorvex::httpserver {

class ResponseRecorder {
 public:
  // Answers req (its method and protocol version decide the framing).
  explicit ResponseRecorder(const Request& req);
  ~ResponseRecorder();

  ResponseWriter& writer() { return *w_; }
  // Ends the response as the server does when the handler returns, and parses what was sent.
  void Finish();

  // After Finish: the final status (interim 1xx responses are skipped), its header, and the body
  // with the chunked coding removed.
  int status() const { return status_; }
  const http::Header& header() const { return header_; }
  const std::string& body() const { return body_; }
  // Every byte sent, interim responses included.
  const std::string& raw() const;

 private:
  class Memory;
  std::unique_ptr<Memory> t_;
  std::unique_ptr<ResponseWriter> w_;
  int status_ = 0;
  http::Header header_;
  std::string body_;
};

}  // namespace zorvex::httpserver

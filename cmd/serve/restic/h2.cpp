// HTTP/2 with prior knowledge over a pair of file descriptors (the --stdio mode).
//
// The nghttp2 session is driven from this one thread: frames are read from in_fd and fed to the
// session; whenever a request stream is complete its handler runs here, its reply is recorded in
// memory and submitted, and the session's output is written to out_fd. restic asks for one thing
// at a time per stream and its objects are bounded in size, which makes the recorded replies
// acceptable.
#include <nghttp2/nghttp2.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "cmd/serve/restic/restic.h"
#include "fs/log.h"
#include "lib/httpserver/recorder.h"
#include "lib/io/io.h"

namespace zorvex::cmd::serve::restic {
namespace {

constexpr size_t kMaxHeaderList = 1 << 20;

struct Stream {
  std::string method, path, scheme, authority;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t header_bytes = 0;
  bool too_large = false;
  // The reply.
  std::string out;
  size_t sent = 0;
  std::vector<std::string> names;  // header storage for the nghttp2_nv array
};

struct Conn {
  nghttp2_session* session = nullptr;
  int out_fd = -1;
  const httpserver::Handler* handler = nullptr;
  int64_t max_body = 0;
  int64_t buffered = 0;  // request body bytes held for all open streams
  std::map<int32_t, std::unique_ptr<Stream>> streams;
  std::deque<int32_t> ready;
  Error write_err;
};

Error WriteAll(int fd, const uint8_t* data, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return errors::Errno(errno);
    }
    data += w;
    n -= static_cast<size_t>(w);
  }
  return Error();
}

Error Flush(Conn& c) {
  while (nghttp2_session_want_write(c.session)) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(c.session, &data);
    if (n < 0) return Errorf("http2: %s", nghttp2_strerror(static_cast<int>(n)));
    if (n == 0) break;
    ZX_RETURN_IF_ERROR(WriteAll(c.out_fd, data, static_cast<size_t>(n)));
  }
  return Error();
}

int OnBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    c->streams[frame->hd.stream_id] = std::make_unique<Stream>();
  }
  return 0;
}

int OnHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name, size_t namelen, const uint8_t* value,
             size_t valuelen, uint8_t, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto it = c->streams.find(frame->hd.stream_id);
  if (it == c->streams.end()) return 0;
  Stream& s = *it->second;
  // The header of a request is bounded as on the HTTP/1.1 server; past it the stream is reset.
  s.header_bytes += namelen + valuelen + 32;
  if (s.header_bytes > kMaxHeaderList) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
  std::string n(reinterpret_cast<const char*>(name), namelen);
  std::string v(reinterpret_cast<const char*>(value), valuelen);
  if (n == ":method") {
    s.method = v;
  } else if (n == ":path") {
    s.path = v;
  } else if (n == ":scheme") {
    s.scheme = v;
  } else if (n == ":authority") {
    s.authority = v;
  } else if (!n.starts_with(":")) {
    s.headers.emplace_back(std::move(n), std::move(v));
  }
  return 0;
}

int OnData(nghttp2_session*, uint8_t, int32_t stream_id, const uint8_t* data, size_t len, void* user) {
  auto* c = static_cast<Conn*>(user);
  auto it = c->streams.find(stream_id);
  if (it == c->streams.end()) return 0;
  Stream& s = *it->second;
  if (s.too_large) return 0;
  // The bodies of every open stream together stay within the bound.
  if (c->buffered + static_cast<int64_t>(len) > c->max_body) {
    s.too_large = true;
    c->buffered -= static_cast<int64_t>(s.body.size());
    std::string().swap(s.body);
    return 0;
  }
  s.body.append(reinterpret_cast<const char*>(data), len);
  c->buffered += static_cast<int64_t>(len);
  return 0;
}

int OnFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
  auto* c = static_cast<Conn*>(user);
  if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) && c->streams.count(frame->hd.stream_id)) {
    c->ready.push_back(frame->hd.stream_id);
  }
  return 0;
}

int OnStreamClose(nghttp2_session*, int32_t stream_id, uint32_t, void* user) {
  auto* c = static_cast<Conn*>(user);
  if (auto it = c->streams.find(stream_id); it != c->streams.end()) {
    c->buffered -= static_cast<int64_t>(it->second->body.size());
  }
  c->streams.erase(stream_id);
  return 0;
}

ssize_t ReadReply(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags, nghttp2_data_source* src,
                  void*) {
  auto* s = static_cast<Stream*>(src->ptr);
  const size_t n = std::min(length, s->out.size() - s->sent);
  std::copy_n(s->out.data() + s->sent, n, buf);
  s->sent += n;
  if (s->sent == s->out.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
  return static_cast<ssize_t>(n);
}

// Runs the handler for a complete stream and submits its reply.
void Answer(Conn& c, int32_t id) {
  auto it = c.streams.find(id);
  if (it == c.streams.end()) return;
  Stream& s = *it->second;
  int status = 0;
  http::Header header;
  auto req = httpserver::Request::New(s.method, s.path.empty() ? "/" : s.path);
  if (!req.ok() || s.method.empty()) {
    status = 400;
    header.Set("Content-Type", "text/plain; charset=utf-8");
    s.out = "Bad Request\n";
  } else if (s.too_large) {
    status = 413;
    header.Set("Content-Type", "text/plain; charset=utf-8");
    s.out = "Request Entity Too Large\n";
  } else {
    httpserver::Request& r = *req;
    r.set_proto(2, 0);
    for (auto& [k, v] : s.headers) r.header().Add(k, v);
    if (!s.authority.empty() && !r.header().Has("Host")) r.header().Set("Host", s.authority);
    r.set_remote_addr("stdio");
    r.set_local_addr("stdio");
    r.set_content_length(static_cast<int64_t>(s.body.size()));
    c.buffered -= static_cast<int64_t>(s.body.size());
    r.set_owned_body(std::make_unique<io::StringReader>(std::move(s.body)));
    httpserver::ResponseRecorder rec(r);
    std::string failure;
    try {
      (*c.handler)(r, rec.writer());
    } catch (const std::exception& e) {
      failure = e.what();
    } catch (...) {
      failure = "unknown exception";
    }
    if (!failure.empty()) {
      // The request ends with 500, the connection and its other streams go on.
      fs::Errorf(nullptr, "http2: handler for %s %s threw: %s", s.method, s.path, failure);
      status = 500;
      header = http::Header();
      header.Set("Content-Type", "text/plain; charset=utf-8");
      s.out = "Internal Server Error\n";
    } else {
      rec.Finish();
      status = rec.status();
      header = rec.header();
      s.out = rec.body();
    }
  }
  // HTTP/2 forbids the connection-specific fields.
  for (const char* k : {"Connection", "Keep-Alive", "Transfer-Encoding", "Upgrade", "Proxy-Connection"}) header.Del(k);
  if (s.method != "HEAD") header.Set("Content-Length", std::to_string(s.out.size()));
  if (s.method == "HEAD") s.out.clear();

  s.names.clear();
  s.names.push_back(std::to_string(status));
  std::vector<std::pair<std::string, std::string>> fields;
  for (const auto& [k, vs] : header) {
    std::string lower;
    for (char ch : k) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    for (const auto& v : vs) fields.emplace_back(lower, v);
  }
  std::vector<nghttp2_nv> nva;
  auto nv = [](const std::string& n, const std::string& v) {
    return nghttp2_nv{reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                      reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                      NGHTTP2_NV_FLAG_NONE};
  };
  static const std::string kStatus = ":status";
  nva.push_back(nv(kStatus, s.names[0]));
  // nghttp2 copies the names and values when the reply is submitted.
  for (const auto& [k, v] : fields) nva.push_back(nv(k, v));
  nghttp2_data_provider prov{};
  prov.source.ptr = &s;
  prov.read_callback = ReadReply;
  nghttp2_submit_response(c.session, id, nva.data(), nva.size(), s.out.empty() ? nullptr : &prov);
}

}  // namespace

Error ServeHTTP2(int in_fd, int out_fd, const httpserver::Handler& handler, int64_t max_body) {
  Conn c;
  c.out_fd = out_fd;
  c.handler = &handler;
  c.max_body = max_body;
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, OnBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, OnHeader);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, OnData);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, OnFrameRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, OnStreamClose);
  int rv = nghttp2_session_server_new(&c.session, cbs, &c);
  nghttp2_session_callbacks_del(cbs);
  if (rv != 0) return Errorf("http2: %s", nghttp2_strerror(rv));
  struct Free {
    nghttp2_session* s;
    ~Free() { nghttp2_session_del(s); }
  } free_session{c.session};

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, 100},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, 16 << 20},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderList},
  };
  nghttp2_submit_settings(c.session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  // A larger connection window too, so that uploads are not held to 64 KiB in flight.
  nghttp2_session_set_local_window_size(c.session, NGHTTP2_FLAG_NONE, 0, 64 << 20);
  ZX_RETURN_IF_ERROR(Flush(c));

  std::vector<uint8_t> buf(1 << 16);
  while (nghttp2_session_want_read(c.session) || nghttp2_session_want_write(c.session)) {
    ssize_t n = ::read(in_fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Errno(errno);
    }
    if (n == 0) return Error();  // the peer closed the connection
    ssize_t used = nghttp2_session_mem_recv(c.session, buf.data(), static_cast<size_t>(n));
    if (used < 0) {
      Flush(c).Ignore();
      return Errorf("http2: %s", nghttp2_strerror(static_cast<int>(used)));
    }
    while (!c.ready.empty()) {
      const int32_t id = c.ready.front();
      c.ready.pop_front();
      Answer(c, id);
      ZX_RETURN_IF_ERROR(Flush(c));
    }
    ZX_RETURN_IF_ERROR(Flush(c));
  }
  return Error();
}

}  // namespace zorvex::cmd::serve::restic

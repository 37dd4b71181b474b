// Uploads (a multipart/form-data body streamed through a pipe) and the changes feed.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <set>

#include "backend/amazonclouddrive/api/api.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/random/random.h"
#include "lib/strings/strings.h"

namespace zorvex::backend::amazonclouddrive::api {

using jsonw::Json;
using jsonw::OrderedJson;

namespace internal {

// Encodes 30 random bytes as 60 hex digits. That fits the 70-character limit for a MIME boundary,
// and the digits need no quoting in the Content-Type header. A failed or short random read is
// returned as the error rather than yielding a weaker boundary.
Result<std::string> NewBoundary() {
  std::string raw(30, '\0');
  auto r = io::ReadFull(random::SecureReader(), io::AsWritableBytes(raw));
  if (r.err) return r.err;
  return strings::EncodeHex(raw);
}

// Makes a name fit inside a quoted header parameter by putting a backslash before each quote and
// backslash: a"b\c becomes a\"b\\c.
std::string EscapeQuotes(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    if (ch == '\\' || ch == '"') out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace internal

namespace {

// The probed byte, then the rest of the content.
class PrefixedReader : public io::Reader {
 public:
  // Holds rest by reference, so the underlying reader has to outlive this object and any task that
  // reads through it.
  PrefixedReader(std::string prefix, io::Reader& rest) : prefix_(std::move(prefix)), rest_(rest) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // While the prefix lasts, a call returns prefix bytes alone and does not top up from rest_, so
    // a one-byte prefix gives a first read of one byte. With an empty prefix the first call
    // already goes to rest_.
    if (pos_ < prefix_.size()) {
      size_t n = std::min(p.size(), prefix_.size() - pos_);
      std::memcpy(p.data(), prefix_.data() + pos_, n);
      pos_ += n;
      return {n, Error()};
    }
    return rest_.Read(p);
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  io::Reader& rest_;
};

// A request body that reads the pipe; the pipe itself stays with the upload, which closes it once
// the exchange is over.
class PipeBody : public io::Reader {
 public:
  // Shares ownership of the read end, so destroying the request body does not destroy the pipe
  // while the upload still has to close it.
  explicit PipeBody(std::shared_ptr<io::PipeReader> p) : p_(std::move(p)) {}
  io::IoResult Read(std::span<std::byte> p) override { return p_->Read(p); }

 private:
  std::shared_ptr<io::PipeReader> p_;
};

// Writes the form: the metadata part (when there is metadata), the content part, the closing
// boundary. The first failure is returned; the pipe is closed by the caller.
Error writeForm(io::Writer& w, const std::string& boundary, const std::string& metadata, const std::string& name,
                io::Reader& content) {
  std::string head;
  // Empty metadata means no metadata part at all; File::Overwrite relies on this.
  if (!metadata.empty()) {
    head += "--" + boundary + "\r\n";
    head += "Content-Disposition: form-data; name=\"metadata\"\r\n\r\n";
    head += metadata;
    head += "\r\n";
  }
  head += "--" + boundary + "\r\n";
  head += "Content-Disposition: form-data; name=\"content\"; filename=\"" + internal::EscapeQuotes(name) + "\"\r\n";
  head += "Content-Type: application/octet-stream\r\n\r\n";
  ZX_RETURN_IF_ERROR(io::WriteString(w, head));
  // Copy can fail on either side, reading the content or writing to the pipe. Both end the form
  // here, without its closing boundary.
  auto n = io::Copy(w, content);
  if (!n) return n.error();
  // The leading line break belongs to the delimiter, not to the content, so the content keeps its
  // exact bytes.
  return io::WriteString(w, "\r\n--" + boundary + "--\r\n");
}

}  // namespace

// Shared by Folder::Put and File::Overwrite. A task on the default executor writes the form into a
// pipe while the HTTP client reads the other end as the request body, so content need not fit in
// memory. Both sides have to succeed before a File is returned.
Fetched<File> NodesService::putOrOverwrite(const Context& ctx, io::Reader& content, const std::string& method,
                                           const std::string& path, const std::string& name,
                                           const std::string& metadata) {
  Fetched<File> out;
  auto boundary = internal::NewBoundary();
  if (!boundary) {
    out.err = boundary.error();
    return out;
  }
  const std::string content_type = "multipart/form-data; boundary=" + *boundary;

  // Probe one byte so that an empty content is known before anything is sent.
  std::string probe(1, '\0');
  bool empty = false;
  for (;;) {
    auto r = content.Read(io::AsWritableBytes(probe));
    // The count is checked before the error because a reader may hand over its last byte together
    // with EOF. A read of zero bytes without an error is simply tried again.
    if (r.n == 1) break;
    if (r.err == io::ErrEOF()) {
      empty = true;
      // Without this the placeholder zero byte would be sent as content of an empty upload.
      probe.clear();
      break;
    }
    if (r.err) {
      out.err = r.err;
      return out;
    }
  }
  auto rest = std::make_shared<PrefixedReader>(std::move(probe), content);

  auto [pr, pw] = io::Pipe();
  std::shared_ptr<io::PipeReader> reader(std::move(pr));
  std::shared_ptr<io::PipeWriter> writer(std::move(pw));
  // Room for one value lets the task leave its result and finish even when nobody is waiting on
  // the channel yet.
  auto done = std::make_shared<Channel<Error>>(1);
  // Everything is captured by value or shared pointer, so the task does not refer to this stack
  // frame. The exception is the caller's content, reached by reference through rest, which is why
  // Join must wait for the task.
  Error submitted = Executor::Default().Submit([writer, done, rest, b = *boundary, metadata, name] {
    Error err = writeForm(*writer, b, metadata, name, *rest);
    // Closing the write end is what lets the reader reach end of stream, both for ReadAll below
    // and for the HTTP client.
    writer->Close().Ignore();
    done->TrySend(err);
  });
  // Returns before Join exists: no task was started, so nothing would ever arrive on done and
  // waiting for it would hang.
  if (submitted) {
    out.err = submitted;
    return out;
  }
  // Whatever happens below, the pipe is closed and the writer task has ended before this returns:
  // it reads the caller's content, which must not be touched once the upload is over.
  struct Join {
    std::shared_ptr<io::PipeReader> r;
    std::shared_ptr<Channel<Error>> d;
    Error result;
    bool joined = false;
    // Closes the read end first, so that a writer blocked on the pipe fails and can finish, then
    // receives its result. The order matters: receiving first could wait forever if nobody reads
    // the pipe any more. It cannot interrupt a content read in progress, so a slow reader delays
    // the return.
    Error Wait() {
      // The task sends one result, so a second receive would block. The flag lets the destructor
      // run after an explicit Wait.
      if (!joined) {
        r->CloseWithError(io::ErrClosedPipe()).Ignore();
        auto e = d->Recv();
        result = e ? *e : Error();
        joined = true;
      }
      return result;
    }
    ~Join() { Wait().Ignore(); }
  } join{reader, done};

  Body body;
  // Stays -1 for content that is not empty, since the form's total size is not known before the
  // pipe has been drained.
  int64_t length = -1;
  if (empty) {
    // With no content the form is just its headers and boundaries, small enough to hold in memory,
    // and reading it whole gives an exact length to send.
    auto all = io::ReadAll(*reader);
    if (!all) {
      out.err = all.error();
      return out;
    }
    length = static_cast<int64_t>(all->size());
    body = Body::Stream(std::make_unique<io::StringReader>(std::move(*all)));
  } else {
    body = Body::Stream(std::make_unique<PipeBody>(reader));
  }
  auto req = client_->NewContentRequest(method, path, std::move(body));
  if (!req) {
    out.err = req.error();
    return out;
  }
  req->content_length = length;
  req->header.Set("Content-Type", content_type);

  File f(std::make_shared<Node>());
  // Methods of the returned file, such as Overwrite, reach the API through this pointer, so the
  // service has to outlive the file.
  f.node->service = this;
  Outcome o = client_->Do(ctx, std::move(*req), Target::Record([&](const Json& j) { return DecodeNode(j, *f.node); }));
  // Handed over before the error check so that the caller can inspect the response of a failed
  // request too.
  out.resp = std::move(o.resp);
  if (o.err) {
    out.err = std::move(o.err);
    return out;
  }
  // A good response is not enough: if reading the content failed or the form was not fully
  // consumed, the writer's error is returned and no file is set. A request error is reported ahead
  // of this one, as the writer often fails merely because the request did.
  if (Error err = join.Wait()) {
    out.err = err;
    return out;
  }
  out.value = std::move(f);
  return out;
}

// Creates a new file under this folder. For a.txt in folder F the metadata part is
// {"name":"a.txt","kind":"FILE","parents":["F"]}, and the same name is repeated as the content
// part's filename.
Fetched<File> Folder::Put(const Context& ctx, io::Reader& content, const std::string& name) {
  OrderedJson meta;
  meta["name"] = name;
  meta["kind"] = "FILE";
  meta["parents"] = OrderedJson::array({node->Id.value_or("")});
  Fetched<File> out;
  auto text = jsonw::Marshal(meta);
  if (!text) {
    out.err = text.error();
    return out;
  }
  return node->service->putOrOverwrite(ctx, content, "POST", "nodes?suppress=deduplication", name, *text);
}

Fetched<File> Folder::Upload(const Context& ctx, const std::string& path, const std::string& name) {
  Fetched<File> out;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is read straight after the failed open, before another call can change it.
    out.err = errors::NewPathError("open", path, errors::Errno(errno));
    return out;
  }
  class FdReader : public io::Reader {
   public:
    explicit FdReader(int fd) : fd_(fd) {}
    io::IoResult Read(std::span<std::byte> p) override {
      for (;;) {
        ssize_t n = ::read(fd_, p.data(), p.size());
        if (n > 0) return {static_cast<size_t>(n), Error()};
        if (n == 0) return {0, io::ErrEOF()};
        // A read interrupted by a signal is repeated; other failures end the upload with their
        // errno.
        if (errno != EINTR) return {0, errors::Errno(errno)};
      }
    }

   private:
    int fd_;
  } r(fd);
  // The descriptor can be closed right after this call because putOrOverwrite does not return
  // until the task reading from r has ended.
  out = Put(ctx, r, name);
  ::close(fd);
  return out;
}

// Replaces the content of an existing node: id abc gives a PUT to nodes/abc/content. The metadata
// is empty, so the form has the content part alone and the node's name serves just as its
// filename.
Fetched<File> File::Overwrite(const Context& ctx, io::Reader& content) {
  return node->service->putOrOverwrite(ctx, content, "PUT", gofmt::Sprintf("nodes/%s/content", node->Id.value_or("")),
                                       node->Name.value_or(""), "");
}

// ---- changes ----

OrderedJson ChangesOptionsJSON(const ChangesOptions* o) {
  // Null options give a JSON null, while options left at their defaults give an empty object. Zero
  // and empty fields are omitted, so they cannot be sent explicitly.
  if (o == nullptr) return nullptr;
  OrderedJson j = OrderedJson::object();
  if (!o->Checkpoint.empty()) j["checkpoint"] = o->Checkpoint;
  if (o->ChunkSize != 0) j["chunkSize"] = o->ChunkSize;
  if (o->MaxNodes != 0) j["maxNodes"] = o->MaxNodes;
  // Sent as the string "true", not as a JSON boolean.
  if (o->IncludePurged) j["includePurged"] = "true";
  return j;
}

namespace {

// Decodes one change set straight from its text, without building a document: the feed can hold
// many thousands of nodes. Keys not known are skipped with everything below them.
class ChangeSetReader {
 public:
  using J = nlohmann::json;
  explicit ChangeSetReader(ChangeSet& cs) : cs_(cs) {}
  Error err;

  bool null() { return scalar(Kind::kNull, {}); }
  bool boolean(bool v) { return scalar(Kind::kBool, {}, v); }
  // Sorts integers by sign, so kInt means negative from here on: -5 arrives in scalar as kInt with
  // i, 5 as kUnsigned with u.
  bool number_integer(J::number_integer_t v) { return v < 0 ? scalar(Kind::kInt, {}, false, v) : number_unsigned(static_cast<uint64_t>(v)); }
  bool number_unsigned(J::number_unsigned_t v) { return scalar(Kind::kUnsigned, {}, false, 0, v); }
  // The value is dropped because no known field accepts a fraction. Integers too large for 64 bits
  // also arrive here, since the parser turns them into floats.
  bool number_float(J::number_float_t, const J::string_t&) { return scalar(Kind::kFloat, {}); }
  bool string(J::string_t& v) { return scalar(Kind::kString, std::move(v)); }
  bool binary(J::binary_t&) { return scalar(Kind::kFloat, {}); }
  // Remembers the latest key; the value that follows is matched against it. Inside arrays it still
  // holds an older key, so array elements are handled by context instead.
  bool key(J::string_t& k) {
    key_ = std::move(k);
    return true;
  }
  bool start_object(std::size_t) { return open(true); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open(false); }
  bool end_array() { return close(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string what = ex.what();
    if (auto at = what.find("] "); what.starts_with("[json.exception.") && at != std::string::npos) what = what.substr(at + 2);
    err = errors::New("JSON " + what);
    return false;
  }

 private:
  enum class Ctx { kTop, kSet, kNodes, kNode, kParents, kProps, kSkip };
  enum class Kind { kNull, kBool, kInt, kUnsigned, kFloat, kString };
  static const char* name(Kind k) {
    switch (k) {
      case Kind::kNull: return "null";
      case Kind::kBool: return "bool";
      case Kind::kInt:
      case Kind::kUnsigned:
      case Kind::kFloat: return "number";
      case Kind::kString: return "string";
    }
    return "value";
  }
  // Records the error and returns false, which makes the parser stop at once.
  bool wrong(std::string_view got) {
    err = Errorf("json: cannot unmarshal %s into field %q", got, key_);
    return false;
  }
  Ctx top() const { return stack_.empty() ? Ctx::kTop : stack_.back(); }
  // Whether the key of the current object names a field of the record being filled.
  bool known() const {
    static const std::set<std::string, std::less<>> set_keys{"checkpoint", "nodes", "reset", "statusCode", "end"};
    static const std::set<std::string, std::less<>> node_keys{"id", "name", "kind", "modifiedDate", "parents", "status", "contentProperties", "tempLink"};
    static const std::set<std::string, std::less<>> prop_keys{"size", "md5", "contentType"};
    switch (top()) {
      case Ctx::kSet: return set_keys.contains(key_);
      case Ctx::kNode: return node_keys.contains(key_);
      case Ctx::kProps: return prop_keys.contains(key_);
      default: return true;
    }
  }
  // Every object or array that is accepted pushes exactly one context and close pops one, so the
  // stack mirrors the nesting. Skipped containers push kSkip too; otherwise their closing bracket
  // would pop the context of their parent.
  bool open(bool object) {
    const Ctx at = top();
    if (at == Ctx::kSkip || ((at == Ctx::kSet || at == Ctx::kNode || at == Ctx::kProps) && !known())) {
      stack_.push_back(Ctx::kSkip);
      return true;
    }
    if (object) {
      if (at == Ctx::kTop) return push(Ctx::kSet);
      if (at == Ctx::kNodes) {
        // The node is appended before its fields arrive, so the code for its fields, parents and
        // properties can write to Nodes.back().
        cs_.Nodes.emplace_back();
        return push(Ctx::kNode);
      }
      if (at == Ctx::kNode && key_ == "contentProperties") {
        // Gives the properties a value before kProps is entered, which scalar relies on when it
        // dereferences them. A repeated key starts again from empty properties.
        cs_.Nodes.back().ContentProperties.emplace();
        return push(Ctx::kProps);
      }
      return wrong("object");
    }
    if (at == Ctx::kSet && key_ == "nodes") return push(Ctx::kNodes);
    if (at == Ctx::kNode && key_ == "parents") return push(Ctx::kParents);
    return wrong("array");
  }
  bool push(Ctx c) {
    stack_.push_back(c);
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // Stores one value according to the current context. Of b, i and u, just the one matching the
  // kind carries a value.
  bool scalar(Kind k, std::string text, bool b = false, int64_t i = 0, uint64_t u = 0) {
    const Ctx at = top();
    if (at == Ctx::kSkip || !known()) return true;
    // A null inside parents goes on to the switch and is refused there as a non-string. A document
    // consisting of null alone decodes without error and leaves cs_ unchanged.
    if (k == Kind::kNull && at != Ctx::kParents) return true;  // null leaves a field unset
    auto str = [&](std::optional<std::string>& out) {
      if (k != Kind::kString) return wrong(name(k));
      out = std::move(text);
      return true;
    };
    switch (at) {
      case Ctx::kTop: return wrong(name(k));
      case Ctx::kNodes:
        if (k != Kind::kNull) return wrong(name(k));
        cs_.Nodes.emplace_back();
        return true;
      case Ctx::kParents:
        if (k != Kind::kString) return wrong(name(k));
        cs_.Nodes.back().Parents.push_back(std::move(text));
        return true;
      case Ctx::kSet:
        if (key_ == "checkpoint") {
          if (k != Kind::kString) return wrong(name(k));
          cs_.Checkpoint = std::move(text);
        } else if (key_ == "reset" || key_ == "end") {
          if (k != Kind::kBool) return wrong(name(k));
          (key_ == "reset" ? cs_.Reset : cs_.End) = b;
        } else if (key_ == "statusCode") {
          if (k == Kind::kInt) {
            cs_.StatusCode = i;
          } else if (k == Kind::kUnsigned && u <= static_cast<uint64_t>(INT64_MAX)) {
            cs_.StatusCode = static_cast<int64_t>(u);
          } else {
            return wrong(name(k));
          }
        } else {
          return wrong(name(k));  // "nodes" given a scalar
        }
        return true;
      case Ctx::kNode: {
        Node& n = cs_.Nodes.back();
        if (key_ == "id") return str(n.Id);
        if (key_ == "name") return str(n.Name);
        if (key_ == "kind") return str(n.Kind);
        if (key_ == "modifiedDate") return str(n.ModifiedDate);
        if (key_ == "status") return str(n.Status);
        if (key_ == "tempLink") {
          if (k != Kind::kString) return wrong(name(k));
          n.TempURL = std::move(text);
          return true;
        }
        return wrong(name(k));  // "parents" or "contentProperties" given a scalar
      }
      case Ctx::kProps: {
        auto& p = *cs_.Nodes.back().ContentProperties;
        if (key_ == "size") {
          // Negative numbers come as kInt and fractions as kFloat, so both are refused and the
          // size stays a whole unsigned number.
          if (k != Kind::kUnsigned) return wrong(name(k));
          p.Size = u;
          return true;
        }
        return str(key_ == "md5" ? p.Md5 : p.ContentType);
      }
      case Ctx::kSkip: return true;
    }
    return true;
  }

  ChangeSet& cs_;
  std::vector<Ctx> stack_;
  std::string key_;
};

}  // namespace

// Fills cs while parsing, so after an error it may hold the fields and nodes read up to that
// point. Empty text and text after the first value are errors.
Error DecodeChangeSet(std::string_view text, ChangeSet& cs) {
  ChangeSetReader r(cs);
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(text.begin(), text.end(), &r);
  } catch (const std::exception& e) {
    return errors::New(std::string("JSON parse error: ") + e.what());
  }
  if (!ok && !r.err) return errors::New("JSON parse error");
  return r.err;
}

// Calls fn for each change set as it is read from the response. An error from fn stops the feed
// and becomes the outcome's error. The returned response has its body already closed.
Outcome ChangesService::GetChangesFunc(const Context& ctx, const ChangesOptions* opts, const ChangeSetFn& fn) {
  auto req = client_->NewMetadataRequest("POST", "changes", Body::JSON(ChangesOptionsJSON(opts)));
  if (!req) return {nullptr, req.error()};
  Outcome o = client_->Do(ctx, std::move(*req));
  if (o.err) return o;
  // Closes the body on every way out, including an early stop by fn.
  struct Closer {
    httpclient::Response& r;
    ~Closer() { r.body->Close().Ignore(); }
  } closer{*o.resp};
  internal::ValueStream values(*o.resp->body);
  for (;;) {
    auto next = values.Next();
    // A result without a value is the normal end of the stream, as opposed to a failed read, and
    // fn is not called for it.
    if (next && !*next) return o;
    ChangeSet cs;
    // A set that fails to decode is still passed to fn, perhaps partly filled, together with the
    // error. If fn returns no error, the loop goes on with the next set, as the stream itself is
    // intact.
    Error decode_err = next ? DecodeChangeSet(**next, cs) : next.error();
    const bool stream_broken = !next;
    if (Error err = fn(std::move(cs), decode_err)) return {o.resp, err};
    // A stream that failed cannot be read further; a callback that ignored it ends the feed here.
    if (stream_broken) return {o.resp, decode_err};
  }
}

// Collects the whole feed in memory and stops at the first error. The sets gathered before it stay
// in the value, so check the error before treating the list as complete.
Fetched<std::vector<ChangeSet>> ChangesService::GetChanges(const Context& ctx, const ChangesOptions* opts) {
  Fetched<std::vector<ChangeSet>> out;
  Outcome o = GetChangesFunc(ctx, opts, [&](ChangeSet cs, Error err) -> Error {
    if (err) return err;
    out.value.push_back(std::move(cs));
    return {};
  });
  out.resp = std::move(o.resp);
  out.err = std::move(o.err);
  return out;
}

// Closes ch on return, on success and on failure alike, so a receiver looping over it ends. The
// caller must therefore not send on it afterwards.
Outcome ChangesService::GetChangesChan(const Context& ctx, const ChangesOptions* opts, Channel<ChangeSet>& ch) {
  struct Closer {
    Channel<ChangeSet>& c;
    ~Closer() { c.Close(); }
  } closer{ch};
  return GetChangesFunc(ctx, opts, [&](ChangeSet cs, Error err) -> Error {
    if (err) return err;
    // Send fails when the context ends or the channel is closed; the context's own error is
    // preferred so that a cancellation is reported as such.
    if (!ch.Send(std::move(cs), ctx)) return ctx.Err() ? ctx.Err() : errors::New("changes channel closed");
    return {};
  });
}

}  // namespace zorvex::backend::amazonclouddrive::api

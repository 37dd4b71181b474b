#include "fs/rest/multipart.h"

#include <atomic>


#include "lib/concurrency/taskgroup.h"
#include "lib/executor/executor.h"
#include "lib/random/random.h"
#include "lib/strings/strings.h"

namespace zorvex::rest {
namespace {

// Names go inside a quoted header parameter; these three would end it or the header line.
std::string EscapeName(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

// Writes the parts of one form to w, which it does not own.
class FormWriter {
 public:
  FormWriter(io::Writer& w, std::string boundary) : w_(w), boundary_(std::move(boundary)) {}

  Error WriteField(std::string_view name, std::string_view value) {
    ZX_RETURN_IF_ERROR(Header("Content-Disposition: form-data; name=\"" + EscapeName(name) + "\"\r\n"));
    return io::WriteString(w_, value);
  }
  Error CreateFormFile(std::string_view field, std::string_view file) {
    return Header("Content-Disposition: form-data; name=\"" + EscapeName(field) + "\"; filename=\"" +
                  EscapeName(file) + "\"\r\nContent-Type: application/octet-stream\r\n");
  }
  Error Close() { return io::WriteString(w_, "\r\n--" + boundary_ + "--\r\n"); }

 private:
  Error Header(const std::string& lines) {
    std::string text = first_ ? "--" : "\r\n--";
    first_ = false;
    text += boundary_ + "\r\n" + lines + "\r\n";
    return io::WriteString(w_, text);
  }

  io::Writer& w_;
  std::string boundary_;
  bool first_ = true;
};

Result<std::string> RandomBoundary() {
  std::string raw(30, '\0');
  io::IoResult r = io::ReadFull(random::SecureReader(), io::AsWritableBytes(raw));
  if (r.err) return errors::Wrap(r.err, "multipart boundary");
  return strings::EncodeHex(raw);
}

// The form as the caller reads it. Closing it (or dropping it) stops the writer task and waits for
// it to end, so that once the request that sent the form has returned, nothing reads the file
// source any more: callers may pass a stream they only borrow.
class FormBody final : public io::ReadCloser {
 public:
  FormBody(std::unique_ptr<io::PipeReader> r, std::shared_ptr<WaitGroup> writing)
      : r_(std::move(r)), writing_(std::move(writing)) {}
  ~FormBody() override { Close().Ignore(); }
  io::IoResult Read(std::span<std::byte> p) override { return r_->Read(p); }
  Error Close() override {
    if (closed_.exchange(true)) return {};
    Error err = r_->Close();
    writing_->Wait();
    return err;
  }

 private:
  std::unique_ptr<io::PipeReader> r_;
  std::shared_ptr<WaitGroup> writing_;
  std::atomic<bool> closed_{false};
};

}  // namespace

Result<MultipartForm> MultipartUpload(std::shared_ptr<io::Reader> in, const Values& params,
                                      std::string_view content_name, std::string_view file_name) {
  ZX_ASSIGN_OR_RETURN(std::string boundary, RandomBoundary());

  // The same form without the file data, to learn its size.
  io::StringWriter sized;
  {
    FormWriter fw(sized, boundary);
    for (const auto& [name, vals] : params) {
      for (const std::string& v : vals) ZX_RETURN_IF_ERROR(fw.WriteField(name, v));
    }
    if (in) ZX_RETURN_IF_ERROR(fw.CreateFormFile(content_name, file_name));
    ZX_RETURN_IF_ERROR(fw.Close());
  }

  auto [reader, writer] = io::Pipe();
  auto writing = std::make_shared<WaitGroup>();
  writing->Add();
  // Urgent: the reader of the body waits for this writer, so it must not queue behind the reader.
  Error started = Executor::Default().Submit([w = std::shared_ptr<io::PipeWriter>(std::move(writer)), in, params,
                                              boundary, content_name = std::string(content_name),
                                              file_name = std::string(file_name), writing] {
    struct Done {
      WaitGroup& wg;
      ~Done() { wg.Done(); }
    } done{*writing};
    FormWriter fw(*w, boundary);
    for (const auto& [name, vals] : params) {
      for (const std::string& v : vals) {
        if (Error e = fw.WriteField(name, v)) {
          w->CloseWithError(errors::Wrap(e, "create metadata part")).Ignore();
          return;
        }
      }
    }
    if (in) {
      if (Error e = fw.CreateFormFile(content_name, file_name)) {
        w->CloseWithError(errors::Wrap(e, "failed to create form file")).Ignore();
        return;
      }
      if (Result<int64_t> n = io::Copy(*w, *in); !n.ok()) {
        w->CloseWithError(errors::Wrap(n.error(), "failed to copy data")).Ignore();
        return;
      }
    }
    if (Error e = fw.Close()) {
      w->CloseWithError(errors::Wrap(e, "failed to close form")).Ignore();
      return;
    }
    w->Close().Ignore();
  }, /*urgent=*/true);
  if (started) return started;

  MultipartForm form;
  form.body = std::make_shared<FormBody>(std::move(reader), std::move(writing));
  form.content_type = "multipart/form-data; boundary=" + boundary;
  form.overhead = static_cast<int64_t>(sized.str().size());
  return form;
}

}  // namespace zorvex::rest

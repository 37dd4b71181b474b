/*
 * Keeps the directory-listing page inside the program and turns it into a parsed template.
 * GetTemplate opens the asset by name, which picks a directory or a gzip-backed file object, reads
 * it to the end through the decompressor and parses the text. Execute then renders a page with an
 * escaper that is applied to printed values.
 */
#include "cmd/serve/httplib/serve/data.h"


#include "fs/fspath/fspath.h"
#include "lib/gofmt/gofmt.h"
#include "lib/readers/gzip.h"
#include "lib/strings/strings.h"

namespace zorvex::httplib::serve {

Result<TemplatePtr> Template::Parse(std::string_view name, std::string_view text) {
  ZX_ASSIGN_OR_RETURN(command::Template t, command::Template::Parse(name, text));
  // The constructor is private, so std::make_shared cannot reach it and the object is created with
  // new.
  return TemplatePtr(new Template(std::string(name), std::move(t)));
}

Result<std::string> Template::Execute(const command::TemplateValue& data) const {
  // Created once, on first use, and never deleted, so it stays valid for pages rendered while the
  // program is shutting down.
  static const command::TemplateEscaper* escape =
      new command::TemplateEscaper([](std::string_view s) { return strings::HTMLEscape(s); });
  return t_.Execute(data, {}, *escape);
}

Error ErrNotExist() {
  static const Error* e = new Error(errors::New("file does not exist"));
  return *e;
}

namespace {

// index.html of this folder, compressed with `gzip -9 -n`. A test checks that the two agree:
// after editing index.html, regenerate these bytes with `gzip -9 -n -c index.html | xxd -i`.
constexpr unsigned char kIndexGz[] = {
  0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x03, 0x55, 0x8e,
  0xb1, 0x0e, 0xc2, 0x30, 0x0c, 0x44, 0xf7, 0x7e, 0x85, 0xc9, 0x4e, 0x23,
  0x36, 0x86, 0xa4, 0x0b, 0x74, 0xab, 0x04, 0x42, 0x65, 0x60, 0x74, 0xa9,
  0x4b, 0x2b, 0xa5, 0x41, 0x4a, 0xcd, 0x80, 0xa2, 0xfc, 0x3b, 0xb1, 0xda,
  0x85, 0xc9, 0xf6, 0xf3, 0xdd, 0xd9, 0x66, 0x77, 0xbe, 0x9c, 0xda, 0xc7,
  0xb5, 0x86, 0x91, 0x67, 0x57, 0x15, 0x46, 0x0a, 0x38, 0xf4, 0x2f, 0xab,
  0xc8, 0x2b, 0x01, 0x84, 0x7d, 0x2e, 0x33, 0x31, 0xc2, 0x73, 0xc4, 0xb0,
  0x10, 0x5b, 0xf5, 0xe1, 0x61, 0x7f, 0x94, 0x2d, 0x4f, 0xec, 0xa8, 0x8a,
  0xb1, 0x6c, 0xa5, 0x49, 0xc9, 0xe8, 0x95, 0x14, 0x46, 0x6f, 0xc6, 0xee,
  0xdd, 0x7f, 0x25, 0xe6, 0xf0, 0xa7, 0xca, 0x63, 0x11, 0x63, 0xc8, 0x77,
  0x08, 0xca, 0xda, 0x73, 0x98, 0x68, 0xc9, 0x1c, 0x61, 0x0c, 0x34, 0x58,
  0x95, 0xa5, 0xf7, 0x5b, 0x93, 0x92, 0x12, 0x53, 0x43, 0x38, 0x88, 0x07,
  0x2b, 0xd3, 0x05, 0xd0, 0x62, 0x24, 0xdf, 0x0b, 0xd9, 0xb2, 0xf5, 0xfa,
  0xfb, 0x0f, 0x29, 0x5b, 0xde, 0x83, 0xcc, 0x00, 0x00, 0x00
};

// The cleaned absolute form of an asset name: "/" followed by its elements, "." and ".."
// resolved, repeated slashes removed.
std::string CleanAbs(std::string_view name) {
  return "/" + fspath::Confine(name);
}

class AssetDir final : public AssetFile {
 public:
  io::IoResult Read(std::span<std::byte>) override { return {0, io::ErrEOF()}; }
  Result<int64_t> Seek(int64_t, int) override { return int64_t{0}; }
  Error Close() override { return Error(); }
  bool IsDir() const override { return true; }
  std::vector<std::string> Readdir() const override { return {"index.html"}; }
  int64_t Size() const override { return 0; }
};

// The decoded bytes of a gzip member.
class AssetGzFile final : public AssetFile {
 public:
  explicit AssetGzFile(std::span<const unsigned char> gz) : gz_(gz) {}

  io::IoResult Read(std::span<std::byte> p) override {
    if (closed_) return {0, errors::New("read of closed asset file")};
    // An empty buffer gives zero bytes and no error, even at the end, so it is not mistaken for
    // the end of the content.
    if (p.empty()) return {};
    return gz_.Read(p);
  }

  Result<int64_t> Seek(int64_t offset, int whence) override {
    // Turns each form of seek into an absolute position: with 100 bytes of content, an offset of
    // -4 from the end gives 96. The error below reports this computed position, not the offset
    // passed in.
    int64_t target = offset;
    if (whence == io::kSeekCurrent) target += pos();
    if (whence == io::kSeekEnd) target += gz_.Size();
    if (target < 0) return Errorf("seek %d: invalid argument", target);
    return gz_.Seek(target, io::kSeekStart);  // beyond the end: reads give EOF
  }

  Error Close() override {
    // A second Close is an error, not a silent success.
    if (closed_) return errors::New("close of closed asset file");
    closed_ = true;
    return Error();
  }

  bool IsDir() const override { return false; }
  std::vector<std::string> Readdir() const override { return {}; }
  int64_t Size() const override { return gz_.Size(); }

 private:
  // Seeking by zero from the current place moves nothing and gives the position.
  int64_t pos() { return *gz_.Seek(0, io::kSeekCurrent); }

  readers::GzipBytes gz_;
  bool closed_ = false;
};

}  // namespace

Result<std::unique_ptr<AssetFile>> AssetFS::Open(std::string_view name) const {
  std::string clean = CleanAbs(name);
  // Each call makes a new object, so every opened file has its own read position and its own
  // closed state.
  if (clean == "/") return std::unique_ptr<AssetFile>(new AssetDir());
  if (clean == "/index.html") {
    std::span<const unsigned char> gz(kIndexGz);
    return std::unique_ptr<AssetFile>(new AssetGzFile(gz));
  }
  // The error names the cleaned path, so opening "x/../y" reports "/y".
  return errors::NewPathError("open", clean, ErrNotExist());
}

const AssetFS& Assets() {
  static const AssetFS* a = new AssetFS();
  return *a;
}

Result<TemplatePtr> GetTemplate() {
  auto f = Assets().Open("index.html");
  if (!f.ok()) return errors::Wrap(f.error(), "get template open");
  auto text = io::ReadAll(**f);
  // Closes before looking at the read result, so the file is closed on the failing path too. The
  // close error is kept back until the end, because a read or parse error takes precedence over
  // it.
  Error close_err = (*f)->Close();
  if (!text.ok()) return errors::Wrap(text.error(), "get template read");
  auto t = Template::Parse("index", *text);
  if (!t.ok()) return errors::Wrap(t.error(), "get template parse");
  if (close_err) return close_err;
  return std::move(*t);
}

}  // namespace zorvex::httplib::serve

#pragma once
// The built-in directory-listing page: a small read-only asset file system holding the page's
// template (stored gzip-compressed), and the HTML templates the servers render pages with.
//
//   auto tmpl = serve::GetTemplate();        // the template "index"
//   auto page = (*tmpl)->Execute(data);      // every printed value HTML-escaped
//
// Thread-safety: Assets() and parsed templates are immutable and may be used from any thread; an
// opened AssetFile belongs to one thread at a time.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/command/template.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::httplib::serve {

// A template for HTML pages: the template language of command::Template, with every value an
// action prints HTML-escaped (the template's own text is copied as it stands). URL values are
// expected to be escaped already (as Directory's entry URLs are); they are only HTML-escaped.
class Template {
 public:
  // Errors as command::Template::Parse: "template: NAME:LINE: message".
  static Result<std::shared_ptr<const Template>> Parse(std::string_view name, std::string_view text);

  const std::string& name() const { return name_; }
  // Renders the page with data as dot. Errors "template: NAME:LINE: message"; no partial output.
  Result<std::string> Execute(const command::TemplateValue& data) const;

 private:
  Template(std::string name, command::Template t) : name_(std::move(name)), t_(std::move(t)) {}
  std::string name_;
  command::Template t_;
};
using TemplatePtr = std::shared_ptr<const Template>;

// "file does not exist": the name is not in the asset file system.
Error ErrNotExist();

// An opened entry of the asset file system. A file reads its decompressed content and can seek
// (a backward seek restarts the decompression, a forward one skips bytes); a directory has no
// content (reads give ErrEOF at once) and lists its entries.
class AssetFile : public io::ReadSeekCloser {
 public:
  virtual bool IsDir() const = 0;
  // The names of a directory's entries, sorted; empty for a file.
  virtual std::vector<std::string> Readdir() const = 0;
  // The size of the decompressed content (0 for a directory).
  virtual int64_t Size() const = 0;
};

// The read-only asset file system with exactly two entries: the directory "/" listing
// "index.html", and the file "/index.html" (the listing template).
class AssetFS {
 public:
  // Opens a name, cleaned as an absolute path ("index.html", "/index.html" and "/./index.html" are
  // the same). Error for a name not present: "open /NAME: file does not exist" (a PathError whose
  // cause is ErrNotExist()).
  Result<std::unique_ptr<AssetFile>> Open(std::string_view name) const;
};
const AssetFS& Assets();

// Opens "index.html" of Assets, reads it whole and parses it as the template named "index".
// Errors: "get template open: ...", "get template read: ...", "get template parse: ...", or the
// close error when nothing else failed.
Result<TemplatePtr> GetTemplate();

}  // namespace zorvex::httplib::serve

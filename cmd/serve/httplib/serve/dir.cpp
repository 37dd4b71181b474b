/*
 * Builds the listing of one directory and renders it as an HTML reply. NewDirectory fixes the
 * title and template, SetQuery prepares the query string, and AddEntry turns a path into a shown
 * name and an escaped relative link. Serve then wraps the whole Directory in a template object
 * that looks fields up by name, and writes the rendered page. SetQuery has to come before the
 * AddEntry calls it should affect, because a link takes its copy of the query when it is added.
 */
#include "cmd/serve/httplib/serve/dir.h"

#include <memory>

#include "cmd/serve/httplib/serve/serve.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/log.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strings/strings.h"

namespace zorvex::httplib::serve {

namespace {

// The escaping of a URL path: what RFC 3986 allows in a path segment (and "/") stays.
std::string PathEscape(std::string_view s) { return strings::PercentEncode(s, "$&+,/:;=@"); }

using strings::QueryEscape;

// The page's data as the template sees it.
class EntryObject final : public command::TemplateObject {
 public:
  explicit EntryObject(const DirEntry& e) : e_(e) {}
  Result<command::TemplateValue> Field(std::string_view name) const override {
    if (name == "URL") return command::TemplateValue::String(e_.URL);
    if (name == "Leaf") return command::TemplateValue::String(e_.Leaf);
    // An unknown field is an error, not an empty value, so a template that misspells a name fails
    // in Execute and Serve replies with 500.
    return Errorf("can't evaluate field %s in type *serve.DirEntry", name);
  }
  std::string TypeName() const override { return "*serve.DirEntry"; }

 private:
  // Refers into Directory::Entries, so the vector must not change while a template is being
  // executed.
  const DirEntry& e_;
};

class DirectoryObject final : public command::TemplateObject {
 public:
  explicit DirectoryObject(const Directory& d) : d_(d) {}
  Result<command::TemplateValue> Field(std::string_view name) const override {
    using V = command::TemplateValue;
    if (name == "DirRemote") return V::String(d_.DirRemote);
    if (name == "Title") return V::String(d_.Title);
    if (name == "Query") return V::String(d_.Query);
    if (name == "Entries") {
      std::vector<V> items;
      items.reserve(d_.Entries.size());
      for (const auto& e : d_.Entries) items.push_back(V::Object(std::make_shared<EntryObject>(e)));
      return V::List(std::move(items));
    }
    return Errorf("can't evaluate field %s in type *serve.Directory", name);
  }
  std::string TypeName() const override { return "*serve.Directory"; }

 private:
  const Directory& d_;
};

}  // namespace

Directory NewDirectory(std::string dir_remote, TemplatePtr html_template) {
  Directory d;
  // The title has to be formatted before dir_remote is moved from.
  d.Title = gofmt::Sprintf("Directory listing of /%s", dir_remote);
  d.DirRemote = std::move(dir_remote);
  d.HTMLTemplate = std::move(html_template);
  return d;
}

Directory& Directory::SetQuery(const httpserver::Query& query) {
  Query.clear();
  for (const auto& [key, values] : query) {  // the map keeps the keys in ascending order
    for (const auto& v : values) {
      // The first parameter finds Query empty and gets "?", later ones get "&". A key without
      // values adds nothing.
      Query += Query.empty() ? '?' : '&';
      Query += QueryEscape(key);
      Query += '=';
      Query += QueryEscape(v);
    }
  }
  return *this;
}

void Directory::AddEntry(std::string_view remote, bool is_dir) {
  std::string_view trimmed = remote;
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  // With trailing slashes gone, the last element follows the last slash: "a/b/c d" gives "c d",
  // which as a directory is shown as "c d/" and linked as "c%20d/".
  size_t slash = trimmed.rfind('/');
  std::string leaf(slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1));
  if (leaf == ".") leaf.clear();
  if (is_dir) leaf += '/';
  std::string url = PathEscape(leaf);
  // A first segment holding ":" would be read as a scheme (RFC 3986, section 4.2).
  size_t colon = leaf.find(':');
  if (colon != std::string::npos && colon < leaf.find('/')) url.insert(0, "./");
  url += Query;
  Entries.push_back(DirEntry{std::string(remote), std::move(url), std::move(leaf)});
}

void Directory::Serve(httpserver::ResponseWriter& w, httpserver::Request& r) const {
  accounting::TransferPtr tr = accounting::Stats(r.context())->NewTransferRemoteSize(DirRemote, -1);
  // Ends the transfer on every return path. Declared after tr, it is destroyed first, while the
  // transfer it refers to is still held.
  struct DoneAtReturn {
    accounting::Transfer& t;
    ~DoneAtReturn() { t.Done(zorvex::Error()); }
  } done{*tr};
  fs::Infof(DirRemote, "%s: Serving directory", r.remote_addr());
  if (!HTMLTemplate) {
    serve::Error(DirRemote, w, "Failed to render template", errors::New("no template"));
    return;
  }
  // The page is rendered completely before anything is written, so a failing template can still be
  // answered with a 500.
  auto page = HTMLTemplate->Execute(command::TemplateValue::Object(std::make_shared<DirectoryObject>(*this)));
  if (!page.ok()) {
    serve::Error(DirRemote, w, "Failed to render template", page.error());
    return;
  }
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  (void)w.WriteString(*page);
}

}  // namespace zorvex::httplib::serve

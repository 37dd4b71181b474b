/*
 * Plays the file service over HTTP on top of a store of items, and turns down requests that stray
 * from the expected form. One server answers the API, shared folders and downloads, a second takes
 * uploads, and both work on one state under mu_. A handler takes the lock, lets admit() check
 * rate, key and query, parses its input, and only then changes anything. An upload passes through
 * three routes: one gives out an ID, one fills the pending entry, and the last turns it into a
 * file. A download needs a token, which its first use removes.
 */
#include "backend/fichier/standin/standin.h"

#include <algorithm>
#include <optional>

#include "fs/hash/hash.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/jsonw/jsonw.h"
#include "fs/fstest/standin/multipart.h"

namespace zorvex::fichierstandin {
namespace {

using standin::Call;
using standin::Item;

// "root" is folder 0; "idN" is N.
std::optional<int64_t> serviceID(const std::string& id) {
  if (id == "root") return 0;
  if (!id.starts_with("id")) return std::nullopt;
  // "id12" gives 12. Callers use the result without testing it, so they rely on the store's IDs
  // being "root" or "id" and a number.
  return std::stoll(id.substr(2));
}
// The inverse of serviceID: 0 gives "root", 12 gives "id12". A number the store never gave out
// yields an unknown ID, so the lookup that follows fails.
std::string storeID(int64_t n) { return n == 0 ? "root" : "id" + std::to_string(n); }

std::string date(Time t) {
  // UTC and whole seconds, zero-padded, as in "2019-03-07 04:05:06"; the fraction is dropped.
  const Time::Civil c = t.UTC().Fields();
  return gofmt::Sprintf("%04d-%02d-%02d %02d:%02d:%02d", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

bool validName(const std::string& n) {
  if (n.empty() || n[0] == ' ') return false;
  return n.find_first_of("\\\"<>'$`") == std::string::npos;
}

void fail(Call& c, int status, const std::string& message) {
  c.reply.JSON(status, jsonw::Json{{"status", "KO"}, {"message", message}});
}

std::string whirlpool(const std::string& content) {
  io::StringReader in(content);
  auto sums = hash::StreamTypes(in, hash::Set(hash::Whirlpool));
  return sums.ok() ? (*sums)[hash::Whirlpool] : std::string();
}

// The parts of a multipart/form-data body: field name → (file name, content).
struct Part {
  std::string filename, content;
  bool file = false;
};
std::optional<std::map<std::string, Part>> formParts(const std::string& content_type, const std::string& body) {
  auto parsed = standin::ParseMultipart(content_type, body, "form-data");
  if (!parsed.ok()) return std::nullopt;
  std::map<std::string, Part> parts;
  for (standin::MultipartPart& part : *parsed) {
    // every part of the service's forms is a named field
    if (part.name.empty()) return std::nullopt;
    // A part counts as a file if it came with a file name at all, even an empty one. When a field
    // name comes twice, the last part is kept.
    parts[part.name] = Part{.filename = part.filename.value_or(""), .content = std::move(part.body), .file = part.filename.has_value()};
  }
  return parts;
}

// The JSON body with exactly the members of fields, each of its type; nothing (and a 400) else.
enum class Kind { Int, Text, List };
// When nothing is returned the reply has already been written, so the caller just returns.
std::optional<jsonw::Json> body(Call& c, std::initializer_list<std::pair<const char*, Kind>> fields) {
  jsonw::Json j = c.BodyJSON();
  if (!j.is_object()) {
    fail(c, 400, "Invalid JSON body");
    return std::nullopt;
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    auto f = std::find_if(fields.begin(), fields.end(), [&](const auto& p) { return it.key() == p.first; });
    if (f == fields.end()) {
      fail(c, 400, "Unknown parameter: " + it.key());
      return std::nullopt;
    }
    // The type is checked strictly: a folder ID sent as the text "7" is refused.
    const bool ok = f->second == Kind::Int    ? it->is_number_integer()
                    : f->second == Kind::Text ? it->is_string()
                                              : it->is_array();
    if (!ok) {
      fail(c, 400, "Bad type for " + it.key());
      return std::nullopt;
    }
  }
  // The loop above sees only members that are present. An empty object passes it and fails here,
  // with "Missing parameter: folder_id" for instance.
  for (const auto& f : fields) {
    if (!j.contains(f.first)) {
      fail(c, 400, std::string("Missing parameter: ") + f.first);
      return std::nullopt;
    }
  }
  return j;
}

}  // namespace

Result<std::unique_ptr<FakeFichier>> FakeFichier::Start(Options o) {
  std::unique_ptr<FakeFichier> f(new FakeFichier());
  f->o_ = std::move(o);
  // This server gets small JSON bodies, so 1 MiB is its limit; the upload node takes whole files
  // and has its limit from the options.
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = 1 << 20}));
  ZX_ASSIGN_OR_RETURN(f->node_, standin::Standin::Start({.max_body_bytes = f->o_.max_body_bytes}));
  // The handlers keep the object's address, which doesn't change when the unique_ptr is handed to
  // the caller. Both servers must exist by now, as routes are added to each.
  f->addRoutes();
  return f;
}

FakeFichier::~FakeFichier() {
  // The servers go before the lock, the store and the maps that their handlers use, whatever order
  // the members are declared in.
  node_.reset();
  kit_.reset();
}

Error FakeFichier::Share(const std::string& id, const std::string& path) {
  ZX_ASSIGN_OR_RETURN(Item it, store_.Resolve(path));
  std::lock_guard<std::mutex> l(mu_);
  // The share holds the folder's ID and not its path. Sharing under an ID already in use replaces
  // the earlier share.
  shares_[id] = it.id;
  return Error();
}

Error FakeFichier::SetFolderDate(const std::string& path, const std::string& text) {
  ZX_ASSIGN_OR_RETURN(Item it, store_.Resolve(path));
  std::lock_guard<std::mutex> l(mu_);
  // The text is kept unchecked, so a test can have the folder listing send a date that doesn't
  // parse.
  dates_[it.id] = text;
  return Error();
}

// The caller must hold mu_, as recent_ is shared by the handlers of both servers. On false the
// reply has been written and the handler must return. A limit of zero or less turns the rate check
// off.
bool FakeFichier::admit(Call& c, std::initializer_list<const char*> query_keys) {
  if (o_.rate_limit > 0) {
    const auto now = std::chrono::steady_clock::now();
    while (!recent_.empty() && now - recent_.front() >= o_.rate_window) recent_.pop_front();
    // Refused requests aren't recorded, so they don't prolong the wait. With a limit of 2 in 200
    // ms and requests admitted at 0 and 50, one at 100 is refused and one at 200 gets in.
    if (static_cast<int>(recent_.size()) >= o_.rate_limit) {
      fail(c, 429, "Flood detected");
      return false;
    }
    // Recorded before the key is checked, so a request with a wrong key also takes a place in the
    // window.
    recent_.push_back(now);
  }
  // A header value arrives without trailing blanks: an empty key reads "Bearer".
  std::string want = "Bearer " + o_.api_key;
  while (want.ends_with(' ')) want.pop_back();
  if (c.Header("Authorization") != want) {
    fail(c, 401, "Not authenticated #247");
    return false;
  }
  for (const auto& [k, v] : c.req->query()) {
    if (std::find_if(query_keys.begin(), query_keys.end(), [&](const char* a) { return k == a; }) ==
        query_keys.end()) {
      fail(c, 400, "Unknown parameter: " + k);
      return false;
    }
  }
  return true;
}

// The checksum is the one stored at the end of the upload, and empty for an item without it. The
// URL ends in the store's ID, which fileOf cuts out again when a client sends the URL back.
jsonw::Json FakeFichier::fileJSON(const Item& it) const {
  return jsonw::Json{{"acl", 0},
                     {"cdn", 0},
                     {"checksum", it.extra.count("whirlpool") ? it.extra.at("whirlpool") : ""},
                     {"content-type", "application/octet-stream"},
                     {"date", date(it.created)},
                     {"filename", it.name},
                     {"pass", 0},
                     {"size", it.size},
                     {"url", kit_->URL() + "/file/" + it.id}};
}

void FakeFichier::addRoutes() {
  standin::Standin& s = *kit_;
  // The folder a "folder_id" names, or nothing (and a 404).
  auto folderOf = [this](Call& c, const jsonw::Json& b) -> std::optional<Item> {
    Result<Item> it = store_.Get(storeID(b["folder_id"].get<int64_t>()));
    // The number of a file is refused in the same way as an unknown one.
    if (!it.ok() || !it->folder) {
      fail(c, 404, "Folder not found");
      return std::nullopt;
    }
    return *it;
  };
  // The file a URL of ours names.
  auto fileOf = [this](const std::string& url) -> Result<Item> {
    const std::string prefix = kit_->URL() + "/file/";
    // Only the form that fileJSON builds is taken, so a one-time download address doesn't pass as
    // a file's URL.
    if (!url.starts_with(prefix)) return standin::ErrNotFound();
    Result<Item> it = store_.Get(url.substr(prefix.size()));
    if (!it.ok() || it->folder) return standin::ErrNotFound();
    return it;
  };

  s.AddRoute("files.ls", "POST", "/v1/file/ls.cgi").Handle([this, folderOf](Call& c) {
    // Held for the whole handler, as in the other routes, so the checks and the change they allow
    // are one step even when both servers are busy.
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    std::optional<jsonw::Json> b = body(c, {{"folder_id", Kind::Int}});
    if (!b) return;
    std::optional<Item> dir = folderOf(c, *b);
    if (!dir) return;
    jsonw::Json items = jsonw::Json::array();
    const std::vector<Item> kids1 = store_.Children(dir->id).value();
    for (const Item& k : kids1) {
      if (!k.folder) items.push_back(fileJSON(k));
    }
    // Listings and tokens answer with "Status", removals and failures with "status". JSON keys are
    // case-sensitive, so the difference matters to whoever reads them.
    c.reply.JSON(200, jsonw::Json{{"items", std::move(items)}, {"Status", "OK"}});
  });
  s.AddRoute("folders.ls", "POST", "/v1/folder/ls.cgi").Handle([this, folderOf](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    std::optional<jsonw::Json> b = body(c, {{"folder_id", Kind::Int}});
    if (!b) return;
    std::optional<Item> dir = folderOf(c, *b);
    if (!dir) return;
    jsonw::Json subs = jsonw::Json::array();
    const std::vector<Item> kids2 = store_.Children(dir->id).value();
    for (const Item& k : kids2) {
      if (!k.folder) continue;
      // A date set by SetFolderDate takes the place of the creation date.
      auto d = dates_.find(k.id);
      subs.push_back(jsonw::Json{{"create_date", d != dates_.end() ? d->second : date(k.created)},
                                 {"id", *serviceID(k.id)},
                                 {"name", k.name},
                                 {"pass", 0}});
    }
    c.reply.JSON(200, jsonw::Json{{"folder_id", *serviceID(dir->id)},
                                  {"name", dir->parent.empty() ? "" : dir->name},
                                  {"Status", "OK"},
                                  {"sub_folders", std::move(subs)}});
  });
  s.AddRoute("folders.mkdir", "POST", "/v1/folder/mkdir.cgi").Handle([this, folderOf](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    std::optional<jsonw::Json> b = body(c, {{"name", Kind::Text}, {"folder_id", Kind::Int}});
    if (!b) return;
    std::optional<Item> dir = folderOf(c, *b);
    if (!dir) return;
    const std::string name = (*b)["name"].get<std::string>();
    if (!validName(name)) return fail(c, 400, "Invalid folder name");
    const std::vector<Item> kids3 = store_.Children(dir->id).value();
    for (const Item& k : kids3) {
      // Only folders clash: a file of the same name doesn't stop the folder from being made.
      if (k.folder && k.name == name) return fail(c, 400, "Folder already exists");
    }
    Item made = store_.MakeFolder(dir->id, name).value();
    c.reply.JSON(200, jsonw::Json{{"name", name}, {"folder_id", *serviceID(made.id)}});
  });
  s.AddRoute("folders.rm", "POST", "/v1/folder/rm.cgi").Handle([this, folderOf](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    std::optional<jsonw::Json> b = body(c, {{"folder_id", Kind::Int}});
    if (!b) return;
    std::optional<Item> dir = folderOf(c, *b);
    if (!dir) return;
    // The top folder is refused like a full one. If the children can't be read, the one-item
    // fallback makes the folder count as full, so it stays.
    if (dir->parent.empty() || !store_.Children(dir->id).value_or(std::vector<Item>{1}).empty()) {
      // This refusal comes with HTTP 200, so a client has to look at "status" in the body to
      // notice it.
      return c.reply.JSON(200, jsonw::Json{{"status", "KO"}, {"message", "Folder is not empty"}});
    }
    store_.Remove(dir->id).Ignore();
    c.reply.JSON(200, jsonw::Json{{"status", "OK"}, {"message", "1 folder has been removed"}});
  });
  s.AddRoute("files.rm", "POST", "/v1/file/rm.cgi").Handle([this, fileOf](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    std::optional<jsonw::Json> b = body(c, {{"files", Kind::List}});
    if (!b) return;
    std::vector<std::string> ids;
    for (const jsonw::Json& f : (*b)["files"]) {
      if (!f.is_object() || f.size() != 1 || !f.contains("url") || !f["url"].is_string()) {
        return fail(c, 400, "Bad file entry");
      }
      Result<Item> it = fileOf(f["url"].get<std::string>());
      if (!it.ok()) return fail(c, 404, "File not found");
      ids.push_back(it->id);
    }
    // Nothing is removed until every entry has been checked, so one bad URL leaves all the files
    // in place.
    for (const std::string& id : ids) store_.Remove(id).Ignore();
    c.reply.JSON(200, jsonw::Json{{"status", "OK"}, {"message", gofmt::Sprintf("%d file(s) removed", ids.size())}});
  });
  s.AddRoute("token", "POST", "/v1/download/get_token.cgi").Handle([this, fileOf](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    std::optional<jsonw::Json> b = body(c, {{"url", Kind::Text}, {"single", Kind::Int}});
    if (!b) return;
    Result<Item> it = fileOf((*b)["url"].get<std::string>());
    if (!it.ok()) return fail(c, 404, "Resource not found #469");
    // Tokens and upload IDs draw on one counter, so a number isn't used twice.
    const std::string token = gofmt::Sprintf("t%06d", ++serial_);
    tokens_[token] = it->id;
    c.reply.JSON(200, jsonw::Json{{"url", kit_->URL() + "/get/" + token}, {"Status", "OK"}, {"Message", ""}});
  });
  s.AddRoute("upload.server", "GET", "/v1/upload/get_upload_server.cgi").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    if (!c.body.empty()) return fail(c, 400, "No body expected");
    // "U" and nine digits make ten characters, as in "U000000003", the longest ID the backend
    // accepts.
    const std::string id = gofmt::Sprintf("U%09d", ++serial_);
    uploads_[id] = Pending{};
    // The address is host and port without a scheme, which the client has to add.
    c.reply.JSON(200, jsonw::Json{{"url", "127.0.0.1:" + std::to_string(node_->Port())}, {"id", id}});
  });
  s.AddRoute("shared", "GET", "/dir/{id}").Query("json", "1").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"json"})) return;
    auto sh = shares_.find(c.Var("id"));
    if (sh == shares_.end()) return fail(c, 404, "Folder not found");
    jsonw::Json files = jsonw::Json::array();
    const std::vector<Item> kids4 = store_.Children(sh->second).value();
    for (const Item& k : kids4) {
      if (k.folder) continue;
      // Names go out as stored, look-alikes included. The link has the same form as a file's URL,
      // so a token can be asked for with it.
      files.push_back(jsonw::Json{{"filename", k.name}, {"link", kit_->URL() + "/file/" + k.id}, {"size", k.size}});
    }
    c.reply.JSON(200, files);
  });
  s.AddRoute("download", "GET", "/get/{token}").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    auto t = tokens_.find(c.Var("token"));
    if (t == tokens_.end()) return c.reply.Text(404, "Invalid or expired download token");
    // Copied out first, because the erase below invalidates t.
    const std::string id = t->second;
    tokens_.erase(t);  // one use
    Result<Item> it = store_.Get(id);
    // The file may have been removed after the token was given out; the token is used up all the
    // same.
    if (!it.ok()) return c.reply.Text(404, "File not found");
    c.reply.Blob(it->content, c.Header("Range"));
  });

  // These routes sit at the node's own address, but admit() asks for the same key and counts their
  // requests in the same rate window.
  standin::Standin& n = *node_;
  n.AddRoute("upload", "POST", "/upload.cgi").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"id"})) return;
    auto up = uploads_.find(c.Query("id"));
    // An ID takes one upload, so content sent a second time under it is refused.
    if (up == uploads_.end() || up->second.sent) return fail(c, 400, "Invalid upload ID");
    std::optional<std::map<std::string, Part>> parts = formParts(c.Header("Content-Type"), c.body);
    // The form must have exactly two fields: "did", the folder number as a plain field, and
    // "file[]", which must carry a file name.
    if (!parts || parts->size() != 2 || !parts->count("did") || !parts->count("file[]") ||
        parts->at("did").file || !parts->at("file[]").file) {
      return fail(c, 400, "Bad upload form");
    }
    Result<Item> dir = standin::ErrNotFound();
    // stoll throws on text that is no number or is out of range. dir then keeps its initial error
    // and the request is answered as an unknown folder.
    try {
      dir = store_.Get(storeID(std::stoll(parts->at("did").content)));
    } catch (...) {
    }
    if (!dir.ok() || !dir->folder) return fail(c, 400, "Folder not found");
    const Part& file = parts->at("file[]");
    if (!validName(file.filename)) return fail(c, 400, "Invalid file name");
    // Set only once every check has passed, so a refused form leaves the ID usable. The file shows
    // up in no listing until the end call.
    up->second = Pending{.folder = dir->id, .name = file.filename, .content = file.content, .sent = true};
    c.reply.Text(200, "<html><body>Upload done</body></html>", "text/html");
  });
  n.AddRoute("end", "GET", "/end.pl").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"xid"})) return;
    // Without this header the answer is a page and the upload stays pending, so a later call with
    // the header can still finish it.
    if (c.Header("JSON") != "1") return c.reply.Text(200, "<html>upload status</html>", "text/html");
    auto up = uploads_.find(c.Query("xid"));
    if (up == uploads_.end()) return fail(c, 404, "Upload not found");
    jsonw::Json links = jsonw::Json::array();
    // An ID that got no content ends with an empty list of links and is used up as well.
    if (up->second.sent) {
      Pending p = std::move(up->second);
      // The new file gets its own ID, and so its own URL, beside an existing one of that name; an
      // update counts on both being there until it removes the old one.
      Result<Item> made = store_.PutFile(p.folder, p.name, p.content, Time(), false);
      if (!made.ok()) return fail(c, 404, "Folder not found");
      const std::string sum = whirlpool(p.content);
      store_.SetExtra(made->id, "whirlpool", sum).Ignore();
      // The size is text here but a number in the listings.
      links.push_back(jsonw::Json{{"download", kit_->URL() + "/file/" + made->id},
                                  {"filename", made->name},
                                  {"remove", "r" + made->id},
                                  {"size", std::to_string(made->size)},
                                  {"whirlpool", sum}});
    }
    uploads_.erase(up);
    c.reply.JSON(200, jsonw::Json{{"incoming", 0}, {"links", std::move(links)}});
  });
}

}  // namespace zorvex::fichierstandin

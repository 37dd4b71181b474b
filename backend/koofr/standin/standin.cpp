/*
 * Plays the Koofr REST service for tests, with two mounts that are each a standin::Store. Start
 * builds the stores and then registers the routes on the kit's server. A handler takes mu_, lets
 * admit check the request, finds items with resolveLocked, changes the store and answers in JSON,
 * with errors going through fail. SetSpace and At let a test set or read the same state directly,
 * under the same lock.
 */
#include "backend/koofr/standin/standin.h"

#include <algorithm>
#include <optional>

#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "fs/fstest/standin/multipart.h"

namespace zorvex::koofrstandin {
namespace {

using standin::Call;
using standin::Item;

// Folds ASCII letters only, whatever the locale; bytes of other characters stay as they are, so
// names that differ in the case of an accented letter are different names here.
std::string lower(std::string s) {
  for (char& ch : s) {
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  }
  return s;
}

// Base64 with padding, for the Authorization header admit expects: "Ma" gives "TWE=". The casts to
// uint8_t matter where char is signed, as a negative byte would otherwise overwrite the bits of
// the bytes before it.
std::string b64(std::string_view in) {
  static constexpr char a[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = uint8_t(in[i]) << 16;
    if (i + 1 < in.size()) v |= uint8_t(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= uint8_t(in[i + 2]);
    out.push_back(a[(v >> 18) & 63]);
    out.push_back(a[(v >> 12) & 63]);
    out.push_back(i + 1 < in.size() ? a[(v >> 6) & 63] : '=');
    out.push_back(i + 2 < in.size() ? a[v & 63] : '=');
  }
  return out;
}

// Anything below a millisecond is cut off, since the service's times are whole milliseconds.
int64_t ms(Time t) { return t.UnixSec() * 1000 + t.Nanosecond() / 1000000; }

// The record of one file or folder. An item without a parent is the mount's top, which has an
// empty name. Folders report size 0 and no hash.
jsonw::Json info(const Item& it, const std::string& path) {
  return jsonw::Json{{"name", it.parent.empty() ? "" : it.name},
                     {"type", it.folder ? "dir" : "file"},
                     {"modified", ms(it.modified)},
                     {"size", it.folder ? 0 : it.size},
                     {"contentType", it.folder ? "" : "application/octet-stream"},
                     {"path", path},
                     {"hash", it.folder ? "" : it.md5},
                     {"tags", jsonw::Json::object()}};
}

struct Split {
  std::string parent, leaf;
};
// "/a/b.txt" gives "/a" and "b.txt", and "/x" gives "/" and "x"; the top needs its own case
// because resolveLocked refuses an empty path. "/a/" gives an empty leaf, which transfer turns
// down.
Split split(const std::string& p) {
  const size_t at = p.rfind('/');
  if (at == std::string::npos) return {"/", p};
  return {at == 0 ? "/" : p.substr(0, at), p.substr(at + 1)};
}

// The file part of a multipart/form-data body.
std::optional<std::string> formFile(const std::string& content_type, const std::string& body, std::string* field) {
  // The first part with a filename wins and plain form fields are skipped. field is set only when
  // a part is found, so callers must test the result first.
  auto parts = standin::ParseMultipart(content_type, body, "form-data");
  if (!parts.ok()) return std::nullopt;
  for (standin::MultipartPart& part : *parts) {
    if (!part.filename) continue;
    *field = part.name;
    return std::move(part.body);
  }
  return std::nullopt;
}

}  // namespace

Result<std::unique_ptr<FakeKoofr>> FakeKoofr::Start(Options o) {
  std::unique_ptr<FakeKoofr> f(new FakeKoofr());
  f->o_ = std::move(o);
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = f->o_.max_body_bytes}));
  f->stores_[kPrimary] = std::make_unique<standin::Store>();
  f->stores_[kOther] = std::make_unique<standin::Store>();
  // Total and used space in MiB, so the primary mount starts with 10 GiB, all of it free.
  f->space_[kPrimary] = {10240, 0};
  f->space_[kOther] = {2048, 0};
  f->addRoutes();
  return f;
}

// The handlers hold this and use the lock and the stores, so the kit goes first, while those
// members still exist.
FakeKoofr::~FakeKoofr() { kit_.reset(); }

void FakeKoofr::SetSpace(const std::string& mount, int64_t total, int64_t used) {
  std::lock_guard<std::mutex> l(mu_);
  space_[mount] = {total, used};
}

Result<Item> FakeKoofr::At(const std::string& mount, const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  // at() throws for a mount that does not exist, where [] would add an empty pointer and then
  // follow it.
  return resolveLocked(*stores_.at(mount), path);
}

// Walks from the top one name at a time, ignoring letter case; the caller must hold mu_. Empty
// parts are skipped, so "/A//b/" finds b in a, and "/" is the top itself. A path must start with a
// slash.
Result<Item> FakeKoofr::resolveLocked(standin::Store& st, const std::string& path) {
  if (path.empty() || path[0] != '/') return standin::ErrNotFound();
  ZX_ASSIGN_OR_RETURN(Item cur, st.Get("root"));
  size_t start = 1;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    const std::string part = lower(path.substr(start, end - start));
    start = end + 1;
    if (part.empty()) continue;
    // A path that goes on below a file, such as "/t.txt/x", is not found.
    if (!cur.folder) return standin::ErrNotFound();
    ZX_ASSIGN_OR_RETURN(std::vector<Item> kids, st.Children(cur.id));
    auto it = std::find_if(kids.begin(), kids.end(), [&](const Item& k) { return lower(k.name) == part; });
    if (it == kids.end()) return standin::ErrNotFound();
    cur = *it;
  }
  return cur;
}

// Fills in the reply but does not end the handler, so callers write return fail(…).
void FakeKoofr::fail(Call& c, int status, const std::string& code, const std::string& message) {
  c.reply.JSON(status, jsonw::Json{{"error", {{"code", code}, {"message", message}}}, {"requestId", "standin"}});
}

// The checks common to the routes, made with mu_ held because recent_ is shared. On false the
// reply is already set and the handler must return at once. The rate limit comes first, so a
// request with wrong credentials uses up part of it too.
bool FakeKoofr::admit(Call& c, std::initializer_list<const char*> keys) {
  if (o_.rate_limit > 0) {
    const auto now = std::chrono::steady_clock::now();
    while (!recent_.empty() && now - recent_.front() >= o_.rate_window) recent_.pop_front();
    // Only admitted requests are recorded, so refused ones do not prolong the wait. With a limit
    // of 3, the fourth request inside the window finds three entries and gets 429.
    if (static_cast<int>(recent_.size()) >= o_.rate_limit) {
      fail(c, 429, "TooManyRequests", "Rate limit exceeded");
      c.reply.header.Set("Retry-After", "1");
      return false;
    }
    recent_.push_back(now);
  }
  if (c.Header("Authorization") != "Basic " + b64(o_.user + ":" + o_.password)) {
    fail(c, 401, "Unauthorized", "Invalid credentials");
    return false;
  }
  // A parameter the route does not list fails the call, so a misspelt one shows up in a test
  // instead of being ignored.
  for (const auto& [k, v] : c.req->query()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char* a) { return k == a; }) == keys.end()) {
      fail(c, 400, "BadRequest", "Unknown parameter: " + k);
      return false;
    }
  }
  // Handlers reach their store through stores_[…] after this check; without it an unknown mount
  // would add an empty pointer to the map. Routes with no mount in their path skip it.
  if (!c.Var("mount").empty() && !stores_.count(c.Var("mount"))) {
    fail(c, 404, "NotFound", "Mount not found");
    return false;
  }
  return true;
}

void FakeKoofr::addRoutes() {
  standin::Standin& s = *kit_;
  // The JSON body of a call, with only the given fields; nothing (and the answer set) otherwise.
  auto body = [this](Call& c, std::initializer_list<const char*> fields) -> std::optional<jsonw::Json> {
    jsonw::Json j = c.BodyJSON();
    if (!j.is_object()) {
      fail(c, 400, "BadRequest", "Invalid JSON body");
      return std::nullopt;
    }
    // Extra fields are refused, but missing ones are not noticed here; each handler checks the
    // fields it needs.
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (std::find_if(fields.begin(), fields.end(), [&](const char* f) { return it.key() == f; }) == fields.end()) {
        fail(c, 400, "BadRequest", "Unknown field: " + it.key());
        return std::nullopt;
      }
    }
    return j;
  };
  // Reads space_, so mu_ must be held. Handlers capture this and the other helper lambdas by
  // value, because they run after addRoutes has returned.
  auto mountJSON = [this](const std::string& id) {
    return jsonw::Json{{"id", id},
                       {"name", id == kPrimary ? "Koofr" : "Other"},
                       {"type", id == kPrimary ? "device" : "export"},
                       {"origin", "hosted"},
                       {"online", true},
                       {"isPrimary", id == kPrimary},
                       {"canWrite", true},
                       {"spaceTotal", space_[id].first},
                       {"spaceUsed", space_[id].second}};
  };
  s.AddRoute("mounts", "GET", "/api/v2/mounts").Handle([this, mountJSON](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    // The primary mount comes second, so a client that takes the first entry without looking at
    // isPrimary ends up in the wrong mount.
    c.reply.JSON(200, jsonw::Json{{"mounts", {mountJSON(kOther), mountJSON(kPrimary)}}});
  });
  s.AddRoute("mount", "GET", "/api/v2/mounts/{mount}").Handle([this, mountJSON](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    c.reply.JSON(200, mountJSON(c.Var("mount")));
  });
  s.AddRoute("files.info", "GET", "/api/v2/mounts/{mount}/files/info").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"path"})) return;
    Result<Item> it = resolveLocked(*stores_[c.Var("mount")], c.Query("path"));
    if (!it.ok()) return fail(c, 404, "NotFound", "File not found");
    // The path is echoed as it was asked for, while the name is the stored one; the two can differ
    // in letter case.
    c.reply.JSON(200, info(*it, c.Query("path")));
  });
  s.AddRoute("files.list", "GET", "/api/v2/mounts/{mount}/files/list").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"path"})) return;
    standin::Store& st = *stores_[c.Var("mount")];
    Result<Item> dir = resolveLocked(st, c.Query("path"));
    if (!dir.ok()) return fail(c, 404, "NotFound", "Folder not found");
    if (!dir->folder) return fail(c, 400, "BadRequest", "Not a folder");
    jsonw::Json files = jsonw::Json::array();
    // The folder was found under the same lock, so it cannot have gone since.
    const std::vector<Item> kids = st.Children(dir->id).value();
    for (const Item& k : kids) files.push_back(info(k, c.Query("path") + "/" + k.name));
    c.reply.JSON(200, jsonw::Json{{"files", std::move(files)}});
  });
  s.AddRoute("files.folder", "POST", "/api/v2/mounts/{mount}/files/folder").Handle([this, body](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"path"})) return;
    std::optional<jsonw::Json> b = body(c, {"name"});
    if (!b) return;
    if (!(*b)["name"].is_string() || (*b)["name"].get<std::string>().empty()) {
      return fail(c, 400, "BadRequest", "Invalid name");
    }
    const std::string name = (*b)["name"].get<std::string>();
    standin::Store& st = *stores_[c.Var("mount")];
    Result<Item> parent = resolveLocked(st, c.Query("path"));
    // Only the last level is created; a client that wants a/b/c has to make a and a/b first.
    if (!parent.ok() || !parent->folder) return fail(c, 404, "NotFound", "Folder not found");
    // A file or folder of that name in any letter case counts as existing. The backend's Mkdir has
    // to take this 400 in its stride when another client was faster.
    if (resolveLocked(st, (c.Query("path") == "/" ? "" : c.Query("path")) + "/" + name).ok()) {
      return fail(c, 400, "BadRequest", "Folder already exists");
    }
    st.MakeFolder(parent->id, name).value();
    c.reply.JSON(200, jsonw::Json::object());
  });
  // Copy and move in one. The single lock covers both mounts, so a transfer between them is one
  // step to other requests.
  auto transfer = [this, body](Call& c, bool copy) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"path"})) return;
    std::optional<jsonw::Json> b =
        copy ? body(c, {"toMountId", "toPath", "modified"}) : body(c, {"toMountId", "toPath"});
    if (!b) return;
    // The type checks come first, as the lookup in stores_ needs a string.
    if (!(*b)["toMountId"].is_string() || !(*b)["toPath"].is_string() || !stores_.count((*b)["toMountId"])) {
      return fail(c, 400, "BadRequest", "Invalid destination");
    }
    standin::Store& from = *stores_[c.Var("mount")];
    standin::Store& to = *stores_[(*b)["toMountId"].get<std::string>()];
    const std::string to_path = (*b)["toPath"].get<std::string>();
    Result<Item> src = resolveLocked(from, c.Query("path"));
    if (!src.ok() || src->parent.empty()) return fail(c, 404, "NotFound", "File not found");
    const Split sp = split(to_path);
    Result<Item> dst_dir = resolveLocked(to, sp.parent);
    if (!dst_dir.ok() || !dst_dir->folder || sp.leaf.empty()) return fail(c, 404, "NotFound", "Folder not found");
    if (Result<Item> old = resolveLocked(to, to_path); old.ok()) {
      // True when the target is the source itself, as in a move of "/a.txt" to "/A.txt". Such an
      // item must not be removed as an old target, or the rename would lose it.
      const bool same = &from == &to && old->id == src->id;
      if (old->folder || src->folder) {
        // Files replace files, but nothing replaces a folder and a folder replaces nothing.
        if (!same) return fail(c, 409, "Conflict", "Destination exists");
      } else if (!same) {
        to.Remove(old->id).Ignore();
      }
    }
    Result<Item> out = standin::ErrNotFound();
    // A move within a mount relinks the item, so it works for folders too. The other cases write a
    // new file from the source's content, which a folder does not have.
    if (&from == &to && !copy) {
      out = from.Move(src->id, dst_dir->id, sp.leaf);
    } else {
      if (src->folder) return fail(c, 400, "BadRequest", "Folders are moved within a mount only");
      out = to.PutFile(dst_dir->id, sp.leaf, *src->content, src->modified, false);
      // The source goes only once the new file is in place.
      if (out.ok() && !copy) from.Remove(src->id).Ignore();
    }
    if (!out.ok()) return fail(c, 400, "BadRequest", out.error().Message());
    // Without this field a copy keeps the source's time. 1574331330250 splits into 1574331330 s
    // and 250 ms, which is 250000000 ns.
    if (copy && b->contains("modified") && (*b)["modified"].is_number_integer()) {
      const int64_t m = (*b)["modified"].get<int64_t>();
      to.SetModified(out->id, Time::Unix(m / 1000, (m % 1000) * 1000000)).Ignore();
    }
    c.reply.JSON(200, jsonw::Json::object());
  };
  s.AddRoute("files.copy", "PUT", "/api/v2/mounts/{mount}/files/copy").Handle([transfer](Call& c) { transfer(c, true); });
  s.AddRoute("files.move", "PUT", "/api/v2/mounts/{mount}/files/move").Handle([transfer](Call& c) { transfer(c, false); });
  s.AddRoute("files.remove", "DELETE", "/api/v2/mounts/{mount}/files/remove").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"path"})) return;
    standin::Store& st = *stores_[c.Var("mount")];
    Result<Item> it = resolveLocked(st, c.Query("path"));
    if (!it.ok()) return fail(c, 404, "NotFound", "File not found");
    if (it->parent.empty()) return fail(c, 400, "BadRequest", "Cannot remove the mount's top");
    st.Remove(it->id, true).Ignore();
    c.reply.JSON(200, jsonw::Json::object());
  });
  s.AddRoute("files.get", "GET", "/content/api/v2/mounts/{mount}/files/get").Handle([this](Call& c) {
    // The lock is held only while the file is looked up. The shared pointer keeps the bytes alive
    // for the reply, even if the file is replaced or removed in the meantime.
    std::shared_ptr<const std::string> content;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!admit(c, {"path"})) return;
      Result<Item> it = resolveLocked(*stores_[c.Var("mount")], c.Query("path"));
      if (!it.ok() || it->folder) return fail(c, 404, "NotFound", "File not found");
      content = it->content;
    }
    c.reply.Blob(content, c.Header("Range"));
  });
  s.AddRoute("files.put", "POST", "/content/api/v2/mounts/{mount}/files/put").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    // autorename and overwriteIgnoreNonexisting are accepted but change nothing here.
    if (!admit(c, {"path", "filename", "info", "overwrite", "autorename", "overwriteIgnoreNonexisting",
                   "setModified"})) {
      return;
    }
    std::string field;
    std::optional<std::string> data = formFile(c.Header("Content-Type"), c.body, &field);
    if (!data || field != "file") return fail(c, 400, "BadRequest", "No file part");
    const std::string name = c.Query("filename");
    // A slash would make the name point into another folder than the one given by path.
    if (name.empty() || name.find('/') != std::string::npos) return fail(c, 400, "BadRequest", "Invalid name");
    standin::Store& st = *stores_[c.Var("mount")];
    const std::string parent_path = c.Query("path");
    Result<Item> parent = resolveLocked(st, parent_path);
    if (!parent.ok() || !parent->folder) return fail(c, 404, "NotFound", "Folder not found");
    const std::string path = (parent_path == "/" ? "" : parent_path) + "/" + name;
    Result<Item> old = resolveLocked(st, path);
    if (old.ok()) {
      // A folder is never replaced by an upload, and a file only when the query says
      // overwrite=true.
      if (old->folder) return fail(c, 409, "Conflict", "A folder has that name");
      if (c.Query("overwrite") != "true") return fail(c, 409, "Conflict", "File exists");
      st.Remove(old->id).Ignore();
    }
    Time modified;
    if (!c.Query("setModified").empty()) {
      const int64_t m = std::stoll(c.Query("setModified"));
      modified = Time::Unix(m / 1000, (m % 1000) * 1000000);
    }
    // Replacing a file keeps the letter case of its stored name: "T.TXT" sent over "t.txt" stays
    // "t.txt". old is a copy, so its name can still be read after the removal.
    Result<Item> f = st.PutFile(parent->id, old.ok() ? old->name : name, std::move(*data), modified, false);
    if (!f.ok()) return fail(c, 400, "BadRequest", f.error().Message());
    if (c.Query("info") == "true") {
      c.reply.JSON(200, info(*f, path));
    } else {
      c.reply.JSON(200, jsonw::Json::object());
    }
  });
  s.AddRoute("links", "POST", "/api/v2/mounts/{mount}/links").Handle([this, body](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    std::optional<jsonw::Json> b = body(c, {"path"});
    if (!b) return;
    if (!(*b)["path"].is_string()) return fail(c, 400, "BadRequest", "Invalid path");
    const std::string path = (*b)["path"].get<std::string>();
    Result<Item> it = resolveLocked(*stores_[c.Var("mount")], path);
    if (!it.ok()) return fail(c, 404, "NotFound", "File not found");
    // Counted over both mounts and only after the checks, so a failed request uses no number.
    // Asking twice for one path gives two links.
    const std::string id = "link" + std::to_string(++links_);
    c.reply.JSON(201, jsonw::Json{{"id", id},
                                  {"name", it->name},
                                  {"path", path},
                                  {"counter", 0},
                                  {"url", kit_->URL() + "/links/" + id},
                                  {"shortUrl", kit_->URL() + "/s/" + id},
                                  {"hash", id},
                                  {"host", "standin"},
                                  {"hasPassword", false},
                                  {"password", ""},
                                  {"validFrom", 0},
                                  {"validTo", 0},
                                  {"passwordRequired", false}});
  });
}

}  // namespace zorvex::koofrstandin

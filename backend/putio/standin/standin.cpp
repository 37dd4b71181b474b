/*
 * Imitates the put.io API on a local server, so that the backend can be tested without an account.
 * API calls reach the handlers set up in addRoutes, which pass them through admit, work on store_
 * and answer in the service's JSON. Uploads take another path: a fault proxy hands them to a real
 * tus server, which posts a finished upload back to a route here, and that route turns its bytes
 * into a stored file. Start must come before StartUploads, because the tus server is given this
 * server's URL.
 */
#include "backend/putio/standin/standin.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "fs/fstest/standin/forward.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

#ifndef ZORVEX_PUTIO_TUS_SCRIPT
// Used when the build names no script; node resolves this bare name against the working directory.
#define ZORVEX_PUTIO_TUS_SCRIPT "tus_server.js"
#endif

namespace zorvex::putiostandin {
namespace {

using standin::Call;
using standin::Item;

// Marks a folder in content_type; contentType cannot return it, so no file is taken for a folder.
constexpr const char* kFolderType = "application/x-directory";

// The wire form carries no zone, so the time is turned to UTC first: 1574331330 becomes
// "2019-11-21T10:15:30".
std::string wireTime(Time t) { return t.UTC().Format("%Y-%m-%dT%H:%M:%S"); }

// Accepts digits only: empty text, a sign or a space fails and leaves *out unset. The cap of 18
// digits keeps std::stoll from overflowing and leaves listPage room to add two such numbers.
bool parseNumber(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  *out = std::stoll(s);
  return true;
}

// Zero-padded to eight lower-case digits: "0123456789" gives "a684c7c6" and empty content gives
// "00000000".
std::string crc32Hex(const std::string& data) {
  uLong c = crc32(0L, Z_NULL, 0);
  c = crc32(c, reinterpret_cast<const Bytef*>(data.data()), static_cast<uInt>(data.size()));
  return gofmt::Sprintf("%08x", static_cast<uint64_t>(c));
}

// Goes by the text after the last dot, letter case included: "a.b.txt" is text/plain, while
// "a.TXT" or a name without a dot gets the general type.
std::string contentType(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (ext == "txt") return "text/plain";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "mp4") return "video/mp4";
  return "application/octet-stream";
}

// A variable that is set but empty counts as unset, and the home folder's cache is used instead.
std::string npmDir() {
  const char* dir = std::getenv("ZORVEX_NPM_DIR");
  if (dir != nullptr && *dir) return dir;
  const char* home = std::getenv("HOME");
  return std::string(home ? home : "") + "/.cache/zorvex-npm";
}

// Tries the folders of PATH in order without starting the program; empty entries are passed over,
// and an unset PATH finds nothing.
bool onPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream ss(path ? path : "");
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

// The store calls its top folder "root" and other items "id" plus a number; the API has bare
// numbers with 0 for the top, so "id12" becomes 12. Pass only IDs from the store, as other text
// can make std::stoll throw.
int64_t FakePutio::WireID(const std::string& store_id) {
  return store_id == "root" ? 0 : std::stoll(store_id.substr(2));
}

// The reverse of WireID: 12 gives "id12". Whether such an item exists is left to the lookup in the
// store.
std::string FakePutio::StoreID(int64_t wire) { return wire == 0 ? "root" : "id" + std::to_string(wire); }

// Makes the API ready but not the uploads, which need StartUploads. The OAuth server is built on
// the kit, so the kit has to be started first.
Result<std::unique_ptr<FakePutio>> FakePutio::Start(Options o) {
  std::unique_ptr<FakePutio> f(new FakePutio());
  f->o_ = o;
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({}));
  f->oauth_ = std::make_unique<standin::OAuthServer>(*f->kit_, standin::OAuthServer::Options{.lifetime = o.token_lifetime});
  f->addRoutes();
  return f;
}

// The order follows who uses what: the proxy forwards to the tus server, and that server posts to
// the kit and keeps its uploads in the folder, so the folder goes after them.
FakePutio::~FakePutio() {
  proxy_.reset();
  tus_.Stop();
  kit_.reset();
  tus_dir_.reset();
}

// Returns the reason uploads cannot run, or an empty string. It starts nothing and needs no
// object, so a test can call it before Start to decide whether to skip.
std::string FakePutio::UploadsMissing() {
  const std::string modules = npmDir() + "/node_modules";
  if (!onPath("node")) return "node is not installed (run scripts/deps.sh --test)";
  for (const char* pkg : {"@tus/server", "@tus/file-store"}) {
    if (::access((modules + "/" + pkg + "/package.json").c_str(), R_OK) != 0) {
      return std::string(pkg) + " is not installed in " + modules + " (run scripts/deps.sh --test)";
    }
  }
  return std::string();
}

// Returns an empty string on success, otherwise the reason. Clients are meant to reach the proxy
// rather than the tus server itself, which lets tests count upload requests and inject faults.
std::string FakePutio::StartUploads() {
  if (std::string why = UploadsMissing(); !why.empty()) return why;
  const std::string modules = npmDir() + "/node_modules";
  Result<standin::TestCertificates> certs = standin::TestCerts();
  if (!certs.ok()) return certs.error().Message();
  tus_dir_.emplace("tus");
  const int port = fstest::peer::FreePort();
  // NODE_PATH lets node find packages that are not installed beside the script. The script's
  // arguments are its port, its storage folder, the route that takes finished uploads and the test
  // CA's file.
  const std::vector<std::string> argv = {"/usr/bin/env",  "NODE_PATH=" + modules, "node", ZORVEX_PUTIO_TUS_SCRIPT,
                                         std::to_string(port), tus_dir_->path(), URL() + "/standin/tus-finished",
                                         certs->ca_file};
  if (!tus_.Start(argv, port)) return "the tus server did not start listening: " + tus_.LogText();
  tus_port_ = port;
  // Tests count and fault requests by these route names. The limit of 80 MiB must stay above the
  // backend's chunk of 48 MiB, or a full chunk could not pass.
  Result<std::unique_ptr<standin::Standin>> proxy = standin::StartFaultProxy(
      port, {{"upload.create", "POST", "/files"}, {"upload.patch", "PATCH", "/files/{id}"}},
      standin::Options{.plain_http = true, .max_body_bytes = 80LL << 20});
  if (!proxy.ok()) return proxy.error().Message();
  proxy_ = std::move(*proxy);
  return std::string();
}

// A negative avail means that account.info works it out: size 100 with 30 used reports 70. With
// avail 7 it reports 7, whatever is used.
void FakePutio::SetQuota(int64_t size, int64_t avail) {
  std::lock_guard<std::mutex> l(mu_);
  quota_size_ = size;
  quota_avail_ = avail;
}

// Only writes the reply, so the handler must return after it. The error_id follows from the
// status: 404 gives 1404.
void FakePutio::fail(Call& c, int status, const std::string& type, const std::string& message) {
  c.reply.JSON(status, jsonw::Json{{"error_id", 1000 + status},
                                   {"error_message", message},
                                   {"error_type", type},
                                   {"error_uri", "https://api.put.io/v2/docs"},
                                   {"status", "ERROR"},
                                   {"status_code", status}});
}

// False means that the refusal is already written and the handler must return. The caller holds
// mu_, since recent_ changes here. A parameter not in keys is refused, so a misspelt name in the
// client shows up as a 400; form extends that check to the body.
bool FakePutio::admit(Call& c, std::initializer_list<const char*> keys, bool form) {
  if (o_.calls_per_second > 0) {
    const auto now = std::chrono::steady_clock::now();
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
    // The window slides: with a limit of 5, a sixth call less than a second after the first gets
    // 429. A refused call is not recorded, so retrying does not prolong the wait.
    if (static_cast<int>(recent_.size()) >= o_.calls_per_second) {
      fail(c, 429, "TooManyRequests", "Too many requests");
      c.reply.header.Set("Retry-After", "1");
      return false;
    }
    recent_.push_back(now);
  }
  // Comes after the limit, so a call with a bad token still takes a place in the window.
  if (!oauth_->Authorize(c, R"({"error_type":"invalid_grant","error_message":"Invalid token","status":"ERROR","status_code":401})")) {
    return false;
  }
  auto known = [&](const std::string& k) {
    return std::find_if(keys.begin(), keys.end(), [&](const char* a) { return k == a; }) != keys.end();
  };
  for (const auto& [k, v] : c.req->query()) {
    if (!known(k)) {
      fail(c, 400, "BadRequest", "Unknown parameter: " + k);
      return false;
    }
  }
  if (form) {
    // An empty body needs no content type, so a call without parameters, such as trash.empty,
    // passes.
    if (!c.body.empty() && !c.Header("Content-Type").starts_with("application/x-www-form-urlencoded")) {
      fail(c, 400, "BadRequest", "Expected a form");
      return false;
    }
    for (const auto& [k, v] : c.BodyForm()) {
      if (!known(k)) {
        fail(c, 400, "BadRequest", "Unknown parameter: " + k);
        return false;
      }
    }
  }
  return true;
}

// The top folder gets a fixed name and a null parent. Content is dereferenced for files only;
// folders report size 0 and a null crc32. The checksum is computed anew for each record, so
// listing large files costs time.
jsonw::Json FakePutio::record(const Item& it) {
  jsonw::Json j = {{"id", WireID(it.id)},
                   {"name", it.id == "root" ? "Your Files" : it.name},
                   {"size", it.folder ? 0 : it.size},
                   {"content_type", it.folder ? kFolderType : contentType(it.name)},
                   {"created_at", wireTime(it.created)},
                   {"updated_at", wireTime(it.modified)},
                   {"first_accessed_at", nullptr},
                   {"parent_id", it.id == "root" ? jsonw::Json(nullptr) : jsonw::Json(WireID(it.parent))},
                   {"screenshot", nullptr},
                   {"opensubtitles_hash", nullptr},
                   {"is_mp4_available", false},
                   {"icon", "https://api.put.io/images/file_types/" + std::string(it.folder ? "folder" : "file") + ".png"},
                   {"crc32", it.folder ? jsonw::Json(nullptr) : jsonw::Json(crc32Hex(*it.content))},
                   {"is_shared", false},
                   {"file_type", it.folder ? "FOLDER" : "FILE"}};
  return j;
}

// On false the 400 or 404 is already written and *out is unchanged. The ID of a file gets the same
// 404 as an unknown one.
bool FakePutio::folderArg(Call& c, const std::string& text, Item* out) {
  int64_t n;
  if (!parseNumber(text, &n)) {
    fail(c, 400, "BadRequest", "Invalid folder id: " + text);
    return false;
  }
  Result<Item> it = store_.Get(StoreID(n));
  if (!it.ok() || !it->folder) {
    fail(c, 404, "NotFound", "Folder not found");
    return false;
  }
  *out = *it;
  return true;
}

// Accepts folders too, and "0" for the top folder; handlers that cannot act on those must check
// for themselves.
bool FakePutio::fileArg(Call& c, const std::string& text, Item* out) {
  int64_t n;
  if (!parseNumber(text, &n)) {
    fail(c, 400, "BadRequest", "Invalid file id: " + text);
    return false;
  }
  Result<Item> it = store_.Get(StoreID(n));
  if (!it.ok()) {
    fail(c, 404, "NotFound", "File not found");
    return false;
  }
  *out = *it;
  return true;
}

// The caller holds mu_. An offset past the end gives an empty page with a null cursor.
void FakePutio::listPage(Call& c, const std::string& folder, int64_t offset, int64_t per_page) {
  Result<Item> dir = store_.Get(folder);
  Result<std::vector<Item>> kids = store_.Children(folder);
  if (!dir.ok() || !kids.ok()) return fail(c, 404, "NotFound", "Folder not found");
  jsonw::Json files = jsonw::Json::array();
  const int64_t total = static_cast<int64_t>(kids->size());
  for (int64_t k = offset; k < total && k < offset + per_page; k++) files.push_back(record((*kids)[k]));
  jsonw::Json cursor = nullptr;
  // The cursor holds all that the next page needs, so nothing is kept between calls. With 2500
  // items in pages of 1000, the offsets handed out are 1000 and 2000, then null. With exactly 2000
  // items the second page already ends with null, so no empty page follows.
  if (offset + per_page < total) cursor = "cur:" + folder + ":" + std::to_string(offset + per_page) + ":" + std::to_string(per_page);
  c.reply.JSON(200, jsonw::Json{{"files", files}, {"parent", record(*dir)}, {"cursor", cursor}, {"total", total},
                                {"status", "OK"}});
}

void FakePutio::addRoutes() {
  standin::Standin& s = *kit_;

  s.AddRoute("files.list", "GET", "/v2/files/list").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"parent_id", "per_page", "sort_by", "content_type", "file_type", "hidden", "total"})) return;
    Item dir;
    // Without parent_id the top folder is listed.
    if (!folderArg(c, c.Query("parent_id").empty() ? "0" : c.Query("parent_id"), &dir)) return;
    int64_t per_page = 1000;
    // Zero is refused because its cursor would point at the same offset again and the listing
    // would not end.
    if (!c.Query("per_page").empty() && (!parseNumber(c.Query("per_page"), &per_page) || per_page == 0)) {
      return fail(c, 400, "BadRequest", "Invalid per_page");
    }
    listPage(c, dir.id, 0, std::min<int64_t>(per_page, 1000));
  });
  s.AddRoute("files.continue", "POST", "/v2/files/list/continue").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"cursor", "per_page"}, true)) return;
    const std::string cursor = c.BodyForm()["cursor"];
    // "cur:FOLDER:OFFSET:PER_PAGE"
    std::vector<std::string> parts;
    std::stringstream ss(cursor);
    for (std::string p; std::getline(ss, p, ':');) parts.push_back(p);
    int64_t offset, per_page;
    // The folder part is a store ID such as "root", not a number; listPage answers 404 if it is
    // unknown. The page size comes from the cursor, not from the form's per_page.
    if (parts.size() != 4 || parts[0] != "cur" || !parseNumber(parts[2], &offset) || !parseNumber(parts[3], &per_page)) {
      return fail(c, 400, "BadRequest", "Invalid cursor");
    }
    listPage(c, parts[1], offset, per_page);
  });
  s.AddRoute("files.child", "GET", "/v2/files/{id}/child").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"name"})) return;
    Item dir;
    if (!folderArg(c, c.Var("id"), &dir)) return;
    // Tells an absent name from an empty one: only the absent one is refused here.
    if (!c.req->query().count("name")) return fail(c, 400, "BadRequest", "name is required");
    Result<Item> kid = store_.FindChild(dir.id, c.Query("name"));
    if (!kid.ok()) return fail(c, 404, "NotFound", "File not found");
    c.reply.JSON(200, jsonw::Json{{"file", record(*kid)}, {"status", "OK"}});
  });
  s.AddRoute("files.url", "GET", "/v2/files/{id}/url").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"use_tunnel"})) return;
    Item f;
    if (!fileArg(c, c.Var("id"), &f)) return;
    if (f.folder) return fail(c, 400, "BadRequest", "Folders cannot be downloaded");
    // The token stands for the item, so the URL works without Authorization. The download route
    // leaves the entry in place, so one URL can serve several reads.
    const std::string token = "dl" + std::to_string(next_++);
    downloads_[token] = f.id;
    c.reply.JSON(200, jsonw::Json{{"url", URL() + "/download/" + token}, {"status", "OK"}});
  });
  s.AddRoute("files.get", "GET", "/v2/files/{id}").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    Item f;
    if (!fileArg(c, c.Var("id"), &f)) return;
    c.reply.JSON(200, jsonw::Json{{"file", record(f)}, {"status", "OK"}});
  });
  s.AddRoute("files.create-folder", "POST", "/v2/files/create-folder").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"name", "parent_id", "path"}, true)) return;
    auto form = c.BodyForm();
    Item dir;
    // A missing parent_id reads as empty text and is refused; there is no default as in
    // files.list.
    if (!folderArg(c, form["parent_id"], &dir)) return;
    if (form["name"].empty() || form["name"].find('/') != std::string::npos) {
      return fail(c, 400, "BadRequest", "Invalid name");
    }
    Result<Item> made = store_.MakeFolder(dir.id, form["name"]);
    if (!made.ok()) return fail(c, 500, "InternalError", made.error().Message());
    c.reply.JSON(200, jsonw::Json{{"file", record(*made)}, {"status", "OK"}});
  });
  s.AddRoute("files.delete", "POST", "/v2/files/delete").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"file_ids", "skip_nonexistents", "skip_trash"}, true)) return;
    std::stringstream ss(c.BodyForm()["file_ids"]);
    std::vector<std::string> ids;
    for (std::string p; std::getline(ss, p, ',');) {
      Item it;
      // All IDs are resolved before the first removal, so "5,x" is refused with item 5 still in
      // place.
      if (!fileArg(c, p, &it)) return;
      if (it.id == "root") return fail(c, 400, "BadRequest", "The top folder cannot be deleted");
      ids.push_back(it.id);
    }
    for (const std::string& id : ids) store_.Remove(id, true).Ignore();
    c.reply.JSON(200, jsonw::Json{{"status", "OK"}, {"skipped", 0}});
  });
  // Serves both routes, which differ only in copy. An empty name keeps the item's own.
  auto copyOrMove = [this](Call& c, bool copy) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"file_id", "name", "parent_id"}, true)) return;
    auto form = c.BodyForm();
    Item f, dir;
    if (!fileArg(c, form["file_id"], &f) || !folderArg(c, form["parent_id"], &dir)) return;
    if (f.id == "root") return fail(c, 400, "BadRequest", "The top folder cannot be moved");
    const std::string name = form["name"].empty() ? f.name : form["name"];
    if (copy) {
      if (f.folder) return fail(c, 400, "BadRequest", "Folders cannot be copied");
      Result<Item> out = store_.Copy(f.id, dir.id, name);
      // Gives the copy the source's modification time.
      if (out.ok()) store_.SetModified(out->id, f.modified).Ignore();
    } else {
      // A folder never goes below itself.
      for (Result<Item> up = store_.Get(dir.id); up.ok(); up = store_.Get(up->parent)) {
        // Climbs from the target towards the top. Moving "a" into "a/b" meets b, then a, and is
        // refused; otherwise the two would be each other's ancestors, cut off from the top folder.
        if (up->id == f.id) return fail(c, 400, "BadRequest", "Cannot move a folder into itself");
        if (up->parent.empty()) break;
      }
      (void)store_.Move(f.id, dir.id, name);
    }
    c.reply.JSON(200, jsonw::Json{{"status", "OK"}});
  };
  // Both handlers hold a copy of the lambda, because the local one is gone once addRoutes returns.
  s.AddRoute("files.copy", "POST", "/v2/files/copy").Handle([copyOrMove](Call& c) { copyOrMove(c, true); });
  s.AddRoute("files.move", "POST", "/v2/files/move").Handle([copyOrMove](Call& c) { copyOrMove(c, false); });
  s.AddRoute("files.touch", "POST", "/v2/files/touch").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    // This POST takes its parameters from the query, so admit is not asked to check a form.
    if (!admit(c, {"file_id", "updated_at"})) return;
    Item f;
    if (!fileArg(c, c.Query("file_id"), &f)) return;
    std::optional<Time> t = Time::ParseRFC3339(c.Query("updated_at"));
    if (!t) return fail(c, 400, "BadRequest", "Invalid updated_at");
    // Kept to the second.
    store_.SetModified(f.id, Time::Unix(t->UnixSec())).Ignore();
    c.reply.JSON(200, jsonw::Json{{"status", "OK"}});
  });
  s.AddRoute("trash.empty", "POST", "/v2/trash/empty").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    // Beyond the checks in admit the call changes nothing.
    if (!admit(c, {}, true)) return;
    c.reply.JSON(200, jsonw::Json{{"status", "OK"}});
  });
  s.AddRoute("account.info", "GET", "/v2/account/info").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"download_token", "sharing_friends_count", "features", "intercom", "platform", "pas"})) return;
    const int64_t used = store_.Used();
    const int64_t avail = quota_avail_ >= 0 ? quota_avail_ : quota_size_ - used;
    c.reply.JSON(200, jsonw::Json{{"info", {{"username", "standin"},
                                            {"mail", "user@standin.example"},
                                            {"disk", {{"avail", avail}, {"size", quota_size_}, {"used", used}}}}},
                                  {"status", "OK"}});
  });
  s.AddRoute("download", "GET", "/download/{token}").Handle([this](Call& c) {
    // There is no admit here: the URL alone grants the download, and a client that sends its token
    // along is refused.
    if (!c.Header("Authorization").empty()) return c.reply.Text(400, "downloads take no Authorization");
    if (c.Header("User-Agent").empty()) return c.reply.Text(400, "no User-Agent");
    std::string id;
    {
      // The lock covers only the token lookup, so sending the content does not hold up the other
      // routes.
      std::lock_guard<std::mutex> l(mu_);
      auto it = downloads_.find(c.Var("token"));
      if (it == downloads_.end()) return c.reply.Text(404, "Not Found");
      id = it->second;
    }
    Result<Item> f = store_.Get(id);
    if (!f.ok()) return c.reply.Text(404, "Not Found");
    c.reply.Blob(f->content, c.Header("Range"));
  });
  // The upload host's word that an upload is complete: the file is made from its bytes.
  s.AddRoute("tus.finished", "POST", "/standin/tus-finished").Handle([this](Call& c) {
    // There is no admit here either, as the caller is the tus server, which is given no token.
    std::lock_guard<std::mutex> l(mu_);
    jsonw::Json j = c.BodyJSON();
    if (!j.is_object() || !j.contains("id") || !j.contains("file") || !j.contains("metadata")) {
      return c.reply.Text(400, "bad notice");
    }
    const std::string upload = j["id"].get<std::string>();
    // A repeated notice for one upload gets the first file's ID instead of storing a second file.
    if (auto done = finished_.find(upload); done != finished_.end()) {
      return c.reply.JSON(200, jsonw::Json{{"file_id", WireID(done->second)}});
    }
    const jsonw::Json& md = j["metadata"];
    auto text = [&](const char* k) { return md.contains(k) && md[k].is_string() ? md[k].get<std::string>() : std::string(); };
    int64_t parent;
    if (!parseNumber(text("parent_id"), &parent) || text("name").empty()) return c.reply.Text(400, "bad metadata");
    Result<Item> dir = store_.Get(StoreID(parent));
    if (!dir.ok() || !dir->folder) return c.reply.Text(404, "no such folder");
    std::ifstream in(j["file"].get<std::string>(), std::ios::binary);
    std::stringstream data;
    data << in.rdbuf();
    std::optional<Time> t = Time::ParseRFC3339(text("updated-at"));
    // Must add a file beside one of the same name, not replace it: an Update stores the new file
    // before deleting the old. Without a readable time, a default Time is passed.
    Result<Item> f = store_.PutFile(dir->id, text("name"), data.str(), t ? Time::Unix(t->UnixSec()) : Time(), false);
    if (!f.ok()) return c.reply.Text(500, f.error().Message());
    // Recorded only once the file is stored, so a notice that failed can be sent again.
    finished_[upload] = f->id;
    c.reply.JSON(200, jsonw::Json{{"file_id", WireID(f->id)}});
  });
}

}  // namespace zorvex::putiostandin

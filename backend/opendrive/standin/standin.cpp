/*
 * An in-memory HTTP imitation of the OpenDrive REST API, backed by an item store and reachable
 * through a local server kit. Start brings up the kit and registers the routes; a handler then
 * takes mu_, passes admit and the parameter checks, resolves IDs to items, changes the store and
 * answers. A helper that refuses a call writes the error reply itself and returns false or
 * nothing, so its caller just returns. Content arrives in four calls: create_file adds an empty
 * file, open_file_upload hands out a temp location, upload_file_chunk appends to a buffer and
 * close_file_upload moves that buffer into the store. Sessions, uploads, counters and the store
 * are shared by the handlers under mu_.
 */
#include "backend/opendrive/standin/standin.h"

#include <algorithm>
#include <cctype>
#include <optional>
#include <set>

#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/random/random.h"
#include "fs/fstest/standin/multipart.h"

namespace zorvex::opendrivestandin {
namespace {

using standin::Call;
using standin::Item;

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes above 127 become where char is signed.
std::string lower(std::string s) {
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// Only fills in the reply and does not end the handler, so the caller must return right after it
// or a later reply would be written on top. The code appears both as the HTTP status and inside
// the JSON.
void fail(Call& c, int status, const std::string& message) {
  c.reply.JSON(status, jsonw::Json{{"error", {{"code", status}, {"message", message}}}});
}

// The service refuses these in names, and spaces at either end.
bool badName(const std::string& name) {
  // The empty test must come first, since front() and back() are undefined on an empty string.
  return name.empty() || name.find_first_of("\\\"<>*?:|/") != std::string::npos || name.front() == ' ' ||
         name.back() == ' ';
}

// At most 18 digits pass, so the largest value is 999999999999999999, which fits in int64_t and
// lets callers use std::stoll without an out-of-range exception. Signs, spaces and empty text
// fail.
bool digits(const std::string& s) {
  return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// The inverse of WireID: the wire calls the top folder "0", the store calls it "root". Other IDs
// are the same on both sides.
std::string storeID(const std::string& wire) { return wire == "0" ? "root" : wire; }

// Int takes only JSON integers, so a number sent in quotes is refused for such a key.
enum class Kind { Text, Int };
struct Key {
  const char* name;
  Kind kind;
};

// The JSON body of a call: exactly the keys given, each of its kind.
std::optional<jsonw::Json> body(Call& c, std::initializer_list<Key> keys) {
  jsonw::Json j = c.BodyJSON();
  // An array or a bare value is refused here, before the key lookups below that need an object.
  if (!j.is_object()) {
    fail(c, 400, "Request body must be a JSON object");
    return std::nullopt;
  }
  // Unknown keys are looked for before missing ones, so a misspelt key is reported under the name
  // the client sent and not as a missing parameter.
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (std::none_of(keys.begin(), keys.end(), [&](const Key& k) { return it.key() == k.name; })) {
      fail(c, 400, "Unknown parameter: " + it.key());
      return std::nullopt;
    }
  }
  for (const Key& k : keys) {
    auto it = j.find(k.name);
    if (it == j.end()) {
      fail(c, 400, gofmt::Sprintf("Missing parameter: %s", k.name));
      return std::nullopt;
    }
    // Picks the type test by kind. Handlers rely on it: once body returns a value, they read the
    // listed keys as strings or integers without testing again.
    if (k.kind == Kind::Text ? !it->is_string() : !it->is_number_integer()) {
      fail(c, 400, gofmt::Sprintf("Invalid value of parameter: %s", k.name));
      return std::nullopt;
    }
  }
  return j;
}

// With no list given, a single query parameter is enough to refuse the call. Only the names are
// checked; an allowed parameter may be absent.
bool noQuery(Call& c, std::initializer_list<const char*> allowed = {}) {
  for (const auto& [k, v] : c.req->query()) {
    if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return k == a; })) {
      fail(c, 400, "Unknown parameter: " + k);
      return false;
    }
  }
  return true;
}

// A multipart/form-data body: the text fields and the one file part.
struct Form {
  std::map<std::string, std::string> fields;
  std::string file_field, file_name, file;
  // Counts the file parts, because a second one overwrites the name and content of the first. The
  // caller compares this with 1 to refuse such bodies.
  int files = 0;
};

// Unlike body, this writes no reply on failure; the caller has to turn an empty result into an
// error.
std::optional<Form> parseForm(const std::string& content_type, const std::string& text) {
  auto parts = standin::ParseMultipart(content_type, text, "form-data");
  if (!parts.ok()) return std::nullopt;
  Form form;
  for (standin::MultipartPart& part : *parts) {
    // Having a filename is what makes a part the file; its field name is kept for the caller to
    // check. A text field sent twice keeps the last value.
    if (part.filename) {
      form.files++;
      form.file_field = part.name;
      form.file_name = *part.filename;
      form.file = std::move(part.body);
    } else {
      form.fields[part.name] = std::move(part.body);
    }
  }
  return form;
}

}  // namespace

Result<std::unique_ptr<FakeOpenDrive>> FakeOpenDrive::Start(Options o) {
  std::unique_ptr<FakeOpenDrive> f(new FakeOpenDrive());
  f->o_ = o;
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = o.max_body_bytes}));
  // Must follow the assignment of kit_, which addRoutes dereferences. The handlers capture the raw
  // object pointer, which stays valid when the unique_ptr is moved to the caller.
  f->addRoutes();
  return f;
}

// The server goes first, while the mutex, store and session map its handlers use through the
// captured pointer still exist.
FakeOpenDrive::~FakeOpenDrive() { kit_.reset(); }

// Turns a store ID into the form clients see; replies must go through it so the top folder appears
// as "0".
std::string FakeOpenDrive::WireID(const Item& item) { return item.id == "root" ? "0" : item.id; }

std::vector<std::string> FakeOpenDrive::Sessions() {
  std::lock_guard<std::mutex> l(mu_);
  std::vector<std::string> out;
  // Expired sessions are listed too, since expiry is only tested when a call presents the ID.
  for (const auto& [id, expiry] : sessions_) out.push_back(id);
  return out;
}

void FakeOpenDrive::ExpireSessions() {
  std::lock_guard<std::mutex> l(mu_);
  // Moves the expiry to now but keeps the entries, so later calls get "Session expired" and not
  // "Invalid session ID". The steady clock never runs backwards, so the test in session() fails
  // from here on.
  for (auto& [id, expiry] : sessions_) expiry = std::chrono::steady_clock::now();
}

// Finds a direct child by name without regard to case, so "Docs" matches "docs". A store error
// looks the same as no match. It takes no lock: the caller holds mu_.
std::optional<Item> FakeOpenDrive::child(const std::string& parent, const std::string& name) {
  Result<std::vector<Item>> kids = store_.Children(parent);
  if (!kids.ok()) return std::nullopt;
  const std::string want = lower(name);
  for (const Item& k : *kids) {
    if (lower(k.name) == want) return k;
  }
  return std::nullopt;
}

// Walks down from the root one name at a time. For "a/b" it looks up "a" from 0 to 1, then "b"
// from 2 to 3, and stops with start at 4. An empty path gives the root and one trailing slash is
// accepted, but a leading slash looks up an empty name. It locks mu_ itself, so code already
// holding that mutex must not call it.
Result<Item> FakeOpenDrive::At(const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  ZX_ASSIGN_OR_RETURN(Item it, store_.Get("root"));
  size_t start = 0;
  while (start < path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::optional<Item> next = child(it.id, path.substr(start, end - start));
    if (!next) return standin::ErrNotFound();
    it = *next;
    start = end + 1;
  }
  return it;
}

jsonw::Json FakeOpenDrive::folderRecord(const Item& it) {
  int64_t sub = 0;
  // Counts direct subfolders only, not files or deeper levels, and stays 0 if the children cannot
  // be read. Reads the store, so the caller holds mu_.
  if (auto kids = store_.Children(it.id); kids.ok()) {
    sub = std::count_if(kids->begin(), kids->end(), [](const Item& k) { return k.folder; });
  }
  return jsonw::Json{{"FolderID", WireID(it)},
                     {"Name", it.name},
                     {"DateCreated", it.created.UnixSec()},
                     {"DirUpdateTime", it.modified.UnixSec()},
                     {"Access", 0},
                     {"DateModified", it.modified.UnixSec()},
                     {"Shared", "0"},
                     {"ChildFolders", sub},
                     {"Link", "https://standin.invalid/folder/" + WireID(it)},
                     {"Encrypted", "0"}};
}

// Size and DateModified are strings here, while folderRecord gives its dates as numbers; clients
// have to parse both forms.
jsonw::Json FakeOpenDrive::fileRecord(const Item& it) {
  const size_t dot = it.name.rfind('.');
  return jsonw::Json{{"FileId", WireID(it)},
                     {"FileHash", it.md5},
                     {"Name", it.name},
                     {"GroupID", 0},
                     {"Extension", dot == std::string::npos ? std::string() : it.name.substr(dot + 1)},
                     {"Size", std::to_string(it.size)},
                     {"Views", "0"},
                     {"Version", "1"},
                     {"Downloads", "0"},
                     {"DateModified", std::to_string(it.modified.UnixSec())},
                     {"Access", "0"},
                     {"Link", "https://standin.invalid/file/" + it.id},
                     {"DownloadLink", "https://standin.invalid/download/" + it.id},
                     {"StreamingLink", ""},
                     {"TempStreamingLink", ""},
                     {"EditLink", ""},
                     {"ThumbLink", ""},
                     {"Password", ""},
                     {"EditOnline", 0}};
}

// Serves both list and itembyname. The filter has its own flag, so an empty only_name with
// has_only set filters by the empty name and does not return everything.
jsonw::Json FakeOpenDrive::listing(const Item& dir, const std::string& only_name, bool has_only) {
  jsonw::Json folders = jsonw::Json::array(), files = jsonw::Json::array();
  if (auto kids = store_.Children(dir.id); kids.ok()) {
    for (const Item& k : *kids) {
      if (has_only && lower(k.name) != lower(only_name)) continue;
      (k.folder ? folders : files).push_back(k.folder ? folderRecord(k) : fileRecord(k));
    }
  }
  // The root is answered with an empty name and an empty parent ID; for other folders the parent
  // is fetched so that its ID can be put in wire form.
  return jsonw::Json{{"Name", dir.id == "root" ? std::string() : dir.name},
                     {"ParentFolderID", dir.id == "root" ? std::string() : WireID(*store_.Get(dir.parent))},
                     {"DirectFolderLink", "https://standin.invalid/folder/" + WireID(dir)},
                     {"ResponseType", 0},
                     {"Folders", std::move(folders)},
                     {"Files", std::move(files)}};
}

// The checks every call passes first: the rate and the busy schedule. The caller holds mu_.
bool FakeOpenDrive::admit(Call& c) {
  // Counts refused calls as well, which keeps the busy schedule fixed: with busy_every at 3, calls
  // 3, 6 and 9 get a 503. Zero or less turns the schedule off.
  calls_++;
  if (o_.busy_every > 0 && calls_ % o_.busy_every == 0) {
    // Sent as HTML, not in the JSON form that fail writes, so a client cannot count on parsing
    // this error.
    c.reply.Text(503, "<html><body>Service Unavailable</body></html>", "text/html");
    return false;
  }
  if (o_.calls_per_second > 0) {
    // A sliding one-second window over the times of admitted calls. With a limit of 2 and calls
    // admitted at 0.0 and 0.4 s, a call at 0.9 s is refused; at 1.0 s the first entry drops out
    // and a call is admitted.
    const auto now = std::chrono::steady_clock::now();
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
    // Returns before the push below, so refused calls take no place in the window and retrying
    // early does not lengthen the wait.
    if (static_cast<int>(recent_.size()) >= o_.calls_per_second) {
      c.reply.Text(429, "<html><body>Too Many Requests</body></html>", "text/html");
      c.reply.header.Set("Retry-After", "1");
      return false;
    }
    recent_.push_back(now);
  }
  return true;
}

// Whether id is a live session. The caller holds mu_.
bool FakeOpenDrive::session(Call& c, const std::string& id) {
  // Unknown and expired IDs both give 401 but with different messages. A successful check does not
  // extend the session.
  auto it = sessions_.find(id);
  if (it == sessions_.end()) {
    fail(c, 401, "Invalid session ID");
    return false;
  }
  if (std::chrono::steady_clock::now() >= it->second) {
    fail(c, 401, "Session expired");
    return false;
  }
  return true;
}

// The helper lambdas below expect mu_ to be held by the handler. Handlers must capture them by
// value, because these locals are gone once this method returns while the routes live on.
void FakeOpenDrive::addRoutes() {
  standin::Standin& s = *kit_;
  // The session in a JSON body, and no query at all.
  auto jsonCall = [this](Call& c, std::initializer_list<Key> keys) -> std::optional<jsonw::Json> {
    // admit runs first so that malformed calls also count towards the busy schedule and the rate.
    // The session comes last because its ID is only known to be a string after body has checked
    // it; keys must therefore include session_id as Text.
    if (!admit(c) || !noQuery(c)) return std::nullopt;
    std::optional<jsonw::Json> j = body(c, keys);
    if (!j || !session(c, (*j)["session_id"].get<std::string>())) return std::nullopt;
    return j;
  };
  // The ID of a file gets the same 404 as an ID that does not exist.
  auto folderArg = [this](Call& c, const std::string& wire) -> std::optional<Item> {
    Result<Item> it = store_.Get(storeID(wire));
    if (!it.ok() || !it->folder) {
      fail(c, 404, "Folder not found");
      return std::nullopt;
    }
    return *it;
  };
  // The mirror of folderArg: a folder's ID, the top folder's "0" included, is answered as not
  // found.
  auto fileArg = [this](Call& c, const std::string& wire) -> std::optional<Item> {
    Result<Item> it = store_.Get(storeID(wire));
    if (!it.ok() || it->folder) {
      fail(c, 404, "File not found");
      return std::nullopt;
    }
    return *it;
  };
  auto nameArg = [](Call& c, const std::string& name) {
    if (!badName(name)) return true;
    fail(c, 400, "Invalid name");
    return false;
  };

  s.AddRoute("login", "POST", "/api/v1/session/login.json").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c) || !noQuery(c)) return;
    // Does not use jsonCall, which demands a session that the client does not have before login.
    std::optional<jsonw::Json> j = body(c, {{"username", Kind::Text}, {"passwd", Kind::Text}});
    if (!j) return;
    if ((*j)["username"] != o_.username || (*j)["passwd"] != o_.password) {
      return fail(c, 401, "Username or password is incorrect");
    }
    std::string id = "sess";
    for (char ch : random::String(28)) id += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    // The lifetime runs from login and is not renewed by use.
    sessions_[id] = std::chrono::steady_clock::now() + o_.session_lifetime;
    c.reply.JSON(200, jsonw::Json{{"SessionID", id},
                                  {"UserName", o_.username},
                                  {"UserFirstName", "Stand"},
                                  {"UserLastName", "In"},
                                  {"AccType", "1"},
                                  {"UserLang", "en"},
                                  {"UserID", "1"},
                                  {"IsAccountUser", 1},
                                  {"DriveName", "standin"},
                                  {"UserLevel", "1"},
                                  {"UserPlan", "Free"},
                                  {"FVersioning", "0"},
                                  {"UserDomain", ""},
                                  {"PartnerUsersDomain", ""}});
  });
  s.AddRoute("list", "GET", "/api/v1/folder/list.json/{session}/{folder}").Handle([this, folderArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    // The session is part of the path here, so it is checked directly and not through jsonCall.
    if (!admit(c) || !noQuery(c) || !session(c, c.Var("session"))) return;
    std::optional<Item> dir = folderArg(c, c.Var("folder"));
    if (dir) c.reply.JSON(200, listing(*dir, "", false));
  });
  s.AddRoute("itembyname", "GET", "/api/v1/folder/itembyname.json/{session}/{folder}")
      .Query("name", "*")
      .Handle([this, folderArg](Call& c) {
        std::lock_guard<std::mutex> l(mu_);
        if (!admit(c) || !noQuery(c, {"name"}) || !session(c, c.Var("session"))) return;
        std::optional<Item> dir = folderArg(c, c.Var("folder"));
        // A name that matches nothing is still a 200, with empty Folders and Files arrays.
        if (dir) c.reply.JSON(200, listing(*dir, c.Query("name"), true));
      });
  s.AddRoute("folder", "POST", "/api/v1/folder.json").Handle([this, jsonCall, folderArg, nameArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::optional<jsonw::Json> j =
        jsonCall(c, {{"session_id", Kind::Text}, {"folder_name", Kind::Text}, {"folder_sub_parent", Kind::Text},
                     {"folder_is_public", Kind::Int}, {"folder_public_upl", Kind::Int},
                     {"folder_public_display", Kind::Int}, {"folder_public_dnl", Kind::Int}});
    if (!j) return;
    std::optional<Item> parent = folderArg(c, (*j)["folder_sub_parent"]);
    const std::string name = (*j)["folder_name"];
    // The parent is tested first, so a 404 already written by folderArg is not replaced by a name
    // error.
    if (!parent || !nameArg(c, name)) return;
    // A file of that name blocks the new folder too, since child looks at both kinds and ignores
    // case.
    if (child(parent->id, name)) return fail(c, 409, "Folder already exists");
    Result<Item> made = store_.MakeFolder(parent->id, name);
    if (!made.ok()) return fail(c, 500, made.error().Message());
    jsonw::Json r = folderRecord(*made);
    // The reply to a creation differs from a listing entry: it lacks these two keys and has a
    // Description.
    r.erase("ChildFolders");
    r.erase("Encrypted");
    r["Description"] = "";
    c.reply.JSON(200, r);
  });
  s.AddRoute("folder.remove", "POST", "/api/v1/folder/remove.json").Handle([this, jsonCall, folderArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::optional<jsonw::Json> j = jsonCall(c, {{"session_id", Kind::Text}, {"folder_id", Kind::Text}});
    if (!j) return;
    std::optional<Item> dir = folderArg(c, (*j)["folder_id"]);
    if (!dir) return;
    // Tested on the store ID, after folderArg has turned the wire's "0" into "root".
    if (dir->id == "root") return fail(c, 403, "The top folder cannot be removed");
    store_.Remove(dir->id, true).Ignore();
    c.reply.JSON(200, jsonw::Json{{"DirUpdateTime", Time::Now().UnixSec()}});
  });
  s.AddRoute("folder.move_copy", "POST", "/api/v1/folder/move_copy.json")
      .Handle([this, jsonCall, folderArg, nameArg](Call& c) {
        std::lock_guard<std::mutex> l(mu_);
        std::optional<jsonw::Json> j =
            jsonCall(c, {{"session_id", Kind::Text}, {"folder_id", Kind::Text}, {"dst_folder_id", Kind::Text},
                         {"move", Kind::Text}, {"new_folder_name", Kind::Text}});
        if (!j) return;
        std::optional<Item> dir = folderArg(c, (*j)["folder_id"]);
        if (!dir) return;
        std::optional<Item> to = folderArg(c, (*j)["dst_folder_id"]);
        const std::string name = (*j)["new_folder_name"];
        if (!to || !nameArg(c, name)) return;
        // The flag is JSON text, not a boolean, so only the string "true" passes.
        if ((*j)["move"] != "true") return fail(c, 400, "Only moves of folders are supported");
        if (dir->id == "root") return fail(c, 403, "The top folder cannot be moved");
        // A match with the folder itself is no conflict, which lets a rename change only the case,
        // such as "docs" to "Docs" in the same parent.
        if (auto old = child(to->id, name); old && old->id != dir->id) return fail(c, 409, "Folder already exists");
        // Not into itself or below.
        for (std::string at = to->id; !at.empty();) {
          // The loop climbs from the target to the top through the parents. Moving A into A/B/C
          // visits C, B and then A, which matches and is refused; without this the moved subtree
          // would become its own ancestor. Starting at the target itself also covers a move of A
          // into A.
          if (at == dir->id) return fail(c, 400, "A folder cannot be moved into itself");
          Result<Item> up = store_.Get(at);
          at = up.ok() ? up->parent : std::string();
        }
        Result<Item> out = store_.Move(dir->id, to->id, name);
        if (!out.ok()) return fail(c, 500, out.error().Message());
        c.reply.JSON(200, jsonw::Json{{"FolderID", WireID(*out)}});
      });
  s.AddRoute("file.move_copy", "POST", "/api/v1/file/move_copy.json")
      .Handle([this, jsonCall, folderArg, fileArg, nameArg](Call& c) {
        std::lock_guard<std::mutex> l(mu_);
        std::optional<jsonw::Json> j =
            jsonCall(c, {{"session_id", Kind::Text}, {"src_file_id", Kind::Text}, {"dst_folder_id", Kind::Text},
                         {"move", Kind::Text}, {"overwrite_if_exists", Kind::Text}, {"new_file_name", Kind::Text}});
        if (!j) return;
        std::optional<Item> f = fileArg(c, (*j)["src_file_id"]);
        if (!f) return;
        std::optional<Item> to = folderArg(c, (*j)["dst_folder_id"]);
        const std::string name = (*j)["new_file_name"];
        if (!to || !nameArg(c, name)) return;
        const std::string move = (*j)["move"], overwrite = (*j)["overwrite_if_exists"];
        // Both flags must be exactly "true" or "false" as text; the message names move for either
        // one.
        if ((move != "true" && move != "false") || (overwrite != "true" && overwrite != "false")) {
          return fail(c, 400, "Invalid value of parameter: move");
        }
        // Overwriting replaces files only: a folder of that name is a conflict whatever the flag
        // says. The old file is removed first so that the name is free for the move or copy. A
        // match with the source itself is left alone, which allows a rename that changes only the
        // case.
        if (auto old = child(to->id, name); old && old->id != f->id) {
          if (old->folder || overwrite != "true") return fail(c, 409, "File already exists");
          store_.Remove(old->id).Ignore();
        }
        Result<Item> out = move == "true" ? store_.Move(f->id, to->id, name) : store_.Copy(f->id, to->id, name);
        if (!out.ok()) return fail(c, 500, out.error().Message());
        c.reply.JSON(200, jsonw::Json{{"FileID", WireID(*out)}, {"Size", std::to_string(out->size)}});
      });
  s.AddRoute("create_file", "POST", "/api/v1/upload/create_file.json")
      .Handle([this, jsonCall, folderArg, nameArg](Call& c) {
        std::lock_guard<std::mutex> l(mu_);
        std::optional<jsonw::Json> j =
            jsonCall(c, {{"session_id", Kind::Text}, {"folder_id", Kind::Text}, {"file_name", Kind::Text}});
        if (!j) return;
        std::optional<Item> dir = folderArg(c, (*j)["folder_id"]);
        const std::string name = (*j)["file_name"];
        if (!dir || !nameArg(c, name)) return;
        // There is no overwrite here: to replace a file's content, a client opens an upload on its
        // existing ID.
        if (child(dir->id, name)) return fail(c, 409, "File already exists");
        // The empty file is visible in listings at once, and its ID is what the following upload
        // calls refer to.
        Result<Item> f = store_.PutFile(dir->id, name, std::string(), Time(), false);
        if (!f.ok()) return fail(c, 500, f.error().Message());
        jsonw::Json r = fileRecord(*f);
        r["TempLocation"] = "";
        r["DirUpdateTime"] = Time::Now().UnixSec();
        r["SpeedLimit"] = 0;
        r["RequireCompression"] = 0;
        r["RequireHash"] = 0;
        r["RequireHashOnly"] = 0;
        c.reply.JSON(200, r);
      });
  s.AddRoute("open_file_upload", "POST", "/api/v1/upload/open_file_upload.json")
      .Handle([this, jsonCall, fileArg](Call& c) {
        std::lock_guard<std::mutex> l(mu_);
        std::optional<jsonw::Json> j =
            jsonCall(c, {{"session_id", Kind::Text}, {"file_id", Kind::Text}, {"file_size", Kind::Int}});
        if (!j) return;
        std::optional<Item> f = fileArg(c, (*j)["file_id"]);
        if (!f) return;
        const int64_t size = (*j)["file_size"];
        // Zero is valid: such an upload can be closed without any chunk.
        if (size < 0) return fail(c, 400, "Invalid value of parameter: file_size");
        // The counter only grows, so a temp location is not handed out twice by one instance, and
        // one file can have several uploads open at once.
        const std::string temp = "temp" + std::to_string(next_temp_++);
        // Keeps the file's ID, the announced size and an empty buffer; the stored file is
        // untouched until the upload is closed.
        uploads_[temp] = Upload{f->id, size, std::string()};
        c.reply.JSON(200, jsonw::Json{{"TempLocation", temp},
                                      {"RequireCompression", false},
                                      {"RequireHash", false},
                                      {"RequireHashOnly", false},
                                      {"SpeedLimit", 0}});
      });
  s.AddRoute("upload_file_chunk", "POST", "/api/v1/upload/upload_file_chunk.json").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c) || !noQuery(c)) return;
    // The chunk comes as a multipart form with the session in a text field, so jsonCall does not
    // fit and its checks are repeated here in form terms.
    std::optional<Form> form = parseForm(c.Header("Content-Type"), c.body);
    if (!form || form->files != 1 || form->file_field != "file_data") return fail(c, 400, "Missing parameter: file_data");
    static const std::set<std::string> kFields = {"session_id", "file_id", "temp_location", "chunk_offset",
                                                  "chunk_size"};
    // Together with the next loop this requires exactly the five fields, so the lookups after them
    // find real values.
    for (const auto& [k, v] : form->fields) {
      if (!kFields.count(k)) return fail(c, 400, "Unknown parameter: " + k);
    }
    for (const std::string& k : kFields) {
      if (!form->fields.count(k)) return fail(c, 400, "Missing parameter: " + k);
    }
    if (!session(c, form->fields["session_id"])) return;
    auto up = uploads_.find(form->fields["temp_location"]);
    // The temp location must belong to the file named in the same call; a mismatch is answered
    // like an unknown upload.
    if (up == uploads_.end() || up->second.file != storeID(form->fields["file_id"])) {
      return fail(c, 404, "Upload not found");
    }
    const std::string offset = form->fields["chunk_offset"], size = form->fields["chunk_size"];
    // Must come before the std::stoll calls below, which throw on text that is not a number.
    if (!digits(offset) || !digits(size)) return fail(c, 400, "Invalid value of parameter: chunk_offset");
    Upload& u = up->second;
    // Chunks must arrive in order without gaps or overlap: with 10 bytes held, only offset 10 is
    // accepted. Sending an earlier chunk again is refused and leaves the buffer as it was.
    if (std::stoll(offset) != static_cast<int64_t>(u.data.size())) return fail(c, 400, "Wrong chunk offset");
    // The declared size must equal the bytes received, and the total must not pass the announced
    // size: with 25 announced and 20 held, the next chunk may have at most 5 bytes.
    if (std::stoll(size) != static_cast<int64_t>(form->file.size()) ||
        static_cast<int64_t>(u.data.size() + form->file.size()) > u.size) {
      return fail(c, 400, "Wrong chunk size");
    }
    u.data += form->file;
    // Reports the bytes of this chunk, not the running total its name suggests.
    c.reply.JSON(200, jsonw::Json{{"TotalWritten", static_cast<int64_t>(form->file.size())}});
  });
  s.AddRoute("close_file_upload", "POST", "/api/v1/upload/close_file_upload.json")
      .Handle([this, jsonCall, fileArg](Call& c) {
        std::lock_guard<std::mutex> l(mu_);
        std::optional<jsonw::Json> j = jsonCall(c, {{"session_id", Kind::Text}, {"file_id", Kind::Text},
                                                    {"file_size", Kind::Int}, {"temp_location", Kind::Text}});
        if (!j) return;
        std::optional<Item> f = fileArg(c, (*j)["file_id"]);
        if (!f) return;
        auto up = uploads_.find((*j)["temp_location"]);
        if (up == uploads_.end() || up->second.file != f->id) return fail(c, 404, "Upload not found");
        // The size given now must equal the one announced at opening, and all bytes must have
        // arrived. A refusal keeps the upload, so the client can send the remaining chunks and
        // close again.
        if ((*j)["file_size"] != up->second.size || static_cast<int64_t>(up->second.data.size()) != up->second.size) {
          return fail(c, 400, "File size mismatch");
        }
        // Writes by parent and name as they are now, so a file renamed during the upload keeps its
        // new name. The buffer is moved out, so the entry is useless afterwards and is erased even
        // if the write fails.
        Result<Item> out = store_.PutFile(f->parent, f->name, std::move(up->second.data), Time(), true);
        uploads_.erase(up);
        if (!out.ok()) return fail(c, 500, out.error().Message());
        // Size is a number in this reply, but text in file records and in the move_copy reply.
        c.reply.JSON(200, jsonw::Json{{"FileID", WireID(*out)}, {"FileHash", out->md5}, {"Size", out->size}});
      });
  s.AddRoute("filesettings", "PUT", "/api/v1/file/filesettings.json").Handle([this, jsonCall, fileArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::optional<jsonw::Json> j = jsonCall(
        c, {{"session_id", Kind::Text}, {"file_id", Kind::Text}, {"file_modification_time", Kind::Text}});
    if (!j) return;
    std::optional<Item> f = fileArg(c, (*j)["file_id"]);
    if (!f) return;
    const std::string t = (*j)["file_modification_time"];
    // The time is Unix seconds as text. Digits only means that times before 1970 are refused, and
    // std::stoll below cannot throw.
    if (!digits(t)) return fail(c, 400, "Invalid value of parameter: file_modification_time");
    store_.SetModified(f->id, Time::Unix(std::stoll(t))).Ignore();
    c.reply.JSON(200, jsonw::Json{{"FileId", WireID(*f)}, {"DateModified", t}});
  });
  s.AddRoute("access", "POST", "/api/v1/file/access.json").Handle([this, jsonCall, fileArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::optional<jsonw::Json> j =
        jsonCall(c, {{"session_id", Kind::Text}, {"file_id", Kind::Text}, {"file_ispublic", Kind::Int}});
    if (!j) return;
    if (std::optional<Item> f = fileArg(c, (*j)["file_id"])) {
      // Nothing is stored: the flag is echoed back once the file is known to exist.
      c.reply.JSON(200, jsonw::Json{{"FileIsPublic", (*j)["file_ispublic"]}});
    }
  });
  s.AddRoute("download", "GET", "/api/v1/download/file.json/{file}").Handle([this, fileArg](Call& c) {
    // Declared outside the locked block so that the item found there outlives it. The content is
    // sent after mu_ is released, so writing a large reply does not hold up other calls.
    std::optional<Item> f;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (!admit(c) || !noQuery(c, {"session_id"}) || !session(c, c.Query("session_id"))) return;
      f = fileArg(c, c.Var("file"));
    }
    // Empty when fileArg has already written its 404, which must then be left in place.
    if (f) c.reply.Blob(f->content, c.Header("Range"));
  });
  s.AddRoute("file.delete", "DELETE", "/api/v1/file.json/{session}/{file}").Handle([this, fileArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c) || !noQuery(c) || !session(c, c.Var("session"))) return;
    std::optional<Item> f = fileArg(c, c.Var("file"));
    if (!f) return;
    // An upload still open for this file can no longer be closed, since close_file_upload looks
    // the file up first.
    store_.Remove(f->id).Ignore();
    c.reply.JSON(200, jsonw::Json{{"DirUpdateTime", Time::Now().UnixSec()}});
  });
}

}  // namespace zorvex::opendrivestandin

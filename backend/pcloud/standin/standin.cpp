/*
 * Answers pcloud API calls over HTTP from a local item store. Start brings up the kit, then the
 * OAuth endpoint on it, then registers the routes, and from there on requests run in the lambdas
 * made by addRoutes. An API handler locks mu_, passes admit, turns the numbers in the request into
 * store items, reads or changes store_, and answers with the record that item builds. Whichever
 * check fails first writes the reply itself, so the handler only has to return. The download route
 * stands apart: it asks for no token and finds its file through the links_ entry that getfilelink
 * left.
 */
#include "backend/pcloud/standin/standin.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "fs/fstest/standin/multipart.h"

namespace zorvex::pcloudstandin {
namespace {

using standin::Call;
using standin::Item;

// These codes travel in the reply body as "result"; fail sends them under HTTP status 200, so a
// client has to read the body to notice a refusal.
constexpr int kUnknownParameter = 1999;
// Also the answer to an mtime that is not all digits and to a form that carries no file.
constexpr int kMissingParameter = 1001;
constexpr int kLoginRequired = 1000;
constexpr int kInvalidName = 2001;
constexpr int kAccessDenied = 2003;
constexpr int kExists = 2004;
// Also given when the number belongs to an existing item that is a file; kNoFile mirrors this for
// a folder's number.
constexpr int kNoFolder = 2005;
constexpr int kNotEmpty = 2006;
constexpr int kNoFile = 2009;
constexpr int kIntoItself = 2043;

// "Thu, 21 Nov 2019 10:15:30 +0000": the service's time form, to the second, in UTC.
std::string wireTime(Time t) {
  static constexpr std::array<const char*, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // The fields are taken in UTC because the format below ends in a fixed +0000. Months count from
  // 1, hence the subtraction when indexing; weekdays index the table directly, with Sunday at 0.
  const Time::Civil c = t.UTC().Fields();
  return gofmt::Sprintf("%s, %02d %s %04d %02d:%02d:%02d +0000", days[c.weekday], c.day, months[c.month - 1],
                        c.year, c.hour, c.minute, c.second);
}

// The limit of 18 digits keeps each accepted number within int64_t, whose largest value has 19
// digits, so the std::stoll calls on checked input cannot throw.
bool allDigits(const std::string& s) {
  return !s.empty() && s.size() < 19 && std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; });
}

// Drops the two-character "id" prefix of a store ID: "id12" becomes "12". The top folder has no
// number in the store and is "0" on the wire. folderID does the reverse.
std::string number(const std::string& store_id) { return store_id == "root" ? "0" : store_id.substr(2); }

// An empty name counts as bad too, so a missing name parameter gets the invalid-name answer.
bool badName(const std::string& name) {
  return name.empty() || name.find('\\') != std::string::npos || name.find('/') != std::string::npos;
}

// A multipart/form-data body: the text fields, and the file part's field name and content.
struct Form {
  // Keyed by field name; when a field is repeated, the last one wins.
  std::map<std::string, std::string> fields;
  std::string file_field, file_name, file;
  // Tells an uploaded file with no content from a form without a file part, since file is empty in
  // both cases.
  bool has_file = false;
};

// Gives nullopt when the body does not parse as multipart. A form without a file still parses and
// leaves has_file false for the caller to check.
std::optional<Form> parseForm(const std::string& content_type, const std::string& text) {
  auto parts = standin::ParseMultipart(content_type, text, "form-data");
  if (!parts.ok()) return std::nullopt;
  Form form;
  for (standin::MultipartPart& part : *parts) {
    // The presence of a filename, even an empty one, is what makes a part the file. With several
    // file parts the last one is kept.
    if (part.filename) {
      form.has_file = true;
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

Result<std::unique_ptr<FakePcloud>> FakePcloud::Start(Options o) {
  // The constructor is private, which std::make_unique cannot reach. The object stays on the heap
  // at one address, as the route handlers capture this.
  std::unique_ptr<FakePcloud> f(new FakePcloud());
  f->o_ = o;
  // The kit has to be running before the next step, because its URL supplies the default host.
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = o.max_body_bytes}));
  // Like the service, a code exchange names the API host of the account.
  std::string host = o.hostname.value_or(f->kit_->URL().substr(f->kit_->URL().find("://") + 3));
  standin::OAuthServer::Options oo{.lifetime = o.token_lifetime};
  if (!host.empty()) oo.exchange_fields["hostname"] = host;
  f->oauth_ = std::make_unique<standin::OAuthServer>(*f->kit_, oo);
  f->addRoutes();
  return f;
}

// Members are destroyed in reverse order of declaration, which would take links_, mu_, store_ and
// oauth_ away before kit_. The explicit reset puts kit_ first.
FakePcloud::~FakePcloud() {
  // Requests in flight reach the OAuth endpoint and this object: stop serving first.
  kit_.reset();
}

std::string FakePcloud::WireID(const Item& item) { return (item.folder ? "d" : "f") + number(item.id); }

void FakePcloud::SetQuota(int64_t quota) {
  std::lock_guard<std::mutex> l(mu_);
  quota_ = quota;
}

// Affects only links handed out later: each Link keeps the expiry computed when it was made.
void FakePcloud::SetLinkLifetime(std::chrono::seconds s) {
  std::lock_guard<std::mutex> l(mu_);
  o_.link_lifetime = s;
}

std::string FakePcloud::folderID(const std::string& n) const {
  // "0" is handled before the digit check, since "id0" would not name the top folder. Other
  // numbers gain the prefix, so "12" becomes "id12"; text that is not a number gives an empty ID,
  // which the callers pass to the store lookup like any other.
  if (n == "0") return "root";
  return allDigits(n) ? "id" + n : std::string();
}

// Zero is the top folder's number and so never names a file. Files and folders share the same "id"
// form, so callers still have to check which kind of item they got.
std::string FakePcloud::fileID(const std::string& n) const { return allDigits(n) && n != "0" ? "id" + n : std::string(); }

void FakePcloud::fail(Call& c, int result, const std::string& text) {
  c.reply.JSON(200, jsonw::Json{{"result", result}, {"error", text}});
}

// Builds the record used in the replies. Call it with mu_ held when with_contents is set, since it
// then reads the folder's children from the store.
jsonw::Json FakePcloud::item(const Item& it, bool with_contents) {
  jsonw::Json j = {{"id", WireID(it)},
                   {"name", it.name},
                   {"isfolder", it.folder},
                   {"created", wireTime(it.created)},
                   {"modified", wireTime(it.modified)},
                   {"ismine", true},
                   {"thumb", false},
                   {"isshared", false},
                   {"comments", 0},
                   {"icon", it.folder ? "folder" : "file"}};
  // The top folder has no parent, so its record goes without this key.
  if (it.id != "root") j["parentfolderid"] = std::stoll(number(it.parent));
  if (it.folder) {
    j["folderid"] = std::stoll(number(it.id));
    // Children are built with with_contents off, so a listing goes one level deep. If the children
    // cannot be read, contents is still present as an empty array.
    if (with_contents) {
      jsonw::Json contents = jsonw::Json::array();
      if (auto kids = store_.Children(it.id); kids.ok()) {
        for (const Item& k : *kids) contents.push_back(item(k, false));
      }
      j["contents"] = std::move(contents);
    }
  } else {
    j["fileid"] = std::stoll(number(it.id));
    j["size"] = it.size;
    j["contenttype"] = "application/octet-stream";
    // Fifteen hex digits are 60 bits, so the number also fits a signed 64-bit integer. getfilelink
    // derives its hash the same way, and the two must agree for the same content.
    j["hash"] = std::strtoull(it.md5.substr(0, 15).c_str(), nullptr, 16);
    j["category"] = 0;
  }
  return j;
}

// The checks every API call passes first, in the service's order: the rate, the token, the query.
bool FakePcloud::admit(Call& c, std::initializer_list<const char*> keys) {
  // A sliding window of one second over the times of accepted calls. With a limit of 2, calls at
  // 0.0 s and 0.4 s pass, one at 0.7 s is refused, and one at 1.0 s passes because the first entry
  // has just aged out. Refused calls are not recorded, so retrying too early does not prolong the
  // wait.
  if (o_.calls_per_second > 0) {
    const auto now = std::chrono::steady_clock::now();
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
    if (static_cast<int>(recent_.size()) >= o_.calls_per_second) {
      c.reply.JSON(429, jsonw::Json{{"result", 4000}, {"error", "Rate limit exceeded."}});
      c.reply.header.Set("Retry-After", "1");
      return false;
    }
    // Recorded before the token is looked at, so calls with a missing or bad token use up the rate
    // as well.
    recent_.push_back(now);
  }
  const std::string auth = c.Header("Authorization");
  // A request with no Authorization header gets status 200 with a result code, while a bad token
  // below gets a 401.
  if (auth.empty()) {
    fail(c, kLoginRequired, "Log in required.");
    return false;
  }
  // Needed only to look the token up in seen_tokens_; Authorize reads the request itself. Any
  // other scheme gives an empty token.
  const std::string token = auth.starts_with("Bearer ") ? auth.substr(7) : std::string();
  if (!oauth_->Authorize(c, R"({"result":2094,"error":"Invalid 'access_token' provided."})")) {
    // A refused token that was accepted earlier must have stopped being good since, so it is
    // called expired; one never accepted is called invalid.
    c.reply.header.Set("Www-Authenticate", seen_tokens_.count(token) ? R"(Bearer realm="pcloud", error="expired_token")"
                                                                      : R"(Bearer realm="pcloud", error="invalid_token")");
    return false;
  }
  seen_tokens_.insert(token);
  // Only the names of the query keys are checked here. Whether a needed one is missing is up to
  // the argument checkers that run after admit.
  for (const auto& [k, v] : c.req->query()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char* a) { return k == a; }) == keys.end()) {
      fail(c, kUnknownParameter, "Unknown parameter: " + k);
      return false;
    }
  }
  return true;
}

void FakePcloud::addRoutes() {
  // The helper lambdas below are locals of this function, while the handlers run long after it
  // returns. Handlers therefore capture them by value, never by reference.
  standin::Standin& s = *kit_;
  // Each handler holds mu_ from admission to the answer: one change of the tree at a time.
  auto folderArg = [this](Call& c, const char* key, Item* out) -> bool {
    const std::string v = c.Query(key);
    if (v.empty()) {
      fail(c, kMissingParameter, gofmt::Sprintf("No '%s' provided.", key));
      return false;
    }
    Result<Item> it = store_.Get(folderID(v));
    // The number is looked up first and the kind checked after, so a file's number passed as a
    // folder is refused like an unknown one.
    if (!it.ok() || !it->folder) {
      fail(c, kNoFolder, "Directory does not exist.");
      return false;
    }
    *out = *it;
    return true;
  };
  auto fileArg = [this](Call& c, Item* out) -> bool {
    const std::string v = c.Query("fileid");
    if (v.empty()) {
      fail(c, kMissingParameter, "No 'fileid' provided.");
      return false;
    }
    Result<Item> it = store_.Get(fileID(v));
    if (!it.ok() || it->folder) {
      fail(c, kNoFile, "File not found.");
      return false;
    }
    *out = *it;
    return true;
  };
  auto nameArg = [this](Call& c, const char* key, std::string* out) -> bool {
    *out = c.Query(key);
    if (badName(*out)) {
      fail(c, kInvalidName, "Invalid file/folder name.");
      return false;
    }
    return true;
  };
  // Makes room for a file called name in folder: a file there is removed (it is replaced), a
  // folder refuses.
  auto replaceable = [this](Call& c, const std::string& folder, const std::string& name, const std::string& keep) {
    // A failed lookup is taken to mean that the name is free.
    Result<Item> old = store_.FindChild(folder, name);
    if (!old.ok()) return true;
    if (old->folder) {
      fail(c, kExists, "File or folder alredy exists.");
      return false;
    }
    // keep is the ID of the file being copied or moved. When that file already holds the target
    // name, removing it would destroy the source before the store call that needs it.
    if (old->id != keep) store_.Remove(old->id).Ignore();
    return true;
  };

  s.AddRoute("listfolder", "GET", "/api/listfolder").Handle([this, folderArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    Item dir;
    // The order matters: admit decides on rate, token and keys before any item is looked up, and
    // the short-circuit stops at the first check that has written a refusal.
    if (!admit(c, {"folderid"}) || !folderArg(c, "folderid", &dir)) return;
    c.reply.JSON(200, jsonw::Json{{"result", 0}, {"metadata", item(dir, true)}});
  });
  s.AddRoute("createfolder", "POST", "/api/createfolder").Handle([this, folderArg, nameArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    Item parent;
    std::string name;
    if (!admit(c, {"folderid", "name"}) || !folderArg(c, "folderid", &parent) || !nameArg(c, "name", &name)) return;
    Result<Item> made = store_.MakeFolder(parent.id, name, true);
    // The parent and the name have passed their checks under this same lock, so a failure here is
    // reported as a taken name.
    if (!made.ok()) return fail(c, kExists, "File or folder alredy exists.");
    c.reply.JSON(200, jsonw::Json{{"result", 0}, {"metadata", item(*made, false)}});
  });
  // Serves both delete routes and takes mu_ itself. The route lambdas below must not lock it as
  // well, because std::mutex cannot be locked twice by one thread.
  auto removeFolder = [this, folderArg](Call& c, bool recursive) {
    std::lock_guard<std::mutex> l(mu_);
    Item dir;
    if (!admit(c, {"folderid"}) || !folderArg(c, "folderid", &dir)) return;
    if (dir.id == "root") return fail(c, kAccessDenied, "Access denied. You do not have permissions to preform this operation.");
    jsonw::Json meta = item(dir, false);
    meta["isdeleted"] = true;
    // Whatever error the store gives is reported as a folder that is not empty.
    if (Error err = store_.Remove(dir.id, recursive)) return fail(c, kNotEmpty, "Folder is not empty.");
    c.reply.JSON(200, jsonw::Json{{"result", 0}, {"metadata", meta}});
  };
  s.AddRoute("deletefolder", "POST", "/api/deletefolder").Handle([removeFolder](Call& c) { removeFolder(c, false); });
  s.AddRoute("deletefolderrecursive", "POST", "/api/deletefolderrecursive").Handle([removeFolder](Call& c) {
    removeFolder(c, true);
  });
  s.AddRoute("deletefile", "POST", "/api/deletefile").Handle([this, fileArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    Item f;
    if (!admit(c, {"fileid"}) || !fileArg(c, &f)) return;
    jsonw::Json meta = item(f, false);
    meta["isdeleted"] = true;
    store_.Remove(f.id).Ignore();
    c.reply.JSON(200, jsonw::Json{{"result", 0}, {"metadata", meta}});
  });
  // Shared by copyfile and renamefile, and locks mu_ itself like removeFolder. Only a copy takes
  // mtime; a rename that sends it is refused by admit as an unknown parameter.
  auto fileTo = [this, fileArg, folderArg, nameArg, replaceable](Call& c, bool copy) {
    std::lock_guard<std::mutex> l(mu_);
    Item f, to;
    if (!admit(c, copy ? std::initializer_list<const char*>{"fileid", "tofolderid", "toname", "mtime"}
                       : std::initializer_list<const char*>{"fileid", "tofolderid", "toname"}) ||
        !fileArg(c, &f) || !folderArg(c, "tofolderid", &to)) {
      return;
    }
    // Without toname the file keeps its present name in the target folder.
    std::string name = f.name;
    if (!c.Query("toname").empty() && !nameArg(c, "toname", &name)) return;
    const std::string mtime = c.Query("mtime");
    if (!mtime.empty() && !allDigits(mtime)) return fail(c, kMissingParameter, "Invalid 'mtime' provided.");
    // Comes after the other checks because it deletes: a request refused for a bad name or mtime
    // must leave the file at the target in place.
    if (!replaceable(c, to.id, name, f.id)) return;
    Result<Item> out = copy ? store_.Copy(f.id, to.id, name) : store_.Move(f.id, to.id, name);
    if (!out.ok()) return fail(c, kNoFile, "File not found.");
    if (!mtime.empty()) {
      store_.SetModified(out->id, Time::Unix(std::stoll(mtime))).Ignore();
      // out still holds the record from before SetModified, so it is read again to let the reply
      // show the new time.
      out = store_.Get(out->id);
    }
    c.reply.JSON(200, jsonw::Json{{"result", 0}, {"metadata", item(*out, false)}});
  };
  s.AddRoute("copyfile", "POST", "/api/copyfile").Handle([fileTo](Call& c) { fileTo(c, true); });
  s.AddRoute("renamefile", "POST", "/api/renamefile").Handle([fileTo](Call& c) { fileTo(c, false); });
  s.AddRoute("renamefolder", "POST", "/api/renamefolder").Handle([this, folderArg, nameArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    Item dir, to;
    if (!admit(c, {"folderid", "tofolderid", "toname"}) || !folderArg(c, "folderid", &dir) ||
        !folderArg(c, "tofolderid", &to)) {
      return;
    }
    std::string name = dir.name;
    if (!c.Query("toname").empty() && !nameArg(c, "toname", &name)) return;
    if (dir.id == "root") return fail(c, kAccessDenied, "Access denied. You do not have permissions to preform this operation.");
    // Unlike a file move, a folder move never replaces what is at the target. Finding the folder
    // itself is allowed, so renaming it to its current name in place is not refused.
    if (Result<Item> old = store_.FindChild(to.id, name); old.ok() && old->id != dir.id) {
      return fail(c, kExists, "File or folder alredy exists.");
    }
    Result<Item> out = store_.Move(dir.id, to.id, name);
    // The source, the target and the name were checked above, so a failed move is put down to the
    // folder landing inside itself.
    if (!out.ok()) return fail(c, kIntoItself, "You can not move a folder into itself or one of its subfolders.");
    c.reply.JSON(200, jsonw::Json{{"result", 0}, {"metadata", item(*out, false)}});
  });
  s.AddRoute("checksumfile", "GET", "/api/checksumfile").Handle([this, fileArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    Item f;
    if (!admit(c, {"fileid"}) || !fileArg(c, &f)) return;
    c.reply.JSON(200, jsonw::Json{{"result", 0}, {"sha1", f.sha1}, {"md5", f.md5}, {"metadata", item(f, false)}});
  });
  s.AddRoute("getfilelink", "GET", "/api/getfilelink").Handle([this, fileArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    Item f;
    if (!admit(c, {"fileid"}) || !fileArg(c, &f)) return;
    // Links expire on a whole second, at least the lifetime from now.
    const auto now = std::chrono::system_clock::now();
    // wireTime prints whole seconds, so rounding up makes the announced time the exact expiry.
    // With a lifetime of 5 s, a link made at 10:15:30.4 expires at 10:15:36.
    const auto expires = std::chrono::ceil<std::chrono::seconds>(now) + o_.link_lifetime;
    const std::string tag = "tag" + std::to_string(next_tag_++);
    // The link stores the item's ID, not its content, so a download sends what the file holds at
    // that moment.
    links_[tag] = Link{f.id, expires};
    const std::string host = kit_->URL().substr(std::string("https://").size());
    c.reply.JSON(200, jsonw::Json{{"result", 0},
                                  {"dwltag", tag},
                                  {"hash", std::strtoull(f.md5.substr(0, 15).c_str(), nullptr, 16)},
                                  {"size", f.size},
                                  {"expires", wireTime(Time::FromSys(expires))},
                                  {"path", "/dl/" + tag},
                                  {"hosts", jsonw::Json::array({host})}});
  });
  // There is no admit here: the tag alone gives access, with no token and no rate limit. A
  // download does not use the link up, so it can be fetched again, in ranges too, until it
  // expires.
  s.AddRoute("download", "GET", "/dl/{tag}").Handle([this](Call& c) {
    std::string id;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = links_.find(c.Var("tag"));
      if (it == links_.end() || it->second.expires < std::chrono::system_clock::now()) {
        c.reply.Text(410, "link expired");
        return;
      }
      id = it->second.id;
    }
    // The link may outlive its file. A file deleted in the meantime gives 404, while an unknown or
    // expired tag gives 410.
    Result<Item> f = store_.Get(id);
    if (!f.ok()) {
      c.reply.Text(404, "file not found");
      return;
    }
    c.reply.Blob(f->content, c.Header("Range"));
  });
  // The upload: the query names the file (PUT, the body is the content), or a form does (POST).
  auto upload = [this, folderArg, replaceable](Call& c, std::map<std::string, std::string> args, std::string content) {
    // admit has only seen query keys, so this is the check that covers the fields of a form.
    for (const auto& [k, v] : args) {
      if (k != "filename" && k != "folderid" && k != "nopartial" && k != "mtime") {
        return fail(c, kUnknownParameter, "Unknown parameter: " + k);
      }
    }
    // Indexing args with an absent key yields an empty string, so a missing filename is refused by
    // badName.
    const std::string name = args["filename"];
    if (badName(name)) return fail(c, kInvalidName, "Invalid file/folder name.");
    const std::string folder = folderID(args["folderid"]);
    Result<Item> dir = store_.Get(folder);
    if (args["folderid"].empty() || !dir.ok() || !dir->folder) return fail(c, kNoFolder, "Directory does not exist.");
    const std::string mtime = args["mtime"];
    if (!mtime.empty() && !allDigits(mtime)) return fail(c, kMissingParameter, "Invalid 'mtime' provided.");
    // Only a folder of that name stands in the way; an existing file has its content replaced.
    Result<Item> old = store_.FindChild(folder, name);
    if (old.ok() && old->folder) return fail(c, kExists, "File or folder alredy exists.");
    Result<Item> f = store_.PutFile(folder, name, std::move(content),
                                    mtime.empty() ? Time() : Time::Unix(std::stoll(mtime)), true);
    if (!f.ok()) return fail(c, kNoFolder, "Directory does not exist.");
    // metadata, checksums and fileids are arrays, each with one entry for the one uploaded file.
    c.reply.JSON(200, jsonw::Json{{"result", 0},
                                  {"metadata", jsonw::Json::array({item(*f, false)})},
                                  {"checksums", jsonw::Json::array({{{"sha1", f->sha1}, {"md5", f->md5}}})},
                                  {"fileids", jsonw::Json::array({std::stoll(number(f->id))})}});
  };
  s.AddRoute("uploadfile", "PUT", "/api/uploadfile").Handle([this, upload](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"filename", "folderid", "nopartial", "mtime"})) return;
    std::map<std::string, std::string> args;
    // A repeated query key counts with its first value.
    for (const auto& [k, v] : c.req->query()) args[k] = v.empty() ? std::string() : v.front();
    // With nopartial a body that did not arrive whole leaves nothing.
    const std::string declared = c.Header("Content-Length");
    // Checked before anything reaches the store, so a short body leaves the tree as it was. A
    // request that declares no length skips the check.
    if (!declared.empty() && std::to_string(c.body.size()) != declared) {
      return fail(c, 2008, "Upload was not finished.");
    }
    upload(c, std::move(args), std::move(c.body));
  });
  s.AddRoute("uploadfile.form", "POST", "/api/uploadfile").Handle([this, upload](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    // The empty key list refuses any query key: with POST all arguments come as form fields.
    if (!admit(c, {})) return;
    std::optional<Form> form = parseForm(c.Header("Content-Type"), c.body);
    if (!form || !form->has_file) return fail(c, kMissingParameter, "No file provided.");
    if (form->file_field != "content") return fail(c, kUnknownParameter, "Unknown parameter: " + form->file_field);
    // The name comes from the form's filename field; the name given on the file part itself is not
    // used.
    upload(c, form->fields, form->file);
  });
  s.AddRoute("trash_clear", "POST", "/api/trash_clear").Handle([this, folderArg](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    Item dir;
    // The folder has to exist, but nothing in the store is changed.
    if (!admit(c, {"folderid"}) || !folderArg(c, "folderid", &dir)) return;
    c.reply.JSON(200, jsonw::Json{{"result", 0}});
  });
  // quota_ is only reported here; the upload handlers do not compare against it.
  s.AddRoute("userinfo", "POST", "/api/userinfo").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {})) return;
    c.reply.JSON(200, jsonw::Json{{"result", 0},
                                  {"email", "user@standin.example"},
                                  {"userid", 1},
                                  {"quota", quota_},
                                  {"usedquota", store_.Used()},
                                  {"premium", false},
                                  {"premiumlifetime", false},
                                  {"emailverified", true},
                                  {"language", "en"},
                                  {"registered", wireTime(Time::Unix(1500000000))},
                                  {"plan", 0},
                                  {"journey", {{"claimed", false}, {"steps", {{"verifymail", true}}}}}});
  });
}

}  // namespace zorvex::pcloudstandin

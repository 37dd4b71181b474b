/*
 * Plays a premiumize.me account over HTTP from an in-process item store. Start brings up the
 * server kit, then the OAuth endpoint, then the routes. An API handler runs admit, for a POST also
 * formOf, then takes mu_, turns wire IDs into store items, changes the store and answers through
 * ok or fail. admit locks mu_ itself, so a handler must not hold it at that point.
 * folder/uploadinfo records a ticket that the upload route later spends; upload and download skip
 * admit altogether.
 */
#include "backend/premiumizeme/standin/standin.h"

#include <algorithm>
#include <set>

#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "fs/fstest/standin/multipart.h"

namespace zorvex::premiumizemestandin {
namespace {

using standin::Call;
using standin::Item;

using Fields = std::map<std::string, std::vector<std::string>>;

// Folds ASCII letters alone: "Ab.MKV" becomes "ab.mkv", while the bytes of a UTF-8 "É" stay as
// they are and so differ from "é".
std::string lower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// The store names its top folder "root" and the wire names it "0"; other IDs are the same on both
// sides. An ID leaving in a reply goes through here, one arriving in an argument through storeID.
std::string wireID(const std::string& store_id) { return store_id == "root" ? "0" : store_id; }
std::string storeID(const std::string& wire_id) { return wire_id == "0" ? "root" : wire_id; }

// Beyond the backslash and the double quote, an empty name and one with a slash, such as "a/b",
// are refused too.
bool badName(const std::string& name) {
  return name.empty() || name.find_first_of("\\\"/") != std::string::npos;
}

// A multipart/form-data body: the text fields, and the file part's field name, file name and content.
struct Form {
  Fields fields;
  std::string file_field, file_name, file;
  bool has_file = false;
};

// The form, or nothing when the body is not a whole multipart form.
std::optional<Form> parseMultipart(const std::string& content_type, const std::string& body) {
  auto parts = standin::ParseMultipart(content_type, body);
  if (!parts.ok()) return std::nullopt;
  Form form;
  for (standin::MultipartPart& part : *parts) {
    // A part counts as the file when it carries a filename, whatever its field name; the upload
    // route checks file_field afterwards. A second file part makes the whole form invalid.
    if (part.filename) {
      if (form.has_file) return std::nullopt;
      form.has_file = true;
      form.file_field = part.name;
      form.file_name = *part.filename;
      form.file = std::move(part.body);
    } else {
      // A repeated field keeps its values in the order sent, which is how folder/paste gets
      // several "files[]".
      form.fields[part.name].push_back(std::move(part.body));
    }
  }
  return form;
}

// The form fields of a POST, multipart or URL-encoded; nothing when the body is neither.
std::optional<Form> parseForm(const Call& c) {
  const std::string type = c.Header("Content-Type");
  if (type.starts_with("multipart/form-data")) return parseMultipart(type, c.body);
  Form form;
  // An empty body is a form without fields whatever its Content-Type, unless that is multipart, so
  // a POST that needs no arguments may send nothing.
  if (c.body.empty()) return form;
  if (!type.starts_with("application/x-www-form-urlencoded")) return std::nullopt;
  for (const auto& [k, v] : c.BodyForm()) form.fields[k].push_back(v);
  return form;
}

// Refusals travel under HTTP 200, so a client has to read "status" to notice them. Returning void
// lets a handler write "return fail(...)".
void fail(Call& c, const std::string& message) {
  c.reply.JSON(200, jsonw::Json{{"status", "error"}, {"message", message}});
}

// Adds "status" to the caller's fields, replacing one already there; with no extra fields the
// reply is just the status.
void ok(Call& c, jsonw::Json extra = jsonw::Json::object()) {
  extra["status"] = "success";
  c.reply.JSON(200, extra);
}

// Gives the empty string both for a field that is absent and for one sent empty, so callers treat
// the two alike.
std::string first(const Fields& f, const std::string& key) {
  auto it = f.find(key);
  return it == f.end() || it->second.empty() ? std::string() : it->second.front();
}

}  // namespace

// The order matters: the OAuth server is built on the running kit, and addRoutes needs the kit for
// its routes. The handlers capture this, so the object lives on the heap, where its address stays
// fixed while the unique_ptr is passed on.
Result<std::unique_ptr<FakePremiumize>> FakePremiumize::Start(Options o) {
  std::unique_ptr<FakePremiumize> f(new FakePremiumize());
  f->o_ = o;
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = o.max_body_bytes}));
  f->oauth_ =
      std::make_unique<standin::OAuthServer>(*f->kit_, standin::OAuthServer::Options{.lifetime = o.token_lifetime});
  f->addRoutes();
  return f;
}

// Without the explicit reset, members would go in reverse order of declaration: the tickets, mu_,
// store_ and oauth_ would be destroyed while kit_ could still be running handlers that use them.
FakePremiumize::~FakePremiumize() {
  // Requests in flight reach the OAuth endpoint and this object: stop serving first.
  kit_.reset();
}

// A path that does not resolve gives an empty list, just like an empty folder.
std::vector<std::string> FakePremiumize::Names(const std::string& path) {
  std::vector<std::string> out;
  Result<Item> dir = store_.Resolve(path);
  if (!dir.ok()) return out;
  if (auto kids = store_.Children(dir->id); kids.ok()) {
    for (const Item& k : *kids) out.push_back(k.name);
  }
  return out;
}

// Stores an empty file and marks it with an extra "type", which itemJSON reports in place of
// "file". To the handlers it is still a non-folder, so item/rename and item/delete accept its ID.
Error FakePremiumize::AddOddItem(const std::string& folder_path, const std::string& name, const std::string& type) {
  ZX_ASSIGN_OR_RETURN(Item dir, store_.Resolve(folder_path));
  ZX_ASSIGN_OR_RETURN(Item it, store_.PutFile(dir.id, name, "", Time(), false));
  return store_.SetExtra(it.id, "type", type);
}

// The URL is read when a ticket is issued, so tickets already handed out are not affected.
void FakePremiumize::SetTicketURL(std::string url) {
  std::lock_guard<std::mutex> l(mu_);
  ticket_url_ = std::move(url);
}

void FakePremiumize::SetKeepFailedUploads(bool keep) {
  std::lock_guard<std::mutex> l(mu_);
  keep_failed_uploads_ = keep;
}

// Passing nullopt goes back to reporting the store's own sum.
void FakePremiumize::SetSpaceUsed(std::optional<double> v) {
  std::lock_guard<std::mutex> l(mu_);
  space_used_ = v;
}

// The helper lambdas below are locals, so the handlers copy them with [=, this]; a reference would
// dangle once this method returns. findName and folderOf take no lock and are called with mu_
// held.
void FakePremiumize::addRoutes() {
  standin::Standin& s = *kit_;

  auto itemJSON = [this](const Item& it) {
    auto type = it.extra.find("type");
    jsonw::Json j = {{"id", wireID(it.id)},
                     {"name", it.name},
                     {"type", type != it.extra.end() ? type->second : (it.folder ? "folder" : "file")},
                     {"created_at", it.created.UnixSec()}};
    // Decided by the folder flag and not by the reported type, so an item from AddOddItem also
    // gets a size and a link. The link holds the store ID that the download route looks up.
    if (!it.folder) {
      j["size"] = it.size;
      j["mime_type"] = "application/octet-stream";
      j["transcode_status"] = "not_applicable";
      j["link"] = kit_->URL() + "/dl/" + it.id;
      j["stream_link"] = nullptr;
    }
    return j;
  };
  // The item in folder whose name equals name without regard to case.
  auto findName = [this](const std::string& folder, const std::string& name) -> std::optional<Item> {
    // A folder that can not be listed counts as having no match; the store call that follows then
    // has to report the failure.
    Result<std::vector<Item>> kids = store_.Children(folder);
    if (!kids.ok()) return std::nullopt;
    for (const Item& k : *kids) {
      if (lower(k.name) == lower(name)) return k;
    }
    return std::nullopt;
  };
  // The checks every API call passes first: the rate, the credentials, the query keys. Holds no lock.
  auto admit = [this](Call& c, std::initializer_list<const char*> query_keys) -> bool {
    {
      // Guards recent_ and calls_, and ends with this block, before the credentials are looked at.
      std::lock_guard<std::mutex> l(mu_);
      if (o_.calls_per_second > 0) {
        const auto now = std::chrono::steady_clock::now();
        while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
        // recent_ holds the times of admitted calls from the last second; a refused call is not
        // added, so retrying does not prolong the wait. With a limit of 2 and calls at 0.0 s and
        // 0.4 s, one at 0.9 s gets 429, and one at 1.0 s passes because the first entry has just
        // been dropped.
        if (static_cast<int>(recent_.size()) >= o_.calls_per_second) {
          c.reply.JSON(429, jsonw::Json{{"status", "error"}, {"message", "too many requests"}});
          c.reply.header.Set("Retry-After", "1");
          return false;
        }
        recent_.push_back(now);
      }
      // Calls refused by the rate limit are not counted, but those that later fail the credential
      // check are. With a value of 3, counted calls 3, 6 and 9 get the 503, whose body is HTML and
      // not JSON.
      if (o_.unavailable_every > 0 && ++calls_ % o_.unavailable_every == 0) {
        c.reply.Text(503, "<html><body>Service Unavailable</body></html>", "text/html");
        return false;
      }
    }
    const bool has_key = c.req->query().count("apikey") > 0;
    // An "apikey" in the query settles the matter alone: a wrong one is refused even beside a good
    // bearer token, and any key is refused when no api_key is configured.
    if (has_key) {
      if (o_.api_key.empty() || c.Query("apikey") != o_.api_key) {
        c.reply.JSON(401, jsonw::Json{{"status", "error"}, {"message", "Not logged in."}});
        return false;
      }
    } else if (!oauth_->Authorize(c, R"({"status":"error","message":"Not logged in."})")) {
      return false;
    }
    // The POST routes pass an empty list, so their arguments are refused when sent in the query
    // instead of the form.
    for (const auto& [k, v] : c.req->query()) {
      if (k == "apikey") continue;
      if (std::find_if(query_keys.begin(), query_keys.end(), [&](const char* a) { return k == a; }) ==
          query_keys.end()) {
        fail(c, "unknown parameter " + k);
        return false;
      }
    }
    return true;
  };
  // The form of a POST with exactly the fields named (each optional ones marked by a leading '?').
  auto formOf = [](Call& c, std::initializer_list<const char*> keys, Form* out) -> bool {
    // A file part is malformed here, since the upload route, which takes one, parses its body
    // itself.
    std::optional<Form> form = parseForm(c);
    if (!form || form->has_file) {
      fail(c, "malformed form");
      return false;
    }
    // Unknown fields are reported before missing ones. A key such as "?parent_id" is compared
    // without its first character, so the field is matched as "parent_id".
    for (const auto& [k, v] : form->fields) {
      bool known = false;
      for (const char* key : keys) known = known || k == (key[0] == '?' ? key + 1 : key);
      if (!known) {
        fail(c, "unknown parameter " + k);
        return false;
      }
    }
    for (const char* key : keys) {
      // A required field sent with an empty value counts as missing, because first gives the same
      // result for both.
      if (key[0] != '?' && first(form->fields, key).empty()) {
        fail(c, gofmt::Sprintf("missing parameter %s", key));
        return false;
      }
    }
    *out = std::move(*form);
    return true;
  };
  auto folderOf = [this](Call& c, const std::string& wire_id, Item* out) -> bool {
    // The ID of a file is answered like an unknown one. out is written on success alone and holds
    // a copy, so the handler may change the store afterwards.
    Result<Item> it = store_.Get(storeID(wire_id));
    if (!it.ok() || !it->folder) {
      fail(c, "Folder not found.");
      return false;
    }
    *out = *it;
    return true;
  };

  s.AddRoute("folder/list", "GET", "/api/folder/list").Handle([=, this](Call& c) {
    if (!admit(c, {"id", "includebreadcrumbs"})) return;
    const std::string crumbs = c.Query("includebreadcrumbs");
    if (!crumbs.empty() && crumbs != "true" && crumbs != "false") return fail(c, "invalid includebreadcrumbs");
    // Taken after admit has returned, because admit locks the same mutex and std::mutex is not
    // recursive.
    std::lock_guard<std::mutex> l(mu_);
    Item dir;
    if (!folderOf(c, c.Query("id").empty() ? "0" : c.Query("id"), &dir)) return;
    jsonw::Json content = jsonw::Json::array();
    if (auto kids = store_.Children(dir.id); kids.ok()) {
      for (const Item& k : *kids) {
        jsonw::Json j = itemJSON(k);
        if (crumbs == "true") j["breadcrumbs"] = jsonw::Json::array();
        content.push_back(std::move(j));
      }
    }
    jsonw::Json reply = {{"content", std::move(content)}, {"name", dir.id == "root" ? "root" : dir.name},
                         {"folder_id", wireID(dir.id)}};
    // The top folder has no "parent_id"; for a folder directly below it the value is "0".
    if (dir.id != "root") reply["parent_id"] = wireID(dir.parent);
    ok(c, std::move(reply));
  });
  s.AddRoute("folder/create", "POST", "/api/folder/create").Handle([=, this](Call& c) {
    Form form;
    if (!admit(c, {}) || !formOf(c, {"name", "?parent_id"}, &form)) return;
    std::lock_guard<std::mutex> l(mu_);
    Item parent;
    const std::string pid = first(form.fields, "parent_id");
    if (!folderOf(c, pid.empty() ? "0" : pid, &parent)) return;
    const std::string name = first(form.fields, "name");
    if (badName(name)) return fail(c, "invalid name");
    // The check and MakeFolder run under one lock, so of two simultaneous calls for "Docs" and
    // "docs" the second is refused.
    if (findName(parent.id, name)) return fail(c, "An item with this name already exists.");
    Result<Item> made = store_.MakeFolder(parent.id, name);
    if (!made.ok()) return fail(c, made.error().Message());
    ok(c, {{"id", wireID(made->id)}});
  });
  s.AddRoute("folder/delete", "POST", "/api/folder/delete").Handle([=, this](Call& c) {
    Form form;
    if (!admit(c, {}) || !formOf(c, {"id"}, &form)) return;
    std::lock_guard<std::mutex> l(mu_);
    Item dir;
    if (!folderOf(c, first(form.fields, "id"), &dir)) return;
    if (dir.id == "root") return fail(c, "The root folder can not be deleted.");
    store_.Remove(dir.id, true).Ignore();
    ok(c);
  });
  s.AddRoute("folder/paste", "POST", "/api/folder/paste").Handle([=, this](Call& c) {
    Form form;
    if (!admit(c, {}) || !formOf(c, {"id", "?files[]", "?folders[]"}, &form)) return;
    std::lock_guard<std::mutex> l(mu_);
    Item to;
    if (!folderOf(c, first(form.fields, "id"), &to)) return;
    // All IDs are looked up before the first move, so an unknown ID refuses the call with nothing
    // changed.
    std::vector<Item> moving;
    for (const char* key : {"files[]", "folders[]"}) {
      auto it = form.fields.find(key);
      if (it == form.fields.end()) continue;
      for (const std::string& id : it->second) {
        Result<Item> item = store_.Get(storeID(id));
        // The second letter tells the two keys apart: 'i' in "files[]" and 'o' in "folders[]". A
        // folder listed under "files[]", or a file under "folders[]", is therefore not found.
        if (!item.ok() || item->id == "root" || item->folder != (key[1] == 'o')) return fail(c, "Item not found.");
        moving.push_back(*item);
      }
    }
    if (moving.empty()) return fail(c, "missing parameter files[] or folders[]");
    for (const Item& m : moving) {
      // An item already in the target stays put; without this, findName would find the item itself
      // and report its name as taken.
      if (m.parent == to.id) continue;
      // Checked just before each move, so two pasted items with equal names collide at the second
      // one. Moves made before a refusal remain.
      if (findName(to.id, m.name)) return fail(c, "An item with this name already exists.");
      if (!store_.Move(m.id, to.id, "").ok()) return fail(c, "A folder can not be moved into itself.");
    }
    ok(c);
  });
  // Serves both rename routes; the flag makes the ID of the other kind "not found".
  auto rename = [=, this](Call& c, bool folder) {
    Form form;
    if (!admit(c, {}) || !formOf(c, {"id", "name"}, &form)) return;
    std::lock_guard<std::mutex> l(mu_);
    Result<Item> it = store_.Get(storeID(first(form.fields, "id")));
    if (!it.ok() || it->id == "root" || it->folder != folder) return fail(c, "Item not found.");
    const std::string name = first(form.fields, "name");
    if (badName(name)) return fail(c, "invalid name");
    // The item may match itself, which allows a change of case alone, such as "movie" to "Movie".
    if (auto other = findName(it->parent, name); other && other->id != it->id) {
      return fail(c, "An item with this name already exists.");
    }
    (void)store_.Move(it->id, it->parent, name);
    ok(c);
  };
  s.AddRoute("folder/rename", "POST", "/api/folder/rename").Handle([rename](Call& c) { rename(c, true); });
  s.AddRoute("item/rename", "POST", "/api/item/rename").Handle([rename](Call& c) { rename(c, false); });
  s.AddRoute("item/delete", "POST", "/api/item/delete").Handle([=, this](Call& c) {
    Form form;
    if (!admit(c, {}) || !formOf(c, {"id"}, &form)) return;
    std::lock_guard<std::mutex> l(mu_);
    Result<Item> it = store_.Get(storeID(first(form.fields, "id")));
    // The top folder needs no check of its own here, as it is refused for being a folder.
    if (!it.ok() || it->folder) return fail(c, "Item not found.");
    store_.Remove(it->id).Ignore();
    ok(c);
  });
  s.AddRoute("folder/uploadinfo", "POST", "/api/folder/uploadinfo").Handle([=, this](Call& c) {
    Form form;
    if (!admit(c, {}) || !formOf(c, {"?id"}, &form)) return;
    std::lock_guard<std::mutex> l(mu_);
    Item dir;
    const std::string id = first(form.fields, "id");
    if (!folderOf(c, id.empty() ? "0" : id, &dir)) return;
    // The counter keeps tokens distinct even for the same folder: "ticket-1-root", then
    // "ticket-2-root". Upload finds the folder through tickets_ and does not read it out of the
    // token.
    const std::string token = gofmt::Sprintf("ticket-%d-%s", next_ticket_++, dir.id);
    tickets_[token] = dir.id;
    ok(c, {{"token", token}, {"url", ticket_url_.empty() ? kit_->URL() + "/upload/node1" : ticket_url_}});
  });
  // The ticket stands in for credentials here, and neither the rate limit nor the 503 schedule
  // applies. A URL-encoded body fails, as it goes straight to the multipart parser.
  s.AddRoute("upload", "POST", "/upload/{node}").Handle([=, this](Call& c) {
    std::optional<Form> form = parseMultipart(c.Header("Content-Type"), c.body);
    if (!form || !form->has_file || form->file_field != "file") return fail(c, "No file uploaded.");
    for (const auto& [k, v] : form->fields) {
      if (k != "token") return fail(c, "unknown parameter " + k);
    }
    std::lock_guard<std::mutex> l(mu_);
    auto t = tickets_.find(first(form->fields, "token"));
    if (t == tickets_.end()) return fail(c, "Invalid upload token.");
    // Copied first, because the erase below invalidates t.
    const std::string folder = t->second;
    // Spent before the name is checked, so an upload refused for its name needs a new ticket.
    tickets_.erase(t);
    if (badName(form->file_name)) return fail(c, "invalid name");
    if (findName(folder, form->file_name)) return fail(c, "An item with this name already exists.");
    Result<Item> f = store_.PutFile(folder, form->file_name, std::move(form->file), Time(), false);
    if (!f.ok()) return fail(c, "Folder not found.");
    // Comes after PutFile on purpose: the file stays in the folder, and a second upload under that
    // name is refused as taken.
    if (keep_failed_uploads_) return c.reply.Text(500, "upload interrupted");
    ok(c, {{"id", wireID(f->id)}});
  });
  // Needs no credentials: whoever has the link can fetch the content.
  s.AddRoute("download", "GET", "/dl/{id}").Handle([this](Call& c) {
    Result<Item> f = store_.Get(c.Var("id"));
    if (!f.ok() || f->folder) {
      c.reply.Text(404, "Not Found");
      return;
    }
    c.reply.Blob(f->content, c.Header("Range"));
  });
  s.AddRoute("account/info", "POST", "/api/account/info").Handle([=, this](Call& c) {
    Form form;
    // The empty key list refuses any form field.
    if (!admit(c, {}) || !formOf(c, {}, &form)) return;
    std::lock_guard<std::mutex> l(mu_);
    const double used = space_used_ ? *space_used_ : static_cast<double>(store_.Used());
    ok(c, {{"customer_id", "1234567"}, {"premium_until", 1900000000}, {"limit_used", 0.25}, {"space_used", used}});
  });
}

}  // namespace zorvex::premiumizemestandin

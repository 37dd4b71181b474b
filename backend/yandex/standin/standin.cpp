/*
 * Plays the Yandex Disk REST service for a client, with the files held in store_. An API handler
 * locks mu_, lets admit check the call, turns the path into store form with storePath, and replies
 * through fail, answer or operation. Changes to folders, and to files when so configured, are held
 * as operations whose effect runs only on a later status poll. Content moves in two steps: an API
 * call hands out a link with a token, and a separate route serves or takes the bytes for that
 * token.
 */
#include "backend/yandex/standin/standin.h"

#include <algorithm>
#include <span>

#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::yandexstandin {
namespace {

using standin::Call;
using standin::Item;

// "2019-11-21T10:15:30+00:00": the service's time form, to the second, in UTC.
std::string wireTime(Time t) { return t.UTC().Format("%Y-%m-%dT%H:%M:%S") + "+00:00"; }

// Takes plain digits only, so a sign or a space is refused. The limit of 18 digits keeps stoll
// from overflowing, as the largest int64_t has 19. On false *out is left untouched.
bool parseNumber(const std::string& s, int64_t* out) {
  if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char ch) { return ch >= '0' && ch <= '9'; })) {
    return false;
  }
  *out = std::stoll(s);
  return true;
}

// Expects the form storePath makes: "a/b/c.txt" gives "a/b", and "c.txt" gives the empty text,
// which stands for the root.
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

std::string leafOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies the member at the dotted path parts of src into dst (arrays element by element).
void selectInto(const jsonw::Json& src, jsonw::Json& dst, std::span<const std::string> parts) {
  // With no parts left the whole value is taken, whatever its kind.
  if (parts.empty()) {
    dst = src;
    return;
  }
  // An array uses up no path part: the same parts apply to each element. With "items.name", every
  // item is asked for "name".
  if (src.is_array()) {
    if (!dst.is_array()) dst = jsonw::Json::array();
    for (size_t k = 0; k < src.size(); k++) {
      // Padding keeps element k of dst matched with element k of src, so that a later "items.size"
      // adds to the same objects that "items.name" filled.
      if (dst.size() <= k) dst.push_back(jsonw::Json::object());
      selectInto(src[k], dst[k], parts);
    }
    return;
  }
  if (!src.is_object()) return;
  auto it = src.find(parts[0]);
  // A member that does not exist is left out without an error, and dst is not touched.
  if (it == src.end()) return;
  if (!dst.is_object()) dst = jsonw::Json::object();
  selectInto(*it, dst[parts[0]], parts.subspan(1));
}

// Only the text after the last dot counts, and case matters: "a.jpeg" is image/jpeg, while "a.JPG"
// or a name without a dot gets the general type.
std::string mimeOf(const std::string& name) {
  const size_t dot = name.rfind('.');
  const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot + 1);
  if (ext == "txt") return "text/plain";
  if (ext == "jpg" || ext == "jpeg") return "image/jpeg";
  if (ext == "html") return "text/html";
  return "application/octet-stream";
}

}  // namespace

Result<std::unique_ptr<FakeYandex>> FakeYandex::Start(Options o) {
  // The raw pointer inside stays the same when the unique_ptr is returned, which the route
  // handlers rely on because they capture this.
  std::unique_ptr<FakeYandex> f(new FakeYandex());
  f->o_ = o;
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start({.max_body_bytes = o.max_body_bytes}));
  // The kit must be running first: the OAuth server takes a reference to it, and addRoutes
  // registers on it.
  f->oauth_ = std::make_unique<standin::OAuthServer>(*f->kit_, standin::OAuthServer::Options{.lifetime = o.token_lifetime});
  f->addRoutes();
  return f;
}

// The kit goes before the other members, so that its handlers, which hold this, do not outlive the
// store, the maps and the mutex they use.
FakeYandex::~FakeYandex() { kit_.reset(); }

// Takes the store form of a path, without "disk:/". It does not lock mu_, because the PATCH
// handler calls it with mu_ held and a std::mutex cannot be locked twice by one thread. An unknown
// path and a resource without properties both give "{}".
std::string FakeYandex::CustomProperties(const std::string& path) {
  Result<Item> it = store_.Resolve(path);
  if (!it.ok()) return "{}";
  auto p = it->extra.find("custom_properties");
  return p == it->extra.end() ? "{}" : p->second;
}

// Affects operations begun from now on; one already begun has its own count in polls_left.
void FakeYandex::SetInProgressPolls(int n) {
  std::lock_guard<std::mutex> l(mu_);
  o_.in_progress_polls = n;
}

// Folders go through an operation whatever this says; the switch adds files.
void FakeYandex::SetAsyncFiles(bool on) {
  std::lock_guard<std::mutex> l(mu_);
  o_.async_files = on;
}

// Read when an operation settles, so it also reaches operations already pending, but not those
// with a final status.
void FakeYandex::SetFailOperations(bool fail) {
  std::lock_guard<std::mutex> l(mu_);
  fail_ops_ = fail;
}

std::set<std::string> FakeYandex::Schemes() {
  std::lock_guard<std::mutex> l(mu_);
  return schemes_;
}

int64_t FakeYandex::TrashSize() {
  std::lock_guard<std::mutex> l(mu_);
  return trash_size_;
}

void FakeYandex::fail(Call& c, int status, const std::string& error, const std::string& description) {
  c.reply.JSON(status, jsonw::Json{{"message", description}, {"description", description}, {"error", error}});
}

// The caller must hold mu_, since this changes recent_ and schemes_. On false the reply is already
// decided and the handler must return without writing another. Each route passes the query keys it
// takes, so a new parameter has to be added to that route's list or it is answered with 400.
bool FakeYandex::admit(Call& c, std::initializer_list<const char*> keys) {
  if (o_.calls_per_second > 0) {
    // A sliding window of one second. With 2 calls per second, calls at 0.0 and 0.4 pass, one at
    // 0.9 is refused, and one at 1.1 passes because the first has dropped out. Refused calls are
    // not recorded, so they do not lengthen the wait.
    const auto now = std::chrono::steady_clock::now();
    while (!recent_.empty() && now - recent_.front() >= std::chrono::seconds(1)) recent_.pop_front();
    if (static_cast<int>(recent_.size()) >= o_.calls_per_second) {
      fail(c, 429, "TooManyRequestsError", "Too Many Requests");
      c.reply.header.Set("Retry-After", "1");
      return false;
    }
    recent_.push_back(now);
  }
  // The service's scheme is "OAuth"; it takes "Bearer" as well.
  const std::string auth = c.Header("Authorization");
  // Noted before the token is checked, so schemes of refused calls are kept as well. A header
  // without a space is noted whole.
  if (!auth.empty()) schemes_.insert(auth.substr(0, auth.find(' ')));
  // The header is rewritten in the request itself, so that Authorize below sees one form for both
  // schemes.
  if (auth.starts_with("OAuth ")) c.req->header().Set("Authorization", "Bearer " + auth.substr(6));
  if (!oauth_->Authorize(c, R"({"message":"Unauthorized","description":"Unauthorized","error":"UnauthorizedError"})")) {
    return false;
  }
  for (const auto& [k, v] : c.req->query()) {
    if (std::find_if(keys.begin(), keys.end(), [&](const char* a) { return k == a; }) == keys.end()) {
      fail(c, 400, "FieldValidationError", gofmt::Sprintf("Error validating field \"%s\": unknown field.", k));
      return false;
    }
  }
  for (const char* key : {"limit", "offset"}) {
    const std::string v = c.Query(key);
    int64_t n;
    // count() tells an absent key from an empty one: "limit=" is refused, while no limit at all
    // passes.
    if (c.req->query().count(key) && !parseNumber(v, &n)) {
      fail(c, 400, "FieldValidationError", gofmt::Sprintf("Error validating field \"%s\": not an integer.", key));
      return false;
    }
  }
  return true;
}

// Brings a query path to the form the store uses, without prefix, leading or doubled slashes:
// "disk:/a//b/" becomes "a/b" and "disk:/" becomes the empty text for the root. On false the reply
// is written and *out is unchanged.
bool FakeYandex::storePath(Call& c, const std::string& key, std::string* out) {
  std::string p = c.Query(key);
  if (!c.req->query().count(key)) {
    fail(c, 400, "FieldValidationError", gofmt::Sprintf("Error validating field \"%s\": This field is required.", key));
    return false;
  }
  if (p.starts_with("disk:")) p.erase(0, 5);
  if (!p.starts_with("/")) {
    fail(c, 400, "FieldValidationError", gofmt::Sprintf("Error validating field \"%s\": bad path %q.", key, p));
    return false;
  }
  std::string clean;
  size_t i = 0;
  // The bound includes the end so that a last segment is handled like the others; j + 1 then
  // passes the size and ends the loop. For "/a" the segments are an empty one, which is dropped,
  // and "a".
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    const std::string seg = p.substr(i, j - i);
    if (seg == "." || seg == "..") {
      fail(c, 400, "FieldValidationError", gofmt::Sprintf("Error validating field \"%s\": bad path %q.", key, p));
      return false;
    }
    if (!seg.empty()) clean += (clean.empty() ? "" : "/") + seg;
    i = j + 1;
  }
  *out = clean;
  return true;
}

jsonw::Json FakeYandex::resource(const Item& it, const std::string& path) {
  jsonw::Json j = {{"name", path.empty() ? "disk" : it.name},
                   {"path", "disk:/" + path},
                   {"type", it.folder ? "dir" : "file"},
                   {"created", wireTime(it.created)},
                   {"modified", wireTime(it.modified)},
                   {"resource_id", "1:" + it.id},
                   {"revision", 1}};
  if (auto p = it.extra.find("custom_properties"); p != it.extra.end()) {
    // Parsing with exceptions off gives a discarded value for bad text instead of throwing.
    j["custom_properties"] = jsonw::Json::parse(p->second, nullptr, false);
  }
  // An empty key counts as not published, which is how the unpublish route marks it.
  if (auto p = it.extra.find("public_key"); p != it.extra.end() && !p->second.empty()) {
    j["public_key"] = p->second;
    j["public_url"] = kit_->URL() + "/d/" + p->second;
  }
  // Folders carry no size, hashes or MIME type.
  if (!it.folder) {
    j["size"] = it.size;
    j["md5"] = it.md5;
    j["sha256"] = it.sha256;
    j["mime_type"] = mimeOf(it.name);
    j["media_type"] = "document";
  }
  return j;
}

// Sends j, cut down to the members listed in the "fields" query when there is one.
// "name,_embedded.items.name" is split at commas, then at dots, and each path is copied into the
// same object, so the selections merge. Errors from fail and the 202 of an operation do not pass
// through here and are sent whole.
void FakeYandex::answer(Call& c, int status, jsonw::Json j) {
  const std::string fields = c.Query("fields");
  if (!fields.empty()) {
    jsonw::Json out = jsonw::Json::object();
    size_t i = 0;
    while (i <= fields.size()) {
      size_t k = fields.find(',', i);
      if (k == std::string::npos) k = fields.size();
      std::vector<std::string> parts;
      const std::string f = fields.substr(i, k - i);
      size_t a = 0;
      while (a <= f.size()) {
        size_t b = f.find('.', a);
        if (b == std::string::npos) b = f.size();
        parts.push_back(f.substr(a, b - a));
        a = b + 1;
      }
      selectInto(j, out, parts);
      i = k + 1;
    }
    j = std::move(out);
  }
  c.reply.JSON(status, j);
}

// The caller holds mu_, and so does the handler that later runs a stored effect, so an effect must
// not lock it. It must also own its data, because in the async case the calling handler has long
// returned.
void FakeYandex::operation(Call& c, bool async, int sync_status, std::function<void()> effect) {
  if (!async) {
    effect();
    c.reply.status = sync_status;
    // A 204 has no body, so only the other statuses get a link.
    if (sync_status != 204) answer(c, sync_status, jsonw::Json{{"href", ""}, {"method", "GET"}, {"templated", false}});
    return;
  }
  // next_ also numbers public keys and the download and upload tokens, so numbers are not
  // consecutive within one kind.
  const std::string id = "op" + std::to_string(next_++);
  ops_[id] = Operation{.polls_left = o_.in_progress_polls, .fail = false, .effect = std::move(effect)};
  c.reply.JSON(202, jsonw::Json{{"href", APIURL() + "/operations/" + id}, {"method", "GET"}, {"templated", false}});
}

// Copies a file, or makes a folder and descends into its children. A step that fails is left out
// quietly together with what lies below it, and the rest of the tree still goes on.
void FakeYandex::copyTree(const Item& src, const std::string& parent, const std::string& name) {
  if (!src.folder) {
    Result<Item> out = store_.Copy(src.id, parent, name);
    if (!out.ok()) return;
    for (const auto& [k, v] : src.extra) {
      // The copy starts unpublished: a shared key would give two files the same public link.
      if (k != "public_key") store_.SetExtra(out->id, k, v).Ignore();
    }
    store_.SetModified(out->id, src.modified).Ignore();
    return;
  }
  // The new folder takes over only the name; the source folder's properties and times are not
  // carried along.
  Result<Item> made = store_.MakeFolder(parent, name);
  if (!made.ok()) return;
  if (auto kids = store_.Children(src.id); kids.ok()) {
    for (const Item& k : *kids) copyTree(k, made->id, k.name);
  }
}

void FakeYandex::addRoutes() {
  standin::Standin& s = *kit_;
  const std::string api = "/v1/disk";

  s.AddRoute("resources.get", "GET", api + "/resources").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::string path;
    // The order matters: storePath runs only if admit passed, so at most one of them writes an
    // error reply.
    if (!admit(c, {"path", "fields", "limit", "offset", "sort", "preview_size", "preview_crop"}) ||
        !storePath(c, "path", &path)) {
      return;
    }
    Result<Item> it = store_.Resolve(path);
    if (!it.ok()) return fail(c, 404, "DiskNotFoundError", "Resource not found.");
    jsonw::Json j = resource(*it, path);
    if (it->folder) {
      int64_t limit = 20, offset = 0;
      // The result can be ignored because admit has already refused a value that is not a number.
      if (!c.Query("limit").empty()) parseNumber(c.Query("limit"), &limit);
      if (!c.Query("offset").empty()) parseNumber(c.Query("offset"), &offset);
      Result<std::vector<Item>> kids = store_.Children(it->id);
      jsonw::Json items = jsonw::Json::array();
      const int64_t total = kids.ok() ? static_cast<int64_t>(kids->size()) : 0;
      // total counts all children, not the page. With offset 40, limit 20 and 45 children the page
      // holds items 40 to 44; an offset past the end gives an empty page. Both numbers have at
      // most 18 digits, so their sum fits in int64_t.
      for (int64_t k = offset; k < total && k < offset + limit; k++) {
        const Item& kid = (*kids)[k];
        // Children of the root get their bare name, as a store path has no leading slash.
        items.push_back(resource(kid, path.empty() ? kid.name : path + "/" + kid.name));
      }
      j["_embedded"] = jsonw::Json{{"items", items},   {"limit", limit},       {"offset", offset},
                                   {"total", total},   {"path", "disk:/" + path}, {"sort", ""}};
    }
    answer(c, 200, j);
  });

  s.AddRoute("resources.mkdir", "PUT", api + "/resources").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::string path;
    if (!admit(c, {"path", "fields"}) || !storePath(c, "path", &path)) return;
    if (path.empty()) return fail(c, 409, "DiskPathPointsToExistentDirectoryError", "Specified path points to existent directory.");
    if (Result<Item> old = store_.Resolve(path); old.ok()) {
      if (old->folder) {
        return fail(c, 409, "DiskPathPointsToExistentDirectoryError",
                    gofmt::Sprintf("Specified path \"%s\" points to existent directory.", path));
      }
      return fail(c, 409, "DiskResourceAlreadyExistsError", gofmt::Sprintf("Resource \"%s\" already exists.", path));
    }
    // Missing parents are not created: "a/b/c" needs "a/b" to be a folder already.
    Result<Item> parent = store_.Resolve(parentOf(path));
    if (!parent.ok() || !parent->folder) {
      return fail(c, 409, "DiskPathDoesntExistsError", gofmt::Sprintf("Specified path \"%s\" doesn't exists.", path));
    }
    Result<Item> made = store_.MakeFolder(parent->id, leafOf(path));
    if (!made.ok()) return fail(c, 500, "InternalServerError", made.error().Message());
    answer(c, 201, jsonw::Json{{"href", APIURL() + "/resources?path=disk:/" + path}, {"method", "GET"}, {"templated", false}});
  });

  s.AddRoute("resources.delete", "DELETE", api + "/resources").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::string path;
    if (!admit(c, {"path", "permanently", "force_async", "md5", "fields"}) || !storePath(c, "path", &path)) return;
    const std::string perm = c.Query("permanently");
    if (!perm.empty() && perm != "true" && perm != "false") {
      return fail(c, 400, "FieldValidationError", "Error validating field \"permanently\": not a boolean.");
    }
    if (path.empty()) return fail(c, 403, "DiskForbiddenError", "Forbidden.");
    Result<Item> it = store_.Resolve(path);
    if (!it.ok()) return fail(c, 404, "DiskNotFoundError", "Resource not found.");
    // Trash is the default: an absent "permanently" acts like "false".
    const bool to_trash = perm != "true";
    // Copied out for the effect, which may run in a later call when it no longer exists.
    const std::string id = it->id;
    const int64_t size = it->folder ? 0 : it->size;
    operation(c, it->folder || o_.async_files, 204, [this, id, size, to_trash] {
      // The item leaves the store in both cases; trash is kept only as a byte count, to which a
      // folder adds 0.
      store_.Remove(id, true).Ignore();
      if (to_trash) trash_size_ += size;
    });
  });

  auto copyOrMove = [this](Call& c, bool copy) {
    std::lock_guard<std::mutex> l(mu_);
    std::string from, path;
    if (!admit(c, {"from", "path", "overwrite", "force_async", "fields"}) || !storePath(c, "from", &from) ||
        !storePath(c, "path", &path)) {
      return;
    }
    const std::string ow = c.Query("overwrite");
    if (!ow.empty() && ow != "true" && ow != "false") {
      return fail(c, 400, "FieldValidationError", "Error validating field \"overwrite\": not a boolean.");
    }
    Result<Item> src = store_.Resolve(from);
    if (!src.ok()) return fail(c, 404, "DiskNotFoundError", "Resource not found.");
    // The slash in the prefix test matters: moving "a" to "a/b" is refused, while "a" to "ab/c" is
    // allowed.
    if (from.empty() || path.empty() || path == from || path.starts_with(from + "/")) {
      return fail(c, 409, "DiskCannotMoveToItselfError", "Cannot copy or move a resource into itself.");
    }
    Result<Item> parent = store_.Resolve(parentOf(path));
    if (!parent.ok() || !parent->folder) {
      return fail(c, 409, "DiskPathDoesntExistsError", gofmt::Sprintf("Specified path \"%s\" doesn't exists.", path));
    }
    // The id of the target to overwrite, empty when there is none. It is removed inside the
    // effect, so a pending or failed operation leaves the old target in place.
    std::string replace;
    if (Result<Item> old = store_.Resolve(path); old.ok()) {
      if (ow != "true") {
        return fail(c, 409, "DiskResourceAlreadyExistsError", gofmt::Sprintf("Resource \"%s\" already exists.", path));
      }
      replace = old->id;
    }
    // A copy of the record as it is now; for a folder, the children are read only when the effect
    // runs.
    const Item item = *src;
    const std::string dst_parent = parent->id, name = leafOf(path);
    operation(c, item.folder || o_.async_files, 201, [this, item, dst_parent, name, replace, copy] {
      // The old target goes first to free its name for the new one.
      if (!replace.empty()) store_.Remove(replace, true).Ignore();
      if (copy) {
        copyTree(item, dst_parent, name);
      } else {
        (void)store_.Move(item.id, dst_parent, name);
      }
    });
  };
  // The lambda is captured by value because the local copyOrMove is gone once addRoutes returns.
  s.AddRoute("resources.copy", "POST", api + "/resources/copy").Handle([copyOrMove](Call& c) { copyOrMove(c, true); });
  s.AddRoute("resources.move", "POST", api + "/resources/move").Handle([copyOrMove](Call& c) { copyOrMove(c, false); });

  s.AddRoute("operations.get", "GET", api + "/operations/{id}").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"fields"})) return;
    auto it = ops_.find(c.Var("id"));
    if (it == ops_.end()) return fail(c, 404, "DiskNotFoundError", "Resource not found.");
    Operation& op = it->second;
    // An empty status means not settled yet. With 2 in-progress polls, the first two calls answer
    // "in-progress" and the third runs the effect and answers "success". Later calls repeat the
    // stored status, so the effect runs at most once.
    if (op.status.empty()) {
      if (op.polls_left > 0) {
        op.polls_left--;
        return answer(c, 200, jsonw::Json{{"status", "in-progress"}});
      }
      if (fail_ops_) {
        // A failed operation never runs its effect, so the store stays as it was.
        op.status = "failure";
      } else {
        op.effect();
        op.status = "success";
      }
    }
    answer(c, 200, jsonw::Json{{"status", op.status}});
  });

  s.AddRoute("resources.patch", "PATCH", api + "/resources").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::string path;
    if (!admit(c, {"path", "fields"}) || !storePath(c, "path", &path)) return;
    Result<Item> it = store_.Resolve(path);
    if (!it.ok()) return fail(c, 404, "DiskNotFoundError", "Resource not found.");
    jsonw::Json body = c.BodyJSON();
    // The body must hold "custom_properties" and nothing else.
    if (!body.is_object() || body.size() != 1 || !body.contains("custom_properties") ||
        !body["custom_properties"].is_object()) {
      return fail(c, 400, "FieldValidationError", "Error validating field \"custom_properties\": required object.");
    }
    jsonw::Json props = jsonw::Json::parse(FakeYandex::CustomProperties(path), nullptr, false);
    if (!props.is_object()) props = jsonw::Json::object();
    // Merges into the stored properties: a null removes a name, another value sets it, and names
    // not mentioned stay. Stored {"a":"1","b":"2"} patched with {"a":null,"c":"3"} becomes
    // {"b":"2","c":"3"}.
    for (auto& [k, v] : body["custom_properties"].items()) {
      if (v.is_null()) {
        props.erase(k);
      } else {
        props[k] = v;
      }
    }
    store_.SetExtra(it->id, "custom_properties", props.dump()).Ignore();
    // Read again from the store, because it was fetched before the new properties were saved.
    answer(c, 200, resource(*store_.Get(it->id), path));
  });

  auto publish = [this](Call& c, bool on) {
    std::lock_guard<std::mutex> l(mu_);
    std::string path;
    if (!admit(c, {"path"}) || !storePath(c, "path", &path)) return;
    Result<Item> it = store_.Resolve(path);
    if (!it.ok() || path.empty()) return fail(c, 404, "DiskNotFoundError", "Resource not found.");
    if (on) {
      // An existing key is kept, so publishing twice leaves the public link unchanged.
      if (auto k = it->extra.find("public_key"); k == it->extra.end() || k->second.empty()) store_.SetExtra(it->id, "public_key", "pk" + std::to_string(next_++)).Ignore();
    } else {
      // The store keeps no way to drop a field: an empty key reads as unpublished.
      store_.SetExtra(it->id, "public_key", "").Ignore();
    }
    answer(c, 200, jsonw::Json{{"href", APIURL() + "/resources?path=disk:/" + path}, {"method", "GET"}, {"templated", false}});
  };
  s.AddRoute("resources.publish", "PUT", api + "/resources/publish").Handle([publish](Call& c) { publish(c, true); });
  s.AddRoute("resources.unpublish", "PUT", api + "/resources/unpublish").Handle([publish](Call& c) { publish(c, false); });

  s.AddRoute("resources.download", "GET", api + "/resources/download").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::string path;
    if (!admit(c, {"path", "fields"}) || !storePath(c, "path", &path)) return;
    Result<Item> it = store_.Resolve(path);
    if (!it.ok()) return fail(c, 404, "DiskNotFoundError", "Resource not found.");
    if (it->folder) return fail(c, 409, "DiskNotAFileError", "Resource is a directory.");
    const std::string token = "dl" + std::to_string(next_++);
    // The token stands for the item's id, not its path, and is not used up, so one link can serve
    // several ranged requests.
    downloads_[token] = it->id;
    answer(c, 200, jsonw::Json{{"href", URL() + "/download/" + token}, {"method", "GET"}, {"templated", false}});
  });
  // Does not call admit: the token in the link is all it needs, with no Authorization header and
  // no share in the rate limit.
  s.AddRoute("download", "GET", "/download/{token}").Handle([this](Call& c) {
    std::string id;
    {
      // The lock covers only the lookup; the id is copied out so that sending the content does not
      // hold up other handlers.
      std::lock_guard<std::mutex> l(mu_);
      auto it = downloads_.find(c.Var("token"));
      if (it == downloads_.end()) return c.reply.Text(404, "Not Found");
      id = it->second;
    }
    Result<Item> f = store_.Get(id);
    if (!f.ok()) return c.reply.Text(404, "Not Found");
    c.reply.Blob(f->content, c.Header("Range"));
  });

  s.AddRoute("resources.upload", "GET", api + "/resources/upload").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    std::string path;
    if (!admit(c, {"path", "overwrite", "fields"}) || !storePath(c, "path", &path)) return;
    const std::string ow = c.Query("overwrite");
    if (!ow.empty() && ow != "true" && ow != "false") {
      return fail(c, 400, "FieldValidationError", "Error validating field \"overwrite\": not a boolean.");
    }
    if (path.empty()) return fail(c, 409, "DiskResourceAlreadyExistsError", "Resource \"/\" already exists.");
    Result<Item> parent = store_.Resolve(parentOf(path));
    if (!parent.ok() || !parent->folder) {
      return fail(c, 409, "DiskPathDoesntExistsError", gofmt::Sprintf("Specified path \"%s\" doesn't exists.", path));
    }
    // "overwrite=true" replaces a file only; a folder of that name is refused either way.
    if (Result<Item> old = store_.Resolve(path); old.ok() && (old->folder || ow != "true")) {
      return fail(c, 409, "DiskResourceAlreadyExistsError", gofmt::Sprintf("Resource \"%s\" already exists.", path));
    }
    const std::string token = "up" + std::to_string(next_++);
    // Nothing is created in the store until the bytes arrive; the token just remembers the
    // parent's id and the name.
    uploads_[token] = Upload{parent->id, leafOf(path)};
    answer(c, 200, jsonw::Json{{"operation_id", token},
                               {"href", URL() + "/upload/" + token},
                               {"method", "PUT"},
                               {"templated", false}});
  });
  s.AddRoute("upload", "PUT", "/upload/{token}").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = uploads_.find(c.Var("token"));
    if (it == uploads_.end()) return c.reply.Text(404, "Not Found");
    // Copied before the erase, which invalidates the iterator. Erasing makes the link good for one
    // upload, and a second PUT gets 404.
    const Upload up = it->second;
    uploads_.erase(it);
    // A new upload replaces the content and forgets the old file's properties.
    if (Result<Item> old = store_.FindChild(up.parent, up.name); old.ok()) store_.Remove(old->id, true).Ignore();
    Result<Item> f = store_.PutFile(up.parent, up.name, std::move(c.body));
    if (!f.ok()) return c.reply.Text(409, "Conflict");
    c.reply.Text(201, "Created");
  });

  s.AddRoute("trash.delete", "DELETE", api + "/trash/resources").Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"path", "force_async", "fields"})) return;
    // Only the byte count needs clearing, as removed items have already left the store; a "path"
    // is accepted but does not narrow this.
    trash_size_ = 0;
    c.reply.status = 204;
  });

  s.AddRoute("disk.get", "GET", api).Handle([this](Call& c) {
    std::lock_guard<std::mutex> l(mu_);
    if (!admit(c, {"fields"})) return;
    answer(c, 200, jsonw::Json{{"trash_size", trash_size_},
                               {"total_space", o_.total_space},
                               {"used_space", store_.Used() + trash_size_},
                               {"max_file_size", 53687091200LL},
                               {"is_paid", false},
                               {"system_folders", {{"downloads", "disk:/Downloads/"}}},
                               {"user", {{"login", "standin"}, {"uid", "1"}}}});
  });
}

}  // namespace zorvex::yandexstandin

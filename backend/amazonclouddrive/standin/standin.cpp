/*
 * Keeps a tree of folder and file nodes in memory and serves it over HTTP: account data, filtered
 * listing, edits, trash, parent links, file content and a change feed. Start puts the root node
 * into State and then registers the handlers in routes; handlers and public methods share that
 * State under its one mutex. API handlers call admit first and take the mutex themselves only
 * after it has returned, because admit locks the same non-recursive mutex. Pre-signed and
 * temporary addresses skip admit and are authorised by what the address itself carries. Edits made
 * by handlers end in touch, which gives the node the sequence number that the change feed is
 * sorted and cut by.
 */
#include "backend/amazonclouddrive/standin/standin.h"

#include <openssl/evp.h>

#include <chrono>
#include <deque>
#include <set>

#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/strings/strings.h"
#include "fs/fstest/standin/multipart.h"

namespace zorvex::clouddrivestandin {

using jsonw::Json;
using jsonw::OrderedJson;

namespace {

std::string nowText() {
  using namespace std::chrono;
  auto t = system_clock::now();
  // Taken from the same reading as the seconds, so both belong to one instant. strftime has no
  // field for fractions, so they are appended afterwards, padded to three digits: 7 ms ends the
  // text with ".007Z".
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count() % 1000;
  std::time_t s = system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  return gofmt::Sprintf("%s.%03dZ", buf, static_cast<int>(ms));
}

// Serves for content checksums, for part of a temporary link's secret and for the pre-signed
// signature. EVP_Digest reports the digest length in n, so only that much of the larger buffer is
// encoded.
std::string md5Hex(const std::string& s) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out, &n, EVP_md5(), nullptr);
  return strings::EncodeHex(std::string_view(reinterpret_cast<const char*>(out), n));
}

// The service's error record.
void fail(standin::Call& c, int status, const std::string& message) {
  // Only fills in the reply; the caller still has to return. The logref joins the status and the
  // call's number, so a 404 on call 7 gives "standin-404-7".
  OrderedJson j;
  j["logref"] = gofmt::Sprintf("standin-%d-%d", status, c.number);
  j["message"] = message;
  c.reply.status = status;
  c.reply.header.Set("Content-Type", "application/json");
  c.reply.body = jsonw::Marshal(j).value();
}

}  // namespace

// The methods in here do not lock: whoever calls them must already hold mu. A method that locked
// it again would deadlock, since std::mutex is not recursive.
struct FakeCloudDrive::State {
  // A node can have several parents. The version rises on a rename request or an overwrite, not on
  // a move or a trip to the trash. Content is replaced by a new string and not edited in place, so
  // a holder of the old pointer keeps the old bytes.
  struct Node {
    std::string id, name, kind, status = "AVAILABLE", created, modified;
    std::vector<std::string> parents;
    std::shared_ptr<const std::string> content;  // files
    std::string md5;
    int64_t version = 1;
    bool root = false;
  };
  std::mutex mu;
  // Nodes are not erased, and std::map keeps references to its elements valid when others are
  // inserted. The reference returned by add and the pointers gathered by list depend on both.
  std::map<std::string, Node> nodes;
  std::vector<std::string> order;  // creation order
  // One counter serves node IDs and link secrets, so node numbers can have gaps: folder1, node2,
  // then a link takes 3 and the next file is node4.
  int64_t next_id = 1;
  std::string token = "token-1";
  int token_serial = 1;
  int token_life = 0;  // requests left; 0 for no limit
  // Kept apart from token_life, because a life that has been counted down to 0 would otherwise
  // read as no limit.
  bool token_expired = false;
  int every_429 = 0, every_503 = 0;
  int64_t authorised = 0;
  std::string ep_metadata, ep_content;
  int change_set_size = 100;
  // An optional, so that an empty string set on purpose still counts as a body to send.
  std::optional<std::string> changes_body;
  // The change log: node IDs in the order they changed (a node appears once, at its last change).
  int64_t seq = 0;
  // Start inserts the root without touch, so the root is absent here, and from the change feed,
  // until something touches it.
  std::map<std::string, int64_t> changed_at;
  std::map<std::string, std::vector<Received>> bodies;
  std::map<std::string, std::string> links;  // secret -> node ID
  bool keep_bodies = true;
  // Not owned: oauth_ holds the object. Null means that the fixed token above is the one checked.
  standin::OAuthServer* oauth = nullptr;
  bool presigned = false;
  std::chrono::milliseconds link_life{0};
  std::map<std::string, std::chrono::steady_clock::time_point> link_issued;  // secret -> when
  std::set<std::string> expired_links;
  int rate_max = 0;
  std::chrono::milliseconds rate_window{0};
  std::deque<std::chrono::steady_clock::time_point> recent;  // authorised requests in the window

  std::string newID(const char* prefix) { return gofmt::Sprintf("%s%d", prefix, next_id++); }
  // Moves the node to the end of the change log by giving it the highest number so far. It leaves
  // version alone; callers that change the name or content raise that themselves.
  void touch(Node& n) {
    n.modified = nowText();
    changed_at[n.id] = ++seq;
  }
  // Checks neither that the parent exists nor that the name is free. The creating handlers do so
  // beforehand, while the Add methods do not, so those can set up duplicate names.
  Node& add(const std::string& parent, const std::string& name, const std::string& kind) {
    Node n;
    n.id = newID(kind == "FOLDER" ? "folder" : "node");
    n.name = name;
    n.kind = kind;
    n.parents = {parent};
    n.created = nowText();
    order.push_back(n.id);
    // std::move is only a cast, so n.id is still intact when it is read as the key; the members
    // move in the assignment that follows. After this line only ref may be used, and touch must
    // act on ref for the date to reach the stored node.
    auto& ref = nodes[n.id] = std::move(n);
    touch(ref);
    return ref;
  }
  // A new temporary link for a node: its secret.
  std::string issueLink(const std::string& id) {
    // The serial number keeps secrets distinct, even for two links to the same node, whose hash
    // part is equal.
    std::string secret = gofmt::Sprintf("s3cr3t%d%s", next_id++, md5Hex(id).substr(0, 8));
    links[secret] = id;
    link_issued[secret] = std::chrono::steady_clock::now();
    return secret;
  }
  // A link ends either by an explicit mark or by age. The age is compared with the life set now,
  // so changing the life also affects links already issued. A life of 0 sets no age limit, and a
  // link exactly as old as its life still works.
  bool linkExpired(const std::string& secret) {
    return expired_links.contains(secret) ||
           (link_life.count() > 0 && std::chrono::steady_clock::now() - link_issued[secret] > link_life);
  }
  // The node's live temporary link (a new one when it has none): its secret.
  std::string linkFor(const std::string& id) {
    // Expired links are passed over but stay in the map, which lets the temporary link route tell
    // an expired secret from an unknown one.
    for (const auto& [secret, nid] : links) {
      if (nid == id && !linkExpired(secret)) return secret;
    }
    return issueLink(id);
  }
  // The ID of another AVAILABLE node called name in any of parents; empty when the name is free.
  std::string nameTaken(const std::vector<std::string>& parents, const std::string& name, const std::string& self) {
    for (const auto& p : parents) {
      std::string other;
      if (childNamed(p, name, &other) && other != self) return other;
    }
    return "";
  }
  // Gives the first match in creation order. Only AVAILABLE nodes hold their name, so a trashed
  // file does not block a new one of the same name. The id pointer may be null when just the
  // answer is wanted.
  bool childNamed(const std::string& parent, const std::string& name, std::string* id) {
    for (const auto& nid : order) {
      // Each ID in order also has an entry in nodes, so this lookup does not insert.
      const Node& n = nodes[nid];
      if (n.status != "AVAILABLE" || n.name != name) continue;
      if (std::find(n.parents.begin(), n.parents.end(), parent) != n.parents.end()) {
        if (id) *id = n.id;
        return true;
      }
    }
    return false;
  }
};

FakeCloudDrive::~FakeCloudDrive() {
  // Requests in flight reach the state and the OAuth server: stop serving first.
  kit_.reset();
}

Result<std::unique_ptr<FakeCloudDrive>> FakeCloudDrive::Start(int64_t max_body_bytes, bool keep_bodies) {
  std::unique_ptr<FakeCloudDrive> f(new FakeCloudDrive());
  f->st_ = std::make_unique<State>();
  f->st_->keep_bodies = keep_bodies;
  standin::Options o;
  o.max_body_bytes = max_body_bytes;
  ZX_ASSIGN_OR_RETURN(f->kit_, standin::Standin::Start(o));
  // The root has no name and no parents. The root flag makes record leave the name out and makes
  // the trash route refuse the node.
  State::Node root;
  root.id = kRootID;
  root.kind = "FOLDER";
  root.root = true;
  root.created = root.modified = nowText();
  f->st_->nodes[kRootID] = root;
  f->st_->order.push_back(kRootID);
  // Has to come last: routes keeps the raw State pointer and dereferences kit_, so both must exist
  // by now.
  f->routes();
  return f;
}

std::string FakeCloudDrive::Token() {
  std::lock_guard l(st_->mu);
  return st_->token;
}
// Also revives an expired token without changing its text. A value of 0 lifts the limit.
void FakeCloudDrive::SetTokenLife(int requests) {
  std::lock_guard l(st_->mu);
  st_->token_life = requests;
  st_->token_expired = false;
}
// Leaves token_life alone: after a token has run out the count stands at 0, so the new token has
// no limit until SetTokenLife is called again. A count still running carries over to the new
// token.
std::string FakeCloudDrive::RenewToken() {
  std::lock_guard l(st_->mu);
  st_->token = gofmt::Sprintf("token-%d", ++st_->token_serial);
  st_->token_expired = false;
  return st_->token;
}
void FakeCloudDrive::SetSchedule(int every_429, int every_503) {
  std::lock_guard l(st_->mu);
  st_->every_429 = every_429;
  st_->every_503 = every_503;
  // Restarting the count makes the schedule relative to this call: with every_429 at 3, the third
  // and sixth authorised requests from here on are due to fail.
  st_->authorised = 0;
}
void FakeCloudDrive::SetEndpoints(std::string metadata_url, std::string content_url) {
  std::lock_guard l(st_->mu);
  st_->ep_metadata = std::move(metadata_url);
  st_->ep_content = std::move(content_url);
}
void FakeCloudDrive::SetChangeSetSize(int n) {
  std::lock_guard l(st_->mu);
  // The change feed steps through its list by this number, so a step of 0 would never advance and
  // a negative one would turn into a huge unsigned value.
  st_->change_set_size = n < 1 ? 1 : n;
}
void FakeCloudDrive::SetChangesBody(std::string body) {
  std::lock_guard l(st_->mu);
  st_->changes_body = std::move(body);
}

std::string FakeCloudDrive::AddFolder(const std::string& parent, const std::string& name) {
  std::lock_guard l(st_->mu);
  return st_->add(parent, name, "FOLDER").id;
}
// The node gets its content after add has already logged it, but under the same lock, so no
// handler sees the file without its bytes.
std::string FakeCloudDrive::AddFile(const std::string& parent, const std::string& name, const std::string& content) {
  std::lock_guard l(st_->mu);
  auto& n = st_->add(parent, name, "FILE");
  n.content = std::make_shared<const std::string>(content);
  n.md5 = md5Hex(content);
  return n.id;
}
// Takes any kind and sets no content. Such a node has no contentProperties in replies, and the
// content routes answer 404 for it.
std::string FakeCloudDrive::AddNode(const std::string& parent, const std::string& name, const std::string& kind) {
  std::lock_guard l(st_->mu);
  return st_->add(parent, name, kind).id;
}
// Goes round touch: the modified date stays and the extra parent alone does not bring the node
// into a later change feed.
void FakeCloudDrive::AddParentLink(const std::string& id, const std::string& parent) {
  std::lock_guard l(st_->mu);
  st_->nodes[id].parents.push_back(parent);
}

// Finds trashed nodes too, with their status. A node without content and an empty file both show
// an empty string here.
std::optional<FakeCloudDrive::NodeView> FakeCloudDrive::Get(const std::string& id) {
  std::lock_guard l(st_->mu);
  auto it = st_->nodes.find(id);
  if (it == st_->nodes.end()) return std::nullopt;
  const auto& n = it->second;
  return NodeView{n.id, n.name, n.kind, n.status, n.parents, n.content ? *n.content : std::string()};
}

// Repeated calls give the same address while the link lives. The ID is not checked here; a link to
// a node without content answers 404 when it is followed.
std::string FakeCloudDrive::TempLink(const std::string& id) {
  std::lock_guard l(st_->mu);
  return URL() + "/templink/" + st_->linkFor(id);
}

standin::OAuthServer& FakeCloudDrive::EnableOAuth(std::chrono::seconds lifetime) {
  // The server is built first and its pointer published under the lock, so admit sees either no
  // OAuth server or a finished one. From then on the fixed token and its expiry flag are no longer
  // consulted.
  oauth_ = std::make_unique<standin::OAuthServer>(*kit_, standin::OAuthServer::Options{.lifetime = lifetime});
  std::lock_guard l(st_->mu);
  st_->oauth = oauth_.get();
  return *oauth_;
}
std::string FakeCloudDrive::TokenJSON() { return oauth_ ? oauth_->TokenJSON() : std::string(); }
void FakeCloudDrive::SetPresignedDownloads(bool on) {
  std::lock_guard l(st_->mu);
  st_->presigned = on;
}
void FakeCloudDrive::SetTempLinkLife(std::chrono::milliseconds life) {
  std::lock_guard l(st_->mu);
  st_->link_life = life;
}
void FakeCloudDrive::ExpireTempLinks() {
  std::lock_guard l(st_->mu);
  // Marks the secrets issued so far and removes none. Links made later are unaffected, and linkFor
  // issues a fresh one the next time a node needs it.
  for (const auto& [secret, id] : st_->links) st_->expired_links.insert(secret);
}
void FakeCloudDrive::SetRateLimit(int max, std::chrono::milliseconds window) {
  std::lock_guard l(st_->mu);
  st_->rate_max = max;
  st_->rate_window = window;
  // Requests made before this call must not count against the new limit. A maximum of 0 switches
  // the limit off.
  st_->recent.clear();
}
// Accepts any status text and ignores an unknown ID. The change is logged, so the feed reports it
// like one made by a request.
void FakeCloudDrive::SetStatus(const std::string& id, const std::string& status) {
  std::lock_guard l(st_->mu);
  auto it = st_->nodes.find(id);
  if (it == st_->nodes.end()) return;
  it->second.status = status;
  st_->touch(it->second);
}
// Returns every match in creation order, where childNamed stops at the first, so duplicates made
// by the Add methods can be counted.
std::vector<std::string> FakeCloudDrive::Children(const std::string& parent, const std::string& name) {
  std::lock_guard l(st_->mu);
  std::vector<std::string> out;
  for (const auto& id : st_->order) {
    const auto& n = st_->nodes[id];
    if (n.status == "AVAILABLE" && n.name == name &&
        std::find(n.parents.begin(), n.parents.end(), parent) != n.parents.end()) {
      out.push_back(id);
    }
  }
  return out;
}

std::vector<FakeCloudDrive::Received> FakeCloudDrive::Bodies(const std::string& route) {
  std::lock_guard l(st_->mu);
  // Returned by value, so requests that arrive later do not alter the caller's list. A route with
  // nothing logged gives an empty one.
  return st_->bodies[route];
}

void FakeCloudDrive::routes() {
  // The handlers copy this raw pointer, and copy the helper lambdas below, so they do not depend
  // on this function's locals once it returns. They do depend on State, which is why the
  // destructor drops kit_ first.
  State* st = st_.get();
  standin::Standin& kit = *kit_;

  // Authorisation, the service's own rate and failure schedule, parameter checks and the body log;
  // false when the call was answered here.
  auto admit = [st](standin::Call& c, std::set<std::string> allowed) -> bool {
    // Logging comes before the authorisation checks, so requests refused by those are recorded as
    // well. The lock made in the if statement ends with it, which frees the mutex for the blocks
    // below.
    if (std::lock_guard l(st->mu); st->keep_bodies) {
      Received r;
      r.body = c.body;
      r.content_length = c.req->content_length();
      r.content_type = c.Header("Content-Type");
      r.raw_query = c.req->raw_query();
      st->bodies[c.route].push_back(std::move(r));
    }
    const std::string auth = c.Header("Authorization");
    standin::OAuthServer* oauth = nullptr;
    {
      // Only the pointer is read under the lock; Authorize runs without it.
      std::lock_guard l(st->mu);
      oauth = st->oauth;
    }
    if (oauth != nullptr) {
      if (auth.empty()) {
        fail(c, 401, "Authorization header is missing");
        return false;
      }
      if (!oauth->Authorize(c, R"({"message":"Token has expired"})")) return false;
    }
    {
      std::lock_guard l(st->mu);
      // Compares the whole header, so the scheme must be written exactly as "Bearer ". A token
      // that RenewToken has replaced is answered as invalid, while the current one with its life
      // used up is answered as expired.
      if (oauth == nullptr && auth != "Bearer " + st->token) {
        fail(c, 401, auth.empty() ? "Authorization header is missing" : "Invalid token");
        return false;
      }
      if (oauth == nullptr && st->token_expired) {
        fail(c, 401, "Token has expired");
        return false;
      }
      // Counts authorised requests only, so a 401 does not shift the failure schedule. Requests
      // refused further down have been counted.
      ++st->authorised;
      if (st->rate_max > 0) {
        // A sliding window in which refused requests count too, so a client that keeps retrying
        // stays limited. With a maximum of 2 and a window of 1000 ms, requests at 0, 100 and 200
        // ms leave three entries and the third gets 429. At 1050 ms the first entry is dropped,
        // but the new one makes three again, so that request is refused as well.
        const auto now = std::chrono::steady_clock::now();
        while (!st->recent.empty() && now - st->recent.front() > st->rate_window) st->recent.pop_front();
        st->recent.push_back(now);
        if (static_cast<int>(st->recent.size()) > st->rate_max) {
          fail(c, 429, "Rate exceeded");
          c.reply.header.Set("Retry-After", "1");
          return false;
        }
      }
      // The request that uses up the last count is not itself refused for expiry. With a life of
      // 2, the first leaves 1, the second leaves 0 and sets the flag, and the third gets 401.
      // Requests refused by the rate limit returned earlier and use up nothing.
      if (st->token_life > 0 && --st->token_life == 0) st->token_expired = true;
      // Tested before the 503 schedule, so a count that fits both gets 429: with 2 and 3 set,
      // request 3 gets 503 and request 6 gets 429.
      if (st->every_429 > 0 && st->authorised % st->every_429 == 0) {
        fail(c, 429, "Rate exceeded");
        c.reply.header.Set("Retry-After", "1");
        return false;
      }
      if (st->every_503 > 0 && st->authorised % st->every_503 == 0) {
        fail(c, 503, "Service Unavailable");
        c.reply.header.Set("Retry-After", "1");
        return false;
      }
    }
    // Comes last, so a request with an unknown parameter has still used up a count in the
    // schedule, the rate window and the token's life.
    for (const auto& [k, v] : c.req->query()) {
      if (!allowed.contains(k)) {
        fail(c, 400, gofmt::Sprintf("Unknown parameter '%s'", k));
        return false;
      }
    }
    return true;
  };

  // The node record of the wire (caller holds the lock).
  auto record = [this, st](const State::Node& n, bool temp_link) {
    OrderedJson j;
    j["id"] = n.id;
    if (!n.root) j["name"] = n.name;
    j["kind"] = n.kind;
    j["version"] = n.version;
    j["modifiedDate"] = n.modified;
    j["createdDate"] = n.created;
    j["isRoot"] = n.root;
    j["parents"] = n.parents;
    j["status"] = n.status;
    // Tests the pointer, not the length: an empty file still reports its size of 0, while a folder
    // has no contentProperties at all.
    if (n.content) {
      OrderedJson cp;
      cp["size"] = n.content->size();
      cp["md5"] = n.md5;
      cp["contentType"] = "application/octet-stream";
      cp["version"] = n.version;
      j["contentProperties"] = cp;
      // This can add a link to State, so even a plain read needs the lock held here.
      if (temp_link) j["tempLink"] = URL() + "/templink/" + st->linkFor(n.id);
    }
    return j;
  };
  auto reply = [](standin::Call& c, int status, const OrderedJson& j) {
    c.reply.status = status;
    c.reply.header.Set("Content-Type", "application/json");
    c.reply.body = jsonw::Marshal(j).value();
  };
  // A JSON object body with only the given keys, each a string (or a list of strings for
  // "parents"); nothing when it was refused.
  auto object = [](standin::Call& c, std::set<std::string> keys) -> std::optional<Json> {
    auto j = jsonw::Parse(c.body);
    if (!j || !j->is_object()) {
      fail(c, 400, "Malformed JSON body");
      return std::nullopt;
    }
    for (const auto& [k, v] : j->items()) {
      if (!keys.contains(k)) {
        fail(c, 400, gofmt::Sprintf("Unrecognized field '%s'", k));
        return std::nullopt;
      }
      // An empty list passes, since all_of is true on an empty range; a handler that needs a
      // parent has to check the count itself.
      const bool ok = k == "parents" ? v.is_array() && std::all_of(v.begin(), v.end(), [](const Json& e) { return e.is_string(); })
                                     : v.is_string();
      if (!ok) {
        fail(c, 400, gofmt::Sprintf("Invalid value for field '%s'", k));
        return std::nullopt;
      }
    }
    return *j;
  };

  // ---- account ----
  kit.AddRoute("account.endpoint", "GET", "/drive/v1/account/endpoint").Handle([=, this](standin::Call& c) {
    if (!admit(c, {})) return;
    std::lock_guard l(st->mu);
    OrderedJson j;
    j["customerExists"] = true;
    // The server's own addresses go out only when neither endpoint was set. If just one was set,
    // both stored values are sent as they are, and the other one is an empty string.
    j["contentUrl"] = st->ep_content.empty() && st->ep_metadata.empty() ? ContentURL() : st->ep_content;
    j["metadataUrl"] = st->ep_content.empty() && st->ep_metadata.empty() ? MetadataURL() : st->ep_metadata;
    reply(c, 200, j);
  });
  kit.AddRoute("account.info", "GET", "/drive/v1/account/info").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    reply(c, 200, OrderedJson{{"termsOfUse", "1.0.0"}, {"status", "ACTIVE"}});
  });
  kit.AddRoute("account.quota", "GET", "/drive/v1/account/quota").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    std::lock_guard l(st->mu);
    uint64_t used = 0;
    for (const auto& [id, n] : st->nodes) {
      // Trashed files keep their content and so still count towards the space used.
      if (n.content) used += n.content->size();
    }
    // 100 GiB, or 107374182400 bytes. The unsigned long long literal is needed because the shifted
    // value does not fit in a 32-bit int.
    const uint64_t quota = 100ull << 30;
    reply(c, 200, OrderedJson{{"quota", quota}, {"lastCalculated", nowText()}, {"available", quota - used}});
  });
  kit.AddRoute("account.usage", "GET", "/drive/v1/account/usage").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    std::lock_guard l(st->mu);
    uint64_t bytes = 0, count = 0;
    for (const auto& [id, n] : st->nodes) {
      if (n.content) {
        bytes += n.content->size();
        ++count;
      }
    }
    // Every file is counted under "other", whatever its name; the remaining categories report
    // zero.
    OrderedJson nums{{"bytes", bytes}, {"count", count}};
    OrderedJson zero{{"bytes", 0}, {"count", 0}};
    reply(c, 200, OrderedJson{{"lastCalculated", nowText()},
                              {"other", {{"total", nums}, {"billable", nums}}},
                              {"doc", {{"total", zero}, {"billable", zero}}},
                              {"photo", {{"total", zero}, {"billable", zero}}},
                              {"video", {{"total", zero}, {"billable", zero}}}});
  });

  // ---- listing ----
  // Filters: terms "key:value" joined by " AND "; values quoted or bare, with backslash escapes.
  struct Term {
    std::string key, value;
  };
  // Splits the text into terms in one pass: kind:FILE AND name:"a b" gives (kind, FILE) and (name,
  // a b). It fails on a term without a colon, on a bare value holding a bracket or quote, and when
  // a value is followed by something other than " AND ". On failure out may already hold some
  // terms, so the caller must not use it.
  auto parseFilters = [](const std::string& text, std::vector<Term>& out) -> bool {
    size_t i = 0;
    while (i < text.size()) {
      size_t colon = text.find(':', i);
      if (colon == std::string::npos) return false;
      Term t;
      t.key = text.substr(i, colon - i);
      i = colon + 1;
      const bool quoted = i < text.size() && text[i] == '"';
      if (quoted) ++i;
      for (; i < text.size(); ++i) {
        char ch = text[i];
        if (ch == '\\' && i + 1 < text.size()) {
          t.value += text[++i];
          continue;
        }
        if (quoted && ch == '"') {
          ++i;
          break;
        }
        // Stops on the space without passing it, because the check for " AND " below expects to
        // start there. A quoted value gets to the same place by stepping over its closing quote.
        if (!quoted && ch == ' ') break;
        if (!quoted && std::string_view("()\"'").find(ch) != std::string_view::npos) return false;
        t.value += ch;
      }
      out.push_back(std::move(t));
      if (i == text.size()) break;
      if (text.compare(i, 5, " AND ") != 0) return false;
      i += 5;
    }
    return !out.empty();
  };
  // One page of the nodes that match the filters (and, for a folder's children, that folder).
  auto list = [=](standin::Call& c, const std::string& parent) {
    if (!admit(c, {"filters", "limit", "startToken", "sort", "tempLink"})) return;
    std::vector<Term> terms;
    // The folder becomes one more term, so it is combined with the caller's filters, including a
    // "parents" filter of their own.
    if (!parent.empty()) terms.push_back({"parents", parent});
    const std::string filters = c.Query("filters");
    if (!filters.empty() && !parseFilters(filters, terms)) return fail(c, 400, "Invalid filter: " + filters);
    for (const auto& t : terms) {
      static const std::set<std::string> known{"kind", "isRoot", "parents", "name"};
      if (!known.contains(t.key)) return fail(c, 400, "Invalid filter field: " + t.key);
    }
    // 200 is both the default and the maximum. "0", "201" and "5x" are all refused.
    int64_t limit = 200;
    if (!c.Query("limit").empty()) {
      char* end = nullptr;
      const std::string lt = c.Query("limit");
      limit = std::strtoll(lt.c_str(), &end, 10);
      if (*end != '\0' || limit < 1 || limit > 200) return fail(c, 400, "Invalid limit: " + lt);
    }
    // The token is an offset into the matches, which are gathered afresh for each page. Pages
    // therefore join up only while the set of matches stays the same.
    int64_t start = 0;
    if (const std::string tok = c.Query("startToken"); !tok.empty()) {
      if (!tok.starts_with("page-")) return fail(c, 400, "Invalid startToken");
      start = std::strtoll(tok.c_str() + 5, nullptr, 10);
    }
    // Taken only now, after admit has released it, and held to the end because hits points into
    // the node map.
    std::lock_guard l(st->mu);
    std::vector<const State::Node*> hits;
    for (const auto& id : st->order) {
      const State::Node& n = st->nodes[id];
      // Nodes in other states (a folder still being made, say) are listed with their status; the
      // trash is not.
      if (n.status == "TRASH") continue;
      bool ok = true;
      for (const auto& t : terms) {
        if (t.key == "kind") ok = ok && n.kind == t.value;
        // Any value other than "true" selects the nodes that are not the root.
        if (t.key == "isRoot") ok = ok && (t.value == "true") == n.root;
        if (t.key == "parents") ok = ok && std::find(n.parents.begin(), n.parents.end(), t.value) != n.parents.end();
        if (t.key == "name") ok = ok && n.name == t.value;
      }
      if (ok) hits.push_back(&n);
    }
    OrderedJson data = OrderedJson::array();
    for (int64_t i = start; i < static_cast<int64_t>(hits.size()) && i < start + limit; ++i) {
      data.push_back(record(*hits[i], c.Query("tempLink") == "true"));
    }
    OrderedJson j;
    // The number of matches in all, not of those on this page. With 5 matches and a limit of 2,
    // the pages start at 0, 2 and 4, each reports a count of 5, and the last has no nextToken
    // because 4 + 2 is not below 5.
    j["count"] = hits.size();
    if (start + limit < static_cast<int64_t>(hits.size())) j["nextToken"] = gofmt::Sprintf("page-%d", start + limit);
    j["data"] = data;
    reply(c, 200, j);
  };
  kit.AddRoute("nodes.list", "GET", "/drive/v1/nodes").Handle([=](standin::Call& c) { list(c, ""); });
  kit.AddRoute("children.list", "GET", "/drive/v1/nodes/{id}/children").Handle([=](standin::Call& c) {
    {
      // Locked in a block of its own, because list calls admit, which takes the same mutex.
      std::lock_guard l(st->mu);
      if (!st->nodes.contains(c.Var("id"))) return fail(c, 404, "Node does not exist");
    }
    list(c, c.Var("id"));
  });

  kit.AddRoute("nodes.get", "GET", "/drive/v1/nodes/{id}").Handle([=](standin::Call& c) {
    if (!admit(c, {"tempLink"})) return;
    std::lock_guard l(st->mu);
    auto it = st->nodes.find(c.Var("id"));
    if (it == st->nodes.end()) return fail(c, 404, "Node does not exist");
    reply(c, 200, record(it->second, c.Query("tempLink") == "true"));
  });

  kit.AddRoute("nodes.patch", "PATCH", "/drive/v1/nodes/{id}").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    // Description and labels are accepted but not stored. A body without a name still raises the
    // version and logs a change.
    auto body = object(c, {"name", "description", "labels"});
    if (!body) return;
    std::lock_guard l(st->mu);
    auto it = st->nodes.find(c.Var("id"));
    if (it == st->nodes.end()) return fail(c, 404, "Node does not exist");
    if (body->contains("name")) {
      const std::string name = (*body)["name"];
      // A node in the trash is in no folder's namespace.
      if (it->second.status == "AVAILABLE") {
        for (const auto& p : it->second.parents) {
          std::string other;
          // Excluding the node itself allows a rename to the name it already has.
          if (st->childNamed(p, name, &other) && other != it->second.id) {
            return fail(c, 409, gofmt::Sprintf("Node with the name %s already exists under parentId %s conflicting NodeId: %s", name, p, other));
          }
        }
      }
      it->second.name = name;
    }
    ++it->second.version;
    st->touch(it->second);
    reply(c, 200, record(it->second, false));
  });

  kit.AddRoute("nodes.create", "POST", "/drive/v1/nodes").Handle([=](standin::Call& c) {
    if (!admit(c, {"localId"})) return;
    auto body = object(c, {"name", "kind", "parents", "labels", "properties"});
    if (!body) return;
    if (!body->contains("name") || !body->contains("kind")) return fail(c, 400, "name and kind are required");
    if ((*body)["kind"] != "FOLDER") return fail(c, 400, "Only folders are created here");
    const std::string name = (*body)["name"];
    // A missing "parents" becomes an empty list, so the count check below refuses it too.
    std::vector<std::string> parents = body->value("parents", std::vector<std::string>{});
    if (parents.size() != 1) return fail(c, 400, "Exactly one parent is required");
    std::lock_guard l(st->mu);
    if (!st->nodes.contains(parents[0])) return fail(c, 400, "Parent does not exist");
    std::string other;
    if (st->childNamed(parents[0], name, &other)) {
      return fail(c, 409, gofmt::Sprintf("Node with the name %s already exists under parentId %s conflicting NodeId: %s", name, parents[0], other));
    }
    reply(c, 201, record(st->add(parents[0], name, "FOLDER"), false));
  });

  // ---- trash ----
  kit.AddRoute("trash.put", "PUT", "/drive/v1/trash/{id}").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    std::lock_guard l(st->mu);
    auto it = st->nodes.find(c.Var("id"));
    if (it == st->nodes.end()) return fail(c, 404, "Node does not exist");
    if (it->second.root) return fail(c, 400, "The root cannot be trashed");
    // Only the status changes. Name, parents and content stay, which is what lets restore bring
    // the node back, and the name becomes free at once because childNamed skips nodes that are not
    // AVAILABLE. Nodes inside a trashed folder keep their own status.
    it->second.status = "TRASH";
    st->touch(it->second);
    reply(c, 200, record(it->second, false));
  });
  kit.AddRoute("trash.restore", "POST", "/drive/v1/trash/{id}/restore").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    std::lock_guard l(st->mu);
    auto it = st->nodes.find(c.Var("id"));
    if (it == st->nodes.end()) return fail(c, 404, "Node does not exist");
    if (it->second.status != "TRASH") return fail(c, 400, "Node is not in the trash");
    // Another node may have taken the name under one of the parents while this one was in the
    // trash.
    if (std::string other = st->nameTaken(it->second.parents, it->second.name, it->second.id); !other.empty()) {
      return fail(c, 409, gofmt::Sprintf("Node with the name %s already exists conflicting NodeId: %s", it->second.name, other));
    }
    it->second.status = "AVAILABLE";
    st->touch(it->second);
    reply(c, 201, record(it->second, false));
  });

  // ---- parents ----
  kit.AddRoute("children.replace", "POST", "/drive/v1/nodes/{id}/children").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    auto body = object(c, {"fromParent", "childId"});
    if (!body) return;
    if (!body->contains("fromParent") || !body->contains("childId")) return fail(c, 400, "fromParent and childId are required");
    std::lock_guard l(st->mu);
    const std::string to = c.Var("id"), from = (*body)["fromParent"], child = (*body)["childId"];
    auto it = st->nodes.find(child);
    if (it == st->nodes.end() || !st->nodes.contains(to)) return fail(c, 404, "Node does not exist");
    auto& ps = it->second.parents;
    auto p = std::find(ps.begin(), ps.end(), from);
    if (p == ps.end()) return fail(c, 400, gofmt::Sprintf("Node %s is not a child of %s", child, from));
    if (it->second.status == "AVAILABLE") {
      if (std::string other = st->nameTaken({to}, it->second.name, child); !other.empty()) {
        return fail(c, 409, gofmt::Sprintf("Node with the name %s already exists under parentId %s conflicting NodeId: %s", it->second.name, to, other));
      }
    }
    // Swaps one parent link and keeps the others: parents A and B, moved from A to C, become B and
    // C. The iterator p comes from the search above, so nothing may change ps between that search
    // and this erase.
    ps.erase(p);
    ps.push_back(to);
    st->touch(it->second);
    reply(c, 200, record(it->second, false));
  });
  kit.AddRoute("children.add", "PUT", "/drive/v1/nodes/{parent}/children/{id}").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    std::lock_guard l(st->mu);
    auto it = st->nodes.find(c.Var("id"));
    if (it == st->nodes.end() || !st->nodes.contains(c.Var("parent"))) return fail(c, 404, "Node does not exist");
    auto& ps = it->second.parents;
    if (it->second.status == "AVAILABLE") {
      if (std::string other = st->nameTaken({c.Var("parent")}, it->second.name, it->second.id); !other.empty()) {
        return fail(c, 409, gofmt::Sprintf("Node with the name %s already exists under parentId %s conflicting NodeId: %s", it->second.name, c.Var("parent"), other));
      }
    }
    // Adding a parent twice leaves a single link, though the repeat still counts as a change in
    // the log.
    if (std::find(ps.begin(), ps.end(), c.Var("parent")) == ps.end()) ps.push_back(c.Var("parent"));
    st->touch(it->second);
    reply(c, 200, record(it->second, false));
  });
  kit.AddRoute("children.remove", "DELETE", "/drive/v1/nodes/{parent}/children/{id}").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    std::lock_guard l(st->mu);
    auto it = st->nodes.find(c.Var("id"));
    if (it == st->nodes.end()) return fail(c, 404, "Node does not exist");
    auto& ps = it->second.parents;
    // Taking away the last parent is allowed. The node is then in no folder, but it can still be
    // fetched by ID and appears in the unfiltered listing.
    auto p = std::find(ps.begin(), ps.end(), c.Var("parent"));
    if (p != ps.end()) ps.erase(p);  // the service accepts removing a link that is not there
    st->touch(it->second);
    reply(c, 200, record(it->second, false));
  });

  // ---- content ----
  auto serveContent = [=](standin::Call& c, const std::string& id) {
    // Takes the lock itself, so callers must have released theirs. The status is not looked at, so
    // a trashed file is still served.
    std::lock_guard l(st->mu);
    auto it = st->nodes.find(id);
    if (it == st->nodes.end() || !it->second.content) return fail(c, 404, "Node does not exist");
    c.reply.Blob(it->second.content, c.Header("Range"));
    c.reply.header.Set("Content-Type", "application/octet-stream");
  };
  // The storage's signature of a pre-signed address for a node.
  auto signature = [](const std::string& id) { return md5Hex("presigned:" + id); };
  kit.AddRoute("content.get", "GET", "/cdproxy/nodes/{id}/content").Handle([=, this](standin::Call& c) {
    if (!admit(c, {"download"})) return;
    // Copied out under the lock, which has to be released before serveContent takes it again. A
    // missing node is reported here, before any redirect.
    bool presigned;
    {
      std::lock_guard l(st->mu);
      presigned = st->presigned;
      auto it = st->nodes.find(c.Var("id"));
      if (it == st->nodes.end() || !it->second.content) return fail(c, 404, "Node does not exist");
    }
    if (!presigned) return serveContent(c, c.Var("id"));
    // The client must drop its Authorization header when it follows this redirect, because the
    // address it leads to answers 400 when one is present.
    c.reply.status = 307;
    c.reply.header.Set("Location", gofmt::Sprintf("%s/presigned/%s?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Expires=300&"
                                                  "X-Amz-Signature=%s",
                                                  URL(), c.Var("id"), signature(c.Var("id"))));
  });
  // Storage addresses authorise by their query alone, and refuse a second mechanism.
  auto storageRefusal = [](standin::Call& c, int status, const std::string& code, const std::string& message) {
    c.reply.status = status;
    c.reply.header.Set("Content-Type", "application/xml");
    c.reply.body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error><Code>" + code + "</Code><Message>" + message +
                   "</Message></Error>";
  };
  kit.AddRoute("presigned", "GET", "/presigned/{id}").Handle([=](standin::Call& c) {
    if (!c.Header("Authorization").empty()) {
      return storageRefusal(c, 400, "InvalidArgument",
                            "Only one auth mechanism allowed; only the X-Amz-Algorithm query parameter, Signature "
                            "query string parameter or the Authorization header should be specified");
    }
    if (c.Query("X-Amz-Algorithm") != "AWS4-HMAC-SHA256" || c.Query("X-Amz-Signature") != signature(c.Var("id"))) {
      return storageRefusal(c, 403, "SignatureDoesNotMatch", "The request signature we calculated does not match");
    }
    serveContent(c, c.Var("id"));
  });
  kit.AddRoute("templink", "GET", "/templink/{secret}").Handle([=](standin::Call& c) {
    if (!c.Header("Authorization").empty()) {
      return storageRefusal(c, 400, "InvalidArgument", "Only one auth mechanism allowed");
    }
    std::string id;
    {
      std::lock_guard l(st->mu);
      auto it = st->links.find(c.Var("secret"));
      // The lookup result is tested first, since linkExpired reads the issue time, which exists
      // only for secrets made by issueLink. Both refusals are 403 and differ in their message
      // alone.
      const bool expired = it != st->links.end() && st->linkExpired(it->first);
      if (it == st->links.end() || expired) {
        return storageRefusal(c, 403, "AccessDenied", expired ? "Request has expired" : "Access Denied");
      }
      // Copied, because the lock ends with this block and serveContent locks again.
      id = it->second;
    }
    serveContent(c, id);
  });

  // A multipart/form-data body: its parts by field name; nothing when refused.
  struct Part {
    std::string filename, content_type, body;
    bool has_filename = false;
  };
  auto parseForm = [](standin::Call& c) -> std::optional<std::map<std::string, Part>> {
    const std::string ct = c.Header("Content-Type");
    if (!ct.starts_with("multipart/form-data")) {
      fail(c, 400, "Content-Type must be multipart/form-data");
      return std::nullopt;
    }
    auto parsed = standin::ParseMultipart(ct, c.body, "form-data");
    if (!parsed.ok()) {
      fail(c, 400, "Malformed multipart body: " + parsed.error().Message());
      return std::nullopt;
    }
    std::map<std::string, Part> parts;
    for (standin::MultipartPart& part : *parsed) {
      if (part.name.empty()) {
        fail(c, 400, "Multipart part without a name");
        return std::nullopt;
      }
      // If a field name is repeated, the last part wins. The has_filename flag keeps an absent
      // file name apart from an empty one, since both give an empty string in filename.
      parts[part.name] = Part{.filename = part.filename.value_or(""),
                              .content_type = part.content_type,
                              .body = std::move(part.body),
                              .has_filename = part.filename.has_value()};
    }
    return parts;
  };

  kit.AddRoute("content.upload", "POST", "/cdproxy/nodes").Handle([=](standin::Call& c) {
    if (!admit(c, {"suppress", "localId"})) return;
    auto parts = parseForm(c);
    if (!parts) return;
    // Must come before the lookups with [] below, which would quietly add an empty part for a
    // missing name.
    if (!parts->contains("metadata") || !parts->contains("content")) return fail(c, 400, "metadata and content parts are required");
    auto meta = jsonw::Parse((*parts)["metadata"].body);
    if (!meta || !meta->is_object()) return fail(c, 400, "Malformed metadata");
    for (const auto& [k, v] : meta->items()) {
      if (k != "name" && k != "kind" && k != "parents") return fail(c, 400, gofmt::Sprintf("Unrecognized field '%s'", k));
    }
    // The order of these tests matters: each field is known to be present before it is read, and
    // the list to have one entry before that entry is looked at.
    if (!meta->contains("name") || !(*meta)["name"].is_string() || meta->value("kind", "") != "FILE" ||
        !meta->contains("parents") || !(*meta)["parents"].is_array() || (*meta)["parents"].size() != 1 ||
        !(*meta)["parents"][0].is_string()) {
      return fail(c, 400, "Invalid metadata");
    }
    if (!(*parts)["content"].has_filename) return fail(c, 400, "The content part has no file name");
    const std::string name = (*meta)["name"], parent = (*meta)["parents"][0];
    std::lock_guard l(st->mu);
    if (!st->nodes.contains(parent)) return fail(c, 400, "Parent does not exist");
    std::string other;
    if (st->childNamed(parent, name, &other)) {
      return fail(c, 409, gofmt::Sprintf("Node with the name %s already exists under parentId %s conflicting NodeId: %s", name, parent, other));
    }
    auto& n = st->add(parent, name, "FILE");
    n.content = std::make_shared<const std::string>(std::move((*parts)["content"].body));
    // Hashes the stored string, because the uploaded part was moved from on the line above.
    n.md5 = md5Hex(*n.content);
    reply(c, 201, record(n, false));
  });
  kit.AddRoute("content.overwrite", "PUT", "/cdproxy/nodes/{id}/content").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    auto parts = parseForm(c);
    if (!parts) return;
    if (parts->contains("metadata")) return fail(c, 400, "Unexpected metadata part");
    if (!parts->contains("content") || !(*parts)["content"].has_filename) return fail(c, 400, "content part is required");
    std::lock_guard l(st->mu);
    auto it = st->nodes.find(c.Var("id"));
    // Goes by kind and not by present content, so a FILE node that AddNode made without content
    // can receive its first bytes here.
    if (it == st->nodes.end() || it->second.kind != "FILE") return fail(c, 404, "Node does not exist");
    it->second.content = std::make_shared<const std::string>(std::move((*parts)["content"].body));
    it->second.md5 = md5Hex(*it->second.content);
    ++it->second.version;
    st->touch(it->second);
    reply(c, 200, record(it->second, false));
  });

  // ---- changes ----
  kit.AddRoute("changes", "POST", "/drive/v1/changes").Handle([=](standin::Call& c) {
    if (!admit(c, {})) return;
    auto j = jsonw::Parse(c.body);
    // A JSON null is accepted and means no options: everything from the beginning.
    if (!j || !(j->is_object() || j->is_null())) return fail(c, 400, "Malformed JSON body");
    int64_t from = 0;
    int64_t max_nodes = 0;
    if (j->is_object()) {
      for (const auto& [k, v] : j->items()) {
        if (k == "checkpoint" && v.is_string()) {
          const std::string cp = v;
          char* end = nullptr;
          from = std::strtoll(cp.c_str(), &end, 10);
          if (*end != '\0') return fail(c, 400, "Invalid checkpoint");
        } else if ((k == "chunkSize" || k == "maxNodes") && v.is_number_integer()) {
          // chunkSize is accepted but has no effect; the sets are cut by change_set_size.
          if (k == "maxNodes") max_nodes = v.get<int64_t>();
        } else if (k == "includePurged" && v.is_string() && (v == "true" || v == "false")) {
        } else {
          return fail(c, 400, gofmt::Sprintf("Invalid value for field '%s'", k));
        }
      }
    }
    std::lock_guard l(st->mu);
    c.reply.status = 200;
    c.reply.header.Set("Content-Type", "application/json");
    // The canned body replaces the feed only after admission and the checks on the request body
    // have passed.
    if (st->changes_body) {
      c.reply.body = *st->changes_body;
      return;
    }
    std::vector<std::pair<int64_t, std::string>> changed;
    for (const auto& [id, at] : st->changed_at) {
      if (at > from) changed.emplace_back(at, id);
    }
    // The map is ordered by node ID, so the list has to be sorted by sequence number. Cutting it
    // only afterwards keeps the oldest changes, and the last checkpoint then lets the next request
    // carry on from there.
    std::sort(changed.begin(), changed.end());
    if (max_nodes > 0 && static_cast<int64_t>(changed.size()) > max_nodes) changed.resize(max_nodes);
    std::string out;
    const size_t per = static_cast<size_t>(st->change_set_size);
    // Five changes numbered 1 to 5 with a set size of 2 give three sets with checkpoints "2", "4"
    // and "5". Asking again with "4" returns change 5 alone, since only numbers above the
    // checkpoint are taken.
    for (size_t i = 0; i < changed.size(); i += per) {
      OrderedJson set;
      OrderedJson nodes = OrderedJson::array();
      int64_t last = 0;
      for (size_t k = i; k < changed.size() && k < i + per; ++k) {
        // Shows the node as it is now, not as it was when the change was logged.
        nodes.push_back(record(st->nodes[changed[k].second], false));
        last = changed[k].first;
      }
      set["checkpoint"] = std::to_string(last);
      set["nodes"] = nodes;
      // True in every set of a feed that starts from the beginning, not just in the first.
      set["reset"] = from == 0;
      set["statusCode"] = 200;
      out += jsonw::Marshal(set).value() + "\n";
    }
    // Each set is one line of JSON and this line closes the feed. When nothing has changed it is
    // the whole reply.
    out += "{\"end\":true}\n";
    c.reply.body = std::move(out);
  });
}

}  // namespace zorvex::clouddrivestandin

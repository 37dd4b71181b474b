/*
 * Presents a OneDrive drive as a remote file system over the Microsoft Graph REST API, and runs
 * the dialog that picks the drive. NewFs checks the options, builds the HTTP client, token source
 * and pacer, reads the drive's root item and attaches a directory cache, which later path lookups
 * start from. Graph requests of an Fs and its objects run under the pacer, where verdict turns a
 * response and error into a retry decision. Item IDs may carry a drive prefix ("drive#item"),
 * which parseNormalizedID splits so that a request reaches the drive holding the item. Config runs
 * earlier, on its own, and stores the drive_id and drive_type that NewFs refuses to start without.
 */
#include "backend/onedrive/onedrive.h"

#include <algorithm>
#include <cctype>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "backend/onedrive/api/api.h"
#include "backend/onedrive/onedrive_internal.h"
#include "fs/atexit/atexit.h"
#include "fs/config/config.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/ui.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/dircache/dircache.h"
#include "fs/dircache/idfs.h"
#include "fs/env.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/oauthutil/builtin_client.h"
#include "fs/oauthutil/oauthutil.h"
#include "fs/open_options.h"
#include "fs/pacer.h"
#include "fs/rest/paced.h"
#include "fs/rest/url.h"
#include "lib/concurrency/guarded.h"
#include "lib/gofmt/gofmt.h"
#include "lib/pacer/calculators.h"
#include "lib/readers/readers.h"
#include "lib/readers/repeatable.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"

// The built-in OAuth client: build settings (CMake ZORVEX_ONEDRIVE_BUILTIN_CLIENT_ID and
// ZORVEX_ONEDRIVE_BUILTIN_CLIENT_SECRET, the secret in its obscured form), empty by default.
#ifndef ZORVEX_ONEDRIVE_BUILTIN_CLIENT_ID
#define ZORVEX_ONEDRIVE_BUILTIN_CLIENT_ID ""
#endif
#ifndef ZORVEX_ONEDRIVE_BUILTIN_CLIENT_SECRET
#define ZORVEX_ONEDRIVE_BUILTIN_CLIENT_SECRET ""
#endif

namespace zorvex::backend::onedrive {

namespace internal {
namespace {

// Shared by the whole process and reached through GetHosts and SetHosts, which copy the value in
// and out under the guard. The environment variable is tied to the graph host; the sign-in and
// token URLs are not.
Guarded<Hosts> g_hosts{fs::WithEnv(Hosts{}, {{"ZORVEX_TEST_ONEDRIVE_HOST", &Hosts::graph}})};

constexpr int64_t kChunkMultiple = 320 * 1024;

// The characters the service refuses in names and the look-alikes they are stored as.
struct Reserved {
  // Plain ASCII, which lets replaceReservedChars scan byte by byte: in UTF-8 an ASCII byte does
  // not occur inside a longer character.
  char c;
  // Must be three UTF-8 bytes with a first byte of 0xE2 or above, because restoreReservedChars
  // compares three bytes at a time and skips anything that starts lower.
  const char* sub;
};
// These are replaced wherever they stand in a name. The dot, tilde and space are kept out of the
// table because they are replaced at the edge of a path segment and nowhere else.
constexpr Reserved kAnywhere[] = {
    {'\\', "\xEF\xBC\xBC"}, {'*', "\xEF\xBC\x8A"}, {'<', "\xEF\xBC\x9C"}, {'>', "\xEF\xBC\x9E"},
    {'?', "\xEF\xBC\x9F"},  {':', "\xEF\xBC\x9A"}, {'|', "\xEF\xBD\x9C"}, {'#', "\xEF\xBC\x83"},
    {'%', "\xEF\xBC\x85"},  {'"', "\xEF\xBC\x82"},
};
constexpr const char* kFullStop = "\xEF\xBC\x8E";     // U+FF0E
constexpr const char* kFullTilde = "\xEF\xBD\x9E";    // U+FF5E
constexpr const char* kSymbolSpace = "\xE2\x90\xA0";  // U+2420

}  // namespace

Hosts GetHosts() { return g_hosts.Get(); }
void SetHosts(Hosts h) { g_hosts.Set(std::move(h)); }
// Built anew on each call, so SetHosts affects URLs made afterwards, while a client keeps the root
// that NewFs set on it.
std::string graphAPIRoot() { return GetHosts().graph + "/v1.0"; }

// Hosts are read afresh on each call, but the secret is revealed once, on the first call, and kept
// in a function-local static, whose initialisation C++ makes thread-safe.
oauthutil::OAuthConfig OAuthConfig() {
  Hosts h = GetHosts();
  oauthutil::OAuthConfig c;
  c.ClientID = ZORVEX_ONEDRIVE_BUILTIN_CLIENT_ID;
  static const std::string secret = obscure::MustRevealIfSet(ZORVEX_ONEDRIVE_BUILTIN_CLIENT_SECRET);
  c.ClientSecret = secret;
  c.AuthURL = h.auth_url;
  c.TokenURL = h.token_url;
  c.RedirectURL = std::string(oauthutil::LocalhostRedirectURL);
  c.Scopes = {"Files.Read", "Files.ReadWrite", "Files.Read.All", "Files.ReadWrite.All", "offline_access"};
  return c;
}

// Takes a whole path: '/' is kept as the separator and the edge rules apply to each segment. For
// "~a./b.c", the tilde starts a segment and the first dot ends one, so both are replaced, while
// the dot in "b.c" stays. Running it on its own output changes nothing, since no substitute
// contains a reserved byte. Object::readMetaData relies on that: it passes an encoded path to
// readMetaDataForPath, which encodes again.
std::string replaceReservedChars(std::string_view in) {
  std::string out;
  out.reserve(in.size() + 8);
  for (size_t i = 0; i < in.size(); i++) {
    const char c = in[i];
    // Both edge tests look at the input, not at the output, so a substitute written for one
    // character cannot change how its neighbour is judged.
    const bool seg_start = i == 0 || in[i - 1] == '/';
    const bool seg_end = i + 1 == in.size() || in[i + 1] == '/';
    // In "a.." the first dot is followed by another dot and stays; the second ends the segment and
    // is replaced.
    if (c == '.' && seg_end) {
      out += kFullStop;
    } else if (c == '~' && seg_start) {
      out += kFullTilde;
    } else if (c == ' ' && seg_start) {
      out += kSymbolSpace;
    } else {
      const char* sub = nullptr;
      for (const auto& r : kAnywhere) {
        if (r.c == c) sub = r.sub;
      }
      if (sub) {
        out += sub;
      } else {
        out.push_back(c);
      }
    }
  }
  return out;
}

// The inverse used on names from listings. It knows a substitute by its bytes alone, wherever it
// stands in the name, and needs no segment rules.
std::string restoreReservedChars(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    auto at = [&](const char* sub) { return in.substr(i, 3) == sub; };
    char orig = 0;
    // A cheap filter before the comparisons: the substitutes start with 0xE2 or 0xEF and need
    // three bytes. UTF-8 continuation bytes are below 0xC0, so a match cannot begin in the middle
    // of another character.
    if (static_cast<unsigned char>(in[i]) >= 0xE2 && i + 3 <= in.size()) {
      if (at(kFullStop)) orig = '.';
      else if (at(kFullTilde)) orig = '~';
      else if (at(kSymbolSpace)) orig = ' ';
      else {
        for (const auto& r : kAnywhere) {
          if (at(r.sub)) orig = r.c;
        }
      }
    }
    // Zero means no match, which works because NUL is not among the replaced characters.
    if (orig) {
      out.push_back(orig);
      i += 3;
    } else {
      out.push_back(in[i]);
      i++;
    }
  }
  return out;
}

// "D1#I7" gives item I7, drive D1 and the "/drives" root. A plain "I7" gives empty drive and root
// fields, which mean the drive the client is already rooted at. Text after a second '#' is
// dropped, so "D1#I7#x" also gives I7.
NormalizedID parseNormalizedID(const std::string& id) {
  const size_t hash = id.find('#');
  if (hash == std::string::npos) return {id, "", ""};
  std::string item = id.substr(hash + 1);
  if (size_t more = item.find('#'); more != std::string::npos) item.resize(more);
  return {item, id.substr(0, hash), graphAPIRoot() + "/drives"};
}

// With the route "/children", "D1#I7" becomes "/D1/items/I7/children" under the "/drives" root,
// and plain "I7" becomes "/items/I7/children" under the client's own root. An empty route
// addresses the item itself, as the DELETE and PATCH calls do.
rest::Opts newOptsCall(const std::string& normalized_id, const std::string& method, const std::string& route) {
  NormalizedID p = parseNormalizedID(normalized_id);
  if (!p.drive_id.empty()) {
    return rest::Opts{.Method = method, .Path = "/" + p.drive_id + "/items/" + p.item_id + route, .RootURL = p.root_url};
  }
  return rest::Opts{.Method = method, .Path = "/items/" + p.item_id + route};
}

// Graph closes a path inside a URL with a colon. "a/b" becomes "a/b:", "a/" becomes "a:/", and an
// empty path stays empty because there is nothing to close.
std::string withTrailingColon(const std::string& path) {
  if (path.empty()) return path;
  if (path.back() == '/') return path.substr(0, path.size() - 1) + ":/";
  return path + ":";
}

// With the 327680-byte unit, 10 MiB passes as 32 units, while 1 MiB is three units plus 65536
// bytes and is refused. Zero and negative multiples also leave no remainder, so the second test is
// needed to stop them.
Error checkUploadChunkSize(fs::SizeSuffix cs) {
  if (cs.value() % kChunkMultiple != 0) {
    return errors::Errorf("%s is not a multiple of %s", cs.String(), fs::SizeSuffix(kChunkMultiple).String());
  }
  if (cs.value() < 1) return errors::Errorf("%s is less than %s", cs.String(), fs::SizeSuffix(1).String());
  return Error();
}

// A 401 alone is not enough: there must be exactly one Www-Authenticate value and it must contain
// "expired_token". Other 401 answers are left to the general retry rules.
bool isExpiredToken(std::optional<int> status, const std::vector<std::string>& www_authenticate) {
  return status == 401 && www_authenticate.size() == 1 &&
         www_authenticate[0].find("expired_token") != std::string::npos;
}

// The token test comes first because 401 is not in the status list. After that, either the kind of
// error or the status is enough to ask for another try.
bool shouldRetry(std::optional<int> status, const std::vector<std::string>& www_authenticate, const Error& err) {
  static constexpr int kRetryStatusCodes[] = {429, 500, 502, 503, 504, 509};
  if (isExpiredToken(status, www_authenticate)) return true;
  return fserrors::ShouldRetry(err) || fserrors::ShouldRetryHTTP(status, kRetryStatusCodes);
}

// With base "a/b", target "a/b/c" gives "c", the base itself gives an empty path marked as inside,
// and "a/bc" is outside. An empty base contains any target, which comes back unchanged.
std::pair<std::string, bool> getRelativePathInsideBase(const std::string& base, const std::string& target) {
  if (base.empty()) return {target, true};
  // The added slashes make the prefix test stop at a segment border; without them "a/bc" would
  // count as lying inside "a/b".
  const std::string b = base + "/";
  const std::string t = target + "/";
  // When target equals base, substr would be asked to start one past the end and would throw, so
  // that case is answered with an empty string directly.
  if (t.starts_with(b)) return {target.size() > base.size() ? target.substr(b.size()) : std::string(), true};
  return {"", false};
}

}  // namespace internal

namespace {

using internal::newOptsCall;
using internal::parseNormalizedID;
using internal::replaceReservedChars;
using internal::restoreReservedChars;
using internal::withTrailingColon;

// Adds a slash only between two non-empty parts, so entries at the top of a remote get no leading
// slash. The result is empty only if both parts are, which DirMove uses to recognise the drive's
// root.
std::string joinPath(const std::string& dir, const std::string& leaf) {
  if (dir.empty()) return leaf;
  if (leaf.empty()) return dir;
  return dir + "/" + leaf;
}

// A borrowed seekable reader as a request body.
class BorrowedReader final : public io::ReadSeeker {
 public:
  // Keeps a reference and owns nothing, so the reader must outlive the request. The shared_ptr
  // that a request body needs covers this wrapper alone.
  explicit BorrowedReader(io::ReadSeeker& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }
  Result<int64_t> Seek(int64_t offset, int whence) override { return in_.Seek(offset, whence); }

 private:
  io::ReadSeeker& in_;
};

// A borrowed reader as a request body.
class BorrowedStream final : public io::Reader {
 public:
  // Offers no Seek, unlike BorrowedReader, so a request cannot rewind its body through this type.
  explicit BorrowedStream(io::Reader& in) : in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override { return in_.Read(p); }

 private:
  io::Reader& in_;
};

// Standard Base64 (RFC 4648, "=" padding required), strictly.
Result<std::string> decodeBase64(const std::string& in) {
  // Returns -1 for a character outside the alphabet, '=' included. Padding is therefore recognised
  // before this is called.
  auto value = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Padding is required, so a length that is not a multiple of four is an error at once, and the
  // loop below can read whole groups of four.
  if (in.size() % 4 != 0) return errors::Errorf("illegal base64 data at input byte %d", static_cast<int>(in.size()));
  std::string out;
  for (size_t i = 0; i < in.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      const char c = in[i + k];
      // Padding counts only in the last group, in its third or fourth place, and a third-place '='
      // needs another one after it. Elsewhere '=' falls through to value, gets -1 and is reported
      // with its offset.
      if (c == '=' && i + 4 == in.size() && k >= 2 && (k == 3 || in[i + 3] == '=')) {
        v[k] = 0;
        pad++;
        continue;
      }
      v[k] = value(c);
      if (v[k] < 0 || pad > 0) return errors::Errorf("illegal base64 data at input byte %d", static_cast<int>(i + k));
    }
    // Four 6-bit values make 24 bits, and each '=' removes one output byte. "QUI=" has the values
    // 16, 20, 8 and 0; they give the bytes 65 and 66, "AB", and the third byte is dropped because
    // pad is 1.
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<char>(n >> 16));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// The error of a failed request: the service's error record, or the HTTP status text as its code.
Error errorHandler(httpclient::Response& resp) {
  api::ErrorRecord rec;
  Result<std::string> body = rest::ReadBody(resp);
  if (!body.ok()) {
    fs::Debugf(nullptr, "Couldn't decode error response: %v", body.error());
  } else {
    // Exceptions are off for the parse itself, and a discarded result is turned into a throw
    // below. Bad syntax and fields of the wrong type thus share one handler, and neither hides the
    // HTTP failure being reported.
    jsonw::Json j = jsonw::Json::parse(*body, nullptr, false);
    try {
      if (j.is_discarded()) throw std::invalid_argument("invalid character in error body");
      j.get_to(rec);
    } catch (const std::exception& e) {
      fs::Debugf(nullptr, "Couldn't decode error response: %v", std::string("json: ") + e.what());
    }
  }
  // Reached after an unreadable body as well as after a record without a code, so callers still
  // receive an api::Error with the HTTP status in it.
  if (rec.Code.empty()) rec.Code = resp.status;
  return Error(std::make_shared<api::Error>(std::move(rec), resp.status_code));
}

// Dialog text goes to standard output, as the editor's own prompts do.
template <class... A>
void printOut(std::string_view format, const A&... args) {
  std::string s = gofmt::Sprintf(format, args...);
  std::fwrite(s.data(), 1, s.size(), stdout);
  // Some prompts end without a newline, so the text must be flushed before ReadLine waits for an
  // answer.
  std::fflush(stdout);
}

// Declared ahead because each class needs the other: Object holds an FsRef, and Fs names Object in
// its IDLister base.
class Fs;
using FsRef = std::shared_ptr<Fs>;

// One remote file, identified by its path and filled from an API item by setMetaData. Size and
// ModTime load missing metadata on demand, whereas ID, MimeType and Hash return what is stored
// without a request. The shared pointer to the Fs keeps its client and cache alive as long as the
// object exists.
class Object final : public fs::Object, public fs::MimeTyper, public fs::IDer {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}

  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override;
  std::string ID() override { return id_; }
  std::string MimeType(const Context&) override { return mime_type_; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Time ModTime(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  std::string srvPath() const;
  Error setMetaData(const api::Item& info);
  Error readMetaData(const Context& ctx);
  Result<api::Item> setModTime(const Context& ctx, Time t);
  Result<api::Item> uploadMultipart(const Context& ctx, io::Reader& in, int64_t size, Time mod_time);
  Result<api::CreateUploadResponse> createUploadSession(const Context& ctx, Time mod_time);
  Result<std::optional<api::Item>> uploadFragment(const Context& ctx, const std::string& url, int64_t start,
                                                  int64_t total, io::ReadSeeker& chunk, int64_t size);
  Result<api::Item> uploadSinglepart(const Context& ctx, io::Reader& in, int64_t size, Time mod_time);
  // The parent folder of the object for path-addressed writes: (request root URL, path prefix up
  // to and including ":/" + the leaf).
  struct Target {
    // Empty means the client's own root, which is the configured drive.
    std::string root_url;
    // Already escaped and without a closing colon: callers append ":", ":/content" or
    // ":/createUploadSession".
    std::string path;
  };
  Target pathTarget(const Context& ctx);

  FsRef fs_;
  std::string remote_;
  // Makes readMetaData return at once when set. waitForJob clears it to force a fresh read after a
  // copy.
  bool has_meta_data_ = false;
  bool is_one_note_file_ = false;
  // Taken from the item, and replaced in Open when a full download reports a length above zero.
  int64_t size_ = 0;
  Time mod_time_;
  // May hold the "drive#item" form, so it goes into URLs through newOptsCall or parseNormalizedID
  // and not directly.
  std::string id_;
  // Hex text, converted from the Base64 form in which the service sends the digest.
  std::string quickxorhash_;
  std::string mime_type_;
};

using ObjectRef = std::shared_ptr<Object>;
// Called for each listed item; true stops the listing.
using ListAllFn = std::function<bool(const api::Item&)>;

// Everything under one root path of one drive. Instances made in the same NewFs call share the
// client, pacer, token source and renewer, but each has its own directory cache. That cache calls
// back into FindLeaf and CreateDir to resolve or create one path segment at a time.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::DirCacheFlusher,
                 public fs::PublicLinker,
                 public fs::Abouter,
                 public dircache::IDLister<Fs, api::Item, Object>,
                 public std::enable_shared_from_this<Fs> {
 public:
  // Stores the three values and nothing more. NewFs must fill in the client, pacer and directory
  // cache before the remote can be used.
  Fs(std::string name, std::string root, Options opt) : name_(std::move(name)), root_(std::move(root)), opt_(opt) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override {
    // Every kind of drive gives QuickXorHash; a personal drive gives SHA-1 for some files only, and
    // a digest the engine chose but the file lacks would leave a transfer unchecked.
    return hash::Set(hash::QuickXorHash);
  }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::seconds(1); }
  std::string Root() const override { return root_; }
  std::string String() const override { return gofmt::Sprintf("One drive root '%s'", root_); }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, dir); }
  Error Rmdir(const Context& ctx, const std::string& dir) override;
  Error Purge(const Context& ctx) override { return purgeCheck(ctx, "", false); }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  void DirCacheFlush() override { dir_cache_->ResetRoot(); }
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;
  Result<fs::Usage> About(const Context& ctx) override;

  // A folder is looked up by its path below its parent, not in the parent's listing.
  Result<std::optional<std::string>> FindLeaf(const Context& ctx, const std::string& parent_id,
                                              const std::string& leaf) override;
  Result<std::string> CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) override;

  // ---- the core ----
  pacer::PacedResult verdict(const rest::CallResult& r);
  pacer::PacedResult verdict(const httpclient::Response* resp, Error err);
  // A paced JSON call ending with the retry decision; the response is kept in *resp when asked.
  template <class Req, class Res>
  Error call(const Context& ctx, rest::Opts opts, Req req, Res res, std::unique_ptr<httpclient::Response>* resp = nullptr) {
    // The options are copied for each try, so whatever one request does to its copy does not carry
    // over to the next.
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      rest::Opts o = opts;
      rest::CallResult r = srv_->CallJSON(ctx, &o, req, res);
      // The decision must be made before the response is moved out on the next line, because
      // verdict reads the status and headers from it.
      pacer::PacedResult v = verdict(r);
      if (resp) *resp = std::move(r.resp);
      return v;
    });
  }
  // Empty for the drive's top, so that rootSlash() + remote has no leading slash in either case.
  std::string rootSlash() const { return root_.empty() ? std::string() : root_ + "/"; }
  std::string srvPath(const std::string& remote) const { return replaceReservedChars(rootSlash() + remote); }
  struct Meta {
    api::Item item;
    // Empty when no response arrived. It lets FindLeaf tell a 404 from other failures without
    // looking into the error.
    std::optional<int> status;
    // When this is set, the item holds nothing to rely on; callers test it before they touch the
    // item.
    Error err;
  };
  Meta readMetaDataForPath(const Context& ctx, const std::string& path);
  Meta readMetaDataForPathRelativeToID(const Context& ctx, const std::string& id, const std::string& rel);
  // The directory steps' hooks.
  Result<bool> listAll(const Context& ctx, const std::string& dir_id, bool directories_only, bool files_only,
                       const ListAllFn& fn);
  static bool itemIsDir(const api::Item& item) { return item.GetFolder().has_value(); }
  static std::string itemID(const api::Item& item) { return item.GetID(); }
  Error deleteObject(const Context& ctx, const std::string& id);
  Error purgeCheck(const Context& ctx, const std::string& dir, bool check);
  Error waitForJob(const Context& ctx, const std::string& location, Object& o);
  Error cancelUploadSession(const Context& ctx, const std::string& url);

  std::string name_;
  std::string root_;
  Options opt_;
  fs::Features features_;
  std::shared_ptr<rest::Client> srv_;
  // Null while NewFs reads the root item, which is why readMetaDataForPath tests it before use.
  std::unique_ptr<dircache::DirCache> dir_cache_;
  std::shared_ptr<fs::Pacer> pacer_;
  // Held so that verdict can invalidate a token the service has rejected.
  std::shared_ptr<oauthutil::TokenSource> ts_;
  std::shared_ptr<oauthutil::Renew> renew_;
  std::string drive_id_;
  // The value "personal" switches readMetaDataForPath to lookups relative to a folder ID.
  std::string drive_type_;
};

fs::InfoPtr Object::Fs() const { return fs_; }

// ---- retries ----

pacer::PacedResult Fs::verdict(const httpclient::Response* resp, Error err) {
  std::optional<int> status;
  std::vector<std::string> www;
  // Without a response the status and header list stay empty, and the decision rests on the error
  // alone.
  if (resp) {
    status = resp->status_code;
    if (const auto* v = resp->header.Values("Www-Authenticate")) www = *v;
  }
  if (internal::isExpiredToken(status, www)) {
    fs::Debugf(nullptr, "Should retry: %v", err);
    // The service no longer takes the token: the next try gets a fresh one.
    if (ts_) ts_->Invalidate();
    return {true, std::move(err)};
  }
  const bool retry = internal::shouldRetry(status, www, err);
  if (retry && resp && (resp->status_code == 429 || resp->status_code == 503)) {
    // The service says how long to wait.
    if (auto wait = rest::RetryAfterSeconds(*resp, std::chrono::seconds(300))) {
      return {true, pacer::RetryAfterError(std::move(err), *wait)};
    }
  }
  return {retry, std::move(err)};
}

pacer::PacedResult Fs::verdict(const rest::CallResult& r) { return verdict(r.resp.get(), r.err); }

// ---- path lookup ----

Fs::Meta Fs::readMetaDataForPath(const Context& ctx, const std::string& path) {
  // A path without a slash takes this branch on a personal drive too, and so does the empty path.
  // That also ends the recursion further down, which passes the first segment alone.
  if (drive_type_ != "personal" || path.find('/') == std::string::npos) {
    rest::Opts opts{.Method = "GET",
                    .Path = path.empty() ? std::string("/root")
                                         : "/root:/" + rest::URLPathEscape(replaceReservedChars(path)) + ":"};
    Meta m;
    std::unique_ptr<httpclient::Response> resp;
    m.err = call(ctx, opts, nullptr, &m.item, &resp);
    if (resp) m.status = resp->status_code;
    return m;
  }
  // A personal drive and a path below a first-level folder, which may be one shared with the user
  // and living on another drive: read it relative to that folder's ID.
  bool found_root = false;
  std::string root_id;
  if (dir_cache_) {
    // Until the remote's root has been found, the entry for "" may still be the ID of the drive's
    // top. For a non-empty root it is therefore trusted only once RootParentID succeeds.
    if (auto id = dir_cache_->Get("")) {
      root_id = *id;
      found_root = root_.empty() || dir_cache_->RootParentID().ok();
    }
  }
  auto [rel, inside] = internal::getRelativePathInsideBase(root_, path);
  std::string base;
  // If the cached root cannot serve as the base, the first segment is read by its own request. For
  // "a/b/c" that reads "a", takes its ID as the base and leaves "b/c" as the relative part.
  if (!inside || !found_root) {
    const size_t slash = path.find('/');
    Meta first = readMetaDataForPath(ctx, path.substr(0, slash));
    if (first.err) return first;
    base = first.item.GetID();
    rel = path.substr(slash + 1);
  } else if (root_.empty()) {
    const size_t slash = path.find('/');
    // The same split at the first slash, but the folder ID comes through the directory cache. The
    // false argument keeps a mere lookup from creating the folder.
    Result<std::string> id = dir_cache_->FindDir(ctx, path.substr(0, slash), false);
    if (!id.ok()) return Meta{.err = id.error()};
    base = *id;
    rel = path.substr(slash + 1);
  } else {
    // rel was already cut by getRelativePathInsideBase: with root "a/b", the path "a/b/c/d" leaves
    // "c/d" to be read below the root's ID.
    base = root_id;
  }
  return readMetaDataForPathRelativeToID(ctx, base, rel);
}

Fs::Meta Fs::readMetaDataForPathRelativeToID(const Context& ctx, const std::string& id, const std::string& rel) {
  // The relative path "b/c" gives the route ":/b/c:". An empty one gives ":/", which reads the
  // item named by the ID itself; DirMove uses this for its source folder.
  const std::string route = ":/" + withTrailingColon(rest::URLPathEscape(replaceReservedChars(rel)));
  rest::Opts opts = newOptsCall(id, "GET", route);
  Meta m;
  std::unique_ptr<httpclient::Response> resp;
  m.err = call(ctx, opts, nullptr, &m.item, &resp);
  if (resp) m.status = resp->status_code;
  return m;
}

Result<std::optional<std::string>> Fs::FindLeaf(const Context& ctx, const std::string& parent_id,
                                                const std::string& leaf) {
  // The parent must already be known to the cache by ID; an unknown one is an error and not a
  // missing leaf.
  if (!dir_cache_->GetInv(parent_id)) return errors::New("couldn't find parent ID");
  Meta m = readMetaDataForPathRelativeToID(ctx, parent_id, leaf);
  if (m.err) {
    // An absent folder is an ordinary answer, given as an empty optional. Any other failure is
    // returned as an error, so it cannot be mistaken for a free name.
    if (m.status == 404) return std::optional<std::string>();
    return m.err;
  }
  // Tested before the folder check so that a notebook gets its own message. A notebook or a file
  // under this name is an error, because reporting it as absent would suggest that a folder could
  // be created there.
  if (m.item.GetPackageType() == "oneNote") return errors::New("found OneNote file when looking for folder");
  if (!m.item.GetFolder()) return errors::New("found file when looking for folder");
  return std::optional<std::string>(m.item.GetID());
}

Result<std::string> Fs::CreateDir(const Context& ctx, const std::string& parent_id, const std::string& leaf) {
  // "fail" makes a name clash an error instead of letting the service rename or replace. The name
  // is encoded here because it travels in the JSON body and not in a URL path.
  api::CreateItemRequest req{.Name = replaceReservedChars(leaf), .Folder = {}, .ConflictBehavior = "fail"};
  api::Item info;
  ZX_RETURN_IF_ERROR(call(ctx, newOptsCall(parent_id, "POST", "/children"), &req, &info));
  return info.GetID();
}

// ---- listing and directories ----

Result<bool> Fs::listAll(const Context& ctx, const std::string& dir_id, bool directories_only, bool files_only,
                         const ListAllFn& fn) {
  // Asks for pages of up to 1000 children; the loop then follows the links the service returns.
  rest::Opts opts = newOptsCall(dir_id, "GET", "/children?$top=1000");
  for (;;) {
    api::ListChildrenResponse page;
    // Written out instead of using call because the body is read inside the try: a connection lost
    // halfway through a page is judged by verdict and can be repeated. A body that arrives whole
    // but does not decode is not retried.
    Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      rest::Opts o = opts;
      rest::CallResult r = srv_->Call(ctx, &o);
      if (r.err) return verdict(r);
      Result<std::string> body = rest::ReadBody(*r.resp);
      if (!body.ok()) return verdict(r.resp.get(), body.error());
      return {false, internal::decodeListing(*body, page)};
    });
    if (err) return errors::Wrap(err, "couldn't list files");
    if (page.Value.empty()) break;
    for (api::Item& item : page.Value) {
      const bool is_folder = item.GetFolder().has_value();
      if ((!is_folder && directories_only) || (is_folder && files_only) || item.Deleted) continue;
      // Names are turned back to their original characters before fn sees them, so callers build
      // remote paths from item.Name without decoding.
      item.Name = restoreReservedChars(item.GetName());
      // True tells the caller that fn stopped the listing early; reaching the end returns false.
      if (fn(item)) return true;
    }
    if (page.NextLink.empty()) break;
    // The next page's full URL, as the service gave it.
    opts = rest::Opts{.Method = "GET", .RootURL = page.NextLink};
  }
  return false;
}

// Resolves the remote's root and then dir, creating neither, and turns each listed child into a
// directory or file entry.
Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, false));
  ZX_ASSIGN_OR_RETURN(std::string id, dir_cache_->FindDir(ctx, dir, false));
  fs::DirEntries entries;
  // The callback can only say "stop", so an error from building an object is parked here and
  // checked after the listing returns.
  Error item_err;
  Result<bool> r = listAll(ctx, id, false, false, [&](const api::Item& info) {
    if (!opt_.ExposeOneNoteFiles && info.GetPackageType() == "oneNote") {
      fs::Debugf(info.Name, "OneNote file not shown in directory listing");
      return false;
    }
    const std::string remote = joinPath(dir, info.Name);
    if (const auto& folder = info.GetFolder()) {
      const std::string fid = info.GetID();
      // Records the folder's ID as a by-product of listing, so that descending into it later can
      // find the ID in the cache.
      dir_cache_->Put(remote, fid);
      entries.push_back(fs::NewDir(remote, info.GetLastModifiedDateTime().t)->SetID(fid)->SetItems(folder->ChildCount));
      return false;
    }
    // Hands over the item just listed as the object's metadata. NewObject has no item at hand and
    // passes nullptr.
    Result<ObjectRef> o = newObjectWithInfo(ctx, remote, &info);
    if (!o.ok()) {
      item_err = o.error();
      return true;
    }
    entries.push_back(*o);
    return false;
  });
  if (!r.ok()) return r.error();
  if (item_err) return item_err;
  return entries;
}

Error Fs::deleteObject(const Context& ctx, const std::string& id) {
  rest::Opts opts = newOptsCall(id, "DELETE", "");
  opts.NoResponse = true;
  return call(ctx, opts, nullptr, nullptr);
}

Error Fs::purgeCheck(const Context& ctx, const std::string& dir, bool check) {
  // The service removes a folder with all it holds: Rmdir looks first.
  return purgeDir(ctx, dir, check, nullptr, [&](const std::string& id) { return deleteObject(ctx, id); });
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) { return purgeCheck(ctx, dir, true); }

// Moves a folder within one drive with a single PATCH that changes its parent and name. The checks
// before it find both ends, rule out the root and an existing destination, and leave moves between
// drives to the caller through ErrorCantDirMove.
Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto* sf = dynamic_cast<Fs*>(src.get());
  if (sf == nullptr) {
    fs::Debugf(nullptr, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  if (joinPath(sf->root_, src_remote).empty() || joinPath(root_, dst_remote).empty()) {
    fs::Debugf(src_remote, "DirMove error: Can't move root");
    return errors::New("can't move root directory");
  }
  ZX_RETURN_IF_ERROR(sf->dir_cache_->FindRoot(ctx, false));
  // Below an existing or new root, the destination root is created if needed. If the destination
  // is the root itself, it must not exist yet, and FoundRoot answers that.
  if (!dst_remote.empty()) {
    ZX_RETURN_IF_ERROR(dir_cache_->FindRoot(ctx, true));
  } else if (dir_cache_->FoundRoot()) {
    return fs::ErrorDirExists();
  }
  // Onto this remote's root itself (not found yet, so the cache still works from the drive's top):
  // the root's parent.
  ZX_ASSIGN_OR_RETURN(dircache::PathID where, dir_cache_->FindPath(ctx, dst_remote.empty() ? root_ : dst_remote, true));
  internal::NormalizedID dst = parseNormalizedID(where.directory_id);
  ZX_ASSIGN_OR_RETURN(std::string src_id, sf->dir_cache_->FindDir(ctx, src_remote, false));
  internal::NormalizedID srcp = parseNormalizedID(src_id);
  // A PATCH cannot carry an item to another drive. Two IDs without a prefix both have an empty
  // drive part and so count as the same drive.
  if (dst.drive_id != srcp.drive_id) return fs::ErrorCantDirMove();
  if (!dst_remote.empty()) {
    Result<std::string> existing = dir_cache_->FindDir(ctx, dst_remote, false);
    if (existing.ok()) return fs::ErrorDirExists();
    // Only "directory not found" shows that the name is free; any other lookup error ends the
    // move.
    if (existing.error() != fs::ErrorDirNotFound()) return existing.error();
  }
  // The source item is read so that its created and modified times can be sent back with the move.
  Meta m = readMetaDataForPathRelativeToID(ctx, src_id, "");
  if (m.err) return m.err;
  api::MoveItemRequest req;
  req.Name = replaceReservedChars(where.leaf);
  req.ParentReference = api::ItemReference{.DriveID = dst.drive_id, .ID = dst.item_id};
  req.FileSystemInfo = api::FileSystemInfoFacet{.CreatedDateTime = m.item.CreatedDateTime,
                                                .LastModifiedDateTime = m.item.LastModifiedDateTime};
  api::Item info;
  ZX_RETURN_IF_ERROR(call(ctx, newOptsCall(src_id, "PATCH", ""), &req, &info));
  // The cached IDs below the old path no longer match it. The flush comes after the PATCH has
  // succeeded, so a failed move keeps the cache intact.
  sf->dir_cache_->FlushDir(src_remote);
  return Error();
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  api::Drive drive;
  // No path is given because the client's root is the drive itself, and a GET on it returns the
  // drive record with its quota.
  if (Error err = call(ctx, rest::Opts{.Method = "GET"}, nullptr, &drive)) return errors::Wrap(err, "about failed");
  fs::Usage u;
  u.Total = drive.Quota.Total;
  u.Used = drive.Quota.Used;
  u.Trashed = drive.Quota.Deleted;
  u.Free = drive.Quota.Remaining;
  return u;
}

// Looks the item up by full path first, since the link request needs its ID. No test for a folder
// is made, so remote may name either kind. The link allows viewing without signing in.
Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  Meta m = readMetaDataForPath(ctx, rootSlash() + remote);
  if (m.err) return m.err;
  api::CreateShareLinkRequest req{.Type = "view", .Scope = "anonymous"};
  api::CreateShareLinkResponse resp;
  if (Error err = call(ctx, newOptsCall(m.item.GetID(), "POST", "/createLink"), &req, &resp)) {
    printOut("%s\n", err.Message());
    return err;
  }
  return resp.Link.WebURL;
}

// ---- objects ----

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  ZX_ASSIGN_OR_RETURN(ObjectRef o, newObjectWithInfo(ctx, remote, nullptr));
  return fs::ObjectPtr(std::move(o));
}

std::string Object::srvPath() const { return fs_->srvPath(remote_); }

// Copies an API item into the object; uploads, moves and lookups finish here. The folder check
// precedes the first assignment, so a refused item leaves the object unchanged.
Error Object::setMetaData(const api::Item& info) {
  if (info.GetFolder()) return errors::Wrapf(fs::ErrorNotAFile(), "%q", remote_);
  has_meta_data_ = true;
  size_ = info.GetSize();
  is_one_note_file_ = info.GetPackageType() == "oneNote";
  if (const auto& file = info.GetFile()) {
    mime_type_ = file->MimeType;
    if (!file->Hashes.QuickXorHash.empty()) {
      // The service sends the digest in Base64, while Hash returns hex. A digest that does not
      // decode is logged and does not fail the operation that delivered the item.
      Result<std::string> raw = decodeBase64(file->Hashes.QuickXorHash);
      if (!raw.ok()) {
        fs::Errorf(remote_, "Failed to decode QuickXorHash %q: %v", file->Hashes.QuickXorHash, raw.error());
      } else {
        quickxorhash_ = strings::EncodeHex(*raw);
      }
    }
  }
  // Preferred because this is the facet that setModTime and the uploads write; the item's own time
  // is the fallback when the facet is absent.
  if (const auto& fsi = info.GetFileSystemInfo()) {
    mod_time_ = fsi->LastModifiedDateTime.t;
  } else {
    mod_time_ = info.GetLastModifiedDateTime().t;
  }
  id_ = info.GetID();
  return Error();
}

// Loads the metadata at most once until has_meta_data_ is cleared. The service's "itemNotFound"
// becomes ErrorObjectNotFound, the value callers of the general interface can test for; other
// errors pass unchanged.
Error Object::readMetaData(const Context& ctx) {
  if (has_meta_data_) return Error();
  Fs::Meta m = fs_->readMetaDataForPath(ctx, srvPath());
  if (m.err) {
    if (api::FindError(m.err, "itemNotFound")) return fs::ErrorObjectNotFound();
    return m.err;
  }
  return setMetaData(m.item);
}

Result<std::string> Object::Hash(const Context&, hash::Type type) {
  // Does not load metadata: the string is empty if no digest has been stored yet.
  if (type == hash::QuickXorHash) return quickxorhash_;
  return hash::ErrUnsupported();
}

int64_t Object::Size() const {
  // The interface makes this method const and gives it no context, so the lazy load casts const
  // away and runs with a default Context. A failure can only be logged, and the size is then
  // reported as 0.
  if (Error err = const_cast<Object*>(this)->readMetaData(Context())) {
    fs::Logf(remote_, "Failed to read metadata: %v", err);
    return 0;
  }
  return size_;
}

Time Object::ModTime(const Context& ctx) {
  if (Error err = readMetaData(ctx)) {
    fs::Logf(remote_, "Failed to read metadata: %v", err);
    // There is no way to return an error here, so after logging it the current time stands in for
    // the unknown one.
    return Time::Now();
  }
  return mod_time_;
}

// Chooses how a write addresses the file. A parent ID with a drive prefix, as in "D9#I4" with leaf
// "x.txt", gives "/D9/items/I4:/x.txt" under the "/drives" root. In other cases the full path from
// the configured drive's top is used.
Object::Target Object::pathTarget(const Context& ctx) {
  std::string leaf, parent_id;
  // Nothing is created, and a failed lookup is no error: the empty parent ID has no drive part, so
  // the path form at the end is used.
  if (Result<dircache::PathID> where = fs_->dir_cache_->FindPath(ctx, remote_, false); where.ok()) {
    leaf = where->leaf;
    parent_id = where->directory_id;
  }
  internal::NormalizedID p = parseNormalizedID(parent_id);
  if (!p.drive_id.empty()) {
    return {p.root_url,
            "/" + p.drive_id + "/items/" + p.item_id + ":/" + rest::URLPathEscape(replaceReservedChars(leaf))};
  }
  return {"", "/root:/" + rest::URLPathEscape(srvPath())};
}

// Writes the same time as both created and modified. The returned item is not stored here:
// SetModTime does that, and after a single-part upload Update does.
Result<api::Item> Object::setModTime(const Context& ctx, Time t) {
  Target target = pathTarget(ctx);
  rest::Opts opts{.Method = "PATCH", .Path = withTrailingColon(target.path), .RootURL = target.root_url};
  api::SetFileSystemInfo req{.FileSystemInfo = {.CreatedDateTime = {t}, .LastModifiedDateTime = {t}}};
  api::Item info;
  ZX_RETURN_IF_ERROR(fs_->call(ctx, opts, &req, &info));
  return info;
}

Error Object::SetModTime(const Context& ctx, Time t) {
  ZX_ASSIGN_OR_RETURN(api::Item info, setModTime(ctx, t));
  return setMetaData(info);
}

// Needs an ID, so metadata must have been loaded before. Returns the response body as a stream
// that the caller then owns.
Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& in_options) {
  if (id_.empty()) return errors::New("can't download - no id");
  if (is_one_note_file_) return errors::New("can't open a OneNote file");
  fs::OpenOptions options = in_options;
  fs::FixRangeOption(options, size_);
  // Nothing to read (a seek to the end, a range that selects nothing): the service would refuse
  // the range.
  if (const fs::OpenRange r = fs::DecodeOpenOptions(options, size_, remote_);
      r.ranged && (r.limit == 0 || (size_ >= 0 && r.offset >= size_))) {
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  rest::Opts opts = newOptsCall(id_, "GET", "/content");
  opts.Options = options;
  std::unique_ptr<httpclient::Response> resp;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    rest::CallResult r = fs_->srv_->Call(ctx, &opts);
    // As in call, the decision is taken while the response is still attached to r; moving it out
    // first would leave verdict without a status.
    pacer::PacedResult v = fs_->verdict(r);
    resp = std::move(r.resp);
    return v;
  });
  if (err) return err;
  // A complete answer shows the size actually being served, which replaces the stored one. A
  // partial answer is left out because its length covers just the requested range.
  if (resp->status_code == 200 && resp->content_length > 0 && !resp->header.Has("Content-Range")) {
    size_ = resp->content_length;
  }
  return fs::ReadCloserPtr(std::move(resp->body));
}

Error Object::Remove(const Context& ctx) { return fs_->deleteObject(ctx, id_); }

// ---- uploads ----

Error rewordNameExists(Error err) {
  // The new error carries text only, so api::FindError no longer finds the code in it. Move, which
  // acts on that code, therefore tests the service's own error.
  if (api::FindError(err, "nameAlreadyExists")) return errors::New(err.Message() + " (is it a OneNote file?)");
  return err;
}

// Opens the upload session and sends the file times with it, so a multi-part upload needs no
// separate setModTime. It runs the pacer itself instead of using call because the error is
// reworded between the request and the verdict.
Result<api::CreateUploadResponse> Object::createUploadSession(const Context& ctx, Time mod_time) {
  Target target = pathTarget(ctx);
  // The answer holds the session's URL, which authorises whoever holds it: dumps do not show it.
  rest::Opts opts{.Method = "POST", .Path = target.path + ":/createUploadSession", .RootURL = target.root_url,
                  .Secret = true};
  api::CreateUploadRequest req{.Item = {.FileSystemInfo = {.CreatedDateTime = {mod_time},
                                                           .LastModifiedDateTime = {mod_time}}}};
  api::CreateUploadResponse resp;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    rest::Opts o = opts;
    rest::CallResult r = fs_->srv_->CallJSON(ctx, &o, &req, &resp);
    r.err = rewordNameExists(r.err);
    return fs_->verdict(r);
  });
  if (err) return err;
  return resp;
}

Result<std::optional<api::Item>> Object::uploadFragment(const Context& ctx, const std::string& url, int64_t start,
                                                        int64_t total, io::ReadSeeker& chunk, int64_t size) {
  // Stays empty for a fragment that was accepted without completing the file; a 200 or 201 answer
  // fills it with the finished item.
  std::optional<api::Item> item;
  int64_t length = size;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    // Each try sends the fragment from its start, because an earlier try may have consumed part of
    // it. A failed rewind cannot be cured by repeating and ends the call.
    if (auto s = chunk.Seek(0, 0); !s.ok()) return {false, s.error()};
    rest::Opts opts{.Method = "PUT",
                    .RootURL = url,
                    .Body = std::make_shared<BorrowedReader>(chunk),
                    .ContentLength = &length,
                    .ContentRange = gofmt::Sprintf("bytes %d-%d/%d", start, start + size - 1, total)};
    rest::CallResult r = fs_->srv_->Call(ctx, &opts);
    if (r.err) return fs_->verdict(r);
    Result<std::string> body = rest::ReadBody(*r.resp);
    if (!body.ok()) return fs_->verdict(r.resp.get(), body.error());
    if (r.resp->status_code == 200 || r.resp->status_code == 201) {
      jsonw::Json j = jsonw::Json::parse(*body, nullptr, false);
      api::Item it;
      try {
        if (j.is_discarded()) throw std::invalid_argument("invalid character in upload answer");
        j.get_to(it);
      } catch (const std::exception& e) {
        // The service has already answered with success, so sending the fragment again would not
        // help and no retry is asked for.
        return {false, errors::New(std::string("json: ") + e.what())};
      }
      item = std::move(it);
    }
    return {false, Error()};
  });
  if (err) return err;
  return item;
}

Error Fs::cancelUploadSession(const Context& ctx, const std::string& url) {
  rest::Opts opts{.Method = "DELETE", .RootURL = url, .NoResponse = true};
  return call(ctx, opts, nullptr, nullptr);
}

// The upload URL of the session in progress: filled once, taken at most once.
class SessionSlot {
 public:
  void Fill(std::string url) {
    std::lock_guard<std::mutex> l(mu_);
    url_ = std::move(url);
  }
  // Used when no session came into being: it marks the slot as taken, so that a late Take finds
  // nothing to cancel.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    taken_ = true;
  }
  std::optional<std::string> Take() {
    std::lock_guard<std::mutex> l(mu_);
    // An unfilled slot returns nothing but is not marked as taken, so a URL filled in later can
    // still be claimed. Once claimed, further calls get nothing, and so the upload's error path
    // and the exit handler cannot both cancel.
    if (taken_ || !url_) return std::nullopt;
    taken_ = true;
    return url_;
  }

 private:
  std::mutex mu_;
  std::optional<std::string> url_;
  bool taken_ = false;
};

// Sends the content through an upload session in fragments of at most ChunkSize. The exit handler
// is registered first, then the session is created and its URL placed in the slot; from then on
// every return goes through finish, which unregisters the handler.
Result<api::Item> Object::uploadMultipart(const Context& ctx, io::Reader& in, int64_t size, Time mod_time) {
  if (size <= 0) return errors::New("unknown-sized upload not supported");
  auto slot = std::make_shared<SessionSlot>();
  // The exit handler may run after this upload's context is gone: it cancels on its own.
  FsRef f = fs_;
  const std::string remote = remote_;
  // Captures by value: the slot, the Fs and the name must stay valid for the exit handler,
  // independently of this call's stack frame.
  auto cancel = [slot, f, remote](const Context& cctx) {
    std::optional<std::string> url = slot->Take();
    if (!url) return;
    fs::Debugf(remote, "Cancelling multipart upload");
    if (Error err = f->cancelUploadSession(cctx, *url)) fs::Logf(remote, "Failed to cancel multipart upload: %v", err);
  };
  // Registered before the session exists. If it fires that early, the slot is still empty and
  // nothing is cancelled.
  atexit::FnHandle handle = atexit::Register([cancel] { cancel(Context()); });
  fs::Debugf(remote_, "Starting multipart upload");
  Result<api::CreateUploadResponse> session = createUploadSession(ctx, mod_time);
  if (!session.ok()) {
    slot->Close();
    atexit::Unregister(handle);
    return session.error();
  }
  slot->Fill(session->UploadURL);
  auto finish = [&](Error err) -> Error {
    if (err) {
      fs::Debugf(remote_, "Error encountered during upload: %v", err);
      // Uses a fresh Context, since the upload's own may have been cancelled and that may be the
      // very reason for ending up here.
      cancel(Context());
    }
    atexit::Unregister(handle);
    return err;
  };
  const int64_t chunk_size = fs_->opt_.ChunkSize.value();
  std::vector<std::byte> buf;
  // A file smaller than one chunk reserves just its own size.
  buf.reserve(static_cast<size_t>(std::min(chunk_size, size)));
  std::optional<api::Item> last;
  int64_t position = 0;
  // A 25 MiB file with 10 MiB chunks goes out as 10, 10 and 5 MiB, at positions 0, 10 MiB and 20
  // MiB.
  for (int64_t remaining = size; remaining > 0;) {
    const int64_t n = std::min(chunk_size, remaining);
    fs::Debugf(remote_, "Uploading segment %d/%d size %d", position, size, n);
    // The source can be read just once, so the fragment's bytes are kept in buf for uploadFragment
    // to rewind and resend. The buffer is moved in here and taken back below, so one allocation
    // serves the following fragments.
    readers::RepeatableReader chunk(in, std::move(buf), n);
    Result<std::optional<api::Item>> r = uploadFragment(ctx, session->UploadURL, position, size, chunk, n);
    if (!r.ok()) return finish(r.error());
    // Overwritten by each fragment, so after the loop it holds the answer to the final one.
    last = std::move(*r);
    buf = chunk.TakeBuffer();
    position += n;
    remaining -= n;
  }
  (void)finish(Error());
  if (last) return *last;
  // The last fragment was taken without the item: read what the service now holds.
  fs::Debugf(remote_, "Upload finished without an item: reading its metadata");
  Fs::Meta m = fs_->readMetaDataForPath(ctx, srvPath());
  if (m.err) return errors::Wrap(m.err, "upload finished but reading its metadata failed");
  return m.item;
}

// Sends the content in one PUT of at most 4 MiB. Update uses it for empty files, which
// uploadMultipart refuses.
Result<api::Item> Object::uploadSinglepart(const Context& ctx, io::Reader& in, int64_t size, Time mod_time) {
  if (size < 0 || size > 4 * 1024 * 1024) {
    return errors::New("size passed into uploadSinglepart must be >= 0 and <= 4MiB");
  }
  fs::Debugf(remote_, "Starting singlepart upload");
  Target target = pathTarget(ctx);
  int64_t length = size;
  api::Item info;
  Error err = fs_->pacer_->Call(ctx, [&]() -> pacer::PacedResult {
    rest::Opts opts{.Method = "PUT",
                    .Path = target.path + ":/content",
                    .RootURL = target.root_url,
                    .Body = std::make_shared<BorrowedStream>(in),
                    .ContentLength = &length};
    rest::CallResult r = fs_->srv_->CallJSON(ctx, &opts, nullptr, &info);
    r.err = rewordNameExists(r.err);
    return fs_->verdict(r);
  });
  if (err) return err;
  // The PUT carries no times, so a second request sets them, and the item it returns is the one
  // Update stores.
  ZX_RETURN_IF_ERROR(setMetaData(info));
  return setModTime(ctx, mod_time);
}

// Picks the upload method by size and then stores the resulting item, so that the object describes
// the new content. A negative size means the length is unknown and is refused, since both methods
// must announce it up front.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  if (has_meta_data_ && is_one_note_file_) return errors::New("can't upload content to a OneNote file");
  // The renewer runs for the length of the upload. The guard below stops it on each return path,
  // and its raw pointer stays valid because fs_ holds the owner.
  if (fs_->renew_) fs_->renew_->Start();
  struct StopRenew {
    oauthutil::Renew* r;
    ~StopRenew() {
      if (r) r->Stop();
    }
  } stop{fs_->renew_.get()};
  const int64_t size = src->Size();
  const Time mod_time = src->ModTime(ctx);
  Result<api::Item> info = size > 0    ? uploadMultipart(ctx, in, size, mod_time)
                           : size == 0 ? uploadSinglepart(ctx, in, size, mod_time)
                                       : Result<api::Item>(errors::New("unknown-sized upload not supported"));
  if (!info.ok()) return info.error();
  return setMetaData(*info);
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  // createObject supplies the new object for the path; it reaches the caller only if Update
  // succeeds.
  ZX_ASSIGN_OR_RETURN(Created c, createObject(ctx, src->Remote()));
  ZX_RETURN_IF_ERROR(c.o->Update(ctx, in, src, options));
  return fs::ObjectPtr(c.o);
}

// ---- server-side copy and move ----

Error Fs::waitForJob(const Context& ctx, const std::string& location, Object& o) {
  const Nanoseconds timeout = fs::GetConfig()->Timeout;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The monitor authorises by its URL: it gets no token and none of the service client's settings.
  std::shared_ptr<fshttp::Client> plain = fshttp::NewClient(*fs::GetConfig());
  // The deadline is tested between polls, so a request already under way is not cut short by it.
  while (std::chrono::steady_clock::now() < deadline) {
    std::string body;
    Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult {
      httpclient::Request req;
      req.method = "GET";
      req.url = location;
      Result<httpclient::Response> resp = plain->Do(ctx, std::move(req));
      // Retries depend on the error alone here and verdict is not involved: this request carries
      // no token, so there is none to invalidate.
      if (!resp.ok()) return {fserrors::ShouldRetry(resp.error()), resp.error()};
      Result<std::string> b = rest::ReadBody(*resp);
      if (!b.ok()) return {fserrors::ShouldRetry(b.error()), b.error()};
      body = std::move(*b);
      return {false, Error()};
    });
    if (err) return err;
    api::AsyncOperationStatus status;
    jsonw::Json j = jsonw::Json::parse(body, nullptr, false);
    bool ok = !j.is_discarded();
    if (ok) {
      try {
        j.get_to(status);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) return errors::Errorf("async status result not JSON: %q", body);
    if (status.Status == "failed" || status.Status == "deleteFailed") {
      return errors::Errorf("%s: async operation returned %q", o.remote_, status.Status);
    }
    if (status.Status == "completed") {
      // Clears the flag so that readMetaData really asks the service; otherwise it could return at
      // once with what the object held before.
      o.has_meta_data_ = false;
      return errors::Wrap(o.readMetaData(ctx), "async operation completed but readMetaData failed");
    }
    // A status other than completed or failed means the job is still going. A cancelled context
    // makes the sleep return an error, which ends the wait.
    ZX_RETURN_IF_ERROR(ctx.SleepFor(std::chrono::seconds(1)));
  }
  return errors::Errorf("async operation didn't complete after %v", fs::Duration(timeout));
}

// Has the service copy the file without passing the data through this machine. The request only
// starts a job; waitForJob follows it to the end, after which the time is copied from the source.
Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* so = dynamic_cast<Object*>(src.get());
  if (so == nullptr) {
    fs::Debugf(src->Remote(), "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  // The request is addressed to the source by its ID, which is known only once its metadata has
  // been loaded.
  ZX_RETURN_IF_ERROR(so->readMetaData(ctx));
  const std::string src_path = so->fs_->rootSlash() + so->remote_;
  const std::string dst_path = rootSlash() + remote;
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
  };
  // The service treats names that differ only in case as the same, so "Docs/A.txt" and
  // "docs/a.txt" are refused as one file. Full paths are compared because the two remotes may have
  // different roots.
  if (lower(src_path) == lower(dst_path)) {
    return errors::Errorf("can't copy %q -> %q as are same name when lowercase", src_path, dst_path);
  }
  ZX_ASSIGN_OR_RETURN(Created c, createObject(ctx, remote));
  internal::NormalizedID parent = parseNormalizedID(c.dir_id);
  rest::Opts opts = newOptsCall(so->id_, "POST", "/copy");
  opts.ExtraHeaders["Prefer"] = "respond-async";
  opts.NoResponse = true;
  api::CopyItemRequest req{.ParentReference = {.DriveID = parent.drive_id, .ID = parent.item_id},
                           .Name = replaceReservedChars(c.leaf)};
  std::unique_ptr<httpclient::Response> resp;
  // The answer's body is not needed; the response is kept for its Location header, the address at
  // which the job's progress can be read.
  ZX_RETURN_IF_ERROR(call(ctx, opts, &req, nullptr, &resp));
  const std::string location = resp ? resp->header.Get("Location") : std::string();
  if (location.empty()) return errors::New("didn't receive location header in copy response");
  if (Error err = waitForJob(ctx, location, *c.o)) {
    // The service copies onto no existing file: the caller then copies by download and upload.
    if (Meta m = readMetaDataForPath(ctx, srvPath(remote)); !m.err && !m.item.GetFolder()) {
      fs::Debugf(remote, "Can't copy onto an existing file: %v", err);
      return fs::ErrorCantCopy();
    }
    return err;
  }
  // The copy request carries no times, so the source's modification time is set on the result in a
  // separate step.
  ZX_RETURN_IF_ERROR(c.o->SetModTime(ctx, so->ModTime(ctx)));
  return fs::ObjectPtr(c.o);
}

// Renames or moves a file with one PATCH on its ID. Cases the service cannot do return
// ErrorCantMove, which tells the caller to take another route.
Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto* so = dynamic_cast<Object*>(src.get());
  if (so == nullptr) {
    fs::Debugf(src->Remote(), "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  ZX_ASSIGN_OR_RETURN(Created c, createObject(ctx, remote));
  internal::NormalizedID parent = parseNormalizedID(c.dir_id);
  internal::NormalizedID source = parseNormalizedID(so->id_);
  // As with folders, the change of parent works within one drive only, so differing drive prefixes
  // end the attempt before a request is sent.
  if (parent.drive_id != source.drive_id) return fs::ErrorCantMove();
  api::MoveItemRequest req;
  req.ParentReference = api::ItemReference{.DriveID = parent.drive_id, .ID = parent.item_id};
  req.Name = replaceReservedChars(c.leaf);
  // Sends the source's modification time along, also as the created time.
  req.FileSystemInfo = api::FileSystemInfoFacet{.CreatedDateTime = {so->mod_time_},
                                                .LastModifiedDateTime = {so->mod_time_}};
  api::Item info;
  if (Error err = call(ctx, newOptsCall(so->id_, "PATCH", ""), &req, &info)) {
    // The service moves onto no existing file: the caller then copies and deletes.
    if (api::FindError(err, "nameAlreadyExists")) return fs::ErrorCantMove();
    return err;
  }
  // The answer describes the file at its new place, so the object is complete without another
  // lookup.
  ZX_RETURN_IF_ERROR(c.o->setMetaData(info));
  return fs::ObjectPtr(c.o);
}

// ---- set-up ----

Result<oauthutil::AuthClient> newAuthClient(const std::string& name, const configmap::MapperPtr& m) {
  oauthutil::OAuthConfig config = internal::OAuthConfig();
  if (Error err = oauthutil::CheckClient(config, *m)) return err;
  return oauthutil::NewClient(name, m, config);
}

}  // namespace

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& path,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // Checked before any request is made, so a bad chunk size shows up at start-up and not in the
  // middle of an upload.
  if (Error err = internal::checkUploadChunkSize(opt.ChunkSize)) {
    return {nullptr, errors::Wrap(err, "onedrive: chunk size")};
  }
  if (opt.DriveID.empty() || opt.DriveType.empty()) {
    return {nullptr, errors::New("unable to get drive_id and drive_type - if you are upgrading from older versions "
                                 "of zorvex, please run `zorvex config` and re-configure this backend")};
  }
  // Slashes at both ends are stripped, turning "/docs/" into "docs"; rootSlash and the path
  // comparisons count on that form.
  std::string root = path;
  while (root.starts_with("/")) root.erase(0, 1);
  while (root.ends_with("/")) root.pop_back();

  Result<oauthutil::AuthClient> client = newAuthClient(name, m);
  if (!client.ok()) return {nullptr, errors::Wrap(client.error(), "failed to configure OneDrive")};
  auto srv = std::make_shared<rest::Client>(client->client);
  // The client is rooted at the configured drive, so paths such as "/root" and "/items/I7" refer
  // to it unless a request brings its own RootURL.
  srv->SetRoot(internal::graphAPIRoot() + "/drives/" + opt.DriveID).SetErrorHandler(errorHandler);
  // The service does not ask callers to space their requests: it answers 429 or 503 with a
  // Retry-After when it wants fewer. So calls go out unspaced until it pushes back; then the
  // spacing starts at the minimum (10 ms), doubles up to 2 s while it keeps pushing back (or is
  // what its Retry-After asks), and decays by a quarter per success until it is gone again.
  std::shared_ptr<fs::Pacer> pacer =
      fs::NewPacer(pacer::NewS3(pacer::MinSleep(std::chrono::milliseconds(10)),
                                pacer::MaxSleep(std::chrono::seconds(2)), pacer::DecayConstant(2)));

  // Sets up everything except the renewer and directory cache, which are added afterwards. The
  // client, pacer and token source are shared, so a second Fs for the parent folder is held to the
  // same request spacing.
  auto make = [&](const std::string& r) {
    auto f = std::make_shared<Fs>(name, r, opt);
    f->drive_id_ = opt.DriveID;
    f->drive_type_ = opt.DriveType;
    f->srv_ = srv;
    f->pacer_ = pacer;
    f->ts_ = client->ts;
    f->features_.CaseInsensitive = true;
    f->features_.ReadMimeType = true;
    f->features_.CanHaveEmptyDirectories = true;
    f->features_.Fill(f.get());
    return f;
  };
  FsRef f = make(root);
  // The renewer reads the drive's root item, which renews the token.
  std::shared_ptr<oauthutil::Renew> renew = oauthutil::NewRenew(
      f->String(), client->ts, [weak = std::weak_ptr<Fs>(f)](const Context& rctx) -> Error {
        auto self = weak.lock();
        if (!self) return Error();
        return self->readMetaDataForPath(rctx, "").err;
      });
  f->renew_ = renew;

  // Works without a directory cache because the empty path takes the direct branch. The ID it
  // yields is what the cache is then built on.
  Fs::Meta root_item = f->readMetaDataForPath(ctx, "");
  if (root_item.err) return {nullptr, errors::Wrap(root_item.err, "failed to get root")};
  const std::string root_id = root_item.item.GetID();
  if (root_id.empty()) return {nullptr, errors::New("failed to get root")};
  f->dir_cache_ = dircache::New(root, root_id, *f);
  // The root may name a file: then the remote is its parent.
  auto [chosen, err] = Fs::rootOrFile(ctx, f, root, [&](const std::string& dir) {
    FsRef tmp = make(dir);
    tmp->renew_ = renew;
    // Gets the same root_id as the first cache: it is the ID of the drive's top, from which each
    // cache resolves its own root path.
    tmp->dir_cache_ = dircache::New(dir, root_id, *tmp);
    return tmp;
  });
  return {chosen, err};
}

namespace {

// The records of the drive choice.
struct DriveResource {
  std::string DriveID, DriveName, DriveType;
};
struct SiteResource {
  std::string SiteID, SiteName, SiteURL;
};

// A missing key or a value that is not a string gives an empty string, so one incomplete record
// does not make a whole list fail.
std::string str(const jsonw::Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

Result<std::vector<DriveResource>> listDrives(const Context& ctx, rest::Client& srv, const std::string& path) {
  rest::Opts opts{.Method = "GET", .Path = path, .RootURL = path.empty() ? std::string() : internal::graphAPIRoot()};
  jsonw::Json j;
  rest::CallResult r = srv.CallJSON(ctx, &opts, nullptr, &j);
  if (r.err) return r.err;
  std::vector<DriveResource> out;
  // An answer without a "value" array yields an empty list and no error; Config then reports that
  // no drives were found.
  if (auto v = j.find("value"); v != j.end() && v->is_array()) {
    for (const auto& d : *v) out.push_back({str(d, "id"), str(d, "name"), str(d, "driveType")});
  }
  return out;
}

}  // namespace

// Obtains a token first, then lets the user name a drive directly or pick one from a list, reads
// that drive's root to confirm it, and saves its ID and type. Errors end the program through
// Fatalf, so the code after each check can rely on the result.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m) {
  oauthutil::OAuthConfig config = internal::OAuthConfig();
  oauthutil::ConfigOrExit(ctx, "onedrive", name, *m, config, {.auth_options = {oauthutil::AccessTypeOffline()}});
  // Without questions to the user the dialog stops here: authorisation is done, but no drive_id or
  // drive_type has been chosen.
  if (fs::GetConfig()->AutoConfirm) return;
  Result<oauthutil::AuthClient> client = oauthutil::NewClient(name, m, config);
  if (!client.ok()) stdlog::Fatalf("Failed to configure OneDrive: %v", client.error());
  rest::Client srv(client->client);

  const std::string choice = config::Choose(
      "Your choice", {"onedrive", "sharepoint", "driveid", "siteid", "search"},
      {"OneDrive Personal or Business", "Root Sharepoint site", "Type in driveID", "Type in SiteID",
       "Search a Sharepoint site"},
      false);
  std::string drives_path;
  std::string drive_id;
  // A typed drive ID skips the drive listing and goes straight to the check of its root.
  bool typed_drive = false;
  std::string site_id;
  bool have_site = false;
  if (choice == "onedrive") {
    drives_path = "/me/drives";
  } else if (choice == "sharepoint") {
    drives_path = "/sites/root/drives";
  } else if (choice == "driveid") {
    printOut("Paste your Drive ID here> ");
    drive_id = config::ReadLine();
    typed_drive = true;
  } else if (choice == "siteid") {
    printOut("Paste your Site ID here> ");
    site_id = config::ReadLine();
    have_site = true;
  } else if (choice == "search") {
    printOut("What to search for> ");
    const std::string search = config::ReadLine();
    rest::Opts opts{.Method = "GET", .Path = "/sites", .RootURL = internal::graphAPIRoot()};
    opts.Parameters["search"] = {search};
    jsonw::Json j;
    rest::CallResult r = srv.CallJSON(ctx, &opts, nullptr, &j);
    if (r.err) stdlog::Fatalf("Failed to query available sites: %v", r.err);
    std::vector<SiteResource> sites;
    if (auto v = j.find("value"); v != j.end() && v->is_array()) {
      for (const auto& s : *v) sites.push_back({str(s, "id"), str(s, "displayName"), str(s, "webUrl")});
    }
    // Must come before the choice below, whose upper bound would otherwise be -1. With three sites
    // the numbers offered run from 0 to 2 and index the list directly.
    if (sites.empty()) stdlog::Fatalf("Search for '%s' returned no results", search);
    printOut("Found %d sites, please select the one you want to use:\n", static_cast<int>(sites.size()));
    for (size_t i = 0; i < sites.size(); i++) {
      printOut("%d: %s (%s) id=%s\n", static_cast<int>(i), sites[i].SiteName, sites[i].SiteURL, sites[i].SiteID);
    }
    site_id = sites[config::ChooseNumber("Chose drive to use:", 0, static_cast<int>(sites.size()) - 1)].SiteID;
    have_site = true;
  }
  if (have_site) drives_path = site_id.empty() ? std::string() : "/sites/" + site_id + "/drives";
  if (!typed_drive) {
    Result<std::vector<DriveResource>> drives = listDrives(ctx, srv, drives_path);
    if (!drives.ok()) stdlog::Fatalf("Failed to query available drives: %v", drives.error());
    // Guards the numbered choice in the same way as the check on sites.
    if (drives->empty()) stdlog::Fatalf("No drives found");
    printOut("Found %d drives, please select the one you want to use:\n", static_cast<int>(drives->size()));
    for (size_t i = 0; i < drives->size(); i++) {
      const DriveResource& d = (*drives)[i];
      printOut("%d: %s (%s) id=%s\n", static_cast<int>(i), d.DriveName, d.DriveType, d.DriveID);
    }
    drive_id = (*drives)[config::ChooseNumber("Chose drive to use:", 0, static_cast<int>(drives->size()) - 1)].DriveID;
  }
  // Reading the root shows that the drive can be reached, which matters most for an ID typed by
  // hand, and supplies its type. The ID is escaped because it may be raw user input.
  rest::Opts opts{.Method = "GET",
                  .Path = "/drives/" + rest::URLPathEscape(drive_id) + "/root",
                  .RootURL = internal::graphAPIRoot()};
  api::Item root;
  rest::CallResult r = srv.CallJSON(ctx, &opts, nullptr, &root);
  if (r.err) stdlog::Fatalf("Failed to query root for drive %s: %v", drive_id, r.err);
  // The type comes from the root's parent reference. Without one it is empty, and NewFs will not
  // start with an empty type.
  const std::string drive_type = root.ParentReference ? root.ParentReference->DriveType : std::string();
  printOut("Found drive '%s' of type '%s', URL: %s\nIs that okay?\n", root.Name, drive_type, root.WebURL);
  if (!config::ConfirmWithConfig(*m, "config_drive_ok", true)) stdlog::Fatalf("Cancelled by user");
  // Stored only after the user has confirmed. NewFs needs both values, so they are set together
  // and then saved.
  m->Set("drive_id", drive_id);
  m->Set("drive_type", drive_type);
  config::SaveConfig();
}

}  // namespace zorvex::backend::onedrive

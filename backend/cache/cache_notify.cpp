// Change notification both ways, the SIGHUP wipe and the remote-control calls of the cache remote.
#include <charconv>
#include <limits>

#include "backend/cache/cache.h"
#include "backend/cache/clock.h"
#include "backend/cache/directory.h"
#include "backend/cache/handle.h"
#include "backend/cache/object.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/rc/registry.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::cache {
namespace {

// The clean parent directory of a "/" path ("" for the top).
std::string DirOf(const std::string& p) {
  // "a/b.txt" gives "a", and "b.txt", having no slash, gives the top.
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : CleanPath(p.substr(0, slash));
}

}  // namespace

// Null when nothing wraps this remote or when the wrapper does not encrypt names; callers then use
// names as they stand.
std::shared_ptr<const fs::FileNameCipher> Fs::wrapperCipher() {
  fs::FsPtr w = WrapFs();
  if (!w) return nullptr;
  // Aliasing pointer: the cipher lives as long as the remote above it.
  if (auto* c = dynamic_cast<const fs::FileNameCipher*>(w.get())) return {w, c};
  return nullptr;
}

// ---- Change notification ----

void Fs::ChangeNotify(const Context&, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) {
  std::lock_guard lock(parentsForgetMu_);
  fs::Debugf(this, "subscribing to ChangeNotify");
  parentsForgetFn_.push_back(std::move(notify));
  if (intervals) {
    // The interval values are received and dropped, which keeps a sender from waiting on a channel
    // nobody reads. The task ends when Recv returns false. If it cannot be submitted, the
    // subscription made above still stands.
    Error err = Executor::Default().Submit([intervals] {
      while (intervals->Recv()) {
      }
    });
    if (err) fs::Errorf(this, "ChangeNotify: %v", err);
  }
}

void Fs::notifyChangeUpstream(const std::string& remote, fs::EntryType type) {
  std::lock_guard lock(parentsForgetMu_);
  // The callbacks run with parentsForgetMu_ held, so one must not subscribe or notify through this
  // same remote.
  for (const auto& fn : parentsForgetFn_) fn(remote, type);
}

void Fs::receiveChangeNotify(const std::string& remote, fs::EntryType type) {
  // Used for the log line only. Everything below works on remote as it was received, and a name
  // that fails to decrypt is logged in that form.
  std::string shown = remote;
  if (auto cipher = wrapperCipher()) {
    if (Result<std::string> plain = cipher->DecryptFileName(remote); plain.ok()) shown = *plain;
  }
  fs::Infof(shown, "received cache expiry notification");
  // The subscribers are told first, before the store is expired.
  notifyChangeUpstream(remote, type);

  auto self = shared_from_this();
  std::string dir = remote;
  // A changed file expires both its own entry, chunks included, and the directory holding it; a
  // changed directory expires just itself. For "a/b.txt" that means the file and then "a".
  if (type == fs::EntryObject) {
    std::shared_ptr<Object> co = cache::NewObject(self, remote);
    // A file missing from the store is only logged, because its parent's listing still has to be
    // expired.
    if (store_->GetObject(*co)) fs::Debugf(this, "got change notification for non cached entry %v", co->String());
    if (Error e = store_->ExpireObject(*co, true)) fs::Debugf(remote, "notify: error expiring '%v': %v", co->String(), e);
    dir = DirOf(co->Remote());
  }
  auto cd = ShallowDirectory(self, dir);
  if (Error e = store_->ExpireDir(*cd)) {
    fs::Debugf(remote, "notify: error expiring '%v': %v", cd->String(), e);
  } else {
    fs::Debugf(remote, "notify: expired '%v'", cd->String());
  }
  // Both the path and the expired directory are marked, under their own mutex, once the store has
  // been dealt with.
  std::lock_guard lock(notifiedMu_);
  notifiedRemotes_[remote] = true;
  notifiedRemotes_[cd->Remote()] = true;
}

void Fs::clearFromSignal() {
  fs::Infof(this, "Clearing cache from signal");
  // The empty path is the top of the store, so everything below it goes. An error is dropped, as a
  // signal has no caller to report to.
  if (store_) store_->RemoveDir("").Ignore();
}

// ---- Remote-control calls ----

std::string Fs::unwrapRemote(const std::string& remote) {
  std::string p = fspath::Clean(remote);
  if (p == "." || p == "/") p.clear();
  if (p.empty()) return p;
  if (auto cipher = wrapperCipher()) {
    // Decryption is tried first so that a caller may pass either form: a name that decrypts is
    // kept, any other is encrypted. If encryption fails too, the cleaned path is used unchanged.
    if (cipher->DecryptFileName(p).ok()) return p;  // already the stored form
    if (Result<std::string> enc = cipher->EncryptFileName(p); enc.ok()) return *enc;
  }
  return p;
}

Result<rc::Params> Fs::httpStats(const Context&, rc::Params) {
  if (!store_) return errors::New("error while getting cache stats");
  rc::Params out;
  out["status"] = "ok";
  // Passing through text turns the JSON from Stats into the value type of the rc layer.
  out["stats"] = rc::Value::parse(Stats().dump());
  return out;
}

Result<rc::Params> Fs::httpExpireRemote(const Context&, rc::Params in) {
  if (!in.contains("remote")) return errors::New("remote is needed");
  ZX_ASSIGN_OR_RETURN(std::string remote, in.GetString("remote"));
  const bool with_data = in.contains("withData");  // any value, false included
  const std::string p = unwrapRemote(remote);
  // The store is asked with the full path, root included, while p stays relative to the root for
  // the calls below.
  if (!store_->HasEntry(CleanPath(fspath::Join(Root(), p)))) {
    return errors::Errorf("%s doesn't exist in cache", p);
  }
  auto self = shared_from_this();
  std::shared_ptr<Object> co = cache::NewObject(self, p);
  rc::Params out;
  // An error here means p is not a cached file. As HasEntry has already found something at that
  // path, it is handled as a directory, where withData plays no part.
  if (store_->GetObject(*co)) {
    auto cd = NewDirectory(self, p);
    if (Error e = store_->ExpireDir(*cd)) return errors::Wrap(e, "error expiring directory");
    // Subscribers hear of it only after the expiry succeeded; an error returns before this point.
    notifyChangeUpstream(cd->Remote(), fs::EntryDirectory);
    out["status"] = "ok";
    out["message"] = gofmt::Sprintf("cached directory cleared: %v", p);
    return out;
  }
  if (Error e = store_->ExpireObject(*co, with_data)) return errors::Wrap(e, "error expiring file");
  notifyChangeUpstream(co->Remote(), fs::EntryObject);
  out["status"] = "ok";
  out["message"] = gofmt::Sprintf("cached file cleared: %v", p);
  return out;
}

namespace {

// A half-open range of chunk numbers: end is not included. Negative values stay as typed until
// Walk knows the file's size.
struct chunkRange {
  int64_t start;
  int64_t end;
};

Result<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = s.data() + s.size();
  // from_chars does not accept a leading plus sign, so it is skipped here.
  if (!s.empty() && *b == '+') ++b;
  auto [ptr, ec] = std::from_chars(b, e, v);
  // The whole text must be one number: empty input, trailing characters and values beyond int64_t
  // are all refused.
  if (b == e || ec != std::errc() || ptr != e) return errors::New("bad number");
  return v;
}

Result<std::vector<chunkRange>> ParseChunks(const std::string& text) {
  std::vector<chunkRange> out;
  size_t pos = 0;
  for (;;) {
    size_t comma = text.find(',', pos);
    std::string piece = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
    // Prepared for each piece up front. An empty piece fails as well, so "1,,2" and a trailing
    // comma are refused.
    Error bad = errors::Errorf("invalid range: %q", piece);
    size_t colon = piece.find(':');
    if (colon == std::string::npos) {
      Result<int64_t> n = ParseInt(piece);
      // The largest value is refused because adding one to it for the end would overflow.
      if (!n.ok() || *n == std::numeric_limits<int64_t>::max()) return bad;
      // A single number is a range of one: "3" becomes 3 to 4. "-1" becomes -1 to 0, which works
      // because Walk takes an end of 0 as the end of the file.
      out.push_back({*n, *n + 1});
    } else {
      if (piece.find(':', colon + 1) != std::string::npos) return bad;
      // A side left out keeps its default, so ":5" is 0 to 5 and "-5:" runs from -5 to the largest
      // value, which Walk cuts to the file's length.
      chunkRange r{0, std::numeric_limits<int64_t>::max()};
      std::string a = piece.substr(0, colon), b = piece.substr(colon + 1);
      if (!a.empty()) {
        Result<int64_t> n = ParseInt(a);
        if (!n.ok()) return bad;
        r.start = *n;
      }
      if (!b.empty()) {
        Result<int64_t> n = ParseInt(b);
        if (!n.ok()) return bad;
        r.end = *n;
      }
      out.push_back(r);
    }
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return out;
}

// The chunk numbers of r over a file of size bytes in chunks of c; negative numbers count from
// the end and an end of 0 means up to the end.
std::vector<int64_t> Walk(chunkRange r, int64_t size, int64_t c) {
  std::vector<int64_t> out;
  if (size <= 0) return out;
  // Rounds up without the overflow that adding c first could cause: 2049 bytes in chunks of 1024
  // give 2048 / 1024 + 1 = 3. c must be above zero.
  const int64_t chunks = (size - 1) / c + 1;
  // With 20 chunks, "-5:" starts at -5 + 20 = 15 and its end is later cut to 20, giving chunks 15
  // to 19.
  if (r.end <= 0) r.end += chunks;
  if (r.start < 0) r.start += chunks;
  if (r.end <= r.start) return out;
  // A start reaching back before the file is moved to its first chunk: "-5:" over 3 chunks starts
  // at -2, hence 0, and covers all three.
  if (r.start < 0) {
    r.start = 0;
  } else if (r.start >= chunks) {
    return out;
  }
  // Moving the start can leave the end behind it. "-5" over 3 chunks becomes -2 to -1, then 0 to
  // -1, and ends up as chunk 0 alone.
  if (r.end <= r.start) {
    r.end = r.start + 1;
  } else if (r.end > chunks) {
    r.end = chunks;
  }
  for (int64_t n = r.start; n < r.end; ++n) out.push_back(n);
  return out;
}

}  // namespace

Result<rc::Params> Fs::rcFetch(const Context& ctx, rc::Params in) {
  if (!in.contains("chunks")) return errors::New("missing chunks parameter");
  auto chunks_v = in.Get("chunks");
  if (!(*chunks_v)->is_string()) return errors::New("invalid chunks parameter");
  const std::string chunks_text = (*chunks_v)->get<std::string>();
  // With chunks taken out of this call's own copy, every key left must name a file. All parameters
  // are checked before anything is fetched, so one bad key fails the whole call.
  in.erase("chunks");
  Result<std::vector<chunkRange>> ranges = ParseChunks(chunks_text);
  if (!ranges.ok()) return errors::Wrap(ranges.error(), "invalid chunks parameter");

  std::vector<std::pair<std::string, std::string>> files;  // (as given, store form)
  for (const auto& [key, value] : in) {
    if (!key.starts_with("file") || !value.is_string()) {
      return errors::Errorf("invalid parameter %s=%s", key, value.is_string() ? value.get<std::string>() : value.dump());
    }
    const std::string v = value.get<std::string>();
    files.emplace_back(v, unwrapRemote(v));
  }

  jsonw::Json status = jsonw::Json::object();
  // From here on a failure belongs to one file: it goes into that file's status and the loop moves
  // on. Results are keyed by the name as given, so a name passed twice has one entry, from the
  // later pass.
  for (const auto& [given, p] : files) {
    int64_t fetched = 0;
    std::string first_err;
    auto result = [&] {
      status[given] = jsonw::Json{{"Error", first_err}, {"FetchedChunks", fetched}};
    };
    Result<fs::ObjectPtr> found = NewObject(ctx, p);
    if (!found.ok()) {
      first_err = found.error().Message();
      result();
      continue;
    }
    auto co = std::dynamic_pointer_cast<Object>(*found);
    if (!co) {
      first_err = "not a cached object";
      result();
      continue;
    }
    // Must come before Size is read below, since the size decides which chunks the ranges select.
    if (Error e = co->refreshFromSource(ctx, true)) {
      first_err = e.Message();
      result();
      continue;
    }
    std::unique_ptr<Handle> h = cache::NewObjectHandle(ctx, co, shared_from_this());
    h->UseMemory = false;
    h->scaleWorkers(1);
    const int64_t size = co->Size();
    for (const chunkRange& r : *ranges) {
      // Overlapping ranges are not merged: ":5,-5:" over 8 chunks asks for 0 to 4 and 3 to 7, and
      // FetchedChunks can reach 10.
      for (int64_t n : Walk(r, size, opt_.ChunkSize)) {
        size_t in_chunk = 0;
        Result<ChunkData> got = h->getChunk(n * opt_.ChunkSize, &in_chunk);
        if (got.ok()) {
          ++fetched;
        } else if (first_err.empty()) {
          // Only the first error is kept and the remaining chunks are still tried, so a file can
          // report both an error and a count above zero.
          first_err = got.error().Message();
        }
      }
    }
    h->Close().Ignore();
    result();
  }
  rc::Params out;
  out["status"] = rc::Value::parse(status.dump());
  return out;
}

// Each handler holds its own shared pointer to f, so the remote stays alive for as long as the
// calls are registered.
void RegisterRcCalls(const std::shared_ptr<Fs>& f) {
  rc::Add({.Path = "cache/expire",
           .Fn = [f](const Context& ctx, rc::Params in) { return f->httpExpireRemote(ctx, std::move(in)); },
           .Title = "Purge a remote from cache",
           .Help = R"(Purge a remote from the cache backend. Supports either a directory or a file.
Params:
  - remote = path to remote (required)
  - withData = true/false to delete cached data (chunks) as well (optional)

Eg

    zorvex rc cache/expire remote=path/to/sub/folder/
    zorvex rc cache/expire remote=/ withData=true
)"});
  rc::Add({.Path = "cache/stats",
           .Fn = [f](const Context& ctx, rc::Params in) { return f->httpStats(ctx, std::move(in)); },
           .Title = "Get cache stats",
           .Help = R"(Show statistics for the cache remote.)"});
  rc::Add({.Path = "cache/fetch",
           .Fn = [f](const Context& ctx, rc::Params in) { return f->rcFetch(ctx, std::move(in)); },
           .Title = "Fetch file chunks",
           .Help = R"(Ensure the specified file chunks are cached on disk.

The chunks= parameter specifies the file chunks to check.
It takes a comma separated list of array slice indices.
The slice indices are similar to Python slices: start[:end]

start is the 0 based chunk number from the beginning of the file
to fetch inclusive. end is 0 based chunk number from the beginning
of the file to fetch exclusive.
Both values can be negative, in which case they count from the back
of the file. The value "-5:" represents the last 5 chunks of a file.

Some valid examples are:
":5,-5:" -> the first and last five chunks
"0,-2" -> the first and the second last chunk
"0:10" -> the first ten chunks

Any parameter with a key that starts with "file" can be used to
specify files to fetch, eg

    zorvex rc cache/fetch chunks=0 file=hello file2=home/goodbye

File names will automatically be encrypted when the a crypt remote
is used on top of the cache.
)"});
}

}  // namespace zorvex::backend::cache

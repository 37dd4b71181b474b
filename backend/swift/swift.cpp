/*
 * Presents an OpenStack Swift account as a remote filesystem. NewFs turns the settings into a
 * connection, and NewFsWithConnection wraps that in an Fs and gives it the pacer, which must exist
 * before the first request. Fs lists, creates and copies, and hands out Objects that send their
 * own requests back through its pacer. An upload is either one PUT or a run of segments in a
 * second container joined by a manifest. The headers cached in an Object tell later steps which of
 * the two they face.
 */
#include "backend/swift/swift.h"

#include <chrono>
#include <optional>
#include <thread>

#include "backend/swift/swift_internal.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "fs/operations/delete.h"
#include "fs/pacer.h"
#include "fs/bucket/lister.h"
#include "lib/bucket/bucket.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/pacer/calculators.h"
#include "lib/readers/readers.h"
#include "lib/strconv/strconv.h"
#include "lib/strings/strings.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift {

namespace sw = ::zorvex::backend::swift::api;

namespace {

// Names asked for per listing request, so 2500 names need at least three requests through the
// pacer.
constexpr int kListChunks = 1000;
// Because 409 is in this list, code that expects a 409 as a normal answer must filter it out
// before calling shouldRetry, as removeSegments does.
constexpr int kRetryCodes[] = {401, 408, 409, 429, 500, 503, 504};
constexpr auto kMaxRetryAfter = std::chrono::seconds(60);
// An object of this type stands for a directory. Storable keeps it out of listings,
// newObjectWithInfo spares it the HEAD that other empty records get, and a root that names one is
// not taken for a file.
constexpr const char* kDirectoryMarkerContentType = "application/directory";
// Also the threshold at which PeekReader::Read goes past its buffer.
constexpr size_t kBufferSize = 4096;

// The status of a library error; nothing for other errors.
std::optional<int> statusOf(const Error& err) {
  int status = sw::StatusOf(err);
  if (status == 0) return std::nullopt;
  return status;
}

// Turns the error of one attempt into the pacer's verdict. A status from kRetryCodes asks for
// another try at once; everything else, including errors without a status, is judged by fserrors.
pacer::PacedResult shouldRetry(const Error& err) {
  if (!err) return {false, err};
  if (fserrors::ShouldRetryHTTP(statusOf(err), kRetryCodes)) return {true, err};
  return {fserrors::ShouldRetry(err), err};
}

// As shouldRetry, but a 429 with a Retry-After of at most 60 s is slept off here and retried; a
// longer one ends the call as a retry-after error, which the pacer and the callers honour.
pacer::PacedResult shouldRetryHeaders(const Context& ctx, const sw::Headers& headers, const Error& err) {
  // With a Retry-After of 30 this thread sleeps 30 s and asks for a retry; with 120 the call ends
  // in an error that carries the 120 s. A header that is absent, empty or not a number falls
  // through to shouldRetry, which retries because 429 is in kRetryCodes.
  if (statusOf(err) == 429) {
    auto it = headers.find("Retry-After");
    if (it != headers.end() && !it->second.empty()) {
      Result<int64_t> secs = strconv::ParseInt(it->second);
      if (secs.ok()) {
        const auto d = std::chrono::seconds(*secs);
        if (d <= kMaxRetryAfter) {
          fs::Debugf(nullptr, "Sleeping for %v to obey Retry-After", DurationString(d));
          ctx.SleepFor(d).Ignore();
          return {true, err};
        }
        return {false, fserrors::NewErrorRetryAfter(d)};
      }
      fs::Errorf(nullptr, "Failed to parse Retry-After: %q: %v", it->second, secs.error());
    }
  }
  return shouldRetry(err);
}

// A reader with a look-ahead of one byte over a source it does not own, buffered by 4096 bytes;
// reads at least as large as the buffer go straight to the source while nothing is buffered.
class PeekReader final : public io::Reader {
 public:
  explicit PeekReader(io::Reader& in) : in_(in), buf_(kBufferSize) {}

  // Whether a byte is left; the error that ended the source when none is.
  Error Peek(bool* more) {
    *more = false;
    // A source may return neither bytes nor an error, hence the loop. Buffered bytes win over a
    // stored error, so data that arrived together with the end of the source is reported as left.
    while (r_ == w_) {
      if (err_) return err_;
      fill();
    }
    *more = true;
    return Error();
  }

  io::IoResult Read(std::span<std::byte> p) override {
    if (p.empty()) return {0, Error()};
    if (r_ == w_) {
      if (err_) return {0, err_};
      // Large reads skip the extra copy. Bytes that come with an error are returned without it,
      // and the error waits in err_ for the next call, so the caller still gets the tail of the
      // data.
      if (p.size() >= buf_.size()) {
        io::IoResult r = in_.Read(p);
        if (r.err) err_ = r.err;
        return {r.n, r.n > 0 ? Error() : r.err};
      }
      fill();
      if (r_ == w_) return {0, err_};
    }
    size_t n = std::min(p.size(), w_ - r_);
    std::memcpy(p.data(), buf_.data() + r_, n);
    r_ += n;
    return {n, Error()};
  }

 private:
  // Resets both indexes, so it may run only when r_ equals w_; otherwise unread bytes would be
  // lost.
  void fill() {
    r_ = w_ = 0;
    io::IoResult r = in_.Read(std::span(buf_.data(), buf_.size()));
    w_ = r.n;
    if (r.err) err_ = r.err;
  }

  io::Reader& in_;
  std::vector<std::byte> buf_;
  size_t r_ = 0, w_ = 0;
  // Sticky: once it is set the source is not read again, and the error is reported after the
  // buffer has been emptied.
  Error err_;
};

class Fs;
using FsRef = std::shared_ptr<Fs>;

// One file, known by its path relative to the root of its Fs. Its metadata comes from a listing
// record (setFromListing), from a HEAD (readMetaData) or from the upload just made (putOnce). A
// listing fills the plain fields but not headers_, so questions that need headers still cost a
// request later.
class Object final : public fs::Object, public fs::MimeTyper {
 public:
  Object(FsRef f, std::string remote) : fs_(std::move(f)), remote_(std::move(remote)) {}
  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return size_; }
  bool Storable() const override { return content_type_ != kDirectoryMarkerContentType; }
  std::string MimeType(const Context&) override { return content_type_; }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  Time ModTime(const Context& ctx) override;
  Error SetModTime(const Context& ctx, Time t) override;
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  // From a listing record.
  void setFromListing(const sw::Object& info);
  Error readMetaData(const Context& ctx);
  // An object known to have no earlier version (Put): no HEAD is made for it.
  void setNoHeaders() { headers_.emplace(); }
  const FsRef& fsRef() const { return fs_; }

 private:
  std::pair<std::string, std::string> split() const;
  Result<bool> hasHeader(const Context& ctx, const char* name);
  Result<bool> isDynamicLargeObject(const Context& ctx) { return hasHeader(ctx, "X-Object-Manifest"); }
  Result<bool> isStaticLargeObject(const Context& ctx) { return hasHeader(ctx, "X-Static-Large-Object"); }
  Error removeSegments(const Context& ctx, const std::string& except);
  Result<std::string> updateChunks(const Context& ctx, io::Reader& in, sw::Headers& headers, int64_t size,
                                   const std::string& content_type);
  Error putOnce(const Context& ctx, io::Reader& in, sw::Headers headers, int64_t size, const std::string& content_type,
                Time mod_time);

  FsRef fs_;
  std::string remote_;
  int64_t size_ = 0;
  Time last_modified_;
  std::string content_type_;
  std::string md5_;
  // Unset means the headers are not known yet and readMetaData will fetch them. Set but empty
  // means there is nothing to fetch, which is the state setNoHeaders creates.
  std::optional<sw::Headers> headers_;
  // From a listing: what kind of large object the record showed (a non-empty record is never a
  // dynamic manifest, whose own length is 0), so Hash needs no HEAD.
  std::optional<bool> listed_slo_;
};

using ListFn = std::function<Error(const std::string& remote, const sw::Object& info, bool is_dir)>;
using AddEntryFn = std::function<Error(fs::DirEntryPtr entry)>;

// Must be owned by a shared_ptr, because Put and newObjectWithInfo pass shared_from_this() to the
// objects they make, and those objects keep the Fs alive. The constructor sends no request and
// leaves pacer_, the root and the feature flags to NewFsWithConnection.
class Fs final : public bucket::BucketFs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::PutStreamer,
                 public fs::Abouter,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, Options opt, std::shared_ptr<sw::Connection> c, bool no_check_container)
      : BucketFs("Swift", "container"),
        name_(std::move(name)),
        opt_(std::move(opt)),
        c_(std::move(c)),
        no_check_container_(no_check_container) {
    // The hooks capture this and use pacer_, which is still null here, so none of them may run
    // until NewFsWithConnection has set it.
    lister_.SetHooks(bucketHooks());
  }

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  std::chrono::nanoseconds Precision() const override { return std::chrono::nanoseconds(1); }
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override {
    return newObjectWithInfo(ctx, remote, nullptr);
  }
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override {
    auto o = std::make_shared<Object>(shared_from_this(), src->Remote());
    // With a set but empty header map, the manifest test in Update answers "no" without a HEAD.
    // The upload then puts the real state in its place.
    o->setNoHeaders();
    Error err = o->Update(ctx, in, src, options);
    if (err) return err;
    return fs::ObjectPtr(o);
  }
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    return Put(ctx, in, src, options);
  }
  Error Purge(const Context& ctx) override;
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::Usage> About(const Context& ctx) override;

  void setRoot(const std::string& root) { lister_.SetRoot(root); }
  const std::string& rootContainer() const { return lister_.RootBucket(); }
  const std::string& rootDirectory() const { return lister_.RootDirectory(); }
  // The container and the path in it of a path relative to the root; "..", "." and doubled "/"
  // are resolved and nothing climbs above the account.
  std::pair<std::string, std::string> split(const std::string& remote) const { return lister_.Split(remote); }

  // The pacer may run fn several times, so fn has to be repeatable and should overwrite its
  // captured results, not add to them.
  Error call(const Context& ctx, const std::function<Error()>& fn) {
    return pacer_->Call(ctx, [&]() -> pacer::PacedResult { return shouldRetry(fn()); });
  }
  // fn fills the headers it got back, also on failure.
  Error callHeaders(const Context& ctx, const std::function<Error(sw::Headers&)>& fn, bool once = false) {
    // A fresh map for each attempt keeps a Retry-After of an earlier reply from being obeyed
    // again.
    auto paced = [&]() -> pacer::PacedResult {
      sw::Headers h;
      Error err = fn(h);
      return shouldRetryHeaders(ctx, h, err);
    };
    // The single attempt is for bodies read from a stream: after a failed PUT the reader is partly
    // used up, and a second try would send only what remains. The error still goes through
    // shouldRetryHeaders, so a short Retry-After is slept off even here.
    return once ? pacer_->CallNoRetry(ctx, paced) : pacer_->Call(ctx, paced);
  }

  Error makeContainer(const Context& ctx, const std::string& container) { return lister_.MakeBucket(ctx, container); }
  bucket::Hooks bucketHooks();
  Error listContainerRoot(const Context& ctx, const std::string& container, std::string directory,
                          std::string prefix, bool add_container, bool recurse, const ListFn& fn);
  Error list(const Context& ctx, const std::string& container, const std::string& directory,
             const std::string& prefix, bool add_container, bool recurse, const AddEntryFn& fn);
  Result<std::vector<sw::Container>> containersAll(const Context& ctx);
  Result<fs::ObjectPtr> newObjectWithInfo(const Context& ctx, const std::string& remote, const sw::Object* info);

  sw::Connection& c() { return *c_; }
  // The wrapping remote objects name as their Fs (hubic); none for a plain swift remote.
  fs::FsPtr owner() const { return owner_.lock(); }
  void setOwner(std::weak_ptr<fs::Fs> owner) { owner_ = std::move(owner); }
  const Options& opt() const { return opt_; }
  fs::Pacer& pacer() { return *pacer_; }

 private:
  friend fs::NewFsResult swift::NewFsWithConnection(const Context&, const Options&, const std::string&,
                                                    const std::string&, std::shared_ptr<sw::Connection>, bool);
  std::string name_;
  Options opt_;
  std::shared_ptr<sw::Connection> c_;
  bool no_check_container_;
  fs::Features features_;
  std::unique_ptr<fs::Pacer> pacer_;
  // Weak, so a wrapping remote that holds this Fs is not kept alive by it in turn.
  std::weak_ptr<fs::Fs> owner_;
};

fs::InfoPtr Object::Fs() const {
  // The lock yields null when no owner was set or when it is already gone, and the plain Fs is
  // named then.
  if (fs::FsPtr owner = fs_->owner()) return owner;
  return fs_;
}

std::pair<std::string, std::string> Object::split() const { return fs_->split(remote_); }

// ---- listings ----

Error Fs::listContainerRoot(const Context& ctx, const std::string& container, std::string directory,
                            std::string prefix, bool add_container, bool recurse, const ListFn& fn) {
  // The directory selects what the store returns and the prefix is what is cut from the names.
  // With prefix "a" and directory "a/b", the request asks for "a/b/" and an object "a/b/f" becomes
  // "b/f". The slashes added here keep "a/bc" from matching "a/b". Empty values stay empty, which
  // selects the whole container.
  if (!prefix.empty()) prefix += "/";
  if (!directory.empty()) directory += "/";
  sw::ObjectsOpts opts;
  opts.Prefix = directory;
  opts.Limit = kListChunks;
  // With the delimiter, Swift folds deeper names into one entry ending in "/", which the loop
  // below reports as a directory. A recursive listing has no such entries, so is_dir stays false
  // there and directories are implied by the names.
  if (!recurse) opts.Delimiter = '/';
  return c_->ObjectsWalk(ctx, container, &opts, [&](const sw::ObjectsOpts& page_opts) {
    std::vector<sw::Object> objects;
    Error err = call(ctx, [&]() -> Error {
      sw::Listing<sw::Object> r = c_->Objects(ctx, container, &page_opts);
      if (r.err) return r.err;
      // Filled only by a good reply, so the loop below never sees the rest of a failed attempt.
      objects = std::move(r.items);
      return Error();
    });
    if (err) return std::pair<sw::ObjectsWalkPage, Error>(sw::ObjectsWalkPage(), err);
    for (const sw::Object& object : objects) {
      const bool is_dir = !recurse && object.Name.ends_with("/");
      // The path is made by cutting off as many characters as the prefix has, so a name that does
      // not start with it would be cut in the wrong place.
      if (!object.Name.starts_with(prefix)) {
        fs::Logf(this, "Odd name received %q", object.Name);
        continue;
      }
      if (object.Name == prefix) continue;  // the marker of the directory we are rooted at
      std::string remote = object.Name.substr(prefix.size());
      if (add_container) remote = container + "/" + remote;
      if (Error e = fn(remote, object, is_dir)) return std::pair<sw::ObjectsWalkPage, Error>(sw::ObjectsWalkPage(), e);
    }
    // The page is moved out only after the loop has finished reading it; ObjectsWalk goes on from
    // what it is given here.
    return std::pair<sw::ObjectsWalkPage, Error>(sw::ObjectsWalkPage(std::move(objects)), Error());
  });
}

Error Fs::list(const Context& ctx, const std::string& container, const std::string& directory,
               const std::string& prefix, bool add_container, bool recurse, const AddEntryFn& fn) {
  Error err = listContainerRoot(
      ctx, container, directory, prefix, add_container, recurse,
      [&](const std::string& remote_in, const sw::Object& info, bool is_dir) -> Error {
        if (is_dir) {
          std::string remote = remote_in;
          while (remote.ends_with("/")) remote.pop_back();
          // Swift keeps no time for such a grouped entry, so the directory gets an empty Time.
          return fn(fs::NewDir(remote, Time())->SetSize(info.Bytes));
        }
        // Handing over the record saves a HEAD for non-empty objects. Empty ones may still need
        // it, and that is where the not-found case below comes from.
        Result<fs::ObjectPtr> o = newObjectWithInfo(ctx, remote_in, &info);
        if (!o.ok()) {
          // Removed between the listing and its HEAD: it is simply gone.
          if (o.error() == fs::ErrorObjectNotFound()) {
            fs::Debugf(this, "Listed object %q is gone", remote_in);
            return Error();
          }
          return o.error();
        }
        if (!(*o)->Storable()) return Error();
        return fn(*o);
      });
  // Translated so that callers can test for a missing directory without knowing Swift's own
  // errors.
  if (errors::Is(err, sw::ErrContainerNotFound())) return fs::ErrorDirNotFound();
  return err;
}

Result<std::vector<sw::Container>> Fs::containersAll(const Context& ctx) {
  std::vector<sw::Container> out;
  Error err = call(ctx, [&]() -> Error {
    Result<std::vector<sw::Container>> r = c_->ContainersAll(ctx, nullptr);
    if (!r.ok()) return r.error();
    out = std::move(*r);
    return Error();
  });
  if (err) return errors::Wrap(err, "container listing failed");
  return out;
}

// Sums the account's container listing, which includes the "_segments" containers. A 10-byte file
// sent in chunks of 4 counts as 10 bytes and 4 objects: three segments and a manifest of length 0.
Result<fs::Usage> Fs::About(const Context& ctx) {
  ZX_ASSIGN_OR_RETURN(std::vector<sw::Container> containers, containersAll(ctx));
  int64_t used = 0, objects = 0;
  for (const sw::Container& c : containers) {
    used += c.Bytes;
    objects += c.Count;
  }
  fs::Usage u;
  u.Used = used;
  u.Objects = objects;
  return u;
}

// ---- containers ----

bucket::Hooks Fs::bucketHooks() {
  bucket::Hooks hooks;
  hooks.ListBuckets = [this](const Context& ctx) -> Result<fs::DirEntries> {
    ZX_ASSIGN_OR_RETURN(std::vector<sw::Container> containers, containersAll(ctx));
    fs::DirEntries out;
    for (const sw::Container& c : containers) {
      out.push_back(fs::NewDir(c.Name, Time())->SetSize(c.Bytes)->SetItems(c.Count));
    }
    return out;
  };
  hooks.ListPrefix = [this](const Context& ctx, const bucket::ListRequest& req, const bucket::AddEntryFn& add) {
    return list(ctx, req.bucket, req.directory, req.prefix, req.add_bucket, req.recurse, add);
  };
  hooks.CreateBucket = [this](const Context& ctx, const std::string& container) -> Error {
    // Starting from "not found" lets the mode without a check go directly to creation. Otherwise
    // the HEAD replaces this value: success leaves nothing to do, and an error other than "not
    // found" is returned without trying to create.
    Error err = sw::ErrContainerNotFound();
    if (!no_check_container_) {
      err = callHeaders(ctx, [&](sw::Headers& h) -> Error {
        sw::ContainerResult r = c_->Container(ctx, container);
        h = std::move(r.headers);
        return r.err;
      });
    }
    if (errors::Is(err, sw::ErrContainerNotFound())) {
      sw::Headers headers;
      // Swift accepts a policy only when a container is created, so an existing container keeps
      // the one it has.
      if (!opt_.StoragePolicy.empty()) headers["X-Storage-Policy"] = opt_.StoragePolicy;
      err = call(ctx, [&]() { return c_->ContainerCreate(ctx, container, headers); });
      if (!err) fs::Infof(this, "Container %q created", container);
    }
    return err;
  };
  hooks.RemoveBucket = [this](const Context& ctx, const std::string& container) -> Error {
    Error err = call(ctx, [&]() { return c_->ContainerDelete(ctx, container); });
    if (!err) fs::Infof(this, "Container %q removed", container);
    return err;
  };
  // At an empty root, "/a/b" gives no container and the path "a/b", which Update later refuses as
  // an upload to the root. With root "c/a" and remote "f", the joined "c/a/f" is divided into
  // container "c" and path "a/f".
  hooks.Split = [](const std::string& root, const std::string& remote) -> std::pair<std::string, std::string> {
    // At the account, a path that starts with "/" names no container.
    if (root.empty() && remote.starts_with("/")) return {std::string(), fspath::Clean(remote).substr(1)};
    return bucket::Split(fspath::Confine(root + "/" + remote));
  };
  return hooks;
}

Error Fs::Purge(const Context& ctx) {
  // Without a container a purge would have to empty the whole account; that is refused.
  if (rootContainer().empty()) return fs::ErrorCantPurge();
  const auto ci = fs::GetConfig();
  // Bounded by the number of transfers, with at least one place, so a long listing waits for the
  // deletions and does not pile up in memory.
  fs::ObjectsChan to_be_deleted(static_cast<size_t>(std::max(1, ci->Transfers)));
  Error delete_err;
  TaskGroup group(Context(), 1);
  // The deleter has to run before the listing starts, or Send would block for good once the
  // channel is full. Its error travels through delete_err, which may be read only after Wait.
  group.Go([&](const Context&) -> Error {
    delete_err = operations::DeleteFiles(ctx, to_be_deleted);
    return Error();
  });
  // The root directory serves as both directory and prefix, so the objects get paths relative to
  // the root, as Object::split expects. The listing is recursive.
  Error err = list(ctx, rootContainer(), rootDirectory(), rootDirectory(), false, true,
                   [&](fs::DirEntryPtr e) -> Error {
                     auto o = std::dynamic_pointer_cast<Object>(e);
                     if (o == nullptr) return Error();
                     if (!to_be_deleted.Send(o, ctx)) return ctx.Err() ? ctx.Err() : errors::New("purge stopped");
                     return Error();
                   });
  // Close tells the deleter that nothing more will come; waiting first would hang. Both steps also
  // run after a failed listing, because the task uses local variables that must outlive it.
  to_be_deleted.Close();
  group.Wait().Ignore();
  if (err) return err;
  if (delete_err) return delete_err;
  // Comes last because Swift does not delete a container that still holds objects.
  return Rmdir(ctx, "");
}

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  auto [dst_container, dst_path] = split(remote);
  ZX_RETURN_IF_ERROR(makeContainer(ctx, dst_container));
  auto* s = dynamic_cast<Object*>(src.get());
  if (s == nullptr) {
    fs::Debugf(src.get(), "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  // The source is resolved by its own Fs, whose root can differ from the root of this one.
  auto [src_container, src_path] = s->fsRef()->split(s->Remote());
  // The copy takes place on the server and no local stream is used up, so it can be repeated.
  ZX_RETURN_IF_ERROR(callHeaders(ctx, [&](sw::Headers& h) -> Error {
    sw::HeadersResult r = c_->ObjectCopy(ctx, src_container, src_path, dst_container, dst_path);
    h = std::move(r.headers);
    return r.err;
  }));
  // The reply to the copy is used only for its headers in the retry check, so the new object's
  // metadata is read with a HEAD.
  return NewObject(ctx, remote);
}

// Builds an object from a listing record when one is given and can be relied on; otherwise
// readMetaData sends a HEAD, and its not-found error goes to the caller.
Result<fs::ObjectPtr> Fs::newObjectWithInfo(const Context& ctx, const std::string& remote, const sw::Object* info) {
  // A container (or the account) is no object; the requests would address the container itself.
  if (split(remote).second.empty()) return fs::ErrorNotAFile();
  auto o = std::make_shared<Object>(shared_from_this(), remote);
  // A zero-length record (a dynamic large object's manifest among them) is read with a HEAD.
  if (info != nullptr && info->Bytes == 0 && info->ContentType != kDirectoryMarkerContentType) info = nullptr;
  if (info != nullptr) {
    o->setFromListing(*info);
  } else {
    ZX_RETURN_IF_ERROR(o->readMetaData(ctx));
  }
  return fs::ObjectPtr(o);
}

// ---- objects ----

void Object::setFromListing(const sw::Object& info) {
  last_modified_ = info.LastModified;
  size_ = info.Bytes;
  md5_ = info.Hash;
  content_type_ = info.ContentType;
  // For an empty record the field stays unset, and Hash then looks at the headers.
  if (info.Bytes > 0) listed_slo_ = info.ObjectType == sw::ObjectTypeStatic;
}

// Loads the metadata at most once: with headers_ set it returns without a request. Code that needs
// the store's present state must reset headers_ first, as Update does after a chunked upload. On
// failure no field changes, so values from a listing remain usable.
Error Object::readMetaData(const Context& ctx) {
  if (headers_) return Error();
  auto [container, path] = split();
  sw::Object info;
  sw::Headers h;
  Error err = fs_->callHeaders(ctx, [&](sw::Headers& got) -> Error {
    sw::ObjectResult r = fs_->c().Object(ctx, container, path);
    // Copied and not moved, since the same headers are kept in h a few lines below.
    got = r.headers;
    if (r.err) return r.err;
    info = std::move(r.object);
    h = std::move(r.headers);
    return Error();
  });
  if (err) {
    if (errors::Is(err, sw::ErrObjectNotFound())) return fs::ErrorObjectNotFound();
    return err;
  }
  headers_ = std::move(h);
  last_modified_ = info.LastModified;
  size_ = info.Bytes;
  md5_ = info.Hash;
  content_type_ = info.ContentType;
  listed_slo_.reset();
  return Error();
}

// A missing object counts as one without the header, which lets Update ask about a name that does
// not exist yet. Other failures are passed on, so an unreachable store is not mistaken for "no".
Result<bool> Object::hasHeader(const Context& ctx, const char* name) {
  Error err = readMetaData(ctx);
  if (err) {
    if (err == fs::ErrorObjectNotFound()) return false;
    return err;
  }
  return headers_->contains(name);
}

Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  if (type != hash::MD5) return hash::ErrUnsupported();
  bool large = false;
  // The listing's answer counts only while no headers are loaded. Otherwise both header tests run,
  // and after the first has succeeded the second uses the cached headers.
  if (!headers_ && listed_slo_) {
    large = *listed_slo_;
  } else {
    ZX_ASSIGN_OR_RETURN(bool dlo, isDynamicLargeObject(ctx));
    ZX_ASSIGN_OR_RETURN(bool slo, isStaticLargeObject(ctx));
    large = dlo || slo;
  }
  // Swift's ETag for a large object is not the MD5 of its content, so an empty string is returned
  // to say that no hash is known.
  if (large) {
    fs::Debugf(this, "Returning empty Md5sum for swift large object");
    return std::string();
  }
  return strings::ToLowerASCII(md5_);
}

// For an object from a listing this usually costs a HEAD, because the time set by the uploader is
// in the metadata headers. UseServerModTime avoids that by settling for the server's time, which
// is also the fallback when the HEAD fails or no valid time is stored.
Time Object::ModTime(const Context& ctx) {
  if (fs::GetConfig()->UseServerModTime) return last_modified_;
  if (Error err = readMetaData(ctx)) {
    fs::Debugf(this, "Failed to read metadata: %s", err);
    return last_modified_;
  }
  Result<Time> t = headers_->ObjectMetadata().GetModTime();
  if (!t.ok()) return last_modified_;
  return *t;
}

Error Object::SetModTime(const Context& ctx, Time t) {
  ZX_RETURN_IF_ERROR(readMetaData(ctx));
  sw::Metadata meta = headers_->ObjectMetadata();
  meta.SetModTime(t);
  sw::Headers new_headers = meta.ObjectHeaders();
  // Goes into the cached headers before the loop below copies from them; in the other order the
  // old time would overwrite the new one in new_headers.
  for (const auto& [k, v] : new_headers) (*headers_)[k] = v;
  // The manifest and every other piece of object metadata are sent again, or the POST drops them.
  for (const auto& [k, v] : *headers_) {
    if (k.starts_with("X-Object-")) new_headers[k] = v;
  }
  auto [container, path] = split();
  return fs_->call(ctx, [&]() { return fs_->c().ObjectUpdate(ctx, container, path, new_headers); });
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  fs::OpenOptions options = options_in;
  // Works on a copy of the caller's options, and size_ must already be known, as range options are
  // adjusted to it.
  fs::FixRangeOption(options, size_);
  sw::Headers headers;
  fs::OpenOptionAddHeaders(options, headers);
  const bool ranged = headers.contains("Range");
  if (ranged && size_ > 0) {
    // Nothing is left from an offset at or past the end; the store refuses such a range (416).
    const std::string& range = headers["Range"];
    if (range.starts_with("bytes=")) {
      // For a size of 100, "bytes=100-" parses as 100 and yields an empty reader without any
      // request. "bytes=-5" leaves no digits before the dash, so parsing fails and the range goes
      // to the store.
      Result<int64_t> start = strconv::ParseInt(range.substr(6, range.find('-') - 6));
      if (start.ok() && *start >= size_) return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
    }
  }
  auto [container, path] = split();
  std::unique_ptr<io::ReadCloser> file;
  ZX_RETURN_IF_ERROR(fs_->callHeaders(ctx, [&](sw::Headers& h) -> Error {
    sw::OpenResult r = fs_->c().ObjectOpen(ctx, container, path, !ranged, headers);
    h = std::move(r.headers);
    if (r.err) {
      // A failed attempt can still carry a body, which is closed here so that a retry does not
      // leave it open.
      if (r.file) r.file->Close().Ignore();
      return r.err;
    }
    file = std::move(r.file);
    return Error();
  }));
  return fs::ReadCloserPtr(std::move(file));
}

// Sends the whole body in one PUT and, on success, fills the object from what was sent and from
// the returned ETag. A negative size means unknown: no Content-Length is set, and a counting
// reader finds out the size on the way.
Error Object::putOnce(const Context& ctx, io::Reader& in, sw::Headers headers, int64_t size,
                      const std::string& content_type, Time mod_time) {
  auto [container, path] = split();
  std::unique_ptr<readers::CountingReader> counter;
  io::Reader* body = &in;
  if (size >= 0) {
    headers["Content-Length"] = std::to_string(size);
  } else {
    counter = readers::NewCountingReader(in);
    body = counter.get();
  }
  sw::Headers rx;
  Error err = fs_->callHeaders(
      ctx,
      [&](sw::Headers& h) -> Error {
        sw::HeadersResult r = fs_->c().ObjectPut(ctx, container, path, *body, true, "", content_type, headers);
        h = r.headers;
        rx = std::move(r.headers);
        return r.err;
      },
      true);
  if (err) {
    // The store kept bytes that are not what was sent: they must not stay under the name.
    if (errors::Is(err, sw::ErrObjectCorrupted())) {
      Error del = fs_->call(ctx, [&]() { return fs_->c().ObjectDelete(ctx, container, path); });
      if (del && !errors::Is(del, sw::ErrObjectNotFound())) {
        fs::Errorf(this, "Failed to remove corrupted object: %v", del);
      }
    }
    return err;
  }
  last_modified_ = mod_time;
  size_ = size >= 0 ? size : static_cast<int64_t>(counter->BytesRead());
  auto it = rx.find("Etag");
  md5_ = it != rx.end() ? it->second : std::string();
  content_type_ = content_type;
  // The sent headers become the cache, so the readMetaData at the end of Update returns at once.
  // They hold no manifest header, so a former large object now counts as a plain one.
  headers_ = std::move(headers);
  headers_->erase("Content-Length");
  listed_slo_.reset();
  return Error();
}

// Stores new content under this name as one PUT or as segments, then removes the segments of the
// version it replaced. A failed upload returns before that clean-up, so the old segments are not
// touched.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  auto [container, path] = split();
  // A file needs a container and a name in it: an empty name would address the container.
  if (container.empty() || path.empty()) return fserrors::FatalError(errors::New("can't upload files to the root"));
  ZX_RETURN_IF_ERROR(fs_->makeContainer(ctx, container));
  const int64_t size = src->Size();
  const Time mod_time = src->ModTime(ctx);
  // Has to be asked before the upload, which replaces both the stored object and the cached
  // headers.
  ZX_ASSIGN_OR_RETURN(bool was_dlo, isDynamicLargeObject(ctx));
  sw::Metadata meta;
  meta.SetModTime(mod_time);
  const std::string content_type = fs::MimeType(ctx, *src);
  sw::Headers headers = meta.ObjectHeaders();
  std::string kept;
  const Options& opt = fs_->opt();
  // With a chunk size of 100, a file of 100 bytes goes up in one PUT and one of 101 in two
  // segments. A size of -1 is split unless no_chunk is set.
  if (size > opt.ChunkSize.value() || (size == -1 && !opt.NoChunk)) {
    ZX_ASSIGN_OR_RETURN(kept, updateChunks(ctx, in, headers, size, content_type));
    // updateChunks does not fill the object's fields, so the cache is dropped and the readMetaData
    // below fetches size, hash and headers.
    headers_.reset();
  } else {
    ZX_RETURN_IF_ERROR(putOnce(ctx, in, headers, size, content_type, mod_time));
  }
  if (was_dlo) {
    // After a single PUT the kept prefix is empty and the segments of earlier uploads all go;
    // after a chunked one the new segments are spared. A failure is only logged, as the new
    // content is already in place.
    if (Error err = removeSegments(ctx, kept)) {
      fs::Logf(this, "Failed to remove old segments - carrying on with upload: %v", err);
    }
  }
  return readMetaData(ctx);
}

namespace {

// Tries each name once, outside the pacer, and goes on after a failure, so one stuck segment does
// not keep the others from being deleted.
void deleteChunks(sw::Connection& c, const Context& ctx, const std::string& segments_container,
                  const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    fs::Debugf(nullptr, "Delete segment file %q on %q", name, segments_container);
    if (Error err = c.ObjectDelete(ctx, segments_container, name)) {
      fs::Errorf(nullptr, "Error occured in delete segment file %q on %q , error: %q", name, segments_container,
                 err.Message());
    }
  }
}

}  // namespace

// Writes the data as numbered segments into "<container>_segments" and then an empty object whose
// manifest header points at their common prefix. Readers see the new content only once that
// manifest is stored. The result is this upload's own prefix with a closing slash, which Update
// passes to removeSegments as the part to keep.
Result<std::string> Object::updateChunks(const Context& ctx, io::Reader& in, sw::Headers& headers, int64_t size,
                                         const std::string& content_type) {
  auto [container, path] = split();
  const std::string segments_container = container + "_segments";
  Error err = fs_->callHeaders(ctx, [&](sw::Headers& h) -> Error {
    sw::ContainerResult r = fs_->c().Container(ctx, segments_container);
    h = std::move(r.headers);
    return r.err;
  });
  // Creates the segments container on first use, with the same policy as the main one. Errors
  // other than "not found" end the upload before any data is read.
  if (errors::Is(err, sw::ErrContainerNotFound())) {
    sw::Headers ch;
    if (!fs_->opt().StoragePolicy.empty()) ch["X-Storage-Policy"] = fs_->opt().StoragePolicy;
    err = fs_->call(ctx, [&]() { return fs_->c().ContainerCreate(ctx, segments_container, ch); });
  }
  if (err) return err;

  // The time and size give this upload a prefix of its own, so its segments do not overwrite those
  // that the current manifest still refers to.
  const std::string unique = internal::uniquePrefix(Time::Now(), size);
  const std::string segments_path = path + "/" + unique;
  PeekReader reader(in);
  const int64_t chunk = fs_->opt().ChunkSize.value();
  int64_t left = size;
  std::vector<std::string> uploaded;
  auto fail = [&](Error e) -> Error {
    // The clean-up runs also when the upload was cancelled.
    deleteChunks(fs_->c(), Context(), segments_container, uploaded);
    return e;
  };
  // Each round looks ahead before it starts a segment, so no empty one is written at the end. With
  // size 10 and chunk 4 the segments hold 4, 4 and 2 bytes, and the fourth look finds nothing
  // left. An empty stream leaves at the first look and gets a manifest without segments.
  for (int64_t n = 0;; n++) {
    bool more = false;
    Error read_err = reader.Peek(&more);
    if (!more) {
      if (read_err && read_err != io::ErrEOF()) return fail(read_err);
      // The source ended before its declared size: none of this upload may stay.
      if (left > 0) return fail(io::ErrUnexpectedEOF());
      fs::Debugf(this, "Uploading segments into %q seems done (%v)", segments_container, read_err);
      break;
    }
    // Data is left though the declared size is sent: the source grew while it was read.
    if (size >= 0 && left == 0) {
      return fail(errors::Errorf("source is longer than its declared size %d", size));
    }
    int64_t segment = chunk;
    // With a known size the last segment is shortened to what is left and its length is declared.
    // For a stream neither happens: left stays at -1 and the limit alone ends a segment.
    if (size >= 0) {
      segment = std::min(left, chunk);
      headers["Content-Length"] = std::to_string(segment);
      left -= segment;
    }
    const std::string name = internal::segmentName(segments_path, n);
    fs::Debugf(this, "Uploading segment file %q into %q", name, segments_container);
    // Stops the PUT at the segment's end while reader keeps its position and look-ahead byte for
    // the next round.
    io::LimitedReader part(reader, segment);
    err = fs_->callHeaders(
        ctx,
        [&](sw::Headers& h) -> Error {
          sw::HeadersResult r = fs_->c().ObjectPut(ctx, segments_container, name, part, true, "", "", headers);
          h = std::move(r.headers);
          return r.err;
        },
        true);
    // The segment was tried once only, since its bytes are gone from the stream. Whatever the
    // error, the segments noted so far are deleted.
    if (err) {
      // A segment the store took but holds wrongly is this upload's too.
      if (errors::Is(err, sw::ErrObjectCorrupted())) uploaded.push_back(name);
      return fail(err);
    }
    uploaded.push_back(name);
  }
  // The value is container and prefix without a segment number, and Swift serves the matching
  // objects joined together. It is encoded because names can hold bytes that do not fit in a
  // header.
  headers["X-Object-Manifest"] = internal::urlEncode(segments_container + "/" + segments_path);
  // Replaces the length left over from the last segment, because the manifest object itself has no
  // content.
  headers["Content-Length"] = "0";
  io::StringReader empty("");
  // Unlike the segments this PUT may be retried: its body is empty and is rewound for each
  // attempt.
  err = fs_->callHeaders(ctx, [&](sw::Headers& h) -> Error {
    (void)empty.Seek(0, io::kSeekStart);
    sw::HeadersResult r = fs_->c().ObjectPut(ctx, container, path, empty, true, "", content_type, headers);
    h = std::move(r.headers);
    return r.err;
  });
  if (err) return fail(err);
  // The closing slash matters to the prefix test in removeSegments: "12.5/10/" does not match
  // segments below "12.5/100/".
  return unique + "/";
}

// Deletes the segments of this object's uploads, except those below the given prefix, then tries
// to remove the container. An empty argument keeps nothing. A missing container counts as success,
// since there is nothing to remove.
Error Object::removeSegments(const Context& ctx, const std::string& except) {
  auto [container, path] = split();
  const std::string segments_container = container + "_segments";
  const std::string kept = except.empty() ? std::string() : path + "/" + except;
  // The empty prefix makes the names arrive uncut, starting with the object's own path, which is
  // the form that isSegmentOf and the kept prefix are compared with.
  Error err = fs_->listContainerRoot(
      ctx, segments_container, path, "", false, true,
      [&](const std::string& remote, const sw::Object&, bool is_dir) -> Error {
        if (is_dir) return Error();
        // Only segments of this object's uploads go: a/b's segments also lie below "a/".
        if (!internal::isSegmentOf(path, remote)) return Error();
        if (!kept.empty() && remote.starts_with(kept)) return Error();
        fs::Debugf(this, "Removing segment file %q in container %q", remote, segments_container);
        return fs_->call(ctx, [&]() -> Error {
          Error e = fs_->c().ObjectDelete(ctx, segments_container, remote);
          // Already gone is as good as deleted, also when a retry follows a delete that did
          // succeed.
          return errors::Is(e, sw::ErrObjectNotFound()) ? Error() : e;
        });
      });
  if (errors::Is(err, sw::ErrContainerNotFound())) return Error();
  if (err) return err;
  // A container still holding other objects' segments answers 409: not worth a retry.
  Error del = fs_->pacer().Call(ctx, [&]() -> pacer::PacedResult {
    Error e = fs_->c().ContainerDelete(ctx, segments_container);
    if (errors::Is(e, sw::ErrContainerNotEmpty()) || errors::Is(e, sw::ErrContainerNotFound())) return {false, e};
    return shouldRetry(e);
  });
  if (!del) fs::Debugf(this, "Removed empty container %q", segments_container);
  // Failing to remove the container is no error for the caller, as the segments themselves are
  // gone.
  return Error();
}

Error Object::Remove(const Context& ctx) {
  auto [container, path] = split();
  // Asked first, because after the delete a HEAD would find no object and the answer would be
  // "no". The manifest goes before its segments, so a failure halfway does not leave a visible
  // file with parts missing.
  ZX_ASSIGN_OR_RETURN(bool dlo, isDynamicLargeObject(ctx));
  ZX_RETURN_IF_ERROR(fs_->call(ctx, [&]() { return fs_->c().ObjectDelete(ctx, container, path); }));
  if (dlo) return removeSegments(ctx, "");
  return Error();
}

// The program's shared transport as the library's: every exchange goes through it (its
// time-outs, TLS settings and dumps with secrets hidden).
class SharedTransport final : public sw::Transport {
 public:
  Result<httpclient::Response> Do(const Context& ctx, httpclient::Request req) const override {
    // Settings are fetched for each request and not stored in this object, which therefore has no
    // state of its own.
    const auto ci = fs::GetConfig();
    return fshttp::NewClient(*ci)->Do(ctx, std::move(req));
  }
  void CloseIdleConnections() const override { fshttp::NewTransport(*fs::GetConfig())->CloseIdleConnections(); }
};

// Lets a configured storage URL and token win over what authentication returns, on the first
// authentication and on every later one; the rest passes to the scheme the connection
// authenticates with (none: the configured values are all there is).
class OverrideAuth final : public sw::Authenticator, public sw::Expireser, public sw::CustomEndpointAuthenticator {
 public:
  OverrideAuth(std::shared_ptr<sw::Authenticator> parent, std::string storage_url, std::string auth_token,
               bool internal)
      : parent_(std::move(parent)),
        storage_url_(std::move(storage_url)),
        auth_token_(std::move(auth_token)),
        internal_(internal) {}
  std::string CdnUrl() override { return parent_ ? parent_->CdnUrl() : std::string(); }
  Result<std::optional<httpclient::Request>> Request(const Context& ctx, sw::Connection& c) override {
    if (parent_) return parent_->Request(ctx, c);
    // Without a parent there is no login request to make, and the empty optional says so.
    return std::optional<httpclient::Request>();
  }
  Error Response(const Context& ctx, httpclient::Response& resp) override {
    return parent_ ? parent_->Response(ctx, resp) : Error();
  }
  std::string StorageUrl(bool internal) override {
    if (!storage_url_.empty()) return storage_url_;
    return parent_ ? parent_->StorageUrl(internal) : std::string();
  }
  // The scheme's URL for the endpoint where it can name one (as the connection asks the scheme
  // itself), else its URL by the internal setting.
  std::string StorageUrlForEndpoint(const sw::EndpointType& endpoint_type) override {
    if (!storage_url_.empty()) return storage_url_;
    // A cast of a null parent gives null, so this also works when there is no scheme.
    if (auto* custom = dynamic_cast<sw::CustomEndpointAuthenticator*>(parent_.get())) {
      return custom->StorageUrlForEndpoint(endpoint_type);
    }
    return StorageUrl(internal_);
  }
  std::string Token() override {
    if (!auth_token_.empty()) return auth_token_;
    return parent_ ? parent_->Token() : std::string();
  }
  Time Expires() override {
    if (auto* e = dynamic_cast<sw::Expireser*>(parent_.get())) return e->Expires();
    // An empty time is returned when the scheme tells no expiry or when there is none.
    return Time();
  }

 private:
  std::shared_ptr<sw::Authenticator> parent_;
  std::string storage_url_, auth_token_;
  bool internal_;
};

// Turns the settings into a ready connection, logged in unless both storage URL and token are
// given. Failures come back before an Fs exists.
Result<std::shared_ptr<sw::Connection>> swiftConnection(const Context& ctx, const Options& opt) {
  sw::ConnectionOptions o;
  o.UserName = opt.User;
  o.ApiKey = opt.Key;
  o.AuthUrl = opt.Auth;
  o.UserId = opt.UserID;
  o.Domain = opt.Domain;
  o.Tenant = opt.Tenant;
  o.TenantId = opt.TenantID;
  o.TenantDomain = opt.TenantDomain;
  o.Region = opt.Region;
  o.StorageUrl = opt.StorageURL;
  o.AuthToken = opt.AuthToken;
  o.AuthVersion = opt.AuthVersion;
  o.ApplicationCredentialId = opt.ApplicationCredentialID;
  o.ApplicationCredentialName = opt.ApplicationCredentialName;
  o.ApplicationCredentialSecret = opt.ApplicationCredentialSecret;
  o.EndpointType = opt.EndpointType;
  const auto ci = fs::GetConfig();
  // Both limits are ten times the program's general settings, so a general timeout of 60 s becomes
  // 600 s here.
  o.ConnectTimeout = 10 * ci->ConnectTimeout;
  o.Timeout = 10 * ci->Timeout;
  o.Transport = NewSharedTransport();
  if (opt.EnvAuth) {
    // Runs after the fields are filled and before the test for preset values, so a storage URL and
    // token from the environment count as well.
    if (Error err = o.ApplyEnvironment()) return errors::Wrap(err, "failed to read environment variables");
  }
  // Both given: the connection starts authenticated (a preset token never expires).
  const bool preset = !o.StorageUrl.empty() && !o.AuthToken.empty();
  if (!preset) {
    if ((!o.ApplicationCredentialId.empty() || !o.ApplicationCredentialName.empty()) &&
        o.ApplicationCredentialSecret.empty()) {
      if (o.UserName.empty() && o.UserId.empty()) {
        return errors::New(
            "user name or user id not found for authentication (and no storage_url+auth_token is provided)");
      }
      if (o.ApiKey.empty()) return errors::New("key not found");
    }
    if (o.AuthUrl.empty()) return errors::New("auth not found");
  }
  // Either value alone is enough to need the override. With just a storage URL, the scheme still
  // logs in and supplies the token, and the URL it reports is replaced.
  if (!o.StorageUrl.empty() || !o.AuthToken.empty()) {
    std::shared_ptr<sw::Authenticator> scheme;
    if (!preset) {
      // Has to happen before the options are moved into the connection below.
      ZX_ASSIGN_OR_RETURN(scheme, sw::newAuth(o));
    }
    o.Auth = std::make_shared<OverrideAuth>(std::move(scheme), o.StorageUrl, o.AuthToken, o.Internal);
  }
  auto c = std::make_shared<sw::Connection>(std::move(o));
  if (!preset) ZX_RETURN_IF_ERROR(c->Authenticate(ctx));
  return c;
}

}  // namespace

// Assembles an Fs in a fixed order: the pacer first, since the root check sends a request through
// it, then the root and the features. The caller gets both an Fs and an error, and with
// ErrorIsFile the Fs is valid and rooted at the parent.
fs::NewFsResult NewFsWithConnection(const Context& ctx, const Options& opt, const std::string& name,
                                    const std::string& root, std::shared_ptr<sw::Connection> conn,
                                    bool no_check_container) {
  auto f = std::make_shared<Fs>(name, opt, std::move(conn), no_check_container);
  f->pacer_ = fs::NewPacer(pacer::NewS3(pacer::MinSleep(std::chrono::milliseconds(10))));
  f->setRoot(root);
  f->features_.ReadMimeType = true;
  f->features_.WriteMimeType = true;
  f->features_.BucketBased = true;
  f->features_.BucketBasedRootOK = true;
  f->features_.Fill(f.get());
  // Skipped when the root is the account or a bare container, as neither can be an object.
  if (!f->rootContainer().empty() && !f->rootDirectory().empty()) {
    // A root naming an object: the remote is its directory.
    std::string content_type;
    Error err = f->callHeaders(ctx, [&](sw::Headers& h) -> Error {
      sw::ObjectResult r = f->c().Object(ctx, f->rootContainer(), f->rootDirectory());
      h = std::move(r.headers);
      content_type = r.object.ContentType;
      return r.err;
    });
    // Any failure of the HEAD, not just "not found", leaves the root as a directory, so a real
    // problem shows up at the first operation instead.
    if (!err && content_type != kDirectoryMarkerContentType) {
      // For the root "c/a/f.txt" this gives "c/a", and for "c/f.txt" the container "c". The slash
      // is there because container and directory are both non-empty.
      const size_t slash = f->lister_.Root().rfind('/');
      f->setRoot(f->lister_.Root().substr(0, slash));
      return {f, fs::ErrorIsFile()};
    }
  }
  return {f, Error()};
}

}  // namespace zorvex::backend::swift

namespace zorvex::backend::swift {

std::shared_ptr<const zorvex::backend::swift::api::Transport> NewSharedTransport() { return std::make_shared<SharedTransport>(); }

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // With a chunk size of 0 the loop in updateChunks would cut segments of no bytes and make no
  // progress.
  if (opt.ChunkSize.value() < 1) {
    return {nullptr, errors::Wrap(errors::Errorf("%s is less than %s", opt.ChunkSize.String(), fs::SizeSuffix(1).String()),
                                  "swift: chunk size")};
  }
  Result<std::shared_ptr<sw::Connection>> c = swiftConnection(ctx, opt);
  if (!c.ok()) return {nullptr, c.error()};
  // The final false keeps the check for an existing container before one is created.
  return NewFsWithConnection(ctx, opt, name, root, *c, false);
}

}  // namespace zorvex::backend::swift

namespace zorvex::backend::swift {

void SetObjectOwner(const fs::FsPtr& f, const std::weak_ptr<fs::Fs>& owner) {
  // An Fs of another type fails the cast and is left as it is. Objects look the owner up when
  // asked, so those made earlier report it too.
  if (auto* s = dynamic_cast<Fs*>(f.get())) s->setOwner(owner);
}

}  // namespace zorvex::backend::swift

/*
 * Builds the cache's file entries and keeps their metadata in step with the source and the store.
 * Metadata reads pass through refresh, which calls refreshFromSource for stale or notified
 * entries; that fetches a source object, copies its metadata in updateData and writes the record
 * with persist. Update, Remove and SetModTime change the source first and touch the fields and the
 * store after it succeeds. The mutex behind Lock() is not recursive, and Source, Stale's callers,
 * isTempFile, updateData and the JSON methods take it themselves, so it must not be held when
 * calling them. Where both locks are needed, refreshMutex_ comes first.
 */
#include "backend/cache/object.h"

#include "backend/cache/clock.h"
#include "backend/cache/directory.h"
#include "backend/cache/persistent.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "lib/readers/readers.h"

namespace zorvex::backend::cache {

namespace {

// Splits a store path into its cleaned parent and last element.
std::pair<std::string, std::string> SplitDirName(const std::string& store_path) {
  size_t slash = store_path.rfind('/');
  if (slash == std::string::npos) return {"", CleanPath(store_path)};
  // The cut keeps the slash and CleanPath drops it: "a/b/c/d.txt" gives "a/b/c/" and then "a/b/c",
  // with "d.txt" as the name.
  return {CleanPath(store_path.substr(0, slash + 1)), CleanPath(store_path.substr(slash + 1))};
}

// Holds the remote's uploader paused for a scope.
class UploadPause {
 public:
  // A null remote makes the guard do nothing, which lets callers without a temporary area declare
  // it unconditionally.
  explicit UploadPause(CacheRemote* f) : f_(f) {
    if (f_) f_->PauseUploads();
  }
  ~UploadPause() {
    if (f_) f_->ResumeUploads();
  }
  // A copy would resume uploads a second time for one pause.
  UploadPause(const UploadPause&) = delete;
  UploadPause& operator=(const UploadPause&) = delete;

 private:
  CacheRemote* f_;
};

// Common start of the three constructors; f may be null. The time stamp of now makes the entry
// warm at once, so Size answers 0 and ModTime the construction time until the info age passes, a
// notification arrives or a source is fetched.
std::shared_ptr<Object> MakeObject(const CacheRemotePtr& f, const std::string& store_path) {
  auto o = std::make_shared<Object>();
  auto [dir, name] = SplitDirName(store_path);
  o->CacheFs = f;
  o->Dir = dir;
  o->Name = name;
  o->ParentFs = f ? f->WrappedFs() : nullptr;
  o->CacheModTime = Now().UnixNanos();
  o->CacheTs = Now();
  return o;
}

// f must be non-null and have a temporary upload area; the callers check both.
void MarkQueued(Object& o, const CacheRemotePtr& f) {
  o.ParentFs = f->TempUploadFs();
  o.CacheType = "TempObject";
  fs::Debugf(o.StorePath(), "pending upload found");
}

}  // namespace

std::shared_ptr<Object> NewObjectQueued(const CacheRemotePtr& f, const std::string& remote, bool queued) {
  auto o = MakeObject(f, fspath::Join(f ? f->CacheRoot() : "", remote));
  if (queued && f && f->TempUploadFs()) MarkQueued(*o, f);
  return o;
}

std::shared_ptr<Object> NewObject(const CacheRemotePtr& f, const std::string& remote) {
  auto o = MakeObject(f, fspath::Join(f ? f->CacheRoot() : "", remote));
  if (f && f->TempUploadFs()) {
    // Being found is enough here. The value inside the result, which tells whether the upload has
    // begun, matters to tempFileStartedUpload.
    if (auto store = f->CacheStore(); store && store->SearchPendingUpload(o->StorePath()).ok()) MarkQueued(*o, f);
  }
  return o;
}

std::shared_ptr<Object> ObjectFromOriginal(const Context& ctx, const CacheRemotePtr& f, const fs::ObjectPtr& src) {
  auto o = MakeObject(f, CleanPath(fspath::Join(f ? f->CacheRoot() : "", src->Remote())));
  if (f && f->TempUploadFs()) {
    if (auto store = f->CacheStore(); store && store->SearchPendingUpload(o->StorePath()).ok()) MarkQueued(*o, f);
  }
  // Replaces the placeholder metadata and holds src as the source, so an unforced
  // refreshFromSource has nothing to fetch.
  o->updateData(ctx, src);
  return o;
}

std::string Object::StorePath() const { return fspath::Join(Dir, Name); }

fs::ObjectPtr Object::Source() const {
  auto lock = Lock();
  // The caller gets its own reference, which keeps the source alive if a refresh replaces it
  // meanwhile.
  return source_;
}

fs::InfoPtr Object::Fs() const { return CacheFs ? CacheFs->CacheInfo() : nullptr; }

// Takes the root off again: root "a/b" and store path "a/b/c/d.txt" give "c/d.txt".
std::string Object::Remote() const { return RemotePathOf(CacheFs ? CacheFs->CacheRoot() : "", StorePath()); }

jsonw::OrderedJson Object::ToJSON() const {
  auto lock = Lock();
  jsonw::OrderedJson j = jsonw::OrderedJson::object();
  j["name"] = Name;
  j["dir"] = Dir;
  j["modTime"] = CacheModTime;
  j["size"] = CacheSize;
  j["storable"] = CacheStorable;
  j["cacheType"] = CacheType;
  j["cacheTs"] = CacheTs.RFC3339Nano();
  if (CacheHashes) {
    jsonw::OrderedJson h = jsonw::OrderedJson::object();
    // JSON keys are strings, so the hash type is written as its decimal number; FromJSON turns it
    // back.
    for (const auto& [t, v] : *CacheHashes) h[std::to_string(t.value())] = v;
    j["CacheHashes"] = h;
  } else {
    j["CacheHashes"] = nullptr;
  }
  return j;
}

// Checks each field before assigning any, so a bad record leaves the entry untouched. Keys that
// are absent keep their present value, and the held source is not affected.
Error Object::FromJSON(std::string_view text) {
  auto parsed = jsonw::Parse(text);
  if (!parsed.ok()) return parsed.error();
  const jsonw::Json& j = *parsed;
  if (!j.is_object()) return errors::New("json: cannot unmarshal a non-object into an object record");
  for (const char* k : {"name", "dir", "cacheType"}) {
    if (auto it = j.find(k); it != j.end() && !it->is_string()) return errors::Errorf("json: %s is not a string", k);
  }
  for (const char* k : {"modTime", "size"}) {
    if (auto it = j.find(k); it != j.end() && !it->is_number_integer()) {
      return errors::Errorf("json: %s is not an integer", k);
    }
  }
  if (auto it = j.find("storable"); it != j.end() && !it->is_boolean()) return errors::New("json: storable is not a boolean");
  std::optional<Time> ts;
  if (auto it = j.find("cacheTs"); it != j.end()) {
    if (it->is_string()) ts = Time::ParseRFC3339(it->get<std::string>());
    if (!ts) return errors::New("json: cacheTs is not a time");
  }
  // The outer optional tells whether the key was there, the inner one whether it held a table: an
  // absent key keeps the current hashes, while null clears them.
  std::optional<std::optional<std::map<hash::Type, std::string>>> hashes;
  if (auto it = j.find("CacheHashes"); it != j.end()) {
    if (it->is_null()) {
      hashes.emplace(std::nullopt);
    } else if (it->is_object()) {
      std::map<hash::Type, std::string> m;
      for (const auto& [k, v] : it->items()) {
        // Digits only and at most nine of them, so std::stoi cannot throw: the largest, 999999999,
        // fits a 32-bit int.
        if (!v.is_string() || k.empty() || k.find_first_not_of("0123456789") != std::string::npos || k.size() > 9) {
          return errors::New("json: CacheHashes is not a table of hashes");
        }
        m[hash::Type(std::stoi(k))] = v.get<std::string>();
      }
      hashes.emplace(std::move(m));
    } else {
      return errors::New("json: CacheHashes is not a table of hashes");
    }
  }
  auto lock = Lock();
  if (auto it = j.find("name"); it != j.end()) Name = it->get<std::string>();
  if (auto it = j.find("dir"); it != j.end()) Dir = it->get<std::string>();
  if (auto it = j.find("cacheType"); it != j.end()) CacheType = it->get<std::string>();
  if (auto it = j.find("modTime"); it != j.end()) CacheModTime = it->get<int64_t>();
  if (auto it = j.find("size"); it != j.end()) CacheSize = it->get<int64_t>();
  if (auto it = j.find("storable"); it != j.end()) CacheStorable = it->get<bool>();
  if (ts) CacheTs = *ts;
  if (hashes) CacheHashes = std::move(*hashes);
  return Error();
}

void Object::updateData(const Context& ctx, const fs::ObjectPtr& source) {
  // The source is asked before locking, so a slow remote does not block readers of the fields.
  const int64_t mod = source->ModTime(ctx).UnixNanos();
  const int64_t size = source->Size();
  const bool storable = source->Storable();
  auto lock = Lock();
  source_ = source;
  CacheModTime = mod;
  CacheSize = size;
  CacheStorable = storable;
  CacheTs = Now();
  // Earlier hashes may belong to other content, so the table starts empty and Hash fills it again
  // on demand.
  CacheHashes.emplace();
}

// The caller holds Lock(). An entry exactly as old as the info age is still warm; without a remote
// the age is zero, so it goes stale as soon as the clock moves on.
bool Object::Stale() const {
  const std::chrono::nanoseconds age = CacheFs ? CacheFs->InfoAge() : std::chrono::nanoseconds(0);
  return Now().After(CacheTs.Add(age));
}

Error Object::refresh(const Context& ctx) {
  const bool notified = CacheFs && CacheFs->isNotifiedRemote(Remote());
  bool stale;
  {
    auto lock = Lock();
    // The lock must end with this block, because refreshFromSource takes the same mutex again.
    stale = Stale();
  }
  if (stale || notified) return refreshFromSource(ctx, true);
  return Error();
}

Error Object::refreshFromSource(const Context& ctx, bool force) {
  std::lock_guard refreshing(refreshMutex_);
  // Checked after waiting for refreshMutex_, so an unforced caller uses the source another one has
  // just fetched. Forced callers fetch again.
  if (Source() && !force) return Error();
  Result<fs::ObjectPtr> found = errors::New("no cache remote");
  // The queue is looked up on each fetch rather than relying on ParentFs, so a file that has left
  // the queue is then sought in the wrapped remote.
  if (CacheFs && isTempFile()) {
    fs::FsPtr parent = CacheFs->TempUploadFs();
    found = parent ? parent->NewObject(ctx, Remote()) : Result<fs::ObjectPtr>(errors::New("no temporary upload area"));
    if (!found.ok()) found = errors::Wrapf(found.error(), "in parent fs %v", parent);
  } else if (CacheFs) {
    fs::FsPtr wrapped = CacheFs->WrappedFs();
    found = wrapped ? wrapped->NewObject(ctx, Remote()) : Result<fs::ObjectPtr>(errors::New("no wrapped remote"));
    if (!found.ok()) found = errors::Wrapf(found.error(), "in cache fs %v", wrapped);
  }
  if (!found.ok()) {
    fs::Errorf(*this, "error refreshing object in : %v", found.error());
    // Fields, CacheTs and any held source stay as they were, so stale metadata is still stale and
    // the next refresh tries again.
    return found.error();
  }
  updateData(ctx, *found);
  persist();
  return Error();
}

void Object::persist() {
  std::shared_ptr<Persistent> store = CacheFs ? CacheFs->CacheStore() : nullptr;
  // A missing remote or store is treated like a failed write. Callers that changed fields have
  // released Lock() by now.
  Error err = store ? store->AddObject(*this) : errors::New("no store");
  if (err) fs::Errorf(*this, "failed to cache object: %v", err);
}

bool Object::isTempFile() {
  std::shared_ptr<Persistent> store = CacheFs ? CacheFs->CacheStore() : nullptr;
  // The store is searched before locking. CacheType is set both ways, so it returns to "Object"
  // once the file has left the queue.
  const bool queued = store && store->SearchPendingUpload(StorePath()).ok();
  auto lock = Lock();
  CacheType = queued ? "TempObject" : "Object";
  return queued;
}

bool Object::tempFileStartedUpload() {
  std::shared_ptr<Persistent> store = CacheFs ? CacheFs->CacheStore() : nullptr;
  if (!store) return false;
  auto started = store->SearchPendingUpload(StorePath());
  return started.ok() && *started;
}

Time Object::ModTime(const Context& ctx) {
  refresh(ctx).Ignore();
  auto lock = Lock();
  return Time::UnixNano(CacheModTime);
}

int64_t Object::Size() const {
  // The interface makes this const and passes no context, while a refresh writes the fields; hence
  // the cast and the empty context. Storable does the same.
  const_cast<Object*>(this)->refresh(Context()).Ignore();
  auto lock = Lock();
  return CacheSize;
}

bool Object::Storable() const {
  const_cast<Object*>(this)->refresh(Context()).Ignore();
  auto lock = Lock();
  return CacheStorable;
}

Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  // A file waiting in the temporary area would answer kinds the remote does not keep.
  if (CacheFs && !CacheFs->CacheInfo()->Hashes().Contains(type)) return hash::ErrUnsupported();
  // Must come before the lookup: refreshing empties the table, so hashes from before a stale or
  // notified state are not returned.
  refresh(ctx).Ignore();
  {
    auto lock = Lock();
    if (!CacheHashes) CacheHashes.emplace();
    if (auto it = CacheHashes->find(type); it != CacheHashes->end()) return it->second;
  }
  // Costs nothing when a source is held. It fetches for entries built by path or read from the
  // store, and ensures src below is not null.
  ZX_RETURN_IF_ERROR(refreshFromSource(ctx, false));
  fs::ObjectPtr src = Source();
  // Runs without the lock, since hashing may mean reading the whole file.
  ZX_ASSIGN_OR_RETURN(std::string value, src->Hash(ctx, type));
  {
    auto lock = Lock();
    // The lock was released while hashing, and FromJSON may have cleared the table meanwhile.
    if (!CacheHashes) CacheHashes.emplace();
    (*CacheHashes)[type] = value;
  }
  persist();
  fs::Debugf(*this, "object hash cached: %v", value);
  return value;
}

Error Object::SetModTime(const Context& ctx, Time t) {
  ZX_RETURN_IF_ERROR(refreshFromSource(ctx, false));
  ZX_RETURN_IF_ERROR(Source()->SetModTime(ctx, t));
  {
    auto lock = Lock();
    // Keeps the time that was asked for without reading it back. CacheTs is left alone, so the
    // entry goes stale when it would have anyway.
    CacheModTime = t.UnixNanos();
  }
  persist();
  fs::Debugf(*this, "updated ModTime: %v", t);
  return Error();
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  // Unlike the metadata methods, a failed refresh ends the call here. With no source held, even a
  // warm entry is fetched, because its values may be mere placeholders.
  ZX_RETURN_IF_ERROR(Source() ? refresh(ctx) : refreshFromSource(ctx, true));
  if (!CacheFs) return errors::New("no cache remote");
  // shared_from_this needs an entry owned by a shared_ptr, as the constructor functions return; on
  // any other it throws.
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<io::ReadSeekCloser> handle, CacheFs->NewObjectHandle(ctx, shared_from_this()));
  int64_t size = -1;
  // Ranges counted from the end need the size: the last 30 of 100 bytes start at offset 70.
  // Without a range option it stays -1, for unknown.
  if (std::ranges::any_of(options, [](const auto& o) { return dynamic_cast<const fs::RangeOption*>(o.get()); })) {
    // A range is decoded against the freshest size.
    refresh(Context()).Ignore();
    auto lock = Lock();
    size = CacheSize;
  }
  const fs::OpenRange range = fs::DecodeOpenRange(options, size);
  const int64_t limit = range.limit;
  if (range.ranged) {
    if (auto pos = handle->Seek(range.offset, io::kSeekStart); !pos.ok()) {
      handle->Close().Ignore();  // the handle is ours until it is handed out
      return pos.error();
    }
  }
  // A negative limit means reading to the end. Bytes 10 to 19 become a seek to 10 and a limit of
  // 10.
  if (limit < 0) return fs::ReadCloserPtr(std::move(handle));
  return fs::ReadCloserPtr(readers::NewLimitedReadCloser(std::move(handle), limit));
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) {
  ZX_RETURN_IF_ERROR(refreshFromSource(ctx, false));
  const bool has_temp = CacheFs && CacheFs->TempUploadFs() != nullptr;
  // Uploads are paused before the queue is checked, so none should begin between the check and the
  // change. The pause lasts until the function returns, by whichever path.
  UploadPause pause(has_temp ? CacheFs.get() : nullptr);
  if (has_temp && isTempFile() && tempFileStartedUpload()) {
    return errors::Errorf("%v is currently uploading, can't update", *this);
  }
  fs::Debugf(*this, "updating object contents with size %v", src->Size());
  if (Error err = Source()->Update(ctx, in, src, options)) {
    fs::Errorf(*this, "error updating source: %v", err);
    return err;
  }
  // Dropping the old record takes its chunks along; otherwise reads could mix old chunks with the
  // new content. persist below writes the new record.
  if (auto store = CacheFs ? CacheFs->CacheStore() : nullptr) store->RemoveObject(StorePath()).Ignore();
  if (CacheFs) CacheFs->notifyChangeUpstreamIfNeeded(Remote(), fs::EntryObject);
  const int64_t mod = src->ModTime(ctx).UnixNanos();
  const int64_t size = src->Size();
  {
    auto lock = Lock();
    CacheModTime = mod;
    CacheSize = size;
    CacheHashes.emplace();
    // The values come from src rather than a new fetch, and this stamp makes them count as warm.
    CacheTs = Now();
  }
  persist();
  return Error();
}

Error Object::Remove(const Context& ctx) {
  ZX_RETURN_IF_ERROR(refreshFromSource(ctx, false));
  const bool has_temp = CacheFs && CacheFs->TempUploadFs() != nullptr;
  UploadPause pause(has_temp ? CacheFs.get() : nullptr);
  if (has_temp && isTempFile() && tempFileStartedUpload()) {
    return errors::Errorf("%v is currently uploading, can't delete", *this);
  }
  // On failure the record and the queue entry remain, matching the file that still exists.
  ZX_RETURN_IF_ERROR(Source()->Remove(ctx));
  fs::Debugf(*this, "removing object");
  if (auto store = CacheFs ? CacheFs->CacheStore() : nullptr) {
    store->RemoveObject(StorePath()).Ignore();
    // Without this the queue would still name a file that is gone.
    store->removePendingUpload(StorePath()).Ignore();
    const std::string remote = Remote();
    size_t slash = remote.rfind('/');
    // "d/f" has the parent "d"; a name without a slash has the root, "".
    auto parent = NewDirectory(CacheFs, CleanPath(slash == std::string::npos ? "" : remote.substr(0, slash)));
    // Expiring the parent makes its cached listing, which may still name the file, count as old.
    store->ExpireDir(*parent).Ignore();
    CacheFs->notifyChangeUpstreamIfNeeded(parent->Remote(), fs::EntryDirectory);
  }
  return Error();
}

}  // namespace zorvex::backend::cache

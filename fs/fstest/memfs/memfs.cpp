/*
 * Keeps files and directories in memory and presents them as a remote whose calls can be counted
 * and made to fail. A store maps keys to directories and to lists of nodes; remotes and objects
 * hold shared pointers into it, so remotes on one store see each other's changes at once.
 * Operations that have an Op value first pass through Enter, then lock the store's mutex for the
 * work. That mutex is not recursive, so input is read, sources are asked for their times and
 * callbacks run while it is not held.
 */
#include "fs/fstest/memfs/memfs.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/log.h"

namespace zorvex::memfs {

// ---- The store ----

namespace {

// One stored object. Its fields are guarded by the store's lock.
struct Node {
  // Set in NewNode and left alone after that, which is why List may read it after releasing the
  // lock.
  std::string path;  // the store path as first written
  // The string itself is never modified: new content arrives as a new pointer. A reader opened
  // earlier goes on with the bytes it started on, and copies can share one string.
  std::shared_ptr<const std::string> data;
  Time mod_time;
  std::map<hash::Type, std::string> sums;  // digests computed so far
  uint64_t id = 0;
  // Set when the node leaves the store and not cleared again. Objects may still hold the node and
  // check this to report that it is gone.
  bool removed = false;
};
using NodePtr = std::shared_ptr<Node>;

// An explicit entry per directory lets empty directories exist and keeps a time for each.
struct DirNode {
  std::string path;  // the store path as first written
  Time mod_time;
};

// Changes only the bytes A to Z, so other characters must match exactly. The length stays the
// same, which Rel, ListR and DirMove depend on when they cut a stored path at the length of a
// differently cased prefix.
std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// An empty side adds no slash: "" and "b" give "b", not "/b", so paths at the root stay in the
// form the maps use.
std::string Join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  std::string out(a);
  out += '/';
  out += b;
  return out;
}

// "a/b/c" gives "a/b", and "c" gives "", the root. The result points into the argument and must
// not outlive it.
std::string_view Parent(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
}

std::string_view Leaf(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// "/a/b/" becomes "a/b" and "/" becomes "". Slashes inside the path are left as they are.
std::string TrimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// Refuses "", "/a", "a/" and "a//b". Without this check Abs would trim the outer slashes, and the
// object's remote name would differ from the path it is stored under.
bool ValidObjectName(std::string_view remote) {
  if (remote.empty() || remote.front() == '/' || remote.back() == '/') return false;
  return remote.find("//") == std::string_view::npos;
}

// Whether key lies under (or is) the directory key dir.
bool Under(std::string_view key, std::string_view dir) {
  // The empty key is the root and holds every key. For other directories the slash is required:
  // "a/b" is under "a", but "ab" and "a" itself are not, so callers that want the directory too
  // compare for equality as well.
  if (dir.empty()) return true;
  return key.size() > dir.size() && key.starts_with(dir) && key[dir.size()] == '/';
}

}  // namespace

// The shared state behind one or more remotes. Lookups use the key, which is lower-cased in a
// case-insensitive store, while the stored path keeps the case it was first written with. The
// methods do not lock mu themselves; the caller holds it over the whole sequence of checks and
// changes, so others never see a half-done operation.
class Store {
 public:
  explicit Store(bool case_insensitive) : ci_(case_insensitive) {}

  bool case_insensitive() const { return ci_; }
  std::string Key(std::string_view path) const { return ci_ ? AsciiLower(path) : std::string(path); }

  // All below run under mu.
  bool DirExists(const std::string& key) const { return key.empty() || dirs.contains(key); }
  // Gives null both for an unknown key and for an empty list, so a non-null result has at least
  // one node and front() is valid. The pointer is good only while the lock is held and the entry
  // stays in the map.
  const std::vector<NodePtr>* FilesAt(const std::string& key) const {
    auto it = files.find(key);
    return it == files.end() || it->second.empty() ? nullptr : &it->second;
  }
  bool HasChildren(const std::string& key) const {
    // The trailing slash keeps "ab" from counting as a child of "a". For the root the prefix is
    // empty, so any entry counts.
    const std::string prefix = key.empty() ? "" : key + "/";
    // Keys are sorted, so the first one not below the prefix settles whether any directory starts
    // with it.
    auto d = dirs.lower_bound(prefix);
    if (d != dirs.end() && d->first.starts_with(prefix)) return true;
    for (auto f = files.lower_bound(prefix); f != files.end() && f->first.starts_with(prefix); ++f) {
      if (!f->second.empty()) return true;
    }
    return false;
  }
  // Makes path and every parent as directories.
  Error MakeDirs(std::string_view path) {
    if (path.empty()) return Error();
    // Parents come first: "a/b/c" makes "a", then "a/b", then "a/b/c". The recursion ends at the
    // empty path, and an object anywhere on the way stops it with an error.
    ZX_RETURN_IF_ERROR(MakeDirs(Parent(path)));
    const std::string key = Key(path);
    if (FilesAt(key) != nullptr) return errors::Errorf("memfs: %q is an object, not a directory", path);
    // An existing directory keeps its time and its spelling, and making it again succeeds.
    if (!dirs.contains(key)) dirs.emplace(key, DirNode{std::string(path), Time::Now()});
    return Error();
  }
  // Takes node out of the listing of its path and marks it removed.
  void Unlink(const NodePtr& node) {
    auto it = files.find(Key(node->path));
    if (it != files.end()) {
      // Removes this very node, not all of its name, so duplicates stay. The key goes with its
      // last node, which frees the name for a directory.
      std::erase(it->second, node);
      if (it->second.empty()) files.erase(it);
    }
    node->removed = true;
  }
  NodePtr NewNode(std::string path, std::shared_ptr<const std::string> data, Time mod_time) {
    auto node = std::make_shared<Node>();
    node->path = std::move(path);
    node->data = std::move(data);
    node->mod_time = mod_time;
    // Ids start at 1 and are not reused within a store. The counter is a plain integer, so this
    // too needs the lock.
    node->id = next_id_++;
    return node;
  }
  // Stores data at path: replaces the first object of that name unless append is set, in which
  // case another object of the same name is added. Makes the parents.
  Result<NodePtr> Put(const std::string& path, std::shared_ptr<const std::string> data, Time mod_time,
                        bool append) {
    const std::string key = Key(path);
    // A key is either a directory or a list of objects, never both; MakeDirs makes the opposite
    // check.
    if (DirExists(key)) return errors::Errorf("memfs: %q is a directory", path);
    ZX_RETURN_IF_ERROR(MakeDirs(Parent(path)));
    // This adds an empty list for a new name, so it comes after the steps that can fail and is
    // filled right below.
    std::vector<NodePtr>& nodes = files[key];
    if (!append && !nodes.empty()) {
      // Replaced in place, so every object of this name sees the new content.
      NodePtr& node = nodes.front();
      node->data = std::move(data);
      node->mod_time = mod_time;
      // The digests belong to the old content. The node's id and path stay: in a case-insensitive
      // store, writing "A.txt" over "a.txt" keeps the name "a.txt".
      node->sums.clear();
      return node;
    }
    nodes.push_back(NewNode(path, std::move(data), mod_time));
    return nodes.back();
  }

  std::mutex mu;
  std::map<std::string, DirNode> dirs;               // key → directory (the root is implicit)
  std::map<std::string, std::vector<NodePtr>> files;  // key → objects of that name

 private:
  const bool ci_;
  uint64_t next_id_ = 1;
};

std::shared_ptr<Store> NewStore(bool case_insensitive) { return std::make_shared<Store>(case_insensitive); }

// ---- Objects ----

namespace {

// Reads a stretch of shared, immutable content, optionally failing after a number of bytes.
class BlobReader final : public io::ReadCloser {
 public:
  // The range from start to end must lie within data, since Read copies without checking it again.
  // Sharing ownership of data keeps the bytes alive after the object is updated or removed.
  BlobReader(std::shared_ptr<const std::string> data, size_t start, size_t end,
             std::optional<std::pair<int64_t, Error>> fault)
      : data_(std::move(data)), pos_(start), end_(end), fault_(std::move(fault)) {}

  io::IoResult Read(std::span<std::byte> p) override {
    size_t n = std::min(p.size(), end_ - pos_);
    // The fault is tested before the end of the content. With a fault after 5 bytes and a 3-byte
    // buffer, reads give 3 bytes, then 2, then the error on each further read. If the range ends
    // before the fault's position, the reader reaches EOF and the error never shows.
    if (fault_) {
      const int64_t left = std::max<int64_t>(fault_->first - given_, 0);
      if (left == 0) return {0, fault_->second};
      n = std::min<size_t>(n, static_cast<size_t>(left));
    }
    // An empty buffer with bytes still to come is no error; reporting EOF there would end the
    // stream too early.
    if (n == 0) return {0, p.empty() && pos_ < end_ ? Error() : io::ErrEOF()};
    std::memcpy(p.data(), data_->data() + pos_, n);
    pos_ += n;
    given_ += static_cast<int64_t>(n);
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::shared_ptr<const std::string> data_;
  size_t pos_;
  size_t end_;
  // Counts the bytes this reader has handed out, so a fault's position is relative to the opened
  // range, not to the whole content.
  int64_t given_ = 0;
  std::optional<std::pair<int64_t, Error>> fault_;
};

}  // namespace

// A handle of a remote name and a node. Several handles may share one node and then see each
// other's changes. Since Update can replace node_ itself, the pointer is read under the store's
// lock as well as the fields behind it.
class MemObject final : public fs::Object, public fs::IDer {
 public:
  MemObject(MemFsPtr f, std::string remote, NodePtr node)
      : fs_(std::move(f)), remote_(std::move(remote)), node_(std::move(node)) {}

  fs::InfoPtr Fs() const override { return fs_; }
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  bool Storable() const override { return true; }

  int64_t Size() const override {
    std::lock_guard<std::mutex> l(fs_->store_->mu);
    return static_cast<int64_t>(node_->data->size());
  }

  Time ModTime(const Context&) override {
    std::lock_guard<std::mutex> l(fs_->store_->mu);
    return node_->mod_time;
  }

  std::string ID() override {
    std::lock_guard<std::mutex> l(fs_->store_->mu);
    return std::to_string(node_->id);
  }

  Result<std::string> Hash(const Context& ctx, hash::Type type) override {
    ZX_RETURN_IF_ERROR(fs_->Enter(ctx, Op::kHash, remote_));
    if (!fs_->opts_.hashes.Contains(type)) return hash::ErrUnsupported();
    std::shared_ptr<const std::string> data;
    {
      std::lock_guard<std::mutex> l(fs_->store_->mu);
      // A digest computed or copied earlier is returned without reading the content again.
      if (auto it = node_->sums.find(type); it != node_->sums.end()) return it->second;
      data = node_->data;
    }
    // Hash outside the lock; store the digest only if the content did not change meanwhile.
    ZX_ASSIGN_OR_RETURN(auto hasher, hash::NewMultiHasherTypes(hash::Set(type)));
    ZX_RETURN_IF_ERROR(hasher->Write(io::AsBytes(*data)).err);
    std::string sum = hasher->Sums()[type];
    std::lock_guard<std::mutex> l(fs_->store_->mu);
    // Comparing pointers is enough, because new content always comes in a new string, and the
    // local data pointer keeps the old address from being reused. The digest returned is right for
    // the content that was read even if it is not kept.
    if (node_->data == data) node_->sums[type] = sum;
    return sum;
  }

  Error SetModTime(const Context& ctx, Time t) override {
    ZX_RETURN_IF_ERROR(fs_->Enter(ctx, Op::kSetModTime, remote_));
    // With times switched off the call is refused before the node is looked at, so this error also
    // comes for a removed object.
    if (fs_->opts_.precision >= fs::ModTimeNotSupported) return fs::ErrorCantSetModTime();
    std::lock_guard<std::mutex> l(fs_->store_->mu);
    if (node_->removed) return fs::ErrorObjectNotFound();
    node_->mod_time = fs_->Kept(t);
    return Error();
  }

  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override {
    ZX_RETURN_IF_ERROR(fs_->Enter(ctx, Op::kOpen, remote_));
    std::shared_ptr<const std::string> data;
    {
      std::lock_guard<std::mutex> l(fs_->store_->mu);
      if (node_->removed) return fs::ErrorObjectNotFound();
      data = node_->data;
    }
    const int64_t size = static_cast<int64_t>(data->size());
    int64_t start = 0;
    int64_t end = size;
    // Turns offset and limit into a range within the content; a negative limit means up to the
    // end. For size 10 and offset 4, limit 3 gives 4 to 7 and limit 20 gives 4 to 10. Comparing
    // with size - start avoids the overflow that start + limit could have.
    auto select = [&](int64_t offset, int64_t limit) {
      start = std::clamp<int64_t>(offset, 0, size);
      end = (limit < 0 || limit > size - start) ? size : start + limit;
    };
    const fs::OpenRange range = fs::DecodeOpenOptions(options, size, this);
    select(range.offset, range.limit);
    return fs::ReadCloserPtr(std::make_unique<BlobReader>(std::move(data), static_cast<size_t>(start),
                                                          static_cast<size_t>(end), fs_->TakeReadFault()));
  }

  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) override {
    ZX_RETURN_IF_ERROR(fs_->Enter(ctx, Op::kUpdate, remote_));
    // The input is read in full before locking: it may come from this same store, and a failed
    // read leaves the old content in place.
    ZX_ASSIGN_OR_RETURN(std::string content, io::ReadAll(in));
    const Time mod_time = fs_->Kept(src->ModTime(ctx));
    auto data = std::make_shared<const std::string>(std::move(content));
    Store& store = *fs_->store_;
    std::lock_guard<std::mutex> l(store.mu);
    if (node_->removed) {
      // Stored again under its name, as a new upload would be.
      ZX_ASSIGN_OR_RETURN(node_, store.Put(node_->path, std::move(data), mod_time, false));
      return Error();
    }
    node_->data = std::move(data);
    node_->mod_time = mod_time;
    node_->sums.clear();
    return Error();
  }

  Error Remove(const Context& ctx) override {
    ZX_RETURN_IF_ERROR(fs_->Enter(ctx, Op::kRemove, remote_));
    std::lock_guard<std::mutex> l(fs_->store_->mu);
    if (node_->removed) return fs::ErrorObjectNotFound();
    fs_->store_->Unlink(node_);
    return Error();
  }

  const MemFsPtr& owner() const { return fs_; }
  const NodePtr& node() const { return node_; }

 private:
  MemFsPtr fs_;
  std::string remote_;
  NodePtr node_;
};

// ---- The remote ----

std::string_view OpName(Op op) {
  // Indexed by the value of Op, so the names must stand in the order of the enum. The assertion
  // below catches a differing count but not a swapped order.
  static constexpr std::string_view kNames[] = {
      "List",   "NewObject", "Put",  "Mkdir",   "Rmdir", "Open",      "Update",       "Remove", "SetModTime",
      "Hash",   "Copy",      "Move", "DirMove", "Purge", "ListR",     "PutStream",    "PutUnchecked",
      "About",
  };
  static_assert(std::size(kNames) == static_cast<size_t>(Op::kCount_));
  const auto i = static_cast<size_t>(op);
  return i < std::size(kNames) ? kNames[i] : "unknown";
}

MemFs::MemFs(Tag, Options opts, std::shared_ptr<memfs::Store> store)
    : opts_(std::move(opts)), store_(std::move(store)) {
  opts_.root = TrimSlashes(opts_.root);
  opts_.store = nullptr;  // held in store_; the copy in the options would only duplicate it
  if (opts_.list_r_batch < 1) opts_.list_r_batch = 1;
  features_.CaseInsensitive = store_->case_insensitive();
  features_.DuplicateFiles = opts_.duplicate_files;
  features_.CanHaveEmptyDirectories = true;
  features_.HashReadsContent = opts_.hash_reads_content;
  features_.Fill(this);
  // The switches are applied after Fill, so that an optional feature it has set from the methods
  // is taken away again.
  if (!opts_.copy) features_.Copy = nullptr;
  if (!opts_.move) features_.Move = nullptr;
  if (!opts_.dir_move) features_.DirMove = nullptr;
  if (!opts_.purge) features_.Purge = nullptr;
  if (!opts_.list_r) features_.ListR = nullptr;
  if (!opts_.put_stream) features_.PutStream = nullptr;
  if (!opts_.about) features_.About = nullptr;
  if (!opts_.duplicate_files) features_.PutUnchecked = nullptr;
}

MemFsPtr New(Options opts) {
  // A store passed in keeps its own case rule; the option counts only when a new store is made.
  std::shared_ptr<Store> store = opts.store ? opts.store : NewStore(opts.case_insensitive);
  return std::make_shared<MemFs>(MemFs::Tag{}, std::move(opts), std::move(store));
}

fs::NewFsResult NewFs(Options opts) {
  std::shared_ptr<Store> store = opts.store ? opts.store : NewStore(opts.case_insensitive);
  opts.root = TrimSlashes(opts.root);
  Error err;
  // With an object at "a/b.txt", that root becomes "a" and the result carries ErrorIsFile along
  // with a usable remote. An object at the top level gives the empty root.
  if (!opts.root.empty()) {
    std::lock_guard<std::mutex> l(store->mu);
    if (store->FilesAt(store->Key(opts.root)) != nullptr) {
      opts.root = std::string(Parent(opts.root));
      err = fs::ErrorIsFile();
    }
  }
  // Hands on the store that was just checked; otherwise New would make a separate, empty one when
  // the caller gave none.
  opts.store = store;
  return {New(std::move(opts)), err};
}

std::string MemFs::String() const { return opts_.name + ":" + opts_.root; }

std::string MemFs::Abs(std::string_view rel) const { return Join(opts_.root, TrimSlashes(rel)); }

std::string MemFs::Rel(std::string_view abs) const {
  // Expects a path at or under the root: with root "a", "a/b/c" gives "b/c" and "a" gives "". The
  // extra 1 skips the slash, which an empty root does not have.
  if (opts_.root.empty()) return std::string(abs);
  if (abs.size() <= opts_.root.size()) return "";
  return std::string(abs.substr(opts_.root.size() + 1));
}

Time MemFs::Kept(Time t) const {
  // Without time support the given time is dropped and the moment of the write is kept instead. A
  // precision of 1ns or less leaves the time as it is.
  if (opts_.precision >= fs::ModTimeNotSupported) return Time::Now();
  if (opts_.precision > std::chrono::nanoseconds(1)) return t.Truncate(opts_.precision);
  return t;
}

Error MemFs::Enter(const Context& ctx, Op op, const std::string& path) {
  const auto i = static_cast<size_t>(op);
  // Counted first, so calls that fail through the context, a fault or the hook show up in Calls
  // too.
  calls_[i].fetch_add(1, std::memory_order_relaxed);
  if (Error err = ctx.Err()) return err;
  std::shared_ptr<const Hook> hook;
  {
    std::lock_guard<std::mutex> l(fault_mu_);
    Fault& f = faults_[i];
    // A positive count is used up by one per failing call, a negative one lasts until it is
    // replaced or cleared, and zero injects nothing. With a count of 2, two calls fail and the
    // third goes on to the hook.
    if (f.err && f.remaining != 0) {
      Error err = f.err;
      if (f.remaining > 0 && --f.remaining == 0) f.err = Error();
      return err;
    }
    hook = hook_;
  }
  // Runs without fault_mu_, so a hook may inject faults or replace itself; the shared pointer
  // copied above keeps it alive meanwhile.
  if (hook != nullptr && *hook) return (*hook)(op, path);
  return Error();
}

// Open takes the fault when it makes a reader, so the count goes down per opened reader, even one
// that never reads as far as the fault. Readers already open are not affected by later changes.
std::optional<std::pair<int64_t, Error>> MemFs::TakeReadFault() {
  std::lock_guard<std::mutex> l(fault_mu_);
  ReadFault& f = read_fault_;
  if (!f.err || f.remaining == 0) return std::nullopt;
  std::pair<int64_t, Error> out{f.after, f.err};
  if (f.remaining > 0 && --f.remaining == 0) f.err = Error();
  return out;
}

void MemFs::InjectError(Op op, Error err, int count) {
  std::lock_guard<std::mutex> l(fault_mu_);
  // Replaces an earlier fault of the same operation, including what was left of its count.
  faults_[static_cast<size_t>(op)] = Fault{std::move(err), count};
}

void MemFs::InjectReadError(int64_t after_bytes, Error err, int count) {
  std::lock_guard<std::mutex> l(fault_mu_);
  read_fault_ = ReadFault{after_bytes, std::move(err), count};
}

void MemFs::SetHook(Hook hook) {
  std::lock_guard<std::mutex> l(fault_mu_);
  hook_ = hook ? std::make_shared<const Hook>(std::move(hook)) : nullptr;
}

// Leaves the call counters alone; ResetCalls clears those.
void MemFs::ClearFaults() {
  std::lock_guard<std::mutex> l(fault_mu_);
  faults_ = {};
  read_fault_ = {};
  hook_ = nullptr;
}

// Relaxed order is enough for plain counting; the value orders no other memory access between
// threads.
int64_t MemFs::Calls(Op op) const { return calls_[static_cast<size_t>(op)].load(std::memory_order_relaxed); }

void MemFs::ResetCalls() {
  for (auto& c : calls_) c.store(0, std::memory_order_relaxed);
}

Result<fs::DirEntries> MemFs::List(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kList, dir));
  std::vector<std::pair<std::string, Time>> dirs;
  std::vector<NodePtr> nodes;
  {
    std::lock_guard<std::mutex> l(store_->mu);
    const std::string key = store_->Key(Abs(dir));
    if (!store_->DirExists(key)) return fs::ErrorDirNotFound();
    const std::string prefix = key.empty() ? "" : key + "/";
    // Keeps direct children only: under the prefix "a/", "a/b" passes and "a/b/c" does not, as it
    // has a slash after the prefix.
    auto direct = [&](const std::string& k) { return k.find('/', prefix.size()) == std::string::npos; };
    for (auto it = store_->dirs.lower_bound(prefix); it != store_->dirs.end() && it->first.starts_with(prefix); ++it) {
      if (direct(it->first)) dirs.emplace_back(std::string(Leaf(it->second.path)), it->second.mod_time);
    }
    for (auto it = store_->files.lower_bound(prefix); it != store_->files.end() && it->first.starts_with(prefix);
         ++it) {
      if (direct(it->first)) nodes.insert(nodes.end(), it->second.begin(), it->second.end());
    }
  }
  fs::DirEntries entries;
  entries.reserve(dirs.size() + nodes.size());
  // Names are built from the caller's dir plus the stored leaf, so in a case-insensitive store the
  // directory part keeps the caller's spelling.
  const std::string base = TrimSlashes(dir);
  for (auto& [leaf, mod_time] : dirs) entries.push_back(fs::NewDir(Join(base, leaf), mod_time));
  for (const NodePtr& node : nodes) {
    entries.push_back(std::make_shared<MemObject>(shared_from_this(), Join(base, Leaf(node->path)), node));
  }
  return entries;
}

Error MemFs::Mkdir(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kMkdir, dir));
  std::lock_guard<std::mutex> l(store_->mu);
  return store_->MakeDirs(Abs(dir));
}

Error MemFs::Rmdir(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kRmdir, dir));
  std::lock_guard<std::mutex> l(store_->mu);
  const std::string key = store_->Key(Abs(dir));
  if (!store_->DirExists(key)) return fs::ErrorDirNotFound();
  if (store_->HasChildren(key)) return fs::ErrorDirectoryNotEmpty();
  // Erasing the root's empty key does nothing, so removing an empty root succeeds and the root
  // still exists.
  store_->dirs.erase(key);
  return Error();
}

Result<fs::ObjectPtr> MemFs::NewObject(const Context& ctx, const std::string& remote) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kNewObject, remote));
  std::lock_guard<std::mutex> l(store_->mu);
  const std::string key = store_->Key(Abs(remote));
  if (const auto* nodes = store_->FilesAt(key)) {
    // Of several objects with one name the first is given, the same one that Put replaces.
    return fs::ObjectPtr(std::make_shared<MemObject>(shared_from_this(), TrimSlashes(remote), nodes->front()));
  }
  if (store_->DirExists(key)) return fs::ErrorNotAFile();
  return fs::ErrorObjectNotFound();
}

Result<fs::ObjectPtr> MemFs::PutCommon(const Context& ctx, Op op, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       bool unchecked) {
  // src is asked before the store is locked: it may be an object of this very store.
  const std::string remote = src->Remote();
  ZX_RETURN_IF_ERROR(Enter(ctx, op, remote));
  if (!ValidObjectName(remote)) return errors::Errorf("memfs: invalid object name %q", remote);
  const Time mod_time = Kept(src->ModTime(ctx));
  ZX_ASSIGN_OR_RETURN(std::string content, io::ReadAll(in));
  // Reading may have taken long, so a context cancelled meanwhile is noticed before anything is
  // stored.
  if (Error err = ctx.Err()) return err;
  auto data = std::make_shared<const std::string>(std::move(content));
  std::lock_guard<std::mutex> l(store_->mu);
  ZX_ASSIGN_OR_RETURN(NodePtr node, store_->Put(Abs(remote), std::move(data), mod_time, unchecked));
  return fs::ObjectPtr(std::make_shared<MemObject>(shared_from_this(), remote, std::move(node)));
}

Result<fs::ObjectPtr> MemFs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                 const fs::OpenOptions&) {
  return PutCommon(ctx, Op::kPut, in, src, false);
}

Result<fs::ObjectPtr> MemFs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions&) {
  return PutCommon(ctx, Op::kPutStream, in, src, false);
}

Result<fs::ObjectPtr> MemFs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                          const fs::OpenOptions&) {
  return PutCommon(ctx, Op::kPutUnchecked, in, src, true);
}

namespace {

// A source description for WriteObject.
class Source final : public fs::ObjectInfo {
 public:
  Source(std::string remote, Time mod_time, int64_t size)
      : remote_(std::move(remote)), mod_time_(mod_time), size_(size) {}
  fs::InfoPtr Fs() const override { return nullptr; }
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  Time ModTime(const Context&) override { return mod_time_; }
  int64_t Size() const override { return size_; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type) override { return hash::ErrUnsupported(); }

 private:
  std::string remote_;
  Time mod_time_;
  int64_t size_;
};

}  // namespace

Result<fs::ObjectPtr> MemFs::WriteObject(const Context& ctx, const std::string& remote, std::string_view content,
                                         Time mod_time) {
  io::StringReader in{std::string(content)};
  auto src = std::make_shared<Source>(remote, mod_time, static_cast<int64_t>(content.size()));
  // Going through Put means the write is counted as Put and meets its faults and hook.
  return Put(ctx, in, src, {});
}

Result<fs::ObjectPtr> MemFs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kCopy, remote));
  auto* so = dynamic_cast<MemObject*>(src.get());
  // Only the store has to be the same; the two remotes may have different roots. Objects of
  // another backend or store are refused with ErrorCantCopy.
  if (so == nullptr || so->owner()->store_ != store_) return fs::ErrorCantCopy();
  if (!ValidObjectName(remote)) return errors::Errorf("memfs: invalid object name %q", remote);
  std::lock_guard<std::mutex> l(store_->mu);
  const NodePtr& from = so->node();
  if (from->removed) return fs::ErrorObjectNotFound();
  const std::string abs = Abs(remote);
  // The object is already at the target, so the same node is returned under the requested name.
  if (store_->Key(abs) == store_->Key(from->path)) {
    return fs::ObjectPtr(std::make_shared<MemObject>(shared_from_this(), remote, from));
  }
  auto sums = from->sums;
  // Shares the content pointer, so no bytes are copied, and the digests that go with it stay
  // valid. An existing target is overwritten in place and keeps its id.
  ZX_ASSIGN_OR_RETURN(NodePtr node, store_->Put(abs, from->data, from->mod_time, false));
  node->sums = std::move(sums);
  return fs::ObjectPtr(std::make_shared<MemObject>(shared_from_this(), remote, std::move(node)));
}

Result<fs::ObjectPtr> MemFs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kMove, remote));
  auto* so = dynamic_cast<MemObject*>(src.get());
  if (so == nullptr || so->owner()->store_ != store_) return fs::ErrorCantMove();
  if (!ValidObjectName(remote)) return errors::Errorf("memfs: invalid object name %q", remote);
  std::lock_guard<std::mutex> l(store_->mu);
  // Holds its own reference, so the node outlives its removal from the store below.
  const NodePtr from = so->node();
  if (from->removed) return fs::ErrorObjectNotFound();
  const std::string abs = Abs(remote);
  if (store_->Key(abs) == store_->Key(from->path)) {
    return fs::ObjectPtr(std::make_shared<MemObject>(shared_from_this(), remote, from));
  }
  auto sums = from->sums;
  ZX_ASSIGN_OR_RETURN(NodePtr node, store_->Put(abs, from->data, from->mod_time, false));
  node->sums = std::move(sums);
  // Only after Put has succeeded, so a failed move leaves the source where it was. The handle
  // passed in as src now refers to a removed node.
  store_->Unlink(from);
  return fs::ObjectPtr(std::make_shared<MemObject>(shared_from_this(), remote, std::move(node)));
}

Error MemFs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                     const std::string& dst_remote) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kDirMove, dst_remote));
  auto* sf = dynamic_cast<MemFs*>(src.get());
  if (sf == nullptr || sf->store_ != store_) return fs::ErrorCantDirMove();
  std::lock_guard<std::mutex> l(store_->mu);
  const std::string from = sf->Abs(src_remote);
  const std::string to = Abs(dst_remote);
  const std::string from_key = store_->Key(from);
  const std::string to_key = store_->Key(to);
  if (!store_->DirExists(from_key)) return fs::ErrorDirNotFound();
  // The target must be free; directories are not merged. This also catches a move onto itself.
  if (store_->DirExists(to_key) || store_->FilesAt(to_key) != nullptr) return fs::ErrorDirExists();
  // Neither the store's root nor a directory into itself can move.
  if (from_key.empty() || Under(to_key, from_key)) return fs::ErrorCantDirMove();
  // Done before anything is taken out, so an object in the way of the target's parents fails the
  // move with the source intact.
  ZX_RETURN_IF_ERROR(store_->MakeDirs(Parent(to)));

  // Swaps the leading part: moving "a/b" to "x" turns "a/b/c" into "x/c" and "a/b" into "x".
  auto moved = [&](const std::string& path) { return to + path.substr(from.size()); };
  std::vector<DirNode> dirs;
  // Goes through all directories because a directory and its children need not be neighbours in
  // the map: "a-b" sorts between "a" and "a/b".
  for (auto it = store_->dirs.begin(); it != store_->dirs.end();) {
    if (it->first == from_key || Under(it->first, from_key)) {
      dirs.push_back(DirNode{moved(it->second.path), it->second.mod_time});
      it = store_->dirs.erase(it);
    } else {
      ++it;
    }
  }
  // Gathered first, because Unlink erases map entries and would break an iteration still under
  // way.
  std::vector<NodePtr> nodes;
  for (auto it = store_->files.lower_bound(from_key + "/");
       it != store_->files.end() && Under(it->first, from_key); ++it) {
    nodes.insert(nodes.end(), it->second.begin(), it->second.end());
  }
  for (DirNode& d : dirs) store_->dirs.emplace(store_->Key(d.path), std::move(d));
  for (const NodePtr& node : nodes) {
    // Moved files get new nodes with new ids, sharing content and digests. Objects obtained before
    // the move hold the old nodes and report not found.
    NodePtr copy = store_->NewNode(moved(node->path), node->data, node->mod_time);
    copy->sums = node->sums;
    store_->Unlink(node);
    store_->files[store_->Key(copy->path)].push_back(std::move(copy));
  }
  return Error();
}

Error MemFs::Purge(const Context& ctx) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kPurge, ""));
  std::lock_guard<std::mutex> l(store_->mu);
  const std::string key = store_->Key(opts_.root);
  if (!store_->DirExists(key)) return fs::ErrorDirNotFound();
  for (auto it = store_->dirs.begin(); it != store_->dirs.end();) {
    // The root directory of the remote goes too, unless it is the store's root, which has no
    // entry. Everything outside the root stays.
    it = (it->first == key || Under(it->first, key)) ? store_->dirs.erase(it) : std::next(it);
  }
  for (auto it = store_->files.begin(); it != store_->files.end();) {
    if (Under(it->first, key)) {
      // The whole list is erased without Unlink, so the nodes are marked here for the objects that
      // still hold them.
      for (const NodePtr& node : it->second) node->removed = true;
      it = store_->files.erase(it);
    } else {
      ++it;
    }
  }
  return Error();
}

Error MemFs::ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kListR, dir));
  std::vector<std::pair<std::string, Time>> dirs;
  std::vector<std::pair<std::string, NodePtr>> nodes;
  const std::string base = TrimSlashes(dir);
  {
    std::lock_guard<std::mutex> l(store_->mu);
    const std::string abs = Abs(dir);
    const std::string key = store_->Key(abs);
    if (!store_->DirExists(key)) return fs::ErrorDirNotFound();
    // Cuts the listed directory and its slash off each stored path. With abs "r/a", cut is 4, so
    // "r/a/b/c" leaves "b/c", and base "a" makes it "a/b/c".
    const size_t cut = abs.empty() ? 0 : abs.size() + 1;
    for (const auto& [k, d] : store_->dirs) {
      if (Under(k, key)) dirs.emplace_back(Join(base, d.path.substr(cut)), d.mod_time);
    }
    for (const auto& [k, list] : store_->files) {
      if (!Under(k, key)) continue;
      for (const NodePtr& node : list) nodes.emplace_back(Join(base, node->path.substr(cut)), node);
    }
  }
  // The callback runs without the lock: it may call back into this remote.
  fs::DirEntries batch;
  // Passes on what has gathered; with a batch size of 2, five entries arrive as 2, 2 and 1. An
  // empty listing makes no callback, and an error from the callback or the context ends the
  // listing. The swap leaves batch empty for the next round.
  auto flush = [&]() -> Error {
    if (batch.empty()) return Error();
    ZX_RETURN_IF_ERROR(ctx.Err());
    fs::DirEntries out;
    out.swap(batch);
    return callback(std::move(out));
  };
  const auto limit = static_cast<size_t>(opts_.list_r_batch);
  for (auto& [remote, mod_time] : dirs) {
    batch.push_back(fs::NewDir(std::move(remote), mod_time));
    if (batch.size() >= limit) ZX_RETURN_IF_ERROR(flush());
  }
  for (auto& [remote, node] : nodes) {
    batch.push_back(std::make_shared<MemObject>(shared_from_this(), std::move(remote), std::move(node)));
    if (batch.size() >= limit) ZX_RETURN_IF_ERROR(flush());
  }
  return flush();
}

Result<fs::Usage> MemFs::About(const Context& ctx) {
  ZX_RETURN_IF_ERROR(Enter(ctx, Op::kAbout, ""));
  int64_t used = 0;
  int64_t objects = 0;
  {
    std::lock_guard<std::mutex> l(store_->mu);
    // Covers the whole store, not just this remote's root. Duplicates count one by one, and copies
    // sharing a string each count in full.
    for (const auto& [key, list] : store_->files) {
      for (const NodePtr& node : list) {
        used += static_cast<int64_t>(node->data->size());
        ++objects;
      }
    }
  }
  fs::Usage u;
  u.Used = used;
  u.Objects = objects;
  if (opts_.quota) {
    u.Total = *opts_.quota;
    // Kept from going negative, as the quota is only reported and Put does not enforce it: quota
    // 1024 with 1500 bytes used gives 0 free.
    u.Free = std::max<int64_t>(*opts_.quota - used, 0);
  }
  return u;
}

// Does not pass through Enter, so looking at the contents changes no counters and uses up no
// faults.
std::vector<FileEntry> MemFs::Files() const {
  std::vector<FileEntry> out;
  std::lock_guard<std::mutex> l(store_->mu);
  const std::string key = store_->Key(opts_.root);
  for (const auto& [k, list] : store_->files) {
    if (!Under(k, key)) continue;
    for (const NodePtr& node : list) out.push_back(FileEntry{Rel(node->path), *node->data, node->mod_time});
  }
  // The map is ordered by key, which in a case-insensitive store differs from the order of the
  // paths. The stable sort keeps duplicates in the order they were added.
  std::stable_sort(out.begin(), out.end(), [](const FileEntry& a, const FileEntry& b) { return a.path < b.path; });
  return out;
}

std::vector<std::string> MemFs::Dirs() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> l(store_->mu);
  const std::string key = store_->Key(opts_.root);
  for (const auto& [k, d] : store_->dirs) {
    // The remote's own root directory is left out, since a key is not under itself.
    if (Under(k, key)) out.push_back(Rel(d.path));
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace zorvex::memfs

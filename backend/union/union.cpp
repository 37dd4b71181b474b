#include "backend/union/union.h"

#include <algorithm>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "backend/union/union_internal.h"
#include "fs/cache/cache.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/resolve.h"
#include "lib/concurrency/taskgroup.h"

namespace zorvex::backend::union_ {

// ---- Helpers ----

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return fspath::Clean(b);
  if (b.empty()) return fspath::Clean(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return fspath::Clean(joined);
}

std::string MemberRemote(std::string_view upstream, std::string_view config_name, std::string_view path,
                         std::string_view root) {
  // Decided on the text itself rather than on the name "local": a configured remote may well be
  // called "local", and dropping its name would turn it into a directory of this machine.
  if (fspath::Parse(upstream).name.empty()) return JoinPath(path, root);
  std::string out(config_name);
  out += ':';
  out += JoinPath(path, root);
  return out;
}

std::string ParentRoot(std::string_view root) {
  while (root.size() > 1 && root.back() == '/') root.remove_suffix(1);
  const size_t slash = root.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(root.substr(0, slash));
}

namespace {

// The names of the unions being made on the way to the current call, carried in the context so
// that a member which leads back to one of them is refused instead of recursing without end.
const std::string kOpeningKey = "zorvex.backend.union.opening";
using Opening = std::vector<std::string>;

// Runs fn(i, ctx) for every member index at once (the last on the calling thread) and returns when
// all are done. fn records its own results; it must not fail the group.
void ForEachMember(const Context& ctx, size_t n, const std::function<void(size_t, const Context&)>& fn) {
  if (n == 0) return;
  TaskGroup group(ctx);
  for (size_t i = 0; i + 1 < n; ++i) {
    group.Go([i, &fn](const Context& c) {
      fn(i, c);
      return Error();
    });
  }
  fn(n - 1, group.ctx());
  group.Wait().Ignore();
}

// The member object a union object stands for, or src itself.
fs::ObjectPtr MemberObject(const fs::ObjectPtr& src) {
  if (auto u = std::dynamic_pointer_cast<Object>(src)) return u->UnWrap();
  return src;
}

// Opens the members of opt at root, from the last to the first. is_file tells whether one of them
// reported that root names a file (then the members opened so far are returned as they are and
// file_member is the member that said so).
struct Opened {
  std::vector<fs::FsPtr> remotes;
  bool is_file = false;
  fs::FsPtr file_member;
};

Result<Opened> OpenMembers(const Context& ctx, const std::vector<std::string>& upstreams, const std::string& root) {
  Opened out;
  out.remotes.resize(upstreams.size());
  for (size_t i = upstreams.size(); i-- > 0;) {
    ZX_ASSIGN_OR_RETURN(fs::ParsedRemote parsed, fs::ParseRemote(upstreams[i]));
    const std::string member = MemberRemote(upstreams[i], parsed.name, parsed.path, root);
    fs::NewFsResult made = cache::Get(ctx, member);
    if (made.err == fs::ErrorIsFile()) {
      out.is_file = true;
      out.file_member = std::move(made.fs);
      return out;
    }
    if (made.err) return made.err;
    out.remotes[i] = std::move(made.fs);
  }
  return out;
}

}  // namespace

// ---- Construction ----

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  return NewFsFromOptions(ctx, name, root, opt);
}

fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt) {
  std::vector<std::string> upstreams;
  for (const std::string& r : opt.Remotes.items) {
    if (!r.empty()) upstreams.push_back(r);
  }
  if (upstreams.empty()) {
    return {nullptr, errors::New("union can't point to an empty remote - check the value of the remotes setting")};
  }
  if (upstreams.size() == 1) {
    return {nullptr, errors::New("union can't point to a single remote - check the value of the remotes setting")};
  }
  const std::string self = name + ":";
  for (const std::string& r : upstreams) {
    if (r.starts_with(self)) {
      return {nullptr, errors::New("can't point union remote at itself - check the value of the remote setting")};
    }
  }
  Opening opening;
  if (const Opening* outer = ctx.ValueAs<Opening>(kOpeningKey)) opening = *outer;
  if (std::find(opening.begin(), opening.end(), name) != opening.end()) {
    return {nullptr, errors::Errorf("union remote %q refers back to itself through its remotes - check the value "
                                    "of the remotes setting",
                                    name)};
  }
  opening.push_back(name);
  const Context inner = WithValue(ctx, kOpeningKey, opening);

  Result<Opened> opened = OpenMembers(inner, upstreams, root);
  if (!opened.ok()) return {nullptr, opened.error()};
  std::string union_root = root;
  if (opened->is_file) {
    // The union is rooted at the file's directory, as a plain remote would be, so that the file is
    // still looked up (and anything new written) the union's way.
    union_root = ParentRoot(root);
    Result<Opened> parent = OpenMembers(inner, upstreams, union_root);
    if (!parent.ok()) return {nullptr, parent.error()};
    if (parent->is_file) return {opened->file_member, fs::ErrorIsFile()};
    opened = std::move(parent);
    Result<FsPtr> f = NewFsFromRemotes(name, union_root, opt, std::move(opened->remotes));
    if (!f.ok()) return {nullptr, f.error()};
    return {*f, fs::ErrorIsFile()};
  }
  Result<FsPtr> f = NewFsFromRemotes(name, union_root, opt, std::move(opened->remotes));
  if (!f.ok()) return {nullptr, f.error()};
  return {*f, Error()};
}

Result<FsPtr> NewFsFromRemotes(const std::string& name, const std::string& root, const Options& opt,
                               std::vector<fs::FsPtr> remotes) {
  if (remotes.empty()) {
    return errors::New("union can't point to an empty remote - check the value of the remotes setting");
  }
  if (remotes.size() == 1) {
    return errors::New("union can't point to a single remote - check the value of the remotes setting");
  }
  auto f = std::make_shared<Fs>(Fs::Tag{}, name, root, opt, std::move(remotes));

  fs::Features& ft = f->features_;
  ft.CaseInsensitive = true;
  ft.ReadMimeType = true;
  ft.WriteMimeType = true;
  ft.CanHaveEmptyDirectories = true;
  ft.BucketBased = true;
  ft.SetTier = true;
  ft.GetTier = true;
  ft.Fill(f.get());
  auto own_change_notify = ft.ChangeNotify;
  auto own_dir_cache_flush = ft.DirCacheFlush;
  ft.Mask(f->wr_);
  // These two serve every member, not only the writable one.
  bool any_change_notify = false;
  bool any_dir_cache_flush = false;
  for (const fs::FsPtr& r : f->remotes_) {
    any_change_notify = any_change_notify || static_cast<bool>(r->Features()->ChangeNotify);
    any_dir_cache_flush = any_dir_cache_flush || static_cast<bool>(r->Features()->DirCacheFlush);
  }
  ft.ChangeNotify = any_change_notify ? own_change_notify : nullptr;
  ft.DirCacheFlush = any_dir_cache_flush ? own_dir_cache_flush : nullptr;
  ft.DisableList(fs::GetConfig()->DisableFeatures);

  hash::Set hashes = f->remotes_.front()->Hashes();
  for (const fs::FsPtr& r : f->remotes_) hashes = hashes.Overlap(r->Hashes());
  f->hashes_ = hashes;
  return f;
}

Fs::Fs(Tag, std::string name, std::string root, Options opt, std::vector<fs::FsPtr> remotes)
    : name_(std::move(name)),
      root_(std::move(root)),
      opt_(std::move(opt)),
      remotes_(std::move(remotes)),
      wr_(remotes_.back()) {}

// ---- Info ----

std::string Fs::String() const { return gofmt::Sprintf("union root '%s'", root_); }

std::chrono::nanoseconds Fs::Precision() const {
  std::chrono::nanoseconds p{0};
  for (const fs::FsPtr& r : remotes_) p = std::max(p, r->Precision());
  return p;
}

fs::ObjectPtr Fs::WrapObject(fs::ObjectPtr o) { return std::make_shared<Object>(shared_from_this(), std::move(o)); }

// ---- Reading ----

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  const size_t n = remotes_.size();
  std::vector<std::optional<Result<fs::DirEntries>>> got(n);
  ForEachMember(ctx, n, [&](size_t i, const Context& c) { got[i] = remotes_[i]->List(c, dir); });

  fs::DirEntries out;
  std::unordered_map<std::string, size_t> index;
  bool found = false;
  for (size_t i = 0; i < n; ++i) {
    Result<fs::DirEntries>& r = *got[i];
    if (!r.ok()) {
      if (r.error() == fs::ErrorDirNotFound()) continue;
      return errors::Wrapf(r.error(), "List failed on %v", remotes_[i]->String());
    }
    found = true;
    for (fs::DirEntryPtr& e : *r) {
      if (auto o = std::dynamic_pointer_cast<fs::Object>(e)) e = WrapObject(std::move(o));
      auto [it, inserted] = index.try_emplace(e->Remote(), out.size());
      if (inserted) {
        out.push_back(std::move(e));
      } else {
        out[it->second] = std::move(e);
      }
    }
  }
  if (!found) return fs::ErrorDirNotFound();
  return out;
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  const size_t n = remotes_.size();
  std::vector<std::optional<Result<fs::ObjectPtr>>> got(n);
  ForEachMember(ctx, n, [&](size_t i, const Context& c) { got[i] = remotes_[i]->NewObject(c, remote); });
  for (size_t i = n; i-- > 0;) {
    Result<fs::ObjectPtr>& r = *got[i];
    if (r.ok()) return WrapObject(std::move(*r));
    if (r.error() == fs::ErrorObjectNotFound()) continue;
    return errors::Wrapf(r.error(), "NewObject failed on %v", remotes_[i]->String());
  }
  return fs::ErrorObjectNotFound();
}

// ---- Writing ----

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, wr_->Put(ctx, in, src, options));
  return WrapObject(std::move(o));
}

Result<fs::ObjectPtr> Fs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const fs::OpenOptions& options) {
  auto& put_stream = wr_->Features()->PutStream;
  if (!put_stream) return fs::ErrorNotImplemented();
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, put_stream(ctx, in, src, options));
  return WrapObject(std::move(o));
}

Error Fs::Mkdir(const Context& ctx, const std::string& dir) { return wr_->Mkdir(ctx, dir); }

Error Fs::Rmdir(const Context& ctx, const std::string& dir) { return wr_->Rmdir(ctx, dir); }

Error Fs::Purge(const Context& ctx) {
  auto& purge = wr_->Features()->Purge;
  if (!purge) return fs::ErrorCantPurge();
  return purge(ctx);
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  auto& about = wr_->Features()->About;
  if (!about) return fs::ErrorNotImplemented();
  return about(ctx);
}

// ---- Server-side operations ----

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  const fs::ObjectPtr member = MemberObject(src);
  auto& copy = wr_->Features()->Copy;
  if (!copy || member->Fs().get() != static_cast<fs::Info*>(wr_.get())) {
    fs::Debugf(src, "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, copy(ctx, member, remote));
  return WrapObject(std::move(o));
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  const fs::ObjectPtr member = MemberObject(src);
  auto& move = wr_->Features()->Move;
  if (!move || member->Fs().get() != static_cast<fs::Info*>(wr_.get())) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, move(ctx, member, remote));
  return WrapObject(std::move(o));
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto src_union = std::dynamic_pointer_cast<Fs>(src);
  auto& dir_move = wr_->Features()->DirMove;
  if (!src_union || !dir_move) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  return dir_move(ctx, src_union->wr_, src_remote, dst_remote);
}

// ---- Change notification and caches ----

void Fs::ChangeNotify(const Context& ctx, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) {
  std::vector<fs::PollIntervalChan> queues;
  for (const fs::FsPtr& r : remotes_) {
    auto& change_notify = r->Features()->ChangeNotify;
    if (!change_notify) continue;
    auto q = std::make_shared<Channel<std::chrono::nanoseconds>>();
    change_notify(ctx, notify, q);
    queues.push_back(std::move(q));
  }
  // The task holds only the queues, never the union, so it may outlive the remote.
  std::thread([ctx, intervals = std::move(intervals), queues = std::move(queues)] {
    while (std::optional<std::chrono::nanoseconds> d = intervals->Recv()) {
      // A member whose notifier has ended because ctx was cancelled must not hold up the others.
      for (const fs::PollIntervalChan& q : queues) q->Send(*d, ctx);
    }
    for (const fs::PollIntervalChan& q : queues) q->Close();
  }).detach();
}

void Fs::DirCacheFlush() {
  for (const fs::FsPtr& r : remotes_) {
    if (auto& flush = r->Features()->DirCacheFlush) flush();
  }
}

// ---- Object ----

Object::Object(FsPtr f, fs::ObjectPtr member) : fs_(std::move(f)), o_(std::move(member)) {}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  return o_->Open(ctx, options);
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                     const fs::OpenOptions& options) {
  return o_->Update(ctx, in, src, options);
}

std::string Object::MimeType(const Context& ctx) {
  if (auto* m = dynamic_cast<fs::MimeTyper*>(o_.get())) return m->MimeType(ctx);
  return "";
}

std::string Object::ID() {
  if (auto* i = dynamic_cast<fs::IDer*>(o_.get())) return i->ID();
  return "";
}

std::string Object::GetTier() {
  if (auto* t = dynamic_cast<fs::GetTierer*>(o_.get())) return t->GetTier();
  return "";
}

Error Object::SetTier(const std::string& tier) {
  if (auto* t = dynamic_cast<fs::SetTierer*>(o_.get())) return t->SetTier(tier);
  return errors::New("can't set tier: not supported by the remote");
}

}  // namespace zorvex::backend::union_

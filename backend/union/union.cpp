#include "backend/union/union.h"

#include <algorithm>
#include <optional>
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

std::string MemberRemote(std::string_view upstream, std::string_view config_name, std::string_view path,
                         std::string_view root) {
  // Decided on the text itself rather than on the name "local": a configured remote may well be
  // called "local", and dropping its name would turn it into a directory of this machine.
  if (fspath::Parse(upstream).name.empty()) return fspath::Join(path, root);
  std::string out(config_name);
  out += ':';
  out += fspath::Join(path, root);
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
  Result<Context> checked =
      fs::CheckNotWrappingItself(ctx, name, upstreams, {.kind = "union", .through = "its remotes", .setting = "remotes"});
  if (!checked.ok()) return {nullptr, checked.error()};
  const Context& inner = *checked;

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

  fs::Features& ft = *f->Features();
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
  ft.Mask(f->Wrapped());
  // The forwarding base's operations a union does not offer (see the header).
  ft.UnWrap = nullptr;
  ft.WrapFs = nullptr;
  ft.SetWrapper = nullptr;
  ft.PublicLink = nullptr;
  ft.PutUnchecked = nullptr;
  ft.MergeDirs = nullptr;
  ft.CleanUp = nullptr;
  ft.ListR = nullptr;
  ft.OpenWriterAt = nullptr;
  ft.UserInfo = nullptr;
  ft.Disconnect = nullptr;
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
  // A union object's hash is its member object's: made by reading the file only when every member
  // makes it so.
  ft.HashReadsContent = true;
  for (const fs::FsPtr& r : f->remotes_) ft.HashReadsContent = ft.HashReadsContent && r->Features()->HashReadsContent;

  hash::Set hashes = f->remotes_.front()->Hashes();
  for (const fs::FsPtr& r : f->remotes_) hashes = hashes.Overlap(r->Hashes());
  f->hashes_ = hashes;
  return f;
}

Fs::Fs(Tag, std::string name, std::string root, Options opt, std::vector<fs::FsPtr> remotes)
    : ForwardingFs(std::move(name), std::move(root), remotes.back()), opt_(std::move(opt)), remotes_(std::move(remotes)) {}

// ---- Info ----

std::string Fs::String() const { return gofmt::Sprintf("union root '%s'", Root()); }

std::chrono::nanoseconds Fs::Precision() const {
  std::chrono::nanoseconds p{0};
  for (const fs::FsPtr& r : remotes_) p = std::max(p, r->Precision());
  return p;
}

fs::ObjectPtr Fs::WrapObject(fs::ObjectPtr o) { return std::make_shared<Object>(shared_from_this(), std::move(o)); }

// ---- Reading ----

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  // The members are listed one after another, in order: the first failure ends the listing
  // before the later members are asked.
  fs::DirEntries out;
  std::unordered_map<std::string, size_t> index;
  bool found = false;
  for (size_t i = 0; i < remotes_.size(); ++i) {
    Result<fs::DirEntries> r = remotes_[i]->List(ctx, dir);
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
  // From the last member to the first; the search ends at the first that has it.
  for (size_t i = remotes_.size(); i-- > 0;) {
    Result<fs::ObjectPtr> r = remotes_[i]->NewObject(ctx, remote);
    if (r.ok()) return WrapObject(std::move(*r));
    if (r.error() == fs::ErrorObjectNotFound()) continue;
    return errors::Wrapf(r.error(), "NewObject failed on %v", remotes_[i]->String());
  }
  return fs::ErrorObjectNotFound();
}

// ---- Writing ----

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, Wrapped()->Put(ctx, in, src, options));
  return WrapObject(std::move(o));
}

Result<fs::ObjectPtr> Fs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const fs::OpenOptions& options) {
  auto& put_stream = Wrapped()->Features()->PutStream;
  if (!put_stream) return fs::ErrorNotImplemented();
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, put_stream(ctx, in, src, options));
  return WrapObject(std::move(o));
}

// ---- Server-side operations ----

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  const fs::ObjectPtr member = MemberObject(src);
  auto& copy = Wrapped()->Features()->Copy;
  if (!copy || member->Fs().get() != static_cast<fs::Info*>(Wrapped().get())) {
    fs::Debugf(src, "Can't copy - not same remote type");
    return fs::ErrorCantCopy();
  }
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, copy(ctx, member, remote));
  return WrapObject(std::move(o));
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  const fs::ObjectPtr member = MemberObject(src);
  auto& move = Wrapped()->Features()->Move;
  if (!move || member->Fs().get() != static_cast<fs::Info*>(Wrapped().get())) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, move(ctx, member, remote));
  return WrapObject(std::move(o));
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto src_union = std::dynamic_pointer_cast<Fs>(src);
  auto& dir_move = Wrapped()->Features()->DirMove;
  if (!src_union || !dir_move) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  return dir_move(ctx, src_union->Wrapped(), src_remote, dst_remote);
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
  // The service holds only the queues, never the union, so it may outlive the remote. It runs as
  // long as the caller's queue stays open.
  auto forwarder = Executor::Default().StartService(
      "zx-union-notify", [ctx, intervals, queues](std::stop_token) {
        while (std::optional<std::chrono::nanoseconds> d = intervals->Recv()) {
          // A member whose notifier has ended because ctx was cancelled must not hold up the others.
          for (const fs::PollIntervalChan& q : queues) q->Send(*d, ctx);
        }
        for (const fs::PollIntervalChan& q : queues) q->Close();
      });
  if (forwarder.ok()) {
    forwarder->Detach();  // ends when the caller closes its queue
  } else {
    // The members' notifiers end with their queues; the caller's intervals go nowhere.
    fs::Errorf(this, "Failed to forward poll intervals: %v", forwarder.error());
    for (const fs::PollIntervalChan& q : queues) q->Close();
  }
}

void Fs::DirCacheFlush() {
  for (const fs::FsPtr& r : remotes_) {
    if (auto& flush = r->Features()->DirCacheFlush) flush();
  }
}

}  // namespace zorvex::backend::union_

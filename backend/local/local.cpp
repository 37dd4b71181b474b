#include "backend/local/local.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "fs/accounting/stats.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"

namespace zorvex::backend::local {

namespace {

// Counts an error met while listing that the listing itself survives, in the statistics group
// of the context, marked so that it does not make the run retry.
void CountListingError(const Context& ctx, const Error& err) {
  accounting::Stats(ctx)->Error(fserrors::NoRetryError(err));
}

// path.Join of two remote paths: "" for the root, no leading or trailing "/".
std::string JoinRemote(std::string_view dir, std::string_view name) {
  std::string joined = fspath::Join(dir, name);
  if (joined == ".") return "";
  return joined;
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// "rename OLD NEW: cause", as the system reports a failed rename.
Error RenameError(const std::string& from, const std::string& to, int code) {
  return errors::WithCause(gofmt::Sprintf("rename %s %s: %s", from, to, errors::Errno(code).Message()),
                           errors::Errno(code));
}

// A directory by identity, with the path it was found under.
struct DirId {
  dev_t dev;
  ino_t ino;
  std::string path;
};

// The directories from root down to dir (a cleaned path at or below root), each as the system
// finds it following links; those that cannot be read are left out.
std::vector<DirId> Ancestors(const std::string& root, const std::string& dir) {
  std::vector<DirId> out;
  auto add = [&](const std::string& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0) out.push_back({st.st_dev, st.st_ino, path});
  };
  add(root);
  if (dir.size() <= root.size()) return out;
  for (size_t pos = root == "/" ? 1 : root.size() + 1; pos <= dir.size(); ++pos) {
    if (pos == dir.size() || dir[pos] == '/') add(dir.substr(0, pos));
  }
  return out;
}

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  return dir != nullptr && *dir != '\0' ? std::string(dir) : std::string("/tmp");
}

}  // namespace

// ---- Making the remote ----

Fs::Fs(Tag, std::string name, std::string root, Options opt)
    : name_(std::move(name)), root_(std::move(root)), opt_(opt) {}

fs::NewFsResult NewFsFromOptions(const std::string& name, const std::string& root, const Options& opt) {
  if (opt.TranslateSymlinks && opt.FollowSymlinks) {
    return {nullptr, errors::New("can't use -l/--links with -L/--copy-links")};
  }
  if (opt.NoUTFNorm) {
    fs::Errorf(nullptr, "The --local-no-unicode-normalization flag is deprecated and will be removed");
  }
  auto f = std::make_shared<Fs>(Fs::Tag{}, name, CleanPath(root), opt);
  f->features_.CaseInsensitive = opt.CaseInsensitive && !opt.CaseSensitive;
  f->features_.CanHaveEmptyDirectories = true;
  f->features_.IsLocal = true;
  f->features_.HashReadsContent = true;
  f->features_.Fill(f.get());

  Result<struct stat> st = f->Lstat(f->root_);
  if (st.ok()) {
    f->dev_.store(ReadDevice(*st, opt.OneFileSystem));
    const bool is_file = S_ISREG(st->st_mode) || (opt.TranslateSymlinks && S_ISLNK(st->st_mode));
    if (is_file) {
      f->root_ = ParentDir(f->root_);
      return {f, fs::ErrorIsFile()};
    }
  }
  return {f, Error()};
}

std::string Fs::String() const { return "Local file system at " + root_; }

std::chrono::nanoseconds Fs::Precision() const {
  std::call_once(precision_once_, [this] { precision_ = ReadPrecision(TempDir()); });
  return precision_;
}

std::chrono::nanoseconds Fs::ReadPrecision(const std::string& tmpdir) {
  using std::chrono::nanoseconds;
  std::string name = tmpdir + "/zorvexXXXXXX";
  const int fd = ::mkstemp(name.data());
  if (fd < 0) return std::chrono::seconds(1);
  const bool closed = ::close(fd) == 0;
  struct Remover {
    const std::string& path;
    ~Remover() { ::unlink(path.c_str()); }
  } remover{name};
  if (!closed) return std::chrono::seconds(1);

  for (int64_t candidate = 1; candidate < 1000000000; candidate *= 10) {
    const Time t = Time::Unix(Time::Now().UnixSec(), candidate);
    if (SetTimes(name, t, false)) break;
    struct stat st{};
    if (::stat(name.c_str(), &st) != 0) break;
    if (StatModTime(st).Equal(t)) return nanoseconds(candidate);
  }
  return std::chrono::seconds(1);
}

// ---- Names and paths ----

std::string Fs::CleanRemote(const std::string& name) {
  if (ValidUTF8(name)) return name;
  {
    std::lock_guard<std::mutex> l(wmu_);
    if (!warned_.contains(name)) {
      fs::Logf(this, "Replacing invalid UTF-8 characters in %q", name);
      warned_.insert(name);
    }
  }
  return ToValidUTF8(name);
}

std::string Fs::LocalPath(const std::string& remote) const {
  // Cleaned as a path from the top first, so ".." in a remote path never leads out of the root.
  std::string inside = CleanLexical("/" + remote);
  return CleanPath(fspath::Join(root_, inside));
}

ObjectPtr Fs::NewLocalObject(const std::string& remote, std::string local_path) {
  std::string path = local_path.empty() ? LocalPath(remote) : std::move(local_path);
  std::string cleaned = CleanRemote(remote);
  bool translated = false;
  if (opt_.TranslateSymlinks) {
    translated = EndsWith(cleaned, kLinkSuffix);
    if (EndsWith(path, kLinkSuffix)) path.resize(path.size() - kLinkSuffix.size());
  }
  return std::make_shared<Object>(shared_from_this(), std::move(cleaned), std::move(path), translated);
}

Result<ObjectPtr> Fs::NewObjectWithInfo(const std::string& remote, std::string local_path,
                                        const struct stat* info) {
  ObjectPtr o = NewLocalObject(remote, std::move(local_path));
  if (info != nullptr) {
    o->SetMetadata(*info);
  } else {
    if (Error err = o->ReadMetadata()) {
      if (IsNotExist(err)) return fs::ErrorObjectNotFound();
      if (IsPermission(err)) return fs::ErrorPermissionDenied();
      return err;
    }
    if (opt_.TranslateSymlinks) {
      const bool is_link = S_ISLNK(o->mode());
      // A link is only found under its link-file name, and a link-file name only finds a link.
      if (is_link != o->translated_link()) return fs::ErrorObjectNotFound();
    } else if (!opt_.FollowSymlinks) {
      // A file asked for by name is read under the rule writes follow: a link on the way, or in
      // the file's place, leads a read only to a place inside the root (Open refuses the others),
      // and a link in the file's place that is read has its target's size and time. The object
      // stays the link for the rest (not storable; an update replaces the link).
      Result<struct stat> st = StatBeneath(root_, o->path());
      if (st.ok() && S_ISLNK(o->mode())) {
        struct stat target = *st;
        target.st_mode = o->mode();
        o->SetMetadata(target);
      } else if (!st.ok() && fserrors::IsNoRetryError(st.error())) {
        o->SetReadRefused(st.error());
      }
    }
  }
  if (S_ISDIR(o->mode())) return errors::Wrap(fs::ErrorNotAFile(), gofmt::Quote(o->Remote()));
  return o;
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_ASSIGN_OR_RETURN(ObjectPtr o, NewObjectWithInfo(remote, "", nullptr));
  return fs::ObjectPtr(std::move(o));
}

// ---- Listing ----

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir_in) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  const std::string dir = dir_names_.Load(dir_in);
  const std::string dir_path = CleanPath(fspath::Join(root_, CleanLexical("/" + dir)));
  const std::string base_remote = CleanRemote(JoinRemote("", dir));

  struct stat dir_st{};
  if (::stat(dir_path.c_str(), &dir_st) != 0) {
    const int code = errno;
    if (code != EACCES && code != EPERM) return fs::ErrorDirNotFound();
    // Not allowed to look: that is no proof that the directory is missing.
    Error err = errors::Wrapf(PathErrno("stat", dir_path, code), "failed to open directory %q", dir);
    fs::Errorf(fs::LogDirName(this, dir), "%v", err);
    return fserrors::NoRetryError(err);
  }
  if (!S_ISDIR(dir_st.st_mode)) return fs::ErrorDirNotFound();
  if (!opt_.FollowSymlinks && dir_path != root_) {
    // A directory asked for by name is reached as writes reach it: a link on the way is followed
    // only to a directory inside the root.
    Result<struct stat> beneath = StatBeneath(root_, dir_path);
    if (!beneath.ok()) {
      if (IsNotExist(beneath.error())) return fs::ErrorDirNotFound();
      fs::Errorf(fs::LogDirName(this, dir), "%v", beneath.error());
      return beneath.error();
    }
  }

  DIR* d = ::opendir(dir_path.c_str());
  if (d == nullptr) {
    const int code = errno;
    Error err = errors::Wrapf(PathErrno("open", dir_path, code), "failed to open directory %q", dir);
    fs::Errorf(fs::LogDirName(this, dir), "%v", err);
    // A directory that cannot be read is an error of this listing, never an empty listing: an
    // empty answer would let a sync delete the destination's copy of everything in it.
    if (IsPermission(err)) return fserrors::NoRetryError(err);
    return err;
  }

  fs::DirEntries entries;
  Error result;
  ModTimeMemo mod_times;
  std::optional<std::vector<DirId>> ancestors;  // worked out at the first followed directory link
  const int dfd = ::dirfd(d);
  const uint64_t dev = Dev();
  size_t seen = 0;
  for (;;) {
    // Cancellation is looked at once per batch of names.
    if (++seen % 1024 == 0) {
      if (Error err = ctx.Err()) {
        result = err;
        break;
      }
    }
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) result = errors::Wrap(PathErrno("readdirent", dir_path, errno), "failed to read directory entry");
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string local_path = dir_path == "/" ? "/" + name : dir_path + "/" + name;

    struct stat own{};
    if (::fstatat(dfd, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) {
      Error err = PathErrno("lstat", local_path, errno);
      fs::Errorf(fs::LogDirName(this, dir), "%v", err);
      if (IsPermission(err)) {
        // No search permission on the directory: none of its entries can be read, so the
        // directory as a whole fails.
        result = fserrors::NoRetryError(err);
        break;
      }
      CountListingError(ctx, err);
      continue;
    }

    // The name is one element other than "." and "..", and base_remote is clean: joined, they are
    // clean as they stand (JoinRemote would only copy them once more).
    std::string remote = base_remote.empty()       ? name
                         : base_remote.back() != '/' ? base_remote + "/" + name
                                                     : JoinRemote(base_remote, name);
    struct stat info = own;
    if (opt_.FollowSymlinks && S_ISLNK(own.st_mode)) {
      if (::stat(local_path.c_str(), &info) != 0) {
        Error err = PathErrno("stat", local_path, errno);
        if (errors::ErrnoOf(err) == ENOENT) {
          Error dangling = fserrors::NoRetryError(errors::Wrap(err, "symlink"));
          fs::Errorf(remote, "Listing error: %v", dangling);
          CountListingError(ctx, dangling);
          continue;
        }
        result = err;
        break;
      }
    }

    if (S_ISDIR(info.st_mode)) {
      if (S_ISLNK(own.st_mode)) {
        // A followed link to a directory that holds it would be listed inside itself without end.
        if (!ancestors) ancestors = Ancestors(root_, dir_path);
        auto loop = std::find_if(ancestors->begin(), ancestors->end(), [&](const DirId& a) {
          return a.dev == info.st_dev && a.ino == info.st_ino;
        });
        if (loop != ancestors->end()) {
          Error err = fserrors::NoRetryError(
              Errorf("symlink loop: %q leads back to %q, which contains it", local_path, loop->path));
          fs::Errorf(remote, "Listing error: %v", err);
          CountListingError(ctx, err);
          continue;
        }
      }
      if (!S_ISLNK(info.st_mode) && ReadDevice(info, opt_.OneFileSystem) == dev) {
        // Remember the name on disk for a directory listed under a cleaned name, so listing the
        // cleaned name finds it (also below another such directory).
        const std::string listed = dir_names_.Save(JoinRemote(dir, name), CleanRemote(remote));
        entries.push_back(fs::NewDir(listed, StatModTime(info)));
      }
      continue;
    }
    if (opt_.TranslateSymlinks && !S_ISLNK(own.st_mode) && EndsWith(name, kLinkSuffix)) {
      // A real file whose name ends in the link suffix: it is read as the file it is, not as
      // the link its name would stand for.
      auto o = std::make_shared<Object>(shared_from_this(), CleanRemote(remote), local_path, false);
      o->SetMetadata(info);
      if (o->Storable()) entries.push_back(std::move(o));
      continue;
    }
    if (opt_.TranslateSymlinks && S_ISLNK(own.st_mode)) remote += kLinkSuffix;
    Result<ObjectPtr> o = NewObjectWithInfo(remote, std::move(local_path), &info);
    if (!o.ok()) {
      result = o.error();
      break;
    }
    if ((*o)->Storable()) entries.push_back(std::move(*o));
  }

  if (::closedir(d) != 0 && !result) {
    result = errors::Wrapf(PathErrno("close", dir_path, errno), "failed to close directory %q:", dir);
  }
  if (result) return result;
  return entries;
}

// ---- Directories ----

Error Fs::Mkdir(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_RETURN_IF_ERROR(OpenDirBeneath(root_, LocalPath(dir), true).error());
  if (dir.empty()) {
    ZX_ASSIGN_OR_RETURN(struct stat st, Lstat(root_));
    dev_.store(ReadDevice(st, opt_.OneFileSystem));
  }
  return Error();
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  const std::string path = LocalPath(dir);
  Result<EntryAt> entry = EntryBeneath(root_, path, false);
  if (!entry.ok()) {
    if (IsNotExist(entry.error())) return PathErrno("remove", path, errors::ErrnoOf(entry.error()));
    return entry.error();
  }
  // rmdir, never unlink: removing a directory must not delete a file of that name.
  if (::unlinkat(entry->dir.get(), entry->name.c_str(), AT_REMOVEDIR) != 0) {
    const int code = errno;
    if (code == ENOTEMPTY || code == EEXIST) return fs::ErrorDirectoryNotEmpty();
    return PathErrno("remove", path, code);
  }
  return Error();
}

Error Fs::Purge(const Context& ctx) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_ASSIGN_OR_RETURN(struct stat st, Lstat(root_));
  if (!S_ISDIR(st.st_mode)) return Errorf("can't purge non directory: %q", root_);
  return RemoveAll(root_);
}

// ---- Server-side moves ----

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto* src_obj = dynamic_cast<Object*>(src.get());
  if (src_obj == nullptr) {
    fs::Debugf(src, "Can't move - not same remote type");
    return fs::ErrorCantMove();
  }
  ObjectPtr dst = NewLocalObject(remote, "");
  // Both ends by name in directories reached beneath their roots: no link leads the rename out
  // of either, and a link in the destination's place is replaced itself.
  ZX_ASSIGN_OR_RETURN(EntryAt from, EntryBeneath(src_obj->fs_->Root(), src_obj->path(), false));
  ZX_ASSIGN_OR_RETURN(EntryAt to, EntryBeneath(root_, dst->path(), true));
  struct stat st{};
  if (::fstatat(to.dir.get(), to.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode) &&
      !S_ISLNK(st.st_mode)) {
    return errors::New("can't move file onto non-file");
  }
  if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0) {
    const int code = errno;
    Error err = RenameError(src_obj->path(), dst->path(), code);
    if (code == ENOENT || code == EACCES || code == EPERM) return err;
    fs::Debugf(src, "Can't move: %v: trying copy", err);
    return fs::ErrorCantMove();
  }
  ClearLeftOver(to.dir.get(), to.name, dst->Remote());
  ZX_RETURN_IF_ERROR(dst->ReadMetadata());
  return fs::ObjectPtr(std::move(dst));
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                  const std::string& dst_remote) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  auto* src_fs = dynamic_cast<Fs*>(src.get());
  if (src_fs == nullptr) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  const std::string src_path = src_fs->LocalPath(src_remote);
  const std::string dst_path = LocalPath(dst_remote);
  ZX_ASSIGN_OR_RETURN(EntryAt from, EntryBeneath(src_fs->root_, src_path, false));
  ZX_ASSIGN_OR_RETURN(EntryAt to, EntryBeneath(root_, dst_path, true));
  struct stat existing{};
  if (::fstatat(to.dir.get(), to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) {
    return fs::ErrorDirExists();
  }
  if (::renameat(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str()) != 0) {
    const int code = errno;
    Error err = RenameError(src_path, dst_path, code);
    if (code == ENOENT || code == EACCES || code == EPERM) return err;
    fs::Debugf(src, "Can't move dir: %v: trying copy", err);
    return fs::ErrorCantDirMove();
  }
  return Error();
}

// ---- Usage ----

Result<fs::Usage> Fs::About(const Context& ctx) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  struct statfs s{};
  if (::statfs(root_.c_str(), &s) != 0) {
    return errors::Wrap(PathErrno("statfs", root_, errno), "failed to read disk usage");
  }
  const auto bs = static_cast<int64_t>(s.f_bsize);
  fs::Usage u;
  u.Total = bs * static_cast<int64_t>(s.f_blocks);
  u.Used = bs * static_cast<int64_t>(s.f_blocks - s.f_bfree);
  u.Free = bs * static_cast<int64_t>(s.f_bavail);
  return u;
}

}  // namespace zorvex::backend::local

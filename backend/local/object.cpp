#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include "backend/local/local.h"
#include "fs/errors.h"
#include "fs/log.h"
#include "lib/readers/async_writer.h"
#include "lib/readers/readers.h"

namespace zorvex::backend::local {

namespace {

// Writes everything it is given to an open file, which it owns.
class FileWriter final : public io::WriteCloser {
 public:
  explicit FileWriter(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriter() override {
    if (fd_ >= 0) ::close(fd_);
  }
  io::IoResult Write(std::span<const std::byte> p) override {
    size_t done = 0;
    while (done < p.size()) {
      const ssize_t n = ::write(fd_, p.data() + done, p.size() - done);
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, PathErrno("write", path_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }
  Error Close() override {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return PathErrno("close", path_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

// Writes at offsets into an open file, which it owns. WriteAt may be called from several tasks
// at once (pwrite needs no shared position).
class FileWriterAt final : public io::WriterAtCloser {
 public:
  explicit FileWriterAt(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FileWriterAt() override {
    if (fd_ >= 0) ::close(fd_);
  }
  io::IoResult WriteAt(std::span<const std::byte> p, int64_t off) override {
    size_t done = 0;
    while (done < p.size()) {
      const ssize_t n = ::pwrite(fd_, p.data() + done, p.size() - done, static_cast<off_t>(off + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return {done, PathErrno("write", path_, errno)};
      }
      done += static_cast<size_t>(n);
    }
    return {done, Error()};
  }
  Error Close() override {
    if (fd_ < 0) return PathErrno("close", path_, EBADF);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return PathErrno("close", path_, errno);
    return Error();
  }

 private:
  int fd_;
  std::string path_;
};

// Ends a copy when the context is cancelled.
class ContextReader final : public io::Reader {
 public:
  ContextReader(const Context& ctx, io::Reader& in) : ctx_(ctx), in_(in) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (Error err = ctx_.Err()) return {0, err};
    return in_.Read(p);
  }

 private:
  const Context& ctx_;
  io::Reader& in_;
};

// A link's target text from an offset, at most limit bytes when limit ≥ 0.
class TextReader final : public io::ReadCloser {
 public:
  TextReader(std::string text, int64_t offset, int64_t limit) : text_(std::move(text)) {
    // Never outside the text, whatever the offset asks for.
    const auto size = static_cast<int64_t>(text_.size());
    pos_ = static_cast<size_t>(std::clamp<int64_t>(offset, 0, size));
    end_ = limit < 0 ? text_.size() : static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(pos_) + limit));
  }
  io::IoResult Read(std::span<std::byte> p) override {
    if (p.empty()) return {0, Error()};
    if (pos_ >= end_) return {0, io::ErrEOF()};
    const size_t n = std::min(p.size(), end_ - pos_);
    std::memcpy(p.data(), text_.data() + pos_, n);
    pos_ += n;
    return {n, Error()};
  }
  Error Close() override { return Error(); }

 private:
  std::string text_;
  size_t pos_ = 0;
  size_t end_ = 0;
};

Result<std::string> ReadLink(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return PathErrno("readlink", path, errno);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

Result<int> OpenRead(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return PathErrno("open", path, errno);
  return fd;
}

}  // namespace

// The reader Open returns when hashes are asked for and reading starts at the beginning: it
// checks before every read that the file has not changed, and caches the digests of a complete
// read.
class LocalOpenFile final : public io::ReadCloser {
 public:
  LocalOpenFile(ObjectPtr o, std::unique_ptr<io::ReadCloser> in, std::unique_ptr<hash::MultiHasher> hash, int fd)
      : o_(std::move(o)), in_(std::move(in)), hash_(std::move(hash)), fd_(fd) {}

  io::IoResult Read(std::span<std::byte> p) override {
    if (!o_->fs_->options().NoCheckUpdated) {
      struct stat st{};
      if (::fstat(fd_, &st) != 0) {
        return {0, errors::Wrap(PathErrno("fstat", o_->path_, errno),
                                "can't read status of source file while transferring")};
      }
      int64_t size = 0;
      Time was;
      {
        std::lock_guard<std::mutex> l(o_->meta_mu_);
        size = o_->size_;
        was = o_->mod_time_;
      }
      if (st.st_size != size) {
        return {0, Errorf("can't copy - source file is being updated (size changed from %d to %d)", size,
                          static_cast<int64_t>(st.st_size))};
      }
      const Time now = StatModTime(st);
      if (!now.Equal(was)) {
        return {0, Errorf("can't copy - source file is being updated (mod time changed from %v to %v)",
                          TimeString(was), TimeString(now))};
      }
    }
    io::IoResult r = in_->Read(p);
    if (r.n > 0) hashing_.Write(p.first(r.n)).err.Ignore();
    return r;
  }

  Error Close() override {
    ZX_RETURN_IF_ERROR(in_->Close());
    hashing_.Close().Ignore();
    int64_t size = 0;
    Time mod_time;
    {
      std::lock_guard<std::mutex> l(o_->meta_mu_);
      size = o_->size_;
      mod_time = o_->mod_time_;
    }
    // Only a read of every byte describes the content.
    if (hash_->Size() == size) o_->SetHashes(size, mod_time, hash_->Sums());
    return Error();
  }

 private:
  ObjectPtr o_;
  std::unique_ptr<io::ReadCloser> in_;
  std::unique_ptr<hash::MultiHasher> hash_;
  // Hashes on a thread of its own, beside the reads.
  readers::AsyncWriter hashing_{*hash_};
  int fd_;
};

// ---- Object ----

Object::Object(FsPtr f, std::string remote, std::string path, bool translated_link)
    : fs_(std::move(f)), remote_(std::move(remote)), path_(std::move(path)), translated_link_(translated_link) {}

fs::InfoPtr Object::Fs() const { return fs_; }

int64_t Object::Size() const {
  std::lock_guard<std::mutex> l(meta_mu_);
  return size_;
}

Time Object::ModTime(const Context&) {
  std::lock_guard<std::mutex> l(meta_mu_);
  return mod_time_;
}

mode_t Object::mode() const {
  std::lock_guard<std::mutex> l(meta_mu_);
  return mode_;
}

void Object::SetMetadata(const struct stat& st) {
  std::lock_guard<std::mutex> l(meta_mu_);
  size_ = static_cast<int64_t>(st.st_size);
  mod_time_ = StatModTime(st);
  mode_ = st.st_mode;
}

Error Object::ReadMetadata() {
  ZX_ASSIGN_OR_RETURN(struct stat st, fs_->Lstat(path_));
  SetMetadata(st);
  return Error();
}

void Object::SetHashes(int64_t size, Time mod_time, std::map<hash::Type, std::string> sums) {
  auto cache = std::make_unique<HashCache>(HashCache{size, mod_time, std::move(sums)});
  std::lock_guard<std::mutex> l(fs_->object_hashes_mu_);
  hashes_ = std::move(cache);
}

void Object::ClearHashes() {
  std::unique_ptr<HashCache> old;
  std::lock_guard<std::mutex> l(fs_->object_hashes_mu_);
  old = std::move(hashes_);
}

bool Object::Storable() const {
  if (HasControlChars(remote_)) {
    fs::Logf(this, "Can't store file with control characters: %q", remote_);
    return false;
  }
  const mode_t m = mode();
  if (S_ISLNK(m) && !fs_->opt_.TranslateSymlinks) {
    if (!fs_->opt_.SkipSymlinks) fs::Logf(this, "Can't follow symlink without -L/--copy-links");
    return false;
  }
  if (S_ISFIFO(m) || S_ISSOCK(m) || S_ISCHR(m) || S_ISBLK(m)) {
    fs::Logf(this, "Can't transfer non file/directory");
    return false;
  }
  if (S_ISDIR(m)) return false;
  return true;
}

Error Object::SetModTime(const Context& ctx, Time t) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  // A link object's time is the link's own, never its target's.
  ZX_RETURN_IF_ERROR(SetTimes(path_, t, translated_link_));
  return ReadMetadata();
}

Result<std::string> Object::Hash(const Context& ctx, hash::Type type) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  if (!hash::Supported.Contains(type)) return hash::ErrUnsupported();
  if (Error err = ReadMetadata()) return errors::Wrap(err, "hash: failed to stat");
  int64_t size = 0;
  Time mod_time;
  {
    std::lock_guard<std::mutex> l(meta_mu_);
    size = size_;
    mod_time = mod_time_;
  }
  {
    std::lock_guard<std::mutex> l(fs_->object_hashes_mu_);
    if (hashes_ != nullptr && hashes_->size == size && hashes_->mod_time.Equal(mod_time)) {
      if (auto it = hashes_->sums.find(type); it != hashes_->sums.end()) return it->second;
    }
  }

  std::unique_ptr<io::ReadCloser> in;
  if (translated_link_) {
    Result<fs::ReadCloserPtr> r = OpenTranslatedLink(0, -1);
    if (!r.ok()) return errors::Wrap(r.error(), "hash: failed to open");
    in = std::move(*r);
  } else {
    Result<int> fd = OpenRead(path_);
    if (!fd.ok()) return errors::Wrap(fd.error(), "hash: failed to open");
    in = NewFadviseReadCloser(String(), *fd, 0, 0);
  }
  Result<std::map<hash::Type, std::string>> sums = hash::StreamTypes(*in, hash::Set(type));
  if (!sums.ok()) {
    in->Close().Ignore();
    return errors::Wrap(sums.error(), "hash: failed to read");
  }
  if (Error err = in->Close()) return errors::Wrap(err, "hash: failed to close");
  const std::string digest = (*sums)[type];
  {
    std::lock_guard<std::mutex> l(fs_->object_hashes_mu_);
    if (hashes_ != nullptr && hashes_->size == size && hashes_->mod_time.Equal(mod_time)) {
      hashes_->sums[type] = digest;
    } else {
      hashes_ = std::make_unique<HashCache>(HashCache{size, mod_time, std::move(*sums)});
    }
  }
  return digest;
}

Result<fs::ReadCloserPtr> Object::OpenTranslatedLink(int64_t offset, int64_t limit) {
  ZX_ASSIGN_OR_RETURN(std::string target, ReadLink(path_));
  return fs::ReadCloserPtr(std::make_unique<TextReader>(std::move(target), offset, limit));
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  int64_t offset = 0;
  int64_t limit = -1;
  std::unique_ptr<hash::MultiHasher> hasher;
  for (const auto& option : options) {
    if (option == nullptr) continue;
    if (auto* r = dynamic_cast<const fs::RangeOption*>(option.get())) {
      const fs::OffsetLimit ol = r->Decode(Size());
      offset = ol.offset;
      limit = ol.limit;
    } else if (auto* s = dynamic_cast<const fs::SeekOption*>(option.get())) {
      offset = s->Offset;
    } else if (auto* h = dynamic_cast<const fs::HashesOption*>(option.get())) {
      if (h->Hashes.Count() > 0) {
        ZX_ASSIGN_OR_RETURN(hasher, hash::NewMultiHasherTypes(h->Hashes));
      }
    } else if (option->Mandatory()) {
      fs::Logf(this, "Unsupported mandatory option: %v", option->String());
    }
  }
  // A range that ends before it starts selects nothing.
  if (limit < -1) limit = 0;

  if (translated_link_) return OpenTranslatedLink(offset, limit);

  ZX_ASSIGN_OR_RETURN(int fd, OpenRead(path_));
  std::unique_ptr<io::ReadCloser> in = NewFadviseReadCloser(String(), fd, offset, limit);
  if (limit >= 0) in = readers::NewLimitedReadCloser(std::move(in), limit);
  if (offset != 0) {
    if (offset < 0 || ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0) {
      Error err = PathErrno("seek", path_, offset < 0 ? EINVAL : errno);
      in->Close().Ignore();
      return err;
    }
    // Part of a file: nothing to hash and nothing to compare with the whole.
    return fs::ReadCloserPtr(std::move(in));
  }
  if (hasher == nullptr) return fs::ReadCloserPtr(std::move(in));
  return fs::ReadCloserPtr(std::make_unique<LocalOpenFile>(shared_from_this(), std::move(in), std::move(hasher), fd));
}

Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                     const fs::OpenOptions& options) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  std::unique_ptr<hash::MultiHasher> hasher;
  for (const auto& option : options) {
    auto* h = dynamic_cast<const fs::HashesOption*>(option.get());
    if (h != nullptr && h->Hashes.Count() > 0) {
      ZX_ASSIGN_OR_RETURN(hasher, hash::NewMultiHasherTypes(h->Hashes));
    }
  }
  ZX_RETURN_IF_ERROR(MkdirAll(ParentDir(path_)));

  std::unique_ptr<io::WriteCloser> out;
  io::StringWriter* link_text = nullptr;
  if (translated_link_) {
    auto buffer = std::make_unique<io::StringWriter>();
    link_text = buffer.get();
    out = std::move(buffer);
  } else {
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return PathErrno("open", path_, errno);
    out = std::make_unique<FileWriter>(fd, path_);
    if (Error err = PreAllocate(src->Size(), fd)) fs::Debugf(this, "Failed to pre-allocate: %v", err);
  }

  ContextReader guarded(ctx, in);
  // The hasher runs on a thread of its own, beside the writes.
  std::optional<readers::AsyncWriter> hashing;
  std::optional<io::TeeReader> teed;
  if (hasher != nullptr) teed.emplace(guarded, hashing.emplace(*hasher));
  io::Reader& source = teed ? static_cast<io::Reader&>(*teed) : static_cast<io::Reader&>(guarded);
  Error write_err = io::Copy(*out, source).error();
  if (hashing) hashing->Close().Ignore();
  Error close_err = out->Close();
  if (!write_err) write_err = close_err;

  if (translated_link_) {
    if (write_err) return write_err;
    struct stat st{};
    if (::lstat(path_.c_str(), &st) == 0 && ::remove(path_.c_str()) != 0) {
      Error err = PathErrno("remove", path_, errno);
      fs::Errorf(this, "Failed to remove previous file: %v", err);
      return err;
    }
    if (::symlink(link_text->str().c_str(), path_.c_str()) != 0) return PathErrno("symlink", path_, errno);
  } else if (write_err) {
    fs::Logf(this, "Removing partially written file on error: %v", write_err);
    if (::unlink(path_.c_str()) != 0) {
      fs::Errorf(this, "Failed to remove partially written file: %v", PathErrno("remove", path_, errno));
    }
    return write_err;
  }

  // Digests of the old content must not survive a rewrite, whether or not new ones were computed.
  ClearHashes();
  ZX_RETURN_IF_ERROR(SetModTime(ctx, src->ModTime(ctx)));
  ZX_RETURN_IF_ERROR(ReadMetadata());
  if (hasher != nullptr) SetHashes(Size(), ModTime(ctx), hasher->Sums());
  return Error();
}

Error Object::Remove(const Context& ctx) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  if (::unlink(path_.c_str()) != 0) return PathErrno("remove", path_, errno);
  return Error();
}

// ---- Remote operations that write ----

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  ObjectPtr o = NewLocalObject(src->Remote(), "");
  ZX_RETURN_IF_ERROR(o->Update(ctx, in, src, options));
  return fs::ObjectPtr(std::move(o));
}

Result<fs::ObjectPtr> Fs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const fs::OpenOptions& options) {
  return Put(ctx, in, src, options);
}

Result<fs::WriterAtCloserPtr> Fs::OpenWriterAt(const Context& ctx, const std::string& remote, int64_t size) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ObjectPtr o = NewLocalObject(remote, "");
  if (o->translated_link()) return errors::New("can't open a symlink for random writing");
  ZX_RETURN_IF_ERROR(MkdirAll(ParentDir(o->path())));
  const int fd = ::open(o->path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return PathErrno("open", o->path(), errno);
  if (Error err = PreAllocate(size, fd)) fs::Debugf(o, "Failed to pre-allocate: %v", err);
  return fs::WriterAtCloserPtr(std::make_unique<FileWriterAt>(fd, o->path()));
}

}  // namespace zorvex::backend::local

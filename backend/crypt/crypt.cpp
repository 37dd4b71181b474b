/*
 * Presents a wrapped remote that holds encrypted names and data as if it were a plain one. Plain
 * names coming in are encrypted by the cipher and passed on to the wrapped remote; the entries and
 * objects coming back are wrapped again so that they show plain names and sizes. Construction goes
 * in order: the cipher from the options, the wrapped remote at the encrypted root, then the Fs
 * that holds both and that its objects keep alive. Put, PutStream and Update share one path that
 * encrypts, counts, hashes and compares, while reads go through a callback that opens stored
 * ranges for the decrypter. Server-side copies and moves leave the stored bytes alone, so they
 * depend on the two remotes having equal keys.
 */
#include "backend/crypt/crypt.h"

#include <sodium.h>

#include <algorithm>
#include <optional>

#include "backend/crypt/cipher_internal.h"
#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/asyncreader/asyncreader.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/fserrors/fserrors.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/digesting.h"
#include "fs/log.h"
#include "fs/resolve.h"
#include "lib/readers/async_writer.h"

namespace zorvex::backend::crypt {
namespace {

// A shared pointer to a stream the caller keeps alive for the whole call, without owning it.
std::shared_ptr<io::Reader> Borrow(io::Reader& in) { return std::shared_ptr<io::Reader>(std::shared_ptr<void>(), &in); }

// Uploads of at least this size (or of unknown size) are encrypted ahead of the writes, into at
// most this many read-ahead buffers; smaller ones are not worth a thread.
constexpr int64_t kEncryptAheadFrom = 1024 * 1024;
constexpr int kEncryptAheadBuffers = 4;

// The upload's stream, digested as the upload reads it: every byte goes to the hasher, which runs
// on a thread of its own.
class digestingReader final : public io::Reader, public hash::DigestingReader {
 public:
  // Both references must outlive this reader: the stream is read through in_, and the hashing
  // thread keeps writing into hasher until StreamDigests closes it.
  digestingReader(io::Reader& in, hash::MultiHasher& hasher, hash::Type type)
      : in_(in), hasher_(hasher), type_(type), hashing_(hasher) {}

  io::IoResult Read(std::span<std::byte> p) override {
    io::IoResult r = in_.Read(p);
    // Judged by the byte count and not by the error, since a read may deliver its last bytes
    // together with an error; those bytes reach the upload, so the digest has to include them.
    if (r.n > 0) {
      hashing_.Write(p.first(r.n)).err.Ignore();  // a failure comes back from Close
      size_ += static_cast<int64_t>(r.n);
    }
    return r;
  }

  hash::Set DigestTypes() const override { return hash::Set(type_); }

  // Ends the digest, so it is called once the upload has stopped reading. The asynchronous writer
  // is closed before the sums are read, because until then bytes may still be on their way to the
  // hasher. If hashing failed, the sums stay empty and the error goes along with the size.
  Digests StreamDigests() override {
    Error err = hashing_.Close();
    if (err) return Digests{{}, size_, std::move(err)};
    return Digests{hasher_.Sums(), size_, Error()};
  }

 private:
  io::Reader& in_;
  hash::MultiHasher& hasher_;
  const hash::Type type_;
  readers::AsyncWriter hashing_;
  int64_t size_ = 0;
};

// A stream offered as a ReadCloser whose Close leaves it alone: the read-ahead reader wants one,
// and the upload's stream is not its to close.
class NonClosingReader final : public io::ReadCloser {
 public:
  explicit NonClosingReader(io::Reader& r) : r_(r) {}
  io::IoResult Read(std::span<std::byte> p) override { return r_.Read(p); }
  Error Close() override { return Error(); }

 private:
  io::Reader& r_;
};

// Compares key material with libsodium's constant-time comparison, so the time taken does not tell
// where two keys first differ. The sizes are compared first because sodium_memcmp takes a single
// length for both buffers.
bool SameBytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  return a.size() == b.size() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Puts the file's name on every error of the stored data but the end of the stream, so that a
// damaged or tampered file is named wherever the error ends up.
class namedReader final : public ReadSeekCloser {
 public:
  namedReader(std::unique_ptr<ReadSeekCloser> in, std::string name) : in_(std::move(in)), name_(std::move(name)) {}
  Error Close() override { return Name(in_->Close()); }
  Result<int64_t> RangeSeek(const Context& ctx, int64_t offset, int whence, int64_t limit) override {
    Result<int64_t> r = in_->RangeSeek(ctx, offset, whence, limit);
    if (!r.ok()) return Name(r.error());
    return r;
  }
  io::IoResult Read(std::span<std::byte> p) override {
    io::IoResult r = in_->Read(p);
    r.err = Name(r.err);
    return r;
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    Result<int64_t> r = in_->Seek(offset, whence);
    if (!r.ok()) return Name(r.error());
    return r;
  }

 private:
  Error Name(Error err) const {
    // These pass through unwrapped because callers recognise them by comparing: a read loop that
    // looks for io::ErrEOF() must get exactly that value to end normally. An empty error must also
    // stay empty, or a success would turn into a failure.
    if (!err || err == io::ErrEOF() || err == ErrFileClosed()) return err;
    return errors::Wrapf(err, "%s", name_);
  }
  std::unique_ptr<ReadSeekCloser> in_;
  std::string name_;
};

// What Open gives for a range that starts at or after the end: nothing to fetch.
class emptyReader final : public io::ReadCloser {
 public:
  io::IoResult Read(std::span<std::byte>) override { return {0, io::ErrEOF()}; }
  Error Close() override { return Error(); }
};

}  // namespace

// ---- Registration and construction ----

fs::RegInfo* Register() {
  // A function-local static, so the first call registers the backend and later calls return the
  // same record without registering it again.
  static fs::RegInfo* info = fs::Register({
      .Name = "crypt",
      .Description = "Encrypt/Decrypt a remote",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "remote",
               .Help = "Remote to encrypt/decrypt.\n"
                       "Normally should contain a ':' and a path, e.g. \"myremote:path/to/dir\",\n"
                       "\"myremote:bucket\" or maybe \"myremote:\" (not recommended).",
               .Required = true},
              {.Name = "filename_encryption",
               .Help = "How to encrypt the filenames.",
               .Default = std::string("standard"),
               .Examples = {{.Value = "off", .Help = "Don't encrypt the file names.  Adds a \".bin\" extension only."},
                            {.Value = "standard", .Help = "Encrypt the filenames see the docs for the details."},
                            {.Value = "obfuscate", .Help = "Very simple filename obfuscation."}}},
              {.Name = "directory_name_encryption",
               .Help = "Option to either encrypt directory names or leave them intact.",
               .Default = true,
               .Examples = {{.Value = "true", .Help = "Encrypt directory names."},
                            {.Value = "false", .Help = "Don't encrypt directory names, leave them intact."}}},
              {.Name = "password", .Help = "Password or pass phrase for encryption.", .IsPassword = true},
              {.Name = "password2",
               .Help = "Password or pass phrase for salt. Optional but recommended.\n"
                       "Should be different to the previous password.",
               .IsPassword = true},
              {.Name = "show_mapping",
               .Help = "For all files listed show how the names encrypt.\n"
                       "\n"
                       "If this flag is set then for each file that the remote is asked to\n"
                       "list, it will log a line stating the decrypted file name and the\n"
                       "encrypted file name.\n"
                       "\n"
                       "This is so you can work out which encrypted names are which decrypted\n"
                       "names just in case you need to do something with the encrypted file\n"
                       "names, or for debugging purposes.",
               .Default = false,
               .Hide = fs::OptionHideConfigurator,
               .Advanced = true},
          },
  });
  return info;
}

// Builds the cipher before anything is opened, so a bad password or mode is reported before the
// wrapped remote is contacted. A root that names a stored file gives both a usable Fs and
// fs::ErrorIsFile(), so callers must not take that error for a failure.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  Result<std::shared_ptr<cipher>> c = newCipherForConfig(opt);
  if (!c.ok()) return {nullptr, c.error()};
  if (opt.Remote.empty()) {
    return {nullptr, errors::New("crypt can't point to an empty remote - check the value of the remote setting")};
  }
  // The context this returns, not ctx, goes to the wrapped remote's constructor below, so what the
  // check recorded in it travels down a chain of wrapped remotes.
  Result<Context> checked = fs::CheckNotWrappingItself(ctx, name, {opt.Remote}, {.kind = "crypt"});
  if (!checked.ok()) return {nullptr, checked.error()};
  const Context& inner = *checked;

  Result<fs::RemoteConfig> wrapped = fs::ConfigFs(opt.Remote);
  if (!wrapped.ok()) return {nullptr, errors::Wrapf(wrapped.error(), "failed to parse remote %q to wrap", opt.Remote)};
  if (!wrapped->info->NewFs) {
    return {nullptr, errors::Errorf("failed to make remote %s to wrap: backend %q has no constructor", wrapped->name,
                                    wrapped->info->Name)};
  }

  // The root may name a stored file: try that first. An empty root names no file.
  fs::NewFsResult made;
  // Kept outside both attempts so that the error messages below name the stored path that was
  // tried last.
  std::string path;
  bool is_file = false;
  if (!root.empty()) {
    // File and directory names may encrypt differently, so the same root can give two stored
    // paths. With filename_encryption "off", the root "docs/a" is tried here as "docs/a.bin" and,
    // if that is no file, below as "docs/a".
    Result<std::string> enc = (*c)->EncryptFileName(root);
    if (!enc.ok()) return {nullptr, enc.error()};
    path = fspath::JoinRootPath({wrapped->path, *enc});
    made = wrapped->info->NewFs(inner, wrapped->name, path, wrapped->config);
    // Only ErrorIsFile settles the question. Any other outcome, a success included, is dropped,
    // and the root is opened again under its directory name.
    is_file = made.err == fs::ErrorIsFile();
  }
  if (!is_file) {
    Result<std::string> enc = (*c)->EncryptDirName(root);
    if (!enc.ok()) return {nullptr, enc.error()};
    path = fspath::JoinRootPath({wrapped->path, *enc});
    made = wrapped->info->NewFs(inner, wrapped->name, path, wrapped->config);
  }
  // ErrorIsFile is let through here and returned at the end together with the Fs, which is how the
  // caller learns that the root names a file.
  if (made.err && made.err != fs::ErrorIsFile()) {
    return {nullptr, errors::Wrapf(made.err, "failed to make remote %s:%q to wrap", wrapped->name, path)};
  }
  if (!made.fs) return {nullptr, errors::Errorf("failed to make remote %s:%q to wrap", wrapped->name, path)};

  const NameEncryptionMode mode = (*c)->NameEncryptionMode();
  auto f = std::make_shared<Fs>(Fs::Tag{}, name, root, std::move(opt), made.fs, *c);
  fs::Features& ft = *f->Features();
  ft.CaseInsensitive = mode == NameEncryptionOff;
  ft.DuplicateFiles = true;
  ft.CanHaveEmptyDirectories = true;
  ft.BucketBased = true;
  ft.SetTier = true;
  ft.GetTier = true;
  f->InitFeatures(f);
  // Cleared after InitFeatures, so that nothing filled in there can offer it. A block is sealed as
  // a whole under a nonce that follows from its place in the file, so plain writes at arbitrary
  // offsets cannot be passed on to the wrapped remote.
  ft.OpenWriterAt = nullptr;
  return {f, made.err};
}

// Both members point to the same cipher: cipher_impl_ gives access to the keys, the encrypter and
// the decrypter, cipher_ is the general interface. The first copies c and the second moves it.
// Members are initialised in the order the class declares them, not in the order written here, so
// cipher_impl_ must be declared before cipher_, or it would copy a pointer already moved from.
Fs::Fs(Tag, std::string name, std::string root, Options opt, fs::FsPtr wrapped, std::shared_ptr<const cipher> c)
    : ForwardingFs(std::move(name), std::move(root), std::move(wrapped)),
      opt_(std::move(opt)),
      cipher_impl_(c),
      cipher_(std::move(c)) {}

std::string Fs::String() const { return gofmt::Sprintf("Encrypted drive '%s:%s'", Name(), Root()); }

Result<std::string> Fs::EncryptFileName(const std::string& remote) const { return cipher_->EncryptFileName(remote); }
Result<std::string> Fs::DecryptFileName(const std::string& remote) const { return cipher_->DecryptFileName(remote); }

// True when data stored by one remote can be read by the other. Names play no part, which is
// enough for moving or copying a single object, whose new name is encrypted afresh.
bool Fs::sameDataKey(const Fs& other) const {
  return this == &other || SameBytes(cipher_impl_->dataKey(), other.cipher_impl_->dataKey());
}

// True when both remotes store a given plain path under the same name. Equal keys are not enough:
// of two remotes with the same passwords, one with directory_name_encryption set to false stores
// its directories under other names.
bool Fs::sameNames(const Fs& other) const {
  if (this == &other) return true;
  const cipher& a = *cipher_impl_;
  const cipher& b = *other.cipher_impl_;
  return a.NameEncryptionMode() == b.NameEncryptionMode() && opt_.DirectoryNameEncryption == other.opt_.DirectoryNameEncryption &&
         SameBytes(a.nameKey(), b.nameKey()) && SameBytes(a.nameTweak(), b.nameTweak());
}

// ---- Translation ----

std::shared_ptr<Object> Fs::newObject(fs::ObjectPtr o) { return std::make_shared<Object>(shared_from_this(), std::move(o)); }

// Describes the upload as the wrapped remote will see it. Only the name is encrypted here, so a
// name that cannot be encrypted fails before any data is read; the size is worked out from src
// when it is asked for.
Result<fs::ObjectInfoPtr> Fs::newObjectInfo(const fs::ObjectInfoPtr& src) {
  ZX_ASSIGN_OR_RETURN(std::string remote, cipher_->EncryptFileName(src->Remote()));
  return fs::ObjectInfoPtr(std::make_shared<ObjectInfo>(shared_from_this(), src, std::move(remote)));
}

// Works on a copy, so the wrapped remote's own entry keeps its stored name. A name that does not
// decrypt is left as stored; decryptEntries has already filtered those out before it calls this.
fs::DirectoryPtr Fs::newDir(const Context& ctx, const fs::DirectoryPtr& dir) {
  fs::DirPtr d = fs::NewDirCopy(ctx, *dir);
  const std::string remote = dir->Remote();
  Result<std::string> plain = cipher_->DecryptDirName(remote);
  if (!plain.ok()) {
    fs::Debugf(remote, "Undecryptable dir name: %v", plain.error());
  } else {
    d->SetRemote(*plain);
  }
  return d;
}

namespace {

// A stored name that does not decrypt (another password, a file put there by hand) is left out
// of the listing, but counted as an error in the caller's statistics group: a sync must not take
// what it could not read for absent and delete its copy at the destination. Trying again reads
// the same names, so the error is not retried.
void countUndecryptable(const Context& ctx, const std::string& remote, const char* kind, const Error& err) {
  fs::Logf(remote, "Skipping undecryptable %s name: %v", kind, err);
  accounting::Stats(ctx)->Error(
      fserrors::NoRetryError(errors::Errorf("undecryptable %s name %q: %v", kind, remote, err)));
}

}  // namespace

// Turns a stored listing into a plain one. Entries whose names do not decrypt are skipped and the
// rest are still returned, but an entry that is neither an object nor a directory fails the whole
// listing.
Result<fs::DirEntries> Fs::decryptEntries(const Context& ctx, const fs::DirEntries& entries) {
  fs::DirEntries out;
  out.reserve(entries.size());
  for (const fs::DirEntryPtr& entry : entries) {
    if (auto o = std::dynamic_pointer_cast<fs::Object>(entry)) {
      const std::string remote = o->Remote();
      Result<std::string> plain = cipher_->DecryptFileName(remote);
      // Tested only after decryption has failed, so a stored name that decrypts is listed even if
      // it looks like a temporary one. The substr takes the last segment: for "dir/x" it starts at
      // 4, and for "x" rfind gives npos, which wraps to 0 when 1 is added, so the whole name is
      // tested.
      if (!plain.ok() && fspath::IsTempName(std::string_view(remote).substr(remote.rfind('/') + 1))) {
        // The temporary file of an upload into the wrapped remote (one still being written, or
        // left by a process that was killed): never one of this remote's names, and no reason
        // for a sync to hold back its deletions.
        fs::Debugf(remote, "Skipping the temporary file of an upload");
        continue;
      }
      if (!plain.ok()) {
        countUndecryptable(ctx, remote, "file", plain.error());
        continue;
      }
      if (opt_.ShowMapping) fs::Logf(*plain, "Encrypts to %q", remote);
      out.push_back(newObject(std::move(o)));
    } else if (auto d = std::dynamic_pointer_cast<fs::Directory>(entry)) {
      const std::string remote = d->Remote();
      Result<std::string> plain = cipher_->DecryptDirName(remote);
      if (!plain.ok()) {
        countUndecryptable(ctx, remote, "dir", plain.error());
        continue;
      }
      if (opt_.ShowMapping) fs::Logf(*plain, "Encrypts to %q", remote);
      out.push_back(newDir(ctx, d));
    } else {
      // A null entry fails both casts and ends here too, which is why entry is checked before its
      // type is read.
      return errors::New("Unknown object type " + (entry ? fs::log_internal::TypeName(typeid(*entry)) : "<nil>"));
    }
  }
  return out;
}

// ---- Fs ----

Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  ZX_ASSIGN_OR_RETURN(std::string enc, cipher_->EncryptDirName(dir));
  ZX_ASSIGN_OR_RETURN(fs::DirEntries entries, Wrapped()->List(ctx, enc));
  return decryptEntries(ctx, entries);
}

Error Fs::ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) {
  const auto& list_r = Wrapped()->Features()->ListR;
  if (!list_r) return fs::ErrorNotImplemented();
  ZX_ASSIGN_OR_RETURN(std::string enc, cipher_->EncryptDirName(dir));
  // The callback gets each batch already decrypted. ctx and callback are captured by reference, so
  // the lambda is valid only while this call is running. An error from either step is handed back
  // to the wrapped remote's lister.
  return list_r(ctx, enc, [&](fs::DirEntries entries) -> Error {
    ZX_ASSIGN_OR_RETURN(fs::DirEntries plain, decryptEntries(ctx, entries));
    return callback(std::move(plain));
  });
}

Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  ZX_ASSIGN_OR_RETURN(std::string enc, cipher_->EncryptFileName(remote));
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, Wrapped()->NewObject(ctx, enc));
  return fs::ObjectPtr(newObject(std::move(o)));
}

Error Fs::Mkdir(const Context& ctx, const std::string& dir) {
  ZX_ASSIGN_OR_RETURN(std::string enc, cipher_->EncryptDirName(dir));
  return Wrapped()->Mkdir(ctx, enc);
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  ZX_ASSIGN_OR_RETURN(std::string enc, cipher_->EncryptDirName(dir));
  return Wrapped()->Rmdir(ctx, enc);
}

// The common path of Put, PutStream and Update, which differ only in put_fn. Data is pulled, not
// pushed: put_fn reads from the hasher, which reads from the accounting, then the read-ahead if
// there is one, then the encrypter, then in. Afterwards the digest of what was read is compared
// with the hash the wrapped remote gives for the stored object.
Result<fs::ObjectPtr> Fs::put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options, const PutFn& put_fn) {
  ZX_ASSIGN_OR_RETURN(fs::ObjectInfoPtr info, newObjectInfo(src));
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<io::Reader> encrypted, cipher_->EncryptData(Borrow(in)));

  // The caller's hash kinds are of the plain data, which the wrapped remote never sees.
  fs::OpenOptions put_options;
  for (const auto& option : options) {
    if (dynamic_cast<const fs::HashesOption*>(option.get()) == nullptr) put_options.push_back(option);
  }
  // The encryption runs ahead of the upload on a read-ahead thread, under the accounting, so that
  // encrypting, hashing and writing proceed side by side. Declared after the stream it reads, it
  // is stopped before that goes on every way out.
  auto [bare, wrap] = accounting::UnWrap(encrypted);
  NonClosingReader ahead_source(*bare);
  std::unique_ptr<asyncreader::AsyncReader> ahead;
  // The plain size decides: 1048576 bytes or an unknown size (negative) gets the thread, 1048575
  // does not.
  if (src->Size() < 0 || src->Size() >= kEncryptAheadFrom) {
    Result<std::unique_ptr<asyncreader::AsyncReader>> r = asyncreader::New(&ahead_source, kEncryptAheadBuffers);
    // Failing to start the read-ahead is no reason to fail the upload: ahead stays null and the
    // encrypter is read directly.
    if (r.ok()) ahead = std::move(r).value();
  }
  const std::shared_ptr<io::Reader> accounted = wrap(ahead ? Borrow(*ahead) : bare);

  // The hasher sees every encrypted byte the upload reads, once, on a thread of its own. A remote
  // that digests what it stores while writing (the local disk, asked by the HashesOption) takes
  // that digest from the stream instead of hashing the bytes again, and answers the check below
  // from it rather than reading the object back.
  const hash::Type ht = Wrapped()->Hashes().GetOne();
  std::unique_ptr<hash::MultiHasher> hasher;
  // Declared after hasher so that it is destroyed first; its hashing thread writes into that
  // hasher.
  std::optional<digestingReader> digested;
  io::Reader* upload = accounted.get();
  if (ht != hash::None) {
    ZX_ASSIGN_OR_RETURN(hasher, hash::NewMultiHasherTypes(hash::Set(ht)));
    upload = &digested.emplace(*accounted, *hasher, ht);
    put_options.push_back(std::make_shared<fs::HashesOption>(hash::Set(ht)));
  }

  // The result is kept, not returned at once on failure, because the read-ahead and the hashing
  // must first be brought to an end. Only then is a failed upload reported, and it takes
  // precedence over a hashing error.
  Result<fs::ObjectPtr> put = put_fn(ctx, *upload, info, put_options);
  if (ahead) ahead->Abandon();
  const hash::DigestingReader::Digests digests = digested ? digested->StreamDigests() : hash::DigestingReader::Digests{};
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, std::move(put));

  if (hasher) {
    if (digests.err) return errors::Wrap(digests.err, "failed to hash data");
    const std::string src_hash = digests.sums.count(ht) ? digests.sums.at(ht) : std::string();
    Result<std::string> dst_hash = o->Hash(ctx, ht);
    if (!dst_hash.ok()) return errors::Wrap(dst_hash.error(), "failed to read destination hash");
    // An empty hash on either side means that there is nothing to compare, and the upload counts
    // as done.
    if (!src_hash.empty() && !dst_hash->empty() && src_hash != *dst_hash) {
      // A failed removal is only logged, so that the caller still gets the mismatch as the error.
      // For Update, the object removed is the one that was just overwritten.
      if (Error err = o->Remove(ctx)) fs::Errorf(o, "Failed to remove corrupted object: %v", err);
      return errors::Errorf("corrupted on transfer: %v crypted hash differ %q vs %q", ht, src_hash, *dst_hash);
    }
  }
  return fs::ObjectPtr(newObject(std::move(o)));
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions& options) {
  return put(ctx, in, src, options, [this](const Context& c, io::Reader& r, const fs::ObjectInfoPtr& s,
                                           const fs::OpenOptions& o) { return Wrapped()->Put(c, r, s, o); });
}

Result<fs::ObjectPtr> Fs::PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const fs::OpenOptions& options) {
  const fs::PutFn& put_stream = Wrapped()->Features()->PutStream;
  if (!put_stream) return errors::New("can't PutStream");
  return put(ctx, in, src, options, put_stream);
}

// Does not go through put: there is no read-ahead, and the stored object's hash is not compared
// afterwards.
Result<fs::ObjectPtr> Fs::PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                       const fs::OpenOptions&) {
  const fs::PutFn& put_unchecked = Wrapped()->Features()->PutUnchecked;
  if (!put_unchecked) return errors::New("can't PutUnchecked");
  ZX_ASSIGN_OR_RETURN(fs::ObjectInfoPtr info, newObjectInfo(src));
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<io::Reader> encrypted, cipher_->EncryptData(Borrow(in)));
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, put_unchecked(ctx, *encrypted, info, {}));
  return fs::ObjectPtr(newObject(std::move(o)));
}

// ---- Optional operations ----

Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  const auto& copy = Wrapped()->Features()->Copy;
  auto src_obj = std::dynamic_pointer_cast<Object>(src);
  // The stored bytes are copied as they are, header and nonce included, so this remote can read
  // the copy only if its data key is the same. The name keys may differ, as the new name is
  // encrypted with this remote's cipher.
  if (!copy || !src_obj || !sameDataKey(*src_obj->f_)) return fs::ErrorCantCopy();
  ZX_ASSIGN_OR_RETURN(std::string enc, cipher_->EncryptFileName(remote));
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, copy(ctx, src_obj->Wrapped(), enc));
  return fs::ObjectPtr(newObject(std::move(o)));
}

Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) {
  const auto& move = Wrapped()->Features()->Move;
  auto src_obj = std::dynamic_pointer_cast<Object>(src);
  // The same condition as in Copy: the content is not encrypted again, only the object's name is.
  if (!move || !src_obj || !sameDataKey(*src_obj->f_)) return fs::ErrorCantMove();
  ZX_ASSIGN_OR_RETURN(std::string enc, cipher_->EncryptFileName(remote));
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, move(ctx, src_obj->Wrapped(), enc));
  return fs::ObjectPtr(newObject(std::move(o)));
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                  const std::string& dst_remote) {
  const auto& dir_move = Wrapped()->Features()->DirMove;
  if (!dir_move) return fs::ErrorCantDirMove();
  auto src_fs = std::dynamic_pointer_cast<Fs>(src);
  if (!src_fs) {
    fs::Debugf(src, "Can't move directory - not same remote type");
    return fs::ErrorCantDirMove();
  }
  // Everything below the directory keeps its stored names and content.
  if (!sameDataKey(*src_fs) || !sameNames(*src_fs)) {
    fs::Debugf(src, "Can't move directory - encrypted with other keys");
    return fs::ErrorCantDirMove();
  }
  ZX_ASSIGN_OR_RETURN(std::string src_enc, cipher_->EncryptDirName(src_remote));
  ZX_ASSIGN_OR_RETURN(std::string dst_enc, cipher_->EncryptDirName(dst_remote));
  return dir_move(ctx, src_fs->Wrapped(), src_enc, dst_enc);
}

// The wrapped remote reports stored paths; the callback given to it turns them into plain ones
// before calling notify. A path that does not decrypt is logged and dropped, so notify is not
// called with a stored name.
void Fs::ChangeNotify(const Context& ctx, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) {
  const auto& change_notify = Wrapped()->Features()->ChangeNotify;
  if (!change_notify) return;
  // The wrapped remote may call this after the crypt remote is gone: hold only the cipher.
  std::shared_ptr<const cipher> c = cipher_impl_;
  std::string self = String();
  auto translate = [c, self = std::move(self), notify = std::move(notify)](const std::string& path, fs::EntryType type) {
    Result<std::string> plain = std::string();
    // The entry type picks the decryption, since a directory's name may be stored in another form
    // than a file's, for instance without the ".bin" of the "off" mode.
    if (type == fs::EntryDirectory) {
      plain = c->DecryptDirName(path);
    } else if (type == fs::EntryObject) {
      plain = c->DecryptFileName(path);
    } else {
      fs::Errorf(path, "crypt ChangeNotify: ignoring unknown EntryType %d", type);
      return;
    }
    if (!plain.ok()) {
      fs::Logf(self, "ChangeNotify was unable to decrypt %q: %s", path, plain.error());
      return;
    }
    notify(*plain, type);
  };
  change_notify(ctx, std::move(translate), std::move(intervals));
}

// The plain path does not tell whether it is a file or a directory, so it is looked up as a file
// first. If that lookup fails for whatever reason, the path is taken for a directory, and the
// wrapped remote decides whether a link can be made.
Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  const auto& link = Wrapped()->Features()->PublicLink;
  if (!link) return errors::New("PublicLink not supported");
  Result<fs::ObjectPtr> o = NewObject(ctx, remote);
  // The static cast holds because NewObject returns only objects made by newObject.
  if (o.ok()) return link(ctx, std::static_pointer_cast<Object>(*o)->Wrapped()->Remote());
  ZX_ASSIGN_OR_RETURN(std::string enc, cipher_->EncryptDirName(remote));
  return link(ctx, enc);
}

Error Fs::MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) {
  const auto& merge = Wrapped()->Features()->MergeDirs;
  if (!merge) return errors::New("MergeDirs not supported");
  std::vector<fs::DirectoryPtr> out;
  out.reserve(dirs.size());
  for (const fs::DirectoryPtr& dir : dirs) {
    ZX_ASSIGN_OR_RETURN(std::string enc, cipher_->EncryptDirName(dir->Remote()));
    // The stored name is set on a copy, so the caller's directories keep their plain names.
    out.push_back(fs::NewDirCopy(ctx, *dir)->SetRemote(enc));
  }
  return merge(ctx, out);
}

Result<fs::WriterAtCloserPtr> Fs::OpenWriterAt(const Context&, const std::string&, int64_t) {
  return fs::ErrorNotImplemented();
}

// Finds the hash the stored object should have without downloading its content. The stored bytes
// follow from the data key, the nonce and the plain data, so src is encrypted again under the
// nonce from the stored header and the result is hashed, not kept. This still reads the whole of
// src.
Result<std::string> Fs::ComputeHash(const Context& ctx, const std::shared_ptr<Object>& o, const fs::ObjectPtr& src,
                                    hash::Type type) {
  // Both ends of the range are inclusive: 0 to 31 are the 32 bytes of the header, 8 of magic and
  // 24 of nonce.
  const fs::OpenOptions header_range = {std::make_shared<fs::RangeOption>(0, kFileHeaderSize - 1)};
  Result<fs::ReadCloserPtr> header = o->Wrapped()->Open(ctx, header_range);
  if (!header.ok()) return errors::Wrap(header.error(), "failed to open object to read nonce");
  // newDecrypter reads and checks the header, and closes the reader itself if that fails, so no
  // Close is needed on the error path.
  Result<std::unique_ptr<decrypter>> d = cipher_impl_->newDecrypter(std::move(*header));
  if (!d.ok()) return errors::Wrap(d.error(), "failed to open object to read nonce");
  const Nonce nonce = (*d)->initialNonce();
  if (nonce == Nonce{}) fs::Errorf(o, "empty nonce read");
  if (Error err = (*d)->Close()) return errors::Wrap(err, "failed to close nonce read");

  Result<fs::ReadCloserPtr> in = src->Open(ctx, {});
  if (!in.ok()) return errors::Wrap(in.error(), "failed to open src");
  // A lambda, so that its several error returns all lead to the Close below. The encrypter only
  // borrows the source and is gone when the lambda returns, before the source is closed.
  auto hash_source = [&]() -> Result<std::string> {
    Result<std::unique_ptr<encrypter>> enc = cipher_impl_->newEncrypter(Borrow(**in), nonce);
    if (!enc.ok()) return errors::Wrap(enc.error(), "failed to make encrypter");
    Result<std::unique_ptr<hash::MultiHasher>> hasher = hash::NewMultiHasherTypes(hash::Set(type));
    if (!hasher.ok()) return errors::Wrap(hasher.error(), "failed to make hasher");
    Result<int64_t> copied = io::Copy(**hasher, **enc);
    if (!copied.ok()) return errors::Wrap(copied.error(), "failed to hash data");
    return (*hasher)->Sums()[type];
  };
  Result<std::string> digest = hash_source();
  Error close_err = (*in)->Close();
  // An error from hashing is the more telling one, so a failed Close is reported only when the
  // digest itself succeeded.
  if (digest.ok() && close_err) return close_err;
  return digest;
}

// ---- Object ----

std::string Object::Remote() const {
  // The name is decrypted again on each call. If it does not decrypt, the stored name is returned,
  // since this method has no way to report an error.
  const std::string remote = Wrapped()->Remote();
  Result<std::string> plain = f_->cipher_->DecryptFileName(remote);
  if (!plain.ok()) {
    fs::Debugf(remote, "Undecryptable file name: %v", plain.error());
    return remote;
  }
  return *plain;
}

std::string Object::String() const {
  // Checked first because Remote would follow the null pointer.
  if (!Wrapped()) return "<nil>";
  return Remote();
}

// The plain size, worked out from the stored one without reading any data: 100064 stored bytes
// give 100000. An unknown size stays unknown as -1. A size no encrypted file can have, such as 31
// (shorter than the header) or 48 (a last block with no data), gives 0 and a debug message.
int64_t Object::Size() const {
  const int64_t stored = Wrapped()->Size();
  if (stored < 0) return -1;
  Result<int64_t> size = f_->cipher_->DecryptedSize(stored);
  if (!size.ok()) {
    fs::Debugf(this, "Bad size for decrypt: %v", size.error());
    return 0;
  }
  return *size;
}

// The wrapped remote's hashes are of the encrypted bytes and would match no hash of the plain
// data. ComputeHash is the way to compare this object with a plain source.
Result<std::string> Object::Hash(const Context&, hash::Type) { return hash::ErrUnsupported(); }

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options) {
  fs::OpenOptions passed;
  // The range is resolved against the plain size, as callers count in plain bytes. The options
  // collected in passed go along with each open of the stored object.
  const fs::OpenRange range =
      fs::DecodeOpenRange(options, Size(), [&](const std::shared_ptr<fs::OpenOption>& o) { passed.push_back(o); });
  const int64_t offset = range.offset, limit = range.limit;
  const int64_t size = Size();
  // An offset of 0 is left out on purpose: an empty file, or one whose size is bad and shows as 0,
  // still goes to the decrypter, which checks its header. An unknown size goes there too.
  if (offset > 0 && size >= 0 && offset >= size) return fs::ReadCloserPtr(std::make_unique<emptyReader>());

  fs::ObjectPtr o = Wrapped();
  // The stored object's own errors when opening (it is gone, say) reach the caller unchanged.
  auto open_err = std::make_shared<Error>();
  // Captures by value, shared error slot included, because the decrypter keeps this function for
  // later seeks, after Open has returned.
  OpenRangeSeek open = [o, passed, open_err](const Context& c, int64_t under_offset, int64_t under_limit) {
    fs::OpenOptions opts = passed;
    // The whole file from the start needs no range option, so a plain full read reaches the
    // wrapped remote as an ordinary open.
    if (under_offset != 0 || under_limit >= 0) {
      int64_t end = -1;
      if (under_limit >= 0) {
        // The range's end is inclusive. Plain offset 70000 with limit 100 lies in block 1, stored
        // from 32 + 65552 = 65584 and 65552 bytes long, so end is 131135. If the object has only
        // 100064 stored bytes, that is past its last byte, and -1 leaves the range open instead.
        end = under_offset + under_limit - 1;
        if (end >= o->Size()) end = -1;
      }
      opts.push_back(std::make_shared<fs::RangeOption>(under_offset, end));
    }
    Result<fs::ReadCloserPtr> r = o->Open(c, opts);
    *open_err = r.error();
    return r;
  };
  Result<std::unique_ptr<ReadSeekCloser>> r = f_->cipher_->DecryptDataSeek(ctx, std::move(open), offset, limit);
  if (!r.ok()) {
    if (r.error() == *open_err) return r.error();
    // Errors of the decryption itself, such as a bad header, get the plain name here; those met
    // later while reading get it from namedReader.
    return errors::Wrapf(r.error(), "%s", Remote());
  }
  return fs::ReadCloserPtr(std::make_unique<namedReader>(std::move(*r), Remote()));
}

// Runs the common upload path with the wrapped object's own Update in place of a put. The lambda
// returns that same object, so put checks its hash after the write; the new Object that put makes
// around it is dropped and only the error is kept.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions& options) {
  fs::ObjectPtr o = Wrapped();
  Result<fs::ObjectPtr> r = f_->put(ctx, in, src, options,
                                    [o](const Context& c, io::Reader& r, const fs::ObjectInfoPtr& s,
                                        const fs::OpenOptions& opts) -> Result<fs::ObjectPtr> {
                                      ZX_RETURN_IF_ERROR(o->Update(c, r, s, opts));
                                      return o;
                                    });
  return r.error();
}

Error Object::SetTier(const std::string& tier) {
  // Not each wrapped object has tiers, so the ability is looked up at run time. The tier name is
  // passed on unchanged.
  if (auto* setter = dynamic_cast<fs::SetTierer*>(Wrapped().get())) return setter->SetTier(tier);
  return errors::New("crypt: underlying remote does not support SetTier");
}

// ---- ObjectInfo ----

int64_t ObjectInfo::Size() const {
  // The stored size that the wrapped remote should expect. A plain size of 100000 gives 32 for the
  // header, 65552 for the full block and 34464 + 16 for the rest, 100064 in all. A negative size
  // means unknown and must stay so, not go into that sum.
  const int64_t size = src_->Size();
  if (size < 0) return size;
  return EncryptedSize(size);
}

// The source's hashes are of the plain data and would not match the encrypted bytes being
// uploaded, so the wrapped remote is given an empty hash. The check in put covers the transfer
// instead.
Result<std::string> ObjectInfo::Hash(const Context&, hash::Type) { return std::string(); }

}  // namespace zorvex::backend::crypt

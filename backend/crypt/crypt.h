#pragma once
// The crypt backend: a remote that wraps another remote (its `remote` setting) and stores every
// file there under an encrypted name with encrypted content (the format of cipher.h), while its own
// users see plain names, plain sizes and plain content.
//
//   crypt::Register();  // once, from the program's list of backends
//   [secret]
//   type = crypt
//   remote = store:encrypted
//   password = <obscured>
//
// Behaviour beyond translating each call:
//   - Uploads (Put, PutStream, Update) are checked: when the wrapped remote offers a hash, the
//     first kind it offers is computed over the encrypted bytes as they stream out (once, on a
//     thread of its own, while the encryption runs ahead on another) and compared with what the
//     wrapped remote reports for the stored object; on a difference the stored object is removed
//     and the upload fails with "corrupted on transfer: ...". The wrapped remote is asked for
//     that kind with a HashesOption and may take it from the stream (hash::DigestingReader), so a
//     local disk neither hashes the bytes again nor reads the object back.
//   - The remote offers no hashes of its own; ComputeHash gives the hash the wrapped remote would
//     report for a stored file if a given plain source were stored with that file's nonce (so two
//     trees can be compared without downloading the stored side).
//   - Stored files whose names do not decrypt (another password, not encrypted) are left out of
//     listings, logged at NOTICE ("Skipping undecryptable file name: %v", "... dir name: %v") and
//     each counted as a no-retry error in the statistics group of the listing's context, so a
//     sync from such a remote deletes nothing at its destination.
//   - Reading checks every block; a block or header that fails is an error naming the file,
//     never data. Ranged reads fetch only the header and the blocks the range needs.
//   - Server-side Copy, Move and DirMove are offered only when the wrapped remote has them, and
//     used only between crypt remotes with the same keys (otherwise the caller copies through).
//
// Ownership: a crypt remote owns the wrapped remote, which it makes itself (through the wrapped
// backend's constructor, not through the cache of remotes); objects keep their remote alive.
//
// Thread-safety: as the wrapped remote allows. The remote's state is fixed after NewFs (the
// wrapper link is set once, under a lock), the cipher is read-only, and each stream carries its own
// lock.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/crypt/cipher.h"
#include "fs/features.h"
#include "fs/registry.h"
#include "fs/types.h"
#include "fs/name_cipher.h"
#include "fs/underlying.h"
#include "fs/wrapper.h"

namespace zorvex::backend::crypt {

class cipher;
class Object;

// Registers the backend "crypt" (description "Encrypt/Decrypt a remote", flag prefix "crypt")
// with its options remote, filename_encryption, directory_name_encryption, password, password2 and
// show_mapping, the first time it is called; returns the registration.
fs::RegInfo* Register();

// The constructor: options from m, the cipher, then the wrapped remote made from the `remote`
// setting at the wrapped path joined with the encrypted root, tried first as a file (giving a
// remote over the file's directory together with fs::ErrorIsFile()) and then as a directory.
// Errors: those of the options and of NewCipher, unchanged; "crypt can't point to an empty remote -
// check the value of the remote setting"; "can't point crypt remote at itself - check the value of
// the remote setting"; "crypt remote %q refers back to itself through other remotes - check the
// value of the remote setting" (crypt remotes wrapping each other in a circle); "failed to parse
// remote %q to wrap: ..."; "failed to make remote %s:%q to wrap: ...".
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The record (InitFeatures): the flags below as the wrapped remote has them, and every optional
// operation the wrapped remote has except OpenWriterAt (a write at an offset cannot be encrypted).
// What is not declared here is fs::ForwardingFs's: the wrapped remote's, unchanged.
class Fs final : public fs::ForwardingFs,
                 public fs::Underlying,
                 public fs::FileNameCipher,
                 public std::enable_shared_from_this<Fs> {
  struct Tag {};

 public:
  Fs(Tag, std::string name, std::string root, Options opt, fs::FsPtr wrapped, std::shared_ptr<const cipher> c);

  // ---- Info ----
  // The empty set: stored hashes are of encrypted bytes (see ComputeHash).
  hash::Set Hashes() const override { return hash::Set(); }
  // "Encrypted drive 'NAME:ROOT'"; Root() is the root as passed to NewFs, also when it names a file.
  std::string String() const override;

  // ---- Fs ----
  // The wrapped listing of the encrypted directory, translated; entries whose names do not
  // decrypt are left out and counted as errors (see the top of this file). The wrapped remote's
  // errors unchanged.
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Rmdir(const Context& ctx, const std::string& dir) override;

  // ---- Optional operations (present in Features only where the wrapped remote has them) ----
  // Server-side copy of a crypt object of a remote with the same data key; else ErrorCantCopy().
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  // As Copy; else ErrorCantMove().
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  // From a crypt remote with the same keys and name settings; else ErrorCantDirMove().
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  // The wrapped notifications with paths decrypted; paths that do not decrypt are dropped.
  void ChangeNotify(const Context& ctx, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) override;
  // The wrapped remote, rooted at the encrypted root.
  std::vector<fs::FsPtr> UnderlyingRemotes() override { return {Wrapped()}; }
  // A link to the stored (encrypted) file, or to the encrypted directory.
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;
  // The wrapped PutUnchecked of the encrypted stream, without verification.
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override;
  Error MergeDirs(const Context& ctx, const std::vector<fs::DirectoryPtr>& dirs) override;
  Error ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) override;
  // Never offered: ErrorNotImplemented().
  Result<fs::WriterAtCloserPtr> OpenWriterAt(const Context& ctx, const std::string& remote, int64_t size) override;

  // ---- Own operations ----
  // The cipher's name operations.
  Result<std::string> EncryptFileName(const std::string& remote) const override;
  Result<std::string> DecryptFileName(const std::string& remote) const override;
  // The digest of kind type that the wrapped remote would report for o's stored file if src's
  // content were stored with o's nonce (read from o's 32-byte header; src is read whole). Errors
  // wrapped with "failed to open object to read nonce", "failed to close nonce read", "failed to
  // open src", "failed to make encrypter", "failed to make hasher", "failed to hash data".
  Result<std::string> ComputeHash(const Context& ctx, const std::shared_ptr<Object>& o, const fs::ObjectPtr& src,
                                  hash::Type type);

  const CipherPtr& GetCipher() const { return cipher_; }
  const Options& Opt() const { return opt_; }

 private:
  friend class Object;
  friend fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                               const configmap::MapperPtr& m);
  using PutFn = std::function<Result<fs::ObjectPtr>(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                                    const fs::OpenOptions& options)>;

  // Encrypts in, uploads it through put_fn and verifies the stored hash.
  Result<fs::ObjectPtr> put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options, const PutFn& put_fn);
  // The ObjectInfo the wrapped remote sees for src.
  Result<fs::ObjectInfoPtr> newObjectInfo(const fs::ObjectInfoPtr& src);
  std::shared_ptr<Object> newObject(fs::ObjectPtr o);
  Result<fs::DirEntries> decryptEntries(const Context& ctx, const fs::DirEntries& entries);
  fs::DirectoryPtr newDir(const Context& ctx, const fs::DirectoryPtr& dir);
  // Whether other's stored data can be used as it is by this remote.
  bool sameDataKey(const Fs& other) const;
  bool sameNames(const Fs& other) const;

  const Options opt_;
  const std::shared_ptr<const cipher> cipher_impl_;
  const CipherPtr cipher_;
};

// A file of a crypt remote: the stored object of the wrapped remote, seen in plain form.
// What is not declared here is fs::ForwardingObject's: the stored object's, unchanged.
class Object final : public fs::ForwardingObject {
 public:
  Object(std::shared_ptr<crypt::Fs> f, fs::ObjectPtr o) : ForwardingObject(f, std::move(o)), f_(std::move(f)) {}

  // The decrypted path, worked out on each call; the stored path when it does not decrypt.
  std::string Remote() const override;
  std::string String() const override;
  // The plain size; 0 for a stored size that cannot be an encrypted file, -1 when the stored size
  // is not known.
  int64_t Size() const override;
  // Always hash::ErrUnsupported().
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  // A decrypting reader; honours SeekOption and RangeOption (in plain offsets) and passes other
  // options on. The reader is a crypt::ReadSeekCloser unless the range starts at or after the end.
  // Errors of the stored data name the file.
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  // Uploads the encrypted stream through the stored object's Update, verified as Put is.
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;

  // The empty text: the stored object's type is that of encrypted bytes.
  std::string MimeType(const Context&) override { return ""; }
  // Error "crypt: underlying remote does not support SetTier" when the stored object cannot.
  Error SetTier(const std::string& tier) override;

 private:
  friend class crypt::Fs;
  std::shared_ptr<crypt::Fs> f_;
};

// What the wrapped remote sees of an incoming file: the encrypted path and size; no hashes.
class ObjectInfo final : public fs::ObjectInfo {
 public:
  ObjectInfo(std::shared_ptr<crypt::Fs> f, fs::ObjectInfoPtr src, std::string encrypted_remote)
      : f_(std::move(f)), src_(std::move(src)), remote_(std::move(encrypted_remote)) {}

  fs::InfoPtr Fs() const override { return f_; }
  std::string Remote() const override { return remote_; }
  // The caller's.
  std::string String() const override { return src_->String(); }
  // The encrypted size; a negative (unknown) size unchanged.
  int64_t Size() const override;
  // The empty text and no error for every kind.
  Result<std::string> Hash(const Context& ctx, hash::Type type) override;
  bool Storable() const override { return src_->Storable(); }
  Time ModTime(const Context& ctx) override { return src_->ModTime(ctx); }

 private:
  std::shared_ptr<crypt::Fs> f_;
  fs::ObjectInfoPtr src_;
  std::string remote_;
};

}  // namespace zorvex::backend::crypt

#pragma once
// Bases for remotes that wrap other remotes, and the one check that a wrapping remote does not wrap
// itself.
//
// `ForwardingFs` is a remote that passes every call to the remote it wraps; `ForwardingObject` is
// an object that passes every call to the object it wraps. A wrapping backend (encryption, a
// union, a cache …) derives from them and overrides only what it changes:
//
//   class Fs final : public fs::ForwardingFs, public std::enable_shared_from_this<Fs> {
//    public:
//     Fs(std::string name, std::string root, fs::FsPtr wrapped)
//         : ForwardingFs(std::move(name), std::move(root), std::move(wrapped)) {}
//     Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;  // changed
//   };
//   auto f = std::make_shared<Fs>(...);
//   f->Features()->CaseInsensitive = ...;   // own flags first
//   f->InitFeatures(f);                     // Fill, Mask(wrapped), WrapsFs(f, wrapped)
//
// ForwardingFs implements every optional interface of fs/types.h, so a new optional operation added
// here reaches the wrapped remote through every wrapping backend at once; a backend that cannot
// offer one (a ranged write through encryption, say) clears its field after InitFeatures, and the
// record is otherwise the wrapped remote's capabilities (Features::Mask).
//
// What is not forwarded: the remote's own identity (Name, Root, String: "NAME:ROOT" unless
// overridden) and its Features record. Objects, directories and listings are the wrapped remote's
// own unless the subclass wraps them.
//
// Ownership: a ForwardingFs holds the wrapped remote for its life; a ForwardingObject holds its
// remote and the wrapped object. Thread-safety: as the wrapped remote and object allow; the only
// state of the bases that changes after construction is the wrapper link (WrapFs/SetWrapper),
// kept under a lock.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/features.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::fs {

class ForwardingFs : public Fs,
                     public Purger,
                     public Copier,
                     public Mover,
                     public DirMover,
                     public ChangeNotifier,
                     public UnWrapper,
                     public Wrapper,
                     public DirCacheFlusher,
                     public PublicLinker,
                     public PutUncheckeder,
                     public PutStreamer,
                     public MergeDirser,
                     public CleanUpper,
                     public ListRer,
                     public Abouter,
                     public OpenWriterAter,
                     public UserInfoer,
                     public Disconnecter {
 public:
  // wrapped must not be null.
  ForwardingFs(std::string name, std::string root, FsPtr wrapped);

  // Builds the record once the remote is held by self (self.get() == this): Fill(this), then
  // Mask(wrapped), then WrapsFs(self, wrapped), keeping the flags set before. Call it once from
  // the constructor function, after setting the remote's own flags.
  fs::Features& InitFeatures(const FsPtr& self);

  // ---- Info ----
  fs::Features* Features() override { return &features_; }
  // The wrapped remote's.
  hash::Set Hashes() const override { return wrapped_->Hashes(); }
  std::string Name() const override { return name_; }
  std::string Root() const override { return root_; }
  // "NAME:ROOT".
  std::string String() const override;
  // The wrapped remote's.
  std::chrono::nanoseconds Precision() const override { return wrapped_->Precision(); }

  // ---- Fs: the wrapped remote's, unchanged ----
  Result<DirEntries> List(const Context& ctx, const std::string& dir) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  Result<ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<ObjectPtr> Put(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                        const OpenOptions& options) override;
  Error Rmdir(const Context& ctx, const std::string& dir) override;

  // ---- Optional operations: the wrapped remote's Features field of the same name ----
  // Present in this remote's record only where the wrapped record has them. Called directly
  // while absent there: ErrorCantPurge, ErrorCantCopy, ErrorCantMove, ErrorCantDirMove, nothing
  // (ChangeNotify, DirCacheFlush), or ErrorNotImplemented (the others).
  Error Purge(const Context& ctx) override;
  Result<ObjectPtr> Copy(const Context& ctx, const ObjectPtr& src, const std::string& remote) override;
  Result<ObjectPtr> Move(const Context& ctx, const ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  void ChangeNotify(const Context& ctx, ChangeNotifyFunc notify, PollIntervalChan intervals) override;
  void DirCacheFlush() override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;
  Result<ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                 const OpenOptions& options) override;
  Result<ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                              const OpenOptions& options) override;
  Error MergeDirs(const Context& ctx, const std::vector<DirectoryPtr>& dirs) override;
  Error CleanUp(const Context& ctx) override;
  Error ListR(const Context& ctx, const std::string& dir, const ListRCallback& callback) override;
  Result<Usage> About(const Context& ctx) override;
  Result<WriterAtCloserPtr> OpenWriterAt(const Context& ctx, const std::string& remote, int64_t size) override;
  Result<std::map<std::string, std::string>> UserInfo(const Context& ctx) override;
  Error Disconnect(const Context& ctx) override;

  // ---- Wrapping ----
  // The wrapped remote.
  FsPtr UnWrap() override { return wrapped_; }
  // The remote that wraps this one (set by its InitFeatures through SetWrapper), or null.
  FsPtr WrapFs() override;
  void SetWrapper(const FsPtr& wrapper) override;

  const FsPtr& Wrapped() const { return wrapped_; }

 protected:
  fs::Features features_;

 private:
  const std::string name_;
  const std::string root_;
  const FsPtr wrapped_;
  std::mutex wrapper_mu_;
  std::weak_ptr<Fs> wrapper_;
};

// An object seen through a wrapping remote: Fs() is the wrapping remote, everything else the
// wrapped object's, including the optional object interfaces (MimeType, ID, GetTier give the
// empty text and SetTier the error "can't set tier: not supported by the remote" when the wrapped
// object lacks them). UnWrap gives the wrapped object.
class ForwardingObject : public Object,
                         public ObjectUnWrapper,
                         public MimeTyper,
                         public IDer,
                         public GetTierer,
                         public SetTierer {
 public:
  // f and wrapped must not be null.
  ForwardingObject(InfoPtr f, ObjectPtr wrapped) : fs_(std::move(f)), o_(std::move(wrapped)) {}

  InfoPtr Fs() const override { return fs_; }
  std::string Remote() const override { return o_->Remote(); }
  std::string String() const override { return o_->String(); }
  int64_t Size() const override { return o_->Size(); }
  Time ModTime(const Context& ctx) override { return o_->ModTime(ctx); }
  bool Storable() const override { return o_->Storable(); }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override { return o_->Hash(ctx, type); }
  Result<ReadCloserPtr> Open(const Context& ctx, const OpenOptions& options) override {
    return o_->Open(ctx, options);
  }
  Error Update(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src, const OpenOptions& options) override {
    return o_->Update(ctx, in, src, options);
  }
  Error Remove(const Context& ctx) override { return o_->Remove(ctx); }
  Error SetModTime(const Context& ctx, Time t) override { return o_->SetModTime(ctx, t); }

  ObjectPtr UnWrap() override { return o_; }
  std::string MimeType(const Context& ctx) override;
  std::string ID() override;
  std::string GetTier() override;
  Error SetTier(const std::string& tier) override;

  const ObjectPtr& Wrapped() const { return o_; }

 private:
  const InfoPtr fs_;
  const ObjectPtr o_;
};

// How a wrapping backend words the refusals of CheckNotWrappingItself.
struct SelfWrapTexts {
  std::string_view kind;                       // the backend: "crypt", "alias", "union"
  std::string_view through = "other remotes";  // what the cycle runs through
  std::string_view setting = "remote";         // the setting that names the wrapped remotes
};

// The check a wrapping remote named name makes before it makes the remotes it wraps (targets:
// their remote strings). Refused, with these errors (KIND, THROUGH, SETTING from texts):
//   a target "NAME:…": "can't point KIND remote at itself - check the value of the remote setting";
//   name already being made on the way to this call (remotes that wrap each other in a circle,
//   of any wrapping backends): "KIND remote %q refers back to itself through THROUGH - check the
//   value of the SETTING setting".
// Otherwise gives the context to make the wrapped remotes with: ctx with name added to the names
// being made.
Result<Context> CheckNotWrappingItself(const Context& ctx, const std::string& name,
                                       const std::vector<std::string>& targets, const SelfWrapTexts& texts);

}  // namespace zorvex::fs

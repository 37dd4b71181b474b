#pragma once
// Copy of one object to a remote, and the identity tests of remotes that decide whether a
// server-side operation is allowed and whether two remotes overlap.
//
// Copy tries, in this order: the destination remote's server-side Copy (when both remotes share a
// configuration, or are of the same backend type and the destination allows copies across
// configurations), the multi-thread copy (multithread.h), and a streamed upload through the
// reopening reader (reopen.h) and the transfer's accounting reader with read-ahead. The whole
// attempt is repeated for retryable errors, up to --low-level-retries attempts. Afterwards the
// sizes and one common hash are compared (the hash is asked for from both sides while the data
// flows, unless --ignore-checksum), and a copy that fails the check is removed.
//
// Every call opens a transfer record in the statistics group of its context and finishes it with
// the final error. An error that ends the copy is counted and logged once at ERROR on the source.
//
// Thread-safety: Copy may run in many tasks at once; the calls share only the statistics group and
// the remotes.
#include <string>

#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::operations {

// Copies src to remote (relative to f's root), replacing dst when one is given (it must be the
// object at remote). Returns the object now at the destination; under --dry-run, dst itself
// (possibly null) without copying anything. Errors: accounting::ErrorMaxTransferLimit() at once
// when a server-side copy is due and --max-transfer is reached; an open failure wrapped with
// "failed to open source object"; "corrupted on transfer: sizes differ %d vs %d" and
// "corrupted on transfer: %v hash differ %q vs %q" after which the copy has been removed; any
// other error of the last attempt unchanged.
Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::FsPtr& f, const fs::ObjectPtr& dst,
                           const std::string& remote, const fs::ObjectPtr& src);

// What a caller knows of a copy's source that Copy cannot see for itself.
struct CopySource {
  // The caller keeps the source's bytes still until Copy returns (the VFS's cached copy of a file,
  // uploaded under the node's lock with no writer open). When the source's remote and f both make
  // their hashes from the bytes they read or take (fs::Features::HashReadsContent: the local
  // disk), both digests would be of the one stream this copy moves, so the hash check is left out;
  // sizes are still compared. Anywhere else it changes nothing.
  bool held_still = false;
};
Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::FsPtr& f, const fs::ObjectPtr& dst,
                           const std::string& remote, const fs::ObjectPtr& src, const CopySource& how);

// Both are the same configured remote (their Names are equal; all local paths share one name).
bool SameConfig(fs::Info& a, fs::Info& b);
// Both are remotes of the same backend implementation.
bool SameRemoteType(fs::Info& a, fs::Info& b);
// SameConfig, and the roots are equal once "/" is trimmed from both ends.
bool Same(fs::Info& a, fs::Info& b);
// SameConfig, and the root of one (see fixRoot) is a prefix of the other's: a remote at its top
// overlaps every remote of its configuration; "dir" and "dir2" do not overlap. Two remotes of the
// local disk (whatever their configurations) are also compared by their roots with every symbolic
// link resolved (as far as the roots exist), since one directory has many spellings there.
// Wrappers are seen through: a remote that names the remotes it keeps its files in
// (fs::Underlying: a union's members, a crypt remote's wrapped remote; else Features().UnWrap)
// overlaps whatever any of them overlaps, at any depth.
bool Overlapping(fs::Info& a, fs::Info& b);
// SameConfig, and equal roots (see fixRoot).
bool SameDir(fs::Info& a, fs::Info& b);

// ---- Used by the other operations of this package ----

// The root with "/" trimmed from both ends and, when not empty, one "/" appended; lower-cased
// when the remote is case-insensitive.
std::string fixRoot(fs::Info& f);

// Removes a copy that failed verification: logs "Removing failed copy" at INFO and removes it;
// a failure is logged at INFO ("Failed to remove failed copy: %s") and gives false. Null: false.
bool removeFailedCopy(const Context& ctx, const fs::ObjectPtr& o);

// A source object presented under another remote path: Remote is the new path, MimeType that of
// the object (when it has one); everything else, String included, is the object's own.
class overrideRemoteObject final : public fs::Object, public fs::MimeTyper {
 public:
  overrideRemoteObject(fs::ObjectPtr o, std::string remote) : o_(std::move(o)), remote_(std::move(remote)) {}

  std::string Remote() const override { return remote_; }
  std::string MimeType(const Context& ctx) override;

  fs::InfoPtr Fs() const override { return o_->Fs(); }
  Result<std::string> Hash(const Context& ctx, hash::Type type) override { return o_->Hash(ctx, type); }
  Time ModTime(const Context& ctx) override { return o_->ModTime(ctx); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override {
    return o_->Open(ctx, options);
  }
  Error Remove(const Context& ctx) override { return o_->Remove(ctx); }
  Error SetModTime(const Context& ctx, Time t) override { return o_->SetModTime(ctx, t); }
  int64_t Size() const override { return o_->Size(); }
  bool Storable() const override { return o_->Storable(); }
  std::string String() const override { return o_->String(); }
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override {
    return o_->Update(ctx, in, src, options);
  }

  const fs::ObjectPtr& object() const { return o_; }

 private:
  fs::ObjectPtr o_;
  std::string remote_;
};

}  // namespace zorvex::operations

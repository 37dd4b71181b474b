#pragma once
// Features: the record of a remote's capability flags and optional operations.
//
// A function field is either absent (an empty std::function) or bound to the operation of one
// particular remote: calling it calls that remote's operation with the same arguments and returns
// its results. Callers test a field for presence and call it:
//
//   if (auto& copy = f->Features()->Copy) { ZX_ASSIGN_OR_RETURN(auto dst, copy(ctx, src, remote)); }
//
// A bound field refers to its remote without owning it, so a remote never keeps itself alive
// through its own record; a copy of a record must not outlive the remotes it is bound to.
//
// How a remote builds its record:
//   plain backend: set the flags, then Fill(this);
//   wrapping backend (it implements operations that call through to the wrapped remote): set its
//     own flags, Fill(this), Mask(wrapped), then WrapsFs(self, wrapped);
//   front for another backend's remote (the inner remote does all the work): take the inner
//     remote's record and Wrap it with itself.
// Fill and Mask both end with DisableList(GetConfig()->DisableFeatures), so a feature named in
// --disable is off in every record built after the settings are applied.
//
// The field names, exactly as declared, are the feature names of --disable, Disable, List and
// Enabled; HashReadsContent, a property of how hashes are made rather than a feature, is not one
// of them (see there).
//
// Thread-safety: a record is built, filled and masked while its remote is being made and only read
// afterwards; nothing here locks.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fs/types.h"

namespace zorvex::fs {

class Features {
 public:
  // ---- Flags (set by the backend itself before Fill) ----
  bool CaseInsensitive = false;          // names differing only in letter case are the same name
  bool DuplicateFiles = false;           // several objects may have the same name
  bool ReadMimeType = false;             // objects report a MIME type
  bool WriteMimeType = false;            // a MIME type given on upload is stored
  bool CanHaveEmptyDirectories = false;  // directories exist without objects in them
  bool BucketBased = false;              // the first path level is a bucket or container
  bool BucketBasedRootOK = false;        // a bucket-based remote whose root (the bucket list) is usable
  bool SetTier = false;                  // objects implement SetTierer
  bool GetTier = false;                  // objects implement GetTierer
  bool ServerSideAcrossConfigs = false;  // server-side Copy and Move work across configurations
  bool IsLocal = false;                  // the remote is the local disk

  // The remote gives an object's hash by reading the object's bytes from where a read of it reads
  // them (the local disk): a read compared with that hash is compared with itself, so the VFS and
  // the servers do not check reads or uploads against it. Set by the local backend; a wrapper
  // whose objects' hashes are its wrapped remotes' sets it from theirs (a union: when every member
  // has it). Not a feature name (List, Enabled, Disable and --disable leave it out), and neither
  // Fill nor Mask touches it.
  bool HashReadsContent = false;

  // ---- Optional operations (see the interface of the same name in fs/types.h) ----
  std::function<Error(const Context& ctx)> Purge;
  std::function<Result<ObjectPtr>(const Context& ctx, const ObjectPtr& src, const std::string& remote)> Copy;
  std::function<Result<ObjectPtr>(const Context& ctx, const ObjectPtr& src, const std::string& remote)> Move;
  std::function<Error(const Context& ctx, const FsPtr& src, const std::string& src_remote,
                      const std::string& dst_remote)>
      DirMove;
  std::function<void(const Context& ctx, ChangeNotifyFunc notify, PollIntervalChan intervals)> ChangeNotify;
  std::function<FsPtr()> UnWrap;
  std::function<FsPtr()> WrapFs;
  std::function<void(const FsPtr& wrapper)> SetWrapper;
  std::function<void()> DirCacheFlush;
  std::function<Result<std::string>(const Context& ctx, const std::string& remote)> PublicLink;
  PutFn PutUnchecked;
  PutFn PutStream;
  std::function<Error(const Context& ctx, const std::vector<DirectoryPtr>& dirs)> MergeDirs;
  std::function<Error(const Context& ctx)> CleanUp;
  ListRFn ListR;
  std::function<Result<Usage>(const Context& ctx)> About;
  std::function<Result<WriterAtCloserPtr>(const Context& ctx, const std::string& remote, int64_t size)> OpenWriterAt;
  std::function<Result<std::map<std::string, std::string>>(const Context& ctx)> UserInfo;
  std::function<Error(const Context& ctx)> Disconnect;

  // For every optional interface f implements, binds the matching field(s) to f's operation
  // (Wrapper gives both WrapFs and SetWrapper). Fields of interfaces f does not implement are left
  // as they are, and the flags are not touched. Ends with DisableList of the global list.
  // Call it from the most-derived class (or after construction) so every interface is seen.
  Features& Fill(Fs* f);
  Features& Fill(const FsPtr& f) { return Fill(f.get()); }

  // Restricts the record to what other (normally the wrapped remote) can do: each of the flags
  // CaseInsensitive, DuplicateFiles, ReadMimeType, WriteMimeType, CanHaveEmptyDirectories,
  // BucketBased, BucketBasedRootOK, SetTier and GetTier stays on only when it is on in other's record
  // too (ServerSideAcrossConfigs and IsLocal are left alone); every function field except UnWrap,
  // WrapFs and SetWrapper is cleared when other's record lacks it. Ends with DisableList of the
  // global list.
  Features& Mask(Fs* other);
  Features& Mask(const FsPtr& other) { return Mask(other.get()); }

  // A copy of this record in which UnWrap is f's when f implements UnWrapper, and WrapFs and
  // SetWrapper are f's when f implements Wrapper. This record is not modified.
  Features Wrap(Fs* f) const;
  Features Wrap(const FsPtr& f) const { return Wrap(f.get()); }

  // When wrapped's record has both WrapFs and SetWrapper, calls that SetWrapper with wrapping.
  // Returns this record unchanged.
  Features& WrapsFs(const FsPtr& wrapping, Fs* wrapped);
  Features& WrapsFs(const FsPtr& wrapping, const FsPtr& wrapped) { return WrapsFs(wrapping, wrapped.get()); }

  // Sets the field named name (compared without regard to letter case) to its zero value (a flag
  // off, a function absent) and logs "Reset feature %q" at DEBUG. An unknown name is ignored.
  Features& Disable(std::string_view name);
  // Disable for each name, after trimming white space from both ends.
  Features& DisableList(const std::vector<std::string>& names);

  // The 30 field names in record order, from "CaseInsensitive" to "Disconnect".
  static const std::vector<std::string>& List();
  // Each field name mapped to its flag's value or, for a function, whether it is present.
  std::map<std::string, bool> Enabled() const;
};

}  // namespace zorvex::fs

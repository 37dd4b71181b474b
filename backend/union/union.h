#pragma once
// The union backend: several remotes (the members) shown as one.
//
//   union_::Register();                          // at start-up, from the program's backend list
//   // [both] type = union, remotes = "a:photos" "/mnt/old photos" b:photos
//   auto [f, err] = cache::Get(ctx, "both:2020");  // members a:photos/2020, /mnt/old photos/2020,
//                                                  // b:photos/2020
//
// Reading: a listing merges the listings of every member (an entry of a later member hides one of
// an earlier member under the same path, file or directory); NewObject finds a file in the last
// member that has it. The objects handed out are union objects: every operation of one (Open,
// Update, Remove, SetModTime …) acts on the member object it stands for, so updating or removing a
// file found only in the first member acts there; only Fs() answers the union.
//
// Writing: Put, PutStream, Mkdir, Rmdir, Purge and About go to the writable member, the last one.
// Copy and Move are served inside the writable member when the source object lives there (a union
// object of a file in the writable member counts), else ErrorCantCopy() / ErrorCantMove() so the
// caller copies through the stream. DirMove works between unions, inside the writable members.
//
// The members are made through the remote cache (cache::Get) from their remote strings, each with
// the union's root joined to its path; a bare local path stays a bare local path. Members are
// opened from the last to the first and the first failure is returned. A root that names a file
// in a member gives the union rooted at the file's parent directory together with
// fs::ErrorIsFile().
//
// Errors of NewFs:
//   "union can't point to an empty remote - check the value of the remotes setting"
//   "union can't point to a single remote - check the value of the remotes setting"
//   "can't point union remote at itself - check the value of the remote setting"   (a member
//       "NAME:…" of the union NAME)
//   "union remote %q refers back to itself through its remotes - check the value of the remotes
//       setting"   (a member that reaches this union again through other remotes, an alias say)
//   a member's parse or construction error, unchanged.
// List: fs::ErrorDirNotFound() when no member has the directory; "List failed on %v" (the member)
// wrapping any other member error. NewObject: fs::ErrorObjectNotFound() when no member has it;
// "NewObject failed on %v" wrapping any other member error.
//
// Ownership: a union holds its members for its life; its objects hold the union.
// Thread-safety: every operation may be called from many tasks at once; the union has no mutable
// state of its own. List asks the members one after another in order, NewObject from the last to
// the first, on the calling thread: the union starts no task of its own for them.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/features.h"
#include "fs/registry.h"
#include "fs/sep_list.h"
#include "fs/types.h"
#include "fs/underlying.h"
#include "fs/wrapper.h"

namespace zorvex::backend::union_ {

// The backend's options (keys as in a remote's configuration section).
struct Options {
  // remotes: the members, separated by blanks, a member holding blanks in double quotes. Empty
  // entries (from doubled or trailing blanks) are ignored.
  fs::SpaceSepList Remotes;
  ZX_CONFIG_FIELDS(Options, ZX_FIELD(Remotes, "remotes"));
};

// Registers the backend "union" ("Union merges the contents of several remotes") with its one
// option the first time; later calls return the same registration.
fs::RegInfo* Register();

// The registered constructor: fills Options from the settings map (a value that does not parse is
// that error), then NewFsFromOptions.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// Makes the union named name at root from opt, opening the members as described above.
fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt);

class Fs;
class Object;
using FsPtr = std::shared_ptr<Fs>;
using ObjectPtr = std::shared_ptr<Object>;

// The union of members already made, in order (the last is written to). Fails with the empty or
// single-remote error for fewer than two members.
Result<FsPtr> NewFsFromRemotes(const std::string& name, const std::string& root, const Options& opt,
                               std::vector<fs::FsPtr> remotes);

// Mkdir, Rmdir, Purge and About are fs::ForwardingFs's over the writable member. The record offers
// none of the base's other forwarded operations (UnWrap, WrapFs, SetWrapper, PublicLink,
// PutUnchecked, MergeDirs, CleanUp, ListR, OpenWriterAt, UserInfo, Disconnect): on the writable
// member alone they would not act on the union, and a union wraps no single remote.
class Fs final : public fs::ForwardingFs, public fs::Underlying, public std::enable_shared_from_this<Fs> {
  struct Tag {};

 public:
  Fs(Tag, std::string name, std::string root, Options opt, std::vector<fs::FsPtr> remotes);

  // ---- Info ----
  // Flags: CaseInsensitive, ReadMimeType, WriteMimeType, CanHaveEmptyDirectories, BucketBased,
  // SetTier and GetTier as the writable member has them, the others off. Operations: those of the
  // union the writable member also has; ChangeNotify and DirCacheFlush when any member has them.
  // The hash kinds every member supports.
  hash::Set Hashes() const override { return hashes_; }
  // "union root 'ROOT'".
  std::string String() const override;
  // The coarsest precision of the members.
  std::chrono::nanoseconds Precision() const override;

  // ---- Fs ----
  // The merged listing (see the top of this file), in no particular order.
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  // The object of the last member that has remote.
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  // The writable member's, the object seen through the union.
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;

  // ---- Optional operations (present in Features only where the members allow) ----
  // Server-side inside the writable member when src (or the member object a union object stands
  // for) belongs to it; ErrorCantCopy() / ErrorCantMove() otherwise (DEBUG line on src).
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  // When src is a union: the writable member's DirMove from src's writable member. Otherwise
  // ErrorCantDirMove() (DEBUG line on src).
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  // Starts the change notifiers of every member that has one, all calling notify (their paths are
  // relative to the union's root), and one task that hands each interval received from intervals
  // to every member in turn; when intervals is closed the task closes the members' queues and ends.
  void ChangeNotify(const Context& ctx, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) override;
  // DirCacheFlush of every member that has it, in member order.
  void DirCacheFlush() override;
  // The writable member's PutStream, the object seen through the union.
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override;
  // The members (as remotes() gives them): a sync into the union must not overlap any of them.
  std::vector<fs::FsPtr> UnderlyingRemotes() override { return remotes_; }

  // ---- For the objects and the tests ----
  // The members in option order.
  const std::vector<fs::FsPtr>& remotes() const { return remotes_; }
  // The writable member (the last).
  const fs::FsPtr& writable() const { return Wrapped(); }
  const Options& options() const { return opt_; }
  // o as a union object of this remote.
  fs::ObjectPtr WrapObject(fs::ObjectPtr o);

 private:
  friend Result<FsPtr> NewFsFromRemotes(const std::string& name, const std::string& root, const Options& opt,
                                        std::vector<fs::FsPtr> remotes);

  const Options opt_;
  const std::vector<fs::FsPtr> remotes_;
  hash::Set hashes_;
};

// One file of a member, seen through the union: fs::ForwardingObject over the member object, so
// every operation (Open, Update, Remove, SetModTime, MimeType, ID, GetTier, SetTier …) acts on the
// member object; only Fs() answers the union.
class Object final : public fs::ForwardingObject {
 public:
  Object(FsPtr f, fs::ObjectPtr member) : ForwardingObject(std::move(f), std::move(member)) {}
};

}  // namespace zorvex::backend::union_

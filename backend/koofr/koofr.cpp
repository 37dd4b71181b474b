/*
 * Presents one mount of the Koofr service as a remote file system. NewFs reads the options, signs
 * the client in, picks the mount and builds an Fs; the Objects that Fs hands out keep it alive and
 * use its client and mount id. Remote names become absolute mount paths through fullPath before a
 * request, and a 404 is turned into the matching not-found error in most lookups. Uploads, copies
 * and moves first create the parent folders through mkdir. An Fs has to be owned by a shared_ptr,
 * and its mount_id_ must be set before its first request.
 */
#include "backend/koofr/koofr.h"

#include <memory>

#include "backend/koofr/api/api.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fshttp/fshttp.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::koofr {
namespace {

// Encodes the user and password for the Authorization header: three bytes become four characters
// of six bits each, and a shorter rest is padded with "=". Empty input gives an empty string.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte above 127 would otherwise extend
    // its sign over the bits of its neighbours.
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int s : {18, 12, 6, 0}) out.push_back(kAlphabet[(v >> s) & 63]);
  }
  // One byte is left over: "M" is 77, whose top six bits are 19 (T) and whose low two bits,
  // shifted up, are 16 (Q), so the result is "TQ==". With two left, "Ma" gives "TWE=".
  if (i + 1 == in.size()) {
    const uint32_t v = uint8_t(in[i]) << 16;
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += {kAlphabet[(v >> 18) & 63], kAlphabet[(v >> 12) & 63], kAlphabet[(v >> 6) & 63], '='};
  }
  return out;
}

// The parent and leaf of a full path; an empty or "." one is "/".
struct Split {
  std::string parent, leaf;
};
// "/a/b" splits into "/a" and "b", "/a" into "/" and "a", and "/" into "/" and "/". The parent is
// therefore never empty and can go to mkdir as it is.
Split splitFull(const std::string& full) {
  const size_t at = full.rfind('/');
  Split s;
  s.parent = at == std::string::npos || at == 0 ? "/" : full.substr(0, at);
  s.leaf = at == std::string::npos ? full : full.substr(at + 1);
  if (s.leaf.empty() || s.leaf == ".") s.leaf = "/";
  return s;
}

// The slashes put in here can double up or trail when a or b is empty; Clean reduces them, so an
// empty root and remote give "/", the form mkdir tests for.
std::string joinFull(const std::string& a, const std::string& b) { return fspath::Clean("/" + a + "/" + b); }

// Other errors pass through unchanged, and so does success, which lets callers wrap the result of
// a request directly.
Error translateErrorsDir(Error err) {
  if (api::StatusCode(err) == 404) return fs::ErrorDirNotFound();
  return err;
}
Error translateErrorsObject(Error err) {
  if (api::StatusCode(err) == 404) return fs::ErrorObjectNotFound();
  return err;
}
// mkdir takes this status as the answer for a folder that exists already.
bool isBadRequest(const Error& err) { return api::StatusCode(err) == 400; }

// The service counts in whole milliseconds, so finer parts are lost: 12 s and 3999999 ns give
// 12003.
int64_t millis(Time t) {
  // Toward zero, as the nanoseconds divided.
  const int64_t ns_rem = t.Nanosecond();
  return t.UnixSec() * 1000 + ns_rem / 1000000;
}


// Object and Fs refer to each other; the Object methods that need the full Fs are defined after
// both classes.
class Fs;
using FsRef = std::shared_ptr<Fs>;

// A file as the service last described it. Size, time and hash are answered from info_ without a
// request, so they show a change made elsewhere only once a new Object is fetched; Update replaces
// info_ with the upload's reply.
class Object final : public fs::Object {
 public:
  Object(FsRef f, std::string remote, api::FileInfo info)
      : fs_(std::move(f)), remote_(std::move(remote)), info_(std::move(info)) {}
  fs::InfoPtr Fs() const override;
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  int64_t Size() const override { return info_.Size; }
  Time ModTime(const Context&) override {
    // Splits milliseconds into seconds and nanoseconds: 1500 becomes 1 s and 500000000 ns.
    return Time::Unix(info_.Modified / 1000, (info_.Modified % 1000) * 1000000);
  }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type type) override {
    // Another kind is refused as every remote refuses a kind it does not keep.
    if (type == hash::MD5) return info_.Hash;
    return hash::ErrUnsupported();
  }
  // The client has no request that changes only the time; a time is sent with an upload or a copy.
  Error SetModTime(const Context&, Time) override { return fs::ErrorCantSetModTimeWithoutDelete(); }
  Result<fs::ReadCloserPtr> Open(const Context& ctx, const fs::OpenOptions& options) override;
  Error Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
               const fs::OpenOptions& options) override;
  Error Remove(const Context& ctx) override;

  std::string fullPath() const;

  FsRef fs_;
  std::string remote_;
  api::FileInfo info_;
};

// Holds the root and the mount that the paths of its methods are relative to. List, NewObject and
// Put call shared_from_this, so an Fs that is not owned by a shared_ptr would make them throw.
class Fs final : public fs::Fs,
                 public fs::Purger,
                 public fs::Copier,
                 public fs::Mover,
                 public fs::DirMover,
                 public fs::PutStreamer,
                 public fs::PublicLinker,
                 public fs::Abouter,
                 public std::enable_shared_from_this<Fs> {
 public:
  Fs(std::string name, std::string root, Options opt, std::shared_ptr<api::Client> client)
      : name_(std::move(name)), root_(std::move(root)), opt_(std::move(opt)), client_(std::move(client)) {}

  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return hash::Set(hash::MD5); }
  std::string Name() const override { return name_; }
  // With the setmtime option on, times are good to a millisecond, the unit millis sends; with it
  // off, callers are told not to compare times.
  std::chrono::nanoseconds Precision() const override {
    return opt_.SetMTime ? std::chrono::nanoseconds(std::chrono::milliseconds(1)) : fs::ModTimeNotSupported;
  }
  std::string Root() const override { return root_; }
  std::string String() const override { return "koofr:" + mount_id_ + ":" + root_; }

  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  // The same as Put, because upload never asks src for its size and so an unknown one does no
  // harm.
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override {
    return Put(ctx, in, src, options);
  }
  Error Mkdir(const Context& ctx, const std::string& dir) override { return mkdir(ctx, fullPath(dir)); }
  Error Rmdir(const Context& ctx, const std::string& dir) override;
  Error Purge(const Context& ctx) override {
    // Deletes the root folder together with its content in one request; Rmdir uses the same
    // request but checks for emptiness first.
    return translateErrorsDir(client_->FilesDelete(ctx, mount_id_, fullPath("")));
  }
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  Result<fs::Usage> About(const Context& ctx) override;
  Result<std::string> PublicLink(const Context& ctx, const std::string& remote) override;

  std::string fullPath(const std::string& remote) const { return joinFull(root_, remote); }
  Error mkdir(const Context& ctx, const std::string& full);
  Result<api::FileInfo> upload(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                               const std::string& full);

  std::string name_;
  std::string root_;
  Options opt_;
  std::shared_ptr<api::Client> client_;
  // Set by NewFs after construction and fixed from then on. Copies and moves read it from the
  // source's Fs too, since the source may lie in another mount.
  std::string mount_id_;
  fs::Features features_;
};

fs::InfoPtr Object::Fs() const { return fs_; }
std::string Object::fullPath() const { return fs_->fullPath(remote_); }

// Lists one level. Each remote name is made from dir and the entry's name, so it stays relative to
// this Fs's root.
Result<fs::DirEntries> Fs::List(const Context& ctx, const std::string& dir) {
  Result<std::vector<api::FileInfo>> files = client_->FilesList(ctx, mount_id_, fullPath(dir));
  if (!files.ok()) return translateErrorsDir(files.error());
  fs::DirEntries entries;
  entries.reserve(files->size());
  for (api::FileInfo& fi : *files) {
    // Has to come before the move of fi below, which empties the name.
    const std::string remote = fspath::JoinRemote(dir, fi.Name);
    if (fi.Type == "dir") {
      entries.push_back(fs::NewDir(remote, Time::Unix(0)));
    } else {
      entries.push_back(std::make_shared<Object>(shared_from_this(), remote, std::move(fi)));
    }
  }
  return entries;
}

// Also serves Copy and Move, which call it to read the record of the file they have just made.
Result<fs::ObjectPtr> Fs::NewObject(const Context& ctx, const std::string& remote) {
  Result<api::FileInfo> fi = client_->FilesInfo(ctx, mount_id_, fullPath(remote));
  if (!fi.ok()) return translateErrorsObject(fi.error());
  if (fi->Type == "dir") return fs::ErrorNotAFile();
  return fs::ObjectPtr(std::make_shared<Object>(shared_from_this(), remote, std::move(*fi)));
}

// Creates full and whichever of its parents are missing. The first lookup settles the common case
// of an existing folder with one request; only when that finds no folder is the path walked from
// the top.
Error Fs::mkdir(const Context& ctx, const std::string& full) {
  if (full == "/") return Error();
  Result<api::FileInfo> info = client_->FilesInfo(ctx, mount_id_, full);
  if (info.ok() && info->Type == "dir") return Error();
  if (!info.ok()) {
    Error err = translateErrorsDir(info.error());
    // Only a missing folder is a reason to go on; a failed connection or a refused sign-in ends
    // here. When full is a file the walk goes on and reports it at the last part.
    if (err != fs::ErrorDirNotFound()) return err;
  }
  std::string parent = "/";
  size_t start = 0;
  // For "/a/b" the parts are "", "a" and "b": the empty one before the first slash is skipped,
  // then "/a" and "/a/b" are looked up, with parent moving from "/" to "/a".
  while (start <= full.size()) {
    size_t end = full.find('/', start);
    if (end == std::string::npos) end = full.size();
    const std::string part = full.substr(start, end - start);
    start = end + 1;
    if (part.empty()) continue;
    const std::string path = joinFull(parent, part);
    Result<api::FileInfo> fi = client_->FilesInfo(ctx, mount_id_, path);
    // A file of that name is no directory: the service's refusal to make the folder would be
    // taken for a folder made meanwhile.
    if (fi.ok() && fi->Type != "dir") return fs::ErrorIsFile();
    if (!fi.ok()) {
      if (Error err = translateErrorsDir(fi.error()); err != fs::ErrorDirNotFound()) return err;
      // A 400 is accepted because another upload may have made the folder since the lookup;
      // parallel transfers into a new folder thus do not fail one another.
      if (Error err = client_->FilesNewFolder(ctx, mount_id_, parent, part); err && !isBadRequest(err)) return err;
    }
    parent = path;
  }
  return Error();
}

Error Fs::Rmdir(const Context& ctx, const std::string& dir) {
  const std::string full = fullPath(dir);
  Result<std::vector<api::FileInfo>> files = client_->FilesList(ctx, mount_id_, full);
  if (!files.ok()) return translateErrorsDir(files.error());
  // This check must precede the delete, which would take the content along.
  if (!files->empty()) return fs::ErrorDirectoryNotEmpty();
  return translateErrorsDir(client_->FilesDelete(ctx, mount_id_, full));
}

// Shared by Put and Update. It returns the record from the service's reply, which spares its
// callers a second lookup.
Result<api::FileInfo> Fs::upload(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                 const std::string& full) {
  const int64_t mtime = millis(src->ModTime(ctx));
  const Split sp = splitFull(full);
  // Must precede the upload, which names the parent folder as its target. A failure here leaves in
  // unread.
  ZX_RETURN_IF_ERROR(mkdir(ctx, sp.parent));
  // The defaults overwrite a file of the same name and do not rename, so the upload ends up under
  // the name asked for. A negative time is not sent.
  api::PutOptions po;
  po.SetModified = mtime;
  return client_->FilesPutWithOptions(ctx, mount_id_, sp.parent, sp.leaf, in, po);
}

Result<fs::ObjectPtr> Fs::Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                              const fs::OpenOptions&) {
  // The path comes from the name src carries, and the new Object gets that same name.
  Result<api::FileInfo> fi = upload(ctx, in, src, fullPath(src->Remote()));
  if (!fi.ok()) return translateErrorsObject(fi.error());
  return fs::ObjectPtr(std::make_shared<Object>(shared_from_this(), src->Remote(), std::move(*fi)));
}

// Copies inside the service, with no data passing through here. Failures up to and including the
// copy request are all reported as ErrorCantCopy, with the cause dropped; the lookup afterwards
// returns its own error.
Result<fs::ObjectPtr> Fs::Copy(const Context& ctx, const fs::ObjectPtr& src_obj, const std::string& remote) {
  // Gives null for an object of another backend, which has no mount or path that this service
  // knows.
  auto* src = dynamic_cast<Object*>(src_obj.get());
  if (src == nullptr) return fs::ErrorCantCopy();
  const std::string dst = fullPath(remote);
  if (mkdir(ctx, splitFull(dst).parent)) return fs::ErrorCantCopy();
  // The source's time is sent along so that the copy carries it.
  const int64_t mtime = millis(src->ModTime(ctx));
  if (client_->FilesCopy(ctx, src->fs_->mount_id_, src->fullPath(), mount_id_, dst, mtime)) return fs::ErrorCantCopy();
  return NewObject(ctx, remote);
}

// Follows the steps of Copy but passes no time, as the move request has no field for one.
Result<fs::ObjectPtr> Fs::Move(const Context& ctx, const fs::ObjectPtr& src_obj, const std::string& remote) {
  auto* src = dynamic_cast<Object*>(src_obj.get());
  if (src == nullptr) return fs::ErrorCantMove();
  const std::string dst = fullPath(remote);
  if (mkdir(ctx, splitFull(dst).parent)) return fs::ErrorCantMove();
  if (client_->FilesMove(ctx, src->fs_->mount_id_, src->fullPath(), mount_id_, dst)) return fs::ErrorCantMove();
  return NewObject(ctx, remote);
}

Error Fs::DirMove(const Context& ctx, const fs::FsPtr& src_fs, const std::string& src_remote,
                  const std::string& dst_remote) {
  auto* src = dynamic_cast<Fs*>(src_fs.get());
  if (src == nullptr) return fs::ErrorCantDirMove();
  const std::string from = src->fullPath(src_remote);
  const std::string to = fullPath(dst_remote);
  // Settles a move onto itself without a request. The mounts are compared too, because equal paths
  // in two mounts are different folders.
  if (src->mount_id_ == mount_id_ && from == to) return fs::ErrorDirExists();
  // A directory already there is refused before anything moves, as every remote does.
  if (Result<api::FileInfo> there = client_->FilesInfo(ctx, mount_id_, to); there.ok()) return fs::ErrorDirExists();
  // Only the parent is made: the folder itself has to come into being through the move.
  if (mkdir(ctx, splitFull(to).parent)) return fs::ErrorCantDirMove();
  if (client_->FilesMove(ctx, src->mount_id_, from, mount_id_, to)) return fs::ErrorCantDirMove();
  return Error();
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  ZX_ASSIGN_OR_RETURN(api::Mount m, client_->MountsDetails(ctx, mount_id_));
  // The sizes arrive in MiB and are reported in bytes: a total of 1024 becomes 1073741824. The
  // constant is 64 bits wide, so the products are computed in that width.
  constexpr int64_t kMiB = 1 << 20;
  fs::Usage u;
  u.Total = m.SpaceTotal * kMiB;
  u.Used = m.SpaceUsed * kMiB;
  u.Free = (m.SpaceTotal - m.SpaceUsed) * kMiB;
  return u;
}

// Works for files and folders alike, as only the path is sent. The mount id is escaped here
// because Request uses the path as given.
Result<std::string> Fs::PublicLink(const Context& ctx, const std::string& remote) {
  const jsonw::Json request = {{"path", fullPath(remote)}};
  jsonw::Json reply;
  if (Error err = client_->Request(ctx, "POST", "/api/v2/mounts/" + rest::URLPathEscape(mount_id_) + "/links",
                                   &request, {200, 201}, &reply)) {
    return translateErrorsDir(err);
  }
  // The type is checked before the value is taken, because get on a missing or non-text value
  // would throw instead of returning an Error.
  if (!reply.is_object() || !reply.contains("shortUrl") || !reply["shortUrl"].is_string()) {
    return errors::New("json: the link reply has no shortUrl");
  }
  return reply["shortUrl"].get<std::string>();
}

Result<fs::ReadCloserPtr> Object::Open(const Context& ctx, const fs::OpenOptions& options_in) {
  // Copied because FixRangeOption rewrites the options it is given and the caller's are const.
  fs::OpenOptions options = options_in;
  fs::FixRangeOption(options, info_.Size);
  const fs::OpenRange r = fs::DecodeOpenOptions(options, info_.Size, remote_);
  // Nothing to read: no request (the service refuses a range past the end).
  if (r.limit == 0 || (info_.Size > 0 && r.offset >= info_.Size)) {
    return fs::ReadCloserPtr(std::make_unique<io::StringReader>(""));
  }
  const int64_t start = r.offset;
  // The end is inclusive: offset 100 and limit 50 give 149, and a negative limit gives -1, up to
  // the end of the file. A limit of 0 has to be handled before this line: with offset 0 it would
  // also give -1 and fetch the whole file.
  const int64_t end = r.limit < 0 ? -1 : r.offset + r.limit - 1;
  Result<std::unique_ptr<io::ReadCloser>> body =
      fs_->client_->FilesGetRange(ctx, fs_->mount_id_, fullPath(), start, end);
  if (!body.ok()) return body.error();
  return fs::ReadCloserPtr(std::move(*body));
}

// Writes to this object's own path, whatever name src has. info_ changes only after a successful
// upload, so a failure leaves the old record in place.
Error Object::Update(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src, const fs::OpenOptions&) {
  ZX_ASSIGN_OR_RETURN(api::FileInfo fi, fs_->upload(ctx, in, src, fullPath()));
  info_ = std::move(fi);
  return Error();
}

// The error is passed on as the client gives it, so a missing file shows as an HTTPError with
// status 404.
Error Object::Remove(const Context& ctx) { return fs_->client_->FilesDelete(ctx, fs_->mount_id_, fullPath()); }

}  // namespace

// Returns a file system and an error together. Both are set when root names a file: the Fs then
// stands at the parent folder and ErrorIsFile tells the caller so. On other failures the Fs is
// null.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // The password is stored in obscured form and has to be turned back before it can go into the
  // header.
  Result<std::string> pass = obscure::Reveal(opt.Password);
  if (!pass.ok()) return {nullptr, pass.error()};
  auto client = std::make_shared<api::Client>(opt.Endpoint, fshttp::NewClient(*fs::GetConfig()));
  // Must come before the first request, which is Mounts below, and before Fs objects share the
  // client.
  client->SetHeader("Authorization", "Basic " + base64(opt.User + ":" + *pass));
  Result<std::vector<api::Mount>> mounts = client->Mounts(ctx);
  if (!mounts.ok()) return {nullptr, mounts.error()};
  std::string mount_id;
  for (const api::Mount& mt : *mounts) {
    // An empty mountid selects the mount marked primary, otherwise the id must match exactly; the
    // first hit ends the search.
    if (opt.MountID.empty() ? mt.IsPrimary : mt.Id == opt.MountID) {
      mount_id = mt.Id;
      break;
    }
  }
  if (mount_id.empty()) {
    return {nullptr, opt.MountID.empty() ? errors::New("Failed to find primary mount")
                                         : errors::New("Failed to find mount " + opt.MountID)};
  }
  // Builds an Fs for a given root, so that the file case below can make a second one at the
  // parent. Both share the client and the chosen mount.
  auto make = [&](const std::string& r) {
    auto f = std::make_shared<Fs>(name, r, opt, client);
    f->mount_id_ = mount_id;
    f->features_.CaseInsensitive = true;
    f->features_.CanHaveEmptyDirectories = true;
    f->features_.Fill(f.get());
    return f;
  };
  FsRef f = make(root);
  // A failed lookup is not reported: a root that does not exist yet is accepted, and a later
  // upload or Mkdir can create it.
  Result<api::FileInfo> info = client->FilesInfo(ctx, mount_id, joinFull(root, ""));
  if (info.ok() && info->Type != "dir") {
    std::string parent = splitFull(fspath::Clean("/" + root)).parent;
    // The root's parent, as a root: without its leading "/".
    while (parent.starts_with("/")) parent.erase(0, 1);
    // Root "a/b.txt" has the parent "/a" and gives an Fs at "a"; root "b.txt" has the parent "/",
    // which is stripped to nothing and therefore becomes "/" again.
    return {make(parent.empty() ? "/" : parent), fs::ErrorIsFile()};
  }
  return {f, Error()};
}

// The static local makes the registration happen once, on the first call, even with several
// threads; later calls return the same pointer. The option names are the keys under which the
// settings reach NewFs.
fs::RegInfo* Register() {
  static fs::RegInfo* info = fs::Register({
      .Name = "koofr",
      .Description = "Koofr",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "endpoint",
               .Help = "The Koofr API endpoint to use",
               .Default = std::string("https://app.koofr.net"),
               .Required = true,
               .Advanced = true},
              {.Name = "mountid",
               .Help = "Mount ID of the mount to use. If omitted, the primary mount is used.",
               .Advanced = true},
              {.Name = "setmtime",
               .Help = "Does the backend support setting modification time. Set this to false if you use a mount ID "
                       "that points to a Dropbox or Amazon Drive backend.",
               .Default = true,
               .Required = true,
               .Advanced = true},
              {.Name = "user", .Help = "Your Koofr user name", .Required = true},
              {.Name = "password",
               .Help = "Your Koofr password for zorvex (generate one at "
                       "https://app.koofr.net/app/admin/preferences/password)",
               .Required = true,
               .IsPassword = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::koofr

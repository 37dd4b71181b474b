#include "fs/operations/copy.h"

#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <functional>
#include <memory>
#include <optional>
#include <typeinfo>
#include <utility>
#include <vector>

#include "fs/accounting/accounting.h"
#include "fs/accounting/stats.h"
#include "fs/accounting/transfer.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "fs/operations/decision.h"
#include "fs/operations/multithread.h"
#include "fs/operations/reopen.h"
#include "fs/underlying.h"

namespace zorvex::operations {

namespace {

void CountError(const Error& err) {
  if (fs::CountError) fs::CountError(err);
}

std::string TrimSlashes(std::string s) {
  const size_t b = s.find_first_not_of('/');
  if (b == std::string::npos) return "";
  const size_t e = s.find_last_not_of('/');
  return s.substr(b, e - b + 1);
}

// Whether the destination remote f may copy or move src's object on the server side: the
// feature is there, and both remotes share a configuration, or are of one backend type that
// allows server-side operations across configurations.
bool ServerSideAllowed(fs::Fs& f, const fs::ObjectPtr& src, bool have_feature) {
  if (!have_feature) return false;
  fs::InfoPtr src_fs = src->Fs();
  if (src_fs == nullptr) return false;
  if (SameConfig(*src_fs, f)) return true;
  return SameRemoteType(*src_fs, f) && f.Features()->ServerSideAcrossConfigs;
}

// Uploads a source whose size is not known in advance with the destination's streaming upload.
// The reader is handed to the transfer's accounting reader, which closes it.
Result<fs::ObjectPtr> CopyUnknownSize(const Context& ctx, const fs::FsPtr& f, const std::string& remote,
                                      std::unique_ptr<reOpen> in, Time mod_time,
                                      const accounting::TransferPtr& tr) {
  accounting::AccountPtr acc = tr->Account(std::shared_ptr<io::ReadCloser>(std::move(in)));
  auto& put_stream = f->Features()->PutStream;
  if (!put_stream) {
    acc->Close().Ignore();
    return errors::Errorf("can't copy an object of unknown size to %v: it has no streaming upload", f);
  }
  fs::ObjectInfoPtr info = object::NewStaticObjectInfo(remote, mod_time, -1, true, std::nullopt, nullptr);
  Result<fs::ObjectPtr> r = put_stream(ctx, *acc, info, {});
  Error close_err = acc->Close();
  if (!r.ok()) return r.error();
  if (close_err) return close_err;
  return r;
}

}  // namespace

bool SameConfig(fs::Info& a, fs::Info& b) { return a.Name() == b.Name(); }

bool SameRemoteType(fs::Info& a, fs::Info& b) { return typeid(a) == typeid(b); }

bool Same(fs::Info& a, fs::Info& b) { return SameConfig(a, b) && TrimSlashes(a.Root()) == TrimSlashes(b.Root()); }

std::string fixRoot(fs::Info& f) {
  std::string root = TrimSlashes(f.Root());
  if (!root.empty()) root += "/";
  if (f.Features()->CaseInsensitive) {
    std::transform(root.begin(), root.end(), root.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  }
  return root;
}

namespace {

// An absolute local path with every symbolic link resolved, with "/" at its end. A path that does
// not exist (yet) is resolved as far as it exists; the rest is kept as written.
std::string realDir(const std::string& path) {
  std::string head = path, tail;
  for (;;) {
    if (char* real = ::realpath(head.c_str(), nullptr)) {
      std::string r = real;
      ::free(real);
      if (r.back() != '/') r += "/";
      return r + (tail.empty() ? "" : tail.substr(1) + "/");
    }
    const size_t slash = head.rfind('/');
    if (slash == std::string::npos || head == "/") return path + "/";
    tail = head.substr(slash) + tail;
    head = slash == 0 ? "/" : head.substr(0, slash);
  }
}

bool overlappingDirectly(fs::Info& a, fs::Info& b) {
  // Remotes of the local disk are compared whatever their configurations: they share one tree.
  const bool local = a.Features()->IsLocal && b.Features()->IsLocal;
  if (!local && !SameConfig(a, b)) return false;
  const std::string ra = fixRoot(a);
  const std::string rb = fixRoot(b);
  if (ra.starts_with(rb) || rb.starts_with(ra)) return true;
  if (!local || !a.Root().starts_with("/") || !b.Root().starts_with("/")) return false;
  // A directory reached through a symbolic link is the same directory: syncing into it would
  // delete the source.
  const std::string xa = realDir(a.Root());
  const std::string xb = realDir(b.Root());
  return xa.starts_with(xb) || xb.starts_with(xa);
}

// Far beyond any real stack of wrappers; the constructors refuse circles, this only bounds a
// remote that names itself anyway.
constexpr int kMaxWrapperDepth = 32;

// Calls fn with f and with every remote below it: the remotes an fs::Underlying names (else the
// one Features().UnWrap gives), and theirs in turn. fn answers true to stop; so does this.
bool anyLayer(fs::Info& f, const std::function<bool(fs::Info&)>& fn, int depth = 0) {
  if (fn(f)) return true;
  if (depth >= kMaxWrapperDepth) return false;
  std::vector<fs::FsPtr> below;
  if (auto* u = dynamic_cast<fs::Underlying*>(&f)) {
    below = u->UnderlyingRemotes();
  } else if (const auto& unwrap = f.Features()->UnWrap) {
    below.push_back(unwrap());
  }
  for (const fs::FsPtr& g : below) {
    if (g != nullptr && anyLayer(*g, fn, depth + 1)) return true;
  }
  return false;
}

}  // namespace

bool Overlapping(fs::Info& a, fs::Info& b) {
  // A wrapper keeps its files in the remotes below it: writing through one side changes what the
  // other lists when any remote of one side overlaps any remote of the other.
  return anyLayer(a, [&b](fs::Info& x) {
    return anyLayer(b, [&x](fs::Info& y) { return overlappingDirectly(x, y); });
  });
}

bool SameDir(fs::Info& a, fs::Info& b) { return SameConfig(a, b) && fixRoot(a) == fixRoot(b); }

std::string overrideRemoteObject::MimeType(const Context& ctx) {
  if (auto* m = dynamic_cast<fs::MimeTyper*>(o_.get())) return m->MimeType(ctx);
  return "";
}

bool removeFailedCopy(const Context& ctx, const fs::ObjectPtr& o) {
  if (o == nullptr) return false;
  fs::Infof(o, "Removing failed copy");
  if (Error err = o->Remove(ctx)) {
    fs::Infof(o, "Failed to remove failed copy: %s", err);
    return false;
  }
  return true;
}

namespace {

// The body of Copy, between the opening and the finishing of its transfer record.
Result<fs::ObjectPtr> CopyWithTransfer(const Context& ctx, const fs::FsPtr& f, const fs::ObjectPtr& dst,
                                       const std::string& remote, const fs::ObjectPtr& src,
                                       const accounting::StatsInfoPtr& stats, const accounting::TransferPtr& tr,
                                       const CopySource& how) {
  const auto ci = fs::GetConfig();
  if (ci->DryRun) {
    fs::Logf(src, "Not copying as --dry-run");
    return dst;
  }

  hash::Type hash_type = hash::None;
  hash::Set hash_set;
  if (!ci->IgnoreChecksum) {
    fs::InfoPtr src_fs = src->Fs();
    const hash::Set common = (src_fs ? src_fs->Hashes() : hash::Set()).Overlap(f->Hashes());
    if (common.Count() > 0) {
      hash_type = common.GetOne();
      hash_set = hash::Set(hash_type);
    }
  }
  // Bytes held in memory hash to the very stream this copy sends, and a destination that makes
  // its digest from the bytes it takes (the local disk) gives that digest back: comparing the two
  // would compare the stream with itself, at the cost of two digests of the file (a small file
  // written through a mount, the program's own spooled input). Sizes are still compared.
  if (hash_type != hash::None && f->Features() != nullptr && f->Features()->HashReadsContent &&
      dynamic_cast<const object::MemoryObject*>(src.get()) != nullptr) {
    fs::Debugf(src, "No hash check: %v makes its hashes from the bytes it is given", f);
    hash_type = hash::None;
    hash_set = hash::Set(hash::None);
  }
  // A source held still on a remote that digests the bytes it reads gives the digest of what this
  // copy read; the destination's is of what it took: the same stream again.
  if (hash_type != hash::None && how.held_still && f->Features() != nullptr && f->Features()->HashReadsContent) {
    fs::InfoPtr src_fs = src->Fs();
    if (src_fs != nullptr && src_fs->Features() != nullptr && src_fs->Features()->HashReadsContent) {
      fs::Debugf(src, "No hash check: %v and %v make their hashes from the bytes this copy moves", src_fs, f);
      hash_type = hash::None;
      hash_set = hash::Set(hash::None);
    }
  }
  auto hash_option = std::make_shared<fs::HashesOption>(hash_set);

  const int max_tries = ci->LowLevelRetries;
  fs::Features& features = *f->Features();
  fs::ObjectPtr result = dst;   // what Copy returns
  fs::ObjectPtr new_dst = dst;  // the object the data went to, verified below
  bool buffered = false;
  std::string action;
  Error err;
  for (int tries = 0;;) {
    action = "Copied (server side copy)";
    err = Error();
    if (ServerSideAllowed(*f, src, static_cast<bool>(features.Copy))) {
      if (ci->MaxTransfer.value() >= 0 && stats->GetBytes() >= ci->MaxTransfer.value()) {
        return accounting::ErrorMaxTransferLimit();
      }
      Result<fs::ObjectPtr> copied = features.Copy(ctx, src, remote);
      if (copied.ok() && *copied != nullptr) {
        result = new_dst = std::move(copied).value();
        stats->Bytes(new_dst->Size());
      } else {
        err = copied.ok() ? errors::New("server side copy gave no object") : copied.error();
      }
    } else {
      err = fs::ErrorCantCopy();
    }

    if (err == fs::ErrorCantCopy()) {
      err = Error();
      if (doMultiThreadCopy(*f, *src)) {
        action = dst ? "Multi-thread Copied (replaced existing)" : "Multi-thread Copied (new)";
        Result<fs::ObjectPtr> copied = multiThreadCopy(ctx, f, remote, src, multiThreadStreams(src->Size()), tr);
        if (copied.ok()) {
          result = new_dst = std::move(copied).value();
        } else {
          err = copied.error();
        }
      } else {
        Result<std::unique_ptr<reOpen>> opened = newReOpen(ctx, src, hash_option, std::nullopt, max_tries);
        if (!opened.ok()) {
          err = errors::Wrap(opened.error(), "failed to open source object");
        } else if (src->Size() == -1) {
          action = dst ? "Copied (Rcat, replaced existing)" : "Copied (Rcat, new)";
          Result<fs::ObjectPtr> copied =
              CopyUnknownSize(ctx, f, remote, std::move(opened).value(), src->ModTime(ctx), tr);
          if (copied.ok()) {
            result = new_dst = std::move(copied).value();
          } else {
            err = copied.error();
          }
        } else {
          accounting::AccountPtr in = tr->Account(std::shared_ptr<io::ReadCloser>(std::move(opened).value()));
          if (!buffered) {
            in->WithBuffer();
            buffered = true;
          }
          fs::ObjectInfoPtr info = src;
          if (src->Remote() != remote) info = std::make_shared<overrideRemoteObject>(src, remote);
          const fs::OpenOptions options{hash_option};
          fs::ObjectPtr uploaded;
          if (dst) {
            action = "Copied (replaced existing)";
            err = dst->Update(ctx, *in, info, options);
            if (!err) uploaded = dst;
          } else {
            action = "Copied (new)";
            Result<fs::ObjectPtr> put = f->Put(ctx, *in, info, options);
            if (put.ok()) {
              uploaded = std::move(put).value();
            } else {
              err = put.error();
            }
          }
          Error close_err = in->Close();
          if (!err && close_err) {
            // The source ended in error after the destination took the data: what it holds is
            // not the source. A file made by this copy goes; one that was there cannot be given
            // back.
            if (!dst && uploaded) removeFailedCopy(ctx, uploaded);
            err = close_err;
          } else if (!err) {
            result = new_dst = uploaded;
          }
        }
      }
    }

    // A name the remote does not keep: nothing was sent, and trying again would not change that.
    if (err == fs::ErrorNameNotStored()) return err;
    tries++;
    if (!err || tries >= max_tries) break;
    if (!fserrors::IsRetryError(err) && !fserrors::ShouldRetry(err)) break;
    fs::Debugf(src, "Received error: %v - low level retry %d/%d", err, tries, max_tries);
  }

  if (err) {
    CountError(err);
    fs::Errorf(src, "Failed to copy: %v", err);
    return err;
  }
  if (new_dst == nullptr) {
    err = errors::New("copy gave no destination object");
    CountError(err);
    fs::Errorf(src, "Failed to copy: %v", err);
    return err;
  }

  auto corrupted = [&](Error e) {
    fs::Errorf(new_dst, "%v", e);
    CountError(e);
    removeFailedCopy(ctx, new_dst);
    return e;
  };
  if (sizeDiffers(*src, *new_dst)) {
    return corrupted(errors::Errorf("corrupted on transfer: sizes differ %d vs %d", src->Size(), new_dst->Size()));
  }
  if (hash_type != hash::None) {
    HashValues v = checkHashes(ctx, *src, *new_dst, hash_type);
    if (!v.equal) {
      return corrupted(
          errors::Errorf("corrupted on transfer: %v hash differ %q vs %q", hash_type, v.src_hash, v.dst_hash));
    }
  }
  fs::Infof(src, "%s", action);
  return result;
}

}  // namespace

Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::FsPtr& f, const fs::ObjectPtr& dst,
                           const std::string& remote, const fs::ObjectPtr& src) {
  return Copy(ctx, f, dst, remote, src, CopySource{});
}

Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::FsPtr& f, const fs::ObjectPtr& dst,
                           const std::string& remote, const fs::ObjectPtr& src, const CopySource& how) {
  accounting::StatsInfoPtr stats = accounting::Stats(ctx);
  accounting::TransferPtr tr = stats->NewTransfer(*src);
  Result<fs::ObjectPtr> r = CopyWithTransfer(ctx, f, dst, remote, src, stats, tr, how);
  // A skipped name is no failed transfer.
  tr->Done(r.error() == fs::ErrorNameNotStored() ? Error() : r.error());
  return r;
}

}  // namespace zorvex::operations

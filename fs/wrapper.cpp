/*
 * Forwards the operations of a remote, and the optional queries of an object, to a wrapped one, so
 * that a wrapping remote need only change what differs. Basic calls go straight to the wrapped
 * remote, while optional ones go through its feature table and turn an empty entry into an error
 * or, where nothing is returned, into no action. Objects find optional abilities by casting
 * instead. Separately, a check run while wrapping remotes are made carries their names along in
 * the context, so that a chain leading back to itself is refused.
 */
#include "fs/wrapper.h"

#include <algorithm>

#include "fs/errors.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::fs {

ForwardingFs::ForwardingFs(std::string name, std::string root, FsPtr wrapped)
    : name_(std::move(name)), root_(std::move(root)), wrapped_(std::move(wrapped)) {}

// This class defines the optional methods whether or not the wrapped remote offers them, so the
// wrapped remote is handed to Mask as well as this object to Fill.
fs::Features& ForwardingFs::InitFeatures(const FsPtr& self) {
  return features_.Fill(this).Mask(wrapped_.get()).WrapsFs(self, wrapped_.get());
}

// Joins the parts with a colon: name "a" and root "dir" give "a:dir".
std::string ForwardingFs::String() const { return gofmt::Sprintf("%s:%s", name_, root_); }

Result<DirEntries> ForwardingFs::List(const Context& ctx, const std::string& dir) { return wrapped_->List(ctx, dir); }

Error ForwardingFs::Mkdir(const Context& ctx, const std::string& dir) { return wrapped_->Mkdir(ctx, dir); }

// The object comes back as the wrapped remote made it, with no ForwardingObject put around it
// here.
Result<ObjectPtr> ForwardingFs::NewObject(const Context& ctx, const std::string& remote) {
  return wrapped_->NewObject(ctx, remote);
}

Result<ObjectPtr> ForwardingFs::Put(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                    const OpenOptions& options) {
  return wrapped_->Put(ctx, in, src, options);
}

Error ForwardingFs::Rmdir(const Context& ctx, const std::string& dir) { return wrapped_->Rmdir(ctx, dir); }

Error ForwardingFs::Purge(const Context& ctx) {
  // An entry tests false when the wrapped remote lacks the feature, and calling an empty one must
  // be avoided, hence the test before the call.
  const auto& f = wrapped_->Features()->Purge;
  return f ? f(ctx) : ErrorCantPurge();
}

// src is passed on as given, so a caller holding a wrapping object must unwrap it first if the
// wrapped remote expects its own type.
Result<ObjectPtr> ForwardingFs::Copy(const Context& ctx, const ObjectPtr& src, const std::string& remote) {
  const auto& f = wrapped_->Features()->Copy;
  if (!f) return ErrorCantCopy();
  return f(ctx, src, remote);
}

Result<ObjectPtr> ForwardingFs::Move(const Context& ctx, const ObjectPtr& src, const std::string& remote) {
  const auto& f = wrapped_->Features()->Move;
  if (!f) return ErrorCantMove();
  return f(ctx, src, remote);
}

Error ForwardingFs::DirMove(const Context& ctx, const FsPtr& src, const std::string& src_remote,
                            const std::string& dst_remote) {
  const auto& f = wrapped_->Features()->DirMove;
  return f ? f(ctx, src, src_remote, dst_remote) : ErrorCantDirMove();
}

// With no return value, a missing feature goes unreported: notify is then never called and
// intervals is dropped unread.
void ForwardingFs::ChangeNotify(const Context& ctx, ChangeNotifyFunc notify, PollIntervalChan intervals) {
  if (const auto& f = wrapped_->Features()->ChangeNotify) f(ctx, std::move(notify), std::move(intervals));
}

void ForwardingFs::DirCacheFlush() {
  if (const auto& f = wrapped_->Features()->DirCacheFlush) f();
}

Result<std::string> ForwardingFs::PublicLink(const Context& ctx, const std::string& remote) {
  const auto& f = wrapped_->Features()->PublicLink;
  if (!f) return ErrorNotImplemented();
  return f(ctx, remote);
}

Result<ObjectPtr> ForwardingFs::PutUnchecked(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                             const OpenOptions& options) {
  const auto& f = wrapped_->Features()->PutUnchecked;
  if (!f) return ErrorNotImplemented();
  return f(ctx, in, src, options);
}

Result<ObjectPtr> ForwardingFs::PutStream(const Context& ctx, io::Reader& in, const ObjectInfoPtr& src,
                                          const OpenOptions& options) {
  const auto& f = wrapped_->Features()->PutStream;
  if (!f) return ErrorNotImplemented();
  return f(ctx, in, src, options);
}

Error ForwardingFs::MergeDirs(const Context& ctx, const std::vector<DirectoryPtr>& dirs) {
  const auto& f = wrapped_->Features()->MergeDirs;
  return f ? f(ctx, dirs) : ErrorNotImplemented();
}

Error ForwardingFs::CleanUp(const Context& ctx) {
  const auto& f = wrapped_->Features()->CleanUp;
  return f ? f(ctx) : ErrorNotImplemented();
}

Error ForwardingFs::ListR(const Context& ctx, const std::string& dir, const ListRCallback& callback) {
  const auto& f = wrapped_->Features()->ListR;
  return f ? f(ctx, dir, callback) : ErrorNotImplemented();
}

Result<Usage> ForwardingFs::About(const Context& ctx) {
  const auto& f = wrapped_->Features()->About;
  if (!f) return ErrorNotImplemented();
  return f(ctx);
}

Result<WriterAtCloserPtr> ForwardingFs::OpenWriterAt(const Context& ctx, const std::string& remote, int64_t size) {
  const auto& f = wrapped_->Features()->OpenWriterAt;
  if (!f) return ErrorNotImplemented();
  return f(ctx, remote, size);
}

Result<std::map<std::string, std::string>> ForwardingFs::UserInfo(const Context& ctx) {
  const auto& f = wrapped_->Features()->UserInfo;
  if (!f) return ErrorNotImplemented();
  return f(ctx);
}

Error ForwardingFs::Disconnect(const Context& ctx) {
  const auto& f = wrapped_->Features()->Disconnect;
  return f ? f(ctx) : ErrorNotImplemented();
}

// Returns null if no wrapper was set or if it has since been destroyed, because wrapper_ is a weak
// reference that keeps nothing alive.
FsPtr ForwardingFs::WrapFs() {
  std::lock_guard<std::mutex> l(wrapper_mu_);
  return wrapper_.lock();
}

void ForwardingFs::SetWrapper(const FsPtr& wrapper) {
  // Takes the same lock as WrapFs, so a reader can't see wrapper_ half replaced.
  std::lock_guard<std::mutex> l(wrapper_mu_);
  wrapper_ = wrapper;
}

std::string ForwardingObject::MimeType(const Context& ctx) {
  // The cast gives null when the wrapped object lacks the interface, so an empty result may mean
  // either unsupported or an empty answer from the object.
  if (auto* m = dynamic_cast<MimeTyper*>(o_.get())) return m->MimeType(ctx);
  return "";
}

std::string ForwardingObject::ID() {
  if (auto* i = dynamic_cast<IDer*>(o_.get())) return i->ID();
  return "";
}

std::string ForwardingObject::GetTier() {
  if (auto* t = dynamic_cast<GetTierer*>(o_.get())) return t->GetTier();
  return "";
}

// Unlike the getters, this reports a missing interface as an error, so the caller knows the tier
// was not changed.
Error ForwardingObject::SetTier(const std::string& tier) {
  if (auto* t = dynamic_cast<SetTierer*>(o_.get())) return t->SetTier(tier);
  return errors::New("can't set tier: not supported by the remote");
}

namespace {

// The names of the wrapping remotes being made on the way to the current call.
const std::string kWrappingKey = "zorvex.fs.wrapping";
using Wrapping = std::vector<std::string>;

}  // namespace

// The caller must use the returned context when making the targets; with the old one, a longer
// loop would go unnoticed.
Result<Context> CheckNotWrappingItself(const Context& ctx, const std::string& name,
                                       const std::vector<std::string>& targets, const SelfWrapTexts& texts) {
  // The colon keeps longer names apart: for "a", the target "a:dir" is refused but "ab:dir"
  // passes.
  const std::string self = name + ":";
  for (const std::string& t : targets) {
    if (t.starts_with(self)) {
      return errors::New(gofmt::Sprintf("can't point %s remote at itself - check the value of the remote setting",
                                        texts.kind));
    }
  }
  Wrapping wrapping;
  // Works on a copy, so names added on one branch don't show up on a sibling made from the same
  // outer context. Without an outer list, this is the start of the chain.
  if (const Wrapping* outer = ctx.ValueAs<Wrapping>(kWrappingKey)) wrapping = *outer;
  // Catches loops through other remotes: if a wraps b and b wraps a, the list grows to [a], then
  // [a, b], and the second a is found here.
  if (std::find(wrapping.begin(), wrapping.end(), name) != wrapping.end()) {
    return errors::New(gofmt::Sprintf("%s remote %q refers back to itself through %s - check the value of the %s setting",
                                      texts.kind, name, texts.through, texts.setting));
  }
  wrapping.push_back(name);
  return WithValue(ctx, kWrappingKey, std::move(wrapping));
}

}  // namespace zorvex::fs

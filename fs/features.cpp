/*
 * Keeps a remote's record of flags and optional operations consistent between what the remote
 * implements, what a remote it wraps can do, and what the settings turn off. Fill finds the
 * interfaces by dynamic_cast and binds each operation to a raw pointer, Mask then takes away what
 * the other record lacks, and both finish by applying the global disable list. Wrap and WrapsFs
 * handle the links between a wrapper and the remote inside it. Lookup by name, listing and the
 * on/off report all walk one field table, so a new optional field needs a row there as well as
 * lines in Fill and Mask.
 */
#include "fs/features.h"

#include <array>
#include <strings.h>

#include "fs/config_info.h"
#include "fs/log.h"
#include "lib/strings/strings.h"

namespace zorvex::fs {
namespace {

// One field of the record: its name, how to read it as on/off and how to reset it. A flag is
// reset to false, a function to absent.
struct Field {
  // Points at a string literal made from the field's identifier, so it lives as long as the
  // program.
  const char* name;
  // Plain function pointers are enough because the lambdas in the macros capture nothing, and that
  // also lets the whole table be constexpr.
  bool (*enabled)(const Features&);
  void (*reset)(Features&);
};

// The name is the stringized identifier, so renaming a field in the record also renames the
// feature that users type in the disable list.
#define ZX_FLAG(f) \
  Field { #f, [](const Features& x) { return x.f; }, [](Features& x) { x.f = false; } }
// The cast is needed because std::function converts to bool only explicitly.
#define ZX_FUNC(f) \
  Field { #f, [](const Features& x) { return static_cast<bool>(x.f); }, [](Features& x) { x.f = nullptr; } }

// Every field, in record order.
constexpr std::array<Field, 30> kFields = {
    ZX_FLAG(CaseInsensitive),
    ZX_FLAG(DuplicateFiles),
    ZX_FLAG(ReadMimeType),
    ZX_FLAG(WriteMimeType),
    ZX_FLAG(CanHaveEmptyDirectories),
    ZX_FLAG(BucketBased),
    ZX_FLAG(BucketBasedRootOK),
    ZX_FLAG(SetTier),
    ZX_FLAG(GetTier),
    ZX_FLAG(ServerSideAcrossConfigs),
    ZX_FLAG(IsLocal),
    ZX_FUNC(Purge),
    ZX_FUNC(Copy),
    ZX_FUNC(Move),
    ZX_FUNC(DirMove),
    ZX_FUNC(ChangeNotify),
    ZX_FUNC(UnWrap),
    ZX_FUNC(WrapFs),
    ZX_FUNC(SetWrapper),
    ZX_FUNC(DirCacheFlush),
    ZX_FUNC(PublicLink),
    ZX_FUNC(PutUnchecked),
    ZX_FUNC(PutStream),
    ZX_FUNC(MergeDirs),
    ZX_FUNC(CleanUp),
    ZX_FUNC(ListR),
    ZX_FUNC(About),
    ZX_FUNC(OpenWriterAt),
    ZX_FUNC(UserInfo),
    ZX_FUNC(Disconnect),
};

#undef ZX_FLAG
#undef ZX_FUNC

bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Binding of UnWrap, WrapFs and SetWrapper, shared by Fill and Wrap.
void BindUnWrap(Features& ft, Fs* f) {
  // The cast gives null when f does not implement the interface, and the field then keeps whatever
  // it held before.
  if (auto* p = dynamic_cast<UnWrapper*>(f)) {
    ft.UnWrap = [p] { return p->UnWrap(); };
  }
}

// One cast sets both fields, so an interface match never binds just one of the pair that WrapsFs
// asks for together.
void BindWrapper(Features& ft, Fs* f) {
  if (auto* p = dynamic_cast<Wrapper*>(f)) {
    ft.WrapFs = [p] { return p->WrapFs(); };
    ft.SetWrapper = [p](const FsPtr& wrapper) { p->SetWrapper(wrapper); };
  }
}

// Clears field when the other record lacks the same field.
template <class F>
void MaskField(F& field, const F& other) {
  // Only presence in the other record counts. A field that stays is still bound to this record's
  // own remote, not to the other one.
  if (!other) field = nullptr;
}

}  // namespace

Features& Features::Fill(Fs* f) {
  // With no remote there is nothing to bind, but the global disable list still applies to flags
  // and functions already set.
  if (f == nullptr) return DisableList(GetConfig()->DisableFeatures);
  if (auto* p = dynamic_cast<Purger*>(f)) {
    // The lambda holds the interface pointer by value and owns nothing, so it must not be called
    // after the remote is gone. The other bindings below work the same way.
    Purge = [p](const Context& ctx) { return p->Purge(ctx); };
  }
  if (auto* p = dynamic_cast<Copier*>(f)) {
    Copy = [p](const Context& ctx, const ObjectPtr& src, const std::string& remote) {
      return p->Copy(ctx, src, remote);
    };
  }
  if (auto* p = dynamic_cast<Mover*>(f)) {
    Move = [p](const Context& ctx, const ObjectPtr& src, const std::string& remote) {
      return p->Move(ctx, src, remote);
    };
  }
  if (auto* p = dynamic_cast<DirMover*>(f)) {
    DirMove = [p](const Context& ctx, const FsPtr& src, const std::string& src_remote,
                  const std::string& dst_remote) { return p->DirMove(ctx, src, src_remote, dst_remote); };
  }
  if (auto* p = dynamic_cast<ChangeNotifier*>(f)) {
    ChangeNotify = [p](const Context& ctx, ChangeNotifyFunc notify, PollIntervalChan intervals) {
      p->ChangeNotify(ctx, std::move(notify), std::move(intervals));
    };
  }
  BindUnWrap(*this, f);
  BindWrapper(*this, f);
  if (auto* p = dynamic_cast<DirCacheFlusher*>(f)) {
    DirCacheFlush = [p] { p->DirCacheFlush(); };
  }
  if (auto* p = dynamic_cast<PublicLinker*>(f)) {
    PublicLink = [p](const Context& ctx, const std::string& remote) { return p->PublicLink(ctx, remote); };
  }
  if (auto* p = dynamic_cast<PutUncheckeder*>(f)) {
    PutUnchecked = [p](const Context& ctx, io::Reader& in, const ObjectInfoPtr& src, const OpenOptions& options) {
      return p->PutUnchecked(ctx, in, src, options);
    };
  }
  if (auto* p = dynamic_cast<PutStreamer*>(f)) {
    PutStream = [p](const Context& ctx, io::Reader& in, const ObjectInfoPtr& src, const OpenOptions& options) {
      return p->PutStream(ctx, in, src, options);
    };
  }
  if (auto* p = dynamic_cast<MergeDirser*>(f)) {
    MergeDirs = [p](const Context& ctx, const std::vector<DirectoryPtr>& dirs) { return p->MergeDirs(ctx, dirs); };
  }
  if (auto* p = dynamic_cast<CleanUpper*>(f)) {
    CleanUp = [p](const Context& ctx) { return p->CleanUp(ctx); };
  }
  if (auto* p = dynamic_cast<ListRer*>(f)) {
    ListR = [p](const Context& ctx, const std::string& dir, const ListRCallback& callback) {
      return p->ListR(ctx, dir, callback);
    };
  }
  if (auto* p = dynamic_cast<Abouter*>(f)) {
    About = [p](const Context& ctx) { return p->About(ctx); };
  }
  if (auto* p = dynamic_cast<OpenWriterAter*>(f)) {
    OpenWriterAt = [p](const Context& ctx, const std::string& remote, int64_t size) {
      return p->OpenWriterAt(ctx, remote, size);
    };
  }
  if (auto* p = dynamic_cast<UserInfoer*>(f)) {
    UserInfo = [p](const Context& ctx) { return p->UserInfo(ctx); };
  }
  if (auto* p = dynamic_cast<Disconnecter*>(f)) {
    Disconnect = [p](const Context& ctx) { return p->Disconnect(ctx); };
  }
  // Disabling comes last because a binding made after it would switch a disabled operation back
  // on.
  return DisableList(GetConfig()->DisableFeatures);
}

Features& Features::Mask(Fs* other) {
  if (other == nullptr) return DisableList(GetConfig()->DisableFeatures);
  // Declared outside the null test because m may point at it until the end of the method.
  const Features empty;
  const Features* m = other->Features();
  // A remote without a record can do none of the optional things.
  if (m == nullptr) m = &empty;
  // Flags are combined with a logical and, so masking can turn a flag off but never on: true here
  // and false there gives false.
  CaseInsensitive = CaseInsensitive && m->CaseInsensitive;
  DuplicateFiles = DuplicateFiles && m->DuplicateFiles;
  ReadMimeType = ReadMimeType && m->ReadMimeType;
  WriteMimeType = WriteMimeType && m->WriteMimeType;
  CanHaveEmptyDirectories = CanHaveEmptyDirectories && m->CanHaveEmptyDirectories;
  BucketBased = BucketBased && m->BucketBased;
  BucketBasedRootOK = BucketBasedRootOK && m->BucketBasedRootOK;
  SetTier = SetTier && m->SetTier;
  GetTier = GetTier && m->GetTier;
  MaskField(Purge, m->Purge);
  MaskField(Copy, m->Copy);
  MaskField(Move, m->Move);
  MaskField(DirMove, m->DirMove);
  MaskField(ChangeNotify, m->ChangeNotify);
  MaskField(DirCacheFlush, m->DirCacheFlush);
  MaskField(PublicLink, m->PublicLink);
  MaskField(PutUnchecked, m->PutUnchecked);
  MaskField(PutStream, m->PutStream);
  MaskField(MergeDirs, m->MergeDirs);
  MaskField(CleanUp, m->CleanUp);
  MaskField(ListR, m->ListR);
  MaskField(About, m->About);
  MaskField(OpenWriterAt, m->OpenWriterAt);
  MaskField(UserInfo, m->UserInfo);
  MaskField(Disconnect, m->Disconnect);
  return DisableList(GetConfig()->DisableFeatures);
}

Features Features::Wrap(Fs* f) const {
  // The copied functions stay bound to the remotes of the original record. Only the unwrap and
  // wrapper fields are bound again, to f.
  Features copy = *this;
  if (f != nullptr) {
    BindUnWrap(copy, f);
    BindWrapper(copy, f);
  }
  return copy;
}

Features& Features::WrapsFs(const FsPtr& wrapping, Fs* wrapped) {
  if (wrapped == nullptr) return *this;
  const Features* w = wrapped->Features();
  // Both fields are tested because a function field may have been cleared by Disable, and calling
  // an empty std::function throws.
  if (w != nullptr && w->WrapFs && w->SetWrapper) {
    w->SetWrapper(wrapping);
  }
  return *this;
}

Features& Features::Disable(std::string_view name) {
  for (const Field& field : kFields) {
    if (EqualFold(field.name, name)) {
      field.reset(*this);
      // Logs the name as the caller spelled it, not the spelling in the table.
      Debugf(nullptr, "Reset feature %q", name);
      return *this;
    }
  }
  return *this;
}

Features& Features::DisableList(const std::vector<std::string>& names) {
  // A blank entry becomes an empty name, which equals no field name and so changes nothing.
  for (const std::string& name : names) Disable(strings::TrimSpace(name));
  return *this;
}

const std::vector<std::string>& Features::List() {
  // Built once, in a thread-safe way, and never freed, so the returned reference stays valid even
  // while static objects are being destroyed at exit.
  static const std::vector<std::string>* names = [] {
    auto* v = new std::vector<std::string>();
    for (const Field& field : kFields) v->emplace_back(field.name);
    return v;
  }();
  return *names;
}

std::map<std::string, bool> Features::Enabled() const {
  // The map sorts by name, so iterating it does not give record order; List does.
  std::map<std::string, bool> out;
  for (const Field& field : kFields) out.emplace(field.name, field.enabled(*this));
  return out;
}

}  // namespace zorvex::fs

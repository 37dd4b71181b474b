/*
 * Lists a remote as ListJSONItem records and writes such a record as JSON text. ListJSON first
 * settles what holds for the whole call in a Builder, then walk::ListR hands it entries in
 * batches. Builder::Build fills an item with everything but digests; Builder::FillHashes adds
 * those in a second step, so that slow reads can run side by side while the callback still sees
 * the listing's order. The one process-wide state is the cipher maker behind a mutex, which must
 * be installed before a listing asks for encrypted names. MarshalJSON and the item's field table
 * describe the same record and have to change together.
 */
#include "fs/operations/lsjson.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "fs/config_info.h"
#include "fs/dir.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/operations/listings.h"
#include "fs/registry.h"
#include "fs/resolve.h"
#include "fs/walk/walk.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::operations {

namespace {

// The maker is read and replaced only with mu held, since listings and SetNameEncrypterMaker may
// run on different threads.
struct MakerSlot {
  std::mutex mu;
  NameEncrypterMaker maker;
};

MakerSlot& makerSlot() {
  // Created on first use and never deleted, so the slot still exists when destructors of other
  // static objects run at exit.
  static MakerSlot* slot = new MakerSlot;
  return *slot;
}

// Returns a copy, so the lock is released before the maker runs: building a cipher does not hold
// up other threads, and a maker replaced meanwhile stays alive for this caller.
NameEncrypterMaker currentMaker() {
  MakerSlot& slot = makerSlot();
  std::lock_guard<std::mutex> lock(slot.mu);
  return slot.maker;
}

// For "d1/b" the slash is at 2 and the result is "b"; a path without a slash comes back whole, and
// one ending in a slash gives "".
std::string lastSegment(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Looks the remote up again by its text form, for example name "secret" with an empty root as
// "secret:", because the maker needs the settings map, which is taken from the looked-up
// configuration.
Result<NameEncrypterPtr> cipherFor(const fs::FsPtr& f) {
  Result<fs::RemoteConfig> rc = fs::ConfigFs(f->Name() + ":" + f->Root());
  if (!rc.ok()) return errors::Wrap(rc.error(), "ListJSON failed to load config for crypt remote");
  // Checked before the maker is fetched, so a remote of another type gets this message whether or
  // not a maker is installed.
  if (rc->info == nullptr || rc->info->Name != "crypt") return errors::New("The remote needs to be of type \"crypt\"");
  NameEncrypterMaker maker = currentMaker();
  if (!maker) {
    return errors::Wrap(errors::New("encrypted names are not available"), "ListJSON failed to make new crypt remote");
  }
  Result<NameEncrypterPtr> cipher = maker(*rc->config);
  if (!cipher.ok()) return errors::Wrap(cipher.error(), "ListJSON failed to make new crypt remote");
  // Build takes a null cipher to mean that no encrypted names were asked for, so letting one
  // through would drop the names without an error.
  if (*cipher == nullptr) {
    return errors::Wrap(errors::New("no cipher made"), "ListJSON failed to make new crypt remote");
  }
  return *cipher;
}

// What stays fixed for the whole listing.
struct Builder {
  // ctx and opt are references to ListJSON's arguments, so a Builder must not outlive that call.
  const Context& ctx;
  const ListJSONOpt& opt;
  // Null unless ShowEncrypted is set; Build tests this pointer, not the option.
  NameEncrypterPtr cipher;
  bool can_get_tier = false;
  int time_format = 9;
  bool is_bucket = false;
  int workers = 1;  // digests read at once (--checkers)

  // Fills item for entry; false when the entry is not to be delivered.
  bool Build(const fs::DirEntryPtr& entry, ListJSONItem& item) const {
    auto* dir = dynamic_cast<fs::Directory*>(entry.get());
    auto* obj = dir == nullptr ? dynamic_cast<fs::Object*>(entry.get()) : nullptr;
    if (dir == nullptr && obj == nullptr) return false;  // walk::ListR delivers nothing else
    // Rejecting here, before any field is read, spares skipped entries the cost of fetching their
    // type and time.
    if ((dir != nullptr && opt.FilesOnly) || (obj != nullptr && opt.DirsOnly)) return false;

    item.Path = entry->Remote();
    item.Name = lastSegment(item.Path);
    item.Size = entry->Size();
    if (!opt.NoMimeType) item.MimeType = fs::MimeTypeDirEntry(ctx, entry);
    // When skipped, When stays the zero time, which is written as "".
    if (!opt.NoModTime) item.ModTime = Timestamp{entry->ModTime(ctx), time_format};
    if (cipher) {
      Result<std::string> encrypted =
          dir != nullptr ? cipher->EncryptDirName(item.Path) : cipher->EncryptFileName(item.Path);
      if (encrypted.ok()) {
        item.EncryptedPath = std::move(*encrypted);
        // Relies on the cipher keeping "/" between segments: "DIR/FILE" gives "FILE".
        item.Encrypted = lastSegment(item.EncryptedPath);
      } else {
        // The failure costs the entry its two encrypted fields only; the item is still filled and
        // delivered.
        fs::Errorf(entry, "Failed to encrypt name: %v", encrypted.error());
      }
    }
    if (dir != nullptr) {
      item.ID = dir->ID();
      item.IsDir = true;
      item.IsBucket = is_bucket;
      // Directories end here, so OrigID and Tier are set for objects only.
      return true;
    }
    if (auto* ider = dynamic_cast<fs::IDer*>(obj)) item.ID = ider->ID();
    if (opt.ShowOrigIDs) {
      // Casting the shared pointer, not the raw obj, lets the unwrapped object share ownership
      // with the entry. If the result is null, the cast below gives null too and OrigID stays
      // empty.
      fs::ObjectPtr inner = fs::UnWrapObject(std::dynamic_pointer_cast<fs::Object>(entry));
      if (auto* ider = dynamic_cast<fs::IDer*>(inner.get())) item.OrigID = ider->ID();
    }
    item.IsDir = false;
    if (can_get_tier) {
      if (auto* tierer = dynamic_cast<fs::GetTierer*>(obj)) item.Tier = tierer->GetTier();
    }
    return true;
  }

  // The digests of obj for item (ShowHash): every kind of its remote's, or of HashTypes.
  void FillHashes(const fs::DirEntryPtr& entry, fs::Object& obj, ListJSONItem& item) const {
    // The kinds come from the object's own remote, which need not be the one being listed. Without
    // an owner the set is empty and nothing is read.
    fs::InfoPtr owner = obj.Fs();
    hash::Set kinds = owner != nullptr ? owner->Hashes() : hash::Set();
    if (opt.HashTypes.Count() > 0) kinds = kinds.Overlap(opt.HashTypes);
    // The count test avoids a content read when the overlap with HashTypes left no kind to
    // compute.
    if (auto* multi = dynamic_cast<fs::MultiHashObject*>(&obj); multi != nullptr && kinds.Count() > 0) {
      Result<std::map<hash::Type, std::string>> sums = multi->Hashes(ctx, kinds);
      if (!sums.ok()) {
        fs::Errorf(entry, "Failed to read hash: %v", sums.error());
      } else {
        for (auto& [ht, sum] : *sums) {
          if (!sum.empty() && kinds.Contains(ht)) item.Hashes[ht.String()] = std::move(sum);
        }
      }
      return;  // every kind came from that one read
    }
    for (hash::Type ht : kinds.Array()) {
      Result<std::string> sum = obj.Hash(ctx, ht);
      if (!sum.ok()) {
        fs::Errorf(entry, "Failed to read hash: %v", sum.error());
        // One kind failing does not keep the remaining kinds from being read.
        continue;
      }
      if (sum->empty()) continue;
      item.Hashes[ht.String()] = std::move(*sum);
    }
  }
};

}  // namespace

// Tries the finest layout first and multiplies the limit by ten for each digit given up. For 11 ns
// the limits 1 and 10 are too small and 100 fits, which gives 7 digits.
int TimeFormatForPrecision(std::chrono::nanoseconds precision) {
  int64_t limit = 1;
  for (int digits = 9; digits >= 1; --digits, limit *= 10) {
    if (precision.count() <= limit) return digits;
  }
  return 0;
}

std::string Timestamp::String() const {
  if (When.IsZero()) return "";
  std::string text = When.RFC3339();
  // Format is a plain public field, so it is brought into 0 to 9 here; the resize below depends on
  // that range.
  const int digits = Format < 0 ? 0 : (Format > 9 ? 9 : Format);
  if (digits == 0) return text;
  // The seconds end 9 characters after the "T" (which follows the date of any year's width).
  const size_t t = text.find('T');
  if (t == std::string::npos) return text;
  // Padding to nine digits keeps leading zeros: 5 ms becomes ".005000000". Shortening the text
  // then cuts instead of rounding, so three digits of 123456789 ns give ".123".
  std::string fraction = fmt::format(".{:09d}", When.Nanosecond());
  fraction.resize(1 + static_cast<size_t>(digits));
  // "T13:04:05" is 9 characters long, so the fraction lands between the seconds and the zone.
  text.insert(t + 9, fraction);
  return text;
}

// The text consists of digits and a few marks such as "-", ":" and "Z", none of which needs
// escaping in JSON.
std::string Timestamp::MarshalJSON() const { return "\"" + String() + "\""; }

// Written directly rather than through a JSON value: listings of large trees marshal every entry,
// and building a value first costs several times more. The texts still go through the one JSON
// writer, and the test holds this form equal to that of the record's field table.
Result<std::string> MarshalJSON(const ListJSONItem& item) {
  std::string out;
  out.reserve(160 + 2 * (item.Path.size() + item.EncryptedPath.size()));
  Error err;
  // Keeps the first error. Later keys are still appended after it, but the incomplete text is
  // dropped at the end in favour of the error.
  const auto text = [&](std::string_view key, const std::string& value) {
    out += key;
    if (!err) err = jsonw::AppendTo(out, jsonw::Json(value));
  };
  const auto text_if = [&](std::string_view key, const std::string& value) {
    if (!value.empty()) text(key, value);
  };
  // The opening brace belongs to this key and each later key brings its own comma, so Path has to
  // stay first and unconditional.
  text("{\"Path\":", item.Path);
  text(",\"Name\":", item.Name);
  text_if(",\"EncryptedPath\":", item.EncryptedPath);
  text_if(",\"Encrypted\":", item.Encrypted);
  out += ",\"Size\":";
  out += std::to_string(item.Size);
  text_if(",\"MimeType\":", item.MimeType);
  out += ",\"ModTime\":";
  out += item.ModTime.MarshalJSON();
  out += item.IsDir ? ",\"IsDir\":true" : ",\"IsDir\":false";
  if (!item.Hashes.empty()) {
    out += ",\"Hashes\":{";
    bool first = true;
    // The map is ordered by name, so the same digests give the same text: "MD5" comes before
    // "SHA-1".
    for (const auto& [name, sum] : item.Hashes) {
      if (!first) out += ',';
      first = false;
      if (!err) err = jsonw::AppendTo(out, jsonw::Json(name));
      text(":", sum);
    }
    out += '}';
  }
  text_if(",\"ID\":", item.ID);
  text_if(",\"OrigID\":", item.OrigID);
  text_if(",\"Tier\":", item.Tier);
  if (item.IsBucket) out += ",\"IsBucket\":true";
  out += '}';
  if (err) return err;
  return out;
}

// Swapping leaves the previous maker in the by-value parameter, which is then returned. A caller
// can restore it by passing it back in.
NameEncrypterMaker SetNameEncrypterMaker(NameEncrypterMaker maker) {
  MakerSlot& slot = makerSlot();
  std::lock_guard<std::mutex> lock(slot.mu);
  std::swap(slot.maker, maker);
  return maker;
}

Error ListJSON(const Context& ctx, const fs::FsPtr& f, const std::string& remote, const ListJSONOpt& opt,
               const ListJSONFn& callback) {
  Builder builder{ctx, opt};
  // Done before the walk starts, so a cipher problem is reported without the callback having run.
  if (opt.ShowEncrypted) {
    ZX_ASSIGN_OR_RETURN(builder.cipher, cipherFor(f));
  }
  fs::Features* features = f->Features();
  builder.can_get_tier = features->GetTier;
  builder.time_format = TimeFormatForPrecision(f->Precision());
  builder.is_bucket = features->BucketBased && remote.empty() && f->Root().empty();

  const auto ci = fs::GetConfig();
  builder.workers = ci->Checkers;
  int max_depth = ci->MaxDepth;
  // A negative MaxDepth means no limit, and only then does a missing Recurse reduce the listing to
  // one level. With MaxDepth 3 and Recurse off, three levels are listed.
  if (!opt.Recurse && max_depth < 0) max_depth = 1;
  const int depth = listings_internal::listDepth(max_depth);

  Error err = walk::ListR(ctx, f, remote, false, depth, walk::ListAll, [&](fs::DirEntries entries) -> Error {
    // Without digests there is nothing slow to share out, so each item goes to the callback as
    // soon as it is built.
    if (!opt.ShowHash) {
      for (const fs::DirEntryPtr& entry : entries) {
        ListJSONItem item;
        if (!builder.Build(entry, item)) continue;
        if (Error cb_err = callback(item)) return errors::Wrap(cb_err, "callback failed in ListJSON");
      }
      return Error();
    }
    // Reading a digest may mean reading the whole object: the digests of a window of entries are
    // read by up to `workers` tasks at once (the caller's among them), and the items are still
    // delivered in the listing's order.
    constexpr size_t kWindow = 256;
    // Ties an object to its item by index, as items holds fewer elements than entries when Build
    // rejects some. The pointers refer into entries, which stays unchanged for the whole batch.
    struct ToHash {
      size_t item;  // in items
      const fs::DirEntryPtr* entry;
      fs::Object* obj;
    };
    std::vector<ListJSONItem> items;
    std::vector<ToHash> objects;
    items.reserve(std::min(kWindow, entries.size()));
    // A batch of 300 entries is handled as 0 to 255 and then 256 to 299, which bounds the items
    // held at once.
    for (size_t start = 0; start < entries.size(); start += kWindow) {
      const size_t end = std::min(entries.size(), start + kWindow);
      items.clear();
      objects.clear();
      for (size_t i = start; i < end; i++) {
        // Built in place and removed again on rejection, so items.size() - 1 is the index of the
        // item just accepted.
        ListJSONItem& item = items.emplace_back();
        if (!builder.Build(entries[i], item)) {
          items.pop_back();
          continue;
        }
        if (auto* obj = dynamic_cast<fs::Object*>(entries[i].get())) {
          objects.push_back(ToHash{items.size() - 1, &entries[i], obj});
        }
      }
      // Each increment hands out an index once, so no two tasks fill the same item. items must not
      // grow or shrink until all tasks are done.
      std::atomic<size_t> next{0};
      const auto fill = [&] {
        for (size_t k = next++; k < objects.size(); k = next++) {
          builder.FillHashes(*objects[k].entry, *objects[k].obj, items[objects[k].item]);
        }
      };
      {
        TaskGroup helpers(ctx);
        // The caller counts as one task, hence the loop from 1: three objects with 8 checkers give
        // three tasks, two of them helpers. Raising workers to at least 1 also keeps a negative
        // setting from turning into a huge unsigned number.
        const size_t tasks = std::min(objects.size(), static_cast<size_t>(std::max(1, builder.workers)));
        for (size_t w = 1; w < tasks; w++) {
          helpers.Go([&fill](const Context&) {
            fill();
            return Error();
          });
        }
        fill();
        // The helpers use fill, next and items by reference, so they must finish before the items
        // are delivered and the window ends. Their result carries nothing, as FillHashes logs its
        // own failures.
        helpers.Wait().Ignore();
      }
      for (const ListJSONItem& item : items) {
        if (Error cb_err = callback(item)) return errors::Wrap(cb_err, "callback failed in ListJSON");
      }
    }
    return Error();
  });
  if (err) return errors::Wrap(err, "error in ListJSON");
  return Error();
}

}  // namespace zorvex::operations

namespace zorvex::rc {

// Null leaves out unchanged, and text that does not parse returns an error before When is
// assigned.
Error JSONCodec<operations::Timestamp>::Decode(const Value& in, operations::Timestamp& out, const std::string& path) {
  if (in.is_null()) return Error();
  if (!in.is_string()) return UnmarshalKindError(in, path, TypeName());
  const std::string& text = in.get_ref<const std::string&>();
  if (text.empty()) {
    // The counterpart of String(), which writes the zero time as "".
    out.When = Time();
    return Error();
  }
  std::optional<Time> t = Time::ParseRFC3339(text);
  if (!t) return Errorf("parsing time %q as RFC 3339 failed", text);
  out.When = *t;
  return Error();
}

const FieldTable<operations::ListJSONOpt>& JSONFields<operations::ListJSONOpt>::Table() {
  using O = operations::ListJSONOpt;
  static const auto* table = new FieldTable<O>("ListJSONOpt", {
                                                                  MakeField("recurse", &O::Recurse),
                                                                  MakeField("noModTime", &O::NoModTime),
                                                                  MakeField("showEncrypted", &O::ShowEncrypted),
                                                                  MakeField("showOrigIDs", &O::ShowOrigIDs),
                                                                  MakeField("showHash", &O::ShowHash),
                                                                  MakeField("dirsOnly", &O::DirsOnly),
                                                                  MakeField("filesOnly", &O::FilesOnly),
                                                              });
  return *table;
}

// A new field needs an entry here and a write at the same position in MarshalJSON, with kOmitEmpty
// where that function leaves empty values out.
const FieldTable<operations::ListJSONItem>& JSONFields<operations::ListJSONItem>::Table() {
  using I = operations::ListJSONItem;
  static const auto* table = new FieldTable<I>("ListJSONItem", {
                                                                   MakeField("Path", &I::Path),
                                                                   MakeField("Name", &I::Name),
                                                                   MakeField("EncryptedPath", &I::EncryptedPath, kOmitEmpty),
                                                                   MakeField("Encrypted", &I::Encrypted, kOmitEmpty),
                                                                   MakeField("Size", &I::Size),
                                                                   MakeField("MimeType", &I::MimeType, kOmitEmpty),
                                                                   MakeField("ModTime", &I::ModTime),
                                                                   MakeField("IsDir", &I::IsDir),
                                                                   MakeField("Hashes", &I::Hashes, kOmitEmpty),
                                                                   MakeField("ID", &I::ID, kOmitEmpty),
                                                                   MakeField("OrigID", &I::OrigID, kOmitEmpty),
                                                                   MakeField("Tier", &I::Tier, kOmitEmpty),
                                                                   MakeField("IsBucket", &I::IsBucket, kOmitEmpty),
                                                               });
  return *table;
}

}  // namespace zorvex::rc

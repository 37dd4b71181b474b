#pragma once
// The JSON listing: ListJSON lists a path of a remote as a stream of ListJSONItem records, one per
// directory or object, handed to a callback. It is the one listing engine behind the JSON listing,
// the parseable line listing (ListFormat, fs/operations/lsf.h) and the remote-control listing.
//
//   operations::ListJSONOpt opt;
//   opt.Recurse = true;
//   Error err = operations::ListJSON(ctx, f, "", opt, [&](const operations::ListJSONItem& item) {
//     ZX_ASSIGN_OR_RETURN(std::string json, operations::MarshalJSON(item));
//     return io::WriteString(out, json + "\n");
//   });
//
// Expensive facts are read only on request: modification times unless NoModTime, digests only with
// ShowHash, tiers only when the remote reports them, the IDs of the innermost wrapped objects only
// with ShowOrigIDs. Items are built and delivered batch by batch as the listing produces them (one
// directory at a time, or the remote's own batches with its recursive listing), never collected.
//
// The encrypted names (ShowEncrypted) come from the name cipher of an encrypting remote, made by
// the function installed with SetNameEncrypterMaker (the encrypting backend's cipher, wired in at
// start-up); this package does not depend on that backend.
//
// Thread-safety: ListJSON may be called from several tasks at once. The listing engine hands over
// its batches one at a time, so the callback is never entered twice at once for one call (but may
// be called from different threads). ListJSONItem, ListJSONOpt and Timestamp are plain values.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "fs/config/configmap/configmap.h"
#include "fs/hash/hash.h"
#include "fs/rc/json_form.h"
#include "fs/types.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::operations {

// The options of one listing; everything off by default. The JSON keys (the "opt" object of the
// remote-control listing) are given beside each field.
struct ListJSONOpt {
  bool Recurse = false;        // "recurse": every level below the path instead of one
  bool NoModTime = false;      // "noModTime": do not read modification times
  bool ShowEncrypted = false;  // "showEncrypted": add the encrypted names (remote of type "crypt")
  bool ShowOrigIDs = false;    // "showOrigIDs": add the ID of the innermost wrapped object
  bool ShowHash = false;       // "showHash": add every digest the object's remote supports
  bool DirsOnly = false;       // "dirsOnly": pass only directories
  bool FilesOnly = false;      // "filesOnly": pass only objects
  // With ShowHash, only these kinds of the remote's (None: every kind). Not part of the JSON form:
  // the parseable line listing sets it to the one kind it shows.
  hash::Set HashTypes;
  // Leaves MimeType empty, so that remotes which read it with a request per object are not asked.
  // Not part of the JSON form: the parseable line listing sets it unless it shows the type.
  bool NoMimeType = false;
  friend bool operator==(const ListJSONOpt&, const ListJSONOpt&) = default;
};

// The number of fraction digits of the time layout for a remote of that precision: 9 for 1 ns or
// finer, one fewer for each factor of ten coarser, down to 1 for up to 100 ms, and 0 (no point, no
// fraction) above 100 ms.
int TimeFormatForPrecision(std::chrono::nanoseconds precision);

// A point in time and the layout it is written in: RFC 3339 with exactly `Format` fraction digits
// (0 to 9, trailing zeros kept; 0 writes no point) in the zone the time carries ("Z" for UTC,
// else "+hh:mm" or "-hh:mm").
struct Timestamp {
  Time When;       // the zero time: not read
  int Format = 9;  // fraction digits, as TimeFormatForPrecision gives them

  // The formatted time; "" for the zero time.
  std::string String() const;
  // The JSON form: String() between double quotes ("" for the zero time). Never fails.
  std::string MarshalJSON() const;
  friend bool operator==(const Timestamp&, const Timestamp&) = default;
};

// One listed entry. The JSON form has the keys in this order; the ones marked "omitted when empty"
// are left out when empty (false for IsBucket), the others are always written.
struct ListJSONItem {
  std::string Path;                           // relative to the listed remote's root
  std::string Name;                           // the last segment of Path
  std::string EncryptedPath;                  // omitted when empty
  std::string Encrypted;                      // omitted when empty: the last segment of EncryptedPath
  int64_t Size = 0;                           // -1 when the remote does not report it
  std::string MimeType;                       // omitted when empty
  Timestamp ModTime;                          // "" when not read
  bool IsDir = false;
  std::map<std::string, std::string> Hashes;  // omitted when empty: hash name -> lower-case hex
  std::string ID;                             // omitted when empty
  std::string OrigID;                         // omitted when empty
  std::string Tier;                           // omitted when empty
  bool IsBucket = false;                      // omitted when false
  friend bool operator==(const ListJSONItem&, const ListJSONItem&) = default;
};

// The compact JSON form of the item with "<", ">" and "&" escaped, no line end. Fails only for
// texts the JSON writer cannot write (it never does for texts; invalid UTF-8 becomes U+FFFD).
Result<std::string> MarshalJSON(const ListJSONItem& item);

// Receives one item; an error stops the listing.
using ListJSONFn = std::function<Error(const ListJSONItem& item)>;

// Lists path `remote` of f ("" for f's root) and calls callback once per entry, in the order and
// batches of walk::ListR, with the active filter applied. Depth: GetConfig()->MaxDepth (1: the
// path only; 0 or negative: no limit), or 1 when Recurse is off and MaxDepth is negative. With
// Recurse and no limit the remote's own recursive listing serves where walk::ListR allows it.
//
// Per entry: directories are skipped with FilesOnly, objects with DirsOnly (both: nothing is
// delivered). Path, Name, Size and MimeType (fs::MimeTypeDirEntry) always; ModTime unless
// NoModTime, in the layout of f's precision; ID from a directory's ID or an object's IDer;
// OrigID (ShowOrigIDs, objects only) from the innermost wrapped object's IDer; IsBucket for the
// directories at the top of a bucket-based remote (path and f's root both empty); for objects with
// ShowHash every kind of the object's own remote (only those in HashTypes when it is set) in bit
// order (a failed read is logged at ERROR on the object as "Failed to read hash: %v" and skipped,
// an empty digest skipped; an object that offers fs::MultiHashObject gives all its kinds from one
// read of its content, and a failure of that read skips them all), and Tier when f's
// features have GetTier and the object is a GetTierer. With ShowEncrypted, EncryptedPath is the
// cipher's EncryptDirName (directories) or EncryptFileName (objects) of Path; a name the cipher
// cannot encrypt is logged at ERROR on the entry as "Failed to encrypt name: %v" and left empty.
//
// Errors, before anything is listed (ShowEncrypted only): resolving f's name, ":" and f's root
// through fs::ConfigFs, wrapped as "ListJSON failed to load config for crypt remote"; a backend
// other than "crypt": "The remote needs to be of type \"crypt\""; making the cipher (or no maker
// installed), wrapped as "ListJSON failed to make new crypt remote". Afterwards: the callback's
// error wrapped as "callback failed in ListJSON", and every listing error (that one included)
// wrapped as "error in ListJSON". Items already delivered stay delivered.
Error ListJSON(const Context& ctx, const fs::FsPtr& f, const std::string& remote, const ListJSONOpt& opt,
               const ListJSONFn& callback);

// ---- The name cipher of encrypting remotes ----

// What the JSON listing needs of an encrypting remote's name cipher: the stored (encrypted) form
// of a plain file path and of a plain directory path. Shared by concurrent listings: both must be
// safe to call from several threads at once.
class NameEncrypter {
 public:
  virtual ~NameEncrypter() = default;
  virtual Result<std::string> EncryptFileName(std::string_view in) const = 0;
  virtual Result<std::string> EncryptDirName(std::string_view in) const = 0;
};
using NameEncrypterPtr = std::shared_ptr<const NameEncrypter>;

// Makes the name cipher of an encrypting remote from its settings map.
using NameEncrypterMaker = std::function<Result<NameEncrypterPtr>(const configmap::Mapper& m)>;

// Installs the maker ListJSON uses with ShowEncrypted and returns the previous one (empty: none;
// then ShowEncrypted fails with "ListJSON failed to make new crypt remote: encrypted names are not
// available"). Called at start-up by the program's wiring; safe to call from any thread.
NameEncrypterMaker SetNameEncrypterMaker(NameEncrypterMaker maker);

}  // namespace zorvex::operations

// The JSON forms of the records, for the remote-control calls (Params.Set, GetStruct, Reshape).
namespace zorvex::rc {
template <>
struct JSONCodec<operations::Timestamp> {
  static Value Encode(const operations::Timestamp& v) { return v.String(); }
  // Reads RFC 3339 text ("" is the zero time); Format keeps its value.
  static Error Decode(const Value& in, operations::Timestamp& out, const std::string& path);
  static std::string TypeName() { return "Timestamp"; }
};
template <>
struct JSONFields<operations::ListJSONOpt> {
  static const FieldTable<operations::ListJSONOpt>& Table();
};
template <>
struct JSONFields<operations::ListJSONItem> {
  static const FieldTable<operations::ListJSONItem>& Table();
};
}  // namespace zorvex::rc

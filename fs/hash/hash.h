#pragma once
// Content hashes: the six kinds the program knows, sets of them, and a writer that computes
// several in one pass.
//
// Digests leave this package as lower-case hexadecimal text; an empty text means that no digest is
// available.
//
// Thread-safety: `Type` and `Set` are plain values; `Supported`, `HashWidths` and `ErrUnsupported`
// are fixed and may be read from any thread. A `MultiHasher` (and each `Hasher`) is used by one task
// at a time; nothing here takes a lock.
#include <cstdint>
#include <initializer_list>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::hash {

// One hash kind: a single bit (or 0 for none). Spelt `Type` everywhere; the class carries another
// name only because it has a member called Type (the flag's type word).
//
// It parses and prints itself, so it can be a command-line flag or option value.
class HashType {
 public:
  constexpr HashType() = default;
  constexpr explicit HashType(int value) : value_(value) {}
  constexpr int value() const { return value_; }

  // "None", "MD5", "SHA-1", "DropboxHash", "QuickXorHash", "Whirlpool" or "CRC-32". Any other value
  // is a programming fault: the program stops with "internal error: unknown hash type: 0x%x".
  std::string String() const;
  // Exact, case-sensitive match of one of the names above ("None" included). Anything else gives
  // the error "Unknown hash type %q" and leaves the value unchanged.
  Error Set(std::string_view text);
  // The flag's type word: "string".
  std::string Type() const { return "string"; }

  friend constexpr auto operator<=>(HashType, HashType) = default;

 private:
  int value_ = 0;
};
using Type = HashType;

inline constexpr Type None{0};
inline constexpr Type MD5{1};
inline constexpr Type SHA1{2};
inline constexpr Type Dropbox{4};
inline constexpr Type QuickXorHash{8};
inline constexpr Type Whirlpool{16};
inline constexpr Type CRC32{32};

// A set of hash kinds as a bit set. Members are listed, and preferred by GetOne, in bit order
// (MD5 first). A single Type converts to a one-member set.
class Set {
 public:
  constexpr Set() = default;
  constexpr Set(Type t) : value_(t.value()) {}  // NOLINT: a kind is a one-member set
  constexpr explicit Set(int value) : value_(value) {}
  constexpr int value() const { return value_; }

  // ORs each type in, in place, and returns the new value.
  Set Add(std::span<const Type> types);
  Set Add(std::initializer_list<Type> types) { return Add(std::span<const Type>(types.begin(), types.size())); }
  // Whether the set and t share a bit (never for None).
  constexpr bool Contains(Type t) const { return (value_ & t.value()) != 0; }
  // The intersection.
  constexpr Set Overlap(Set other) const { return Set(value_ & other.value_); }
  // Whether every member is also in other; the empty set is a subset of anything.
  constexpr bool SubsetOf(Set other) const { return (value_ & other.value_) == value_; }
  // The member with the lowest bit; None for the empty set.
  Type GetOne() const;
  // The members in increasing bit order; empty for the empty set.
  std::vector<Type> Array() const;
  // The number of members.
  int Count() const;
  // "[MD5, SHA-1]": the members' names in bit order; "[]" for the empty set.
  std::string String() const;

  friend constexpr bool operator==(Set, Set) = default;

 private:
  int value_ = 0;
};

// The empty set with Add applied.
Set NewHashSet(std::span<const Type> types);
inline Set NewHashSet(std::initializer_list<Type> types = {}) {
  return NewHashSet(std::span<const Type>(types.begin(), types.size()));
}

// All six kinds (63).
inline constexpr Set Supported{63};

// The number of hex digits of each kind's digest (MD5 32, SHA-1 40, DropboxHash 64, QuickXorHash 40,
// Whirlpool 128, CRC-32 8). Listings pad the digest column to this width.
const std::map<Type, int>& HashWidths();

// "hash type not supported": what a backend's Hash answers for a kind it does not keep. Compared
// by identity.
Error ErrUnsupported();

// A running digest: write bytes, then Sum any number of times without ending the stream.
class Hasher : public io::Writer {
 public:
  // Appends the digest of everything written so far to prefix. Writing may go on afterwards.
  virtual std::vector<std::byte> Sum(std::vector<std::byte> prefix = {}) const = 0;
  // Back to the state of a new hasher.
  virtual void Reset() = 0;
  // Digest length in bytes.
  virtual int Size() const = 0;
  virtual int BlockSize() const = 0;
};

// Computes the digests of several kinds in one pass over a stream. Owned by the one caller that
// made it; one task at a time.
class MultiHasher : public io::Writer {
 public:
  // Use NewMultiHasherTypes or NewMultiHasher.
  explicit MultiHasher(std::map<Type, std::unique_ptr<Hasher>> h);
  MultiHasher(const MultiHasher&) = delete;
  MultiHasher& operator=(const MultiHasher&) = delete;

  // Passes p to every hasher, adds the count accepted to Size, and returns that count with the
  // first error (the hashers of this package never fail).
  io::IoResult Write(std::span<const std::byte> p) override;
  // Each kind's digest of what was written so far, as lower-case hex. Writing may go on.
  std::map<Type, std::string> Sums() const;
  // The bytes written so far.
  int64_t Size() const { return size_; }

 private:
  // Passes every write to each hasher in turn (in map order, which carries no meaning).
  io::MultiWriter w_;
  int64_t size_ = 0;
  std::map<Type, std::unique_ptr<Hasher>> h_;
};

// One hasher per member of set. A set with bits outside Supported gives the error "requested set
// %08x contains unknown hash types" (the set value, zero-filled to eight hex digits) and no hasher.
Result<std::unique_ptr<MultiHasher>> NewMultiHasherTypes(Set set);

// A MultiHasher of every supported kind. Failing to make one is a fault of the installation (the
// digest library lacks an algorithm): the program stops with "internal error: could not create
// multihasher".
std::unique_ptr<MultiHasher> NewMultiHasher();

// Reads r to its end through the hashers of set and returns their digests as Sums does. The error
// of NewMultiHasherTypes for a bad set; a read error ends it with that error and no digests.
Result<std::map<Type, std::string>> StreamTypes(io::Reader& r, Set set);

// Whether two digests agree: true when either is empty (no digest to compare), else only when the
// two texts are byte-for-byte equal (so upper- and lower-case hex differ).
bool Equals(std::string_view src, std::string_view dst);

}  // namespace zorvex::hash

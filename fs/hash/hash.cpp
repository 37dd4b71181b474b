/*
 * Turns a set of hash kinds into running hashers and feeds them all in one pass over the data. The
 * set is checked and split into its bits, and each bit becomes one hasher: an OpenSSL context for
 * MD5, SHA-1 and Whirlpool, zlib for CRC-32, and an adapter around a library package for the other
 * two. MultiHasher owns the hashers, writes to them through a fan-out writer that holds plain
 * pointers, and converts their sums to hex. Broken invariants end the process through
 * InternalFault, while a bad set or a failed read comes back as an error value.
 */
#include "fs/hash/hash.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <zlib.h>

#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "lib/dbhash/dbhash.h"
#include "lib/quickxorhash/quickxorhash.h"
#include "lib/sslinit/sslinit.h"
#include "lib/strings/strings.h"

namespace zorvex::hash {
namespace {

// A broken invariant of the program, not a condition a user can cause: stop at once rather than
// print or compare wrong digests.
[[noreturn]] void InternalFault(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

struct NameOf {
  Type type;
  std::string_view name;
};
// Read in both directions, by HashType::String and HashType::Set, so each name parses back to the
// kind that prints it. A new kind needs a row here and a larger array size, and also a bit in
// Supported, a width in HashWidths and a branch in NewHasher.
constexpr std::array<NameOf, 7> kNames = {{
    {None, "None"},
    {MD5, "MD5"},
    {SHA1, "SHA-1"},
    {Dropbox, "DropboxHash"},
    {QuickXorHash, "QuickXorHash"},
    {Whirlpool, "Whirlpool"},
    {CRC32, "CRC-32"},
}};

// The text of OpenSSL's most recent error, for messages.
std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  if (code == 0) {
    return "unknown error";
  }
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Whirlpool lives in OpenSSL's legacy provider. It is loaded into a library context of our own, so
// the legacy algorithms do not become available to everything else in the process that uses
// OpenSSL's default context (TLS, SSH).
OSSL_LIB_CTX* LegacyContext() {
  // Built once and never freed, because the Whirlpool implementation fetched from it stays in use
  // until the process ends.
  static OSSL_LIB_CTX* ctx = [] {
    OSSL_LIB_CTX* c = OSSL_LIB_CTX_new();
    if (c == nullptr) {
      return c;
    }
    // Loading a provider explicitly turns off OpenSSL's automatic loading of the default one, so
    // both are named.
    if (OSSL_PROVIDER_load(c, "legacy") == nullptr || OSSL_PROVIDER_load(c, "default") == nullptr) {
      // Keep the context: fetching from it then fails with OpenSSL's own explanation.
      ERR_clear_error();
    }
    return c;
  }();
  return ctx;
}

// The digest implementation for an OpenSSL-backed kind, fetched once; null when unavailable.
const EVP_MD* FetchMD(Type t) {
  // All three are fetched on the first call, whichever kind is asked for, and C++ makes that
  // initialisation thread-safe. A fetch that fails leaves its pointer null for the rest of the
  // process; it is not tried again.
  static const EVP_MD* md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
  static const EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  static const EVP_MD* whirlpool = LegacyContext() == nullptr
                                       ? nullptr
                                       : EVP_MD_fetch(LegacyContext(), "WHIRLPOOL", nullptr);
  if (t == MD5) return md5;
  if (t == SHA1) return sha1;
  if (t == Whirlpool) return whirlpool;
  return nullptr;
}

// Owns ctx_ and frees it, hence the deleted copies: two objects holding the same pointer would
// free it twice. md_ is borrowed from FetchMD, which keeps it for the life of the process, so it
// is not freed here.
class EvpHasher final : public Hasher {
 public:
  // Takes ownership of ctx, which is initialised for md.
  EvpHasher(const EVP_MD* md, EVP_MD_CTX* ctx) : md_(md), ctx_(ctx) {}
  ~EvpHasher() override { EVP_MD_CTX_free(ctx_); }
  EvpHasher(const EvpHasher&) = delete;
  EvpHasher& operator=(const EvpHasher&) = delete;

  io::IoResult Write(std::span<const std::byte> p) override {
    if (!p.empty() && EVP_DigestUpdate(ctx_, p.data(), p.size()) != 1) {
      return {0, errors::New("digest update failed: " + OpenSSLError())};
    }
    return {p.size(), Error()};
  }

  std::vector<std::byte> Sum(std::vector<std::byte> prefix) const override {
    // Finishing ends the stream, so finish a copy.
    EVP_MD_CTX* tmp = EVP_MD_CTX_new();
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (tmp == nullptr || EVP_MD_CTX_copy_ex(tmp, ctx_) != 1 || EVP_DigestFinal_ex(tmp, out, &len) != 1) {
      InternalFault("hash function returned error");
    }
    EVP_MD_CTX_free(tmp);
    // The buffer fits the largest digest, so only the first len bytes count: for MD5 that is 16,
    // and a 4-byte prefix grows to 20.
    prefix.insert(prefix.end(), reinterpret_cast<const std::byte*>(out), reinterpret_cast<const std::byte*>(out) + len);
    return prefix;
  }

  void Reset() override {
    if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) {
      InternalFault("hash function returned error");
    }
  }
  int Size() const override { return EVP_MD_get_size(md_); }
  int BlockSize() const override { return EVP_MD_get_block_size(md_); }

 private:
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// CRC-32 with the IEEE polynomial; the digest is the CRC most significant byte first.
class Crc32Hasher final : public Hasher {
 public:
  io::IoResult Write(std::span<const std::byte> p) override {
    crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(p.data()), p.size());
    return {p.size(), Error()};
  }
  std::vector<std::byte> Sum(std::vector<std::byte> prefix) const override {
    // The cast to a byte keeps the low eight bits of each shifted value, so a CRC of 0xCBF43926 is
    // appended as cb, f4, 39, 26.
    for (int shift = 24; shift >= 0; shift -= 8) {
      prefix.push_back(static_cast<std::byte>(crc_ >> shift));
    }
    return prefix;
  }
  void Reset() override { crc_ = 0; }
  int Size() const override { return 4; }
  int BlockSize() const override { return 1; }

 private:
  uLong crc_ = 0;
};

// Gives the hashers of the backend packages the Hasher interface.
template <class H>
class HasherOf final : public Hasher {
 public:
  explicit HasherOf(H h) : h_(std::move(h)) {}
  io::IoResult Write(std::span<const std::byte> p) override { return h_.Write(p); }
  std::vector<std::byte> Sum(std::vector<std::byte> prefix) const override { return h_.Sum(std::move(prefix)); }
  void Reset() override { h_.Reset(); }
  int Size() const override { return h_.Size(); }
  int BlockSize() const override { return h_.BlockSize(); }

 private:
  H h_;
};

Result<std::unique_ptr<Hasher>> NewHasher(Type t) {
  if (t == Dropbox) {
    return std::unique_ptr<Hasher>(new HasherOf(dbhash::New()));
  }
  if (t == QuickXorHash) {
    return std::unique_ptr<Hasher>(new HasherOf(quickxorhash::New()));
  }
  if (t == CRC32) {
    return std::unique_ptr<Hasher>(new Crc32Hasher());
  }
  // None and combined values such as 3 stop the program here. fromTypes cannot pass either, since
  // Set::Array yields single bits of a set already checked against Supported.
  if (t != MD5 && t != SHA1 && t != Whirlpool) {
    InternalFault(gofmt::Sprintf("internal error: Unsupported hash type %v", t.value()));
  }
  const EVP_MD* md = FetchMD(t);
  if (md == nullptr) {
    return Errorf("%v hash is not available: %s", t, OpenSSLError());
  }
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, md, nullptr) != 1) {
    // Freeing a null context does nothing, so one branch serves both the failed allocation and the
    // failed start.
    EVP_MD_CTX_free(ctx);
    return Errorf("%v hash could not be started: %s", t, OpenSSLError());
  }
  return std::unique_ptr<Hasher>(new EvpHasher(md, ctx));
}

// The pointers do not own the hashers, so whoever holds the map must keep it for as long as the
// writers are used.
std::vector<io::Writer*> WritersOf(const std::map<Type, std::unique_ptr<Hasher>>& h) {
  std::vector<io::Writer*> ws;
  ws.reserve(h.size());
  for (const auto& [t, hasher] : h) {
    ws.push_back(hasher.get());
  }
  return ws;
}

// Creates one hasher per member of set, after checking set against Supported.
Result<std::map<Type, std::unique_ptr<Hasher>>> fromTypes(Set set) {
  // Reports the raw number instead of the set's names, because HashType::String aborts on a bit it
  // does not know. A set of 65 (MD5 plus an unknown 64) is shown as 00000041.
  if (!set.SubsetOf(Supported)) {
    return Errorf("requested set %08x contains unknown hash types", set.value());
  }
  std::map<Type, std::unique_ptr<Hasher>> h;
  for (Type t : set.Array()) {
    ZX_ASSIGN_OR_RETURN(h[t], NewHasher(t));
  }
  return h;
}

}  // namespace

// Matches the whole value, not single bits, so a combination such as 3 is unknown and stops the
// program.
std::string HashType::String() const {
  for (const NameOf& n : kNames) {
    if (n.type.value_ == value_) {
      return std::string(n.name);
    }
  }
  InternalFault(gofmt::Sprintf("internal error: unknown hash type: 0x%x", value_));
}

Error HashType::Set(std::string_view text) {
  for (const NameOf& n : kNames) {
    if (n.name == text) {
      value_ = n.type.value_;
      return Error();
    }
  }
  return Errorf("Unknown hash type %q", text);
}

Set Set::Add(std::span<const Type> types) {
  for (Type t : types) {
    // Duplicates and None change nothing: adding MD5, SHA1, MD5 to an empty set gives 1 | 2 | 1 =
    // 3.
    value_ |= t.value();
  }
  return *this;
}

Type Set::GetOne() const {
  const auto v = static_cast<unsigned>(value_);
  if (v == 0) {
    return None;
  }
  // A number ANDed with its two's complement negation keeps only its lowest set bit: 12 (Dropbox
  // and QuickXorHash) gives 4, Dropbox. The arithmetic is unsigned so that the negation cannot
  // overflow.
  return Type(static_cast<int>(v & (~v + 1)));
}

std::vector<Type> Set::Array() const {
  std::vector<Type> out;
  // Each round emits the lowest bit and v &= v - 1 then clears it, so 35 yields 1, 2 and 32 and
  // the loop ends at zero.
  for (auto v = static_cast<unsigned>(value_); v != 0; v &= v - 1) {
    out.emplace_back(static_cast<int>(v & (~v + 1)));
  }
  return out;
}

int Set::Count() const { return std::popcount(static_cast<unsigned>(value_)); }

std::string Set::String() const {
  std::string out = "[";
  bool first = true;
  for (Type t : Array()) {
    if (!first) {
      out += ", ";
    }
    first = false;
    out += t.String();
  }
  out += "]";
  return out;
}

Set NewHashSet(std::span<const Type> types) {
  Set s;
  s.Add(types);
  return s;
}

const std::map<Type, int>& HashWidths() {
  // Each width is twice the digest's byte length, as with SHA-1's 20 bytes and 40 digits. None has
  // no entry, so look it up with find. The map is never deleted, which keeps the reference valid
  // during static destruction.
  static const auto* widths = new std::map<Type, int>{
      {MD5, 32}, {SHA1, 40}, {Dropbox, 64}, {QuickXorHash, 40}, {Whirlpool, 128}, {CRC32, 8},
  };
  return *widths;
}

Error ErrUnsupported() {
  // Created once because callers compare it by identity; an error made anew on each call would not
  // match.
  static const Error* e = new Error(errors::New("hash type not supported"));
  return *e;
}

// Relies on w_ being declared before h_: members are initialised in declaration order, so
// WritersOf reads h before it is moved from. With the order swapped it would see an emptied map
// and writes would reach no hasher. Moving the map leaves the hashers where they are on the heap,
// so the pointers stay valid.
MultiHasher::MultiHasher(std::map<Type, std::unique_ptr<Hasher>> h) : w_(WritersOf(h)), h_(std::move(h)) {}

io::IoResult MultiHasher::Write(std::span<const std::byte> p) {
  io::IoResult r = w_.Write(p);
  size_ += static_cast<int64_t>(r.n);
  return r;
}

std::map<Type, std::string> MultiHasher::Sums() const {
  std::map<Type, std::string> out;
  for (const auto& [t, hasher] : h_) out.emplace(t, strings::EncodeHex(hasher->Sum()));
  return out;
}

Result<std::unique_ptr<MultiHasher>> NewMultiHasherTypes(Set set) {
  // Comes before fromTypes, which may make the first OpenSSL fetch.
  sslinit::KeepStateAtExit();
  ZX_ASSIGN_OR_RETURN(auto h, fromTypes(set));
  return std::make_unique<MultiHasher>(std::move(h));
}

std::unique_ptr<MultiHasher> NewMultiHasher() {
  auto mh = NewMultiHasherTypes(Supported);
  // Supported always passes the subset check, so only a hasher that could not be made leads here.
  if (!mh.ok()) {
    InternalFault("internal error: could not create multihasher");
  }
  return std::move(mh).value();
}

Result<std::map<Type, std::string>> StreamTypes(io::Reader& r, Set set) {
  // The set is checked before anything is read, so a bad set leaves r untouched.
  ZX_ASSIGN_OR_RETURN(auto hasher, NewMultiHasherTypes(set));
  if (auto copied = io::Copy(*hasher, r); !copied.ok()) {
    return copied.error();
  }
  return hasher->Sums();
}

bool Equals(std::string_view src, std::string_view dst) {
  // True can therefore mean that nothing was compared; a caller that needs proof of equal content
  // must first check that both texts are non-empty.
  if (src.empty() || dst.empty()) {
    return true;
  }
  return src == dst;
}

}  // namespace zorvex::hash

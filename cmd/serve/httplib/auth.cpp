/*
 * Decides whether an HTTP request may reach a server's handler, and holds the hashing and file
 * reading behind that decision. Authenticator::Check takes the user and password from
 * parseAuthorization and gives them either to the caller's hook or, with a stored hash, to
 * CheckPassword. That hash comes from HtpasswdFile::Lookup or was made once by FromOptions for the
 * single user. CheckPassword hashes the offered password again and compares the texts, so stored
 * forms are not decoded. Lookup is the one place that changes state shared between requests, and
 * it does so under its lock.
 */
#include "cmd/serve/httplib/auth.h"

#include <crypt.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

#include "fs/log.h"
#include "lib/context/context.h"

namespace zorvex::httplib::httplib_internal {

namespace {

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Indexed by a 6-bit value like kB64 but in another order: 0 is '.' here and 'A' there, so the
// tables cannot be swapped.
constexpr char kCryptB64[] = "./0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";

// The fixed salt of the single user's in-memory hash.
constexpr char kSingleUserSalt[] = "q7Zr2VxN";

std::array<unsigned char, 16> Md5(std::string_view a, std::string_view b = {}, std::string_view c = {},
                                  std::string_view d = {}) {
  std::array<unsigned char, 16> out{};
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  for (std::string_view part : {a, b, c, d}) EVP_DigestUpdate(ctx, part.data(), part.size());
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, out.data(), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

// The view borrows the bytes of d, which must stay alive and unchanged while the view is in use.
std::string_view AsView(const std::array<unsigned char, 16>& d) {
  return std::string_view(reinterpret_cast<const char*>(d.data()), d.size());
}

bool StartsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// bcrypt and SHA-crypt through the system's crypt library.
bool CheckCrypt(std::string_view hash, std::string_view password) {
  // crypt_rn needs NUL-terminated text, which a string_view does not promise. The stored hash
  // doubles as the setting, since it starts with the method, cost and salt to use.
  std::string setting(hash), phrase(password);
  auto data = std::make_unique<crypt_data>();
  const char* out = crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  return ConstantTimeEqual(out, hash);
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 2 < data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over gives two characters: for "M" (77) the top six bits are 19, 'T', and the
  // next six 16, 'Q', so the result is "TQ==".
  if (i + 1 == data.size()) {
    unsigned v = byte(i) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == data.size()) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding; a third, or one further in, reaches the loop and fails the
  // alphabet search.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  std::string out;
  unsigned v = 0;
  int bits = 0;
  for (size_t i = 0; i < text.size() - pad; ++i) {
    const char* p = static_cast<const char*>(memchr(kB64, text[i], 64));
    if (p == nullptr || text[i] == '\0') return std::nullopt;
    v = v << 6 | static_cast<unsigned>(p - kB64);
    bits += 6;
    // bits counts the bits of v not yet written. In "TQ==" the values 19 and 16 make 12 bits: the
    // upper 8 give 77, 'M', and the other 4 are dropped when the loop ends.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((v >> bits) & 0xff);
    }
  }
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string MD5Crypt(std::string_view password, std::string_view salt, std::string_view magic) {
  salt = salt.substr(0, 8);
  const auto alternate = Md5(password, salt, password);

  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_md5(), nullptr);
  EVP_DigestUpdate(ctx, password.data(), password.size());
  EVP_DigestUpdate(ctx, magic.data(), magic.size());
  EVP_DigestUpdate(ctx, salt.data(), salt.size());
  // Adds as many bytes of alternate as the password has, starting over after 16: a 20-byte
  // password takes all 16 and then the first 4.
  for (size_t i = 0; i < password.size(); ++i) EVP_DigestUpdate(ctx, &alternate[i % 16], 1);
  // Walks the bits of the password length from the lowest: a 1 adds a zero byte, a 0 the
  // password's first byte. Length 5 (binary 101) adds zero, first byte, zero. An empty password
  // skips the loop, so no first byte is read.
  for (size_t i = password.size(); i != 0; i >>= 1) {
    const unsigned char zero = 0;
    if (i & 1) {
      EVP_DigestUpdate(ctx, &zero, 1);
    } else {
      EVP_DigestUpdate(ctx, password.data(), 1);
    }
  }
  std::array<unsigned char, 16> fin{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, fin.data(), &n);
  EVP_MD_CTX_free(ctx);

  // Digests the last result with the password, which trade places on odd rounds. The salt is left
  // out when i is a multiple of 3, the extra password when it is a multiple of 7: round 0 takes
  // fin, password; round 1 takes password, salt, password, fin.
  for (int i = 0; i < 1000; ++i) {
    std::string_view first = (i & 1) ? password : AsView(fin);
    std::string_view last = (i & 1) ? AsView(fin) : password;
    std::string_view s = (i % 3) ? salt : std::string_view();
    std::string_view p = (i % 7) ? password : std::string_view();
    std::array<unsigned char, 16> next = Md5(first, s, p, last);
    fin = next;
  }

  static constexpr int kSwaps[16] = {12, 6, 0, 13, 7, 1, 14, 8, 2, 15, 9, 3, 5, 10, 4, 11};
  std::string out(magic);
  out += salt;
  out += '$';
  unsigned v = 0, bits = 0;
  // Takes the digest bytes in kSwaps order and writes them low bits first. The first byte gives
  // one character and leaves 2 bits, above which the next byte is placed. The loop writes 21
  // characters of the 128 bits; the last 2 bits become the 22nd after it.
  for (int idx : kSwaps) {
    v |= static_cast<unsigned>(fin[idx]) << bits;
    for (bits += 8; bits > 6; bits -= 6) {
      out += kCryptB64[v & 0x3f];
      v >>= 6;
    }
  }
  out += kCryptB64[v & 0x3f];
  return out;
}

bool CheckPassword(std::string_view hash, std::string_view password) {
  if (StartsWith(hash, "{SHA}")) {
    unsigned char d[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(password.data()), password.size(), d);
    return ConstantTimeEqual(hash.substr(5), Base64Encode(std::string_view(reinterpret_cast<char*>(d), sizeof d)));
  }
  // Tried before the general "$" form, which would otherwise take "$5$" or "$6$" for an MD5-crypt
  // magic.
  for (std::string_view p : {"$2a$", "$2b$", "$2x$", "$2y$", "$5$", "$6$"}) {
    if (StartsWith(hash, p)) return CheckCrypt(hash, password);
  }
  // "$MAGIC$SALT$HASH": recomputed with MD5-crypt under that magic.
  if (!StartsWith(hash, "$")) return false;
  size_t m = hash.find('$', 1);
  if (m == std::string_view::npos) return false;
  size_t s = hash.find('$', m + 1);
  if (s == std::string_view::npos) return false;
  // For "$1$saltsalt$HASH" m is 2 and s is 11, so magic is "$1$" with both signs and salt the 8
  // bytes between.
  std::string_view magic = hash.substr(0, m + 1);
  std::string_view salt = hash.substr(m + 1, s - m - 1);
  return ConstantTimeEqual(MD5Crypt(password, salt, magic), hash);
}

Result<std::map<std::string, std::string>> ParseHtpasswd(std::string_view text) {
  std::map<std::string, std::string> entries;
  int line_no = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    // Done before the empty test, so that a blank line ending in CRLF is skipped too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    auto trim_left = [](std::string_view f) {
      while (!f.empty() && (f.front() == ' ' || f.front() == '\t')) f.remove_prefix(1);
      return f;
    };
    line = trim_left(line);
    if (line.empty() || line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return Errorf("line %d: no ':' in entry", line_no);
    std::string_view user = line.substr(0, colon);
    std::string_view hash = trim_left(line.substr(colon + 1));
    hash = hash.substr(0, hash.find(':'));
    // A user listed twice keeps the later hash.
    entries[std::string(user)] = std::string(hash);
  }
  return entries;
}

Result<std::optional<std::string>> HtpasswdFile::Lookup(const std::string& user) {
  std::lock_guard lock(mu_);
  struct stat st {};
  if (stat(path_.c_str(), &st) != 0) {
    loaded_ = false;
    return errors::NewPathError("stat", path_, errors::Errno(errno));
  }
  const bool changed = !loaded_ || st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec ||
                       st.st_size != size_;
  if (changed) {
    // Cleared before reading, so that after a failed open, read or parse the next lookup tries
    // again even if time and size have not changed.
    loaded_ = false;
    int fd = open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errors::NewPathError("open", path_, errors::Errno(errno));
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int e = errno;
        close(fd);
        return errors::NewPathError("read", path_, errors::Errno(e));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    auto parsed = ParseHtpasswd(text);
    if (!parsed.ok()) return errors::Wrapf(parsed.error(), "htpasswd %s", path_);
    entries_ = std::move(*parsed);
    // These values date from before the read, so a write during it that changes the time or size
    // causes another read at the next lookup.
    mtime_ = st.st_mtim;
    size_ = st.st_size;
    loaded_ = true;
  }
  auto it = entries_.find(user);
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

std::shared_ptr<Authenticator> Authenticator::FromOptions(const Options& opt) {
  if (opt.HtPasswd.empty() && opt.BasicUser.empty() && !opt.Auth) return nullptr;
  auto a = std::make_shared<Authenticator>();
  a->realm_ = opt.Realm;
  if (opt.Auth) {
    a->mode_ = Mode::kHook;
    a->hook_ = opt.Auth;
  } else if (!opt.HtPasswd.empty()) {
    fs::Infof(nullptr, "Using %q as htpasswd storage", opt.HtPasswd);
    a->mode_ = Mode::kHtpasswd;
    a->file_ = std::make_unique<HtpasswdFile>(opt.HtPasswd);
  } else {
    fs::Infof(nullptr, "Using --user %s --pass XXXX as authenticated user", opt.BasicUser);
    a->mode_ = Mode::kSingleUser;
    a->user_ = opt.BasicUser;
    // Kept in a stored form, so that Check can use CheckPassword here just as for entries of a
    // file.
    a->pass_hashed_ = MD5Crypt(opt.BasicPass, kSingleUserSalt, "$1$");
  }
  return a;
}

void Authenticator::Unauthorized(httpserver::ResponseWriter& w) const {
  // The realm as an HTTP quoted string: quotes and backslashes escaped, control bytes dropped.
  std::string quoted = "Basic realm=\"";
  for (char c : realm_) {
    // Where char is signed, bytes from 0x80 up are negative; without the cast they would be
    // dropped as control bytes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) continue;
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  w.header().Set("WWW-Authenticate", std::move(quoted));
  httpserver::WriteError(w, httpserver::StatusText(401), 401);
}

bool Authenticator::Check(httpserver::Request& r, httpserver::ResponseWriter& w) {
  if (r.method() == "OPTIONS") return true;
  BasicCredentials cred = parseAuthorization(r);
  if (!cred.ok) {
    Unauthorized(w);
    return false;
  }
  // Values are gathered in ctx and put on the request only at the end, so a refused request keeps
  // its context as it was.
  Context ctx = r.context();
  if (mode_ == Mode::kHook) {
    auto result = hook_(cred.user, cred.password);
    if (!result.ok()) {
      fs::Infof(r.path(), "%s: Auth failed from %s: %v", r.remote_addr(), cred.user, result.error());
      Unauthorized(w);
      return false;
    }
    if (result->has_value()) ctx = WithValue(ctx, ContextAuthKey, std::move(*result));
  } else {
    std::optional<std::string> stored;
    if (mode_ == Mode::kSingleUser) {
      if (cred.user == user_) stored = pass_hashed_;
    } else {
      auto found = file_->Lookup(cred.user);
      if (!found.ok()) {
        fs::Errorf(r.path(), "%s: Can't check credentials of %s: %v", r.remote_addr(), cred.user, found.error());
        Unauthorized(w);
        return false;
      }
      stored = std::move(*found);
    }
    // stored is empty for an unknown user, who gets the same reply as one with a wrong password.
    if (!stored || !CheckPassword(*stored, cred.password)) {
      fs::Infof(r.path(), "%s: Unauthorized request from %s", r.remote_addr(), cred.user);
      Unauthorized(w);
      return false;
    }
  }
  r.set_context(WithValue(ctx, ContextUserKey, cred.user));
  return true;
}

}  // namespace zorvex::httplib::httplib_internal

namespace zorvex::httplib {

BasicCredentials parseAuthorization(const httpserver::Request& r) {
  BasicCredentials c;
  std::string header = r.header().Get("Authorization");
  size_t blank = header.find(' ');
  if (blank == std::string::npos || std::string_view(header).substr(0, blank) != "Basic") return c;
  // Skips one blank only: a second would belong to the base64 text, where it is outside the
  // alphabet.
  auto decoded = httplib_internal::Base64Decode(std::string_view(header).substr(blank + 1));
  if (!decoded) return c;
  // The first ':' ends the user, so a password may contain more of them.
  size_t colon = decoded->find(':');
  if (colon == std::string::npos) return c;
  c.user = decoded->substr(0, colon);
  c.password = decoded->substr(colon + 1);
  c.ok = true;
  return c;
}

}  // namespace zorvex::httplib

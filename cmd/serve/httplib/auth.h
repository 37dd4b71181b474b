#pragma once
// HTTP basic authentication: password hashes, htpasswd files and the per-request check.
//
// Stored hash forms (the forms of htpasswd files):
//   {SHA}BASE64          base64 of the SHA-1 digest of the password
//   $2a$ $2b$ $2x$ $2y$  bcrypt
//   $5$ $6$              SHA-256 / SHA-512 crypt
//   $MAGIC$SALT$HASH     MD5-crypt with that magic ("$1$", and "$apr1$" as Apache writes it)
// Anything else (plain text, DES crypt) never matches. Hash texts are compared in constant time.
//
// Thread-safety: the free functions are pure; an HtpasswdFile and an Authenticator may be used
// by any number of requests at once (the file's re-reads are serialised by its lock).
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/serve/httplib/httplib.h"
#include "lib/errors/errors.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"

namespace zorvex::httplib::httplib_internal {

// Standard base64 (RFC 4648, padded).
std::string Base64Encode(std::string_view data);
// Strict: only the standard alphabet, "=" padding to a multiple of four. nullopt when invalid.
std::optional<std::string> Base64Decode(std::string_view text);

// Whether a and b are equal, in a time that depends only on their lengths.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// The MD5-crypt hash "MAGIC SALT $ HASH" of password with the magic ("$1$", "$apr1$") and the
// salt (its first 8 bytes count).
std::string MD5Crypt(std::string_view password, std::string_view salt, std::string_view magic);

// Whether password matches the stored hash (forms above).
bool CheckPassword(std::string_view hash, std::string_view password);

// The entries of an htpasswd text: one "user:hash" per line (a third field after another ":" is
// ignored), "#" lines are comments, blank lines are skipped, leading blanks of each field dropped.
// Error "line N: no ':' in entry" for a line without ":".
Result<std::map<std::string, std::string>> ParseHtpasswd(std::string_view text);

// An htpasswd file, read at the first lookup and again whenever its modification time (or size)
// has changed.
class HtpasswdFile {
 public:
  explicit HtpasswdFile(std::string path) : path_(std::move(path)) {}
  // The stored hash of user (nullopt: no such user). Errors: the file cannot be read or parsed
  // ("open PATH: ...", "htpasswd PATH: line N: ..."); the entries read before are then not used.
  Result<std::optional<std::string>> Lookup(const std::string& user);

 private:
  std::string path_;
  std::mutex mu_;
  bool loaded_ = false;
  struct timespec mtime_ {};
  off_t size_ = -1;
  std::map<std::string, std::string> entries_;
};

// The authentication step in front of a server's handler.
class Authenticator {
 public:
  enum class Mode { kHook, kHtpasswd, kSingleUser };
  // The mode from the settings (precedence: Auth, HtPasswd, BasicUser); nullptr when none applies.
  static std::shared_ptr<Authenticator> FromOptions(const Options& opt);

  Mode mode() const { return mode_; }
  // Checks the request's credentials. On success the request's context carries the user name
  // (and the hook's value) and the result is true; otherwise the 401 reply has been written.
  // OPTIONS requests pass without credentials.
  bool Check(httpserver::Request& r, httpserver::ResponseWriter& w);

 private:
  void Unauthorized(httpserver::ResponseWriter& w) const;

  Mode mode_ = Mode::kSingleUser;
  std::string realm_;
  AuthFn hook_;
  std::unique_ptr<HtpasswdFile> file_;
  std::string user_;
  std::string pass_hashed_;
};

}  // namespace zorvex::httplib::httplib_internal

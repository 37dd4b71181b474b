// The configuration key: where it comes from (password, hand-over file) and how the file is sealed.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

#include "fs/config/config.h"
#include "fs/config/config_internal.h"
#include "fs/config/obscure/obscure.h"
#include "fs/log.h"
#include "lib/random/random.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strings/strings.h"

namespace zorvex::config {

std::optional<std::string> openBox(std::string_view data, std::string_view key);
void readKeyFile(std::string_view path);
void wipe(std::string& s);

namespace {

constexpr const char* kKeyFileEnv = "_ZORVEX_CONFIG_KEY_FILE";
// encryptConfig puts these exact bytes at the start of its output, with the base64 text straight
// after the last line feed.
constexpr std::string_view kHeader = "# Encrypted zorvex configuration File\n\nZORVEX_ENCRYPT_V0:\n";
// Part of the hash input in deriveKey, so a different text here would give other keys and leave
// existing sealed files unopenable.
constexpr std::string_view kKeySuffix = "][tavquh-dimbre]";

// The key and its hand-over file, shared by the whole process. mu guards key and handover_path;
// pass_for_daemon is atomic and is used without the lock.
struct KeyState {
  std::mutex mu;
  std::string key;            // empty or 32 bytes
  std::string handover_path;  // the hand-over file this process made last, if any
  std::atomic<bool> pass_for_daemon{false};
};

// Allocated once and never freed, so the state stays usable while static objects are destroyed at
// exit.
KeyState& K() {
  static KeyState* k = new KeyState();
  return *k;
}

// encryptConfig and openBox call this first. sodium_init returns 1 when the library is already
// initialised, so only a negative result is a failure.
void EnsureSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) stdlog::Fatalf("Failed to initialise the crypto library");
  });
}

// Writes the obscured key to a new file only the user can read and names it in the environment.
void WriteKeyFile(const std::string& key) {
  std::string dir = "/tmp";
  if (const char* t = std::getenv("TMPDIR"); t != nullptr && *t != '\0') dir = t;
  {
    // A key set again replaces the hand-over file made for the previous one.
    std::lock_guard<std::mutex> l(K().mu);
    if (!K().handover_path.empty()) {
      ::unlink(K().handover_path.c_str());
      K().handover_path.clear();
    }
  }
  std::string path;
  int fd = -1;
  for (int i = 0; i < 10000 && fd < 0; i++) {
    path = (std::filesystem::path(dir) / ("zorvex" + std::to_string(random::Intn(4294967296)))).string();
    // O_EXCL makes the open fail on a name that exists, even as a symbolic link, so the key goes
    // only into a file created here. Mode 0600 applies from creation, and O_CLOEXEC keeps the
    // descriptor out of executed programs.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Only a name clash is worth another random name; an error such as a missing directory would
    // repeat on all 10000 tries.
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    stdlog::Fatalf("cannot create temp file to store configKey: %v",
                   errors::NewPathError("open", path, errors::Errno(errno)));
  }
  std::string obscured = obscure::MustObscure(key);
  std::string_view rest = obscured;
  int write_errno = 0;
  // write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
  // rest; an interrupted call is repeated.
  while (!rest.empty()) {
    ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      write_errno = errno;
      break;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  wipe(obscured);
  if (write_errno != 0) {
    Error err = errors::NewPathError("write", path, errors::Errno(write_errno));
    ::close(fd);
    if (::unlink(path.c_str()) != 0) {
      stdlog::Fatalf("error writing configKey to temp file and also error deleting it: %v", err);
    }
    stdlog::Fatalf("error writing configKey to temp file: %v", err);
  }
  if (::close(fd) != 0) {
    // close can report a write failure that was delayed. errno is captured before unlink, which
    // may overwrite it, and the file is removed before Fatalf ends the process.
    Error err = errors::NewPathError("close", path, errors::Errno(errno));
    if (::unlink(path.c_str()) != 0) {
      stdlog::Fatalf("error closing temp file with configKey and also error deleting it: %v", err);
    }
    stdlog::Fatalf("error closing temp file with configKey: %v", err);
  }
  fs::Debugf(nullptr, "saving configKey to temp file");
  if (::setenv(kKeyFileEnv, path.c_str(), 1) != 0) {
    Error err = errors::Errno(errno);
    if (::unlink(path.c_str()) != 0) {
      stdlog::Fatalf("unable to set environment variable _ZORVEX_CONFIG_KEY_FILE and unable to delete the temp file: %v",
                     err);
    }
    stdlog::Fatalf("unable to set environment variable _ZORVEX_CONFIG_KEY_FILE: %v", err);
  }
  std::lock_guard<std::mutex> l(K().mu);
  K().handover_path = path;
}

// NFKC of valid UTF-8.
std::string NFKC(std::string_view s) {
  utf8proc_uint8_t* out = nullptr;
  // These three options together select NFKC. The length is passed explicitly, so the input needs
  // no terminating zero. On a negative result the input is returned unchanged.
  utf8proc_ssize_t n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                    static_cast<utf8proc_ssize_t>(s.size()), &out,
                                    static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  if (n < 0) return std::string(s);
  std::string result(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  sodium_memzero(out, static_cast<size_t>(n));
  std::free(out);
  return result;
}

constexpr char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

void wipe(std::string& s) {
  // Zeroing must come before clear, which sets the size to 0 and can leave the old bytes in
  // memory. sodium_memzero is used because the compiler will not drop it as a dead store.
  if (!s.empty()) sodium_memzero(s.data(), s.size());
  s.clear();
}

// ---- Key state ----

std::string configKey() {
  std::lock_guard<std::mutex> l(K().mu);
  return K().key;
}

void setConfigKey(std::string key) {
  std::lock_guard<std::mutex> l(K().mu);
  // The old bytes are zeroed first because move assignment could release the buffer without
  // clearing it.
  wipe(K().key);
  K().key = std::move(key);
}

void clearConfigKey() { setConfigKey(std::string()); }

bool hasConfigKey() {
  std::lock_guard<std::mutex> l(K().mu);
  return !K().key.empty();
}

void SetPassConfigKeyForDaemonization(bool on) { K().pass_for_daemon = on; }

// ---- Passwords ----

Result<std::string> checkPassword(std::string_view password) {
  if (!validUTF8(password)) return errors::New("password contains invalid utf8 characters");
  std::string_view trimmed = strings::TrimUnicodeSpace(password);
  // Whitespace around the password only causes a warning; the text that goes on to normalisation
  // is the untrimmed one.
  if (trimmed.size() != password.size()) {
    std::fputs("Your password contains leading/trailing whitespace - in previous versions of zorvex this was stripped\n",
               stderr);
  }
  std::string normalised = NFKC(password);
  // A password of spaces alone normalises to something non-empty, so the trimmed form is tested
  // too.
  if (normalised.empty() || trimmed.empty()) {
    wipe(normalised);
    return errors::New("no characters in password");
  }
  return normalised;
}

std::string deriveKey(std::string_view normalised_password) {
  std::string input;
  // Reserving the full length keeps the appends from reallocating, which would leave unwiped
  // pieces of the password in freed memory.
  input.reserve(1 + normalised_password.size() + kKeySuffix.size());
  input += '[';
  input += normalised_password;
  input += kKeySuffix;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), digest, &len, EVP_sha256(), nullptr);
  wipe(input);
  std::string key(reinterpret_cast<const char*>(digest), len);
  sodium_memzero(digest, sizeof(digest));
  return key;
}

Error setConfigPassword(std::string_view password) {
  Result<std::string> normalised = checkPassword(password);
  if (!normalised.ok()) return normalised.error();
  std::string key = deriveKey(*normalised);
  wipe(*normalised);
  // Must precede the move below, which takes the contents of key. A failure in WriteKeyFile ends
  // the process, so the new key is not set without its hand-over file.
  if (K().pass_for_daemon) WriteKeyFile(key);
  setConfigKey(std::move(key));
  return {};
}

// Reads the key a parent left for this process, deleting the file; every failure is fatal.
void readKeyFile(std::string_view path_view) {
  std::string path(path_view);
  fs::Debugf(nullptr, "attempting to obtain configKey from temp file %s", path);
  std::string content;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Error read_err;
  if (fd < 0) {
    read_err = errors::NewPathError("open", path, errors::Errno(errno));
  } else {
    char buf[512];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        read_err = errors::NewPathError("read", path, errors::Errno(errno));
        break;
      }
      if (n == 0) break;
      content.append(buf, static_cast<size_t>(n));
    }
    sodium_memzero(buf, sizeof(buf));
    ::close(fd);
  }
  if (read_err) {
    // The file is deleted even when it could not be read, so that the key does not stay on disk;
    // the message tells whether that failed as well.
    if (::unlink(path.c_str()) != 0) {
      stdlog::Fatalf("unable to read obscured config key and unable to delete the temp file: %v", read_err);
    }
    stdlog::Fatalf("unable to read obscured config key: %v", read_err);
  }
  // Deletion comes before the key is used: a file that cannot be removed ends the process instead.
  if (::unlink(path.c_str()) != 0) {
    stdlog::Fatalf("unable to delete temp file with configKey: %v",
                   errors::NewPathError("remove", path, errors::Errno(errno)));
  }
  std::string key = obscure::MustReveal(content);
  wipe(content);
  if (key.size() != crypto_secretbox_KEYBYTES) {
    wipe(key);
    stdlog::Fatalf("unable to read obscured config key: %v",
                   Errorf("the key in %s is not %d bytes long", path, crypto_secretbox_KEYBYTES));
  }
  setConfigKey(std::move(key));
  fs::Debugf(nullptr, "using _ZORVEX_CONFIG_KEY_FILE for configKey");
}

// ---- Sealing ----

std::string encryptConfig(std::string_view plain, std::string_view key, std::string_view nonce) {
  EnsureSodium();
  // The box is nonce, authentication tag, then ciphertext: 24 + 16 + 18 = 58 bytes for 18 bytes of
  // text. The caller must supply a 32-byte key and a 24-byte nonce.
  std::string box(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + plain.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(box.data());
  std::copy(nonce.begin(), nonce.end(), box.begin());
  crypto_secretbox_easy(out + crypto_secretbox_NONCEBYTES, reinterpret_cast<const unsigned char*>(plain.data()),
                        plain.size(), reinterpret_cast<const unsigned char*>(nonce.data()),
                        reinterpret_cast<const unsigned char*>(key.data()));
  std::string text(kHeader);
  text += base64Encode(box);
  return text;
}

std::optional<std::string> openBox(std::string_view data, std::string_view key) {
  EnsureSodium();
  if (key.size() != crypto_secretbox_KEYBYTES) return std::nullopt;
  // Anything under 24 + 16 = 40 bytes cannot hold a nonce and a tag, and would make the size
  // subtraction below wrap. Exactly 40 bytes stands for an empty text.
  if (data.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) return std::nullopt;
  std::string_view nonce = data.substr(0, crypto_secretbox_NONCEBYTES);
  std::string_view box = data.substr(crypto_secretbox_NONCEBYTES);
  std::string plain(box.size() - crypto_secretbox_MACBYTES, '\0');
  // The tag is checked before any text is given out. A wrong key and altered data fail alike, so
  // callers cannot tell them apart.
  if (crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                 reinterpret_cast<const unsigned char*>(box.data()), box.size(),
                                 reinterpret_cast<const unsigned char*>(nonce.data()),
                                 reinterpret_cast<const unsigned char*>(key.data())) != 0) {
    return std::nullopt;
  }
  return plain;
}

std::string base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  // Going through unsigned char stops a byte of 0x80 or more from being sign-extended into the
  // neighbouring bits of v.
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(data[k])); };
  for (; i + 3 <= data.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += kBase64[v >> 6 & 63];
    out += kBase64[v & 63];
  }
  // One left byte gives two characters and "==", two give three and "=". In "foob" the last 'b' is
  // 98: 98 >> 2 = 24 is 'Y' and (98 & 3) << 4 = 32 is 'g', giving "Yg==".
  if (size_t left = data.size() - i; left > 0) {
    unsigned v = byte(i) << 16 | (left == 2 ? byte(i + 1) << 8 : 0);
    out += kBase64[v >> 18 & 63];
    out += kBase64[v >> 12 & 63];
    out += left == 2 ? kBase64[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> base64Decode(std::string_view text) {
  // Offsets in messages count the characters that are not line breaks, as a decoder reading
  // through a line-break filter sees them.
  std::string clean;
  clean.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') clean += c;
  }
  auto illegal = [](size_t at) { return Errorf("illegal base64 data at input byte %d", at); };
  std::string out;
  out.reserve(clean.size() / 4 * 3);
  size_t i = 0;
  while (i < clean.size()) {
    int vals[4];
    int have = 0;
    size_t start = i;
    for (; have < 4 && i < clean.size(); i++) {
      char c = clean[i];
      if (c == '=') break;
      int v = Base64Value(c);
      if (v < 0) return illegal(i);
      vals[have++] = v;
    }
    if (have == 4) {
      unsigned v = static_cast<unsigned>(vals[0] << 18 | vals[1] << 12 | vals[2] << 6 | vals[3]);
      out += static_cast<char>(v >> 16);
      out += static_cast<char>(v >> 8 & 0xFF);
      out += static_cast<char>(v & 0xFF);
      continue;
    }
    // A final group: 2 or 3 characters, then padding to 4 and nothing after it.
    if (have < 2) return illegal(i < clean.size() ? i : start + have);
    // Two characters need two '=' and three need one. When the text ends too early, the position
    // reported is where the padding starts: "Zm9vYg=" gives 6.
    size_t pad = 4 - static_cast<size_t>(have);
    for (size_t k = 0; k < pad; k++) {
      if (i + k >= clean.size() || clean[i + k] != '=') return illegal(i + k < clean.size() ? i + k : i);
    }
    // Nothing may follow the padding: "Zm9vYg==Zm9v" gets here with i = 6 and pad = 2, so byte 8
    // is reported.
    if (i + pad != clean.size()) return illegal(i + pad);
    unsigned v = static_cast<unsigned>(vals[0] << 18 | vals[1] << 12 | (have == 3 ? vals[2] << 6 : 0));
    out += static_cast<char>(v >> 16);
    if (have == 3) out += static_cast<char>(v >> 8 & 0xFF);
    break;
  }
  return out;
}

}  // namespace zorvex::config

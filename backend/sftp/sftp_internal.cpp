/*
 * Quotes text for a remote shell, reads figures and digests out of command output, and asks a
 * local SSH agent for its public keys. The parsers keep no state and answer malformed input with
 * -1, empty text or an error. The agent query sends one request over a Unix socket and closes it
 * before parsing the answer. The blobs it returns and the ones decoded from an authorized-keys
 * line share one wire encoding, so they can be compared byte for byte. The only mutable state kept
 * between calls is the path set of the lock, guarded by its mutex.
 */
#include "backend/sftp/sftp_internal.h"

#include <pwd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "lib/stdlog/stdlog.h"
#include "lib/strconv/strconv.h"

namespace zorvex::backend::sftp::internal {

std::string shellEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                       c == '.' || c == ',' || c == ':' || c == '/' || c == '@' || c == '-';
    if (c == '\n') {
      // A shell removes a backslash followed by a line feed as a line continuation, so the line
      // feed has to be quoted instead.
      out += "'\n'";
      continue;
    }
    if (!plain) out += '\\';
    out += c;
  }
  return out;
}

namespace {

// Runs of blanks count as one separator and blanks at either end give no field. The views point
// into line and must not outlive it. A line feed is no separator here, so callers cut out a single
// line first.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\v' || line[i] == '\f')) ++i;
    size_t j = i;
    while (j < line.size() && !(line[j] == ' ' || line[j] == '\t' || line[j] == '\r' || line[j] == '\v' || line[j] == '\f')) ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// "df -k" counts in units of 1024 bytes, so "100" gives 102400; a field that is no number gives
// -1.
int64_t Blocks(std::string_view field) {
  Result<int64_t> n = strconv::ParseInt(field);
  if (!n.ok()) return -1;
  return *n * 1024;
}

}  // namespace

UsageFigures parseUsage(std::string_view output) {
  UsageFigures u;
  const size_t nl = output.find('\n');
  if (nl == std::string_view::npos) return u;
  std::string_view second = output.substr(nl + 1);
  second = second.substr(0, second.find('\n'));
  std::vector<std::string_view> f = Fields(second);
  // A row with fewer than six fields has an unknown layout, so all three figures stay -1 rather
  // than being read from the wrong columns.
  if (f.size() < 6) return u;
  u.total = Blocks(f[1]);
  u.used = Blocks(f[2]);
  u.free = Blocks(f[3]);
  return u;
}

std::string hashField(std::string_view output) {
  std::string_view first = output.substr(0, output.find(' '));
  // GNU md5sum/sha1sum mark an escaped file name by a backslash before the digest.
  if (first.starts_with('\\')) first.remove_prefix(1);
  return std::string(first);
}

void stringLock::Lock(const std::string& path) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !locks_.contains(path); });
  locks_.insert(path);
}

void stringLock::Unlock(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    if (locks_.erase(path) == 0) stdlog::FatalLine("stringLock: Unlock before Lock");
  }
  // Waiters for different paths share one condition variable. Waking a single one could pick a
  // thread whose path is still held and leave the right one asleep.
  cv_.notify_all();
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry; only found tells the two apart. The
  // strings live in buf, so the result is copied out before returning.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && found->pw_dir) {
    return found->pw_dir;
  }
  return "";
}

namespace {

bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

Error ReadFull(int fd, char* p, size_t len) {
  size_t done = 0;
  while (done < len) {
    ssize_t n = ::read(fd, p + done, len - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errors::Errno(errno);
    if (n == 0) return errors::New("unexpected EOF");
    done += static_cast<size_t>(n);
  }
  return Error();
}

// Reads a big-endian number: the bytes 0, 0, 1, 2 give 258. Each byte is widened before its shift.
uint32_t U32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

}  // namespace

AgentResult ListAgentKeys(const std::string& socket_path) {
  AgentResult r;
  if (socket_path.empty()) {
    r.connect_err = errors::New("SSH agent requested but SSH_AUTH_SOCK not-specified");
    return r;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, since the path needs a closing zero byte, which the zeroed
  // addr supplies.
  if (socket_path.size() >= sizeof addr.sun_path) {
    r.connect_err = errors::Errorf("Error connecting to SSH_AUTH_SOCK: %v",
                                   errors::NewPathError("dial unix", socket_path, errors::Errno(ENAMETOOLONG)));
    return r;
  }
  std::memcpy(addr.sun_path, socket_path.data(), socket_path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may overwrite errno, so the code is saved first.
    const int code = errno;
    if (fd >= 0) ::close(fd);
    r.connect_err = errors::Errorf("Error connecting to SSH_AUTH_SOCK: %v",
                                   errors::NewPathError("dial unix", socket_path, errors::Errno(code)));
    return r;
  }
  // SSH2_AGENTC_REQUEST_IDENTITIES, answered by SSH2_AGENT_IDENTITIES_ANSWER.
  static const std::string request("\0\0\0\1\13", 5);
  Error err;
  std::string body;
  // The request is a four-byte length of 1 and the message type 11 (octal 13). Its explicit size
  // keeps the leading zero bytes.
  if (!WriteAll(fd, request)) {
    err = errors::Errno(errno == 0 ? EPIPE : errno);
  } else {
    unsigned char len[4];
    err = ReadFull(fd, reinterpret_cast<char*>(len), 4);
    if (!err) {
      const uint32_t n = U32(len);
      // The length is checked before the buffer is allocated; zero would leave no room for a
      // message type.
      if (n == 0 || n > 256 * 1024) {
        err = errors::New("agent: reply of a bad length");
      } else {
        body.resize(n);
        err = ReadFull(fd, body.data(), n);
      }
    }
  }
  ::close(fd);
  if (err) {
    r.list_err = err;
    return r;
  }
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  size_t left = body.size();
  auto bad = [&] {
    r.list_err = errors::New("agent: malformed identities answer");
    r.blobs.clear();
    return r;
  };
  if (left < 5 || p[0] != 12) return bad();
  uint32_t count = U32(p + 1);
  p += 5;
  left -= 5;
  for (uint32_t i = 0; i < count; ++i) {
    // Each identity is a key blob followed by a comment, both length-prefixed; only the blob is
    // kept.
    std::string fields[2];
    for (std::string& f : fields) {
      if (left < 4) return bad();
      const uint32_t n = U32(p);
      if (left - 4 < n) return bad();
      f.assign(reinterpret_cast<const char*>(p + 4), n);
      p += 4 + n;
      left -= 4 + n;
    }
    r.blobs.push_back(std::move(fields[0]));
  }
  return r;
}

Result<std::string> ParseAuthorizedKey(std::string_view line) {
  std::vector<std::string_view> f = Fields(line.substr(0, line.find('\n')));
  if (f.size() < 2) return errors::New("ssh: no key found");
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : f[1]) {
    int v;
    if (c >= 'A' && c <= 'Z') v = c - 'A';
    else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
    else if (c >= '0' && c <= '9') v = c - '0' + 52;
    else if (c == '+') v = 62;
    else if (c == '/') v = 63;
    else if (c == '=') break;
    else return errors::New("illegal base64 data in key");
    // For "TW" the values 19 and 22 make twelve bits, 0x4D6: the byte 0x4D goes out and four bits
    // wait for the next character.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // The blob starts with its own type name, which must be the line's.
  if (out.size() < 4) return errors::New("ssh: short key blob");
  const uint32_t n = U32(reinterpret_cast<const unsigned char*>(out.data()));
  if (out.size() - 4 < n || out.compare(4, n, f[0]) != 0) return errors::New("ssh: key type does not match its blob");
  return out;
}

}  // namespace zorvex::backend::sftp::internal

/*
 * Turns a user name and password into a VFS by asking an external program for the backend's
 * configuration. Call looks the user up in a cache; on a miss, call runs the program through run,
 * which exchanges JSON over standard input and output, and then creates the backend and caches it
 * with a bcrypt hash of the password. Found or new, the entry's hash is checked against the given
 * password before the VFS is handed out. Get later finds the same VFS by the key that Call
 * returned. The cache is the state these methods share.
 */
#include "cmd/serve/proxy/proxy.h"

#include <crypt.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <sstream>

#include "fs/cache/cache.h"
#include "fs/config/configmap/configmap.h"
#include "fs/config/obscure/obscure.h"
#include "fs/log.h"
#include "fs/registry.h"
#include "lib/gofmt/gofmt.h"
#include "lib/process/process.h"
#include "lib/strings/strings.h"
#include "vfs/vfsflags/vfsflags.h"


namespace zorvex::proxy {

// Describes the protocol that the code below carries out, so the two have to change together: call
// demands "type" and "_root", run handles "_obscure", and the cache key is the user name alone.
const std::string_view Help = R"(### Auth Proxy

If you supply the parameter `--auth-proxy /path/to/program` then
zorvex will use that program to generate backends on the fly which
then are used to authenticate incoming requests.  This uses a simple
JSON based protocol with input on STDIN and output on STDOUT.

The program's job is to take a `user` and `pass` on the input and turn
those into the config for a backend on STDOUT in JSON format.  This
config will have any default parameters for the backend added, but it
won't use configuration from environment variables or command line
options - it is the job of the proxy program to make a complete
config.

This config generated must have this extra parameter
- `_root` - root to use for the backend

And it may have this parameter
- `_obscure` - comma separated strings for parameters to obscure

If password authentication was used by the client, input to the proxy
process (on STDIN) would look similar to this:

```
{
	"user": "me",
	"pass": "mypassword"
}
```

And as an example return this on STDOUT

```
{
	"type": "sftp",
	"_root": "",
	"_obscure": "pass",
	"user": "me",
	"pass": "mypassword",
	"host": "sftp.example.com"
}
```

This would mean that an SFTP backend would be created on the fly for
the `user` and `pass` returned in the output to the host given.  Note
that since `_obscure` is set to `pass`, zorvex will obscure the `pass`
parameter before creating the backend (which is required for sftp
backends).

The program can manipulate the supplied `user` in any way, for example
to make proxy to many different sftp backends, you could make the
`user` be `user@example.com` and then set the `host` to `example.com`
in the output and the user to `user`. For security you'd probably want
to restrict the `host` to a limited list.

Note that an internal cache is keyed on `user` so only use that for
configuration, don't use `pass`.  This also means that if a user's
password is changed the cache will need to expire (which takes 5 mins)
before it takes effect.

This can be used to build general purpose proxies to any kind of
backend that zorvex supports.
)";

namespace {

// Splits at runs of ASCII white space and yields no empty words. Quotes and backslashes have no
// special meaning, so an argument cannot contain a blank.
std::vector<std::string> SplitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t b = i;
    while (i < s.size() && !space(s[i])) ++i;
    if (i > b) out.emplace_back(s.substr(b, i - b));
  }
  return out;
}

// For messages only: the words "prog" and "-x" become "[prog -x]", which does not show where a
// word containing blanks would end.
std::string CmdLineText(const std::vector<std::string>& words) {
  std::string s = "[";
  for (size_t i = 0; i < words.size(); ++i) {
    if (i) s += ' ';
    s += words[i];
  }
  return s + "]";
}

std::string TrimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

using strings::AppendUTF8;

// Appends s as a quoted JSON string. Besides what JSON requires, it escapes "<", ">", "&" and the
// line separators U+2028 and U+2029. Other bytes from 0x80 up are copied without checking that
// they form valid UTF-8.
void AppendJSONString(std::string& out, std::string_view s) {
  static const char* hex = "0123456789abcdef";
  out += '"';
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      default: break;
    }
    if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u00";
      out += hex[c >> 4];
      out += hex[c & 15];
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      // The bytes E2 80 A8 and E2 80 A9 are the UTF-8 forms of the two separators. Skipping two
      // here and one in the loop header consumes all three.
      out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

// A small JSON reader for one object of strings; errors give the byte offset only.
class AnswerParser {
 public:
  // Keeps only a view, so the text must outlive the parser. The position is not reset, so a parser
  // serves for one Parse.
  explicit AnswerParser(std::string_view t) : t_(t) {}

  Result<std::map<std::string, std::string>> Parse() {
    std::map<std::string, std::string> out;
    Skip();
    // A top-level null counts as an empty object; call then rejects the answer because it has no
    // "type".
    if (t_.substr(i_, 4) == "null") {
      i_ += 4;
      Skip();
      if (i_ != t_.size()) return Fail("invalid character after top-level value");
      return out;
    }
    if (!Eat('{')) return Fail(i_ == t_.size() ? "unexpected end of JSON input" : "expected a JSON object");
    Skip();
    if (Eat('}')) return Finish(std::move(out));
    for (;;) {
      Skip();
      std::string key;
      if (Error e = String(key)) return e;
      Skip();
      if (!Eat(':')) return Fail("expected ':' after object key");
      Skip();
      size_t at = i_;
      // Numbers, booleans, null and nested values are refused here, with the key and the offset
      // where the value starts. At the end of the text this is skipped and String reports the
      // missing value.
      if (i_ < t_.size() && t_[i_] != '"') {
        return errors::New(gofmt::Sprintf("value of %q at byte offset %d is not a string", key, at));
      }
      std::string value;
      if (Error e = String(value)) return e;
      // When a key occurs twice, the last value wins.
      out[key] = std::move(value);
      Skip();
      // The loop then demands another key, so a trailing comma as in {"a":"b",} is an error.
      if (Eat(',')) continue;
      if (Eat('}')) return Finish(std::move(out));
      return Fail("expected ',' or '}' after object value");
    }
  }

 private:
  // Only white space may follow the closing brace.
  Result<std::map<std::string, std::string>> Finish(std::map<std::string, std::string> out) {
    Skip();
    if (i_ != t_.size()) return Fail("invalid character after top-level value");
    return out;
  }
  // Once the text is used up, whatever was expected is reported as an unexpected end of input,
  // since that is the actual cause.
  Error Fail(std::string_view what) const {
    if (i_ >= t_.size() && what != "unexpected end of JSON input") {
      return errors::New(gofmt::Sprintf("unexpected end of JSON input at byte offset %d", i_));
    }
    return errors::New(gofmt::Sprintf("%s at byte offset %d", what, i_));
  }
  void Skip() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) ++i_;
  }
  bool Eat(char c) {
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // Reads four hex digits into a value from 0 to 0xFFFF. It returns -1 and leaves the position
  // alone when a digit is wrong or the text is too short.
  int Hex4() {
    if (i_ + 4 > t_.size()) return -1;
    int v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = t_[i_ + k];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return -1;
    }
    i_ += 4;
    return v;
  }
  // Reads a quoted string and appends its decoded content to out, leaving the position after the
  // closing quote. On an error, out may hold the part decoded so far.
  Error String(std::string& out) {
    if (!Eat('"')) return Fail("expected a string");
    while (i_ < t_.size()) {
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        ++i_;
        return Error();
      }
      // JSON does not allow raw control characters in a string; a newline has to be written as an
      // escape.
      if (c < 0x20) return Fail("invalid character in string literal");
      if (c != '\\') {
        out += static_cast<char>(c);
        ++i_;
        continue;
      }
      ++i_;
      // Leaves the loop, so a text that ends in a backslash gets the end-of-input error below.
      if (i_ >= t_.size()) break;
      char e = t_[i_++];
      switch (e) {
        case '"': out += '"'; break;
        case '\\': out += '\\'; break;
        case '/': out += '/'; break;
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'u': {
          int cp = Hex4();
          if (cp < 0) return Fail("invalid escape in string literal");
          if (cp >= 0xD800 && cp < 0xDC00 && t_.substr(i_, 2) == "\\u") {
            size_t save = i_;
            i_ += 2;
            int lo = Hex4();
            if (lo >= 0xDC00 && lo < 0xE000) {
              AppendUTF8(out, 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
            // The second escape was no low surrogate. Going back lets the loop decode it by
            // itself, while the lone half becomes the replacement character U+FFFD.
            i_ = save;
            cp = 0xFFFD;
          } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          AppendUTF8(out, static_cast<uint32_t>(cp));
          break;
        }
        default:
          // Steps back so that the reported offset is that of the character after the backslash.
          --i_;
          return Fail("invalid escape in string literal");
      }
    }
    return Fail("unexpected end of JSON input");
  }

  std::string_view t_;
  size_t i_ = 0;
};

struct RunOutput {
  std::string out, err;
  // A wait status, not an exit code: run takes it apart with the WIFEXITED and WIFSIGNALED macros.
  // It has no meaning when start_err is set.
  int status = 0;
  Error start_err;
};

// Runs argv with input on its standard input, collecting standard output and error whole. The
// three pipes are served together so that a program that answers before reading all its input,
// or writes much to standard error, cannot stall.
RunOutput RunProgram(const std::vector<std::string>& argv, const std::string& input) {
  RunOutput res;
  Result<process::RunResult> run = process::Run(Context(), process::Options{.argv = argv}, input);
  if (!run.ok()) {
    res.start_err = run.error();
    return res;
  }
  res.out = std::move(run->out);
  res.err = std::move(run->err);
  res.status = run->status;
  return res;
}

}  // namespace

// Writes the map as an object with one tab-indented member per line. The map is sorted, so "pass"
// comes before "user" whatever order the caller gave. An empty map gives the two braces on
// separate lines.
std::string marshalInput(const std::map<std::string, std::string>& in) {
  std::string s = "{\n";
  size_t k = 0;
  for (const auto& [key, value] : in) {
    s += '\t';
    AppendJSONString(s, key);
    s += ": ";
    AppendJSONString(s, value);
    // The count is raised before the comparison, so the last member gets no comma, which JSON
    // would not allow.
    if (++k < in.size()) s += ',';
    s += '\n';
  }
  return s + "}";
}

Result<std::map<std::string, std::string>> parseAnswer(std::string_view text) { return AnswerParser(text).Parse(); }

Result<std::string> hashPassword(std::string_view pass) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With no random bytes passed in, the library takes them from the system, so equal passwords get
  // different hashes. The cost of 10 means 2^10 rounds, which checkPassword repeats on every call.
  if (::crypt_gensalt_rn("$2b$", 10, nullptr, 0, setting, sizeof setting) == nullptr) {
    return errors::Wrap(errors::Errno(errno), "bcrypt: making a salt failed");
  }
  std::string phrase(pass);
  // The work area is tens of kilobytes, so it lives on the heap. Having one per call also lets
  // several threads hash at once.
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_rn(phrase.c_str(), setting, data.get(), sizeof(crypt_data));
  // The library can report failure by a string starting with "*", which no valid hash does, so
  // checking for null is not enough.
  if (out == nullptr || out[0] == '*') return errors::New("bcrypt: hashing failed");
  return std::string(out);
}

// Hashes pass again with the stored hash as the setting, since its beginning holds the method,
// cost and salt, and compares the results. A malformed hash counts as a mismatch.
bool checkPassword(std::string_view hash, std::string_view pass) {
  std::string setting(hash), phrase(pass);
  auto data = std::make_unique<crypt_data>();
  const char* out = ::crypt_rn(phrase.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr || out[0] == '*') return false;
  std::string_view got(out);
  if (got.size() != hash.size()) return false;
  unsigned char diff = 0;
  // Collects the differences of all bytes and does not stop at the first, so the time taken does
  // not tell how much of the hash matched.
  for (size_t i = 0; i < got.size(); ++i) diff |= static_cast<unsigned char>(got[i] ^ hash[i]);
  return diff == 0;
}

Result<ProxyPtr> New(const Options& opt) { return NewWithCache(opt, expiremap::Options{}); }

Result<ProxyPtr> NewWithCache(const Options& opt, expiremap::Options cache_opt) {
  auto words = SplitFields(opt.AuthProxy);
  // Happens for an empty value and for one made of blanks only, so a Proxy made here has at least
  // a program name.
  if (words.empty()) return errors::New(gofmt::Sprintf("--auth-proxy %q names no program to run", opt.AuthProxy));
  return std::make_shared<Proxy>(opt, std::move(words), std::move(cache_opt));
}

Proxy::Proxy(const Options& opt, std::vector<std::string> cmd_line, expiremap::Options cache_opt)
    : Opt(opt), cmdLine_(std::move(cmd_line)), vfsCache_(std::move(cache_opt)) {}

// Runs the program once and returns its answer with the listed parameters obscured. Failing to
// start, a non-zero exit code, death by a signal and unreadable output are all errors.
Result<std::map<std::string, std::string>> Proxy::run(const std::map<std::string, std::string>& in) {
  const std::string input = marshalInput(in);
  const auto start = std::chrono::steady_clock::now();
  RunOutput res = RunProgram(cmdLine_, input);
  const auto took = std::chrono::steady_clock::now() - start;
  fs::Debugf(nullptr, "Calling proxy %v", CmdLineText(cmdLine_));
  Error run_err = res.start_err;
  if (!run_err && WIFEXITED(res.status) && WEXITSTATUS(res.status) != 0) {
    run_err = errors::New(gofmt::Sprintf("exit status %d", WEXITSTATUS(res.status)));
  } else if (!run_err && WIFSIGNALED(res.status)) {
    run_err = errors::New(gofmt::Sprintf("signal: %s", ::strsignal(WTERMSIG(res.status))));
  }
  if (run_err) {
    // The program's standard error goes into the message, so a script can explain its refusal
    // there.
    return errors::Wrapf(run_err, "proxy: failed on %v: %q", CmdLineText(cmdLine_), TrimSpace(res.err));
  }
  auto answer = parseAnswer(res.out);
  if (!answer.ok()) {
    // The output holds the backend's credentials: only its length goes into the message.
    return errors::Wrapf(answer.error(), "proxy: failed to read output of %d bytes", res.out.size());
  }
  fs::Debugf(nullptr, "Proxy returned in %v", std::chrono::duration_cast<std::chrono::nanoseconds>(took));
  auto& config = *answer;
  if (auto it = config.find("_obscure"); it != config.end()) {
    // A copy, because the loop rewrites values in config and the list may name "_obscure" itself.
    const std::string list = it->second;
    size_t b = 0;
    for (;;) {
      // For "pass,key" the first round takes positions 0 to 3 and moves b to 5; the second finds
      // no comma, takes the rest and ends. Names are not trimmed, and a name that config lacks is
      // skipped.
      size_t e = list.find(',', b);
      std::string key = list.substr(b, e == std::string::npos ? std::string::npos : e - b);
      if (auto kv = config.find(key); kv != config.end()) {
        auto obscured = obscure::Obscure(kv->second);
        if (!obscured.ok()) return errors::Wrap(obscured.error(), "proxy");
        kv->second = *obscured;
      }
      if (e == std::string::npos) break;
      b = e + 1;
    }
  }
  // config is a reference into answer, so without the move the map would be copied.
  return std::move(config);
}

// Handles a user that Call did not find in the cache. The answer is checked for its type, root and
// a known backend before the cache is touched, so a bad answer creates no entry.
Result<std::shared_ptr<cacheEntry>> Proxy::call(const std::string& user, const std::string& pass) {
  ZX_ASSIGN_OR_RETURN(auto config, run({{"pass", pass}, {"user", user}}));
  auto type = config.find("type");
  if (type == config.end()) return errors::New("proxy: type not set in result");
  auto root = config.find("_root");
  if (root == config.end()) return errors::New("proxy: _root not set in result");
  auto info = fs::Find(type->second);
  if (!info.ok()) return errors::Wrapf(info.error(), "proxy: couldn't find backend for %q", type->second);
  fs::RegInfo* reg = *info;
  // The user is part of the remote's name, so two users with the same root still get different
  // names in the backend cache.
  const std::string name = "proxy-" + user;
  const std::string root_path = root->second;
  const std::string remote = name + ":" + root_path;

  auto made = vfsCache_.Get(user, [&](const std::string&) -> expiremap::Created<std::shared_ptr<cacheEntry>> {
    // The backend stays in the cache after this call, so it is not tied to a caller's context.
    Context ctx = Context::Background();
    fs::NewFsResult got = cache::GetFn(ctx, remote, [&](const Context& c, const std::string&) -> fs::NewFsResult {
      for (const fs::Option& o : reg->Options) {
        // What the program answered wins over the backend's default; only missing options are
        // filled in, and empty defaults are left out.
        if (config.contains(o.Name)) continue;
        std::string v = fs::OptionValueExactString(o.GetValue());
        if (!v.empty()) config[o.Name] = v;
      }
      auto m = std::make_shared<configmap::Simple>(config);
      return reg->NewFs(c, name, root_path, m);
    });
    if (got.err) return {nullptr, false, got.err};
    auto hash = hashPassword(pass);
    if (!hash.ok()) return {nullptr, false, hash.error()};
    auto e = std::make_shared<cacheEntry>();
    e->vfs = vfs::New(got.fs, &vfs::vfsflags::VFSFlagsOpt());
    // With the hash stored in the entry, later calls for this user can be checked without running
    // the program again.
    e->pwHash = *hash;
    return {e, true, Error()};
  });
  if (made.err) return errors::Wrap(made.err, "proxy: failed to create backend");
  return made.value;
}

// Logs a user in and returns the VFS with the key for Get, or an error and no VFS.
CallResult Proxy::Call(const std::string& user, const std::string& pass) {
  std::shared_ptr<cacheEntry> entry;
  if (auto hit = vfsCache_.GetMaybe(user)) {
    entry = *hit;
  } else {
    auto made = call(user, pass);
    if (!made.ok()) return {nullptr, "", made.error()};
    entry = *made;
  }
  // Needed for new entries as well as found ones: entries are kept by user name alone, so one made
  // for another password may come back.
  if (!checkPassword(entry->pwHash, pass)) {
    return {nullptr, "", errors::Wrap(errors::New("crypto/bcrypt: hashedPassword is not the hash of the given password"),
                                      "proxy: incorrect password")};
  }
  return {entry->vfs, user, Error()};
}

// Finds the VFS by its key without running the program. The result is null when the cache holds no
// entry for it, so callers have to check.
vfs::VFSPtr Proxy::Get(const std::string& key) {
  auto hit = vfsCache_.GetMaybe(key);
  if (!hit) return nullptr;
  return (*hit)->vfs;
}

}  // namespace zorvex::proxy

/*
 * Sets up the SFTP server for a remote: the command and its flags, the host key, the authorized
 * keys, the listening socket, and the few shell commands a client may run. RunCommand builds a
 * server from the shared options and calls Serve, which prepares everything and starts the accept
 * loop on its own task; Wait then blocks until Close. The keys, the bind and the socket live in
 * the Impl and are filled in before the loop starts, because connections read them without a lock.
 * The Impl also counts running tasks, and the destructor waits for that count to reach zero before
 * freeing it.
 */
#include "cmd/serve/sftp/sftp.h"

#include "cmd/serve/sftp/internal.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <sstream>
#include <filesystem>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/serve/sftp/vfs_handler.h"
#include "cmd/serve/proxy/proxyflags/proxyflags.h"
#include "fs/config/config.h"
#include "fs/config/flags/flags.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/rc/options.h"
#include "lib/executor/executor.h"
#include "lib/connlimit/connlimit.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/sftpserver/sftpserver.h"
#include "lib/stdlog/stdlog.h"
#include "vfs/dir.h"
#include "vfs/errors.h"
#include "vfs/file.h"
#include "vfs/node.h"
#include "vfs/vfsflags/vfsflags.h"

// libssh 0.10 marks the message-at-a-time server calls (the authentication messages among them)
// deprecated in favour of its callback interface; this server is built on messages (the logins
// read one by one, then a message callback for the channels' opens and requests).
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorvex::rc {
template <>
struct JSONFields<cmd::serve::sftp::Options> {
  static const FieldTable<cmd::serve::sftp::Options>& Table() {
    using O = cmd::serve::sftp::Options;
    // Built once and never destroyed, so the returned reference stays valid until the process
    // ends. Pass is the one field marked kNeverWritten; a new secret option needs the same mark.
    static const auto* table = new FieldTable<O>("Options", {
        MakeField("ListenAddr", &O::ListenAddr),
        MakeField("Key", &O::Key),
        MakeField("AuthorizedKeys", &O::AuthorizedKeys),
        MakeField("User", &O::User),
        MakeField("Pass", &O::Pass, kNeverWritten),
        MakeField("NoAuth", &O::NoAuth),
    });
    return *table;
  }
};
}  // namespace zorvex::rc

namespace zorvex::cmd::serve::sftp {
namespace {

// Serve compares this with the option text before expansion. The same file spelled out as a full
// path therefore counts as the user's own choice, and failing to load it is then an error.
constexpr const char* kDefaultAuthorizedKeys = "~/.ssh/authorized_keys";

// Only the command's own part of the help: Command() appends the VFS and the proxy texts to it.
constexpr const char* kLong = R"(zorvex serve sftp implements an SFTP server to serve the remote over
SFTP. This can be used with an SFTP client or you can make a remote of type sftp to use with it.

You can use the filter flags (e.g. --include, --exclude) to control what is served.

The server will log errors. Use -v to see access logs.

--bwlimit will be respected for file transfers. Use --stats to control the stats printing.

You must provide some means of authentication, either with --user/--pass, an authorized keys
file (specify location with --authorized-keys - the default is the same as ssh), or set the
--no-auth flag for no authentication when logging in.

Note that this also implements a small number of shell commands so that it can provide md5sum,
sha1sum and df information for the sftp backend. This means SHA-1 and MD5 sums can be used with
the sftp backend and the about command works.

If you don't supply a host --key then zorvex will generate one and cache it for later use.

By default the server binds to localhost:2022 - if you want it to be reachable externally then
supply "--addr :2022" for example.

Note that the default of "--vfs-cache-mode off" is fine for the zorvex sftp backend, but it may
not be with other SFTP clients.
)";

void RunCommand(command::Command& c, const std::vector<std::string>& args) {
  const proxy::Options popt = proxy::proxyflags::ProxyFlagsOpt();
  fs::FsPtr f;
  // With an auth proxy the remote comes from each login, so no argument is accepted and f stays
  // null; otherwise exactly one remote is required.
  if (!popt.AuthProxy.empty()) {
    CheckArgs(0, 0, c, args);
  } else {
    CheckArgs(1, 1, c, args);
    f = newFsFileAddFilter(args[0]).fs;
  }
  Run(false, true, c, [&]() -> Error {
    proxy::ProxyPtr p;
    if (!popt.AuthProxy.empty()) {
      ZX_ASSIGN_OR_RETURN(p, proxy::New(popt));
    }
    // The server gets its own copy of the options.
    server s(f, rc::OptionSnapshot(Opt()), p);
    ZX_RETURN_IF_ERROR(s.Serve());
    s.Wait();
    return Error();
  });
}

// Cuts white space at both ends; blank input gives an empty string. For " a b\r\n" b is 1 and e is
// 3, so 3 characters from index 1 remain: "a b".
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// Parses one authorized-keys line: optional options, the key type, the Base64 key, a comment.
Result<std::string> ParseAuthorizedKeyLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  // Takes the first word that names a key type and skips what stands before it, so options may
  // hold spaces: in 'from="a b" ssh-rsa KEY me' the first two words are passed over and KEY is
  // read at index 3. The bound keeps words[i + 1] valid, so a type name as the last word is never
  // tried.
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    enum ssh_keytypes_e type = ssh_key_type_from_name(words[i].c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(words[i + 1].c_str(), type, &key) != SSH_OK) {
      return errors::New("illegal base64 data or key of an unknown form");
    }
    std::string blob = internal::KeyBlob(key);
    ssh_key_free(key);
    // An empty blob must not enter the key set: KeyBlob also returns "" for a client key it cannot
    // encode, and the login looks that value up in the set.
    if (blob.empty()) return errors::New("cannot encode key");
    return blob;
  }
  return errors::New("no key found");
}

}  // namespace

// The wire form of a public key.
std::string internal::KeyBlob(ssh_key key) {
  // Goes through the Base64 export and decodes it again. Keys from the file and keys offered at
  // login both pass through here, so equal keys give equal strings and a plain set lookup can
  // compare them.
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return {};
  std::string text = b64;
  ssh_string_free_char(b64);
  // Each 4 characters decode to 3 bytes; the extra 3 are slack that the resize below removes.
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  // EVP_DecodeBlock counts padding as decoded zero bytes, so they are taken off here. "QUI="
  // reports n = 3 with one '=', which leaves 2 bytes; without this the blob would carry stray
  // zeros.
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// One object shared by the flags, the option registry and RunCommand. It is never destroyed, since
// the flags keep pointers to its fields.
Options& Opt() {
  static Options* o = new Options();
  return *o;
}

command::Command& Command() {
  static command::Command* c = [] {
    auto* cmd = new command::Command(command::CommandInfo{
        .Use = "sftp remote:path",
        .Short = "Serve the remote over SFTP.",
        .Long = std::string(kLong) + "\n" + std::string(vfs::VFSHelp) + "\n" + std::string(proxy::Help),
        .Annotations = {{kLongRunningAnnotation, "true"}},
        .Run = RunCommand,
    });
    vfs::vfsflags::AddFlags(cmd->Flags());
    proxy::proxyflags::AddFlags(cmd->Flags());
    // The flags write straight into this object, and its present values serve as their defaults.
    Options& o = Opt();
    rc::AddOption("sftp", o);
    flags::FlagSet* fl = cmd->Flags();
    envflags::StringVarP(fl, &o.ListenAddr, "addr", "", o.ListenAddr, "IPaddress:Port or :Port to bind server to.");
    envflags::StringVarP(fl, &o.Key, "key", "", o.Key, "SSH private key file (leave blank to auto generate)");
    envflags::StringVarP(fl, &o.AuthorizedKeys, "authorized-keys", "", o.AuthorizedKeys, "Authorized keys file");
    envflags::StringVarP(fl, &o.User, "user", "", o.User, "User name for authentication.");
    envflags::StringVarP(fl, &o.Pass, "pass", "", o.Pass, "Password for authentication.");
    envflags::BoolVarP(fl, &o.NoAuth, "no-auth", "", o.NoAuth, "Allow connections with no authentication if set.");
    return cmd;
  }();
  return *c;
}

std::string shellUnEscape(std::string_view s) {
  std::string a;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s.compare(i, 3, "'\n'") == 0) {
      a += '\n';
      i += 2;
    } else {
      a += s[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < a.size(); ++i) {
    // The escaped character is copied and stepped over, so of two backslashes one survives. A
    // backslash at the very end or before a newline stays as it is.
    if (a[i] == '\\' && i + 1 < a.size() && a[i + 1] != '\n') {
      out += a[++i];
    } else {
      out += a[i];
    }
  }
  return out;
}

// Answers the command inside the process; no shell is started. Output is appended to *out only
// just before a successful return, so an error leaves it untouched. The channel's task sends *out
// to the client, and an error as stderr text with exit status 1.
Error execCommand(const Context& ctx, vfs::VFS& v, std::string* out, const std::string& command) {
  std::string binary = command, args;
  // Splits at the first run of spaces only: "md5sum  a b" gives binary "md5sum" and the single
  // argument "a b", so names with spaces need no further parsing.
  if (size_t sp = command.find(' '); sp != std::string::npos) {
    binary = command.substr(0, sp);
    size_t b = command.find_first_not_of(' ', sp);
    if (b != std::string::npos) args = command.substr(b);
  }
  args = shellUnEscape(args);
  fs::Debugf(nullptr, "exec command: binary = %q, args = %q", binary, args);
  const fs::FsPtr& f = v.Fs();
  if (binary == "df") {
    auto& about = f->Features()->About;
    if (!about) return errors::New("df not supported");
    auto u = about(ctx);
    if (!u.ok()) return errors::Wrap(u.error(), "About failed");
    // Sizes are printed in units of 1024 bytes, and -1 stands for a figure the remote does not
    // report.
    auto k = [](const std::optional<int64_t>& x) -> int64_t { return x ? *x / 1024 : -1; };
    int64_t total = k(u->Total), used = k(u->Used), free = k(u->Free), perc = 0;
    // Stays 0 when either figure is unknown, and the test also prevents a division by zero. With
    // total 1000 and used 250 it gives 25, rounded down.
    if (total > 0 && used >= 0) perc = used * 100 / total;
    *out += gofmt::Sprintf(
        "\t\tFilesystem                   1K-blocks      Used Available Use%% Mounted on\n/dev/root %d %d  %d  %d%% /\n",
        total, used, free, perc);
    return Error();
  }
  // No pipeline is run. Two exact argument strings get a fixed digest line, and only if the remote
  // supports that hash, so a client can probe for hash support; other text is echoed back.
  if (binary == "echo") {
    if (args == "'abc' | md5sum") {
      if (!f->Hashes().Contains(hash::MD5)) return errors::New("md5 hash not supported");
      *out += "0bee89b07a248e27c83fc3d5951213c1  -\n";
    } else if (args == "'abc' | sha1sum") {
      if (!f->Hashes().Contains(hash::SHA1)) return errors::New("sha1 hash not supported");
      *out += "03cfd743661f07975fa2f1220c5194cbaff48451  -\n";
    } else {
      *out += args + "\n";
    }
    return Error();
  }
  if (binary == "md5sum" || binary == "sha1sum") {
    const bool md5 = binary == "md5sum";
    // Without a file name a fixed digest line is returned and nothing is read.
    if (args.empty()) {
      *out += md5 ? "d41d8cd98f00b204e9800998ecf8427e  -\n" : "da39a3ee5e6b4b0d3255bfef95601890afd80709  -\n";
      return Error();
    }
    auto n = v.Stat(ctx, fspath::Confine(args));  // cleaned as absolute: ".." stays inside
    if (!n.ok()) return errors::Wrap(n.error(), gofmt::Sprintf("hash failed finding file %q", args));
    if ((*n)->IsDir()) return errors::New("can't hash directory");
    // The cast gives null when the node's entry is not a stored object, so there is nothing to ask
    // for a hash.
    auto o = std::dynamic_pointer_cast<fs::Object>((*n)->DirEntry());
    if (!o) return errors::New("unexpected non file");
    auto h = o->Hash(ctx, md5 ? hash::MD5 : hash::SHA1);
    if (!h.ok()) return errors::Wrap(h.error(), "hash failed");
    *out += gofmt::Sprintf("%s  %s\n", *h, args);
    return Error();
  }
  return errors::Errorf("%q not implemented\n", command);
}

// All or nothing: one line that cannot be parsed fails the whole file. An empty file gives an
// empty set, and a key listed twice is kept once.
Result<std::set<std::string>> loadAuthorizedKeys(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Wrap(errors::Errno(errno), "failed to load authorized keys");
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return errors::Wrap(errors::Errno(EIO), "failed to load authorized keys");
  std::string rest = Trim(ss.str());
  std::set<std::string> keys;
  while (!rest.empty()) {
    // The next key: skip blank and comment lines; a remainder of only comments is an error.
    std::string line;
    bool found = false;
    while (!rest.empty()) {
      size_t nl = rest.find('\n');
      line = Trim(rest.substr(0, nl));
      // Without a newline this was the last line, and emptying rest ends both loops.
      rest = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
      if (line.empty() || line[0] == '#') continue;
      found = true;
      break;
    }
    if (!found) return errors::Wrap(errors::New("no key found"), "failed to parse authorized keys");
    auto blob = ParseAuthorizedKeyLine(line);
    if (!blob.ok()) return errors::Wrap(blob.error(), "failed to parse authorized keys");
    keys.insert(*blob);
    // Drops trailing blank lines, which would otherwise start another round and end in "no key
    // found".
    rest = Trim(rest);
  }
  return keys;
}

// Writes the private key first, then reads that file back through libssh to derive the public
// line, so the pair on disk is known to load. A failure in between can leave the private file
// without its public one.
Error makeSSHKeyPair(int bits, const std::string& pub, const std::string& priv) {
  EVP_PKEY* pkey = EVP_RSA_gen(static_cast<unsigned>(bits));
  if (pkey == nullptr) return errors::New("RSA key generation failed");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> guard(pkey, EVP_PKEY_free);
  OSSL_ENCODER_CTX* ectx =
      OSSL_ENCODER_CTX_new_for_pkey(pkey, OSSL_KEYMGMT_SELECT_KEYPAIR, "PEM", "type-specific", nullptr);
  unsigned char* data = nullptr;
  size_t len = 0;
  int ok = ectx != nullptr && OSSL_ENCODER_to_data(ectx, &data, &len) == 1;
  OSSL_ENCODER_CTX_free(ectx);
  if (!ok) return errors::New("cannot encode the private key");
  std::string pem(reinterpret_cast<char*>(data), len);
  // The encoder's buffer is wiped as it is freed; the copy in pem is wiped once it has been
  // written.
  OPENSSL_clear_free(data, len);

  // Mode 0600 keeps a newly created private key readable by its owner alone; the public file below
  // gets 0644.
  int fd = ::open(priv.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errors::Errno(errno);
  Error err;
  if (::write(fd, pem.data(), pem.size()) != static_cast<ssize_t>(pem.size())) err = errors::Errno(errno ? errno : EIO);
  if (::close(fd) != 0 && !err) err = errors::Errno(errno);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (err) return err;

  ssh_key key = nullptr;
  if (ssh_pki_import_privkey_file(priv.c_str(), nullptr, nullptr, nullptr, &key) != SSH_OK) {
    return errors::New("cannot read back the private key");
  }
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(key, &b64);
  ssh_key_free(key);
  if (rc != SSH_OK) return errors::New("cannot encode the public key");
  // The type name is fixed because the key generated above is RSA.
  std::string line = std::string("ssh-rsa ") + b64 + "\n";
  ssh_string_free_char(b64);
  int pfd = ::open(pub.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (pfd < 0) return errors::Errno(errno);
  if (::write(pfd, line.data(), line.size()) != static_cast<ssize_t>(line.size())) err = errors::Errno(errno ? errno : EIO);
  if (::close(pfd) != 0 && !err) err = errors::Errno(errno);
  return err;
}

// ---------------------------------------------------------------------------------------------
// The server.


namespace {

// Numeric flags avoid name lookups, which could block. An IPv6 host is put in brackets so its
// colons stay apart from the port's: "::1" and 2022 give "[::1]:2022". An address that cannot be
// formatted gives "?".
std::string SockName(const sockaddr_storage& ss) {
  char host[NI_MAXHOST], port[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sizeof ss, host, sizeof host, port, sizeof port,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return "?";
  }
  std::string h = host;
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + port;
}

}  // namespace

std::string internal::describeConn(int fd) {
  // Zeroed, so that if the peer has already gone its address has no family and prints as "?".
  sockaddr_storage r{}, l{};
  socklen_t rl = sizeof r, ll = sizeof l;
  getpeername(fd, reinterpret_cast<sockaddr*>(&r), &rl);
  getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll);
  return gofmt::Sprintf("serve sftp %s->%s", SockName(r), SockName(l));
}

namespace {

// On success the caller owns the key and must free it or hand it on. The text read from the file
// is wiped before the result is checked, so also when parsing fails.
Result<ssh_key> loadPrivateKey(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return errors::Wrap(errors::Errno(errno), "failed to load private key");
  std::stringstream ss;
  ss << in.rdbuf();
  std::string pem = ss.str();
  ssh_key key = nullptr;
  int rc = ssh_pki_import_privkey_base64(pem.c_str(), nullptr, nullptr, nullptr, &key);
  OPENSSL_cleanse(pem.data(), pem.size());
  if (rc != SSH_OK || key == nullptr) {
    return errors::Wrap(errors::New("no key found or key of an unknown form"), "failed to parse private key");
  }
  return key;
}

}  // namespace

server::server(fs::FsPtr f, Options opt, proxy::ProxyPtr proxy)
    : f_(std::move(f)), opt_(std::move(opt)), proxy_(std::move(proxy)), impl_(new Impl) {
  impl_->s = this;
  // With a proxy vfs_ stays empty, and each connection gets its VFS from the proxy by the key of
  // its login.
  if (!proxy_) vfs_ = vfs::New(f_, &vfs::vfsflags::VFSFlagsOpt());
}

server::~server() {
  (void)Close();
  std::unique_lock l(impl_->mu);
  // The accept loop and the connections use the Impl until their last step, TaskEnd. If Serve
  // never started the loop, the count is zero and this returns at once.
  impl_->cv.wait(l, [&] { return impl_->tasks == 0; });
  // The mutex is part of the Impl, so the lock must be released before the delete.
  l.unlock();
  delete impl_;
}

Error server::Serve() {
  Impl& im = *impl_;
  if (!opt_.AuthorizedKeys.empty()) {
    std::string path = fs::ShellExpand(opt_.AuthorizedKeys);
    auto keys = loadAuthorizedKeys(path);
    if (!keys.ok()) {
      // Only a path other than the default makes this fatal; otherwise the key set stays empty and
      // the check below decides whether another login method exists.
      if (opt_.AuthorizedKeys != kDefaultAuthorizedKeys) return keys.error();
    } else {
      im.keys = std::move(*keys);
    }
    fs::Logf(nullptr, "Loaded %d authorized keys from %q", im.keys.size(), path);
  }
  if (!opt_.NoAuth && im.keys.empty() && opt_.User.empty() && opt_.Pass.empty() && !proxy_) {
    return errors::New("no authorization found, use --user/--pass or --authorized-keys or --no-auth or --auth-proxy");
  }
  std::string key_path = opt_.Key;
  std::string cache_path;
  if (key_path.empty()) {
    cache_path = config::CacheDir() + "/serve-sftp";
    key_path = cache_path + "/id_rsa";
  }
  auto key = loadPrivateKey(key_path);
  // Generates a pair only for the cached location. A key file named by the user is never created
  // or overwritten; its load error is returned further down.
  if (!key.ok() && opt_.Key.empty()) {
    fs::Debugf(nullptr, "Failed to load %q: %v", key_path, key.error());
    std::error_code ec;
    std::filesystem::create_directories(cache_path, ec);
    // Restricts the cache directory to its owner before the private key is written into it.
    if (!ec) std::filesystem::permissions(cache_path, std::filesystem::perms::owner_all, ec);
    if (ec) return errors::Wrap(errors::Errno(ec.value()), "failed to create cache path");
    fs::Logf(nullptr, "Generating %d bit key pair at %q", 2048, key_path);
    Error err = makeSSHKeyPair(2048, key_path + ".pub", key_path);
    if (err) return errors::Wrap(err, "failed to create SSH key pair");
    // Loaded from the file again, so the first run uses the key in the same way as later runs.
    key = loadPrivateKey(key_path);
  }
  if (!key.ok()) return key.error();
  fs::Debugf(nullptr, "Loaded private key from %q", key_path);

  im.bind = ssh_bind_new();
  std::string banner = fs::GetConfig()->UserAgent;
  ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_BANNER, banner.c_str());
  // On success the bind takes over the key and frees it with itself; after a failure it is still
  // ours to free.
  if (ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_IMPORT_KEY, *key) != SSH_OK) {
    ssh_key_free(*key);
    return errors::New("failed to use the host key");
  }

  // Listen ourselves, so the actual address is known and the accept loop can be stopped.
  std::string host = "localhost", port = opt_.ListenAddr;
  // The last colon separates the port, so "[::1]:2022" gives host "[::1]" and port "2022". Without
  // a colon the whole text is the port and the host stays localhost.
  if (size_t c = opt_.ListenAddr.rfind(':'); c != std::string::npos) {
    host = opt_.ListenAddr.substr(0, c);
    port = opt_.ListenAddr.substr(c + 1);
  }
  // getaddrinfo wants an IPv6 address without its brackets.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  // An empty host, as in ":2022", is passed as null, which together with AI_PASSIVE means all
  // local addresses.
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  std::string lerr;
  if (gai != 0) lerr = gai_strerror(gai);
  // Stops at the first address that can be bound and listened on, so a name with several addresses
  // is served on one of them. lerr keeps the last failure.
  for (addrinfo* ai = res; ai != nullptr && im.listen_fd < 0; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd, 128) == 0) {
      im.listen_fd = fd;
    } else {
      lerr = std::strerror(errno);
      ::close(fd);
    }
  }
  if (res) freeaddrinfo(res);
  if (im.listen_fd < 0) stdlog::FatalLine("failed to listen for connection" + lerr);
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  // Asks the socket instead of using the option, so port 0 shows the port the system picked.
  getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  im.addr = SockName(ss);
  fs::Logf(nullptr, "SFTP server listening on %v\n", im.addr);
  {
    // Counted before the task starts, because the loop ends with TaskEnd and the destructor must
    // not see zero while it runs. If the start fails, TaskEnd below takes the count back.
    std::lock_guard l(im.mu);
    ++im.tasks;
  }
  auto loop = Executor::Default().StartService("zx-sftp-accept", [&im](std::stop_token) { im.AcceptLoop(); });
  if (!loop.ok()) {
    im.TaskEnd();
    return loop.error();
  }
  loop->Detach();  // Close stops it through the listening socket; the destructor waits for it
  return Error();
}

// Returns once Close has been called, not when the connections have ended; the destructor waits
// for those.
void server::Wait() {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->wait_done; });
}

Error server::Close() {
  Impl& im = *impl_;
  // The exchange lets only the first call through, so the destructor may call Close again after an
  // explicit one.
  if (im.closed.exchange(true)) return Error();
  // Only shut down, which wakes the loop's poll; the accept loop closes the descriptor itself, so
  // the number cannot be reused while it is still polling.
  if (im.listen_fd >= 0) ::shutdown(im.listen_fd, SHUT_RDWR);
  std::lock_guard l(im.mu);
  // Set under the mutex so that Wait cannot miss the change between its test and its sleep.
  im.wait_done = true;
  im.cv.notify_all();
  return Error();
}

// Empty until Serve has bound the socket. It is read without a lock, so call it after Serve has
// returned.
std::string server::Addr() const { return impl_->addr; }

}  // namespace zorvex::cmd::serve::sftp

#include "cmd/serve/sftp/sftp.h"

#define WITH_SERVER
#include <arpa/inet.h>
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <libssh/sftp.h>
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
#include <map>
#include <memory>
#include <sstream>
#include <filesystem>
#include <vector>

#include "cmd/cmd.h"
#include "cmd/serve/proxy/proxyflags/proxyflags.h"
#include "fs/config/config.h"
#include "fs/config/flags/flags.h"
#include "fs/config_info.h"
#include "fs/features.h"
#include "fs/fspath/fspath.h"
#include "fs/hash/hash.h"
#include "fs/log.h"
#include "fs/rc/options.h"
#include "lib/concurrency/executor.h"
#include "lib/gofmt/gofmt.h"
#include "lib/io/io.h"
#include "lib/stdlog/stdlog.h"
#include "vfs/dir.h"
#include "vfs/errors.h"
#include "vfs/file.h"
#include "vfs/node.h"
#include "vfs/vfsflags/vfsflags.h"

// libssh 0.10 marks the message-at-a-time server calls (the authentication messages among them)
// deprecated in favour of its callback interface; this server is built on messages, as the SFTP
// request server over them is.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace zorvex::rc {
template <>
struct JSONFields<cmd::serve::sftp::Options> {
  static const FieldTable<cmd::serve::sftp::Options>& Table() {
    using O = cmd::serve::sftp::Options;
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

constexpr const char* kDefaultAuthorizedKeys = "~/.ssh/authorized_keys";
constexpr size_t kMaxReadLen = 256 * 1024;  // bound on one read reply, whatever the client asks
constexpr size_t kDirPage = 100;
constexpr int kMaxAuthAttempts = 20;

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
    server s(f, Opt(), p);
    ZX_RETURN_IF_ERROR(s.Serve());
    s.Wait();
    return Error();
  });
}

// Constant-time equality of two secrets (only their lengths can be told apart).
bool SecretEqual(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) {
    (void)CRYPTO_memcmp(a.data(), a.data(), a.size());
    return false;
  }
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(b, e - b + 1));
}

// The wire form of a public key.
std::string KeyBlob(ssh_key key) {
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key, &b64) != SSH_OK || b64 == nullptr) return {};
  std::string text = b64;
  ssh_string_free_char(b64);
  std::string out(text.size() / 4 * 3 + 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return {};
  size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

// Parses one authorized-keys line: optional options, the key type, the Base64 key, a comment.
Result<std::string> ParseAuthorizedKeyLine(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    enum ssh_keytypes_e type = ssh_key_type_from_name(words[i].c_str());
    if (type == SSH_KEYTYPE_UNKNOWN) continue;
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(words[i + 1].c_str(), type, &key) != SSH_OK) {
      return errors::New("illegal base64 data or key of an unknown form");
    }
    std::string blob = KeyBlob(key);
    ssh_key_free(key);
    if (blob.empty()) return errors::New("cannot encode key");
    return blob;
  }
  return errors::New("no key found");
}

// The path cleaned as an absolute path, without its leading "/" ("" for the root).
std::string CleanPath(std::string_view p) {
  return fspath::Confine(p);
}

uint32_t StatusOf(const Error& err) {
  if (!err) return SSH_FX_OK;
  switch (vfs::Errno(err)) {
    case ENOENT:
      return SSH_FX_NO_SUCH_FILE;
    case EPERM:
    case EACCES:
    case EROFS:
      return SSH_FX_PERMISSION_DENIED;
    case ENOSYS:
      return SSH_FX_OP_UNSUPPORTED;
    default:
      return SSH_FX_FAILURE;
  }
}

void FillAttrs(const vfs::NodePtr& n, sftp_attributes_struct* a) {
  std::memset(a, 0, sizeof(*a));
  a->flags = SSH_FILEXFER_ATTR_SIZE | SSH_FILEXFER_ATTR_PERMISSIONS | SSH_FILEXFER_ATTR_ACMODTIME;
  a->size = static_cast<uint64_t>(std::max<int64_t>(n->Size(), 0));
  a->permissions = (n->IsDir() ? S_IFDIR : S_IFREG) | (n->Mode() & 0777);
  a->type = n->IsDir() ? SSH_FILEXFER_TYPE_DIRECTORY : SSH_FILEXFER_TYPE_REGULAR;
  a->mtime = a->atime = static_cast<uint32_t>(n->ModTime().UnixSec());
  a->mtime64 = a->atime64 = static_cast<uint64_t>(n->ModTime().UnixSec());
}

std::string LongName(const vfs::NodePtr& n) {
  const uint32_t m = n->Mode() & 0777;
  std::string perm = n->IsDir() ? "d" : "-";
  const char* rwx = "rwx";
  for (int i = 8; i >= 0; --i) perm += (m & (1u << i)) ? rwx[(8 - i) % 3] : '-';
  time_t t = static_cast<time_t>(n->ModTime().UnixSec());
  struct tm tm {};
  gmtime_r(&t, &tm);
  char when[32];
  std::strftime(when, sizeof when, "%b %e %H:%M", &tm);
  return gofmt::Sprintf("%s    1 0        0        %8d %s %s", perm, n->Size(), std::string(when), n->Name());
}

// What an SFTP handle stands for.
struct OpenHandle {
  vfs::NodePtr node;               // the node opened
  vfs::HandlePtr file;             // for a file
  std::vector<vfs::NodePtr> list;  // for a directory: its entries, served in pages
  size_t pos = 0;
  bool dir = false;
  bool write_refused = false;  // the VFS refused a write through this handle
};

// One SFTP conversation on a channel.
class SFTPConversation {
 public:
  SFTPConversation(sftp_session s, vfs::VFS& v, std::string what) : sftp_(s), vfs_(v), what_(std::move(what)) {}
  ~SFTPConversation() {
    for (auto& [p, h] : handles_) {
      if (h->file) (void)h->file->Close();
      sftp_handle_remove(sftp_, p);
    }
  }

  // Answers requests until the client goes or sends a packet that cannot be parsed.
  void Run() {
    while (true) {
      sftp_client_message msg = sftp_get_client_message(sftp_);
      if (msg == nullptr) return;
      Handle(msg);
      sftp_client_message_free(msg);
    }
  }

 private:
  void Status(sftp_client_message msg, const Error& err) {
    sftp_reply_status(msg, StatusOf(err), err ? err.Message().c_str() : "Success");
  }
  void Status(sftp_client_message msg, uint32_t code, const char* text) { sftp_reply_status(msg, code, text); }

  OpenHandle* Lookup(sftp_client_message msg) {
    if (msg->handle == nullptr) return nullptr;
    void* p = sftp_handle(sftp_, msg->handle);
    auto it = handles_.find(p);
    return it == handles_.end() ? nullptr : it->second.get();
  }

  void Reply(sftp_client_message msg, std::unique_ptr<OpenHandle> h) {
    OpenHandle* raw = h.get();
    ssh_string id = sftp_handle_alloc(sftp_, raw);
    if (id == nullptr) {
      if (h->file) (void)h->file->Close();
      Status(msg, SSH_FX_FAILURE, "too many open handles");
      return;
    }
    handles_[raw] = std::move(h);
    sftp_reply_handle(msg, id);
    ssh_string_free(id);
  }

  std::string Path(sftp_client_message msg) const {
    return CleanPath(msg->filename ? std::string_view(msg->filename) : std::string_view());
  }

  void Handle(sftp_client_message msg);
  void Open(sftp_client_message msg);
  void OpenDir(sftp_client_message msg);
  void Read(sftp_client_message msg);
  void Write(sftp_client_message msg);
  void ReadDir(sftp_client_message msg);
  void SetStat(sftp_client_message msg, vfs::NodePtr node, OpenHandle* h);

  sftp_session sftp_;
  vfs::VFS& vfs_;
  std::string what_;
  Context ctx_;
  std::map<void*, std::unique_ptr<OpenHandle>> handles_;
  std::vector<std::byte> buf_;
};

void SFTPConversation::Handle(sftp_client_message msg) {
  fs::Debugf(what_, "request %d for %q", msg->type, std::string(msg->filename ? msg->filename : ""));
  switch (msg->type) {
    case SSH_FXP_REALPATH: {
      sftp_attributes_struct a{};
      std::string p = "/" + Path(msg);
      sftp_reply_name(msg, p.c_str(), &a);
      return;
    }
    case SSH_FXP_OPEN:
      return Open(msg);
    case SSH_FXP_OPENDIR:
      return OpenDir(msg);
    case SSH_FXP_READ:
      return Read(msg);
    case SSH_FXP_WRITE:
      return Write(msg);
    case SSH_FXP_READDIR:
      return ReadDir(msg);
    case SSH_FXP_CLOSE: {
      OpenHandle* h = Lookup(msg);
      if (h == nullptr) return Status(msg, SSH_FX_FAILURE, "invalid handle");
      Error err;
      if (h->file) err = h->file->Close();
      void* p = h;
      sftp_handle_remove(sftp_, p);
      handles_.erase(p);
      return Status(msg, err);
    }
    case SSH_FXP_STAT:
    case SSH_FXP_LSTAT: {
      auto n = vfs_.Stat(ctx_, Path(msg));
      if (!n.ok()) return Status(msg, n.error());
      sftp_attributes_struct a;
      FillAttrs(*n, &a);
      sftp_reply_attr(msg, &a);
      return;
    }
    case SSH_FXP_FSTAT: {
      OpenHandle* h = Lookup(msg);
      if (h == nullptr) return Status(msg, SSH_FX_FAILURE, "invalid handle");
      vfs::NodePtr n = h->node;
      if (h->file) {
        auto st = h->file->Stat();
        if (st.ok()) n = *st;
      }
      sftp_attributes_struct a;
      FillAttrs(n, &a);
      sftp_reply_attr(msg, &a);
      return;
    }
    case SSH_FXP_SETSTAT: {
      auto n = vfs_.Stat(ctx_, Path(msg));
      if (!n.ok()) return Status(msg, n.error());
      return SetStat(msg, *n, nullptr);
    }
    case SSH_FXP_FSETSTAT: {
      OpenHandle* h = Lookup(msg);
      if (h == nullptr) return Status(msg, SSH_FX_FAILURE, "invalid handle");
      return SetStat(msg, h->node, h);
    }
    case SSH_FXP_MKDIR: {
      auto pl = vfs_.StatParent(ctx_, Path(msg));
      if (!pl.ok()) return Status(msg, pl.error());
      if (pl->leaf.empty()) return Status(msg, vfs::EEXIST_());
      auto d = pl->dir->Mkdir(ctx_, pl->leaf);
      return Status(msg, d.ok() ? Error() : d.error());
    }
    case SSH_FXP_RMDIR: {
      auto n = vfs_.Stat(ctx_, Path(msg));
      if (!n.ok()) return Status(msg, n.error());
      // Only a directory: a file named here stays.
      if (!(*n)->IsDir()) return Status(msg, SSH_FX_FAILURE, "not a directory");
      return Status(msg, (*n)->Remove(ctx_));
    }
    case SSH_FXP_REMOVE: {
      auto n = vfs_.Stat(ctx_, Path(msg));
      if (!n.ok()) return Status(msg, n.error());
      return Status(msg, (*n)->Remove(ctx_));
    }
    case SSH_FXP_RENAME: {
      const char* to = sftp_client_message_get_data(msg);
      if (to == nullptr) return Status(msg, SSH_FX_BAD_MESSAGE, "no target");
      return Status(msg, vfs_.Rename(ctx_, Path(msg), CleanPath(to)));
    }
    case SSH_FXP_EXTENDED: {
      const char* ext = sftp_client_message_get_submessage(msg);
      if (ext != nullptr && std::string_view(ext) == "posix-rename@openssh.com") {
        const char* to = sftp_client_message_get_data(msg);
        if (to == nullptr) return Status(msg, SSH_FX_BAD_MESSAGE, "no target");
        return Status(msg, vfs_.Rename(ctx_, Path(msg), CleanPath(to)));
      }
      return Status(msg, SSH_FX_OP_UNSUPPORTED, "unsupported request");
    }
    default:
      return Status(msg, SSH_FX_OP_UNSUPPORTED, "unsupported request");
  }
}

void SFTPConversation::Open(sftp_client_message msg) {
  const uint32_t f = msg->flags;
  int flags = 0;
  const bool r = f & SSH_FXF_READ, w = f & SSH_FXF_WRITE;
  if (r && w) {
    flags = O_RDWR;
  } else if (w) {
    flags = O_WRONLY;
  } else {
    flags = O_RDONLY;
  }
  // Append is not passed down: every write carries its offset and lands there.
  if (w) {
    if (f & SSH_FXF_CREAT) flags |= O_CREAT;
    if (f & SSH_FXF_TRUNC) flags |= O_TRUNC;
    if (f & SSH_FXF_EXCL) flags |= O_EXCL;
  }
  std::string path = Path(msg);
  auto h = vfs_.OpenFile(ctx_, path, flags, 0777);
  if (!h.ok()) return Status(msg, h.error());
  auto oh = std::make_unique<OpenHandle>();
  oh->file = *h;
  oh->node = (*h)->Node();
  if (!oh->node) {
    auto n = vfs_.Stat(ctx_, path);
    if (n.ok()) oh->node = *n;
  }
  Reply(msg, std::move(oh));
}

void SFTPConversation::OpenDir(sftp_client_message msg) {
  auto n = vfs_.Stat(ctx_, Path(msg));
  if (!n.ok()) return Status(msg, n.error());
  auto d = std::dynamic_pointer_cast<vfs::Dir>(*n);
  if (!(*n)->IsDir() || !d) return Status(msg, SSH_FX_FAILURE, "not a directory");
  auto entries = d->ReadDirAll(ctx_);
  if (!entries.ok()) return Status(msg, entries.error());
  auto oh = std::make_unique<OpenHandle>();
  oh->node = *n;
  oh->dir = true;
  oh->list.assign(entries->begin(), entries->end());
  Reply(msg, std::move(oh));
}

void SFTPConversation::ReadDir(sftp_client_message msg) {
  OpenHandle* h = Lookup(msg);
  if (h == nullptr || !h->dir) return Status(msg, SSH_FX_FAILURE, "invalid handle");
  if (h->pos >= h->list.size()) return Status(msg, SSH_FX_EOF, "EOF");
  size_t end = std::min(h->list.size(), h->pos + kDirPage);
  for (; h->pos < end; ++h->pos) {
    const vfs::NodePtr& n = h->list[h->pos];
    sftp_attributes_struct a;
    FillAttrs(n, &a);
    std::string name = n->Name();
    sftp_reply_names_add(msg, name.c_str(), LongName(n).c_str(), &a);
  }
  sftp_reply_names(msg);
}

void SFTPConversation::Read(sftp_client_message msg) {
  OpenHandle* h = Lookup(msg);
  if (h == nullptr || !h->file) return Status(msg, SSH_FX_FAILURE, "invalid handle");
  size_t len = std::min<size_t>(msg->len, kMaxReadLen);
  buf_.resize(len);
  size_t got = 0;
  Error err;
  // Fill the reply as far as the file goes, so a short read means the end.
  while (got < len) {
    io::IoResult r = h->file->ReadAt(std::span(buf_.data() + got, len - got), static_cast<int64_t>(msg->offset + got));
    got += r.n;
    if (r.err) {
      err = r.err;
      break;
    }
    if (r.n == 0) break;
  }
  if (got > 0) {
    sftp_reply_data(msg, buf_.data(), static_cast<int>(got));
    return;
  }
  if (!err || err == io::ErrEOF()) return Status(msg, SSH_FX_EOF, "EOF");
  Status(msg, err);
}

void SFTPConversation::Write(sftp_client_message msg) {
  OpenHandle* h = Lookup(msg);
  if (h == nullptr || !h->file) return Status(msg, SSH_FX_FAILURE, "invalid handle");
  if (msg->data == nullptr) return Status(msg, SSH_FX_BAD_MESSAGE, "no data");
  std::span<const std::byte> data(static_cast<const std::byte*>(ssh_string_data(msg->data)),
                                  ssh_string_len(msg->data));
  io::IoResult r = h->file->WriteAt(data, static_cast<int64_t>(msg->offset));
  if (!r.err && r.n != data.size()) r.err = io::ErrShortWrite();
  if (r.err == vfs::EPERM_()) h->write_refused = true;
  Status(msg, r.err);
}

void SFTPConversation::SetStat(sftp_client_message msg, vfs::NodePtr node, OpenHandle* h) {
  sftp_attributes a = msg->attr;
  if (a == nullptr || !node) return Status(msg, Error());
  if (a->flags & SSH_FILEXFER_ATTR_SIZE) {
    // A handle the VFS refused to write through changes nothing, its size included: a client
    // that cuts the file back after a failed resume would otherwise empty it.
    if (h && h->write_refused) return Status(msg, vfs::EPERM_());
    Error err = (h && h->file) ? h->file->Truncate(static_cast<int64_t>(a->size))
                               : node->Truncate(ctx_, static_cast<int64_t>(a->size));
    if (err) return Status(msg, err);
  }
  if ((a->flags & SSH_FILEXFER_ATTR_ACMODTIME) && a->mtime != 0) {
    Error err = node->SetModTime(ctx_, Time::Unix(a->mtime));
    if (err) return Status(msg, err);
  }
  Status(msg, Error());
}

}  // namespace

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
    if (a[i] == '\\' && i + 1 < a.size() && a[i + 1] != '\n') {
      out += a[++i];
    } else {
      out += a[i];
    }
  }
  return out;
}

Error execCommand(const Context& ctx, vfs::VFS& v, std::string* out, const std::string& command) {
  std::string binary = command, args;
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
    auto k = [](const std::optional<int64_t>& x) -> int64_t { return x ? *x / 1024 : -1; };
    int64_t total = k(u->Total), used = k(u->Used), free = k(u->Free), perc = 0;
    if (total > 0 && used >= 0) perc = used * 100 / total;
    *out += gofmt::Sprintf(
        "\t\tFilesystem                   1K-blocks      Used Available Use%% Mounted on\n/dev/root %d %d  %d  %d%% /\n",
        total, used, free, perc);
    return Error();
  }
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
    if (args.empty()) {
      *out += md5 ? "d41d8cd98f00b204e9800998ecf8427e  -\n" : "da39a3ee5e6b4b0d3255bfef95601890afd80709  -\n";
      return Error();
    }
    auto n = v.Stat(ctx, CleanPath(args));  // cleaned as absolute: ".." stays inside
    if (!n.ok()) return errors::Wrap(n.error(), gofmt::Sprintf("hash failed finding file %q", args));
    if ((*n)->IsDir()) return errors::New("can't hash directory");
    auto o = std::dynamic_pointer_cast<fs::Object>((*n)->DirEntry());
    if (!o) return errors::New("unexpected non file");
    auto h = o->Hash(ctx, md5 ? hash::MD5 : hash::SHA1);
    if (!h.ok()) return errors::Wrap(h.error(), "hash failed");
    *out += gofmt::Sprintf("%s  %s\n", *h, args);
    return Error();
  }
  return errors::Errorf("%q not implemented\n", command);
}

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
      rest = nl == std::string::npos ? std::string() : rest.substr(nl + 1);
      if (line.empty() || line[0] == '#') continue;
      found = true;
      break;
    }
    if (!found) return errors::Wrap(errors::New("no key found"), "failed to parse authorized keys");
    auto blob = ParseAuthorizedKeyLine(line);
    if (!blob.ok()) return errors::Wrap(blob.error(), "failed to parse authorized keys");
    keys.insert(*blob);
    rest = Trim(rest);
  }
  return keys;
}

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
  OPENSSL_clear_free(data, len);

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

struct server::Impl {
  server* s = nullptr;
  std::set<std::string> keys;
  ssh_bind bind = nullptr;
  int listen_fd = -1;
  std::string addr;
  std::atomic<bool> closed{false};
  std::mutex mu;
  std::condition_variable cv;
  bool wait_done = false;
  int tasks = 0;  // the accept loop and the connections running

  ~Impl() {
    if (bind) ssh_bind_free(bind);
  }

  void TaskEnd() {
    std::lock_guard l(mu);
    --tasks;
    cv.notify_all();
  }

  void AcceptLoop();
  void Connection(int fd, std::string what);
  // Runs the user authentication; *vfs_key is the proxy's key of a proxy login.
  bool Authenticate(ssh_session session, const std::string& what, std::string* vfs_key);
  vfs::VFSPtr getVFS(const std::string& what, bool proxy_login, const std::string& vfs_key);
  void Channels(ssh_session session, const std::string& what, vfs::VFS& v);
  void RunChannel(ssh_session session, ssh_channel chan, const std::string& what, vfs::VFS& v);
};

namespace {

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

std::string describeConn(int fd) {
  sockaddr_storage r{}, l{};
  socklen_t rl = sizeof r, ll = sizeof l;
  getpeername(fd, reinterpret_cast<sockaddr*>(&r), &rl);
  getsockname(fd, reinterpret_cast<sockaddr*>(&l), &ll);
  return gofmt::Sprintf("serve sftp %s->%s", SockName(r), SockName(l));
}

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
  if (!proxy_) vfs_ = vfs::New(f_, &vfs::vfsflags::VFSFlagsOpt());
}

server::~server() {
  (void)Close();
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->tasks == 0; });
  l.unlock();
  delete impl_;
}

Error server::Serve() {
  Impl& im = *impl_;
  if (!opt_.AuthorizedKeys.empty()) {
    std::string path = fs::ShellExpand(opt_.AuthorizedKeys);
    auto keys = loadAuthorizedKeys(path);
    if (!keys.ok()) {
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
  if (!key.ok() && opt_.Key.empty()) {
    fs::Debugf(nullptr, "Failed to load %q: %v", key_path, key.error());
    std::error_code ec;
    std::filesystem::create_directories(cache_path, ec);
    if (!ec) std::filesystem::permissions(cache_path, std::filesystem::perms::owner_all, ec);
    if (ec) return errors::Wrap(errors::Errno(ec.value()), "failed to create cache path");
    fs::Logf(nullptr, "Generating %d bit key pair at %q", 2048, key_path);
    Error err = makeSSHKeyPair(2048, key_path + ".pub", key_path);
    if (err) return errors::Wrap(err, "failed to create SSH key pair");
    key = loadPrivateKey(key_path);
  }
  if (!key.ok()) return key.error();
  fs::Debugf(nullptr, "Loaded private key from %q", key_path);

  im.bind = ssh_bind_new();
  std::string banner = fs::GetConfig()->UserAgent;
  ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_BANNER, banner.c_str());
  if (ssh_bind_options_set(im.bind, SSH_BIND_OPTIONS_IMPORT_KEY, *key) != SSH_OK) {
    ssh_key_free(*key);
    return errors::New("failed to use the host key");
  }

  // Listen ourselves, so the actual address is known and the accept loop can be stopped.
  std::string host = "localhost", port = opt_.ListenAddr;
  if (size_t c = opt_.ListenAddr.rfind(':'); c != std::string::npos) {
    host = opt_.ListenAddr.substr(0, c);
    port = opt_.ListenAddr.substr(c + 1);
  }
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  addrinfo* res = nullptr;
  int gai = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  std::string lerr;
  if (gai != 0) lerr = gai_strerror(gai);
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
  getsockname(im.listen_fd, reinterpret_cast<sockaddr*>(&ss), &sl);
  im.addr = SockName(ss);
  fs::Logf(nullptr, "SFTP server listening on %v\n", im.addr);
  {
    std::lock_guard l(im.mu);
    ++im.tasks;
  }
  Error err = Executor::Default().Submit([&im] { im.AcceptLoop(); }, true);
  if (err) {
    im.TaskEnd();
    return err;
  }
  return Error();
}

void server::Wait() {
  std::unique_lock l(impl_->mu);
  impl_->cv.wait(l, [&] { return impl_->wait_done; });
}

Error server::Close() {
  Impl& im = *impl_;
  if (im.closed.exchange(true)) return Error();
  if (im.listen_fd >= 0) ::shutdown(im.listen_fd, SHUT_RDWR);
  std::lock_guard l(im.mu);
  im.wait_done = true;
  im.cv.notify_all();
  return Error();
}

std::string server::Addr() const { return impl_->addr; }

void server::Impl::AcceptLoop() {
  while (!closed.load()) {
    pollfd p{listen_fd, POLLIN, 0};
    int pr = ::poll(&p, 1, 200);
    if (closed.load()) break;
    if (pr <= 0) continue;
    int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (closed.load()) break;
      if (errno != EINTR && errno != EAGAIN && errno != ECONNABORTED) {
        fs::Errorf(nullptr, "Failed to accept incoming connection: %v", errors::Errno(errno));
      }
      continue;
    }
    // Replies are small packets answered one by one: without this each waits for the peer's
    // delayed acknowledgement.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string what = describeConn(fd);
    {
      std::lock_guard l(mu);
      if (tasks > kMaxConnections) {
        ::close(fd);
        fs::Errorf(what, "Too many connections: closing");
        continue;
      }
      ++tasks;
    }
    Error err = Executor::Default().Submit([this, fd, what] { Connection(fd, what); }, true);
    if (err) {
      ::close(fd);
      TaskEnd();
      fs::Errorf(what, "Failed to start connection: %v", err);
    }
  }
  ::close(listen_fd);
  TaskEnd();
}

void server::Impl::Connection(int fd, std::string what) {
  ssh_session session = ssh_new();
  long timeout = kHandshakeTimeoutSeconds;
  ssh_options_set(session, SSH_OPTIONS_TIMEOUT, &timeout);
  if (ssh_bind_accept_fd(bind, session, fd) != SSH_OK || ssh_handle_key_exchange(session) != SSH_OK) {
    fs::Errorf(what, "SSH login failed: %v", std::string(ssh_get_error(session)));
    ssh_disconnect(session);
    ssh_free(session);
    TaskEnd();
    return;
  }
  std::string vfs_key;
  if (Authenticate(session, what, &vfs_key)) {
    vfs::VFSPtr v = getVFS(what, !vfs_key.empty(), vfs_key);
    if (v) {
      Channels(session, what, *v);
    } else {
      fs::Infof(what, "Closing unauthenticated connection (couldn't find VFS)");
    }
  }
  ssh_disconnect(session);
  ssh_free(session);
  TaskEnd();
}

vfs::VFSPtr server::Impl::getVFS(const std::string& what, bool proxy_login, const std::string& vfs_key) {
  if (!s->proxy_) return s->vfs_;
  if (!proxy_login) {
    fs::Infof(what, "SSH Permissions Extensions not found");
    return nullptr;
  }
  if (vfs_key.empty()) {
    fs::Infof(what, "VFS key not found");
    return nullptr;
  }
  vfs::VFSPtr v = s->proxy_->Get(vfs_key);
  if (!v) fs::Infof(what, "failed to read VFS from cache");
  return v;
}

bool server::Impl::Authenticate(ssh_session session, const std::string& what, std::string* vfs_key) {
  const Options& opt = s->opt_;
  const char* banner = ssh_get_clientbanner(session);
  std::string client = banner ? banner : "";
  for (int attempt = 0; attempt < kMaxAuthAttempts; ++attempt) {
    ssh_message msg = ssh_message_get(session);
    if (msg == nullptr) {
      fs::Errorf(what, "SSH login failed: %v", std::string(ssh_get_error(session)));
      return false;
    }
    if (ssh_message_type(msg) != SSH_REQUEST_AUTH) {
      ssh_message_reply_default(msg);
      ssh_message_free(msg);
      continue;
    }
    const char* u = ssh_message_auth_user(msg);
    std::string user = u ? u : "";
    std::string method, refusal;
    bool ok = false, pending = false;
    switch (ssh_message_subtype(msg)) {
      case SSH_AUTH_METHOD_PASSWORD: {
        method = "password";
        fs::Debugf(what, "Password login attempt for %s", user);
        const char* p = ssh_message_auth_password(msg);
        std::string pass = p ? p : "";
        if (s->proxy_) {
          proxy::CallResult r = s->proxy_->Call(user, pass);
          ok = !r.err;
          if (ok) {
            *vfs_key = r.key;
          } else {
            refusal = r.err.Message();
          }
        } else {
          bool user_ok = SecretEqual(user, opt.User);
          bool pass_ok = SecretEqual(pass, opt.Pass);
          ok = !opt.User.empty() && !opt.Pass.empty() && user_ok && pass_ok;
          if (!ok) refusal = gofmt::Sprintf("password rejected for %q", user);
        }
        OPENSSL_cleanse(pass.data(), pass.size());
        break;
      }
      case SSH_AUTH_METHOD_PUBLICKEY: {
        method = "publickey";
        fs::Debugf(what, "Public key login attempt for %s", user);
        ssh_key key = ssh_message_auth_pubkey(msg);
        if (s->proxy_) {
          refusal = "public key login not allowed when using auth proxy";
        } else if (key == nullptr || keys.count(KeyBlob(key)) == 0) {
          refusal = gofmt::Sprintf("unknown public key for %q", user);
        } else if (ssh_message_auth_publickey_state(msg) == SSH_PUBLICKEY_STATE_NONE) {
          // The client asks whether the key would do; it signs next.
          ssh_message_auth_reply_pk_ok_simple(msg);
          pending = true;
        } else if (ssh_message_auth_publickey_state(msg) == SSH_PUBLICKEY_STATE_VALID) {
          ok = true;
          unsigned char* hash = nullptr;
          size_t hlen = 0;
          if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hlen) == 0) {
            char* fp = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hlen);
            if (fp) fs::Debugf(what, "pubkey-fp %s", std::string(fp));
            ssh_string_free_char(fp);
            ssh_clean_pubkey_hash(&hash);
          }
        } else {
          refusal = "signature check failed";
        }
        break;
      }
      case SSH_AUTH_METHOD_NONE:
        method = "none";
        ok = opt.NoAuth;
        if (!ok) refusal = "no auth passed yet";
        break;
      default:
        method = "other";
        refusal = "method not supported";
    }
    if (pending) {
      ssh_message_free(msg);
      --attempt;
      continue;
    }
    fs::Debugf(what, "ssh auth %q from %q: %s", method, client, ok ? std::string("OK") : refusal);
    if (ok) {
      ssh_message_auth_reply_success(msg, 0);
      ssh_message_free(msg);
      fs::Infof(what, "SSH login from %s using %s", user, client);
      return true;
    }
    int methods = 0;
    if ((!opt.User.empty() && !opt.Pass.empty()) || s->proxy_) methods |= SSH_AUTH_METHOD_PASSWORD;
    if (!keys.empty() && !s->proxy_) methods |= SSH_AUTH_METHOD_PUBLICKEY;
    if (methods == 0) methods = SSH_AUTH_METHOD_PASSWORD;
    ssh_message_auth_set_methods(msg, methods);
    ssh_message_reply_default(msg);
    ssh_message_free(msg);
  }
  fs::Errorf(what, "SSH login failed: %v", std::string("too many authentication attempts"));
  return false;
}

void server::Impl::Channels(ssh_session session, const std::string& what, vfs::VFS& v) {
  while (true) {
    ssh_message msg = ssh_message_get(session);
    if (msg == nullptr) return;
    if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL_OPEN) {
      fs::Debugf(what, "Incoming channel: %s\n", ssh_message_subtype(msg) == SSH_CHANNEL_SESSION ? "session" : "other");
      if (ssh_message_subtype(msg) == SSH_CHANNEL_SESSION) {
        ssh_channel chan = ssh_message_channel_request_open_reply_accept(msg);
        ssh_message_free(msg);
        if (chan == nullptr) {
          fs::Errorf(what, "could not accept channel: %v", std::string(ssh_get_error(session)));
          continue;
        }
        fs::Debugf(what, "Channel accepted\n");
        RunChannel(session, chan, what, v);
        continue;
      }
    }
    ssh_message_reply_default(msg);
    ssh_message_free(msg);
  }
}

void server::Impl::RunChannel(ssh_session session, ssh_channel chan, const std::string& what, vfs::VFS& v) {
  enum { kNone, kSFTP, kExec } kind = kNone;
  std::string command;
  while (kind == kNone && !ssh_channel_is_closed(chan) && !ssh_channel_is_eof(chan)) {
    ssh_message msg = ssh_message_get(session);
    if (msg == nullptr) break;
    bool accepted = false;
    if (ssh_message_type(msg) == SSH_REQUEST_CHANNEL && ssh_message_channel_request_channel(msg) == chan) {
      int sub = ssh_message_subtype(msg);
      if (sub == SSH_CHANNEL_REQUEST_EXEC) {
        const char* c = ssh_message_channel_request_command(msg);
        fs::Debugf(what, "Request: %v\n", std::string("exec"));
        if (c != nullptr) {
          command = c;
          kind = kExec;
          accepted = true;
        }
      } else if (sub == SSH_CHANNEL_REQUEST_SUBSYSTEM) {
        const char* name = ssh_message_channel_request_subsystem(msg);
        fs::Debugf(what, "Subsystem: %s\n", std::string(name ? name : ""));
        if (name != nullptr && std::string_view(name) == "sftp") {
          kind = kSFTP;
          accepted = true;
        }
      }
      fs::Debugf(what, " - accepted: %v\n", accepted);
      if (accepted) {
        ssh_message_channel_request_reply_success(msg);
      } else {
        ssh_message_reply_default(msg);
      }
    } else {
      ssh_message_reply_default(msg);
    }
    ssh_message_free(msg);
  }
  if (kind == kSFTP) {
    fs::Debugf(what, "Starting SFTP server");
    sftp_session sftp = sftp_server_new(session, chan);
    if (sftp != nullptr && sftp_server_init(sftp) == 0) {
      SFTPConversation conv(sftp, v, what);
      conv.Run();
      fs::Debugf(what, "exited session");
    } else {
      fs::Errorf(what, "completed with error: %v", std::string(ssh_get_error(session)));
    }
    if (sftp != nullptr) sftp_server_free(sftp);
  } else if (kind == kExec) {
    std::string out;
    Context ctx;
    Error err = execCommand(ctx, v, &out, command);
    if (!out.empty() && ssh_channel_write(chan, out.data(), static_cast<uint32_t>(out.size())) == SSH_ERROR) {
      err = errors::Wrap(errors::New(ssh_get_error(session)), "send output failed");
    }
    if (err) {
      std::string text = err.Message() + "\n";
      if (ssh_channel_write_stderr(chan, text.data(), static_cast<uint32_t>(text.size())) == SSH_ERROR) {
        fs::Errorf(what, "Failed to write to stderr: %v", std::string(ssh_get_error(session)));
      }
      fs::Debugf(what, "command %q failed with error: %v", command, err);
    }
    if (ssh_channel_request_send_exit_status(chan, err ? 1 : 0) != SSH_OK) {
      fs::Errorf(what, "Failed to send exit status: %v", std::string(ssh_get_error(session)));
    }
  }
  if (!ssh_channel_is_closed(chan)) {
    ssh_channel_send_eof(chan);
    ssh_channel_close(chan);
  }
  ssh_channel_free(chan);
}

}  // namespace zorvex::cmd::serve::sftp

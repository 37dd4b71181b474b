#pragma once
// The sftp backend: a directory tree on an SSH server used as a remote. Files move over the SFTP
// subsystem of pooled SSH connections; MD5/SHA-1 digests and disk usage come from shell commands
// ("md5sum", "sha1sum", "df -k") run over SSH sessions of the same connections.
//
//   sftp::Register();                              // at start-up, from the program's backend list
//   // [box] type = sftp, host = example.com, user = me, key_file = ~/.ssh/id_rsa
//   auto [f, err] = fs::NewFs(ctx, "box:backup");  // "backup" below the login directory
//
// Sign-in tries, in this order: the SSH agent at SSH_AUTH_SOCK (when neither pass nor key_file is
// set, or with key_use_agent), the private key in key_file (key_file_pass its obscured
// passphrase), the obscured password pass, and with ask_password a password read once from the
// terminal. The server's host key must be listed, unchanged, in known_hosts of the .ssh directory
// of the home directory ($HOME first, else the password database), looked up as "host" on port 22
// and "[host]:port" otherwise (plain or hashed entries); any other key is refused.
//
// Errors of NewFs (each wraps its cause, which names the host and the problem): "couldn't connect
// to ssh-agent", "couldn't read ssh agent signers", "failed to read public key file", "failed to
// parse public key file", "private key not found in the ssh-agent" (plain), "failed to read
// private key file", "failed to parse private key file", "NewFs: couldn't connect SSH: …",
// "NewFs: couldn't initialise SFTP: …". A root naming a file gives a working remote rooted at its
// parent together with fs::ErrorIsFile(). A failed NewFs pools nothing and saves nothing.
//
// Thread-safety: every operation of a remote may run from many threads at once; each takes an
// SSH connection of its own from the remote's pool for as long as it talks to the server (an open
// reader keeps its connection until Close). Objects are used by one caller at a time.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::sftp {

// The backend's options (keys as in a remote's configuration section).
struct Options {
  std::string Host;              // host
  std::string User;              // user: empty for the current user
  std::string Port;              // port: empty for 22
  std::string Pass;              // pass: obscured
  std::string KeyFile;           // key_file: a PEM private key; "~" and $VARS expanded
  std::string KeyFilePass;       // key_file_pass: obscured
  bool KeyUseAgent = false;      // key_use_agent
  bool UseInsecureCipher = false;  // use_insecure_cipher
  bool DisableHashCheck = false;   // disable_hashcheck
  bool AskPassword = false;        // ask_password
  std::string PathOverride;        // path_override: the shell's path of the remote's files
  bool SetModTime = true;          // set_modtime
  std::string Md5sumCommand;       // md5sum_command: empty detects, "none" for no MD5
  std::string Sha1sumCommand;      // sha1sum_command: empty detects, "none" for no SHA-1
  ZX_CONFIG_FIELDS(Options, ZX_FIELD(Host, "host"), ZX_FIELD(User, "user"), ZX_FIELD(Port, "port"),
                   ZX_FIELD(Pass, "pass"), ZX_FIELD(KeyFile, "key_file"), ZX_FIELD(KeyFilePass, "key_file_pass"),
                   ZX_FIELD(KeyUseAgent, "key_use_agent"), ZX_FIELD(UseInsecureCipher, "use_insecure_cipher"),
                   ZX_FIELD(DisableHashCheck, "disable_hashcheck"), ZX_FIELD(AskPassword, "ask_password"),
                   ZX_FIELD(PathOverride, "path_override"), ZX_FIELD(SetModTime, "set_modtime"),
                   ZX_FIELD(Md5sumCommand, "md5sum_command"), ZX_FIELD(Sha1sumCommand, "sha1sum_command"));
};

// Registers the backend "sftp" ("SSH/SFTP Connection") the first time; later calls return the
// same registration.
fs::RegInfo* Register();

// The registered constructor (see the errors above). m is kept: detected hash commands are saved
// through it ("md5sum_command", "sha1sum_command").
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The name of the user running the program: the password database, else $USER, else $LOGNAME.
std::string readCurrentUser();

}  // namespace zorvex::backend::sftp

/*
 * Builds a command that maps file names through the cipher of a configured crypt remote. Cmd binds
 * --reverse to a static flag; its handler checks the argument count, then lets cryptDecode build
 * the whole text inside cmd::Run and prints it. An error from cryptDecode therefore leaves
 * standard output empty, while a name that can't be converted just marks its own line.
 */
#include "cmd/cryptdecode/cryptdecode.h"

#include <cstdio>

#include "backend/crypt/cipher.h"
#include "cmd/cmd.h"
#include "fs/config/flags/flags.h"
#include "fs/registry.h"
#include "fs/resolve.h"

namespace zorvex::cmd::cryptdecode {

namespace {

// --reverse
bool& reverse() {
  // On the heap and not freed, so the address handed to BoolVarP stays valid until the process
  // ends.
  static bool* v = new bool(false);
  return *v;
}

}  // namespace

Result<std::string> cryptDecode(const std::vector<std::string>& args, bool reverse) {
  // An empty list would make at() throw; the command passes at least two arguments, as CheckArgs
  // has made sure.
  ZX_ASSIGN_OR_RETURN(fs::RemoteConfig rc, fs::ConfigFs(args.at(0)));
  if (rc.info == nullptr || rc.info->Name != "crypt") return errors::New("The remote needs to be of type \"crypt\"");
  ZX_ASSIGN_OR_RETURN(backend::crypt::CipherPtr cipher, backend::crypt::NewCipher(*rc.config));
  std::string out;
  for (size_t i = 1; i < args.size(); i++) {
    const std::string& name = args[i];
    out += name;
    out += " \t ";
    if (reverse) {
      Result<std::string> encrypted = cipher->EncryptFileName(name);
      // A name too long to encrypt says so on its line; the other names are still handled.
      out += encrypted.ok() ? *encrypted : "Failed to encrypt";
    } else {
      Result<std::string> plain = cipher->DecryptFileName(name);
      out += plain.ok() ? *plain : "Failed to decrypt";
    }
    out += "\n";
  }
  return out;
}

command::Command& Cmd() {
  static command::Command* c = [] {
    auto* c = new command::Command(command::CommandInfo{
        .Use = "cryptdecode encryptedremote: encryptedfilename",
        .Short = "Cryptdecode returns unencrypted file names.",
        .Long = R"(zorvex cryptdecode returns unencrypted file names when provided with
a list of encrypted file names. List limit is 10 items.

If you supply the --reverse flag, it will return encrypted file names.

use it like this

	zorvex cryptdecode encryptedremote: encryptedfilename1 encryptedfilename2

	zorvex cryptdecode --reverse encryptedremote: filename1 filename2
)",
        .Run =
            [](command::Command& self, const std::vector<std::string>& args) {
              // The remote plus one to ten names makes 2 to 11 arguments.
              CheckArgs(2, 11, self, args);
              cmd::Run(false, false, self, [&]() -> Error {
                // The flag is read when the command runs, after parsing, so it has its final
                // value.
                ZX_ASSIGN_OR_RETURN(std::string out, cryptDecode(args, reverse()));
                std::fwrite(out.data(), 1, out.size(), stdout);
                std::fflush(stdout);
                return Error();
              });
            },
    });
    envflags::BoolVarP(c->Flags(), &reverse(), "reverse", "", false, "Reverse cryptdecode, encrypts filenames");
    return c;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::cryptdecode

/*
 * Announces the SFTP backend to the program's backend registry: its name, its constructor and the
 * options a user can set. The option names are the keys of a remote's settings, which NewFs loads
 * into an Options value before it opens the first connection. NewFs also settles what a blank
 * means: an empty user becomes the current user and an empty port becomes "22". The table is built
 * once and then shared by later callers.
 */
#include "backend/sftp/sftp.h"

namespace zorvex::backend::sftp {

// Both locals are static, so the first call does the work and later calls return the same pointer
// without registering twice. C++ also makes concurrent first calls wait for the one that is
// initialising.
fs::RegInfo* Register() {
  // Must come before info, whose help text for "user" has this name appended: for a login alice it
  // ends in "current username, alice". The name comes from the password database, then USER, then
  // LOGNAME, and is empty if none gives one. It only feeds the help; NewFs looks the user up
  // again.
  static const std::string current_user = readCurrentUser();
  // Renaming a key takes more than this table: detectHashes saves the hash command it found, or
  // "none", under "md5sum_command" and "sha1sum_command", so those strings must match there. The
  // values of "pass" and "key_file_pass" go through obscure::Reveal in NewFs, so they have to be
  // stored obscured, not as plain text. Designated initialisers must follow the order in which the
  // members are declared, so a new field cannot be put just anywhere in an entry.
  static fs::RegInfo* info = fs::Register({
      .Name = "sftp",
      .Description = "SSH/SFTP Connection",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "host",
               .Help = "SSH host to connect to",
               .Examples = {{.Value = "example.com", .Help = "Connect to example.com"}},
               .Required = true},
              {.Name = "user", .Help = "SSH username, leave blank for current username, " + current_user},
              {.Name = "port", .Help = "SSH port, leave blank to use default (22)"},
              {.Name = "pass", .Help = "SSH password, leave blank to use ssh-agent.", .IsPassword = true},
              {.Name = "key_file",
               .Help = "Path to PEM-encoded private key file, leave blank or set key-use-agent to use ssh-agent."},
              {.Name = "key_file_pass",
               .Help = "The passphrase to decrypt the PEM-encoded private key file.\n\n"
                       "Only PEM encrypted key files (old OpenSSH format) are supported. Encrypted keys\n"
                       "in the new OpenSSH format can't be used.",
               .IsPassword = true},
              {.Name = "key_use_agent",
               .Help = "When set forces the usage of the ssh-agent.\n\n"
                       "When key-file is also set, the \".pub\" file of the specified key-file is read and only the "
                       "associated key is\n"
                       "requested from the ssh-agent. This allows to avoid `Too many authentication failures for "
                       "*username*` errors\n"
                       "when the ssh-agent contains many keys.",
               .Default = false},
              {.Name = "use_insecure_cipher",
               .Help = "Enable the use of the aes128-cbc cipher and diffie-hellman-group-exchange-sha256, "
                       "diffie-hellman-group-exchange-sha1 key exchange. Those algorithms are insecure and may allow "
                       "plaintext data to be recovered by an attacker.",
               .Default = false,
               .Examples = {{.Value = "false", .Help = "Use default Cipher list."},
                            {.Value = "true",
                             .Help = "Enables the use of the aes128-cbc cipher and diffie-hellman-group-exchange-"
                                     "sha256, diffie-hellman-group-exchange-sha1 key exchange."}}},
              {.Name = "disable_hashcheck",
               .Help = "Disable the execution of SSH commands to determine if remote file hashing is available.\n"
                       "Leave blank or set to false to enable hashing (recommended), set to true to disable "
                       "hashing.",
               .Default = false},
              {.Name = "ask_password",
               .Help = "Allow asking for SFTP password when needed.",
               .Default = false,
               .Advanced = true},
              {.Name = "path_override",
               .Help = "Override path used by SSH connection.\n\n"
                       "This allows checksum calculation when SFTP and SSH paths are\n"
                       "different. This issue affects among others Synology NAS boxes.\n\n"
                       "Shared folders can be found in directories representing volumes\n\n"
                       "    zorvex sync /home/local/directory remote:/directory --sftp-path-override "
                       "/volume2/directory\n\n"
                       "Home directory can be found in a shared folder called \"home\"\n\n"
                       "    zorvex sync /home/local/directory remote:/home/directory --sftp-path-override "
                       "/volume1/homes/USER/directory",
               .Advanced = true},
              {.Name = "set_modtime",
               .Help = "Set the modified time on the remote if set.",
               .Default = true,
               .Advanced = true},
              {.Name = "md5sum_command",
               .Help = "The command used to read md5 hashes. Leave blank for autodetect.",
               .Advanced = true},
              {.Name = "sha1sum_command",
               .Help = "The command used to read sha1 hashes. Leave blank for autodetect.",
               .Advanced = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::sftp

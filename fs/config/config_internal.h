#pragma once
// The package's inner operations, for the configuration editor and calls of this package and for
// tests. Not for use elsewhere.
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"
#include "lib/ini/ini.h"

namespace zorvex::config {

// The document in memory, loading it first (LoadConfig) when there is none. Saves and
// SetValueAndSave change its content in place, so the pointer stays the one saved (until
// LoadConfig reads the file again).
std::shared_ptr<ini::File> getConfigData();

// Reads and decodes the file at ConfigPath (see config.h for the forms). Errors:
// ErrorConfigFileNotFound(), read errors, "unsupported configuration encryption - update zorvex
// for support", "failed to load base64 encoded data: ...", "Configuration data too short",
// "unable to decrypt configuration and not allowed to ask for password - set ZORVEX_CONFIG_PASS
// to your configuration password", and the parse errors of the INI reader.
Result<ini::File> loadConfigFile();

// Reads the file at path: plain, or handed to decrypt with the text after the encryption marker.
// Errors: ErrorConfigFileNotFound(), read errors, the unsupported-encryption error, decrypt's,
// and the parse errors of the INI reader.
Result<ini::File> readConfigText(const std::string& path,
                                 const std::function<Result<ini::File>(std::string_view)>& decrypt);

// Applies to target what changed from base to changed: sections of base missing from changed are
// deleted; a section new in changed (or changed and missing from target) replaces target's whole,
// comments included; in the other sections, keys missing from changed are deleted and keys new or
// with another value are set. Everything else in target stays.
void applyChanges(const ini::File& base, const ini::File& changed, ini::File& target);

// One save attempt (no retries, nothing fatal).
Error saveConfig();

// The path chooser, with the executable's resolved path and the command-line words as inputs.
std::string makeConfigPath(std::string_view exe_path, std::span<const std::string> args);
std::string makeCacheDir();

// The home directory: $HOME when set and not empty, else the account database's entry for the
// user. The first answer found serves for the rest of the process.
Result<std::string> homeDir();
void resetHomeDirForTest();

// Checks and normalises a password: "password contains invalid utf8 characters" for bad UTF-8;
// leading or trailing white space is kept but warned about on standard error; the result is the
// NFKC form; "no characters in password" when nothing but white space is left.
Result<std::string> checkPassword(std::string_view password);

// Derives and sets the key from a password (checkPassword's errors). With the daemonisation
// switch on, also writes the key hand-over file (failures are fatal).
Error setConfigPassword(std::string_view password);
// Asks with prompt until a key is set; nothing when one is set already.
void getConfigPassword(std::string_view prompt);
// Asks for a new password twice and sets it; a failure is printed and keeps the old key.
void changeConfigPassword();
// Forgets the key, so the next save writes the plain form.
void clearConfigKey();
// Whether a key is set (the next save writes the encrypted form).
bool hasConfigKey();

// The 32-byte key for a password (no checks).
std::string deriveKey(std::string_view normalised_password);
// The encrypted file form of plain text under key, with the given 24-byte nonce.
std::string encryptConfig(std::string_view plain, std::string_view key, std::string_view nonce);

// Standard base64 (with "+", "/" and "=" padding) and its decoder, which skips carriage returns
// and line feeds. Decoding errors: "illegal base64 data at input byte N".
std::string base64Encode(std::string_view data);
Result<std::string> base64Decode(std::string_view text);

// File mode in the symbolic form of ls (ten characters, "-rw-------").
std::string modeString(unsigned mode);

// Text helpers: Unicode white space trimmed from both ends; Unicode lower case (bytes that are not
// UTF-8 kept); whether s is valid UTF-8.
std::string toLower(std::string_view s);
bool validUTF8(std::string_view s);

// The key in force (empty or 32 bytes) and its replacement.
std::string configKey();
void setConfigKey(std::string key);

// The limiter start-up that the first load performs.
void startLimiters();

// Forgets the document, the key and the hand-over file of this process (for tests).
void resetForTest();

}  // namespace zorvex::config

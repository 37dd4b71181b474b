#pragma once
// The configuration file: one INI section per remote, named by the remote, whose `type` key names
// the backend and whose other keys are the backend's options.
//
// The file is not read at start-up. `Init` only chooses where it lives (and the cache directory)
// and installs FileGetFlag and SetValueAndSave as the core's ConfigFileGet and ConfigFileSet hooks.
// The first access through any accessor below (or through the hooks) loads the file once; that
// first load also starts the bandwidth limiter, its timetable and the transaction-rate limiter, so
// --bwlimit and --tpslimit take effect with the first configuration access.
//
// Where the file lives (chosen by Init, before the flags are parsed; --config replaces it before
// the first load), the first candidate that exists:
//   1. "zorvex.conf" beside the running executable;
//   2. "zorvex/zorvex.conf" under $XDG_CONFIG_HOME, or under ~/.config when that is unset;
//   3. ~/.zorvex.conf.
// When none exists: candidate 2 (its directory is created unless ZORVEX_CONFIG is set or "--config"
// is on the command line), else 3, else ".zorvex.conf" in the current directory.
//
// Encryption. With a configuration password the file is written as the line "# Encrypted zorvex
// configuration File", an empty line, the line "ZORVEX_ENCRYPT_V0:" and one run of standard base64
// of a 24-byte nonce followed by the secretbox (XSalsa20-Poly1305) sealing of the plain text under
// the SHA-256 of "[" + password + "][tavquh-dimbre]". The password comes from ZORVEX_CONFIG_PASS,
// from the key hand-over file of a daemonised parent (_ZORVEX_CONFIG_KEY_FILE), or from the user
// at the terminal (unless --ask-password=false). A wrong password is logged and asked again.
//
// Saving takes an exclusive lock (flock) on "<file>.lock" beside the file, which every saving
// process takes, so saves of several processes run one after the other. Under it the file is read
// again and this process's change — what its document holds beyond what it last read or wrote —
// is applied to the file as it is then (sections deleted or made, keys set or deleted), so
// processes that save at once keep each other's changes. The result is written as a complete new
// file beside the old one (".<file>.<16 hex digits>.tmp", mode 0600 while written, synced), given
// the old file's permissions and group, and renamed over the old file, so a reader always sees
// either the old or the new document, and a failed save leaves the old file as it was. Such
// temporary files left by a save that was killed are removed by the next save. The result becomes
// the document in memory. A file that cannot be read again (no longer decryptable with the
// password in use, say) is replaced by the document in memory (NOTICE). The password and the
// decrypted text are never logged and never written to disk.
//
// Fatal below means: one line through the standard line logger (wherever the logging set-up sends
// it), then exit status 1.
//
// Thread-safety: every function may be called from any thread. One process-wide lock serialises
// the first load, SetValueAndSave and every save, so the document loads once and each saved file
// is one complete serialisation; the file lock does the same between processes. The in-memory
// document has its own reader/writer lock.
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::config {

// "config file not found": what the loader returns for a missing file. Compared by identity.
Error ErrorConfigFileNotFound();

// Start-up: chooses ConfigPath (args are the command-line words, the program's name first) and
// CacheDir, installs the ConfigFileGet / ConfigFileSet hooks of the core and registers the
// "config/" remote-control calls (rc.h). Reads nothing.
void Init(std::span<const std::string> args);

// The path of the configuration file. SetConfigPath is for --config, before the first load.
std::string ConfigPath();
void SetConfigPath(std::string path);

// The cache directory: $XDG_CACHE_HOME, else $HOME/.cache, else $TMPDIR, else /tmp, joined with
// "zorvex"; not created here. SetCacheDir is for --cache-dir.
std::string CacheDir();
void SetCacheDir(std::string dir);
// The cache directory as chosen from the environment alone (what CacheDir is before --cache-dir),
// for defaults shown in help texts that are made before Init.
std::string DefaultCacheDir();

// When on, every configuration key that is made from a password is also written, obscured, to a
// new file only the user can read, whose path goes into _ZORVEX_CONFIG_KEY_FILE for a background
// child, which reads and deletes it. `mount --daemon` switches it on before making any remote.
void SetPassConfigKeyForDaemonization(bool on);

// The descriptor password prompts are written to: standard error (2) at start; the logging set-up
// replaces it with a duplicate of the original standard error when a log file takes fd 2 over.
// The descriptor is not owned.
int PasswordPromptOutput();
void SetPasswordPromptOutput(int fd);

// ---- Accessors (each loads the file first if it has not been loaded) ----

// The first load: reads the file (asking for the password when it is encrypted and no key is
// known). A missing file logs NOTICE "Config file %q not found - using defaults" and gives an empty
// configuration; any other failure is fatal: "Failed to load config file %q: %v". Starts the
// limiters the first time it runs.
void LoadConfig();

// The value of key in section (with "%(name)s" references expanded), and whether it was found.
// Installed as the ConfigFileGet hook.
std::pair<std::string, bool> FileGetFlag(std::string_view section, std::string_view key);

// The value of key in section, or "" when it is missing. When the variable ZORVEX_CONFIG_<SECTION>_
// <KEY> (upper case, dashes as underscores) exists, its value is used in place of the default.
std::string FileGet(std::string_view section, std::string_view key);
// The same with a default: the file's value when it is found and not empty, else the variable's
// value when it exists, else def.
std::string FileGet(std::string_view section, std::string_view key, std::string_view def);

// Sets a value in memory; an empty value deletes the key. Nothing is saved (see SaveConfig).
void FileSet(std::string_view section, std::string_view key, std::string_view value);
// Deletes a key in memory; whether it existed. Nothing is saved.
bool FileDeleteKey(std::string_view section, std::string_view key);

// The sections in file order, then for every environment variable ZORVEX_CONFIG_<NAME>_TYPE (in
// the environment's order) the name in lower case. Duplicates are kept.
std::vector<std::string> FileSections();

// Reads the file afresh (not replacing the document in memory) and looks the key up in it.
// Errors: the loader's ("config file not found", read and parse errors), "section '%s' not
// found", "key '%s' not found".
Result<std::string> FileGetFresh(std::string_view section, std::string_view key);

// Sets a value and saves it, keeping what other processes saved meanwhile: the value is set in
// memory, the file is read afresh under the save lock, and when it has the section the fresh
// document gets the value, is saved and replaces the content of the one in memory (dropping
// unsaved changes). A missing file: success, the
// value stays in memory only. Errors: the loader's, and "section '%s' not found" when the file on
// disk lacks the section (the value then stays in memory only). Installed as ConfigFileSet.
Error SetValueAndSave(std::string_view section, std::string_view key, std::string_view value);

// Writes the document to ConfigPath, encrypted when a key is set. Up to --low-level-retries + 1
// attempts with a random pause of up to one second after each failure; when all fail, fatal
// "Failed to save config after %d tries: %v".
void SaveConfig();

// ---- Input ----

// The next line of standard input without surrounding white space. Fatal "Failed to read line:
// %v" at a read error or at the end of the input. Replaceable (for tests and for callers that
// feed answers); SetReadLine returns the previous function, an empty one restores the default.
std::string ReadLine();
using ReadLineFunc = std::function<std::string()>;
ReadLineFunc SetReadLine(ReadLineFunc f);

// A password from the terminal with echo off (a line feed is written to standard error after it),
// or ReadLine when standard input is not a terminal. Fatal "Failed to read password: %v".
std::string ReadPassword();

// Writes prompt and a line feed to PasswordPromptOutput, then asks "password:" until the answer is
// a usable password (see checkPassword in config_internal.h), printing "Bad password: %v" on
// standard error after each refusal. Returns the normalised password.
std::string GetPassword(std::string_view prompt);

// Asks "Enter <what> password:" and "Confirm <what> password:" until both answers agree (printing
// "Passwords do not match!" on standard output otherwise). Returns the password.
std::string ChangePassword(std::string_view what);

}  // namespace zorvex::config

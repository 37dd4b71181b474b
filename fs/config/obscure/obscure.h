#pragma once
// Reversible obscuring of secrets (remote passwords, client secrets) for storage in the
// configuration file.
//
// THIS IS NOT ENCRYPTION. Every copy of the program holds the same built-in key, so anyone with the
// program can reveal an obscured text. It only keeps secrets from being read at a glance in the
// file or on screen; protecting the file is the job of the configuration encryption.
//
// Format (shared by every installation, so it must never change): the unpadded URL-safe base64
// (RFC 4648 alphabet with "-" and "_", no "=") of 16 random bytes followed by the secret XORed with
// the AES-256-CTR key stream under the built-in key, the 16 bytes being the initial counter block
// (incremented as one big-endian 128-bit number). A secret of n bytes obscures to
// ceil((16 + n) * 4 / 3) characters: 22 for the empty secret.
//
// Thread-safety: every function may be called from any thread; the cipher is set up once, on first
// use, safely under concurrent first calls.
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::obscure {

// Obscures `x` with a fresh initialisation vector from the system's secure random source, so two
// obscurings of one text differ.
// Errors: "failed to read iv: <cause>", "encrypt failed: <cause>".
Result<std::string> Obscure(std::string_view x);
// The same, taking the 16 initialisation-vector bytes from `iv_source` (for reproducible output).
Result<std::string> Obscure(std::string_view x, io::Reader& iv_source);

// Obscure, or on error write "Obscure failed: <error>" through the standard line logger and end
// the process with exit status 1.
std::string MustObscure(std::string_view x);

// Reveals an obscured text. There is no integrity check: any well-formed input of 16 bytes or more
// reveals to some (possibly meaningless) text. Line feeds and carriage returns in the input are
// skipped, as by the base64 decoders of other installations.
// Errors: "base64 decode failed when revealing password - is it obscured?: illegal base64 data at
// input byte N", "input too short when revealing password - is it obscured?", "decrypt failed when
// revealing password - is it obscured?: <cause>".
Result<std::string> Reveal(std::string_view x);

// Reveal, or on error write "Reveal failed: <error>" through the standard line logger and end the
// process with exit status 1.
std::string MustReveal(std::string_view x);
// MustReveal of a secret a build may leave unset (a built-in OAuth client's): empty stays empty.
std::string MustRevealIfSet(std::string_view x);

}  // namespace zorvex::obscure

#pragma once
// Helpers of the webdav backend apart from the remote, so that tests can reach them.
//
// Thread-safety: pure functions (FetchBearerToken starts a process and waits for it).
#include <string>
#include <string_view>

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::backend::webdav::internal {

// The request path of a remote path below root: the two joined with "/" and cleaned (empty
// elements, "." and ".." resolved; empty stays empty), written as a relative URL path ("./" in
// front when the first segment holds a colon).
std::string FilePath(std::string_view root, std::string_view remote);
// FilePath with a "/" appended unless empty or already ending in one.
std::string DirPath(std::string_view root, std::string_view remote);

// Runs command (split at every single blank, the first word the program, searched on PATH when it
// holds no "/") without a shell, and returns its trimmed standard output. A program that cannot be
// started or exits non-zero gives "failed to get bearer token using %q: %s" with the command and
// the trimmed standard error (standard output when that is empty).
Result<std::string> FetchBearerToken(const Context& ctx, const std::string& command);

// The checksum PROPFIND body and the quota PROPFIND body, as sent.
extern const char kChecksumPropfind[];
extern const char kQuotaPropfind[];

}  // namespace zorvex::backend::webdav::internal

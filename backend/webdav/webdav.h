#pragma once
// The webdav backend: the documents and collections under one base URL of a WebDAV server
// (RFC 4918), reached with PROPFIND, MKCOL, GET, PUT, DELETE, COPY and MOVE, with the quirks of
// two cloud vendors' servers (modification times and checksums in headers and properties) and of a
// document site that signs in with cookies.
//
//   webdav::Register();                          // at start-up, from the program's backend list
//   // [dav] type = webdav, url = https://dav.example.com/files/, vendor = other, user = …, pass = …
//   auto [f, err] = fs::NewFs(ctx, "dav:dir");
//
// Authentication, the first that applies: HTTP basic with user/pass; a fixed bearer token; the
// token printed by bearer_token_command (split at single blanks, run without a shell, run again on
// every 401 answer, its token replacing the old one); none. Vendor "sharepoint" signs in with the
// user and password for two cookies instead (odrvcookie), renewed every 12 hours.
//
// Vendors: "owncloud" (times to 1 s, MD5 and SHA-1, unknown-length uploads), "nextcloud" (the same
// without unknown-length uploads), "sharepoint", "other" (the default: no times, no hashes); any
// other word is logged at DEBUG ("Unknown vendor %q") and behaves as "other".
//
// Errors of NewFs: the options record's parse error, "couldn't decrypt password", an unparsable or
// non-HTTP url, "failed to get bearer token using %q: %s", the sign-in errors of odrvcookie, and a
// root lookup that fails other than with "object not found" or "is not a regular file". A root
// naming a file gives a remote rooted at its parent together with fs::ErrorIsFile().
// Every answer outside 200..299 becomes an api::Error ("<message>: <exception>: <status>").
//
// Differences from the plain protocol that callers see: a COPY or MOVE onto an existing path is
// refused by the server ("Overwrite: F", 412) and reported as fs::ErrorCantCopy() /
// fs::ErrorCantMove(), so the transfer engine falls back to download and upload; a failed upload of
// a new path is followed by a DELETE of the partial file, a failed Update of an existing file is
// not (the server keeps the old content).
//
// Thread-safety: every operation may run from many threads at once; the client-wide headers are
// replaced under the REST client's lock, the stored token under the remote's own.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::webdav {

struct Options {
  std::string URL;                 // url
  std::string Vendor;              // vendor
  std::string User;                // user
  std::string Pass;                // pass (obscured)
  std::string BearerToken;         // bearer_token
  std::string BearerTokenCommand;  // bearer_token_command
  ZX_CONFIG_FIELDS(Options, ZX_FIELD(URL, "url"), ZX_FIELD(Vendor, "vendor"), ZX_FIELD(User, "user"),
                   ZX_FIELD(Pass, "pass"), ZX_FIELD(BearerToken, "bearer_token"),
                   ZX_FIELD(BearerTokenCommand, "bearer_token_command"));
};

// Registers the backend "webdav" ("Webdav") the first time; later calls return the same record.
fs::RegInfo* Register();

// The registered constructor: fills Options from the settings map, then NewFsFromOptions.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The remote for the options (Pass obscured as stored; see the errors above).
fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt);

}  // namespace zorvex::backend::webdav

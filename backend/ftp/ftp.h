#pragma once
// The ftp backend: a directory tree on an FTP server (or FTPS with implicit TLS) as a remote.
//
//   ftp::Register();                          // at start-up, from the program's backend list
//   // [srv] type = ftp, host = ftp.example.com, user = me, pass = <obscured>
//   auto [f, err] = fs::NewFs(ctx, "srv:pub/dir");
//
// Every operation borrows a logged-in control connection from the remote's pool and hands it
// back; `concurrency` above 0 caps how many are handed out at once (a negative value counts as no
// limit). A connection that ended an operation with a server reply (550 for a missing file, say)
// goes back untested; after any other failure it must answer NOOP before it is pooled again.
// Idle connections are kept until the process ends.
//
// Put stores a new name in place (a failed store removes what it left). Update stores to a
// temporary name beside the file (fspath::TempNameWith, so a listing during the upload shows it)
// and renames that over the file only after the server confirmed the transfer and, where it tells
// sizes (FEAT SIZE), stored every byte read; a failure removes the temporary file and leaves the
// old one. A server that refuses to rename over a file has the file deleted first, which leaves a
// short window with no file at that name.
//
// What it offers: Move and DirMove by rename on the same server account, PutStream, empty
// directories. No hashes (hash::ErrUnsupported), no modification times (ModTimeNotSupported;
// SetModTime succeeds and changes nothing).
//
// Errors of NewFs: the options' parse error; "NewFS decrypt password: …" when the stored password
// does not reveal; "NewFs: ftpConnection Dial: …" or "NewFs: ftpConnection Login: …" when the
// server cannot be reached, refuses the login or fails the certificate check (no remote then);
// a root naming a file gives a remote rooted at its directory together with fs::ErrorIsFile(),
// String() still showing the file. Listings: fs::ErrorDirNotFound() for a missing directory (450
// or 550, or an empty listing of a path that is not there); "Timeout when waiting for List" after
// --timeout. The password is never written to the log or into a message.
//
// Thread-safety: every operation may run from many threads at once; the pool is shared. A stream
// returned by Open holds its connection until it is closed and belongs to one thread at a time.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::ftp {

struct Options {
  std::string Host;                // host
  std::string User;                // user: empty for $USER
  std::string Pass;                // pass: obscured
  std::string Port;                // port: empty for 21
  bool TLS = false;                // tls: implicit TLS
  int Concurrency = 0;             // concurrency: most connections handed out at once; 0 (or less): no limit
  bool SkipVerifyTLSCert = false;  // no_check_certificate
  ZX_CONFIG_FIELDS(Options, ZX_FIELD(Host, "host"), ZX_FIELD(User, "user"), ZX_FIELD(Pass, "pass"),
                   ZX_FIELD(Port, "port"), ZX_FIELD(TLS, "tls"), ZX_FIELD(Concurrency, "concurrency"),
                   ZX_FIELD(SkipVerifyTLSCert, "no_check_certificate"));
};

// Registers the backend "ftp" ("FTP Connection") the first time; later calls return the same
// registration.
fs::RegInfo* Register();

// The registered constructor (see the errors above).
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

}  // namespace zorvex::backend::ftp

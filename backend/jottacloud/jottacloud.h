#pragma once
// The jottacloud backend: a Jottacloud account's files as a remote. The service is path-based:
// every file and folder is named by its path below the account path, the user name, a device
// ("Jotta" unless configured) and one of its mountpoints ("Archive" unless configured).
//
//   jottacloud::Register();                              // at start-up, from backend/all
//   // [jc] type = jottacloud, token = {…} (written by the configuration dialog)
//   auto [f, err] = fs::NewFs(ctx, "jc:dir");
//
// Two interfaces: the file service (XML documents; listings, reads, folders, deletions, copies,
// moves, public links) and the JSON API (tokens, device registration, the customer record, upload
// allocation). Both take OAuth 2 bearer tokens, obtained by the configuration dialog with a
// password grant (answering an SMS code when the account demands one) and refreshed with
// "REFRESH_TOKEN" grants sent through the remote's own base client. Names pass through the
// reserved-character substitution of lib/lookalike (Jottacloud set).
//
// Uploads announce size, MD5, times and path first: a source without a known MD5 is read once
// into memory (up to md5_memory_limit) or an unlinked temporary file to compute it, uncounted by
// the accounting. The service answers that it holds the content already (nothing is sent), or
// with the position from which to send, so an interrupted upload of the same content resumes
// there on the next try. Only the device "Jotta" takes uploads.
//
// No built-in client is shipped: the client id, the (obscured) secret and the device registration
// token are build settings (ZORVEX_JOTTACLOUD_BUILTIN_CLIENT_ID, _BUILTIN_CLIENT_SECRET,
// _REGISTRATION_TOKEN), empty by default. The section's "client_id"/"client_secret" (a machine
// specific key from the dialog, the secret obscured) win; with neither, NewFs and the dialog stop
// with "client_id and client_secret are required".
//
// Thread-safety: every operation may run from many tasks at once; an object's metadata is guarded
// by a lock of its own.
#include <cstdint>
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/sizesuffix.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::jottacloud {

struct Options {
  std::string Device;                            // empty: "Jotta"
  std::string Mountpoint;                        // empty: "Archive"
  fs::SizeSuffix MD5MemoryThreshold = 10LL << 20;  // largest source buffered in memory for its MD5
  bool HardDelete = false;                       // delete permanently, not into the trash
  bool Unlink = false;                           // the link command removes a public link
  fs::SizeSuffix UploadThreshold = 10LL << 20;   // read and kept; consulted by nothing
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Device, "device"),
                   ZX_FIELD(Mountpoint, "mountpoint"),
                   ZX_FIELD(MD5MemoryThreshold, "md5_memory_limit"),
                   ZX_FIELD(HardDelete, "hard_delete"),
                   ZX_FIELD(Unlink, "unlink"),
                   ZX_FIELD(UploadThreshold, "upload_resume_limit"));
  // clang-format on
};

// Registers the backend "jottacloud" the first time; later calls return the same registration.
fs::RegInfo* Register();

// Errors: the options' parse errors; "Failed to configure Jottacloud oauth client: …" (no client,
// no saved token: "empty token found - please run zorvex config again"); "couldn't get customer
// info: …". A root naming a file gives the Fs of its parent with fs::ErrorIsFile().
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration dialog: machine specific key, sign-in with user name and password (and an SMS
// code when asked), then device and mountpoint. Every failure ends the program.
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::jottacloud

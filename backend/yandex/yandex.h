#pragma once
// The yandex backend: a Yandex Disk account as a remote over the service's REST API (JSON under
// "/v1/disk"), authorised by OAuth 2 with the "OAuth" scheme.
//
//   yandex::Register();                                  // at start-up, from backend/all
//   // [ya] type = yandex, client_id = …, client_secret = …, token = {…}
//   auto [f, err] = fs::NewFs(ctx, "ya:dir");
//
// Everything is addressed by path ("disk:/dir/file"); there is no directory-ID cache. Listings
// come in pages of 1000. Files keep their MD5 and their modification time, to the nanosecond, in
// the custom property "zorvex_modified" (without it the service's "modified" time stands in).
// Deletes, copies and moves the service answers with 202 are awaited by polling the operation's
// link once a second until --timeout ("async operation didn't complete after %v"). Server side:
// Purge, Copy, Move, DirMove, PublicLink (unlink: unpublish), CleanUp (the whole account's trash),
// About. Data travels through links the API hands out: reads by GET (ranges honoured), writes by
// one streamed PUT, never repeated inside the backend.
//
// No built-in OAuth client is shipped: its id and (obscured) secret are build settings
// (ZORVEX_YANDEX_BUILTIN_CLIENT_ID/_SECRET), empty by default; while they are empty the remote's
// client_id and client_secret are required, and configuration and NewFs fail before any request
// with "client_id and client_secret are required".
//
// Errors of NewFs: "failed to configure Yandex: …" (no client; no token: "empty token found -
// please run zorvex config again"; a token without a refresh token). A root naming a file gives
// the Fs of its parent with fs::ErrorIsFile(). Service refusals are "[%d - %s] %s (%s)" (status,
// error name, description, message).
//
// Thread-safety: every operation may run from many tasks at once; an object's metadata is guarded
// by a lock of its own.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/registry.h"
#include "fs/types.h"

namespace zorvex::backend::yandex {

// Registers the backend "yandex" the first time; later calls return the same registration.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The configuration step: the OAuth authorisation (offline access asked for); a failure ends the
// program with "Failed to configure token: %v".
void Config(const Context& ctx, const std::string& name, const configmap::MapperPtr& m);

}  // namespace zorvex::backend::yandex

#pragma once
// The http backend: the directory listings that web servers generate (or any HTML page whose links
// name the files of a directory) read as a read-only remote.
//
//   http::Register();                                  // at start-up, from the program's backend list
//   // [site] type = http, url = https://example.com/pub/
//   auto [f, err] = fs::NewFs(ctx, "site:dir");        // lists https://example.com/pub/dir/
//
// A directory is an HTML page at a URL ending in "/"; its entries are the page's links that point
// directly below it ("sub/" is a directory, "file.txt" a file). Links with a query, to another
// host or scheme, to a parent and into deeper directories are left out, so nothing outside the
// remote's URL is ever requested. Each file's size, time and MIME type come from one HEAD request,
// sent one after another over kept-alive connections; files are read with GET, ranges honoured
// also when the server ignores the Range header (a 200 answer is skipped and cut to the range).
// Only GET and HEAD are ever sent: every write fails with "http remotes are read only".
//
// Errors of NewFs: the options record's parse error, "odd number of headers supplied", the URL's
// parse error; a root naming a file (HEAD 2xx without redirect) gives a working remote rooted at
// the file's directory together with fs::ErrorIsFile(), Root() still the root as given.
// List: fs::ErrorDirNotFound() for a page answering 404; otherwise failures wrapped
// "error listing %q" (among them "Can't parse content type %q", and a file's HEAD that failed
// without a definite answer about the file: no response, a time-out or a 5xx status; a 4xx answer
// leaves the name out with a DEBUG line instead).
//
// Thread-safety: the remote keeps no state that changes after NewFs; every operation may run from
// many threads at once.
#include <string>

#include "fs/config/configmap/configmap.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/registry.h"
#include "fs/sep_list.h"
#include "fs/types.h"

namespace zorvex::backend::http {

// The backend's options (keys as in a remote's configuration section).
struct Options {
  std::string Endpoint;      // url: the URL of the top directory
  fs::CommaSepList Headers;  // headers: alternating header names and values, added to every request
  bool NoSlash = false;      // no_slash: the site does not end directory links with "/"
  ZX_CONFIG_FIELDS(Options, ZX_FIELD(Endpoint, "url"), ZX_FIELD(Headers, "headers"), ZX_FIELD(NoSlash, "no_slash"));
};

// Registers the backend "http" ("http Connection") the first time; later calls return the same
// registration.
fs::RegInfo* Register();

// The registered constructor: fills Options from the settings map, then NewFsFromOptions.
fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);

// The remote for the options (see the errors above).
fs::NewFsResult NewFsFromOptions(const Context& ctx, const std::string& name, const std::string& root,
                                 const Options& opt);

}  // namespace zorvex::backend::http

#pragma once
// The `lsjson` command: "lsjson remote:path". Prints the directories and objects of the path (one
// level deep unless -R or --max-depth) as a JSON array, one compact item per line:
//
//   [
//   {"Path":"a.txt","Name":"a.txt","Size":6,"MimeType":"text/plain; charset=utf-8","ModTime":"…","IsDir":false},
//   {"Path":"dir","Name":"dir","Size":-1,"MimeType":"inode/directory","ModTime":"…","IsDir":true}
//   ]
//
// so that the output reads as one JSON document or line by line. The flags (--recursive,
// --hash, --no-modtime, --encrypted, --original, --files-only, --dirs-only) are bound to one
// process-wide operations::ListJSONOpt. Not retried; no statistics.
#include "fs/operations/lsjson.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::cmd::lsjson {

// The listing options the flags are bound to.
operations::ListJSONOpt& Opt();

// Writes the array for the root of f with Opt(): "[" and a line feed, the items separated by ","
// and a line feed, a line feed after the last item, then "]" and a line feed (an empty listing is
// "[\n]\n"). Errors: the listing's ("error in ListJSON: …"), returned at once without closing the
// array; an item that cannot be encoded ("failed to marshal list object: …"); a write error of
// out ("failed to write to output: …").
Error Lsjson(const Context& ctx, const fs::FsPtr& f, io::Writer& out);

// The command; made on first use, never destroyed.
command::Command& LsjsonCommand();
// Adds LsjsonCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::lsjson

#include "cmd/all/all.h"

#include "cmd/rc/rc.h"
#include "cmd/rcd/rcd.h"

namespace zorvex::cmd::all {

void Register() {
  // One line per command package, in this order: about, authorize, cachestats, cat, check,
  // cleanup, config, copy, copyto, copyurl, cryptcheck, cryptdecode, dbhashsum, dedupe, delete,
  // deletefile, genautocomplete, gendocs, hashsum, info, link, listremotes, ls, lsd, lsf, lsjson,
  // lsl, md5sum, memtest, mkdir, mount, move, moveto, ncdu, obscure, purge, rc, rcat, rcd, reveal,
  // rmdir, rmdirs, serve, settier, sha1sum, size, sync, touch, tree, version.
  rc::Register();
  rcd::Register();
}

}  // namespace zorvex::cmd::all

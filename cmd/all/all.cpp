#include "cmd/all/all.h"

#include "cmd/about/about.h"
#include "cmd/authorize/authorize.h"
#include "cmd/cachestats/cachestats.h"
#include "cmd/cat/cat.h"
#include "cmd/check/check.h"
#include "cmd/cleanup/cleanup.h"
#include "cmd/config/config.h"
#include "cmd/copy/copy.h"
#include "cmd/copyto/copyto.h"
#include "cmd/copyurl/copyurl.h"
#include "cmd/cryptcheck/cryptcheck.h"
#include "cmd/cryptdecode/cryptdecode.h"
#include "cmd/dbhashsum/dbhashsum.h"
#include "cmd/dedupe/dedupe.h"
#include "cmd/delete/delete.h"
#include "cmd/deletefile/deletefile.h"
#include "cmd/genautocomplete/genautocomplete.h"
#include "cmd/gendocs/gendocs.h"
#include "cmd/hashsum/hashsum.h"
#include "cmd/info/info.h"
#include "cmd/link/link.h"
#include "cmd/listremotes/listremotes.h"
#include "cmd/ls/ls.h"
#include "cmd/lsd/lsd.h"
#include "cmd/lsf/lsf.h"
#include "cmd/lsjson/lsjson.h"
#include "cmd/lsl/lsl.h"
#include "cmd/md5sum/md5sum.h"
#include "cmd/memtest/memtest.h"
#include "cmd/mkdir/mkdir.h"
#include "cmd/mount/mount.h"
#include "cmd/move/move.h"
#include "cmd/moveto/moveto.h"
#include "cmd/ncdu/ncdu.h"
#include "cmd/obscure/obscure.h"
#include "cmd/purge/purge.h"
#include "cmd/rc/rc.h"
#include "cmd/rcat/rcat.h"
#include "cmd/rcd/rcd.h"
#include "cmd/reveal/reveal.h"
#include "cmd/rmdir/rmdir.h"
#include "cmd/rmdirs/rmdirs.h"
#include "cmd/serve/serve.h"
#include "cmd/settier/settier.h"
#include "cmd/sha1sum/sha1sum.h"
#include "cmd/size/size.h"
#include "cmd/sync/sync.h"
#include "cmd/touch/touch.h"
#include "cmd/tree/tree.h"
#include "cmd/version/version.h"

namespace zorvex::cmd::all {

void Register() {
  // One line per command package, in this order: about, authorize, cachestats, cat, check,
  // cleanup, config, copy, copyto, copyurl, cryptcheck, cryptdecode, dbhashsum, dedupe, delete,
  // deletefile, genautocomplete, gendocs, hashsum, info, link, listremotes, ls, lsd, lsf, lsjson,
  // lsl, md5sum, memtest, mkdir, mount, move, moveto, ncdu, obscure, purge, rc, rcat, rcd, reveal,
  // rmdir, rmdirs, serve, settier, sha1sum, size, sync, touch, tree, version.
  about::Register();
  authorize::Register();
  cachestats::Register();
  cat::Register();
  check::Register();
  cleanup::Register();
  config::Register();
  copy::Register();
  copyto::Register();
  copyurl::Register();
  cryptcheck::Register();
  cryptdecode::Register();
  dbhashsum::Register();
  dedupe::Register();
  delete_::Register();
  deletefile::Register();
  genautocomplete::Register();
  gendocs::Register();
  hashsum::Register();
  info::Register();
  link::Register();
  listremotes::Register();
  ls::Register();
  lsd::Register();
  lsf::Register();
  lsjson::Register();
  lsl::Register();
  md5sum::Register();
  memtest::Register();
  mkdir::Register();
  mount::Register();
  move::Register();
  moveto::Register();
  ncdu::Register();
  obscure::Register();
  purge::Register();
  rc::Register();
  rcat::Register();
  rcd::Register();
  reveal::Register();
  rmdir::Register();
  rmdirs::Register();
  serve::Register();
  settier::Register();
  sha1sum::Register();
  size::Register();
  sync::Register();
  touch::Register();
  tree::Register();
  version::Register();
}

}  // namespace zorvex::cmd::all

#include "backend/all/all.h"

#include "backend/alias/alias.h"
#include "backend/crypt/crypt.h"
#include "backend/local/local.h"
#include "backend/union/union.h"

namespace zorvex::backend::all {

void Register() {
  // One line per backend package, in this order: alias, amazonclouddrive, azureblob, b2, box,
  // crypt, cache, drive, dropbox, fichier, ftp, googlecloudstorage, googlephotos, http, swift,
  // hubic, jottacloud, koofr, local, mega, onedrive, opendrive, pcloud, premiumizeme, putio,
  // qingstor, s3, sftp, union, webdav, yandex.
  alias::Register();
  crypt::Register();
  local::Register();
  union_::Register();
}

}  // namespace zorvex::backend::all

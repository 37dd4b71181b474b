#include "backend/all/all.h"

#include "backend/local/local.h"

namespace zorvex::backend::all {

void Register() {
  // One line per backend package, in this order: alias, amazonclouddrive, azureblob, b2, box,
  // crypt, cache, drive, dropbox, fichier, ftp, googlecloudstorage, googlephotos, http, swift,
  // hubic, jottacloud, koofr, local, mega, onedrive, opendrive, pcloud, premiumizeme, putio,
  // qingstor, s3, sftp, union, webdav, yandex.
  local::Register();
}

}  // namespace zorvex::backend::all

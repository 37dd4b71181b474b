#include "backend/all/all.h"

#include "backend/alias/alias.h"
#include "backend/amazonclouddrive/amazonclouddrive.h"
#include "backend/azureblob/azureblob.h"
#include "backend/b2/b2.h"
#include "backend/box/box.h"
#include "backend/cache/cache.h"
#include "backend/crypt/crypt.h"
#include "backend/ftp/ftp.h"
#include "backend/drive/drive.h"
#include "backend/dropbox/dropbox.h"
#include "backend/googlecloudstorage/googlecloudstorage.h"
#include "backend/fichier/fichier.h"
#include "backend/googlephotos/googlephotos.h"
#include "backend/http/http.h"
#include "backend/hubic/hubic.h"
#include "backend/jottacloud/jottacloud.h"
#include "backend/koofr/koofr.h"
#include "backend/local/local.h"
#include "backend/mega/mega.h"
#include "backend/pcloud/pcloud.h"
#include "backend/premiumizeme/premiumizeme.h"
#include "backend/onedrive/onedrive.h"
#include "backend/opendrive/opendrive.h"
#include "backend/putio/putio.h"
#include "backend/qingstor/qingstor.h"
#include "backend/sftp/sftp.h"
#include "backend/s3/s3.h"
#include "backend/swift/swift.h"
#include "backend/union/union.h"
#include "backend/webdav/webdav.h"
#include "backend/yandex/yandex.h"
#include "fs/operations/lsjson.h"

namespace zorvex::backend::all {
namespace {

// lsjson --encrypted shows the names an encrypting remote stores, made by that backend's cipher.
class CipherNames final : public operations::NameEncrypter {
 public:
  explicit CipherNames(crypt::CipherPtr cipher) : cipher_(std::move(cipher)) {}
  Result<std::string> EncryptFileName(std::string_view in) const override { return cipher_->EncryptFileName(in); }
  Result<std::string> EncryptDirName(std::string_view in) const override { return cipher_->EncryptDirName(in); }

 private:
  crypt::CipherPtr cipher_;
};

}  // namespace

void Register() {
  // One line per backend package, in this order: alias, amazonclouddrive, azureblob, b2, box,
  // crypt, cache, drive, dropbox, fichier, ftp, googlecloudstorage, googlephotos, http, swift,
  // hubic, jottacloud, koofr, local, mega, onedrive, opendrive, pcloud, premiumizeme, putio,
  // qingstor, s3, sftp, union, webdav, yandex.
  alias::Register();
  amazonclouddrive::Register();
  azureblob::Register();
  b2::Register();
  box::Register();
  crypt::Register();
  cache::Register();
  drive::Register();
  dropbox::Register();
  fichier::Register();
  ftp::Register();
  googlecloudstorage::Register();
  googlephotos::Register();
  http::Register();
  swift::Register();
  hubic::Register();
  jottacloud::Register();
  koofr::Register();
  local::Register();
  mega::Register();
  pcloud::Register();
  premiumizeme::Register();
  onedrive::Register();
  opendrive::Register();
  putio::Register();
  qingstor::Register();
  s3::Register();
  sftp::Register();
  union_::Register();
  webdav::Register();
  yandex::Register();

  operations::SetNameEncrypterMaker([](const configmap::Mapper& m) -> Result<operations::NameEncrypterPtr> {
    ZX_ASSIGN_OR_RETURN(crypt::CipherPtr cipher, crypt::NewCipher(m));
    return operations::NameEncrypterPtr(std::make_shared<CipherNames>(std::move(cipher)));
  });
}

}  // namespace zorvex::backend::all

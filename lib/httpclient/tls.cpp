/*
 * Checks certificate and key files with OpenSSL before they are used for connections. Both checks
 * read the files whole into memory, parse the PEM text through a memory BIO and return an empty
 * Error on success. Parsing failures are turned into this library's own errors, and OpenSSL's
 * per-thread error queue is cleared after each parse so that nothing stale is left for later
 * calls.
 */
#include "lib/httpclient/tls.h"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace zorvex::httpclient {
namespace {

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errors::NewPathError("open", path, errors::Errno(errno));
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(fd);
      return errors::NewPathError("read", path, errors::Errno(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// These deleters let unique_ptr free OpenSSL objects on each return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// The BIO reads the string's memory without copying it, so the string must outlive the BIO and
// stay unchanged.
BioPtr MemBio(const std::string& s) { return BioPtr(BIO_new_mem_buf(s.data(), static_cast<int>(s.size()))); }

// Refuses to prompt for a pass phrase: an encrypted key is an error, never a question on the terminal.
int NoPassword(char*, int, int, void*) { return -1; }

}  // namespace

// The object is never deleted, so it stays usable while other static objects are being destroyed
// at exit.
Error ErrNoCertificates() {
  static const Error* e = new Error(errors::New("no certificates found"));
  return *e;
}

Error CheckCAFile(const std::string& path) {
  ZX_ASSIGN_OR_RETURN(std::string pem, ReadFile(path));
  BioPtr bio = MemBio(pem);
  int found = 0;
  // Like a PEM bundle reader, skip blocks that are not certificates and stop at the first damage.
  while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, NoPassword, nullptr)) {
    X509_free(x);
    ++found;
  }
  // The loop ends by failing to read one more certificate, which leaves an entry in the queue even
  // for a good file.
  ERR_clear_error();
  if (found == 0) return ErrNoCertificates();
  return Error();
}

// Both files are read before either is parsed, so an unreadable key file is reported ahead of a
// bad certificate.
Error CheckClientCertificate(const std::string& cert_path, const std::string& key_path) {
  ZX_ASSIGN_OR_RETURN(std::string cert_pem, ReadFile(cert_path));
  ZX_ASSIGN_OR_RETURN(std::string key_pem, ReadFile(key_path));
  BioPtr cbio = MemBio(cert_pem);
  // Reads the first certificate in the file only; this is the one the key must belong to.
  X509Ptr cert(PEM_read_bio_X509(cbio.get(), nullptr, NoPassword, nullptr));
  ERR_clear_error();
  if (!cert) return Errorf("no certificate found in %s", cert_path);
  BioPtr kbio = MemBio(key_pem);
  KeyPtr key(PEM_read_bio_PrivateKey(kbio.get(), nullptr, NoPassword, nullptr));
  ERR_clear_error();
  if (!key) return Errorf("no unencrypted private key found in %s", key_path);
  if (X509_check_private_key(cert.get(), key.get()) != 1) {
    ERR_clear_error();
    return Errorf("private key in %s does not match the certificate in %s", key_path, cert_path);
  }
  return Error();
}

}  // namespace zorvex::httpclient

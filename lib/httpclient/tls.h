#pragma once
// Checks of the TLS files a client is given, so that bad settings are reported when the client is
// made rather than at the first request.
// Thread-safety: free functions without shared state.
#include <string>

#include "lib/errors/errors.h"

namespace zorvex::httpclient {

// "no certificates found".
Error ErrNoCertificates();

// Checks a PEM file of trusted roots. A file that cannot be read gives its error
// ("open PATH: no such file or directory"); a file without a single PEM certificate gives
// ErrNoCertificates().
Error CheckCAFile(const std::string& path);

// Checks a client certificate and its key, both PEM: each file must read, hold a certificate
// (respectively an unencrypted private key), and the key must belong to the certificate.
Error CheckClientCertificate(const std::string& cert_path, const std::string& key_path);

}  // namespace zorvex::httpclient

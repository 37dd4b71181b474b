/*
 * Runs the HTTP server over TLS and checks what a client sees: the negotiated version, the subject
 * of the client certificate, refused connections and start-up errors. The key and certificate
 * files are made once for the suite with the openssl tool and shared through static pointers. Most
 * tests start a server whose handler reports the TLS state of the request, then fetch / with curl.
 * One test drives OpenSSL directly so that it can drop the connection right after the handshake.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "lib/httpserver/server.h"
#include "lib/httpserver/test_util.h"
#include "lib/testutil/tempdir.h"

namespace zorvex::httpserver {
namespace {

using testing::Client;
using testing::StartServer;
namespace fs = std::filesystem;

// Certificates made once with the openssl command line: a server certificate for 127.0.0.1, a CA
// with a client certificate it issued, and a self-signed client certificate it did not.
class Tls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tmp_ = new testutil::TempDir("httpserver-tls");
    dir_ = new fs::path(tmp_->path());
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // the openssl command that reads it runs.
    std::ofstream(*dir_ / "client.ext") << "extendedKeyUsage=clientAuth\n";
    // -nodes leaves the private keys without a passphrase, so nothing stops to ask for one.
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2";
    std::string d = dir_->string();
    const std::string cmds[] = {
        "openssl req -x509" + ec + " -keyout " + d + "/server.key -out " + d +
            "/server.pem -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1",
        "openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d + "/ca.pem -subj /CN=Test-CA",
        "openssl req" + ec + " -keyout " + d + "/client.key -out " + d + "/client.csr -subj /CN=good-client/O=Tests",
        "openssl x509 -req -in " + d + "/client.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -out " +
            d + "/client.pem -days 2 -extfile " + d + "/client.ext",
        "openssl req -x509" + ec + " -keyout " + d + "/foreign.key -out " + d + "/foreign.pem -subj /CN=foreign",
    };
    // Order matters: the client certificate needs the CA files and the signing request made by the
    // commands before it.
    for (const auto& c : cmds) ASSERT_EQ(std::system((c + " >/dev/null 2>&1").c_str()), 0) << c;
  }
  static void TearDownTestSuite() {
    delete dir_;
    delete tmp_;
  }
  static std::string File(const char* name) { return (*dir_ / name).string(); }

  // Requests / with curl trusting the server certificate, optionally presenting a client one.
  static testing::Reply Get(const Server& s, const char* client = nullptr, long max_tls = 0) {
    std::string url = "https://" + s.addresses()[0] + "/";
    return Client().Do({.url = url, .extra = [&](CURL* h) {
                          // The server certificate is self-signed, so it serves as its own CA file
                          // here.
                          curl_easy_setopt(h, CURLOPT_CAINFO, File("server.pem").c_str());
                          if (client) {
                            std::string cert = File((std::string(client) + ".pem").c_str());
                            std::string key = File((std::string(client) + ".key").c_str());
                            // libcurl copies string options, so cert and key may go out of scope
                            // before the transfer.
                            curl_easy_setopt(h, CURLOPT_SSLCERT, cert.c_str());
                            curl_easy_setopt(h, CURLOPT_SSLKEY, key.c_str());
                          }
                          // The CURL_SSLVERSION_MAX_ values occupy the upper bits and are combined
                          // with a minimum version; 0 leaves curl's defaults in place.
                          if (max_tls) curl_easy_setopt(h, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1 | max_tls);
                        }});
  }

  // Static because googletest builds a new fixture object for each test, while the files are made
  // once per suite.
  static testutil::TempDir* tmp_;
  static fs::path* dir_;
};
testutil::TempDir* Tls::tmp_ = nullptr;
fs::path* Tls::dir_ = nullptr;

// Answers "<version> <peer subject>", with "none" when the client sent no certificate, or status
// 500 when the request did not come over TLS.
Handler Describe() {
  return [](Request& r, ResponseWriter& w) {
    const TlsInfo* t = r.tls();
    if (!t) return WriteError(w, "plain", 500);
    std::string peer = t->peer ? t->peer->subject : "none";
    w.WriteString(t->version + " " + peer).Ignore();
  };
}

TEST_F(Tls, ServesWithASelfSignedCertificate) {
  auto srv = StartServer(Describe(), [](Options& o) {
    o.cert_file = File("server.pem");
    o.key_file = File("server.key");
  });
  EXPECT_TRUE(srv->tls());
  auto r = Get(*srv);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "TLSv1.3 none");
  // A large body through the TLS path (no sendfile there).
  const std::string data(3 * 1024 * 1024, 'z');
  std::string path = File("big");
  std::ofstream(path, std::ios::binary) << data;
  int fd = open(path.c_str(), O_RDONLY);
  // The handler holds data and fd by reference, so both must stay valid until the request below is
  // answered.
  auto big = StartServer(
      [&](Request&, ResponseWriter& w) {
        w.header().Set("Content-Length", std::to_string(data.size()));
        EXPECT_FALSE(w.SendFile(fd, 0, static_cast<int64_t>(data.size())).err);
      },
      [](Options& o) {
        o.cert_file = File("server.pem");
        o.key_file = File("server.key");
      });
  // A plain comparison keeps a failure from printing two bodies of 3 MiB.
  EXPECT_TRUE(Get(*big).body == data);
  close(fd);
  // TLS 1.1 and older are refused.
  EXPECT_NE(Get(*srv, nullptr, CURL_SSLVERSION_MAX_TLSv1_1).code, CURLE_OK);
}

// A client that ends its handshake and goes at once makes the server write its session tickets
// to a closed connection: that costs the connection, never the process (a write there must not
// raise SIGPIPE).
TEST_F(Tls, ClientsThatLeaveRightAfterTheHandshakeCostOnlyTheirConnection) {
  auto srv = StartServer(Describe(), [](Options& o) {
    o.cert_file = File("server.pem");
    o.key_file = File("server.key");
  });
  const std::string addr = srv->addresses()[0];
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An OpenSSL client context does not verify the peer by default, so the self-signed certificate
  // needs no setup here.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    EXPECT_EQ(SSL_connect(ssl), 1) << "round " << i;
    // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and the
    // close below is needed.
    SSL_free(ssl);
    close(fd);  // no close_notify, nothing read: the tickets meet a closed socket
  }
  SSL_CTX_free(ctx);
  // A normal request after the 100 dropped connections shows that the server still runs and
  // serves.
  auto r = Get(*srv);
  ASSERT_EQ(r.code, CURLE_OK) << curl_easy_strerror(r.code);
  EXPECT_EQ(r.body, "TLSv1.3 none");
}

TEST_F(Tls, ClientCertificatesAreRequiredAndVerified) {
  auto srv = StartServer(Describe(), [](Options& o) {
    o.cert_file = File("server.pem");
    o.key_file = File("server.key");
    o.client_ca_file = File("ca.pem");
  });
  auto good = Get(*srv, "client");
  ASSERT_EQ(good.code, CURLE_OK) << curl_easy_strerror(good.code);
  // The subject was given as /CN=good-client/O=Tests; the server reports its parts in reverse
  // order.
  EXPECT_EQ(good.body, "TLSv1.3 O=Tests,CN=good-client");
  // The cast gives both list elements the type const char*; a bare nullptr would keep the list
  // type from being deduced.
  for (const char* client : {static_cast<const char*>(nullptr), "foreign"}) {
    SCOPED_TRACE(client ? client : "no certificate");
    auto r = Get(*srv, client);
    EXPECT_NE(r.code, CURLE_OK);
    // Status 0 means no HTTP response arrived, so the refusal came before the handler could
    // answer.
    EXPECT_EQ(r.status, 0);
  }
}

TEST_F(Tls, BadTlsSettingsFailAtStart) {
  struct Row {
    std::string cert, key, ca, message;
  } rows[] = {
      {File("missing.pem"), File("server.key"), "", "tls: failed to load certificate \"" + File("missing.pem") + "\""},
      {File("server.pem"), File("ca.key"), "", "tls: key \"" + File("ca.key") + "\" does not match certificate"},
      {File("server.pem"), File("server.key"), File("client.ext"),
       "tls: no certificates found in client CA file \"" + File("client.ext") + "\""},
      {"", "", File("ca.pem"), "tls: a client CA file needs a certificate file and a key file"},
  };
  for (const Row& row : rows) {
    Options o;
    // Port 0 lets the system choose a free port.
    o.addresses = {"127.0.0.1:0"};
    o.handler = Describe();
    o.cert_file = row.cert;
    o.key_file = row.key;
    o.client_ca_file = row.ca;
    auto r = Server::Start(o);
    ASSERT_FALSE(r.ok());
    // Only the start is compared, as the library's own reason may follow the message.
    EXPECT_TRUE(r.error().Message().starts_with(row.message)) << r.error().Message();
  }
}

}  // namespace
}  // namespace zorvex::httpserver

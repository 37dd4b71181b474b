// A user runs a command with `-vv --dump headers,bodies` against each backend that holds a
// credential (on its stand-in service or its real peer), its secrets given as flags: the log shows
// none of them, nor the tokens the service hands out, nor the signatures in URLs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>

#include "backend/amazonclouddrive/standin/standin.h"
#include "backend/b2/standin/standin.h"
#include "backend/box/standin/standin.h"
#include "backend/drive/standin/standin.h"
#include "backend/googlecloudstorage/standin/standin.h"
#include "backend/mega/standin/service.h"
#include "backend/qingstor/standin/standin.h"
#include "backend/fichier/standin/standin.h"
#include "backend/googlephotos/standin/standin.h"
#include "backend/koofr/standin/standin.h"
#include "backend/pcloud/standin/standin.h"
#include "backend/jottacloud/standin/standin.h"
#include "backend/premiumizeme/standin/standin.h"
#include "backend/webdav/standin/test_standin.h"
#include "backend/onedrive/standin/standin.h"
#include "backend/opendrive/standin/standin.h"
#include "backend/putio/standin/standin.h"
#include "backend/yandex/standin/standin.h"
#include "backend/dropbox/standin/standin.h"
#include "fs/fstest/peer/peer.h"
#include "fs/fstest/peer/swift.h"
#include "fs/fstest/standin/standin.h"
#include "lib/jsonw/jsonw.h"
#include "lib/strings/strings.h"
#include "test/run.h"

namespace zorvex::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// One run: the configuration file, the command, the secrets it must not show (literal values and
// patterns of the tokens the service issues), and whether the command succeeds.
struct SecretRun {
  std::string name;
  std::string conf;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::vector<std::string> secrets;
  std::vector<std::string> patterns;
  bool succeeds = true;
};

void ExpectNoSecret(const SecretRun& run) {
  SCOPED_TRACE(run.name);
  const std::string dir = TempDir();
  std::ofstream(dir + "/zorvex.conf") << run.conf;
  std::vector<std::string> args = {"-vv", "--dump", "headers,bodies", "--config", dir + "/zorvex.conf"};
  if (auto certs = standin::TestCerts(); certs.ok()) args.insert(args.end(), {"--ca-cert", certs->ca_file});
  args.insert(args.end(), run.args.begin(), run.args.end());
  Outcome o = Zorvex(args, run.env);
  if (run.succeeds) {
    ASSERT_EQ(o.status, 0) << o.err;
  } else {
    ASSERT_NE(o.status, 0) << o.err;
  }
  // The run did talk to the service, and the command line was logged.
  EXPECT_THAT(o.err, HasSubstr("HTTP REQUEST"));
  EXPECT_THAT(o.err, HasSubstr("starting with parameters"));
  for (const std::string& s : run.secrets) {
    ASSERT_FALSE(s.empty());
    EXPECT_THAT(o.err + o.out, Not(HasSubstr(s))) << "secret " << s << " shown";
  }
  for (const std::string& p : run.patterns) {
    std::smatch m;
    const std::string all = o.err + o.out;
    EXPECT_FALSE(std::regex_search(all, m, std::regex(p))) << "token " << m.str() << " shown";
  }
}

// A file to upload.
std::string SourceFile() {
  const std::string dir = TempDir();
  std::ofstream(dir + "/f.txt") << "some content";
  return dir + "/f.txt";
}

// A token setting whose access token has expired, so that the run must refresh it.
std::string Expired(const std::string& token_json) {
  jsonw::Json t = jsonw::Json::parse(token_json);
  t["expiry"] = "2001-01-01T00:00:00Z";
  return jsonw::Marshal(t).value();
}

// A password as the configuration stores it.
std::string Obscured(const std::string& plain) {
  Outcome o = Zorvex({"obscure", plain});
  return std::string(strings::TrimSpace(o.out));
}

// The OAuth stand-in's tokens and codes ("at3.…", "rt1.…").
const char* const kOAuthTokens = R"(\b(at|rt|code)[0-9]+\.[A-Za-z0-9]{16})";

TEST(SecretsInDumps, CloudServicesOnTheirStandIns) {
  ASSERT_FALSE(standin::TrustTestCA());
  const std::string src = SourceFile();

  auto b2 = b2standin::FakeB2::Start({});
  ASSERT_TRUE(b2.ok()) << b2.error().Message();
  auto drive = drivestandin::FakeDrive::Start();
  ASSERT_TRUE(drive.ok()) << drive.error().Message();
  auto photos = photosstandin::FakePhotos::Start();
  ASSERT_TRUE(photos.ok()) << photos.error().Message();
  auto koofr = koofrstandin::FakeKoofr::Start();
  ASSERT_TRUE(koofr.ok()) << koofr.error().Message();
  auto pcloud = pcloudstandin::FakePcloud::Start();
  ASSERT_TRUE(pcloud.ok()) << pcloud.error().Message();
  const std::string pcloud_token = (*pcloud)->TokenJSON();
  ASSERT_FALSE(pcloud_token.empty());

  const std::string drive_token = (*drive)->TokenJSON();
  const std::string photos_token = (*photos)->TokenJSON();
  ASSERT_FALSE(drive_token.empty());
  ASSERT_FALSE(photos_token.empty());
  const std::string sa_key = (*drive)->ServiceAccountKey();
  // A line from the middle of the service account's private key.
  const std::string pem = jsonw::Json::parse(sa_key)["private_key"].get<std::string>();
  const std::string key_line = pem.substr(pem.find('\n', pem.find('\n') + 1) + 1, 40);
  const std::map<std::string, std::string> drive_env = {{"ZORVEX_TEST_DRIVE_HOST", (*drive)->URL()}};

  const SecretRun runs[] = {
      {.name = "b2",
       .conf = "[s]\ntype = b2\naccount = " + (*b2)->account() + "\nendpoint = " + (*b2)->URL() + "\n",
       .args = {"copyto", src, "s:bucket/f.txt", "--b2-key", (*b2)->key()},
       .secrets = {(*b2)->key()},
       // the account token and the upload URL's token
       .patterns = {R"(\btok[0-9]+\b)", R"(\bup[0-9]+\b)"}},
      {.name = "drive over OAuth, the token refreshed",
       .conf = "[s]\ntype = drive\nclient_id = standin-client\ntoken_url = " + (*drive)->URL() +
               "/oauth/token\ntoken = " + Expired(drive_token) + "\npacer_min_sleep = 0\n",
       .args = {"copyto", src, "s:f.txt", "--drive-client-secret", "standin-secret"},
       .env = drive_env,
       .secrets = {"standin-secret"},
       .patterns = {kOAuthTokens}},
      {.name = "drive with service account credentials",
       .conf = "[s]\ntype = drive\npacer_min_sleep = 0\n",
       .args = {"lsf", "s:", "--drive-service-account-credentials", sa_key},
       .env = drive_env,
       .secrets = {key_line},
       .patterns = {R"(\bsa-[A-Za-z0-9_-]{10,})"}},
      {.name = "google photos over OAuth, the token refreshed",
       .conf = "[s]\ntype = google photos\nclient_id = standin-client\ntoken_url = " + (*photos)->URL() +
               "/oauth/token\ntoken = " + Expired(photos_token) + "\n",
       .args = {"lsf", "s:album", "--gphotos-client-secret=standin-secret"},
       .env = {{"ZORVEX_TEST_GPHOTOS_API", (*photos)->APIURL()},
               {"ZORVEX_TEST_GPHOTOS_DISCOVERY", (*photos)->DiscoveryURL()}},
       .secrets = {"standin-secret"},
       .patterns = {kOAuthTokens}},
      {.name = "koofr with its application password",
       .conf = "[s]\ntype = koofr\nendpoint = " + (*koofr)->URL() + "\nuser = user@standin.example\n",
       .args = {"copyto", src, "s:f.txt", "--koofr-password", Obscured("app-password")},
       // the password, and the basic authorisation made of it
       .secrets = {"app-password", "dXNlckBzdGFuZGluLmV4YW1wbGU6YXBwLXBhc3N3b3Jk"}},
      {.name = "pcloud over OAuth, the token refreshed",
       .conf = "[s]\ntype = pcloud\nclient_id = standin-client\ntoken_url = " + (*pcloud)->URL() +
               "/oauth/token\ntoken = " + Expired(pcloud_token) + "\n",
       .args = {"copyto", src, "s:f.txt", "--pcloud-client-secret", "standin-secret"},
       .env = {{"ZORVEX_TEST_PCLOUD_HOST", (*pcloud)->APIURL()}},
       .secrets = {"standin-secret"},
       .patterns = {kOAuthTokens}},
  };
  for (const SecretRun& run : runs) ExpectNoSecret(run);
}

// A WebDAV server signing in with a password (given obscured, as the option takes it) and with a
// bearer token: neither the password, nor its obscured form, nor the basic credentials nor the
// token show.
TEST(SecretsInDumps, WebDAVPasswordAndBearerToken) {
  ASSERT_FALSE(standin::TrustTestCA());
  const std::string password = "dav-password-1", token = "dav-bearer-token-1";
  // "user:dav-password-1" in base64, as the basic credentials carry it.
  const std::string basic = "dXNlcjpkYXYtcGFzc3dvcmQtMQ==";
  auto dav = backend::webdav::standin::DavStandin::Start({.authorize = [&](const standin::Call& c) {
    std::string auth = c.Header("Authorization");
    // The scheme's letter case is free.
    for (size_t i = 0; i < auth.size() && auth[i] != ' '; i++) auth[i] = static_cast<char>(std::tolower(auth[i]));
    return auth == "basic " + basic || auth == "bearer " + token;
  }});
  ASSERT_TRUE(dav.ok()) << dav.error().Message();
  Outcome obscured = Zorvex({"obscure", password});
  ASSERT_EQ(obscured.status, 0) << obscured.err;
  while (!obscured.out.empty() && obscured.out.back() == '\n') obscured.out.pop_back();
  const std::string conf = "[s]\ntype = webdav\nurl = " + (*dav)->URL() + "\nvendor = other\n";
  const SecretRun runs[] = {
      {.name = "webdav with a password",
       .conf = conf + "user = user\n",
       .args = {"copyto", SourceFile(), "s:f.txt", "--webdav-pass", obscured.out},
       .secrets = {password, obscured.out, basic}},
      {.name = "webdav with a bearer token",
       .conf = conf,
       .args = {"lsf", "s:", "--webdav-bearer-token=" + token},
       .secrets = {token}},
  };
  for (const SecretRun& run : runs) ExpectNoSecret(run);
}

// The JSON list of providers (what config/providers answers) shows a credential given as a flag
// as "***", and other values as they are.
TEST(SecretsInDumps, ProviderListMasksCredentialsGivenAsFlags) {
  Outcome o = Zorvex({"config", "providers", "--b2-key", "b2-key-given", "--azureblob-sas-url",
                      "https://h/c?sig=sas-signature-given", "--webdav-user", "visible-user"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.out, Not(HasSubstr("b2-key-given")));
  EXPECT_THAT(o.out, Not(HasSubstr("sas-signature-given")));
  EXPECT_THAT(o.out, HasSubstr(R"("ValueStr": "***")"));
  EXPECT_THAT(o.out, HasSubstr(R"("ValueStr": "visible-user")"));
}

// The storage emulator, with the account key given as a flag, and with a shared-access URL whose
// signature the emulator refuses: the error names the URL without the signature.
TEST(SecretsInDumps, AzureblobOnTheEmulator) {
  const char* home = std::getenv("HOME");
  const char* npm = std::getenv("ZORVEX_NPM_DIR");
  const std::string prog = (npm ? std::string(npm) : std::string(home ? home : "/root") + "/.cache/zorvex-npm") +
                           "/node_modules/.bin/azurite-blob";
  if (!std::filesystem::exists(prog)) GTEST_SKIP() << "the storage emulator is not installed: bash scripts/deps.sh --test";
  fstest::peer::TempDir dir("azurite");
  const int port = fstest::peer::FreePort();
  fstest::peer::Server emulator;
  ASSERT_TRUE(emulator.Start({prog, "--blobHost", "127.0.0.1", "--blobPort", std::to_string(port), "--location",
                              dir.path(), "--disableTelemetry", "--silent"},
                             port));
  const std::string account_url = "http://127.0.0.1:" + std::to_string(port) + "/devstoreaccount1";
  const std::string key = "c2VjcmV0LWtleS1vZi10aGUtdGVzdA==";
  const std::string src = SourceFile();
  const SecretRun runs[] = {
      {.name = "azureblob with an account key",
       .conf = "[s]\ntype = azureblob\nuse_emulator = true\n",
       .args = {"copyto", src, "s:cont/f.txt", "--azureblob-account", "devstoreaccount1", "--azureblob-key", key},
       .env = {{"ZORVEX_AZURE_EMULATOR_URL", account_url}},
       .secrets = {key}},
      {.name = "azureblob with a shared-access URL",
       .conf = "[s]\ntype = azureblob\n",
       .args = {"lsf", "s:cont", "--low-level-retries", "1", "--retries", "1", "--azureblob-sas-url",
                account_url + "/cont?sv=2019-12-12&sr=c&sp=rl&se=2099-01-01&sig=SharedAccessSignature0"},
       .secrets = {"SharedAccessSignature0"},
       .succeeds = false},
  };
  for (const SecretRun& run : runs) ExpectNoSecret(run);
}

// The object store node: its key as a flag; the token it hands out.
TEST(SecretsInDumps, SwiftOnTheObjectStore) {
  auto node = fstest::peer::SharedSwiftNode();
  if (!node.ok() && fstest::peer::SwiftPackagesMissing(node.error())) GTEST_SKIP() << node.error().Message();
  ASSERT_TRUE(node.ok()) << node.error().Message();
  const fstest::peer::SwiftNode& n = **node;
  ExpectNoSecret({.name = "swift",
                  .conf = "[s]\ntype = swift\nauth = " + n.AuthURL + "\nuser = " + n.User + "\n",
                  .args = {"copyto", SourceFile(), "s:" + fstest::peer::UniqueName("secrets") + "/f.txt",
                           "--swift-key", n.Key},
                  // the key is a common word: looked for as a header value and a logged argument
                  .secrets = {"X-Auth-Key: " + n.Key, "\"" + n.Key + "\""},
                  .patterns = {R"(AUTH_tk[0-9a-f]{8,})"}});
}

// The drive service: a refreshed token, an upload through a session (whose URL authorises by itself).
TEST(SecretsInDumps, OnedriveOnItsStandIn) {
  ASSERT_FALSE(standin::TrustTestCA());
  auto od = onedrivestandin::FakeOneDrive::Start();
  ASSERT_TRUE(od.ok()) << od.error().Message();
  const std::string token = (*od)->TokenJSON();
  ASSERT_FALSE(token.empty());
  ExpectNoSecret({.name = "onedrive over OAuth, the token refreshed",
                  .conf = "[s]\ntype = onedrive\nclient_id = standin-client\ntoken_url = " + (*od)->URL() +
                          "/oauth/token\ntoken = " + Expired(token) + "\ndrive_id = " + onedrivestandin::kPersonal +
                          "\ndrive_type = personal\n",
                  .args = {"copyto", SourceFile(), "s:f.txt", "--onedrive-client-secret", "standin-secret"},
                  .env = {{"ZORVEX_TEST_ONEDRIVE_HOST", (*od)->URL()}},
                  .secrets = {"standin-secret"},
                  .patterns = {kOAuthTokens, R"(\bs[0-9]+x[0-9]{6,})"}});
  EXPECT_EQ((*od)->Content((*od)->Resolve(onedrivestandin::kPersonal, "f.txt").value().id), "some content");
}

// Google Cloud Storage on its stand-in: a service account's key as a flag, and a stored token
// refreshed with the client secret as a flag; an upload session's id is masked too.
TEST(SecretsInDumps, GoogleCloudStorageOnItsStandIn) {
  ASSERT_FALSE(standin::TrustTestCA());
  const std::string src = SourceFile();
  auto gcs = gcsstandin::FakeGCS::Start({});
  ASSERT_TRUE(gcs.ok()) << gcs.error().Message();
  (*gcs)->MakeBucket("bkt");
  const std::string sa_key = (*gcs)->ServiceAccountKey();
  const std::string pem = jsonw::Json::parse(sa_key)["private_key"].get<std::string>();
  const std::string key_line = pem.substr(pem.find('\n', pem.find('\n') + 1) + 1, 40);
  const std::string token = (*gcs)->TokenJSON();
  ASSERT_FALSE(token.empty());
  const std::map<std::string, std::string> env = {{"ZORVEX_TEST_GCS_HOST", (*gcs)->URL()}};
  const SecretRun runs[] = {
      {.name = "gcs with service account credentials",
       .conf = "[s]\ntype = google cloud storage\nproject_number = " + (*gcs)->project() + "\n",
       .args = {"copyto", src, "s:bkt/f.txt", "--gcs-service-account-credentials", sa_key},
       .env = env,
       .secrets = {key_line},
       .patterns = {R"(\bsa-[A-Za-z0-9_-]{10,})", R"(upload_id=AU)"}},
      {.name = "gcs over OAuth, the token refreshed",
       .conf = "[s]\ntype = google cloud storage\nclient_id = standin-client\ntoken_url = " + (*gcs)->URL() +
               "/oauth/token\ntoken = " + Expired(token) + "\n",
       .args = {"lsf", "s:bkt", "--gcs-client-secret", "standin-secret"},
       .env = env,
       .secrets = {"standin-secret"},
       .patterns = {kOAuthTokens}},
  };
  for (const SecretRun& run : runs) ExpectNoSecret(run);
}

// 1Fichier's API key, stored as it is given: neither the key nor the bearer header made of it shows.
TEST(SecretsInDumps, FichierAPIKey) {
  ASSERT_FALSE(standin::TrustTestCA());
  const std::string key = "fichier-api-key-1";
  auto fichier = fichierstandin::FakeFichier::Start({.api_key = key});
  ASSERT_TRUE(fichier.ok()) << fichier.error().Message();
  const std::map<std::string, std::string> env = {{"ZORVEX_TEST_FICHIER_API", (*fichier)->APIRoot()},
                                                  {"ZORVEX_TEST_FICHIER_WEB", (*fichier)->WebRoot()}};
  const SecretRun runs[] = {
      {.name = "fichier with its API key",
       .conf = "[s]\ntype = fichier\n",
       .args = {"copyto", SourceFile(), "s:f.txt", "--fichier-api-key", key},
       .env = env,
       .secrets = {key}},
      {.name = "fichier download through a one-time address",
       .conf = "[s]\ntype = fichier\n",
       .args = {"cat", "s:f.txt", "--fichier-api-key", key},
       .env = env,
       .secrets = {key}},
  };
  for (const SecretRun& run : runs) ExpectNoSecret(run);
}

// QingStor on its stand-in, reached as the HTTP proxy of an "http" endpoint: the secret key as a
// flag is masked by its name, the signatures as Authorization.
TEST(SecretsInDumps, QingStorOnItsStandIn) {
  const std::string src = SourceFile();
  auto qs = qsstandin::FakeQingStor::Start({});
  ASSERT_TRUE(qs.ok()) << qs.error().Message();
  (*qs)->MakeBucket("pek3a", "bkt");
  const SecretRun run{
      .name = "qingstor",
      .conf = "[s]\ntype = qingstor\naccess_key_id = " + (*qs)->options().access_key_id +
              "\nendpoint = http://qingstor.test\n",
      .args = {"copyto", src, "s:bkt/f.txt", "--qingstor-secret-access-key", (*qs)->options().secret_access_key},
      .env = {{"HTTP_PROXY", (*qs)->URL()}, {"NO_PROXY", ""}},
      .secrets = {(*qs)->options().secret_access_key},
      // the signature after the key id
      .patterns = {"QS " + (*qs)->options().access_key_id + ":[A-Za-z0-9+/]{20,}"}};
  ExpectNoSecret(run);
}

// Mega: this build has no Mega client, so the run ends at the login; the password given as a flag
// (obscured, as stored) shows in neither form, nor in the logged command line.
TEST(SecretsInDumps, MegaPasswordFlag) {
  const std::string plain = "mega-password-1";
  const std::string obscured = Obscured(plain);
  ASSERT_FALSE(obscured.empty());
  auto svc = megastandin::Service::Start({.rsa_bits = 1024});
  ASSERT_TRUE(svc.ok()) << svc.error().Message();
  ASSERT_FALSE((*svc)->AddAccount("someone@example.com", plain));
  auto certs = standin::TestCerts();
  ASSERT_TRUE(certs.ok());
  const std::string dir = TempDir();
  std::ofstream(dir + "/zorvex.conf") << "[m]\ntype = mega\nuser = someone@example.com\n";
  Outcome o = Zorvex({"-vv", "--dump", "headers,bodies", "--config", dir + "/zorvex.conf", "--ca-cert",
                      certs->ca_file, "lsd", "m:", "--mega-pass", obscured},
                     // The leak check at exit can deadlock the sanitizer's thread registry
                     // against executor threads still ending; leaks are the unit tests' job.
                     {{"ZORVEX_TEST_MEGA_HOST", (*svc)->APIURL()}, {"ASAN_OPTIONS", "detect_leaks=0"}});
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("starting with parameters"));
  EXPECT_THAT(o.err, HasSubstr("/cs?id="));  // the commands were dumped
  EXPECT_THAT(o.err + o.out, Not(HasSubstr(plain)));
  EXPECT_THAT(o.err + o.out, Not(HasSubstr(obscured)));
  // The session ID rides in every later command's query: masked wherever it shows.
  const std::string all = o.err + o.out;
  for (size_t at = all.find("sid="); at != std::string::npos; at = all.find("sid=", at + 1)) {
    EXPECT_EQ(all.substr(at, 8), "sid=XXXX") << all.substr(at, 60);
  }
}

// Amazon Drive on its stand-in: a refreshed token, a download redirected to a pre-signed storage
// address (which must get no token: the request filter drops it) and one through a temporary link.
TEST(SecretsInDumps, AmazonDriveOnItsStandIn) {
  ASSERT_FALSE(standin::TrustTestCA());
  auto acd = clouddrivestandin::FakeCloudDrive::Start();
  ASSERT_TRUE(acd.ok()) << acd.error().Message();
  (*acd)->EnableOAuth();
  (*acd)->SetPresignedDownloads(true);
  const std::string token = (*acd)->TokenJSON();
  ASSERT_FALSE(token.empty());
  const std::string conf = "[s]\ntype = amazon cloud drive\nclient_id = standin-client\ntoken_url = " + (*acd)->URL() +
                           "/oauth/token\ntoken = " + Expired(token) + "\n";
  const std::map<std::string, std::string> env = {{"ZORVEX_TEST_ACD_HOST", (*acd)->URL()}};
  // The temporary links the stand-in hands out read ".../templink/s3cr3t<n><hex>".
  const std::vector<std::string> patterns = {kOAuthTokens, R"(X-Amz-Signature=[0-9a-f])", R"(templink\\?/s3cr3t)"};
  const SecretRun runs[] = {
      {.name = "acd upload, the token refreshed",
       .conf = conf,
       .args = {"copyto", SourceFile(), "s:f.txt", "--acd-client-secret", "standin-secret"},
       .env = env,
       .secrets = {"standin-secret"},
       .patterns = patterns},
      {.name = "acd download redirected to a pre-signed address",
       .conf = conf,
       .args = {"cat", "s:f.txt", "--acd-client-secret", "standin-secret"},
       .env = env,
       .secrets = {"standin-secret"},
       .patterns = patterns},
      {.name = "acd download through a temporary link",
       .conf = conf,
       .args = {"cat", "s:f.txt", "--acd-client-secret", "standin-secret", "--acd-templink-threshold", "0"},
       .env = env,
       .secrets = {"standin-secret"},
       .patterns = patterns},
  };
  for (const SecretRun& run : runs) ExpectNoSecret(run);
  // The storage refuses a request that carries a token, so the downloads above went without one.
  const auto presigned = (*acd)->kit().Log("presigned");
  EXPECT_FALSE(presigned.empty());
  for (const auto& r : presigned) EXPECT_EQ(r.headers.count("Authorization"), 0u);
  const auto links = (*acd)->kit().Log("templink");
  EXPECT_FALSE(links.empty());
  for (const auto& r : links) EXPECT_EQ(r.headers.count("Authorization"), 0u);
}

// OpenDrive's password (obscured as a flag) and the session ID the login hands out, which rides
// in URL paths, a download's query and every body.
TEST(SecretsInDumps, OpenDrivePasswordAndSession) {
  ASSERT_FALSE(standin::TrustTestCA());
  auto od = opendrivestandin::FakeOpenDrive::Start({.password = "opendrive-password-1"});
  ASSERT_TRUE(od.ok()) << od.error().Message();
  const std::string obscured = Obscured("opendrive-password-1");
  const std::map<std::string, std::string> env = {{"ZORVEX_TEST_OPENDRIVE_API", (*od)->APIURL()}};
  const std::string conf = "[s]\ntype = opendrive\nusername = standin-user\n";
  const SecretRun runs[] = {
      {.name = "opendrive upload",
       .conf = conf,
       .args = {"copyto", SourceFile(), "s:dir/f.txt", "--opendrive-password", obscured},
       .env = env,
       .secrets = {"opendrive-password-1", obscured},
       .patterns = {"sess[a-z0-9]{28}"}},
      {.name = "opendrive download",
       .conf = conf,
       .args = {"cat", "s:dir/f.txt", "--opendrive-password", obscured},
       .env = env,
       .secrets = {"opendrive-password-1", obscured},
       .patterns = {"sess[a-z0-9]{28}"}},
  };
  for (const SecretRun& run : runs) ExpectNoSecret(run);
  EXPECT_EQ((*od)->Sessions().size(), 2u);
}

// Jottacloud on its stand-in: an expired token refreshed through the remote's own base client
// (the grant type rewritten there), the client secret stored obscured in the section.
TEST(SecretsInDumps, JottacloudOnItsStandIn) {
  ASSERT_FALSE(standin::TrustTestCA());
  const std::string src = SourceFile();
  auto jc = jottastandin::FakeJotta::Start();
  ASSERT_TRUE(jc.ok()) << jc.error().Message();
  const SecretRun run{
      .name = "jottacloud, the token refreshed",
      .conf = "[s]\ntype = jottacloud\nclient_id = standin-client\nclient_secret = " + Obscured("standin-secret") +
              "\ntoken = " + (*jc)->TokenJSON(true) + "\n",
      .args = {"copyto", src, "s:f.txt"},
      .env = {{"ZORVEX_TEST_JOTTACLOUD_WEB", (*jc)->WebURL()}, {"ZORVEX_TEST_JOTTACLOUD_API", (*jc)->APIURL()}},
      .secrets = {"standin-secret"},
      // the stand-in's access and refresh tokens
      .patterns = {R"(\bj(at|rt)-[0-9]+)"}};
  ExpectNoSecret(run);
  EXPECT_EQ((*jc)->Grants(), std::vector<std::string>{"REFRESH_TOKEN"});
}

// premiumize.me with its API key (a hidden flag, sent in every query) and over OAuth: neither the
// key, nor the tokens, nor the upload ticket's token show.
TEST(SecretsInDumps, PremiumizemeKeyAndToken) {
  ASSERT_FALSE(standin::TrustTestCA());
  const std::string key = "premiumize-api-key-1";
  auto pm = premiumizemestandin::FakePremiumize::Start({.api_key = key});
  ASSERT_TRUE(pm.ok()) << pm.error().Message();
  const std::string token = (*pm)->TokenJSON();
  ASSERT_FALSE(token.empty());
  const std::map<std::string, std::string> env = {{"ZORVEX_TEST_PREMIUMIZEME_API", (*pm)->APIURL()}};
  const char* const ticket = R"(\bticket-[0-9]+-)";
  const SecretRun runs[] = {
      {.name = "premiumizeme with its API key",
       .conf = "[s]\ntype = premiumizeme\n",
       .args = {"copyto", SourceFile(), "s:f.txt", "--premiumizeme-api-key", key},
       .env = env,
       .secrets = {key},
       .patterns = {ticket}},
      {.name = "premiumizeme download with its API key",
       .conf = "[s]\ntype = premiumizeme\n",
       .args = {"cat", "s:f.txt", "--premiumizeme-api-key", key},
       .env = env,
       .secrets = {key}},
      {.name = "premiumizeme over OAuth, the token refreshed",
       .conf = "[s]\ntype = premiumizeme\nclient_id = standin-client\nclient_secret = standin-secret\ntoken_url = " +
               (*pm)->URL() + "/oauth/token\ntoken = " + Expired(token) + "\n",
       .args = {"copyto", SourceFile(), "s:g.txt"},
       .env = env,
       .secrets = {"standin-secret"},
       .patterns = {kOAuthTokens, ticket}},
  };
  for (const SecretRun& run : runs) ExpectNoSecret(run);
}

// The box service: a refreshed token and an upload, the client secret given as a flag.
TEST(SecretsInDumps, BoxOnItsStandIn) {
  ASSERT_FALSE(standin::TrustTestCA());
  auto bx = boxstandin::FakeBox::Start();
  ASSERT_TRUE(bx.ok()) << bx.error().Message();
  const std::string token = (*bx)->TokenJSON();
  ASSERT_FALSE(token.empty());
  ExpectNoSecret({.name = "box over OAuth, the token refreshed",
                  .conf = "[s]\ntype = box\nclient_id = standin-client\ntoken = " + Expired(token) + "\n",
                  .args = {"copyto", SourceFile(), "s:dir/f.txt", "--box-client-secret", "standin-secret"},
                  .env = {{"ZORVEX_TEST_BOX_HOST", (*bx)->URL()}},
                  .secrets = {"standin-secret"},
                  .patterns = {kOAuthTokens}});
  EXPECT_EQ((*bx)->Content("dir/f.txt"), "some content");
}

// Yandex Disk and put.io on their stand-ins, each with a stored token that must be refreshed:
// neither the client secret nor the tokens show; put.io's uploads go to its tus server.
TEST(SecretsInDumps, YandexAndPutioOnTheirStandIns) {
  ASSERT_FALSE(standin::TrustTestCA());
  const std::string src = SourceFile();
  auto ya = yandexstandin::FakeYandex::Start();
  ASSERT_TRUE(ya.ok()) << ya.error().Message();
  const std::string ya_token = (*ya)->TokenJSON();
  ASSERT_FALSE(ya_token.empty());
  ExpectNoSecret({.name = "yandex over OAuth, the token refreshed",
                  .conf = "[s]\ntype = yandex\nclient_id = standin-client\ntoken_url = " + (*ya)->URL() +
                          "/oauth/token\ntoken = " + Expired(ya_token) + "\n",
                  .args = {"copyto", src, "s:dir/f.txt", "--yandex-client-secret", "standin-secret"},
                  .env = {{"ZORVEX_TEST_YANDEX_API", (*ya)->APIURL()}},
                  .secrets = {"standin-secret"},
                  .patterns = {kOAuthTokens}});
  EXPECT_EQ(*(*ya)->At("dir/f.txt").value().content, "some content");

  if (std::string why = putiostandin::FakePutio::UploadsMissing(); !why.empty()) GTEST_SKIP() << why;
  auto pi = putiostandin::FakePutio::Start();
  ASSERT_TRUE(pi.ok()) << pi.error().Message();
  ASSERT_EQ((*pi)->StartUploads(), "");
  const std::string pi_token = (*pi)->TokenJSON();
  ASSERT_FALSE(pi_token.empty());
  ExpectNoSecret({.name = "putio over OAuth, the token refreshed",
                  .conf = "[s]\ntype = putio\nclient_id = standin-client\nclient_secret = standin-secret\ntoken_url = " +
                          (*pi)->URL() + "/oauth/token\ntoken = " + Expired(pi_token) + "\n",
                  .args = {"copyto", src, "s:f.txt"},
                  .env = {{"ZORVEX_TEST_PUTIO_API", (*pi)->URL()}, {"ZORVEX_TEST_PUTIO_UPLOAD", (*pi)->UploadURL()}},
                  .secrets = {"standin-secret"},
                  .patterns = {kOAuthTokens}});
  EXPECT_EQ(*(*pi)->At("f.txt").value().content, "some content");
}

// The storage service of the dropbox backend: a refreshed token, a file sent through an upload
// session (its argument in a header), then read back.
TEST(SecretsInDumps, DropboxOnItsStandIn) {
  ASSERT_FALSE(standin::TrustTestCA());
  auto db = dropboxstandin::FakeDropbox::Start();
  ASSERT_TRUE(db.ok()) << db.error().Message();
  const std::string token = (*db)->TokenJSON();
  ASSERT_FALSE(token.empty());
  const std::string conf = "[s]\ntype = dropbox\nclient_id = standin-client\nchunk_size = 4\ntoken_url = " +
                           (*db)->URL() + "/oauth/token\ntoken = " + Expired(token) + "\n";
  const std::map<std::string, std::string> env = {{"ZORVEX_TEST_DROPBOX_HOST", (*db)->URL()}};
  const SecretRun runs[] = {
      {.name = "dropbox over OAuth, the token refreshed",
       .conf = conf,
       .args = {"copyto", SourceFile(), "s:f.txt", "--dropbox-client-secret", "standin-secret"},
       .env = env,
       .secrets = {"standin-secret"},
       .patterns = {kOAuthTokens}},
      {.name = "dropbox download",
       .conf = conf,
       .args = {"cat", "s:f.txt", "--dropbox-client-secret", "standin-secret"},
       .env = env,
       .secrets = {"standin-secret"},
       .patterns = {kOAuthTokens}},
  };
  for (const SecretRun& run : runs) ExpectNoSecret(run);
  EXPECT_EQ(*(*db)->At("f.txt").value().content, "some content");
}

}  // namespace
}  // namespace zorvex::e2e

/*
 * Ties one httplib::Options record to two interfaces: the option block, which reads and writes it
 * as JSON, and the command-line flags. AddFlagsPrefix registers both on the same record, so a
 * change through either is visible through the other. The prefix keeps several servers' flags and
 * blocks apart within one process.
 */
#include "fs/config/httpflags/httpflags.h"

#include <string>

#include "fs/config/flags/flags.h"
#include "fs/rc/options.h"

namespace zorvex::rc {

// The order of the entries is the order of the keys in the JSON output. A new setting needs an
// entry here and a flag in AddFlagsPrefix to be reachable both ways.
const FieldTable<httplib::Options>& JSONFields<httplib::Options>::Table() {
  using O = httplib::Options;
  // Built once at first use and never freed, so the returned reference stays valid until the
  // process ends.
  static const auto* table = new FieldTable<O>("Options", {
      MakeField("ListenAddr", &O::ListenAddr),
      MakeField("BaseURL", &O::BaseURL),
      MakeField("ServerReadTimeout", &O::ServerReadTimeout),
      MakeField("ServerWriteTimeout", &O::ServerWriteTimeout),
      MakeField("MaxHeaderBytes", &O::MaxHeaderBytes),
      MakeField("SslCert", &O::SslCert),
      MakeField("SslKey", &O::SslKey),
      MakeField("ClientCA", &O::ClientCA),
      MakeField("HtPasswd", &O::HtPasswd),
      MakeField("Realm", &O::Realm),
      MakeField("BasicUser", &O::BasicUser),
      MakeField("BasicPass", &O::BasicPass, kNeverWritten),
  });
  return *table;
}

}  // namespace zorvex::rc

namespace zorvex::httplib::httpflags {

// With prefix "rc-" this gives the block "rc-http" and flags such as "--rc-addr". The block refers
// to *opt itself, so it shows values that flags or the environment set later.
void AddFlagsPrefix(flags::FlagSet* fs, std::string_view prefix, Options* opt) {
  rc::AddOption(std::string(prefix) + "http", *opt);
  const Options d = *opt;  // the defaults, apart from the fields the flags write
  // Returns a temporary string that lives until the end of the registration call it is passed to.
  auto name = [&](const char* n) { return std::string(prefix) + n; };
  envflags::StringVarP(fs, &opt->ListenAddr, name("addr"), "", d.ListenAddr,
                       "IPaddress:Port or :Port to bind server to.");
  envflags::DurationVarP(fs, &opt->ServerReadTimeout, name("server-read-timeout"), "", d.ServerReadTimeout,
                         "Timeout for server reading data");
  envflags::DurationVarP(fs, &opt->ServerWriteTimeout, name("server-write-timeout"), "", d.ServerWriteTimeout,
                         "Timeout for server writing data");
  envflags::IntVarP(fs, &opt->MaxHeaderBytes, name("max-header-bytes"), "", d.MaxHeaderBytes,
                    "Maximum size of request header");
  envflags::StringVarP(fs, &opt->SslCert, name("cert"), "", d.SslCert,
                       "SSL PEM key (concatenation of certificate and CA certificate)");
  envflags::StringVarP(fs, &opt->SslKey, name("key"), "", d.SslKey, "SSL PEM Private key");
  envflags::StringVarP(fs, &opt->ClientCA, name("client-ca"), "", d.ClientCA,
                       "Client certificate authority to verify clients with");
  envflags::StringVarP(fs, &opt->HtPasswd, name("htpasswd"), "", d.HtPasswd,
                       "htpasswd file - if not provided no authentication is done");
  envflags::StringVarP(fs, &opt->Realm, name("realm"), "", d.Realm, "realm for authentication");
  envflags::StringVarP(fs, &opt->BasicUser, name("user"), "", d.BasicUser, "User name for authentication.");
  // Sets Secret on the returned flag explicitly, although every name ending in "pass" also
  // satisfies IsSecretFlagName.
  envflags::StringVarP(fs, &opt->BasicPass, name("pass"), "", d.BasicPass, "Password for authentication.")->Secret =
      true;
  envflags::StringVarP(fs, &opt->BaseURL, name("baseurl"), "", d.BaseURL, "Prefix for URLs - leave blank for root.");
}

// Binds to the shared HTTPFlagsOpt record under the plain names, so the block is called "http".
void AddFlags(flags::FlagSet* fs) { AddFlagsPrefix(fs, "", &HTTPFlagsOpt()); }

}  // namespace zorvex::httplib::httpflags

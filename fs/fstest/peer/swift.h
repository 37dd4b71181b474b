#pragma once
// A one-node object store (Debian's swift-proxy, -account, -container and -object servers with
// memcached) on 127.0.0.1 for tests and benchmarks, started by fs/fstest/peer/swift_node.sh.
//
//   auto node = peer::SharedSwiftNode();
//   if (!node.ok() && peer::SwiftPackagesMissing(node.error())) GTEST_SKIP() << node.error().Message();
//   ASSERT_TRUE(node.ok()) << node.error().Message();
//   auto& n = *node.value();
//   // v1 auth: GET n.AuthURL with X-Auth-User: n.User, X-Auth-Key: n.Key
//   //          -> X-Storage-Url (n.StorageURL) and X-Auth-Token
//
// The node: one-replica rings made with swift-ring-builder, devices in a temporary directory,
// `mount_check = false`, `user = root`, tempauth with `user_test_tester = testing .admin`, and
// the proxy's middleware bulk, tempurl, slo, dlo, copy and versioned_writes (plus catch_errors,
// gatekeeper, healthcheck, proxy-logging, cache, listing_formats). A second proxy over the same
// account, container and object servers runs the same pipeline without bulk and slo
// (PlainProxyAuthURL). The hash prefix and suffix come from /etc/swift/swift.conf, which the
// servers always read; the script writes the packaged one there when the file is missing.
//
// Start-up takes about ten seconds, so one node serves a whole test binary: ctest runs every test
// of a binary in a process of its own, so SharedSwiftNode keeps the node in a directory named
// after the binary's path (under the temp directory) and every process of that binary attaches
// to it (a lock file serialises the start; each process holds a shared lock while it runs). The
// node's watcher (started by the script) stops it by its pids once no process has held it for
// 20 s, or at once when the processes are gone and the node's directory is removed. Tests
// therefore share one account and must use container names of their own (UniqueName); a test
// that reads account-wide figures leases an account nobody else uses (LeaseAccount).
//
// A node started by someone else (bench/lib_swift.sh, a developer's shell) is used instead when
// ZORVEX_SWIFT_NODE_DIR names its directory (its "env" file is read; it is never stopped).
//
// Thread-safety: a SwiftNode is immutable once returned; its methods may be called from any thread.
#include <memory>
#include <string>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::fstest::peer {

struct SwiftOptions {
  // The proxies' `workers`: 0 serves in the proxy's own process, 1 or more forks that many
  // workers (tests 1 or 0, benchmarks 4).
  int workers = 1;
  // Whether to start the second proxy (no bulk, no slo).
  bool plain_proxy = true;
};

// A spare account of a node (see SwiftNode::LeaseAccount).
struct SwiftAccount {
  std::string User, Key, Name;  // "iso3:tester", "testing", "AUTH_iso3"
  std::string StorageURL;       // on the full proxy
  std::string PlainStorageURL;  // on the second proxy (empty without it)
};

// What v1 auth answered: X-Storage-Url and X-Auth-Token.
struct SwiftToken {
  std::string StorageURL, Token;
};

struct SwiftNode {
  std::string Dir;                  // the node's directory: confs, rings, devices, logs, "env"
  std::string AuthURL;              // v1 auth of the full proxy: http://127.0.0.1:P/auth/v1.0
  std::string User = "test:tester"; // tempauth's user (X-Auth-User)
  std::string Key = "testing";      // its key (X-Auth-Key)
  std::string Account = "AUTH_test";
  std::string StorageURL;           // http://127.0.0.1:P/v1/AUTH_test on the full proxy
  int ProxyPort = 0;
  std::string PlainProxyAuthURL;    // the second proxy (no bulk, no slo); empty when not started
  std::string PlainProxyStorageURL;
  int PlainProxyPort = 0;
  std::string ContainerConf;        // the container server's config, for `swift-container-updater CONF once`
  std::string ProxyConf;            // the full proxy's config
  std::string PlainProxyConf;       // the second proxy's config

  SwiftNode() = default;
  SwiftNode(const SwiftNode&) = delete;
  SwiftNode& operator=(const SwiftNode&) = delete;
  // Stops the node's processes by pid and removes Dir, when this object started them.
  ~SwiftNode();

  // Starts a node in a new temporary directory and waits until both proxies answer
  // /healthcheck and the account is usable. Errors: "swift node: <package> is not installed
  // (scripts/deps.sh --test installs it)", or what the script said, with the tail of its log.
  static Result<std::shared_ptr<SwiftNode>> Start(SwiftOptions options = {});
  // Reads the env file of a node started by swift_node.sh in dir (not stopped by this object).
  static Result<std::shared_ptr<SwiftNode>> Attach(const std::string& dir);

  // v1 auth against the full proxy (or the second one) as the node's user or a leased account's:
  // a real tempauth token, for stand-ins that hand one out (identity servers, token endpoints).
  // Errors: "swift node: v1 auth: <the client's error or the status and body>".
  Result<SwiftToken> AuthV1(bool plain = false) const;
  Result<SwiftToken> AuthV1(const SwiftAccount& as, bool plain = false) const;

  // Runs `swift-container-updater ContainerConf once`, which sends the containers' object counts
  // and bytes to the account (what an account HEAD then reports). Errors: its exit status and output.
  Error RunContainerUpdater() const;

  // Runs the `swift` command-line client (python3-swiftclient) against the full proxy with v1
  // auth (-A AuthURL -U User -K Key) and args after them; the output is stdout. Errors: the exit
  // status with stderr.
  Result<std::string> SwiftCLI(const std::vector<std::string>& args) const;
  // The same against the second proxy.
  Result<std::string> PlainSwiftCLI(const std::vector<std::string>& args) const;
  // The same as a leased account's user, on the full proxy.
  Result<std::string> SwiftCLI(const SwiftAccount& as, const std::vector<std::string>& args) const;

  // The environment the `swift` client reads (ST_AUTH, ST_USER, ST_KEY), as "K=V" strings.
  std::vector<std::string> CLIEnv(bool plain = false) const;

  // One of the node's spare accounts ("iso1:tester" … "iso16:tester", key "testing", accounts
  // AUTH_iso1 …), leased to this process for its life (a lock file per account, so no other
  // process on the node gets the same one while this one runs) and emptied of containers and
  // objects before it is returned. When all are leased it waits for one, up to five minutes.
  // Errors: "swift node: every spare account is leased", or what emptying it said.
  Result<SwiftAccount> LeaseAccount() const;

  bool owned = false;  // started by Start (stopped and removed by the destructor)
  std::vector<int> pids;
};

// A name no other test process uses at the same time: prefix + "-" + pid + "-" + a counter +
// random letters (letters, digits and "-" only), for containers of shared nodes.
std::string UniqueName(const std::string& prefix);

// The test binary's shared node (workers 1, second proxy on), started by the first process that
// asks and stopped by its watcher when unused (see above); ZORVEX_SWIFT_NODE_DIR attaches to a
// running node instead. Later calls in a process return the same node, or the same error.
Result<std::shared_ptr<SwiftNode>> SharedSwiftNode();

// Whether err (from Start or SharedSwiftNode) says a package the node needs is missing: tests skip
// then, and fail on any other error (a node that is installed but does not start is a fault).
bool SwiftPackagesMissing(const Error& err);

// The path of swift_node.sh (in the source tree this build was configured from).
std::string SwiftNodeScript();

}  // namespace zorvex::fstest::peer

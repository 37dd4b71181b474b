#pragma once
// A wire-level stand-in of the Mega service on the stand-in kit (fs/fstest/standin): the command
// API, the event stream with its wait URLs, and the transfer URLs, over HTTPS on 127.0.0.1 with the
// kit's test CA (certificate checks stay on). It keeps what the service keeps and nothing more:
// per account the master key encrypted with the password key, the RSA private key encrypted with
// the master key, the user hash (and for second-version accounts the salt); nodes with their
// encrypted keys and attributes and the files' encrypted bytes. It never sees a plain name or key.
//
//   auto svc = megastandin::Service::Start({}).value();
//   svc->AddAccount("user@example.com", "secret");            // version 2 (PBKDF2 with a salt)
//   svc->AddAccount("old@example.com", "secret", 1);          // version 1 (the old AES derivation)
//   // Point the client's API host setting at svc->APIURL() ("https://127.0.0.1:PORT/api/"; the
//   // transfer URLs come in the service's answers). A client of the program trusts the test CA
//   // through svc->Kit().HTTPClient() or standin::TrustTestCA(); a foreign one gets svc->CAFile()
//   // (NODE_EXTRA_CA_CERTS for node).
//   EXPECT_EQ(svc->CommandCount("us"), 1);
//
// Wire: POST APIURL()+"cs?id=N[&sid=S]" with a JSON array of commands, answered by an array of
// results (or one negative number for the whole request); POST APIURL()+"sc?sn=SN&sid=S" for
// events, answered {"a":[…],"sn":…} or {"w":wait URL,"sn":…}; the wait URL answers once the account
// has news or after Options::wait_bound. Download URLs take GET …/START-END (inclusive, answered
// 200 with those encrypted bytes; START- to the end, the bare URL the whole file); upload URLs take POST …/OFFSET per chunk, each starting and
// ending on the standard chunk layout's boundaries (128 KiB, 256 KiB, … 1 MiB, then 1 MiB), in any
// order, never twice; the chunk that completes the file is answered with the completion handle,
// the others with an empty body, a refusal with a negative number as text. The completion handle
// comes as its 27 raw bytes; the "p" command that makes the file names it in base64 (36 chars).
//
// Commands: us0 us ug sml f p d m a l s2 uq g u; others get -2. Fields the service does not know
// are ignored, missing or malformed ones give -2. Times are whole seconds.
//
// The service's own schedule, on by default: every try_again_every-th command request is answered
// -3 (changing nothing), and a session expires (-15, then gone) after session_life requests.
// RequireProofOfWork makes the next requests answer 402 with an "X-Hashcash" challenge until one
// comes with a good answer. Scripted faults go through Kit() on the routes "cs", "sc", "wait",
// "download" and "upload".
//
// Test helpers know what the test knows (the account's password, hence its master key) and act
// or look as a client of the account would: MakeNode adds a node encrypted with the account's keys
// (its other sessions learn of it from the event stream), Nodes lists the tree decrypted,
// FileContent decrypts a stored file and checks its integrity code (the chunk MACs folded into the
// meta-MAC of its key), CorruptByte spoils one stored byte.
//
// Thread-safety: everything may be called from any thread while requests are served.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "fs/fstest/standin/standin.h"
#include "lib/errors/errors.h"

namespace zorvex::megastandin {

struct ServiceOptions {
  int try_again_every = 37;  // every n-th command request is answered -3; 0: never
  int session_life = 1000;   // command requests a session serves before it expires; 0: forever
  std::chrono::milliseconds wait_bound{3000};  // the longest a wait URL holds its answer
  int rsa_bits = 2048;                          // of each account's RSA key (tests may take 1024)
  int64_t quota = int64_t(50) << 30;            // bytes per account
};

// A node as the account's owner sees it after decryption.
struct PlainNode {
  std::string handle, parent;
  int type = 0;  // 0 file, 1 folder, 2 cloud drive, 3 inbox, 4 trash
  std::string name;
  std::string attributes;  // the decrypted JSON; empty for the top nodes
  bool decrypted = false;  // the key and attributes decrypted (always false for top nodes)
  int64_t size = 0;
  int64_t ts = 0;
};

class Service {
 public:
  static Result<std::unique_ptr<Service>> Start(ServiceOptions options = {});
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // The API base clients are pointed at, with its trailing slash.
  std::string APIURL() const;
  std::string CAFile() const;
  standin::Standin& Kit() { return *kit_; }

  // A new account (version 1 or 2) with its cloud drive, inbox and trash. The e-mail address is
  // kept lower-cased. Errors: an existing account, an unknown version.
  Error AddAccount(const std::string& email, const std::string& password, int version = 2);

  void SetTryAgainEvery(int n);
  void SetSessionLife(int n);
  // The next n command requests must carry an answer to a challenge (easiness 0..255).
  void RequireProofOfWork(int n, int easiness = 255);

  // Commands of that name received (as parsed, faulted requests not counted).
  int CommandCount(const std::string& name) const;
  // The time spent answering the command requests that held a command of that name, from the
  // parsed request to the encoded reply (for benchmarks).
  std::chrono::nanoseconds AnswerTime(const std::string& name) const;
  // Command requests answered -3 / -15 by the schedule so far.
  int TryAgainsGiven() const;
  int ExpiriesGiven() const;

  // A session of the account made without the login handshake, for tests of the wire.
  Result<std::string> NewSession(const std::string& email);
  std::string RootHandle(const std::string& email) const;
  std::string TrashHandle(const std::string& email) const;

  // ---- The account owner's view (test side) ----
  // A folder (folder) or file with content under parent, encrypted as a client does; the
  // account's pollers get it as an event. Returns its handle.
  Result<std::string> MakeNode(const std::string& email, const std::string& parent, const std::string& name,
                               bool folder, const std::string& content = {});
  Result<std::vector<PlainNode>> Nodes(const std::string& email) const;
  // The first node of that name (any parent), decrypted.
  Result<PlainNode> FindNode(const std::string& email, const std::string& name) const;
  // The plain bytes of a stored file; an error when its integrity code does not match.
  Result<std::string> FileContent(const std::string& email, const std::string& handle) const;
  // Flips one stored (encrypted) byte of a file at offset.
  Error CorruptByte(const std::string& handle, int64_t offset);

  struct State;

 private:
  Service() = default;
  std::shared_ptr<State> state_;
  std::unique_ptr<standin::Standin> kit_;
};

}  // namespace zorvex::megastandin

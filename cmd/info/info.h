#pragma once
// The `info` command (hidden): finds out by trying what a remote accepts — which characters in
// which positions of a file name fail, how long a file name can be, whether names in decomposed
// Unicode form can be written and found again, and whether uploads of unknown length work — and
// prints the findings as a short block of declarations per path:
//
//   // local
//   stringNeedsEscaping = []byte{
//   	0x00, 0x2F
//   }
//   maxFileLength = 255
//   canWriteUnnormalized = true
//   canReadUnnormalized   = true
//   canReadRenormalized   = false
//   canStream = true
//
// The test files go into a new directory with a random name ("zorvex-info-" and 12 random
// characters) made inside the path probed, and everything written there is removed again when the
// probe ends, whether the checks succeeded or not (also when the program is interrupted, through
// the exit handlers). A path that did not exist is made for the probe and removed again when it
// is left empty.
//
// Progress goes to the log at INFO, each line naming the probed remote.
//
// Thread-safety: the control-character check runs up to --checkers probes at once; every other
// step runs on the calling thread.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::cmd::info {

// The command, made on first use and never destroyed.
command::Command& Cmd();

// Adds the command to the root command. Called once, from cmd/all, before the command line is
// parsed.
void Register();

// Which checks to run (the command's --check-* flags).
struct Checks {
  bool normalization = true;
  bool control = true;
  bool length = true;
  bool streaming = true;
};

// Where in a file name a test string was put: a set of these bits.
using position = uint8_t;
inline constexpr position positionNone = 0;
inline constexpr position positionMiddle = 1;
inline constexpr position positionLeft = 2;
inline constexpr position positionRight = 4;
inline constexpr position positionAll = positionMiddle | positionLeft | positionRight;

// "none", "all", or the names "middle", "left", "right" of the bits present joined by ",". Any
// other bit is a fault of the program: it prints "invalid position" and aborts.
std::string positionString(position p);

// The bytes of s as upper-case hexadecimal digits ("2F", "EFBCBC").
std::string hexBytes(const std::string& s);

// The findings for one path, and the steps that make them.
class results {
 public:
  // Probes f, writing inside directory dir of f (which must exist and be new: cleanUp removes
  // everything in it).
  results(const Context& ctx, fs::FsPtr f, std::string dir);

  // Each probe records its finding; failures are findings, logged at INFO.
  void checkControls();
  void findMaxLength();
  void checkUTF8Normalization();
  void checkStreaming();

  // Writes the declarations of the checks that are set.
  void Print(io::Writer& out, const Checks& checks) const;

  // Removes every object written and the test directory with everything left in it. From its
  // start no probe writes any more, and writes under way are waited for (up to a minute). Runs
  // once; later calls return the first call's result. Error: "failed to remove test files from %q: %v"
  // with the last failure (each failure is also logged at ERROR).
  Error cleanUp();

  // The findings.
  std::map<std::string, position> stringNeedsEscaping;  // guarded by mu_ while probes run
  int maxFileLength = 0;
  bool canWriteUnnormalized = false;
  bool canReadUnnormalized = false;
  bool canReadRenormalized = false;
  bool canStream = false;

 private:
  // The path of a test file name inside the test directory.
  std::string path(const std::string& name) const;
  // Uploads a 50-character random text under name (inside the test directory); the object is
  // remembered for the clean-up. An exception from the remote is turned into an error.
  Result<fs::ObjectPtr> writeFile(const std::string& name);
  void checkStringPositions(const std::string& s);
  // Counts a write under way; false once the clean-up has begun (nothing may be written then).
  bool beginWrite();
  // Ends what beginWrite counted, remembering the object made (if any) for the clean-up.
  void endWrite(const fs::ObjectPtr& o);
  Error removeTree(const std::string& dir);

  Context ctx_;
  fs::FsPtr f_;
  std::string dir_;
  mutable std::mutex mu_;
  std::condition_variable idle_;        // signalled when in_flight_ drops
  std::vector<fs::ObjectPtr> written_;  // guarded by mu_
  int in_flight_ = 0;                   // writes under way; guarded by mu_
  bool stopping_ = false;               // the clean-up has begun; guarded by mu_
  std::mutex clean_mu_;
  bool cleaned_ = false;                // guarded by clean_mu_
  Error clean_err_;                     // guarded by clean_mu_
};

// The probe of one remote: makes its root ("couldn't mkdir" wrapping the failure), makes a new
// test directory in it ("couldn't make test directory: %v"), runs the checks that are set, removes
// what it wrote, and prints the results to out. Error: those above, and the clean-up's.
Error readInfo(const Context& ctx, const fs::FsPtr& f, const Checks& checks, io::Writer& out);

}  // namespace zorvex::cmd::info

#pragma once
// The pacer every backend wraps its service requests in.
//
// An fs `Pacer` is a `pacer::Pacer` (see lib/pacer/pacer.h) set up from the global settings and
// made to report what it does:
//   - at most Checkers + Transfers calls are in flight at once, and `Call` makes up to
//     LowLevelRetries tries (both read once, when the pacer is made);
//   - every change of the sleep time is logged at DEBUG about "pacer" ("Reducing sleep to 15ms",
//     "Rate limited, increasing sleep to 2s"), and so is every try that asks for a retry
//     ("low level retry 1/10 (error ...)");
//   - the error of a try that asked for a retry comes back marked retryable (fserrors::RetryError;
//     "needs retry" when the try gave no error), so the callers above may retry the whole
//     operation.
//
// Backends make one per remote, usually in NewFs, with the calculator that suits the service:
//
//   pacer_ = fs::NewPacer(pacer::NewS3(pacer::MinSleep(10ms)));
//   Error err = pacer_->Call(ctx, [&]() -> pacer::PacedResult { ... });
//
// Thread-safety: as pacer::Pacer; any number of threads may use one pacer at once.
#include <functional>
#include <memory>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/pacer/pacer.h"

namespace zorvex::fs {

class Pacer {
 public:
  // As NewPacer.
  explicit Pacer(std::shared_ptr<pacer::Calculator> calculator);
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // The inner pacer's operations, unchanged.
  Error Call(const Context& ctx, const pacer::Paced& fn) { return pacer_.Call(ctx, fn); }
  Error CallNoRetry(const Context& ctx, const pacer::Paced& fn) { return pacer_.CallNoRetry(ctx, fn); }
  void SetMaxConnections(int n) { pacer_.SetMaxConnections(n); }
  void SetRetries(int n) { pacer_.SetRetries(n); }

  // Installs calculator (none: a new pacer::Default with its defaults) wrapped so that its
  // changes of the sleep time are logged. A calculator that is already such a wrapper is installed
  // as it is, with a NOTICE "Invalid Calculator in fs.Pacer.SetCalculator".
  void SetCalculator(std::shared_ptr<pacer::Calculator> calculator);
  // Runs fn, under the pacer's lock, on the calculator inside the logging wrapper (for example to
  // call its Update). fn must not call the same pacer.
  void ModifyCalculator(const std::function<void(pacer::Calculator&)>& fn);

  // The inner pacer, whose own SetCalculator and ModifyCalculator bypass the logging wrapper.
  pacer::Pacer& Inner() { return pacer_; }

 private:
  pacer::Pacer pacer_;
};

// A new pacer with calculator (none: a pacer::Default with its defaults), Checkers + Transfers of
// GetConfig() as the connection cap and LowLevelRetries as the number of tries. The initial
// sleep time is not logged.
std::unique_ptr<Pacer> NewPacer(std::shared_ptr<pacer::Calculator> calculator);

}  // namespace zorvex::fs

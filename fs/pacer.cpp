/*
 * Makes an ordinary pacer log its sleep changes and retries, and marks the errors that callers
 * higher up may retry. PacerOptions sets up the inner pacer with pacerInvoker around its tries,
 * and SetCalculator then puts the calculator inside a logCalculator. From there a try's result
 * passes through pacerInvoker, while new sleep times pass through the wrapper, which reports them
 * but leaves their values alone. ModifyCalculator looks through the wrapper, so its callback works
 * on the calculator that was supplied.
 */
#include "fs/pacer.h"

#include <typeinfo>
#include <utility>

#include "fs/config_info.h"
#include "fs/fserrors/fserrors.h"
#include "fs/log.h"

namespace zorvex::fs {
namespace {

// Wraps a calculator so that every change of the sleep time is logged.
class logCalculator final : public pacer::Calculator {
 public:
  explicit logCalculator(std::shared_ptr<pacer::Calculator> calculator) : calculator_(std::move(calculator)) {}

  Nanoseconds Calculate(const pacer::State& state) override {
    Nanoseconds sleep = calculator_->Calculate(state);
    // state.SleepTime is still the previous sleep here, so a steady sleep logs nothing. Going from
    // 1ms to 2ms after one retry logs an increase; going from 2ms to 1.5ms after a success logs a
    // reduction.
    if (sleep != state.SleepTime) {
      if (state.ConsecutiveRetries < 1) {
        Debugf("pacer", "Reducing sleep to %v", sleep);
      } else {
        Debugf("pacer", "Rate limited, increasing sleep to %v", sleep);
      }
    }
    return sleep;
  }

  pacer::Calculator& wrapped() const { return *calculator_; }

 private:
  std::shared_ptr<pacer::Calculator> calculator_;
};

pacer::PacedResult pacerInvoker(int try_number, int tries, const pacer::Paced& fn) {
  pacer::PacedResult result = fn();
  if (!result.retry) return result;
  Debugf("pacer", "low level retry %d/%d (error %v)", try_number, tries, result.err);
  // A try may ask for a retry without giving an error; the caller must still see a failure.
  Error err = result.err ? result.err : errors::New("needs retry");
  return {true, fserrors::RetryError(std::move(err))};
}

std::vector<pacer::Option> PacerOptions(std::shared_ptr<pacer::Calculator> calculator) {
  const auto ci = GetConfig();
  return {
      pacer::InvokerOption(pacerInvoker),
      pacer::MaxConnectionsOption(ci->Checkers + ci->Transfers),
      pacer::RetriesOption(ci->LowLevelRetries),
      pacer::CalculatorOption(std::move(calculator)),
  };
}

}  // namespace

// calculator is copied into the options here and moved only in the body, so both steps see the
// same one.
Pacer::Pacer(std::shared_ptr<pacer::Calculator> calculator) : pacer_(PacerOptions(calculator)) {
  // The inner pacer has already worked out the initial sleep with the bare calculator, so that
  // first value is not logged.
  SetCalculator(std::move(calculator));
}

void Pacer::SetCalculator(std::shared_ptr<pacer::Calculator> calculator) {
  if (!calculator) {
    calculator = std::make_shared<logCalculator>(pacer::NewDefault());
  } else if (dynamic_cast<const logCalculator*>(calculator.get()) != nullptr) {
    Logf("pacer", "Invalid Calculator in fs.Pacer.SetCalculator");
  } else {
    calculator = std::make_shared<logCalculator>(std::move(calculator));
  }
  pacer_.SetCalculator(std::move(calculator));
}

void Pacer::ModifyCalculator(const std::function<void(pacer::Calculator&)>& fn) {
  pacer_.ModifyCalculator([&fn](pacer::Calculator& installed) {
    // The cast fails for a calculator installed through Inner(), which has no wrapper to look
    // through.
    if (auto* lc = dynamic_cast<logCalculator*>(&installed)) {
      fn(lc->wrapped());
      return;
    }
    Logf("pacer", "Invalid Calculator in fs.Pacer: %t", log_internal::TypeName(typeid(installed)));
    fn(installed);
  });
}

std::unique_ptr<Pacer> NewPacer(std::shared_ptr<pacer::Calculator> calculator) {
  return std::make_unique<Pacer>(std::move(calculator));
}

}  // namespace zorvex::fs

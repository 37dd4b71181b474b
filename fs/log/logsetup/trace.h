#pragma once
// Tracing the entry and exit of an operation at DEBUG level:
//
//   Error File::Open(int flags) {
//     Error err;
//     auto exit = logsetup::Trace(this, "flags=%d", flags);
//     ...                         // logs "<file>: Open: flags=3"
//     exit("err=%v", &err);       // logs "<file>: >Open: err=<nil>"
//     return err;
//   }
//
// Trace names the calling function by its bare name (no namespace, class or parameters; the
// enclosing function for a lambda; "*Unknown*" when it cannot be told). The exit function prints
// every raw pointer argument (other than a C string) as the value it points to, a null pointer as
// "<nil>", so it can be given pointers to results that are filled in later. Below DEBUG neither
// logs anything, and the exit function does nothing.
//
// Thread-safety: the exit function may be called on any thread, once or more.
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "fs/log.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::logsetup {

// The bare name of a function as the compiler spells it in std::source_location::function_name().
std::string BareFunctionName(std::string_view function_name);

namespace trace_internal {

template <class T>
gofmt::Arg ExitArg(const T& v) {
  using D = std::decay_t<T>;
  if constexpr (std::is_pointer_v<D> && !std::is_same_v<D, const char*> && !std::is_same_v<D, char*>) {
    if (v == nullptr) return gofmt::MakeArg(nullptr);
    return gofmt::MakeArg(*v);
  } else {
    return gofmt::MakeArg(v);
  }
}

}  // namespace trace_internal

class TraceExit {
 public:
  TraceExit() = default;
  TraceExit(fs::log_internal::Subject subject, std::string name)
      : on_(true), subject_(std::move(subject)), name_(std::move(name)) {}

  template <class... A>
  void operator()(fs::CallerFormat format, const A&... args) const {
    if (!on_ || !fs::LogLevelEnabled(fs::LogLevelDebug)) return;
    std::vector<gofmt::Arg> converted;
    converted.reserve(sizeof...(A));
    (converted.push_back(trace_internal::ExitArg(args)), ...);
    fs::log_internal::Emit(fs::LogLevelDebug, subject_, ">" + name_ + ": " + gofmt::Format(format.text, converted),
                           format.caller);
  }

 private:
  bool on_ = false;
  fs::log_internal::Subject subject_;
  std::string name_;
};

// Logs the entry of the calling operation about o (nullptr for none) and returns its exit function.
template <class O, class... A>
TraceExit Trace(const O& o, fs::CallerFormat format, const A&... args) {
  if (!fs::LogLevelEnabled(fs::LogLevelDebug)) return TraceExit();
  fs::log_internal::Subject subject = fs::log_internal::MakeSubject(o);
  std::string name = BareFunctionName(format.caller.function_name());
  fs::log_internal::Emit(fs::LogLevelDebug, subject, name + ": " + gofmt::Sprintf(format.text, args...),
                         format.caller);
  return TraceExit(std::move(subject), std::move(name));
}

}  // namespace zorvex::logsetup

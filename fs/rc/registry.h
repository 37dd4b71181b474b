#pragma once
// The registry of remote-control calls.
//
// Every part of the program that offers calls registers them with `rc::Add` from its start-up code
// (explicit calls, no static registrars):
//
//   rc::Add({.Path = "core/stats",
//            .Fn = RemoteStats,
//            .Title = "Returns stats about current transfers.",
//            .Help = R"(...)"});
//
// The remote-control server looks a request's path up with `CallRegistry().Get`, runs `Fn` with
// the request's Params and writes its result with WriteJSON (params.h).
//
// Thread-safety: a Registry may be used from any thread; Add takes its write lock, Get and List its
// read lock. Stored Call records are never modified; Get and List hand out shared references.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "fs/rc/json_form.h"
#include "fs/rc/params.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::rc {

// The body of a call: the input parameters (owned by the call, which may change or return them) →
// the output parameters or an error. A body with nothing to return returns an empty Params; the
// server writes it as an empty object.
using Func = std::function<Result<Params>(const Context& ctx, Params in)>;

// One call. JSON form (written by "rc/list"): "Path", "Title", "AuthRequired", "Help", in that
// order; Fn is never written.
struct Call {
  std::string Path;          // area/verb; stored without leading or trailing "/"
  Func Fn;                   // the body
  std::string Title;         // one-line summary
  bool AuthRequired = false; // only on a server with authentication set up (or with NoAuth)
  std::string Help;          // parameters and results; stored without surrounding white space
};

template <>
struct JSONFields<Call> {
  static const FieldTable<Call>& Table();
};

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Stores the call under its path with every leading and trailing "/" removed and its Help with
  // surrounding Unicode white space removed, replacing any call of that path. Logs "Adding path
  // %q to remote control registry" at DEBUG.
  void Add(Call call);
  // The call of exactly this path (no normalisation), or nullptr.
  std::shared_ptr<const Call> Get(std::string_view path) const;
  // Every call, sorted by Path in ascending byte order.
  std::vector<std::shared_ptr<const Call>> List() const;

 private:
  mutable std::shared_mutex mu_;
  std::map<std::string, std::shared_ptr<const Call>, std::less<>> calls_;
};

// A new empty registry.
std::unique_ptr<Registry> NewRegistry();

// The process-wide registry: made on first use, never destroyed.
Registry& CallRegistry();

// Add of CallRegistry(): how every part registers its calls.
void Add(Call call);

}  // namespace zorvex::rc

#pragma once
// The paced request plumbing the backends of web APIs write alike: one call through the remote's
// pacer (the answer decoded, the retry decided by the service's rule) and the error handler that
// turns a failure's body into the service's error record.
//
//   Error errorHandler(httpclient::Response& resp) {
//     return api::NewServiceError(rest::ErrorRecordOf(resp, &api::ErrorRecord::Message, &api::ErrorRecord::Code));
//   }
//   api::Item item;
//   Error err = rest::PacedJSON(ctx, *pacer_, *srv_, opts, nullptr, &item, internal::shouldRetry);
//
// The retry rule (`verdict`) is any of
//   - bool(const httpclient::Response* resp, const Error& err): resp is null when no answer came;
//   - bool(const CallResult& r);
//   - pacer::PacedResult(CallResult& r): the rule may also change the error (a wait the answer
//     names, a reply's own failure) or act on the answer (drop an expired token).
//
// Thread-safety: as the client and the pacer; the functions keep no state.
#include <algorithm>
#include <chrono>
#include <concepts>
#include <cstdlib>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "fs/fserrors/fserrors.h"
#include "fs/log.h"
#include "fs/pacer.h"
#include "fs/rest/rest.h"
#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/httpclient/client.h"
#include "lib/pacer/pacer.h"

namespace zorvex::rest {

// The common retry rule: an error the program retries (fserrors::ShouldRetry), or an answer whose
// status is one of codes.
inline bool ShouldRetryStatus(const httpclient::Response* resp, const Error& err, std::span<const int> codes) {
  std::optional<int> status;
  if (resp != nullptr) status = resp->status_code;
  return fserrors::ShouldRetry(err) || fserrors::ShouldRetryHTTP(status, codes);
}

// The service's error record in the body of the failed answer resp, for an error handler: decoded
// with decode (a body that is not one is logged at DEBUG, "Couldn't decode error response: <why>",
// and the record keeps its defaults); then the member text, when empty, takes the status text
// ("404 Not Found") and the member code, when 0, the status code (either left alone when null).
template <class Record, class Code = int>
Record ErrorRecordOf(httpclient::Response& resp, std::string Record::*text, Code Record::*code,
                     Error (*decode)(httpclient::Response&, Record&) = &DecodeJSON<Record>) {
  Record rec;
  if (Error err = decode(resp, rec)) fs::Debugf(nullptr, "Couldn't decode error response: %v", err);
  if (text != nullptr && (rec.*text).empty()) rec.*text = resp.status;
  if (code != nullptr && rec.*code == 0) rec.*code = static_cast<Code>(resp.status_code);
  return rec;
}

// The wait a plain number of seconds in the Retry-After header of resp names, at most cap;
// nothing when the header holds no such number.
inline std::optional<std::chrono::seconds> RetryAfterSeconds(const httpclient::Response& resp,
                                                             std::chrono::seconds cap) {
  const std::string ra = resp.header.Get("Retry-After");
  char* end = nullptr;
  const long secs = ra.empty() ? -1 : std::strtol(ra.c_str(), &end, 10);
  if (secs < 0 || end == nullptr || *end != 0) return std::nullopt;
  return std::min(std::chrono::seconds(secs), cap);
}

namespace internal {

template <class V>
pacer::PacedResult Verdict(V& verdict, CallResult& r) {
  if constexpr (std::invocable<V&, const httpclient::Response*, const Error&>) {
    const bool retry = verdict(static_cast<const httpclient::Response*>(r.resp.get()), std::as_const(r.err));
    return {retry, r.err};
  } else if constexpr (std::same_as<std::invoke_result_t<V&, CallResult&>, pacer::PacedResult>) {
    return verdict(r);
  } else {
    const bool retry = verdict(std::as_const(r));
    return {retry, r.err};
  }
}

}  // namespace internal

// One call through pacer (a single try when once is set; pacer.Call else) whose tries are the
// one given: each returns the CallResult of that try, judged by verdict.
template <class Try, class V>
Error Paced(const Context& ctx, fs::Pacer& pacer, Try&& attempt, V&& verdict, bool once = false) {
  auto try_once = [&]() -> pacer::PacedResult {
    CallResult r = attempt();
    return internal::Verdict(verdict, r);
  };
  return once ? pacer.CallNoRetry(ctx, try_once) : pacer.Call(ctx, try_once);
}

// One JSON call through pacer: each try starts result afresh (when given), sends request (nullptr:
// none) with srv.CallJSON and decodes the answer into result (nullptr: not read here; set
// opts.NoResponse to have the body closed). With neither (both nullptr) it is srv.Call as it is.
template <class Req, class Res, class V>
Error PacedJSON(const Context& ctx, fs::Pacer& pacer, const Client& srv, Opts& opts, Req request, Res result,
                V&& verdict, bool once = false) {
  return Paced(
      ctx, pacer,
      [&] {
        if constexpr (std::is_null_pointer_v<Req> && std::is_null_pointer_v<Res>) {
          return srv.Call(ctx, &opts);
        } else {
          if constexpr (!std::is_null_pointer_v<Res>) {
            if (result != nullptr) *result = std::remove_pointer_t<Res>{};
          }
          return srv.CallJSON(ctx, &opts, request, result);
        }
      },
      verdict, once);
}

// One request through pacer whose answer (a status in 200–299, its body unread) goes to the caller,
// as for a download; only a try that failed is judged by verdict.
template <class V>
Result<std::unique_ptr<httpclient::Response>> PacedResponse(const Context& ctx, fs::Pacer& pacer, const Client& srv,
                                                             Opts& opts, V&& verdict, bool once = false) {
  std::unique_ptr<httpclient::Response> resp;
  auto try_once = [&]() -> pacer::PacedResult {
    CallResult r = srv.Call(ctx, &opts);
    if (r.err) return internal::Verdict(verdict, r);
    resp = std::move(r.resp);
    return {false, Error()};
  };
  if (Error err = once ? pacer.CallNoRetry(ctx, try_once) : pacer.Call(ctx, try_once)) return err;
  return resp;
}

// As PacedJSON with XML (srv.CallXML).
template <class Req, class Res, class V>
Error PacedXML(const Context& ctx, fs::Pacer& pacer, const Client& srv, Opts& opts, Req request, Res result,
               V&& verdict, bool once = false) {
  return Paced(
      ctx, pacer,
      [&] {
        if constexpr (!std::is_null_pointer_v<Res>) {
          if (result != nullptr) *result = std::remove_pointer_t<Res>{};
        }
        return srv.CallXML(ctx, &opts, request, result);
      },
      verdict, once);
}

// As PacedJSON for an answer read by a decoder of its own (a long listing decoded straight from
// the text, without a document tree): each try starts result afresh, sends opts with srv.Call and
// decodes the whole body with decode(text, *result); a body that cannot be read, or that decode
// refuses, is that try's error.
template <class Res, class Decode, class V>
Error PacedDecoded(const Context& ctx, fs::Pacer& pacer, const Client& srv, Opts& opts, Res* result,
                   Decode&& decode, V&& verdict, bool once = false) {
  return Paced(
      ctx, pacer,
      [&] {
        *result = Res{};
        CallResult r = srv.Call(ctx, &opts);
        if (!r.err) {
          Result<std::string> body = ReadBody(*r.resp);
          r.err = body.ok() ? Error(decode(*body, *result)) : body.error();
        }
        return r;
      },
      verdict, once);
}

}  // namespace zorvex::rest

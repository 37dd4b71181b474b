/*
 * Stores OAuth tokens as JSON in a remote's settings and keeps them usable while requests run.
 * NewClientWithBaseClient applies the remote's overrides, loads the token through GetToken and
 * hands a TokenSource to the HTTP client, which asks it for a token on every request.
 * TokenSource::Token gives out the held token while it is valid; otherwise it takes one from the
 * configuration file or refreshes it, re-arms the expiry timer and saves through PutToken. One
 * mutex guards the held token and the timer pointer. Renew waits on the timer's queue in the
 * background and runs its caller's function when an expiry falls during uploads.
 */
#include "fs/oauthutil/oauthutil.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <optional>

#include "fs/config/config.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "lib/jsonw/jsonw.h"
#include "fs/oauthutil/oauthutil_internal.h"
#include "lib/strings/strings.h"

namespace zorvex::oauthutil {
namespace {

constexpr int kMaxTries = 5;
constexpr std::string_view kTokenKey = "token";

// Atomic because SetRetryPauseForTest may replace it while Token reads it on another thread.
std::atomic<int64_t> retry_pause_ns{1'000'000'000};

std::string_view KindOf(const jsonw::Json& v) {
  switch (v.type()) {
    case jsonw::Json::value_t::boolean:
      return "bool";
    case jsonw::Json::value_t::number_integer:
    case jsonw::Json::value_t::number_unsigned:
    case jsonw::Json::value_t::number_float:
      return "number";
    case jsonw::Json::value_t::array:
      return "array";
    case jsonw::Json::value_t::object:
      return "object";
    default:
      return "string";
  }
}

// Reads the fields named (in lower case) by fields[0..3] = access token, refresh token, expiry,
// token type (the last may be empty) from an object, matching keys without regard to case.
Result<Token> DecodeFields(std::string_view text, std::string_view access, std::string_view refresh,
                           std::string_view expiry, std::string_view type) {
  ZX_ASSIGN_OR_RETURN(jsonw::Json j, jsonw::Parse(text));
  if (!j.is_object()) return Errorf("json: cannot unmarshal %s into a token", KindOf(j));
  Token t;
  for (auto it = j.begin(); it != j.end(); ++it) {
    // Only the key is lower-cased, so the names passed in must be lower case already:
    // "Access_Token" matches "access_token".
    const std::string key = strings::ToLowerASCII(it.key());
    std::string* field = nullptr;
    std::string expiry_text;
    bool is_expiry = false;
    if (key == access) {
      field = &t.AccessToken;
    } else if (key == refresh) {
      field = &t.RefreshToken;
    } else if (!type.empty() && key == type) {
      field = &t.TokenType;
    } else if (key == expiry) {
      field = &expiry_text;
      is_expiry = true;
    } else if (key == "extra") {
      // A null "extra" counts as absent; any other non-object fails the whole decode, as does a
      // non-text value inside it.
      if (it->is_null()) continue;
      if (!it->is_object()) {
        return Errorf("json: cannot unmarshal %s into token field %s of type object", KindOf(*it), it.key());
      }
      for (auto e = it->begin(); e != it->end(); ++e) {
        if (!e->is_string()) {
          return Errorf("json: cannot unmarshal %s into token field %s.%s of type string", KindOf(*e), it.key(),
                        e.key());
        }
        t.Extra[e.key()] = e->get<std::string>();
      }
      continue;
    } else {
      // Unknown keys are skipped whatever their type, so text written with additional fields still
      // decodes.
      continue;
    }
    // A null leaves the field at its default: empty text, or the zero expiry of a token that never
    // expires.
    if (it->is_null()) continue;
    if (!it->is_string()) {
      return Errorf("json: cannot unmarshal %s into token field %s of type %s", KindOf(*it), it.key(),
                    is_expiry ? "time" : "string");
    }
    *field = it->get<std::string>();
    // The expiry went into a local text first, as it still has to be parsed; an empty or malformed
    // one is an error, not "never expires".
    if (is_expiry) {
      std::optional<Time> when = Time::ParseRFC3339(expiry_text);
      if (!when) return Errorf("parsing time %q: not an RFC 3339 date-time", expiry_text);
      t.Expiry = *when;
    }
  }
  return t;
}

// A one-shot timer whose expiry is delivered on a queue with room for one; Reset arms it again.
}  // namespace

// The queue stays the same over every Reset, so a receiver that fetched it once keeps getting
// later expiries. With room for one, expiries nobody has received yet merge into a single signal.
class TokenSource::Timer {
 public:
  explicit Timer(Nanoseconds d) : ch_(std::make_shared<Channel<Time>>(1)) { Reset(d); }
  void Reset(Nanoseconds d) {
    std::lock_guard<std::mutex> l(mu_);
    // Far-away deadlines are clamped so that the clock arithmetic cannot overflow.
    d = std::min<Nanoseconds>(d, std::chrono::hours(24 * 365 * 100));
    // The call holds the queue, not the timer; replacing the handle takes the last arming back.
    timer_ = Executor::Default().After(std::chrono::duration_cast<Executor::Clock::duration>(d),
                                       [ch = ch_] { ch->TrySend(Time::Now()); });
  }
  std::shared_ptr<Channel<Time>> channel() const { return ch_; }

 private:
  std::mutex mu_;
  std::shared_ptr<Channel<Time>> ch_;
  Executor::Timer timer_;  // last: taken back before the members go
};

Result<std::string> EncodeToken(const Token& token) {
  // The ordered object keeps the keys as inserted, so equal tokens encode to equal text;
  // PutToken's comparison with the stored text relies on that.
  jsonw::OrderedJson j = jsonw::OrderedJson::object();
  j["access_token"] = token.AccessToken;
  if (!token.TokenType.empty()) j["token_type"] = token.TokenType;
  if (!token.RefreshToken.empty()) j["refresh_token"] = token.RefreshToken;
  j["expiry"] = token.Expiry.RFC3339Nano();
  if (!token.Extra.empty()) j["extra"] = token.Extra;
  return jsonw::Marshal(j);
}

Result<Token> DecodeToken(std::string_view text) {
  return DecodeFields(text, "access_token", "refresh_token", "expiry", "token_type");
}

Result<Token> GetToken(std::string_view name, const configmap::Getter& m) {
  std::optional<std::string> text = m.Get(std::string(kTokenKey));
  if (!text || text->empty()) return errors::New("empty token found - please run zorvex config again");
  ZX_ASSIGN_OR_RETURN(Token t, DecodeToken(*text));
  // In the older layout "AccessToken" lower-cases to "accesstoken", which is not "access_token",
  // so the first decode leaves the access token empty and the second one below looks for the old
  // names.
  if (!t.AccessToken.empty()) return t;
  ZX_ASSIGN_OR_RETURN(Token old, DecodeFields(*text, "accesstoken", "refreshtoken", "expiry", ""));
  t.AccessToken = old.AccessToken;
  t.RefreshToken = old.RefreshToken;
  t.Expiry = old.Expiry;
  ZX_RETURN_IF_ERROR(PutToken(name, m, t, false));
  return t;
}

Error PutToken(std::string_view name, const configmap::Getter& m, const Token& token, bool new_section) {
  ZX_ASSIGN_OR_RETURN(std::string text, EncodeToken(token));
  std::optional<std::string> old = m.Get(std::string(kTokenKey));
  // Skipping an identical text avoids rewriting the configuration file when nothing changed.
  if (old && *old == text) return {};
  Error err = config::SetValueAndSave(name, kTokenKey, text);
  if (err && new_section) {
    fs::Debugf(name, "Added new token to config, still needs to be saved");
  } else if (err) {
    fs::Errorf(nullptr, "Failed to save new token in config file: %v", err);
  } else {
    fs::Debugf(name, "Saved new token in config file");
  }
  // A failed save still counts as success here, so Token can hand out a good token that could not
  // be written.
  return {};
}

// ---- TokenSource ----

TokenSource::TokenSource(std::string name, configmap::MapperPtr m, oauthutil::Token token, OAuthConfig config,
                         std::shared_ptr<const fshttp::Doer> base)
    : name_(std::move(name)),
      m_(std::move(m)),
      token_(std::move(token)),
      config_(std::move(config)),
      ctx_(ClientContext(std::move(base))) {}

TokenSource::~TokenSource() = default;

// Replaces the held token only with a valid one from the file; on any failure token_ is untouched
// and the caller goes on to refresh. The caller must hold mu_.
bool TokenSource::reReadTokenLocked() {
  Result<std::string> text = config::FileGetFresh(name_, kTokenKey);
  if (!text.ok()) {
    fs::Debugf(name_, "Failed to read token out of config file: %v", text.error());
    return false;
  }
  Result<oauthutil::Token> t = DecodeToken(*text);
  if (!t.ok()) {
    fs::Debugf(name_, "Failed to parse token out of config file: %v", t.error());
    return false;
  }
  if (!t->Valid()) {
    fs::Debugf(name_, "Loaded invalid token from config file - ignoring");
    return false;
  }
  fs::Debugf(name_, "Loaded fresh token from config file");
  // try_emplace keeps what the file's token has and fills in only the extra fields it lacks.
  for (const auto& [k, v] : token_.Extra) t->Extra.try_emplace(k, v);
  token_ = std::move(*t);
  return true;
}

Result<oauthutil::Token> TokenSource::Token(const Context& ctx) {
  // Held through the refresh and its pauses, so concurrent callers queue here and then find the
  // renewed token instead of sending their own refresh.
  std::lock_guard<std::mutex> l(mu_);
  bool reread = false;
  Error last;
  std::optional<oauthutil::Token> got;
  for (int attempt = 1; attempt <= kMaxTries; attempt++) {
    // Checked on every try, so a token another process saves during the pauses ends the loop
    // without a further refresh.
    if (!token_.Valid() && reReadTokenLocked()) reread = true;
    if (token_.Valid()) {
      got = token_;
      break;
    }
    // Cancellation comes from the caller; the client that sends the refresh from the remote.
    Context request = WithHTTPClient(ctx, HTTPClientFrom(ctx_));
    Result<oauthutil::Token> fresh = config_.Refresh(request, token_.RefreshToken);
    if (fresh.ok()) {
      got = std::move(*fresh);
      break;
    }
    last = fresh.error();
    fs::Debugf(name_, "Token refresh failed try %d/%d: %v", attempt, kMaxTries, last);
    // A cancelled wait ends the tries early; the caller then gets the last refresh error, not the
    // cancellation.
    if (ctx.SleepFor(Nanoseconds(retry_pause_ns.load()))) break;
  }
  if (!got) return last;
  // A new token without a field the service gave before (a refresh answer may leave them out)
  // keeps the one it had.
  for (const auto& [k, v] : token_.Extra) got->Extra.try_emplace(k, v);
  // After a re-read token_ already equals *got, so comparing them would miss the change; the flag
  // makes sure the timer is re-armed.
  const bool changed = reread || !(*got == token_);
  token_ = std::move(*got);
  if (changed) {
    if (expiry_timer_) expiry_timer_->Reset(timeToExpiryLocked());
    ZX_RETURN_IF_ERROR(PutToken(name_, *m_, token_, false));
  }
  return token_;
}

void TokenSource::Invalidate() {
  std::lock_guard<std::mutex> l(mu_);
  // Only the access token goes: without one the token is not valid, while the refresh token and
  // extra fields stay for the renewal in Token.
  token_.AccessToken.clear();
}

Nanoseconds TokenSource::timeToExpiryLocked() const {
  // About 95 years, or 3e18 nanoseconds, which fits a signed 64-bit count (up to about 9.2e18) and
  // lies below the Timer's limit of 3,153,600,000 seconds.
  if (token_.Expiry.IsZero()) return std::chrono::seconds(3'000'000'000);
  return token_.Expiry.Sub(Time::Now());
}

Nanoseconds TokenSource::TimeToExpiry() const {
  std::lock_guard<std::mutex> l(mu_);
  return timeToExpiryLocked();
}

std::shared_ptr<Channel<Time>> TokenSource::OnExpiry() {
  std::lock_guard<std::mutex> l(mu_);
  // Made on demand, so a source nobody watches has no timer and Token skips the reset. Later calls
  // return the same queue.
  if (!expiry_timer_) expiry_timer_ = std::make_unique<Timer>(timeToExpiryLocked());
  return expiry_timer_->channel();
}

// ---- Clients ----

std::pair<OAuthConfig, bool> overrideCredentials(std::string_view name, const configmap::Getter& m,
                                                 const OAuthConfig& config) {
  (void)name;
  OAuthConfig out = config;
  bool changed = false;
  auto take = [&](const char* key, std::string& field) {
    std::optional<std::string> v = m.Get(key);
    // An empty setting counts as unset and leaves the backend's value in place.
    if (v && !v->empty()) {
      field = *v;
      changed = true;
    }
  };
  take("client_id", out.ClientID);
  take("client_secret", out.ClientSecret);
  take("auth_url", out.AuthURL);
  take("token_url", out.TokenURL);
  return {std::move(out), changed};
}

Result<AuthClient> NewClientWithBaseClient(std::string_view name, const configmap::MapperPtr& m,
                                           const OAuthConfig& config, std::shared_ptr<const fshttp::Doer> base) {
  auto [conf, changed] = overrideCredentials(name, *m, config);
  (void)changed;
  ZX_ASSIGN_OR_RETURN(Token token, GetToken(name, *m));
  // base is copied here because the next statement moves it into the authorising client; both then
  // send through the same client.
  auto ts = std::make_shared<TokenSource>(std::string(name), m, std::move(token), std::move(conf), base);
  return AuthClient{NewAuthClient(std::move(base), ts), ts};
}

Result<AuthClient> NewClient(std::string_view name, const configmap::MapperPtr& m, const OAuthConfig& config) {
  return NewClientWithBaseClient(name, m, config, fshttp::NewClient(*fs::GetConfig()));
}

// ---- Renew ----

Renew::Renew(std::string name, std::shared_ptr<TokenSource> ts, RunFunc run)
    : name_(std::move(name)), ts_(std::move(ts)), run_(std::move(run)) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel_ = std::move(cancel);
  // The service runs on a raw this, so it must end before the members do; the destructor sees to
  // that. If it cannot start, the Renew still exists but renews nothing by itself.
  auto watcher = Executor::Default().StartService("zx-oauth-renew",
                                                  [this, ctx = std::move(ctx)](std::stop_token) { renewOnExpiry(ctx); });
  if (watcher.ok()) {
    watcher_ = std::move(*watcher);
  } else {
    fs::Errorf(name_, "Token renewal not started: %v", watcher.error());
  }
}

Renew::~Renew() {
  // Cancelling must come first: the watcher ignores its stop token, and only the context wakes it
  // from the expiry queue.
  cancel_();
  watcher_.Stop();
}

// Runs until the context is cancelled. Each signal is used up even when no upload is counted; the
// next one comes after a token change has re-armed the timer.
void Renew::renewOnExpiry(const Context& ctx) {
  std::shared_ptr<Channel<Time>> expiry = ts_->OnExpiry();
  for (;;) {
    if (!expiry->Recv(ctx)) return;
    int32_t uploads = uploads_.load();
    if (uploads == 0) {
      fs::Debugf(name_, "Token expired but no uploads in progress - doing nothing");
      continue;
    }
    fs::Debugf(name_, "Token expired - %d uploads in progress - refreshing", uploads);
    // The token is renewed indirectly: a request made by run_ through the authorising client calls
    // Token, which resets the timer for the next round.
    if (Error err = run_(ctx)) {
      fs::Errorf(name_, "Token refresh failed: %v", err);
    } else {
      fs::Debugf(name_, "Token refresh successful");
    }
  }
}

std::unique_ptr<Renew> NewRenew(std::string name, std::shared_ptr<TokenSource> ts, Renew::RunFunc run) {
  return std::make_unique<Renew>(std::move(name), std::move(ts), std::move(run));
}

std::chrono::nanoseconds SetRetryPauseForTest(std::chrono::nanoseconds pause) {
  // Zero or negative restores the one-second default; the previous pause is returned so that it
  // can be put back.
  if (pause <= std::chrono::nanoseconds::zero()) pause = std::chrono::seconds(1);
  return std::chrono::nanoseconds(retry_pause_ns.exchange(pause.count()));
}

}  // namespace zorvex::oauthutil

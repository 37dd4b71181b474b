#pragma once
// What the cloud backends' benches share. Each bench starts its backend's stand-in in the process,
// makes the remote on it and times the backend ("zorvex") against libcurl making the same requests
// on the same stand-in, the best of ROUNDS rounds counting:
//   - knobs read from the environment (Env, EnvMiB);
//   - the stand-in's CA trusted by the backend and by curl (TrustStandinCA), the OAuth settings of
//     a stand-in's token (OAuthSettings, AccessToken);
//   - a curl handle that trusts that CA and sends a bench's headers (Curl, Headers, Form);
//   - the backend's side of a transfer (PutFrom, ReadToEnd) and a fixed byte pattern (Pattern);
//   - the timing loop (Lap, Best, Duel) and the result lines (RatesLine, TimesLine) in one format:
//       "WHAT: zorvex 80 MiB/s, curl -T 100 MiB/s, ratio 0.80"  (rates; ratio curl's time / ours)
//       "WHAT: zorvex 1.200 s, curl 1.000 s, ratio 1.20"        (times; ratio ours / curl's)
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "fs/config/configmap/configmap.h"
#include "fs/object/object.h"
#include "fs/types.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"

namespace zorvex::bench {

// Resident memory of this process now ("VmRSS:") or at its peak since the last reset ("VmHWM:"),
// in KiB.
inline long StatusKiB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::string(key).size());
  return -1;
}
// The peak memory above what was in use when measuring started.
struct PeakMemory {
  long base = 0;
  void Start() {
    std::ofstream("/proc/self/clear_refs") << "5";
    base = StatusKiB("VmRSS:");
  }
  long AboveKiB() const { return StatusKiB("VmHWM:") - base; }
};

// Seconds on the steady clock.
inline double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// curl write callbacks: drop the body, or append it to the std::string given as user data.
inline size_t discard(char*, size_t n, size_t m, void*) { return n * m; }
inline size_t collect(char* b, size_t n, size_t m, void* u) {
  static_cast<std::string*>(u)->append(b, n * m);
  return n * m;
}

// n bytes of a fixed pattern (byte i is i * 131).
class Pattern final : public io::Reader {
 public:
  explicit Pattern(int64_t n) : left_(n) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (left_ == 0) return {0, io::ErrEOF()};
    size_t k = static_cast<size_t>(std::min<int64_t>(left_, static_cast<int64_t>(p.size())));
    for (size_t i = 0; i < k; i++) p[i] = std::byte(static_cast<unsigned char>((pos_ + i) * 131));
    pos_ += k;
    left_ -= static_cast<int64_t>(k);
    return {k, Error()};
  }

 private:
  int64_t left_;
  uint64_t pos_ = 0;
};
// Pattern's n bytes in memory (what curl sends from).
std::string PatternBytes(int64_t n);

// ---- knobs ----

// The integer in the environment variable name, def when it is unset.
int Env(const char* name, int def);
// A size knob given in MiB (SIZE_MB), in bytes.
int64_t EnvMiB(const char* name, int64_t def_mib);
// Bytes in MiB.
inline double MiB(int64_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// ---- the stand-in ----

// Makes the process's stand-ins trusted by the shared transport (call before any remote is made)
// and returns the CA file curl trusts; empty, with the reason on stderr, when that failed.
std::string TrustStandinCA();
// The access token of a stand-in's token JSON.
std::string AccessToken(const std::string& token_json);
// The settings of a remote signed in with the stand-in's client and token, and extra ones.
std::shared_ptr<configmap::Simple> OAuthSettings(
    const std::string& token_json, std::initializer_list<std::pair<const std::string, std::string>> extra = {});

// ---- the backend's side ----

// Puts size bytes from in as remote through f.Put; nullptr, with "upload: <error>" on stderr,
// when that failed.
fs::ObjectPtr PutFrom(fs::Fs& f, io::Reader& in, const std::string& remote, int64_t size,
                      std::optional<object::HashMap> hashes = std::nullopt);
// PutFrom of size bytes of Pattern.
fs::ObjectPtr PutPattern(fs::Fs& f, const std::string& remote, int64_t size);
// Whether f lists dir with want entries; "list: <error>" on stderr when the listing failed.
bool ListsAll(fs::Fs& f, const std::string& dir, int want);
// A timed step (see Best) that makes a remote with make() untimed, then lists dir on it: 0 when
// that gave want entries, else status.
template <class Make>
auto ListFresh(Make make, std::string dir, int want, int status);
// Opens o and reads it to its end in reads of buffer bytes: the count, or -1 when the open or a
// read failed.
int64_t ReadToEnd(fs::Object& o, size_t buffer = 4 << 20);

// ---- the curl side ----

// A list of request headers ("Name: value"), freed with it.
class Headers {
 public:
  Headers() = default;
  Headers(std::initializer_list<std::string> lines);
  ~Headers();
  Headers(Headers&& other) noexcept;
  Headers& operator=(Headers&& other) noexcept;
  Headers(const Headers&) = delete;
  Headers& operator=(const Headers&) = delete;
  // This list with line added: Headers{auth}.With("Content-Type: application/json").
  Headers With(const std::string& line) const;
  Headers& Add(const std::string& line);
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// A multipart form of a request (curl -F), freed with it.
class Form {
 public:
  explicit Form(CURL* handle);
  ~Form();
  Form(const Form&) = delete;
  Form& operator=(const Form&) = delete;
  Form& Field(const char* name, const std::string& value);
  // A file part of data, copied into the form.
  Form& File(const char* name, const char* filename, std::string_view data);
  // A file part read from data while the request runs (data must outlive it).
  Form& FileView(const char* name, const char* filename, std::string_view data);
  curl_mime* get() const { return mime_; }

 private:
  struct View {
    std::string_view data;
    size_t pos = 0;
  };
  curl_mime* mime_;
  std::vector<std::unique_ptr<View>> views_;
};

// One curl easy handle for a stand-in: it trusts the CA file, sends the handle's headers unless a
// request names others, drops reply bodies unless asked to keep them, and installs no signal
// handlers. The setters return the handle for chaining; the strings they take are not copied
// unless said, so they must outlive the request.
class Curl {
 public:
  explicit Curl(std::string ca, Headers headers = {});
  ~Curl();
  Curl(const Curl&) = delete;
  Curl& operator=(const Curl&) = delete;
  CURL* get() const { return h_; }

  // Back to a new request with the handle's headers, or with headers (an empty list sends none).
  Curl& Reset();
  Curl& Reset(const Headers& headers);
  Curl& Url(const std::string& url);
  // The body of a POST (or of the method set with Method).
  Curl& Post(std::string_view body);
  Curl& Method(const char* method);
  // An upload (curl -T, PUT) of body, read from memory while the request runs.
  Curl& Upload(std::string_view body);
  Curl& SetForm(const Form& form);
  Curl& UserPassword(const std::string& user_colon_password);
  // The reply's body appended to out (the next Perform() drops it again).
  Curl& Collect(std::string& out);
  // The value of the reply header name (any case), kept in out.
  Curl& KeepHeader(std::string name, std::string& out);
  // Runs the request as set up, the reply's body dropped, or appended to reply; true when a reply
  // came (any status).
  bool Perform();
  bool Perform(std::string& reply);
  // The status of the last reply.
  long Status() const;

 private:
  struct Body {
    std::string_view data;
    size_t pos = 0;
  };
  struct Kept {
    std::string name;
    std::string* out = nullptr;
  };
  static size_t ReadBody(char* b, size_t n, size_t m, void* u);
  static size_t ReadHeader(char* b, size_t n, size_t m, void* u);

  CURL* h_;
  std::string ca_;
  Headers headers_;
  Body body_;
  Kept kept_;
};

// ---- timing ----

// The clock of one timed step: runs from the step's start until Stop; Restart leaves out what
// came before (untimed preparation).
class Lap {
 public:
  explicit Lap(int round) : round_(round), start_(now()) {}
  // The round, from 0.
  int round() const { return round_; }
  void Restart() {
    start_ = now();
    end_.reset();
  }
  void Stop() {
    if (!end_) end_ = now();
  }
  double Seconds() const { return end_.value_or(now()) - start_; }

 private:
  int round_;
  double start_;
  std::optional<double> end_;
};

// The least time of a step over the rounds. A step is a callable returning 0 when it went well,
// else the exit status of the bench; it may take the Lap& of its run.
class Best {
 public:
  template <class F>
  int Time(F&& step, int round = 0) {
    Lap lap(round);
    int status;
    if constexpr (std::is_invocable_v<F&, Lap&>) {
      status = step(lap);
    } else {
      status = step();
    }
    lap.Stop();
    if (status == 0) seconds_ = std::min(seconds_, lap.Seconds());
    return status;
  }
  // Seconds (1e9 before a step went well).
  double seconds() const { return seconds_; }

 private:
  double seconds_ = 1e9;
};

// The backend against curl doing the same work.
struct Duel {
  Best ours, curl;
  // rounds rounds of ours then curl's step; the status of the first that failed, else 0.
  template <class O, class C>
  int Run(int rounds, O&& ours_step, C&& curl_step) {
    for (int r = 0; r < rounds; r++) {
      if (int s = ours.Time(ours_step, r)) return s;
      if (int s = curl.Time(curl_step, r)) return s;
    }
    return 0;
  }
};

// The wording of a result line around its figures.
struct Line {
  std::string joint = ": ";     // between what was timed and "zorvex"
  std::string curl = "curl";    // the name of curl's side
  std::string curl_note;        // after curl's figure
  std::string tail;             // after the ratio
  std::string time = "%.3f s";  // the format of a time
};
// "WHAT: zorvex A MiB/s, curl B MiB/s, ratio R" for mib MiB moved by each side; R is curl's time
// over ours (above 1: we are faster). With a newline.
std::string RatesLine(std::string_view what, double mib, double ours_s, double curl_s, const Line& line = {});
inline std::string RatesLine(std::string_view what, double mib, const Duel& d, const Line& line = {}) {
  return RatesLine(what, mib, d.ours.seconds(), d.curl.seconds(), line);
}
// "WHAT: zorvex A s, curl B s, ratio R"; R is our time over curl's (below 1: we are faster).
std::string TimesLine(std::string_view what, double ours_s, double curl_s, const Line& line = {});
inline std::string TimesLine(std::string_view what, const Duel& d, const Line& line = {}) {
  return TimesLine(what, d.ours.seconds(), d.curl.seconds(), line);
}
// Writes a line to stdout.
void Print(const std::string& line);

template <class Make>
auto ListFresh(Make make, std::string dir, int want, int status) {
  return [make = std::move(make), dir = std::move(dir), want, status](Lap& lap) {
    fs::FsPtr f = make();
    if (!f) return status;
    lap.Restart();
    return ListsAll(*f, dir, want) ? 0 : status;
  };
}

}  // namespace zorvex::bench

/*
 * Does the work the cloud benches share: it sends generated bytes through a backend, drives
 * libcurl for the same transfer and formats both times as one result line. A Curl handle is set up
 * by chained setters and run by Perform; Reset begins a new request by clearing the options of the
 * last. libcurl keeps pointers to the header list, the form and the body, so these must live until
 * Perform returns. Failures on the backend's side are printed to stderr and come back as nullptr,
 * false or -1.
 */
#include "bench/cloud_bench.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "fs/fstest/standin/standin.h"
#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::bench {

std::string PatternBytes(int64_t n) {
  Pattern p(n);
  return io::ReadAll(p).value();
}

// Only an unset variable gives def; one that is set but holds no number counts as 0, as atoi
// returns.
int Env(const char* name, int def) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : def;
}

int64_t EnvMiB(const char* name, int64_t def_mib) {
  const char* v = std::getenv(name);
  // The shift applies to the default as well, so both are in MiB: 8 becomes 8,388,608 bytes.
  return (v ? std::atoll(v) : def_mib) << 20;
}

std::string TrustStandinCA() {
  if (Error err = standin::TrustTestCA()) {
    std::fprintf(stderr, "%s\n", err.Message().c_str());
    return "";
  }
  Result<standin::TestCertificates> certs = standin::TestCerts();
  if (!certs.ok()) {
    std::fprintf(stderr, "%s\n", certs.error().Message().c_str());
    return "";
  }
  return certs->ca_file;
}

std::string AccessToken(const std::string& token_json) {
  return jsonw::Json::parse(token_json)["access_token"].get<std::string>();
}

std::shared_ptr<configmap::Simple> OAuthSettings(
    const std::string& token_json, std::initializer_list<std::pair<const std::string, std::string>> extra) {
  std::map<std::string, std::string> m{
      {"client_id", "standin-client"}, {"client_secret", "standin-secret"}, {"token", token_json}};
  // Extra settings are assigned last, so one named like a default, such as client_id, replaces it.
  for (const auto& [k, v] : extra) m[k] = v;
  return std::make_shared<configmap::Simple>(std::move(m));
}

fs::ObjectPtr PutFrom(fs::Fs& f, io::Reader& in, const std::string& remote, int64_t size,
                      std::optional<object::HashMap> hashes) {
  auto info = object::NewStaticObjectInfo(remote, Time::Now(), size, true, std::move(hashes), nullptr);
  Result<fs::ObjectPtr> o = f.Put(Context(), in, info, {});
  if (!o.ok()) {
    std::fprintf(stderr, "upload: %s\n", o.error().Message().c_str());
    return nullptr;
  }
  return *o;
}

fs::ObjectPtr PutPattern(fs::Fs& f, const std::string& remote, int64_t size) {
  Pattern p(size);
  return PutFrom(f, p, remote, size);
}

bool ListsAll(fs::Fs& f, const std::string& dir, int want) {
  Result<fs::DirEntries> l = f.List(Context(), dir);
  if (!l.ok()) {
    std::fprintf(stderr, "list: %s\n", l.error().Message().c_str());
    return false;
  }
  // The count must match exactly; surplus entries fail as missing ones do.
  return static_cast<int>(l->size()) == want;
}

int64_t ReadToEnd(fs::Object& o, size_t buffer) {
  Result<fs::ReadCloserPtr> rc = o.Open(Context(), {});
  if (!rc.ok()) {
    std::fprintf(stderr, "open: %s\n", rc.error().Message().c_str());
    return -1;
  }
  std::vector<std::byte> buf(buffer);
  int64_t got = 0;
  for (;;) {
    io::IoResult res = (*rc)->Read(buf);
    // Counted before the error is looked at, because a read may hand over its last bytes together
    // with the end of file.
    got += static_cast<int64_t>(res.n);
    if (res.err == io::ErrEOF()) break;
    if (res.err) {
      std::fprintf(stderr, "read: %s\n", res.err.Message().c_str());
      got = -1;
      break;
    }
  }
  (*rc)->Close().Ignore();
  return got;
}

// ---- Headers ----

Headers::Headers(std::initializer_list<std::string> lines) {
  for (const std::string& l : lines) Add(l);
}
Headers::~Headers() { curl_slist_free_all(list_); }
// Leaves other with a null list, so its destructor frees nothing and the nodes have one owner.
Headers::Headers(Headers&& other) noexcept : list_(std::exchange(other.list_, nullptr)) {}
Headers& Headers::operator=(Headers&& other) noexcept {
  if (this != &other) {
    curl_slist_free_all(list_);
    list_ = std::exchange(other.list_, nullptr);
  }
  return *this;
}
// Copies line by line, since two Headers sharing nodes would both free them. This list stays as it
// was.
Headers Headers::With(const std::string& line) const {
  Headers out;
  for (const curl_slist* l = list_; l != nullptr; l = l->next) out.Add(l->data);
  out.Add(line);
  return out;
}
Headers& Headers::Add(const std::string& line) {
  // The append copies the string and returns the head of the list, which is new when list_ was
  // null, so the result must be stored.
  list_ = curl_slist_append(list_, line.c_str());
  return *this;
}

// ---- Form ----

Form::Form(CURL* handle) : mime_(curl_mime_init(handle)) {}
Form::~Form() { curl_mime_free(mime_); }

Form& Form::Field(const char* name, const std::string& value) {
  curl_mimepart* part = curl_mime_addpart(mime_);
  curl_mime_name(part, name);
  curl_mime_data(part, value.data(), value.size());
  return *this;
}

Form& Form::File(const char* name, const char* filename, std::string_view data) {
  curl_mimepart* part = curl_mime_addpart(mime_);
  curl_mime_name(part, name);
  curl_mime_filename(part, filename);
  curl_mime_data(part, data.data(), data.size());
  return *this;
}

Form& Form::FileView(const char* name, const char* filename, std::string_view data) {
  // curl holds the raw pointer to this View, so it lives on the heap: growth of views_ moves the
  // unique_ptr and not the View. The destructor frees the form before views_ goes.
  views_.push_back(std::make_unique<View>(View{data}));
  curl_mimepart* part = curl_mime_addpart(mime_);
  curl_mime_name(part, name);
  curl_mime_filename(part, filename);
  curl_mime_data_cb(
      part, static_cast<curl_off_t>(data.size()),
      +[](char* out, size_t size, size_t items, void* u) {
        auto* v = static_cast<View*>(u);
        // Copies what fits and what is left; at the end of the data k is 0, which tells curl the
        // part is finished.
        const size_t k = std::min(size * items, v->data.size() - v->pos);
        std::memcpy(out, v->data.data() + v->pos, k);
        v->pos += k;
        return k;
      },
      +[](void* u, curl_off_t offset, int origin) {
        // Rewinds when curl sends the part again (a redirect or an authentication round).
        auto* v = static_cast<View*>(u);
        // An offset equal to the size is allowed and leaves nothing to read; one beyond it would
        // make the subtraction in the read callback wrap around.
        if (origin != SEEK_SET || offset < 0 || static_cast<size_t>(offset) > v->data.size()) {
          return CURL_SEEKFUNC_CANTSEEK;
        }
        v->pos = static_cast<size_t>(offset);
        return CURL_SEEKFUNC_OK;
      },
      nullptr, views_.back().get());
  return *this;
}

// ---- Curl ----

Curl::Curl(std::string ca, Headers headers) : ca_(std::move(ca)), headers_(std::move(headers)) {
  // A function-local static, so the global set-up runs once per process, before the first handle
  // is made, even with several threads.
  static const bool initialised = curl_global_init(CURL_GLOBAL_ALL) == CURLE_OK;
  (void)initialised;
  h_ = curl_easy_init();
  Reset();
}

Curl::~Curl() { curl_easy_cleanup(h_); }

Curl& Curl::Reset() { return Reset(headers_); }

// Clears the options but keeps the handle's open connections, so later requests can reuse them.
// CA, headers and callbacks have to be set again each time. The list behind headers is not copied
// and must outlast the request.
Curl& Curl::Reset(const Headers& headers) {
  curl_easy_reset(h_);
  body_ = {};
  kept_ = {};
  curl_easy_setopt(h_, CURLOPT_CAINFO, ca_.c_str());
  curl_easy_setopt(h_, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  return *this;
}

Curl& Curl::Url(const std::string& url) {
  curl_easy_setopt(h_, CURLOPT_URL, url.c_str());
  return *this;
}

Curl& Curl::Post(std::string_view body) {
  curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body.data());
  // The explicit size lets the body hold zero bytes; without it curl would measure the body with
  // strlen, and a string_view need not end in a zero.
  curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  return *this;
}

Curl& Curl::Method(const char* method) {
  curl_easy_setopt(h_, CURLOPT_CUSTOMREQUEST, method);
  return *this;
}

size_t Curl::ReadBody(char* b, size_t n, size_t m, void* u) {
  auto* body = static_cast<Body*>(u);
  const size_t k = std::min(n * m, body->data.size() - body->pos);
  std::memcpy(b, body->data.data() + body->pos, k);
  body->pos += k;
  return k;
}

Curl& Curl::Upload(std::string_view body) {
  // The read callback gets the address of this member, so the position survives between its calls.
  // Only the view is stored, not the bytes.
  body_ = {body};
  curl_easy_setopt(h_, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(h_, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h_, CURLOPT_READFUNCTION, ReadBody);
  curl_easy_setopt(h_, CURLOPT_READDATA, &body_);
  return *this;
}

Curl& Curl::SetForm(const Form& form) {
  curl_easy_setopt(h_, CURLOPT_MIMEPOST, form.get());
  return *this;
}

Curl& Curl::UserPassword(const std::string& user_colon_password) {
  curl_easy_setopt(h_, CURLOPT_USERPWD, user_colon_password.c_str());
  return *this;
}

Curl& Curl::Collect(std::string& out) {
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, &out);
  return *this;
}

size_t Curl::ReadHeader(char* b, size_t n, size_t m, void* u) {
  auto* kept = static_cast<Kept*>(u);
  // curl's header line has no terminating zero, so its length comes from n * m.
  std::string_view line(b, n * m);
  const std::string_view name = kept->name;
  // The size test comes first, so the index stays in range. With the name "location", the colon
  // must be at index 8, which keeps longer names with the same start from matching. If the header
  // comes twice, the later value wins.
  if (line.size() > name.size() && line[name.size()] == ':' &&
      strncasecmp(line.data(), name.data(), name.size()) == 0) {
    line.remove_prefix(name.size() + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ')) line.remove_suffix(1);
    *kept->out = std::string(line);
  }
  // curl takes any other count as an error and aborts the transfer, so lines that do not match
  // report their full length too.
  return n * m;
}

Curl& Curl::KeepHeader(std::string name, std::string& out) {
  kept_ = {std::move(name), &out};
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, ReadHeader);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, &kept_);
  return *this;
}

bool Curl::Perform() {
  // Puts the dropping callback back, since an earlier Perform(reply) or Collect left the handle
  // pointing at a caller's string that may be gone by now.
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, nullptr);
  // Rewinds the upload, so the same request can run again without another Upload call.
  body_.pos = 0;
  return curl_easy_perform(h_) == CURLE_OK;
}

bool Curl::Perform(std::string& reply) {
  // The reply is appended, so a string used for several requests grows unless the caller clears
  // it.
  Collect(reply);
  body_.pos = 0;
  return curl_easy_perform(h_) == CURLE_OK;
}

long Curl::Status() const {
  // Stays 0 when no reply has been received.
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

// ---- lines ----

std::string RatesLine(std::string_view what, double mib, double ours, double curl, const Line& line) {
  // Both sides moved the same mib, so curl's time over ours equals our rate over curl's: 8 MiB in
  // 0.1 s against 0.05 s prints 80, 160 and ratio 0.50.
  return gofmt::Sprintf("%s%szorvex %.0f MiB/s, %s %.0f MiB/s%s, ratio %.2f%s\n", what, line.joint, mib / ours,
                        line.curl, mib / curl, line.curl_note, curl / ours, line.tail);
}

std::string TimesLine(std::string_view what, double ours, double curl, const Line& line) {
  // The times are formatted first with the caller's own format and go in as strings. The ratio is
  // the inverse of the one in RatesLine: 0.042 s against 0.025 s gives 1.68.
  return gofmt::Sprintf("%s%szorvex %s, %s %s%s, ratio %.2f%s\n", what, line.joint, gofmt::Sprintf(line.time, ours),
                        line.curl, gofmt::Sprintf(line.time, curl), line.curl_note, ours / curl, line.tail);
}

void Print(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  // Without the flush, lines sent to a pipe or file would stay in the buffer until it fills or the
  // process ends.
  std::fflush(stdout);
}

}  // namespace zorvex::bench

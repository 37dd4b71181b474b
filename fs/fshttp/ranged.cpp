/*
 * Makes the answer to a ranged request carry the asked bytes, whichever 2xx form the server chose.
 * FitToRange turns the Range value into a WantedRange, then either checks a 206 through
 * CheckContentRange or treats the body as the whole object, and in both cases wraps the body in a
 * Cutter when bytes must be dropped. Cutting is lazy: the wrapper discards and counts bytes as the
 * caller reads, so status, headers and length are rewritten before a single byte has been read.
 */
#include "fs/fshttp/ranged.h"

#include <algorithm>
#include <memory>
#include <span>
#include <string>

#include "fs/open_options.h"
#include "lib/io/io.h"

namespace zorvex::fshttp {
namespace {

// Delivers the bytes [skip, skip + limit) of a body (limit -1: to its end).
class Cutter final : public io::ReadCloser {
 public:
  // Takes ownership of the wrapped body; closing or destroying the Cutter is what ends it.
  Cutter(std::unique_ptr<io::ReadCloser> in, int64_t skip, int64_t limit)
      : in_(std::move(in)), skip_(skip), left_(limit) {}

  io::IoResult Read(std::span<std::byte> p) override {
    // The skipped bytes are read and thrown away on the first Read, in pieces of at most 32 KiB.
    // Progress is kept in skip_, so after an error a further Read goes on with what is still to be
    // skipped.
    while (skip_ > 0) {
      std::byte scratch[32 * 1024];
      const size_t want = static_cast<size_t>(std::min<int64_t>(skip_, sizeof scratch));
      io::IoResult r = in_->Read(std::span(scratch, want));
      skip_ -= static_cast<int64_t>(r.n);
      if (r.err) {
        // The object ends before the range starts: nothing to deliver.
        if (r.err == io::ErrEOF()) skip_ = 0;
        return {0, r.err};
      }
    }
    // Reached for a limit of 0 and after the last wanted byte, without touching the wrapped body
    // again. A negative left_ means no limit and passes through both tests.
    if (left_ == 0) return {0, io::ErrEOF()};
    if (left_ > 0 && static_cast<int64_t>(p.size()) > left_) p = p.first(static_cast<size_t>(left_));
    io::IoResult r = in_->Read(p);
    if (left_ > 0) {
      left_ -= static_cast<int64_t>(r.n);
      // End of file is reported together with the last wanted byte, so a body with more data
      // behind the range still looks finished.
      if (left_ == 0 && !r.err) r.err = io::ErrEOF();
    }
    return r;
  }
  Error Close() override { return in_->Close(); }

 private:
  std::unique_ptr<io::ReadCloser> in_;
  int64_t skip_;
  int64_t left_;
};

// Accepts plain digits only, so signs and spaces are refused. Eighteen digits at most keep the
// value below 10^18, which fits int64_t without an overflow check in the loop.
std::optional<int64_t> number(std::string_view t) {
  if (t.empty() || t.size() > 18) return std::nullopt;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

struct ContentRange {
  int64_t first = 0;
  int64_t last = 0;
  std::optional<int64_t> total;  // nothing for "*"
};

// "bytes FIRST-LAST/TOTAL" (TOTAL may be "*").
std::optional<ContentRange> parseContentRange(std::string_view s) {
  if (!s.starts_with("bytes ")) return std::nullopt;
  s.remove_prefix(6);
  const size_t dash = s.find('-');
  const size_t slash = s.find('/');
  // The order check also protects the length slash - dash - 1 below from wrapping around. For
  // "5-12/20" dash is 1 and slash is 4, giving "5" and "12".
  if (dash == std::string_view::npos || slash == std::string_view::npos || dash > slash) return std::nullopt;
  std::optional<int64_t> first = number(s.substr(0, dash));
  std::optional<int64_t> last = number(s.substr(dash + 1, slash - dash - 1));
  if (!first || !last || *last < *first) return std::nullopt;
  ContentRange cr{*first, *last, number(s.substr(slash + 1))};
  // The last position is inclusive, so it must stay below the total: 10-19/15 is refused.
  if (cr.total && cr.last >= *cr.total) return std::nullopt;
  return cr;
}

}  // namespace

std::unique_ptr<io::ReadCloser> CutBody(std::unique_ptr<io::ReadCloser> body, int64_t skip, int64_t limit) {
  return std::make_unique<Cutter>(std::move(body), skip, limit);
}

std::optional<WantedRange> WantedRangeOf(std::string_view range_header) {
  if (range_header.empty()) return std::nullopt;
  Result<fs::RangeOption> r = fs::ParseRangeOption(range_header);
  if (!r.ok()) return std::nullopt;
  if (r->Start >= 0) {
    if (r->End >= 0 && r->End < r->Start) return std::nullopt;
    // Both ends of a Range are inclusive, hence the + 1: "bytes=10-19" becomes offset 10, limit
    // 10.
    return WantedRange{.offset = r->Start, .limit = r->End >= 0 ? r->End - r->Start + 1 : -1};
  }
  // No start but an end is the suffix form, where the parsed End holds the count of trailing
  // bytes.
  if (r->End >= 0) return WantedRange{.offset = 0, .limit = -1, .suffix = r->End};
  return std::nullopt;
}

Error CheckContentRange(std::string_view content_range, std::string_view range_header, const WantedRange& want,
                        bool longer_ok) {
  const Error mismatch =
      errors::Errorf("Content-Range %q does not match the requested range %q", content_range, range_header);
  std::optional<ContentRange> cr = parseContentRange(content_range);
  if (!cr) return mismatch;
  if (want.suffix >= 0) {
    if (!cr->total) return mismatch;
    // A suffix longer than the object means all of it: 500 of 100 bytes starts at 0, while 10 of
    // 100 starts at 90.
    const int64_t expect_first = want.suffix > *cr->total ? 0 : *cr->total - want.suffix;
    return cr->first == expect_first && cr->last == *cr->total - 1 ? Error() : mismatch;
  }
  if (cr->first != want.offset) return mismatch;
  // An open-ended range must run to the object's last byte; with a total of "*" there is nothing
  // to compare with, so the end is accepted.
  if (want.limit < 0) return !cr->total || cr->last == *cr->total - 1 ? Error() : mismatch;
  const int64_t expect_last = want.offset + want.limit - 1;
  if (cr->last == expect_last) return Error();
  if (cr->last > expect_last) return longer_ok ? Error() : mismatch;
  // A range reaching past the end is cut at the object's last byte.
  return cr->total && cr->last == *cr->total - 1 ? Error() : mismatch;
}

Error FitToRange(httpclient::Response& resp, std::string_view range_header, int64_t size) {
  if (resp.status_code < 200 || resp.status_code > 299) return Error();
  // Whatever the method that asked for the bytes (a service may serve downloads to a POST); a
  // HEAD's answer has no body to fit.
  if (resp.method == "HEAD") return Error();
  std::optional<WantedRange> want = WantedRangeOf(range_header);
  if (!want || !resp.body) return Error();
  // Closes the body on the error paths and drops the result of Close, so the caller sees the error
  // that caused it.
  auto fail = [&](Error err) {
    resp.body->Close().Ignore();
    return err;
  };
  if (resp.status_code == 206) {
    const std::string got = resp.header.Get("Content-Range");
    if (Error err = CheckContentRange(got, range_header, *want, true)) return fail(err);
    // Can be dereferenced unchecked: CheckContentRange has just parsed the same string
    // successfully.
    std::optional<ContentRange> cr = parseContentRange(got);
    // Asked for 5-9 and given 5-12, the part holds 8 bytes against a limit of 5, so it is cut and
    // relabelled as 5-9. Nothing is skipped, since the check ensured that the part starts at the
    // asked offset.
    if (want->limit >= 0 && cr->last - cr->first + 1 > want->limit) {
      const int64_t last = cr->first + want->limit - 1;
      resp.body = std::make_unique<Cutter>(std::move(resp.body), 0, want->limit);
      resp.content_length = want->limit;
      resp.header.Set("Content-Length", std::to_string(want->limit));
      resp.header.Set("Content-Range", "bytes " + std::to_string(cr->first) + "-" + std::to_string(last) + "/" +
                                           (cr->total ? std::to_string(*cr->total) : std::string("*")));
    }
    return Error();
  }
  // The whole object, from its first byte.
  const int64_t total = resp.content_length >= 0 ? resp.content_length : size;
  int64_t skip = want->offset;
  int64_t limit = want->limit;
  if (want->suffix >= 0) {
    if (total < 0) {
      return fail(errors::Errorf("can't read the last %d bytes: the server ignored the range and sent no length",
                                 want->suffix));
    }
    skip = want->suffix > total ? 0 : total - want->suffix;
    limit = -1;
  }
  resp.body = std::make_unique<Cutter>(std::move(resp.body), skip, limit);
  resp.status_code = 206;
  resp.status = "206 Partial Content";
  resp.header.Del("Content-Range");
  resp.header.Del("Content-Length");
  resp.content_length = -1;
  if (total >= 0) {
    // The end is exclusive and clamped to the object. For "bytes=18-40" of 20 bytes, skip is 18,
    // limit 23 and end 20, which leaves 2 bytes labelled 18-19/20.
    const int64_t end = limit < 0 ? total : std::min(total, skip + limit);
    resp.content_length = std::max<int64_t>(0, end - skip);
    resp.header.Set("Content-Length", std::to_string(resp.content_length));
    // A range starting at or past the end holds no bytes, and an inclusive first-last pair can't
    // express that, so the header stays absent.
    if (end > skip) {
      resp.header.Set("Content-Range", "bytes " + std::to_string(skip) + "-" + std::to_string(end - 1) + "/" +
                                           std::to_string(total));
    }
  }
  return Error();
}

}  // namespace zorvex::fshttp

#pragma once
// Version numbers of the program and its releases: parsing, printing, ordering.
//
// A `Version` is a list of integers, most significant first: major, minor, then the patch number
// and the count of commits since the release when a version text carries them. A build from a
// development tree ("-DEV" texts) has the two extra elements 999 and 999.
//
// Thread-safety: a Version is a plain value; the functions keep no state.
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::version {

class Version {
 public:
  Version() = default;
  Version(std::initializer_list<int64_t> elements) : elements_(elements) {}
  explicit Version(std::vector<int64_t> elements) : elements_(std::move(elements)) {}

  const std::vector<int64_t>& elements() const { return elements_; }

  // The elements in decimal joined by ".": "1.49.4".
  std::string String() const;

  // Negative when this version is older than `other`, 0 when equal, positive when newer: the
  // difference of the first unequal pair of elements, or, when the shorter list is a prefix of the
  // longer, the difference of the lengths (so 1.49 is older than 1.49.0). A difference too large
  // for the result is clamped, keeping its sign.
  int64_t Cmp(const Version& other) const;

  // Whether this is a build from a development tree: more than three elements, the third and the
  // fourth both 999.
  bool IsGit() const;

  friend bool operator==(const Version&, const Version&) = default;

 private:
  std::vector<int64_t> elements_;
};

// Parses a version text: an optional "zorvex " prefix, "v", major "." minor, optionally "." patch,
// optionally "-" commit count, itself optionally followed by "-g" and a source-revision tag
// (letters, digits, "_", "-", "β"), and optionally a final "-DEV". The patch number defaults to 0
// when a commit count is given; the tag is not kept; "-DEV" appends 999 and 999.
//   "v1.49.4" → 1.49.4, "zorvex v1.49" → 1.49, "v1.49-12-gabcdef" → 1.49.0.12,
//   "v1.49-DEV" → 1.49.999.999.
// Errors: "failed to match version string %q" (the text without "-DEV"). A number too large for
// 64 bits is logged at ERROR level and taken as the largest value.
Result<Version> New(std::string_view text);

}  // namespace zorvex::version

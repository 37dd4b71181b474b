#pragma once
// The one multipart body parser of the stand-ins: an upload sent as multipart/form-data or
// multipart/related, split into its parts with their header fields, so that a stand-in checks the
// fields its service reads (and refuses a malformed body) without a parser of its own.
//
//   auto parts = standin::ParseMultipart(c.Header("Content-Type"), c.body, "form-data");
//   if (!parts.ok()) { c.reply.JSON(400, ...); return; }
//   const standin::MultipartPart* file = standin::FindPart(*parts, "file");
//
// A preamble before the first boundary and an epilogue after the closing one are skipped, as MIME
// allows. Header names are matched without regard to case; quoted parameters may hold
// backslash-escaped characters.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::standin {

struct MultipartPart {
  std::string name;                     // Content-Disposition's "name" parameter ("" without one)
  std::optional<std::string> filename;  // its "filename" parameter, when the part has one
  std::string content_type;             // the part's Content-Type ("" when absent)
  std::string headers;                  // the part's header block as sent, each line ending "\r\n"
  std::string body;
};

// Splits body by the boundary its Content-Type names. subtype, when not empty, is the one accepted
// ("form-data", "related"). Errors: "multipart: not a multipart/SUBTYPE body" (also without a
// boundary parameter), "multipart: no opening boundary", "multipart: a part without a header
// block", "multipart: no closing boundary".
Result<std::vector<MultipartPart>> ParseMultipart(std::string_view content_type, std::string_view body,
                                                  std::string_view subtype = "");

// The first part of that name, or nullptr.
const MultipartPart* FindPart(const std::vector<MultipartPart>& parts, std::string_view name);

// A header parameter's value from a field's value such as `form-data; name="a"; filename="b"`
// (quoted or bare; nullopt when absent). The parameter's name is matched whole and without case.
std::optional<std::string> HeaderParameter(std::string_view value, std::string_view param);

}  // namespace zorvex::standin

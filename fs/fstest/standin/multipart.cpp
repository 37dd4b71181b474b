/*
 * Splits a multipart body by searching for the boundary text that its Content-Type names.
 * ParseMultipart walks from one delimiter to the next, cuts out each part's header block and body,
 * and then reads the part's name, filename and type from that block. The helpers work on views of
 * the input, but the parts returned own copies, so they stay valid after the input is gone.
 */
#include "fs/fstest/standin/multipart.h"

#include "lib/strings/strings.h"

namespace zorvex::standin {
namespace {

using strings::ToLowerASCII;

std::string_view trim(std::string_view s) { return strings::TrimSpace(s); }

// The value of the header field name in a block of "Name: value\r\n" lines.
std::optional<std::string> field(std::string_view block, std::string_view name) {
  const std::string want = ToLowerASCII(name);
  size_t at = 0;
  while (at < block.size()) {
    size_t eol = block.find("\r\n", at);
    if (eol == std::string_view::npos) eol = block.size();
    std::string_view line = block.substr(at, eol - at);
    // After a last line without a line break this lands beyond the end of the block, which ends
    // the loop.
    at = eol + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    if (ToLowerASCII(trim(line.substr(0, colon))) == want) return std::string(trim(line.substr(colon + 1)));
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> HeaderParameter(std::string_view value, std::string_view param) {
  const std::string want = ToLowerASCII(param);
  // Starting at the first semicolon keeps the leading value, such as "form-data", from being taken
  // for a parameter. At the top of each round i is at a semicolon or npos.
  size_t i = value.find(';');
  while (i != std::string_view::npos && i < value.size()) {
    ++i;
    while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
    const size_t eq = value.find('=', i);
    const size_t semi = value.find(';', i);
    // A piece without its own "=" is skipped: in "a; b; c=1" the "b" is passed over and "c" is
    // still found.
    if (eq == std::string_view::npos || (semi != std::string_view::npos && semi < eq)) {
      i = semi;
      continue;
    }
    // The value is read even when the name differs, because a semicolon inside quotes must not end
    // it. Looking for "name" in `x; filename="a;name=b"; name=c` gives "c".
    const bool match = ToLowerASCII(trim(value.substr(i, eq - i))) == want;
    size_t j = eq + 1;
    std::string v;
    if (j < value.size() && value[j] == '"') {
      for (++j; j < value.size() && value[j] != '"'; ++j) {
        if (value[j] == '\\' && j + 1 < value.size()) ++j;
        v += value[j];
      }
      i = value.find(';', j);
    } else {
      const size_t end = value.find(';', j);
      v = std::string(trim(value.substr(j, end == std::string_view::npos ? std::string_view::npos : end - j)));
      i = end;
    }
    if (match) return v;
  }
  return std::nullopt;
}

Result<std::vector<MultipartPart>> ParseMultipart(std::string_view content_type, std::string_view body,
                                                  std::string_view subtype) {
  const std::string type = ToLowerASCII(trim(content_type.substr(0, content_type.find(';'))));
  const std::optional<std::string> boundary = HeaderParameter(content_type, "boundary");
  const bool type_ok = subtype.empty() ? type.starts_with("multipart/") : type == "multipart/" + ToLowerASCII(subtype);
  // An empty boundary is refused because the delimiter would be a bare "--", which any line
  // starting with two dashes would match.
  if (!type_ok || !boundary || boundary->empty()) {
    return errors::New("multipart: not a multipart/" + std::string(subtype.empty() ? "*" : subtype) + " body");
  }
  const std::string delim = "--" + *boundary;
  // The first boundary opens the body or a line of its own after a preamble.
  size_t pos = 0;
  if (!body.starts_with(delim)) {
    // Also when the preamble is empty and the body begins with the line break.
    pos = body.find("\r\n" + delim);
    if (pos == std::string_view::npos) return errors::New("multipart: no opening boundary");
    pos += 2;
  }
  std::vector<MultipartPart> parts;
  for (;;) {
    // At the top of each round pos is at the dashes of a delimiter already found, so this step
    // cannot pass the end of body, and the substr calls below do not throw.
    pos += delim.size();
    if (body.substr(pos, 2) == "--") return parts;
    // Transport padding may follow a boundary before its line ends.
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (body.substr(pos, 2) != "\r\n") return errors::New("multipart: no closing boundary");
    pos += 2;
    MultipartPart part;
    size_t start;
    // The line break after the boundary is already consumed, so a part without headers shows only
    // one more here. A search for the double break would run on into the content.
    if (body.substr(pos, 2) == "\r\n") {
      start = pos + 2;  // a part with no header fields
    } else {
      const size_t hend = body.find("\r\n\r\n", pos);
      if (hend == std::string_view::npos) return errors::New("multipart: a part without a header block");
      // The block keeps the line break of its last header line, while start skips all four
      // characters.
      part.headers = std::string(body.substr(pos, hend + 2 - pos));
      start = hend + 4;
    }
    // The line break before a delimiter belongs to the delimiter, not to the content. If it comes
    // right at start, next equals start and the body is empty.
    const size_t next = body.find("\r\n" + delim, start);
    if (next == std::string_view::npos) return errors::New("multipart: no closing boundary");
    part.body = std::string(body.substr(start, next - start));
    if (std::optional<std::string> d = field(part.headers, "Content-Disposition")) {
      part.name = HeaderParameter(*d, "name").value_or("");
      part.filename = HeaderParameter(*d, "filename");
    }
    part.content_type = field(part.headers, "Content-Type").value_or("");
    parts.push_back(std::move(part));
    pos = next + 2;
  }
}

// The pointer refers into parts and is good only while that vector lives and is not changed.
const MultipartPart* FindPart(const std::vector<MultipartPart>& parts, std::string_view name) {
  for (const MultipartPart& p : parts) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

}  // namespace zorvex::standin

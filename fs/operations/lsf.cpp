#include "fs/operations/lsf.h"

#include <string_view>

#include "fs/operations/listings.h"
#include "lib/csv/csv.h"

namespace zorvex::operations {

namespace {

// The length of the valid UTF-8 character s starts with, 0 when it does not start with one
// (overlong forms, surrogates and values above U+10FFFF are not valid).
size_t firstRuneLen(std::string_view s, char32_t* rune) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  size_t n;
  char32_t r;
  char32_t min;
  if (b0 < 0x80) {
    *rune = b0;
    return 1;
  } else if ((b0 & 0xE0) == 0xC0) {
    n = 2, r = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, r = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, r = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  *rune = r;
  return n;
}

bool needsQuotes(const std::string& field, const std::string& comma) {
  if (field.empty()) return false;
  if (comma.size() == 1) return csv::FieldNeedsQuotes(field, comma[0]);
  // A separator of several bytes: the other rules as csv has them (a quote as the separator adds
  // nothing to them), then the separator itself.
  return csv::FieldNeedsQuotes(field, '"') || field.find(comma) != std::string::npos;
}

void appendRecord(std::string& out, const std::vector<std::string>& fields, const std::string& comma) {
  for (size_t i = 0; i < fields.size(); i++) {
    if (i > 0) out += comma;
    const std::string& field = fields[i];
    if (!needsQuotes(field, comma)) {
      out += field;
      continue;
    }
    out += '"';
    for (char c : field) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
}

}  // namespace

Error ListFormat::SetCSV(bool on) {
  if (!on) {
    csv_comma_.reset();
    return Error();
  }
  if (separator_.empty()) {
    csv_comma_ = ",";
    return Error();
  }
  char32_t r = 0;
  const size_t n = firstRuneLen(separator_, &r);
  if (n == 0 || r == 0 || r == '"' || r == '\r' || r == '\n' || r == 0xFFFD) {
    csv_comma_.reset();
    return csv::ErrInvalidDelim();
  }
  csv_comma_ = separator_.substr(0, n);
  return Error();
}

std::string ListFormat::pathField(const std::string& text, const ListJSONItem& item) const {
  std::string out;
  if (absolute_ && !text.starts_with('/')) out += '/';
  out += text;
  if (item.IsDir && dir_slash_) out += '/';
  return out;
}

void ListFormat::AddPath() {
  AppendOutput([this](const ListJSONItem& item) { return pathField(item.Path, item); });
}

void ListFormat::AddEncrypted() {
  AppendOutput([this](const ListJSONItem& item) { return pathField(item.Encrypted, item); });
}

void ListFormat::AddModTime() {
  AppendOutput([](const ListJSONItem& item) { return listings_internal::localTimeText(item.ModTime.When, false); });
}

void ListFormat::AddSize() {
  AppendOutput([](const ListJSONItem& item) { return std::to_string(item.Size); });
}

void ListFormat::AddHash(hash::Type ht) {
  AppendOutput([name = ht.String()](const ListJSONItem& item) -> std::string {
    if (item.IsDir) return "";
    auto it = item.Hashes.find(name);
    return it != item.Hashes.end() ? it->second : "";
  });
}

void ListFormat::AddID() {
  AppendOutput([](const ListJSONItem& item) { return item.ID; });
}

void ListFormat::AddOrigID() {
  AppendOutput([](const ListJSONItem& item) { return item.OrigID; });
}

void ListFormat::AddTier() {
  AppendOutput([](const ListJSONItem& item) { return item.Tier; });
}

void ListFormat::AddMimeType() {
  AppendOutput([](const ListJSONItem& item) { return item.MimeType; });
}

std::string ListFormat::Format(const ListJSONItem& item) {
  fields_.clear();
  for (const ListFormatField& field : output_) fields_.push_back(field(item));
  buf_.clear();
  if (!csv_comma_) {
    for (size_t i = 0; i < fields_.size(); i++) {
      if (i > 0) buf_ += separator_;
      buf_ += fields_[i];
    }
    return buf_;
  }
  // The record without its line end: a field holding a line feed is quoted, so nothing else of
  // the record can end with one.
  appendRecord(buf_, fields_, *csv_comma_);
  return buf_;
}

}  // namespace zorvex::operations

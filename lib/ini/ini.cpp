/*
 * Keeps an INI file in memory as ordered sections of ordered keys, with their comments, and
 * converts it from and to text. Each list has a map from name to position beside it, so whatever
 * removes or renames an entry must rebuild that map. Public methods of a File take mu_, shared to
 * read and exclusive to change, and then use helpers that expect it to be held. Values are stored
 * as written; "%(name)s" references are expanded only on lookup, in GetLocked. Serialize parses
 * each key line it makes again, and fails rather than write one that would read back differently.
 */
#include "lib/ini/ini.h"

#include <mutex>
#include <optional>
#include <set>

namespace zorvex::ini {
namespace {

// Ends expansions that never settle. With a = %(a)s in section x and no a in "DEFAULT", each round
// puts the same text back; after 200 rounds the value is returned as it stands, still "%(a)s".
constexpr int kMaxExpansionRounds = 200;
// Expansion stops before a value grows past this: references can nest so that each level doubles
// the text.
constexpr size_t kMaxExpandedSize = 1 << 20;

// Makes the empty name and the default section's name the same section. Names must pass through
// here before they are compared or stored.
std::string_view Canon(std::string_view section) {
  return section.empty() ? kDefaultSection : section;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // Covers the fixed-width spaces; the zero-width space U+200B lies just outside and is not
      // trimmed.
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of a white-space character starting at s[i], 0 when there is none. The non-ASCII white
// space characters are all two or three bytes long.
size_t SpaceAt(std::string_view s, size_t i) {
  // Does no bounds check itself, so each use must come after a test that i + k is inside s.
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i >= s.size()) return 0;
  if (b(0) < 0x80) return IsSpaceRune(b(0)) ? 1 : 0;
  // Two-byte UTF-8. C2 A0 gives 2 << 6 | 0x20 = 0xA0, a no-break space, so the result is 2. A lone
  // A0 byte is not white space.
  if (b(0) >= 0xC2 && b(0) <= 0xDF && i + 1 < s.size() && (b(1) & 0xC0) == 0x80)
    return IsSpaceRune(char32_t(b(0) & 0x1F) << 6 | (b(1) & 0x3F)) ? 2 : 0;
  // Three-byte UTF-8: E3 80 80 gives 3 << 12 = 0x3000, so the result is 3. Sequences that are cut
  // short or malformed give 0.
  if ((b(0) & 0xF0) == 0xE0 && i + 2 < s.size() && (b(1) & 0xC0) == 0x80 && (b(2) & 0xC0) == 0x80)
    return IsSpaceRune(char32_t(b(0) & 0x0F) << 12 | char32_t(b(1) & 0x3F) << 6 | (b(2) & 0x3F))
               ? 3
               : 0;
  return 0;
}

// Returns a view into s, so the text behind s must outlive the result.
std::string_view Trim(std::string_view s) {
  for (size_t n; (n = SpaceAt(s, 0)) > 0;) s.remove_prefix(n);
  for (;;) {
    const size_t n = s.size();
    // The end is tested by trying one, two and three bytes back, and the character found there
    // must reach exactly to the end. For "x" followed by C2 A0, one byte back finds no character,
    // two bytes back finds the space.
    if (n >= 1 && SpaceAt(s, n - 1) == 1)
      s.remove_suffix(1);
    else if (n >= 2 && SpaceAt(s, n - 2) == 2)
      s.remove_suffix(2);
    else if (n >= 3 && SpaceAt(s, n - 3) == 3)
      s.remove_suffix(3);
    else
      return s;
  }
}

bool HasOuterSpace(std::string_view s) { return !s.empty() && Trim(s).size() != s.size(); }

// Recognises the names Parse gives to "-" keys: "#12" matches, "#" and "#1a" do not.
bool IsDashKey(std::string_view key) {
  if (key.size() < 2 || key[0] != '#') return false;
  for (char c : key.substr(1))
    if (c < '0' || c > '9') return false;
  return true;
}

struct KeyLine {
  std::string key, value;
};

// Reads a trimmed line that is neither empty, a comment nor a header.
std::optional<KeyLine> ParseKeyLine(std::string_view line) {
  KeyLine kl;
  size_t sep;
  // Reads line[0] unchecked, so the line must not be empty.
  if (line[0] == '`' || line[0] == '"') {
    std::string_view quote = line.substr(0, 1);
    // Six characters are the least that can hold an opening and a closing triple quote; a shorter
    // line is read with a single quote mark.
    if (line[0] == '"' && line.size() >= 6 && line.starts_with("\"\"\"")) quote = line.substr(0, 3);
    const size_t close = line.find(quote, quote.size());
    if (close == std::string_view::npos) return std::nullopt;
    kl.key = line.substr(quote.size(), close - quote.size());
    // Text between the closing quote and the separator is ignored. Unlike a bare key, a quoted one
    // keeps its outer spaces.
    sep = line.find_first_of("=:", close + quote.size());
    if (sep == std::string_view::npos) return std::nullopt;
  } else {
    // The first of either separator wins: "a:b=c" is key "a" with value "b=c". A line that starts
    // with a separator is refused.
    sep = line.find_first_of("=:");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    kl.key = Trim(line.substr(0, sep));
  }
  std::string_view value = Trim(line.substr(sep + 1));
  std::string_view quote;
  // A single backtick alone is an ordinary value. Plain double quotes are not stripped from
  // values: "x" keeps its quotes.
  if (value.size() > 1 && value[0] == '`')
    quote = value.substr(0, 1);
  else if (value.size() >= 6 && value.starts_with("\"\"\""))
    quote = value.substr(0, 3);
  if (!quote.empty()) {
    std::string_view rest = value.substr(quote.size());
    // Searching from the end lets the value contain its own quote mark; whatever follows the last
    // one is dropped. A value with an opening quote and no closing one makes the whole line
    // unreadable.
    const size_t last = rest.rfind(quote);
    if (last == std::string_view::npos) return std::nullopt;
    value = rest.substr(0, last);
  }
  kl.value = value;
  return kl;
}

// The reverse of the key part of ParseKeyLine. Quotes are added where a bare key would be cut at a
// separator, trimmed, or taken for a comment, header or quoted key, using the first quote mark the
// key does not contain. The triple quote is a last resort that can still fail; Serialize catches
// that.
std::string KeyText(std::string_view key) {
  if (IsDashKey(key)) return "-";
  const bool quote = key.find_first_of("=:") != std::string_view::npos || key.starts_with('`') ||
                     key.starts_with('"') || key.starts_with('#') || key.starts_with(';') ||
                     key.starts_with('[') || HasOuterSpace(key) || key == "-";
  if (!quote) return std::string(key);
  if (key.find('`') == std::string_view::npos) return "`" + std::string(key) + "`";
  if (key.find('"') == std::string_view::npos) return "\"" + std::string(key) + "\"";
  return "\"\"\"" + std::string(key) + "\"\"\"";
}

// Quotes a value only where reading would alter it or might take part of it for quotes: " a " is
// written between backticks, and a value holding a backtick goes between triple quotes.
std::string ValueText(std::string_view value) {
  if (value.find('`') != std::string_view::npos) return "\"\"\"" + std::string(value) + "\"\"\"";
  if (HasOuterSpace(value) || (value.size() >= 6 && value.starts_with("\"\"\"")))
    return "`" + std::string(value) + "`";
  return std::string(value);
}

// Makes every kept line start with '#' or ';' so that it reads back as a comment, and drops blank
// lines: "a", an empty line and ";b" become "# a" and ";b".
std::string NormaliseComment(std::string_view comment) {
  std::string out;
  while (!comment.empty()) {
    const size_t nl = comment.find('\n');
    std::string_view line = Trim(comment.substr(0, nl));
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would see the same
    // text for ever.
    comment = nl == std::string_view::npos ? std::string_view() : comment.substr(nl + 1);
    if (line.empty()) continue;
    if (!out.empty()) out += '\n';
    if (line[0] != '#' && line[0] != ';') out += "# ";
    out += line;
  }
  return out;
}

// Finds the leftmost "%(name)s"; returns its position and length, or npos.
std::pair<size_t, size_t> FindReference(std::string_view s) {
  for (size_t i = s.find("%("); i != std::string_view::npos; i = s.find("%(", i + 1)) {
    const size_t close = s.find(')', i + 2);
    // Without a ')' after this point no later "%(" can be closed either, so the search ends.
    if (close == std::string_view::npos) break;
    // An empty name, "%()s", is not a reference. In "a%(b)s", i is 1 and close is 4, so the length
    // is 4 + 2 - 1 = 5.
    if (close > i + 2 && close + 1 < s.size() && s[close + 1] == 's') return {i, close + 2 - i};
  }
  return {std::string_view::npos, 0};
}

// Replaces every occurrence; false (and s unchanged) when the result would exceed max_size.
bool ReplaceAll(std::string& s, const std::string& from, const std::string& to, size_t max_size) {
  // Counting first lets the size be checked before anything is built. The text in from must not be
  // empty, or the searches would never advance.
  size_t count = 0;
  for (size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, hit + from.size()))
    ++count;
  if (to.size() > from.size() && s.size() + count * (to.size() - from.size()) > max_size)
    return false;
  std::string out;
  size_t pos = 0;
  // The search resumes behind the replaced text in the source, so text just inserted is not
  // searched again in this call.
  for (size_t hit = s.find(from); hit != std::string::npos; hit = s.find(from, pos)) {
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos);
  s = std::move(out);
  return true;
}

}  // namespace

// State of one lookup: the "DEFAULT" names being expanded (to cut cycles) and those done.
struct File::Expansion {
  std::set<std::string, std::less<>> active;
  // Failed lookups are kept as well, so a missing name is looked up only once.
  std::map<std::string, Result<std::string>, std::less<>> done;
};

// The pointer refers into keys and is good only until a key is added or removed.
const File::Key* File::Sec::Find(std::string_view key) const {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &keys[it->second];
}
File::Key* File::Sec::Find(std::string_view key) {
  auto it = index.find(key);
  return it == index.end() ? nullptr : &keys[it->second];
}
File::Key& File::Sec::Set(std::string_view key, std::string_view value) {
  if (Key* k = Find(key)) {
    // An existing key keeps its place and its comment; only the value changes.
    k->value = value;
    return *k;
  }
  keys.push_back(Key{std::string(key), std::string(value), ""});
  index.emplace(std::string(key), keys.size() - 1);
  return keys.back();
}
// Needed after an erase, because every later key has moved down by one position.
void File::Sec::Reindex() {
  index.clear();
  for (size_t i = 0; i < keys.size(); ++i) index.emplace(keys[i].name, i);
}

File::File(const File& other) {
  // The mutex is not copied; the new object has its own and needs no lock while it is being built.
  std::shared_lock lock(other.mu_);
  sections_ = other.sections_;
  index_ = other.index_;
}
File& File::operator=(const File& other) {
  if (this == &other) return *this;
  std::scoped_lock lock(mu_);
  std::shared_lock other_lock(other.mu_);
  sections_ = other.sections_;
  index_ = other.index_;
  return *this;
}
File::File(File&& other) noexcept {
  // Exclusive even though other is the source, because moving changes it.
  std::scoped_lock lock(other.mu_);
  sections_ = std::move(other.sections_);
  index_ = std::move(other.index_);
  // A moved-from map may still hold entries, and these would give positions of sections that are
  // gone.
  other.index_.clear();
}
File& File::operator=(File&& other) noexcept {
  if (this == &other) return *this;
  // Taking both mutexes in one scoped_lock avoids a deadlock when two threads move between the
  // same two files in opposite directions.
  std::scoped_lock lock(mu_, other.mu_);
  sections_ = std::move(other.sections_);
  index_ = std::move(other.index_);
  other.sections_.clear();
  other.index_.clear();
  return *this;
}

// The caller holds mu_. The pointer is good only until a section is added or removed.
const File::Sec* File::FindSection(std::string_view name) const {
  auto it = index_.find(Canon(name));
  return it == index_.end() ? nullptr : &sections_[it->second];
}
File::Sec* File::FindSection(std::string_view name) {
  auto it = index_.find(Canon(name));
  return it == index_.end() ? nullptr : &sections_[it->second];
}
// Finds the section or appends an empty one. The caller holds mu_ for writing, unless no other
// thread can see the object, as in Parse. The reference does not survive the next new section.
File::Sec& File::SectionFor(std::string_view name) {
  name = Canon(name);
  if (Sec* s = FindSection(name)) return *s;
  sections_.push_back(Sec{std::string(name), "", {}, {}});
  index_.emplace(std::string(name), sections_.size() - 1);
  return sections_.back();
}
void File::ReindexSections() {
  index_.clear();
  for (size_t i = 0; i < sections_.size(); ++i) index_.emplace(sections_[i].name, i);
}

Result<File> File::Parse(std::string_view text) {
  File f;
  // Skips a UTF-8 byte order mark. It does not count as white space, so it would otherwise become
  // part of the first line and hide a header there.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string section(kDefaultSection);
  std::string comment;
  // Numbers the "-" keys; it starts again at 1 after each header.
  int dash = 1;
  int line_no = 0;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view raw = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    ++line_no;
    std::string_view line = Trim(raw);
    if (line.empty()) continue;
    // Comment lines collect until the next header or stored key takes them; blank lines between do
    // not break the link.
    if (line[0] == '#' || line[0] == ';') {
      if (!comment.empty()) comment += '\n';
      comment += line;
      continue;
    }
    if (line[0] == '[' && line.back() == ']' && line.size() >= 2) {
      section = Trim(line.substr(1, line.size() - 2));
      dash = 1;
      if (section.empty()) continue;  // "[]": an error as soon as a key follows
      // The section exists from its header on, even without keys. A repeated header continues the
      // earlier section.
      Sec& s = f.SectionFor(section);
      if (!comment.empty()) s.comment = std::move(comment);
      comment.clear();
      continue;
    }
    if (section.empty()) {
      return Error(std::make_shared<ParseError>("empty section name not allowed", line_no));
    }
    std::optional<KeyLine> kl = ParseKeyLine(line);
    if (!kl) {
      return Error(
          std::make_shared<ParseError>("could not parse line: " + std::string(line), line_no));
    }
    // Gives each "-" line its own name, so two of them become "#1" and "#2" instead of overwriting
    // each other.
    if (kl->key == "-") kl->key = "#" + std::to_string(dash++);
    if (kl->key.empty()) continue;
    // For a repeated key the last value wins, at the position of the first.
    Key& k = f.SectionFor(section).Set(kl->key, kl->value);
    if (!comment.empty()) k.comment = std::move(comment);
    comment.clear();
  }
  return f;
}

Result<std::string> File::Serialize() const {
  std::shared_lock lock(mu_);
  std::string out;
  for (size_t i = 0; i < sections_.size(); ++i) {
    const Sec& s = sections_[i];
    if (!s.comment.empty()) {
      out += s.comment;
      out += '\n';
    }
    // "DEFAULT" needs no header only where keys before the first header land in it.
    if (s.name != kDefaultSection || i != 0) {
      // A header is read as one line with the name trimmed, so a name with a line break or outer
      // space could not come back the same.
      if (s.name.find('\n') != std::string::npos || Trim(s.name) != s.name || s.name.empty())
        return Errorf("can't write section %q: the name would not read back the same", s.name);
      out += '[';
      out += s.name;
      out += "]\n";
    }
    for (const Key& k : s.keys) {
      if (k.name.find('\n') != std::string::npos || k.value.find('\n') != std::string::npos)
        return Errorf("can't write key %q in section %q: it holds a line break", k.name, s.name);
      std::string line = KeyText(k.name) + " = " + ValueText(k.value);
      // Quoting cannot express every key: one holding '=', a backtick and a triple quote is cut at
      // its inner triple quote, and this check turns that into an error.
      std::optional<KeyLine> back = ParseKeyLine(Trim(line));
      // A numbered key is written as "-", and Parse numbers it anew, so only the form of the name
      // is checked. A key named just "-" fails here.
      const bool same = back && back->value == k.value &&
                        (back->key == "-" ? IsDashKey(k.name) : back->key == k.name);
      if (!same)
        return Errorf("can't write key %q in section %q: it would not read back the same", k.name,
                      s.name);
      if (!k.comment.empty()) {
        out += k.comment;
        out += '\n';
      }
      out += line;
      out += '\n';
    }
    out += '\n';
  }
  return out;
}

Result<std::string> File::GetLocked(std::string_view section, std::string_view key,
                                    Expansion& ex) const {
  section = Canon(section);
  const Sec* s = FindSection(section);
  if (!s) return Errorf("section '%s' not found", section);
  const Key* k = s->Find(key);
  if (!k) {
    const size_t dot = section.rfind('.');
    // A key missing from "a.b.c" is sought in "a.b", then in "a". Each of these sections must
    // exist, or the lookup ends with an error. References are then resolved from the section that
    // holds the key.
    if (dot != std::string_view::npos) return GetLocked(section.substr(0, dot), key, ex);
    return Errorf("key '%s' not found", key);
  }
  std::string value = k->value;
  for (int round = 0; round < kMaxExpansionRounds; ++round) {
    auto [pos, len] = FindReference(value);
    if (pos == std::string::npos) break;
    const std::string ref = value.substr(pos, len);
    // Strips "%(" and ")s", four characters in all: "%(host)s" gives "host".
    const std::string name = ref.substr(2, ref.size() - 4);
    Result<std::string> found = Errorf("key '%s' not found", name);
    // The "DEFAULT" section comes first for a reference. A name already being expanded is a cycle:
    // it is not followed, and found keeps its error.
    if (auto it = ex.done.find(name); it != ex.done.end()) {
      found = it->second;
    } else if (!ex.active.contains(name)) {
      ex.active.insert(name);
      found = GetLocked(kDefaultSection, name, ex);
      ex.active.erase(name);
      ex.done.emplace(name, found);
    }
    std::string replacement;
    if (found.ok()) {
      replacement = *found;
    } else if (section != kDefaultSection) {
      // Falls back to the same section. This value goes in unexpanded, and later rounds handle its
      // references. If neither section has the name, the reference becomes empty text.
      if (const Key* own = s->Find(name)) replacement = own->value;
    }
    // Hitting the size limit is not an error: the value is returned with its remaining references
    // in place.
    if (!ReplaceAll(value, ref, replacement, kMaxExpandedSize)) break;
  }
  return value;
}

Result<std::string> File::Get(std::string_view section, std::string_view key) const {
  // Held for the whole expansion. The recursion goes through GetLocked, since a thread must not
  // lock a shared_mutex it already holds.
  std::shared_lock lock(mu_);
  Expansion ex;
  // The key itself counts as being expanded. With a = x%(b)s and b = y%(a)s in "DEFAULT", a gives
  // "xy"; without this line the cycle would be followed once more, giving "xyx".
  if (Canon(section) == kDefaultSection) ex.active.emplace(key);
  return GetLocked(section, key, ex);
}

// An absent section or key gives the same empty string as an empty value; use Get to tell them
// apart.
std::string File::Value(std::string_view section, std::string_view key) const {
  return Get(section, key).value_or("");
}

std::string File::ValueOr(std::string_view section, std::string_view key,
                          std::string_view def) const {
  Result<std::string> r = Get(section, key);
  // The default also replaces a value that is present but empty, or empty after expansion.
  if (r.ok() && !r->empty()) return *r;
  return std::string(def);
}

void File::Set(std::string_view section, std::string_view key, std::string_view value) {
  // An empty key is ignored before the section could be created.
  if (key.empty()) return;
  std::scoped_lock lock(mu_);
  SectionFor(section).Set(key, value);
}

// Looks in the named section only, not in its dotted parents, and leaves the section in place when
// its last key goes.
bool File::DeleteKey(std::string_view section, std::string_view key) {
  std::scoped_lock lock(mu_);
  Sec* s = FindSection(section);
  if (!s) return false;
  auto it = s->index.find(key);
  if (it == s->index.end()) return false;
  s->keys.erase(s->keys.begin() + static_cast<ptrdiff_t>(it->second));
  s->Reindex();
  return true;
}

bool File::DeleteSection(std::string_view section) {
  std::scoped_lock lock(mu_);
  auto it = index_.find(Canon(section));
  if (it == index_.end()) return false;
  sections_.erase(sections_.begin() + static_cast<ptrdiff_t>(it->second));
  ReindexSections();
  return true;
}

// Gives the values as stored: references stay unexpanded, and keys of dotted parents are not
// included.
Result<std::vector<std::pair<std::string, std::string>>> File::Section(
    std::string_view section) const {
  std::shared_lock lock(mu_);
  const Sec* s = FindSection(section);
  if (!s) return Errorf("section '%s' not found", Canon(section));
  std::vector<std::pair<std::string, std::string>> out;
  out.reserve(s->keys.size());
  for (const Key& k : s->keys) out.emplace_back(k.name, k.value);
  return out;
}

std::vector<std::string> File::Sections() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  out.reserve(sections_.size());
  for (const Sec& s : sections_) out.push_back(s.name);
  return out;
}

// An unknown section gives an empty list, just as one without keys does.
std::vector<std::string> File::Keys(std::string_view section) const {
  std::shared_lock lock(mu_);
  std::vector<std::string> out;
  if (const Sec* s = FindSection(section))
    for (const Key& k : s->keys) out.push_back(k.name);
  return out;
}

bool File::HasSection(std::string_view section) const {
  std::shared_lock lock(mu_);
  return FindSection(section) != nullptr;
}

// Checks this section alone, so it can be false for a key that Get finds through a dotted parent.
bool File::HasKey(std::string_view section, std::string_view key) const {
  std::shared_lock lock(mu_);
  const Sec* s = FindSection(section);
  return s && s->Find(key);
}

Error File::RenameSection(std::string_view from, std::string_view to) {
  std::scoped_lock lock(mu_);
  from = Canon(from);
  to = Canon(to);
  Sec* s = FindSection(from);
  if (!s) return Errorf("section '%s' not found", from);
  // Comes after the existence check, so renaming a section to its own name succeeds only when it
  // exists.
  if (from == to) return Error();
  if (FindSection(to)) return Errorf("section '%s' already exists", to);
  s->name = to;
  ReindexSections();
  return Error();
}

Error File::CopySection(std::string_view from, std::string_view to) {
  std::scoped_lock lock(mu_);
  from = Canon(from);
  to = Canon(to);
  const Sec* s = FindSection(from);
  if (!s) return Errorf("section '%s' not found", from);
  // Also refuses copying a section onto itself.
  if (FindSection(to)) return Errorf("section '%s' already exists", to);
  // Copied before push_back, which may move the sections and leave s dangling. The key index stays
  // right because it holds positions.
  Sec copy = *s;
  copy.name = to;
  sections_.push_back(std::move(copy));
  index_.emplace(std::string(to), sections_.size() - 1);
  return Error();
}

std::string File::SectionComment(std::string_view section) const {
  std::shared_lock lock(mu_);
  const Sec* s = FindSection(section);
  return s ? s->comment : std::string();
}

// Does not create a missing section. Text with nothing but blank lines removes the comment.
bool File::SetSectionComment(std::string_view section, std::string_view comment) {
  std::scoped_lock lock(mu_);
  Sec* s = FindSection(section);
  if (!s) return false;
  s->comment = NormaliseComment(comment);
  return true;
}

std::string File::KeyComment(std::string_view section, std::string_view key) const {
  std::shared_lock lock(mu_);
  const Sec* s = FindSection(section);
  const Key* k = s ? s->Find(key) : nullptr;
  return k ? k->comment : std::string();
}

bool File::SetKeyComment(std::string_view section, std::string_view key, std::string_view comment) {
  std::scoped_lock lock(mu_);
  Sec* s = FindSection(section);
  Key* k = s ? s->Find(key) : nullptr;
  if (!k) return false;
  k->comment = NormaliseComment(comment);
  return true;
}

}  // namespace zorvex::ini

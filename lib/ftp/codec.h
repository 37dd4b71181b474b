#pragma once
// The FTP wire codec: replies, directory listing lines (the Unix "ls -l" style, the DOS style and
// machine listings), passive-mode answers and feature lists, read and written. It knows nothing of
// sockets, so the client (client.h) and a server share it.
//
//   ReplyParser p;
//   for (line : lines) { ZX_ASSIGN_OR_RETURN(auto done, p.Feed(line)); if (done) use(*done); }
//   ZX_ASSIGN_OR_RETURN(std::optional<Entry> e, ParseListLine(line, now));
//
// A reply's text is kept as the server sent it and is never interpreted beyond its code, except
// where the protocol puts numbers in it (the passive-mode port, the feature list).
//
// Thread-safety: free functions are pure; a ReplyParser belongs to one reader.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "lib/errors/errors.h"
#include "lib/timeutil/timeutil.h"

namespace zorvex::ftp {

// One complete reply: its three-digit code and its text (the lines after the code, joined by "\n",
// with the code and its separator taken off the first and the last line).
struct Reply {
  int code = 0;
  std::string message;
};

// A reply whose code was not the one expected. Message: "<code> <text>" ("550 Failed to open
// file."). Nothing else is an ReplyError: network failures, time-outs and malformed replies are
// other errors, so callers can tell the server's answers from a broken connection.
class ReplyError final : public ErrorNode {
 public:
  ReplyError(int code, std::string message) : code_(code), message_(std::move(message)) {}
  std::string Message() const override;
  int code() const { return code_; }
  const std::string& text() const { return message_; }

 private:
  int code_;
  std::string message_;
};

Error NewReplyError(const Reply& r);
// The ReplyError anywhere in err's chain, or null.
const ReplyError* AsReplyError(const Error& err);
// Whether err's chain holds a ReplyError with this code.
bool IsReplyCode(const Error& err, int code);

// Assembles replies from lines (without their CR LF). Single line: "200 text". Multi-line: a first
// line "211-text", any lines, and a last line that starts with the same code and a blank.
class ReplyParser {
 public:
  // The reply when line completes one, nothing while a multi-line reply goes on. A first line that
  // does not start with three digits and a blank or "-" fails with "invalid reply %q".
  Result<std::optional<Reply>> Feed(std::string_view line);
  // Lines taken so far of an unfinished reply.
  size_t pending_lines() const { return lines_; }

 private:
  bool in_multi_ = false;
  int code_ = 0;
  size_t lines_ = 0;
  std::string text_;
};

// The wire form of a reply: one line, or for a text holding "\n" a multi-line reply, each line
// ending in CR LF.
std::string FormatReply(int code, std::string_view text);

// ---- Directory entries ----

enum class EntryType { File, Folder, Link };

struct Entry {
  std::string name;
  std::string target;  // for a link, where it points when the listing says so
  EntryType type = EntryType::File;
  uint64_t size = 0;
  Time time = Time::Unix(0);
};

// One line of a LIST answer. Nothing for lines that name no entry ("total 12", empty lines).
// Understands the Unix style ("-rw-r--r-- 1 owner group 1234 Dec 27 12:00 name", with or without
// the group, times "HH:MM" within the last year relative to now or a year, links shown as
// "name -> target") and the DOS style ("12-27-26  01:02PM  <DIR>  name"). Times are read as UTC.
// Any other line fails with "unsupported LIST line: %q".
Result<std::optional<Entry>> ParseListLine(std::string_view line, Time now);

// One line of an MLSD answer ("type=file;size=12;modify=20261227120000; name"). Nothing for the
// entries of the directory itself and its parent (type cdir and pdir). A line without facts and a
// name fails with "unsupported MLSD line: %q".
Result<std::optional<Entry>> ParseMLSDLine(std::string_view line);

// The Unix-style LIST line of an entry (the form ParseListLine reads; times within 180 days of now
// as "HH:MM", else as the year).
std::string FormatListLine(const Entry& e, Time now);
// The MLSD line of an entry (facts type, size, modify).
std::string FormatMLSDLine(const Entry& e);

// ---- Passive mode and features ----

// The host (dotted) and port of a 227 reply's text "Entering Passive Mode (h1,h2,h3,h4,p1,p2).".
// Errors: "invalid PASV reply %q".
struct HostPort {
  std::string host;
  int port = 0;
};
Result<HostPort> ParsePASV(std::string_view text);
// The port of a 229 reply's text "Entering Extended Passive Mode (|||port|)". Errors: "invalid
// EPSV reply %q".
Result<int> ParseEPSV(std::string_view text);

// The features of a 211 FEAT reply's text: one per line that starts with a blank, the name upper
// case as key, the rest of the line (trimmed) as value ("REST" -> "STREAM").
std::map<std::string, std::string> ParseFeatures(std::string_view text);

}  // namespace zorvex::ftp

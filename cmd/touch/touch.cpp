/*
 * Sets a file's modification time, or creates the file empty when the look-up says it is absent.
 * The command's handler splits the path into a remote and a leaf and runs Touch, which reads the
 * flag values through Opt(). A timestamp text goes through parseTimeArgument, which picks one of
 * two layout tables by length and lets Parse walk it. That happens before the remote is asked for
 * anything.
 */
#include "cmd/touch/touch.h"

#include <array>
#include <cctype>
#include <optional>
#include <vector>

#include "cmd/cmd.h"
#include "fs/config/flags/flags.h"
#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/log.h"
#include "fs/object/object.h"
#include "lib/gofmt/gofmt.h"
#include "lib/timeutil/calendar.h"

namespace zorvex::cmd::touch {

namespace {

// The two accepted forms, element by element: a number of fixed width (year, month, day, hour,
// minute, second) or a literal separator. The names are the reference layout's, as the error
// messages show them.
enum class Field { kYear4, kYear2, kMonth, kDay, kHour, kMinute, kSecond, kLiteral };
// For a number, text is the layout's name for it and its length is the digit count to read; for a
// literal, it is the exact text required.
struct Element {
  Field field;
  std::string_view text;
};
constexpr std::string_view kLongLayout = "2006-01-02T15:04:05";
constexpr std::array<Element, 11> kLongForm = {{{Field::kYear4, "2006"},
                                                {Field::kLiteral, "-"},
                                                {Field::kMonth, "01"},
                                                {Field::kLiteral, "-"},
                                                {Field::kDay, "02"},
                                                {Field::kLiteral, "T"},
                                                {Field::kHour, "15"},
                                                {Field::kLiteral, ":"},
                                                {Field::kMinute, "04"},
                                                {Field::kLiteral, ":"},
                                                {Field::kSecond, "05"}}};
constexpr std::string_view kShortLayout = "060102";
constexpr std::array<Element, 3> kShortForm = {{{Field::kYear2, "06"}, {Field::kMonth, "01"}, {Field::kDay, "02"}}};

// Walks form from left to right, cutting each matched element off the front of rest, so a mismatch
// error can quote the point where matching stopped. For "17.10.30" the year takes "17" and the
// month then fails on ".10.30".
template <size_t N>
Result<Time> Parse(std::string_view text, std::string_view layout, const std::array<Element, N>& form) {
  auto cannot = [&](std::string_view rest, std::string_view elem) {
    return errors::Errorf("parsing time %q as %q: cannot parse %q as %q", text, layout, rest, elem);
  };
  auto out_of_range = [&](std::string_view what) { return errors::Errorf("parsing time %q: %s out of range", text, what); };
  int64_t year = 0;
  // Defaults for fields the form lacks: the short one has no time of day, so it gives midnight.
  int month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::string_view rest = text;
  for (const Element& e : form) {
    if (e.field == Field::kLiteral) {
      if (!rest.starts_with(e.text)) return cannot(rest, e.text);
      rest.remove_prefix(e.text.size());
      continue;
    }
    const size_t width = e.text.size();
    if (rest.size() < width) return cannot(rest, e.text);
    int value = 0;
    for (size_t i = 0; i < width; i++) {
      // The cast matters because std::isdigit is undefined for negative values, which a non-ASCII
      // byte may have as a plain char.
      if (!std::isdigit(static_cast<unsigned char>(rest[i]))) return cannot(rest, e.text);
      value = value * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(width);
    switch (e.field) {
      case Field::kYear4: year = value; break;
      case Field::kYear2: year = value >= 69 ? 1900 + value : 2000 + value; break;
      case Field::kMonth:
        if (value < 1 || value > 12) return out_of_range("month");
        month = value;
        break;
      // Stored unchecked here, as the limit depends on the year and month; the test follows the
      // loop.
      case Field::kDay: day = value; break;
      case Field::kHour:
        if (value > 23) return out_of_range("hour");
        hour = value;
        break;
      case Field::kMinute:
        if (value > 59) return out_of_range("minute");
        minute = value;
        break;
      case Field::kSecond:
        if (value > 59) return out_of_range("second");
        second = value;
        break;
      case Field::kLiteral: break;
    }
  }
  if (!rest.empty()) return errors::Errorf("parsing time %q: extra text: %q", text, rest);
  if (day < 1 || day > DaysInMonth(year, month)) return out_of_range("day");
  // Days since 1970-01-01 become seconds: "171030" is day 17469, and 17469 * 86400 = 1509321600.
  return Time::Unix(DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second);
}

}  // namespace

// The flags keep pointers to its members, so the object must stay at one address; assigning a new
// Options to it resets the values and keeps the bindings.
Options& Opt() {
  static Options* o = new Options();
  return *o;
}

Result<Time> parseTimeArgument(std::string_view text) {
  // Length alone picks the form, so text of other than 19 characters is judged by the short one:
  // "2019-01-02" reads as year 20, month 19 and fails with month out of range.
  if (text.size() == kLongLayout.size()) return Parse(text, kLongLayout, kLongForm);
  return Parse(text, kShortLayout, kShortForm);
}

Error Touch(const Context& ctx, const fs::FsPtr& f, const std::string& file_name) {
  Time t = Time::Now();
  if (!Opt().timeAsArgument.empty()) {
    Result<Time> parsed = parseTimeArgument(Opt().timeAsArgument);
    if (!parsed.ok()) return errors::Wrap(parsed.error(), "failed to parse date/time argument");
    t = *parsed;
  }
  Result<fs::ObjectPtr> found = f->NewObject(ctx, file_name);
  const bool dry_run = fs::GetConfig()->DryRun;
  if (found.ok()) {
    if (dry_run) {
      fs::Logf(*found, "Not setting modification time as --dry-run");
      return Error();
    }
    if (Error err = (*found)->SetModTime(ctx, t)) return errors::Wrap(err, "touch: couldn't set mod time");
    return Error();
  }
  // Only a file that is really absent is made: any other failure of the look-up (a timeout, a
  // refused connection) may hide an existing file, which an empty one must never replace.
  if (found.error() != fs::ErrorObjectNotFound()) return found.error();
  // With --no-create an absent file counts as success, and this comes before the dry-run test, so
  // nothing is logged.
  if (Opt().notCreateNewFile) return Error();
  if (dry_run) {
    fs::Logf(file_name, "Not creating as --dry-run");
    return Error();
  }
  io::StringReader empty("");
  // The time travels in the info with a size of 0 to match the empty reader, so no SetModTime call
  // follows Put.
  fs::ObjectInfoPtr info = object::NewStaticObjectInfo(file_name, t, 0, true, std::nullopt, f);
  return f->Put(ctx, empty, info, {}).error();
}

command::Command& Cmd() {
  static command::Command* c = [] {
    auto* c = new command::Command(command::CommandInfo{
        .Use = "touch remote:path",
        .Short = "Create new file or change file modification time.",
        .Run =
            [](command::Command& self, const std::vector<std::string>& args) {
              CheckArgs(1, 1, self, args);
              FsAndLeaf file = NewFsDstFile(args);
              // Retried, without statistics; each try calls Touch afresh, so without --timestamp a
              // later try takes the current time again.
              cmd::Run(true, false, self, [&] { return Touch(Context(), file.fs, file.leaf); });
            },
    });
    envflags::BoolVarP(c->Flags(), &Opt().notCreateNewFile, "no-create", "C", false,
                       "Do not create the file if it does not exist.");
    envflags::StringVarP(c->Flags(), &Opt().timeAsArgument, "timestamp", "t", "",
                         "Change the modification times to the specified time instead of the current time of day. "
                         "The argument is of the form 'YYMMDD' (ex. 17.10.30) or 'YYYY-MM-DDTHH:MM:SS' "
                         "(ex. 2006-01-02T15:04:05)");
    return c;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::touch

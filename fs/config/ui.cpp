/*
 * Runs the question-and-answer dialogs that list, make, edit, copy, rename and delete remotes and
 * manage the configuration password. EditConfig is the main loop: it reads a letter through
 * Command, picks a remote through ChooseRemote and hands over to a dialog, which changes the data
 * behind getConfigData and then saves. Making and editing share editOptions, which asks through
 * ChooseOption and stores through FileSet. A section needs its "type" before it can be shown or
 * configured. The password generator and the auto-confirm nesting count are process-wide, each
 * behind its own mutex.
 */
#include "fs/config/ui.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

#include "fs/config/config.h"
#include "fs/config/config_internal.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/ui_internal.h"
#include "fs/config_info.h"
#include "fs/log.h"
#include "fs/resolve.h"
#include "lib/gofmt/gofmt.h"
#include "lib/random/random.h"
#include "lib/stdlog/stdlog.h"
#include "lib/strconv/strconv.h"

namespace zorvex::config {

// Declared outside the unnamed namespace so that the calls in ChoosePassword link to the external
// definition; inside it, this would name a different, file-local function.
void wipe(std::string& s);

namespace {

void Print(std::string_view s) {
  // Written by length, so s needs no terminating NUL and a percent sign in it is plain text. The
  // flush brings out prompts such as "name> ", which have no newline to trigger line buffering.
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

template <class... A>
void Printf(std::string_view format, const A&... args) {
  Print(gofmt::Sprintf(format, args...));
}

// Keeps empty pieces, so the result has at least one element: "a,,b" gives "a", "" and "b", and an
// empty s gives one empty string.
std::vector<std::string> Split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// Accepts exactly these spellings. Anything else, "yes" and "tRUE" included, gives nullopt, which
// lets ConfirmWithConfig tell a bad value from false.
std::optional<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::nullopt;
}

struct GeneratorHook {
  std::mutex mu;
  PasswordGeneratorFunc fn;
};

// Allocated once and never freed, so the hook stays usable while static objects are being
// destroyed at exit.
GeneratorHook& Generator() {
  static GeneratorHook* h = new GeneratorHook();
  return *h;
}

Result<std::string> GeneratePassword(int bits) {
  // The function is copied under the lock and called after its release, so a slow generator holds
  // up nobody and one that calls SetPasswordGenerator itself does not deadlock.
  PasswordGeneratorFunc fn;
  {
    std::lock_guard<std::mutex> l(Generator().mu);
    fn = Generator().fn;
  }
  if (fn) return fn(bits);
  return random::Password(bits);
}

std::vector<std::string> SortedSections() {
  // A separate vector, so sorting it leaves the order of the sections in the configuration alone.
  // The numbers shown by ChooseRemote count in this sorted order.
  std::vector<std::string> names = getConfigData()->Sections();
  std::sort(names.begin(), names.end());
  return names;
}

// Asks for a remote name until one is usable; keep (the remote being renamed or copied) is
// accepted even though it exists.
std::string ReadRemoteName(std::string_view keep) {
  for (;;) {
    Print("name> ");
    std::string name = ReadLine();
    // ValidRemoteName refuses an empty name too; testing it first gives the more exact message. It
    // also means that the empty keep passed by NewRemoteName equals no name that gets as far as
    // the comparison below.
    if (name.empty()) {
      Print("Can't use empty name.\n");
    } else if (!ValidRemoteName(name)) {
      Printf("Can't use %q as it has invalid characters in it.\n", name);
    } else if (name != keep && getConfigData()->HasSection(name)) {
      // Making or renaming a remote under a taken name would mix two remotes' settings.
      Printf("Remote %q already exists.\n", name);
    } else {
      return name;
    }
  }
}

bool IsPasswordOption(const fs::RegInfo* ri, std::string_view key) {
  return std::any_of(ri->Options.begin(), ri->Options.end(),
                     [&](const fs::Option& o) { return o.Name == key && o.IsPassword; });
}

// Describes the type held by v, not its value: ChooseOption passes the option's default, so a
// default of false asks for a "boolean value (true or false)". Types without a wording of their
// own fall back to their type name.
std::string KindOf(const fs::OptionValue& v) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return "boolean value (true or false)";
        } else if constexpr (std::is_same_v<T, fs::SizeSuffix>) {
          return "size with suffix k,M,G,T";
        } else if constexpr (std::is_same_v<T, fs::Duration>) {
          return "duration s,m,h,d,w,M,y";
        } else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, int64_t>) {
          return "signed integer";
        } else if constexpr (std::is_same_v<T, unsigned>) {
          return "unsigned integer";
        } else {
          return fs::OptionValueTypeName(v) + " value";
        }
      },
      v);
}

// Returns the password in obscured form, ready to store, or an empty string when an optional one
// is left blank. The plain text is wiped once it has been obscured, and a rejected suggestion is
// wiped before the next one is made.
std::string ChoosePassword(const fs::Option& opt) {
  std::vector<std::string> choices = {"yYes type in my own password", "gGenerate random password"};
  // Command returns only letters it was given, so for a required password the default branch below
  // cannot be reached.
  if (!opt.Required) choices.push_back("nNo leave this optional password blank");
  std::string password;
  switch (Command(choices)) {
    case 'y':
      password = ChangePassword("the");
      break;
    case 'g':
      for (;;) {
        Print("Password strength in bits.\n64 is just about memorable\n128 is secure\n1024 is the maximum\n");
        int bits = ChooseNumber("Bits", 64, 1024);
        Result<std::string> generated = GeneratePassword(bits);
        if (!generated.ok()) stdlog::Fatalf("Failed to make password: %v", generated.error());
        Printf("Your password is: %s\n", *generated);
        Print(
            "Use this password? Please note that an obscured version of this \npassword (and not the password "
            "itself) will be stored under your \nconfiguration file, so keep this generated password in a safe "
            "place.\n");
        if (Confirm()) {
          password = std::move(*generated);
          // Leaves only the for loop; the break after the loop leaves the switch.
          break;
        }
        wipe(*generated);
      }
      break;
    default:  // 'n'
      // Returns before MustObscure, so a blank password stays an empty value, which ShowRemote
      // prints unmasked, and does not become the obscured form of an empty string.
      return "";
  }
  std::string obscured = obscure::MustObscure(password);
  wipe(password);
  return obscured;
}

}  // namespace

bool ValidRemoteName(std::string_view name) {
  // all_of is true for an empty range, hence this separate test. The ranges below compare single
  // bytes, so the result does not depend on the locale and a non-ASCII UTF-8 character is refused.
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
           c == ' ';
  });
}

// ---- Questions ----

char Command(const std::vector<std::string>& commands) {
  // letters holds the accepted answers and joined the prompt text: "yYes" and "nNo" give "yn" and
  // "y/n". Searching letters rather than joined keeps "/" from counting as an answer.
  std::string letters;
  std::string joined;
  for (const std::string& c : commands) {
    if (c.empty()) continue;
    Print(std::string(1, c[0]) + ") " + c.substr(1) + "\n");
    if (!joined.empty()) joined += '/';
    joined += c[0];
    letters += c[0];
  }
  for (;;) {
    Printf("%s> ", joined);
    std::string answer = toLower(ReadLine());
    // "Y" matches 'y' because the answer is lower-cased, but an entry whose own letter is upper
    // case could never be chosen. The size test refuses "yes" as well as an empty line. Since only
    // offered letters come back, callers can let default stand for their last choice.
    if (answer.size() == 1 && letters.find(answer[0]) != std::string::npos) return answer[0];
  }
}

bool Confirm() { return Command({"yYes", "nNo"}) == 'y'; }

bool ConfirmWithConfig(const configmap::Getter& m, std::string_view key, bool default_answer) {
  if (!fs::GetConfig()->AutoConfirm) return Confirm();
  // default_answer survives both a missing key and a value that ParseBool refuses; only the second
  // is logged.
  bool answer = default_answer;
  if (std::optional<std::string> value = m.Get(std::string(key))) {
    if (std::optional<bool> b = ParseBool(*value)) {
      answer = *b;
    } else {
      fs::Errorf(nullptr, "Failed to parse config parameter %s=%q as boolean - using default %v: %v", key, *value,
                 default_answer, strconv::SyntaxError("ParseBool", *value));
    }
  }
  Printf("Auto confirm is set: answering %s, override by setting config parameter %s=%v\n", answer ? "Yes" : "No",
         key, !answer);
  return answer;
}

std::string Choose(std::string_view what, const std::vector<std::string>& values,
                   const std::vector<std::string>& help, bool new_ok) {
  Printf("Choose a number from below, or type in %s value\n", new_ok ? "your own" : "an existing");
  for (size_t i = 0; i < values.size(); i++) {
    std::vector<std::string> lines;
    // lines stays empty only when there is no help entry for this value. An entry that is present
    // but empty still gives one blank line and takes the layout below.
    if (i < help.size()) lines = Split(help[i], '\n');
    if (lines.empty()) {
      Printf("%2d > %s\n", i + 1, values[i]);
      continue;
    }
    // The quoted value closes the entry, so there are at least two rows here and the first and
    // last differ. The number goes on the middle row: two help lines make 3 rows and middle 1, one
    // help line makes 2 rows and middle 0.
    lines.push_back(gofmt::Quote(values[i]));
    const size_t middle = (lines.size() - 1) / 2;
    for (size_t j = 0; j < lines.size(); j++) {
      std::string number = j == middle ? gofmt::Sprintf("%2d", i + 1) : "  ";
      char sep = j == 0 ? '/' : j == lines.size() - 1 ? '\\' : '|';
      Print(number + " " + sep + " " + lines[j] + "\n");
    }
  }
  for (;;) {
    Printf("%s> ", what);
    std::string answer = ReadLine();
    // Numbers are tried before text, even with new_ok: among five values "3" means the third and
    // "9" asks again, so a value that is itself a number has to be picked by its position.
    if (Result<int64_t> n = strconv::Atoi(answer); n.ok()) {
      if (*n >= 1 && *n <= static_cast<int64_t>(values.size())) return values[static_cast<size_t>(*n - 1)];
      continue;
    }
    // This lets an empty line through as well, which ChooseOption needs in order to offer the
    // default on Enter.
    if (new_ok) return answer;
    if (std::find(values.begin(), values.end(), answer) != values.end()) return answer;
  }
}

int ChooseNumber(std::string_view what, int min, int max) {
  for (;;) {
    Printf("%s> ", what);
    Result<int64_t> n = strconv::Atoi(ReadLine());
    if (!n.ok()) {
      Printf("Bad number: %v\n", n.error());
      continue;
    }
    // Compared as 64-bit numbers before the cast to int, so 4294967360 (2^32 + 64) is refused and
    // does not wrap round to 64.
    if (*n < min || *n > max) {
      Printf("Out of range - %d to %d inclusive\n", min, max);
      continue;
    }
    return static_cast<int>(*n);
  }
}

// Hands back the previous function so that a caller can restore it later. A GeneratePassword call
// already under way keeps the copy it took.
PasswordGeneratorFunc SetPasswordGenerator(PasswordGeneratorFunc f) {
  std::lock_guard<std::mutex> l(Generator().mu);
  return std::exchange(Generator().fn, std::move(f));
}

// Decides whether an option or example applies to provider. The filter is a comma-separated list,
// and a leading '!' negates the whole list, not just its first name: "!A,B" accepts C and refuses
// both A and B. When either side is empty everything matches, so nothing is filtered out until a
// provider is set. Names are compared exactly, without trimming blanks or folding case.
bool matchProvider(std::string_view filter, std::string_view provider) {
  if (filter.empty() || provider.empty()) return true;
  bool negate = false;
  if (filter.front() == '!') {
    negate = true;
    filter.remove_prefix(1);
  }
  std::vector<std::string> parts = Split(filter, ',');
  bool found = std::find(parts.begin(), parts.end(), provider) != parts.end();
  return negate ? !found : found;
}

namespace {

// Nesting state shared by the ConfirmSuppressed objects: depth counts the live ones, and saved is
// the AutoConfirm value found by the first, meaningful only while depth is above zero.
struct Suppression {
  std::mutex mu;
  int depth = 0;
  bool saved = false;
};

Suppression& Suppressed() {
  static Suppression* s = new Suppression();
  return *s;
}

}  // namespace

// Only the object that takes depth from 0 to 1 saves the setting; a nested one would read the true
// set here and lose the user's value. If AutoConfirm was false and two objects overlap, depth goes
// to 2 and the last one destroyed restores false, whichever that is.
ConfirmSuppressed::ConfirmSuppressed() {
  Suppression& s = Suppressed();
  std::lock_guard<std::mutex> l(s.mu);
  if (s.depth++ == 0) s.saved = fs::GetConfig()->AutoConfirm;
  fs::EditConfig()->AutoConfirm = true;
}

ConfirmSuppressed::~ConfirmSuppressed() {
  Suppression& s = Suppressed();
  std::lock_guard<std::mutex> l(s.mu);
  if (--s.depth == 0) fs::EditConfig()->AutoConfirm = s.saved;
}

// ---- Options ----

fs::Option fsOption() {
  // Built from the registry on each call, so that NewRemote can ask for the backend through the
  // same ChooseOption as for other options. The default must hold a string, because its type
  // decides how the answer is parsed.
  fs::Option o;
  o.Name = "Storage";
  o.Help = "Type of storage to configure.";
  o.Default = std::string();
  for (const fs::RegInfo* ri : fs::BackendRegistry()) {
    o.Examples.push_back(fs::OptionExample{ri->Name, ri->Description, ""});
  }
  o.Examples.Sort();
  return o;
}

// Asks until an answer fits the option and returns the text to store. Taking the default returns
// an empty string, not the text of the default. Password options leave early through
// ChoosePassword, which has its own prompts and does no parsing by type.
std::string ChooseOption(const fs::Option& opt, std::string_view name) {
  const std::string provider = getConfigData()->Value(name, "provider");
  Printf("%s\n", opt.Help);
  if (opt.IsPassword) return ChoosePassword(opt);

  const std::string kind = KindOf(opt.Default);
  const std::string def = fs::OptionValueString(opt.Default);
  for (;;) {
    Printf("Enter a %s. Press Enter for the default (%q).\n", kind, def);
    std::string answer;
    if (!opt.Examples.empty()) {
      std::vector<std::string> values, help;
      for (const fs::OptionExample& e : opt.Examples) {
        if (!matchProvider(e.Provider, provider)) continue;
        // values and help must grow together, since Choose pairs them by index.
        values.push_back(e.Value);
        help.push_back(e.Help);
      }
      answer = Choose(opt.Name, values, help, true);
    } else {
      Printf("%s> ", opt.Name);
      answer = ReadLine();
    }
    if (answer.empty()) {
      // Enter is refused only when the option is required and its default is empty; a required
      // option with a default accepts it.
      if (opt.Required && def.empty()) {
        Print("This value is required and it has no default.\n");
        continue;
      }
      return "";
    }
    // opt.Default supplies the type to parse into, not a fallback. The text returned below is made
    // from the parsed value, not taken from what was typed.
    Result<fs::OptionValue> v = fs::ParseOptionValue(opt.Default, answer);
    if (!v.ok()) {
      Printf("Failed to parse %q: %v\n", answer, v.error());
      continue;
    }
    return fs::OptionValueExactString(*v);
  }
}

void editOptions(const fs::RegInfo* ri, std::string_view name, bool is_new) {
  Printf("** See help for %s backend at: %s%s/ **\n\n", ri->Name, kDocumentationBase, ri->FileName());
  // Looks for an advanced option that the configurator shows; without one, the second pass below
  // ends before it asks anything.
  const bool has_advanced = std::any_of(ri->Options.begin(), ri->Options.end(), [](const fs::Option& o) {
    return o.Advanced && (o.Hide & fs::OptionHideConfigurator) == 0;
  });
  for (bool advanced : {false, true}) {
    if (advanced) {
      if (!has_advanced) return;
      Print("Edit advanced config? (y/n)\n");
      if (!Confirm()) return;
    }
    for (const fs::Option& opt : ri->Options) {
      if (opt.Advanced != advanced) continue;
      // Read anew for each option, since an earlier answer in this loop may have set "provider"
      // and so decides which later options apply.
      const std::string provider = getConfigData()->Value(name, "provider");
      if (!matchProvider(opt.Provider, provider) || (opt.Hide & fs::OptionHideConfigurator) != 0) continue;
      // A new remote is asked every option that applies. For an existing one, "n" leaves the
      // stored value alone, while "y" followed by Enter passes an empty string to FileSet.
      if (!is_new) {
        Printf("Value %q = %q\n", opt.Name, FileGet(name, opt.Name));
        Print("Edit? (y/n)>\n");
        if (!Confirm()) continue;
      }
      FileSet(name, opt.Name, ChooseOption(opt, name));
    }
  }
}

// Copies in memory only; RenameRemote and CopyRemote do the saving. The returned name tells the
// caller whether anything was copied, since entering the old name again returns before the copy.
std::string copyRemote(std::string_view name) {
  std::string new_name = ReadRemoteName(name);
  if (new_name == name) return new_name;
  auto doc = getConfigData();
  // The copy carries the comments too; its values are then replaced by their expanded forms.
  if (Error err = doc->CopySection(name, new_name); err) fs::Debugf(nullptr, "Copying section: %v", err);
  for (const std::string& key : doc->Keys(name)) doc->Set(new_name, key, doc->Value(name, key));
  return new_name;
}

// ---- Remotes ----

void ShowRemotes() {
  std::vector<std::string> names = SortedSections();
  if (names.empty()) return;
  Printf("%-20s %s\n", "Name", "Type");
  Printf("%-20s %s\n", "====", "====");
  for (const std::string& n : names) Printf("%-20s %s\n", n, FileGet(n, "type"));
}

// With new_ok false only an existing name or its number gets through, so without remotes the
// question could never be answered. EditConfig offers the commands that lead here only when there
// is a section.
std::string ChooseRemote() { return Choose("remote", SortedSections(), {}, false); }

void ShowRemote(std::string_view name) {
  Print("--------------------\n");
  Printf("[%s]\n", name);
  // Needed for the listing below: the backend's options tell which keys hold passwords.
  const fs::RegInfo* ri = MustFindByName(name);
  for (const std::string& key : getConfigData()->Keys(name)) {
    std::string value = FileGet(name, key);
    if (IsPasswordOption(ri, key) && !value.empty()) {
      Printf("%s = *** ENCRYPTED ***\n", key);
    } else {
      Printf("%s = %s\n", key, value);
    }
  }
  Print("--------------------\n");
}

// The result says whether the dialog is finished, not whether the remote was kept. Deletion here
// reaches memory only; NewRemote and EditRemote save right after a true result.
bool OkRemote(std::string_view name) {
  ShowRemote(name);
  switch (Command({"yYes this is OK", "eEdit this remote", "dDelete this remote"})) {
    case 'y':
      return true;
    case 'e':
      return false;
    default:  // 'd'
      getConfigData()->DeleteSection(name);
      return true;
  }
}

// ShowRemote and RemoteConfig both come through here, so a section must have its "type" before
// either is called.
fs::RegInfo* MustFindByName(std::string_view name) {
  std::string type = FileGet(name, "type");
  if (type.empty()) stdlog::Fatalf("Couldn't find type of fs for %q", name);
  return fs::MustFind(type);
}

void RemoteConfig(const Context& ctx, std::string_view name) {
  Print("Remote config\n");
  fs::RegInfo* ri = MustFindByName(name);
  if (ri->Config) ri->Config(ctx, std::string(name), fs::ConfigMap(ri, name));
}

std::string NewRemoteName() { return ReadRemoteName({}); }

void NewRemote(const Context& ctx, std::string_view name) {
  fs::RegInfo* ri = nullptr;
  for (;;) {
    std::string type = ChooseOption(fsOption(), name);
    Result<fs::RegInfo*> found = fs::Find(type);
    if (found.ok()) {
      ri = *found;
      // Set only once the backend has been found, so a mistyped name is never stored, and before
      // OkRemote and RemoteConfig, which look the backend up by it.
      FileSet(name, "type", type);
      break;
    }
    Printf("Bad remote %q: %v\n", type, found.error());
  }
  editOptions(ri, name, true);
  RemoteConfig(ctx, name);
  if (OkRemote(name)) {
    SaveConfig();
    return;
  }
  // EditRemote goes on from the answers held in memory and does the saving itself.
  EditRemote(ctx, ri, name);
}

void EditRemote(const Context& ctx, const fs::RegInfo* ri, std::string_view name) {
  ShowRemote(name);
  Print("Edit remote\n");
  for (;;) {
    editOptions(ri, name, false);
    if (OkRemote(name)) break;
  }
  // Saved before RemoteConfig, so the accepted answers, or the deletion, are written even if the
  // backend's step ends the program.
  SaveConfig();
  // "Delete this remote" also ends the editing; there is nothing left to configure then.
  if (getConfigData()->HasSection(name)) RemoteConfig(ctx, name);
}

void DeleteRemote(std::string_view name) {
  getConfigData()->DeleteSection(name);
  SaveConfig();
}

void RenameRemote(std::string_view name) {
  Printf("Enter new name for %q remote.\n", name);
  std::string new_name = copyRemote(name);
  // Equal names mean that nothing was copied, and deleting the section would then destroy the only
  // one.
  if (new_name != name) {
    getConfigData()->DeleteSection(name);
    SaveConfig();
  }
}

void CopyRemote(std::string_view name) {
  Printf("Enter name for copy of %q remote.\n", name);
  copyRemote(name);
  SaveConfig();
}

void ShowConfigLocation() {
  struct stat st;
  // Only ENOENT counts as a missing file; after another failure, such as a directory that may not
  // be searched, the path is still reported as the stored one.
  if (::stat(ConfigPath().c_str(), &st) != 0 && errno == ENOENT) {
    Print("Configuration file doesn't exist, but zorvex will use this path:\n");
  } else {
    Print("Configuration file is stored at:\n");
  }
  Print(ConfigPath() + "\n");
}

void ShowConfig() {
  Result<std::string> text = getConfigData()->Serialize();
  if (!text.ok()) stdlog::Fatalf("Failed to serialize config: %v", text.error());
  if (text->empty()) {
    Print("; empty config\n");
    return;
  }
  Print(*text);
}

void EditConfig(const Context& ctx) {
  for (;;) {
    // Rebuilt on each pass, because the last command may have made the first remote or deleted the
    // only one.
    std::vector<std::string> choices;
    if (!getConfigData()->Sections().empty()) {
      Print("Current remotes:\n\n");
      ShowRemotes();
      Print("\n");
      choices = {"eEdit existing remote", "nNew remote", "dDelete remote", "rRename remote", "cCopy remote",
                 "sSet configuration password", "qQuit config"};
    } else {
      Print("No remotes found - make a new one\n");
      choices = {"nNew remote", "sSet configuration password", "qQuit config"};
    }
    switch (Command(choices)) {
      case 'e': {
        std::string name = ChooseRemote();
        EditRemote(ctx, MustFindByName(name), name);
        break;
      }
      case 'n': {
        std::string name = NewRemoteName();
        NewRemote(ctx, name);
        break;
      }
      case 'd':
        DeleteRemote(ChooseRemote());
        break;
      case 'r':
        RenameRemote(ChooseRemote());
        break;
      case 'c':
        CopyRemote(ChooseRemote());
        break;
      case 's':
        SetPassword();
        break;
      default:  // 'q'
        return;
    }
  }
}

void SetPassword() {
  for (;;) {
    // Tested again on each pass, so the menu follows the key: once a password has been added, the
    // next round offers to change or remove it.
    if (!hasConfigKey()) {
      Print("Your configuration is not encrypted.\n");
      Print("If you add a password, you will protect your login information to cloud services.\n");
      switch (Command({"aAdd Password", "qQuit to main menu"})) {
        case 'a':
          changeConfigPassword();
          // Saving has to follow the key change, as the file would otherwise be written before the
          // new password is in force. The same order holds for changing and removing it.
          SaveConfig();
          Print("Password set\n");
          break;
        default:  // 'q'
          return;
      }
    } else {
      Print("Your configuration is encrypted.\n");
      switch (Command({"cChange Password", "uUnencrypt configuration", "qQuit to main menu"})) {
        case 'c':
          changeConfigPassword();
          SaveConfig();
          Print("Password changed\n");
          break;
        case 'u':
          clearConfigKey();
          SaveConfig();
          break;
        default:  // 'q'
          return;
      }
    }
  }
}

void Authorize(const Context& ctx, const std::vector<std::string>& args) {
  // Kept in a variable so that it lasts to the end of the function and covers the backend's
  // questions.
  auto confirm = suppressConfirm();
  if (args.size() != 1 && args.size() != 3) stdlog::Fatalf("Invalid number of arguments: %d", args.size());
  fs::RegInfo* ri = fs::MustFind(args[0]);
  if (!ri->Config) stdlog::Fatalf("Can't authorize fs %q", args[0]);

  // ValidRemoteName refuses '*', so this section cannot clash with a remote named through the
  // dialogs.
  const std::string name = "**temp-fs**";
  // Deletes the section and saves on leaving the scope, also when the backend's step throws and
  // the exception is caught further up. It holds a reference to name, which is declared earlier
  // and so outlives it.
  struct DeleteAtEnd {
    const std::string& name;
    ~DeleteAtEnd() { DeleteRemote(name); }
  } cleanup{name};
  // Start from nothing: a section left behind by an interrupted run must not lend its token.
  getConfigData()->DeleteSection(name);
  FileSet(name, "config_authorize", "true");
  if (args.size() == 3) {
    FileSet(name, "client_id", args[1]);
    FileSet(name, "client_secret", args[2]);
  }
  // Called directly and not through RemoteConfig: no "type" is set on this section here, and
  // MustFindByName is fatal without one.
  ri->Config(ctx, name, fs::ConfigMap(ri, name));
}

}  // namespace zorvex::config

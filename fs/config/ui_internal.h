#pragma once
// The editor's inner operations, for the configuration calls of this package and for tests. Not
// for use elsewhere.
#include <functional>
#include <string>
#include <string_view>

#include "fs/registry.h"

namespace zorvex::config {

// Where the documentation of a backend lives: this followed by its FileName and "/".
inline constexpr std::string_view kDocumentationBase = "https://zorvex.org/";

// Whether a provider filter admits provider: always when either is empty; otherwise provider must
// be one of the comma-separated names of the filter, or with a leading "!" none of them.
bool matchProvider(std::string_view filter, std::string_view provider);

// Switches --auto-confirm on until the returned guard goes. Guards may overlap (on several
// threads too): the setting in force before the first comes back when the last goes.
class [[nodiscard]] ConfirmSuppressed {
 public:
  ConfirmSuppressed();
  ~ConfirmSuppressed();
  ConfirmSuppressed(const ConfirmSuppressed&) = delete;
  ConfirmSuppressed& operator=(const ConfirmSuppressed&) = delete;
};
inline ConfirmSuppressed suppressConfirm() { return {}; }

// The option asking for the backend of a new remote: "Storage", one example per backend (its name,
// its description as help), sorted by description.
fs::Option fsOption();

// Asks for one option's value for the remote: a password (typed twice, generated or left blank;
// returned obscured), a value chosen from the option's examples for the remote's provider, or one
// typed in and parsed into the option's kind. Returns the printed form of the value, or "" for
// "use the default".
std::string ChooseOption(const fs::Option& opt, std::string_view name);

// Asks for (new remote) or offers to change (existing remote) each option the configurator shows
// for the remote's provider; the advanced ones only when the user asks for them.
void editOptions(const fs::RegInfo* ri, std::string_view name, bool is_new);

// Asks for a new name and copies every key of the remote there (values as looked up in the file,
// without environment overrides). Accepts `name` itself, which copies nothing. Returns the name.
std::string copyRemote(std::string_view name);

}  // namespace zorvex::config

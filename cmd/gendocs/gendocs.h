#pragma once
// The `gendocs` command: "gendocs output_directory". Writes the reference pages of the program
// into the directory, for a static site generator:
//   DIR/flags.md            the global flags page (the Markdown form of `help flags`), its
//                           "YYYY-MM-DD" placeholders replaced by the stamp;
//   DIR/commands/NAME.md    one page per available command (lib/command/doc.h), each with front
//                           matter (date, title, slug, url), links of the form "/commands/NAME/",
//                           and the sentence pointing to the global flags page before "### SEE ALSO".
// The stamp is the local time in RFC 3339 form with its offset. The global flags are marked hidden
// first, so that no command page lists them. The first error ends the command and is returned
// (files written before it stay).
//
// Thread-safety: runs on the main thread.
#include <string>

#include "lib/command/command.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::gendocs {

// The front matter of the page file at path, with the stamp as its date.
std::string FrontMatter(const std::string& path, const std::string& stamp);
// The link of a page file name: "/commands/" + the name without its extension in lower case + "/".
std::string Link(const std::string& name);
// Writes the pages of root's tree into dir (see above).
Error Generate(command::Command& root, const std::string& dir);

// The command; made on first use, never destroyed.
command::Command& GendocsCommand();
// Adds GendocsCommand() to the root command.
void Register();

}  // namespace zorvex::cmd::gendocs

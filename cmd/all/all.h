#pragma once
// The one list of the program's commands.
namespace zorvex::cmd::all {

// Adds every command to the root command, in the order of the command list. Called once by the
// program's main before the command line is parsed.
void Register();

}  // namespace zorvex::cmd::all

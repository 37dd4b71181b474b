#pragma once
// The one list of the program's backends.
namespace zorvex::backend::all {

// Registers every backend, in the registry's order. Called once by the program's main before the
// command line is parsed.
void Register();

}  // namespace zorvex::backend::all

#pragma once
// Running the program under test as a child process and collecting what it did.
#include <map>
#include <string>
#include <vector>

namespace zorvex::e2e {

struct Outcome {
  int status = -1;   // exit status; 128 + the signal number when a signal ended it
  std::string out;   // standard output
  std::string err;   // standard error
};

// Runs the program with args (without the program name), with the environment of this process
// minus every ZORVEX_ and XDG_ variable, plus XDG_CONFIG_HOME and XDG_CACHE_HOME in a fresh
// directory, plus env. Standard input is /dev/null.
Outcome Zorvex(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});
// The same for any program (args[0], looked up in PATH when it has no "/").
Outcome Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {});

// Zorvex with `input` as standard input (a file holding it), for answering interactive questions.
Outcome ZorvexWithInput(const std::vector<std::string>& args, const std::string& input,
                        const std::map<std::string, std::string>& env = {});

// A new empty directory under the temporary directory, removed with everything in it at exit.
std::string TempDir();

}  // namespace zorvex::e2e

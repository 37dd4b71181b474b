#pragma once
// Running the program under test as a child process and collecting what it did.
#include <map>
#include <memory>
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

// How to run the program, beyond its arguments.
struct RunOptions {
  std::map<std::string, std::string> env;  // added to the environment as for Zorvex
  std::string stdin_path = "/dev/null";    // opened read-only as standard input
  int uid = -1;                             // when >= 0 (and this process is root): run as this
                                            // user and group, which then own the run's directory
};

// The program running in the background.
class Started {
 public:
  Started() = default;
  Started(const Started&) = delete;
  Started& operator=(const Started&) = delete;
  Started(Started&& o) noexcept;
  // Kills the program (SIGKILL) and reaps it when it was not waited for.
  ~Started();

  int pid() const { return pid_; }
  // Sends the signal to the program.
  void Signal(int sig) const;
  // Waits for the program to end and collects what it did. Once only.
  Outcome Wait();

 private:
  friend Started Start(const std::vector<std::string>& args, const RunOptions& opts);
  int pid_ = -1;
  std::string out_path_, err_path_, spawn_error_;
};

// Starts the program with args and returns at once.
Started Start(const std::vector<std::string>& args, const RunOptions& opts);

// A long-running command of the program (a server) on a free port of 127.0.0.1, given to it as
// addr_flag ("--addr", "--rc-addr") "127.0.0.1:PORT" after args, followed by extra. up() once the
// port answers (up to five ports are tried, 30 s each); stopped with SIGTERM when destroyed.
class Serving {
 public:
  explicit Serving(std::vector<std::string> args, const std::string& addr_flag = "--addr",
                   std::vector<std::string> extra = {});
  ~Serving();
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  bool up() const { return up_; }
  int port() const { return port_; }
  // The server's process ID (its /proc entry), -1 once stopped.
  int pid() const;
  // scheme://127.0.0.1:PORT (no "/" after it).
  std::string URL(const std::string& scheme = "http") const;
  void Signal(int sig) const;
  // Stops the server and gives what it did. Once only.
  Outcome Stop();

 private:
  int port_ = 0;
  bool up_ = false;
  std::unique_ptr<Started> proc_;
};
// Start and Wait.
Outcome ZorvexWith(const std::vector<std::string>& args, const RunOptions& opts);

}  // namespace zorvex::e2e

#include "test/run.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace zorvex::e2e {
namespace {

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string>& Made() {
  static auto* dirs = new std::vector<std::string>();
  return *dirs;
}

void RemoveMade() {
  for (const std::string& d : Made()) {
    std::error_code ec;
    std::filesystem::remove_all(d, ec);
  }
}

}  // namespace

std::string TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zorvex-e2e-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  static const bool registered = (std::atexit(RemoveMade), true);
  (void)registered;
  Made().push_back(tmpl);
  return tmpl;
}

namespace {

// Runs args (the program first, looked up in PATH) with standard input from stdin_path.
Outcome Spawn(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
              const std::string& stdin_path) {
  const std::string dir = TempDir();
  const std::string out_path = dir + "/stdout", err_path = dir + "/stderr";

  std::vector<std::string> envs;
  for (char** e = environ; *e != nullptr; e++) {
    if (std::strncmp(*e, "ZORVEX_", 7) == 0 || std::strncmp(*e, "XDG_", 4) == 0) continue;
    envs.emplace_back(*e);
  }
  // Keep the user's own configuration and cache out of it, unless the test names them.
  if (!env.contains("XDG_CONFIG_HOME")) envs.push_back("XDG_CONFIG_HOME=" + dir + "/config");
  if (!env.contains("XDG_CACHE_HOME")) envs.push_back("XDG_CACHE_HOME=" + dir + "/cache");
  for (const auto& [k, v] : env) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (std::string& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_s = args;
  std::vector<char*> argv;
  for (std::string& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, stdin_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid;
  Outcome o;
  int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    o.err = std::string("spawn failed: ") + std::strerror(rc);
    return o;
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.status = 128 + WTERMSIG(status);
  o.out = ReadFile(out_path);
  o.err = ReadFile(err_path);
  return o;
}

std::vector<std::string> WithBinary(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ZORVEX_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

}  // namespace

Outcome Zorvex(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return Spawn(WithBinary(args), env, "/dev/null");
}

Outcome ZorvexWithInput(const std::vector<std::string>& args, const std::string& input,
                        const std::map<std::string, std::string>& env) {
  const std::string path = TempDir() + "/stdin";
  std::ofstream(path, std::ios::binary) << input;
  return Spawn(WithBinary(args), env, path);
}

Outcome Program(const std::vector<std::string>& args, const std::map<std::string, std::string>& env) {
  return Spawn(args, env, "/dev/null");
}

}  // namespace zorvex::e2e

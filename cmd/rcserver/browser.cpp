#include "cmd/rcserver/browser.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

extern char** environ;

namespace zorvex::rcserver {
namespace {

std::mutex& OpenerMutex() {
  static auto* mu = new std::mutex();
  return *mu;
}

BrowserOpener& CurrentOpener() {
  static auto* opener = new BrowserOpener();
  return *opener;
}

void SpawnBrowser(const std::string& url) {
  const char* browser = std::getenv("BROWSER");
  std::string program = browser != nullptr && *browser != '\0' ? browser : "xdg-open";
  std::string arg = url;
  std::vector<char*> argv = {program.data(), arg.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

void OpenBrowser(const std::string& url) {
  BrowserOpener opener;
  {
    std::lock_guard lock(OpenerMutex());
    opener = CurrentOpener();
  }
  if (opener) {
    opener(url);
  } else {
    SpawnBrowser(url);
  }
}

BrowserOpener SetBrowserOpener(BrowserOpener opener) {
  std::lock_guard lock(OpenerMutex());
  BrowserOpener old = std::move(CurrentOpener());
  CurrentOpener() = std::move(opener);
  return old;
}

}  // namespace zorvex::rcserver

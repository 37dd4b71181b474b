/*
 * Opens a URL through a process-wide opener that can be swapped at run time. OpenBrowser reads the
 * opener under a mutex and falls back to SpawnBrowser when it is empty.
 */
#include "cmd/rcserver/browser.h"

#include <cstdlib>
#include <mutex>

#include "lib/process/process.h"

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
  process::StartDetached({.argv = {program, url}}).Ignore();
}

}  // namespace

void OpenBrowser(const std::string& url) {
  BrowserOpener opener;
  {
    // The opener is copied out and the lock released before the call, so an opener may itself call
    // SetBrowserOpener without deadlock.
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

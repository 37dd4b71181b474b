#include "fs/config_info.h"

#include "fs/env.h"
#include "fs/fspath/fspath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace zorvex::fs {

ConfigInfo NewConfig() { return ConfigInfo{}; }

namespace {

struct Published {
  // Serializes the writers: an edit copies, changes and publishes under it, so no change is lost.
  std::mutex write_mu;
  // Guards only the copy and the swap of `current`, never any work. (g++ 12's
  // std::atomic<std::shared_ptr> would do the same with a lock bit ThreadSanitizer cannot see.)
  std::mutex slot_mu;
  std::shared_ptr<const ConfigInfo> current = std::make_shared<const ConfigInfo>(NewConfig());

  std::shared_ptr<const ConfigInfo> Load() {
    std::lock_guard lock(slot_mu);
    return current;
  }
  void Store(std::shared_ptr<const ConfigInfo> next) {
    {
      std::lock_guard lock(slot_mu);
      current.swap(next);
    }
    // The previous snapshot goes here, outside the lock, when this was its last holder.
  }
};

Published& State() {
  static Published* state = new Published();
  return *state;
}

// Whether this thread holds the writers' lock: a second edit on the same thread would wait for
// itself forever, so it is refused loudly instead.
thread_local bool editing = false;

void RefuseNestedEdit() {
  if (!editing) return;
  std::fputs("fs: the settings are already being edited on this thread (nested EditConfig/SetConfig)\n", stderr);
  std::abort();
}

// Publishes c; the caller holds the writers' lock.
void PublishLocked(ConfigInfo c) {
  const LogLevel level = c.LogLevel;
  State().Store(std::make_shared<const ConfigInfo>(std::move(c)));
  config_internal::PublishedLogLevel().store(level, std::memory_order_relaxed);
}

}  // namespace

namespace config_internal {
std::atomic<LogLevel>& PublishedLogLevel() {
  static auto* level = new std::atomic<LogLevel>(NewConfig().LogLevel);
  return *level;
}
}  // namespace config_internal

std::shared_ptr<const ConfigInfo> GetConfig() { return State().Load(); }

void SetConfig(ConfigInfo c) {
  RefuseNestedEdit();
  std::lock_guard lock(State().write_mu);
  PublishLocked(std::move(c));
}

ConfigEdit::ConfigEdit() {
  RefuseNestedEdit();
  lock_ = std::unique_lock(State().write_mu);
  editing = true;
  copy_ = *State().Load();
}

ConfigEdit::ConfigEdit(ConfigEdit&& other) noexcept
    : lock_(std::move(other.lock_)), copy_(std::move(other.copy_)), done_(other.done_) {
  other.done_ = true;
}

ConfigEdit::~ConfigEdit() { Finish(true); }

void ConfigEdit::Publish() { Finish(true); }

void ConfigEdit::Discard() { Finish(false); }

void ConfigEdit::Finish(bool publish) {
  if (done_) return;
  done_ = true;
  if (publish) PublishLocked(std::move(copy_));
  editing = false;
  lock_.unlock();
}

ConfigEdit EditConfig() { return ConfigEdit(); }

ConfigFileGetFunc ConfigFileGet = [](const std::string&, const std::string&) {
  return std::pair<std::string, bool>{std::string(), false};
};

ConfigFileSetFunc ConfigFileSet = [](const std::string&, const std::string&, const std::string&) {
  return errors::New("no config file set handler");
};

CountErrorFunc CountError = [](const Error&) {};

namespace {

std::string HomeDir() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return "";
}

}  // namespace

std::string ShellExpand(std::string_view s) {
  if (s.empty()) return std::string();
  std::string text(s);
  if (text[0] == '~' && (text.size() == 1 || text[1] == '/' || text[1] == '\\')) {
    std::string home = HomeDir();
    if (!home.empty()) text = fspath::Clean(home + "/" + text.substr(1));
  }
  return ExpandEnv(text);
}

}  // namespace zorvex::fs

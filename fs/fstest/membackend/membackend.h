#pragma once
// The in-memory remote (fs/fstest/memfs) as a registered backend named "memory", for tests that
// go through remote strings, the settings map and the remote cache:
//
//   membackend::Register();                       // once per test program; later calls do nothing
//   auto [f, err] = cache::Get(ctx, ":memory:dir");  // or a section with type = memory
//
// Remotes of one configuration name share one store, as remotes of one real account share their
// data: "mem:a" and "mem:b" see the same files. `Reset` forgets every store.
//
// Options (read through the settings map like any backend's):
//   case_insensitive  bool           names differing only in ASCII case are the same (for a new store)
//   duplicate_files   bool           offer PutUnchecked, which may make duplicate names
//   precision         Duration       how exactly modification times are kept (default 1ns;
//                                    "off" keeps none)
//   quota             SizeSuffix     total bytes About reports (default off: none)
//   disable           CommaSepList   optional features to leave out: copy, move, dir_move, purge,
//                                    list_r, put_stream, about
// The constructor fails with the configstruct error for a value that does not parse and with
// "unknown feature %q" for a name in disable it does not know. A root that names an object gives
// the remote of its parent together with fs::ErrorIsFile().
//
// Thread-safety: every function may be called from any thread.
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "fs/config/configstruct/configstruct.h"
#include "fs/config_info.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/registry.h"

namespace zorvex::membackend {

// The backend's options record.
struct Options {
  bool CaseInsensitive = false;
  bool DuplicateFiles = false;
  fs::Duration Precision;
  fs::SizeSuffix Quota;
  fs::CommaSepList Disable;
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(CaseInsensitive, "case_insensitive"),
                   ZX_FIELD(DuplicateFiles, "duplicate_files"),
                   ZX_FIELD(Precision, "precision"),
                   ZX_FIELD(Quota, "quota"),
                   ZX_FIELD(Disable, "disable"));
  // clang-format on
};

// Registers the backend "memory" the first time; returns its registration.
fs::RegInfo* Register();

// The store of configuration name `name`, made when missing.
std::shared_ptr<memfs::Store> StoreFor(const std::string& name, bool case_insensitive = false);

// Forgets every store (remotes already made keep theirs).
void Reset();

// ---- Other helpers for tests that resolve remote strings ----

// Replaces the configuration-file hooks (fs::ConfigFileGet, fs::ConfigFileSet) with an in-memory
// file for the life of the object, and restores the previous hooks when it goes. One at a time.
class ScopedConfigFile {
 public:
  using Sections = std::map<std::string, std::map<std::string, std::string>>;
  explicit ScopedConfigFile(Sections sections = {});
  ScopedConfigFile(const ScopedConfigFile&) = delete;
  ScopedConfigFile& operator=(const ScopedConfigFile&) = delete;
  ~ScopedConfigFile();

  // The value stored under section and key, or nothing.
  std::optional<std::string> Value(const std::string& section, const std::string& key) const;
  // Saves through the hook fail with err from now on (none: they succeed again).
  void FailSaves(Error err);

 private:
  struct State;
  std::shared_ptr<State> state_;
  fs::ConfigFileGetFunc saved_get_;
  fs::ConfigFileSetFunc saved_set_;
};

// Sets (or, with nothing, unsets) an environment variable for the life of the object and restores
// the previous state when it goes.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

}  // namespace zorvex::membackend

/*
 * Makes an in-memory remote available as the backend type "memory" and lets tests swap the config
 * file and an environment variable for a limited scope. Creating a remote parses its options,
 * fetches the store kept under the remote's name and passes both to memfs, so remotes of one name
 * are given the same store until Reset. The scoped classes save the previous state in their
 * constructors and put it back in their destructors, so nested ones must end in reverse order.
 */
#include "fs/fstest/membackend/membackend.h"

#include <cstdlib>
#include <map>
#include <mutex>

namespace zorvex::membackend {
namespace {

struct Stores {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<memfs::Store>> by_name;
};

// Allocated once and never deleted, so the table stays usable from destructors that run at program
// exit.
Stores& TheStores() {
  static auto* s = new Stores();
  return *s;
}

fs::NewFsResult NewFs(const Context&, const std::string& name, const std::string& root, const configmap::MapperPtr& m) {
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  memfs::Options mo;
  mo.name = name;
  mo.root = root;
  mo.store = StoreFor(name, opt.CaseInsensitive);
  mo.duplicate_files = opt.DuplicateFiles;
  // With precision off, the remote reports that it keeps no modification times, instead of a
  // precision of zero.
  mo.precision = opt.Precision.IsSet() ? opt.Precision.ns() : fs::ModTimeNotSupported;
  // A negative quota such as the default -1 means off and leaves the memfs default; 0 is passed on
  // as a real quota.
  if (opt.Quota >= 0) mo.quota = opt.Quota.value();
  for (const std::string& feature : opt.Disable.items) {
    if (feature == "copy") {
      mo.copy = false;
    } else if (feature == "move") {
      mo.move = false;
    } else if (feature == "dir_move") {
      mo.dir_move = false;
    } else if (feature == "purge") {
      mo.purge = false;
    } else if (feature == "list_r") {
      mo.list_r = false;
    } else if (feature == "put_stream") {
      mo.put_stream = false;
    } else if (feature == "about") {
      mo.about = false;
    } else {
      // A misspelt feature fails the creation, so a test can't run with the feature still on.
      return {nullptr, errors::Errorf("unknown feature %q", feature)};
    }
  }
  return memfs::NewFs(std::move(mo));
}

}  // namespace

// The function-local static makes repeated calls register once and return the same record.
fs::RegInfo* Register() {
  static fs::RegInfo* info = fs::Register({
      .Name = "memory",
      .Description = "In memory object storage system.",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "case_insensitive",
               .Help = "Treat names that differ only in letter case as the same name.",
               .Default = false},
              {.Name = "duplicate_files", .Help = "Allow several objects with the same name.", .Default = false},
              {.Name = "precision",
               .Help = "How exactly modification times are kept (off: not at all).",
               .Default = fs::Duration(std::chrono::nanoseconds(1)),
               .Advanced = true},
              {.Name = "quota",
               .Help = "Total size About reports (off: none).",
               .Default = fs::SizeSuffix(-1),
               .Advanced = true},
              {.Name = "disable",
               .Help = "Optional features to leave out (copy, move, dir_move, purge, list_r, put_stream, about).",
               .Default = fs::CommaSepList{},
               .Advanced = true},
          },
  });
  return info;
}

// The first call for a name fixes its letter-case rule: after ("a", false), a call with ("a",
// true) still returns the first store.
std::shared_ptr<memfs::Store> StoreFor(const std::string& name, bool case_insensitive) {
  Stores& s = TheStores();
  std::lock_guard lock(s.mu);
  auto& store = s.by_name[name];
  if (!store) store = memfs::NewStore(case_insensitive);
  return store;
}

// Stores still held elsewhere live on through their shared_ptr; the next StoreFor of a name makes
// a new one.
void Reset() {
  Stores& s = TheStores();
  std::lock_guard lock(s.mu);
  s.by_name.clear();
}

struct ScopedConfigFile::State {
  std::mutex mu;
  Sections sections;
  Error fail;
};

ScopedConfigFile::ScopedConfigFile(Sections sections)
    : state_(std::make_shared<State>()), saved_get_(fs::ConfigFileGet), saved_set_(fs::ConfigFileSet) {
  state_->sections = std::move(sections);
  // The lambda owns a share of the state, so a copy of the function that outlives this object
  // still works. The bool tells a key stored as "" from a missing one.
  fs::ConfigFileGet = [state = state_](const std::string& section, const std::string& key) {
    std::lock_guard lock(state->mu);
    auto s = state->sections.find(section);
    if (s == state->sections.end()) return std::pair<std::string, bool>("", false);
    auto k = s->second.find(key);
    if (k == s->second.end()) return std::pair<std::string, bool>("", false);
    return std::pair<std::string, bool>(k->second, true);
  };
  fs::ConfigFileSet = [state = state_](const std::string& section, const std::string& key, const std::string& value) {
    std::lock_guard lock(state->mu);
    // Checked before the write, so a failed save keeps the old value.
    if (state->fail) return state->fail;
    state->sections[section][key] = value;
    return Error();
  };
}

ScopedConfigFile::~ScopedConfigFile() {
  fs::ConfigFileGet = saved_get_;
  fs::ConfigFileSet = saved_set_;
}

std::optional<std::string> ScopedConfigFile::Value(const std::string& section, const std::string& key) const {
  std::lock_guard lock(state_->mu);
  auto s = state_->sections.find(section);
  if (s == state_->sections.end()) return std::nullopt;
  auto k = s->second.find(key);
  if (k == s->second.end()) return std::nullopt;
  return k->second;
}

// The error applies to each later save until replaced; an empty Error lets saves succeed again.
void ScopedConfigFile::FailSaves(Error err) {
  std::lock_guard lock(state_->mu);
  state_->fail = std::move(err);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied at once, because setenv may invalidate the pointer getenv returned. An unset variable
  // leaves saved_ empty, which makes the destructor unset it again.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

}  // namespace zorvex::membackend

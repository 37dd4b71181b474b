/*
 * Keeps two process-wide tables, one from a name to its settings block and one from a name to its
 * reload function, and supplies the block that stands for the published global settings.
 * Registration and lookup both take the tables' own mutex, and lookups return copies, so that lock
 * is already released when a caller uses a block or runs a reload function.
 */
#include "fs/rc/options.h"

#include <mutex>

#include "fs/config_info.h"

namespace zorvex::rc {

namespace {

struct Tables {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<OptionBlock>> blocks;
  std::map<std::string, OptionReloadFunc> reloads;
};

Tables& GetTables() {
  // Allocated once and never freed, so the tables can be used by static initialisers elsewhere and
  // during process exit.
  static Tables* tables = new Tables();
  return *tables;
}

class ConfigBlock final : public OptionBlock {
 public:
  Value Get() const override { return ToValue(*fs::GetConfig()); }
  Error Set(const Value& fields) override {
    fs::ConfigEdit edit = fs::EditConfig();
    Error err = Reshape(*edit, fields);
    if (err) {
      // The edit is dropped before it is published, so fields filled before the bad one never take
      // effect.
      edit.Discard();
      return err;
    }
    edit.Publish();
    return Error();
  }
};

}  // namespace

std::shared_ptr<OptionBlock> ConfigOptionBlock() { return std::make_shared<ConfigBlock>(); }

void AddOption(std::string name, std::shared_ptr<OptionBlock> block) {
  Tables& t = GetTables();
  std::lock_guard lock(t.mu);
  t.blocks[std::move(name)] = std::move(block);
}

void AddOptionReload(std::string name, OptionReloadFunc fn) {
  Tables& t = GetTables();
  std::lock_guard lock(t.mu);
  t.reloads[std::move(name)] = std::move(fn);
}

std::map<std::string, std::shared_ptr<OptionBlock>> OptionBlocks() {
  Tables& t = GetTables();
  std::lock_guard lock(t.mu);
  return t.blocks;
}

std::shared_ptr<OptionBlock> GetOptionBlock(const std::string& name) {
  Tables& t = GetTables();
  std::lock_guard lock(t.mu);
  auto it = t.blocks.find(name);
  return it == t.blocks.end() ? nullptr : it->second;
}

OptionReloadFunc GetOptionReload(const std::string& name) {
  Tables& t = GetTables();
  std::lock_guard lock(t.mu);
  auto it = t.reloads.find(name);
  return it == t.reloads.end() ? OptionReloadFunc() : it->second;
}

std::shared_mutex& OptionsMutex() {
  static std::shared_mutex* mu = new std::shared_mutex();
  return *mu;
}

}  // namespace zorvex::rc

#pragma once
// Option blocks: named, live settings records that "options/get" shows and "options/set" changes.
//
// A part that binds a settings record to its flags registers it once during start-up:
//
//   rc::AddOption("main", rc::ConfigOptionBlock());       // the published global settings
//   rc::AddOption("filter", filterflags::Opt);            // a record held by reference; it needs
//                                                         // a JSON form (JSONFields<T>, json_form.h)
//   rc::AddOptionReload("filter", filterflags::Reload);   // run after "options/set" changed it
//
// A record registered by reference must live for the rest of the process (the program's settings
// records are process-wide and never destroyed). Two names may refer to the same memory (a block
// and a record nested in another block). The block "main" holds no record: it reads the settings
// in force (fs::GetConfig) and changes them by publishing a changed copy (fs::EditConfig), so work
// that runs meanwhile keeps reading the snapshot it took, untouched.
//
// Thread-safety: the tables may be read and filled from any thread. Reading and changing a block
// through OptionBlock::Get / Set (as "options/get" and "options/set" do) happens under
// OptionsMutex(): shared for reading, exclusive for changing, so the two calls never see a record
// half written. The flags write records held by reference while the command line is read, before
// any other thread runs; after that, a part that starts work from such a record (a server, a VFS,
// the remote control) takes a snapshot of it (OptionSnapshot) and reads only its snapshot, which
// no later "options/set" changes.
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "fs/rc/json_form.h"
#include "fs/rc/params.h"
#include "lib/errors/errors.h"

namespace zorvex::rc {

// One registered block, seen through its JSON form.
class OptionBlock {
 public:
  virtual ~OptionBlock() = default;
  // The record's current JSON form.
  virtual Value Get() const = 0;
  // Changes the record from a JSON object as Reshape does: only the fields named change, names
  // that match no field are ignored, matching is exact or else without regard to letter case. All
  // or nothing: on error the record is unchanged. Errors: Reshape's.
  virtual Error Set(const Value& fields) = 0;
};

// The block of a record of type T held by reference.
template <class T>
  requires HasJSONForm<T>
class RecordOptionBlock final : public OptionBlock {
 public:
  explicit RecordOptionBlock(T& record) : record_(&record) {}
  Value Get() const override { return ToValue(*record_); }
  Error Set(const Value& fields) override { return Reshape(*record_, fields); }

 private:
  T* record_;
};

// The block of the global settings: Get shows the snapshot in force; Set changes a copy of it and
// publishes the copy whole, or nothing on error.
std::shared_ptr<OptionBlock> ConfigOptionBlock();

using OptionReloadFunc = std::function<Error()>;

// Stores block under name, replacing an earlier block of that name.
void AddOption(std::string name, std::shared_ptr<OptionBlock> block);
// Registers record (held by reference) as the block name.
template <class T>
  requires HasJSONForm<T>
void AddOption(std::string name, T& record) {
  AddOption(std::move(name), std::make_shared<RecordOptionBlock<T>>(record));
}
// Stores fn as the reload function of block name, replacing an earlier one. "options/set" runs it
// after changing the block, with OptionsMutex() held exclusively: it must not take that lock.
void AddOptionReload(std::string name, OptionReloadFunc fn);

// The registered blocks, by name.
std::map<std::string, std::shared_ptr<OptionBlock>> OptionBlocks();
// The block of that name, or nullptr.
std::shared_ptr<OptionBlock> GetOptionBlock(const std::string& name);
// The reload function of that block; empty when it has none.
OptionReloadFunc GetOptionReload(const std::string& name);

// Guards the records while "options/get" reads and "options/set" changes them.
std::shared_mutex& OptionsMutex();

// A snapshot of a record registered by reference (or of any record of the same type): a copy
// taken under OptionsMutex() shared, so never half written by "options/set". Not from a reload
// function (it runs with the lock held exclusively).
template <class T>
T OptionSnapshot(const T& record) {
  std::shared_lock<std::shared_mutex> l(OptionsMutex());
  return record;
}

}  // namespace zorvex::rc

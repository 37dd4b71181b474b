/*
 * Keeps the process-wide list of backends and turns their options into flag names, environment
 * names and JSON. Register stores a record and hands out a pointer to it; Find, BackendRegistry
 * and IsSecretOptionName walk those pointers in registration order under a shared lock. The lock
 * covers the list, not the records: option values are changed through Option::Set without it, so
 * they must be set before other threads read them.
 */
#include "fs/registry.h"

#include <algorithm>
#include <cctype>
#include <deque>
#include <mutex>
#include <shared_mutex>

#include "fs/env.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::fs {
namespace {

// mu guards both containers. order points into infos, so an element must never be erased from
// infos while order still names it.
struct Registry {
  std::shared_mutex mu;
  std::deque<RegInfo> infos;  // a deque never moves its elements
  std::vector<RegInfo*> order;
};

Registry& TheRegistry() {
  // Allocated once and never deleted, so record pointers stay usable even while static objects are
  // destroyed at exit.
  static Registry* r = new Registry();
  return *r;
}

std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ') out += c;
  }
  return out;
}

}  // namespace

void OptionExamples::Sort() {
  std::stable_sort(begin(), end(), [](const OptionExample& a, const OptionExample& b) { return a.Help < b.Help; });
}

Error Option::Set(std::string_view text) {
  // The current value, or the default when none is set, decides the kind to parse as; a parse
  // error returns here, before Value is touched.
  ZX_ASSIGN_OR_RETURN(OptionValue v, ParseOptionValue(GetValue(), text));
  Value = std::move(v);
  return Error();
}

std::string Option::FlagName(std::string_view prefix) const {
  std::string name = Name;
  std::replace(name.begin(), name.end(), '_', '-');
  if (NoPrefix) return name;
  return std::string(prefix) + "-" + name;
}

std::string Option::EnvVarName(std::string_view prefix) const { return OptionToEnv(std::string(prefix) + "-" + Name); }

jsonw::OrderedJson Option::ToJSON() const {
  // Keys come out in the order they are assigned, so moving an assignment below changes the
  // output.
  jsonw::OrderedJson j = jsonw::OrderedJson::object();
  j["Name"] = Name;
  j["Help"] = Help;
  j["Provider"] = Provider;
  // A credential given on the command line is shown as "***", never in the clear (as in logged
  // command lines); an unset or empty one stays as it is, so callers still see that it is unset.
  const bool masked = (IsSecret || IsPassword) && Value && !OptionValueString(*Value).empty();
  j["Default"] = OptionValueJSON(Default);
  // Three outcomes: a set, non-empty credential gives the mask, another set value its own JSON,
  // and an absent one null.
  j["Value"] = masked ? jsonw::OrderedJson(kMaskedValue) : Value ? OptionValueJSON(*Value) : jsonw::OrderedJson(nullptr);
  if (!Examples.empty()) {
    jsonw::OrderedJson examples = jsonw::OrderedJson::array();
    for (const OptionExample& e : Examples) {
      jsonw::OrderedJson x = jsonw::OrderedJson::object();
      x["Value"] = e.Value;
      x["Help"] = e.Help;
      x["Provider"] = e.Provider;
      examples.push_back(std::move(x));
    }
    j["Examples"] = std::move(examples);
  }
  j["ShortOpt"] = ShortOpt;
  j["Hide"] = Hide;
  j["Required"] = Required;
  j["IsPassword"] = IsPassword;
  j["NoPrefix"] = NoPrefix;
  j["Advanced"] = Advanced;
  j["DefaultStr"] = OptionValueString(Default);
  j["ValueStr"] = masked ? std::string(kMaskedValue) : String();
  j["Type"] = Type();
  return j;
}

Result<std::string> Option::MarshalJSON() const { return jsonw::Marshal(ToJSON()); }

std::string RegInfo::FileName() const { return WithoutBlanks(Name); }

jsonw::OrderedJson RegInfo::ToJSON() const {
  jsonw::OrderedJson j = jsonw::OrderedJson::object();
  j["Name"] = Name;
  j["Description"] = Description;
  j["Prefix"] = Prefix;
  jsonw::OrderedJson options = jsonw::OrderedJson::array();
  for (const Option& o : Options) options.push_back(o.ToJSON());
  j["Options"] = std::move(options);
  return j;
}

Result<std::string> RegInfo::MarshalJSON() const { return jsonw::Marshal(ToJSON()); }

RegInfo* Register(RegInfo info) {
  // Filled in before the record is stored, so lookups and environment names can rely on Prefix.
  if (info.Prefix.empty()) info.Prefix = info.Name;
  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  // Appending to a deque leaves references to its elements valid, so pointers returned earlier
  // survive later registrations.
  RegInfo* stored = &r.infos.emplace_back(std::move(info));
  r.order.push_back(stored);
  return stored;
}

Result<RegInfo*> Find(std::string_view name) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  for (RegInfo* info : r.order) {
    // All three forms are tried on one record before the next, so an earlier backend's Prefix wins
    // over a later backend's exact Name.
    if (info->Name == name || info->Prefix == name || WithoutBlanks(info->Name) == name) return info;
  }
  return errors::Errorf("didn't find backend called %q", name);
}

RegInfo* MustFind(std::string_view name) {
  Result<RegInfo*> info = Find(name);
  if (!info.ok()) stdlog::Fatalf("Failed to find remote: %v", info.error());
  return *info;
}

std::vector<RegInfo*> BackendRegistry() {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  return r.order;
}

bool IsSecretOptionName(std::string_view key) {
  std::string want;
  // Folds "SAS-URL" to "sas_url". The cast matters because tolower is undefined for negative char
  // values. Option names are compared unfolded, so they must be stored in lower case with
  // underscores.
  for (char c : key) want += c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  for (const RegInfo* info : r.order) {
    for (const Option& opt : info->Options) {
      // One marked option is enough, even if another backend has an unmarked option of the same
      // name.
      if ((opt.IsSecret || opt.IsPassword) && opt.Name == want) return true;
    }
  }
  return false;
}

}  // namespace zorvex::fs

/*
 * Turns key/value input into changes of the configuration document, and the document and backend
 * registry into JSON or call results. Creating, updating and re-passwording take one shared lock
 * and meet in UpdateRemoteLocked, which finds the backend, works out every text to store, writes
 * them, runs the backend's configuration step and saves. The remote-control calls registered at
 * the end are thin wrappers that unpack their parameters and use these same functions. They pass
 * kGuess for created and updated passwords, where direct callers get kPlain unless they say
 * otherwise.
 */
#include "fs/config/rc.h"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>

#include "fs/config/config.h"
#include "fs/config/config_internal.h"
#include "fs/config/obscure/obscure.h"
#include "fs/config/ui.h"
#include "fs/config/ui_internal.h"
#include "fs/log.h"
#include "fs/registry.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::config {
namespace {

// Changes through these operations run one at a time: each is a read-modify-save of the document
// and runs with --auto-confirm switched on.
std::mutex& EditMu() {
  // Not recursive: a function holding it must call UpdateRemoteLocked, since calling UpdateRemote
  // would lock it a second time. It is never deleted, so it outlasts static destruction.
  static std::mutex* mu = new std::mutex();
  return *mu;
}

// The flush is part of the check because fwrite may only fill the buffer, and an error such as a
// full disk then shows up at the flush. EIO stands in when errno was left at zero, so a failure is
// not returned as errno 0.
Error WriteStdout(std::string_view text) {
  if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size() || std::fflush(stdout) != 0) {
    return errors::Errno(errno != 0 ? errno : EIO);
  }
  return {};
}

const jsonw::Options& FourBlanks() {
  static const jsonw::Options* o = new jsonw::Options{.prefix = "", .indent = "    ", .escape_html = true};
  return *o;
}

// The array follows registry order, and the ordered JSON type keeps each registration's fields in
// the order they were added.
jsonw::OrderedJson Providers() {
  jsonw::OrderedJson list = jsonw::OrderedJson::array();
  for (const fs::RegInfo* ri : fs::BackendRegistry()) list.push_back(ri->ToJSON());
  return list;
}

// The backend whose options the values are for, without ending the process when there is none.
Result<fs::RegInfo*> BackendFor(std::string_view name, const rc::Params& key_values) {
  std::string type;
  // A given "type" wins over the stored one, so an update can switch the backend or name one for a
  // section that does not exist yet. An empty given type falls back to the section's.
  if (auto it = key_values.find("type"); it != key_values.end()) type = rc::FormatValue(it->second);
  if (type.empty()) type = FileGet(name, "type");
  if (type.empty()) {
    fs::Debugf(nullptr, "UpdateRemote: Couldn't find fs type");
    return Errorf("Couldn't find type of fs for %q", name);
  }
  Result<fs::RegInfo*> ri = fs::Find(type);
  if (!ri.ok()) {
    fs::Debugf(nullptr, "Couldn't find fs for type %q", type);
    return errors::Wrap(ri.error(), "Failed to find remote");
  }
  return ri;
}

// The caller must hold EditMu. Nothing in the document is touched until the backend is found and
// every value is ready, so the error returns all come before the first Set.
Error UpdateRemoteLocked(const Context& ctx, std::string_view name, const rc::Params& key_values,
                         PasswordValues passwords) {
  // Held until return, so that it covers the configuration step below; the switch is back to its
  // former state afterwards.
  auto confirm = suppressConfirm();
  ZX_ASSIGN_OR_RETURN(fs::RegInfo * ri, BackendFor(name, key_values));
  std::set<std::string, std::less<>> to_obscure;
  for (const fs::Option& o : ri->Options) {
    // Only options the backend marks as passwords are obscured. A key the backend does not declare
    // is stored as plain text.
    if (o.IsPassword) to_obscure.insert(o.Name);
  }
  // Work out every value first, so that a failure leaves the section as it was.
  std::vector<std::pair<std::string, std::string>> values;
  for (const auto& [key, value] : key_values) {
    std::string text = rc::FormatValue(value);
    if (to_obscure.contains(key) && passwords != PasswordValues::kObscured) {
      // Reveal has no integrity check, so success only means the text has the right form. "secret"
      // decodes to 4 bytes, fewer than 16, so it fails and is obscured; the output of Obscure
      // succeeds and is kept, which avoids obscuring it twice.
      const bool keep = passwords == PasswordValues::kGuess && obscure::Reveal(text).ok();
      if (!keep) {
        Result<std::string> obscured = obscure::Obscure(text);
        if (!obscured.ok()) return errors::Wrap(obscured.error(), "UpdateRemote: obscure failed");
        text = std::move(*obscured);
      }
    }
    values.emplace_back(key, std::move(text));
  }
  auto doc = getConfigData();
  // The values go in before the step, which takes its answers from the settings, and the save
  // comes last so that anything the step stores reaches the file as well.
  for (const auto& [key, text] : values) doc->Set(name, key, text);
  RemoteConfig(ctx, name);
  SaveConfig();
  return {};
}

// One function for the calls made of a verb.
rc::Func ConfigVerb(std::string verb) {
  return [verb](const Context& ctx, rc::Params in) -> Result<rc::Params> {
    ZX_ASSIGN_OR_RETURN(std::string name, in.GetString("name"));
    rc::Params parameters;
    ZX_RETURN_IF_ERROR(in.GetStruct("parameters", parameters));
    if (verb == "create") {
      // Read after name and parameters, so a missing type is reported only when those two are
      // present.
      ZX_ASSIGN_OR_RETURN(std::string type, in.GetString("type"));
      ZX_RETURN_IF_ERROR(CreateRemote(ctx, name, type, parameters, PasswordValues::kGuess));
    } else if (verb == "update") {
      ZX_RETURN_IF_ERROR(UpdateRemote(ctx, name, parameters, PasswordValues::kGuess));
    } else {
      ZX_RETURN_IF_ERROR(PasswordRemote(ctx, name, parameters));
    }
    return rc::Params();
  };
}

// The verb goes into both the link text and its address, and only "create" gets the extra line
// about the type.
std::string VerbHelp(std::string_view verb) {
  std::string help =
      "This takes the following parameters\n\n- name - name of remote\n- parameters - a map of \\{ \"key\": "
      "\"value\" \\} pairs\n";
  if (verb == "create") help += "- type - type of the new remote\n";
  help += "\n\nSee the [config " + std::string(verb) + " command](/commands/zorvex_config_" + std::string(verb) +
          "/) command for more information on the above.";
  return help;
}

}  // namespace

Error CreateRemote(const Context& ctx, std::string_view name, std::string_view type, const rc::Params& key_values,
                   PasswordValues passwords) {
  std::lock_guard<std::mutex> l(EditMu());
  rc::Params with_type = key_values;
  // A "type" among the values takes precedence over the argument. With type "a" and a value "type"
  // = "b", backend "b" is checked here, and "b" also ends up stored, because UpdateRemoteLocked
  // writes it over the "a" set below.
  if (!with_type.contains("type")) with_type["type"] = std::string(type);
  // Check before anything changes: the old section must survive a failed create.
  ZX_RETURN_IF_ERROR(BackendFor(name, with_type).error());
  // Deleting the section first drops its old keys and makes the new one the last in the file.
  // Setting "type" next makes it the section's first key.
  getConfigData()->DeleteSection(name);
  FileSet(name, "type", type);
  return UpdateRemoteLocked(ctx, name, key_values, passwords);
}

Error UpdateRemote(const Context& ctx, std::string_view name, const rc::Params& key_values,
                   PasswordValues passwords) {
  std::lock_guard<std::mutex> l(EditMu());
  return UpdateRemoteLocked(ctx, name, key_values, passwords);
}

Error PasswordRemote(const Context& ctx, std::string_view name, const rc::Params& key_values) {
  std::lock_guard<std::mutex> l(EditMu());
  auto confirm = suppressConfirm();
  // Every value is obscured here whatever its key, since UpdateRemoteLocked would treat only the
  // backend's password options. Passing kObscured then keeps those options from being obscured a
  // second time.
  rc::Params obscured;
  for (const auto& [key, value] : key_values) obscured[key] = obscure::MustObscure(rc::FormatValue(value));
  return UpdateRemoteLocked(ctx, name, obscured, PasswordValues::kObscured);
}

Error JSONListProviders() {
  // The whole text is built before any of it is written, so a marshalling failure leaves standard
  // output empty.
  Result<std::string> text = jsonw::Marshal(Providers(), FourBlanks());
  if (!text.ok()) return errors::Wrap(text.error(), "failed to marshal examples");
  if (Error err = WriteStdout(*text)) return errors::Wrap(err, "failed to write providers list");
  return {};
}

rc::Params DumpRcRemote(std::string_view name) {
  rc::Params out;
  // The document supplies the key names and FileGet each value. A section that does not exist has
  // no keys and yields an empty result rather than an error.
  for (const std::string& key : getConfigData()->Keys(name)) out[key] = FileGet(name, key);
  return out;
}

// Nests one DumpRcRemote result under each section name; both config/dump and Dump use it.
rc::Params DumpRcBlob() {
  rc::Params out;
  for (const std::string& section : getConfigData()->Sections()) out[section] = DumpRcRemote(section).ToValue();
  return out;
}

Error Dump() {
  Result<std::string> text = jsonw::Marshal(DumpRcBlob().ToValue(), FourBlanks());
  if (!text.ok()) return errors::Wrap(text.error(), "failed to marshal config dump");
  if (Error err = WriteStdout(*text)) return errors::Wrap(err, "failed to write config dump");
  return {};
}

// Each handler reads the configuration when it is called, not when it is registered, so a registry
// can be filled before any remote exists.
void AddConfigCalls(rc::Registry& registry) {
  registry.Add({.Path = "config/dump",
                .Fn = [](const Context&, rc::Params) -> Result<rc::Params> { return DumpRcBlob(); },
                .Title = "Dumps the config file.",
                .AuthRequired = true,
                .Help = "\nReturns a JSON object:\n- key: value\n\nWhere keys are remote names and values are the "
                        "config parameters.\n\nSee the [config dump command](/commands/zorvex_config_dump/) command "
                        "for more information on the above.\n"});
  registry.Add({.Path = "config/get",
                .Fn = [](const Context&, rc::Params in) -> Result<rc::Params> {
                  ZX_ASSIGN_OR_RETURN(std::string name, in.GetString("name"));
                  return DumpRcRemote(name);
                },
                .Title = "Get a remote in the config file.",
                .AuthRequired = true,
                .Help = "\nParameters:\n- name - name of remote to get\n\nSee the [config dump "
                        "command](/commands/zorvex_config_dump/) command for more information on the above.\n"});
  registry.Add({.Path = "config/listremotes",
                .Fn = [](const Context&, rc::Params) -> Result<rc::Params> {
                  // Created as an array explicitly, so that a configuration without remotes gives
                  // [] in the reply.
                  rc::Value remotes = rc::Value::array();
                  for (const std::string& s : getConfigData()->Sections()) remotes.push_back(s);
                  rc::Params out;
                  out["remotes"] = std::move(remotes);
                  return out;
                },
                .Title = "Lists the remotes in the config file.",
                .AuthRequired = true,
                .Help = "\nReturns\n- remotes - array of remote names\n\nSee the [listremotes "
                        "command](/commands/zorvex_listremotes/) command for more information on the above.\n"});
  registry.Add({.Path = "config/providers",
                .Fn = [](const Context&, rc::Params) -> Result<rc::Params> {
                  rc::Params out;
                  out["providers"] = Providers();
                  return out;
                },
                .Title = "Shows how providers are configured in the config file.",
                .AuthRequired = true,
                .Help = "\nReturns a JSON object:\n- providers - array of objects\n\nSee the [config providers "
                        "command](/commands/zorvex_config_providers/) command for more information on the "
                        "above.\n"});
  // These three share one handler factory, so a further verb needs its own branch in ConfigVerb,
  // or it would act as "password".
  for (std::string verb : {"create", "update", "password"}) {
    registry.Add({.Path = "config/" + verb,
                  .Fn = ConfigVerb(verb),
                  .Title = verb + " the config for a remote.",
                  .AuthRequired = true,
                  .Help = VerbHelp(verb)});
  }
  registry.Add({.Path = "config/delete",
                .Fn = [](const Context&, rc::Params in) -> Result<rc::Params> {
                  ZX_ASSIGN_OR_RETURN(std::string name, in.GetString("name"));
                  DeleteRemote(name);
                  return rc::Params();
                },
                .Title = "Delete a remote in the config file.",
                .AuthRequired = true,
                .Help = "\nParameters:\n\n- name - name of remote to delete\n\nSee the [config delete "
                        "command](/commands/zorvex_config_delete/) command for more information on the above.\n"});
}

}  // namespace zorvex::config

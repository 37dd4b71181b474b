#include "fs/resolve.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

#include "fs/config_info.h"
#include "fs/env.h"
#include "fs/errors.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"

namespace zorvex::fs {
namespace {

// The option table of a backend: with use_default off only values set on the command line, with
// it on every option's value or default.
class regInfoValues final : public configmap::Getter {
 public:
  regInfoValues(const RegInfo* info, bool use_default) : info_(info), use_default_(use_default) {}

  std::optional<std::string> Get(const std::string& key) const override {
    for (const Option& o : info_->Options) {
      if (o.Name != key) continue;
      if (!use_default_ && !o.Value) return std::nullopt;
      // The exact form: the printed one rounds sizes to three decimals.
      return OptionValueExactString(o.GetValue());
    }
    return std::nullopt;
  }

 private:
  const RegInfo* info_;
  bool use_default_;
};

// ZORVEX_CONFIG_<NAME>_<KEY>.
class configEnvVars final : public configmap::Getter {
 public:
  explicit configEnvVars(std::string name) : name_(std::move(name)) {}

  std::optional<std::string> Get(const std::string& key) const override {
    const char* v = std::getenv(ConfigToEnv(name_, key).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

 private:
  std::string name_;
};

// ZORVEX_<PREFIX>_<KEY>.
class optionEnvVars final : public configmap::Getter {
 public:
  explicit optionEnvVars(std::string prefix) : prefix_(std::move(prefix)) {}

  std::optional<std::string> Get(const std::string& key) const override {
    const char* v = std::getenv(OptionToEnv(prefix_ + "-" + key).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  }

 private:
  std::string prefix_;
};

// The remote's section of the configuration file; an empty value counts as absent.
class getConfigFile final : public configmap::Getter {
 public:
  explicit getConfigFile(std::string name) : name_(std::move(name)) {}

  std::optional<std::string> Get(const std::string& key) const override {
    auto [value, found] = ConfigFileGet(name_, key);
    if (!found || value.empty()) return std::nullopt;
    return value;
  }

 private:
  std::string name_;
};

// Writes into the remote's section of the configuration file.
class setConfigFile final : public configmap::Setter {
 public:
  explicit setConfigFile(std::string name) : name_(std::move(name)) {}

  void Set(const std::string& key, const std::string& value) override {
    // The value is left out of both lines: settings saved this way are often tokens or passwords.
    Debugf(nullptr, "Saving config %q in section %q of the config file", key, name_);
    if (Error err = ConfigFileSet(name_, key, value)) {
      fs::Errorf(nullptr, "Failed saving config %q in section %q of the config file: %v", key, name_, err);
    }
  }

 private:
  std::string name_;
};

std::string TempDir() {
  const char* dir = std::getenv("TMPDIR");
  if (dir == nullptr || *dir == '\0') return "/tmp";
  return dir;
}

}  // namespace

std::shared_ptr<configmap::Map> ConfigMap(const RegInfo* fs_info, std::string_view config_name) {
  auto m = configmap::New();
  const std::string name(config_name);
  if (fs_info != nullptr) m->AddGetter(std::make_shared<regInfoValues>(fs_info, false));
  m->AddGetter(std::make_shared<configEnvVars>(name));
  if (fs_info != nullptr) m->AddGetter(std::make_shared<optionEnvVars>(fs_info->Prefix));
  m->AddGetter(std::make_shared<getConfigFile>(name));
  if (fs_info != nullptr) m->AddGetter(std::make_shared<regInfoValues>(fs_info, true));
  m->AddSetter(std::make_shared<setConfigFile>(name));
  return m;
}

Result<ParsedRemote> ParseRemote(std::string_view remote) {
  fspath::Parsed parsed = fspath::Parse(remote);
  std::string backend;
  if (parsed.name.empty()) {
    parsed.name = "local";
    backend = "local";
  } else if (parsed.name[0] == ':') {
    backend = parsed.name.substr(1);
  } else {
    std::optional<std::string> type = ConfigMap(nullptr, parsed.name)->Get("type");
    if (!type) return ErrorNotFoundInConfigFile();
    backend = *type;
  }
  ZX_ASSIGN_OR_RETURN(RegInfo * info, Find(backend));
  return ParsedRemote{info, std::move(parsed.name), std::move(parsed.path)};
}

Result<RemoteConfig> ConfigFs(std::string_view remote) {
  ZX_ASSIGN_OR_RETURN(ParsedRemote parsed, ParseRemote(remote));
  auto config = ConfigMap(parsed.info, parsed.name);
  return RemoteConfig{parsed.info, std::move(parsed.name), std::move(parsed.path), std::move(config)};
}

NewFsResult NewFs(const Context& ctx, std::string_view remote) {
  Result<RemoteConfig> rc = ConfigFs(remote);
  if (!rc.ok()) return {nullptr, rc.error()};
  if (!rc->info->NewFs) return {nullptr, errors::Errorf("backend %q has no constructor", rc->info->Name)};
  return rc->info->NewFs(ctx, rc->name, rc->path, rc->config);
}

Result<FsPtr> TemporaryLocalFs(const Context& ctx) {
  // The directory mkdtemp makes (mode 0700, a name no one else holds) stays the remote's root:
  // removing it and handing out the bare name would let another user of the shared directory put
  // something of their own there first.
  std::string dir = fspath::Clean(TempDir());
  if (dir[0] != '/') {
    // A relative directory could read as a remote's name ("a:b"); anchor it.
    std::vector<char> cwd(4096);
    if (getcwd(cwd.data(), cwd.size()) == nullptr) return errors::NewPathError("getwd", dir, errors::Errno(errno));
    dir = fspath::Clean(std::string(cwd.data()) + "/" + dir);
  }
  if (dir != "/") dir += '/';
  std::string tmpl = dir + "zorvex-spoolXXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) {
    return errors::NewPathError("mkdirtemp", dir + "zorvex-spool*", errors::Errno(errno));
  }
  const std::string path(buf.data());
  NewFsResult made = NewFs(ctx, path);
  if (made.err || !made.fs) {
    rmdir(path.c_str());
    if (!made.err) made.err = errors::Errorf("no remote made for %q", path);
    return made.err;
  }
  return made.fs;
}

}  // namespace zorvex::fs

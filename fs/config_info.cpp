#include "fs/config_info.h"

#include "fs/fspath/fspath.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace zorvex::fs {

ConfigInfo NewConfig() { return ConfigInfo{}; }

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

bool IsNameStart(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }

std::string Getenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::string ExpandEnv(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '$' || i + 1 >= s.size()) {
      out += s[i++];
      continue;
    }
    if (s[i + 1] == '{') {
      size_t close = s.find('}', i + 2);
      if (close != std::string_view::npos && close > i + 2) {
        out += Getenv(std::string(s.substr(i + 2, close - i - 2)));
        i = close + 1;
        continue;
      }
    } else if (IsNameStart(s[i + 1])) {
      size_t j = i + 1;
      while (j < s.size() && IsNameChar(s[j])) j++;
      out += Getenv(std::string(s.substr(i + 1, j - i - 1)));
      i = j;
      continue;
    }
    out += s[i++];  // not a variable: keep the dollar sign
  }
  return out;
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

#pragma once
// The log calls. Every part of the program reports what it does through them:
//
//   fs::Debugf(o, "Size and modification time the same (differ by %s)", dt);
//   fs::Logf(nullptr, "There was nothing to transfer");
//   fs::LogLevelPrintf(fs::GetConfig()->StatsLogLevel, nullptr, "%s", stats);
//
// The first argument is the subject the line is about: nullptr for none; a text (such as a
// directory name); any value with a `String()` member; a raw, shared or unique pointer to such a
// value, where a null pointer means none; an Error (none when empty); what LogDirName returns; or
// any other value gofmt prints with %v. The rest is a format with
// the Go verbs of gofmt and its arguments.
//
// The level-filtered calls (LogLevelPrintf, Errorf, Logf, Infof, Debugf) compare the level with
// GetConfig()->LogLevel before anything is formatted or converted, so a line that is not wanted
// costs one comparison. LogPrintf emits unconditionally.
//
// Where a line goes: with GetConfig()->UseJSONLog off, or on but no JSON logger installed, the
// text ("subject: message", or the message alone) goes to the LogPrint hook, whose default writes
// "%-6s: %s" (level name, text) through the standard line logger. With UseJSONLog on and a JSON
// logger installed (SetLogJSON), the entry goes to that logger instead and the hook is not used.
// No log call ends the process, whatever the level.
//
// Each call records the source position of the code that made it; it reaches the hooks as the
// `caller` argument.
//
// Note: inside namespace zorvex::fs, `Errorf` is the log call; make errors there with
// errors::Errorf or zorvex::Errorf.
//
// Thread-safety: every function may be called from any thread at any time. Replacing the hooks
// is safe against concurrent log calls (a call in progress finishes with the hook it started
// with). The level and UseJSONLog are read without a lock.
#include <concepts>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>

#include "fs/config_info.h"
#include "fs/log_level.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::fs {

// A log call's format text together with the source position of the call. It is made implicitly
// from the format argument, so the position is that of the code calling the log function.
struct CallerFormat {
  template <class S>
    requires std::convertible_to<const S&, std::string_view>
  CallerFormat(const S& s, std::source_location loc = std::source_location::current())  // NOLINT
      : text(s), caller(loc) {}
  std::string_view text;
  std::source_location caller;
};

// ---- Hooks ----

// The text-path hook: (level, finished text, source position of the log call).
using LogPrintFunc = std::function<void(LogLevel level, std::string_view text, const std::source_location& caller)>;

// Installs f as the LogPrint hook and returns the previous one (so it can be restored). An empty
// function restores the default. A callable taking only (level, text) is accepted too.
LogPrintFunc SetLogPrint(LogPrintFunc f);
template <class F>
  requires(std::invocable<F&, LogLevel, std::string_view> &&
           !std::invocable<F&, LogLevel, std::string_view, const std::source_location&>)
LogPrintFunc SetLogPrint(F f) {
  return SetLogPrint(LogPrintFunc(
      [f = std::move(f)](LogLevel level, std::string_view text, const std::source_location&) mutable {
        f(level, text);
      }));
}
// The hook now in force.
LogPrintFunc GetLogPrint();
// Calls the hook now in force.
void LogPrint(LogLevel level, std::string_view text,
              const std::source_location& caller = std::source_location::current());
// The default hook: "%-6s: %s" with the level's name and the text, written as one line through the
// standard line logger (which adds its header and a newline when the text lacks one).
void DefaultLogPrint(LogLevel level, std::string_view text, const std::source_location& caller);

// One entry of the JSON path.
struct LogJSONEntry {
  LogLevel level;
  std::string_view severity;    // "panic", "fatal", "error", "warning", "info" or "debug"
  std::string_view message;     // without the subject
  bool has_object = false;      // when false, the entry carries no "object"/"objectType" fields
  std::string_view object;      // the subject's text form
  std::string_view object_type; // the name of the subject's concrete type
  std::source_location caller;
};
using LogJSONFunc = std::function<void(const LogJSONEntry& entry)>;
// Installs the JSON logger used while GetConfig()->UseJSONLog is on; returns the previous one.
// Empty (the default) means none: lines then take the text path.
LogJSONFunc SetLogJSON(LogJSONFunc f);

// The JSON severity of a level: EMERGENCY and ALERT "panic", CRITICAL "fatal", ERROR "error",
// WARNING and NOTICE "warning", INFO "info", DEBUG "debug"; empty for 8 or more (nothing is
// written at such a level on the JSON path).
std::string_view JSONSeverity(LogLevel level);

// ---- Subjects ----

namespace log_internal {

// The subject of a line, converted only once the line is known to be wanted.
struct Subject {
  bool present = false;
  std::string text;
  std::string type;
};

std::string TypeName(const std::type_info& t);

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};

template <class T>
struct IsVariant : std::false_type {};
template <class... T>
struct IsVariant<std::variant<T...>> : std::true_type {};

template <class O>
void Fill(Subject& s, const O& o) {
  using D = std::decay_t<O>;
  if constexpr (std::is_same_v<D, std::nullptr_t>) {
    // no subject
  } else if constexpr (IsVariant<D>::value) {
    std::visit([&s](const auto& alt) { Fill(s, alt); }, o);
  } else if constexpr (std::is_same_v<D, const char*> || std::is_same_v<D, char*>) {
    // A string literal (an array, decayed here) is never null; only a pointer needs the test.
    if constexpr (std::is_array_v<std::remove_cvref_t<O>>) {
      s = Subject{true, std::string(o), "string"};
    } else if (o != nullptr) {
      s = Subject{true, std::string(o), "string"};
    }
  } else if constexpr (std::is_convertible_v<const D&, std::string_view>) {
    s = Subject{true, std::string(std::string_view(o)), "string"};
  } else if constexpr (std::is_pointer_v<D> || IsSmartPointer<D>::value) {
    if (o != nullptr) {
      Fill(s, *o);
      if (s.present) s.type.insert(0, "*");
    }
  } else if constexpr (gofmt::HasString<D>) {
    s = Subject{true, std::string(o.String()), TypeName(typeid(o))};
  } else if constexpr (gofmt::HasMessage<D>) {
    // An error names the line by its message; no error means no subject.
    if (o) s = Subject{true, std::string(o.Message()), TypeName(typeid(o))};
  } else {
    // Anything else the formatter can print (numbers, spans of time) by its %v form.
    s = Subject{true, gofmt::Sprintf("%v", o), TypeName(typeid(o))};
  }
}

template <class O>
Subject MakeSubject(const O& o) {
  Subject s;
  Fill(s, o);
  return s;
}

// The common end of every log call: routes the finished message to the text or JSON path.
void Emit(LogLevel level, const Subject& subject, const std::string& message,
          const std::source_location& caller);

}  // namespace log_internal

// The subject for a line about directory dir of remote f: dir when it is not empty, else the
// remote itself (so the root of a remote is named by the remote). Pass the remote as a pointer or
// shared_ptr, or as a reference that outlives the result.
template <class F>
auto LogDirName(const F& f, std::string_view dir) {
  if constexpr (std::is_pointer_v<F> || log_internal::IsSmartPointer<F>::value) {
    using V = std::variant<std::string, F>;
    return dir.empty() ? V(std::in_place_index<1>, f) : V(std::in_place_index<0>, dir);
  } else {
    using V = std::variant<std::string, const F*>;
    return dir.empty() ? V(std::in_place_index<1>, &f) : V(std::in_place_index<0>, dir);
  }
}

// ---- Log calls ----

// Formats and emits one line at level, whatever the threshold.
template <class O, class... A>
void LogPrintf(LogLevel level, const O& o, CallerFormat format, const A&... args) {
  log_internal::Emit(level, log_internal::MakeSubject(o), gofmt::Sprintf(format.text, args...),
                     format.caller);
}

// Whether a line at level is wanted now (the threshold is at least level).
inline bool LogLevelEnabled(LogLevel level) {
  return config_internal::PublishedLogLevel().load(std::memory_order_relaxed) >= level;
}

// Emits through LogPrintf when the threshold is at least level.
template <class O, class... A>
void LogLevelPrintf(LogLevel level, const O& o, CallerFormat format, const A&... args) {
  if (LogLevelEnabled(level)) LogPrintf(level, o, format, args...);
}

// At ERROR.
template <class O, class... A>
void Errorf(const O& o, CallerFormat format, const A&... args) {
  if (LogLevelEnabled(LogLevelError)) LogPrintf(LogLevelError, o, format, args...);
}

// At NOTICE.
template <class O, class... A>
void Logf(const O& o, CallerFormat format, const A&... args) {
  if (LogLevelEnabled(LogLevelNotice)) LogPrintf(LogLevelNotice, o, format, args...);
}

// At INFO.
template <class O, class... A>
void Infof(const O& o, CallerFormat format, const A&... args) {
  if (LogLevelEnabled(LogLevelInfo)) LogPrintf(LogLevelInfo, o, format, args...);
}

// At DEBUG.
template <class O, class... A>
void Debugf(const O& o, CallerFormat format, const A&... args) {
  if (LogLevelEnabled(LogLevelDebug)) LogPrintf(LogLevelDebug, o, format, args...);
}

}  // namespace zorvex::fs

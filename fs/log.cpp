/*
 * Holds the replaceable log hooks and routes finished log lines to them. Emit receives a formatted
 * message with its subject and either hands both to the JSON logger or joins them into one text
 * for LogPrint. The two hooks sit in one process-wide structure; each is looked up under its mutex
 * and called after the lock is released, so a hook may itself log or replace hooks.
 */
#include "fs/log.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>

#include "lib/stdlog/stdlog.h"

namespace zorvex::fs {
namespace {

// The hooks are held through shared pointers so that a call in progress keeps the hook it
// started with alive while another thread replaces it.
struct Hooks {
  // Guards both pointers; a null print means the default printer, a null json means no JSON
  // logger.
  std::mutex mu;
  std::shared_ptr<const LogPrintFunc> print;
  std::shared_ptr<const LogJSONFunc> json;
};

Hooks& H() {
  // Allocated once and never freed, so logging still works while static objects are being
  // destroyed at exit.
  static Hooks* h = new Hooks();
  return *h;
}

std::shared_ptr<const LogPrintFunc> CurrentPrint() {
  Hooks& h = H();
  std::lock_guard<std::mutex> l(h.mu);
  return h.print;
}

std::shared_ptr<const LogJSONFunc> CurrentJSON() {
  Hooks& h = H();
  std::lock_guard<std::mutex> l(h.mu);
  return h.json;
}

}  // namespace

void DefaultLogPrint(LogLevel level, std::string_view text, const std::source_location& caller) {
  // The name is padded to six columns, so INFO gives "INFO  : text".
  stdlog::OutputAt(gofmt::Sprintf("%-6s: %s", level.String(), text), caller);
}

LogPrintFunc SetLogPrint(LogPrintFunc f) {
  auto next = f ? std::make_shared<const LogPrintFunc>(std::move(f)) : nullptr;
  Hooks& h = H();
  // Declared outside the locked block so that the old hook, if this is its last owner, is
  // destroyed after the mutex is released.
  std::shared_ptr<const LogPrintFunc> prev;
  {
    std::lock_guard<std::mutex> l(h.mu);
    prev = std::exchange(h.print, std::move(next));
  }
  return prev ? *prev : LogPrintFunc(DefaultLogPrint);
}

LogPrintFunc GetLogPrint() {
  auto cur = CurrentPrint();
  return cur ? *cur : LogPrintFunc(DefaultLogPrint);
}

void LogPrint(LogLevel level, std::string_view text, const std::source_location& caller) {
  if (auto cur = CurrentPrint()) {
    (*cur)(level, text, caller);
  } else {
    DefaultLogPrint(level, text, caller);
  }
}

LogJSONFunc SetLogJSON(LogJSONFunc f) {
  auto next = f ? std::make_shared<const LogJSONFunc>(std::move(f)) : nullptr;
  Hooks& h = H();
  std::shared_ptr<const LogJSONFunc> prev;
  {
    std::lock_guard<std::mutex> l(h.mu);
    prev = std::exchange(h.json, std::move(next));
  }
  return prev ? *prev : LogJSONFunc();
}

std::string_view JSONSeverity(LogLevel level) {
  switch (static_cast<uint8_t>(level)) {
    case LogLevelEmergency:
    case LogLevelAlert:
      return "panic";
    case LogLevelCritical:
      return "fatal";
    case LogLevelError:
      return "error";
    case LogLevelWarning:
    case LogLevelNotice:
      return "warning";
    case LogLevelInfo:
      return "info";
    case LogLevelDebug:
      return "debug";
    default:
      return "";
  }
}

namespace log_internal {

std::string TypeName(const std::type_info& t) {
  int status = 0;
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = (status == 0 && name != nullptr) ? name : t.name();
  // __cxa_demangle returns a malloc'ed buffer that the caller must free; freeing null on failure
  // does nothing.
  std::free(name);
  return out;
}

void Emit(LogLevel level, const Subject& subject, const std::string& message,
          const std::source_location& caller) {
  if (GetConfig()->UseJSONLog) {
    // Without an installed logger the line falls through to the text path. The entry holds views
    // into subject and message, so a logger that keeps it past the call must copy them.
    if (auto json = CurrentJSON()) {
      std::string_view severity = JSONSeverity(level);
      // A level without a severity is dropped here, not sent on as text.
      if (severity.empty()) return;
      // Every severity, "fatal" and "panic" included, only writes the entry: a log line never
      // ends the process, so no transfer is cut off half-way by a message.
      (*json)(LogJSONEntry{level, severity, message, subject.present, subject.text, subject.type, caller});
      return;
    }
  }
  if (subject.present) {
    std::string text;
    text.reserve(subject.text.size() + 2 + message.size());
    text += subject.text;
    text += ": ";
    text += message;
    LogPrint(level, text, caller);
  } else {
    LogPrint(level, message, caller);
  }
}

}  // namespace log_internal
}  // namespace zorvex::fs

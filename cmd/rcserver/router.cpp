/*
 * Answers HTTP requests by the registered pattern that fits the path best, and renders a few pages
 * about the running process. AddProfilingHandlers puts one handler on a subtree; Serve finds it in
 * handlers_, and the handler then picks a page from what follows the prefix. The page functions
 * keep no state and read their figures afresh for each request. Serve only reads handlers_,
 * without a lock, so registration has to be over before requests arrive.
 */
#include "cmd/rcserver/router.h"

#include <filesystem>
#include <fstream>
#include <string>

#include "fs/rc/builtin_calls.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::rcserver {
namespace {

constexpr const char* kProfilingPrefix = "/debug/pprof/";

void WriteText(httpserver::ResponseWriter& w, const std::string& text) {
  w.header().Set("Content-Type", "text/plain; charset=utf-8");
  w.header().Set("X-Content-Type-Options", "nosniff");
  w.WriteString(text).Ignore();
}

void ProfilingIndex(httpserver::ResponseWriter& w) {
  w.header().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteString(
       "<html>\n<head><title>/debug/pprof/</title></head>\n<body>\n/debug/pprof/<br>\n<br>\n"
       "<a href=\"heap\">heap</a>: memory counters of the process<br>\n"
       "<a href=\"threads\">threads</a>: threads of the process<br>\n"
       "</body>\n</html>\n")
      .Ignore();
}

void ProfilingHeap(httpserver::ResponseWriter& w) {
  const rc::MemStats m = rc::ReadMemStats();
  WriteText(w, gofmt::Sprintf("# zorvex memory counters\n# Alloc = %d\n# TotalAlloc = %d\n# Sys = %d\n"
                              "# HeapAlloc = %d\n# HeapSys = %d\n# HeapIdle = %d\n# HeapInuse = %d\n"
                              "# StackInuse = %d\n# StackSys = %d\n# OtherSys = %d\n",
                              m.Alloc, m.TotalAlloc, m.Sys, m.HeapAlloc, m.HeapSys, m.HeapIdle, m.HeapInuse,
                              m.StackInuse, m.StackSys, m.OtherSys));
}

// The kernel lists one directory per thread here. With the error code passed in, a listing that
// can't be opened gives an empty loop and a total of 0. A thread that ends between the listing and
// the reads still counts, with an empty name or state.
void ProfilingThreads(httpserver::ResponseWriter& w) {
  std::string text;
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string name, state, line;
    std::ifstream(entry.path() / "comm") >> name;
    std::ifstream status(entry.path() / "status");
    while (std::getline(status, line)) {
      // A line "State:\tS (sleeping)" leaves "\tS (sleeping)"; the loop below then trims the
      // leading tab.
      if (line.starts_with("State:")) state = line.substr(6);
    }
    while (!state.empty() && (state.front() == ' ' || state.front() == '\t')) state.erase(0, 1);
    text += gofmt::Sprintf("thread %s [%s]: %s\n", entry.path().filename().string(), name, state);
    count++;
  }
  // The total is known only after the loop, so its line is put in front here.
  WriteText(w, gofmt::Sprintf("threads: total %d\n\n", count) + text);
}

}  // namespace

void Router::Handle(std::string pattern, httpserver::Handler h) { handlers_[std::move(pattern)] = std::move(h); }

void Router::Serve(httpserver::Request& r, httpserver::ResponseWriter& w) const {
  const std::string& path = r.path();
  const httpserver::Handler* best = nullptr;
  size_t best_len = 0;
  for (const auto& [pattern, h] : handlers_) {
    // "/debug/pprof/" fits "/debug/pprof/heap" but not "/debug/pprof", which lacks the final
    // slash.
    const bool match = pattern.ends_with("/") ? path.starts_with(pattern) : path == pattern;
    // Two different patterns of equal length can't both fit one path, so the map's order never
    // decides.
    if (match && (best == nullptr || pattern.size() > best_len)) {
      best = &h;
      best_len = pattern.size();
    }
  }
  if (best == nullptr) {
    httpserver::WriteError(w, "404 page not found", 404);
    return;
  }
  (*best)(r, w);
}

void AddProfilingHandlers(Router& router) {
  router.Handle(kProfilingPrefix, [](httpserver::Request& r, httpserver::ResponseWriter& w) {
    // Serve has already matched the prefix, so the path is at least that long: "/debug/pprof/heap"
    // leaves "heap".
    const std::string page = r.path().substr(std::string_view(kProfilingPrefix).size());
    if (page.empty()) {
      ProfilingIndex(w);
    } else if (page == "heap") {
      ProfilingHeap(w);
    } else if (page == "threads") {
      ProfilingThreads(w);
    } else {
      httpserver::WriteError(w, "Unknown profile", 404);
    }
  });
}

}  // namespace zorvex::rcserver

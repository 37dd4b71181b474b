#pragma once
// Gate: bounds the connections of a server that have not logged in yet, so that silent or slow
// clients cost their own connections and never keep a real client out.
//
// Every accepted connection is admitted, at once: when its source address already holds
// per_source connections waiting for a login, the oldest of those is cut; else when total are
// waiting, the oldest of all is cut. Connections the server has heard from (Heard) are cut only
// when no silent one is left to cut: a flood of silent sockets, even one that lands later, never
// cuts a client in the middle of its login. A connection is also cut once it has waited longer than
// timeout (Expire, called by the accept loop). Cutting is shutdown(fd, SHUT_RDWR): the task serving
// it sees the end of its stream and ends; the descriptor stays open until that task closes it.
//
// A connection leaves the gate (Leave) when it has logged in or ended; from then on the gate never
// touches its descriptor, so Leave must come before the descriptor is closed.
//
// Thread-safety: every call may come from any thread.
#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <mutex>
#include <string>

namespace zorvex::connlimit {

class Gate {
 public:
  struct Options {
    int per_source = 16;
    int total = 64;
    std::chrono::milliseconds timeout = std::chrono::seconds(10);
  };
  using Clock = std::chrono::steady_clock;
  using Ticket = uint64_t;

  explicit Gate(Options opt) : opt_(opt) {}
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Admits fd from source (an address without port), cutting older ones past the bounds.
  Ticket Admit(int fd, const std::string& source, Clock::time_point now = Clock::now());
  // The client of t has sent something (a banner, a command).
  void Heard(Ticket t);
  // The connection logged in or ended: true when it was still waiting, false when the gate had
  // cut it (or it had left already).
  bool Leave(Ticket t);
  // Cuts the connections that have waited past the time-out; returns how many.
  int Expire(Clock::time_point now = Clock::now());
  // Connections waiting now (for tests and logs).
  int Waiting() const;
  // How many were cut so far, by a bound or the time-out.
  int64_t Cut() const;

  const Options& options() const { return opt_; }

 private:
  struct Entry {
    Ticket ticket;
    int fd;
    std::string source;
    Clock::time_point since;
    bool heard = false;
  };
  void cutLocked(std::list<Entry>::iterator it);
  // Cuts the oldest silent entry that match accepts, else the oldest that it accepts.
  template <class Match>
  void cutOldestLocked(const Match& match);

  const Options opt_;
  mutable std::mutex mu_;
  std::list<Entry> order_;  // oldest first
  std::map<Ticket, std::list<Entry>::iterator> by_ticket_;
  std::map<std::string, int> per_source_;
  Ticket next_ = 1;
  int64_t cut_ = 0;
};

// The address of a connected socket's peer without its port ("" when unknown).
std::string PeerAddress(int fd);

}  // namespace zorvex::connlimit

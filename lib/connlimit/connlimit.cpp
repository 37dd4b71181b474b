/*
 * Tracks connections waiting for a login in a list ordered by admission, with a ticket index and
 * per-source counts beside it. Admitting, cutting and leaving update all three under one mutex, so
 * they always agree. The Locked helpers expect the caller to hold that mutex.
 */
#include "lib/connlimit/connlimit.h"

#include <netdb.h>
#include <sys/socket.h>

namespace zorvex::connlimit {

Gate::Ticket Gate::Admit(int fd, const std::string& source, Clock::time_point now) {
  std::lock_guard l(mu_);
  if (per_source_[source] >= opt_.per_source) {
    cutOldestLocked([&](const Entry& e) { return e.source == source; });
  } else if (static_cast<int>(order_.size()) >= opt_.total) {
    // A cut for the source's bound already frees a place in the total, so one cut per admission is
    // enough.
    cutOldestLocked([](const Entry&) { return true; });
  }
  Ticket t = next_++;
  order_.push_back(Entry{t, fd, source, now});
  by_ticket_[t] = std::prev(order_.end());
  ++per_source_[source];
  return t;
}

template <class Match>
void Gate::cutOldestLocked(const Match& match) {
  auto first = order_.end();
  for (auto it = order_.begin(); it != order_.end(); ++it) {
    if (!match(*it)) continue;
    // Returns at once, since cutLocked erases the entry the loop stands on.
    if (!it->heard) return cutLocked(it);
    if (first == order_.end()) first = it;
  }
  if (first != order_.end()) cutLocked(first);
}

void Gate::Heard(Ticket t) {
  std::lock_guard l(mu_);
  auto f = by_ticket_.find(t);
  if (f != by_ticket_.end()) f->second->heard = true;
}

void Gate::cutLocked(std::list<Entry>::iterator it) {
  ::shutdown(it->fd, SHUT_RDWR);
  ++cut_;
  if (--per_source_[it->source] <= 0) per_source_.erase(it->source);
  by_ticket_.erase(it->ticket);
  // Last, because the lines above still read the entry's source and ticket.
  order_.erase(it);
}

bool Gate::Leave(Ticket t) {
  std::lock_guard l(mu_);
  auto f = by_ticket_.find(t);
  if (f == by_ticket_.end()) return false;
  auto it = f->second;
  if (--per_source_[it->source] <= 0) per_source_.erase(it->source);
  order_.erase(it);
  by_ticket_.erase(f);
  return true;
}

int Gate::Expire(Clock::time_point now) {
  std::lock_guard l(mu_);
  int n = 0;
  // The front has waited longest, so the first entry still in time ends the scan. With a 5 s
  // timeout, entries from 0 s and 4 s checked at 5 s lose only the first.
  while (!order_.empty() && now - order_.front().since >= opt_.timeout) {
    cutLocked(order_.begin());
    ++n;
  }
  return n;
}

int Gate::Waiting() const {
  std::lock_guard l(mu_);
  return static_cast<int>(order_.size());
}

int64_t Gate::Cut() const {
  std::lock_guard l(mu_);
  return cut_;
}

std::string PeerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t sl = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &sl) != 0) return {};
  char host[NI_MAXHOST];
  // NI_NUMERICHOST keeps this from waiting on a name lookup.
  if (::getnameinfo(reinterpret_cast<const sockaddr*>(&ss), sl, host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
    return {};
  }
  return host;
}

}  // namespace zorvex::connlimit

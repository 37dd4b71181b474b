/*
 * Announces a server on one network interface over SSDP and answers searches for it. Init must
 * succeed before Serve, which runs a single loop: it queues alive notices when they fall due,
 * sends queued datagrams whose time has come, then waits briefly for input. A search goes through
 * Parse to the answer step, which queues its replies instead of sending them, so notices and
 * replies share one time-ordered queue. Close only sets an atomic flag that the loop checks on
 * each pass.
 */
#include "cmd/serve/dlna/ssdp.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <map>
#include <queue>

#include "lib/random/random.h"
#include "lib/stdlog/stdlog.h"

namespace zorvex::cmd::serve::dlna {
namespace {

constexpr char kGroup[] = "239.255.255.250";
constexpr size_t kMaxPending = 1024;
constexpr int kMaxMX = 5;

using Clock = std::chrono::steady_clock;

std::string IPString(in_addr a) {
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Strips the carriage return too, so a line holding only "\r" becomes empty, which Parse relies on
// to find the end of the header.
std::string Trim(std::string_view s) {
  size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(" \t\r");
  return std::string(s.substr(b, e - b + 1));
}

// A request's start line and its header fields (names in lower case).
struct Message {
  std::string start;
  std::map<std::string, std::string> header;
};

Message Parse(std::string_view text) {
  Message m;
  bool first = true;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) j = text.size();
    std::string line = Trim(text.substr(i, j - i));
    i = j + 1;
    if (first) {
      m.start = line;
      first = false;
      continue;
    }
    if (line.empty()) break;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    m.header.emplace(Lower(Trim(line.substr(0, colon))), Trim(line.substr(colon + 1)));
  }
  return m;
}

struct Pending {
  Clock::time_point at;
  std::string text;
  sockaddr_in to{};
  // Lets std::greater turn the priority queue into a min-heap with the earliest due time on top.
  bool operator>(const Pending& o) const { return at > o.at; }
};

}  // namespace

bool suitableInterface(const Interface& ifc) {
  return (ifc.flags & IFF_UP) != 0 && (ifc.flags & IFF_MULTICAST) != 0 && ifc.mtu > 0;
}

// Joins three sources per interface: the name and index list, flags and MTU from ioctl, and
// addresses from getifaddrs matched by name. If the socket cannot be opened, flags and MTU stay 0
// and nothing qualifies; if getifaddrs fails, interfaces are still listed, but without addresses.
std::vector<Interface> listInterfaces() {
  std::vector<Interface> out;
  struct if_nameindex* names = if_nameindex();
  if (names == nullptr) {
    stdlog::Printf("list network interfaces: %v", errors::Errno(errno));
    return out;
  }
  ifaddrs* addrs = nullptr;
  if (getifaddrs(&addrs) != 0) addrs = nullptr;
  int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  for (auto* n = names; n->if_index != 0 && n->if_name != nullptr; ++n) {
    Interface ifc;
    ifc.name = n->if_name;
    ifc.index = n->if_index;
    ifreq req{};
    // req is zeroed and at most IFNAMSIZ - 1 bytes are copied, so the name stays terminated.
    std::strncpy(req.ifr_name, n->if_name, IFNAMSIZ - 1);
    // The cast keeps a set top bit of the short from sign-extending into the wider field. The
    // flags must be taken before the next ioctl, which writes its result into the same union.
    if (sock >= 0 && ioctl(sock, SIOCGIFFLAGS, &req) == 0) ifc.flags = static_cast<unsigned short>(req.ifr_flags);
    if (sock >= 0 && ioctl(sock, SIOCGIFMTU, &req) == 0) ifc.mtu = req.ifr_mtu;
    for (ifaddrs* a = addrs; a != nullptr; a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET || ifc.name != a->ifa_name) continue;
      InterfaceAddr ia;
      ia.addr = reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr;
      if (a->ifa_netmask != nullptr) ia.mask = reinterpret_cast<sockaddr_in*>(a->ifa_netmask)->sin_addr;
      ifc.addrs.push_back(ia);
    }
    if (suitableInterface(ifc)) out.push_back(std::move(ifc));
  }
  if (sock >= 0) close(sock);
  if (addrs != nullptr) freeifaddrs(addrs);
  if_freenameindex(names);
  return out;
}

SSDPServer::SSDPServer(SSDPConfig cfg) : cfg_(std::move(cfg)) {}

SSDPServer::~SSDPServer() {
  if (fd_ >= 0) close(fd_);
}

std::vector<std::string> SSDPServer::notifyTypes() const {
  std::vector<std::string> t = {"upnp:rootdevice", cfg_.uuid};
  t.insert(t.end(), cfg_.devices.begin(), cfg_.devices.end());
  t.insert(t.end(), cfg_.services.begin(), cfg_.services.end());
  return t;
}

std::string SSDPServer::usnFromTarget(const std::string& nt) const {
  if (nt == cfg_.uuid) return nt;
  return cfg_.uuid + "::" + nt;
}

// Works on a local descriptor and stores it in fd_ only at the end, so a failed first call leaves
// fd_ at -1, which Serve refuses.
Error SSDPServer::Init() {
  const std::string where = gofmt::Sprintf("%s:%d", kGroup, cfg_.port);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Errorf("listen udp %s: socket: %v", where, errors::Errno(errno));
  int one = 1;
  // Lets other SSDP programs on the same machine share the port.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // Makes received datagrams carry their arrival interface, which Serve filters by.
  setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof one);
  sockaddr_in bind_addr{};
  bind_addr.sin_family = AF_INET;
  bind_addr.sin_port = htons(static_cast<uint16_t>(cfg_.port));
  inet_pton(AF_INET, kGroup, &bind_addr.sin_addr);
  if (bind(fd, reinterpret_cast<sockaddr*>(&bind_addr), sizeof bind_addr) != 0) {
    Error err = Errorf("listen udp %s: bind: %v", where, errors::Errno(errno));
    close(fd);
    return err;
  }
  ip_mreqn mreq{};
  inet_pton(AF_INET, kGroup, &mreq.imr_multiaddr);
  mreq.imr_ifindex = static_cast<int>(cfg_.interface.index);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &mreq, sizeof mreq) != 0) {
    Error err = Errorf("join group on %s: %v", cfg_.interface.name, errors::Errno(errno));
    close(fd);
    return err;
  }
  ip_mreqn ifreq{};
  // Sends multicasts out through the configured interface instead of the one the routing table
  // would pick.
  ifreq.imr_ifindex = static_cast<int>(cfg_.interface.index);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &ifreq, sizeof ifreq);
  unsigned char ttl = 2, loop = 1;
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl);
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, &loop, sizeof loop);
  fd_ = fd;
  return Error();
}

void SSDPServer::Close() { closing_ = true; }

Error SSDPServer::Serve(const Context& ctx) {
  if (fd_ < 0) return errors::New("ssdp: not initialised");
  const std::string host = gofmt::Sprintf("%s:%d", kGroup, cfg_.port);
  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(static_cast<uint16_t>(cfg_.port));
  inet_pton(AF_INET, kGroup, &group.sin_addr);
  // Integer arithmetic: an interval of 10 gives 10 * 5 / 2 = 25, and 5 gives 12. Since this
  // outlasts two intervals, one lost notice does not make the announcement expire.
  const auto max_age = static_cast<int64_t>(cfg_.notify_interval.count() * 5 / 2);
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending;

  auto send = [&](const std::string& text, const sockaddr_in& to) {
    sendto(fd_, text.data(), text.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  auto notify = [&](const std::string& nts, const std::string& nt, const std::string& location) {
    std::string m = "NOTIFY * HTTP/1.1\r\nHOST: " + host + "\r\nNT: " + nt + "\r\nNTS: " + nts +
                    "\r\nSERVER: " + cfg_.server + "\r\nUSN: " + usnFromTarget(nt) + "\r\n";
    if (nts == "ssdp:alive") {
      m += gofmt::Sprintf("CACHE-CONTROL: max-age=%d\r\nLOCATION: %s\r\n", max_age, location);
    }
    return m + "\r\n";
  };
  // Queues one notice per address and type: 2 addresses with 1 device and 3 services give 2 * (2 +
  // 1 + 3) = 12. When the queue is full the rest of this round is left out, and the next round
  // starts again from the first address.
  auto alive = [&] {
    for (const InterfaceAddr& a : cfg_.interface.addrs) {
      const std::string loc = cfg_.location(IPString(a.addr));
      for (const std::string& nt : notifyTypes()) {
        if (pending.size() >= kMaxPending) return;
        pending.push({Clock::now() + std::chrono::milliseconds(random::Intn(100)), notify("ssdp:alive", nt, loc), group});
      }
    }
  };
  auto answer = [&](const Message& m, const sockaddr_in& from) {
    auto get = [&](const char* k) {
      auto it = m.header.find(k);
      return it == m.header.end() ? std::string() : it->second;
    };
    if (get("man") != "\"ssdp:discover\"") return;
    int64_t mx = 1;
    if (get("host") == host) {
      const std::string v = get("mx");
      // At most nine digits pass, so std::stoll can neither overflow nor throw here.
      if (v.empty() || v.find_first_not_of("0123456789") != std::string::npos || v.size() > 9) return;
      mx = std::stoll(v);
    }
    // MX 0 becomes 1 and MX 120 becomes 5, so the range given to Intn stays positive and no reply
    // holds its queue slot for long.
    mx = std::clamp<int64_t>(mx, 1, kMaxMX);
    const std::string st = get("st");
    std::vector<std::string> types;
    for (const std::string& t : notifyTypes()) {
      if (st == "ssdp:all" || st == t) types.push_back(t);
    }
    for (const InterfaceAddr& a : cfg_.interface.addrs) {
      if ((a.addr.s_addr & a.mask.s_addr) != (from.sin_addr.s_addr & a.mask.s_addr)) continue;
      const std::string loc = cfg_.location(IPString(a.addr));
      for (const std::string& t : types) {
        if (pending.size() >= kMaxPending) return;
        std::string r = gofmt::Sprintf(
            "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=%d\r\nEXT: \r\nLOCATION: %s\r\nSERVER: %s\r\nST: %s\r\nUSN: "
            "%s\r\n\r\n",
            max_age, loc, cfg_.server, t, usnFromTarget(t));
        pending.push({Clock::now() + std::chrono::milliseconds(random::Intn(mx * 1000)), std::move(r), from});
      }
    }
  };

  Error result;
  auto next_alive = Clock::now();
  std::vector<char> buf(65536);
  while (!closing_ && !ctx.Cancelled()) {
    auto now = Clock::now();
    if (now >= next_alive) {
      alive();
      next_alive = now + cfg_.notify_interval;
    }
    while (!pending.empty() && pending.top().at <= now) {
      send(pending.top().text, pending.top().to);
      pending.pop();
    }
    auto wake = next_alive;
    if (!pending.empty()) wake = std::min(wake, pending.top().at);
    auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(wake - now).count();
    pollfd p{fd_, POLLIN, 0};
    // Capped at 100 ms because neither Close nor a cancelled ctx wakes poll; the loop condition
    // notices them on the next pass.
    int rc = poll(&p, 1, static_cast<int>(std::clamp<int64_t>(wait, 0, 100)));
    if (rc < 0) {
      if (errno == EINTR) continue;
      result = Errorf("poll: %v", errors::Errno(errno));
      break;
    }
    if (rc == 0) continue;
    sockaddr_in from{};
    char cbuf[256];
    iovec iov{buf.data(), buf.size()};
    msghdr mh{};
    mh.msg_name = &from;
    mh.msg_namelen = sizeof from;
    mh.msg_iov = &iov;
    mh.msg_iovlen = 1;
    mh.msg_control = cbuf;
    mh.msg_controllen = sizeof cbuf;
    ssize_t n = recvmsg(fd_, &mh, MSG_DONTWAIT);
    if (n < 0) {
      // A datagram that poll reported can be gone by the time it is read, so these codes mean
      // another pass, not a failure.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      result = Errorf("read udp: %v", errors::Errno(errno));
      break;
    }
    // The socket is bound to the group for every interface: answer only what came in on ours.
    int ifindex = -1;
    for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c)) {
      if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
        ifindex = reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_ifindex;
      }
    }
    // Without packet info ifindex is still -1 and the datagram is accepted.
    if (ifindex >= 0 && static_cast<unsigned>(ifindex) != cfg_.interface.index) continue;
    Message m = Parse(std::string_view(buf.data(), static_cast<size_t>(n)));
    if (m.start.rfind("M-SEARCH ", 0) == 0) answer(m, from);
  }
  // Also reached after a poll or receive error. Replies still queued are dropped, and these
  // notices go out at once, one per type, with no LOCATION because notify adds that only to alive
  // notices.
  for (const std::string& nt : notifyTypes()) send(notify("ssdp:byebye", nt, ""), group);
  return result;
}

}  // namespace zorvex::cmd::serve::dlna

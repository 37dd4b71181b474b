#pragma once
// The SSDP announcer of one network interface, and the list of interfaces it can run on.
//
//   SSDPServer s(cfg);
//   if (Error err = s.Init()) ...    // joins 239.255.255.250 on the interface
//   s.Serve(ctx);                    // until ctx is cancelled or Close; then sends ssdp:byebye
//
// Towards the network (UDP, group 239.255.255.250 port 1900, TTL 2, multicast loopback on):
//   - the notification types are "upnp:rootdevice", the UUID, the device types, then the service
//     types; the USN of a type is the UUID alone for the UUID, else UUID + "::" + type;
//   - at start and after every notify interval: for each IPv4 address of the interface and each
//     type a NOTIFY ssdp:alive (HOST, NT, NTS, SERVER, USN, CACHE-CONTROL max-age = 2.5 intervals,
//     LOCATION), each after its own random delay below 100 ms;
//   - an M-SEARCH with MAN "ssdp:discover" (quoted) and ST "ssdp:all" or one of the types is
//     answered, for each address whose network holds the asker, by a unicast 200 response (CACHE-
//     CONTROL, EXT, LOCATION, SERVER, ST, USN) after a random delay below MX seconds. MX is read
//     only when HOST is "239.255.255.250:1900" (else 1 s); an MX that is not a whole number drops
//     the request; MX is capped at 5 s. Other requests are ignored;
//   - Close (or the end of Serve) sends ssdp:byebye (HOST, NT, NTS, SERVER, USN) for every type.
// Bounds: one thread per announcer (Serve's); at most 1024 replies wait for their delay, more
// searches are dropped until the queue drains.
//
// Thread-safety: Init and Serve from one thread; Close from any thread.
#include <net/if.h>
#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"

namespace zorvex::cmd::serve::dlna {

struct InterfaceAddr {
  in_addr addr{};
  in_addr mask{};
};

struct Interface {
  std::string name;
  unsigned index = 0;
  unsigned flags = 0;  // IFF_UP, IFF_MULTICAST, ...
  int mtu = 0;
  std::vector<InterfaceAddr> addrs;  // IPv4 addresses
};

// The machine's interfaces that are up, can multicast and have an MTU above 0, in the system's
// order. A failure to list is logged through the standard logger ("list network interfaces: %v")
// and gives an empty list.
std::vector<Interface> listInterfaces();
// Whether an interface qualifies (up, multicast, MTU above 0).
bool suitableInterface(const Interface& ifc);

struct SSDPConfig {
  Interface interface;
  std::vector<std::string> devices;
  std::vector<std::string> services;
  // "http://ADDR:PORT/rootDesc.xml" for one address of the interface.
  std::function<std::string(const std::string& ip)> location;
  std::string server;
  std::string uuid;
  std::chrono::seconds notify_interval{10};
  // Where the group is: 239.255.255.250:1900 (tests may pick another port).
  int port = 1900;
};

class SSDPServer {
 public:
  explicit SSDPServer(SSDPConfig cfg);
  ~SSDPServer();
  SSDPServer(const SSDPServer&) = delete;
  SSDPServer& operator=(const SSDPServer&) = delete;

  // Opens the socket and joins the group on the interface. Errors: "listen udp
  // 239.255.255.250:1900: ..." for a socket that cannot be bound, "join group on <name>: ..."
  Error Init();
  // Announces and answers until ctx is cancelled or Close; then sends the goodbye notices. A
  // receive failure ends it with that error.
  Error Serve(const Context& ctx);
  // Makes Serve end (it sends the goodbyes).
  void Close();

  // The notification types in their order, and a type's USN.
  std::vector<std::string> notifyTypes() const;
  std::string usnFromTarget(const std::string& nt) const;

 private:
  SSDPConfig cfg_;
  int fd_ = -1;
  std::atomic<bool> closing_{false};
};

}  // namespace zorvex::cmd::serve::dlna

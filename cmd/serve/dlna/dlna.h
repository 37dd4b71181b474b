#pragma once
// `zorvex serve dlna remote:path`: a UPnP media server (MediaServer:1, DLNA 1.50) for the media
// files of a remote, found by players on the local network through SSDP.
//
// HTTP routes (every reply carries "Server: Linux/3.4 DLNADOC/1.50 UPnP/1.0 DMS/1.0"):
//   /rootDesc.xml   the device description (every inserted value escaped as XML text);
//   /ctl            the SOAP 1.1 control URL of ContentDirectory and ConnectionManager
//                   (see cds.h); faults are UPnP errors in a SOAP Fault, status 500;
//   /res?path=P     the media file P, with "transferMode.dlna.org: Streaming", the DLNA content
//                   features on request, and conditional and range requests through
//                   httpserver::ServeContent. Only what Browse lists is served: a regular file whose
//                   MIME type is video/, audio/ or image/; anything else is 404 "404 page not found";
//   /static/NAME    the built-in assets (data::Assets) with "Cache-Control: public, max-age=86400";
//   anything else   404 "404 page not found".
// Every request is logged whatever the log level: at ERROR for a status of 400 or more, else INFO.
//
// Discovery: one SSDP announcer (ssdp.h) per interface that is up, can multicast and has an MTU
// above 0, announcing every 10 s with max-age 25 and saying goodbye on Close.
//
// Thread-safety: the handlers run concurrently and keep no state; Serve once, Close from any
// thread, Wait from any number of threads.
#include <atomic>
#include <condition_variable>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cmd/serve/dlna/dlnaflags/dlnaflags.h"
#include "cmd/serve/dlna/ssdp.h"
#include "fs/types.h"
#include "lib/command/command.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/httpserver/request.h"
#include "lib/httpserver/response.h"
#include "lib/httpserver/server.h"
#include "vfs/vfs.h"

namespace zorvex::cmd::serve::dlna {

// The command "dlna remote:path" with --addr, --name, --log-trace (option block "dlna") and the VFS
// flags; made on first use, never destroyed.
command::Command& Command();

inline constexpr char kServerString[] = "Linux/3.4 DLNADOC/1.50 UPnP/1.0 DMS/1.0";
inline constexpr char kDeviceType[] = "urn:schemas-upnp-org:device:MediaServer:1";
inline constexpr char kMSRServiceType[] = "urn:microsoft.com:service:X_MS_MediaReceiverRegistrar:1";
inline constexpr char kMSRServiceID[] = "urn:microsoft.com:serviceId:X_MS_MediaReceiverRegistrar";

// A service behind /ctl.
class UPnPService {
 public:
  virtual ~UPnPService() = default;
  using Args = std::map<std::string, std::string>;
  // The output arguments of an action, or its error (a UPnPError keeps its code, any other error
  // becomes 501 with its text).
  virtual Result<Args> Handle(const std::string& action, const std::string& body, httpserver::Request& r) = 0;
};

// A UPnP error: its code and description. Message: "UPnP error %d: %s".
class UPnPError final : public ErrorNode {
 public:
  UPnPError(int code, std::string desc) : code_(code), desc_(std::move(desc)) {}
  std::string Message() const override;
  int code() const { return code_; }
  const std::string& desc() const { return desc_; }

 private:
  int code_;
  std::string desc_;
};
Error NewUPnPError(int code, std::string desc);
inline constexpr int kInvalidActionErrorCode = 401;
inline constexpr int kArgumentValueInvalidErrorCode = 600;
inline constexpr int kNoSuchObjectErrorCode = 701;

class server {
 public:
  // Copies what it needs of *opt, lists the interfaces, makes the VFS over f with the process-wide
  // VFS options and the two services. Never fails.
  server(fs::FsPtr f, const dlnaflags::Options* opt);
  // Close, then waits for the SSDP tasks (goodbye notices) and the HTTP handlers.
  ~server();
  server(const server&) = delete;
  server& operator=(const server&) = delete;

  // Listens at the address of the options (its error is returned: "listen tcp ..."), then starts
  // the SSDP announcers; returns at once. NOTICE "Serving HTTP on %s" naming the remote, and a
  // NOTICE that the media are readable by anyone who can reach the address.
  Error Serve();
  // Blocks until Close.
  void Wait();
  // Stops the HTTP server and the announcers, and returns once they have sent their ssdp:byebye.
  // Later calls do nothing. The command calls it when the process is interrupted. Not from a
  // handler of this server.
  void Close();

  // "DLNA server on %v" with the listen address.
  std::string String() const;
  // The program's version.
  static std::string ModelNumber();

  // The whole handler chain: logging, the Server header, the routes (tests call it directly).
  void handler(httpserver::Request& r, httpserver::ResponseWriter& w);

  // The bound HTTP address ("127.0.0.1:7879") once serving.
  std::string Addr() const;

  const std::string& FriendlyName() const { return friendly_name_; }
  const std::string& RootDeviceUUID() const { return root_device_uuid_; }
  const std::vector<Interface>& Interfaces() const { return interfaces_; }
  // Replaces the interfaces Serve announces on (the constructor lists the system's); none: the
  // server is only reached by its address. Before Serve.
  void SetInterfaces(std::vector<Interface> interfaces) { interfaces_ = std::move(interfaces); }
  const vfs::VFSPtr& VFS() const { return vfs_; }
  std::chrono::seconds AnnounceInterval{10};

  // The device description as served (exposed for tests).
  std::string rootDescXML() const;

 private:
  friend class contentDirectoryService;
  friend class connectionManagerService;

  void routes(httpserver::Request& r, httpserver::ResponseWriter& w);
  void rootDescHandler(httpserver::Request& r, httpserver::ResponseWriter& w);
  void serviceControlHandler(httpserver::Request& r, httpserver::ResponseWriter& w);
  void resourceHandler(httpserver::Request& r, httpserver::ResponseWriter& w);
  void staticHandler(httpserver::Request& r, httpserver::ResponseWriter& w, const std::string& name);
  void traced(httpserver::Request& r, httpserver::ResponseWriter& w,
              void (server::*h)(httpserver::Request&, httpserver::ResponseWriter&));
  void ssdpInterface(const Context& ctx, const Interface& ifc);

  fs::FsPtr f_;
  vfs::VFSPtr vfs_;
  std::string friendly_name_;
  std::string root_device_uuid_;
  std::string http_listen_addr_;
  bool log_trace_ = false;
  std::vector<Interface> interfaces_;
  std::map<std::string, std::unique_ptr<UPnPService>> services_;

  mutable std::mutex mu_;
  std::condition_variable closed_cv_;
  bool closed_ = false;
  std::unique_ptr<httpserver::Server> http_;
  std::string bound_addr_;
  int port_ = 0;
  std::unique_ptr<TaskGroup> ssdp_;
};

// A server made as the command makes it.
std::unique_ptr<server> newServer(fs::FsPtr f, const dlnaflags::Options* opt);

// "zorvex (" + host name + ")", or "zorvex" when the host name cannot be read.
std::string makeDefaultFriendlyName();
// "uuid:" + the MD5 of text in 8-4-4-4-12 lower-case hexadecimal groups.
std::string makeDeviceUUID(const std::string& text);
// The SOAP response element of an action: <u:ACTIONResponse xmlns:u="URN"> with one child per
// argument (values escaped as XML text), each on its own line.
std::string marshalSOAPResponse(const std::string& service_type, int version, const std::string& action,
                                const UPnPService::Args& args);
// Text escaped for XML character data and attribute values.
std::string xmlEscape(std::string_view s);

}  // namespace zorvex::cmd::serve::dlna

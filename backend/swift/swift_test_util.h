#pragma once
// Test helpers of the swift and hubic backends: the shared one-node store, remotes on it, a
// library connection that looks at what was stored, and small upload and read helpers.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <memory>
#include <string>

#include "backend/swift/swift.h"
#include "fs/config/configmap/configmap.h"
#include "fs/fstest/peer/swift.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::testutil {

namespace sw = ::zorvex::backend::swift::api;
namespace peer = ::zorvex::fstest::peer;

inline std::string md5Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_md5(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; i++) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

// n bytes of a pattern that differs from offset to offset (and with seed).
inline std::string pattern(size_t n, int seed = 0) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
  for (size_t i = 0; i < n; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    s[i] = static_cast<char>(x);
  }
  return s;
}

// A library connection signed in with v1 auth at auth_url.
inline std::shared_ptr<sw::Connection> connect(const peer::SwiftNode& n, const std::string& auth_url,
                                               const std::string& user = "", const std::string& key = "") {
  sw::ConnectionOptions o;
  o.UserName = user.empty() ? n.User : user;
  o.ApiKey = key.empty() ? n.Key : key;
  o.AuthUrl = auth_url;
  auto c = std::make_shared<sw::Connection>(std::move(o));
  if (Error err = c->Authenticate(Context())) {
    ADD_FAILURE() << "authenticate: " << err.Message();
    return nullptr;
  }
  return c;
}

// Stores content at remote through Put (or PutStream with stream), declaring size (default: the
// content's length; stream: -1).
inline Result<fs::ObjectPtr> put(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                                 Time mod_time = Time::Unix(1500000000, 123456789), bool stream = false,
                                 int64_t declared = -2) {
  int64_t size = declared != -2 ? declared : stream ? -1 : static_cast<int64_t>(content.size());
  fs::ObjectInfoPtr src = object::NewStaticObjectInfo(remote, mod_time, size, true, std::nullopt, nullptr);
  io::StringReader in(content);
  if (stream) {
    auto* ps = dynamic_cast<fs::PutStreamer*>(f.get());
    if (ps == nullptr) return errors::New("no PutStream");
    return ps->PutStream(Context(), in, src, {});
  }
  return f->Put(Context(), in, src, {});
}

// Replaces the content of the existing object at remote through Update (Put is for new paths).
inline Error update(const fs::FsPtr& f, const std::string& remote, const std::string& content,
                    Time mod_time = Time::Unix(1500000000, 123456789), int64_t declared = -2) {
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, f->NewObject(Context(), remote));
  int64_t size = declared != -2 ? declared : static_cast<int64_t>(content.size());
  fs::ObjectInfoPtr src = object::NewStaticObjectInfo(remote, mod_time, size, true, std::nullopt, nullptr);
  io::StringReader in(content);
  return o->Update(Context(), in, src, {});
}

inline Result<std::string> read(const fs::FsPtr& f, const std::string& remote) {
  ZX_ASSIGN_OR_RETURN(fs::ObjectPtr o, f->NewObject(Context(), remote));
  ZX_ASSIGN_OR_RETURN(fs::ReadCloserPtr r, o->Open(Context(), {}));
  Result<std::string> data = io::ReadAll(*r);
  Error close_err = r->Close();
  if (!data.ok()) return data.error();
  if (close_err) return close_err;
  return *data;
}

// The names in container that begin with prefix.
inline std::vector<std::string> names(sw::Connection& c, const std::string& container, const std::string& prefix) {
  sw::ObjectsOpts o;
  o.Prefix = prefix;
  sw::Listing<std::string> l = c.ObjectNamesAll(Context(), container, &o);
  if (l.err && l.err != sw::ErrContainerNotFound()) ADD_FAILURE() << "listing " << container << ": " << l.err.Message();
  return l.items;
}

// Removes a container and its segments container with everything in them.
inline void removeContainer(sw::Connection& c, const std::string& container) {
  for (const std::string& name : {container + "_segments", container}) {
    sw::Listing<std::string> l = c.ObjectNamesAll(Context(), name);
    for (const std::string& o : l.items) c.ObjectDelete(Context(), name, o).Ignore();
    c.ContainerDelete(Context(), name).Ignore();
  }
}

}  // namespace zorvex::backend::swift::testutil

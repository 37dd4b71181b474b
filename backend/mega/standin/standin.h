#pragma once
// A fake Mega service with client sessions over it, for the mega backend's tests: no protocol, the
// sessions implement backend/mega/client.h directly over accounts kept in standin::Store.
//
//   megastandin::FakeMega fake;
//   fake.AddAccount("user@example.com", "secret");
//   mega::internal::SetClientFactory([&] { return fake.NewClient(); });
//   fake.AddFault("upload_chunk", 2, megastandin::ErrAccess());  // the 2nd chunk upload fails
//   EXPECT_EQ(fake.Count("login"), 1);
//
// The service's records are the fake's own: every node is a store item whose "kind" (file,
// folder, root, inbox, trash), "key" (the node's key, in public links) and, for files, "mac" (the
// integrity code over the chunk checksums) are kept as the item's extra fields. The service keeps
// one store: each account is a folder of it (no node itself) holding the account's three top
// nodes, so handles (the store's IDs) are unique across the service and a session finds only its
// own account's nodes. Time stamps are whole seconds.
// Transfers use the client's chunk layout: 128 KiB, 256 KiB, … 1 MiB, then 1 MiB each, the last
// taking the rest.
//
// Requests (operation names): "login", "create_dir", "delete", "move", "rename", "link", "quota",
// "download" (a session opened), "download_chunk", "download_finish", "upload" (a session opened),
// "upload_chunk", "upload_finish". Every try of one is counted (Count); faults are scripted per
// operation by try number (AddFault); and, unless switched off, the service answers every
// TryAgainEvery-th request of the whole service "Try again" by itself, which the sessions retry up
// to their retry count. Lookups are answered from the store without a request.
//
// The service refuses what the real one does: a wrong password (ErrNotFound), a parent that is a
// file, a move into a file or into the moved folder itself, chunks out of order of size, an
// unfinished upload's finish, changing the top nodes.
//
// Thread-safety: everything may be called from many threads at once.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/mega/client.h"
#include "fs/fstest/standin/store.h"

namespace zorvex::megastandin {

// The service's refusals: "Try again", "Access violation", "Invalid argument".
Error ErrTryAgain();
Error ErrAccess();
Error ErrArgs();

// The client's chunk sizes for a file of size bytes.
std::vector<int64_t> ChunkLayout(int64_t size);

class FakeMega {
 public:
  FakeMega();
  ~FakeMega();
  FakeMega(const FakeMega&) = delete;
  FakeMega& operator=(const FakeMega&) = delete;

  // A new account with its cloud drive, inbox and trash.
  void AddAccount(const std::string& user, const std::string& password, int64_t quota = int64_t(50) << 30);
  // A new client session of this service (not logged in).
  backend::mega::ClientPtr NewClient();

  // The call-th try of op (1-based) and the n-1 after it fail with err.
  void AddFault(const std::string& op, int call, Error err, int n = 1);
  // Every n-th request of the service is answered "Try again" (0: never; 7 at the start).
  void SetTryAgainEvery(int n);
  // Tries of op so far (faulted ones included).
  int Count(const std::string& op) const;
  // The chunk numbers downloaded from the file with this handle, in order.
  std::vector<int> ChunksServed(const std::string& handle) const;
  // Debug and information lines the sessions gave to their hooks.
  std::vector<std::string> HookLines() const;

  // The service's store (every account's) and the IDs (handles) of an account's top nodes.
  standin::Store& store(const std::string& user);
  std::string RootID(const std::string& user) const;
  std::string TrashID(const std::string& user) const;
  // A file made directly on the service at path below the cloud drive (folders made as needed;
  // a duplicate name is added beside). Returns its handle.
  Result<std::string> PutFile(const std::string& user, const std::string& path, const std::string& content);
  // A folder made directly under the folder with handle parent, beside any of the same name.
  Result<std::string> MakeFolder(const std::string& user, const std::string& parent, const std::string& name);
  // Flips a byte of the stored chunk of a file, keeping its integrity code.
  Error CorruptChunk(const std::string& user, const std::string& handle, int chunk);

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace zorvex::megastandin

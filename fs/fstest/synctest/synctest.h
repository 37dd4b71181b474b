#pragma once
// A whole tree through a remote and back, for the backends' tests: a local tree is synced to the
// remote, checked against it, synced again on a fresh remote (which must find everything in
// place and send nothing), then synced from the remote to a second local directory, which must
// hold the same tree. Each step is a gtest assertion; the local directories are temporary.
//
//   synctest::SyncThereAndBack({
//       .name = "box-sync",
//       .remote = [&] { return remote("there"); },
//       .tree = synctest::DefaultTree(3, 5, {{"back\\slash.txt", "b"}}),
//       .uploads = [&] { return kit().Count("upload.new"); },
//   });
//
// A fatal failure ends only the helper: callers that check more afterwards wrap the call in
// ASSERT_NO_FATAL_FAILURE.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "fs/types.h"

namespace zorvex::synctest {

// One file of a tree: its path below the root ("/" between the names) and its content.
struct File {
  std::string path;
  std::string content;
};
using Tree = std::vector<File>;

// dirs folders "d0" … with files files each, path(d, i) naming file i of folder d below the root
// (folders are made as the paths need them), content "content D I"; then the extra files.
Tree TreeOf(int dirs, int files, const std::function<std::string(int d, int i)>& path, const Tree& extra = {});

// TreeOf with the even files at "dD/fI" and the odd ones at "dD/sub/fI", then an empty file
// "empty", then the extra files.
Tree DefaultTree(int dirs = 3, int files = 5, const Tree& extra = {});

struct Options {
  std::string name = "sync";               // names the temporary directory
  std::function<fs::FsPtr()> remote;       // a fresh remote on the same service, at each call
  Tree tree = DefaultTree();
  // The service's count of uploads so far; empty: uploads are not counted.
  std::function<int64_t()> uploads;
  // What the first sync sends; unset: one upload per file of the tree.
  std::optional<int64_t> first_uploads;
  // More checks of the remote against the local tree, after the first sync's; empty: none.
  std::function<void(const fs::FsPtr& remote, const fs::FsPtr& tree)> check;
};

// Runs the steps above.
void SyncThereAndBack(const Options& o);

}  // namespace zorvex::synctest

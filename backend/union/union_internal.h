#pragma once
// Pure helpers of the union backend, apart so they can be tested on their own.
#include <string>
#include <string_view>

namespace zorvex::backend::union_ {

// The remote string of a member opened at the union's root: a bare local path (upstream names no
// remote) is its path joined with root; otherwise config_name, ":" and path joined with root.
//   ("/data", "", "/data", "x") → "/data/x"   ("a:dir", "a", "dir", "x") → "a:dir/x"
//   (":memory:", ":memory", "", "") → ":memory:"
std::string MemberRemote(std::string_view upstream, std::string_view config_name, std::string_view path,
                         std::string_view root);

// The directory holding the file root names: "dir/file" → "dir", "file" → "", "/file" → "/",
// "/a/b/" → "/a".
std::string ParentRoot(std::string_view root);

}  // namespace zorvex::backend::union_

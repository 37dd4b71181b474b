#pragma once
// Pure helpers of the sftp backend, apart so that they can be tested without a server.
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::backend::sftp::internal {

// text quoted for a POSIX shell: a backslash before every character but ASCII letters, digits,
// "_.,:/@-" and line feeds; each line feed then becomes '\n' (quote, line feed, quote).
std::string shellEscape(std::string_view text);

// Total, used and free bytes from the output of "df -k" (its second line), -1 for each unknown.
struct UsageFigures {
  int64_t total = -1, used = -1, free = -1;
};
UsageFigures parseUsage(std::string_view output);

// The digest of one line of md5sum/sha1sum output: its first field (split at single blanks),
// without the backslash that GNU tools put before the digest of a name holding a line feed or a
// backslash. Empty output gives empty text.
std::string hashField(std::string_view output);

// A lock per text (server path). Lock waits while another holder has the same text; Unlock of a
// text that is not locked ends the program with "stringLock: Unlock before Lock".
// Thread-safe.
class stringLock {
 public:
  void Lock(const std::string& path);
  void Unlock(const std::string& path);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> locks_;
};

// The directory holding .ssh: $HOME when set, else the password database's entry of this user.
std::string HomeDir();

// The public keys (wire encoding) an SSH agent holds, asked over the socket at path.
// Errors: "SSH agent requested but SSH_AUTH_SOCK not-specified" (empty path),
// "Error connecting to SSH_AUTH_SOCK: %v" (the socket cannot be reached) come back in
// AgentResult::connect_err; a failed exchange after connecting in AgentResult::list_err.
struct AgentResult {
  Error connect_err;
  Error list_err;
  std::vector<std::string> blobs;
};
AgentResult ListAgentKeys(const std::string& socket_path);

// The wire encoding of one authorized-keys line ("type base64 [comment]"), or an error.
Result<std::string> ParseAuthorizedKey(std::string_view line);

}  // namespace zorvex::backend::sftp::internal

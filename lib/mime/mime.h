#pragma once
// The process-wide table of MIME types by file extension: a built-in list of common types,
// extended (and overridden) by the system's MIME type files (/etc/mime.types and the web
// servers' copies), and by what the program registers (a backend's document formats).
//
//   std::string type = mime::TypeByExtension(".html");  // "text/html; charset=utf-8"
//
// Thread-safety: both functions may be called from any thread; the table is read under a shared
// lock and built on first use.
#include <string>
#include <string_view>

#include "lib/errors/errors.h"

namespace zorvex::mime {

// The MIME type registered for an extension (".html"), looked up exactly and then in lower case;
// "" when none is known. A "text/" type without a charset gets "; charset=utf-8".
std::string TypeByExtension(std::string_view ext);
// Registers type for ext (".mkv"), replacing what the built-in list or the system's files say
// for it; every later lookup sees it. Errors: "mime: extension %q missing leading dot", "mime:
// invalid media type %q".
Error AddExtensionType(std::string_view ext, std::string_view type);

}  // namespace zorvex::mime

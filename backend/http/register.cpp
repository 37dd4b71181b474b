#include "backend/http/http.h"

namespace zorvex::backend::http {

fs::RegInfo* Register() {
  static fs::RegInfo* info = fs::Register({
      .Name = "http",
      .Description = "http Connection",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "url",
               .Help = "URL of http host to connect to",
               .Examples = {{.Value = "https://example.com", .Help = "Connect to example.com"},
                            {.Value = "https://user:pass@example.com",
                             .Help = "Connect to example.com using a username and password"}},
               .Required = true},
              {.Name = "headers",
               .Help = "Set HTTP headers for all transactions\n\n"
                       "Use this to set additional HTTP headers for all transactions\n\n"
                       "The input format is comma separated list of key,value pairs.  Standard\n"
                       "CSV encoding may be used.\n\n"
                       "For example to set a Cookie use 'Cookie,name=value', or '\"Cookie\",\"name=value\"'.\n\n"
                       "You can set multiple headers, e.g. '\"Cookie\",\"name=value\",\"Authorization\",\"xxx\"'.",
               .Default = fs::CommaSepList{},
               .Advanced = true},
              {.Name = "no_slash",
               .Help = "Set this if the site doesn't end directories with /\n\n"
                       "Use this if your target website does not use / on the end of\n"
                       "directories.\n\n"
                       "A / on the end of a path is how we determine if a path is a file or\n"
                       "a directory.  If this flag is set, then we will treat all files with\n"
                       "Content-Type: text/html as directories and read URLs from them rather\n"
                       "than downloading them.\n\n"
                       "Note that this may cause confusion with genuine HTML files, since\n"
                       "they will be treated as directories.",
               .Default = false,
               .Advanced = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::http

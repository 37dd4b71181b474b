/*
 * Describes the local disk backend to the fs registry and builds its file systems. Register hands
 * over the name, the option table and NewFs as the factory. When a remote is made, NewFs turns the
 * settings mapper into an Options value and passes it to NewFsFromOptions. The option names in the
 * table are therefore the keys under which users reach the settings, both as flags and through the
 * layered configuration.
 */
#include "backend/local/local.h"

namespace zorvex::backend::local {

// Settings are parsed before the root is looked at, so a bad value fails without touching the disk
// here. The context is unnamed because nothing in this step uses it.
fs::NewFsResult NewFs(const Context&, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  Options opt;
  // A setting that does not parse ends the call with a null fs, so opt is not used half filled.
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // The result goes back unchanged because an error does not imply a null fs: for a root that
  // names a file, the caller gets ErrorIsFile together with an fs on the parent directory.
  return NewFsFromOptions(name, root, opt);
}

// The static local makes registration happen once, on the first call; C++ guards that
// initialisation against concurrent callers. Later calls return the same pointer. NoPrefix decides
// the flag name: copy_links becomes copy-links, while no_check_updated, without it, becomes
// local-no-check-updated. An option with no Default, such as nounc, is treated as a string with
// empty text.
fs::RegInfo* Register() {
  static fs::RegInfo* info = fs::Register({
      .Name = "local",
      .Description = "Local Disk",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "nounc",
               .Help = "Disable UNC (long path names) conversion on Windows",
               .Examples = {{.Value = "true", .Help = "Disables long file names"}}},
              {.Name = "copy_links",
               .Help = "Follow symlinks and copy the pointed to item.",
               .Default = false,
               .ShortOpt = "L",
               .NoPrefix = true,
               .Advanced = true},
              {.Name = "links",
               .Help = "Translate symlinks to/from regular files with a '.zorvexlink' extension",
               .Default = false,
               .ShortOpt = "l",
               .NoPrefix = true,
               .Advanced = true},
              {.Name = "skip_links",
               .Help = "Don't warn about skipped symlinks.\n"
                       "This flag disables warning messages on skipped symlinks or junction\n"
                       "points, as you explicitly acknowledge that they should be skipped.",
               .Default = false,
               .NoPrefix = true,
               .Advanced = true},
              {.Name = "no_unicode_normalization",
               .Help = "Don't apply unicode normalization to paths and filenames (Deprecated)\n"
                       "\n"
                       "This flag is deprecated now. Names are no longer normalized when they\n"
                       "are read; the sync routine compares them with unicode normalization\n"
                       "instead.",
               .Default = false,
               .Advanced = true},
              {.Name = "no_check_updated",
               .Help = "Don't check to see if the files change during upload\n"
                       "\n"
                       "Normally the size and modification time of files are checked while\n"
                       "they are being uploaded, and the upload aborts with a message which\n"
                       "starts \"can't copy - source file is being updated\" if the file\n"
                       "changes during upload.\n"
                       "\n"
                       "However on some file systems (GlusterFS for example) this check may\n"
                       "fail, so it can be disabled with this flag.",
               .Default = false,
               .Advanced = true},
              {.Name = "one_file_system",
               .Help = "Don't cross filesystem boundaries (unix/macOS only).",
               .Default = false,
               .ShortOpt = "x",
               .NoPrefix = true,
               .Advanced = true},
              {.Name = "case_sensitive",
               .Help = "Force the filesystem to report itself as case sensitive.\n"
                       "\n"
                       "Normally the local backend declares itself as case insensitive on\n"
                       "Windows/macOS and case sensitive for everything else. Use this flag\n"
                       "to override the default choice.",
               .Default = false,
               .Advanced = true},
              {.Name = "case_insensitive",
               .Help = "Force the filesystem to report itself as case insensitive\n"
                       "\n"
                       "Normally the local backend declares itself as case insensitive on\n"
                       "Windows/macOS and case sensitive for everything else. Use this flag\n"
                       "to override the default choice.",
               .Default = false,
               .Advanced = true},
          },
  });
  return info;
}

}  // namespace zorvex::backend::local

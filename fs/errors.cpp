/*
 * Defines the fixed error values of this namespace as functions that hand out one prepared error
 * each. A macro writes the functions, so a definition is just a name and its message. The value is
 * made on the first call, which lets static initialisers elsewhere call these functions without
 * depending on the order in which source files are initialised. The language guarantees that this
 * first construction happens once even when several threads call at the same time.
 */
#include "fs/errors.h"

namespace zorvex::fs {

// Each value is allocated once and never freed, so it outlives every static that may return it.
#define ZX_FIXED_ERROR(name, text)                                   \
  Error name() {                                                     \
    static const Error* const e = new Error(errors::New(text));      \
    return *e;                                                       \
  }

// The macro expands to a complete function definition, so these lines take no semicolon. Callers
// receive their own Error object, copied from the stored one. To add an error, write a line here
// and declare the function where callers can see it; the message is the exact text that the error
// is created with. The macro is undefined after the last line, so its name does not reach any code
// below.
ZX_FIXED_ERROR(ErrorNotFoundInConfigFile, "didn't find section in config file")
ZX_FIXED_ERROR(ErrorCantPurge, "can't purge directory")
ZX_FIXED_ERROR(ErrorCantCopy, "can't copy object - incompatible remotes")
ZX_FIXED_ERROR(ErrorCantMove, "can't move object - incompatible remotes")
ZX_FIXED_ERROR(ErrorCantDirMove, "can't move directory - incompatible remotes")
ZX_FIXED_ERROR(ErrorCantUploadEmptyFiles, "can't upload empty files to this remote")
ZX_FIXED_ERROR(ErrorNameNotStored, "file name not stored by this remote - skipped")
ZX_FIXED_ERROR(ErrorDirExists, "can't copy directory - destination already exists")
ZX_FIXED_ERROR(ErrorCantSetModTime, "can't set modified time")
ZX_FIXED_ERROR(ErrorCantSetModTimeWithoutDelete, "can't set modified time without deleting existing object")
ZX_FIXED_ERROR(ErrorDirNotFound, "directory not found")
ZX_FIXED_ERROR(ErrorObjectNotFound, "object not found")
ZX_FIXED_ERROR(ErrorLevelNotSupported, "level value not supported")
ZX_FIXED_ERROR(ErrorListAborted, "list aborted")
ZX_FIXED_ERROR(ErrorListBucketRequired, "bucket or container name is needed in remote")
ZX_FIXED_ERROR(ErrorIsFile, "is a file not a directory")
ZX_FIXED_ERROR(ErrorNotAFile, "is a not a regular file")
ZX_FIXED_ERROR(ErrorNotDeleting, "not deleting files as there were IO errors")
ZX_FIXED_ERROR(ErrorNotDeletingDirs, "not deleting directories as there were IO errors")
ZX_FIXED_ERROR(ErrorOverlapping, "can't sync or move files on overlapping remotes")
ZX_FIXED_ERROR(ErrorDirectoryNotEmpty, "directory not empty")
ZX_FIXED_ERROR(ErrorImmutableModified, "immutable file modified")
ZX_FIXED_ERROR(ErrorPermissionDenied, "permission denied")
ZX_FIXED_ERROR(ErrorCantShareDirectories, "this backend can't share directories with link")
ZX_FIXED_ERROR(ErrorNotImplemented, "optional feature not implemented")

#undef ZX_FIXED_ERROR

}  // namespace zorvex::fs

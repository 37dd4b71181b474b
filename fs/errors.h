#pragma once
// The fixed error values of the remote model. Each is made once, on first use, with a fixed
// message; callers compare a returned error with them by identity (`err == ErrorDirNotFound()`).
// So a backend returns the value itself where a caller tests for it: wrapping it with context
// hides it from such tests (errors::Is still finds it).
//
// Thread-safety: each function may be called from any thread.
#include "lib/errors/errors.h"

namespace zorvex::fs {

// "didn't find section in config file": the named remote has no type.
Error ErrorNotFoundInConfigFile();
// "can't purge directory": Purge cannot do it; the caller deletes file by file.
Error ErrorCantPurge();
// "can't copy object - incompatible remotes": the caller downloads and uploads.
Error ErrorCantCopy();
// "can't move object - incompatible remotes": the caller copies and deletes.
Error ErrorCantMove();
// "can't move directory - incompatible remotes": the caller moves file by file.
Error ErrorCantDirMove();
// "can't upload empty files to this remote".
Error ErrorCantUploadEmptyFiles();
// "file name not stored by this remote - skipped": Put or Update of a name the remote refuses to
// keep (its NOTICE already written), nothing sent and nothing changed. The transfer engine counts
// it as a skipped file: no error, no retry, no check of the (absent) result, a move keeps its
// source, and a sync still deletes.
Error ErrorNameNotStored();
// "can't copy directory - destination already exists": DirMove onto an existing directory.
Error ErrorDirExists();
// "can't set modified time".
Error ErrorCantSetModTime();
// "can't set modified time without deleting existing object".
Error ErrorCantSetModTimeWithoutDelete();
// "directory not found": List and directory lookups (exit status 3).
Error ErrorDirNotFound();
// "object not found": NewObject (exit status 4).
Error ErrorObjectNotFound();
// "level value not supported".
Error ErrorLevelNotSupported();
// "list aborted".
Error ErrorListAborted();
// "bucket or container name is needed in remote": List of a bucket-based remote at its root.
Error ErrorListBucketRequired();
// "is a file not a directory": a constructor whose root names a file returns a working remote
// rooted at the file's parent together with this.
Error ErrorIsFile();
// "is a not a regular file": NewObject of a directory or special file.
Error ErrorNotAFile();
// "not deleting files as there were IO errors".
Error ErrorNotDeleting();
// "not deleting directories as there were IO errors".
Error ErrorNotDeletingDirs();
// "can't sync or move files on overlapping remotes".
Error ErrorOverlapping();
// "directory not empty": Rmdir of a directory with entries.
Error ErrorDirectoryNotEmpty();
// "immutable file modified".
Error ErrorImmutableModified();
// "permission denied".
Error ErrorPermissionDenied();
// "this backend can't share directories with link".
Error ErrorCantShareDirectories();
// "optional feature not implemented": a wrapper's operation whose wrapped remote lacks it.
Error ErrorNotImplemented();

}  // namespace zorvex::fs

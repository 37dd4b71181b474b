#pragma once
// The operations of the transfer engine on single objects, in one include:
//   decision.h  NeedTransfer, CheckHashes: whether a file must be transferred
//   copy.h      Copy and the identity tests of remotes (SameConfig, Overlapping …)
//   move.h      Move, CopyFile, MoveFile
//   delete.h    DeleteFile(s) with --max-delete, --backup-dir and --suffix
//   dest.h      --compare-dest and --copy-dest
#include "fs/operations/copy.h"
#include "fs/operations/decision.h"
#include "fs/operations/delete.h"
#include "fs/operations/dest.h"
#include "fs/operations/move.h"

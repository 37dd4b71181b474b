#pragma once
// The remote model in one include: the interfaces, the Features record, the fixed error values
// and the directory entries.
#include "fs/dir.h"
#include "fs/dir_entries.h"
#include "fs/errors.h"
#include "fs/features.h"
#include "fs/types.h"

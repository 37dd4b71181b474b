#pragma once
// The filter flags of the command line and the options record they write into.
//
// `FilterFlagsOpt()` is the process-wide filter options record: at start a copy of
// DefaultFilterOpt, written by the flags that AddFlags registers, shown and changed through the
// remote-control option block "filter", and the record the active filter is built from (at
// start-up by the command line, later by Reload).
//
// Thread-safety: AddFlags runs once during start-up on the main thread. Reload may run on any
// thread (the remote-control call that writes the block "filter" runs it); it replaces the active
// filter with one store.
#include "fs/filter/filter.h"
#include "fs/rc/json_form.h"
#include "lib/errors/errors.h"
#include "lib/flags/flag_set.h"

namespace zorvex::filterflags {

// The filter options the flags write into; made on first use, never destroyed.
filter::Opt& FilterFlagsOpt();

// Registers FilterFlagsOpt() as the option block "filter" (with Reload as its reload function),
// then the 14 filter flags on fs, each taking a default from its environment variable:
//   --delete-excluded, --filter/-f, --filter-from, --exclude, --exclude-from,
//   --exclude-if-present, --include, --include-from, --files-from, --min-age, --max-age,
//   --min-size, --max-size, --ignore-case.
// The repeatable ones add one entry per use, taken whole (a comma is part of the entry).
void AddFlags(flags::FlagSet* fs);

// Builds a filter from FilterFlagsOpt() and makes it the active filter. On error (NewFilter's) the
// filter in force stays and the error is returned.
Error Reload();

}  // namespace zorvex::filterflags

namespace zorvex::rc {
// The JSON form of the filter options: every field under its own name, ages as nanoseconds and
// sizes as byte counts (-1: off).
template <>
struct JSONFields<filter::Opt> {
  static const FieldTable<filter::Opt>& Table();
};
}  // namespace zorvex::rc

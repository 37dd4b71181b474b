/*
 * Ties one filter options record to the command line and to the remote-control block "filter", and
 * builds the active filter from it. AddFlags hands out the addresses of the record's fields, so
 * flags write straight into what FilterFlagsOpt returns. Changing the record does not change
 * filtering by itself: Reload has to build a new filter from it and put that in force. The field
 * table gives the record its JSON form.
 */
#include "fs/filter/filterflags/filterflags.h"

#include "fs/config/flags/flags.h"
#include "fs/rc/options.h"

namespace zorvex::filterflags {

filter::Opt& FilterFlagsOpt() {
  // Never freed, so the field addresses held by the registered flags stay valid until the process
  // ends.
  static filter::Opt* opt = new filter::Opt(filter::DefaultFilterOpt);
  return *opt;
}

void AddFlags(flags::FlagSet* fs) {
  filter::Opt& o = FilterFlagsOpt();
  rc::AddOption("filter", o);
  rc::AddOptionReload("filter", Reload);
  envflags::BoolVarP(fs, &o.DeleteExcluded, "delete-excluded", "", false, "Delete files on dest excluded from sync");
  envflags::StringArrayVarP(fs, &o.FilterRule, "filter", "f", {}, "Add a file-filtering rule");
  envflags::StringArrayVarP(fs, &o.FilterFrom, "filter-from", "", {}, "Read filtering patterns from a file");
  envflags::StringArrayVarP(fs, &o.ExcludeRule, "exclude", "", {}, "Exclude files matching pattern");
  envflags::StringArrayVarP(fs, &o.ExcludeFrom, "exclude-from", "", {}, "Read exclude patterns from file");
  envflags::StringVarP(fs, &o.ExcludeFile, "exclude-if-present", "", "", "Exclude directories if filename is present");
  envflags::StringArrayVarP(fs, &o.IncludeRule, "include", "", {}, "Include files matching pattern");
  envflags::StringArrayVarP(fs, &o.IncludeFrom, "include-from", "", {}, "Read include patterns from file");
  envflags::StringArrayVarP(fs, &o.FilesFrom, "files-from", "", {}, "Read list of source-file names from file");
  // The age and size flags pass no default here, unlike the ones above; their fields start with
  // the values of DefaultFilterOpt.
  envflags::FVarP(fs, &o.MinAge, "min-age", "", "Only transfer files older than this in s or suffix ms|s|m|h|d|w|M|y");
  envflags::FVarP(fs, &o.MaxAge, "max-age", "", "Only transfer files younger than this in s or suffix ms|s|m|h|d|w|M|y");
  envflags::FVarP(fs, &o.MinSize, "min-size", "", "Only transfer files bigger than this in k or suffix b|k|M|G");
  envflags::FVarP(fs, &o.MaxSize, "max-size", "", "Only transfer files smaller than this in k or suffix b|k|M|G");
  envflags::BoolVarP(fs, &o.IgnoreCase, "ignore-case", "", false, "Ignore case in filters (case insensitive)");
}

Error Reload() {
  // The macro returns on an error, so the next line is reached only with a completely built
  // filter.
  ZX_ASSIGN_OR_RETURN(std::shared_ptr<filter::Filter> f, filter::NewFilter(FilterFlagsOpt()));
  filter::SetActiveFilter(std::move(f));
  return Error();
}

}  // namespace zorvex::filterflags

namespace zorvex::rc {

const FieldTable<filter::Opt>& JSONFields<filter::Opt>::Table() {
  using O = filter::Opt;
  // A field added to Opt appears in the JSON form only if it gets an entry here.
  static const auto* table = new FieldTable<O>("Opt", {
      MakeField("DeleteExcluded", &O::DeleteExcluded),
      MakeField("FilterRule", &O::FilterRule),
      MakeField("FilterFrom", &O::FilterFrom),
      MakeField("ExcludeRule", &O::ExcludeRule),
      MakeField("ExcludeFrom", &O::ExcludeFrom),
      MakeField("ExcludeFile", &O::ExcludeFile),
      MakeField("IncludeRule", &O::IncludeRule),
      MakeField("IncludeFrom", &O::IncludeFrom),
      MakeField("FilesFrom", &O::FilesFrom),
      MakeField("MinAge", &O::MinAge),
      MakeField("MaxAge", &O::MaxAge),
      MakeField("MinSize", &O::MinSize),
      MakeField("MaxSize", &O::MaxSize),
      MakeField("IgnoreCase", &O::IgnoreCase),
  });
  return *table;
}

}  // namespace zorvex::rc

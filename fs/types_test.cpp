/*
 * Exercises the fs package's basic values and helpers against their exact results: error messages
 * and identity, unwrapping of objects, the existence check, the modify window, the JSON of usage
 * counts and the entry type numbers. Tests of helpers that take a remote or an object build fakes
 * in place, passing the precision, error or wrapped object the case needs. The tests stand alone,
 * but the modify window test edits the global config and has to put the old value back before it
 * ends.
 */
#include "fs/types.h"

#include <gtest/gtest.h>

#include "fs/config_info.h"
#include "fs/errors.h"
#include "fs/test_fakes.h"
#include "fs/usage_json.h"

namespace zorvex::fs {
namespace {

using testing::FakeFs;
using testing::FakeObject;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(FixedErrorsTest, MessagesAndIdentity) {
  struct Case {
    // A function pointer and not a stored Error, so that the loop can make separate calls and
    // compare what they return.
    Error (*fn)();
    const char* message;
  };
  const Case cases[] = {
      {ErrorNotFoundInConfigFile, "didn't find section in config file"},
      {ErrorCantPurge, "can't purge directory"},
      {ErrorCantCopy, "can't copy object - incompatible remotes"},
      {ErrorCantMove, "can't move object - incompatible remotes"},
      {ErrorCantDirMove, "can't move directory - incompatible remotes"},
      {ErrorCantUploadEmptyFiles, "can't upload empty files to this remote"},
      {ErrorDirExists, "can't copy directory - destination already exists"},
      {ErrorCantSetModTime, "can't set modified time"},
      {ErrorCantSetModTimeWithoutDelete, "can't set modified time without deleting existing object"},
      {ErrorDirNotFound, "directory not found"},
      {ErrorObjectNotFound, "object not found"},
      {ErrorLevelNotSupported, "level value not supported"},
      {ErrorListAborted, "list aborted"},
      {ErrorListBucketRequired, "bucket or container name is needed in remote"},
      {ErrorIsFile, "is a file not a directory"},
      {ErrorNotAFile, "is a not a regular file"},
      {ErrorNotDeleting, "not deleting files as there were IO errors"},
      {ErrorNotDeletingDirs, "not deleting directories as there were IO errors"},
      {ErrorOverlapping, "can't sync or move files on overlapping remotes"},
      {ErrorDirectoryNotEmpty, "directory not empty"},
      {ErrorImmutableModified, "immutable file modified"},
      {ErrorPermissionDenied, "permission denied"},
      {ErrorCantShareDirectories, "this backend can't share directories with link"},
      {ErrorNotImplemented, "optional feature not implemented"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.fn().Message(), c.message);
    // Two calls must give equal values; a function that built a new error on each call would have
    // the right text and still fail here.
    EXPECT_TRUE(c.fn() == c.fn()) << c.message;
    // A fresh error with the same text is a different value.
    EXPECT_FALSE(c.fn() == errors::New(c.message)) << c.message;
  }
  EXPECT_FALSE(ErrorCantCopy() == ErrorCantMove());
  // Wrapping hides the value from identity tests but not from errors::Is.
  Error wrapped = errors::Wrap(ErrorDirNotFound(), "listing");
  EXPECT_FALSE(wrapped == ErrorDirNotFound());
  EXPECT_TRUE(errors::Is(wrapped, ErrorDirNotFound()));
}

TEST(UnWrapObjectTest, FollowsTheChainToTheInnermost) {
  auto inner = std::make_shared<FakeObject>("inner");
  // Each fake takes the object it wraps as its second argument, so the chain is built from the
  // inside out.
  auto middle = std::make_shared<FakeObject>("middle", inner);
  auto outer = std::make_shared<FakeObject>("outer", middle);
  // Compares pointers: the result must be that very object, two steps down, and not a copy of it.
  EXPECT_EQ(UnWrapObject(outer), inner);
  // UnWrap that returns no object: the object itself.
  EXPECT_EQ(UnWrapObject(inner), inner);
  EXPECT_EQ(UnWrapObject(nullptr), nullptr);
}

TEST(FileExistsTest, NotThereErrorsAreFalse) {
  const Error other = errors::New("boom");
  struct Case {
    Error err;
    bool exists;
    Error want;
  };
  // The error is what the fake is built with. Three of them mean "no such file" and become a plain
  // false, while a missing directory and an unknown error must reach the caller unchanged.
  const Case cases[] = {
      {Error(), true, Error()},
      {ErrorObjectNotFound(), false, Error()},
      {ErrorNotAFile(), false, Error()},
      {ErrorPermissionDenied(), false, Error()},
      {ErrorDirNotFound(), false, ErrorDirNotFound()},
      {other, false, other},
  };
  for (const Case& c : cases) {
    FakeFs f(nanoseconds(1), c.err);
    Result<bool> got = FileExists(Context(), f, "a");
    EXPECT_EQ(got.error(), c.want) << c.err.Message();
    // Rows that expect an error have no value to read, so their exists column is not checked.
    if (got.ok()) {
      EXPECT_EQ(*got, c.exists) << c.err.Message();
    }
  }
}

TEST(GetModifyWindowTest, CoarsestPrecisionOrNotSupported) {
  const nanoseconds saved = GetConfig()->ModifyWindow;
  // Sets the configured window to the finest value used here, so that the remotes' precisions
  // decide the first results.
  EditConfig()->ModifyWindow = nanoseconds(1);
  FakeFs second(seconds(1));
  FakeFs nano(nanoseconds(1));
  FakeFs none(ModTimeNotSupported);
  EXPECT_EQ(GetModifyWindow({&second, &nano}), seconds(1));
  // A null entry in the list is skipped.
  EXPECT_EQ(GetModifyWindow({&nano, nullptr}), nanoseconds(1));
  // Tried in both orders, since one remote without modification times must decide the result
  // wherever it stands in the list.
  EXPECT_EQ(GetModifyWindow({&none, &second}), ModTimeNotSupported);
  EXPECT_EQ(GetModifyWindow({&second, &none}), ModTimeNotSupported);
  // With no remotes the configured window is what remains.
  EXPECT_EQ(GetModifyWindow({}), nanoseconds(1));
  // The user's window wins when it is coarser than every remote's precision.
  EditConfig()->ModifyWindow = seconds(2);
  EXPECT_EQ(GetModifyWindow({&second, &nano}), seconds(2));
  // The config is shared by the whole process, so a window left at two seconds would carry over
  // into later tests.
  EditConfig()->ModifyWindow = saved;
}

TEST(UsageTest, JSONLeavesAbsentFieldsOut) {
  Usage only_free;
  only_free.Free = 1234;
  EXPECT_EQ(nlohmann::json(only_free).dump(), R"({"free":1234})");

  // The values follow the order total, used, trashed, other, free, objects.
  Usage all{1, 2, 3, 4, 0, 6};  // a present 0 is written
  EXPECT_EQ(nlohmann::json(all).dump(), R"({"free":0,"objects":6,"other":4,"total":1,"trashed":3,"used":2})");
  EXPECT_EQ(nlohmann::ordered_json(all).dump(), R"({"total":1,"used":2,"trashed":3,"other":4,"free":0,"objects":6})");
  EXPECT_EQ(nlohmann::json(Usage{}).dump(), "{}");
}

TEST(EntryTypeTest, OnlyDirectoryAndObjectAreValid) {
  EXPECT_EQ(EntryDirectory, 2);
  EXPECT_EQ(EntryObject, 3);
  // Takes the numbers just outside the valid pair, 1 and 4, as well as zero and a negative.
  for (EntryType t : {-1, 0, 1, 4}) EXPECT_FALSE(IsValidEntryType(t)) << t;
  EXPECT_TRUE(IsValidEntryType(EntryDirectory));
  EXPECT_TRUE(IsValidEntryType(EntryObject));
}

}  // namespace
}  // namespace zorvex::fs

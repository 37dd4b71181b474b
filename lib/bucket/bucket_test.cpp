/*
 * Tests path splitting and the bucket cache by passing in callbacks that count their runs, so that
 * each check can tell an answer taken from the record from one that went to the callback. The last
 * test runs callbacks on several threads to show which of them may overlap.
 */
#include "lib/bucket/bucket.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace zorvex::bucket {
namespace {

using namespace std::chrono_literals;

TEST(Bucket, Split) {
  struct Case {
    std::string in, bucket, path;
  };
  // Only the first slash splits: "b//x" keeps the second one in the path, and "/x" has an empty
  // bucket.
  const Case cases[] = {
      {"", "", ""},    {"b", "b", ""},      {"b/", "b", ""}, {"b/dir/file", "b", "dir/file"},
      {"/x", "", "x"}, {"b//x", "b", "/x"},
  };
  for (const auto& c : cases) {
    auto [bucket, path] = Split(c.in);
    EXPECT_EQ(bucket, c.bucket) << c.in;
    EXPECT_EQ(path, c.path) << c.in;
  }
}

TEST(Bucket, CreateOnceAndRetryAfterFailure) {
  Cache c;
  int creates = 0;
  Error fail = errors::New("quota");
  bool failing = true;
  // Captures failing by reference, so clearing it later makes the same callback succeed.
  auto create = [&] {
    ++creates;
    return failing ? fail : Error();
  };
  EXPECT_EQ(c.Create("b", create), fail);
  EXPECT_FALSE(c.IsDeleted("b"));  // a failure records nothing
  failing = false;
  EXPECT_FALSE(c.Create("b", create));
  EXPECT_FALSE(c.Create("b", create));
  // One failed run and one successful run; the third Create was answered from the record.
  EXPECT_EQ(creates, 2);

  // The root needs nothing.
  EXPECT_FALSE(c.Create("", create));
  EXPECT_FALSE(c.Remove("", [] { return errors::New("must not run"); }));
  EXPECT_EQ(creates, 2);
}

TEST(Bucket, CreateAfterRemove) {
  struct Case {
    const char* name;
    bool has_exists;
    Result<bool> answer;
    bool want_create;
    bool want_error;
  };
  const Error probe_failed = errors::New("probe failed");
  // Each row starts from a bucket known to be deleted and varies what the exists function says. In
  // the row without one, the answer is not used.
  const Case cases[] = {
      {"exists says yes", true, true, false, false},
      {"exists says no", true, false, true, false},
      {"no exists function", false, false, true, false},
      {"exists fails", true, Result<bool>(probe_failed), false, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Cache c;
    c.MarkOK("b");
    int removes = 0, creates = 0, probes = 0;
    ASSERT_FALSE(c.Remove("b", [&] {
      ++removes;
      return Error();
    }));
    // Follows from the successful removal, which replaced the mark set by MarkOK.
    EXPECT_TRUE(c.IsDeleted("b"));
    // A second removal is refused without asking the service.
    EXPECT_EQ(c.Remove("b",
                       [&] {
                         ++removes;
                         return Error();
                       }),
              ErrAlreadyDeleted());
    EXPECT_EQ(ErrAlreadyDeleted().Message(), "bucket already deleted");
    EXPECT_EQ(removes, 1);

    // Stays empty when the row has no exists function, and Create then goes straight to creating.
    ExistsFn exists;
    if (tc.has_exists)
      exists = [&]() -> Result<bool> {
        ++probes;
        return tc.answer;
      };
    Error err = c.Create(
        "b",
        [&] {
          ++creates;
          return Error();
        },
        exists);
    EXPECT_EQ(static_cast<bool>(err), tc.want_error);
    if (tc.want_error) {
      EXPECT_EQ(err, probe_failed);
    }
    // With "exists says yes" this is 0: the probe alone settles it and the bucket is recorded as
    // existing.
    EXPECT_EQ(creates, tc.want_create ? 1 : 0);
    EXPECT_EQ(probes, tc.has_exists ? 1 : 0);
    EXPECT_EQ(c.IsDeleted("b"), tc.want_error);  // still deleted only when the probe failed
    // Known to exist now (unless the probe failed): no further creation.
    if (!tc.want_error) {
      EXPECT_FALSE(c.Create(
          "b",
          [&] {
            ++creates;
            return Error();
          },
          exists));
      // Unchanged from the count above, so the second Create did not run the callback.
      EXPECT_EQ(creates, tc.want_create ? 1 : 0);
    }
  }
}

TEST(Bucket, FailedRemoveRecordsNothingAndMarksIgnoreRoot) {
  Cache c;
  Error denied = errors::New("denied");
  // The error of the callback comes back as it is, and the bucket stays unknown rather than
  // deleted.
  EXPECT_EQ(c.Remove("b", [&] { return denied; }), denied);
  EXPECT_FALSE(c.IsDeleted("b"));
  c.MarkDeleted("");
  c.MarkOK("");
  EXPECT_FALSE(c.IsDeleted(""));
  EXPECT_FALSE(c.IsDeleted("unknown"));
  c.MarkDeleted("x");
  EXPECT_TRUE(c.IsDeleted("x"));
  c.MarkOK("x");
  EXPECT_FALSE(c.IsDeleted("x"));
  EXPECT_NE(NewCache(), nullptr);
}

TEST(Bucket, CreationsSerialiseButNotAgainstRemovals) {
  Cache c;
  std::atomic<int> in_flight{0}, most{0};
  auto create = [&] {
    int now = ++in_flight;
    most = std::max(most.load(), now);
    (void)c.IsDeleted("other");  // the status lock is free while creating
    // Keeps each creation open long enough for the other threads to arrive and overlap if nothing
    // held them back.
    std::this_thread::sleep_for(2ms);
    --in_flight;
    return Error();
  };
  {
    // The jthreads join when this block ends, so most is read only after all six creations are
    // over.
    std::vector<std::jthread> ts;
    for (int i = 0; i < 6; ++i)
      ts.emplace_back([&, i] { EXPECT_FALSE(c.Create("b" + std::to_string(i), create)); });
  }
  EXPECT_EQ(most.load(), 1);

  // A removal proceeds while a creation is under way.
  std::promise<void> removed;
  // Taken before the task starts, as the creation waits on it.
  auto removed_f = removed.get_future();
  std::future<Error> creating = std::async(std::launch::async, [&] {
    return c.Create("slow", [&] {
      // Succeeds only if the removal runs during the creation. If removals waited for creations,
      // the wait would end after 5 s and the test would fail with "serialised" instead of hanging.
      return removed_f.wait_for(5s) == std::future_status::ready ? Error()
                                                                 : errors::New("serialised");
    });
  });
  // Gives the creation time to get under way first.
  std::this_thread::sleep_for(10ms);
  // "b0" was created above and is recorded as existing, so the callback does run and releases the
  // waiting creation.
  EXPECT_FALSE(c.Remove("b0", [&] {
    removed.set_value();
    return Error();
  }));
  EXPECT_FALSE(creating.get());
  EXPECT_TRUE(c.IsDeleted("b0"));
}

}  // namespace
}  // namespace zorvex::bucket

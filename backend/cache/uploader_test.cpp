#include "backend/cache/uploader.h"

#include <gtest/gtest.h>

#include <thread>

#include "backend/cache/cache_test_util.h"
#include "backend/cache/directory.h"
#include "backend/cache/persistent.h"
#include "lib/testutil/wait.h"

namespace zorvex::backend::cache {
namespace {

using testing::Advance;
using testing::StoreTest;
using Clock = std::chrono::steady_clock;
using testutil::WaitFor;


class UploaderTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    remote_->temp = memfs::New({.name = "tmp"});
    remote_->wait = std::chrono::seconds(10);
  }
  void TearDown() override {
    if (writer_) writer_->close();
    StoreTest::TearDown();
  }
  // A file written to the temporary area and queued.
  void Queue(const std::string& remote, const std::string& content = "data") {
    remote_->PutFile(remote_->temp, remote, content);
    ASSERT_FALSE(store().addPendingUpload(remote_->root.empty() ? remote : remote_->root + "/" + remote, false));
  }
  bool Uploaded(const std::string& remote) { return remote_->wrapped->NewObject(Context(), remote).ok(); }
  void StartWriter() {
    writer_ = *backgroundWriter::initBackgroundUploader(remote_);
    ASSERT_FALSE(writer_->Start());
  }
  std::shared_ptr<backgroundWriter> writer_;
};

TEST_F(UploaderTest, UploadsWhenDueAndCleansUp) {
  remote_->root = "films";
  remote_->wrapped = memfs::New({.name = "wrapped-films", .root = ""});
  ASSERT_FALSE(store().AddDir(*NewDirectory(remote_, "a")));
  Queue("a/b/c.txt");
  // Beside the root: never this remote's.
  remote_->PutFile(remote_->temp, "../music/a.mp3", "m");
  ASSERT_FALSE(store().addPendingUpload("music/a.mp3", false));
  ASSERT_FALSE(store().addPendingUpload("films2/x", false));
  StartWriter();

  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(Uploaded("a/b/c.txt"));  // not before the wait
  Advance(remote_->wait);
  ASSERT_TRUE(WaitFor([&] { return !store().SearchPendingUpload("films/a/b/c.txt").ok(); }));
  EXPECT_TRUE(Uploaded("a/b/c.txt"));
  EXPECT_FALSE(remote_->temp->NewObject(Context(), "a/b/c.txt").ok());
  // The emptied temporary directories went, the area's root stayed.
  EXPECT_FALSE(remote_->temp->List(Context(), "a").ok());
  EXPECT_TRUE(remote_->temp->List(Context(), "").ok());
  // Listings from the file's directory up are stale, the wrapping remote was told (after the
  // expiry, which follows the queue record's removal).
  ASSERT_TRUE(WaitFor([&] { return !remote_->Upstream().empty(); }));
  auto a = store().GetDir("films/a");
  ASSERT_TRUE(a.ok());
  EXPECT_FALSE(testing::TestNow().Before(a.value()->CacheTs->Add(remote_->age)));
  EXPECT_EQ(remote_->Upstream()[0], (std::pair<std::string, fs::EntryType>{"a/b/c.txt", fs::EntryObject}));

  EXPECT_EQ(store().SearchPendingUpload("music/a.mp3").value_or(true), false);  // untouched
  EXPECT_EQ(store().SearchPendingUpload("films2/x").value_or(true), false);
}

TEST_F(UploaderTest, NothingStartsWhilePaused) {
  Queue("f");
  StartWriter();
  writer_->pause();
  writer_->pause();  // pauses are counted
  // Due only once paused: made due before, it could be taken before the first pause.
  Advance(remote_->wait);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  EXPECT_FALSE(Uploaded("f"));
  writer_->play();
  std::this_thread::sleep_for(std::chrono::milliseconds(1000));
  EXPECT_FALSE(Uploaded("f"));
  writer_->play();
  EXPECT_TRUE(WaitFor([&] { return Uploaded("f"); }));
}

TEST_F(UploaderTest, AFailingUploadIsRetriedAfterAPauseAndLands) {
  int fails = 2;
  std::vector<Clock::time_point> tries;
  std::vector<BackgroundUploadState> states;
  std::mutex mu;
  writer_ = *backgroundWriter::initBackgroundUploader(remote_);
  // The notice channel keeps one state nobody has taken and drops the next until it is taken, so
  // each try goes on only once the receiver has its "started": the try's own outcome then always
  // finds the channel empty, however slow the receiver is.
  remote_->wrapped->SetHook([&](memfs::Op op, const std::string&) {
    if (op != memfs::Op::kPut) return Error();
    EXPECT_TRUE(WaitFor([&] { return writer_->notifyCh->Size() == 0; }));
    std::lock_guard lock(mu);
    tries.push_back(Clock::now());
    return fails-- > 0 ? errors::New("refused") : Error();
  });
  Queue("f", "payload");
  Advance(remote_->wait);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread rx([&, ctx = ctx] {
    while (auto st = writer_->notifyCh->Recv(ctx)) {
      std::lock_guard lock(mu);
      states.push_back(*st);
    }
  });
  ASSERT_FALSE(writer_->Start());
  EXPECT_TRUE(WaitFor([&] { return Uploaded("f") && !store().SearchPendingUpload("f").ok(); }));
  EXPECT_TRUE(WaitFor([&] {
    std::lock_guard lock(mu);
    return !states.empty() && states.back().Status == kUploadCompleted;
  }));
  cancel();
  rx.join();
  std::lock_guard lock(mu);
  int failed = 0, completed = 0;
  for (const auto& st : states) {
    EXPECT_EQ(st.Remote, "f");
    if (st.Status == kUploadFailed) {
      ++failed;
      EXPECT_EQ(st.Err.Message(), "refused");
    }
    if (st.Status == kUploadCompleted) ++completed;
  }
  EXPECT_EQ(failed, 2);
  EXPECT_EQ(completed, 1);
  ASSERT_EQ(tries.size(), 3u);
  // Not tried again at once: the loop rests a second after each failure.
  EXPECT_GE(tries[1] - tries[0], std::chrono::milliseconds(900));
  EXPECT_GE(tries[2] - tries[1], std::chrono::milliseconds(900));
}

// After a kill mid-upload the entry stays started, and a file written but not yet queued has no
// entry: starting the uploads rebuilds the queue first, so both reach the wrapped remote.
TEST_F(UploaderTest, StartingRebuildsTheQueueLeftByAKilledProcess) {
  remote_->root = "r";
  remote_->PutFile(remote_->temp, "stuck.txt", "s");
  ASSERT_FALSE(store().addPendingUpload("r/stuck.txt", true));
  remote_->PutFile(remote_->temp, "d/unqueued.txt", "u");
  remote_->wait = std::chrono::seconds(0);
  auto w = backgroundWriter::StartFor(Context(), remote_);
  ASSERT_TRUE(w.ok()) << w.error().Message();
  writer_ = *w;
  EXPECT_TRUE(WaitFor([&] { return Uploaded("stuck.txt") && Uploaded("d/unqueued.txt"); }));
  EXPECT_TRUE(WaitFor([&] {
    return !store().SearchPendingUpload("r/stuck.txt").ok() && !store().SearchPendingUpload("r/d/unqueued.txt").ok();
  }));
  // Only the first start in the process rebuilds: a started entry added now stays as it is.
  writer_->close();
  ASSERT_FALSE(store().addPendingUpload("r/again", true));
  auto second = backgroundWriter::StartFor(Context(), remote_);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(store().SearchPendingUpload("r/again").value_or(false), true);
}

TEST_F(UploaderTest, TheSameRemoteTwiceLeavesOneLoop) {
  StartWriter();
  auto first = writer_;
  auto again = backgroundWriter::initBackgroundUploader(remote_);
  ASSERT_TRUE(again.ok());
  EXPECT_NE(again->get(), first.get());
  EXPECT_FALSE(first->isRunning());  // stopped and replaced
  first->pause();                    // a stopped writer does not hold anyone up
  first->play();
  EXPECT_EQ(backgroundWriter::Registered(backgroundWriter::KeyOf(*remote_)).get(), again->get());
  // A registered writer that is not running is handed out again, serving the remote made now.
  auto third = backgroundWriter::initBackgroundUploader(remote_);
  EXPECT_EQ(third->get(), again->get());
  writer_ = *again;
  auto newer = std::make_shared<testing::FakeRemote>();
  newer->store = remote_->store;
  newer->wrapped = remote_->wrapped;
  newer->temp = remote_->temp;
  newer->wait = remote_->wait;
  auto fourth = backgroundWriter::initBackgroundUploader(newer);
  EXPECT_EQ(fourth->get(), again->get());
  remote_ = newer;
  Queue("late");
  Advance(remote_->wait);
  ASSERT_FALSE(writer_->Start());
  EXPECT_TRUE(WaitFor([&] { return Uploaded("late"); }));
}

}  // namespace
}  // namespace zorvex::backend::cache

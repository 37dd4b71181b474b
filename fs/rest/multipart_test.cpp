#include "fs/rest/multipart.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace zorvex::rest {
namespace {

// A source whose second read waits until the test lets it go, and which tells whether a read is
// in progress: the file part's reader in the middle of a read when the request ends.
class HeldSource final : public io::Reader {
 public:
  io::IoResult Read(std::span<std::byte> p) override {
    std::unique_lock<std::mutex> l(mu_);
    if (reads_++ == 0) {
      p[0] = std::byte{'x'};
      return {1, Error()};
    }
    reading_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return released_; });
    reading_ = false;
    return {0, io::ErrEOF()};
  }
  void WaitUntilReading() {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return reading_; });
  }
  void Release() {
    std::lock_guard<std::mutex> l(mu_);
    released_ = true;
    cv_.notify_all();
  }
  bool reading() {
    std::lock_guard<std::mutex> l(mu_);
    return reading_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int reads_ = 0;
  bool reading_ = false, released_ = false;
};

TEST(MultipartUpload, ClosingTheBodyWaitsForTheSourceToBeLeftAlone) {
  auto src = std::make_shared<HeldSource>();
  auto form = MultipartUpload(src, Values{{"a", {"1"}}}, "file", "f.bin");
  ASSERT_TRUE(form.ok()) << form.error().Message();
  // Read the form up to the file's first byte; the writer task then waits in the source's read.
  std::string got;
  std::byte buf[256];
  while (got.find("\r\n\r\nx") == std::string::npos) {
    io::IoResult r = form->body->Read(buf);
    ASSERT_FALSE(r.err) << r.err.Message();
    got.append(reinterpret_cast<const char*>(buf), r.n);
  }
  src->WaitUntilReading();
  // The request ends early (an answer before the whole body): its body is closed.
  auto closed = std::async(std::launch::async, [&] { return form->body->Close(); });
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the body closed while the source was still being read";
  src->Release();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(src->reading());
  // Closing twice, and dropping the body afterwards, return at once.
  EXPECT_FALSE(form->body->Close());
  form->body.reset();
}

}  // namespace
}  // namespace zorvex::rest

#include "lib/io/buffered.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace zorvex::io {
namespace {

// Records each Write it receives; fails from the n-th call on when fail_at is set.
class CallWriter : public Writer {
 public:
  IoResult Write(std::span<const std::byte> p) override {
    if (fail_at >= 0 && static_cast<int>(calls.size()) >= fail_at) return {0, errors::New("disk full")};
    calls.emplace_back(AsString(p));
    return {p.size(), Error()};
  }
  std::string all() const {
    std::string s;
    for (const auto& c : calls) s += c;
    return s;
  }
  std::vector<std::string> calls;
  int fail_at = -1;
};

TEST(BufferedWriter, GathersWritesUntilFullOrFlushed) {
  CallWriter inner;
  BufferedWriter w(inner, 8);
  ASSERT_FALSE(WriteString(w, "abc"));
  ASSERT_FALSE(WriteString(w, "defgh"));  // exactly fills the buffer
  EXPECT_TRUE(inner.calls.empty());
  ASSERT_FALSE(WriteString(w, "ij"));  // does not fit: the full buffer goes first
  EXPECT_EQ(inner.calls, (std::vector<std::string>{"abcdefgh"}));
  ASSERT_FALSE(WriteString(w, "0123456789"));  // larger than the buffer: passes straight through
  EXPECT_EQ(inner.calls, (std::vector<std::string>{"abcdefgh", "ij", "0123456789"}));
  ASSERT_FALSE(WriteString(w, "k"));
  EXPECT_EQ(w.Buffered(), 1u);
  ASSERT_FALSE(w.Flush());
  ASSERT_FALSE(w.Flush());  // nothing left: no empty write
  EXPECT_EQ(inner.all(), "abcdefghij0123456789k");
  EXPECT_EQ(inner.calls.size(), 4u);
}

TEST(BufferedWriter, FirstErrorSticks) {
  CallWriter inner;
  inner.fail_at = 0;
  BufferedWriter w(inner, 4);
  ASSERT_FALSE(WriteString(w, "ab"));  // buffered: the failure shows at the flush
  Error err = w.Flush();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "disk full");
  inner.fail_at = -1;
  EXPECT_EQ(WriteString(w, "cd"), err);
  EXPECT_EQ(w.Flush(), err);
  EXPECT_TRUE(inner.calls.empty());
}

TEST(BufferedWriter, DestructorFlushes) {
  CallWriter inner;
  {
    BufferedWriter w(inner);
    ASSERT_FALSE(WriteString(w, "tail"));
  }
  EXPECT_EQ(inner.all(), "tail");
}

TEST(BufferedWriter, ConcurrentWritesStayWhole) {
  CallWriter inner;
  BufferedWriter w(inner, 100);
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++) {
    ts.emplace_back([&w, t] {
      std::string line(7, static_cast<char>('a' + t));
      line += "\n";
      for (int i = 0; i < 500; i++) (void)WriteString(w, line);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_FALSE(w.Flush());
  std::string all = inner.all();
  ASSERT_EQ(all.size(), 4u * 500 * 8);
  for (size_t i = 0; i < all.size(); i += 8) {
    EXPECT_EQ(all.substr(i, 7), std::string(7, all[i])) << i;
    EXPECT_EQ(all[i + 7], '\n');
  }
}

}  // namespace
}  // namespace zorvex::io

/*
 * Tests obscuring as a pair of inverse operations: fixed initialisation vectors pin the exact
 * output text, random ones check length, alphabet and freshness, and Reveal must give the secret
 * back in both cases. Malformed input and failing vector sources are compared with the full error
 * message. The variants that end the process run as death tests. The concurrent test has to stay
 * first, because the cipher is set up once per process and a test before it would use up that
 * first call.
 */
#include "fs/config/obscure/obscure.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "lib/testutil/readers.h"

namespace zorvex::obscure {
namespace {

// Hands out preset bytes as the initialisation vector, then reports the end of its data, so a
// string shorter than 16 bytes acts as a source that runs dry.
class FixedReader : public io::Reader {
 public:
  explicit FixedReader(std::string data) : r_(std::move(data)) {}
  io::IoResult Read(std::span<std::byte> p) override { return r_.Read(p); }

 private:
  io::StringReader r_;
};

// First in the file so that it also covers the concurrent first use of the shared cipher.
TEST(ObscureTest, ConcurrentUse) {
  std::vector<std::thread> threads;
  // One counter per thread, so the increments need no lock; they are read only after every thread
  // is joined.
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; t++) {
    threads.emplace_back([t, &bad] {
      for (int i = 0; i < 50; i++) {
        std::string secret = "secret " + std::to_string(t) + "/" + std::to_string(i);
        Result<std::string> o = Obscure(secret);
        if (!o.ok() || Reveal(*o).value_or("") != secret) bad[t]++;
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; t++) EXPECT_EQ(bad[t], 0) << "thread " << t;
}

// Expected texts derived independently from AES-256 single-block encryptions of the counter
// blocks. The second vector's counter carries out of the low 64 bits after the first block.
TEST(ObscureTest, KnownAnswers) {
  struct Case {
    std::string iv, secret, obscured;
  } cases[] = {
      {std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f", 16), "potato",
       "AAECAwQFBgcICQoLDA0OD_zUBnfUOA"},
      {std::string(8, '\0') + std::string(8, '\xff'), "Grüße, 😀 and forty more bytes of secret text!",
       "AAAAAAAAAAD__________zUrW2CbSkwBxeFDlDl78ubT5jm6IeO5FDStnukbyLIRGF7nuGrqbNORfAQuvUrWw3EP"},
  };
  for (const auto& c : cases) {
    // Reading consumes the bytes, so each case needs a reader of its own.
    FixedReader iv(c.iv);
    Result<std::string> o = Obscure(c.secret, iv);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    EXPECT_EQ(*o, c.obscured);
    Result<std::string> r = Reveal(c.obscured);
    ASSERT_TRUE(r.ok()) << r.error().Message();
    EXPECT_EQ(*r, c.secret);
  }
}

TEST(ObscureTest, RoundTripAndLength) {
  struct Case {
    std::string secret;
    size_t len;
  } cases[] = {
      {"", 22},
      {"0123456789", 35},
      {"ünïcødé ✓", 42},  // 15 bytes
      {std::string("a\0b\xff\n", 5), 28},
      {std::string(1000, 'x'), 1355},
  };
  for (const auto& c : cases) {
    Result<std::string> o = Obscure(c.secret);
    ASSERT_TRUE(o.ok()) << o.error().Message();
    // For 1000 bytes: 1016 * 4 / 3 is 1354.67, rounded up to 1355.
    EXPECT_EQ(o->size(), c.len) << c.secret;
    EXPECT_EQ(o->find_first_of("+/="), std::string::npos) << *o;
    EXPECT_EQ(Reveal(*o).value_or("<error>"), c.secret);
    EXPECT_NE(*o, *Obscure(c.secret)) << "the initialisation vector must be fresh";
  }
  EXPECT_EQ(MustReveal(MustObscure("hunter2")), "hunter2");
  EXPECT_EQ(MustRevealIfSet(MustObscure("hunter2")), "hunter2");
  EXPECT_EQ(MustRevealIfSet(""), "");
}

TEST(ObscureTest, RevealErrors) {
  const std::string b64 = "base64 decode failed when revealing password - is it obscured?: ";
  const std::string short_msg = "input too short when revealing password - is it obscured?";
  struct Case {
    std::string in, err;
  } cases[] = {
      {"", short_msg},
      {"AAAA", short_msg},
      {std::string(20, 'A'), short_msg},  // 15 bytes
      {"AAECAwQFBgcICQoLDA0OD+zUBnfUOA", b64 + "illegal base64 data at input byte 21"},
      {"AAECAwQFBgcICQoLDA0ODw==", b64 + "illegal base64 data at input byte 22"},  // padded
      {std::string(21, 'A'), b64 + "illegal base64 data at input byte 20"},  // dangling 6 bits
      {"AAEC AwQF", b64 + "illegal base64 data at input byte 4"},
  };
  // Twenty characters decode cleanly to 15 bytes, one too few for the vector, so they give the
  // length error. Twenty-one leave a single character after five groups of four, and the error
  // names its index, 20.
  for (const auto& c : cases) {
    EXPECT_EQ(Reveal(c.in).error().Message(), c.err) << c.in;
  }
  // Exactly 16 bytes is well formed and reveals to the empty text; line breaks are skipped.
  EXPECT_EQ(Reveal(std::string(22, 'A')).value_or("<error>"), "");
  EXPECT_EQ(Reveal("AAECAwQFBgcICQoL\r\nDA0OD_zUBnfUOA\n").value_or("<error>"), "potato");
}

TEST(ObscureTest, IvSourceErrors) {
  testutil::FailingReader failing("", errors::New("no entropy"));
  EXPECT_EQ(Obscure("x", failing).error().Message(), "failed to read iv: no entropy");
  // Five bytes and then the end of the data count as a cut-off read, not as a shorter vector.
  FixedReader short_iv("12345");
  EXPECT_EQ(Obscure("x", short_iv).error().Message(), "failed to read iv: unexpected EOF");
}

TEST(ObscureDeathTest, MustRevealEndsTheProcess) {
  // This style runs the test binary afresh for the dying statement instead of continuing in a
  // forked copy of a process that may have threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(MustReveal("!"), testing::ExitedWithCode(1),
              "Reveal failed: base64 decode failed when revealing password - is it obscured\\?: "
              "illegal base64 data at input byte 0");
  EXPECT_EXIT(MustReveal(""), testing::ExitedWithCode(1),
              "Reveal failed: input too short when revealing password - is it obscured\\?");
}

}  // namespace
}  // namespace zorvex::obscure

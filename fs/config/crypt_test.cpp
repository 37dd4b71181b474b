/*
 * Checks key derivation, base64, password rules, loading and saving of sealed files, key hand-over
 * and the password dialogs. The KeyTest cases call the functions directly; the ConfigTest ones
 * prepare files, environment variables or queued answers as needed, then compare results, log
 * lines and prompts. Sealed builds encrypted files from a password without prompting for one.
 * Within a test, resetForTest stands for the start of a new process, so a key must be obtained
 * again after it. StdinFrom swaps real standard input for a pipe in the last test.
 */
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "fs/config/config.h"
#include "fs/config/config_internal.h"
#include "fs/config/config_test_util.h"
#include "fs/config/obscure/obscure.h"

namespace zorvex::config {
namespace {

using testing::ConfigTest;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A separate copy of the text in crypt.cpp, so changing the header only there makes the
// comparisons here fail.
constexpr std::string_view kHeader = "# Encrypted zorvex configuration File\n\nZORVEX_ENCRYPT_V0:\n";

std::string Hex(std::string_view s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// The text of an encrypted file holding plain under password.
std::string Sealed(std::string_view plain, std::string_view password) {
  // The fixed 24-byte nonce makes the text the same on each run. deriveKey is called without
  // checkPassword, so password should be text that NFKC leaves unchanged, such as plain ASCII.
  return encryptConfig(plain, deriveKey(password), std::string(24, '\x07'));
}

TEST(KeyTest, DerivationAndSealedForm) {
  // Pins the derivation: with another digest, files sealed earlier under this password would no
  // longer open.
  EXPECT_EQ(Hex(deriveKey("potato")), "f6ff036b898fc4daefb5e5a9bd868c9523f7345f1bbf8c3eabe682a5700e1871");

  const std::string key = deriveKey("potato");
  const std::string nonce = "0123456789abcdefghijklmn";
  std::string file = encryptConfig("[r]\ntype = local\n\n", key, nonce);
  ASSERT_THAT(file, StartsWith(kHeader));
  std::string body = file.substr(kHeader.size());
  EXPECT_EQ(body.find_first_of("\n\r"), std::string::npos);  // one run, no final line feed
  Result<std::string> data = base64Decode(body);
  ASSERT_TRUE(data.ok());
  EXPECT_EQ(data->size(), 24 + 16 + 18u);
  EXPECT_EQ(data->substr(0, 24), nonce);
}

TEST(KeyTest, Base64) {
  // Lengths 0 to 6 go through each remainder of division by 3, and so each form of padding.
  for (std::string_view s : {"", "f", "fo", "foo", "foob", "fooba", "foobar"}) {
    std::string enc = base64Encode(s);
    EXPECT_EQ(enc.size() % 4, 0u) << s;
    Result<std::string> dec = base64Decode(enc);
    ASSERT_TRUE(dec.ok()) << s;
    EXPECT_EQ(*dec, s);
  }
  EXPECT_EQ(base64Encode("foob"), "Zm9vYg==");
  EXPECT_EQ(*base64Decode("Zm9v\r\nYmFy\n"), "foobar");
  EXPECT_EQ(base64Decode("Zm9v!mFy").error().Message(), "illegal base64 data at input byte 4");
  // The padding sits at 6 and 7 and ends the data, so the first character after it, at 8, is the
  // one reported.
  EXPECT_EQ(base64Decode("Zm9vYg==Zm9v").error().Message(), "illegal base64 data at input byte 8");
}

TEST(KeyTest, CheckPassword) {
  struct Case {
    std::string in, want, err;
    bool warns;
  } cases[] = {
      {"potato", "potato", "", false},
      {"  potato  ", "  potato  ", "", true},  // kept as typed, with a warning
      {"\xEF\xAC\x81sh", "fish", "", false},   // NFKC: the ligature becomes two letters
      {"   ", "", "no characters in password", true},
      {"", "", "no characters in password", false},
      {"pot\xFF", "", "password contains invalid utf8 characters", false},
  };
  // An empty err means the password must be accepted, and want is compared only then. The warning
  // is checked in both cases: three spaces are warned about and then refused.
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    Result<std::string> got = checkPassword(c.in);
    std::string err_out = ::testing::internal::GetCapturedStderr();
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in;
      EXPECT_EQ(*got, c.want);
    } else {
      EXPECT_EQ(got.error().Message(), c.err) << c.in;
    }
    EXPECT_EQ(err_out.find("Your password contains leading/trailing whitespace") != std::string::npos, c.warns) << c.in;
  }
}

TEST_F(ConfigTest, PlainFileReadWithPasswordIsSavedEncrypted) {
  WriteFile(path_, "[r]\ntype = local\n");
  SetEnv("ZORVEX_CONFIG_PASS", "potato");
  EXPECT_EQ(FileGet("r", "type"), "local");
  EXPECT_EQ(CountLogs("DEBUG: Using ZORVEX_CONFIG_PASS password."), 1);
  SaveConfig();
  std::string file = ReadFile(path_);
  EXPECT_THAT(file, StartsWith(kHeader));
  EXPECT_EQ(file.find("local"), std::string::npos);

  // A new process with the same password reads it back.
  resetForTest();
  EXPECT_EQ(FileGet("r", "type"), "local");
  // Without one and not allowed to ask, it cannot.
  resetForTest();
  SetEnv("ZORVEX_CONFIG_PASS", std::nullopt);
  // With asking turned off, the missing password has to end in an error instead of a prompt.
  fs::EditConfig()->AskPassword = false;
  EXPECT_EQ(FileGetFresh("r", "type").error().Message(),
            "unable to decrypt configuration and not allowed to ask for password - set ZORVEX_CONFIG_PASS to "
            "your configuration password");
}

TEST_F(ConfigTest, WrongPasswordFromTheEnvironment) {
  WriteFile(path_, Sealed("[r]\ntype = local\n", "right"));
  SetEnv("ZORVEX_CONFIG_PASS", "wrong");
  fs::EditConfig()->AskPassword = false;
  Result<ini::File> r = loadConfigFile();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error().Message(), StartsWith("unable to decrypt configuration and not allowed to ask"));
  EXPECT_EQ(CountLogs("ERROR: Couldn't decrypt configuration, most likely wrong password."), 1);
  // A key that failed to open the file must not stay set, or a later save could seal the file with
  // it.
  EXPECT_FALSE(hasConfigKey());
}

TEST_F(ConfigTest, WrongPasswordAtThePromptIsAskedAgain) {
  WriteFile(path_, Sealed("[r]\ntype = local\n", "right"));
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  SetPasswordPromptOutput(fds[1]);
  Answers({"wrong", "right"});
  EXPECT_EQ(FileGet("r", "type"), "local");
  // The prompt output goes back to descriptor 2 before the pipe's write end is closed, so no later
  // prompt is sent to a closed descriptor.
  SetPasswordPromptOutput(2);
  ::close(fds[1]);
  char buf[512];
  ssize_t n = ::read(fds[0], buf, sizeof(buf));
  ::close(fds[0]);
  // The prompt must appear twice, once for each answer. n is tested because read returns -1 on
  // error, which must not become a huge length.
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0),
            "Enter configuration password:\npassword:Enter configuration password:\npassword:");
  EXPECT_EQ(CountLogs("ERROR: Couldn't decrypt configuration, most likely wrong password."), 1);
}

TEST_F(ConfigTest, LoaderDecisions) {
  const std::string sealed = Sealed("[r]\ntype = local\n", "potato");
  const std::string body = sealed.substr(kHeader.size());
  struct Case {
    std::string name, file, err;  // err empty: loads with r.type = local
  } cases[] = {
      {"comments before the marker, body over lines",
       "\n# note\n; more\n  ZORVEX_ENCRYPT_V0:  \n" + body.substr(0, 10) + "\r\n" + body.substr(10) + "\n", ""},
      {"a key line first means plain", "[r]\ntype = local\nZORVEX_ENCRYPT_V0: x\n", ""},
      {"newer format", "# x\nZORVEX_ENCRYPT_V1:\nabcd", "unsupported configuration encryption - update zorvex for support"},
      {"bad base64", "ZORVEX_ENCRYPT_V0:\nab!d", "failed to load base64 encoded data: illegal base64 data at input byte 2"},
      // 39 bytes: refused before any password is asked for.
      {"too short", "ZORVEX_ENCRYPT_V0:\n" + base64Encode(std::string(39, 'x')), "Configuration data too short"},
  };
  SetEnv("ZORVEX_CONFIG_PASS", "potato");
  for (const Case& c : cases) {
    // Drops the key taken from an earlier case, so that each file is judged on its own.
    resetForTest();
    WriteFile(path_, c.file);
    Result<ini::File> r = loadConfigFile();
    if (c.err.empty()) {
      ASSERT_TRUE(r.ok()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(r->Value("r", "type"), "local") << c.name;
    } else {
      EXPECT_EQ(r.error().Message(), c.err) << c.name;
    }
  }
}

TEST_F(ConfigTest, KeyHandOverToADaemonisedChild) {
  SetPassConfigKeyForDaemonization(true);
  ASSERT_FALSE(setConfigPassword("first"));
  const char* first_env = std::getenv("_ZORVEX_CONFIG_KEY_FILE");
  ASSERT_NE(first_env, nullptr);
  // Copied at once, because the next setenv may invalidate the pointer from getenv.
  const std::string first_file = first_env;
  // Setting another key replaces the file made for the previous one.
  ASSERT_FALSE(setConfigPassword("potato"));
  const std::string file = std::getenv("_ZORVEX_CONFIG_KEY_FILE");
  EXPECT_FALSE(std::filesystem::exists(first_file));
  EXPECT_EQ(std::filesystem::path(file).parent_path().string(), dir_);
  EXPECT_THAT(std::filesystem::path(file).filename().string(), StartsWith("zorvex"));
  EXPECT_EQ(Mode(file), 0600u);
  // The file holds the obscured key, not the password; revealing it must give the 32 raw bytes.
  EXPECT_EQ(*obscure::Reveal(ReadFile(file)), deriveKey("potato"));
  EXPECT_TRUE(CountLogs("DEBUG: saving configKey to temp file") >= 1);

  // The child: no key yet, the variable inherited. It reads the file once, deletes it, and later
  // loads in the same process use the key it holds.
  SetPassConfigKeyForDaemonization(false);
  resetForTest();
  WriteFile(path_, Sealed("[r]\ntype = local\n", "potato"));
  EXPECT_EQ(FileGet("r", "type"), "local");
  EXPECT_FALSE(std::filesystem::exists(file));
  EXPECT_EQ(std::getenv("_ZORVEX_CONFIG_KEY_FILE"), nullptr);
  EXPECT_EQ(CountLogs("DEBUG: using _ZORVEX_CONFIG_KEY_FILE for configKey"), 1);
  // This save has no password to go by, only the key that was handed over, and the file must still
  // come out sealed.
  EXPECT_FALSE(SetValueAndSave("r", "token", "t"));
  EXPECT_THAT(ReadFile(path_), StartsWith(kHeader));
}

TEST_F(ConfigTest, MissingKeyFileIsFatal) {
  WriteFile(path_, Sealed("[r]\ntype = local\n", "potato"));
  SetEnv("_ZORVEX_CONFIG_KEY_FILE", dir_ + "/gone");
  // Runs in a child process, which must exit with 1. With no such file both the open and the
  // unlink in readKeyFile fail, so the message names both, followed by the open error.
  EXPECT_EXIT(LoadConfig(), ::testing::ExitedWithCode(1),
              "unable to read obscured config key and unable to delete the temp file: open .*/gone: no such file or "
              "directory");
}

TEST_F(ConfigTest, PasswordDialogs) {
  // A refused password is reported and asked again; two different answers are asked again.
  Answers({"   ", "one", "two", "three", "three"});
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  // The answers are used in turn: three spaces are refused, "one" is accepted, "two" does not
  // confirm it, and "three" given twice ends the dialog.
  std::string got = ChangePassword("NEW configuration");
  std::string out = ::testing::internal::GetCapturedStdout();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(got, "three");
  EXPECT_EQ(out, "Passwords do not match!\n");
  // Prompts go to the prompt output (standard error here).
  EXPECT_EQ(err,
            "Enter NEW configuration password:\npassword:"
            "Your password contains leading/trailing whitespace - in previous versions of zorvex this was stripped\n"
            "Bad password: no characters in password\npassword:"
            "Confirm NEW configuration password:\npassword:"
            "Enter NEW configuration password:\npassword:"
            "Confirm NEW configuration password:\npassword:");
}

TEST_F(ConfigTest, ChangeConfigPasswordSetsTheKey) {
  Answers({"potato", "potato"});
  ::testing::internal::CaptureStderr();
  changeConfigPassword();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(configKey(), deriveKey("potato"));
  clearConfigKey();
  EXPECT_FALSE(hasConfigKey());
}

// Standard input replaced by a pipe holding text, for the length of the object.
class StdinFrom {
 public:
  explicit StdinFrom(std::string_view text) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The whole text is written before anything reads it, so it must fit in the pipe's buffer.
    // Closing the write end afterwards gives the reader an end of input after the last byte.
    EXPECT_EQ(::write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fds[1]);
    saved_ = ::dup(0);
    ::dup2(fds[0], 0);
    ::close(fds[0]);
  }
  ~StdinFrom() {
    ::dup2(saved_, 0);
    ::close(saved_);
  }

 private:
  int saved_;
};

TEST_F(ConfigTest, ReadLineFromStandardInput) {
  SetReadLine(nullptr);
  StdinFrom in("  first answer \t\nsecond\nno line feed");
  // Spaces and the tab around the answer are trimmed, and reading must stop at the line feed, or
  // the next call would miss "second".
  EXPECT_EQ(ReadLine(), "first answer");
  // Standard input is not a terminal: the password is a trimmed line too.
  EXPECT_EQ(ReadPassword(), "second");
  // The third line has no line feed, and reaching the end of input before one is fatal even though
  // text was read.
  EXPECT_EXIT(ReadLine(), ::testing::ExitedWithCode(1), "Failed to read line: EOF");
}

}  // namespace
}  // namespace zorvex::config

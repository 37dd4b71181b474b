/*
 * Feeds the server a whole conversation as one byte string and checks both what it answers and
 * what it asks of the handler. Requests are built with Req, Converse runs them through Serve
 * against a MemHandler, and Parse turns the collected output into Answers once Serve has returned.
 * The handler belongs to the test and outlives the server, so its recorded calls and its count of
 * open files can still be checked after the conversation has ended.
 */
#include "lib/sftpserver/sftpserver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

namespace zorvex::sftpserver {
namespace {

// A request as the client writes it.
class Req {
 public:
  Req(uint8_t type, uint32_t id) {
    // Room for the packet length, which is known only when the request is complete; Bytes fills it
    // in.
    b_.resize(4);
    U8(type);
    U32(id);
  }
  Req& U8(uint8_t v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  Req& U32(uint32_t v) {
    // Most significant byte first: 300000 is 0x000493e0 and goes out as 00 04 93 e0.
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>((v >> s) & 0xff));
    return *this;
  }
  Req& U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
  // The length goes in front and the bytes follow as they are, so a NUL inside a name reaches the
  // server.
  Req& Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    b_.append(s);
    return *this;
  }
  std::string Bytes() const {
    std::string b = b_;
    // The length does not count its own four bytes. Req(4, 5).Str("0") has 1 type byte, 4 for the
    // id and 4 + 1 for the string, so the packet says 10 and is 14 bytes long. It is written into
    // a copy, which leaves the request open for more fields.
    uint32_t n = static_cast<uint32_t>(b.size() - 4);
    for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    return b;
  }

 private:
  std::string b_;
};

// A reply as the client reads it.
struct Answer {
  uint8_t type = 0;
  uint32_t id = 0;
  uint32_t code = 0;   // status
  std::string text;    // status message, handle, or data
  std::vector<std::string> names;
};

// Splits the output into replies by their length fields. Integers are read through at(), which
// throws when the output stops short instead of reading past it.
std::vector<Answer> Parse(const std::string& s) {
  std::vector<Answer> out;
  size_t pos = 0;
  auto u32 = [&] {
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(s.at(pos++));
    return v;
  };
  auto str = [&] {
    uint32_t n = u32();
    std::string r = s.substr(pos, n);
    pos += n;
    return r;
  };
  while (pos < s.size()) {
    const uint32_t len = u32();
    // Taken after the length was read, so it points at the next reply's length field.
    const size_t end = pos + len;
    Answer a;
    a.type = static_cast<uint8_t>(s.at(pos++));
    if (a.type == 2) {
      // This reply carries no request id; its version number is stored in id, where the test looks
      // for it.
      a.id = u32();  // the version
    } else {
      a.id = u32();
      if (a.type == 101) {
        a.code = u32();
        a.text = str();
      } else if (a.type == 102 || a.type == 103) {
        a.text = str();
      } else if (a.type == 104) {
        for (uint32_t n = u32(); n > 0; --n) {
          a.names.push_back(str());
          // The longname is read only to move past it.
          str();
          uint32_t flags = u32();
          // Attributes have no length of their own, so each flag tells how many bytes to skip; the
          // owner pair and the time pair are two 32-bit fields each.
          if (flags & kAttrSize) pos += 8;
          if (flags & kAttrUIDGID) pos += 8;
          if (flags & kAttrPermissions) pos += 4;
          if (flags & kAttrACModTime) pos += 8;
        }
      }
    }
    // Skips whatever the branches above left unread, so the next reply starts at the right byte.
    pos = end;
    out.push_back(a);
  }
  return out;
}

class StringReader : public io::Reader {
 public:
  explicit StringReader(std::string s) : s_(std::move(s)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    // Small pieces, as a network delivers them.
    size_t n = std::min({p.size(), s_.size() - pos_, size_t{7}});
    std::memcpy(p.data(), s_.data() + pos_, n);
    pos_ += n;
    // The end is reported together with the last bytes, not by a later empty read. Init() alone
    // comes as 7 bytes without an error, then 2 bytes with EOF, so the server must use the bytes
    // before it acts on the error.
    return {n, pos_ == s_.size() ? io::ErrEOF() : Error()};
  }

 private:
  std::string s_;
  size_t pos_ = 0;
};

class StringWriter : public io::Writer {
 public:
  io::IoResult Write(std::span<const std::byte> p) override {
    s.append(reinterpret_cast<const char*>(p.data()), p.size());
    return {p.size(), Error()};
  }
  std::string s;
};

// Files in memory; every call recorded with the path it got.
class MemHandler : public Handler {
 public:
  std::map<std::string, std::string> files;
  std::vector<std::string> calls;
  // Raised when a MemFile is made and lowered by Close or Abort, not by the destructor: a file
  // that is merely destroyed stays counted.
  int open_files = 0;

  // Keeps the path, not the data, and looks the contents up in the handler's map on each call, so
  // the handler must outlive it.
  class MemFile : public File {
   public:
    MemFile(MemHandler* h, std::string path) : h_(h), path_(std::move(path)) { ++h_->open_files; }
    io::IoResult ReadAt(std::span<std::byte> p, int64_t off) override {
      const std::string& d = h_->files[path_];
      // Checked before the subtraction below, which would wrap for an offset past the end. With
      // 300000 bytes, reading 100 at 299990 gives 10 and no error; reading at 300000 gives EOF.
      if (static_cast<size_t>(off) >= d.size()) return {0, io::ErrEOF()};
      size_t n = std::min(p.size(), d.size() - off);
      std::memcpy(p.data(), d.data() + off, n);
      return {n, Error()};
    }
    io::IoResult WriteAt(std::span<const std::byte> p, int64_t off) override {
      std::string& d = h_->files[path_];
      // A write past the end fills the gap with zero bytes: 3 bytes at offset 10 of a 4-byte file
      // make it 13 long. A write inside the file never shortens it.
      if (d.size() < off + p.size()) d.resize(off + p.size());
      std::memcpy(d.data() + off, p.data(), p.size());
      return {p.size(), Error()};
    }
    Result<Attrs> Stat() override { return Attrs{.flags = kAttrSize, .size = h_->files[path_].size()}; }
    Error SetStat(const Context&, const Attrs&) override { return Error(); }
    Error Close() override {
      --h_->open_files;
      h_->calls.push_back("close " + path_);
      return Error();
    }
    Error Abort() override {
      --h_->open_files;
      h_->calls.push_back("abort " + path_);
      return Error();
    }

   private:
    MemHandler* h_;
    std::string path_;
  };

  Result<std::unique_ptr<File>> Open(const Context&, const std::string& path, uint32_t pflags) override {
    calls.push_back("open " + path);
    // Only an open without kOpenWrite needs the file to exist. A new name enters the map when the
    // MemFile first touches its data, not here.
    if (!(pflags & kOpenWrite) && files.count(path) == 0) return errors::New("no such file");
    return std::unique_ptr<File>(new MemFile(this, path));
  }
  Result<std::vector<Entry>> ReadDir(const Context&, const std::string& path) override {
    calls.push_back("readdir " + path);
    std::vector<Entry> out;
    // Lists the whole map whatever the path, so the number of entries is the number of files the
    // test put in.
    for (auto& [name, data] : files) out.push_back(Entry{name, name, Attrs{.flags = kAttrSize, .size = data.size()}});
    return out;
  }
  Result<Attrs> Stat(const Context&, const std::string& path) override {
    calls.push_back("stat " + path);
    if (files.count(path) == 0) return errors::New("no such file");
    return Attrs{.flags = kAttrSize, .size = files[path].size()};
  }
  Error SetStat(const Context&, const std::string& path, const Attrs&) override {
    calls.push_back("setstat " + path);
    return Error();
  }
  Error Mkdir(const Context&, const std::string& path) override {
    calls.push_back("mkdir " + path);
    return Error();
  }
  Error Rmdir(const Context&, const std::string& path) override {
    calls.push_back("rmdir " + path);
    return Error();
  }
  Error Remove(const Context&, const std::string& path) override {
    calls.push_back("remove " + path);
    return Error();
  }
  Error Rename(const Context&, const std::string& from, const std::string& to) override {
    calls.push_back("rename " + from + " " + to);
    return Error();
  }
  // Open and Stat fail only for a missing name, so one code fits both.
  uint32_t StatusOf(const Error&) override { return kNoSuchFile; }
};

struct Outcome {
  Error err;
  std::vector<Answer> answers;
};

Outcome Converse(MemHandler& h, const std::string& in) {
  Server s(h);
  StringReader r(in);
  StringWriter w;
  Error err = s.Serve(Context(), r, w);
  return Outcome{err, Parse(w.s)};
}

std::string Init() {
  // The length is passed because the bytes start with a NUL; without it the string would come out
  // empty.
  std::string b("\0\0\0\5\1\0\0\0\3", 9);
  return b;
}

TEST(Server, AnswersRequestsInOrder) {
  MemHandler h;
  h.files["a.txt"] = std::string(300000, 'x');
  // With a.txt this makes 151 entries, which the three directory reads below get as 100, then 51,
  // then EOF.
  for (int i = 0; i < 150; ++i) h.files["f" + std::to_string(i)] = "";
  // The ids count up from 1 behind Init's reply, so each id is also the index of its answer. The
  // directory gets handle "1" although "0" is closed by then: numbers are not used again.
  std::string in = Init() + Req(3, 1).Str("/../a.txt").U32(kOpenRead).U32(0).Bytes() +  // handle "0"
                   Req(5, 2).Str("0").U64(0).U32(1 << 20).Bytes() +                       // capped
                   Req(5, 3).Str("0").U64(299990).U32(100).Bytes() +                      // short: the end
                   Req(5, 4).Str("0").U64(300000).U32(100).Bytes() +                      // EOF
                   Req(4, 5).Str("0").Bytes() + Req(4, 6).Str("0").Bytes() +              // closed once
                   Req(11, 7).Str("/").Bytes() + Req(12, 8).Str("1").Bytes() + Req(12, 9).Str("1").Bytes() +
                   Req(12, 10).Str("1").Bytes() + Req(16, 11).Str("x/../..").Bytes() +
                   Req(200, 12).Str("posix-rename@openssh.com").Str("a.txt").Str("/b/../c.txt").Bytes() +
                   Req(200, 13).Str("statvfs@openssh.com").Str("/").Bytes() + Req(19, 14).Str("a.txt").Bytes();
  Outcome r = Converse(h, in);
  ASSERT_FALSE(r.err) << r.err.Message();
  ASSERT_EQ(r.answers.size(), 15u);
  EXPECT_EQ(r.answers[0].type, 2);
  EXPECT_EQ(r.answers[0].id, 3u) << "version 3";
  EXPECT_EQ(r.answers[1].type, 102);
  // The request asks for 1048576 bytes and the file has 300000, so the 262144 that come back are
  // set by the cap, not by the file's end.
  EXPECT_EQ(r.answers[2].text.size(), kMaxRead);
  EXPECT_EQ(r.answers[3].text, std::string(10, 'x'));
  EXPECT_EQ(r.answers[4].code, kEOF);
  EXPECT_EQ(r.answers[5].code, kOK);
  // The second close finds no handle, and the handler sees just one close in the calls below.
  EXPECT_EQ(r.answers[6].text, "invalid handle");
  EXPECT_EQ(r.answers[8].names.size(), kDirPage);
  EXPECT_EQ(r.answers[9].names.size(), 151 - kDirPage);
  EXPECT_EQ(r.answers[10].code, kEOF);
  // More ".." than the path has parts still ends at the root.
  EXPECT_EQ(r.answers[11].names, std::vector<std::string>{"/"});
  EXPECT_EQ(r.answers[12].code, kOK);
  EXPECT_EQ(r.answers[13].code, kOpUnsupported);
  EXPECT_EQ(r.answers[14].code, kOpUnsupported);
  // The root arrives as an empty path, hence "readdir " with nothing after it. Realpath and the
  // unsupported requests leave no call, and neither does the directory handle left open, as it has
  // no File to abort.
  EXPECT_EQ(h.calls, (std::vector<std::string>{"open a.txt", "close a.txt", "readdir ", "rename a.txt c.txt"}));
  // Starts at 1 because answer 0 holds the version in its id.
  for (size_t i = 1; i < r.answers.size(); ++i) EXPECT_EQ(r.answers[i].id, i) << "answer " << i;
}

TEST(Server, RefusesNamesWithNUL) {
  using namespace std::string_literals;
  struct Case {
    const char* what;
    std::string req;
  } cases[] = {
      {"open", Req(3, 1).Str("a.txt\0/../../x"s).U32(kOpenRead).U32(0).Bytes()},
      {"open for writing", Req(3, 1).Str("new\0.txt"s).U32(kOpenWrite | kOpenCreat).U32(0).Bytes()},
      {"stat", Req(17, 1).Str("a.txt\0x"s).Bytes()},
      {"lstat", Req(7, 1).Str("\0"s).Bytes()},
      {"opendir", Req(11, 1).Str("/\0/etc"s).Bytes()},
      {"setstat", Req(9, 1).Str("a.txt\0"s).U32(0).Bytes()},
      {"mkdir", Req(14, 1).Str("d\0x"s).U32(0).Bytes()},
      {"rmdir", Req(15, 1).Str("d\0x"s).Bytes()},
      {"remove", Req(13, 1).Str("a.txt\0.bak"s).Bytes()},
      {"rename source", Req(18, 1).Str("a.txt\0x"s).Str("b.txt").Bytes()},
      {"rename target", Req(18, 1).Str("a.txt").Str("b.txt\0x"s).Bytes()},
      {"posix-rename target",
       Req(200, 1).Str("posix-rename@openssh.com").Str("a.txt").Str("b\0"s).Bytes()},
      {"realpath", Req(16, 1).Str("a\0b"s).Bytes()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new handler for each case, so calls can only come from the request under test.
    MemHandler h;
    h.files["a.txt"] = "abc";
    Outcome r = Converse(h, Init() + c.req);
    // A refused name is answered with a status and does not end the conversation.
    ASSERT_FALSE(r.err) << r.err.Message();
    ASSERT_EQ(r.answers.size(), 2u);
    EXPECT_EQ(r.answers[1].type, 101);
    EXPECT_EQ(r.answers[1].code, kBadMessage);
    // The message is evaluated only if the check fails, and then calls has a first entry.
    EXPECT_TRUE(h.calls.empty()) << h.calls[0];
  }
  // A handle with a NUL is no handle, even when its start names one.
  MemHandler h;
  h.files["a.txt"] = "abc";
  // Handle "0" is open here, so a lookup that stopped at the NUL would find it and answer with
  // data.
  Outcome r = Converse(h, Init() + Req(3, 1).Str("a.txt").U32(kOpenRead).U32(0).Bytes() +
                          Req(5, 2).Str("0\0"s).U64(0).U32(10).Bytes());
  ASSERT_EQ(r.answers.size(), 3u);
  EXPECT_EQ(r.answers[2].text, "invalid handle");
}

TEST(Server, EndsOnBadPacketsAndAbortsOpenFiles) {
  // The tail is raw bytes after a good open, because Req can only write lengths that match. In the
  // third case the length, 7, is right, but after type and id just two bytes remain where the
  // handle's four-byte length should be.
  struct Case {
    const char* what;
    std::string tail;
    bool error;
  } cases[] = {
      {"clean end", "", false},
      {"cut inside a packet", std::string("\0\0\0\x09\x05\0\0", 7), true},
      {"fields past the packet", std::string("\0\0\0\x07\x05\0\0\0\x02\0\0", 11), true},
      {"too long", std::string("\x7f\0\0\0\x05", 5), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    MemHandler h;
    h.files["a.txt"] = "abc";
    Outcome r = Converse(h, Init() + Req(3, 1).Str("a.txt").U32(kOpenRead).U32(0).Bytes() + c.tail);
    EXPECT_EQ(static_cast<bool>(r.err), c.error) << r.err.Message();
    EXPECT_EQ(h.open_files, 0) << "the file left open is aborted";
    // The open was recorded first, so calls is not empty, and the abort must be the last thing the
    // handler sees.
    EXPECT_EQ(h.calls.back(), "abort a.txt") << "a file the client never closed is not finished";
  }
}

}  // namespace
}  // namespace zorvex::sftpserver

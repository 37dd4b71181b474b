/*
 * Speaks the server side of SFTP version 3 over a byte stream. Serve reads one length-prefixed
 * packet at a time; Handle decodes it through Packet, has h_ or an open file do the work and sends
 * a Reply before the next packet is read, so replies keep the order of the requests. Open files
 * and directory listings stay in handles_ until the client closes them or Serve ends. An Error
 * returned by Handle ends the conversation, while a failed file operation becomes a status reply
 * and the loop goes on.
 */
#include "lib/sftpserver/sftpserver.h"

#include <algorithm>
#include <cstring>

#include "lib/strings/strings.h"

namespace zorvex::sftpserver {
namespace {

// Packet types.
constexpr uint8_t kInit = 1, kVersion = 2, kOpen = 3, kClose = 4, kRead = 5, kWrite = 6, kLstat = 7, kFstat = 8,
                  kSetstat = 9, kFsetstat = 10, kOpendir = 11, kReaddir = 12, kRemove = 13, kMkdir = 14,
                  kRmdir = 15, kRealpath = 16, kStat = 17, kRename = 18, kReadlink = 19, kSymlink = 20,
                  kStatus = 101, kHandleReply = 102, kData = 103, kName = 104, kAttrsReply = 105,
                  kExtended = 200;

// Handle returns this instead of sending a reply, which makes Serve stop.
Error Malformed() { return errors::New("sftp: malformed packet"); }

// Reads exactly p.size() bytes; ErrEOF when the stream ends before the first, ErrUnexpectedEOF
// when it ends later.
Error ReadExactly(io::Reader& in, std::span<std::byte> p) {
  size_t got = 0;
  while (got < p.size()) {
    io::IoResult r = in.Read(p.subspan(got));
    got += r.n;
    // Tested before the error: bytes that complete p are a success even when the stream ends with
    // them.
    if (got == p.size()) return Error();
    if (r.err) {
      if (r.err == io::ErrEOF()) return got == 0 ? io::ErrEOF() : io::ErrUnexpectedEOF();
      return r.err;
    }
  }
  return Error();
}

}  // namespace

// The fields of one request, read in order; any read past the end marks it bad.
class Server::Packet {
 public:
  // Nothing is copied: the views that Bytes returns point into Serve's packet buffer and hold only
  // until the next packet is read into it.
  explicit Packet(std::span<const std::byte> b) : b_(b) {}
  bool ok() const { return ok_; }
  // A bad packet reads as 0 here, so callers can take all the fields first and ask ok() once.
  uint8_t U8() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(b_[pos_++]);
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = 0;
    // The high byte comes first: 00 00 01 02 gives 258.
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<uint8_t>(b_[pos_++]);
    return v;
  }
  uint64_t U64() {
    // The high half needs a statement of its own, because C++ does not fix which operand of | is
    // evaluated first.
    uint64_t hi = U32();
    return (hi << 32) | U32();
  }
  std::string_view Bytes() {
    uint32_t n = U32();
    // The length comes from the packet and may claim more than is left, so it is checked before
    // the view is made.
    if (!Need(n)) return {};
    std::string_view s(reinterpret_cast<const char*>(b_.data() + pos_), n);
    pos_ += n;
    return s;
  }
  // A string that names something: one holding a NUL byte is refused (*nul set).
  std::string Name(bool* nul) {
    std::string_view s = Bytes();
    // The flag is only ever set, so one flag can serve several names of a request.
    if (s.find('\0') != std::string_view::npos) *nul = true;
    return std::string(s);
  }
  // The groups follow in a fixed order, each present only when its flag is set, so the order of
  // these reads must not change.
  Attrs ReadAttrs() {
    Attrs a;
    a.flags = U32();
    if (a.flags & kAttrSize) a.size = U64();
    if (a.flags & kAttrUIDGID) {
      a.uid = U32();
      a.gid = U32();
    }
    if (a.flags & kAttrPermissions) a.permissions = U32();
    if (a.flags & kAttrACModTime) {
      a.atime = U32();
      a.mtime = U32();
    }
    if (a.flags & kAttrExtended) {
      uint32_t n = U32();
      // The pairs are read just to get past them. n can be close to 2^32, and ok_ stops the loop
      // at the first pair that is not there.
      for (uint32_t i = 0; i < n && ok_; ++i) {
        (void)Bytes();
        (void)Bytes();
      }
    }
    return a;
  }

 private:
  bool Need(size_t n) {
    // pos_ never passes the end, so the subtraction cannot wrap, while pos_ + n might on a narrow
    // size_t. Once bad, a packet stays bad, so a later short field is not read from the wrong
    // place.
    if (!ok_ || b_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::span<const std::byte> b_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// One reply packet, sent whole.
class Server::Reply {
 public:
  explicit Reply(uint8_t type) {
    // Holds the place of the length, which Send fills in once the size is known.
    b_.resize(4);
    U8(type);
  }
  Reply& U8(uint8_t v) {
    b_.push_back(static_cast<char>(v));
    return *this;
  }
  Reply& U32(uint32_t v) {
    for (int s = 24; s >= 0; s -= 8) b_.push_back(static_cast<char>((v >> s) & 0xff));
    return *this;
  }
  Reply& U64(uint64_t v) { return U32(static_cast<uint32_t>(v >> 32)).U32(static_cast<uint32_t>(v)); }
  Reply& Str(std::string_view s) {
    U32(static_cast<uint32_t>(s.size()));
    b_.append(s);
    return *this;
  }
  Reply& Put(const Attrs& a) {
    // Extended and unknown flags are dropped: the word sent must name exactly the groups that
    // follow it.
    const uint32_t f = a.flags & (kAttrSize | kAttrUIDGID | kAttrPermissions | kAttrACModTime);
    U32(f);
    if (f & kAttrSize) U64(a.size);
    if (f & kAttrUIDGID) U32(a.uid).U32(a.gid);
    if (f & kAttrPermissions) U32(a.permissions);
    if (f & kAttrACModTime) U32(a.atime).U32(a.mtime);
    return *this;
  }
  Error Send(io::Writer& out) {
    // The length leaves out its own 4 bytes but counts the type. A status reply saying "Success"
    // has 1 + 4 + 4 + 11 + 4 = 24, sent as 00 00 00 18.
    const uint32_t n = static_cast<uint32_t>(b_.size() - 4);
    for (int i = 0; i < 4; ++i) b_[i] = static_cast<char>((n >> (24 - 8 * i)) & 0xff);
    io::IoResult r = out.Write(std::as_bytes(std::span(b_.data(), b_.size())));
    return r.err;
  }

 private:
  std::string b_;
};

Server::~Server() { CloseAll(); }

void Server::CloseAll() {
  // The client left (or the connection broke) with these still open: nothing it wrote through
  // them was finished.
  for (auto& [id, h] : handles_) {
    // Directory handles have no file. An error from Abort is dropped, as no request is left to
    // answer.
    if (h.file) (void)h.file->Abort();
  }
  handles_.clear();
}

// The pointer leads into handles_ and ends with the entry, so callers use it within one request
// only.
Server::OpenHandle* Server::Lookup(const std::string& handle) {
  auto it = handles_.find(handle);
  return it == handles_.end() ? nullptr : &it->second;
}

std::string Server::AddHandle(OpenHandle h) {
  // Ids count upwards, so a handle that was closed does not come to mean a file opened later.
  std::string id = std::to_string(next_handle_++);
  handles_.emplace(id, std::move(h));
  return id;
}

Error Server::Serve(const Context& ctx, io::Reader& in, io::Writer& out) {
  Error result;
  std::vector<std::byte> pkt;
  while (true) {
    std::byte len_bytes[4];
    Error err = ReadExactly(in, len_bytes);
    if (err) {
      // An end between two packets is the normal way to leave, and result stays empty. An end
      // within the length comes as ErrUnexpectedEOF and is reported.
      if (err != io::ErrEOF()) result = err;
      break;
    }
    uint32_t len = 0;
    for (auto b : len_bytes) len = (len << 8) | static_cast<uint8_t>(b);
    // Checked before the resize, so a wrong length cannot ask for up to 4 GiB. A length of 0 would
    // leave no type byte to read below.
    if (len == 0 || len > kMaxPacket) {
      result = errors::New("sftp: packet too long or empty");
      break;
    }
    pkt.resize(len);
    err = ReadExactly(in, pkt);
    if (err) {
      // ErrEOF here means that no byte of the body came, but after a length that is a cut packet
      // too.
      result = err == io::ErrEOF() ? io::ErrUnexpectedEOF() : err;
      break;
    }
    // The type byte is passed on its own, so p starts at the field behind it.
    Packet p(std::span<const std::byte>(pkt.data() + 1, pkt.size() - 1));
    err = Handle(ctx, static_cast<uint8_t>(pkt[0]), p, out);
    if (err) {
      result = err;
      break;
    }
  }
  // Each break above ends up here, so files still open are aborted before the result goes back.
  CloseAll();
  return result;
}

Error Server::Handle(const Context& ctx, uint8_t type, Packet& p, io::Writer& out) {
  // Handled before the id is read, because this packet has the version in that place.
  if (type == kInit) {
    (void)p.U32();  // the client's version: this server speaks 3 whatever it asks
    return Reply(kVersion).U32(3).Str("posix-rename@openssh.com").Str("1").Send(out);
  }
  const uint32_t id = p.U32();
  if (!p.ok()) return Malformed();
  // The result is that of sending the reply: an empty Error means the answer went out, not that
  // the request succeeded.
  auto status = [&](uint32_t code, std::string_view msg) {
    return Reply(kStatus).U32(id).U32(code).Str(msg).Str("").Send(out);
  };
  auto status_of = [&](const Error& err) {
    if (!err) return status(kOK, "Success");
    return status(h_.StatusOf(err), err.Message());
  };
  auto attrs = [&](const Attrs& a) { return Reply(kAttrsReply).U32(id).Put(a).Send(out); };
  bool nul = false;
  // Reads the rest of a request; a malformed one ends the conversation, a NUL in a name is refused.
  auto done = [&]() -> int {
    // -1 is malformed, 0 a NUL in a name, 1 go on. It only looks at the flags, so call it after
    // the last field is read. Malformed comes first, since fields past the break are just zeros
    // and empty strings.
    if (!p.ok()) return -1;
    return nul ? 0 : 1;
  };
  auto trace = [&](std::string_view what, const std::string& path) {
    if (opt_.trace) opt_.trace(std::string(what) + " " + path);
  };
  constexpr std::string_view kNulRefused = "name holds a NUL byte";

  switch (type) {
    case kRealpath: {
      std::string path = p.Name(&nul);
      if (int d = done(); d <= 0) return d < 0 ? Malformed() : status(kBadMessage, kNulRefused);
      trace("realpath", path);
      // One entry, with the path as both its name and its long name, and a flags word of 0 for no
      // attributes. The slash is for the client; the handler gets confined paths without it.
      return Reply(kName).U32(id).U32(1).Str("/" + strings::ConfinePath(path)).Str("/" + strings::ConfinePath(path)).U32(0).Send(out);
    }
    case kOpen: {
      std::string path = p.Name(&nul);
      uint32_t pflags = p.U32();
      (void)p.ReadAttrs();
      // The attributes were read so that a packet cut inside them is noticed; their values are not
      // used.
      if (int d = done(); d <= 0) return d < 0 ? Malformed() : status(kBadMessage, kNulRefused);
      trace("open", path);
      // Tested before h_.Open, so a client at the limit opens nothing.
      if (handles_.size() >= kMaxHandles) return status(kFailure, "too many open handles");
      auto f = h_.Open(ctx, strings::ConfinePath(path), pflags);
      if (!f.ok()) return status_of(f.error());
      OpenHandle h;
      h.file = std::move(*f);
      return Reply(kHandleReply).U32(id).Str(AddHandle(std::move(h))).Send(out);
    }
    case kOpendir: {
      std::string path = p.Name(&nul);
      if (int d = done(); d <= 0) return d < 0 ? Malformed() : status(kBadMessage, kNulRefused);
      trace("opendir", path);
      if (handles_.size() >= kMaxHandles) return status(kFailure, "too many open handles");
      // The listing is taken once, and kReaddir pages through it, so entries added later do not
      // show up under this handle.
      auto list = h_.ReadDir(ctx, strings::ConfinePath(path));
      if (!list.ok()) return status_of(list.error());
      OpenHandle h;
      h.dir = true;
      h.list = std::move(*list);
      return Reply(kHandleReply).U32(id).Str(AddHandle(std::move(h))).Send(out);
    }
    case kReaddir: {
      std::string handle = p.Name(&nul);
      // Only a malformed packet ends here. AddHandle makes ids from digits alone, so a handle with
      // a NUL is answered as an invalid one.
      if (int d = done(); d < 0) return Malformed();
      OpenHandle* h = nul ? nullptr : Lookup(handle);
      if (h == nullptr || !h->dir) return status(kFailure, "invalid handle");
      // The client asks until it gets this; an empty directory gives it at the first request.
      if (h->pos >= h->list.size()) return status(kEOF, "EOF");
      // Fixed before the entries are written, because the reply states their count first. If the
      // page were 100, then 250 entries would go out as 100, 100 and 50.
      const size_t end = std::min(h->list.size(), h->pos + kDirPage);
      Reply r(kName);
      r.U32(id).U32(static_cast<uint32_t>(end - h->pos));
      for (; h->pos < end; ++h->pos) {
        const Entry& e = h->list[h->pos];
        r.Str(e.name).Str(e.longname).Put(e.attrs);
      }
      return r.Send(out);
    }
    case kClose: {
      std::string handle = p.Name(&nul);
      if (int d = done(); d < 0) return Malformed();
      auto it = nul ? handles_.end() : handles_.find(handle);
      if (it == handles_.end()) return status(kFailure, "invalid handle");
      Error err;
      // Closed before the entry is erased, since erasing destroys the file. The handle is gone
      // afterwards even when Close fails, so the client cannot try again with it.
      if (it->second.file) err = it->second.file->Close();
      handles_.erase(it);
      return status_of(err);
    }
    case kRead: {
      std::string handle = p.Name(&nul);
      const uint64_t off = p.U64();
      const uint32_t want = p.U32();
      if (int d = done(); d < 0) return Malformed();
      OpenHandle* h = nul ? nullptr : Lookup(handle);
      if (h == nullptr || !h->file) return status(kFailure, "invalid handle");
      // ReadAt takes a signed offset, where a larger value would turn negative. No file reaches
      // that far, so it counts as the end.
      if (off > static_cast<uint64_t>(INT64_MAX)) return status(kEOF, "EOF");
      const size_t len = std::min<size_t>(want, kMaxRead);
      buf_.resize(len);
      size_t got = 0;
      Error err;
      // Fill the reply as far as the file goes, so a short answer means the end.
      while (got < len) {
        io::IoResult r = h->file->ReadAt(std::span(buf_.data() + got, len - got), static_cast<int64_t>(off + got));
        got += r.n;
        if (r.err) {
          err = r.err;
          break;
        }
        // Neither bytes nor an error: without this the loop could run forever.
        if (r.n == 0) break;
      }
      // Bytes already read go out without the error that stopped the loop; a data reply has no
      // field for one.
      if (got > 0) {
        return Reply(kData).U32(id).Str(std::string_view(reinterpret_cast<const char*>(buf_.data()), got)).Send(out);
      }
      // A request for 0 bytes gets this answer too, as it never enters the loop.
      if (!err || err == io::ErrEOF()) return status(kEOF, "EOF");
      return status_of(err);
    }
    case kWrite: {
      std::string handle = p.Name(&nul);
      const uint64_t off = p.U64();
      // Still a view into the packet buffer, so the data is not copied before WriteAt.
      std::string_view data = p.Bytes();
      if (int d = done(); d < 0) return Malformed();
      OpenHandle* h = nul ? nullptr : Lookup(handle);
      if (h == nullptr || !h->file) return status(kFailure, "invalid handle");
      if (off > static_cast<uint64_t>(INT64_MAX)) return status(kFailure, "offset out of range");
      io::IoResult r = h->file->WriteAt(std::as_bytes(std::span(data.data(), data.size())), static_cast<int64_t>(off));
      // A short write without an error must not be answered with "Success", or the client would
      // take the rest as written.
      if (!r.err && r.n != data.size()) r.err = io::ErrShortWrite();
      return status_of(r.err);
    }
    // Both requests get the same answer from h_.Stat, so links are not treated apart here.
    case kStat:
    case kLstat: {
      std::string path = p.Name(&nul);
      if (int d = done(); d <= 0) return d < 0 ? Malformed() : status(kBadMessage, kNulRefused);
      trace("stat", path);
      auto a = h_.Stat(ctx, strings::ConfinePath(path));
      if (!a.ok()) return status_of(a.error());
      return attrs(*a);
    }
    case kFstat: {
      std::string handle = p.Name(&nul);
      if (int d = done(); d < 0) return Malformed();
      OpenHandle* h = nul ? nullptr : Lookup(handle);
      // A directory handle has no file and is refused as well.
      if (h == nullptr || !h->file) return status(kFailure, "invalid handle");
      auto a = h->file->Stat();
      if (!a.ok()) return status_of(a.error());
      return attrs(*a);
    }
    case kSetstat: {
      std::string path = p.Name(&nul);
      Attrs a = p.ReadAttrs();
      if (int d = done(); d <= 0) return d < 0 ? Malformed() : status(kBadMessage, kNulRefused);
      trace("setstat", path);
      return status_of(h_.SetStat(ctx, strings::ConfinePath(path), a));
    }
    case kFsetstat: {
      std::string handle = p.Name(&nul);
      Attrs a = p.ReadAttrs();
      if (int d = done(); d < 0) return Malformed();
      OpenHandle* h = nul ? nullptr : Lookup(handle);
      if (h == nullptr || !h->file) return status(kFailure, "invalid handle");
      return status_of(h->file->SetStat(ctx, a));
    }
    case kMkdir: {
      std::string path = p.Name(&nul);
      (void)p.ReadAttrs();
      // Attributes sent for the new directory are read past and not handed to the handler.
      if (int d = done(); d <= 0) return d < 0 ? Malformed() : status(kBadMessage, kNulRefused);
      trace("mkdir", path);
      return status_of(h_.Mkdir(ctx, strings::ConfinePath(path)));
    }
    case kRmdir:
    case kRemove: {
      std::string path = p.Name(&nul);
      if (int d = done(); d <= 0) return d < 0 ? Malformed() : status(kBadMessage, kNulRefused);
      trace(type == kRmdir ? "rmdir" : "remove", path);
      return status_of(type == kRmdir ? h_.Rmdir(ctx, strings::ConfinePath(path)) : h_.Remove(ctx, strings::ConfinePath(path)));
    }
    case kRename: {
      std::string from = p.Name(&nul);
      std::string to = p.Name(&nul);
      if (int d = done(); d <= 0) return d < 0 ? Malformed() : status(kBadMessage, kNulRefused);
      trace("rename", from + " -> " + to);
      // The same handler call serves posix-rename below, so what happens to an existing target
      // does not depend on which request the client chose.
      return status_of(h_.Rename(ctx, strings::ConfinePath(from), strings::ConfinePath(to)));
    }
    case kExtended: {
      std::string_view ext = p.Bytes();
      // Checked before the comparison: a cut name reads as empty and would otherwise be answered
      // as unsupported instead of ending the conversation.
      if (!p.ok()) return Malformed();
      // Must stay the same text as in the version reply, which is how clients learn that they may
      // send it.
      if (ext == "posix-rename@openssh.com") {
        std::string from = p.Name(&nul);
        std::string to = p.Name(&nul);
        if (int d = done(); d <= 0) return d < 0 ? Malformed() : status(kBadMessage, kNulRefused);
        trace("posix-rename", from + " -> " + to);
        return status_of(h_.Rename(ctx, strings::ConfinePath(from), strings::ConfinePath(to)));
      }
      return status(kOpUnsupported, "unsupported request");
    }
    case kReadlink:
    case kSymlink:
    default:
      // An unknown type still gets an answer with its id, so the client is not left waiting and
      // the conversation goes on.
      return status(kOpUnsupported, "unsupported request");
  }
}

}  // namespace zorvex::sftpserver

// The stored form of file contents: sizes, nonces, and the encrypting and decrypting readers.
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "backend/crypt/cipher_internal.h"
#include "lib/readers/readers.h"

namespace zorvex::backend::crypt {
namespace {

// Turns a plain byte stream into the stored form and back, and maps plain offsets and sizes to
// stored ones. A stored file is a 32-byte header, eight bytes of magic and a 24-byte nonce,
// followed by secretbox blocks of up to 65536 plain bytes, each 16 bytes longer when stored. Block
// k is sealed under the header's nonce plus k, so a seek can start at any block. Both readers lock
// a mutex in Read, keep the first error they meet (a seek clears only an end of file), and hold
// two buffers borrowed from the cipher until they finish or are destroyed.
static_assert(crypto_secretbox_MACBYTES == kBlockHeaderSize);
static_assert(crypto_secretbox_NONCEBYTES == kFileNonceSize);
static_assert(crypto_secretbox_KEYBYTES == 32);

Error ErrTooShort() {
  static const Error* e = new Error(errors::New("file is too short to be encrypted"));
  return *e;
}

Error ErrTruncatedBlockHeader() {
  static const Error* e = new Error(errors::New("file has truncated block header"));
  return *e;
}

Error ErrBadMagic() {
  static const Error* e = new Error(errors::New("not an encrypted file - bad magic string"));
  return *e;
}

Error ErrFailedToAuthenticate() {
  static const Error* e = new Error(errors::New("failed to authenticate decrypted block - bad password?"));
  return *e;
}

uint8_t* U8(std::span<std::byte> b) { return reinterpret_cast<uint8_t*>(b.data()); }

}  // namespace

Error ErrFileClosed() {
  static const Error* e = new Error(errors::New("file already closed"));
  return *e;
}

// ---- Nonces and sizes ----

void Nonce::carry(size_t i) {
  // Adds one at byte i. A byte that wraps to 0 passes the one on; the first that does not ends the
  // loop. If every byte from i upward was 0xff they all become 0 and the carry is dropped.
  for (; i < bytes.size(); i++) {
    if (++bytes[i] != 0) return;
  }
}

// Little-endian addition, the least significant byte first. Adding 300 (0x12c) to a nonce starting
// ff 00 gives 0xff + 0x2c = 0x12b, so 2b is stored with a carry of 1, then 0 + 1 + 1 = 2. A carry
// left after the eighth byte goes on into byte 8.
void Nonce::Add(uint64_t x) {
  unsigned c = 0;
  for (size_t i = 0; i < 8; i++) {
    const unsigned sum = bytes[i] + static_cast<unsigned>(x & 0xFF) + c;
    bytes[i] = static_cast<uint8_t>(sum);
    c = sum >> 8;
    x >>= 8;
  }
  if (c != 0) carry(8);
}

int64_t EncryptedSize(int64_t size) {
  const int64_t blocks = size / static_cast<int64_t>(kBlockDataSize);
  const int64_t residue = size % static_cast<int64_t>(kBlockDataSize);
  int64_t encrypted = static_cast<int64_t>(kFileHeaderSize) + blocks * static_cast<int64_t>(kBlockSize);
  // A partial block costs its own authenticator: 65537 plain bytes are 32 + 65552 + (1 + 16) =
  // 65601 stored. An empty file is the header alone.
  if (residue != 0) encrypted += residue + static_cast<int64_t>(kBlockHeaderSize);
  return encrypted;
}

Result<int64_t> DecryptedSize(int64_t size) {
  const int64_t s = size - static_cast<int64_t>(kFileHeaderSize);
  if (s < 0) return ErrTooShort();
  const int64_t blocks = s / static_cast<int64_t>(kBlockSize);
  int64_t residue = s % static_cast<int64_t>(kBlockSize);
  if (residue != 0) {
    // The encrypter does not write empty blocks, so 1 to 16 left-over bytes cannot be a block.
    // With 17 left over, as in 65601 = 32 + 65552 + 17, one plain byte remains.
    if (residue <= static_cast<int64_t>(kBlockHeaderSize)) return ErrTruncatedBlockHeader();
    residue -= static_cast<int64_t>(kBlockHeaderSize);
  }
  return blocks * static_cast<int64_t>(kBlockDataSize) + residue;
}

// Expects offset >= 0; rangeSeekLocked rejects negative ones before calling.
StoredRange calculateUnderlying(int64_t offset, int64_t limit) {
  StoredRange r;
  r.blocks = offset / static_cast<int64_t>(kBlockDataSize);
  r.discard = offset % static_cast<int64_t>(kBlockDataSize);
  r.offset = static_cast<int64_t>(kFileHeaderSize) + r.blocks * static_cast<int64_t>(kBlockSize);
  if (limit < 0) {
    r.limit = -1;
  } else {
    // The first block is counted even for a limit of 0. It supplies kBlockDataSize - discard
    // bytes, and whatever is wanted beyond that is rounded up to whole blocks: offset 65535 with
    // limit 2 leaves extra = 1, so two blocks are asked for.
    int64_t count = 1;
    const int64_t extra = limit - (static_cast<int64_t>(kBlockDataSize) - r.discard);
    if (extra > 0) count += (extra + static_cast<int64_t>(kBlockDataSize) - 1) / static_cast<int64_t>(kBlockDataSize);
    r.limit = count * static_cast<int64_t>(kBlockSize);
  }
  return r;
}

// ---- Encrypting ----

Result<std::unique_ptr<encrypter>> cipher::newEncrypter(std::shared_ptr<io::Reader> in,
                                                        const std::optional<Nonce>& nonce) const {
  Nonce n;
  if (nonce) {
    n = *nonce;
  } else {
    auto bytes = std::as_writable_bytes(std::span<uint8_t>(n.bytes));
    io::IoResult r = io::ReadFull(*crypto_rand_, bytes);
    if (r.err) return errors::Wrap(r.err, "short read of nonce");
  }
  // shared_from_this needs the cipher to be owned by a shared_ptr; the encrypter's copy keeps the
  // key and the buffers' owner alive as long as the stream.
  return std::make_unique<encrypter>(shared_from_this(), std::move(in), n);
}

encrypter::encrypter(std::shared_ptr<const cipher> c, std::shared_ptr<io::Reader> in, const Nonce& nonce)
    : c_(std::move(c)), in_(std::move(in)), nonce_(nonce) {
  buf_ = c_->getBuffer();
  read_buf_ = c_->getBuffer();
  // The header is queued as if it were a finished block, so the first Read hands it out before the
  // source is touched.
  std::memcpy(buf_.data(), kFileMagic.data(), kFileMagicSize);
  std::memcpy(buf_.data() + kFileMagicSize, nonce_.bytes.data(), kFileNonceSize);
  buf_size_ = kFileHeaderSize;
}

encrypter::~encrypter() {
  if (!buf_.empty()) c_->putBuffer(buf_);
  if (!read_buf_.empty()) c_->putBuffer(read_buf_);
}

Nonce encrypter::nonce() const {
  std::lock_guard<std::mutex> l(mu_);
  return nonce_;
}

// Called with mu_ held. The first error stays; emptying the spans tells the destructor that the
// buffers have gone back already.
Error encrypter::finish(Error err) {
  if (err_) return err_;
  err_ = err;
  c_->putBuffer(buf_);
  c_->putBuffer(read_buf_);
  buf_ = {};
  read_buf_ = {};
  return err;
}

io::IoResult encrypter::Read(std::span<std::byte> p) {
  std::lock_guard<std::mutex> l(mu_);
  if (err_) return {0, err_};
  if (p.empty()) return {0, Error()};
  if (buf_index_ >= buf_size_) {
    if (pending_) return {0, finish(pending_)};
    io::IoResult r = readers::ReadFill(*in_, read_buf_.first(kBlockDataSize));
    if (r.n == 0) return {0, finish(r.err ? r.err : io::ErrEOF())};
    // The bytes that came before an error (or the end) form a block; the error is reported at
    // the next refill, whatever the source would answer if asked again.
    pending_ = r.err;
    const size_t sealed = r.n + kBlockHeaderSize;
    // A caller with room for the whole sealed block gets it written in place.
    const bool direct = p.size() >= sealed;
    uint8_t* out = direct ? U8(p) : U8(buf_);
    crypto_secretbox_easy(out, U8(read_buf_), r.n, nonce_.bytes.data(), c_->data_key_.data());
    // Two blocks must not share a nonce under the same key, so it moves on before anything is
    // returned.
    nonce_.Increment();
    if (direct) return {sealed, Error()};
    buf_index_ = 0;
    buf_size_ = sealed;
  }
  const size_t n = std::min(buf_size_ - buf_index_, p.size());
  std::memcpy(p.data(), buf_.data() + buf_index_, n);
  buf_index_ += n;
  return {n, Error()};
}

// ---- Decrypting ----

decrypter::decrypter(std::shared_ptr<const cipher> c, fs::ReadCloserPtr rc) : c_(std::move(c)), rc_(std::move(rc)) {
  buf_ = c_->getBuffer();
  read_buf_ = c_->getBuffer();
}

decrypter::~decrypter() { releaseBuffers(); }

void decrypter::releaseBuffers() {
  if (!buf_.empty()) c_->putBuffer(buf_);
  if (!read_buf_.empty()) c_->putBuffer(read_buf_);
  buf_ = {};
  read_buf_ = {};
}

Nonce decrypter::initialNonce() const {
  std::lock_guard<std::mutex> l(mu_);
  return initial_nonce_;
}

Nonce decrypter::nonce() const {
  std::lock_guard<std::mutex> l(mu_);
  return nonce_;
}

// Leaves the source open, unlike finishAndClose, so that a seek after the end can still move it.
Error decrypter::finish(Error err) {
  if (err_) return err_;
  err_ = err;
  releaseBuffers();
  return err;
}

Error decrypter::finishAndClose(Error err) {
  Error result = finish(std::move(err));
  if (rc_) rc_->Close().Ignore();
  return result;
}

// For use after finish has returned the buffers; calling it while they are still held would
// overwrite the spans without giving them back.
void decrypter::unFinish() {
  err_ = Error();
  buf_ = c_->getBuffer();
  read_buf_ = c_->getBuffer();
  buf_index_ = 0;
  buf_size_ = 0;
}

Error decrypter::readHeader() {
  auto header = read_buf_.first(kFileHeaderSize);
  io::IoResult r = io::ReadFull(*rc_, header);
  if (r.err == io::ErrEOF() || r.err == io::ErrUnexpectedEOF()) return finishAndClose(ErrTooShort());
  if (r.err) return finishAndClose(r.err);
  if (std::memcmp(header.data(), kFileMagic.data(), kFileMagicSize) != 0) return finishAndClose(ErrBadMagic());
  std::memcpy(nonce_.bytes.data(), header.data() + kFileMagicSize, kFileNonceSize);
  initial_nonce_ = nonce_;
  return Error();
}

Error decrypter::fillBuffer() {
  size_t n = 0;
  ZX_RETURN_IF_ERROR(openBlock(buf_, &n));
  buf_index_ = 0;
  buf_size_ = n;
  return Error();
}

// Opens one stored block into out, which needs room for kBlockDataSize bytes. ReadFull reports a
// short last block as an unexpected end together with its bytes; that error is dropped if the
// block authenticates, and the next call then meets the real end with r.n == 0. If it does not
// authenticate, the read error is returned in preference to the password message.
Error decrypter::openBlock(std::span<std::byte> out, size_t* n) {
  io::IoResult r = io::ReadFull(*rc_, read_buf_);
  if (r.n == 0) return r.err;
  if (r.n <= kBlockHeaderSize) return r.err ? r.err : ErrTruncatedBlockHeader();
  if (crypto_secretbox_open_easy(U8(out), U8(read_buf_), r.n, nonce_.bytes.data(), c_->data_key_.data()) != 0) {
    return r.err ? r.err : ErrFailedToAuthenticate();
  }
  *n = r.n - kBlockHeaderSize;
  nonce_.Increment();
  return Error();
}

io::IoResult decrypter::Read(std::span<std::byte> p) {
  std::lock_guard<std::mutex> l(mu_);
  if (err_) return {0, err_};
  if (limit_ == 0) return {0, finish(io::ErrEOF())};
  if (p.empty()) return {0, Error()};
  if (buf_index_ >= buf_size_) {
    // A caller with room for a whole block, all of it wanted, gets it opened in place.
    if (p.size() >= kBlockDataSize && (limit_ < 0 || limit_ >= static_cast<int64_t>(kBlockDataSize))) {
      size_t n = 0;
      if (Error err = openBlock(p, &n)) return {0, finish(err)};
      buf_index_ = buf_size_ = 0;
      if (limit_ >= 0) {
        limit_ -= static_cast<int64_t>(n);
        if (limit_ == 0) return {n, finish(io::ErrEOF())};
      }
      return {n, Error()};
    }
    if (Error err = fillBuffer()) return {0, finish(err)};
  }
  size_t n = buf_size_ - buf_index_;
  if (limit_ >= 0) n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), limit_));
  n = std::min(n, p.size());
  std::memcpy(p.data(), buf_.data() + buf_index_, n);
  buf_index_ += n;
  if (limit_ >= 0) {
    limit_ -= static_cast<int64_t>(n);
    if (limit_ == 0) return {n, finish(io::ErrEOF())};
  }
  return {n, Error()};
}

Result<int64_t> decrypter::RangeSeek(const Context& ctx, int64_t offset, int whence, int64_t limit) {
  std::lock_guard<std::mutex> l(mu_);
  return rangeSeekLocked(ctx, offset, whence, limit);
}

Result<int64_t> decrypter::rangeSeekLocked(const Context& ctx, int64_t offset, int whence, int64_t limit) {
  if (!open_) return finish(errors::New("can't seek - not initialised with newDecrypterSeek"));
  if (whence != io::kSeekStart) return finish(errors::New("can only seek from the start"));
  // An end of file, from the limit or the source, is the one error a seek undoes; Close replaces
  // it with ErrFileClosed so that a closed reader stays closed.
  if (err_ == io::ErrEOF()) {
    unFinish();
  } else if (err_) {
    return err_;
  }
  if (offset < 0) return finish(errors::Errorf("can't seek to negative offset %d", offset));

  const StoredRange r = calculateUnderlying(offset, limit);
  // Block numbers count from the start of the file, so the sum starts from the header's nonce, not
  // from the current one.
  nonce_ = initial_nonce_;
  nonce_.Add(static_cast<uint64_t>(r.blocks));

  auto* seeker = dynamic_cast<fs::RangeSeeker*>(rc_.get());
  if (seeker != nullptr) {
    Result<int64_t> moved = seeker->RangeSeek(ctx, r.offset, io::kSeekStart, r.limit);
    if (!moved.ok()) return finish(moved.error());
  } else {
    if (rc_) rc_->Close().Ignore();
    rc_.reset();
    Result<fs::ReadCloserPtr> reopened = open_(ctx, r.offset, r.limit);
    if (!reopened.ok()) return finish(errors::Wrap(reopened.error(), "couldn't reopen file with offset and limit"));
    rc_ = std::move(*reopened);
  }

  if (Error err = fillBuffer()) return finish(err);
  // Equal is allowed: it is a position right at the end of a short last block, where the next Read
  // finds nothing left.
  if (r.discard > static_cast<int64_t>(buf_size_)) return finish(errors::New("Seek beyond end of file"));
  buf_index_ = static_cast<size_t>(r.discard);
  limit_ = limit;
  return offset;
}

// Uses the context kept by newDecrypterSeek, and lifts any limit set earlier.
Result<int64_t> decrypter::Seek(int64_t offset, int whence) {
  return RangeSeek(ctx_, offset, whence, -1);
}

Error decrypter::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (err_ == ErrFileClosed()) return err_;
  if (!err_) finish(io::ErrEOF()).Ignore();
  err_ = ErrFileClosed();
  releaseBuffers();
  if (!rc_) return Error();
  return rc_->Close();
}

Result<std::unique_ptr<decrypter>> cipher::newDecrypter(fs::ReadCloserPtr rc) const {
  auto d = std::make_unique<decrypter>(shared_from_this(), std::move(rc));
  ZX_RETURN_IF_ERROR(d->readHeader());
  return d;
}

Result<std::unique_ptr<decrypter>> cipher::newDecrypterSeek(const Context& ctx, OpenRangeSeek open, int64_t offset,
                                                            int64_t limit) const {
  int64_t under_limit = -1;
  bool set_limit = false;
  if (offset == 0 && limit >= 0) {
    // The limit is counted in stored bytes from 0, so the header comes on top: limit 10 asks for
    // 32 + 65552.
    under_limit = static_cast<int64_t>(kFileHeaderSize) + calculateUnderlying(0, limit).limit;
    set_limit = true;
  } else if (offset != 0) {
    // Only the header now; the seek below fetches the blocks.
    under_limit = static_cast<int64_t>(kFileHeaderSize);
  }
  ZX_ASSIGN_OR_RETURN(fs::ReadCloserPtr rc, open(ctx, 0, under_limit));
  ZX_ASSIGN_OR_RETURN(std::unique_ptr<decrypter> d, newDecrypter(std::move(rc)));
  d->open_ = std::move(open);
  d->ctx_ = ctx;
  if (set_limit) d->limit_ = limit;
  if (offset != 0) {
    Result<int64_t> moved = d->RangeSeek(ctx, offset, io::kSeekStart, limit);
    if (!moved.ok()) {
      d->Close().Ignore();
      return moved.error();
    }
  }
  return d;
}

}  // namespace zorvex::backend::crypt

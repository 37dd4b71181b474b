/*
 * Stores objects as numbered segments plus a manifest that joins them, either dynamic (a header
 * naming a prefix) or static (a JSON list of segments). largeObjectCreate inspects the existing
 * object, loads or creates its segment list and returns a writer, by default behind a write
 * buffer. Write replaces or appends whole segments and keeps segments_ and currentLength_ in step;
 * Flush or Close then writes the manifest and waits for the object to show its full length. Until
 * one of them runs, new segments are not tied to the object by a fresh manifest. Deleting, moving
 * and listing start from the object's headers, which tell the two kinds apart.
 */
#include "backend/swift/api/largeobjects.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <set>

#include "lib/gofmt/gofmt.h"
#include "lib/jsonw/jsonw.h"

namespace zorvex::backend::swift::api {

namespace internal {

// Numbers start at 1, and the padding to 16 digits makes name order equal numeric order: index 2
// gives "p/0000000000000002", which sorts before index 10. The dynamic kind depends on this, as
// its segments are joined in listing order.
std::string getSegment(std::string_view prefix, int64_t index) {
  return gofmt::Sprintf("%s/%016d", std::string(prefix), index);
}

// Hashes the name together with 32 random bytes, so two uploads of the same object get different
// segment paths and do not overwrite each other's segments. The 40 hex digits are split 3 and 37,
// giving "segments/", three digits, a slash and the rest. Fails rather than going on without
// randomness.
Result<std::string> swiftSegmentPath(std::string_view name) {
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) return errors::New("failed to read random bytes for the segment path");
  std::string in(name);
  in.append(reinterpret_cast<const char*>(random), sizeof random);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : digest) {
    hex.push_back(kHex[b >> 4]);
    hex.push_back(kHex[b & 15]);
  }
  return "segments/" + hex.substr(0, 3) + "/" + hex.substr(3);
}

// Splits at the first slash only, so "c/a/b" gives "c" and "a/b". Without a slash the whole text
// is the container and the second part is empty. A leading slash would give an empty container, so
// callers strip it first.
std::pair<std::string, std::string> parseFullPath(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) return {std::string(s), std::string()};
  return {std::string(s.substr(0, slash)), std::string(s.substr(slash + 1))};
}

}  // namespace internal

namespace {

using internal::getSegment;
using internal::parseFullPath;

// The store reads "X-Object-Manifest" percent-decoded; so do we, or an escaped "-" would name
// segments that do not exist.
std::string unquote(std::string_view s) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // Both digits must lie inside the text and be hexadecimal; otherwise the percent sign is
    // copied as it stands. "%2D" decodes to 2 * 16 + 13 = 45, a "-", while "%2" and "%zz" pass
    // through unchanged.
    if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The readers one after the other; the readers are not owned.
class ConcatReader final : public io::Reader {
 public:
  explicit ConcatReader(std::vector<io::Reader*> parts) : parts_(std::move(parts)) {}
  io::IoResult Read(std::span<std::byte> p) override {
    while (i_ < parts_.size()) {
      io::IoResult r = parts_[i_]->Read(p);
      // A part may deliver its last bytes together with the end marker. That marker is held back,
      // since it ends the part and not the whole stream; the next call finds the part exhausted
      // and moves on.
      if (r.n > 0) return {r.n, r.err == io::ErrEOF() ? zorvex::Error() : r.err};
      if (r.err && r.err != io::ErrEOF()) return r;
      if (r.err == io::ErrEOF()) i_++;
    }
    return {0, io::ErrEOF()};
  }

 private:
  std::vector<io::Reader*> parts_;
  size_t i_ = 0;
};

class SpanReader final : public io::Reader {
 public:
  // Holds a view and no copy, so the bytes must stay valid until reading is over. In writeSegment
  // they belong to the caller's Write buffer.
  explicit SpanReader(std::span<const std::byte> b) : b_(b) {}
  io::IoResult Read(std::span<std::byte> p) override {
    if (b_.empty()) return {0, io::ErrEOF()};
    size_t n = std::min(p.size(), b_.size());
    std::memcpy(p.data(), b_.data(), n);
    b_ = b_.subspan(n);
    return {n, zorvex::Error()};
  }

 private:
  std::span<const std::byte> b_;
};

// The manifest is an object to which no bytes are written; its header names the container and
// prefix of the segments. Closing the file finishes the upload, so the result of Close is the
// result of the whole step.
zorvex::Error createDLOManifest(const Context& ctx, Connection& c, std::string_view container, std::string_view name,
                        const std::string& prefix, std::string_view content_type) {
  api::Headers h;
  h["X-Object-Manifest"] = prefix;
  std::unique_ptr<ObjectCreateFile> f = c.ObjectCreate(ctx, container, name, false, "", content_type, h);
  return f->Close();
}

// Entries follow the order of segments, which is the order of the bytes in the finished object. An
// unknown hash or a zero size is left out of the entry instead of being sent as a value the store
// would compare with the segment.
zorvex::Error createSLOManifest(const Context& ctx, Connection& c, std::string_view container, std::string_view name,
                        std::string_view content_type, const std::string& segment_container,
                        const std::vector<Object>& segments, const api::Headers& headers) {
  jsonw::Json manifest = jsonw::Json::array();
  for (const Object& s : segments) {
    jsonw::Json e = jsonw::Json::object();
    std::string path = segment_container + "/" + s.Name;
    if (!path.empty()) e["path"] = path;
    if (!s.Hash.empty()) e["etag"] = s.Hash;
    if (s.Bytes != 0) e["size_bytes"] = s.Bytes;
    manifest.push_back(std::move(e));
  }
  io::StringReader body(manifest.dump());
  // This parameter makes the store treat the body as a manifest; without it the JSON text itself
  // would become the object's content.
  Values query{{"multipart-manifest", {"put"}}};
  return c.objectPut(ctx, container, name, body, false, "", content_type, headers, query).err;
}

// Each attempt looks the object up afresh and hands its headers, size and error to withLORetry,
// along with the length the writer expects.
zorvex::Error waitForSegmentsToShowUp(const Context& ctx, Connection& c, std::string_view container, std::string_view name,
                              int64_t expected) {
  return withLORetry(ctx, expected, [&]() -> LOAttempt {
    ObjectResult r = c.objectBase(ctx, container, name);
    return LOAttempt{r.headers, r.object.Bytes, r.err};
  });
}

// Takes the listing and then probes the numbered names from 1 upwards, adding those the listing
// lacked. Probing stops at the first number that is neither listed nor found, so at least one
// lookup follows the last segment.
Result<std::vector<Object>> getAllDLOSegments(const Context& ctx, Connection& c, const std::string& segment_container,
                                              const std::string& prefix) {
  ObjectsOpts o;
  o.Prefix = prefix;
  Listing<Object> listed = c.ObjectsAll(ctx, segment_container, &o);
  if (listed.err) return listed.err;
  std::vector<Object> segments = std::move(listed.items);
  std::set<std::string> names;
  for (const Object& s : segments) names.insert(s.Name);
  // A listing can lag behind fresh uploads: the names it misses are asked for one by one.
  for (int64_t i = 1;; i++) {
    std::string name = getSegment(prefix, i);
    if (names.contains(name)) continue;
    ObjectResult r = c.Object(ctx, segment_container, name);
    // Not found is the normal way out of the loop; any other error gives up, as the list could be
    // incomplete.
    if (r.err == ErrObjectNotFound()) return segments;
    if (r.err) return r.err;
    r.object.Name = name;
    names.insert(name);
    // Segment i belongs at position i - 1 once all lower numbers are in place. If the listing
    // shows 1 and 3, the probe for 2 inserts at position 1, between them.
    const size_t at = static_cast<size_t>(i - 1);
    if (at < segments.size()) {
      segments.insert(segments.begin() + static_cast<std::ptrdiff_t>(at), r.object);
    } else {
      segments.push_back(r.object);
    }
  }
}

// Asks for the manifest itself, not the joined content, reads it whole and turns each entry into
// an Object with name, size and hash. An entry without a name is skipped, but one that is not a
// JSON object fails the call.
SegmentsResult getAllSLOSegments(const Context& ctx, Connection& c, std::string_view container, std::string_view name) {
  Values query{{"multipart-manifest", {"get"}}};
  OpenResult o = c.objectOpen(ctx, container, name, true, {}, query);
  if (o.err) {
    if (o.file) o.file->Close().Ignore();
    return {{}, {}, o.err};
  }
  std::string body;
  std::vector<std::byte> buf(64 << 10);
  for (;;) {
    io::IoResult r = o.file->Read(buf);
    // The bytes are taken before the error is looked at, because a read can return its last bytes
    // together with the end marker.
    body.append(reinterpret_cast<const char*>(buf.data()), r.n);
    if (r.err == io::ErrEOF()) break;
    if (r.err) {
      o.file->Close().Ignore();
      return {{}, {}, r.err};
    }
  }
  if (zorvex::Error err = o.file->Close()) return {{}, {}, err};
  Result<jsonw::Json> doc = jsonw::Parse(body);
  if (!doc.ok()) return {{}, {}, doc.error()};
  if (!doc->is_array()) return {{}, {}, errors::New("static large object manifest is not a JSON array")};
  SegmentsResult out;
  for (const jsonw::Json& e : *doc) {
    if (!e.is_object()) return {{}, {}, errors::New("static large object manifest entry is not a JSON object")};
    std::string full = e.value("name", std::string());
    if (full.empty()) continue;  // nothing to name a segment by
    // Names come as "/container/segment". Dropping the first slash lets
    // "/c_segments/p/0000000000000001" split into "c_segments" and "p/0000000000000001".
    auto [seg_container, seg_name] = parseFullPath(std::string_view(full).substr(1));
    Object s;
    s.Name = seg_name;
    if (auto it = e.find("bytes"); it != e.end() && it->is_number()) s.Bytes = it->get<int64_t>();
    s.Hash = e.value("hash", std::string());
    out.segments.push_back(std::move(s));
    out.container = seg_container;
  }
  return out;
}

// The headers decide the kind. A dynamic manifest carries its container and prefix in the header
// value, while a static one needs a further request for its list. An object with neither header
// gives ErrNotLargeObject.
SegmentsResult getAllSegments(const Context& ctx, Connection& c, std::string_view container, std::string_view name,
                              const api::Headers& headers) {
  if (auto it = headers.find("X-Object-Manifest"); it != headers.end()) {
    auto [seg_container, prefix] = parseFullPath(unquote(it->second));
    Result<std::vector<Object>> segments = getAllDLOSegments(ctx, c, seg_container, prefix);
    if (!segments.ok()) return {{}, {}, segments.error()};
    return {seg_container, std::move(*segments), zorvex::Error()};
  }
  if (headers.contains("X-Static-Large-Object")) return getAllSLOSegments(ctx, c, container, name);
  return {{}, {}, ErrNotLargeObject()};
}

// Failing to learn the cluster's features counts as lacking support, so the caller sees the same
// error in both cases.
zorvex::Error requireSLO(const Context& ctx, Connection& c) {
  Result<SwiftInfo> info = c.cachedQueryInfo(ctx);
  if (!info.ok() || !info->SupportsSLO()) return ErrSLONotSupported();
  return zorvex::Error();
}

// The state every writer shares; the two kinds differ only in the manifest they write.
class largeObjectCreateFile : public LargeObjectFile {
 public:
  // The connection is held by reference and must outlive the writer. The other fields are filled
  // in by largeObjectCreate before the first Write.
  largeObjectCreateFile(const Context& ctx, Connection& c) : ctx_(ctx), conn_(c) {}

  // Moves the position without contacting the store. A negative target is refused and leaves the
  // position as it was; a target past the end is accepted.
  Result<int64_t> Seek(int64_t offset, int whence) override {
    int64_t target = 0;
    switch (whence) {
      case 0: target = offset; break;
      case 1: target = filePos_ + offset; break;
      case 2: target = currentLength_ + offset; break;
      default: return errors::New("invalid value for whence");
    }
    if (target < 0) return errors::New("negative offset");
    filePos_ = target;
    return filePos_;
  }

  int64_t Size() override { return currentLength_; }

  // Finds the segment that holds the position, then rewrites segments one after another until p is
  // used up. Without a match, index stays at segments_.size() and the data starts a new segment.
  io::IoResult Write(std::span<const std::byte> p) override {
    size_t index = segments_.size();
    int64_t offset = 0, before = 0;
    for (size_t i = 0; i < segments_.size(); i++) {
      const int64_t size = segments_[i].Bytes;
      const bool last = i + 1 == segments_.size();
      // The second condition lets a last segment below the minimum size grow instead of being
      // followed by another. With segments of 10 and 3 bytes, a minimum of 5 and position 13, the
      // test 13 < 10 + 5 selects the second segment at offset 3. With a minimum of 0 the same
      // write opens a third segment.
      if (filePos_ < before + size || (last && filePos_ < before + minChunkSize_)) {
        index = i;
        // Past the end of the last segment (a seek beyond it) the write continues at its end.
        offset = std::min(filePos_ - before, size);
        break;
      }
      before += size;
    }
    std::span<const std::byte> left = p;
    while (!left.empty()) {
      Result<std::pair<Object, size_t>> r = writeSegment(index, offset, left);
      if (!r.ok()) return {0, r.error()};
      if (index < segments_.size()) {
        segments_[index] = std::move(r->first);
      } else {
        segments_.push_back(std::move(r->first));
      }
      left = left.subspan(r->second);
      index++;
      // Only the first segment touched can start in its middle; the data continues at the start of
      // each one after it.
      offset = 0;
    }
    filePos_ += static_cast<int64_t>(p.size());
    // Summed anew from the records, since overwriting bytes inside a segment does not lengthen the
    // object while appending does.
    currentLength_ = 0;
    for (const Object& s : segments_) currentLength_ += s.Bytes;
    return {p.size(), zorvex::Error()};
  }

  // Filled by largeObjectCreate.
  std::string container_, objectName_;
  int64_t currentLength_ = 0, filePos_ = 0, chunkSize_ = 0;
  std::string segmentContainer_, prefix_, contentType_;
  bool checkHash_ = false;
  std::vector<Object> segments_;
  api::Headers headers_;
  int64_t minChunkSize_ = 0;

 protected:
  Context ctx_;
  Connection& conn_;

 private:
  // Stores segment index (from 0) made of its kept head (offset bytes), what it takes of b and
  // its kept tail; returns its record and how much of b it took.
  Result<std::pair<Object, size_t>> writeSegment(size_t index, int64_t offset, std::span<const std::byte> b) {
    const std::string name = getSegment(prefix_, static_cast<int64_t>(index) + 1);
    const bool exists = index < segments_.size();
    const bool last = index + 1 == segments_.size();
    const int64_t old_size = exists ? segments_[index].Bytes : 0;
    // A last segment larger than the segment size (an object taken over whole) keeps its length
    // as room, so a write inside it never takes a negative amount nor drops its tail.
    int64_t amount = chunkSize_;
    // A segment in the middle must keep its exact size, or all bytes behind it would shift. The
    // last may grow to the segment size: with a segment size of 10, a last segment of 3 has room
    // for 10, and one of 25 keeps 25.
    if (exists) amount = last ? std::max(chunkSize_, old_size) : old_size;
    // Segments taken over from an existing object may not follow this writer's numbering. Old
    // content is therefore read under the recorded name, while the new content is stored under the
    // name built from the index.
    const std::string old_name = exists ? segments_[index].Name : name;
    std::unique_ptr<ObjectOpenFile> head, tail;
    auto close_all = [&]() {
      if (head) head->Close().Ignore();
      if (tail) tail->Close().Ignore();
    };
    int64_t new_size = 0;
    if (exists && offset > 0) {
      // HTTP ranges include their last byte, so an offset of 4 asks for "bytes=0-3", exactly the
      // four bytes to keep.
      api::Headers h{{"Range", gofmt::Sprintf("bytes=0-%d", offset - 1)}};
      OpenResult r = conn_.ObjectOpen(ctx_, segmentContainer_, old_name, true, h);
      if (r.err) {
        if (r.file) r.file->Close().Ignore();
        return r.err;
      }
      head = std::move(r.file);
      amount -= offset;
      new_size = offset;
    }
    // Takes what fits and no more; Write passes the rest to the next segment. In a middle segment
    // of 10 bytes with offset 4 and 3 bytes of input, amount is 6, take is 3 and new_size becomes
    // 7.
    const size_t take = static_cast<size_t>(std::clamp<int64_t>(amount, 0, static_cast<int64_t>(b.size())));
    new_size += static_cast<int64_t>(take);
    // Old bytes behind the written part have to survive. In the same example 7 < 10, so "bytes=7-"
    // fetches the last three and the size returns to 10.
    if (exists && new_size < old_size) {
      api::Headers h{{"Range", gofmt::Sprintf("bytes=%d-", new_size)}};
      OpenResult r = conn_.ObjectOpen(ctx_, segmentContainer_, old_name, true, h);
      if (r.err) {
        if (r.file) r.file->Close().Ignore();
        close_all();
        return r.err;
      }
      tail = std::move(r.file);
      new_size = old_size;
    }
    SpanReader taken(b.first(take));
    std::vector<io::Reader*> parts;
    // The order of the parts is the order of the bytes in the stored segment: kept head, new data,
    // kept tail. Their lengths add up to new_size, which is sent as the Content-Length.
    if (head) parts.push_back(head.get());
    parts.push_back(&taken);
    if (tail) parts.push_back(tail.get());
    ConcatReader body(std::move(parts));
    api::Headers h{{"Content-Length", std::to_string(new_size)}};
    HeadersResult put = conn_.objectPut(ctx_, segmentContainer_, name, body, true, "", contentType_, h, std::nullopt);
    // The head and tail are sources of the upload body, so they may be closed only after objectPut
    // has returned.
    close_all();
    if (put.err) {
      // Bytes the store holds wrongly must not be served as part of the object.
      if (put.err == ErrObjectCorrupted()) conn_.ObjectDelete(ctx_, segmentContainer_, name).Ignore();
      return put.err;
    }
    Object rec;
    rec.Name = name;
    rec.Bytes = new_size;
    // The Etag from the store becomes the segment's hash, which a static manifest later sends as
    // "etag".
    rec.Hash = put.headers.Get("Etag");
    return std::pair<Object, size_t>(std::move(rec), take);
  }
};

class DynamicLargeObjectCreateFile_ final : public largeObjectCreateFile {
 public:
  using largeObjectCreateFile::largeObjectCreateFile;
  // The manifest names a prefix and no single segments, so it has the same content however many
  // segments were written. The wait then checks the object against the length the writer has
  // counted.
  zorvex::Error Flush() override {
    ZX_RETURN_IF_ERROR(
        createDLOManifest(ctx_, conn_, container_, objectName_, segmentContainer_ + "/" + prefix_, contentType_));
    return waitForSegmentsToShowUp(ctx_, conn_, container_, objectName_, currentLength_);
  }
  // Closing does the same work as flushing, so a Flush followed by Close writes the manifest
  // twice.
  zorvex::Error Close() override { return Flush(); }
};

class StaticLargeObjectCreateFile_ final : public largeObjectCreateFile {
 public:
  using largeObjectCreateFile::largeObjectCreateFile;
  // This manifest lists each segment with its hash and size, so it has to be written again after
  // any Write that changed segments_.
  zorvex::Error Flush() override {
    ZX_RETURN_IF_ERROR(
        createSLOManifest(ctx_, conn_, container_, objectName_, contentType_, segmentContainer_, segments_, headers_));
    return waitForSegmentsToShowUp(ctx_, conn_, container_, objectName_, currentLength_);
  }
  zorvex::Error Close() override { return Flush(); }
};

// The write buffer in front of a writer: pieces at least as large as the buffer go straight
// through while it is empty, so with a buffer of one segment each sequential piece is a segment.
class bufferedLargeObjectFile final : public LargeObjectFile {
 public:
  // A size below 1 falls back to a buffer of 4096 bytes, so the buffer is never empty and the loop
  // in Write can advance.
  bufferedLargeObjectFile(std::unique_ptr<LargeObjectFile> w, int64_t size)
      : w_(std::move(w)), buf_(static_cast<size_t>(size < 1 ? 4096 : size)) {}

  io::IoResult Write(std::span<const std::byte> p) override {
    size_t done = 0;
    // Runs while the data exceeds the free space. With a buffer of 8 holding 5, a write of 10
    // first fills the 3 free bytes and flushes, then leaves the remaining 7 in the buffer. Data
    // that fits exactly is kept until the next write, seek, flush or close.
    while (p.size() > buf_.size() - n_) {
      size_t k = 0;
      if (n_ == 0) {
        io::IoResult r = w_->Write(p);
        if (r.err) return {done, r.err};
        k = r.n;
      } else {
        k = buf_.size() - n_;
        std::memcpy(buf_.data() + n_, p.data(), k);
        n_ += k;
        if (zorvex::Error err = flushBuffer()) return {done + k, err};
      }
      done += k;
      p = p.subspan(k);
    }
    std::memcpy(buf_.data() + n_, p.data(), p.size());
    n_ += p.size();
    return {done + p.size(), zorvex::Error()};
  }
  Result<int64_t> Seek(int64_t offset, int whence) override {
    // Buffered bytes belong at the old position, so they go out before it moves. A seek relative
    // to the current position or the end also needs them counted by the writer behind.
    if (zorvex::Error err = flushBuffer()) return err;
    return w_->Seek(offset, whence);
  }
  zorvex::Error Flush() override {
    // The buffer must be emptied first, or the manifest would be written without the last segment
    // data.
    ZX_RETURN_IF_ERROR(flushBuffer());
    return w_->Flush();
  }
  zorvex::Error Close() override {
    ZX_RETURN_IF_ERROR(flushBuffer());
    return w_->Close();
  }
  int64_t Size() override { return w_->Size() + static_cast<int64_t>(n_); }

 private:
  // The count is reset only after a successful write, so the bytes stay in the buffer when it
  // fails.
  zorvex::Error flushBuffer() {
    if (n_ == 0) return zorvex::Error();
    io::IoResult r = w_->Write(std::span<const std::byte>(buf_.data(), n_));
    if (r.err) return r.err;
    n_ = 0;
    return zorvex::Error();
  }

  std::unique_ptr<LargeObjectFile> w_;
  std::vector<std::byte> buf_;
  size_t n_ = 0;
};

// Prepares a writer for a new, truncated, large or plain object. The lookup comes first because it
// decides where segments live and what the writer starts with; the segment container is created
// before anything is moved or written into it.
template <class Writer>
Result<std::unique_ptr<LargeObjectFile>> largeObjectCreate(const Context& ctx, Connection& c,
                                                           const LargeObjectOpts& opts) {
  auto w = std::make_unique<Writer>(ctx, c);
  std::string prefix = opts.SegmentPrefix;
  if (prefix.empty()) {
    ZX_ASSIGN_OR_RETURN(prefix, internal::swiftSegmentPath(opts.ObjectName));
  }
  std::string segment_container;
  ObjectResult head = c.Object(ctx, opts.Container, opts.ObjectName);
  bool convert = false;
  // A missing object is no error here: the writer just starts with no segments and length 0.
  if (head.err && head.err != ErrObjectNotFound()) return head.err;
  if (!head.err) {
    // Truncation removes the old object and its segments and takes nothing over from them. A
    // failed delete does not stop the creation.
    if (opts.Flags & kOpenTruncate) {
      LargeObjectDelete(ctx, c, opts.Container, opts.ObjectName).Ignore();
    } else if (head.headers.IsLargeObject()) {
      w->currentLength_ = head.object.Bytes;
      SegmentsResult s = getAllSegments(ctx, c, opts.Container, opts.ObjectName, head.headers);
      if (s.err) return s.err;
      segment_container = s.container;
      w->segments_ = std::move(s.segments);
      if (!w->segments_.empty()) {
        const std::string& first = w->segments_.front().Name;
        size_t slash = first.rfind('/');
        // Further segments must continue under the prefix already in use, so it replaces the
        // option or the random path. "p/0000000000000001" gives "p"; the last slash is the one
        // that counts, as a prefix may contain slashes.
        prefix = slash == std::string::npos ? std::string() : first.substr(0, slash);
      }
    } else {
      convert = true;
      w->currentLength_ = head.object.Bytes;
    }
  }
  // The container of existing segments wins over the option, and the option over the default,
  // which for "photos" is "photos_segments".
  if (segment_container.empty()) segment_container = opts.SegmentContainer;
  if (segment_container.empty()) segment_container = opts.Container + "_segments";
  // Segments go into a container that may not exist yet.
  ZX_RETURN_IF_ERROR(c.ContainerCreate(ctx, segment_container));
  if (convert) {
    // The object's bytes become the first segment, where later writes and the manifest look for
    // it: moved into the segment container under the first segment's name.
    const std::string first = getSegment(prefix, 1);
    ZX_RETURN_IF_ERROR(c.ObjectMove(ctx, opts.Container, opts.ObjectName, segment_container, first));
    Object rec;
    rec.Name = first;
    // Size and hash come from the lookup made before the move, so no second request is needed to
    // describe the segment.
    rec.Bytes = head.object.Bytes;
    rec.Hash = head.object.Hash;
    w->segments_.push_back(std::move(rec));
  }
  w->container_ = opts.Container;
  w->objectName_ = opts.ObjectName;
  w->chunkSize_ = opts.ChunkSize == 0 ? kDefaultSegmentSize : opts.ChunkSize;
  w->minChunkSize_ = opts.MinChunkSize;
  // The segment size may not lie below the minimum, or full segments would still be too small for
  // the cluster.
  if (w->chunkSize_ < w->minChunkSize_) w->chunkSize_ = w->minChunkSize_;
  w->segmentContainer_ = segment_container;
  w->prefix_ = prefix;
  w->contentType_ = opts.ContentType;
  w->checkHash_ = opts.CheckHash;
  w->headers_ = opts.Headers;
  // Appending starts at the end of the existing data. Without the flag the position stays 0 and
  // writes replace the object from its beginning.
  if (opts.Flags & kOpenAppend) w->filePos_ = w->currentLength_;
  std::unique_ptr<LargeObjectFile> out = std::move(w);
  if (!opts.NoBuffer) out = std::make_unique<bufferedLargeObjectFile>(std::move(out), opts.ChunkSize);
  return out;
}

}  // namespace

Result<std::unique_ptr<LargeObjectFile>> DynamicLargeObjectCreateFile(const Context& ctx, Connection& c,
                                                                      LargeObjectOpts opts) {
  return largeObjectCreate<DynamicLargeObjectCreateFile_>(ctx, c, opts);
}

Result<std::unique_ptr<LargeObjectFile>> DynamicLargeObjectCreate(const Context& ctx, Connection& c,
                                                                  LargeObjectOpts opts) {
  // Replaces any flags the caller set, so this variant starts from an empty object;
  // DynamicLargeObjectCreateFile keeps them.
  opts.Flags = kOpenCreate | kOpenTruncate;
  return DynamicLargeObjectCreateFile(ctx, c, std::move(opts));
}

Result<std::unique_ptr<LargeObjectFile>> StaticLargeObjectCreateFile(const Context& ctx, Connection& c,
                                                                     LargeObjectOpts opts) {
  Result<SwiftInfo> info = c.cachedQueryInfo(ctx);
  if (!info.ok() || !info->SupportsSLO()) return ErrSLONotSupported();
  // Uses the larger of the caller's minimum and the cluster's, so a caller can raise the limit but
  // not go below what the cluster accepts.
  opts.MinChunkSize = std::max(opts.MinChunkSize, info->SLOMinSegmentSize());
  return largeObjectCreate<StaticLargeObjectCreateFile_>(ctx, c, opts);
}

Result<std::unique_ptr<LargeObjectFile>> StaticLargeObjectCreate(const Context& ctx, Connection& c,
                                                                 LargeObjectOpts opts) {
  opts.Flags = kOpenCreate | kOpenTruncate;
  return StaticLargeObjectCreateFile(ctx, c, std::move(opts));
}

// Collects the segments and then the object itself, so the manifest goes last. If a single delete
// fails on the way, the manifest is still there to find the remaining segments by. A plain object
// is deleted as a list of one.
zorvex::Error LargeObjectDelete(const Context& ctx, Connection& c, std::string_view container, std::string_view name) {
  ObjectResult head = c.Object(ctx, container, name);
  if (head.err) return head.err;
  std::vector<std::pair<std::string, std::string>> objects;
  if (head.headers.IsLargeObject()) {
    SegmentsResult s = getAllSegments(ctx, c, container, name, head.headers);
    if (s.err) return s.err;
    for (const Object& seg : s.segments) objects.emplace_back(s.container, seg.Name);
  }
  objects.emplace_back(std::string(container), std::string(name));
  Result<SwiftInfo> info = c.cachedQueryInfo(ctx);
  // One bulk request replaces a request for each object. If the features cannot be read, the loop
  // below does the work.
  if (info.ok() && info->SupportsBulkDelete()) {
    std::vector<std::string> paths;
    for (const auto& [cn, on] : objects) paths.push_back("/" + cn + "/" + on);
    zorvex::Error err = c.doBulkDelete(ctx, paths).second;
    // Forbidden and not found do not fail the bulk path, whereas the loop below returns on any
    // error.
    if (err && err != ErrForbidden() && err != ErrObjectNotFound()) return err;
    return zorvex::Error();
  }
  for (const auto& [cn, on] : objects) {
    ZX_RETURN_IF_ERROR(c.ObjectDelete(ctx, cn, on));
  }
  return zorvex::Error();
}

zorvex::Error DynamicLargeObjectDelete(const Context& ctx, Connection& c, std::string_view container, std::string_view name) {
  return LargeObjectDelete(ctx, c, container, name);
}

zorvex::Error StaticLargeObjectDelete(const Context& ctx, Connection& c, std::string_view container, std::string_view name) {
  ZX_RETURN_IF_ERROR(requireSLO(ctx, c));
  return LargeObjectDelete(ctx, c, container, name);
}

// Writes a new manifest for the same segments and then deletes the old one; the segments stay
// where they are. In this order a failure leaves the source manifest in place, and at worst both
// exist.
zorvex::Error DynamicLargeObjectMove(const Context& ctx, Connection& c, std::string_view src_container,
                             std::string_view src_name, std::string_view dst_container, std::string_view dst_name) {
  ObjectResult head = c.Object(ctx, src_container, src_name);
  if (head.err) return head.err;
  auto [seg_container, prefix] = parseFullPath(head.headers.Get("X-Object-Manifest"));
  ZX_RETURN_IF_ERROR(
      createDLOManifest(ctx, c, dst_container, dst_name, seg_container + "/" + prefix, head.object.ContentType));
  return c.ObjectDelete(ctx, src_container, src_name);
}

zorvex::Error StaticLargeObjectMove(const Context& ctx, Connection& c, std::string_view src_container,
                            std::string_view src_name, std::string_view dst_container, std::string_view dst_name) {
  ZX_RETURN_IF_ERROR(requireSLO(ctx, c));
  ObjectResult head = c.Object(ctx, src_container, src_name);
  if (head.err) return head.err;
  SegmentsResult s = getAllSegments(ctx, c, src_container, src_name, head.headers);
  if (s.err) return s.err;
  // The object's metadata is carried over explicitly, as the destination is a newly written
  // manifest and inherits nothing from the source.
  api::Headers kept = head.headers.ObjectMetadata().ObjectHeaders();
  ZX_RETURN_IF_ERROR(
      createSLOManifest(ctx, c, dst_container, dst_name, head.object.ContentType, s.container, s.segments, kept));
  return c.ObjectDelete(ctx, src_container, src_name);
}

// Looks the object up for its headers and lets getAllSegments choose how to read the list, so a
// plain object ends in ErrNotLargeObject.
SegmentsResult LargeObjectGetSegments(const Context& ctx, Connection& c, std::string_view container,
                                      std::string_view name) {
  ObjectResult head = c.Object(ctx, container, name);
  if (head.err) return {{}, {}, head.err};
  return getAllSegments(ctx, c, container, name, head.headers);
}

}  // namespace zorvex::backend::swift::api

#pragma once
// Large objects of the Swift client library: writers that store what is written as segments
// (ordinary objects, by default in "<container>_segments") and finish with a manifest that stands
// for their concatenation, and the operations that list, delete and move such objects.
//
// A dynamic large object (DLO) has a zero-length manifest whose "X-Object-Manifest" names the
// segment container and a name prefix; a static one (SLO) has a JSON manifest listing each
// segment's path, MD5 and size (the cluster must offer "slo").
//
//   api::LargeObjectOpts o{.Container = "c", .ObjectName = "big", .ChunkSize = 10 << 20};
//   auto w = api::DynamicLargeObjectCreate(ctx, conn, o);   // truncates an existing "big"
//   (*w)->Write(bytes); (*w)->Close();                         // segments, then the manifest
//
// Segments are named "<prefix>/<index from 1 as 16 digits>"; the prefix is SegmentPrefix or a
// fresh random "segments/xxx/yyy…". A writer opened on an existing large object (no truncate
// flag) takes over its segments and prefix, so writes after a Seek rewrite only the segments they
// touch (each keeps its untouched head and tail by ranged reads); an existing ordinary object is
// moved into the segment container as the first segment, so none of its bytes are lost.
//
// Errors are those of the requests (swift.h); ErrSLONotSupported when the cluster has no "slo";
// ErrNotLargeObject when segments are asked of an ordinary object; "invalid value for whence",
// "negative offset"; the wait after a manifest fails with "Timeout expired while waiting for
// object to have size == %d, got: %d" (the manifest stays written).
//
// Thread-safety: a writer serves one caller at a time and starts no tasks; it keeps the Context
// and the Connection it was made with, which must outlive it. The free functions may be called
// from many threads at once.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/context/context.h"
#include "lib/errors/errors.h"
#include "lib/io/io.h"
#include "backend/swift/api/swift.h"

namespace zorvex::backend::swift::api {

// Open flags in the Linux numbering, as LargeObjectOpts::Flags reads them.
inline constexpr int kOpenCreate = 64;
inline constexpr int kOpenTruncate = 512;
inline constexpr int kOpenAppend = 1024;

// The default segment size (ChunkSize 0).
inline constexpr int64_t kDefaultSegmentSize = 10LL << 20;

struct LargeObjectOpts {
  std::string Container;   // container of the manifest
  std::string ObjectName;  // name of the manifest
  int Flags = 0;           // kOpenTruncate and kOpenAppend are read
  bool CheckHash = false;  // every segment upload is MD5-checked whatever this says
  std::string Hash;        // not used
  // Content type of every segment and of the manifest; empty: from the name's extension.
  std::string ContentType;
  // Extra headers of a static manifest's PUT (not of segments, not of a dynamic manifest).
  api::Headers Headers;
  // Segment size; 0 gives 10 MiB, a size below MinChunkSize is raised to it. The write buffer
  // holds ChunkSize bytes as given (4096 when below 1).
  int64_t ChunkSize = 0;
  // The smallest segment: a write at the end first fills the last segment up to this size.
  int64_t MinChunkSize = 0;
  std::string SegmentContainer;  // empty: Container + "_segments"
  std::string SegmentPrefix;     // empty: a fresh random prefix
  bool NoBuffer = false;         // the writer without its write buffer
};

// A large object being written. Write stores each segment it touches before it returns; Flush
// (which may be called again) and Close write the manifest from the segments so far.
class LargeObjectFile {
 public:
  virtual ~LargeObjectFile() = default;
  virtual zorvex::Error Close() = 0;
  virtual zorvex::Error Flush() = 0;
  // whence 0 (start), 1 (current), 2 (end). Errors: "invalid value for whence", "negative
  // offset" (the position stays where it was).
  virtual Result<int64_t> Seek(int64_t offset, int whence) = 0;
  // The sum of the segment sizes (plus what a buffer still holds).
  virtual int64_t Size() = 0;
  // All of p, or 0 and the error of the segment upload that failed (segments written before it
  // in the same call keep their new records; position and length are not advanced).
  virtual io::IoResult Write(std::span<const std::byte> p) = 0;
};

// Writers. The Create forms set Flags to create + truncate (576) first. A writer keeps ctx for
// every request it makes. The static forms fail with ErrSLONotSupported, before any request to
// the container, when the cluster information cannot be had or has no "slo", and raise
// MinChunkSize to the cluster's minimum segment size.
Result<std::unique_ptr<LargeObjectFile>> DynamicLargeObjectCreateFile(const Context& ctx, Connection& c,
                                                                      LargeObjectOpts opts);
Result<std::unique_ptr<LargeObjectFile>> DynamicLargeObjectCreate(const Context& ctx, Connection& c,
                                                                  LargeObjectOpts opts);
Result<std::unique_ptr<LargeObjectFile>> StaticLargeObjectCreateFile(const Context& ctx, Connection& c,
                                                                     LargeObjectOpts opts);
Result<std::unique_ptr<LargeObjectFile>> StaticLargeObjectCreate(const Context& ctx, Connection& c,
                                                                 LargeObjectOpts opts);

// Deletes the object and, for a large object, every segment (the manifest last): in one bulk
// request when the cluster offers bulk delete (403 and 404 count as done), else one by one, the
// first failure returned.
zorvex::Error LargeObjectDelete(const Context& ctx, Connection& c, std::string_view container, std::string_view name);
zorvex::Error DynamicLargeObjectDelete(const Context& ctx, Connection& c, std::string_view container, std::string_view name);
// ErrSLONotSupported without "slo"; else LargeObjectDelete.
zorvex::Error StaticLargeObjectDelete(const Context& ctx, Connection& c, std::string_view container, std::string_view name);

// A new manifest at the destination naming the source's segments (DLO: the same container and
// prefix and the source's content type only; SLO: the same segments, content type and object
// metadata), then the source manifest is deleted. The segments stay where they are.
zorvex::Error DynamicLargeObjectMove(const Context& ctx, Connection& c, std::string_view src_container,
                             std::string_view src_name, std::string_view dst_container, std::string_view dst_name);
zorvex::Error StaticLargeObjectMove(const Context& ctx, Connection& c, std::string_view src_container,
                            std::string_view src_name, std::string_view dst_container, std::string_view dst_name);

// The segment container and the segments (Name in that container, Bytes, Hash) of a large
// object, in order; ErrNotLargeObject for an ordinary one.
struct SegmentsResult {
  std::string container;
  std::vector<Object> segments;
  zorvex::Error err;
};
SegmentsResult LargeObjectGetSegments(const Context& ctx, Connection& c, std::string_view container,
                                      std::string_view name);

namespace internal {
// "%s/%016d": the name of segment index (from 1) below prefix.
std::string getSegment(std::string_view prefix, int64_t index);
// "segments/" + the first 3 and, after "/", the other 37 hex digits of SHA-1(name + 32 random
// bytes). Errors: the random source's.
Result<std::string> swiftSegmentPath(std::string_view name);
// Splits at the first "/" (no "/": the whole text and "").
std::pair<std::string, std::string> parseFullPath(std::string_view s);
}  // namespace internal

}  // namespace zorvex::backend::swift::api

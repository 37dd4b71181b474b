#pragma once
// Handle: the reading stream of one open cached file. The file is cut into chunks of the remote's
// chunk_size; download workers fetch the chunks ahead of the reader from the wrapped (source)
// object into the persistent chunk storage and, unless UseMemory is off, into the handle's own
// in-memory chunk store. The reader only copies from stored chunks and waits for the workers when
// a chunk is not there yet.
//
// Read-ahead: each time the reader enters a chunk, the next `workers` chunks from it that are not
// already queued are queued for the workers; Seek queues from one chunk before the new position.
// Workers: `workers` of them, or one while the remote's media-server connector is connected (it
// signs in first when configured but not connected); the count goes up to `workers` once the
// server reports the file playing. Each worker keeps one source stream and reuses it for the next
// chunk when it can seek; a failed open or read is retried up to read_retries times with pauses
// of 1 s, 2 s, … and a forced refresh of the source object between tries. A chunk shorter than
// chunk_size that does not end at the object's size is such a failed read: retried, never stored.
//
// Errors of Read: a chunk no worker could store: "chunk not found %v" (its offset), after up to
// read_retries × 8 waits of 500 ms (cut short once its download has given up); no workers left:
// the unexpected-end-of-file error; after Close: "file already closed". The end of the object
// gives io::ErrEOF(). A read returns at most the rest of the current chunk. Seek: "cache:
// unimplemented seek whence %v", "invalid seek position" for a negative result (position kept),
// "file already closed" after Close.
//
// Close drains the queue (the workers download what is still queued), waits for the workers and
// empties the memory store; a second Close gives "file already closed". The destructor closes a
// handle that was not closed.
//
// Thread-safety: Read, Seek and Close hold the handle's lock; getChunk and scaleWorkers may be
// called from other tasks (the cache/fetch call) while no Close runs.
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "backend/cache/chunk_storage.h"
#include "backend/cache/memory.h"
#include "lib/concurrency/channel.h"
#include "lib/context/context.h"
#include "lib/io/io.h"

namespace zorvex::backend::cache {

class Fs;
class Object;

class Handle final : public io::ReadSeekCloser {
 public:
  struct Tag {};
  Handle(Tag, const Context& ctx, std::shared_ptr<Object> o, std::shared_ptr<Fs> f);
  ~Handle() override;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  io::IoResult Read(std::span<std::byte> p) override;
  Result<int64_t> Seek(int64_t offset, int whence) override;
  Error Close() override;
  // The object's store path.
  std::string String() const;

  // The chunk holding pos, from pos on; waits for the workers as Read does.
  Result<ChunkData> getChunk(int64_t pos, size_t* in_chunk);
  // Starts or stops workers until `desired` run.
  void scaleWorkers(int desired);
  // Whether workers also keep the chunks in the handle's memory store (on unless chunk_no_memory);
  // set before the first read.
  std::atomic<bool> UseMemory{true};

  // For tests: the workers that should be running.
  int Workers();

 private:
  friend std::unique_ptr<Handle> NewObjectHandle(const Context&, const std::shared_ptr<Object>&,
                                                 const std::shared_ptr<Fs>&);
  class worker;
  void startReadWorkers();
  void confirmExternalReading();
  void queueOffset(int64_t offset);
  int64_t size() const;
  // Called by the workers when a chunk landed or its download gave up.
  void chunkStored();
  void chunkFailed(int64_t offset);
  Error closeLocked();

  Context ctx_;
  std::shared_ptr<Object> cachedObject_;
  std::shared_ptr<Fs> cfs_;
  const int64_t chunkSize_;
  const int readRetries_;
  const int totalWorkers_;
  std::shared_ptr<Memory> memory_;
  Channel<int64_t> preloadQueue_;

  std::mutex mu_;  // Read, Seek, Close
  int64_t offset_ = 0;
  ChunkData cur_;        // the chunk of the last read, at curStart_
  int64_t curStart_ = -1;

  std::mutex queueMu_;  // the read-ahead state below
  int64_t preloadOffset_ = -1;
  std::map<int64_t, bool> seenOffsets_;

  std::mutex scaleMu_;    // one scaleWorkers at a time
  std::mutex workersMu_;  // the worker counts and the stored-chunk signal
  std::condition_variable workersCv_;
  int running_ = 0;       // workers whose task has not ended
  int workers_ = 0;       // workers that should be running
  int maxWorkerID_ = 0;
  bool started_ = false;
  uint64_t storedGen_ = 0;         // bumped whenever a chunk lands or a download gives up
  std::set<int64_t> failed_;       // chunk offsets whose download gave up
  // Whether each worker's task has started; a close gives up those still queued.
  struct WorkerStart {
    std::mutex mu;
    bool urgent = false;  // set before the task is handed over
    bool started = false;
    bool given_up = false;
  };
  std::vector<std::shared_ptr<WorkerStart>> starts_;  // under workersMu_
  bool closed_ = false;
};

// A handle on o's data positioned at 0, with its workers started.
std::unique_ptr<Handle> NewObjectHandle(const Context& ctx, const std::shared_ptr<Object>& o,
                                        const std::shared_ptr<Fs>& f);

}  // namespace zorvex::backend::cache

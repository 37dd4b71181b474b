#pragma once
// The `cache` backend ("Cache a remote"): a remote over another remote that keeps directory
// listings and file metadata in a persistent store (persistent.h), file data read through it as
// chunk files, and, with a temporary upload area (tmp_upload_path), new files in that area until
// the background uploader (uploader.h) moves them to the wrapped remote.
//
//   cache::Register();  // once, from the program's list of backends
//
// Construction (NewFs) decodes and checks the options, makes the wrapped remote at its path
// joined with the root (a root naming a file gives a remote rooted at its directory, returned with
// fs::ErrorIsFile()), opens the store shared by every cache remote of the same database file,
// starts the chunk clean-up task and, with a temporary upload area, the uploader (after the queue
// was rebuilt from the area once in the process), makes the media-server connector (plex.h) when
// plex_url and a token or both credentials are set, and registers an exit handler that closes
// the connector's notification connection, stops the tasks and closes the store. Errors, in this
// order: the options decoder's; "don't set cache-chunk-total-size(%v) less than
// cache-chunk-size(%v) * cache-workers(%v)"; "can't point cache remote at itself - check the value
// of the remote setting"; "failed to parse remote %q to wrap"; "failed to make remote %s:%s to
// wrap"; "failed to connect to the Plex API %v" (a plex_url that does not parse); "failed to
// create cache directory %v"; "failed to start cache db"; "failed to create cache directory %v"
// (temporary area); "failed to create temp fs: %v". No remote is returned with an error other than ErrorIsFile.
//
// Listings: a warm listing (its record younger than info_age and holding entries) is served from
// the store alone; otherwise the wrapped remote is listed, files waiting in the temporary area
// come first (and win over a wrapped file of the same path), entries that vanished are dropped
// from the store with their subtrees and chunks, and the listing's objects are stored in one
// transaction. Writes go into the temporary area and the queue, or straight to the wrapped remote
// (with `writes`, the data is stored as chunks on the way; a chunk that cannot be stored fails the
// write); after each write the parent listing is expired.
//
// Features: those of the wrapped remote (and, with a temporary area, Copy, Move and DirMove only
// where that area has them too); DirCacheFlush always; PublicLink, MergeDirs and OpenWriterAt
// never.
//
// Thread-safety: every operation may be called from several tasks at once.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/cache/cache_remote.h"
#include "backend/cache/persistent.h"
#include "backend/cache/plex.h"
#include "fs/config/configstruct/configstruct.h"
#include "fs/name_cipher.h"
#include "fs/registry.h"
#include "fs/walk/walk.h"
#include "fs/wrapper.h"
#include "lib/concurrency/channel.h"
#include "fs/atexit/atexit.h"
#include "lib/rate/rate.h"
#include "lib/sighup/sighup.h"
#include "fs/rc/params.h"

namespace zorvex::backend::cache {

class backgroundWriter;
struct BackgroundUploadState;

// The decoded settings of a cache remote (keys as in its configuration section).
struct Options {
  std::string Remote;
  std::string PlexURL;
  std::string PlexUsername;
  std::string PlexPassword;  // obscured
  std::string PlexToken;
  bool PlexInsecure = false;
  fs::SizeSuffix ChunkSize = 5 * 1024 * 1024;
  fs::Duration InfoAge{std::chrono::hours(6)};
  fs::SizeSuffix ChunkTotalSize = int64_t{10} * 1024 * 1024 * 1024;
  std::string DbPath;
  std::string ChunkPath;
  bool DbPurge = false;
  fs::Duration ChunkCleanInterval{std::chrono::minutes(1)};
  int ReadRetries = 10;
  int TotalWorkers = 4;
  bool ChunkNoMemory = false;
  int Rps = -1;
  bool StoreWrites = false;
  std::string TempWritePath;
  fs::Duration TempWaitTime{std::chrono::seconds(15)};
  fs::Duration DbWaitTime{std::chrono::seconds(1)};
  // clang-format off
  ZX_CONFIG_FIELDS(Options,
                   ZX_FIELD(Remote, "remote"),
                   ZX_FIELD(PlexURL, "plex_url"),
                   ZX_FIELD(PlexUsername, "plex_username"),
                   ZX_FIELD(PlexPassword, "plex_password"),
                   ZX_FIELD(PlexToken, "plex_token"),
                   ZX_FIELD(PlexInsecure, "plex_insecure"),
                   ZX_FIELD(ChunkSize, "chunk_size"),
                   ZX_FIELD(InfoAge, "info_age"),
                   ZX_FIELD(ChunkTotalSize, "chunk_total_size"),
                   ZX_FIELD(DbPath, "db_path"),
                   ZX_FIELD(ChunkPath, "chunk_path"),
                   ZX_FIELD(DbPurge, "db_purge"),
                   ZX_FIELD(ChunkCleanInterval, "chunk_clean_interval"),
                   ZX_FIELD(ReadRetries, "read_retries"),
                   ZX_FIELD(TotalWorkers, "workers"),
                   ZX_FIELD(ChunkNoMemory, "chunk_no_memory"),
                   ZX_FIELD(Rps, "rps"),
                   ZX_FIELD(StoreWrites, "writes"),
                   ZX_FIELD(TempWritePath, "tmp_upload_path"),
                   ZX_FIELD(TempWaitTime, "tmp_wait_time"),
                   ZX_FIELD(DbWaitTime, "db_wait_time"));
  // clang-format on
};

// Registers the backend "cache" (flag prefix "cache": --cache-chunk-size …) with its 21 options;
// the path defaults come from the cache directory at the time of the first call.
fs::RegInfo* Register();

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m);


class Fs final : public fs::ForwardingFs, public CacheRemote, public std::enable_shared_from_this<Fs> {
 public:
  struct Tag {};
  Fs(Tag, std::string name, std::string root, Options opt, fs::FsPtr wrapped);
  ~Fs() override;

  // ---- Info ----
  // "Cache remote %s:%s" of name and root.
  std::string String() const override;

  // ---- Fs ----
  Result<fs::DirEntries> List(const Context& ctx, const std::string& dir) override;
  Error Mkdir(const Context& ctx, const std::string& dir) override;
  Result<fs::ObjectPtr> NewObject(const Context& ctx, const std::string& remote) override;
  Result<fs::ObjectPtr> Put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options) override;
  Error Rmdir(const Context& ctx, const std::string& dir) override;
  // Purge's first step with a temporary area: its waiting files and their queue records removed;
  // whether there were any.
  Result<bool> purgeWaitingUploads(const Context& ctx);

  // ---- Optional operations ----
  // The whole store, then the wrapped Purge when it has one. With a temporary area, the files
  // still waiting there go first (left queued, the uploader would bring them back after the
  // purge); while one of them is being uploaded the purge is refused ("%v is currently
  // uploading, can't purge") and nothing is removed.
  Error Purge(const Context& ctx) override;
  // Server-side copy and move between cache remotes over remotes of the same name;
  // fs::ErrorCantCopy() / fs::ErrorCantMove() for every refusal.
  Result<fs::ObjectPtr> Copy(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Result<fs::ObjectPtr> Move(const Context& ctx, const fs::ObjectPtr& src, const std::string& remote) override;
  Error DirMove(const Context& ctx, const fs::FsPtr& src, const std::string& src_remote,
                const std::string& dst_remote) override;
  // Wipes the store's directory tree and every chunk file of this store.
  void DirCacheFlush() override;
  // "can't PutUnchecked" / "can't PutStream" without the wrapped operation.
  Result<fs::ObjectPtr> PutUnchecked(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                     const fs::OpenOptions& options) override;
  Result<fs::ObjectPtr> PutStream(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                                  const fs::OpenOptions& options) override;
  Error CleanUp(const Context& ctx) override;
  Error ListR(const Context& ctx, const std::string& dir, const fs::ListRCallback& callback) override;
  // "About not supported" without the wrapped About.
  Result<fs::Usage> About(const Context& ctx) override;

  // ---- Own operations ----
  int64_t ChunkSize() const { return opt_.ChunkSize; }
  std::chrono::nanoseconds TempUploadWaitTime() const { return opt_.TempWaitTime.ns(); }
  const Options& Opt() const { return opt_; }
  jsonw::Json Stats();
  // Trims the chunk files to chunk_total_size, at most once per chunk_clean_interval unless force.
  void CleanUpCache(bool force);
  // Stops the clean-up task and the uploader and closes the store.
  void StopBackgroundRunners();
  // The uploader's notices, or none without a temporary upload area.
  std::shared_ptr<Channel<BackgroundUploadState>> GetBackgroundUploadChannel();
  // Runs open once the rate limiter lets one more opening through (waiting at most 10 s).
  Result<fs::ReadCloserPtr> openRateLimited(const Context& ctx, const std::function<Result<fs::ReadCloserPtr>()>& open);
  // The media-server connector the read handles follow; empty when none is configured.
  PlexConnectorPtr plexConnector() const { return plex_; }
  // Replaces the connector; only before the first Open (tests, construction).
  void setPlexConnector(PlexConnectorPtr p) { plex_ = std::move(p); }
  // Subscribes a remote above to the changes of this remote: those the wrapped remote reports and
  // those the cache makes itself where the wrapped reports will not tell (no ChangeNotify below,
  // or a temporary upload area). Offered in Features() only when the wrapped remote has it. The
  // poll intervals sent are taken and thrown away: the wrapped remote polls at
  // chunk_clean_interval. A subscriber must not subscribe from inside its callback.
  void ChangeNotify(const Context& ctx, fs::ChangeNotifyFunc notify, fs::PollIntervalChan intervals) override;
  // Tells every subscriber, in the order of subscription.
  void notifyChangeUpstream(const std::string& remote, fs::EntryType type);
  // What the wrapped remote's change notification calls: tells the subscribers, then expires the
  // object's record and chunks (objects) and the directory with its ancestors, and marks both
  // paths so their next refresh reads the source. Failures are logged only.
  void receiveChangeNotify(const std::string& remote, fs::EntryType type);
  // Wipes the store's directory tree and chunk files as a SIGHUP does.
  void clearFromSignal();
  // The name cipher of the remote wrapping this one when it encrypts (crypt), else empty; the
  // remote above is held while the pointer is.
  std::shared_ptr<const fs::FileNameCipher> wrapperCipher();
  // The store's view of a path a user gives: cleaned ("" for the top) and, under an encrypting
  // remote, in its stored (encrypted) form whether given plain or already encrypted.
  std::string unwrapRemote(const std::string& remote);
  // The remote-control calls cache/expire, cache/stats and cache/fetch, bound to this remote.
  Result<rc::Params> httpStats(const Context& ctx, rc::Params in);
  Result<rc::Params> httpExpireRemote(const Context& ctx, rc::Params in);
  Result<rc::Params> rcFetch(const Context& ctx, rc::Params in);

  // ---- CacheRemote ----
  fs::InfoPtr CacheInfo() override { return shared_from_this(); }
  std::string CacheRoot() const override { return Root(); }
  std::chrono::nanoseconds InfoAge() const override { return opt_.InfoAge.ns(); }
  std::shared_ptr<Persistent> CacheStore() override { return store_; }
  std::chrono::nanoseconds TempWaitTime() const override { return opt_.TempWaitTime.ns(); }
  fs::FsPtr WrappedFs() override { return Wrapped(); }
  fs::FsPtr TempUploadFs() override { return tempFs_; }
  bool isNotifiedRemote(const std::string& remote) override;
  void notifyChangeUpstreamIfNeeded(const std::string& remote, fs::EntryType type) override;
  void PauseUploads() override;
  void ResumeUploads() override;
  Result<std::unique_ptr<io::ReadSeekCloser>> NewObjectHandle(const Context& ctx,
                                                              const std::shared_ptr<Object>& object) override;

 private:
  friend fs::NewFsResult NewFs(const Context&, const std::string&, const std::string&, const configmap::MapperPtr&);
  using PutFn = std::function<Result<fs::ObjectPtr>(const Context&, io::Reader&, const fs::ObjectInfoPtr&,
                                                    const fs::OpenOptions&)>;
  Result<fs::ObjectPtr> put(const Context& ctx, io::Reader& in, const fs::ObjectInfoPtr& src,
                            const fs::OpenOptions& options, const PutFn& put_fn);
  // Uploads through upload while storing the data read as chunks of src's store path.
  Result<fs::ObjectPtr> cacheReader(io::Reader& in, const fs::ObjectInfoPtr& src,
                                    const std::function<Result<fs::ObjectPtr>(io::Reader&)>& upload);
  Error recurse(const Context& ctx, const std::string& dir, walk::ListRHelper& helper);
  // Expires the clean parent directory of remote (a path below the root) and tells the remotes
  // above; what_for names the operation in the log lines.
  void expireParent(const std::string& remote, const char* what_for);
  // The store path of remote (a path below the root).
  std::string StorePathOf(const std::string& remote) const;
  void cleanupLoop();

  const Options opt_;
  std::shared_ptr<Persistent> store_;
  PlexConnectorPtr plex_;  // set by NewFs (tests: setPlexConnector), then fixed
  fs::FsPtr tempFs_;
  std::shared_ptr<rate::Limiter> rateLimiter_;

  std::mutex cleanupMu_;
  Time lastChunkCleanup_;  // under cleanupMu_

  std::mutex stopMu_;
  std::condition_variable stopCv_;
  bool stopCleanup_ = false;     // under stopMu_
  bool cleanupRunning_ = false;  // under stopMu_
  atexit::FnHandle exitHandle_;

  std::mutex notifiedMu_;
  std::map<std::string, bool> notifiedRemotes_;
  std::mutex parentsForgetMu_;
  std::vector<fs::ChangeNotifyFunc> parentsForgetFn_;
  std::unique_ptr<sighup::Subscription> sighup_;
};

// Registers cache/expire, cache/stats and cache/fetch bound to f, replacing the calls of the cache
// remote made before (NewFs calls it for every remote it makes).
void RegisterRcCalls(const std::shared_ptr<Fs>& f);

}  // namespace zorvex::backend::cache

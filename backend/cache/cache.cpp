/*
 * Builds a caching remote around another remote and runs its shared services: the store, the timed
 * chunk clean-up, rate-limited opening, change notices and shutdown. NewFs checks the options,
 * makes the wrapped remote, opens the store and wires up the optional parts, and starts the
 * clean-up task last, so its error returns leave no such task running. Shutdown goes the other
 * way: StopBackgroundRunners waits for the clean-up loop, closes the uploader and closes the store
 * at the end. Uploads whose data is to be kept pass through cacheReader, which stores chunks while
 * the upload reads.
 */
#include "backend/cache/cache.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <set>

#include "backend/cache/clock.h"
#include "backend/cache/directory.h"
#include "backend/cache/handle.h"
#include "backend/cache/object.h"
#include "backend/cache/persistent.h"
#include "backend/cache/plex_internal.h"
#include "backend/cache/uploader.h"
#include "fs/cache/cache.h"
#include "fs/config/config.h"
#include "fs/config/obscure/obscure.h"
#include "fs/errors.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "fs/open_options.h"
#include "fs/resolve.h"
#include "lib/executor/executor.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::backend::cache {
namespace {

// The default of db_path and chunk_path as the help shows it: under the user's cache directory
// (the one the program starts with, whatever --cache-dir says later).
std::string DefaultCachePath() {
  // Computed once, so the default given to Register and the one NewFs compares the options with
  // are the same string for the life of the process. NewFs relies on that equality to tell that a
  // path was left alone.
  static const std::string path = (std::filesystem::path(config::DefaultCacheDir()) / "cache-backend").string();
  return path;
}

// Where a path left at its default goes: under the cache directory in force (--cache-dir).
std::string CurrentCachePath() {
  // Read anew on each call, unlike the default above, because the directory in force can be set
  // after registration. An empty setting falls back to the default directory.
  const std::string dir = config::CacheDir();
  return (std::filesystem::path(dir.empty() ? config::DefaultCacheDir() : dir) / "cache-backend").string();
}

// The clean parent directory of a "/" path ("" for the top).
std::string ParentOf(const std::string& p) {
  // "a/b/c" gives "a/b", and a name without a slash such as "a" gives "", the top. Only the text
  // before the last slash is kept, so a path ending in a slash would lose just that slash; NewFs
  // strips those before it calls this.
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? "" : CleanPath(p.substr(0, slash));
}

// The upload's stream, stored as chunks of chunk_size bytes while the upload reads it. A chunk
// that cannot be stored ends the stream with that error, so the upload fails with it.
class chunkStoringReader final : public io::Reader {
 public:
  // The source reader is held by reference and must outlive this object. The caller has to run
  // Finish after a successful upload, because the last, shorter chunk may still be in the buffer
  // then.
  chunkStoringReader(io::Reader& in, std::shared_ptr<Persistent> store, std::string fp, int64_t chunk_size,
                     std::string name)
      : in_(in), store_(std::move(store)), fp_(std::move(fp)), chunk_size_(chunk_size), name_(std::move(name)) {
    // Reserving a full chunk up front keeps the buffer from being reallocated while it fills,
    // since it never grows beyond chunk_size_.
    buf_.reserve(static_cast<size_t>(chunk_size_));
  }

  // Passes the source's result on while copying the bytes into the buffer, which is stored each
  // time it is exactly full. With chunks of 4 bytes, a read of 6 stores 4 bytes at offset 0 and
  // keeps 2; a next read of 3 that also reports the end stores 4 bytes at offset 4 and then the
  // last byte at offset 8.
  io::IoResult Read(std::span<std::byte> p) override {
    // The first failure is sticky: later reads return it without touching the source, so no chunk
    // is stored after a gap.
    if (err_) return {0, err_};
    io::IoResult r = in_.Read(p);
    size_t done = 0;
    while (done < r.n) {
      // Takes no more than the room left in the current chunk, so one large read can fill several
      // chunks in this loop and chunk boundaries stay at multiples of chunk_size_ whatever sizes
      // the upload reads in.
      size_t take = std::min<size_t>(r.n - done, static_cast<size_t>(chunk_size_) - buf_.size());
      buf_.insert(buf_.end(), p.begin() + static_cast<ptrdiff_t>(done), p.begin() + static_cast<ptrdiff_t>(done + take));
      done += take;
      if (static_cast<int64_t>(buf_.size()) == chunk_size_) {
        // Reports 0 bytes although the source was already advanced. The stream is over for the
        // upload at this point, and the bytes taken are not handed on.
        if (Error e = Store()) return {0, e};
      }
    }
    // Both end-of-data errors count as the end of the stream for storing, and the buffered rest
    // goes out as the last chunk. With another error the rest stays unstored, and Finish later
    // returns that same error.
    if (r.err && r.err != io::ErrEOF() && r.err != io::ErrUnexpectedEOF()) {
      fs::Errorf(name_, "error saving new data in cache. offset: %v, err: %v", offset_, r.err);
      err_ = r.err;
    } else if (r.err) {
      if (Error e = Store()) return {0, e};
    }
    return r;
  }

  // Stores what is left (an upload that stopped at the size without reading the end).
  Error Finish() { return err_ ? err_ : Store(); }

 private:
  // Moves the buffered bytes into the store at offset_ and advances offset_ by their count, only
  // after the store accepted them. An empty buffer is a success without a chunk, which lets Read
  // at the end of data and Finish both call it without adding an empty chunk.
  Error Store() {
    if (buf_.empty()) return Error();
    // The bytes change hands without a copy: the vector's memory now belongs to the shared,
    // immutable chunk. The buffer therefore needs fresh memory reserved before it can collect the
    // next one.
    auto data = std::make_shared<const std::vector<std::byte>>(std::move(buf_));
    buf_ = {};
    buf_.reserve(static_cast<size_t>(chunk_size_));
    if (Error e = store_->AddChunk(fp_, data, offset_)) {
      fs::Errorf(name_, "error saving new data in cache '%v'", e);
      err_ = e;
      return e;
    }
    offset_ += static_cast<int64_t>(data->size());
    return Error();
  }

  io::Reader& in_;
  std::shared_ptr<Persistent> store_;
  const std::string fp_;
  const int64_t chunk_size_;
  const std::string name_;
  std::vector<std::byte> buf_;
  // Where the chunk being gathered starts in the file, not how far the source was read; the two
  // differ by the bytes in buf_.
  int64_t offset_ = 0;
  Error err_;
};

}  // namespace

// ---- Registration ----

fs::RegInfo* Register() {
  // The registration below is a function-local static, so it happens on the first call only and
  // later calls return the same record.
  const std::string default_path = DefaultCachePath();
  static fs::RegInfo* info = fs::Register({
      .Name = "cache",
      .Description = "Cache a remote",
      .NewFs = NewFs,
      .Options =
          {
              {.Name = "remote",
               .Help = "Remote to cache.\n"
                       "Normally should contain a ':' and a path, eg \"myremote:path/to/dir\",\n"
                       "\"myremote:bucket\" or maybe \"myremote:\" (not recommended).",
               .Required = true},
              {.Name = "plex_url", .Help = "The URL of the Plex server"},
              {.Name = "plex_username", .Help = "The username of the Plex user"},
              {.Name = "plex_password", .Help = "The password of the Plex user", .IsPassword = true},
              {.Name = "plex_token",
               .Help = "The plex token for authentication - auto set normally",
               .Hide = fs::OptionHideBoth,
               .IsSecret = true,
               .Advanced = true},
              {.Name = "plex_insecure",
               .Help = "Skip all certificate verifications when connecting to the Plex server",
               .Advanced = true},
              {.Name = "chunk_size",
               .Help = "The size of a chunk (partial file data).\n\n"
                       "Use lower numbers for slower connections. If the chunk size is\n"
                       "changed, any downloaded chunks will be invalid and cache-chunk-path\n"
                       "will need to be cleared or unexpected EOF errors will occur.",
               .Default = fs::SizeSuffix(5 * 1024 * 1024),
               .Examples = {{.Value = "1m", .Help = "1MB"}, {.Value = "5M", .Help = "5 MB"}, {.Value = "10M", .Help = "10 MB"}}},
              {.Name = "info_age",
               .Help = "How long to cache file structure information (directory listings, file size, times etc). \n"
                       "If all write operations are done through the cache then you can safely make\n"
                       "this value very large as the cache store will also be updated in real time.",
               .Default = fs::Duration(std::chrono::hours(6)),
               .Examples = {{.Value = "1h", .Help = "1 hour"},
                            {.Value = "24h", .Help = "24 hours"},
                            {.Value = "48h", .Help = "48 hours"}}},
              {.Name = "chunk_total_size",
               .Help = "The total size that the chunks can take up on the local disk.\n\n"
                       "If the cache exceeds this value then it will start to delete the\n"
                       "oldest chunks until it goes under this value.",
               .Default = fs::SizeSuffix(int64_t{10} * 1024 * 1024 * 1024),
               .Examples = {{.Value = "500M", .Help = "500 MB"}, {.Value = "1G", .Help = "1 GB"}, {.Value = "10G", .Help = "10 GB"}}},
              {.Name = "db_path",
               .Help = "Directory to store file structure metadata DB.\n"
                       "The remote name is used as the DB file name.",
               .Default = default_path,
               .Advanced = true},
              {.Name = "chunk_path",
               .Help = "Directory to cache chunk files.\n\n"
                       "Path to where partial file data (chunks) are stored locally. The remote\n"
                       "name is appended to the final path.\n\n"
                       "This config follows the \"--cache-db-path\". If you specify a custom\n"
                       "location for \"--cache-db-path\" and don't specify one for \"--cache-chunk-path\"\n"
                       "then \"--cache-chunk-path\" will use the same path as \"--cache-db-path\".",
               .Default = default_path,
               .Advanced = true},
              {.Name = "db_purge",
               .Help = "Clear all the cached data for this remote on start.",
               .Default = false,
               .Hide = fs::OptionHideConfigurator,
               .Advanced = true},
              {.Name = "chunk_clean_interval",
               .Help = "How often should the cache perform cleanups of the chunk storage.\n"
                       "The default value should be ok for most people. If you find that the\n"
                       "cache goes over \"cache-chunk-total-size\" too often then try to lower\n"
                       "this value to force it to perform cleanups more often.",
               .Default = fs::Duration(std::chrono::minutes(1)),
               .Advanced = true},
              {.Name = "read_retries",
               .Help = "How many times to retry a read from a cache storage.\n\n"
                       "Since reading from a cache stream is independent from downloading file\n"
                       "data, readers can get to a point where there's no more data in the\n"
                       "cache.  Most of the times this can indicate a connectivity issue if\n"
                       "cache isn't able to provide file data anymore.\n\n"
                       "For really slow connections, increase this to a point where the stream is\n"
                       "able to provide data but your experience will be very stuttering.",
               .Default = 10,
               .Advanced = true},
              {.Name = "workers",
               .Help = "How many workers should run in parallel to download chunks.\n\n"
                       "Higher values will mean more parallel processing (better CPU needed)\n"
                       "and more concurrent requests on the cloud provider.  This impacts\n"
                       "several aspects like the cloud provider API limits, more stress on the\n"
                       "hardware that zorvex runs on but it also means that streams will be\n"
                       "more fluid and data will be available much more faster to readers.\n\n"
                       "**Note**: If the optional Plex integration is enabled then this\n"
                       "setting will adapt to the type of reading performed and the value\n"
                       "specified here will be used as a maximum number of workers to use.",
               .Default = 4,
               .Advanced = true},
              {.Name = "chunk_no_memory",
               .Help = "Disable the in-memory cache for storing chunks during streaming.\n\n"
                       "By default, cache will keep file data during streaming in RAM as well\n"
                       "to provide it to readers as fast as possible.\n\n"
                       "This transient data is evicted as soon as it is read and the number of\n"
                       "chunks stored doesn't exceed the number of workers. However, depending\n"
                       "on other settings like \"cache-chunk-size\" and \"cache-workers\" this footprint\n"
                       "can increase if there are parallel streams too (multiple files being read\n"
                       "at the same time).\n\n"
                       "If the hardware permits it, use this feature to provide an overall better\n"
                       "performance during streaming but it can also be disabled if RAM is not\n"
                       "available on the local machine.",
               .Default = false,
               .Advanced = true},
              {.Name = "rps",
               .Help = "Limits the number of requests per second to the source FS (-1 to disable)\n\n"
                       "This setting places a hard limit on the number of requests per second\n"
                       "that cache will be doing to the cloud provider remote and try to\n"
                       "respect that value by setting waits between reads.\n\n"
                       "If you find that you're getting banned or limited on the cloud\n"
                       "provider through cache and know that a smaller number of requests per\n"
                       "second will allow you to work with it then you can use this setting\n"
                       "for that.\n\n"
                       "A good balance of all the other settings should make this setting\n"
                       "useless but it is available to set for more special cases.\n\n"
                       "**NOTE**: This will limit the number of requests during streams but\n"
                       "other API calls to the cloud provider like directory listings will\n"
                       "still pass.",
               .Default = -1,
               .Advanced = true},
              {.Name = "writes",
               .Help = "Cache file data on writes through the FS\n\n"
                       "If you need to read files immediately after you upload them through\n"
                       "cache you can enable this flag to have their data stored in the\n"
                       "cache store at the same time during upload.",
               .Default = false,
               .Advanced = true},
              {.Name = "tmp_upload_path",
               .Help = "Directory to keep temporary files until they are uploaded.\n\n"
                       "This is the path where cache will use as a temporary storage for new\n"
                       "files that need to be uploaded to the cloud provider.\n\n"
                       "Specifying a value will enable this feature. Without it, it is\n"
                       "completely disabled and files will be uploaded directly to the cloud\n"
                       "provider",
               .Default = std::string(),
               .Advanced = true},
              {.Name = "tmp_wait_time",
               .Help = "How long should files be stored in local cache before being uploaded\n\n"
                       "This is the duration that a file must wait in the temporary location\n"
                       "_cache-tmp-upload-path_ before it is selected for upload.\n\n"
                       "Note that only one file is uploaded at a time and it can take longer\n"
                       "to start the upload if a queue formed for this purpose.",
               .Default = fs::Duration(std::chrono::seconds(15)),
               .Advanced = true},
              {.Name = "db_wait_time",
               .Help = "How long to wait for the DB to be available - 0 is unlimited\n\n"
                       "Only one process can have the DB open at any one time, so zorvex waits\n"
                       "for this duration for the DB to become available before it gives an\n"
                       "error.\n\n"
                       "If you set it to 0 then it will wait forever.",
               .Default = fs::Duration(std::chrono::seconds(1)),
               .Advanced = true},
          },
  });
  return info;
}

// ---- Construction ----

fs::NewFsResult NewFs(const Context& ctx, const std::string& name, const std::string& root,
                      const configmap::MapperPtr& m) {
  // Starts from the defaults in Options, over which the decoder puts the configured values. The
  // local copy is still changed below (paths are resolved) until the remote takes its own constant
  // copy, so changes to opt after that point would not reach it.
  Options opt;
  if (Error err = configstruct::Set(*m, &opt)) return {nullptr, err};
  // The chunk area must hold at least one chunk for each worker. With the defaults that is 5 MiB *
  // 4 = 20 MiB against 10 GiB; a total of 15 MiB with the same chunks and workers would be
  // refused.
  if (opt.ChunkTotalSize.value() < opt.ChunkSize.value() * opt.TotalWorkers) {
    return {nullptr, errors::Errorf("don't set cache-chunk-total-size(%v) less than cache-chunk-size(%v) * cache-workers(%v)",
                                    opt.ChunkTotalSize.String(), opt.ChunkSize.String(), opt.TotalWorkers)};
  }
  // The colon is part of the comparison, so for a remote named "c" the value "c:dir" is refused
  // while "cd:dir" passes. This catches the direct case; the call below looks for longer circles.
  if (opt.Remote.starts_with(name + ":")) {
    return {nullptr, errors::New("can't point cache remote at itself - check the value of the remote setting")};
  }
  // Remotes that wrap each other in a circle are refused before any is made.
  Result<Context> checked = fs::CheckNotWrappingItself(ctx, name, {opt.Remote}, {.kind = "cache"});
  if (!checked.ok()) return {nullptr, checked.error()};
  // The wrapped remote has to be made with this context rather than ctx, as it is the one the
  // circle check returned.
  const Context& inner = *checked;

  // The root relative to the wrapped path, without slashes at either end: "/a/b/" becomes "a/b",
  // and "/" becomes "". The root as given is still used for the path of the wrapped remote.
  std::string rpath = root;
  while (rpath.starts_with('/')) rpath.erase(0, 1);
  while (rpath.ends_with('/')) rpath.pop_back();

  Result<fs::RemoteConfig> wrapped = fs::ConfigFs(opt.Remote);
  if (!wrapped.ok()) return {nullptr, errors::Wrapf(wrapped.error(), "failed to parse remote %q to wrap", opt.Remote)};
  const std::string path = fspath::JoinRootPath({wrapped->path, root});
  fs::NewFsResult made;
  if (wrapped->info->NewFs) {
    made = wrapped->info->NewFs(inner, wrapped->name, path, wrapped->config);
  } else {
    made.err = errors::Errorf("backend %q has no constructor", wrapped->info->Name);
  }
  // ErrorIsFile is not a failure here, as it comes with a usable remote. A result with neither an
  // error nor a remote is one, and gets a cause of its own so that the wrapping below has
  // something to wrap.
  if ((made.err && made.err != fs::ErrorIsFile()) || !made.fs) {
    Error cause = made.err ? made.err : errors::New("no remote made");
    return {nullptr, errors::Wrapf(cause, "failed to make remote %s:%s to wrap", wrapped->name, path)};
  }
  fs::Debugf(name, "wrapped %v:%v at root %v", made.fs->Name(), made.fs->Root(), rpath);
  Error ret_err;
  // The root names a file, so this remote moves up to the file's directory: "dir/film.mkv" becomes
  // "dir", and "film.mkv" becomes "". The error is kept and returned with the finished remote,
  // which tells the caller that the path was a file.
  if (made.err == fs::ErrorIsFile()) {
    ret_err = made.err;
    rpath = ParentOf(rpath);
  }
  if (opt.DbPurge) fs::Debugf(name, "Purging the DB");

  // The media server: with a token the connector connects at once, with both credentials at its
  // first sign-in; a bad address fails here, before the store is opened.
  const bool plex_token = !opt.PlexURL.empty() && !opt.PlexToken.empty();
  // A token wins over credentials: with both set, only the token is used and the password is not
  // looked at. Without an address neither flag is set and no connector is made.
  const bool plex_login = !opt.PlexURL.empty() && !plex_token && !opt.PlexUsername.empty() && !opt.PlexPassword.empty();
  if (plex_token || plex_login) {
    if (Result<std::string> u = parsePlexURL(opt.PlexURL); !u.ok()) {
      return {nullptr, errors::Wrapf(u.error(), "failed to connect to the Plex API %v", opt.PlexURL)};
    }
  }

  // Directories of the store.
  const std::string default_path = DefaultCachePath();
  // A path equal to the registered default counts as not set, even when it was typed in. With the
  // cache directory set to /tmp/c, it then becomes /tmp/c/cache-backend.
  const bool db_default = opt.DbPath.empty() || opt.DbPath == default_path;
  const bool chunk_default = opt.ChunkPath.empty() || opt.ChunkPath == default_path;
  if (db_default) opt.DbPath = CurrentCachePath();
  // Chunks follow a custom database path when they have none of their own. This has to use the
  // flags taken above, because DbPath itself has been overwritten by now.
  if (chunk_default) opt.ChunkPath = db_default ? CurrentCachePath() : opt.DbPath;
  // A last path element containing a dot is taken for a file name and dropped: "/data/my.db"
  // becomes "/data". It runs after the chunk path was derived from the database path, so both are
  // shortened alike.
  for (std::string* p : {&opt.DbPath, &opt.ChunkPath}) {
    std::filesystem::path fp(*p);
    if (fp.filename().string().find('.') != std::string::npos) *p = fp.parent_path().string();
  }
  for (const std::string& dir : {opt.DbPath, opt.ChunkPath}) {
    std::error_code ec;
    MakePrivateDirs(dir, ec);
    if (ec) return {nullptr, errors::Wrapf(errors::New(ec.message()), "failed to create cache directory %v", dir)};
  }
  // The remote's name goes into both paths, so remotes of different names can share a directory:
  // for "media" they end in "media.db" and "media". Remotes of the same name but different roots
  // use the same database, which is why store paths include the root (see StorePathOf).
  const std::string db_file = (std::filesystem::path(opt.DbPath) / (name + ".db")).string();
  const std::string chunk_dir = (std::filesystem::path(opt.ChunkPath) / name).string();
  fs::Infof(name, "Cache DB path: %v", db_file);
  fs::Infof(name, "Cache chunk path: %v", chunk_dir);
  Result<std::shared_ptr<Persistent>> store =
      Persistent::GetPersistent(db_file, chunk_dir, Features{.PurgeDb = opt.DbPurge, .DbWaitTime = opt.DbWaitTime.ns()});
  if (!store.ok()) return {nullptr, errors::Wrapf(store.error(), "failed to start cache db")};

  auto f = std::make_shared<Fs>(Fs::Tag{}, name, rpath, opt, made.fs);
  f->store_ = *store;
  {
    // The exit handler holds a weak reference; a shared one would keep the remote alive for as
    // long as the handler is registered, and the destructor that removes the handler would not
    // run. It is set up before the connector exists, hence the test for plex_ inside.
    std::weak_ptr<Fs> weak = f;
    f->exitHandle_ = atexit::Register([weak] {
      if (auto self = weak.lock()) {
        if (self->plex_) self->plex_->closeWebsocket();
        self->StopBackgroundRunners();
      }
    });
  }
  if (plex_token || plex_login) {
    Result<PlexConnectorPtr> plex = [&]() -> Result<PlexConnectorPtr> {
      // The saved token is enough here, and no callback is passed because there is no new token to
      // save.
      if (plex_token) return newPlexConnectorWithToken(f, opt.PlexURL, opt.PlexToken, opt.PlexInsecure);
      Result<std::string> revealed = obscure::Reveal(opt.PlexPassword);
      // A password that cannot be revealed is used as it stands, so one written in plain form can
      // still work.
      const std::string password = revealed.ok() ? *revealed : opt.PlexPassword;
      // The callback writes the token received into the configuration, so that a later start takes
      // the token branch instead of signing in again. It captures m by value, which keeps the
      // configuration map alive as long as the connector may call it.
      return newPlexConnector(f, opt.PlexURL, opt.PlexUsername, password, opt.PlexInsecure,
                              [m](const std::string& token) { m->Set("plex_token", token); });
    }();
    if (!plex.ok()) return {nullptr, errors::Wrapf(plex.error(), "failed to connect to the Plex API %v", opt.PlexURL)};
    f->plex_ = *plex;
  }
  fs::Infof(name, "Chunk Memory: %v", !opt.ChunkNoMemory);
  fs::Infof(name, "Chunk Size: %v", opt.ChunkSize.String());
  fs::Infof(name, "Chunk Total Size: %v", opt.ChunkTotalSize.String());
  fs::Infof(name, "Chunk Clean Interval: %v", opt.ChunkCleanInterval.String());
  fs::Infof(name, "Workers: %v", opt.TotalWorkers);
  fs::Infof(name, "File Age: %v", opt.InfoAge.String());
  if (opt.StoreWrites) fs::Infof(name, "Cache Writes: enabled");

  if (!opt.TempWritePath.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(opt.TempWritePath, ec);
    if (ec) {
      return {nullptr, errors::Wrapf(errors::New(ec.message()), "failed to create cache directory %v", opt.TempWritePath)};
    }
    // The full qualification is needed: inside this namespace a plain cache:: would name this
    // backend's namespace, not the program-wide cache of remotes.
    fs::NewFsResult temp = zorvex::cache::GetFn(
        ctx, opt.TempWritePath, [](const Context& c, const std::string& remote) { return fs::NewFs(c, remote); });
    if (temp.err || !temp.fs) {
      Error cause = temp.err ? temp.err : errors::New("no remote made");
      return {nullptr, errors::Wrapf(cause, "failed to create temp fs: %v", cause)};
    }
    f->tempFs_ = temp.fs;
    fs::Infof(name, "Upload Temp Rest Time: %v", opt.TempWaitTime.String());
    fs::Infof(name, "Upload Temp FS: %v", opt.TempWritePath);
  }

  // Features: the wrapped remote's; with a temporary area only the server-side operations that
  // area offers too.
  f->InitFeatures(f);
  fs::Features& ft = *f->Features();
  // These three are withdrawn even where the wrapped remote has them, so callers cannot reach them
  // through this remote. The table is changed in place and has to be final before NewFs returns
  // the remote.
  ft.PublicLink = nullptr;
  ft.MergeDirs = nullptr;
  ft.OpenWriterAt = nullptr;
  if (f->tempFs_) {
    const fs::Features* tf = f->tempFs_->Features();
    // A file may still be in the temporary area when it is copied or moved, so the operation must
    // be possible on that side as well; one side alone is not enough.
    if (!tf->Copy) ft.Copy = nullptr;
    if (!tf->Move) ft.Move = nullptr;
    if (!tf->DirMove) ft.DirMove = nullptr;
  }
  {
    // A raw pointer on purpose: the function is stored in the remote's own feature table, and a
    // shared pointer there would make the remote keep itself alive.
    Fs* raw = f.get();
    ft.DirCacheFlush = [raw] { raw->DirCacheFlush(); };
  }

  if (f->tempFs_) {
    Result<std::shared_ptr<backgroundWriter>> w = backgroundWriter::StartFor(ctx, f);
    if (!w.ok()) return {nullptr, errors::Wrapf(w.error(), "failed to start the background uploader")};
  }

  // Changes below reach the store (and the subscribers above) for the life of the process; the
  // wrapped remote polls at chunk_clean_interval whatever the subscribers ask.
  std::weak_ptr<Fs> self_weak = f;
  if (const auto& change_notify = f->Wrapped()->Features()->ChangeNotify) {
    // Room for one value lets TrySend below leave the interval in the channel without blocking,
    // whether or not the wrapped remote is already reading from it.
    auto intervals = std::make_shared<Channel<std::chrono::nanoseconds>>(1);
    change_notify(
        Context::Background(),
        [self_weak](const std::string& p, fs::EntryType t) {
          if (auto self = self_weak.lock()) self->receiveChangeNotify(p, t);
        },
        intervals);
    intervals->TrySend(opt.ChunkCleanInterval.ns());
  }
  f->sighup_ = sighup::Subscribe([self_weak] {
    if (auto self = self_weak.lock()) self->clearFromSignal();
  });
  RegisterRcCalls(f);

  // The chunk clean-up task; it holds the remote only while it cleans.
  {
    std::lock_guard lock(f->stopMu_);
    // Set before the task is started, not by the task: a stop that arrives before its first step
    // then still waits for it, instead of closing the store under a loop about to begin.
    f->cleanupRunning_ = true;
  }
  std::weak_ptr<Fs> weak = f;
  auto cleaner = Executor::Default().StartService("zx-cache-clean", [weak](std::stop_token) {
    // Turns the weak reference into a shared one for as long as cleanupLoop runs, so the members
    // it uses, its mutex included, stay valid. When the remote is already gone the task ends at
    // once.
    if (auto self = weak.lock()) {
      std::shared_ptr<Fs> held = std::move(self);
      held->cleanupLoop();
    }
  });
  if (cleaner.ok()) {
    cleaner->Detach();  // stopped through stopMu_ and cleanupRunning_
  } else {
    // No task will ever clear the flag in this case, and StopBackgroundRunners would wait for it
    // without end. The remote still works; chunks are then trimmed only by explicit calls of
    // CleanUpCache.
    std::lock_guard lock(f->stopMu_);
    f->cleanupRunning_ = false;
  }
  return {f, ret_err};
}

// An Rps of 0 or less means no limit. Otherwise the burst equals the number of workers, at least
// 1: with 2 per second and 4 workers, four openings can pass together and later ones follow half a
// second apart. The initializers read opt_ and not the moved-from parameter, which works because
// opt_ is declared before them.
Fs::Fs(Tag, std::string name, std::string root, Options opt, fs::FsPtr wrapped)
    : ForwardingFs(std::move(name), std::move(root), std::move(wrapped)),
      opt_(std::move(opt)),
      rateLimiter_(std::make_shared<rate::Limiter>(opt_.Rps > 0 ? static_cast<rate::Limit>(opt_.Rps) : rate::kInf,
                                                   std::max(1, opt_.TotalWorkers))),
      lastChunkCleanup_(Time::UnixNano(0)) {
  // The first timed clean-up runs at once: the last one counts as long ago.
  const int64_t period = std::chrono::nanoseconds(std::chrono::hours(720)).count();
  // Rounds now down to a multiple of 720 hours since the epoch: at hour 1500 the remainder is 60
  // and the result hour 1440. Adding the period before the second modulo keeps the remainder from
  // being negative for times before the epoch, where C++ gives a negative one.
  const int64_t now = Now().UnixNanos();
  lastChunkCleanup_ = Time::UnixNano(now - ((now % period) + period) % period);
}

// Removes the handler NewFs registered, so the exit list does not collect entries of remotes that
// are gone.
Fs::~Fs() { atexit::Unregister(exitHandle_); }

std::string Fs::String() const { return gofmt::Sprintf("Cache remote %s:%s", Name(), Root()); }

// The key under which the store knows a file: with root "a", the remote "b/c" becomes "a/b/c".
// Chunks must be added and removed under the same form, as cacheReader does, or they would not be
// found again.
std::string Fs::StorePathOf(const std::string& remote) const { return CleanPath(fspath::Join(Root(), remote)); }

// Alternates between waiting under stopMu_ and cleaning without it. The wait checks stopCleanup_
// before it sleeps, so a stop requested during a clean-up is noticed right after it, with no
// further interval slept.
void Fs::cleanupLoop() {
  std::unique_lock lock(stopMu_);
  for (;;) {
    // The remote is held by the task while it lives; a stop request ends the wait at once.
    if (stopCv_.wait_for(lock, opt_.ChunkCleanInterval.ns(), [&] { return stopCleanup_; })) break;
    // Trimming can take long, and StopBackgroundRunners needs this mutex to leave its request.
    // CleanUpCache takes a mutex of its own.
    lock.unlock();
    fs::Debugf(this, "starting cleanup");
    CleanUpCache(false);
    lock.lock();
  }
  lock.unlock();
  fs::Infof(this, "stopping cleanup");
  lock.lock();
  // Last: StopBackgroundRunners returns once this is seen, and the loop does nothing after it.
  cleanupRunning_ = false;
  stopCv_.notify_all();
}

// The lock is held through the trimming, so a second caller waits and then usually finds the
// interval not yet over. The comparison is strict: with an interval of one minute and a last run
// at 12:00:00, a call at exactly 12:01:00 still does nothing. A forced run restarts the interval
// too.
void Fs::CleanUpCache(bool force) {
  std::lock_guard lock(cleanupMu_);
  Time now = Now();
  if (force || now.After(lastChunkCleanup_.Add(opt_.ChunkCleanInterval.ns()))) {
    if (store_) store_->CleanChunksBySize(opt_.ChunkTotalSize);
    lastChunkCleanup_ = now;
  }
}

// The order matters: the clean-up loop works on the store, so it must have ended before the store
// is closed. Waiting for it can take as long as a clean-up in progress, and calling this from the
// clean-up task itself would wait for its own end. On a repeated call the loop is already over and
// the wait returns at once.
void Fs::StopBackgroundRunners() {
  {
    // Stopped means stopped: the clean-up loop has ended (and logs nothing more) on return.
    std::unique_lock lock(stopMu_);
    stopCleanup_ = true;
    stopCv_.notify_all();
    stopCv_.wait(lock, [&] { return !cleanupRunning_; });
  }
  if (tempFs_) {
    auto w = backgroundWriter::Registered(backgroundWriter::KeyOf(*this));
    if (w && w->isRunning()) w->close();
  }
  if (store_) store_->Close();
  fs::Debugf(this, "Services stopped");
}

std::shared_ptr<Channel<BackgroundUploadState>> Fs::GetBackgroundUploadChannel() {
  // Null has two causes: no temporary area, or no uploader registered under this remote's key.
  // Callers have to check for it.
  if (!tempFs_) return nullptr;
  auto w = backgroundWriter::Registered(backgroundWriter::KeyOf(*this));
  return w ? w->notifyCh : nullptr;
}

Result<fs::ReadCloserPtr> Fs::openRateLimited(const Context& ctx,
                                              const std::function<Result<fs::ReadCloserPtr>()>& open) {
  // The 10 seconds cover the wait for the limiter only; the timer is cancelled before open runs,
  // so a slow opening is not cut short by it. When the wait fails, open is not called and the
  // caller gets the limiter's error.
  auto [wait_ctx, cancel] = WithTimeout(ctx, std::chrono::seconds(10));
  const auto start = std::chrono::steady_clock::now();
  Error err = rateLimiter_->Wait(wait_ctx);
  cancel();
  if (err) return err;
  const auto waited = std::chrono::steady_clock::now() - start;
  if (waited > std::chrono::seconds(2)) {
    fs::Debugf(this, "rate limited: %s", fs::Duration(std::chrono::duration_cast<std::chrono::nanoseconds>(waited)).String());
  }
  return open();
}

jsonw::Json Fs::Stats() { return store_->Stats(); }

void Fs::DirCacheFlush() {
  // The empty path is the top of the tree. The interface returns nothing, so a failure is dropped
  // here.
  if (store_) store_->RemoveDir("").Ignore();
}

// Reading a mark uses it up: after a change notice the first call for that path returns true and
// the next one false, so one notice causes one refresh from the source. Lookup and removal share
// one lock, so two tasks cannot both take the same mark.
bool Fs::isNotifiedRemote(const std::string& remote) {
  std::lock_guard lock(notifiedMu_);
  auto it = notifiedRemotes_.find(remote);
  if (it == notifiedRemotes_.end()) return false;
  bool v = it->second;
  notifiedRemotes_.erase(it);
  return v;
}

void Fs::notifyChangeUpstreamIfNeeded(const std::string& remote, fs::EntryType type) {
  // Stays silent in one case only: the wrapped remote reports changes and there is no temporary
  // area, so the change will come back through receiveChangeNotify. A file in the temporary area
  // is not on the wrapped remote yet, so nothing there could report it.
  if (!Wrapped()->Features()->ChangeNotify || !opt_.TempWritePath.empty()) notifyChangeUpstream(remote, type);
}

void Fs::PauseUploads() {
  if (!tempFs_) return;
  // Without a registered uploader the call does nothing, and the same holds for ResumeUploads.
  if (auto w = backgroundWriter::Registered(backgroundWriter::KeyOf(*this))) w->pause();
}

void Fs::ResumeUploads() {
  if (!tempFs_) return;
  if (auto w = backgroundWriter::Registered(backgroundWriter::KeyOf(*this))) w->play();
}

Result<std::unique_ptr<io::ReadSeekCloser>> Fs::NewObjectHandle(const Context& ctx,
                                                                const std::shared_ptr<Object>& object) {
  if (!object->Source()) return errors::New("no source object");
  // The qualification picks the free function; the bare name would find this member instead. The
  // handle receives a shared reference to the remote as well as the object.
  return std::unique_ptr<io::ReadSeekCloser>(cache::NewObjectHandle(ctx, object, shared_from_this()));
}

void Fs::expireParent(const std::string& remote, const char* what_for) {
  const std::string parent = ParentOf(remote);
  // A directory object made just to name the path; the wrapped remote is not asked for it here.
  auto pd = ShallowDirectory(shared_from_this(), parent);
  if (Error e = store_->ExpireDir(*pd)) {
    fs::Errorf(parent, "%s: cache expire error: %v", what_for, e);
  } else {
    fs::Infof(parent, "%s: cache expired", what_for);
  }
  // Sent even when expiring failed: the remotes above have listings of their own to drop, and the
  // write that led here has already happened.
  notifyChangeUpstreamIfNeeded(parent, fs::EntryDirectory);
}

// The reader handed to upload is a local object, so upload must be done with it when it returns. A
// failure to store the last chunk turns a finished upload into an error, just as one in the middle
// would.
Result<fs::ObjectPtr> Fs::cacheReader(io::Reader& in, const fs::ObjectInfoPtr& src,
                                      const std::function<Result<fs::ObjectPtr>(io::Reader&)>& upload) {
  chunkStoringReader tee(in, store_, StorePathOf(src->Remote()), opt_.ChunkSize, src->Remote());
  Result<fs::ObjectPtr> o = upload(tee);
  Error err = o.ok() ? tee.Finish() : o.error();  // the upload may stop at the size without reading the end
  if (err) {
    // Chunks of data that did not land would be served as the file's: forget the file's record
    // and chunks, so the next read asks the wrapped remote.
    store_->RemoveObject(StorePathOf(src->Remote())).Ignore();
    return err;
  }
  return o;
}

// ---- Small optional operations ----

Error Fs::Purge(const Context& ctx) {
  fs::Infof(this, "purging cache");
  bool had_waiting = false;
  if (tempFs_) {
    // Comes first because it may refuse, while a file is being uploaded, and the early return then
    // leaves the store and the wrapped remote untouched.
    ZX_ASSIGN_OR_RETURN(had_waiting, purgeWaitingUploads(ctx));
  }
  store_->Purge();
  if (auto& purge = Wrapped()->Features()->Purge) {
    // The cached records are already gone at this point, so a failure here costs a new listing but
    // leaves no stale entries. Without a wrapped Purge the call succeeds after emptying the store.
    Error err = purge(ctx);
    // Files that had only reached the temporary area are gone: the directory existed for the user.
    if (err == fs::ErrorDirNotFound() && had_waiting) return Error();
    return err;
  }
  return Error();
}

Error Fs::CleanUp(const Context& ctx) {
  // Not forced, so it trims only when the clean-up interval has passed; the wrapped remote's own
  // clean-up runs either way.
  CleanUpCache(false);
  if (auto& cleanup = Wrapped()->Features()->CleanUp) return cleanup(ctx);
  return Error();
}

Result<fs::Usage> Fs::About(const Context& ctx) {
  if (auto& about = Wrapped()->Features()->About) return about(ctx);
  return errors::New("About not supported");
}

}  // namespace zorvex::backend::cache

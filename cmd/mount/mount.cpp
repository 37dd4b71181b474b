#define FUSE_USE_VERSION 35
#include "cmd/mount/mount.h"

#include <fcntl.h>
#include <fuse3/fuse_lowlevel.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <tuple>
#include <unordered_map>

#include "cmd/mount/fs.h"
#include "cmd/mountlib/mountlib.h"
#include "fs/log.h"
#include "fs/rc/options.h"
#include "fs/atexit/atexit.h"
#include "lib/process/process.h"
#include "lib/sighup/sighup.h"
#include "lib/concurrency/taskgroup.h"
#include "lib/gofmt/gofmt.h"
#include "lib/strings/strings.h"
#include "vfs/vfsflags/vfsflags.h"


namespace zorvex::cmd::mount {
namespace {

// Requests are answered by this many serving tasks, each reading the next request from the kernel
// when it is free: enough for reads, writes and listings to overlap, and a bound on the threads
// the kernel's requests can take.
constexpr int kServeTasks = 16;

// ---- libfuse's log lines ----

struct FuseLog {
  std::mutex mu;
  std::string last;       // the last message, for errors libfuse reports only by a -1
  std::atomic<bool> debug{false};
};

FuseLog& Log() {
  static FuseLog* l = new FuseLog();
  return *l;
}

void fuseLog(enum fuse_log_level level, const char* fmt, va_list ap) {
  char buf[2048];
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  std::string msg = std::string(strings::TrimSpace(buf));
  if (level <= FUSE_LOG_ERR) {
    std::lock_guard<std::mutex> l(Log().mu);
    Log().last = msg;
  }
  fs::Debugf("fuse", "%v", msg);
}

// libfuse reports some failures only in a log line; the error carries it.
Error fuseError(std::string_view what) {
  std::lock_guard<std::mutex> l(Log().mu);
  std::string last = std::move(Log().last);
  Log().last.clear();
  if (last.starts_with("fuse: ")) last = last.substr(6);
  if (last.empty()) return errors::New(std::string(what));
  return errors::New(last);
}

// ---- The server ----

// An open directory: the listing read at the start of a readdir pass, handed out by offset.
struct DirState {
  std::mutex mu;
  bool loaded = false;
  std::vector<Dirent> entries;
};

// An open file and the process that opened it.
struct OpenFile : FileHandle {
  OpenFile(FileHandle h, pid_t opener) : FileHandle(std::move(h)), opener(opener) {}
  const pid_t opener;  // its process id (not a thread's); 0 when unknown
};

// The process a task of the kernel's request belongs to (the kernel names the thread); 0 when it
// cannot be told.
pid_t processOf(pid_t task) {
  if (task <= 0) return 0;
  // Most requests come from a process's main task, whose number is the process's: asking whether
  // it is a task of its own group costs one call, where reading its status costs the kernel a page
  // of text per open and flush.
  if (::syscall(SYS_tgkill, task, task, 0) == 0) return task;
  std::ifstream in("/proc/" + std::to_string(task) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Tgid:")) return static_cast<pid_t>(std::atol(line.c_str() + 5));
  }
  return 0;
}

pid_t requester(fuse_req_t req) { return processOf(fuse_req_ctx(req)->pid); }

// The open files and directories, by the number the kernel carries in its file handle. A request
// holds its handle (shared) for as long as it runs: the kernel may send the release of a handle the
// moment it has the reply of the last request on it, while that request's task is still unwinding,
// so a handle must never be freed under a request that still uses it.
template <class T>
class HandleTable {
 public:
  uint64_t add(std::shared_ptr<T> h) {
    std::lock_guard<std::mutex> l(mu_);
    const uint64_t id = next_++;
    open_.emplace(id, std::move(h));
    return id;
  }
  // The handle of id; null for a number that is not open.
  std::shared_ptr<T> get(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = open_.find(id);
    return it == open_.end() ? nullptr : it->second;
  }
  // Takes id out; its handle, which lives on while requests still hold it.
  std::shared_ptr<T> take(uint64_t id) {
    std::lock_guard<std::mutex> l(mu_);
    auto it = open_.find(id);
    if (it == open_.end()) return nullptr;
    std::shared_ptr<T> h = std::move(it->second);
    open_.erase(it);
    return h;
  }

 private:
  std::mutex mu_;
  uint64_t next_ = 1;
  std::unordered_map<uint64_t, std::shared_ptr<T>> open_;
};

struct Server {
  std::chrono::nanoseconds attr_timeout{};
  int64_t max_readahead = 0;
  bool writeback = false;
  std::string mountpoint;
  std::unique_ptr<FS> fs;
  fuse_session* se = nullptr;

  std::mutex mu;  // guards nodes
  struct Entry {
    vfs::NodePtr node;
    uint64_t lookups = 0;
  };
  std::unordered_map<uint64_t, Entry> nodes;

  HandleTable<DirState> dirs;
  HandleTable<OpenFile> files;

  // The requests in progress that an interrupt can cancel, by libfuse's request. A request's
  // record may be replaced by a later request that libfuse made at the same address once the
  // first was answered: the number tells the records apart.
  struct Live {
    uint64_t number = 0;
    CancelFunc cancel;
  };
  std::mutex live_mu;  // a leaf lock guarding live and next_live
  std::unordered_map<fuse_req_t, Live> live;
  uint64_t next_live = 0;

  // The closes, flushes and syncs being answered: a program waits in close() for its file's
  // upload, and an unmount first waits (a bounded time) for them.
  std::mutex closing_mu;  // a leaf lock guarding closing
  std::condition_variable closing_cv;
  int closing = 0;

  std::mutex state_mu;  // guards initialised, running, serve_err
  std::condition_variable state_cv;
  bool initialised = false;
  int running = 0;
  Error serve_err;
  int done_pipe[2] = {-1, -1};
  std::unique_ptr<TaskGroup> group;
  bool destroyed = false;

  ~Server() {
    for (int fd : done_pipe) {
      if (fd >= 0) ::close(fd);
    }
  }

  uint64_t idOf(const vfs::NodePtr& n) const {
    if (n.get() == static_cast<vfs::Node*>(fs->VFS->Root().get())) return FUSE_ROOT_ID;
    return n->Inode() + 1;
  }

  // Records that the kernel got one more reference to n; its id.
  uint64_t remember(const vfs::NodePtr& n) {
    const uint64_t id = idOf(n);
    std::lock_guard<std::mutex> l(mu);
    Entry& e = nodes[id];
    e.node = n;
    e.lookups++;
    return id;
  }

  void forget(uint64_t id, uint64_t count) {
    if (id == FUSE_ROOT_ID) return;
    std::lock_guard<std::mutex> l(mu);
    auto it = nodes.find(id);
    if (it == nodes.end()) return;
    if (it->second.lookups <= count) {
      nodes.erase(it);
    } else {
      it->second.lookups -= count;
    }
  }

  vfs::NodePtr node(uint64_t id) {
    if (id == FUSE_ROOT_ID) return fs->VFS->Root();
    std::lock_guard<std::mutex> l(mu);
    auto it = nodes.find(id);
    return it == nodes.end() ? nullptr : it->second.node;
  }

  Node wrap(const vfs::NodePtr& n) const { return wrapNode(n, attr_timeout); }
};

Server* S(fuse_req_t req) { return static_cast<Server*>(fuse_req_userdata(req)); }

// Counts a close, flush or sync for as long as it is being answered.
class Closing {
 public:
  explicit Closing(Server* s) : s_(s) {
    std::lock_guard<std::mutex> l(s_->closing_mu);
    ++s_->closing;
  }
  ~Closing() {
    std::lock_guard<std::mutex> l(s_->closing_mu);
    if (--s_->closing == 0) s_->closing_cv.notify_all();
  }
  Closing(const Closing&) = delete;
  Closing& operator=(const Closing&) = delete;

 private:
  Server* const s_;
};

// How long an unmount waits for the closes still uploading.
constexpr std::chrono::seconds kCloseWait{60};

// Waits until no close, flush or sync is being answered, up to kCloseWait, saying so in the log.
void waitForCloses(Server* s) {
  std::unique_lock<std::mutex> l(s->closing_mu);
  if (s->closing == 0) return;
  const auto wait = static_cast<int64_t>(kCloseWait.count());
  fs::Logf(nullptr, "Waiting up to %ds for %d file closes still uploading before unmounting", wait, s->closing);
  if (s->closing_cv.wait_for(l, kCloseWait, [s] { return s->closing == 0; })) return;
  fs::Errorf(nullptr, "Unmounting with %d file closes still uploading after %ds", s->closing, wait);
}

// libfuse's interrupt notification: the kernel gave up waiting on req (the program waiting on it
// got a signal). Runs on the task that read the interrupt.
void onInterrupt(fuse_req_t req, void* data) {
  auto* s = static_cast<Server*>(data);
  CancelFunc cancel;
  {
    std::lock_guard<std::mutex> l(s->live_mu);
    auto it = s->live.find(req);
    if (it != s->live.end()) cancel = it->second.cancel;
  }
  if (cancel) cancel();
}

// The context of one request, below the VFS's root context (so a shut-down VFS cancels it too),
// for the request's whole length. An interrupt from the kernel cancels the requests that only
// read or move data (lookups, listings, opens, reads, writes, flushes); those that change the
// tree (create, mkdir, remove, rename, setattr) run to their end, as a half-done rename or
// removal on the remote is worse than a late answer.
class RequestContext {
 public:
  enum Interrupts { kCancel, kRunToTheEnd };
  explicit RequestContext(fuse_req_t req, Interrupts interrupts = kCancel) : s_(S(req)), req_(req) {
    std::tie(ctx_, cancel_) = WithCancel(s_->fs->VFS->RootContext());
    if (interrupts == kRunToTheEnd) return;
    {
      std::lock_guard<std::mutex> l(s_->live_mu);
      number_ = ++s_->next_live;
      s_->live[req_] = Server::Live{number_, cancel_};
    }
    // Calls onInterrupt at once when the interrupt came first.
    fuse_req_interrupt_func(req_, onInterrupt, s_);
  }
  ~RequestContext() {
    if (number_ != 0) {
      std::lock_guard<std::mutex> l(s_->live_mu);
      auto it = s_->live.find(req_);
      if (it != s_->live.end() && it->second.number == number_) s_->live.erase(it);
    }
    cancel_();
  }
  RequestContext(const RequestContext&) = delete;
  RequestContext& operator=(const RequestContext&) = delete;
  operator const Context&() const { return ctx_; }

 private:
  Server* const s_;
  const fuse_req_t req_;
  uint64_t number_ = 0;
  Context ctx_;
  CancelFunc cancel_;
};

double seconds(std::chrono::nanoseconds d) { return std::chrono::duration<double>(d).count(); }

timespec toTimespec(const Time& t) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(t.UnixSec());
  ts.tv_nsec = t.Nanosecond();
  return ts;
}

void toStat(const Attributes& a, uint64_t ino, struct stat* st) {
  *st = {};
  st->st_ino = ino;
  st->st_mode = a.Mode;
  st->st_nlink = 1;
  st->st_uid = a.Uid;
  st->st_gid = a.Gid;
  st->st_size = static_cast<off_t>(a.Size);
  st->st_blocks = static_cast<blkcnt_t>(a.Blocks);
  st->st_atim = toTimespec(a.Atime);
  st->st_mtim = toTimespec(a.Mtime);
  st->st_ctim = toTimespec(a.Ctime);
}

Attributes attrOf(const Node& n) {
  return std::visit([](const auto& x) { return x.Attr(); }, n);
}

void replyErr(fuse_req_t req, int err) { fuse_reply_err(req, err); }
void replyError(fuse_req_t req, const Error& err) { fuse_reply_err(req, translateError(err)); }

// The entry reply for a node the kernel now holds one more reference to.
fuse_entry_param entryFor(Server* s, const vfs::NodePtr& n) {
  fuse_entry_param e{};
  e.ino = s->remember(n);
  e.generation = 0;
  toStat(attrOf(s->wrap(n)), e.ino, &e.attr);
  e.attr_timeout = seconds(s->attr_timeout);
  e.entry_timeout = seconds(s->attr_timeout);
  return e;
}

void replyEntry(fuse_req_t req, Server* s, const vfs::NodePtr& n) {
  fuse_entry_param e = entryFor(s, n);
  // A reply the kernel did not take (the request was interrupted) gave it no reference.
  if (fuse_reply_entry(req, &e) != 0) s->forget(e.ino, 1);
}

// The directory node id stands for, or null after an ENOTDIR/ENOENT reply.
std::shared_ptr<vfs::Dir> dirOf(fuse_req_t req, Server* s, fuse_ino_t id) {
  vfs::NodePtr n = s->node(id);
  if (!n) {
    replyErr(req, ENOENT);
    return nullptr;
  }
  if (!n->IsDir()) {
    replyErr(req, ENOTDIR);
    return nullptr;
  }
  return std::static_pointer_cast<vfs::Dir>(n);
}

// The open file of a request; null (after an EBADF reply) for a handle that is not open.
std::shared_ptr<OpenFile> handleOf(fuse_req_t req, fuse_file_info* fi) {
  std::shared_ptr<OpenFile> h = S(req)->files.get(fi->fh);
  if (!h) replyErr(req, EBADF);
  return h;
}

// ---- The operations ----

void opInit(void* userdata, fuse_conn_info* conn) {
  auto* s = static_cast<Server*>(userdata);
  if (s->max_readahead >= 0) {
    conn->max_readahead = static_cast<unsigned>(std::min<int64_t>(s->max_readahead, UINT32_MAX));
  }
  // Reads of one file reach the VFS one after the other, in the reader's order: with several at
  // once the kernel's read-ahead arrives out of order, which makes the read handle seek (reopening
  // the remote object), loses its hash check and fails under --no-seek.
  conn->want &= ~FUSE_CAP_ASYNC_READ;
  if (s->writeback && (conn->capable & FUSE_CAP_WRITEBACK_CACHE)) {
    conn->want |= FUSE_CAP_WRITEBACK_CACHE;
  } else {
    conn->want &= ~FUSE_CAP_WRITEBACK_CACHE;
  }
  std::lock_guard<std::mutex> l(s->state_mu);
  s->initialised = true;
  s->state_cv.notify_all();
}

void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Server* s = S(req);
  auto d = dirOf(req, s, parent);
  if (!d) return;
  RequestContext ctx(req);
  auto n = Dir(d, s->attr_timeout).Lookup(ctx, name);
  if (!n.ok()) return replyError(req, n.error());
  replyEntry(req, s, std::visit([](const auto& x) -> vfs::NodePtr {
               if constexpr (std::is_same_v<std::decay_t<decltype(x)>, Dir>) {
                 return x.dir();
               } else {
                 return x.file();
               }
             }, *n));
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t nlookup) {
  S(req)->forget(ino, nlookup);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* forgets) {
  Server* s = S(req);
  for (size_t i = 0; i < count; i++) s->forget(forgets[i].ino, forgets[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
  Server* s = S(req);
  vfs::NodePtr n = s->node(ino);
  if (!n) return replyErr(req, ENOENT);
  struct stat st;
  toStat(attrOf(s->wrap(n)), ino, &st);
  fuse_reply_attr(req, &st, seconds(s->attr_timeout));
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int to_set, fuse_file_info*) {
  Server* s = S(req);
  vfs::NodePtr n = s->node(ino);
  if (!n) return replyErr(req, ENOENT);
  SetattrRequest r;
  r.Valid = static_cast<uint32_t>(to_set);
  r.Size = static_cast<uint64_t>(attr->st_size);
  r.Mtime = Time::Unix(attr->st_mtim.tv_sec, attr->st_mtim.tv_nsec);
  Node node = s->wrap(n);
  RequestContext ctx(req, RequestContext::kRunToTheEnd);
  Error err = std::visit([&](auto& x) { return x.Setattr(ctx, r); }, node);
  if (err) return replyError(req, err);
  struct stat st;
  toStat(attrOf(node), ino, &st);
  fuse_reply_attr(req, &st, seconds(s->attr_timeout));
}

void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Server* s = S(req);
  if (!dirOf(req, s, ino)) return;
  fi->fh = s->dirs.add(std::make_shared<DirState>());
  if (fuse_reply_open(req, fi) != 0) s->dirs.take(fi->fh);
}

// The entries of the first plus reply of a pass.
constexpr size_t kFirstPlusEntries = 8;

// A readdir pass. The plain form gives names, types and ids; the plus form also gives each entry's
// attributes and a reference to its node, as a lookup reply would, so the kernel needs no lookup
// and no getattr per entry. Those attributes are the node's at this moment, the same that a
// getattr now gives, and the kernel keeps them for the same --attr-timeout as a lookup's.
//
// The kernel asks for the first batch of a pass in the plus form, and for each later batch in the
// plus form only when the program looked at an entry of the batch before (ls -l, cp -a, du), else
// in the plain form. Its buffer holds a whole directory of a hundred names, for which it then
// builds an inode each, even for a program that wants names alone (find): so the first plus reply
// carries a few entries, and the rest comes in the form the program's use asks for.
void readdirPass(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi, bool plus) {
  Server* s = S(req);
  auto d = dirOf(req, s, ino);
  if (!d) return;
  std::shared_ptr<DirState> state = s->dirs.get(fi->fh);
  if (!state) return replyErr(req, EBADF);
  std::vector<char> buf(size);
  size_t pos = 0;
  Error err;
  // The ids the kernel got a reference to in this reply, given back if the reply is not taken.
  std::vector<uint64_t> given;
  {
    std::lock_guard<std::mutex> l(state->mu);
    if (off == 0 || !state->loaded) {
      // The start of a listing (also after a rewind) reads the directory afresh.
      RequestContext ctx(req);
      auto entries = Dir(d, s->attr_timeout).ReadDirAll(ctx);
      if (entries.ok()) {
        state->entries = std::move(*entries);
        state->loaded = true;
      } else {
        err = entries.error();
      }
    }
    const size_t first = static_cast<size_t>(off);
    const size_t end = plus && off == 0 ? std::min(state->entries.size(), kFirstPlusEntries) : state->entries.size();
    for (size_t i = first; !err && i < end; i++) {
      const Dirent& e = state->entries[i];
      const auto next = static_cast<off_t>(i + 1);
      size_t need;
      if (!plus) {
        struct stat st {};
        st.st_ino = e.node ? s->idOf(e.node) : 0;
        st.st_mode = e.Type << 12;
        need = fuse_add_direntry(req, buf.data() + pos, size - pos, e.Name.c_str(), &st, next);
      } else if (!e.node) {
        // No node to hand out: the name alone (node id 0), which the kernel looks up if it must.
        fuse_entry_param ep{};
        ep.attr.st_mode = e.Type << 12;
        ep.attr.st_ino = UINT64_MAX;
        need = fuse_add_direntry_plus(req, buf.data() + pos, size - pos, e.Name.c_str(), &ep, next);
      } else {
        // Measured first, so that an entry left for the next reply takes no reference.
        fuse_entry_param ep{};
        need = fuse_add_direntry_plus(req, nullptr, 0, e.Name.c_str(), &ep, next);
        if (need > size - pos) break;
        ep = entryFor(s, e.node);
        given.push_back(ep.ino);
        need = fuse_add_direntry_plus(req, buf.data() + pos, size - pos, e.Name.c_str(), &ep, next);
      }
      if (need > size - pos) break;
      pos += need;
    }
  }
  // The reply comes last, with nothing of the handle in use: it may let the release in.
  if (err) return replyError(req, err);
  if (fuse_reply_buf(req, buf.data(), pos) != 0) {
    for (uint64_t id : given) s->forget(id, 1);
  }
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readdirPass(req, ino, size, off, fi, false);
}

void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  readdirPass(req, ino, size, off, fi, true);
}

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  S(req)->dirs.take(fi->fh);
  replyErr(req, 0);
}

void opFsyncdir(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  Server* s = S(req);
  auto d = dirOf(req, s, ino);
  if (!d) return;
  replyError(req, Dir(d, s->attr_timeout).Fsync());
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  Server* s = S(req);
  auto d = dirOf(req, s, parent);
  if (!d) return;
  RequestContext ctx(req, RequestContext::kRunToTheEnd);
  auto made = Dir(d, s->attr_timeout).Mkdir(ctx, name);
  if (!made.ok()) return replyError(req, made.error());
  replyEntry(req, s, *made);
}

void opRemove(fuse_req_t req, fuse_ino_t parent, const char* name) {
  Server* s = S(req);
  auto d = dirOf(req, s, parent);
  if (!d) return;
  RequestContext ctx(req, RequestContext::kRunToTheEnd);
  replyError(req, Dir(d, s->attr_timeout).Remove(ctx, name));
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  Server* s = S(req);
  // Exchanging two names, or refusing to replace one, is more than the VFS offers: the caller
  // falls back to a plain rename or reports it, rather than a file being replaced unasked.
  if (flags != 0) return replyErr(req, EINVAL);
  auto d = dirOf(req, s, parent);
  if (!d) return;
  vfs::NodePtr dest = s->node(newparent);
  if (!dest) return replyErr(req, ENOENT);
  Node dest_node = s->wrap(dest);
  RequestContext ctx(req, RequestContext::kRunToTheEnd);
  replyError(req, Dir(d, s->attr_timeout).Rename(ctx, name, newname, &dest_node));
}

void opLink(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newparent, const char*) {
  Server* s = S(req);
  auto d = dirOf(req, s, newparent);
  if (!d) return;
  (void)ino;
  replyErr(req, Dir(d, s->attr_timeout).Link());
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t, fuse_file_info* fi) {
  Server* s = S(req);
  auto d = dirOf(req, s, parent);
  if (!d) return;
  RequestContext ctx(req, RequestContext::kRunToTheEnd);
  auto made = Dir(d, s->attr_timeout).Create(ctx, name, fi->flags);
  if (!made.ok()) return replyError(req, made.error());
  auto h = std::make_shared<OpenFile>(FileHandle(made->handle), requester(req));
  fi->fh = s->files.add(h);
  fuse_entry_param e = entryFor(s, made->file);
  if (fuse_reply_create(req, &e, fi) != 0) {
    s->forget(e.ino, 1);
    s->files.take(fi->fh);
    h->Release(s->fs->VFS->RootContext()).Ignore();
  }
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Server* s = S(req);
  vfs::NodePtr n = s->node(ino);
  if (!n) return replyErr(req, ENOENT);
  if (n->IsDir()) return replyErr(req, EISDIR);
  RequestContext ctx(req);
  auto file = std::static_pointer_cast<vfs::File>(n);
  auto h = File(file, s->attr_timeout).Open(ctx, fi->flags);
  if (!h.ok()) return replyError(req, h.error());
  // Another file was renamed onto this one's name: the kernel may still hold the size of what
  // was there before, and would cut reads of what is there now to it (or pad them). Read
  // straight, the reads end where the handle's data ends.
  if (file->replaced()) fi->direct_io = 1;
  auto fh = std::make_shared<OpenFile>(FileHandle(*h), requester(req));
  fi->fh = s->files.add(fh);
  if (fuse_reply_open(req, fi) != 0) {
    s->files.take(fi->fh);
    fh->Release(s->fs->VFS->RootContext()).Ignore();
  }
}

void opRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
  std::shared_ptr<OpenFile> h = handleOf(req, fi);
  if (!h) return;
  // One buffer per serving task: the reply is copied to the kernel before the next request.
  thread_local std::vector<std::byte> buf;
  if (buf.size() < size) buf.resize(size);
  RequestContext ctx(req);
  auto n = h->Read(ctx, std::span(buf.data(), size), off);
  if (!n.ok()) return replyError(req, n.error());
  fuse_reply_buf(req, reinterpret_cast<const char*>(buf.data()), *n);
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  std::shared_ptr<OpenFile> h = handleOf(req, fi);
  if (!h) return;
  RequestContext ctx(req);
  auto n = h->Write(ctx, std::as_bytes(std::span(buf, size)), off);
  if (!n.ok()) return replyError(req, n.error());
  fuse_reply_write(req, *n);
}

void opFlush(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  std::shared_ptr<OpenFile> h = handleOf(req, fi);
  if (!h) return;
  Closing closing(S(req));
  // The kernel flushes at every close of a descriptor of the file, also of the copies a forked
  // process inherited (closed at its exec or exit) while the opener goes on writing. A flush may
  // end a handle (a streamed upload ends at its first flush after a write), so only the closes of
  // the process that opened the file flush it; the others leave it to the opener and the release.
  if (h->opener != 0) {
    const pid_t closer = requester(req);
    if (closer != 0 && closer != h->opener) {
      fs::Debugf(h->String(), "Flush from process %d, not the opener %d: left to the opener", closer, h->opener);
      return replyErr(req, 0);
    }
  }
  RequestContext ctx(req);
  replyError(req, h->Flush(ctx));
}

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  std::shared_ptr<OpenFile> h = S(req)->files.take(fi->fh);
  if (!h) return replyErr(req, EBADF);
  Closing closing(S(req));
  RequestContext ctx(req, RequestContext::kRunToTheEnd);
  replyError(req, h->Release(ctx));
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int, fuse_file_info*) {
  Server* s = S(req);
  Closing closing(S(req));
  vfs::NodePtr n = s->node(ino);
  if (!n) return replyErr(req, ENOENT);
  if (n->IsDir()) return replyError(req, Dir(std::static_pointer_cast<vfs::Dir>(n), s->attr_timeout).Fsync());
  replyError(req, File(std::static_pointer_cast<vfs::File>(n), s->attr_timeout).Fsync());
}

void opStatfs(fuse_req_t req, fuse_ino_t) {
  RequestContext ctx(req);
  StatfsResponse r = S(req)->fs->Statfs(ctx);
  struct statvfs st {};
  st.f_bsize = r.Bsize;
  st.f_frsize = r.Frsize;
  st.f_blocks = r.Blocks;
  st.f_bfree = r.Bfree;
  st.f_bavail = r.Bavail;
  st.f_files = r.Files;
  st.f_ffree = r.Ffree;
  st.f_favail = r.Ffree;
  st.f_namemax = r.Namelen;
  fuse_reply_statfs(req, &st);
}

void opSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { replyErr(req, ENOSYS); }
void opGetxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { replyErr(req, ENOSYS); }
void opListxattr(fuse_req_t req, fuse_ino_t, size_t) { replyErr(req, ENOSYS); }
void opRemovexattr(fuse_req_t req, fuse_ino_t, const char*) { replyErr(req, ENOSYS); }

const fuse_lowlevel_ops& Ops() {
  static const fuse_lowlevel_ops ops = [] {
    fuse_lowlevel_ops o{};
    o.init = opInit;
    o.lookup = opLookup;
    o.forget = opForget;
    o.forget_multi = opForgetMulti;
    o.getattr = opGetattr;
    o.setattr = opSetattr;
    o.opendir = opOpendir;
    o.readdir = opReaddir;
    o.readdirplus = opReaddirplus;
    o.releasedir = opReleasedir;
    o.fsyncdir = opFsyncdir;
    o.mkdir = opMkdir;
    o.unlink = opRemove;
    o.rmdir = opRemove;
    o.rename = opRename;
    o.link = opLink;
    o.create = opCreate;
    o.open = opOpen;
    o.read = opRead;
    o.write = opWrite;
    o.flush = opFlush;
    o.release = opRelease;
    o.fsync = opFsync;
    o.statfs = opStatfs;
    o.setxattr = opSetxattr;
    o.getxattr = opGetxattr;
    o.listxattr = opListxattr;
    o.removexattr = opRemovexattr;
    return o;
  }();
  return ops;
}

// One serving task: reads requests and answers them until the connection ends.
void serveTask(Server* s) {
  fuse_buf buf{};
  Error err;
  while (!fuse_session_exited(s->se)) {
    int res = fuse_session_receive_buf(s->se, &buf);
    if (res == -EINTR || res == -EAGAIN) continue;
    if (res == 0) break;  // unmounted
    if (res < 0) {
      err = Errorf("failed to read a request from the kernel: %v", errors::Errno(-res));
      fuse_session_exit(s->se);
      break;
    }
    fuse_session_process_buf(s->se, &buf);
  }
  std::free(buf.mem);
  std::lock_guard<std::mutex> l(s->state_mu);
  if (err && !s->serve_err) s->serve_err = err;
  if (--s->running == 0) {
    const char b = 1;
    [[maybe_unused]] ssize_t n = ::write(s->done_pipe[1], &b, 1);
    s->state_cv.notify_all();
  }
}

// Ends the session once every serving task has ended; the serving error.
Error finishServe(const std::shared_ptr<Server>& s) {
  if (s->group) s->group->Wait().Ignore();
  std::lock_guard<std::mutex> l(s->state_mu);
  if (!s->destroyed && s->se != nullptr) {
    s->destroyed = true;
    fuse_session_unmount(s->se);
    fuse_session_destroy(s->se);
    s->se = nullptr;
  }
  return s->serve_err;
}

std::string escapeOption(const std::string& v) {
  std::string out;
  for (char c : v) {
    if (c == ',' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

// ---- Signals ----

std::atomic<int> g_signal_fd{-1};

void onSignal(int sig) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  if (fd >= 0) {
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] ssize_t n = ::write(fd, &b, 1);
  }
  errno = saved;
}

}  // namespace

void Register() { mountlib::NewMountCommand("mount", Mount); }

std::vector<MountOption> mountOptions(const std::string& device) {
  const mountlib::Options& o = mountlib::Opt();
  std::vector<MountOption> opts;
  opts.push_back({"max_readahead", std::to_string(static_cast<uint32_t>(o.MaxReadAhead.value()))});
  opts.push_back({"subtype", "zorvex"});
  opts.push_back({"fsname", device});
  opts.push_back({"volname", o.VolumeName});
  if (o.AllowNonEmpty) opts.push_back({"nonempty", ""});
  if (o.AllowOther) opts.push_back({"allow_other", ""});
  if (o.AllowRoot) opts.push_back({"allow_root", ""});
  if (o.DefaultPermissions) opts.push_back({"default_permissions", ""});
  if (rc::OptionSnapshot(vfs::vfsflags::VFSFlagsOpt()).ReadOnly) opts.push_back({"ro", ""});
  if (o.WritebackCache) opts.push_back({"writeback_cache", ""});
  if (o.DaemonTimeout.count() != 0) {
    opts.push_back({"daemon_timeout",
                    std::to_string(std::chrono::duration_cast<std::chrono::seconds>(o.DaemonTimeout).count())});
  }
  if (!o.ExtraOptions.empty()) fs::Errorf(nullptr, "-o/--option not supported with this FUSE backend");
  if (!o.ExtraFlags.empty()) fs::Errorf(nullptr, "--fuse-flag not supported with this FUSE backend");
  return opts;
}

std::string fuseOptionString(const std::vector<MountOption>& options) {
  std::string out;
  for (const MountOption& o : options) {
    if (o.name != "subtype" && o.name != "fsname" && o.name != "allow_other" && o.name != "allow_root" &&
        o.name != "default_permissions" && o.name != "ro") {
      continue;
    }
    if (!out.empty()) out += ",";
    out += o.name;
    if (!o.value.empty()) out += "=" + escapeOption(o.value);
  }
  return out;
}

Error unmountHelper(const std::string& mountpoint, bool lazy) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return errors::Errno(errno);
  std::vector<std::string> argv = {"fusermount3", "-u"};
  if (lazy) argv.push_back("-z");
  argv.insert(argv.end(), {"--", mountpoint});
  Result<process::Child> child = process::Start({.argv = argv, .stdout_fd = p[1], .stderr_fd = p[1]});
  ::close(p[1]);
  if (!child.ok()) {
    ::close(p[0]);
    return Errorf("failed to run fusermount3: %v", child.error().node()->Next());
  }
  std::string output;
  char buf[1024];
  while (true) {
    ssize_t n = ::read(p[0], buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (output.size() < 64 * 1024) output.append(buf, static_cast<size_t>(n));
  }
  ::close(p[0]);
  ZX_ASSIGN_OR_RETURN(int status, child->Wait());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Error();
  std::string why = WIFEXITED(status) ? gofmt::Sprintf("exit status %d", WEXITSTATUS(status))
                                      : gofmt::Sprintf("signal %d", WTERMSIG(status));
  return Errorf("%s: %s", why, std::string(strings::TrimSpace(output)));
}

Result<Mounted> mount(const fs::FsPtr& f, const std::string& mountpoint) {
  fs::Debugf(f, "Mounting on %q", mountpoint);
  const std::string device = f->Name() + ":" + f->Root();
  const std::vector<MountOption> options = mountOptions(device);
  const mountlib::Options& mo = mountlib::Opt();

  // The two contradict each other (allow_root is allow_other restricted to root). The library
  // installed here no longer refuses the pair, so the refusal is made before anything is mounted.
  if (mo.AllowOther && mo.AllowRoot) {
    return errors::New("'allow_other' and 'allow_root' options are mutually exclusive");
  }
  auto s = std::make_shared<Server>();
  s->attr_timeout = mo.AttrTimeout;
  s->max_readahead = mo.MaxReadAhead.value();
  s->writeback = mo.WritebackCache;
  s->mountpoint = mountpoint;
  if (::pipe2(s->done_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return errors::Errno(errno);

  fuse_set_log_func(fuseLog);
  std::string prog = "zorvex", dash_o = "-o", opts = fuseOptionString(options), debug = "-d";
  std::vector<char*> argv = {prog.data(), dash_o.data(), opts.data()};
  if (Log().debug.load()) argv.push_back(debug.data());
  fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
  s->se = fuse_session_new(&args, &Ops(), sizeof(fuse_lowlevel_ops), s.get());
  fuse_opt_free_args(&args);
  if (s->se == nullptr) return fuseError("cannot make a FUSE session");
  if (fuse_session_mount(s->se, mountpoint.c_str()) != 0) {
    Error err = fuseError("cannot mount");
    fuse_session_destroy(s->se);
    s->se = nullptr;
    return err;
  }

  vfs::VFSPtr v = vfs::New(f, &vfs::vfsflags::VFSFlagsOpt());
  s->fs = std::make_unique<FS>(v, f, mo.AttrTimeout);

  s->group = std::make_unique<TaskGroup>(Context(), kServeTasks);
  {
    std::lock_guard<std::mutex> l(s->state_mu);
    s->running = kServeTasks;
  }
  for (int i = 0; i < kServeTasks; i++) {
    Server* raw = s.get();
    s->group->Go([raw](const Context&) {
      serveTask(raw);
      return Error();
    });
  }
  {
    std::unique_lock<std::mutex> l(s->state_mu);
    s->state_cv.wait_for(l, std::chrono::seconds(60), [&] { return s->initialised || s->running == 0; });
    if (!s->initialised) {
      Error err = s->serve_err ? s->serve_err : errors::New("the kernel did not initialise the FUSE connection");
      l.unlock();
      unmountHelper(mountpoint).Ignore();
      finishServe(s).Ignore();
      return err;
    }
  }

  Mounted m;
  m.VFS = v;
  m.serveDoneFd = s->done_pipe[0];
  m.waitServe = [s] { return finishServe(s); };
  m.unmount = [s, v, mountpoint, abandoned = m.abandoned] {
    waitForCloses(s.get());
    Error err = unmountHelper(mountpoint);
    if (err && err.Message().find("Device or resource busy") != std::string::npos) {
      // Left mounted, the mount point would be dead once this process ends ("Transport endpoint
      // is not connected"). It is detached instead: gone from the tree at once, while what is
      // still open in it goes on being served for a bounded time.
      if (Error lazy = unmountHelper(mountpoint, /*lazy=*/true)) {
        v->Shutdown();
        return err;
      }
      const auto wait = static_cast<int64_t>(kCloseWait.count());
      fs::Logf(nullptr, "The mount point %q is busy: detached it; waiting up to %ds for what is still open in it",
               mountpoint, wait);
      pollfd p{s->done_pipe[0], POLLIN, 0};
      int n;
      do {
        n = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kCloseWait).count()));
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        fs::Errorf(nullptr, "Files or directories still open in the detached mount after %ds: they fail from now on",
                   wait);
        *abandoned = true;
      }
      v->Shutdown();
      return Error();
    }
    v->Shutdown();
    return err;
  };
  return m;
}

namespace {

// The kernel mount may still be there (a busy mount point): the serving tasks go on answering it
// until the process ends, so what they use is kept rather than destroyed under them.
void keepServing(Mounted m) {
  static auto* kept = new std::vector<Mounted>();
  kept->push_back(std::move(m));
}

// Once the loop is over, SIGINT and SIGTERM have their default effect again: whatever the process
// still does on its way out, a signal ends it.
struct DefaultSignalsAtEnd {
  ~DefaultSignalsAtEnd() {
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
    g_signal_fd = -1;
  }
};

}  // namespace

Error Mount(fs::FsPtr f, const std::string& mountpoint) {
  if (mountlib::Opt().DebugFUSE) Log().debug = true;
  // The loop's signals are caught from before the kernel mount on: a SIGINT or SIGTERM that comes
  // while the mount is being set up is kept and unmounts it once it serves, rather than ending the
  // process with the kernel mount left behind.
  int sig_pipe[2];
  if (::pipe2(sig_pipe, O_CLOEXEC | O_NONBLOCK) != 0) {
    return errors::Wrap(errors::Errno(errno), "failed to mount FUSE fs");
  }
  g_signal_fd = sig_pipe[1];
  atexit::IgnoreSignals();
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
  DefaultSignalsAtEnd default_signals_at_end;
  // SIGHUP comes through the process's one reader, which the cache remotes join too.
  struct HupTarget {
    std::mutex mu;
    vfs::VFSPtr vfs;
  };
  auto hup = std::make_shared<HupTarget>();
  std::unique_ptr<sighup::Subscription> hup_sub = sighup::Subscribe([f, hup] {
    vfs::VFSPtr v;
    {
      std::lock_guard lock(hup->mu);
      v = hup->vfs;
    }
    if (!v) return;
    fs::Infof(f, "Signal received: hangup, flushing the directory cache");
    v->FlushDirCache();
  });

  auto mounted = mount(f, mountpoint);
  if (!mounted.ok()) return errors::Wrap(mounted.error(), "failed to mount FUSE fs");
  Mounted& m = *mounted;
  {
    std::lock_guard lock(hup->mu);
    hup->vfs = m.VFS;
  }

  if (int r = sd_notify(0, "READY=1"); r < 0) {
    // A service manager that cannot be told the mount is ready will not treat it as started:
    // the mount is taken down again rather than left serving with no one to stop it.
    Error err = errors::Wrap(errors::Errno(-r), "failed to notify systemd");
    if (Error u = m.unmount()) {
      fs::Errorf(nullptr, "failed to umount FUSE fs: %v", u);
      keepServing(std::move(m));
    } else {
      m.waitServe().Ignore();
    }
    return err;
  }
  mountlib::ReportReady();

  Error result;
  bool done = false;
  while (!done) {
    pollfd p[2] = {{sig_pipe[0], POLLIN, 0}, {m.serveDoneFd, POLLIN, 0}};
    int n = ::poll(p, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      result = errors::Errno(errno);
      break;
    }
    if (p[1].revents != 0) {
      result = m.waitServe();
      break;
    }
    unsigned char sigs[16];
    ssize_t got = ::read(sig_pipe[0], sigs, sizeof(sigs));
    for (ssize_t i = 0; i < got && !done; i++) {
      result = m.unmount();
      // After a successful unmount the serving tasks end by themselves; the session is closed
      // once they have. A detached mount whose files are still open is left to the end of the
      // process, which closes the kernel's connection.
      if (!result && !*m.abandoned) m.waitServe().Ignore();
      if (!result && *m.abandoned) keepServing(std::move(m));
      done = true;
    }
  }
  sd_notify(0, "STOPPING=1");
  if (result) {
    keepServing(std::move(m));
    return errors::Wrap(result, "failed to umount FUSE fs");
  }
  return Error();
}

}  // namespace zorvex::cmd::mount

/*
 * Checks the mount adapters and the mount option strings without a kernel mount: each test calls
 * the adapters directly and compares attributes, data or error numbers with fixed values. Files go
 * straight into an in-memory remote, the VFS's directory cache is flushed, and the adapters then
 * read them back through the VFS. Failures are compared as the number translateError gives, as
 * that is what a program would see. Most tests build their own fixtures and share nothing; the
 * option test instead changes the process-wide settings and has to put them back.
 */
#include "cmd/mount/fs.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "cmd/mount/mount.h"
#include "cmd/mountlib/mountlib.h"
#include "fs/fstest/logcapture.h"
#include "fs/fstest/memfs/memfs.h"
#include "fs/object/object.h"
#include "lib/io/io.h"
#include "vfs/errors.h"
#include "vfs/vfsflags/vfsflags.h"

namespace zorvex::cmd::mount {
namespace {

using std::chrono::seconds;

const Context ctx;

// A VFS over an in-memory remote, with files put straight into the remote.
struct Fixture {
  // Members are built in the order they are declared, not the order written here: v needs mem and
  // fs needs both, so mem must stay declared first and fs last. The remote, the VFS and the
  // adapters then all look at the same files.
  explicit Fixture(vfs::Options opt = vfs::DefaultOpt) : mem(memfs::New()), v(vfs::New(mem, &opt)), fs(v, mem, seconds(3)) {}

  // The ASSERT inside ends only this helper, not the calling test, which goes on after a failed
  // put.
  void put(const std::string& path, const std::string& data) {
    auto info = object::NewStaticObjectInfo(path, Time::Unix(1600000000), static_cast<int64_t>(data.size()), true,
                                            {}, nullptr);
    io::StringReader in(data);
    auto o = mem->Put(Context(), in, info, {});
    ASSERT_TRUE(o.ok()) << o.error().Message();
    v->FlushDirCache();  // the remote changed behind the VFS's back
  }

  // The path must name an existing file. The cast is unchecked, so a directory would be taken for
  // a file, and a failed Stat is only recorded before its result is used: an ASSERT cannot stand
  // in a function that returns a value.
  File file(const std::string& path) {
    auto n = v->Stat(Context(), path);
    EXPECT_TRUE(n.ok()) << path;
    return File(std::static_pointer_cast<vfs::File>(*n), seconds(3));
  }

  memfs::MemFsPtr mem;
  vfs::VFSPtr v;
  FS fs;
};

TEST(TranslateError, MapsTheInnermostCause) {
  struct Case {
    Error err;
    int want;
  } cases[] = {
      {Error(), 0},
      {vfs::ENOENT_(), ENOENT},
      {vfs::EEXIST_(), EEXIST},
      {vfs::EPERM_(), EPERM},
      {vfs::ECLOSED_(), EBADF},
      {vfs::ENOTEMPTY_(), ENOTEMPTY},
      {vfs::ESPIPE_(), ESPIPE},
      {vfs::EBADF_(), EBADF},
      {vfs::EROFS_(), EROFS},
      {vfs::ENOSYS_(), ENOSYS},
      {vfs::EINVAL_(), EINVAL},
      {errors::Wrap(errors::Wrap(vfs::ENOTEMPTY_(), "inner"), "outer"), ENOTEMPTY},
      {errors::New("remote said no"), EIO},
      {errors::Wrap(errors::New("remote said no"), "upload"), EIO},
      // A wrapper that is itself a VFS value does not count: only the innermost cause does.
      {errors::WithCause("x", errors::New("plain")), EIO},
      // Then the number an error carries: a full disk, a name too long, a refused argument.
      {errors::Wrap(errors::NewPathError("write", "/cache/f", errors::Errno(ENOSPC)), "copy"), ENOSPC},
      {errors::Wrap(errors::Errno(ENAMETOOLONG), "open RW handle failed to cache file"), ENAMETOOLONG},
      {errors::NewPathError("pwrite", "/cache/f", errors::Errno(EINVAL)), EINVAL},
      // A request the kernel interrupted (its context cancelled), however the VFS wrapped it.
      {ErrCanceled(), EINTR},
      {errors::Wrap(ErrCanceled(), "failed to transfer file from cache to remote"), EINTR},
  };
  // EXPECT rather than ASSERT, so one wrong row does not hide those after it; the message tells
  // which row failed.
  for (const Case& c : cases) EXPECT_EQ(translateError(c.err), c.want) << c.err.Message();
}

TEST(TranslateError, WhatBecomesEIOIsLogged) {
  fstest::LogCapture log;
  EXPECT_EQ(translateError(errors::Wrap(errors::New("remote said no"), "upload")), EIO);
  EXPECT_TRUE(log.Has("ERROR IO error: upload: remote said no")) << log.All();
  // Emptied so that the last check sees only what the ENOSPC and ENOENT translations logged, not
  // the EIO line from above.
  log.Clear();
  EXPECT_EQ(translateError(errors::Wrap(errors::Errno(ENOSPC), "copy")), ENOSPC);
  EXPECT_EQ(translateError(vfs::ENOENT_()), ENOENT);
  EXPECT_FALSE(log.Has("ERROR")) << log.All();
}

TEST(FileAttr, SizeTimesModeAndBlocks) {
  vfs::Options opt = vfs::DefaultOpt;
  opt.UID = 1234;
  opt.GID = 5678;
  opt.FilePerms = 0640;
  Fixture fx(opt);
  // The sizes sit around the 512-byte block edge, where the count rounds up: 512 bytes fill one
  // block, 513 need two.
  for (auto [size, blocks] : std::vector<std::pair<int, uint64_t>>{{0, 0}, {1, 1}, {512, 1}, {513, 2}}) {
    const std::string name = "f" + std::to_string(size);
    fx.put(name, std::string(size, 'x'));
    Attributes a = fx.file(name).Attr();
    EXPECT_EQ(a.Size, static_cast<uint64_t>(size));
    EXPECT_EQ(a.Blocks, blocks) << size;
    EXPECT_EQ(a.Mode, S_IFREG | 0640u);
    EXPECT_EQ(a.Uid, 1234u);
    EXPECT_EQ(a.Gid, 5678u);
    EXPECT_EQ(a.Valid, seconds(3));
    EXPECT_EQ(a.Mtime.UnixSec(), 1600000000);
    EXPECT_EQ(a.Atime.UnixSec(), 1600000000);
    EXPECT_EQ(a.Ctime.UnixSec(), 1600000000);
  }
  // Only the type bits are compared, as the options above set file permissions and not directory
  // ones.
  Attributes d = fx.fs.Root().Attr();
  EXPECT_EQ(d.Mode & S_IFMT, static_cast<uint32_t>(S_IFDIR));
  EXPECT_EQ(d.Size, 0u);
  EXPECT_EQ(d.Blocks, 0u);
}

TEST(Statfs, FixedFiguresOverwrittenByUsage) {
  Fixture fx;
  fx.mem->Features()->About = [](const Context&) -> Result<fs::Usage> {
    fs::Usage u;
    u.Total = 1000000;
    u.Used = 409600;
    u.Free = 5000000;
    return u;
  };
  StatfsResponse r = fx.fs.Statfs(ctx);
  // In 4096-byte blocks, rounded down: 1000000 / 4096 gives 244, and the 409600 used are exactly
  // 100 blocks, which leaves 144 free. Bavail comes from Free alone (5000000 / 4096 gives 1220),
  // so it may exceed Blocks.
  EXPECT_EQ(r.Blocks, 244u);
  EXPECT_EQ(r.Bfree, 144u);
  EXPECT_EQ(r.Bavail, 1220u);
  EXPECT_EQ(r.Files, 1000000000u);
  EXPECT_EQ(r.Bsize, 4096u);
  EXPECT_EQ(r.Namelen, 255u);

  Fixture none;
  // With no About to ask, the fixed figures stay: 2^38 blocks, which at 4096 bytes each make 2^50
  // bytes.
  none.mem->Features()->About = nullptr;
  StatfsResponse fixed = none.fs.Statfs(ctx);
  EXPECT_EQ(fixed.Blocks, uint64_t{1} << 38);
  EXPECT_EQ(fixed.Bfree, uint64_t{1} << 38);
  EXPECT_EQ(fixed.Bavail, uint64_t{1} << 38);
  EXPECT_EQ(fixed.Ffree, 1000000000u);
}

TEST(FileHandleRead, EndOfFileIsNoError) {
  Fixture fx;
  fx.put("ten", "0123456789");
  // The File here is a temporary; the handle stays usable because it holds the VFS handle shared.
  auto h = fx.file("ten").Open(ctx, O_RDONLY);
  ASSERT_TRUE(h.ok()) << h.error().Message();
  std::vector<std::byte> buf(8);
  // Asks for 8 bytes at offset 6 of 10, so only 4 can come.
  auto crossing = h->Read(ctx, buf, 6);
  ASSERT_TRUE(crossing.ok()) << crossing.error().Message();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf.data()), *crossing), "6789");
  auto past = h->Read(ctx, buf, 20);
  ASSERT_TRUE(past.ok()) << past.error().Message();
  EXPECT_EQ(*past, 0u);
  EXPECT_FALSE(h->Release(ctx));
}

TEST(Setattr, TruncateAndModTimeRules) {
  vfs::Options opt = vfs::DefaultOpt;
  opt.NoModTime = true;
  Fixture fx(opt);
  fx.put("f", "0123456789");
  fx.put("d/x", "x");
  // NoModTime: the time is left alone but the size is still set.
  SetattrRequest req{kSetattrSize | kSetattrMtime, 0, Time::Unix(1700000000)};
  // An Error is true when it holds one, so EXPECT_FALSE means success. The next line looks the
  // file up again and so checks the VFS's state, not a value kept in the adapter.
  EXPECT_FALSE(fx.file("f").Setattr(ctx, req));
  EXPECT_EQ(fx.file("f").Attr().Size, 0u);
  // The size's result is the result, even when the time was set: a refused size is reported.
  Fixture refused;
  refused.put("f", "0123456789");
  EXPECT_EQ(translateError(refused.file("f").Setattr(ctx, SetattrRequest{kSetattrSize | kSetattrMtime, 3, Time::Unix(1700000000)})), EPERM);
  // Still all 10 bytes: the refused request must not have cut the file.
  EXPECT_EQ(refused.file("f").Attr().Size, 10u);
  auto dir = fx.v->Stat(Context(), "d");
  ASSERT_TRUE(dir.ok());
  Dir d(std::static_pointer_cast<vfs::Dir>(*dir), seconds(1));
  // A directory ignores the size bit, and this VFS has NoModTime, so nothing is left to do and the
  // call succeeds.
  EXPECT_FALSE(d.Setattr(ctx, SetattrRequest{kSetattrSize | kSetattrMtime, 5, Time::Unix(1700000000)}));

  // With modification times, a file takes the request's time when both bits are set.
  Fixture times;
  times.put("f", "abc");
  // The put stored 1600000000, so 1500000000 can only come from the request. A directory differs:
  // there the now bit wins.
  EXPECT_FALSE(times.file("f").Setattr(ctx, SetattrRequest{kSetattrMtime | kSetattrMtimeNow, 0, Time::Unix(1500000000)}));
  EXPECT_EQ(times.file("f").Attr().Mtime.UnixSec(), 1500000000);
}

TEST(DirOps, ListingCreateRemoveAndRefusals) {
  Fixture fx;
  // Put out of name order, so the listing below shows that entries are sorted; "a" exists only
  // through the file in it.
  fx.put("b.txt", "b");
  fx.put("a/inner", "i");
  fx.put("c.txt", "c");
  auto entries = fx.fs.Root().ReadDirAll(ctx);
  ASSERT_TRUE(entries.ok());
  ASSERT_EQ(entries->size(), 3u);
  EXPECT_EQ((*entries)[0].Name, "a");
  EXPECT_EQ((*entries)[0].Type, 4u);
  EXPECT_EQ((*entries)[1].Name, "b.txt");
  EXPECT_EQ((*entries)[1].Type, 8u);
  EXPECT_EQ((*entries)[2].Name, "c.txt");
  EXPECT_EQ((*entries)[0].Inode, 0u);

  auto looked = fx.fs.Root().Lookup(ctx, "a");
  ASSERT_TRUE(looked.ok());
  EXPECT_TRUE(std::holds_alternative<Dir>(*looked));
  auto missing = fx.fs.Root().Lookup(ctx, "nope");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(translateError(missing.error()), ENOENT);

  // "a" still holds "inner", so the removal is refused.
  EXPECT_EQ(translateError(fx.fs.Root().Remove(ctx, "a")), ENOTEMPTY);
  EXPECT_EQ(fx.fs.Root().Link(), ENOSYS);
  File f = fx.file("b.txt");
  EXPECT_EQ(f.Getxattr(), ENOSYS);
  EXPECT_EQ(f.Listxattr(), ENOSYS);
  EXPECT_EQ(f.Setxattr(), ENOSYS);
  EXPECT_EQ(f.Removexattr(), ENOSYS);

  // A rename onto a file node is refused in this layer.
  Node file_node = f;
  Error err = fx.fs.Root().Rename(ctx, "c.txt", "d.txt", &file_node);
  EXPECT_EQ(err.Message(), "Unknown Dir type *mount.File");
  // The refusal carries no error number, hence EIO.
  EXPECT_EQ(translateError(err), EIO);

  vfs::Options ro = vfs::DefaultOpt;
  ro.ReadOnly = true;
  Fixture rofx(ro);
  auto created = rofx.fs.Root().Create(ctx, "new", O_WRONLY);
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(translateError(created.error()), EROFS);
}

TEST(MountOptions, FromTheSettings) {
  // Copies of the global settings, restored at the end. Only EXPECT may stand in between: a
  // failing ASSERT would return early and leave the changed settings to later tests.
  mountlib::Options saved = mountlib::Opt();
  const bool saved_ro = vfs::vfsflags::VFSFlagsOpt().ReadOnly;
  mountlib::Opt().VolumeName = "drive media";
  mountlib::Opt().AllowOther = true;
  // Not a whole number of seconds on purpose: the option is cut to "2", not rounded to 3.
  mountlib::Opt().DaemonTimeout = std::chrono::milliseconds(2500);
  vfs::vfsflags::VFSFlagsOpt().ReadOnly = true;
  std::vector<MountOption> got = mountOptions("drive:media,x\\y");
  std::vector<MountOption> want = {
      {"max_readahead", "131072"}, {"subtype", "zorvex"}, {"fsname", "drive:media,x\\y"}, {"volname", "drive media"},
      {"allow_other", ""},         {"ro", ""},            {"daemon_timeout", "2"},
  };
  EXPECT_EQ(got, want);
  // Only names on fuseOptionString's own list pass, so max_readahead, volname and daemon_timeout
  // drop out. The comma and the backslash in the device name each gain a backslash, or the comma
  // would end the fsname value early.
  EXPECT_EQ(fuseOptionString(got), "subtype=zorvex,fsname=drive:media\\,x\\\\y,allow_other,ro");
  mountlib::Opt() = saved;
  vfs::vfsflags::VFSFlagsOpt().ReadOnly = saved_ro;
}

}  // namespace
}  // namespace zorvex::cmd::mount

/*
 * Verifies a crypt remote against its plain source by comparing hashes, without decrypting the
 * stored data. The command resolves both remotes and calls cryptCheck, which picks one hash type
 * offered by the wrapped remote and passes a comparison callback to the generic checker. The
 * callback sets the wrapped object's stored hash against one computed by encrypting the plain file
 * again. Its failures are logged, counted and turned into a verdict rather than returned as
 * errors.
 */
#include "cmd/cryptcheck/cryptcheck.h"

#include <memory>

#include "backend/crypt/crypt.h"
#include "cmd/cmd.h"
#include "fs/features.h"
#include "fs/log.h"
#include "fs/operations/check.h"

namespace zorvex::cmd::cryptcheck {

namespace {

// --one-way
bool& oneWay() {
  // Made on first call, whether from building the command or reading the flag, and never freed, so
  // the pointer held by the flag stays valid.
  static bool* v = new bool(false);
  return *v;
}

// The comparison of one pair: dst is an object of the crypt remote fcrypt, src a plain object.
operations::CheckPair comparePair(const Context& ctx, const std::shared_ptr<backend::crypt::Fs>& fcrypt,
                                  hash::Type ht, const fs::ObjectPtr& dst, const fs::ObjectPtr& src) {
  // The first member of the returned pair means the files differ or could not be compared; the
  // second means there was no hash to compare.
  auto crypt_dst = std::dynamic_pointer_cast<backend::crypt::Object>(dst);
  if (crypt_dst == nullptr) {
    Error err = Errorf("%v is not a crypt object", dst);
    fs::CountError(err);
    fs::Errorf(dst, "%v", err);
    return {true, false};
  }
  // The hash needed is that of the encrypted bytes, which the wrapped object reports, so the crypt
  // layer is taken off first.
  fs::ObjectPtr underlying = crypt_dst->UnWrap();
  Result<std::string> stored = underlying->Hash(ctx, ht);
  if (!stored.ok()) {
    fs::CountError(stored.error());
    fs::Errorf(dst, "Error reading hash from underlying %v: %v", underlying, stored.error());
    return {true, false};
  }
  // An empty hash is neither a match nor a difference. Returning here also saves reading and
  // encrypting the source file for nothing.
  if (stored->empty()) return {false, true};
  // The stored object is passed along because its nonce is needed: encrypting with another nonce
  // would give different bytes, and so a different hash, for equal content.
  Result<std::string> computed = fcrypt->ComputeHash(ctx, crypt_dst, src, ht);
  if (!computed.ok()) {
    fs::CountError(computed.error());
    fs::Errorf(dst, "Error computing hash: %v", computed.error());
    return {true, false};
  }
  if (computed->empty()) return {false, true};
  if (*computed == *stored) {
    fs::Debugf(src, "OK");
    return {false, false};
  }
  Error err = Errorf("hashes differ (%s:%s) %q vs (%s:%s) %q", fcrypt->Name(), fcrypt->Root(), *computed,
                     src->Fs()->Name(), src->Fs()->Root(), *stored);
  // The mismatch is added to the error statistics as well as being returned as a difference.
  fs::CountError(err);
  fs::Errorf(src, "%v", err);
  return {true, false};
}

}  // namespace

Error cryptCheck(const Context& ctx, const fs::FsPtr& fdst, const fs::FsPtr& fsrc, bool oneway) {
  // The crypt remote must be the destination; swapped arguments fail here, before anything is
  // listed.
  auto fcrypt = std::dynamic_pointer_cast<backend::crypt::Fs>(fdst);
  if (fcrypt == nullptr) return Errorf("%s:%s is not a crypt remote", fdst->Name(), fdst->Root());
  fs::FsPtr underlying = fcrypt->UnWrap();
  // One type is fixed for the whole run from what the wrapped remote supports, so stored and
  // computed hashes are always of the same kind.
  const hash::Type ht = underlying->Hashes().GetOne();
  if (ht == hash::None) return Errorf("%s:%s does not support any hashes", underlying->Name(), underlying->Root());
  fs::Infof(nullptr, "Using %v for hash comparisons", ht);
  // Captures the shared pointer by value, so the crypt remote stays alive as long as the callback
  // does.
  auto check = [fcrypt, ht](const Context& c, const fs::ObjectPtr& dst, const fs::ObjectPtr& src) {
    return comparePair(c, fcrypt, ht, dst, src);
  };
  return operations::CheckFn(ctx, fdst, fsrc, check, oneway);
}

command::Command& Cmd() {
  static command::Command* c = [] {
    // This inner c hides the static one outside, which receives its value when the lambda returns.
    auto* c = new command::Command(command::CommandInfo{
        .Use = "cryptcheck remote:path cryptedremote:path",
        .Short = "Cryptcheck checks the integrity of a crypted remote.",
        .Long = R"(zorvex cryptcheck checks a remote against a crypted remote. This is the
equivalent of running zorvex check, but able to check the checksums of
the crypted remote.

For it to work the underlying remote of the cryptedremote must support
some kind of checksum.

It works by reading the nonce from each file on the cryptedremote: and
using that to encrypt each file on the remote:. It then checks the
checksum of the underlying file on the cryptedremote: against the
checksum of the file it has just encrypted.

Use it like this

    zorvex cryptcheck /path/to/files encryptedremote:path

You can use it like this also, but that will involve downloading all
the files in remote:path.

    zorvex cryptcheck remote:path encryptedremote:path

After it has run it will log the status of the encryptedremote:.

If you supply the --one-way flag, it will only check that files in the
source match the files in the destination, not the other way around.
This means that extra files in the destination that are not in the
source will not trigger an error.
)",
        .Run =
            [](command::Command& self, const std::vector<std::string>& args) {
              CheckArgs(2, 2, self, args);
              SrcDst fsd = NewFsSrcDst(args);
              // The plain remote is the first argument and the crypt remote the second, while
              // cryptCheck takes them the other way round. The flag is read inside the closure,
              // after parsing. The first switch is false where the copy commands, whose work is
              // retried, pass true.
              cmd::Run(false, true, self, [&] { return cryptCheck(Context(), fsd.dst, fsd.src, oneWay()); });
            },
    });
    // Binds the flag to the same bool that the closure above reads through oneWay().
    c->Flags()->BoolVarP(&oneWay(), "one-way", "", false, "Check one way only, source files must exist on destination");
    return c;
  }();
  return *c;
}

void Register() { RootCommand().AddCommand(&Cmd()); }

}  // namespace zorvex::cmd::cryptcheck

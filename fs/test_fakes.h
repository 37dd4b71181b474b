/*
 * Supplies in-memory fakes of an object, a listing entry and a remote, so that code written
 * against the interfaces can run without storage. Answers are constants or values given to the
 * constructors, and no method changes a fake's own state. A successful lookup on FakeFs creates a
 * new FakeObject, while its List returns no entries, so a name that a lookup finds does not show
 * up in a listing.
 */
#pragma once
// Small fakes of the remote interfaces for the tests of this package.
#include <string>

#include "fs/errors.h"
#include "fs/features.h"
#include "fs/types.h"

namespace zorvex::fs::testing {

// An object that is only a name; optionally it wraps another object and has a MIME type.
class FakeObject : public Object, public ObjectUnWrapper, public MimeTyper {
 public:
  explicit FakeObject(std::string remote, ObjectPtr inner = nullptr, std::string mime = "")
      : remote_(std::move(remote)), inner_(std::move(inner)), mime_(std::move(mime)) {}
  // Null even for an object made by FakeFs::NewObject, so code under test must not dereference the
  // owner.
  InfoPtr Fs() const override { return nullptr; }
  std::string Remote() const override { return remote_; }
  std::string String() const override { return remote_; }
  Time ModTime(const Context&) override { return Time(); }
  int64_t Size() const override { return 0; }
  bool Storable() const override { return true; }
  Result<std::string> Hash(const Context&, hash::Type) override { return hash::ErrUnsupported(); }
  Result<ReadCloserPtr> Open(const Context&, const OpenOptions&) override { return ErrorNotImplemented(); }
  Error Remove(const Context&) override { return ErrorNotImplemented(); }
  Error SetModTime(const Context&, Time) override { return ErrorCantSetModTime(); }
  Error Update(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return ErrorNotImplemented();
  }
  // With the default null inner, UnWrapObject stops here and returns this object; with A wrapping
  // B it goes on to B.
  ObjectPtr UnWrap() override { return inner_; }
  std::string MimeType(const Context&) override { return mime_; }

 private:
  std::string remote_;
  ObjectPtr inner_;
  std::string mime_;
};

// A directory entry that is neither an object nor a directory.
class OddEntry : public DirEntry {
 public:
  Time ModTime(const Context&) override { return Time(); }
  std::string Remote() const override { return "odd"; }
  int64_t Size() const override { return 0; }
  std::string String() const override { return "odd"; }
};

// A remote whose NewObject answers a fixed error and whose precision is settable.
class FakeFs : public Fs {
 public:
  explicit FakeFs(std::chrono::nanoseconds precision = std::chrono::nanoseconds(1), Error new_object_err = Error())
      : precision_(precision), new_object_err_(std::move(new_object_err)) {}
  fs::Features* Features() override { return &features_; }
  hash::Set Hashes() const override { return {}; }
  std::string Name() const override { return "fake"; }
  // With the default of 1 ns, GetModifyWindow keeps any configured window of 1 ns or more; passing
  // ModTimeNotSupported makes it return that value at once.
  std::chrono::nanoseconds Precision() const override { return precision_; }
  std::string Root() const override { return ""; }
  std::string String() const override { return "fake"; }
  Result<DirEntries> List(const Context&, const std::string&) override { return DirEntries(); }
  Error Mkdir(const Context&, const std::string&) override { return Error(); }
  Result<ObjectPtr> NewObject(const Context&, const std::string& remote) override {
    // A default Error counts as no error, so every name is found unless the test supplies one;
    // supplying ErrorObjectNotFound() makes FileExists answer false.
    if (new_object_err_) return new_object_err_;
    return ObjectPtr(std::make_shared<FakeObject>(remote));
  }
  Result<ObjectPtr> Put(const Context&, io::Reader&, const ObjectInfoPtr&, const OpenOptions&) override {
    return ErrorNotImplemented();
  }
  Error Rmdir(const Context&, const std::string&) override { return Error(); }

 private:
  fs::Features features_;
  std::chrono::nanoseconds precision_;
  Error new_object_err_;
};

}  // namespace zorvex::fs::testing

// Temporary bodies while the library is being filled in: every operation fails.
#include "swift/swift.h"

namespace zorvex::swift {
namespace {
// Built afresh on each call and with a message only, unlike the FIXED errors below, which carry a
// status code.
zorvex::Error NotYet() { return errors::New("swift: not implemented yet"); }
}  // namespace

// Wraps a swift::Error in the general error type, which lets StatusOf find the typed error again
// and read its code.
zorvex::Error newError(int status, std::string text) {
  return zorvex::Error(std::make_shared<swift::Error>(status, std::move(text)));
}
// Gives 0 when err holds no swift::Error, so 0 means "no status known" and is not a status itself.
// For example, the error from ErrObjectCorrupted() gives 422.
int StatusOf(const zorvex::Error& err) {
  const swift::Error* e = errors::As<swift::Error>(err);
  return e ? e->StatusCode : 0;
}
// Defines a function that builds its error on the first call and returns a copy of it on each
// call. The function-local static makes that first call thread-safe and independent of
// initialisation order between source files. The heap object is deliberately never deleted, so the
// error can still be used while other statics are destroyed at exit.
#define FIXED(name, code, text)                          \
  zorvex::Error name() {                                 \
    static const zorvex::Error* e = new zorvex::Error(newError(code, text)); \
    return *e;                                           \
  }
// Codes are not unique: a missing container and a missing object both carry 404, so the status
// alone can't tell those two apart.
FIXED(ErrNotModified, 304, "Not Modified")
FIXED(ErrBadRequest, 400, "Bad Request")
FIXED(ErrAuthorizationFailed, 401, "Authorization Failed")
FIXED(ErrContainerNotFound, 404, "Container Not Found")
FIXED(ErrContainerNotEmpty, 409, "Container Not Empty")
FIXED(ErrObjectNotFound, 404, "Object Not Found")
FIXED(ErrObjectCorrupted, 422, "Object Corrupted")
FIXED(ErrTimeout, 408, "Timeout when reading or writing data")
FIXED(ErrForbidden, 403, "Operation forbidden")
FIXED(ErrTooLargeObject, 413, "Too Large Object")
FIXED(ErrRateLimit, 498, "Rate Limit")
FIXED(ErrTooManyRequests, 429, "TooManyRequests")
#undef FIXED
zorvex::Error ErrNotLargeObject() { static const zorvex::Error* e = new zorvex::Error(errors::New("Not a large object")); return *e; }
// Made with errors::New like ErrNotLargeObject above, so it has a message but no status code.
zorvex::Error ErrSLONotSupported() { static const zorvex::Error* e = new zorvex::Error(errors::New("SLO not supported")); return *e; }
// The three tables are separate objects, created empty on first use and never freed, so the
// returned references stay valid until the process ends. A lookup of a status in them finds no
// entry.
const errorMap& authErrors() { static const errorMap* m = new errorMap; return *m; }
const errorMap& containerErrors() { static const errorMap* m = new errorMap; return *m; }
const errorMap& objectErrors() { static const errorMap* m = new errorMap; return *m; }

// An absent header and one present with an empty value both give an empty string; use contains
// where the difference matters. Using find keeps the lookup const, with no entry added for a
// missing name.
std::string Headers::Get(const std::string& name) const { auto it = find(name); return it == end() ? std::string() : it->second; }
// The prefix is ignored and the result is empty whatever headers are held, as in the three
// variants below.
swift::Metadata Headers::Metadata(std::string_view) const { return {}; }
swift::Metadata Headers::AccountMetadata() const { return {}; }
swift::Metadata Headers::ContainerMetadata() const { return {}; }
swift::Metadata Headers::ObjectMetadata() const { return {}; }
// Presence alone decides; the header's value is not read, here or in the SLO test below.
bool Headers::IsLargeObjectDLO() const { return contains("X-Object-Manifest"); }
bool Headers::IsLargeObjectSLO() const { return contains("X-Static-Large-Object"); }
// True for either kind, so a caller that must treat the two differently has to ask the specific
// tests above.
bool Headers::IsLargeObject() const { return IsLargeObjectDLO() || IsLargeObjectSLO(); }
// The reverse direction, from metadata to headers, also gives an empty set, so a round trip keeps
// no entries.
swift::Headers Metadata::Headers(std::string_view) const { return {}; }
swift::Headers Metadata::AccountHeaders() const { return {}; }
swift::Headers Metadata::ContainerHeaders() const { return {}; }
swift::Headers Metadata::ObjectHeaders() const { return {}; }
// Reports an error instead of a zero time, so the result has to be checked before its value is
// used.
Result<Time> Metadata::GetModTime() const { return NotYet(); }
// Stores nothing: the metadata is unchanged, and GetModTime fails after this call just as before
// it.
void Metadata::SetModTime(const Time&) {}

// A null pointer, with no error beside it; test it before dereferencing. The same goes for
// ClientTransport, which also drops its reference to the client on return.
std::shared_ptr<Transport> DefaultTransport() { return nullptr; }
std::shared_ptr<Transport> ClientTransport(std::shared_ptr<httpclient::Client>) { return nullptr; }
Result<std::shared_ptr<Authenticator>> newAuth(const Connection&) { return NotYet(); }
// The answers here are constants and do not depend on what the SwiftInfo holds: neither feature is
// reported, and the minimum segment size is 1.
bool SwiftInfo::SupportsBulkDelete() const { return false; }
bool SwiftInfo::SupportsSLO() const { return false; }
int64_t SwiftInfo::SLOMinSegmentSize() const { return 1; }
// Both halves of the pair are empty, so options set by the caller add neither query values nor
// headers.
std::pair<Values, swift::Headers> ContainersOpts::parse() const { return {}; }
std::pair<Values, swift::Headers> ObjectsOpts::parse() const { return {}; }
// Returns without calling the attempt function even once, so side effects expected from it do not
// happen.
zorvex::Error withLORetry(const Context&, int64_t, const std::function<LOAttempt()>&) { return NotYet(); }
// The failure is kept apart from the number, so it can't be mistaken for a header whose value is
// 0.
Result<int64_t> getInt64FromHeader(const httpclient::Response&, std::string_view) { return NotYet(); }

// Both nested types are defined ahead of the constructor and destructor, so they are complete
// types where those two are defaulted. Keep that order: a smart pointer such as unique_ptr can't
// delete an incomplete type.
struct Connection::Internals {};
struct Connection::UrlAndToken {};
Connection::Connection() = default;
Connection::~Connection() = default;
zorvex::Error Connection::ApplyEnvironment() { return NotYet(); }
zorvex::Error Connection::Authenticate(const Context&) { return NotYet(); }
// Agrees with Authenticate, which never succeeds, and so holds before and after UnAuthenticate as
// well.
bool Connection::Authenticated() { return false; }
void Connection::UnAuthenticate() {}
// Like GetAuthToken below, this has no way to report an error; an empty string is all the caller
// gets.
std::string Connection::GetStorageUrl() { return {}; }
std::string Connection::GetAuthToken() { return {}; }
// The result is default-constructed and only err is set, so the caller must look at err before any
// other field.
CallResult Connection::Call(const Context&, std::string, RequestOpts) { CallResult r; r.err = NotYet(); return r; }
CallResult Connection::storage(const Context&, RequestOpts) { CallResult r; r.err = NotYet(); return r; }
Result<SwiftInfo> Connection::QueryInfo(const Context&) { return NotYet(); }
Result<SwiftInfo> Connection::cachedQueryInfo(const Context&) { return NotYet(); }
// The options pointer is not dereferenced in any of these listing calls, so a null one is harmless
// here.
Result<std::vector<std::string>> Connection::ContainerNames(const Context&, const ContainersOpts*) { return NotYet(); }
Result<std::vector<swift::Container>> Connection::Containers(const Context&, const ContainersOpts*) { return NotYet(); }
Result<std::vector<swift::Container>> Connection::ContainersAll(const Context&, const ContainersOpts*) { return NotYet(); }
Result<std::vector<std::string>> Connection::ContainerNamesAll(const Context&, const ContainersOpts*) { return NotYet(); }
// The first brace is an empty list and the second member the error, so an empty listing must not
// be read as an empty container without checking the error.
Listing<std::string> Connection::ObjectNames(const Context&, std::string_view, const ObjectsOpts*) { return {{}, NotYet()}; }
Listing<swift::Object> Connection::Objects(const Context&, std::string_view, const ObjectsOpts*) { return {{}, NotYet()}; }
// The walk function is not called, not even with an empty page.
zorvex::Error Connection::ObjectsWalk(const Context&, std::string_view, const ObjectsOpts*, const ObjectsWalkFn&) { return NotYet(); }
Listing<swift::Object> Connection::ObjectsAll(const Context&, std::string_view, const ObjectsOpts*) { return {{}, NotYet()}; }
Listing<std::string> Connection::ObjectNamesAll(const Context&, std::string_view, const ObjectsOpts*) { return {{}, NotYet()}; }
AccountResult Connection::Account(const Context&) { AccountResult r; r.err = NotYet(); return r; }
zorvex::Error Connection::AccountUpdate(const Context&, const swift::Headers&) { return NotYet(); }
zorvex::Error Connection::ContainerCreate(const Context&, std::string_view, const swift::Headers&) { return NotYet(); }
zorvex::Error Connection::ContainerDelete(const Context&, std::string_view) { return NotYet(); }
ContainerResult Connection::Container(const Context&, std::string_view) { ContainerResult r; r.err = NotYet(); return r; }
zorvex::Error Connection::ContainerUpdate(const Context&, std::string_view, const swift::Headers&) { return NotYet(); }
ObjectResult Connection::Object(const Context&, std::string_view, std::string_view) { ObjectResult r; r.err = NotYet(); return r; }
ObjectResult Connection::objectBase(const Context&, std::string_view, std::string_view) { ObjectResult r; r.err = NotYet(); return r; }
zorvex::Error Connection::ObjectUpdate(const Context&, std::string_view, std::string_view, const swift::Headers&) { return NotYet(); }
HeadersResult Connection::ObjectCopy(const Context&, std::string_view, std::string_view, std::string_view, std::string_view, const swift::Headers&) { return {{}, NotYet()}; }
zorvex::Error Connection::ObjectMove(const Context&, std::string_view, std::string_view, std::string_view, std::string_view) { return NotYet(); }
zorvex::Error Connection::ObjectUpdateContentType(const Context&, std::string_view, std::string_view, std::string_view) { return NotYet(); }
zorvex::Error Connection::ObjectDelete(const Context&, std::string_view, std::string_view) { return NotYet(); }
// The reader is left untouched, so the caller's stream stays at the position it had before the
// call.
HeadersResult Connection::objectPut(const Context&, std::string_view, std::string_view, io::Reader&, bool, std::string_view, std::string_view, const swift::Headers&, const std::optional<Values>&) { return {{}, NotYet()}; }
HeadersResult Connection::ObjectPut(const Context&, std::string_view, std::string_view, io::Reader&, bool, std::string_view, std::string_view, const swift::Headers&) { return {{}, NotYet()}; }
zorvex::Error Connection::ObjectPutBytes(const Context&, std::string_view, std::string_view, std::span<const std::byte>, std::string_view) { return NotYet(); }
zorvex::Error Connection::ObjectPutString(const Context&, std::string_view, std::string_view, std::string_view, std::string_view) { return NotYet(); }
// Failure shows only as a null pointer, with no error value to explain it. Callers have to test
// the pointer before Write or Close.
std::unique_ptr<ObjectCreateFile> Connection::ObjectCreate(const Context&, std::string_view, std::string_view, bool, std::string_view, std::string_view, const swift::Headers&) { return nullptr; }
OpenResult Connection::objectOpen(const Context&, std::string_view, std::string_view, bool, const swift::Headers&, const std::optional<Values>&) { OpenResult r; r.err = NotYet(); return r; }
OpenResult Connection::ObjectOpen(const Context&, std::string_view, std::string_view, bool, const swift::Headers&) { OpenResult r; r.err = NotYet(); return r; }
// Nothing is written to the writer before the error comes back, so the destination holds no
// partial object.
HeadersResult Connection::ObjectGet(const Context&, std::string_view, std::string_view, io::Writer&, bool, const swift::Headers&) { return {{}, NotYet()}; }
BytesResult Connection::ObjectGetBytes(const Context&, std::string_view, std::string_view) { return {{}, NotYet()}; }
BytesResult Connection::ObjectGetString(const Context&, std::string_view, std::string_view) { return {{}, NotYet()}; }
std::string Connection::ObjectTempUrl(std::string_view, std::string_view, std::string_view, std::string_view, const Time&) { return {}; }
// The error sits beside an empty BulkDeleteResult: it reports that the call as a whole failed and
// says nothing of single objects.
std::pair<BulkDeleteResult, zorvex::Error> Connection::BulkDelete(const Context&, std::string_view, const std::vector<std::string>&) { return {{}, NotYet()}; }
std::pair<BulkDeleteResult, zorvex::Error> Connection::doBulkDelete(const Context&, const std::vector<std::string>&) { return {{}, NotYet()}; }
std::pair<BulkUploadResult, zorvex::Error> Connection::BulkUpload(const Context&, std::string_view, io::Reader&, std::string_view, const swift::Headers&) { return {{}, NotYet()}; }
zorvex::Error Connection::VersionContainerCreate(const Context&, std::string_view, std::string_view) { return NotYet(); }
zorvex::Error Connection::VersionEnable(const Context&, std::string_view, std::string_view) { return NotYet(); }
zorvex::Error Connection::VersionDisable(const Context&, std::string_view) { return NotYet(); }
Listing<std::string> Connection::VersionObjectList(const Context&, std::string_view, std::string_view) { return {{}, NotYet()}; }

// Defined before the destructor below, which is defaulted here and not inline so that State is
// complete at that point.
struct ObjectCreateFile::State {};
ObjectCreateFile::~ObjectCreateFile() = default;
// A count of 0 goes with the error: no byte of the span was taken.
io::IoResult ObjectCreateFile::Write(std::span<const std::byte>) { return {0, NotYet()}; }
zorvex::Error ObjectCreateFile::Close() { return NotYet(); }
Result<swift::Headers> ObjectCreateFile::Headers() { return NotYet(); }
struct ObjectOpenFile::State {};
// Takes ownership of the state; the caller's pointer is empty afterwards. State has to be complete
// here too, since the constructor may need to destroy it.
ObjectOpenFile::ObjectOpenFile(std::unique_ptr<State> s) : s_(std::move(s)) {}
ObjectOpenFile::~ObjectOpenFile() = default;
// Reports 0 bytes and leaves the buffer as it was. The error marks a failure, not the end of the
// data, so a read loop must not treat it as a finished object.
io::IoResult ObjectOpenFile::Read(std::span<std::byte>) { return {0, NotYet()}; }
Result<int64_t> ObjectOpenFile::Seek(int64_t, int) { return NotYet(); }
Result<int64_t> ObjectOpenFile::Length() { return NotYet(); }
// Close returns an error as well, so a caller that checks only Close still learns of the failure.
zorvex::Error ObjectOpenFile::Close() { return NotYet(); }

}  // namespace zorvex::swift

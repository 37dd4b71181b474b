/*
 * Answers the DLNA actions by which a media player browses a VFS tree and asks which formats are
 * offered. A Browse body is parsed into a request, its object ID is decoded to an absolute path,
 * and the VFS nodes found there are rendered as DIDL-Lite XML. Object IDs hold the whole path in
 * escaped form, so no table of IDs is kept between calls. Directories are shown along with video,
 * audio and image files; other files are left out, and one MIME check decides this for listings
 * and for single objects.
 */
#include "cmd/serve/dlna/cds.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <pugixml.hpp>

#include "fs/dir.h"
#include "fs/fspath/fspath.h"
#include "fs/log.h"
#include "lib/strings/strings.h"
#include "vfs/dir.h"
#include "vfs/file.h"

namespace zorvex::cmd::serve::dlna {
namespace {

struct MimeEntry {
  const char* type;
  std::vector<const char*> exts;
};

// The table is allocated once and never freed, so no destructor runs at exit while another thread
// may still read it.
const std::vector<MimeEntry>& MediaTypes() {
  static const auto* t = new std::vector<MimeEntry>{
      {"audio/flac", {".flac"}},
      {"audio/mpeg", {".mpga", ".mpega", ".mp2", ".mp3", ".m4a"}},
      {"audio/ogg", {".oga", ".ogg", ".opus", ".spx"}},
      {"audio/x-wav", {".wav"}},
      {"image/tiff", {".tiff", ".tif"}},
      {"video/dv", {".dif", ".dv"}},
      {"video/fli", {".fli"}},
      {"video/mpeg", {".mpeg", ".mpg", ".mpe"}},
      {"video/MP2T", {".ts"}},
      {"video/mp4", {".mp4"}},
      {"video/quicktime", {".qt", ".mov"}},
      {"video/ogg", {".ogv"}},
      {"video/webm", {".webm"}},
      {"video/x-msvideo", {".avi"}},
      {"video/x-matroska", {".mpv", ".mkv"}},
  };
  return *t;
}

// This list is only advertised by GetProtocolInfo. Browse doesn't consult it: a file is shown by
// the prefix of its MIME type, so adding a format here does not make files of that type appear.
constexpr const char* kSourceFormats[] = {
    "video/mpeg", "video/mp4",  "video/vnd.dlna.mpeg-tts", "video/avi",  "video/x-matroska", "video/x-ms-wmv",
    "video/wtv",  "audio/mpeg", "audio/mp3",               "audio/mp4",  "audio/x-ms-wma",   "audio/wav",
    "audio/L16",  "image/jpeg", "image/png",               "image/gif",  "image/tiff",
};

// The containers use "/" as their id, while object::ID gives the root as "0". objectFromID turns
// both into the root path, so either can be browsed.
constexpr char kFeatureList[] =
    "<Features xmlns=\"urn:schemas-upnp-org:av:avs\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
    "xsi:schemaLocation=\"urn:schemas-upnp-org:av:avs http://www.upnp.org/schemas/av/avs.xsd\">\n"
    "\t<Feature name=\"samsung.com_BASICVIEW\" version=\"1\">\n"
    "\t\t<container id=\"/\" type=\"object.item.imageItem\"/>\n"
    "\t\t<container id=\"/\" type=\"object.item.audioItem\"/>\n"
    "\t\t<container id=\"/\" type=\"object.item.videoItem\"/>\n"
    "\t</Feature>\n"
    "</Features>";

// Clients choose their own namespace prefixes, so elements are matched without them: "u:ObjectID"
// and "ObjectID" both give "ObjectID".
std::string_view LocalName(std::string_view n) {
  size_t c = n.find(':');
  return c == std::string_view::npos ? n : n.substr(c + 1);
}

struct browse {
  std::string ObjectID;
  std::string BrowseFlag;
  std::string Filter;
  int64_t StartingIndex = 0;
  int64_t RequestedCount = 0;
};

// Surrounding whitespace is dropped and an empty value counts as 0, so an empty element acts like
// a missing one. Negative numbers are parsed here and turned down later by Handle.
Result<int64_t> ParseInt(const std::string& raw) {
  std::string s = raw;
  s.erase(0, s.find_first_not_of(" \t\r\n"));
  // For a string of blanks the line above has already emptied s; find_last_not_of then returns
  // npos, npos + 1 wraps to 0, and the erase is harmless.
  s.erase(s.find_last_not_of(" \t\r\n") + 1);
  if (s.empty()) return int64_t{0};
  int64_t v = 0;
  const char* b = s.data();
  if (*b == '+') ++b;
  auto [p, ec] = std::from_chars(b, s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return Errorf("strconv.ParseInt: parsing %q: value out of range", s);
  // The whole text must be consumed, so "12abc" is an error rather than 12. A lone "+" leaves no
  // digits and fails as well.
  if (ec != std::errc() || p != s.data() + s.size() || b == s.data() + s.size()) {
    return Errorf("strconv.ParseInt: parsing %q: invalid syntax", s);
  }
  return v;
}

// Takes the arguments from the direct children of the document element, whose own name is not
// checked. Unknown elements are skipped, missing ones keep the defaults of browse, and the last of
// a repeated element wins. The first number that fails to parse ends the call with its error.
Result<browse> ReadBrowse(const std::string& body) {
  pugi::xml_document doc;
  pugi::xml_parse_result pr = doc.load_buffer(body.data(), body.size(), pugi::parse_default, pugi::encoding_utf8);
  if (!pr) return errors::New(pr.status == pugi::status_no_document_element ? "EOF" : std::string("XML syntax error: ") + pr.description());
  pugi::xml_node action = doc.document_element();
  if (!action) return errors::New("EOF");
  browse b;
  for (pugi::xml_node c : action.children()) {
    if (c.type() != pugi::node_element) continue;
    std::string_view n = LocalName(c.name());
    std::string text = c.text().get();
    if (n == "ObjectID") {
      b.ObjectID = text;
    } else if (n == "BrowseFlag") {
      b.BrowseFlag = text;
    } else if (n == "Filter") {
      b.Filter = text;
    } else if (n == "StartingIndex") {
      ZX_ASSIGN_OR_RETURN(b.StartingIndex, ParseInt(text));
    } else if (n == "RequestedCount") {
      ZX_ASSIGN_OR_RETURN(b.RequestedCount, ParseInt(text));
    }
  }
  return b;
}

// The elements are joined as they are, so each must already be well-formed XML with its text
// escaped, as cdsObjectToUpnpavObject does.
std::string DIDLLite(const std::vector<std::string>& elements) {
  std::string out =
      "<DIDL-Lite xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\" "
      "xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" xmlns:dlna=\"urn:schemas-dlna-org:metadata-1-0/\">";
  for (const std::string& e : elements) out += e;
  return out + "</DIDL-Lite>";
}

}  // namespace

// Runs once per process however often it is called. A type that cannot be registered ends the
// program.
void addMimeTypes() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (const MimeEntry& e : MediaTypes()) {
      for (const char* ext : e.exts) {
        if (Error err = fs::AddExtensionType(ext, e.type)) {
          fs::LogPrintf(fs::LogLevelEmergency, nullptr, "failed to register MIME type %s: %v", e.type, err);
          std::abort();
        }
      }
    }
  });
}

// The value stays the same for the life of the process, and Browse and GetSystemUpdateID both
// report it.
std::string updateIDString() { return std::to_string(getpid()); }

std::string contentFeatures() { return "DLNA.ORG_OP=01;DLNA.ORG_CI=0"; }

// A plus sign decodes to a space, the query-string rule that matches the escaping done in
// object::ID. On failure the error quotes the part that could not be decoded.
Result<std::string> queryUnescape(std::string_view s) {
  std::string_view bad;
  auto out = strings::PercentDecode(s, /*plus_is_space=*/true, &bad);
  if (!out) return Errorf("invalid URL escape %q", bad);
  return std::move(*out);
}

// The root has the fixed ID "0"; any other object uses its escaped path, which objectFromID
// reverses. A path without a leading slash is a programming error and aborts, since the ID made
// from it could not be resolved again.
std::string object::ID() const {
  if (IsRoot()) return "0";
  if (Path.empty() || Path[0] != '/') {
    fs::LogPrintf(fs::LogLevelEmergency, nullptr, "Relative object path: %s", Path);
    std::abort();
  }
  return strings::QueryEscape(Path);
}

// Cuts the path at its last slash: "/a/b" gives the ID of "/a". For "/a" the slash is at 0 and the
// cut would leave an empty string, so "/" is used and the result is "0". The root itself has the
// parent "-1".
std::string object::ParentID() const {
  if (IsRoot()) return "-1";
  size_t slash = Path.rfind('/');
  object parent{slash == 0 ? "/" : Path.substr(0, slash)};
  return parent.ID();
}

// The order matters: the path is decoded first, then cleaned, and the checks run on the final
// form, the one that reaches the VFS. Thus an escaped NUL or a relative path is caught after
// decoding.
Result<object> objectFromID(const std::string& id) {
  ZX_ASSIGN_OR_RETURN(std::string p, queryUnescape(id));
  if (p == "0") p = "/";
  p = fspath::Clean(p);
  // A NUL would end the name at the file system: "a%00.mkv" must not name "a".
  if (p.find('\0') != std::string::npos) return Errorf("bad ObjectID %q", p);
  if (p.empty() || p[0] != '/') return Errorf("bad ObjectID %v", p);
  return object{p};
}

// The slash is part of the prefix, so only the whole top-level type matches: "video/mp4" gives
// "video", and "application/pdf" gives nothing. The word returned also becomes part of the UPnP
// class, as in "videoItem".
std::optional<std::string> mediaKind(const std::string& mime) {
  for (const char* k : {"video", "audio", "image"}) {
    std::string prefix = std::string(k) + "/";
    if (mime.rfind(prefix, 0) == 0) return std::string(k);
  }
  return std::nullopt;
}

// Asks the backend object for its type when the node has one; a node whose entry is not an
// fs::Object is judged by its file name alone.
std::string nodeMimeType(const Context& ctx, const vfs::Node& node) {
  if (auto obj = std::dynamic_pointer_cast<fs::Object>(node.DirEntry())) return fs::MimeType(ctx, *obj);
  return fs::MimeTypeFromName(node.Name());
}

// Renders a directory as a container and a media file as an item. Anything else gives nullopt,
// under the same conditions as listed; the two must stay in step, because Browse counts by listed
// and renders with this.
std::optional<std::string> contentDirectoryService::cdsObjectToUpnpavObject(const Context& ctx, const object& o,
                                                                             const vfs::Node& node,
                                                                             const std::string& host) {
  std::string head = "id=\"" + xmlEscape(o.ID()) + "\" parentID=\"" + xmlEscape(o.ParentID()) +
                     "\" restricted=\"1\" searchable=\"0\"";
  if (node.IsDir()) {
    std::string title = o.IsRoot() ? "/" : node.Name();
    return "<container " + head + " childCount=\"0\"><upnp:class>object.container.storageFolder</upnp:class><dc:title>" +
           xmlEscape(title) + "</dc:title></container>";
  }
  if (!node.IsFile()) return std::nullopt;
  const std::string mime = nodeMimeType(ctx, node);
  auto kind = mediaKind(mime);
  if (!kind) return std::nullopt;
  // Two escapings apply in turn: the path is escaped for the query string here, and the finished
  // URL is escaped for XML when it goes into the res element.
  std::string url = "http://" + host + "/res?path=" + strings::QueryEscape(o.Path);
  std::string res = "<res protocolInfo=\"" + xmlEscape("http-get:*:" + mime + ":" + contentFeatures()) + "\"";
  // The attribute is left out when the size is zero or negative, rather than giving the player a
  // length it can't use.
  if (node.Size() > 0) res += " size=\"" + std::to_string(node.Size()) + "\"";
  res += ">" + xmlEscape(url) + "</res>";
  return "<item " + head + "><upnp:class>object.item." + *kind + "Item</upnp:class><dc:title>" +
         xmlEscape(node.Name()) + "</dc:title>" + res + "</item>";
}

bool contentDirectoryService::listed(const Context& ctx, const vfs::Node& node) {
  if (node.IsDir()) return true;
  return node.IsFile() && mediaKind(nodeMimeType(ctx, node)).has_value();
}

// Fails when the path does not exist, is not a directory or cannot be read. Files that are not
// media are dropped before the count is taken, so totals and page positions refer only to entries
// a client can see.
Result<std::vector<contentDirectoryService::Child>> contentDirectoryService::readContainer(const Context& ctx,
                                                                                        const object& o) {
  ZX_ASSIGN_OR_RETURN(vfs::NodePtr node, s_->vfs_->Stat(ctx, o.VFSPath()));
  auto dir = std::dynamic_pointer_cast<vfs::Dir>(node);
  if (!node->IsDir() || !dir) return errors::New("not a directory");
  auto children = dir->ReadDirAll(ctx);
  if (!children.ok()) return errors::New("failed to list directory");
  std::vector<Child> out;
  out.reserve(children->size());
  for (const vfs::NodePtr& child : *children) {
    if (!listed(ctx, *child)) {
      fs::Debugf(s_->String(), "unrecognized file type: %s", child->Path());
      continue;
    }
    // The root is handled apart because its path already ends in a slash; joining it like the
    // others would give "//name".
    out.push_back({object{o.IsRoot() ? "/" + child->Name() : o.Path + "/" + child->Name()}, child});
  }
  // The children's paths share the directory's prefix, so sorting by object path sorts by VFS path.
  std::sort(out.begin(), out.end(), [](const Child& a, const Child& b) { return a.obj.Path < b.obj.Path; });
  return out;
}

// The actions with fixed answers return before the body is parsed, so they work whatever it holds.
// For Browse, bad paging values are refused before the VFS is touched.
Result<UPnPService::Args> contentDirectoryService::Handle(const std::string& action, const std::string& body,
                                                          httpserver::Request& r) {
  const Context& ctx = r.context();
  if (action == "GetSystemUpdateID") return Args{{"Id", updateIDString()}};
  if (action == "GetSortCapabilities") return Args{{"SortCaps", "dc:title"}};
  if (action == "GetSearchCapabilities") return Args{{"SearchCaps", ""}};
  if (action == "X_GetFeatureList") return Args{{"FeatureList", kFeatureList}};
  if (action == "X_SetBookmark") return Args{};
  if (action != "Browse") return NewUPnPError(kInvalidActionErrorCode, "Invalid Action");

  ZX_ASSIGN_OR_RETURN(browse b, ReadBrowse(body));
  auto obj = objectFromID(b.ObjectID);
  if (!obj.ok()) return NewUPnPError(kNoSuchObjectErrorCode, obj.error().Message());
  // Paging is defined for counts of 0 and more only.
  if (b.StartingIndex < 0) return NewUPnPError(kArgumentValueInvalidErrorCode, gofmt::Sprintf("bad StartingIndex %d", b.StartingIndex));
  if (b.RequestedCount < 0) return NewUPnPError(kArgumentValueInvalidErrorCode, gofmt::Sprintf("bad RequestedCount %d", b.RequestedCount));
  const std::string host = r.host();
  if (b.BrowseFlag == "BrowseDirectChildren") {
    auto objs = readContainer(ctx, *obj);
    if (!objs.ok()) return NewUPnPError(kNoSuchObjectErrorCode, objs.error().Message());
    const auto total = static_cast<int64_t>(objs->size());
    // With 10 entries, a start of 8 and a requested count of 5, start is 8 and count is 2, so
    // entries 8 and 9 are returned. A start of 50 is lowered to 10 and gives an empty page, not an
    // error. A requested count of 0 means all the rest. Since start + count never exceeds total,
    // the loop stays in bounds for large inputs too.
    const int64_t start = std::min(b.StartingIndex, total);
    int64_t count = total - start;
    if (b.RequestedCount != 0 && b.RequestedCount < count) count = b.RequestedCount;
    // Only the page is turned into DIDL-Lite.
    std::vector<std::string> kept;
    kept.reserve(static_cast<size_t>(count));
    for (int64_t i = start; i < start + count; ++i) {
      const Child& c = (*objs)[static_cast<size_t>(i)];
      if (auto e = cdsObjectToUpnpavObject(ctx, c.obj, *c.node, host)) kept.push_back(std::move(*e));
    }
    // TotalMatches covers the whole filtered directory and NumberReturned just this page, which
    // lets a client work out whether to ask for more. The directory is read afresh for each page;
    // the sort in readContainer keeps positions steady while its contents don't change.
    return Args{{"TotalMatches", std::to_string(total)},
                {"NumberReturned", std::to_string(count)},
                {"Result", DIDLLite(kept)},
                {"UpdateID", updateIDString()}};
  }
  if (b.BrowseFlag == "BrowseMetadata") {
    auto node = s_->vfs_->Stat(ctx, obj->VFSPath());
    if (!node.ok()) return NewUPnPError(kNoSuchObjectErrorCode, node.error().Message());
    auto e = cdsObjectToUpnpavObject(ctx, *obj, **node, host);
    // An object Browse would not list is no object of this directory.
    if (!e) return NewUPnPError(kNoSuchObjectErrorCode, "no such object");
    return Args{{"Result", DIDLLite({*e})}};
  }
  return NewUPnPError(kArgumentValueInvalidErrorCode, gofmt::Sprintf("unhandled browse flag: %v", b.BrowseFlag));
}

// Joins the formats with commas, each as "http-get:*:video/mp4:*". The separator is added only
// once source holds something, so there is no leading comma.
Result<UPnPService::Args> connectionManagerService::Handle(const std::string& action, const std::string&,
                                                           httpserver::Request&) {
  if (action != "GetProtocolInfo") return NewUPnPError(kInvalidActionErrorCode, "Invalid Action");
  std::string source;
  for (const char* f : kSourceFormats) {
    if (!source.empty()) source += ",";
    source += "http-get:*:" + std::string(f) + ":*";
  }
  return Args{{"Source", source}, {"Sink", ""}};
}

}  // namespace zorvex::cmd::serve::dlna

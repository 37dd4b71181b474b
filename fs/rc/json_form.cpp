/*
 * Turns settings and request values between C++ and JSON: it brings parsed trees into one
 * comparable form, words the errors for values of the wrong kind, and says how times, IP addresses
 * and the two configuration structs map to JSON. The field tables pair each JSON name with a
 * struct member, and the configuration table sends its one address field through a pair of helpers
 * that print and parse text. Decoders report a mismatch through the shared error builders, which
 * take the field path handed down by the caller. The only lasting state is the two tables, each
 * built on first use.
 */
#include "fs/rc/json_form.h"

#include <arpa/inet.h>

#include <algorithm>

#include "lib/gofmt/gofmt.h"

namespace zorvex::rc {

namespace {

// Rebuilds the tree bottom-up as a Value, whichever JSON type it came from. Children are
// normalized before they are attached, so sorting and number conversion reach every depth.
template <class J>
Value NormalizeImpl(const J& v) {
  switch (v.type()) {
    case J::value_t::object: {
      std::vector<std::pair<std::string, Value>> members;
      members.reserve(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) members.emplace_back(it.key(), NormalizeImpl(*it));
      // Names compare byte by byte, so "B" comes before "a". The stable sort keeps members with
      // equal names in the order they were met.
      std::stable_sort(members.begin(), members.end(),
                       [](const auto& a, const auto& b) { return a.first < b.first; });
      Value o = Value::object();
      // Appends straight to the underlying container, so the sorted order carries over as it is
      // and no member is looked up by name.
      auto& out = o.template get_ref<Value::object_t&>();
      for (auto& [k, child] : members) out.emplace_back(std::move(k), std::move(child));
      return o;
    }
    // Element order carries meaning in an array, so it is kept; only the elements themselves are
    // normalized.
    case J::value_t::array: {
      Value a = Value::array();
      for (const auto& child : v) a.push_back(NormalizeImpl(child));
      return a;
    }
    // Integers become doubles, so 1 and 1.0 end up the same. Beyond 2^53 neighbouring integers can
    // merge: 9007199254740993 becomes 9007199254740992.
    case J::value_t::number_integer:
      return static_cast<double>(v.template get<int64_t>());
    // Read as unsigned first: going through int64_t would turn values above 2^63 - 1 negative.
    case J::value_t::number_unsigned:
      return static_cast<double>(v.template get<uint64_t>());
    default:
      return Value(v);
  }
}

}  // namespace

Value Normalize(const Value& v) { return NormalizeImpl(v); }
Value Normalize(const jsonw::Json& v) { return NormalizeImpl(v); }

// Integer, unsigned and floating values share one word, since JSON itself has a single number
// type. The views point at string literals and so stay valid after the call.
std::string_view JSONKind(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return "null";
    case Value::value_t::boolean:
      return "bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned:
    case Value::value_t::number_float:
      return "number";
    case Value::value_t::string:
      return "string";
    case Value::value_t::array:
      return "array";
    case Value::value_t::object:
      return "object";
    default:
      return "value";
  }
}

// An empty path means the mismatch is at the top level, so no field is named. With "string",
// "Transfers" and "int" the text is: json: cannot unmarshal string into field Transfers of type
// int.
Error UnmarshalTypeError(std::string_view what, const std::string& path, std::string_view type) {
  if (path.empty()) return Errorf("json: cannot unmarshal %s into value of type %s", what, type);
  return Errorf("json: cannot unmarshal %s into field %s of type %s", what, path, type);
}

Error UnmarshalKindError(const Value& in, const std::string& path, std::string_view type) {
  return UnmarshalTypeError(JSONKind(in), path, type);
}

// For a number of the right kind that the target type can't hold: the message quotes the number
// itself, as in "number 1.5", where the kind alone would explain nothing. If it can't be written
// as JSON, "?" takes its place.
Error UnmarshalNumberError(const Value& in, const std::string& path, std::string_view type) {
  auto text = jsonw::Marshal(in);
  return UnmarshalTypeError("number " + (text.ok() ? *text : std::string("?")), path, type);
}

namespace json_form_internal {

// Looks at the top level only: {} is empty, but {"a": 0} is not, though its single member is.
// Negative zero counts as zero, NaN does not.
bool IsEmptyForm(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null:
      return true;
    case Value::value_t::boolean:
      return !v.get<bool>();
    case Value::value_t::number_integer:
      return v.get<int64_t>() == 0;
    case Value::value_t::number_unsigned:
      return v.get<uint64_t>() == 0;
    case Value::value_t::number_float:
      return v.get<double>() == 0;
    case Value::value_t::string:
      return v.get_ref<const std::string&>().empty();
    case Value::value_t::array:
    case Value::value_t::object:
      return v.empty();
    default:
      return false;
  }
}

}  // namespace json_form_internal

Error JSONCodec<Time>::Decode(const Value& in, Time& out, const std::string& path) {
  // Null succeeds and leaves the time as it was, unlike DecodeIP, where null clears the target.
  if (in.is_null()) return Error();
  if (!in.is_string()) return UnmarshalKindError(in, path, TypeName());
  const std::string& text = in.get_ref<const std::string&>();
  // Parsed into a temporary first, so text that fails to parse leaves the caller's time untouched.
  std::optional<Time> t = Time::ParseRFC3339(text);
  if (!t) return Errorf("parsing time %q: not an RFC 3339 time", text);
  out = *t;
  return Error();
}

namespace {

// An address of 4 or 16 bytes as text; IPv4 addresses held in 16 bytes print as IPv4.
std::string IPText(const std::vector<uint8_t>& ip) {
  // Large enough for the longest IPv6 text, and so for IPv4 too. Each return copies the characters
  // into a string before the buffer goes away.
  char buf[INET6_ADDRSTRLEN];
  if (ip.empty()) return "";
  if (ip.size() == 4) return inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
  if (ip.size() == 16) {
    // The prefix that marks an IPv4 address stored in 16 bytes; the address proper is the last 4,
    // hence the offset of 12 below.
    static constexpr uint8_t kV4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(ip.begin(), ip.begin() + 12, kV4InV6)) return inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
    return inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  // Any other length is shown as hex behind a question mark: the bytes 1, 2, 255 give "?0102ff".
  // DecodeIP rejects such text.
  std::string out = "?";
  for (uint8_t b : ip) out += gofmt::Sprintf("%02x", b);
  return out;
}

// Null and "" both mean no address and clear the target, matching the "" that IPText gives for an
// empty one. On an error the target keeps its old bytes.
Error DecodeIP(const Value& in, std::vector<uint8_t>& out, const std::string& path) {
  if (in.is_null()) {
    out.clear();
    return Error();
  }
  if (!in.is_string()) return UnmarshalKindError(in, path, "IP");
  const std::string& text = in.get_ref<const std::string&>();
  if (text.empty()) {
    out.clear();
    return Error();
  }
  uint8_t buf[16];
  // Dotted text is stored in 4 bytes, IPv6 text in 16. An IPv4 address held in 16 bytes therefore
  // comes back from a round trip through IPText as 4 bytes.
  if (inet_pton(AF_INET, text.c_str(), buf) == 1) {
    out.assign(buf, buf + 4);
  } else if (inet_pton(AF_INET6, text.c_str(), buf) == 1) {
    out.assign(buf, buf + 16);
  } else {
    return Errorf("invalid IP address: %s", text);
  }
  return Error();
}

}  // namespace

const FieldTable<fs::BwTimeSlot>& JSONFields<fs::BwTimeSlot>::Table() {
  using S = fs::BwTimeSlot;
  // Built once, on the first call, even when several threads arrive together. It is never deleted,
  // so the returned reference stays usable during program exit.
  static const auto* table = new FieldTable<S>("BwTimeSlot", {
      MakeField("DayOfTheWeek", &S::DayOfTheWeek),
      MakeField("HHMM", &S::HHMM),
      MakeField("Bandwidth", &S::Bandwidth),
  });
  return *table;
}

const FieldTable<fs::ConfigInfo>& JSONFields<fs::ConfigInfo>::Table() {
  using C = fs::ConfigInfo;
  // The quoted names are what appears in the JSON, so renaming a member need not change them.
  // BindAddr has its own pair of functions because its bytes travel as address text, with "" for
  // none.
  static const auto* table = new FieldTable<C>(
      "ConfigInfo",
      {
          MakeField("LogLevel", &C::LogLevel),
          MakeField("StatsLogLevel", &C::StatsLogLevel),
          MakeField("UseJSONLog", &C::UseJSONLog),
          MakeField("DryRun", &C::DryRun),
          MakeField("CheckSum", &C::CheckSum),
          MakeField("SizeOnly", &C::SizeOnly),
          MakeField("IgnoreTimes", &C::IgnoreTimes),
          MakeField("IgnoreExisting", &C::IgnoreExisting),
          MakeField("IgnoreErrors", &C::IgnoreErrors),
          MakeField("ModifyWindow", &C::ModifyWindow),
          MakeField("Checkers", &C::Checkers),
          MakeField("Transfers", &C::Transfers),
          MakeField("ConnectTimeout", &C::ConnectTimeout),
          MakeField("Timeout", &C::Timeout),
          MakeField("Dump", &C::Dump),
          MakeField("InsecureSkipVerify", &C::InsecureSkipVerify),
          MakeField("DeleteMode", &C::DeleteMode),
          MakeField("MaxDelete", &C::MaxDelete),
          MakeField("TrackRenames", &C::TrackRenames),
          MakeField("LowLevelRetries", &C::LowLevelRetries),
          MakeField("UpdateOlder", &C::UpdateOlder),
          MakeField("NoGzip", &C::NoGzip),
          MakeField("MaxDepth", &C::MaxDepth),
          MakeField("IgnoreSize", &C::IgnoreSize),
          MakeField("IgnoreChecksum", &C::IgnoreChecksum),
          MakeField("IgnoreCaseSync", &C::IgnoreCaseSync),
          MakeField("NoTraverse", &C::NoTraverse),
          MakeField("NoUpdateModTime", &C::NoUpdateModTime),
          MakeField("DataRateUnit", &C::DataRateUnit),
          MakeField("CompareDest", &C::CompareDest),
          MakeField("CopyDest", &C::CopyDest),
          MakeField("BackupDir", &C::BackupDir),
          MakeField("Suffix", &C::Suffix),
          MakeField("SuffixKeepExtension", &C::SuffixKeepExtension),
          MakeField("UseListR", &C::UseListR),
          MakeField("BufferSize", &C::BufferSize),
          MakeField("BwLimit", &C::BwLimit),
          MakeField("TPSLimit", &C::TPSLimit),
          MakeField("TPSLimitBurst", &C::TPSLimitBurst),
          CustomField<C>(
              "BindAddr", [](const C& c) { return Value(IPText(c.BindAddr)); },
              [](const Value& in, C& c, const std::string& path) { return DecodeIP(in, c.BindAddr, path); }),
          MakeField("DisableFeatures", &C::DisableFeatures),
          MakeField("UserAgent", &C::UserAgent),
          MakeField("Immutable", &C::Immutable),
          MakeField("AutoConfirm", &C::AutoConfirm),
          MakeField("StreamingUploadCutoff", &C::StreamingUploadCutoff),
          MakeField("StatsFileNameLength", &C::StatsFileNameLength),
          MakeField("AskPassword", &C::AskPassword),
          MakeField("UseServerModTime", &C::UseServerModTime),
          MakeField("MaxTransfer", &C::MaxTransfer),
          MakeField("MaxBacklog", &C::MaxBacklog),
          MakeField("MaxStatsGroups", &C::MaxStatsGroups),
          MakeField("StatsOneLine", &C::StatsOneLine),
          MakeField("StatsOneLineDate", &C::StatsOneLineDate),
          MakeField("StatsOneLineDateFormat", &C::StatsOneLineDateFormat),
          MakeField("Progress", &C::Progress),
          MakeField("Cookie", &C::Cookie),
          MakeField("UseMmap", &C::UseMmap),
          MakeField("CaCert", &C::CaCert),
          MakeField("ClientCert", &C::ClientCert),
          MakeField("ClientKey", &C::ClientKey),
          MakeField("MultiThreadCutoff", &C::MultiThreadCutoff),
          MakeField("MultiThreadStreams", &C::MultiThreadStreams),
          MakeField("MultiThreadSet", &C::MultiThreadSet),
      });
  return *table;
}

}  // namespace zorvex::rc

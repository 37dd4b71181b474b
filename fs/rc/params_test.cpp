/*
 * Checks the parameter getters, Reshape and the JSON and text output against exact values and
 * exact error messages, so a change of wording fails here too. Most inputs are parsed from JSON
 * text and therefore hold doubles; other tests store values directly to reach the integer kinds
 * and NaN, which parsed input does not give. The Reshape tests share a record, Rec, whose field
 * table is specialised between two parts of the unnamed namespace. Writing is checked through an
 * in-memory writer and through one that fails on each call.
 */
#include "fs/rc/params.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "lib/strconv/strconv.h"

namespace zorvex::rc {
namespace {

// Returns a value, so it can't use ASSERT, which needs a void function. Text that does not parse
// is recorded as a failure and gives an empty map, so the test goes on and its later lookups
// report missing keys.
Params MustParse(std::string_view text) {
  auto p = ParseParams(text);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : Params();
}

// The text is returned even when writing failed; the failure is recorded here and the caller's
// comparison then shows what was written.
std::string Written(const Params& p) {
  io::StringWriter w;
  Error err = WriteJSON(w, p);
  EXPECT_FALSE(err) << err.Message();
  return w.str();
}

// Inputs as a client sends them: every number arrives as a double.
const char* const kInput = R"({
  "int": 3, "frac": 3.7, "neg": -2.9, "text42": "42", "text4x": "4x", "textneg": "-17",
  "big": 1e19, "two63": 9223372036854775808, "below63": 9223372036854774784,
  "min63": -9223372036854775808, "under63": -9223372036854777856,
  "true": true, "null": null, "str": "hello", "zero": 0, "two": 2, "True": "True", "t": "t",
  "F": "F", "yes": "yes", "empty": "", "float_text": "2.5e3", "arr": [1], "obj": {"a": 1}
})";

// The limits are tested with neighbouring doubles: below63 is 2^63 - 1024, the largest double
// under 2^63, and under63 is -2^63 - 2048, the next one below -2^63. The lower limit itself is
// accepted and the upper one is refused, because int64 ends at 2^63 - 1.
TEST(Params, GetInt64) {
  const Params p = MustParse(kInput);
  struct Case {
    const char* key;
    int64_t want;
    const char* err;  // nullptr: success
  };
  const Case cases[] = {
      {"int", 3, nullptr},
      {"frac", 3, nullptr},
      {"neg", -2, nullptr},
      {"text42", 42, nullptr},
      {"textneg", -17, nullptr},
      {"below63", 9223372036854774784, nullptr},
      {"min63", std::numeric_limits<int64_t>::min(), nullptr},
      {"text4x", 0, R"(couldn't parse key "text4x" (4x) as int64: strconv.ParseInt: parsing "4x": invalid syntax)"},
      {"float_text", 0,
       R"(couldn't parse key "float_text" (2.5e3) as int64: strconv.ParseInt: parsing "2.5e3": invalid syntax)"},
      {"big", 0, R"(key "big" (1e+19) overflows int64 )"},
      {"two63", 0, R"(key "two63" (9.223372036854776e+18) overflows int64 )"},
      {"under63", 0, R"(key "under63" (-9.223372036854778e+18) overflows int64 )"},
      {"true", 0, R"(expecting int64 value for key "true" (was bool))"},
      {"null", 0, R"(expecting int64 value for key "null" (was <nil>))"},
      {"arr", 0, R"(expecting int64 value for key "arr" (was []interface {}))"},
      {"obj", 0, R"(expecting int64 value for key "obj" (was map[string]interface {}))"},
  };
  for (const auto& c : cases) {
    // Adds the key to any failure message from this pass, since all cases share the same assertion
    // lines.
    SCOPED_TRACE(c.key);
    auto r = p.GetInt64(c.key);
    if (c.err == nullptr) {
      // ASSERT rather than EXPECT, so a failed result is never dereferenced on the next line.
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_TRUE(IsErrParamInvalid(r.error()));
      EXPECT_FALSE(IsErrParamNotFound(r.error()));
    }
  }
}

// The same input read through the other getters. "two" and "frac" show that any number other than
// zero is true, and "yes" and "empty" show that a text outside the accepted spellings is an error
// rather than false.
TEST(Params, GetBoolFloatString) {
  const Params p = MustParse(kInput);
  struct BoolCase {
    const char* key;
    bool want;
    const char* err;
  };
  const BoolCase bools[] = {
      {"zero", false, nullptr},
      {"two", true, nullptr},
      {"frac", true, nullptr},
      {"true", true, nullptr},
      {"True", true, nullptr},
      {"t", true, nullptr},
      {"F", false, nullptr},
      {"yes", false, R"(couldn't parse key "yes" (yes) as bool: strconv.ParseBool: parsing "yes": invalid syntax)"},
      {"empty", false, R"(couldn't parse key "empty" () as bool: strconv.ParseBool: parsing "": invalid syntax)"},
      {"null", false, R"(expecting bool value for key "null" (was <nil>))"},
  };
  for (const auto& c : bools) {
    SCOPED_TRACE(c.key);
    auto r = p.GetBool(c.key);
    if (c.err == nullptr) {
      ASSERT_TRUE(r.ok()) << r.error().Message();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().Message(), c.err);
      EXPECT_TRUE(IsErrParamInvalid(r.error()));
    }
  }

  // The fallback differs from the expected value, so a getter that fails shows up as a mismatch.
  EXPECT_EQ(p.GetFloat64("frac").value_or(0), 3.7);
  EXPECT_EQ(p.GetFloat64("float_text").value_or(0), 2500);
  EXPECT_EQ(p.GetFloat64("text4x").error().Message(),
            R"(couldn't parse key "text4x" (4x) as float64: strconv.ParseFloat: parsing "4x": invalid syntax)");
  EXPECT_EQ(p.GetFloat64("true").error().Message(), R"(expecting float64 value for key "true" (was bool))");

  EXPECT_EQ(p.GetString("str").value_or(""), "hello");
  // The input says 3, but the message names float64 because parsing turned it into a double.
  EXPECT_EQ(p.GetString("int").error().Message(), R"(expecting string value for key "int" (was float64))");
  EXPECT_EQ(p.GetString("null").error().Message(), R"(expecting string value for key "null" (was <nil>))");

  // A JSON null is a present value.
  auto null = p.Get("null");
  ASSERT_TRUE(null.ok());
  EXPECT_TRUE((*null)->is_null());
}

TEST(Params, ValuesPutByCode) {
  // Integers stored by a call keep their integer kind; every getter converts them.
  Params p;
  // Assigning through operator[] skips the normalising that parsed input gets, so the int64 and
  // uint64 kinds reach the getters' integer branches.
  p["max"] = std::numeric_limits<int64_t>::max();
  p["huge"] = std::numeric_limits<uint64_t>::max();
  p["small"] = uint64_t{7};
  // JSON text has no way to write NaN, so it can only be stored by code.
  p["nan"] = std::nan("");
  EXPECT_EQ(p.GetInt64("max").value_or(0), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(p.GetInt64("small").value_or(0), 7);
  // Above the int64 maximum, so it is refused instead of wrapping to a negative number.
  EXPECT_EQ(p.GetInt64("huge").error().Message(), R"(key "huge" (18446744073709551615) overflows int64 )");
  EXPECT_EQ(p.GetInt64("nan").error().Message(), R"(key "nan" (NaN) overflows int64 )");
  EXPECT_EQ(p.GetFloat64("small").value_or(0), 7.0);
  EXPECT_TRUE(p.GetBool("max").value_or(false));
  EXPECT_EQ(p.GetString("max").error().Message(), R"(expecting string value for key "max" (was int64))");
}

TEST(Params, ErrorKinds) {
  const Params p = MustParse(R"({"n": "x"})");
  // The key holds a real quote and a real line feed; the raw string below expects them in escaped
  // form.
  Error missing = p.GetString("a\"b\n").error();
  EXPECT_EQ(missing.Message(), R"(Didn't find key "a\"b\n" in input)");
  EXPECT_TRUE(IsErrParamNotFound(missing));
  EXPECT_FALSE(IsErrParamInvalid(missing));
  // The getters fetch through Get, so a missing key must give the same kind of error from each of
  // them.
  for (auto err : {p.Get("x").error(), p.GetInt64("x").error(), p.GetFloat64("x").error(), p.GetBool("x").error()})
    EXPECT_TRUE(IsErrParamNotFound(err));

  Error invalid = p.GetInt64("n").error();
  EXPECT_TRUE(IsErrParamInvalid(invalid));
  // The parser's error stays reachable as the cause.
  EXPECT_TRUE(errors::Is(invalid, strconv::ErrSyntax()));

  // Only the error value itself counts, not the causes inside it.
  EXPECT_FALSE(IsErrParamInvalid(errors::Wrap(invalid, "outer")));
  EXPECT_FALSE(IsErrParamNotFound(errors::Wrap(missing, "outer")));

  // No error at all must give false, because callers return early when this is true.
  EXPECT_FALSE(NotErrParamNotFound(Error()));
  EXPECT_FALSE(NotErrParamNotFound(missing));
  EXPECT_TRUE(NotErrParamNotFound(invalid));
  EXPECT_TRUE(NotErrParamNotFound(errors::New("other")));
}

TEST(Params, ParseNeedsAnObject) {
  // null stands for a call without parameters and gives an empty map, whereas an array is refused.
  EXPECT_TRUE(ParseParams("null").ok());
  EXPECT_EQ(ParseParams("[1]").error().Message(), "parameters must be a JSON object, not array");
  // This fails in the JSON reader, before FromJSON is reached; only the failure is checked, not
  // the reader's wording.
  EXPECT_FALSE(ParseParams("{").ok());
  // Nested numbers are doubles as well, nested keys sorted.
  Params p = MustParse(R"({"o": {"z": 1, "a": [2]}})");
  const Value& o = p.map().at("o");
  // The text has z first, so seeing a first shows that the nested object was sorted.
  EXPECT_EQ(o.begin().key(), "a");
  EXPECT_TRUE(o["a"][0].is_number_float());
}

// ---- a record with a JSON form, for Reshape ----

struct Inner {
  int N = 0;
  std::string S = "inner";
};

// Has fields of many kinds, with several defaults that are not zero, so a test can tell a field
// that was left alone from one that was reset.
struct Rec {
  std::string Name = "default";
  int64_t Count = 1;
  uint8_t Small = 0;
  bool On = false;
  double Ratio = 0.5;
  std::chrono::nanoseconds Span{0};
  std::vector<std::string> Tags;
  Inner In;
  std::optional<int> Opt;
  std::map<std::string, int> Counts;
  Time When;
  std::string Secret;
  std::string Note;
};

}  // namespace

template <>
struct JSONFields<Inner> {
  // The specialisation can't sit inside the unnamed namespace, which is why that is closed above
  // and reopened after Rec's table. Inner's table comes first because Rec has a field of that
  // type.
  static const FieldTable<Inner>& Table() {
    static const auto* t = new FieldTable<Inner>("Inner", {MakeField("N", &Inner::N), MakeField("S", &Inner::S)});
    return *t;
  }
};

template <>
struct JSONFields<Rec> {
  static const FieldTable<Rec>& Table() {
    // The order of this list is the order in which fields are written. The name "Rec" is the one
    // that error messages show, as in Rec.Count. Allocated once and kept for the whole run.
    static const auto* t = new FieldTable<Rec>("Rec", {
        MakeField("Name", &Rec::Name),
        MakeField("Count", &Rec::Count),
        MakeField("Small", &Rec::Small),
        MakeField("On", &Rec::On),
        MakeField("Ratio", &Rec::Ratio),
        MakeField("Span", &Rec::Span),
        MakeField("Tags", &Rec::Tags),
        MakeField("In", &Rec::In),
        MakeField("Opt", &Rec::Opt),
        MakeField("Counts", &Rec::Counts),
        MakeField("When", &Rec::When),
        MakeField("Secret", &Rec::Secret, kNeverWritten),
        MakeField("Note", &Rec::Note, kOmitEmpty),
    });
    return *t;
  }
};

namespace {

TEST(Reshape, RecordJSONForm) {
  Rec r;
  // Given a value so that its absence from the output is due to kNeverWritten and not to being
  // empty.
  r.Secret = "hunter2";
  Params out;
  out.Set("rec", r);
  out["a"] = "<x>";
  // Record fields in table order, map keys sorted; the secret and the empty omit-empty field are
  // left out; empty lists and maps are null; the zero time is written as such.
  EXPECT_EQ(Written(out), "{\n"
                          "\t\"a\": \"\\u003cx\\u003e\",\n"
                          "\t\"rec\": {\n"
                          "\t\t\"Name\": \"default\",\n"
                          "\t\t\"Count\": 1,\n"
                          "\t\t\"Small\": 0,\n"
                          "\t\t\"On\": false,\n"
                          "\t\t\"Ratio\": 0.5,\n"
                          "\t\t\"Span\": 0,\n"
                          "\t\t\"Tags\": null,\n"
                          "\t\t\"In\": {\n"
                          "\t\t\t\"N\": 0,\n"
                          "\t\t\t\"S\": \"inner\"\n"
                          "\t\t},\n"
                          "\t\t\"Opt\": null,\n"
                          "\t\t\"Counts\": null,\n"
                          "\t\t\"When\": \"0001-01-01T00:00:00Z\"\n"
                          "\t}\n"
                          "}\n");
}

// Shows in one pass how names match and how values merge. "name" and "COUNT" find their fields
// without regard to case, and "Unknown" is ignored. The 42 is held as a double but written as 42,
// so it can be read into an integer field. Span counts nanoseconds, so 1500000000 is 1.5 seconds.
TEST(Reshape, FillsRecordFromParams) {
  Rec r;
  r.Tags = {"old"};
  r.Counts = {{"keep", 1}};
  const Params in = MustParse(R"({
    "name": "lower case matches", "COUNT": 42, "Small": 255, "on": true, "Ratio": 2,
    "Span": 1500000000, "Tags": ["a", "b"], "In": {"n": 7}, "Opt": 3,
    "Counts": {"new": 2}, "When": "2020-01-02T03:04:05.5+01:00", "Secret": "s3", "Unknown": 1
  })");
  ASSERT_FALSE(Reshape(r, in));
  EXPECT_EQ(r.Name, "lower case matches");
  EXPECT_EQ(r.Count, 42);
  EXPECT_EQ(r.Small, 255);
  EXPECT_TRUE(r.On);
  EXPECT_EQ(r.Ratio, 2.0);
  EXPECT_EQ(r.Span, std::chrono::milliseconds(1500));
  // A list is replaced as a whole: "old" is gone.
  EXPECT_EQ(r.Tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(r.In.N, 7);
  EXPECT_EQ(r.In.S, "inner");  // not mentioned: kept
  EXPECT_EQ(r.Opt, 3);
  // A map is merged instead: "keep" stays beside the new key.
  EXPECT_EQ(r.Counts, (std::map<std::string, int>{{"keep", 1}, {"new", 2}}));
  EXPECT_EQ(r.When.RFC3339Nano(), "2020-01-02T03:04:05.5+01:00");
  EXPECT_EQ(r.Secret, "s3");  // never written, but read

  // null empties lists and optionals and leaves scalars alone.
  ASSERT_FALSE(Reshape(r, MustParse(R"({"Tags": null, "Opt": null, "Name": null})")));
  EXPECT_TRUE(r.Tags.empty());
  EXPECT_FALSE(r.Opt.has_value());
  EXPECT_EQ(r.Name, "lower case matches");
}

TEST(Reshape, ExactNameWinsOverFolded) {
  // Local types can't have a JSONFields specialisation, which must be written at namespace scope,
  // so this test queries a field table directly instead of going through Reshape.
  struct Two {
    int Ab = 0, AB = 0;
  };
  struct TwoFields {
    static const FieldTable<Two>& Table() {
      static const auto* t = new FieldTable<Two>("Two", {MakeField("Ab", &Two::Ab), MakeField("AB", &Two::AB)});
      return *t;
    }
  };
  const auto& table = TwoFields::Table();
  EXPECT_EQ(table.Find("AB")->name, "AB");
  EXPECT_EQ(table.Find("Ab")->name, "Ab");
  EXPECT_EQ(table.Find("ab")->name, "Ab");  // the first field that matches without case
  EXPECT_EQ(table.Find("abc"), nullptr);
}

// Each case puts a valid Name ahead of the bad field, so a Reshape that wrote straight into the
// record would leave "x" behind. The messages quote a number that does not fit an integer field,
// such as 2.5 or 256, but say only "number" when the kind itself is wrong. A bad list element is
// reported under the list's field with the element's type.
TEST(Reshape, TypeMismatchesFailAndChangeNothing) {
  struct Case {
    const char* in;
    const char* err;
  };
  const Case cases[] = {
      {R"({"Name": "x", "Count": "12"})", "json: cannot unmarshal string into field Rec.Count of type int64"},
      {R"({"Name": "x", "Count": 2.5})", "json: cannot unmarshal number 2.5 into field Rec.Count of type int64"},
      {R"({"Name": "x", "Count": 1e21})", "json: cannot unmarshal number 1e+21 into field Rec.Count of type int64"},
      {R"({"Name": "x", "Small": 256})", "json: cannot unmarshal number 256 into field Rec.Small of type uint8"},
      {R"({"Name": "x", "Small": -1})", "json: cannot unmarshal number -1 into field Rec.Small of type uint8"},
      {R"({"Name": "x", "On": 1})", "json: cannot unmarshal number into field Rec.On of type bool"},
      {R"({"Name": "x", "Ratio": "1"})", "json: cannot unmarshal string into field Rec.Ratio of type float64"},
      {R"({"Name": "x", "Tags": "a"})", "json: cannot unmarshal string into field Rec.Tags of type []string"},
      {R"({"Name": "x", "Tags": [1]})", "json: cannot unmarshal number into field Rec.Tags of type string"},
      {R"({"Name": "x", "In": {"N": true}})", "json: cannot unmarshal bool into field Rec.In.N of type int"},
      {R"({"Name": "x", "In": []})", "json: cannot unmarshal array into field Rec.In of type Inner"},
      {R"({"Name": "x", "When": "yesterday"})", R"(parsing time "yesterday": not an RFC 3339 time)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // A fresh record for each case, so nothing from an earlier one can hide a change.
    Rec r;
    Error err = Reshape(r, MustParse(c.in));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Message(), std::string("Reshape failed to Unmarshal: ") + c.err);
    EXPECT_EQ(r.Name, "default");  // the valid field before the bad one is not applied either
  }
  Rec r;
  // With the wrong kind at the top level there is no field to name, so the message speaks of the
  // value.
  EXPECT_EQ(Reshape(r, Value::array()).Message(),
            "Reshape failed to Unmarshal: json: cannot unmarshal array into value of type Rec");
}

TEST(Reshape, RecordToParamsAndBack) {
  Rec r;
  r.Count = 9007199254740993;  // not exact as a double
  r.When = *Time::ParseRFC3339("2021-05-06T07:08:09Z");
  r.Tags = {"t"};
  Params p;
  // The target is a Params, so its codec normalises what it reads; that is why Count is a double
  // below although Reshape's own text trip keeps integers exact.
  ASSERT_FALSE(Reshape(p, r));
  // Into a map, numbers read as doubles and times as their text.
  EXPECT_TRUE(p.map().at("Count").is_number_float());
  EXPECT_EQ(p.GetString("When").value_or(""), "2021-05-06T07:08:09Z");
  EXPECT_EQ(p.map().at("In").begin().key(), "N");
  // Secret is left out when the record is written, so it can't reach the map.
  EXPECT_FALSE(p.contains("Secret"));

  // Record to record keeps integers exact.
  Rec copy;
  // Here the digits go from integer to text to integer without passing through a double, so 2^53 +
  // 1 survives.
  ASSERT_FALSE(Reshape(copy, r));
  EXPECT_EQ(copy.Count, 9007199254740993);
  EXPECT_EQ(copy.Tags, r.Tags);
}

TEST(Reshape, MarshalFailure) {
  Params in;
  in["x"] = std::nan("");
  Params out;
  // The prefix says Marshal, not Unmarshal: the failure comes from writing the input, before the
  // output is looked at.
  EXPECT_EQ(Reshape(out, in).Message(), "Reshape failed to Marshal: json: unsupported value: NaN");
}

TEST(Params, GetStruct) {
  const Params p = MustParse(R"({"rec": {"Count": 5}, "bad": {"Count": "x"}, "n": 1})");
  Rec r;
  ASSERT_FALSE(p.GetStruct("rec", r));
  EXPECT_EQ(r.Count, 5);

  // Uses the record filled above. The key is added in front of Reshape's message, and the whole
  // error counts as an invalid parameter.
  Error err = p.GetStruct("bad", r);
  EXPECT_TRUE(IsErrParamInvalid(err));
  EXPECT_EQ(err.Message(),
            R"(key "bad": Reshape failed to Unmarshal: json: cannot unmarshal string into field Rec.Count of type int64)");
  EXPECT_EQ(p.GetStruct("n", r).Message(),
            R"(key "n": Reshape failed to Unmarshal: json: cannot unmarshal number into value of type Rec)");
  // A missing key keeps its own error kind instead of being wrapped as invalid, so callers can
  // still treat the parameter as optional.
  EXPECT_TRUE(IsErrParamNotFound(p.GetStruct("missing", r)));
}

// ---- output ----

class FailingWriter : public io::Writer {
 public:
  // Takes no bytes and fails each time, which shows whether an error arose before or during the
  // write.
  io::IoResult Write(std::span<const std::byte>) override { return {0, errors::New("disk full")}; }
};

TEST(WriteJSON, Form) {
  // Built with b first and written with a first, since the map sorts its keys.
  EXPECT_EQ(Written(Params{{"b", 1}, {"a", "<x>"}}), "{\n\t\"a\": \"\\u003cx\\u003e\",\n\t\"b\": 1\n}\n");
  EXPECT_EQ(Written(Params()), "{}\n");
  EXPECT_EQ(Written(MustParse(R"({"s": "a&b\u2028", "n": 1.5e300, "e": [], "o": {"y": [1, {"z": null}], "x": true}})")),
            "{\n"
            "\t\"e\": [],\n"
            "\t\"n\": 1.5e+300,\n"
            "\t\"o\": {\n"
            "\t\t\"x\": true,\n"
            "\t\t\"y\": [\n"
            "\t\t\t1,\n"
            "\t\t\t{\n"
            "\t\t\t\t\"z\": null\n"
            "\t\t\t}\n"
            "\t\t]\n"
            "\t},\n"
            "\t\"s\": \"a\\u0026b\\u2028\"\n"
            "}\n");

  // Nested maps built by code are written sorted, nested Params too.
  Params built;
  // A jsonw::Json sorts its keys itself, while the nested Params on the next line is turned into a
  // sorted object by its codec.
  built["m"] = jsonw::Json{{"b", 1}, {"a", 2}};
  built.Set("p", Params{{"y", 1}, {"x", 2}});
  EXPECT_EQ(Written(built), "{\n\t\"m\": {\n\t\t\"a\": 2,\n\t\t\"b\": 1\n\t},\n"
                            "\t\"p\": {\n\t\t\"x\": 2,\n\t\t\"y\": 1\n\t}\n}\n");

  io::StringWriter w;
  ASSERT_FALSE(WriteJSON(w, std::optional<Params>()));
  EXPECT_EQ(w.str(), "null\n");

  FailingWriter bad;
  // The temporary selects the overload that moves values out, while the named map below selects
  // the copying one, so both are covered. The writer's error comes back without a prefix.
  EXPECT_EQ(WriteJSON(bad, Params{{"a", 1}}).Message(), "disk full");
  Params nan{{"a", std::nan("")}};
  // The writer would answer "disk full", so getting the NaN message shows that marshalling fails
  // before anything is handed to it.
  EXPECT_EQ(WriteJSON(bad, nan).Message(), "json: unsupported value: NaN");
}

TEST(FormatValue, NaturalTextForm) {
  EXPECT_EQ(FormatParams(MustParse(R"({"b": 2, "a": 1})")), "map[a:1 b:2]");
  // Whole doubles print without a fraction, 1e21 keeps its exponent, and the nested keys come out
  // sorted because the input was parsed.
  EXPECT_EQ(FormatParams(MustParse(R"({"x": [1, "s", null, true], "y": {"z": 1.5, "big": 1e21}})")),
            "map[x:[1 s <nil> true] y:map[big:1e+21 z:1.5]]");
  EXPECT_EQ(FormatParams(Params()), "map[]");
  // Built from an int64_t to reach the integer branch, which parsed numbers do not take.
  EXPECT_EQ(FormatValue(Value(int64_t{-3})), "-3");
}

}  // namespace
}  // namespace zorvex::rc

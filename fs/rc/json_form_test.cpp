/*
 * Pins down the JSON form of the global settings in both directions, together with the normalising
 * of dynamic values. Defaults go out through Params and WriteJSON and are compared as exact text.
 * For reading, JSON text or a hand-built Params goes through Reshape into a ConfigInfo, whose
 * members or error message are then checked. The tests share no state: they build their own
 * settings, so they can run in any order.
 */
#include "fs/rc/json_form.h"

#include <gtest/gtest.h>

#include "fs/rc/params.h"

namespace zorvex::rc {
namespace {

// A write error is reported without stopping the test, so the text written up to then is still
// returned and the caller's comparison shows how far it got.
std::string Written(const Params& p) {
  io::StringWriter w;
  Error err = WriteJSON(w, p);
  EXPECT_FALSE(err) << err.Message();
  return w.str();
}

// Bad text fails the test but does not end it: the caller goes on with an empty Params, so later
// mismatches may just follow from the parse failure reported here.
Params MustParse(std::string_view text) {
  auto p = ParseParams(text);
  EXPECT_TRUE(p.ok()) << p.error().Message();
  return p.ok() ? *p : Params();
}

// The option block "main" as "options/get" shows the defaults: every field of the global settings
// in declaration order, spans as nanoseconds, sizes and levels as numbers.
TEST(ConfigInfoJSON, DefaultsInFieldOrder) {
  Params p;
  p.Set("main", fs::NewConfig());
  // The comparison covers the whole text, so adding, renaming or moving an entry in the ConfigInfo
  // field table must be matched here. BwLimit and DisableFeatures are null because the vector
  // codec writes an empty list that way, while BindAddr, also a vector, has its own text form and
  // gives "". Timeout 300000000000 is 300 seconds in nanoseconds; BufferSize 16777216 is 16 * 1024
  // * 1024.
  EXPECT_EQ(Written(p),
          "{\n"
          "\t\"main\": {\n"
          "\t\t\"LogLevel\": 5,\n"
          "\t\t\"StatsLogLevel\": 6,\n"
          "\t\t\"UseJSONLog\": false,\n"
          "\t\t\"DryRun\": false,\n"
          "\t\t\"CheckSum\": false,\n"
          "\t\t\"SizeOnly\": false,\n"
          "\t\t\"IgnoreTimes\": false,\n"
          "\t\t\"IgnoreExisting\": false,\n"
          "\t\t\"IgnoreErrors\": false,\n"
          "\t\t\"ModifyWindow\": 1,\n"
          "\t\t\"Checkers\": 8,\n"
          "\t\t\"Transfers\": 4,\n"
          "\t\t\"ConnectTimeout\": 60000000000,\n"
          "\t\t\"Timeout\": 300000000000,\n"
          "\t\t\"Dump\": 0,\n"
          "\t\t\"InsecureSkipVerify\": false,\n"
          "\t\t\"DeleteMode\": 3,\n"
          "\t\t\"MaxDelete\": -1,\n"
          "\t\t\"TrackRenames\": false,\n"
          "\t\t\"LowLevelRetries\": 10,\n"
          "\t\t\"UpdateOlder\": false,\n"
          "\t\t\"NoGzip\": false,\n"
          "\t\t\"MaxDepth\": -1,\n"
          "\t\t\"IgnoreSize\": false,\n"
          "\t\t\"IgnoreChecksum\": false,\n"
          "\t\t\"IgnoreCaseSync\": false,\n"
          "\t\t\"NoTraverse\": false,\n"
          "\t\t\"NoUpdateModTime\": false,\n"
          "\t\t\"DataRateUnit\": \"bytes\",\n"
          "\t\t\"CompareDest\": \"\",\n"
          "\t\t\"CopyDest\": \"\",\n"
          "\t\t\"BackupDir\": \"\",\n"
          "\t\t\"Suffix\": \"\",\n"
          "\t\t\"SuffixKeepExtension\": false,\n"
          "\t\t\"UseListR\": false,\n"
          "\t\t\"BufferSize\": 16777216,\n"
          "\t\t\"BwLimit\": null,\n"
          "\t\t\"TPSLimit\": 0,\n"
          "\t\t\"TPSLimitBurst\": 1,\n"
          "\t\t\"BindAddr\": \"\",\n"
          "\t\t\"DisableFeatures\": null,\n"
          "\t\t\"UserAgent\": \"zorvex/v1.49.4\",\n"
          "\t\t\"Immutable\": false,\n"
          "\t\t\"AutoConfirm\": false,\n"
          "\t\t\"StreamingUploadCutoff\": 102400,\n"
          "\t\t\"StatsFileNameLength\": 45,\n"
          "\t\t\"AskPassword\": true,\n"
          "\t\t\"UseServerModTime\": false,\n"
          "\t\t\"MaxTransfer\": -1,\n"
          "\t\t\"MaxBacklog\": 10000,\n"
          "\t\t\"MaxStatsGroups\": 1000,\n"
          "\t\t\"StatsOneLine\": false,\n"
          "\t\t\"StatsOneLineDate\": false,\n"
          "\t\t\"StatsOneLineDateFormat\": \"\",\n"
          "\t\t\"Progress\": false,\n"
          "\t\t\"Cookie\": false,\n"
          "\t\t\"UseMmap\": false,\n"
          "\t\t\"CaCert\": \"\",\n"
          "\t\t\"ClientCert\": \"\",\n"
          "\t\t\"ClientKey\": \"\",\n"
          "\t\t\"MultiThreadCutoff\": 262144000,\n"
          "\t\t\"MultiThreadStreams\": 4,\n"
          "\t\t\"MultiThreadSet\": false\n"
          "\t}\n"
          "}\n");
}

TEST(ConfigInfoJSON, ReadsEveryKindOfField) {
  fs::ConfigInfo c = fs::NewConfig();
  // MaxDelete is given as 1e15 although DecodeInteger refuses floats: on the way through Params
  // and Reshape it has to become a whole number before the codec sees it. The lower-case
  // "dayoftheweek" exercises the second, case-blind pass of FieldTable::Find.
  ASSERT_FALSE(Reshape(c, MustParse(R"({
    "LogLevel": 7, "ModifyWindow": 2000000000, "Checkers": 16, "Dump": 3, "DeleteMode": 1,
    "MaxDelete": 1e15, "BufferSize": 1024, "TPSLimit": 2.5, "UserAgent": "agent/1",
    "BwLimit": [{"DayOfTheWeek": 1, "HHMM": 800, "Bandwidth": 524288}, {"dayoftheweek": 5, "HHMM": 1700, "Bandwidth": -1}],
    "BindAddr": "192.0.2.1", "DisableFeatures": ["ListR", "Copy"], "AskPassword": false
  })")));
  EXPECT_EQ(c.LogLevel, fs::LogLevelDebug);
  EXPECT_EQ(c.ModifyWindow, std::chrono::seconds(2));
  EXPECT_EQ(c.Checkers, 16);
  EXPECT_TRUE(c.Dump.Has(fs::DumpFlags::DumpBodies));
  EXPECT_EQ(c.DeleteMode, fs::DeleteModeBefore);
  EXPECT_EQ(c.MaxDelete, 1000000000000000);
  EXPECT_EQ(c.BufferSize.value(), 1024);
  EXPECT_EQ(c.TPSLimit, 2.5);
  EXPECT_EQ(c.UserAgent, "agent/1");
  // 524288 is 512 * 1024, hence "512k"; a bandwidth of -1 prints as "off".
  EXPECT_EQ(c.BwLimit.String(), "Monday-0800,512k Friday-1700,off");
  EXPECT_EQ(c.BindAddr, (std::vector<uint8_t>{192, 0, 2, 1}));
  EXPECT_EQ(c.DisableFeatures, (std::vector<std::string>{"ListR", "Copy"}));
  EXPECT_FALSE(c.AskPassword);
  EXPECT_EQ(c.Transfers, 4);  // untouched

  // Encoding takes names and order from the field table, so the slot read from "dayoftheweek"
  // comes back as "DayOfTheWeek".
  const Value v = ToValue(c);
  EXPECT_EQ(v["BwLimit"][1].dump(), R"({"DayOfTheWeek":5,"HHMM":1700,"Bandwidth":-1})");
  EXPECT_EQ(v["BindAddr"], "192.0.2.1");
  EXPECT_EQ(v["DisableFeatures"].dump(), R"(["ListR","Copy"])");
}

TEST(ConfigInfoJSON, BindAddr) {
  struct Case {
    const char* in;
    std::vector<uint8_t> bytes;
    // Kept apart from `in` because an IPv4 address in IPv6 form is stored as 16 bytes but written
    // back in dotted form.
    const char* out;
  };
  const Case cases[] = {
      {"", {}, ""},
      {"10.1.2.3", {10, 1, 2, 3}, "10.1.2.3"},
      {"2001:db8::1", {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "2001:db8::1"},
      {"::ffff:10.1.2.3", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 1, 2, 3}, "10.1.2.3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    fs::ConfigInfo ci;
    // Starting from a non-empty address makes the "" case meaningful: it must clear the bytes, not
    // merely leave them alone.
    ci.BindAddr = {1, 2, 3, 4};
    Params in;
    in["BindAddr"] = c.in;
    ASSERT_FALSE(Reshape(ci, in));
    EXPECT_EQ(ci.BindAddr, c.bytes);
    EXPECT_EQ(ToValue(ci)["BindAddr"], c.out);
  }
  fs::ConfigInfo ci;
  // Text that is no address gives the address parser's own message, without the field path.
  EXPECT_EQ(Reshape(ci, Params{{"BindAddr", "example.com"}}).Message(),
            "Reshape failed to Unmarshal: invalid IP address: example.com");
  // The message names the field as the table spells it, not as the key was typed. A wrong kind is
  // reported as plain "number"; the value is added only when a number does not fit.
  EXPECT_EQ(Reshape(ci, Params{{"bindaddr", 1}}).Message(),
            "Reshape failed to Unmarshal: json: cannot unmarshal number into field ConfigInfo.BindAddr of type IP");
}

TEST(ConfigInfoJSON, RefusesValuesThatDoNotFit) {
  struct Case {
    const char* in;
    const char* err;
  };
  // The numbers lie just outside or well beyond their targets: 256 is one more than an 8-bit
  // DeleteMode holds, and 4294967296 is 2^32, too large for a 32-bit int. Enums report their
  // underlying type, hence "uint8". The path "BwLimit.HHMM" has no index because the vector codec
  // hands its own path to the elements unchanged.
  const Case cases[] = {
      {R"({"LogLevel": 300})", "json: cannot unmarshal number 300 into field ConfigInfo.LogLevel of type LogLevel"},
      {R"({"LogLevel": "DEBUG"})", "json: cannot unmarshal string into field ConfigInfo.LogLevel of type LogLevel"},
      {R"({"Checkers": 4294967296})", "json: cannot unmarshal number 4294967296 into field ConfigInfo.Checkers of type int"},
      {R"({"Timeout": "5m"})", "json: cannot unmarshal string into field ConfigInfo.Timeout of type Duration"},
      {R"({"BufferSize": "16M"})", "json: cannot unmarshal string into field ConfigInfo.BufferSize of type SizeSuffix"},
      {R"({"DeleteMode": 256})", "json: cannot unmarshal number 256 into field ConfigInfo.DeleteMode of type uint8"},
      {R"({"BwLimit": [{"HHMM": "08:00"}]})", "json: cannot unmarshal string into field ConfigInfo.BwLimit.HHMM of type int"},
      {R"({"DryRun": "true"})", "json: cannot unmarshal string into field ConfigInfo.DryRun of type bool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    fs::ConfigInfo ci = fs::NewConfig();
    Error err = Reshape(ci, MustParse(c.in));
    EXPECT_EQ(err.Message(), std::string("Reshape failed to Unmarshal: ") + c.err);
  }
}

TEST(Normalize, NumbersBecomeDoublesAndKeysSorted) {
  // "z" goes in before "a", and "y" before "b" inside the array, so the expected order can come
  // only from sorting, at the nested level too.
  Value v = Value::object();
  v["z"] = 1;
  v["a"] = Value::array({uint64_t{2}, "s", Value::object({{"y", 1}, {"b", 2.5}})});
  const Value n = Normalize(v);
  // dump() prints a double with a fraction, so 1.0 and 2.0 prove that signed and unsigned integers
  // were both converted.
  EXPECT_EQ(n.dump(), R"({"a":[2.0,"s",{"b":2.5,"y":1.0}],"z":1.0})");
}

}  // namespace
}  // namespace zorvex::rc

/*
 * Exercises the call registry mostly through private instances from NewRegistry, so calls added in
 * one test stay out of another; one test adds to the process-wide registry under a path of its
 * own. Calls go in through Add and are read back with Get or List, which shows how paths and help
 * texts are stored, replaced and sorted. The logging test changes the process-wide log printer and
 * level and puts both back.
 */
#include "fs/rc/registry.h"

#include <gtest/gtest.h>

#include <thread>

#include "fs/config_info.h"
#include "fs/log.h"

namespace zorvex::rc {
namespace {

std::vector<std::string> Paths(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& c : r.List()) out.push_back(c->Path);
  return out;
}

TEST(Registry, NormalisesPathAndHelp) {
  auto r = NewRegistry();
  // U+00A0 and U+2028 are white space outside ASCII, so trimming with a byte-wise isspace would
  // leave them; the line break and indent inside the text must survive.
  r->Add({.Path = "/job/status/", .Title = "t", .Help = "\n\t  Some help.\n  More. \u00a0\u2028\n"});
  auto c = r->Get("job/status");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Path, "job/status");
  EXPECT_EQ(c->Help, "Some help.\n  More.");
  // The path asked for is not normalised.
  EXPECT_EQ(r->Get("/job/status"), nullptr);
  EXPECT_EQ(r->Get("job/status/"), nullptr);
  // Only the ends lose their slashes.
  r->Add({.Path = "//a//b//"});
  EXPECT_NE(r->Get("a//b"), nullptr);
}

TEST(Registry, LaterAddReplacesAndListIsSortedByBytes) {
  auto r = NewRegistry();
  for (const char* p : {"job/list", "core/memstats", "core/gc", "core/Zed", "\xc3\xa9t\xc3\xa9/x", "zz/top"})
    r->Add({.Path = p, .Title = "first"});
  r->Add({.Path = "core/gc/", .Title = "second"});
  // Seven Adds leave six paths because "core/gc/" is stored as "core/gc". Bytes compare as
  // unsigned: 'Z' (0x5a) comes before 'g' (0x67), and the lead byte 0xc3 after 'z' (0x7a).
  EXPECT_EQ(Paths(*r), (std::vector<std::string>{"core/Zed", "core/gc", "core/memstats", "job/list", "zz/top",
                                                 "\xc3\xa9t\xc3\xa9/x"}));
  EXPECT_EQ(r->Get("core/gc")->Title, "second");
}

TEST(Registry, CallIsCalledAndHandsOutSharedRecords) {
  auto r = NewRegistry();
  r->Add({.Path = "echo", .Fn = [](const Context&, Params in) -> Result<Params> {
            in["seen"] = true;
            return in;
          }});
  auto c = r->Get("echo");
  // A record handed out stays valid after it is replaced.
  r->Add({.Path = "echo"});
  // Must run the first record's body: the replacement has an empty Fn, and calling that throws
  // std::bad_function_call.
  auto out = c->Fn(Context::Background(), Params{{"a", 1}});
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(*out, (Params{{"a", 1}, {"seen", true}}));
}

TEST(Registry, JSONFormOfCall) {
  Params p;
  p.Set("call", Call{.Path = "a/b", .Fn = {}, .Title = "T", .AuthRequired = true, .Help = "H"});
  io::StringWriter w;
  ASSERT_FALSE(WriteJSON(w, p));
  EXPECT_EQ(w.str(),
            "{\n\t\"call\": {\n\t\t\"Path\": \"a/b\",\n\t\t\"Title\": \"T\",\n\t\t\"AuthRequired\": true,\n"
            "\t\t\"Help\": \"H\"\n\t}\n}\n");
}

TEST(Registry, LogsEachAddAtDebug) {
  std::vector<std::string> lines;
  // The printer captures the local vector by reference, so the old one has to be back in place
  // before this test returns.
  auto old = fs::SetLogPrint([&](fs::LogLevel, std::string_view text) { lines.emplace_back(text); });
  const auto level = fs::GetConfig()->LogLevel;
  fs::EditConfig()->LogLevel = fs::LogLevelDebug;
  auto r = NewRegistry();
  r->Add({.Path = "/x/y"});
  fs::EditConfig()->LogLevel = level;
  fs::SetLogPrint(old);
  EXPECT_EQ(lines, (std::vector<std::string>{R"(Adding path "x/y" to remote control registry)"}));
}

TEST(Registry, ConcurrentAddAndLookup) {
  auto r = NewRegistry();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&r, t] {
      for (int i = 0; i < 200; ++i) {
        r->Add({.Path = "t" + std::to_string(t) + "/" + std::to_string(i)});
        (void)r->Get("t0/0");
        (void)r->List();
      }
    });
  }
  // Destroying a jthread joins it, so every Add is finished before the count: 4 threads times 200
  // distinct paths is 800.
  threads.clear();
  EXPECT_EQ(r->List().size(), 800u);
}

TEST(Registry, ProcessWideRegistry) {
  Add({.Path = "/test/process-wide/", .Title = "x"});
  ASSERT_NE(CallRegistry().Get("test/process-wide"), nullptr);
  EXPECT_EQ(&CallRegistry(), &CallRegistry());
}

}  // namespace
}  // namespace zorvex::rc

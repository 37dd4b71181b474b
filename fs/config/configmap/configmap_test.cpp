#include "fs/config/configmap/configmap.h"

#include <gtest/gtest.h>

namespace zorvex::configmap {
namespace {

// Records what it was asked and what was stored in it.
class Recorder final : public Setter {
 public:
  void Set(const std::string& key, const std::string& value) override { log.push_back(key + "=" + value); }
  std::vector<std::string> log;
};

TEST(Map, FirstGetterWithTheKeyAnswers) {
  auto upper = std::make_shared<Simple>(Simple{{"a", "from-upper"}, {"empty", ""}});
  auto lower = std::make_shared<Simple>(Simple{{"a", "from-lower"}, {"b", "only-lower"}, {"empty", "x"}});
  auto m = New();
  EXPECT_EQ(m->Get("a"), std::nullopt);  // no getters at all
  m->AddGetters({upper, lower});
  EXPECT_EQ(m->Get("a"), "from-upper");
  EXPECT_EQ(m->Get("b"), "only-lower");
  // A present empty value answers: it does not fall through.
  EXPECT_EQ(m->Get("empty"), "");
  EXPECT_EQ(m->Get("missing"), std::nullopt);
  // Layers are read when asked, not when added.
  upper->Set("b", "later");
  EXPECT_EQ(m->Get("b"), "later");
}

TEST(Map, SetGoesToEverySetterInOrderAndNotToGetters) {
  auto first = std::make_shared<Recorder>();
  auto second = std::make_shared<Recorder>();
  auto getter = std::make_shared<Simple>();
  auto m = New();
  m->AddGetter(getter).AddSetter(first).AddSetter(second);
  m->Set("k", "v");
  EXPECT_EQ(first->log, std::vector<std::string>{"k=v"});
  EXPECT_EQ(second->log, std::vector<std::string>{"k=v"});
  EXPECT_EQ(getter->Get("k"), std::nullopt);
}

TEST(Simple, GetAndSet) {
  Simple s{{"x", "1"}};
  EXPECT_EQ(s.Get("x"), "1");
  s.Set("x", "2");
  s.Set("y", "");
  EXPECT_EQ(s.Get("x"), "2");
  EXPECT_EQ(s.Get("y"), "");
  EXPECT_EQ(s.Values().size(), 2u);
}

}  // namespace
}  // namespace zorvex::configmap

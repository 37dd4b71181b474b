/*
 * Exercises the template engine end to end: text is parsed, executed against a small object tree,
 * and the output compared with an exact string. The tree exposes its data to templates through
 * named fields, and one helper turns parse and execution failures into prefixed strings, so a
 * single table covers good and bad templates alike. A separate test passes an escaper to Execute
 * and checks which parts of the output reach it.
 */
#include "lib/command/template.h"

#include <gtest/gtest.h>

namespace zorvex::command {
namespace {

// A small object tree: a node with a name, a list of children and a method-like field.
class Thing : public TemplateObject {
 public:
  Thing(std::string name, std::vector<std::shared_ptr<Thing>> kids = {}) : name_(std::move(name)), kids_(std::move(kids)) {}
  // An unknown name becomes an error, which Execute prefixes with template name and line:
  // "template: t:3: can't evaluate field Nope in type *Thing".
  Result<TemplateValue> Field(std::string_view f) const override {
    if (f == "Name") return TemplateValue::String(name_);
    if (f == "Kids") {
      std::vector<TemplateValue> v;
      for (const auto& k : kids_) v.push_back(TemplateValue::Object(k));
      return TemplateValue::List(std::move(v));
    }
    if (f == "HasKids") return TemplateValue::Bool(!kids_.empty());
    // Without children this is a default TemplateValue, which "with" counts as false; both leaves
    // therefore take the else branch and print "--".
    if (f == "First") return kids_.empty() ? TemplateValue() : TemplateValue::Object(kids_[0]);
    return Errorf("can't evaluate field %s in type %s", f, TypeName());
  }
  std::string TypeName() const override { return "*Thing"; }

 private:
  std::string name_;
  std::vector<std::shared_ptr<Thing>> kids_;
};

// The names differ in length on purpose of the padding case: rpad to 6 adds one space to "alpha"
// and four to "be".
TemplateValue Tree() {
  auto a = std::make_shared<Thing>("alpha");
  auto b = std::make_shared<Thing>("be");
  return TemplateValue::Object(std::make_shared<Thing>("root", std::vector<std::shared_ptr<Thing>>{a, b}));
}

std::string Render(std::string_view text, const TemplateFuncs& funcs = {}) {
  Result<Template> t = Template::Parse("t", text);
  if (!t.ok()) return "PARSE: " + t.error().Message();
  Result<std::string> out = t->Execute(Tree(), funcs);
  if (!out.ok()) return "EXEC: " + out.error().Message();
  return *out;
}

TEST(Template, Evaluates) {
  TemplateFuncs funcs;
  funcs["shout"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    std::string s = a.empty() ? "" : a[0].Text();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return TemplateValue::String(s);
  };
  // Reads a[0] unchecked, so a template must pass an object as the first argument.
  funcs["kid"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    return a[0].object()->Field("First");
  };
  // A piped value becomes the last argument: in the printf case %s takes "n" and %d gets the
  // string "root", giving "n:%!d(string=root)" before shout uppercases it. "and" yields its first
  // false argument or else the last, "or" its first true one, hence 0, 3 and 2 in "032". print
  // puts a space only between two operands that are both not strings, hence "1 2x3".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain", "plain"},
      {"{{.Name}}", "root"},
      {"{{/* note */}}x", "x"},
      {"a  {{- .Name -}}  \n b", "arootb"},
      {"{{if .HasKids}}yes{{else}}no{{end}}", "yes"},
      {"{{if not .HasKids}}yes{{else if eq .Name \"root\"}}root{{else}}no{{end}}", "root"},
      {"{{range .Kids}}[{{.Name}}]{{end}}", "[alpha][be]"},
      {"{{range .Kids}}{{if (or (eq .Name \"be\") (eq .Name \"x\"))}}{{.Name}}{{end}}{{end}}", "be"},
      {"{{range .Kids}}{{rpad .Name 6}}|{{end}}", "alpha |be    |"},
      {"{{with .First}}{{.Name}}{{else}}none{{end}}", "alpha"},
      {"{{range .Kids}}{{with .First}}x{{else}}-{{end}}{{end}}", "--"},
      {"{{(kid .).Name | shout}}", "ALPHA"},
      {"{{.Name | printf \"%s:%d\" `n` | shout}}", "N:%!D(STRING=ROOT)"},
      {"{{printf \"%s=%d\" .Name 3}}", "root=3"},
      {"{{if gt (len .Kids) 1}}many{{end}}", "many"},
      {"{{$.Name}}{{range .Kids}}{{$.Name}}{{end}}", "rootrootroot"},
      {"{{\"a \\\"q\\\"\\n\" | trimTrailingWhitespaces}}|", "a \"q\"|"},
      {"{{and 1 0 2}}{{or 0 \"\" 3}}{{and 1 2}}", "032"},
      {"{{appendIfNotPresent \"a b\" \"b\"}}/{{appendIfNotPresent \"a\" \"[flags]\"}}", "a b/a [flags]"},
      {"{{print 1 2 \"x\" 3}}", "1 2x3"},
      {"{{nil}}", "EXEC: template: t:1: nil is not a command"},
      {"{{.Name}", "PARSE: template: t:1: unclosed action"},
      {"{{if .Name}}x", "PARSE: template: t:1: unexpected EOF"},
      {"x\n{{end}}", "PARSE: template: t:2: unexpected {{end}}"},
      {"\n\n{{.Nope}}", "EXEC: template: t:3: can't evaluate field Nope in type *Thing"},
      {"{{.Name.Len}}", "EXEC: template: t:1: can't evaluate field Len in type string"},
      {"{{missing .}}", "EXEC: template: t:1: function \"missing\" not defined"},
      {"{{eq .Name 1}}", "EXEC: template: t:1: error calling eq: incompatible types for comparison"},
      {"{{range .Name}}{{end}}", "EXEC: template: t:1: range can't iterate over root"},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(Render(text, funcs), want) << text;
  }
}

TEST(Template, EscaperSeesPrintedValuesOnly) {
  auto t = Template::Parse("t", "<b>{{.Name}}</b>{{range .Kids}}[{{.Name | printf \"%s!\"}}]{{end}}");
  ASSERT_TRUE(t.ok());
  // The parentheses mark each escaper call: literal text stays bare, and a pipeline is escaped
  // once, on its final value, giving "(alpha!)" and not "(alpha)!".
  auto out = t->Execute(Tree(), {}, [](std::string_view s) { return "(" + std::string(s) + ")"; });
  ASSERT_TRUE(out.ok()) << out.error().Message();
  EXPECT_EQ(*out, "<b>(root)</b>[(alpha!)][(be!)]");
}

}  // namespace
}  // namespace zorvex::command

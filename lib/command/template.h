#pragma once
// A small text template engine for help and usage texts.
//
// Text is copied as it stands; actions between "{{" and "}}" are evaluated against a data value
// (the "dot"). "{{- " trims the white space before an action, " -}}" the white space after it.
//   {{/* a comment */}}
//   {{pipeline}}                         prints the value
//   {{if pipeline}} T1 {{else if pipeline}} T2 {{else}} T3 {{end}}
//   {{range pipeline}} T1 {{else}} T0 {{end}}   dot is each element of a list in turn
//   {{with pipeline}} T1 {{else}} T0 {{end}}    dot is the value when it is true
// A pipeline is commands joined by "|"; the value of each is passed as the last argument of the
// next. A command is a function name followed by arguments, or a single operand. Operands: "."
// (dot), ".Field.Field" (fields of dot), "$" and "$.Field" (the data the template started with),
// "(pipeline)" optionally followed by ".Field", "string" and `raw string` literals, integers,
// true, false, nil, and function names (called without arguments).
//
// Truth: false, 0, nil, the empty text and the empty list are false; everything else is true.
// Built-in functions: and, or (the first false / true argument, else the last), not, eq (true when
// the first argument equals any of the others), ne, lt, le, gt, ge, len, print, printf (Go verbs),
// trim, trimRightSpace, trimTrailingWhitespaces, rpad (text, width), appendIfNotPresent.
//
// Thread-safety: a parsed Template is immutable and may be executed from several threads when
// the objects and functions it uses allow it.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/errors/errors.h"

namespace zorvex::command {

class TemplateObject;

// A dynamically typed value: nil, bool, integer, text, list or object.
class TemplateValue {
 public:
  enum class Kind { kNil, kBool, kInt, kString, kList, kObject };

  TemplateValue() = default;
  static TemplateValue Bool(bool b);
  static TemplateValue Int(int64_t i);
  static TemplateValue String(std::string s);
  static TemplateValue List(std::vector<TemplateValue> items);
  static TemplateValue Object(std::shared_ptr<const TemplateObject> object);

  Kind kind() const { return kind_; }
  bool is_nil() const { return kind_ == Kind::kNil; }
  bool bool_value() const { return b_; }
  int64_t int_value() const { return i_; }
  const std::string& string_value() const { return s_; }
  const std::vector<TemplateValue>& list() const;
  const TemplateObject* object() const { return obj_.get(); }

  bool Truthy() const;
  // As printed by an action: text as is, "true"/"false", decimal, "[a b]", "<no value>" for nil.
  std::string Text() const;
  // The kind's name for messages ("string", "bool" ...).
  std::string KindName() const;

 private:
  Kind kind_ = Kind::kNil;
  bool b_ = false;
  int64_t i_ = 0;
  std::string s_;
  std::shared_ptr<const std::vector<TemplateValue>> list_;
  std::shared_ptr<const TemplateObject> obj_;
};

// Something with named fields (commands, flag sets).
class TemplateObject {
 public:
  virtual ~TemplateObject() = default;
  // The field or method without arguments `name`; an error when there is none.
  virtual Result<TemplateValue> Field(std::string_view name) const = 0;
  virtual std::string TypeName() const = 0;
  virtual std::string Text() const { return "<" + TypeName() + ">"; }
  virtual bool Truthy() const { return true; }
};

using TemplateFunc = std::function<Result<TemplateValue>(std::span<const TemplateValue> args)>;
using TemplateFuncs = std::map<std::string, TemplateFunc, std::less<>>;

// Applied to the text of every value an action prints (not to the template's own text), for
// output formats that need escaping (HTML).
using TemplateEscaper = std::function<std::string(std::string_view text)>;

// The built-in functions listed above.
const TemplateFuncs& BuiltinTemplateFuncs();

class Template {
 public:
  // Parses text; errors read "template: NAME:LINE: message".
  static Result<Template> Parse(std::string_view name, std::string_view text);
  // Runs the template with data as dot. Functions are looked up in funcs, then in the built-ins.
  // When escape is set, every printed value passes through it. Errors read
  // "template: NAME:LINE: message"; nothing is returned on error.
  Result<std::string> Execute(const TemplateValue& data, const TemplateFuncs& funcs = {},
                              const TemplateEscaper& escape = nullptr) const;

  struct Node;

 private:
  std::string name_;
  std::shared_ptr<const Node> root_;
};

}  // namespace zorvex::command

/*
 * Turns template source into a tree of nodes and later walks that tree to build the output text. A
 * scanner splits the source into plain text and actions, each action is lexed into tokens, and the
 * tokens become pipelines attached to nodes. Execution walks the nodes with a current dot,
 * evaluates their pipelines to dynamic values, and appends text to one buffer. Parsing and
 * execution share nothing but the finished tree, so each run keeps its own buffer and error
 * position. The first error ends either phase and is passed up as a result.
 */
#include "lib/command/template.h"

#include <algorithm>

#include "lib/flags/value.h"
#include "lib/gofmt/gofmt.h"

namespace zorvex::command {

// ---- Values ----

TemplateValue TemplateValue::Bool(bool b) {
  TemplateValue v;
  v.kind_ = Kind::kBool;
  v.b_ = b;
  return v;
}

TemplateValue TemplateValue::Int(int64_t i) {
  TemplateValue v;
  v.kind_ = Kind::kInt;
  v.i_ = i;
  return v;
}

TemplateValue TemplateValue::String(std::string s) {
  TemplateValue v;
  v.kind_ = Kind::kString;
  v.s_ = std::move(s);
  return v;
}

TemplateValue TemplateValue::List(std::vector<TemplateValue> items) {
  TemplateValue v;
  v.kind_ = Kind::kList;
  // The elements sit behind a shared pointer to const, so copying a list value shares them instead
  // of duplicating the vector.
  v.list_ = std::make_shared<const std::vector<TemplateValue>>(std::move(items));
  return v;
}

TemplateValue TemplateValue::Object(std::shared_ptr<const TemplateObject> object) {
  TemplateValue v;
  // A null pointer yields a nil value, so the methods that dereference obj_ for kObject need no
  // null check of their own.
  if (!object) return v;
  v.kind_ = Kind::kObject;
  v.obj_ = std::move(object);
  return v;
}

// Callable on a value of another kind, which yields an empty list; range and len rely on this to
// treat nil as having no elements. The fallback vector is allocated once and not freed, so the
// returned reference stays valid until the program ends.
const std::vector<TemplateValue>& TemplateValue::list() const {
  static const std::vector<TemplateValue>* empty = new std::vector<TemplateValue>();
  return list_ ? *list_ : *empty;
}

// Decides the branch in if and with, and the result of and, or and not. Objects decide for
// themselves through their virtual method.
bool TemplateValue::Truthy() const {
  switch (kind_) {
    case Kind::kNil:
      return false;
    case Kind::kBool:
      return b_;
    case Kind::kInt:
      return i_ != 0;
    case Kind::kString:
      return !s_.empty();
    case Kind::kList:
      return !list().empty();
    case Kind::kObject:
      return obj_->Truthy();
  }
  return false;
}

std::string TemplateValue::Text() const {
  switch (kind_) {
    case Kind::kNil:
      return "<no value>";
    case Kind::kBool:
      return b_ ? "true" : "false";
    case Kind::kInt:
      return std::to_string(i_);
    case Kind::kString:
      return s_;
    // Nested lists recurse, so a list of 1 and the list of "a" and "b" prints as "[1 [a b]]".
    // Strings are not quoted.
    case Kind::kList: {
      std::string out = "[";
      for (size_t i = 0; i < list().size(); i++) {
        if (i > 0) out += ' ';
        out += list()[i].Text();
      }
      return out + "]";
    }
    case Kind::kObject:
      return obj_->Text();
  }
  return "";
}

std::string TemplateValue::KindName() const {
  switch (kind_) {
    case Kind::kNil:
      return "nil";
    case Kind::kBool:
      return "bool";
    case Kind::kInt:
      return "int";
    case Kind::kString:
      return "string";
    case Kind::kList:
      return "list";
    case Kind::kObject:
      return obj_->TypeName();
  }
  return "";
}

// ---- Syntax tree ----

namespace {

struct Pipeline;

// One parsed operand: a starting value given by kind, plus field names to resolve on it. ".A.B" is
// kField with chain A, B; "$.A" is kVar with chain A; "(p).A" is kPipe with chain A.
struct Operand {
  enum class Kind { kDot, kField, kVar, kIdent, kString, kInt, kBool, kNil, kPipe };
  Kind kind = Kind::kNil;
  std::string text;  // function name or literal text
  int64_t num = 0;
  bool b = false;
  std::vector<std::string> chain;  // fields that follow
  // Set for kPipe. A pointer is needed because Pipeline is still incomplete here and in turn
  // contains operands.
  std::shared_ptr<Pipeline> pipe;
};

// One stage of a pipeline. The parser stores no command without operands, and EvalCmd depends on
// that when it reads the first one.
struct Cmd {
  std::vector<Operand> operands;
};

struct Pipeline {
  std::vector<Cmd> cmds;
};

}  // namespace

// A tree node. text is used by kText and pipe by the action and block kinds; list is the main
// branch and else_list the alternative. An "else if" has no kind of its own: it is a kIf node
// placed in the else_list of the kIf before it.
struct Template::Node {
  enum class Kind { kList, kText, kAction, kIf, kRange, kWith };
  Kind kind = Kind::kList;
  // Copied to the executor for error messages. Text nodes leave it at 0, since appending text
  // cannot fail.
  int line = 0;
  std::string text;
  std::shared_ptr<Pipeline> pipe;
  std::vector<std::shared_ptr<Node>> list, else_list;
};

namespace {

using Node = Template::Node;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsIdentStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsIdentChar(char c) { return IsIdentStart(c) || (c >= '0' && c <= '9'); }

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

struct Token {
  enum class Kind { kDot, kField, kVar, kIdent, kKeyword, kString, kNumber, kBool, kNil, kLParen, kRParen, kPipe };
  Kind kind;
  std::string text;
  int64_t num = 0;
  // Tells a field access from a separate argument: in "(p).A" the field belongs to the
  // parentheses, in "f .A" it is an argument of f.
  bool space_before = false;
};

// Builds the tree in one pass over the source. The stack of open blocks decides where a new node
// is appended, and its frames point at nodes owned by the lists of their parents, so moving the
// owning pointers around does not disturb them.
class Parser {
 public:
  // Keeps views only, so both texts must outlive the parser.
  Parser(std::string_view name, std::string_view text) : name_(name), text_(text) {}

  Result<std::shared_ptr<Node>> Run() {
    auto root = std::make_shared<Node>();
    // The root frame stays at the bottom for the whole run, so a stack of size 1 means that no
    // block is open.
    stack_.push_back({root.get(), false, false});
    size_t pos = 0;
    while (pos < text_.size()) {
      size_t open = text_.find("{{", pos);
      std::string_view plain = text_.substr(pos, open == std::string_view::npos ? std::string_view::npos : open - pos);
      if (open == std::string_view::npos) {
        AddText(plain);
        break;
      }
      size_t p = open + 2;
      // The marker needs white space after the minus sign; "{{-3}}" is therefore the number -3 and
      // trims nothing.
      if (p + 1 < text_.size() && text_[p] == '-' && IsSpace(text_[p + 1])) {
        plain = TrimRight(plain);
        p += 2;
      }
      AddText(plain);
      // Counted over the source and not over plain, which may have lost its newlines to the trim.
      line_ += static_cast<int>(std::count(text_.begin() + static_cast<std::ptrdiff_t>(pos),
                                           text_.begin() + static_cast<std::ptrdiff_t>(open), '\n'));
      // Find the closing braces outside quoted literals.
      size_t q = p;
      // Without skipping literals, an action such as {{"}}"}} would end at the braces inside the
      // string.
      while (q < text_.size()) {
        char c = text_[q];
        if (c == '"' || c == '`') {
          size_t e = q + 1;
          while (e < text_.size() && text_[e] != c) {
            // A backslash hides the next character, so an escaped quote does not end the literal.
            // This applies to double quotes only; a backquoted literal takes backslashes and
            // newlines as they are. The step may reach the end of the text, hence the bounds check
            // that follows.
            if (c == '"' && text_[e] == '\\') e++;
            if (c == '"' && e < text_.size() && text_[e] == '\n') return Fail("unterminated quoted string");
            e++;
          }
          if (e >= text_.size()) return Fail("unterminated quoted string");
          q = e + 1;
          continue;
        }
        if (text_.compare(q, 2, "}}") == 0) break;
        q++;
      }
      if (q >= text_.size()) return Fail("unclosed action");
      std::string_view body = text_.substr(p, q - p);
      pos = q + 2;
      // The minus sign counts as a marker only after white space. The white space behind the
      // braces is skipped here, so its newlines must be counted here too: the next round starts
      // counting at the new pos.
      if (body.size() >= 2 && body.back() == '-' && IsSpace(body[body.size() - 2])) {
        body.remove_suffix(2);
        while (pos < text_.size() && IsSpace(text_[pos])) {
          if (text_[pos] == '\n') line_++;
          pos++;
        }
      }
      ZX_RETURN_IF_ERROR(Action(body));
      // Added after the action is handled, so that newlines inside it do not shift the line given
      // to its nodes and errors.
      line_ += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
    }
    // A frame above the root means some block was not closed by an end.
    if (stack_.size() > 1) return Fail("unexpected EOF");
    return root;
  }

 private:
  struct Frame {
    Node* node;
    bool in_else;
    bool chained;  // an "else if": closed together with the frame below it
  };

  Error Fail(std::string_view msg) const { return Errorf("template: %s:%d: %s", name_, line_, msg); }

  // The list that receives the next node: the branch being filled in the innermost open block.
  std::vector<std::shared_ptr<Node>>& Current() {
    Frame& f = stack_.back();
    return f.in_else ? f.node->else_list : f.node->list;
  }

  void AddText(std::string_view t) {
    // Adjacent actions, or text trimmed away completely, leave no empty node in the tree.
    if (t.empty()) return;
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kText;
    n->text = std::string(t);
    Current().push_back(std::move(n));
  }

  // Handles one action body, already stripped of braces and trim markers. It appends a node,
  // changes the block stack, or for a comment does nothing.
  Error Action(std::string_view body) {
    std::string_view trimmed = body;
    while (!trimmed.empty() && IsSpace(trimmed.front())) trimmed.remove_prefix(1);
    trimmed = TrimRight(trimmed);
    // Comments are recognised before lexing because their content need not form valid tokens.
    if (trimmed.substr(0, 2) == "/*") {
      if (trimmed.size() < 4 || trimmed.substr(trimmed.size() - 2) != "*/") return Fail("unclosed comment");
      return Error();
    }
    ZX_ASSIGN_OR_RETURN(std::vector<Token> toks, Lex(body));
    if (toks.empty()) return Fail("missing value for command");
    if (toks[0].kind == Token::Kind::kKeyword) {
      const std::string& kw = toks[0].text;
      if (kw == "if" || kw == "range" || kw == "with") {
        // The keyword itself is passed as context, so an action with nothing after it reports
        // "missing value for if", for example.
        ZX_ASSIGN_OR_RETURN(auto pipe, ParsePipeline(toks, 1, toks.size(), kw));
        auto n = std::make_shared<Node>();
        n->kind = kw == "if" ? Node::Kind::kIf : kw == "range" ? Node::Kind::kRange : Node::Kind::kWith;
        n->line = line_;
        n->pipe = std::move(pipe);
        // The plain pointer is taken before ownership moves into the parent's list; the frame
        // needs it to fill the branches later.
        Node* raw = n.get();
        Current().push_back(std::move(n));
        stack_.push_back({raw, false, false});
        return Error();
      }
      if (kw == "else") {
        // Rejects an else outside a block and a second else in the same block. After an "else if"
        // the innermost frame is the new one, whose else is still unused, so the chain can go on.
        if (stack_.size() < 2 || stack_.back().in_else) return Fail("unexpected {{else}}");
        // Must happen before the nested node is appended below, because Current() then selects the
        // else_list.
        stack_.back().in_else = true;
        if (toks.size() == 1) return Error();
        if (toks[1].kind != Token::Kind::kKeyword || toks[1].text != "if" ||
            stack_.back().node->kind != Node::Kind::kIf) {
          return Fail("unexpected tokens after else");
        }
        ZX_ASSIGN_OR_RETURN(auto pipe, ParsePipeline(toks, 2, toks.size(), "if"));
        auto n = std::make_shared<Node>();
        n->kind = Node::Kind::kIf;
        n->line = line_;
        n->pipe = std::move(pipe);
        Node* raw = n.get();
        Current().push_back(std::move(n));
        // For "{{if a}}x{{else if b}}y{{end}}" the stack is now root, a, b, with b marked as
        // chained; the single end has to close both b and a.
        stack_.push_back({raw, false, true});
        return Error();
      }
      if (kw == "end") {
        if (toks.size() != 1) return Fail("unexpected tokens after end");
        // Keeps the root frame from being popped. The loop below stops at the latest at the block
        // that began the chain, as that one is pushed unchained, and the pop after it closes that
        // block.
        if (stack_.size() < 2) return Fail("unexpected {{end}}");
        while (stack_.back().chained) stack_.pop_back();
        stack_.pop_back();
        return Error();
      }
    }
    // Reached only when the first token is not a keyword, since each of the five keywords returns
    // above.
    ZX_ASSIGN_OR_RETURN(auto pipe, ParsePipeline(toks, 0, toks.size(), "command"));
    auto n = std::make_shared<Node>();
    n->kind = Node::Kind::kAction;
    n->line = line_;
    n->pipe = std::move(pipe);
    Current().push_back(std::move(n));
    return Error();
  }

  // Splits an action body into tokens. The scan in Run has already paired the quotes, so the
  // string cases can count on a closing one.
  Result<std::vector<Token>> Lex(std::string_view s) {
    std::vector<Token> out;
    bool space = true;
    size_t i = 0;
    while (i < s.size()) {
      char c = s[i];
      if (IsSpace(c)) {
        space = true;
        i++;
        continue;
      }
      Token t{Token::Kind::kNil, "", 0, space};
      space = false;
      if (c == '(' || c == ')' || c == '|') {
        t.kind = c == '(' ? Token::Kind::kLParen : c == ')' ? Token::Kind::kRParen : Token::Kind::kPipe;
        i++;
      } else if (c == '"') {
        t.kind = Token::Kind::kString;
        i++;
        while (i < s.size() && s[i] != '"') {
          if (s[i] == '\\' && i + 1 < s.size()) {
            char e = s[++i];
            switch (e) {
              case 'n': t.text += '\n'; break;
              case 't': t.text += '\t'; break;
              case 'r': t.text += '\r'; break;
              case '\\': t.text += '\\'; break;
              case '"': t.text += '"'; break;
              case '\'': t.text += '\''; break;
              // Only the escapes listed above are accepted; a hexadecimal or Unicode escape is an
              // error.
              default: return Fail(gofmt::Sprintf("unknown escape sequence \\%c", e));
            }
            i++;
            continue;
          }
          t.text += s[i++];
        }
        i++;  // the closing quote (the action scanner made sure there is one)
      } else if (c == '`') {
        t.kind = Token::Kind::kString;
        // Raw text has no escapes: a backslash followed by n stays two characters.
        size_t e = s.find('`', i + 1);
        t.text = std::string(s.substr(i + 1, e - i - 1));
        i = e + 1;
      } else if (c == '.') {
        i++;
        // A dot directly followed by a name is a field, and the token text leaves the dot out.
        // ".A.B" becomes two field tokens that ParseOperand joins again.
        if (i < s.size() && IsIdentStart(s[i])) {
          t.kind = Token::Kind::kField;
          while (i < s.size() && IsIdentChar(s[i])) t.text += s[i++];
        } else {
          t.kind = Token::Kind::kDot;
        }
      } else if (c == '$') {
        t.kind = Token::Kind::kVar;
        i++;
        while (i < s.size() && IsIdentChar(s[i])) t.text += s[i++];
        // Only the bare "$" exists, as the language has no way to declare variables.
        if (!t.text.empty()) return Fail(gofmt::Sprintf("undefined variable %q", "$" + t.text));
      } else if ((c >= '0' && c <= '9') || ((c == '-' || c == '+') && i + 1 < s.size() && s[i + 1] >= '0' && s[i + 1] <= '9')) {
        t.kind = Token::Kind::kNumber;
        // Letters are gathered together with digits, so "12ab" reaches ParseInt as a whole instead
        // of splitting into 12 and ab. A leading sign is included.
        size_t b = i++;
        while (i < s.size() && (IsIdentChar(s[i]))) i++;
        t.text = std::string(s.substr(b, i - b));
        Result<int64_t> n = flags::ParseInt(t.text, 64);
        if (!n.ok()) return Fail(gofmt::Sprintf("bad number syntax: %q", t.text));
        t.num = *n;
      } else if (IsIdentStart(c)) {
        while (i < s.size() && IsIdentChar(s[i])) t.text += s[i++];
        // Only bare words get here. A field named like a keyword, such as ".end", was taken by the
        // dot case and stays usable.
        if (t.text == "if" || t.text == "else" || t.text == "end" || t.text == "range" || t.text == "with") {
          t.kind = Token::Kind::kKeyword;
        } else if (t.text == "true" || t.text == "false") {
          t.kind = Token::Kind::kBool;
        } else if (t.text == "nil") {
          t.kind = Token::Kind::kNil;
        } else {
          t.kind = Token::Kind::kIdent;
        }
      } else {
        return Fail(gofmt::Sprintf("unexpected %q in command", std::string(1, c)));
      }
      out.push_back(std::move(t));
    }
    return out;
  }

  // Parses the tokens in the half-open range from b to e; parentheses call it again on a subrange
  // of the same vector. "a | b c" gives two commands, the first with one operand and the second
  // with two.
  Result<std::shared_ptr<Pipeline>> ParsePipeline(const std::vector<Token>& toks, size_t b, size_t e,
                                                  std::string_view context) {
    auto pipe = std::make_shared<Pipeline>();
    if (b >= e) return Fail(gofmt::Sprintf("missing value for %s", context));
    Cmd cmd;
    size_t i = b;
    while (i < e) {
      if (toks[i].kind == Token::Kind::kPipe) {
        if (cmd.operands.empty()) return Fail("missing command before |");
        pipe->cmds.push_back(std::move(cmd));
        // Reassigned because a moved-from command has no guaranteed content.
        cmd = Cmd();
        i++;
        continue;
      }
      ZX_ASSIGN_OR_RETURN(Operand op, ParseOperand(toks, &i, e));
      cmd.operands.push_back(std::move(op));
    }
    // The range is not empty, so having no operands here means that the last token was a pipe.
    if (cmd.operands.empty()) return Fail("missing command after |");
    pipe->cmds.push_back(std::move(cmd));
    return pipe;
  }

  // Reads one operand and advances *i past it and its fields. The caller must ensure that *i is
  // below e.
  Result<Operand> ParseOperand(const std::vector<Token>& toks, size_t* i, size_t e) {
    const Token& t = toks[(*i)++];
    Operand op;
    switch (t.kind) {
      case Token::Kind::kDot:
        op.kind = Operand::Kind::kDot;
        break;
      case Token::Kind::kField:
        op.kind = Operand::Kind::kField;
        // The first field joins the chain too, so ".A.B" and "$.A.B" are resolved by the same loop
        // during execution.
        op.chain.push_back(t.text);
        break;
      case Token::Kind::kVar:
        op.kind = Operand::Kind::kVar;
        break;
      case Token::Kind::kIdent:
        op.kind = Operand::Kind::kIdent;
        op.text = t.text;
        break;
      case Token::Kind::kString:
        op.kind = Operand::Kind::kString;
        op.text = t.text;
        break;
      case Token::Kind::kNumber:
        op.kind = Operand::Kind::kInt;
        op.num = t.num;
        break;
      case Token::Kind::kBool:
        op.kind = Operand::Kind::kBool;
        op.b = t.text == "true";
        break;
      case Token::Kind::kNil:
        op.kind = Operand::Kind::kNil;
        break;
      case Token::Kind::kLParen: {
        // Finds the matching parenthesis by depth: in "(a (b) c)" the count goes 1, 2, 1, 0, so j
        // stops at the last one. Inner pairs are left to the recursive call.
        int depth = 1;
        size_t j = *i;
        for (; j < e; j++) {
          if (toks[j].kind == Token::Kind::kLParen) depth++;
          if (toks[j].kind == Token::Kind::kRParen && --depth == 0) break;
        }
        if (j >= e) return Fail("unclosed left paren");
        ZX_ASSIGN_OR_RETURN(op.pipe, ParsePipeline(toks, *i, j, "parenthesized pipeline"));
        op.kind = Operand::Kind::kPipe;
        *i = j + 1;
        break;
      }
      default:
        // Parenthesis tokens carry no text, so the character is supplied here. Keywords in the
        // middle of a pipeline end up here as well.
        return Fail(gofmt::Sprintf("unexpected %q in operand", t.kind == Token::Kind::kRParen ? ")" : t.text));
    }
    // A field that follows without a space extends this operand; with a space it is left for the
    // next call as an operand of its own.
    while (*i < e && toks[*i].kind == Token::Kind::kField && !toks[*i].space_before) {
      op.chain.push_back(toks[(*i)++].text);
    }
    return op;
  }

  std::string_view name_;
  std::string_view text_;
  int line_ = 1;
  std::vector<Frame> stack_;
};

// ---- Execution ----

class Executor {
 public:
  // Stores references and a view, so the arguments must stay alive for as long as the executor
  // does.
  Executor(std::string_view name, const TemplateValue& data, const TemplateFuncs& funcs,
           const TemplateEscaper& escape)
      : name_(name), data_(data), funcs_(funcs), escape_(escape) {}

  Error Walk(const std::vector<std::shared_ptr<Node>>& list, const TemplateValue& dot) {
    for (const auto& n : list) ZX_RETURN_IF_ERROR(Walk(*n, dot));
    return Error();
  }

  std::string& out() { return out_; }

 private:
  Error Walk(const Node& n, const TemplateValue& dot) {
    // Errors raised while this node is evaluated carry its line. Child nodes overwrite the value,
    // so a block does its own failing checks before it walks its children.
    line_ = n.line;
    switch (n.kind) {
      case Node::Kind::kList:
        return Walk(n.list, dot);
      case Node::Kind::kText:
        out_ += n.text;
        return Error();
      case Node::Kind::kAction: {
        ZX_ASSIGN_OR_RETURN(TemplateValue v, EvalPipeline(*n.pipe, dot));
        // An empty escaper is a valid setting and leaves the text unchanged.
        out_ += escape_ ? escape_(v.Text()) : v.Text();
        return Error();
      }
      case Node::Kind::kIf: {
        ZX_ASSIGN_OR_RETURN(TemplateValue v, EvalPipeline(*n.pipe, dot));
        return Walk(v.Truthy() ? n.list : n.else_list, dot);
      }
      case Node::Kind::kWith: {
        ZX_ASSIGN_OR_RETURN(TemplateValue v, EvalPipeline(*n.pipe, dot));
        // The else branch keeps the outer dot, because the tested value was false and of no use
        // there.
        return v.Truthy() ? Walk(n.list, v) : Walk(n.else_list, dot);
      }
      case Node::Kind::kRange: {
        ZX_ASSIGN_OR_RETURN(TemplateValue v, EvalPipeline(*n.pipe, dot));
        // Nil is let through and treated as an empty list, which leads to the else branch.
        if (v.kind() != TemplateValue::Kind::kList && !v.is_nil()) {
          return Fail(gofmt::Sprintf("range can't iterate over %s", v.Text()));
        }
        if (v.list().empty()) return Walk(n.else_list, dot);
        for (const TemplateValue& item : v.list()) ZX_RETURN_IF_ERROR(Walk(n.list, item));
        return Error();
      }
    }
    return Error();
  }

  Error Fail(std::string_view msg) const { return Errorf("template: %s:%d: %s", name_, line_, msg); }

  Result<TemplateValue> EvalPipeline(const Pipeline& p, const TemplateValue& dot) {
    TemplateValue prev;
    // A separate flag is needed because an earlier command may return nil, and that nil must still
    // be passed on as an argument.
    bool has_prev = false;
    for (const Cmd& c : p.cmds) {
      ZX_ASSIGN_OR_RETURN(prev, EvalCmd(c, dot, has_prev ? &prev : nullptr));
      has_prev = true;
    }
    return prev;
  }

  // Evaluates one command; piped is null for the first one in a pipeline. The piped value goes
  // last, so `5 | rpad "ab"` calls rpad with "ab" and 5 and yields "ab" followed by three blanks.
  Result<TemplateValue> EvalCmd(const Cmd& c, const TemplateValue& dot, const TemplateValue* piped) {
    const Operand& first = c.operands[0];
    // Only a plain name takes arguments. For "f.A" the function is called without any and the
    // field is read from its result.
    if (first.kind == Operand::Kind::kIdent && first.chain.empty()) {
      std::vector<TemplateValue> args;
      for (size_t i = 1; i < c.operands.size(); i++) {
        ZX_ASSIGN_OR_RETURN(TemplateValue v, EvalOperand(c.operands[i], dot));
        args.push_back(std::move(v));
      }
      if (piped) args.push_back(*piped);
      return Call(first.text, args);
    }
    // A nil literal is accepted as an argument but cannot be a command by itself.
    if (first.kind == Operand::Kind::kNil) return Fail("nil is not a command");
    if (c.operands.size() > 1 || piped) return Fail("can't give argument to non-function");
    return EvalOperand(first, dot);
  }

  // The caller's functions are searched first, so they can replace a built-in of the same name.
  Result<TemplateValue> Call(const std::string& name, std::span<const TemplateValue> args) {
    const TemplateFunc* fn = nullptr;
    if (auto it = funcs_.find(name); it != funcs_.end()) {
      fn = &it->second;
    } else if (auto bt = BuiltinTemplateFuncs().find(name); bt != BuiltinTemplateFuncs().end()) {
      fn = &bt->second;
    }
    if (!fn) return Fail(gofmt::Sprintf("function %q not defined", name));
    Result<TemplateValue> r = (*fn)(args);
    // Adds the function's name and the template position to an error that knows neither.
    if (!r.ok()) return Fail(gofmt::Sprintf("error calling %s: %v", name, r.error()));
    return r;
  }

  Result<TemplateValue> EvalOperand(const Operand& op, const TemplateValue& dot) {
    TemplateValue v;
    switch (op.kind) {
      case Operand::Kind::kDot:
      // A field starts from dot like the plain dot does; the loop over the chain does the rest.
      case Operand::Kind::kField:
        v = dot;
        break;
      case Operand::Kind::kVar:
        v = data_;
        break;
      case Operand::Kind::kIdent: {
        // A function name in argument position is called at once, so "print f" passes the result
        // of f.
        ZX_ASSIGN_OR_RETURN(v, Call(op.text, {}));
        break;
      }
      case Operand::Kind::kString:
        v = TemplateValue::String(op.text);
        break;
      case Operand::Kind::kInt:
        v = TemplateValue::Int(op.num);
        break;
      case Operand::Kind::kBool:
        v = TemplateValue::Bool(op.b);
        break;
      case Operand::Kind::kNil:
        break;
      case Operand::Kind::kPipe: {
        ZX_ASSIGN_OR_RETURN(v, EvalPipeline(*op.pipe, dot));
        break;
      }
    }
    for (const std::string& field : op.chain) {
      // Checked at every step, so ".A.B" fails at B when A turns out to be nil or any other value
      // without fields.
      if (v.kind() != TemplateValue::Kind::kObject) {
        return Fail(gofmt::Sprintf("can't evaluate field %s in type %s", field, v.KindName()));
      }
      Result<TemplateValue> next = v.object()->Field(field);
      if (!next.ok()) return Fail(next.error().Message());
      // v is replaced only after Field has returned, so the object it was called on is kept alive
      // by v until then.
      v = std::move(next).value();
    }
    return v;
  }

  std::string_view name_;
  // The value of "$". It stays the same inside range and with, where dot changes.
  const TemplateValue& data_;
  const TemplateFuncs& funcs_;
  const TemplateEscaper& escape_;
  std::string out_;
  int line_ = 0;
};

// ---- Built-in functions ----

Error WantArgs(std::span<const TemplateValue> args, size_t n) {
  if (args.size() != n) return Errorf("wrong number of args: want %d got %d", n, args.size());
  return Error();
}

std::string TextOf(const TemplateValue& v) { return v.Text(); }

// Returns -1, 0 or 1; the bool in the last part of the expression converts to 0 or 1. Nothing is
// converted between kinds: integers compare by value, strings byte by byte, so the string "10"
// sorts before "9".
Result<int> Compare(const TemplateValue& a, const TemplateValue& b) {
  using K = TemplateValue::Kind;
  if (a.kind() == K::kInt && b.kind() == K::kInt) return a.int_value() < b.int_value() ? -1 : a.int_value() > b.int_value();
  if (a.kind() == K::kString && b.kind() == K::kString) {
    int c = a.string_value().compare(b.string_value());
    return c < 0 ? -1 : c > 0;
  }
  return errors::New("incompatible types for comparison");
}

Result<bool> Equal(const TemplateValue& a, const TemplateValue& b) {
  using K = TemplateValue::Kind;
  // Values of different kinds are an error and not merely unequal: "eq 1 \"1\"" fails.
  if (a.kind() != b.kind()) return errors::New("incompatible types for comparison");
  switch (a.kind()) {
    case K::kNil:
      return true;
    case K::kBool:
      return a.bool_value() == b.bool_value();
    case K::kInt:
      return a.int_value() == b.int_value();
    case K::kString:
      return a.string_value() == b.string_value();
    // Objects are equal only when they are the same instance; their fields are not compared.
    case K::kObject:
      return a.object() == b.object();
    case K::kList:
      break;
  }
  return errors::New("non-comparable type");
}

std::string TrimRightSpaceText(std::string_view s) {
  // The Unicode white space that can end a help text: ASCII blanks, NEL and no-break space.
  for (;;) {
    if (!s.empty() && (IsSpace(s.back()) || s.back() == '\v' || s.back() == '\f')) {
      s.remove_suffix(1);
    } else if (s.size() >= 2 && static_cast<unsigned char>(s[s.size() - 2]) == 0xC2 &&
               (static_cast<unsigned char>(s.back()) == 0x85 || static_cast<unsigned char>(s.back()) == 0xA0)) {
      // Both bytes have to match, since the second also ends other characters: "à" is C3 A0 and is
      // kept.
      s.remove_suffix(2);
    } else {
      return std::string(s);
    }
  }
}

// Counts the bytes that do not continue a UTF-8 character, so "é", stored as C3 A9, counts as one.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) n++;
  }
  return n;
}

TemplateFuncs MakeBuiltins() {
  TemplateFuncs f;
  // The executor has evaluated the arguments before this runs, so a false one selects the result
  // but does not prevent the evaluation of those after it. The same holds for or.
  f["and"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    if (a.empty()) return errors::New("wrong number of args: want at least 1 got 0");
    for (const auto& v : a) {
      if (!v.Truthy()) return v;
    }
    return a.back();
  };
  f["or"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    if (a.empty()) return errors::New("wrong number of args: want at least 1 got 0");
    for (const auto& v : a) {
      if (v.Truthy()) return v;
    }
    return a.back();
  };
  f["not"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    ZX_RETURN_IF_ERROR(WantArgs(a, 1));
    return TemplateValue::Bool(!a[0].Truthy());
  };
  f["eq"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    if (a.size() < 2) return errors::New("missing argument for comparison");
    // Stops at the first match, so a later argument of another kind goes unnoticed: eq with 1, 1,
    // "x" is true, while with 1, "x", 1 it is an error.
    for (size_t i = 1; i < a.size(); i++) {
      ZX_ASSIGN_OR_RETURN(bool eq, Equal(a[0], a[i]));
      if (eq) return TemplateValue::Bool(true);
    }
    return TemplateValue::Bool(false);
  };
  f["ne"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    ZX_RETURN_IF_ERROR(WantArgs(a, 2));
    ZX_ASSIGN_OR_RETURN(bool eq, Equal(a[0], a[1]));
    return TemplateValue::Bool(!eq);
  };
  // Makes a comparison function from a test on Compare's result. The test is a plain function
  // pointer captured by value, so it remains usable after this helper is gone.
  auto ordered = [](bool (*want)(int)) {
    return [want](std::span<const TemplateValue> a) -> Result<TemplateValue> {
      ZX_RETURN_IF_ERROR(WantArgs(a, 2));
      ZX_ASSIGN_OR_RETURN(int c, Compare(a[0], a[1]));
      return TemplateValue::Bool(want(c));
    };
  };
  f["lt"] = ordered([](int c) { return c < 0; });
  f["le"] = ordered([](int c) { return c <= 0; });
  f["gt"] = ordered([](int c) { return c > 0; });
  f["ge"] = ordered([](int c) { return c >= 0; });
  f["len"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    ZX_RETURN_IF_ERROR(WantArgs(a, 1));
    // Counts bytes, whereas rpad counts characters: "é" has length 2.
    if (a[0].kind() == TemplateValue::Kind::kString) return TemplateValue::Int(static_cast<int64_t>(a[0].string_value().size()));
    if (a[0].kind() == TemplateValue::Kind::kList || a[0].is_nil()) {
      return TemplateValue::Int(static_cast<int64_t>(a[0].list().size()));
    }
    return Errorf("len of type %s", a[0].KindName());
  };
  // The numbers 1 and 2 print as "1 2", but "a" and 1 as "a1".
  f["print"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    std::string out;
    for (size_t i = 0; i < a.size(); i++) {
      // Blanks go between operands when neither side is a text.
      if (i > 0 && a[i].kind() != TemplateValue::Kind::kString && a[i - 1].kind() != TemplateValue::Kind::kString) {
        out += ' ';
      }
      out += a[i].Text();
    }
    return TemplateValue::String(std::move(out));
  };
  f["printf"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    if (a.empty()) return errors::New("wrong number of args: want at least 1 got 0");
    std::vector<gofmt::Arg> args;
    for (size_t i = 1; i < a.size(); i++) {
      const TemplateValue& v = a[i];
      switch (v.kind()) {
        case TemplateValue::Kind::kBool:
          args.push_back(gofmt::MakeArg(v.bool_value()));
          break;
        case TemplateValue::Kind::kInt:
          args.push_back(gofmt::MakeArg(v.int_value()));
          break;
        case TemplateValue::Kind::kNil:
          args.push_back(gofmt::MakeArg(nullptr));
          break;
        // Strings, lists and objects are handed to the formatter as their printed text.
        default:
          args.push_back(gofmt::MakeArg(v.Text()));
      }
    }
    return TemplateValue::String(gofmt::Format(TextOf(a[0]), args));
  };
  f["trim"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    ZX_RETURN_IF_ERROR(WantArgs(a, 1));
    std::string s = TrimRightSpaceText(TextOf(a[0]));
    // A text that was all blanks is empty by now, so b stays 0 and the result is empty.
    size_t b = 0;
    while (b < s.size() && (IsSpace(s[b]) || s[b] == '\v' || s[b] == '\f')) b++;
    return TemplateValue::String(s.substr(b));
  };
  f["trimRightSpace"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    ZX_RETURN_IF_ERROR(WantArgs(a, 1));
    return TemplateValue::String(TrimRightSpaceText(TextOf(a[0])));
  };
  // Copies the entry, so trimRightSpace must be registered first; the index operator would
  // otherwise insert an empty function and copy that.
  f["trimTrailingWhitespaces"] = f["trimRightSpace"];
  f["rpad"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    ZX_RETURN_IF_ERROR(WantArgs(a, 2));
    if (a[1].kind() != TemplateValue::Kind::kInt) return errors::New("rpad: width is not an integer");
    std::string s = TextOf(a[0]);
    size_t n = RuneCount(s);
    // The sign is tested before the cast, as a negative width would become a huge unsigned number.
    // A text that is already wide enough is returned whole. With "é" and width 4, n is 1 and three
    // blanks are added.
    if (a[1].int_value() > 0 && n < static_cast<size_t>(a[1].int_value())) {
      s.append(static_cast<size_t>(a[1].int_value()) - n, ' ');
    }
    return TemplateValue::String(std::move(s));
  };
  f["appendIfNotPresent"] = [](std::span<const TemplateValue> a) -> Result<TemplateValue> {
    ZX_RETURN_IF_ERROR(WantArgs(a, 2));
    std::string s = TextOf(a[0]);
    std::string add = TextOf(a[1]);
    // This is a substring search, so "abc" counts as containing "b", and an empty addition is
    // always found.
    if (s.find(add) != std::string::npos) return TemplateValue::String(std::move(s));
    return TemplateValue::String(s + " " + add);
  };
  return f;
}

}  // namespace

// Built on first use, with the initialisation guarded by the language against concurrent callers.
// The map is not destroyed, so the reference remains valid until the program ends.
const TemplateFuncs& BuiltinTemplateFuncs() {
  static const TemplateFuncs* f = new TemplateFuncs(MakeBuiltins());
  return *f;
}

// The parser's views are needed only during this call. The tree and the name hold their own
// strings, so the caller may release both arguments afterwards.
Result<Template> Template::Parse(std::string_view name, std::string_view text) {
  Parser p(name, text);
  ZX_ASSIGN_OR_RETURN(auto root, p.Run());
  Template t;
  t.name_ = std::string(name);
  t.root_ = std::move(root);
  return t;
}

Result<std::string> Template::Execute(const TemplateValue& data, const TemplateFuncs& funcs,
                                      const TemplateEscaper& escape) const {
  // A default-constructed Template has no tree; only Parse sets one.
  if (!root_) return Errorf("template: %s: not parsed", name_);
  Executor ex(name_, data, funcs, escape);
  // On an error the partial output goes away together with the executor.
  ZX_RETURN_IF_ERROR(ex.Walk(root_->list, data));
  return std::move(ex.out());
}

}  // namespace zorvex::command

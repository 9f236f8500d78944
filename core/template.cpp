#include "core/template.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>

#include "core/text.hpp"

namespace orvane::core {

// ---------------------------------------------------------------------------
// Values

TemplateValue TemplateValue::textList(const std::vector<std::string>& items) {
  // Each string becomes one text element, in the same order.
  List list;
  list.reserve(items.size());
  for (const std::string& item : items) list.emplace_back(item);
  return TemplateValue(std::move(list));
}

TemplateValue TemplateValue::textMap(const std::map<std::string, std::string>& entries) {
  Map map;
  for (const auto& [key, value] : entries) map.emplace(key, value);
  return TemplateValue(std::move(map));
}

// Each accessor returns null when v_ holds another kind, so callers test kinds by pointer.
const TemplateValue::List* TemplateValue::list() const {
  auto* p = std::get_if<std::shared_ptr<const List>>(&v_);
  return p ? p->get() : nullptr;
}

const TemplateValue::Map* TemplateValue::map() const {
  auto* p = std::get_if<std::shared_ptr<const Map>>(&v_);
  return p ? p->get() : nullptr;
}

const TemplateRecord* TemplateValue::record() const {
  auto* p = std::get_if<std::shared_ptr<const TemplateRecord>>(&v_);
  return p ? p->get() : nullptr;
}

// nil, false, 0, "" and empty lists and maps are false; records and every other value are true.
bool TemplateValue::truthy() const {
  if (isNil()) return false;
  if (const bool* b = flag()) return *b;
  if (const int64_t* n = number()) return *n != 0;
  if (const std::string* s = text()) return !s->empty();
  if (const List* l = list()) return !l->empty();
  if (const Map* m = map()) return !m->empty();
  return true;
}

namespace {

// `nested` only changes how nil prints: "<no value>" at the top, "<nil>" inside a list, map or
// record. A list of 1, nil and "a" prints as "[1 <nil> a]".
void printInto(std::string& out, const TemplateValue& value, bool nested) {
  if (value.isNil()) {
    out += nested ? "<nil>" : "<no value>";
  } else if (const bool* b = value.flag()) {
    out += *b ? "true" : "false";
  } else if (const int64_t* n = value.number()) {
    fmt::format_to(std::back_inserter(out), "{}", *n);
  } else if (const std::string* s = value.text()) {
    out += *s;
  } else if (const TemplateValue::List* list = value.list()) {
    out += '[';
    for (size_t i = 0; i < list->size(); ++i) {
      if (i > 0) out += ' ';
      printInto(out, (*list)[i], true);
    }
    out += ']';
  } else if (const TemplateValue::Map* map = value.map()) {
    out += "map[";
    bool first = true;
    for (const auto& [key, item] : *map) {
      if (!first) out += ' ';
      first = false;
      // Each entry prints as key:value, for example map[a:1 b:x].
      out.append(key).append(":");
      printInto(out, item, true);
    }
    out += ']';
  } else if (const TemplateRecord* record = value.record()) {
    out += '{';
    bool first = true;
    for (std::string_view name : record->fieldNames()) {
      if (!first) out += ' ';
      first = false;
      // Record fields print by value only, in fieldNames() order; a field that yields nothing
      // prints as <nil>.
      printInto(out, record->field(name).value_or(TemplateValue()), true);
    }
    out += '}';
  }
}

}  // namespace

std::string TemplateValue::print() const {
  std::string out;
  printInto(out, *this, false);
  return out;
}

std::string TemplateValue::typeName() const {
  if (isNil()) return "nil";
  if (flag()) return "bool";
  if (number()) return "int";
  if (text()) return "string";
  if (list()) return "list";
  if (map()) return "map";
  // Any value that is none of the six kinds above is taken to be a record.
  return record()->typeName();
}

// ---------------------------------------------------------------------------
// Parse tree

namespace {

// A value reference: ".", ".A.B", "$", "$x", "$x.A".
struct Operand {
  enum class Base { Dot, Var };
  Base base = Base::Dot;
  std::string var;  // Base::Var: the name including "$"
  // Field names after the base: ".A.B" gives A and B, while "." and "$x" give none.
  std::vector<std::string> fields;
  size_t pos = 0;
  std::string source;  // as written, for messages
};

// body holds an If's then-branch or a Range's loop body; elseBody holds the else branch, which for
// Range runs when nothing was iterated.
struct Node {
  enum class Kind { Text, Print, If, Range };
  Kind kind = Kind::Text;
  size_t pos = 0;
  std::string text;               // Kind::Text
  Operand operand;                // Print, If, Range
  std::vector<std::string> vars;  // Range: none, the element, or index/key and element
  std::vector<Node> body;
  std::vector<Node> elseBody;
};

// Deep templates would exhaust the stack when rendered recursively.
constexpr size_t maxNesting = 1000;

}  // namespace

// Parser keeps views into name and source and Executor keeps a reference to the tree, so the Tree
// must outlive both.
struct Template::Tree {
  std::string name;
  std::string source;
  std::vector<Node> nodes;
};

namespace {

bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentChar(char c) {
  return isIdentStart(c) || (c >= '0' && c <= '9');
}

Error positionedError(std::string_view name, std::string_view source, size_t pos,
                      std::string_view message) {
  pos = std::min(pos, source.size());
  std::string_view before = source.substr(0, pos);
  size_t line = 1 + std::count(before.begin(), before.end(), '\n');
  size_t lineStart = before.rfind('\n');
  size_t column = lineStart == std::string_view::npos ? pos + 1 : pos - lineStart;
  return Error(fmt::format("template: {}:{}:{}: {}", name, line, column, message));
}

// One token inside an action.
struct Token {
  enum class Kind { Field, Var, Word, Comma, Declare };
  Kind kind;
  size_t pos;             // offset in the template source
  std::string_view text;  // as written
};

// Splits the template into text and actions and builds the node tree.
class Parser {
 public:
  Parser(std::string_view name, std::string_view source) : name_(name), src_(source) {}

  Result<std::vector<Node>> run() {
    // The bottom frame collects top-level nodes. "$" is always in scope, and every frame's
    // scopeMark is at least 1, so cutting scope back never drops it.
    frames_.push_back(Frame{});
    scope_.push_back("$");
    size_t i = 0;
    bool trimNext = false;
    while (i < src_.size()) {
      size_t open = src_.find("{{", i);
      size_t textEnd = open == std::string_view::npos ? src_.size() : open;
      std::string_view text = src_.substr(i, textEnd - i);
      // A preceding " -}}" strips leading whitespace from this text.
      if (trimNext) text = trimFront(text);
      if (open == std::string_view::npos) {
        addText(text);
        break;
      }
      size_t p = open + 2;
      // A left trim needs "-" followed by whitespace, so "{{-3" is not a trim. "a  {{- .X}}" keeps
      // only "a" as text.
      bool trimLeft = p + 1 < src_.size() && src_[p] == '-' && isSpace(src_[p + 1]);
      if (trimLeft) {
        text = trimBack(text);
        p += 2;
      }
      addText(text);
      // A comment is recognized only directly after "{{" or "{{- ".
      auto next = src_.compare(p, 2, "/*") == 0 ? skipComment(open, p) : action(open, p);
      if (!next) return fail(next.error());
      i = next->end;
      trimNext = next->trimRight;
    }
    // Chained frames from {{else if}} are skipped so the error names the {{if}} that began the
    // chain: "{{if .A}}x{{else if .B}}y" reports at the first if. The doubled braces in the format
    // produce "{{end}}".
    if (frames_.size() > 1) {
      size_t k = frames_.size() - 1;
      while (frames_[k].chained) --k;
      const Node& open = frames_[k].node;
      return fail(errorAt(open.pos, fmt::format("missing {{{{end}}}} for {{{{{}}}}}",
                                                open.kind == Node::Kind::If ? "if" : "range")));
    }
    return std::move(frames_.front().node.body);
  }

 private:
  // A block being parsed; the bottom frame collects the top-level nodes.
  struct Frame {
    Node node;
    bool inElse = false;
    bool chained = false;  // opened by {{else if}}: closed by the same {{end}}
    // scope_ size when the block opened; {{else}} and {{end}} cut scope_ back to it, dropping
    // variables declared inside.
    size_t scopeMark = 1;
  };

  struct ActionEnd {
    // Offset just past the closing "}}", where scanning resumes.
    size_t end;
    bool trimRight;
  };

  Error errorAt(size_t pos, std::string_view message) const {
    return positionedError(name_, src_, pos, message);
  }

  static std::string_view trimFront(std::string_view s) {
    size_t k = 0;
    while (k < s.size() && isSpace(s[k])) ++k;
    return s.substr(k);
  }
  static std::string_view trimBack(std::string_view s) {
    size_t k = s.size();
    while (k > 0 && isSpace(s[k - 1])) --k;
    return s.substr(0, k);
  }

  std::vector<Node>& current() {
    Frame& f = frames_.back();
    return f.inElse ? f.node.elseBody : f.node.body;
  }

  // Adjacent texts merge into one node, as happens around a comment.
  void addText(std::string_view text) {
    if (text.empty()) return;
    std::vector<Node>& list = current();
    if (!list.empty() && list.back().kind == Node::Kind::Text) {
      list.back().text.append(text);
      return;
    }
    Node node;
    node.kind = Node::Kind::Text;
    node.text = std::string(text);
    list.push_back(std::move(node));
  }

  // `p` is just past "{{" and any left trim marker, at "/*".
  Result<ActionEnd> skipComment(size_t open, size_t p) {
    size_t close = src_.find("*/", p + 2);
    if (close == std::string_view::npos) return fail(errorAt(open, "unclosed comment"));
    size_t q = close + 2;
    if (src_.compare(q, 2, "}}") == 0) return ActionEnd{q + 2, false};
    if (q + 1 < src_.size() && isSpace(src_[q]) && src_[q + 1] == '-' &&
        src_.compare(q + 2, 2, "}}") == 0) {
      return ActionEnd{q + 4, true};
    }
    return fail(errorAt(open, "comment ends before closing delimiter"));
  }

  Result<ActionEnd> action(size_t open, size_t p) {
    // The first "}}" ends the action; actions have no quoting. A right trim is " -}}", and the
    // length check keeps both indexes inside the action.
    size_t close = src_.find("}}", p);
    if (close == std::string_view::npos) return fail(errorAt(open, "unclosed action"));
    size_t bodyEnd = close;
    bool trimRight = bodyEnd - p >= 2 && src_[bodyEnd - 1] == '-' && isSpace(src_[bodyEnd - 2]);
    if (trimRight) bodyEnd -= 2;
    auto tokens = tokenize(p, bodyEnd);
    if (!tokens) return fail(tokens.error());
    if (tokens->empty()) return fail(errorAt(open, "empty action"));
    if (auto st = dispatch(*tokens); !st) return fail(st.error());
    return ActionEnd{close + 2, trimRight};
  }

  // Value tokens must be followed by whitespace, a comma or ':' (so "$k,$v" works), while commas
  // and ":=" need no separator.
  Result<std::vector<Token>> tokenize(size_t begin, size_t end) const {
    std::vector<Token> tokens;
    size_t i = begin;
    const auto identEnd = [&](size_t k) {
      while (k < end && isIdentChar(src_[k])) ++k;
      return k;
    };
    // ".A.B" from `k` (at a dot) on; returns where the chain stops.
    const auto fieldChainEnd = [&](size_t k) {
      while (k + 1 < end && src_[k] == '.' && isIdentStart(src_[k + 1])) k = identEnd(k + 1);
      return k;
    };
    while (i < end) {
      char c = src_[i];
      size_t start = i;
      Token::Kind kind;
      if (isSpace(c)) {
        ++i;
        continue;
      } else if (c == '.') {
        kind = Token::Kind::Field;
        i = fieldChainEnd(i);
        if (i == start) ++i;  // "." alone
      } else if (c == '$') {
        kind = Token::Kind::Var;
        // "$" alone stays a one-character token because identEnd returns i + 1 unchanged.
        i = fieldChainEnd(identEnd(i + 1));
      } else if (isIdentStart(c)) {
        kind = Token::Kind::Word;
        i = identEnd(i);
      } else if (c == ',') {
        kind = Token::Kind::Comma;
        ++i;
      } else if (c == ':' && i + 1 < end && src_[i + 1] == '=') {
        kind = Token::Kind::Declare;
        i += 2;
      } else {
        return fail(errorAt(i, fmt::format("unexpected {} in action", quote(src_.substr(i, 1)))));
      }
      bool needsSeparator = kind != Token::Kind::Comma && kind != Token::Kind::Declare;
      if (needsSeparator && i < end && !isSpace(src_[i]) && src_[i] != ',' && src_[i] != ':') {
        return fail(errorAt(i, fmt::format("unexpected {} in action", quote(src_.substr(i, 1)))));
      }
      tokens.push_back(Token{kind, start, src_.substr(start, i - start)});
    }
    return tokens;
  }

  Status dispatch(const std::vector<Token>& tokens) {
    const Token& first = tokens.front();
    std::span<const Token> rest(tokens.begin() + 1, tokens.end());
    // Any action not starting with a word is a print, so "{{.A .B}}" fails in operand. No
    // functions exist, so any other word fails.
    if (first.kind != Token::Kind::Word) return addPrint(tokens);
    if (first.text == "if") return openIf(first, rest, false);
    if (first.text == "range") return openRange(first, rest);
    if (first.text == "else") return elseAction(first, rest);
    if (first.text == "end") return endAction(first, rest);
    static constexpr std::string_view unsupported[] = {"with",  "define", "template",
                                                       "block", "break",  "continue"};
    if (std::ranges::find(unsupported, first.text) != std::end(unsupported)) {
      return fail(errorAt(first.pos, fmt::format("unsupported action {}", quote(first.text))));
    }
    return fail(errorAt(first.pos, fmt::format("function {} not defined", quote(first.text))));
  }

  // Exactly one value reference, nothing after it.
  Result<Operand> operand(std::span<const Token> tokens, const Token& keyword) {
    if (tokens.empty()) {
      return fail(errorAt(keyword.pos, fmt::format("missing value for {}", keyword.text)));
    }
    const Token& t = tokens.front();
    if (tokens.size() > 1) {
      return fail(errorAt(tokens[1].pos, fmt::format("unexpected {} after {}",
                                                     quote(tokens[1].text), quote(t.text))));
    }
    if (t.kind != Token::Kind::Field && t.kind != Token::Kind::Var) {
      return fail(errorAt(t.pos, fmt::format("unexpected {} in action", quote(t.text))));
    }
    Operand op;
    op.pos = t.pos;
    op.source = std::string(t.text);
    std::string_view chain = t.text;
    if (t.kind == Token::Kind::Var) {
      size_t dot = chain.find('.');
      op.base = Operand::Base::Var;
      op.var = std::string(chain.substr(0, dot));
      // Scope is checked at parse time, so the executor's lookup always finds the name.
      if (std::ranges::find(scope_, op.var) == scope_.end()) {
        return fail(errorAt(t.pos, fmt::format("undefined variable {}", quote(op.var))));
      }
      chain = dot == std::string_view::npos ? std::string_view() : chain.substr(dot);
    }
    // Only the lone "." token reaches here as "." and means the dot itself.
    if (chain == ".") chain = {};
    while (!chain.empty()) {
      chain.remove_prefix(1);
      size_t dot = chain.find('.');
      op.fields.emplace_back(chain.substr(0, dot));
      chain = dot == std::string_view::npos ? std::string_view() : chain.substr(dot);
    }
    return op;
  }

  Status addPrint(std::span<const Token> tokens) {
    const Token& first = tokens.front();
    auto op = operand(tokens, first);
    if (!op) return fail(op.error());
    Node node;
    node.kind = Node::Kind::Print;
    node.pos = first.pos;
    node.operand = std::move(*op);
    current().push_back(std::move(node));
    return {};
  }

  Status push(Node node, bool chained) {
    // The bottom frame is counted, so at most 1000 blocks can be open at once, {{else if}} frames
    // included.
    if (frames_.size() > maxNesting) return fail(errorAt(node.pos, "actions nested too deeply"));
    frames_.push_back(Frame{std::move(node), false, chained, scope_.size()});
    return {};
  }

  Status openIf(const Token& keyword, std::span<const Token> rest, bool chained) {
    auto op = operand(rest, keyword);
    if (!op) return fail(op.error());
    Node node;
    node.kind = Node::Kind::If;
    node.pos = keyword.pos;
    node.operand = std::move(*op);
    return push(std::move(node), chained);
  }

  // range X | range $v := X | range $k, $v := X
  Status openRange(const Token& keyword, std::span<const Token> rest) {
    std::vector<std::string> vars;
    auto declare =
        std::ranges::find_if(rest, [](const Token& t) { return t.kind == Token::Kind::Declare; });
    if (declare != rest.end()) {
      std::span<const Token> decl(rest.begin(), declare);
      bool one = decl.size() == 1 && isPlainVar(decl[0]);
      bool two = decl.size() == 3 && isPlainVar(decl[0]) && decl[1].kind == Token::Kind::Comma &&
                 isPlainVar(decl[2]);
      if (!one && !two) return fail(errorAt(keyword.pos, "malformed range declaration"));
      // k takes positions 0 and 2 and skips the comma: vars is [$v] or [$k, $v].
      for (size_t k = 0; k < decl.size(); k += 2) vars.emplace_back(decl[k].text);
      rest = std::span<const Token>(declare + 1, rest.end());
    }
    auto op = operand(rest, keyword);
    if (!op) return fail(op.error());
    Node node;
    node.kind = Node::Kind::Range;
    node.pos = keyword.pos;
    node.operand = std::move(*op);
    node.vars = vars;
    if (auto st = push(std::move(node), false); !st) return st;
    // The variables are visible in the loop body only.
    scope_.insert(scope_.end(), vars.begin(), vars.end());
    return {};
  }

  static bool isPlainVar(const Token& t) {
    // Rejects "$" alone and chains such as "$x.A".
    return t.kind == Token::Kind::Var && t.text.size() > 1 &&
           t.text.find('.') == std::string_view::npos;
  }

  Status elseAction(const Token& keyword, std::span<const Token> rest) {
    Frame& top = frames_.back();
    // A second {{else}} in the same block, or one outside any block, is rejected.
    if (frames_.size() == 1 || top.inElse) {
      return fail(errorAt(keyword.pos, "unexpected {{else}}"));
    }
    bool elseIf =
        !rest.empty() && rest.front().kind == Token::Kind::Word && rest.front().text == "if";
    if (!rest.empty() && !elseIf) {
      return fail(errorAt(rest.front().pos,
                          fmt::format("unexpected {} after else", quote(rest.front().text))));
    }
    top.inElse = true;
    scope_.resize(top.scopeMark);
    // The current frame switches to its else branch, and the new If is pushed as chained; at
    // {{end}} it lands in this frame's elseBody.
    if (elseIf) return openIf(rest.front(), rest.subspan(1), true);
    return {};
  }

  Status endAction(const Token& keyword, std::span<const Token> rest) {
    if (!rest.empty()) {
      return fail(errorAt(rest.front().pos,
                          fmt::format("unexpected {} after end", quote(rest.front().text))));
    }
    if (frames_.size() == 1) return fail(errorAt(keyword.pos, "unexpected {{end}}"));
    bool chained = true;
    // Pops the frame and every chained frame below it: for if A / else if B / end, B goes into A's
    // elseBody, then A into the enclosing list.
    while (chained) {
      Frame done = std::move(frames_.back());
      frames_.pop_back();
      scope_.resize(done.scopeMark);
      chained = done.chained;
      current().push_back(std::move(done.node));
    }
    return {};
  }

  std::string_view name_;
  std::string_view src_;
  std::vector<Frame> frames_;
  std::vector<std::string> scope_;  // variables visible at this point, "$" first
};

// Renders a parsed tree against one data value.
class Executor {
 public:
  Executor(const Template::Tree& tree, const TemplateValue& data) : tree_(tree) {
    // "$" names the whole data value for the entire render.
    vars_.emplace_back("$", data);
  }

  Result<std::string> run() {
    if (auto st = walk(tree_.nodes, vars_.front().second); !st) return fail(st.error());
    return std::move(out_);
  }

 private:
  Error errorAt(const Operand& op, std::string_view message) const {
    return positionedError(
        tree_.name, tree_.source, op.pos,
        fmt::format("executing {} at <{}>: {}", quote(tree_.name), op.source, message));
  }

  // Stops at the first failing node; the partial output is discarded, since run returns the error.
  Status walk(const std::vector<Node>& nodes, const TemplateValue& dot) {
    for (const Node& node : nodes) {
      Status st;
      switch (node.kind) {
        case Node::Kind::Text:
          out_ += node.text;
          break;
        case Node::Kind::Print:
          st = print(node, dot);
          break;
        case Node::Kind::If:
          st = branch(node, dot);
          break;
        case Node::Kind::Range:
          st = loop(node, dot);
          break;
      }
      if (!st) return st;
    }
    return {};
  }

  Status print(const Node& node, const TemplateValue& dot) {
    auto value = eval(node.operand, dot);
    if (!value) return fail(value.error());
    out_ += value->print();
    return {};
  }

  Status branch(const Node& node, const TemplateValue& dot) {
    auto value = eval(node.operand, dot);
    if (!value) return fail(value.error());
    return walk(value->truthy() ? node.body : node.elseBody, dot);
  }

  Status loop(const Node& node, const TemplateValue& dot) {
    auto value = eval(node.operand, dot);
    if (!value) return fail(value.error());
    size_t mark = vars_.size();
    bool any = false;
    // Each iteration first drops the previous iteration's bindings, then binds the index or key
    // (two variables) and the element (the last variable); the body's dot is the element.
    auto step = [&](TemplateValue key, const TemplateValue& element) -> Status {
      any = true;
      vars_.resize(mark);
      if (node.vars.size() == 2) vars_.emplace_back(node.vars[0], std::move(key));
      if (!node.vars.empty()) vars_.emplace_back(node.vars.back(), element);
      return walk(node.body, element);
    };
    Status st;
    if (const TemplateValue::List* list = value->list()) {
      // Lists pass the index as key, maps the entry key. The `&& st` test stops at the first
      // failing iteration.
      for (size_t i = 0; i < list->size() && st; ++i) st = step(i, (*list)[i]);
    } else if (const TemplateValue::Map* map = value->map()) {
      for (auto it = map->begin(); it != map->end() && st; ++it) st = step(it->first, it->second);
    } else if (!value->isNil()) {
      return fail(
          errorAt(node.operand, fmt::format("range can't iterate over {}", value->print())));
    }
    // Restores the bindings visible before the loop, even after a failure.
    vars_.resize(mark);
    if (!st) return st;
    // The else branch runs only when no element was visited, with the outer dot.
    return any ? Status() : walk(node.elseBody, dot);
  }

  Result<TemplateValue> eval(const Operand& op, const TemplateValue& dot) const {
    TemplateValue value = dot;
    if (op.base == Operand::Base::Var) {
      // The parser has checked that the variable is in scope.
      auto it = std::ranges::find_if(vars_.rbegin(), vars_.rend(),
                                     [&](const auto& v) { return v.first == op.var; });
      value = it->second;
    }
    for (const std::string& name : op.fields) {
      if (const TemplateRecord* record = value.record()) {
        auto field = record->field(name);
        if (!field) {
          return fail(errorAt(
              op, fmt::format("can't evaluate field {} in type {}", name, record->typeName())));
        }
        value = std::move(*field);
      } else if (const TemplateValue::Map* map = value.map()) {
        auto it = map->find(name);
        value = it == map->end() ? TemplateValue() : it->second;
      } else if (value.isNil()) {
        return fail(errorAt(op, fmt::format("nil data; no entry for key {}", quote(name))));
      } else {
        return fail(
            errorAt(op, fmt::format("can't evaluate field {} in type {}", name, value.typeName())));
      }
    }
    return value;
  }

  const Template::Tree& tree_;
  // Names are views into the Tree's range nodes or the literal "$", so they stay valid during the
  // render.
  std::vector<std::pair<std::string_view, TemplateValue>> vars_;  // innermost last
  std::string out_;
};

}  // namespace

Result<Template> Template::parse(std::string name, std::string_view source) {
  auto tree = std::make_shared<Tree>();
  tree->name = std::move(name);
  // The Tree holds its own copies before parsing, so the parser's views and the executor's error
  // positions refer to storage that lives as long as the Template.
  tree->source = std::string(source);
  auto nodes = Parser(tree->name, tree->source).run();
  if (!nodes) return fail(nodes.error());
  tree->nodes = std::move(*nodes);
  return Template(std::move(tree));
}

const std::string& Template::name() const {
  return tree_->name;
}

Result<std::string> Template::render(const TemplateValue& data) const {
  // Every render builds a fresh Executor, so renders share only the read-only Tree.
  return Executor(*tree_, data).run();
}

}  // namespace orvane::core

/*
 * Turns template text with {{...}} actions into a tree and fills it in from a value. The Scanner
 * cuts the text into text items and action items, the Parser builds nested nodes from them, and an
 * Executor walks the nodes against the data and appends to one output string. Syntax and function
 * names are checked while parsing, so the Executor relies on the tree's shape without checking it
 * again. Missing fields and values of the wrong type show only on execution, which reads the tree
 * and leaves it unchanged.
 */
#include "research/internal/templates/template.h"

#include <cstdint>
#include <expected>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::templates {

// ---------------------------------------------------------------------------------------------
// Parsed form

struct Pipeline;

// One argument of a command.
struct Operand {
  // Tells which member below is filled. The parser leaves the default for texts, numbers and
  // booleans and sets only literal for them.
  enum Kind { kField, kRoot, kLiteral, kFunc, kSub } kind = kLiteral;
  // Empty for `.` or `$` alone, which stand for the starting value itself.
  std::vector<std::string> chain;  // kField: from `.`; kRoot: from `$`
  Value literal;                   // kLiteral
  std::string func;                // kFunc: the function's name
  // A pointer because Pipeline is only declared at this point and a direct member would need the
  // complete type. Being shared, it also keeps Operand copyable.
  std::shared_ptr<Pipeline> sub;   // kSub: a parenthesised pipeline
  std::string text;                // the source, for messages
};

// A function call, or a single operand.
struct Command {
  // Has at least one operand once parsed, and the Executor reads args[0] without a check. When
  // there are more, args[0] is a kFunc and the rest are its arguments.
  std::vector<Operand> args;
  std::string text;
};

// Commands joined by `|`; each passes its value on as the last argument of the next.
struct Pipeline {
  // Has at least one command once parsed; each one after the first starts with a function, since
  // only a function can take the value passed on.
  std::vector<Command> cmds;
};

// A stretch of text or one action, with everything nested in it. `{{else if}}` has no kind of its
// own: it is a kIf node standing alone in the elseBody of the outer one.
struct Node {
  enum Kind { kText, kAction, kIf, kRange } kind = kText;
  int line = 0;
  std::string text;  // kText: the text; otherwise the action's source, for messages
  Pipeline pipe;     // kAction, kIf, kRange
  // body is for a true kIf, or for each element of a kRange; elseBody is for a false kIf or an
  // empty list.
  std::vector<Node> body, elseBody;
};

// Owns the name and the function map that the Parser and the Executor refer to, so it has to
// outlive both.
struct Template::Tree {
  std::string name;
  FuncMap funcs;
  std::vector<Node> root;
};

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// ASCII letters only: a name in another script is refused as an unexpected character in an action,
// though it may stand in text and in quoted strings.
bool isIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool isIdentChar(char c) { return isIdentStart(c) || (c >= '0' && c <= '9'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::string_view trimLeftSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  return s;
}
std::string_view trimRightSpace(std::string_view s) {
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes the inside of a double-quoted literal: \a \b \f \n \r \t \v \\ \" \' \xhh \ooo
// \uhhhh \Uhhhhhhhh, the escapes of the quoting that printf's %q writes.
base::Result<std::string> unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    if (++i == s.size()) return base::Fail("escape at the end");
    char c = s[i];
    switch (c) {
      case 'a': out += '\a'; continue;
      case 'b': out += '\b'; continue;
      case 'f': out += '\f'; continue;
      case 'n': out += '\n'; continue;
      case 'r': out += '\r'; continue;
      case 't': out += '\t'; continue;
      case 'v': out += '\v'; continue;
      case '\\': case '"': case '\'': out += c; continue;
      default: break;
    }
    // Digit counts are fixed, not maximums: `\x4` or `\7` at the end is cut short. An octal escape
    // has no letter, so c is already its first digit and reading starts at i instead of i + 1.
    size_t digits = c == 'x' ? 2 : c == 'u' ? 4 : c == 'U' ? 8 : (c >= '0' && c <= '7') ? 3 : 0;
    if (digits == 0) return base::Fail(fmt::format("unknown escape \\{}", c));
    size_t from = (c >= '0' && c <= '7') ? i : i + 1;
    if (from + digits > s.size()) return base::Fail("escape cut short");
    uint32_t v = 0;
    for (size_t k = from; k < from + digits; k++) {
      int d = hexValue(s[k]);
      int radix = (c >= '0' && c <= '7') ? 8 : 16;
      // The radix check also refuses 8, 9 and letters in octal, which hexValue accepts. For `\101`
      // the value goes 1, 8, 65, giving "A"; `\x41` goes 4, 65.
      if (d < 0 || d >= radix) return base::Fail(fmt::format("bad digit in escape \\{}", c));
      v = v * radix + d;
    }
    // Stops on the last digit, because the loop's own step moves past it.
    i = from + digits - 1;
    if (c == 'x' || (c >= '0' && c <= '7')) {
      if (v > 255) return base::Fail("octal escape above 255");
      out += static_cast<char>(v);
    } else {
      if (!base::ValidRune(v)) return base::Fail("escape is not a valid character");
      base::AppendRune(out, v);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// Scanning: the text is cut into text items and action items (the tokens of one {{...}}).

struct Token {
  enum Kind { kField, kVariable, kString, kNumber, kIdent, kLParen, kRParen, kPipe } kind;
  std::string text;                // the source
  std::vector<std::string> chain;  // kField, kVariable
  std::string str;                 // kString: the decoded text
  int64_t num = 0;                 // kNumber
};

// Owns copies of what it keeps, so nothing after the scan depends on the source text. A comment
// yields no item, so two text items may follow each other.
struct Item {
  bool isText = false;
  std::string text;  // text items: the text; actions: the source between the delimiters
  std::vector<Token> toks;
  int line = 0;
};

// Holds views of the name and the source, both of which must stay alive while Scan runs. Scan
// alternates between a stretch of text and one action; pos_ and line_ move together through
// advance, so the line always belongs to the position.
class Scanner {
 public:
  Scanner(std::string_view name, std::string_view src) : name_(name), src_(src) {}

  base::Result<std::vector<Item>> Scan() {
    // Carries the answer of a `-}}` to the next round, where the text it applies to is cut.
    bool trimNext = false;
    while (pos_ < src_.size()) {
      size_t open = src_.find("{{", pos_);
      std::string_view text = src_.substr(pos_, open == std::string_view::npos ? open : open - pos_);
      if (trimNext) text = trimLeftSpace(text);
      trimNext = false;
      // Pushed even when empty, because action() takes the last item for the text before it when
      // it meets `{{-`. The parser drops empty texts.
      items_.push_back(Item{.isText = true, .text = std::string(text), .line = line_});
      // Moves over the uncut source, so newlines that trimming removed from the output still count
      // in line numbers.
      advance(open == std::string_view::npos ? src_.size() : open);
      if (open == std::string_view::npos) break;
      auto trim = action();
      if (!trim) return base::Fail(trim.error());
      trimNext = *trim;
    }
    return std::move(items_);
  }

 private:
  // Moves to position to, counting lines.
  void advance(size_t to) {
    for (; pos_ < to; pos_++) {
      if (src_[pos_] == '\n') line_++;
    }
  }

  base::Error fail(int line, std::string_view problem) const {
    return base::Error(fmt::format("template: {}:{}: {}", name_, line, problem));
  }

  // Scans the action at pos_ (which starts with "{{"). Returns whether it trims the text after.
  base::Result<bool> action() {
    int startLine = line_;
    size_t p = pos_ + 2;
    // The space after the dash is required: `{{- 3}}` trims the text before it and prints 3,
    // whereas `{{-3}}` trims nothing and prints -3.
    if (p + 1 < src_.size() && src_[p] == '-' && isSpace(src_[p + 1])) {
      Item& prev = items_.back();  // the text item just pushed
      prev.text = std::string(trimRightSpace(prev.text));
      p += 2;
    }
    size_t q = p;
    while (q < src_.size() && isSpace(src_[q])) q++;
    // Comments are tried before tokens, since a slash starts no token and would be refused there.
    if (src_.substr(q, 2) == "/*") return comment(q, startLine);

    Item item{.line = startLine};
    size_t body = p;
    for (;;) {
      size_t before = p;
      while (p < src_.size() && isSpace(src_[p])) p++;
      // Reported at the line where the action opened, as the end of the source would say little
      // about which one was left open.
      if (p >= src_.size()) return base::Fail(fail(startLine, "unclosed action"));
      if (src_.substr(p, 2) == "}}") {
        item.text = std::string(trimLeftSpace(trimRightSpace(src_.substr(body, p - body))));
        advance(p + 2);
        items_.push_back(std::move(item));
        return false;
      }
      // Counts as a trim marker only after whitespace, so `{{.a -}}` trims the text that follows
      // while the dash in `{{.a-}}` goes to token() and is refused.
      if (p > before && src_.substr(p, 3) == "-}}") {
        item.text = std::string(trimLeftSpace(trimRightSpace(src_.substr(body, p - body))));
        advance(p + 3);
        items_.push_back(std::move(item));
        return true;
      }
      auto tok = token(&p);
      // An action may span lines. pos_ stays at its opening braces until it is complete, so the
      // line of the bad token is counted from there.
      if (!tok) return base::Fail(fail(lineAt(p), tok.error().message()));
      item.toks.push_back(std::move(*tok));
    }
  }

  int lineAt(size_t p) const {
    int line = line_;
    for (size_t i = pos_; i < p && i < src_.size(); i++) {
      if (src_[i] == '\n') line++;
    }
    return line;
  }

  // Skips a comment starting at q; it must be followed at once by the closing delimiter.
  base::Result<bool> comment(size_t q, int startLine) {
    size_t end = src_.find("*/", q + 2);
    if (end == std::string_view::npos) return base::Fail(fail(startLine, "unclosed comment"));
    size_t p = end + 2;
    size_t r = p;
    while (r < src_.size() && isSpace(src_[r])) r++;
    if (src_.substr(r, 2) == "}}" && r == p) {
      advance(r + 2);
      return false;
    }
    if (r > p && src_.substr(r, 3) == "-}}") {
      advance(r + 3);
      return true;
    }
    return base::Fail(fail(startLine, "comment ends before closing delimiter"));
  }

  // Reads one token at *p and moves past it.
  base::Result<Token> token(size_t* p) {
    // The first character decides the kind. Tokens need no space between them, so `(eq` gives a
    // parenthesis and a name. On success *p is just past the token, and t.text is cut from the
    // source between the two positions.
    size_t start = *p;
    char c = src_[start];
    Token t{};
    auto chain = [&](size_t i) -> base::Result<size_t> {
      // i points at a '.'; reads ".Name.Name..." into t.chain.
      while (i < src_.size() && src_[i] == '.' && i + 1 < src_.size() && isIdentStart(src_[i + 1])) {
        size_t j = i + 1;
        while (j < src_.size() && isIdentChar(src_[j])) j++;
        t.chain.emplace_back(src_.substr(i + 1, j - i - 1));
        i = j;
      }
      // What follows a chain must not look like more of it. `.a.b` gives "a" and "b"; `.a.` and
      // `.a.1` stop at the second dot and fail here.
      if (i < src_.size() && (isIdentChar(src_[i]) || src_[i] == '.')) {
        return base::Fail(fmt::format("bad character {} in field", base::QuoteRune(src_[i])));
      }
      return i;
    };
    if (c == '.') {
      t.kind = Token::kField;
      if (start + 1 < src_.size() && isIdentStart(src_[start + 1])) {
        auto end = chain(start);
        if (!end) return base::Fail(end.error());
        *p = *end;
      } else {
        *p = start + 1;  // `.` alone: the current value
        if (*p < src_.size() && (isIdentChar(src_[*p]) || src_[*p] == '.')) {
          return base::Fail(fmt::format("bad character {} in field", base::QuoteRune(src_[*p])));
        }
      }
    } else if (c == '$') {
      t.kind = Token::kVariable;
      // `$` names the data given to Execute and is the one variable there is; `$.a` goes on to
      // read a chain from it.
      if (start + 1 < src_.size() && isIdentChar(src_[start + 1])) {
        return base::Fail("variables other than $ are not supported");
      }
      auto end = chain(start + 1);
      if (!end) return base::Fail(end.error());
      *p = *end;
    } else if (c == '"') {
      t.kind = Token::kString;
      size_t i = start + 1;
      for (;; i++) {
        if (i >= src_.size() || src_[i] == '\n') return base::Fail("unterminated quoted string");
        // Steps over the escaped character so that `\"` does not end the string. Whether the
        // escape is a known one is left to unescape.
        if (src_[i] == '\\') {
          i++;
          continue;
        }
        if (src_[i] == '"') break;
      }
      auto s = unescape(src_.substr(start + 1, i - start - 1));
      if (!s) return base::Fail(fmt::format("bad quoted string: {}", s.error().message()));
      t.str = std::move(*s);
      *p = i + 1;
    } else if (c == '`') {
      t.kind = Token::kString;
      size_t end = src_.find('`', start + 1);
      if (end == std::string_view::npos) return base::Fail("unterminated raw quoted string");
      t.str = std::string(src_.substr(start + 1, end - start - 1));
      *p = end + 1;
    } else if (isDigit(c) || (c == '-' && start + 1 < src_.size() && isDigit(src_[start + 1]))) {
      t.kind = Token::kNumber;
      // Takes letters too, so `12ab` is one bad number and not a number followed by a name. A dot
      // ends the run: in `1.5` the 1 is read, then `.5` fails as a field, so decimals cannot be
      // written in a template.
      size_t i = start + 1;
      while (i < src_.size() && isIdentChar(src_[i])) i++;
      auto n = base::ParseInt(src_.substr(start, i - start), 10, 64);
      if (!n) return base::Fail(fmt::format("bad number syntax: {}", src_.substr(start, i - start)));
      t.num = *n;
      *p = i;
    } else if (isIdentStart(c)) {
      t.kind = Token::kIdent;
      size_t i = start;
      while (i < src_.size() && isIdentChar(src_[i])) i++;
      *p = i;
    } else if (c == '(' || c == ')' || c == '|') {
      t.kind = c == '(' ? Token::kLParen : c == ')' ? Token::kRParen : Token::kPipe;
      *p = start + 1;
    } else {
      return base::Fail(fmt::format("unexpected {} in action", base::QuoteRune(c)));
    }
    t.text = std::string(src_.substr(start, *p - start));
    return t;
  }

  std::string_view name_;
  std::string_view src_;
  size_t pos_ = 0;
  int line_ = 1;
  std::vector<Item> items_;
};

// ---------------------------------------------------------------------------------------------
// Parsing: items into nodes.

bool isBuiltin(std::string_view name) { return name == "printf" || name == "eq"; }

// These words steer the parser and are checked before the functions, so a function registered
// under one of them cannot be called.
bool isKeyword(std::string_view s) {
  return s == "if" || s == "else" || s == "end" || s == "range";
}

// Recursive descent over the items. list() reads a run of nodes and calls control() for each if or
// range, which calls list() again for the branches; next_ is shared by all levels, so an item read
// by an inner level is done with for the outer ones. The pointers list() returns stay valid
// because items_ does not change while parsing.
class Parser {
 public:
  Parser(const std::string& name, const FuncMap& funcs, std::vector<Item> items)
      : name_(name), funcs_(funcs), items_(std::move(items)) {}

  base::Result<std::vector<Node>> Parse() {
    std::vector<Node> nodes;
    auto term = list(&nodes);
    if (!term) return base::Fail(term.error());
    // At the top level no block is open, so an else or end has nothing to belong to. In the format
    // string doubled braces print as single ones, hence five in a row: two printed braces and the
    // placeholder.
    if (*term != nullptr) return base::Fail(fail(**term, fmt::format("unexpected {{{{{}}}}}", (*term)->text)));
    return nodes;
  }

 private:
  base::Error fail(const Item& at, std::string_view problem) const {
    return base::Error(fmt::format("template: {}:{}: {}", name_, at.line, problem));
  }

  static bool startsWith(const Item& it, std::string_view keyword) {
    return !it.isText && !it.toks.empty() && it.toks[0].kind == Token::kIdent &&
           it.toks[0].text == keyword;
  }

  // Appends nodes until an {{else}} or {{end}} (answered) or the end of the text (nullptr).
  base::Result<const Item*> list(std::vector<Node>* out) {
    while (next_ < items_.size()) {
      const Item& it = items_[next_++];
      if (it.isText) {
        if (!it.text.empty()) out->push_back(Node{.kind = Node::kText, .line = it.line, .text = it.text});
        continue;
      }
      if (it.toks.empty()) return base::Fail(fail(it, "missing value for command"));
      // The closing item is already consumed; the caller decides whether it fits and checks its
      // remaining tokens.
      if (startsWith(it, "end") || startsWith(it, "else")) return &it;
      base::Result<Node> node = startsWith(it, "if")      ? control(it, 1, Node::kIf)
                                : startsWith(it, "range") ? control(it, 1, Node::kRange)
                                                          : action(it);
      if (!node) return base::Fail(node.error());
      out->push_back(std::move(*node));
    }
    return nullptr;
  }

  base::Result<Node> action(const Item& it) {
    auto pipe = pipeline(it, 0, it.toks.size());
    if (!pipe) return base::Fail(pipe.error());
    return Node{.kind = Node::kAction, .line = it.line, .text = it.text, .pipe = std::move(*pipe)};
  }

  // Parses {{if ...}} or {{range ...}} whose pipeline starts at token from, with its body, its
  // else branch and the {{end}} that closes it. An {{else if}} is an if inside the else branch
  // that shares the outer {{end}}.
  base::Result<Node> control(const Item& it, size_t from, Node::Kind kind) {
    const char* word = kind == Node::kIf ? "if" : "range";
    if (from >= it.toks.size()) return base::Fail(fail(it, fmt::format("missing value for {}", word)));
    auto pipe = pipeline(it, from, it.toks.size());
    if (!pipe) return base::Fail(pipe.error());
    Node node{.kind = kind, .line = it.line, .text = it.text, .pipe = std::move(*pipe)};
    auto term = list(&node.body);
    if (!term) return base::Fail(term.error());
    if (*term == nullptr) return base::Fail(fail(it, fmt::format("unexpected EOF in {{{{{}}}}}", it.text)));
    const Item* t = *term;
    if (startsWith(*t, "else")) {
      if (t->toks.size() > 1 && t->toks[1].kind == Token::kIdent && t->toks[1].text == "if" &&
          kind == Node::kIf) {
        // Starts at token 2, behind `else if`. The inner call reads on through the one shared
        // {{end}}, so this level returns at once; waiting for its own would swallow the end of an
        // enclosing block. `{{if .a}}A{{else if .b}}B{{else}}C{{end}}` becomes an if with body A
        // whose else branch is an if with B and C.
        auto inner = control(*t, 2, Node::kIf);
        if (!inner) return base::Fail(inner.error());
        node.elseBody.push_back(std::move(*inner));
        return node;
      }
      if (t->toks.size() > 1) return base::Fail(fail(*t, fmt::format("unexpected {{{{{}}}}}", t->text)));
      auto end = list(&node.elseBody);
      if (!end) return base::Fail(end.error());
      if (*end == nullptr) return base::Fail(fail(it, fmt::format("unexpected EOF in {{{{{}}}}}", it.text)));
      t = *end;
      // A second {{else}} in the same block ends up here.
      if (!startsWith(*t, "end")) return base::Fail(fail(*t, fmt::format("expected {{{{end}}}}; found {{{{{}}}}}", t->text)));
    }
    if (t->toks.size() > 1) return base::Fail(fail(*t, fmt::format("unexpected {{{{{}}}}}", t->text)));
    return node;
  }

  // Returns the index of the token after the parenthesis that closes the one at open.
  base::Result<size_t> closeParen(const Item& it, size_t open, size_t end) {
    // Expects a left parenthesis at open. For tokens `( a ( b ) )` depth goes 1, 2, 1, 0 and the
    // answer is 6, one past the last.
    int depth = 0;
    for (size_t i = open; i < end; i++) {
      if (it.toks[i].kind == Token::kLParen) depth++;
      if (it.toks[i].kind == Token::kRParen && --depth == 0) return i + 1;
    }
    return base::Fail(fail(it, "unclosed left paren"));
  }

  base::Result<Pipeline> pipeline(const Item& it, size_t begin, size_t end) {
    Pipeline pipe;
    size_t start = begin;
    // Runs to end inclusive, so the last command, which has no pipe after it, is closed by the
    // same code as the others.
    for (size_t i = begin; i <= end; i++) {
      if (i < end && it.toks[i].kind == Token::kLParen) {
        auto after = closeParen(it, i, end);
        if (!after) return base::Fail(after.error());
        // Jumps over the whole group, so pipes inside parentheses do not split this pipeline;
        // command() hands the inside to a pipeline() call of its own.
        i = *after - 1;
        continue;
      }
      if (i < end && it.toks[i].kind != Token::kPipe) continue;
      // Catches an empty stage, as in `.a | | f`, and an empty pair of parentheses. It also
      // ensures that command() gets at least one token, which makes args[0] below exist.
      if (i == start) return base::Fail(fail(it, "missing command in pipeline"));
      auto cmd = command(it, start, i);
      if (!cmd) return base::Fail(cmd.error());
      // A field or literal has no place for the value piped into it, so `.a | .b` is refused while
      // `.a | printf "%v"` is fine.
      if (!pipe.cmds.empty() && cmd->args[0].kind != Operand::kFunc) {
        return base::Fail(fail(it, fmt::format("non-executable command in pipeline stage {}", pipe.cmds.size() + 1)));
      }
      pipe.cmds.push_back(std::move(*cmd));
      start = i + 1;
    }
    return pipe;
  }

  base::Result<Command> command(const Item& it, size_t begin, size_t end) {
    Command cmd;
    for (size_t i = begin; i < end; i++) {
      const Token& t = it.toks[i];
      Operand op{.text = t.text};
      switch (t.kind) {
        case Token::kField:
          op.kind = Operand::kField;
          op.chain = t.chain;
          break;
        case Token::kVariable:
          op.kind = Operand::kRoot;
          op.chain = t.chain;
          break;
        case Token::kString:
          op.literal = t.str;
          break;
        case Token::kNumber:
          op.literal = t.num;
          break;
        case Token::kIdent:
          // Tested before functions, so these two words are booleans even if a function has the
          // same name.
          if (t.text == "true" || t.text == "false") {
            op.literal = t.text == "true";
          } else if (isKeyword(t.text)) {
            return base::Fail(fail(it, fmt::format("unexpected <{}> in command", t.text)));
          } else if (!isBuiltin(t.text) && !funcs_.contains(t.text)) {
            return base::Fail(fail(it, fmt::format("function {} not defined", base::Quote(t.text))));
          } else {
            // Only names known now get this far, so a misspelt function fails in Parse and not on
            // some later execution path.
            op.kind = Operand::kFunc;
            op.func = t.text;
          }
          break;
        case Token::kLParen: {
          auto after = closeParen(it, i, end);
          if (!after) return base::Fail(after.error());
          auto sub = pipeline(it, i + 1, *after - 1);
          if (!sub) return base::Fail(sub.error());
          op.kind = Operand::kSub;
          op.sub = std::make_shared<Pipeline>(std::move(*sub));
          op.text.clear();
          for (size_t k = i; k < *after; k++) {
            // Rebuilds the source with even spacing: `( eq .a  1 )` reads "(eq .a 1)" in messages.
            // Testing k == i first also keeps toks[k - 1] from being read before the start.
            bool glued = k == i || it.toks[k].kind == Token::kRParen || it.toks[k - 1].kind == Token::kLParen;
            op.text += (glued ? "" : " ") + it.toks[k].text;
          }
          i = *after - 1;
          break;
        }
        case Token::kRParen:
          return base::Fail(fail(it, "unexpected right paren"));
        case Token::kPipe:
          return base::Fail(fail(it, "unexpected pipe"));
      }
      cmd.text += (cmd.text.empty() ? "" : " ") + op.text;
      cmd.args.push_back(std::move(op));
    }
    // Without this `.a .b` would parse and the Executor would ignore the second operand.
    if (cmd.args.size() > 1 && cmd.args[0].kind != Operand::kFunc) {
      return base::Fail(fail(it, fmt::format("can't give argument to non-function {}", cmd.args[0].text)));
    }
    return cmd;
  }

  const std::string& name_;
  const FuncMap& funcs_;
  std::vector<Item> items_;
  size_t next_ = 0;
};

// ---------------------------------------------------------------------------------------------
// Built-in functions and printing

// Returns the kind of v with its article, for messages: "a text", "an integer", "null".
std::string_view aType(const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: return "a text";
    case Value::value_t::boolean: return "a bool";
    case Value::value_t::number_integer:
    case Value::value_t::number_unsigned: return "an integer";
    case Value::value_t::number_float: return "a number";
    case Value::value_t::array: return "a list";
    case Value::value_t::object: return "a record";
    default: return "null";
  }
}

base::Status appendText(std::string* out, const Value& v) {
  switch (v.type()) {
    case Value::value_t::string: *out += v.get_ref<const std::string&>(); return base::Ok();
    case Value::value_t::boolean: *out += v.get<bool>() ? "true" : "false"; return base::Ok();
    case Value::value_t::number_integer: *out += std::to_string(v.get<int64_t>()); return base::Ok();
    case Value::value_t::number_unsigned: *out += std::to_string(v.get<uint64_t>()); return base::Ok();
    case Value::value_t::number_float: *out += fmt::format("{}", v.get<double>()); return base::Ok();
    // Null, lists and records have no text form here; they make the action fail instead of
    // printing nothing.
    default: return base::Fail(fmt::format("can't print {}", aType(v)));
  }
}

base::Result<Value> printfFunc(const std::vector<Value>& args) {
  if (args.empty() || !args[0].is_string()) return base::Fail("printf needs a format text first");
  const std::string& format = args[0].get_ref<const std::string&>();
  std::string out;
  // Argument 0 is the format itself. For `printf "%s-%d" "a" 3` next goes 1, 2, 3 and the result
  // is "a-3"; it must end at the number of arguments, so too many fail as well as too few.
  size_t next = 1;
  for (size_t i = 0; i < format.size(); i++) {
    if (format[i] != '%') {
      out += format[i];
      continue;
    }
    if (++i == format.size()) return base::Fail("printf: format ends with %");
    char verb = format[i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The verb is the single character after the percent sign, so flags and widths are refused:
    // `%5d` fails on the 5. `%s` and `%v` both print by appendText.
    if (verb != 's' && verb != 'v' && verb != 'd' && verb != 'q') {
      return base::Fail(fmt::format("printf: unsupported verb %{}", verb));
    }
    if (next >= args.size()) return base::Fail(fmt::format("printf: missing argument for %{}", verb));
    const Value& arg = args[next++];
    if (verb == 'd' && !arg.is_number_integer()) {
      return base::Fail(fmt::format("printf: %d needs an integer, not {}", aType(arg)));
    }
    if (verb == 'q') {
      if (!arg.is_string()) return base::Fail(fmt::format("printf: %q needs a text, not {}", aType(arg)));
      out += base::Quote(arg.get_ref<const std::string&>());
      continue;
    }
    if (auto st = appendText(&out, arg); !st) return base::Fail(fmt::format("printf: {}", st.error().message()));
  }
  if (next != args.size()) return base::Fail("printf: more arguments than verbs");
  return out;
}

base::Result<Value> eqFunc(const std::vector<Value>& args) {
  if (args.size() < 2) return base::Fail("missing argument for comparison");
  auto basic = [](const Value& v) { return v.is_string() || v.is_boolean() || v.is_number(); };
  if (!basic(args[0])) return base::Fail(fmt::format("can't compare {}", aType(args[0])));
  for (size_t i = 1; i < args.size(); i++) {
    if (!basic(args[i])) return base::Fail(fmt::format("can't compare {}", aType(args[i])));
    // All number types count as one kind, so 1 equals 1.0. A text and a number are an error, not
    // unequal, so `eq "1" 1` fails.
    bool sameKind = (args[0].is_number() && args[i].is_number()) || args[0].type() == args[i].type();
    if (!sameKind) return base::Fail("incompatible types for comparison");
    // True as soon as the first argument equals one of the others: `eq .n 1 2` asks whether n is 1
    // or 2. Arguments after the match are not looked at, not even for their kind.
    if (args[0] == args[i]) return true;
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Execution

// Where evaluation failed (the operand or command's source) and why.
struct Fault {
  std::string at;
  base::Error err;
};

template <class T>
using Eval = std::expected<T, Fault>;

// Runs one execution. dot is passed down as a parameter because range changes it for its body,
// whereas root_ stays the same for `$`. Errors travel up as a Fault until Walk, which knows the
// node, adds the template's name and line.
class Executor {
 public:
  Executor(const Template::Tree& tree, const Value& root) : tree_(tree), root_(root) {}

  base::Status Walk(const std::vector<Node>& nodes, const Value& dot) {
    for (const Node& n : nodes) {
      if (n.kind == Node::kText) {
        out_ += n.text;
        continue;
      }
      auto v = pipeline(n.pipe, dot);
      if (!v) return base::Fail(fault(n, v.error()));
      if (n.kind == Node::kAction) {
        if (auto st = appendText(&out_, *v); !st) return base::Fail(fault(n, {n.text, st.error()}));
      } else if (n.kind == Node::kIf) {
        // An error from the nested Walk goes up as it is, since the inner node has already put its
        // own line into it.
        if (auto st = Walk(Truth(*v) ? n.body : n.elseBody, dot); !st) return st;
      } else {
        if (!v->is_array()) {
          return base::Fail(fault(n, {n.text, base::Error(fmt::format("range can't iterate over {}", aType(*v)))}));
        }
        // The else branch keeps the outer dot, there being no element to set it to; the loop below
        // then does nothing.
        if (v->empty()) {
          if (auto st = Walk(n.elseBody, dot); !st) return st;
        }
        for (const Value& elem : *v) {
          // Inside the body `.` is the element, so outer data is reached through `$`. elem refers
          // into v, which lives until this node is done.
          if (auto st = Walk(n.body, elem); !st) return st;
        }
      }
    }
    return base::Ok();
  }

  std::string& out() { return out_; }

 private:
  base::Error fault(const Node& n, const Fault& f) const {
    std::string context = fmt::format("template: {}:{}: executing {} at <{}>", tree_.name, n.line,
                                      base::Quote(tree_.name), f.at);
    // A function's own error stays the cause; our messages are plain text after the context.
    if (f.err.cause() != nullptr || !f.err.code().empty()) return base::Error::Wrap(f.err, context);
    return base::Error(context + ": " + f.err.message());
  }

  Eval<Value> pipeline(const Pipeline& pipe, const Value& dot) {
    // Each command sees the result of the one before and then replaces it. The parser allows no
    // empty pipeline, so a value is there at the end.
    std::optional<Value> piped;
    for (const Command& cmd : pipe.cmds) {
      auto v = command(cmd, dot, piped ? &*piped : nullptr);
      if (!v) return std::unexpected(v.error());
      piped = std::move(*v);
    }
    return std::move(*piped);
  }

  Eval<Value> command(const Command& cmd, const Value& dot, const Value* piped) {
    const Operand& first = cmd.args[0];
    // No piped value is lost here: the parser lets a command without a function stand only first
    // in a pipeline.
    if (first.kind != Operand::kFunc) return operand(first, dot);
    std::vector<Value> args;
    for (size_t i = 1; i < cmd.args.size(); i++) {
      auto v = operand(cmd.args[i], dot);
      if (!v) return v;
      args.push_back(std::move(*v));
    }
    // Goes last, after the written arguments, so with n = 3 `.n | printf "%d!"` calls printf with
    // "%d!" and 3 and gives "3!".
    if (piped != nullptr) args.push_back(*piped);
    return call(first.func, args, cmd.text);
  }

  Eval<Value> call(const std::string& name, const std::vector<Value>& args, const std::string& at) {
    base::Result<Value> r = base::Fail("no such function");
    // The caller's functions are looked up first, so one named printf or eq takes the place of the
    // built-in.
    if (auto it = tree_.funcs.find(name); it != tree_.funcs.end()) {
      r = it->second(args);
    } else if (name == "printf") {
      r = printfFunc(args);
    } else if (name == "eq") {
      r = eqFunc(args);
    }
    if (!r) return std::unexpected(Fault{at, base::Error::Wrap(r.error(), "error calling " + name)});
    return std::move(*r);
  }

  Eval<Value> operand(const Operand& op, const Value& dot) {
    switch (op.kind) {
      case Operand::kLiteral: return op.literal;
      case Operand::kField: return field(dot, op);
      case Operand::kRoot: return field(root_, op);
      // A function name in argument position is called without arguments: `printf "%v" f` prints
      // what f returns. To give f arguments, the call has to be put in parentheses.
      case Operand::kFunc: return call(op.func, {}, op.text);
      case Operand::kSub: return pipeline(*op.sub, dot);
    }
    return Value();
  }

  // Follows op's chain of field names from start; a name the value lacks is an error.
  Eval<Value> field(const Value& start, const Operand& op) {
    const Value* v = &start;
    for (const std::string& name : op.chain) {
      if (!v->is_object()) {
        return std::unexpected(Fault{op.text, base::Error(fmt::format("can't evaluate field {} in {}", name, aType(*v)))});
      }
      auto it = v->find(name);
      // Absent is not the same as empty or null: `{{if .x}}` also fails when x is missing, so the
      // data must carry every field that an executed action names.
      if (it == v->end()) {
        return std::unexpected(Fault{op.text, base::Error(fmt::format("can't evaluate field {}: no such field", name))});
      }
      v = &*it;
    }
    return *v;
  }

  const Template::Tree& tree_;
  const Value& root_;
  std::string out_;
};

}  // namespace

// Decides {{if}}: false for null, false, zero and empty texts, lists and records, true otherwise.
// The text "false" is therefore true.
bool Truth(const Value& v) {
  switch (v.type()) {
    case Value::value_t::boolean: return v.get<bool>();
    case Value::value_t::string: return !v.get_ref<const std::string&>().empty();
    case Value::value_t::number_integer: return v.get<int64_t>() != 0;
    case Value::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case Value::value_t::number_float: return v.get<double>() != 0;
    case Value::value_t::array:
    case Value::value_t::object: return !v.empty();
    default: return false;
  }
}

base::Result<Template> Template::Parse(std::string name, std::string_view text, const FuncMap& funcs) {
  auto tree = std::make_shared<Tree>();
  // Name and functions go into the tree before scanning and parsing, because both stages refer to
  // the tree's copies and not to the parameters. The tree becomes a Template only once both stages
  // succeeded.
  tree->name = std::move(name);
  tree->funcs = funcs;
  auto items = Scanner(tree->name, text).Scan();
  if (!items) return base::Fail(items.error());
  auto nodes = Parser(tree->name, tree->funcs, std::move(*items)).Parse();
  if (!nodes) return base::Fail(nodes.error());
  tree->root = std::move(*nodes);
  return Template(std::move(tree));
}

base::Result<std::string> Template::Execute(const Value& data) const {
  // Made anew for each call, so it starts with empty output, and after an error the text written
  // so far is dropped with it. The data serves as both `$` and the first `.`.
  Executor ex(*tree_, data);
  if (auto st = ex.Walk(tree_->root, data); !st) return base::Fail(st.error());
  return std::move(ex.out());
}

const std::string& Template::name() const { return tree_->name; }

}  // namespace dovrel::templates

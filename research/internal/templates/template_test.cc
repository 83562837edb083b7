/*
 * Checks the template engine from the outside by parsing and executing short templates and
 * comparing the whole output or the whole error text. Three table-driven tests cover rendered
 * text, parse errors and execution errors; they go through one helper that parses, executes and
 * returns whichever error comes first. Two further tests cover functions supplied by the caller
 * and repeated execution of one parsed template. The tests share no mutable state, because the
 * sample data is built afresh for each call that needs it.
 */
#include "research/internal/templates/template.h"

#include <gtest/gtest.h>

namespace dovrel::templates {
namespace {

// Data shaped like the records: nested records, a list of records, a list of texts.
Value sample() {
  // The JSON library turns a brace list into an object when all its elements are pairs that start
  // with a text, and into an array otherwise. So Dev becomes a record, Tags a list of texts and
  // Uses a list of two records. NoTags needs Value::array() because empty braces would not give an
  // empty list.
  return Value{
      {"Name", "alpha"},
      {"Empty", ""},
      {"Yes", true},
      {"No", false},
      {"Zero", 0},
      {"Count", 3},
      {"Dev", {{"ToolDir", "/opt/tools"}, {"None", ""}}},
      {"Tags", {"a", "b", "c"}},
      {"NoTags", Value::array()},
      {"Uses", {{{"Name", "b"}, {"How", "direct"}}, {{"Name", "c"}, {"How", "indirect"}}}},
  };
}

// The fixed name "t" is why the expected errors start with "template: t:". Parse and execution
// failures come back through the same result, so only the message tells a caller which step
// failed.
base::Result<std::string> run(std::string_view text, const Value& data = sample(),
                              const FuncMap& funcs = {}) {
  auto t = Template::Parse("t", text, funcs);
  if (!t) return base::Fail(t.error());
  return t->Execute(data);
}

TEST(TemplateTest, Renders) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"plain text", "plain text"},
      {"{{.Name}} / {{.Dev.ToolDir}} / {{.Count}} / {{.Yes}}", "alpha / /opt/tools / 3 / true"},
      {"{{ .Name }}", "alpha"},
      // Trim markers take every space, tab and line break on their side, and only there.
      {"a  \n {{- .Name -}} \n\t b", "aalphab"},
      {"a {{.Name -}}\n b", "a alphab"},
      {"x {{- /* gone */ -}} y", "xy"},
      {"x{{/* a\ncomment */}}y", "xy"},
      // Conditions: empty text, empty list, false and 0 are false; a record is true.
      {"{{if .Empty}}1{{else}}0{{end}}{{if .NoTags}}1{{else}}0{{end}}{{if .No}}1{{else}}0{{end}}"
       "{{if .Zero}}1{{else}}0{{end}}{{if .Dev}}1{{end}}{{if .Tags}}1{{end}}",
       "000011"},
      {"{{if .No}}a{{else if .Dev.None}}b{{else if .Yes}}c{{else}}d{{end}}", "c"},
      {"{{if .No}}a{{else if .Empty}}b{{end}}.", "."},
      // Range: `.` is each element, `$` the data; else when the list is empty.
      {"{{range .Uses}}{{.Name}}:{{.How}}@{{$.Name}} {{end}}", "b:direct@alpha c:indirect@alpha "},
      {"{{range .Tags}}<{{.}}>{{end}}", "<a><b><c>"},
      {"{{range .NoTags}}x{{else}}none{{end}}", "none"},
      {"{{range .Uses}}{{if eq .How \"direct\"}}{{.Name}}{{end}}{{end}}", "b"},
      // printf, eq, literals, parentheses and pipelines.
      {"{{printf \"%q\" \"say \\\"hi\\\"\\n\"}}", "\"say \\\"hi\\\"\\n\""},
      {"{{printf \"%s=%d%% %v %q\" .Name .Count .Yes `a\\b`}}", "alpha=3% true \"a\\\\b\""},
      {"{{printf \"%s\" \"}}\"}}", "}}"},
      {"{{printf \"%s\" \"\\u4e2d\\x41\\101\\t\"}}", "中AA\t"},
      {"{{printf \"%d\" -12}}", "-12"},
      {"{{eq .Name \"beta\" \"alpha\"}} {{eq .Count 3}} {{eq .Yes false}}", "true true false"},
      {"{{if (eq .Name \"alpha\")}}y{{end}}", "y"},
      {"{{.Name | printf \"[%s]\"}}", "[alpha]"},
      {"{{printf \"%s\" (printf \"%d\" .Count) | printf \"<%s>\"}}", "<3>"},
  };
  for (const Case& c : cases) {
    auto got = run(c.text);
    // ASSERT leaves the test at the first template that fails, which keeps the next line from
    // reading a value that is not there. A mere mismatch in output lets the remaining cases run.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(TemplateTest, ParseErrorsNameTemplateAndLine) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{nope .Name}}", "template: t:2: function \"nope\" not defined"},
      {"a\n\n{{.Name", "template: t:3: unclosed action"},
      {"{{if .Yes}}\n{{end}}\n{{end}}", "template: t:3: unexpected {{end}}"},
      {"{{else}}", "template: t:1: unexpected {{else}}"},
      {"x\n{{if .Yes}}\nno end", "template: t:2: unexpected EOF in {{if .Yes}}"},
      {"{{range .Tags}}{{else}}{{else}}{{end}}", "template: t:1: expected {{end}}; found {{else}}"},
      {"{{range .Tags}}{{else if .Yes}}{{end}}", "template: t:1: unexpected {{else if .Yes}}"},
      {"{{if}}{{end}}", "template: t:1: missing value for if"},
      {"{{}}", "template: t:1: missing value for command"},
      {"{{/* open", "template: t:1: unclosed comment"},
      {"{{/* c */ .Name}}", "template: t:1: comment ends before closing delimiter"},
      {"{{printf \"x}}", "template: t:1: unterminated quoted string"},
      {"{{printf \"\\q\"}}", "template: t:1: bad quoted string: unknown escape \\q"},
      {"{{.Name \"x\"}}", "template: t:1: can't give argument to non-function .Name"},
      {"{{.Name | .Count}}", "template: t:1: non-executable command in pipeline stage 2"},
      {"{{(eq .Name}}", "template: t:1: unclosed left paren"},
      {"{{$x}}", "template: t:1: variables other than $ are not supported"},
      {"{{.Name.}}", "template: t:1: bad character '.' in field"},
      {"{{ # }}", "template: t:1: unexpected '#' in action"},
      // A line count that runs through a multi-line comment and action.
      {"{{/*\n\n*/}}\n{{printf\n\"%s\"\n.Name}}{{end}}", "template: t:6: unexpected {{end}}"},
  };
  for (const Case& c : cases) {
    auto got = run(c.text);
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    // The exact comparison also proves the failure came from parsing, since an execution error
    // would carry "executing" in its message.
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

// The part in angle brackets is the smallest failing action: a bad else-if condition shows just
// .Nope, while a range over a text shows the whole "range .Name". Failures inside a function gain
// "error calling <function>: " in front of the function's own message. The messages of printf
// begin with "printf: " themselves, so that name appears twice, whereas those of eq do not.
TEST(TemplateTest, ExecutionErrorsNameTemplateLineAndAction) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a\n{{.Missing}}", "template: t:2: executing \"t\" at <.Missing>: can't evaluate field Missing: no such field"},
      {"{{.Dev.ToolDirx}}", "template: t:1: executing \"t\" at <.Dev.ToolDirx>: can't evaluate field ToolDirx: no such field"},
      // A missing field fails in an else-if condition as well.
      {"{{if .No}}{{else if .Nope}}{{end}}", "template: t:1: executing \"t\" at <.Nope>: can't evaluate field Nope: no such field"},
      {"{{range .Uses}}{{.Title}}{{end}}", "template: t:1: executing \"t\" at <.Title>: can't evaluate field Title: no such field"},
      {"{{$.Nope}}", "template: t:1: executing \"t\" at <$.Nope>: can't evaluate field Nope: no such field"},
      {"{{.Name.First}}", "template: t:1: executing \"t\" at <.Name.First>: can't evaluate field First in a text"},
      {"{{.Tags}}", "template: t:1: executing \"t\" at <.Tags>: can't print a list"},
      {"{{.Dev}}", "template: t:1: executing \"t\" at <.Dev>: can't print a record"},
      {"{{range .Name}}{{end}}", "template: t:1: executing \"t\" at <range .Name>: range can't iterate over a text"},
      {"{{printf \"%x\" .Name}}", "template: t:1: executing \"t\" at <printf \"%x\" .Name>: error calling printf: printf: unsupported verb %x"},
      {"{{printf \"%s %s\" .Name}}", "template: t:1: executing \"t\" at <printf \"%s %s\" .Name>: error calling printf: printf: missing argument for %s"},
      {"{{printf \"%s\" .Name .Name}}", "template: t:1: executing \"t\" at <printf \"%s\" .Name .Name>: error calling printf: printf: more arguments than verbs"},
      {"{{printf \"%d\" .Name}}", "template: t:1: executing \"t\" at <printf \"%d\" .Name>: error calling printf: printf: %d needs an integer, not a text"},
      {"{{printf \"%q\" .Count}}", "template: t:1: executing \"t\" at <printf \"%q\" .Count>: error calling printf: printf: %q needs a text, not an integer"},
      {"{{eq .Name 1}}", "template: t:1: executing \"t\" at <eq .Name 1>: error calling eq: incompatible types for comparison"},
      {"{{eq .Name}}", "template: t:1: executing \"t\" at <eq .Name>: error calling eq: missing argument for comparison"},
      {"{{if (eq .Name (eq 1 1))}}{{end}}", "template: t:1: executing \"t\" at <eq .Name (eq 1 1)>: error calling eq: incompatible types for comparison"},
      {"{{printf \"%d\" (eq 1 1)}}", "template: t:1: executing \"t\" at <printf \"%d\" (eq 1 1)>: error calling printf: printf: %d needs an integer, not a bool"},
      {"{{eq .Tags .Tags}}", "template: t:1: executing \"t\" at <eq .Tags .Tags>: error calling eq: can't compare a list"},
  };
  for (const Case& c : cases) {
    auto got = run(c.text);
    // The streamed *got is evaluated only when the assertion fails, which is exactly when a value
    // exists to print.
    ASSERT_FALSE(got) << c.text << " gave " << *got;
    EXPECT_EQ(got.error().message(), c.want) << c.text;
  }
}

// The second argument to Fail is the tag that Is looks for later. The function named first returns
// its first argument, so it shows what the engine passed in.
TEST(TemplateTest, FunctionErrorStaysTheCause) {
  FuncMap funcs{{"fail", [](const std::vector<Value>&) -> base::Result<Value> {
                   return base::Fail("disk on fire", "fire");
                 }},
                {"first", [](const std::vector<Value>& args) -> base::Result<Value> { return args.at(0); }}};
  // Two actions succeed before fail runs, yet the result is the error alone, without the text
  // rendered so far.
  auto got = run("{{first .Name}}-{{.Count | first}}-{{fail}}", sample(), funcs);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "template: t:1: executing \"t\" at <fail>: error calling fail: disk on fire");
  // Comparing messages would not notice a cause flattened into text; finding the tag through the
  // wrapping error does.
  EXPECT_TRUE(got.error().Is("fire"));

  // The piped Count arrives as the only argument of first, and the integer 3 it returns prints as
  // "3".
  auto ok = run("{{first .Name}}-{{.Count | first}}", sample(), funcs);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "alpha-3");
}

TEST(TemplateTest, ExecutesManyTimes) {
  // A parsed template keeps no state between executions.
  auto t = Template::Parse("t", "{{range .}}{{.}}{{end}}");
  // Parsed directly instead of through the helper, because one Template must serve both executions
  // below.
  ASSERT_TRUE(t);
  // Two plain texts in braces make a list, not a record, so the range visits "a" and then "b".
  EXPECT_EQ(*t->Execute(Value{"a", "b"}), "ab");
  // An empty list with no {{else}} branch renders as empty text, not as an error, and nothing of
  // the earlier "ab" remains.
  EXPECT_EQ(*t->Execute(Value::array()), "");
  EXPECT_EQ(t->name(), "t");
}

}  // namespace
}  // namespace dovrel::templates

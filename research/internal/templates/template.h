// A small text-template engine for the texts built into the program.
//
// The templates it reads are our own files, so the language is deliberately small:
//
//   {{.Field.Sub}}             a field of the current value; `.` alone is the value itself
//   {{$}} {{$.Field}}          the data the template is executed with (also inside a range)
//   {{fn arg ...}}             a call; arguments are fields, "texts" (with backslash escapes),
//                              `raw texts`, integers, true, false or (parenthesised pipelines)
//   {{.X | fn arg}}            a pipeline: the value on the left becomes the last argument
//   {{if p}}..{{else if q}}..{{else}}..{{end}}
//   {{range p}}..{{else}}..{{end}}     over a list, `.` being each element in turn
//   {{/* comment */}}          nothing
//   {{- and -}}                remove the white space before or after the action
//
// Values are JSON values: records are objects whose members are the fields. A value is false
// when it is false, 0, null, or an empty text, list or record; everything else is true. A field
// the value does not have is an error (never an empty text), and so is printing a list or a
// record. Built-in functions: `printf` (verbs %s, %v, %d, %q, %%; %q quotes a text with backslash
// escapes) and `eq` (true when the first argument equals any of the others).
//
// A Template is immutable once parsed; Execute may be called from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace dovrel::templates {

// The value model of templates: records are objects, sequences arrays.
using Value = nlohmann::json;

// A function that templates may call: the evaluated arguments in, a value or an error out.
using Func = std::function<base::Result<Value>(const std::vector<Value>& args)>;

// Functions by the name templates call them.
using FuncMap = std::map<std::string, Func, std::less<>>;

// A parsed template.
class Template {
 public:
  // Parses text as the template called name, which may call the built-in functions and funcs.
  // Errors read "template: <name>:<line>: <problem>"; a call to an unknown function is one.
  static base::Result<Template> Parse(std::string name, std::string_view text,
                                      const FuncMap& funcs = {});

  // Returns the text the template produces for data. Errors read
  // "template: <name>:<line>: executing "<name>" at <<action>>: <problem>"; the error of a
  // function stays the cause of the returned one.
  base::Result<std::string> Execute(const Value& data) const;

  // Returns the template's name.
  const std::string& name() const;

  struct Tree;  // the parsed form; defined in template.cc

 private:
  explicit Template(std::shared_ptr<const Tree> tree) : tree_(std::move(tree)) {}

  std::shared_ptr<const Tree> tree_;  // never null
};

// Returns true iff v counts as true in a condition.
bool Truth(const Value& v);

}  // namespace dovrel::templates

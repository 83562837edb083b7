// `lab thread` and `lab exp`: record threads, experiments and edges of the research lineage. Each
// subcommand is one request to dovreld's lineage routes; dovreld resolves the current thread or
// experiment from the working directory, lab never works it out itself.
#include "research/cmd/lab/lineage.h"

#include <map>
#include <ostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/internal/dovrelapi/work_copy.h"

namespace dovrel::lab {

// Turns the words after `lab thread` or `lab exp` into a request to dovreld and prints the decoded
// answer as a short Chinese report. runThread and runExp both enter runGroup, which checks the
// subcommand, binds its flags to one lineageOpts, counts the positionals and only then creates the
// client and calls a handler. A handler puts the project and working directory beside its own
// fields, hands the request to send and gets back a typed answer, whose JSON keys are mapped by
// the recordOf overloads. Under --json send returns no value, so the handler stops before its
// report.
struct threadNewAnswer {
  dovrelapi::LineageNode thread;
  std::vector<std::string> docs;
  std::string docs_dir;
  std::vector<std::string> notes;
};
struct stateChangeAnswer {
  dovrelapi::LineageNode node;
  // False when the node was already in the requested state; the report then says "已经是" instead of
  // announcing a change.
  bool changed = false;
  bool merged = false;
  std::vector<std::string> notes;
};
struct nodeAnswer {
  dovrelapi::LineageNode node;
  bool changed = false;
};
struct textAnswer {
  std::string text;
};
struct exportAnswer {
  std::string path;
  int64_t threads = 0;
  int64_t experiments = 0;
  int64_t edges = 0;
  int64_t cards = 0;
};
struct expNewAnswer {
  dovrelapi::LineageNode experiment;
  // Empty when the service answers null, in which case the report leaves out the work copy line.
  std::optional<dovrelapi::WorkCopy> work_copy;
  std::string decision_path;
  // Changes only the opening words of the report, from "建好了" to "接着建好了".
  bool resumed = false;
  std::vector<std::string> notes;
};
struct edgeAnswer {
  dovrelapi::LineageEdge edge;
  dovrelapi::LineageNode from;
  dovrelapi::LineageNode to;
};

// The pointer parameter is unnamed and never read: its type alone selects the overload for an
// answer struct. A new answer type needs its own overload next to its struct, in this namespace
// rather than the unnamed one below, so that argument-dependent lookup can find it from a
// template.
const base::Record& recordOf(const threadNewAnswer*) {
  using T = threadNewAnswer;
  // Built on the first call and shared afterwards, so the returned reference stays valid until the
  // program ends. The strings are the JSON keys of the service's answer and must follow its
  // spelling, not that of the C++ members.
  static const base::Record r("thread answer", {{"thread", &T::thread}, {"docs", &T::docs},
                                                 {"docs_dir", &T::docs_dir}, {"notes", &T::notes}});
  return r;
}
const base::Record& recordOf(const stateChangeAnswer*) {
  using T = stateChangeAnswer;
  static const base::Record r("state answer", {{"node", &T::node}, {"changed", &T::changed},
                                                {"merged", &T::merged}, {"notes", &T::notes}});
  return r;
}
const base::Record& recordOf(const nodeAnswer*) {
  static const base::Record r("node answer", {{"node", &nodeAnswer::node}, {"changed", &nodeAnswer::changed}});
  return r;
}
const base::Record& recordOf(const textAnswer*) {
  static const base::Record r("text answer", {{"text", &textAnswer::text}});
  return r;
}
const base::Record& recordOf(const exportAnswer*) {
  using T = exportAnswer;
  static const base::Record r("export answer", {{"path", &T::path}, {"threads", &T::threads},
                                                 {"experiments", &T::experiments}, {"edges", &T::edges},
                                                 {"cards", &T::cards}});
  return r;
}
const base::Record& recordOf(const expNewAnswer*) {
  using T = expNewAnswer;
  static const base::Record r("experiment answer",
                              {{"experiment", &T::experiment}, {"work_copy", &T::work_copy},
                               {"decision_path", &T::decision_path}, {"resumed", &T::resumed}, {"notes", &T::notes}});
  return r;
}
const base::Record& recordOf(const edgeAnswer*) {
  static const base::Record r("edge answer",
                              {{"edge", &edgeAnswer::edge}, {"from", &edgeAnswer::from}, {"to", &edgeAnswer::to}});
  return r;
}

namespace {

using ojson = nlohmann::ordered_json;

// One entry of a group's usage text.
struct usageEntry {
  // The views point at string literals in the tables below. Text built at run time would have to
  // outlive the buildUsage call.
  std::string_view synopsis;
  std::vector<std::string_view> help;
  bool alone = false;  // the synopsis takes its line alone, the help follows below
};

// Help starts at display column 42; continued help is indented to the same place.
constexpr size_t kHelpColumn = 41;

// Lays out each entry as a synopsis indented by two spaces, followed by its help. Unless the entry
// is marked alone, the first help line shares the synopsis line; the remaining ones go below,
// indented to the help column. An entry with no help yields just its synopsis.
std::string buildUsage(const std::vector<usageEntry>& entries) {
  std::string out = "用法：\n";
  const std::string pad(kHelpColumn, ' ');
  for (const usageEntry& u : entries) {
    std::string line = "  " + std::string(u.synopsis);
    auto it = u.help.begin();
    if (!u.alone && it != u.help.end()) {
      // Width is measured in display columns, because a Chinese character takes two of them and a
      // byte or character count would misalign the help.
      const size_t used = displayColumns(line);
      // "  lab thread list [--project 项目]" is 34 columns wide and gets 7 spaces to reach 41. The
      // `lab exp list` synopsis is 47 wide, already past the column, so it gets a fixed gap of 3;
      // without this branch the unsigned subtraction would wrap around.
      line += used < kHelpColumn ? std::string(kHelpColumn - used, ' ') : std::string(3, ' ');
      line += *it++;
    }
    out += line + "\n";
    for (; it != u.help.end(); ++it) out += pad + std::string(*it) + "\n";
  }
  return out;
}

// This text is written by hand and not derived from the tables in runGroup, so a subcommand or
// flag changed there must be changed here too. It is built once and returned by reference.
const std::string& threadUsage() {
  static const std::string text = buildUsage({
      {"lab thread new <名字> [--title 标题] [--metric 分组/指标 [--goal max|min]] [--desc 说明] [--project 项目]",
       {"建一条线（父 issue），在 docs 的 threads/<名字>/ 写 idea.md、plan.md 骨架；",
        "北极星指标写成 分组/指标，如 --metric val/acc（和 lab results summary 一样）"},
       true},
      {"lab thread list [--project 项目]", {"项目里的线"}},
      {"lab thread status [<线>]", {"线和它的实验（不给就是当前实验所在的线）"}},
      {"lab thread pause|resume [<线>]", {"暂停 / 恢复"}},
      {"lab thread conclude [<线>]", {"结题：docs/threads/<名字>/conclusion.md 要写好并引用汇总表或运行编号"}},
      {"lab thread abandon [<线>] --reason 一句话", {}, true},
      {"lab thread mode [<线>] soft|hard",
       {"方法卡的约束：soft 只提示；hard 下非冒烟的 lab run 和定稿都要求当前提交有已核的卡"}},
      {"lab thread export [--project 项目]",
       {"把项目的全部线、实验、关系和方法卡索引写成 docs 里的 lineage.json（换机器时带走）"}},
      {"lab thread notes [<线>]",
       {"这条线的研究笔记：每次尝试改了什么、结果、保留还是放弃（和理由）、目前最好、下一步"}},
  });
  return text;
}

const std::string& expUsage() {
  static const std::string text = buildUsage({
      {"lab exp new <名字> --thread <线> [--from <父实验> --op 类型] [--change 一句话] [--decision 理由] [--title 标题]",
       {"建实验（线的子 issue）和它的工作副本；--from 从父实验的分支开始，", "不给就从主分支开始（线里的第一个实验是基线）；",
        "有 --from 时必须说这一步是哪类操作：--op new（新方向）| fix（修 bug）| tune（调参）| ablation（消融）；",
        "--change 写这个实验相对父实验改了什么（一句话，还没有方法卡时笔记里就显示它）；",
        "父实验不是线里最新的定稿实验时要写 --decision"},
       true},
      {"lab exp list [--thread <线>] [--project 项目]", {"实验树"}},
      {"lab exp status [<实验>]", {"一个实验（不给就是当前目录的实验）"}},
      {"lab exp finalize [<实验>] [--merge] [--note 一句话]",
       {"定稿：要有一次成功的运行；--merge 把分支快进合到 main；", "--note 写一句对结果的解读（学到了什么，页面上标 AI）"},
       true},
      {"lab exp abandon [<实验>] --reason 一句话 [--note 一句话]", {}, true},
      {"lab exp note [<实验>] \"一句话\"", {"事后补（或改）对结果的解读"}},
      {"lab exp link <compares_to|reproduces|supersedes> <实验> [--from <实验>] [--note 说明]",
       {"记下当前（或 --from）实验和另一个实验的关系"},
       true},
  });
  return text;
}

// Gives an empty view for an operation that is not in the table; expNew takes that as the sign to
// print no line for it. The view points into the static table, so callers may keep it.
std::string_view opLabel(std::string_view op) {
  static const labels t = {{"base", "基线"}, {"new", "新方向"}, {"fix", "修 bug"}, {"tune", "调参"}, {"ablation", "消融"}};
  auto it = t.find(op);
  return it == t.end() ? std::string_view() : it->second;
}

// Tests for "experiment" alone, so a node of any other kind is worded as a thread.
std::string_view kindWord(const dovrelapi::LineageNode& n) { return n.kind == "experiment" ? "实验" : "线"; }

// Only the exact word "hard" gives the strict text; an empty or unknown mode reads as soft.
std::string cardModeText(std::string_view mode) {
  return mode == "hard" ? "硬档：非冒烟的 lab run 和定稿都要求当前提交有已核的方法卡" : "软档：没有卡或卡没核只提示";
}

// An empty ref becomes "-", the placeholder with which dovreld is asked to use the current thread
// or experiment. Without it the path would hold an empty segment, as in "threads//state". Other
// refs are escaped, so a name with a space, such as "t 1", can be put in the path.
std::string refSegment(const std::string& ref) { return ref.empty() ? "-" : base::PathEscape(ref); }

// Sends body to path and decodes the answer; nullopt after --json printed it.
template <typename T>
base::Result<std::optional<T>> send(const client& c, std::string_view method, const std::string& path,
                                    const ojson* body, const lineageOpts& o) {
  // The options go along because the call itself prints the raw answer under --json, a refusal
  // included. A refusal therefore still comes back as an error here, after its JSON has been
  // printed.
  base::Result<std::string> answer = c.call(method, path, body, o.common);
  if (!answer) return base::Fail(answer.error());
  // Must stay ahead of the decoding: with --json the raw text has been delivered, and its shape no
  // longer matters. Callers test the outer result for failure first and the inner optional second.
  if (o.common.json) return std::optional<T>();
  base::Result<T> got = decode<T>(*answer);
  if (!got) return base::Fail(got.error());
  return std::optional<T>(std::move(*got));
}

void printNotes(std::ostream& out, const std::vector<std::string>& notes) {
  for (const auto& n : notes) out << "注意：" << n << '\n';
}

// Creates a thread. The metric and goal are trimmed before they are checked and sent, so " val/acc
// " goes out as "val/acc"; title and description are sent as typed.
base::Status threadNew(const client& c, const std::string& name, const lineageOpts& o) {
  std::string metric(base::TrimSpace(o.metric));
  std::string goal(base::TrimSpace(o.goal));
  // Checked before sending, so a goal without a metric costs no request. After trimming, a goal of
  // only blanks counts as not given.
  if (!goal.empty() && metric.empty()) return base::Fail("--goal 要和 --metric 一起给。");
  // The default applies only beside a metric. A thread without one sends both fields empty rather
  // than a goal that measures nothing.
  if (!metric.empty() && goal.empty()) goal = "max";
  const ojson body = {{"project", o.project},   {"cwd", cwdOrEmpty(c)},    {"slug", name},
                      {"title", o.title},       {"description", o.desc},   {"metric_name", metric},
                      {"metric_goal", goal}};
  base::Result<std::optional<threadNewAnswer>> got =
      send<threadNewAnswer>(c, "POST", "/dovrel/api/lineage/threads", &body, o);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Ok();
  const threadNewAnswer& a = **got;
  std::ostream& out = *c.e().out;
  out << fmt::format("建好了线 {}（{}）。\n", a.thread.slug, a.thread.identifier);
  const std::string dir(base::TrimRight(a.docs_dir, "/"));
  // The trailing slash was trimmed so that "/d/threads/t1/" and "idea.md" join with a single
  // slash. The condition looks at the untrimmed a.docs_dir, since a directory of "/" trims to ""
  // yet still needs its prefix.
  for (const auto& d : a.docs) out << "  写了 " << (a.docs_dir.empty() ? d : dir + "/" + d) << '\n';
  out << fmt::format("下一步：把想法和计划写进 idea.md、plan.md，然后 lab exp new <实验名> --thread {}。\n", a.thread.slug);
  printNotes(out, a.notes);
  return base::Ok();
}

// Serves the state changes of both groups. `group` is the plural path segment, "threads" or
// "experiments", and `to` is the target state in the service's own wording, not the subcommand's:
// `pause` arrives as "paused", `resume` as "active".
base::Status lineageState(const client& c, std::string_view group, const std::string& ref, std::string_view to,
                          const lineageOpts& o) {
  const bool exp = group == "experiments";
  // Both groups send the same set of keys; for a thread, merge and note are fixed at false and ""
  // whatever the options hold.
  const ojson body = {{"project", o.project}, {"cwd", cwdOrEmpty(c)},          {"to", to},
                      {"reason", o.reason},   {"merge", exp ? o.merge : false}, {"note", exp ? o.note : ""}};
  base::Result<std::optional<stateChangeAnswer>> got = send<stateChangeAnswer>(
      c, "POST", fmt::format("/dovrel/api/lineage/{}/{}/state", group, refSegment(ref)), &body, o);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Ok();
  const stateChangeAnswer& a = **got;
  const dovrelapi::LineageNode& n = a.node;
  std::ostream& out = *c.e().out;
  const std::string_view state = labelOf(nodeStateLabels(), n.state);
  if (a.changed) {
    out << fmt::format("{} {}（{}）现在是「{}」。\n", kindWord(n), n.slug, n.identifier, state);
  } else {
    out << fmt::format("{} {} 已经是「{}」。\n", kindWord(n), n.slug, state);
  }
  if (a.merged) out << fmt::format("已把分支 {} 快进合到 main（{}）。\n", n.branch, shortSHA(n.final_sha));
  printNotes(out, a.notes);
  // Asks for an interpretation only when this call really moved an experiment and the service
  // holds no note for it yet. Repeating the command on an unchanged experiment, or passing --note
  // that the service stored, leaves the reminder out.
  if (a.changed && n.kind == "experiment" && n.ai_note.empty()) {
    out << fmt::format("笔记里还缺一句你对结果的解读：lab exp note {} \"一句话\"（学到了什么；页面上标 AI）。\n", n.slug);
  }
  return base::Ok();
}

// The comparison is exact, so "Hard" is refused before any request. The report prints the
// card_mode from the answer, not the argument, and so shows what the service holds.
base::Status threadMode(const client& c, const std::string& ref, const std::string& mode, const lineageOpts& o) {
  if (mode != "soft" && mode != "hard") return base::Fail("档位只能是 soft 或 hard。");
  const ojson body = {{"project", o.project}, {"cwd", cwdOrEmpty(c)}, {"mode", mode}};
  base::Result<std::optional<nodeAnswer>> got =
      send<nodeAnswer>(c, "POST", "/dovrel/api/lineage/threads/" + refSegment(ref) + "/mode", &body, o);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Ok();
  *c.e().out << fmt::format("线 {} 现在是{}。\n", (*got)->node.slug, cardModeText((*got)->node.card_mode));
  return base::Ok();
}

// A GET without a body, so the working directory and project travel in the query, each escaped.
// The service renders the notes as text, which is printed unchanged and without an added newline.
base::Status threadNotes(const client& c, const std::string& ref, const lineageOpts& o) {
  const std::string path = "/dovrel/api/lineage/threads/" + refSegment(ref) + "/notes?cwd=" +
                           base::QueryEscape(cwdOrEmpty(c)) + "&format=text&project=" + base::QueryEscape(o.project);
  base::Result<std::optional<textAnswer>> got = send<textAnswer>(c, "GET", path, nullptr, o);
  if (!got) return base::Fail(got.error());
  if (*got) *c.e().out << (*got)->text;
  return base::Ok();
}

base::Status lineageExport(const client& c, const lineageOpts& o) {
  const ojson body = {{"project", o.project}, {"cwd", cwdOrEmpty(c)}};
  base::Result<std::optional<exportAnswer>> got = send<exportAnswer>(c, "POST", "/dovrel/api/lineage/export", &body, o);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Ok();
  const exportAnswer& a = **got;
  *c.e().out << fmt::format(
      "谱系写进了 {}：{} 条线、{} 个实验、{} 条关系、{} 张方法卡的索引。docs 空间会自动提交它。\n", a.path, a.threads,
      a.experiments, a.edges, a.cards);
  return base::Ok();
}

// Only the missing --thread is caught here. The rules that tie --from, --op and --decision
// together are not checked: those values go out as typed, even when empty.
base::Status expNew(const client& c, const std::string& name, const lineageOpts& o) {
  if (o.thread.empty()) return base::Fail("请用 --thread 指定实验所属的线。");
  const ojson body = {{"project", o.project},   {"cwd", cwdOrEmpty(c)}, {"thread", o.thread},
                      {"from", o.from},         {"slug", name},         {"title", o.title},
                      {"decision", o.decision}, {"op", o.op},           {"change", o.change}};
  base::Result<std::optional<expNewAnswer>> got =
      send<expNewAnswer>(c, "POST", "/dovrel/api/lineage/experiments", &body, o);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Ok();
  const expNewAnswer& a = **got;
  const dovrelapi::LineageNode& n = a.experiment;
  std::ostream& out = *c.e().out;
  out << fmt::format("{}实验 {}（{}），分支 {}，起点 {}。\n", a.resumed ? "接着建好了" : "建好了", n.slug, n.identifier,
                     n.branch, shortSHA(n.code_sha));
  // An operation without a label prints nothing, so a value this program does not know does no
  // harm to the rest of the report.
  if (std::string_view op = opLabel(n.op); !op.empty()) out << "这一步：" << op << "。\n";
  if (a.work_copy) out << "工作副本：" << a.work_copy->path << '\n';
  if (!a.decision_path.empty()) out << "分叉理由记在 docs/" << a.decision_path << "。\n";
  out << "在工作副本里改代码、lab run；第一次运行会把实验推进到「进行中」。\n";
  printNotes(out, a.notes);
  return base::Ok();
}

// `text` is required by the positional limits, while an empty ref means the current experiment.
// The service tells through `changed` whether the stored note differs from before.
base::Status expNote(const client& c, const std::string& ref, const std::string& text, const lineageOpts& o) {
  const ojson body = {{"project", o.project}, {"cwd", cwdOrEmpty(c)}, {"text", text}};
  base::Result<std::optional<nodeAnswer>> got =
      send<nodeAnswer>(c, "POST", "/dovrel/api/lineage/experiments/" + refSegment(ref) + "/note", &body, o);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Ok();
  const nodeAnswer& a = **got;
  if (a.changed) {
    *c.e().out << fmt::format("记下了你对实验 {} 的解读。\n", a.node.slug);
  } else {
    *c.e().out << fmt::format("实验 {} 的解读没有变。\n", a.node.slug);
  }
  return base::Ok();
}

// An empty o.from is sent as it is and stands for the current experiment. The report takes both
// names from the answer, so it can name that experiment although the user did not type it.
base::Status expLink(const client& c, const std::string& kind, const std::string& target, const lineageOpts& o) {
  const ojson body = {{"project", o.project}, {"cwd", cwdOrEmpty(c)}, {"from", o.from},
                      {"to", target},         {"kind", kind},         {"note", o.note}};
  base::Result<std::optional<edgeAnswer>> got = send<edgeAnswer>(c, "POST", "/dovrel/api/lineage/edges", &body, o);
  if (!got) return base::Fail(got.error());
  if (!*got) return base::Ok();
  const edgeAnswer& a = **got;
  *c.e().out << fmt::format("记下了：{} {} {}。\n", a.from.slug, edgeKindLabel(a.edge.kind), a.to.slug);
  return base::Ok();
}

// Parses flags that may stand before, between and after the positional arguments; "--"
// protects only the one argument after it.
base::Result<std::vector<std::string>> parseInterleaved(base::FlagSet& flags, std::vector<std::string> args) {
  std::vector<std::string> positional;
  for (;;) {
    // Parse stops at the first positional, so each round handles the flags in front of one
    // positional. Values from earlier rounds stay in the bound variables.
    if (base::Status parsed = flags.Parse(args); !parsed) return base::Fail(parsed.error());
    if (flags.Args().empty()) return positional;
    // For `a -- -b --project p` the first round takes "a". The second consumes "--" and takes "-b"
    // as plain text. The third reads --project as a flag again, leaving the positionals "a" and
    // "-b".
    positional.push_back(flags.Args()[0]);
    // Dropping the positional just taken shortens the list in each round, which is what makes the
    // loop end.
    args.assign(flags.Args().begin() + 1, flags.Args().end());
  }
}

// Inclusive bounds on the number of positional arguments; {1, 1} means exactly one.
struct limits {
  size_t min, max;
};

// Runs one group: thread or exp.
int runGroup(bool thread, const std::vector<std::string>& args, const env& e) {
  const std::string& usage = thread ? threadUsage() : expUsage();
  const std::string group = thread ? "thread" : "exp";
  // A bare group name prints the usage to standard output like `help` does, but exits with 1
  // because nothing was asked for.
  if (args.empty()) {
    *e.out << usage;
    return 1;
  }
  if (args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    *e.out << usage;
    return 0;
  }
  // The subcommand must be the first word. Flags are accepted only after it, so `lab exp --json
  // list` is refused as an unknown subcommand "--json".
  const std::string& sub = args[0];
  static const std::map<std::string, limits> kThread = {
      {"new", {1, 1}},      {"list", {0, 0}},    {"status", {0, 1}}, {"pause", {0, 1}},  {"resume", {0, 1}},
      {"conclude", {0, 1}}, {"abandon", {0, 1}}, {"mode", {1, 2}},   {"export", {0, 0}}, {"notes", {0, 1}}};
  static const std::map<std::string, limits> kExp = {{"new", {1, 1}},      {"list", {0, 0}},    {"status", {0, 1}},
                                                     {"finalize", {0, 1}}, {"abandon", {0, 1}}, {"note", {1, 2}},
                                                     {"link", {2, 2}}};
  const auto& table = thread ? kThread : kExp;
  auto lim = table.find(sub);
  if (lim == table.end()) {
    *e.err << "lab " << group << ": 没有 " << base::Quote(sub) << " 这个子命令\n\n" << usage;
    return 1;
  }
  base::FlagSet flags("lab " + group + " " + sub);
  flags.SetOutput(e.err);
  flags.SetUsage([&] { *e.err << usage; });
  // The flags below write straight into this object, so it must stay in place until parsing is
  // done. Options that a subcommand does not register keep their defaults and are sent as such.
  lineageOpts o;
  flags.BoolVar(&o.common.json, "json", false, "输出协作服务的原始响应");
  flags.StringVar(&o.project, "project", "", "项目");
  if (sub == "new") flags.StringVar(&o.title, "title", "", "标题");
  if (thread && sub == "new") {
    flags.StringVar(&o.desc, "desc", "", "说明");
    flags.StringVar(&o.metric, "metric", "", "北极星指标（如 val/acc）");
    flags.StringVar(&o.goal, "goal", "", "指标方向 max 或 min（默认 max）");
  }
  if (sub == "abandon") flags.StringVar(&o.reason, "reason", "", "理由");
  // These are bound for exp alone. `--note` has two uses here: a remark on the relation for
  // `link`, and the interpretation of the result for `abandon` and `finalize`.
  if (!thread) {
    if (sub == "new") {
      flags.StringVar(&o.thread, "thread", "", "所属的线");
      flags.StringVar(&o.from, "from", "", "父实验");
      flags.StringVar(&o.decision, "decision", "", "分叉的理由");
      flags.StringVar(&o.op, "op", "", "这一步的类型：new | fix | tune | ablation");
      flags.StringVar(&o.change, "change", "", "相对父实验改了什么（一句话）");
    }
    if (sub == "list") flags.StringVar(&o.thread, "thread", "", "线");
    if (sub == "link") {
      flags.StringVar(&o.from, "from", "", "实验");
      flags.StringVar(&o.note, "note", "", "说明");
    }
    if (sub == "abandon" || sub == "finalize") flags.StringVar(&o.note, "note", "", "对结果的一句解读");
    if (sub == "finalize") flags.BoolVar(&o.merge, "merge", false, "快进合到 main");
  }
  base::Result<std::vector<std::string>> pos =
      parseInterleaved(flags, std::vector<std::string>(args.begin() + 1, args.end()));
  if (!pos) return parseFailure(base::Status(base::Fail(pos.error())));
  // The handler calls below index p without checks and rely on this test: `mode` and `note` have
  // at least one positional, `link` exactly two.
  if (pos->size() < lim->second.min || pos->size() > lim->second.max) {
    *e.err << usage;
    return 1;
  }
  // Created only after the command line has passed, so usage errors are reported without needing a
  // client.
  base::Result<client> c = newClient(e);
  if (!c) {
    *e.err << "lab: " << c.error().message() << '\n';
    return 1;
  }
  const std::vector<std::string>& p = *pos;
  const std::string first = p.empty() ? "" : p[0];
  base::Status done = base::Ok();
  // At most one of these tests matches, since sub does not change. A name added to a table above
  // also needs its line here; otherwise the command would do nothing and still exit with 0.
  if (thread) {
    if (sub == "new") done = threadNew(*c, first, o);
    if (sub == "list") done = threadList(*c, o);
    if (sub == "status") done = lineageStatus(*c, first, true, o);
    if (sub == "pause") done = lineageState(*c, "threads", first, "paused", o);
    if (sub == "resume") done = lineageState(*c, "threads", first, "active", o);
    if (sub == "conclude") done = lineageState(*c, "threads", first, "concluded", o);
    if (sub == "abandon") done = lineageState(*c, "threads", first, "abandoned", o);
    // The optional thread comes first and the required mode last. `mode hard` gives an empty ref
    // and "hard", `mode t1 hard` gives "t1" and "hard"; p.back() is the mode in both cases. `exp
    // note` splits its arguments the same way.
    if (sub == "mode") done = threadMode(*c, p.size() == 2 ? first : "", p.back(), o);
    if (sub == "export") done = lineageExport(*c, o);
    if (sub == "notes") done = threadNotes(*c, first, o);
  } else {
    if (sub == "new") done = expNew(*c, first, o);
    if (sub == "list") done = expList(*c, o);
    if (sub == "status") done = lineageStatus(*c, first, false, o);
    if (sub == "finalize") done = lineageState(*c, "experiments", first, "finalized", o);
    if (sub == "abandon") done = lineageState(*c, "experiments", first, "abandoned", o);
    if (sub == "note") done = expNote(*c, p.size() == 2 ? first : "", p.back(), o);
    if (sub == "link") done = expLink(*c, p[0], p[1], o);
  }
  // Failures from a handler's own checks and from the service end up here alike, as one line on
  // standard error and exit code 1.
  if (!done) {
    *e.err << "lab: " << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

int runThread(const std::vector<std::string>& args, const env& e) { return runGroup(true, args, e); }
int runExp(const std::vector<std::string>& args, const env& e) { return runGroup(false, args, e); }

}  // namespace dovrel::lab

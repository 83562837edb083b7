/*
 * Picks a command from the first argument and passes the remaining ones on. run answers help
 * itself, sends most words to the handlers declared in cli.h, gives the internal modes their
 * arguments without the env, and leaves checkout, status and whoami to runSimple, which parses
 * flags before it creates a client. The usage text and the label tables are function-local
 * statics, built on first use and returned by reference, so they stay valid for the rest of the
 * program.
 */
#include "research/cmd/lab/cli.h"

#include <algorithm>
#include <ostream>
#include <utility>

#include "base/strings.h"
#include "research/cmd/lab/card.h"
#include "research/cmd/lab/exec.h"
#include "research/cmd/lab/session_hold.h"
#include "research/cmd/lab/supervise.h"
#include "research/cmd/lab/workcopies.h"
#include "research/internal/vt/terminal.h"

namespace dovrel::lab {
namespace {

// One line of the usage text: a command form and what it does, the latter over one or more lines.
struct usageLine {
  // The views point at string literals, which live as long as the program; text built at run time
  // would dangle here.
  std::string_view form;
  std::vector<std::string_view> purpose;
};

// Rows print in this order and have no influence on dispatch: a new command needs a branch in run
// as well. The word sysrun-supervise is accepted by internalModeOf but left out here, and a test
// holds that.
const usageLine kUsage[] = {
    {"lab checkout [--issue DEV-12] [--label 标签] [--base 分支]",
     {"创建（或查看）工作副本；默认的那个在会话打开时已经建好，--label 另开一个"}},
    {"lab status   [--issue DEV-12]", {"你在这个 issue 上的工作副本"}},
    {"lab whoami", {"协作服务认出的你的身份"}},
    {"lab publish <路径> [<路径>…]", {"把数据发布进共享缓存（只在 datasets 项目的工作副本里）"}},
    {"lab publish list [--issue DEV-12]", {"发布请求的状态"}},
    {"lab run [--name 说明] [--gpu 规格[:卡数]] [--env KEY=VALUE]… [--pull-all] [--smoke] [--wait] -- <命令…>",
     {"开始一次运行（在工作副本目录里；远程模式下放到一台空闲的 GPU 机器上）"}},
    {"lab run list [--issue DEV-12]", {"这个工作副本（或 issue）的运行"}},
    {"lab run status <运行编号> [--issue DEV-12]", {"一次运行的状态和清单摘要（远程运行先拉取一次）"}},
    {"lab run stop <运行编号> [--issue DEV-12]", {"停掉正在跑的程序"}},
    {"lab run pull <运行编号> [--all | --include 模式…] [--issue DEV-12]",
     {"把远端的文件拉回来（默认不拉的大文件用 --all 或 --include 拉）"}},
    {"lab remote [--gpu 规格[:卡数] | --machine 机器名 | --run 运行编号] [--env KEY=VALUE]… [--timeout 10m] [--no-sync] -- "
     "<命令…>",
     {"在你手上一台空闲的 GPU 机器上跑一条命令，实时看输出；",
      "--machine 指定一台（全名或唯一后缀，持有的或池里的）；--run 登进那次运行所在的机器；",
      "--gpu 只挑规格，不能和另外两个一起用"}},
    {"lab gpu [--json]", {"这个会话持有哪些 GPU 机器（哪些在忙），池里有哪些关着的机器"}},
    {"lab data push [--dry-run] [<路径>…]",
     {"把工作副本里 DVC 管理的数据送到 GPU 机器的共享存储（默认全部；第一次要等机器开机）"}},
    {"lab preview <端口>", {"让本会话（或 agent 任务）里监听这个端口的网页服务能在浏览器里打开；打印地址"}},
    {"lab preview list | lab preview rm <端口>", {"所有预览和它们是否在响应 / 删除你自己的预览"}},
    {"lab thread new|list|status|notes|pause|resume|conclude|abandon", {"研究线（详见 lab thread help）"}},
    {"lab exp new|list|status|finalize|abandon|note|link", {"实验：一条线下的一个方法版本（lab exp help）"}},
    {"lab card [check|list|notes]", {"方法卡：为当前提交写卡、检查、列出、读评审意见（lab card help）"}},
    {"lab probe", {"在卡所钉提交的干净检出里跑卡的探针"}},
    {"lab results logger | metrics <运行编号>… | summary --thread <线名或 issue>",
     {"运行结果：写 Python 指标文件、看运行的指标、线的汇总表（详见 lab results）"}},
    {"lab exec --run-dir <目录>", {"（平台内部）运行单元的包装进程"}},
    {"lab session-hold --spec <文件>", {"（平台内部）终端会话单元的主进程"}},
    {"lab hook session-start", {"（平台内部）Claude Code 的 SessionStart 钩子"}},
    {"lab hook busy", {"（平台内部）Claude Code 开始干活时的钩子（UserPromptSubmit、PreToolUse）"}},
    {"lab hook idle", {"（平台内部）一轮结束时的钩子（Stop）"}},
};

// The column at which purposes start, in terminal columns; forms wider than leave room for two
// spaces put their purpose on the next line.
constexpr size_t kPurposeColumn = 46;

// Lays out one row at a time: the form, then its first purpose beside or below it, then further
// purposes on padded lines of their own.
std::string buildUsage() {
  std::string out = "用法：\n";
  const std::string pad(kPurposeColumn, ' ');
  for (const usageLine& u : kUsage) {
    std::string line = "  " + std::string(u.form);
    // Measured in terminal columns because forms contain Chinese: "<路径>" is 8 bytes in UTF-8 but
    // takes 6 columns.
    size_t used = displayColumns(line);
    auto it = u.purpose.begin();
    // The form and two spaces must fit before the purpose column. "  lab whoami" uses 12 columns,
    // so 34 spaces follow; a form using 44 is the widest that still shares its line.
    if (used + 2 <= kPurposeColumn) {
      // Dereferences the first purpose without a check, so a row needs at least one. The increment
      // keeps the loop below from printing it again.
      line += std::string(kPurposeColumn - used, ' ') + std::string(*it++);
    }
    out += line + "\n";
    // Starts at the second purpose when the first went beside the form, and at the first when the
    // form was too wide.
    for (; it != u.purpose.end(); ++it) out += pad + std::string(*it) + "\n";
  }
  out += "\n不给 --issue 时按当前目录判断。--json 输出协作服务的原始响应。\n";
  return out;
}

// The internal modes take the arguments alone: they speak to dovreld, not to people.
using internalMode = int (*)(const std::vector<std::string>&);

// The nullptr for other words doubles as run's test of whether a word is internal.
internalMode internalModeOf(std::string_view word) {
  if (word == "exec") return runExec;
  if (word == "session-hold") return runSessionHold;
  if (word == "sysrun-supervise") return runSysrunSupervise;
  return nullptr;
}

// checkout, status and whoami: flags here, then the client, then the command.
int runSimple(const std::string& word, const std::vector<std::string>& args, const env& e) {
  base::FlagSet flags("lab " + word);
  // Must come before Parse, which is where bad flags and help requests get reported.
  reportTo(flags, e);
  opts o;
  flags.BoolVar(&o.json, "json", false, "输出协作服务的原始响应");
  // Flags are registered per word, so `lab whoami --issue DEV-1` fails as an unknown flag instead
  // of being silently ignored.
  if (word != "whoami") flags.StringVar(&o.issue, "issue", "", "issue 的 id 或编号（如 DEV-12）");
  if (word == "checkout") {
    flags.StringVar(&o.label, "label", "", "另开一个工作副本的标签");
    flags.StringVar(&o.base, "base", "", "基准分支");
  }
  // The flag set has already printed the problem and the usage text, so just the exit code is left
  // to decide.
  if (base::Status parsed = flags.Parse(args); !parsed) return parseFailure(parsed);
  if (!flags.Args().empty()) {
    *e.err << "lab " << word << ": 多余的参数 " << base::Join(flags.Args(), " ") << '\n';
    return 1;
  }
  // Created after the flag checks, so a mistyped flag is reported even when the token or the
  // service address is unusable.
  base::Result<client> c = newClient(e);
  if (!c) {
    *e.err << "lab: " << c.error().message() << '\n';
    return 1;
  }
  // whoami is the fallback branch: another word routed here by run would run it unless it gets a
  // branch of its own.
  base::Status done = word == "checkout" ? checkout(*c, o) : word == "status" ? status(*c, o) : whoami(*c, o);
  if (!done) {
    *e.err << "lab: " << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace

// Adds up the width of one decoded character at a time; "标签a" gives 2 + 2 + 1 = 5.
size_t displayColumns(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    base::DecodedRune r = base::DecodeRune(s);
    // A negative width would turn into a huge number in the cast to size_t, so it counts as zero.
    n += static_cast<size_t>(std::max(vt::CharWidth(r.rune), 0));
    s.remove_prefix(r.size);
  }
  return n;
}

const std::string& usageText() {
  static const std::string text = buildUsage();
  return text;
}

void reportTo(base::FlagSet& flags, const env& e) {
  flags.SetOutput(e.err);
  // Captures the stream pointer and not e, so the stream has to outlive the flag set but the env
  // need not.
  flags.SetUsage([err = e.err] { *err << usageText(); });
}

// Call it with a failed status only, since it reads the error without checking.
int parseFailure(const base::Status& parsed) { return parsed.error().Is(base::kFlagHelp) ? 0 : 1; }

int run(const std::vector<std::string>& args, const env& e) {
  // The empty test comes first because the others read args[0]. A bare `lab` prints the same text
  // as help but returns 1, as no command was given.
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    *e.out << usageText();
    return args.empty() ? 1 : 0;
  }
  const std::string& word = args[0];
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  // Words are compared exactly, case included, so "Whoami" and a leading "--json" both end at the
  // unknown-command message.
  if (word == "hook") return runHook(rest, e);
  if (word == "preview") return runPreview(rest, e);
  if (word == "publish") return runPublish(rest, e);
  if (word == "run") return runRun(rest, e);
  if (word == "data") return runData(rest, e);
  if (word == "thread") return runThread(rest, e);
  if (word == "gpu") return runGpu(rest, e);
  if (word == "remote") return runRemote(rest, e);
  if (word == "card") return runCard(rest, e);
  if (word == "probe") return runProbe(rest, e);
  if (word == "results") return runResults(rest, e);
  if (word == "exp") return runExp(rest, e);
  // The mode's own exit code passes through unchanged, which lets its usage errors return 2.
  if (internalModeOf(word) != nullptr) return internalModeOf(word)(rest);
  if (word == "checkout" || word == "status" || word == "whoami") return runSimple(word, rest, e);
  *e.err << "lab: 没有 " << base::Quote(word) << " 这个命令\n\n" << usageText();
  return 1;
}

const labels& cardStateLabels() {
  static const labels t = {{"drafting", "在写 / 没通过检查"}, {"ready", "待核"}};
  return t;
}

const labels& workCopyStateLabels() {
  static const labels t = {
      {"active", "进行中"}, {"merged", "已合并"}, {"pending_cleanup", "待清理（issue 已关闭）"}, {"removed", "已删除"}};
  return t;
}

const labels& publishStateLabels() {
  static const labels t = {{"pending", "排队中"},    {"running", "收进缓存中"}, {"cached", "已收进缓存，待链接"},
                           {"linking", "链接中"},    {"done", "已完成"},       {"failed", "失败"}};
  return t;
}

const labels& runStateLabels() {
  static const labels t = {{"starting", "准备中"}, {"running", "运行中"}, {"finished", "已结束"}, {"lost", "已中断"}};
  return t;
}

const labels& pullStateLabels() {
  static const labels t = {{"pending", "还没有拉取"},
                           {"partial", "运行中定期拉取"},
                           {"complete", "已拉齐"},
                           {"failed", "最后一次拉取失败"}};
  return t;
}

const labels& useKindLabels() {
  static const labels t = {{"direct", "直接"}, {"indirect", "间接"}, {"always", "总在"}};
  return t;
}

// For an unknown word the result is a view of the caller's own text, so that text must outlive the
// result.
std::string_view labelOf(const labels& table, std::string_view word) {
  auto it = table.find(word);
  return it == table.end() ? word : it->second;
}

}  // namespace dovrel::lab

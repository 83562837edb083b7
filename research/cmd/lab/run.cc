// `lab run`: start a run of the work copy at the working directory (locally at once, remotely
// with the GPU machine's progress), follow it to its end with --wait, and list, show, stop and
// pull runs. dovreld does the work; lab keeps nothing between calls, the run id is the handle.
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <ostream>
#include <thread>
#include <variant>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/flags.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "base/url.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/exec.h"
#include "research/cmd/lab/run.h"
#include "research/cmd/lab/stream.h"
#include "research/cmd/lab/table.h"
#include "research/internal/dovrelapi/run.h"

namespace dovrel::lab {

// {"run": ...}
struct runAnswer {
  // Optional so that decodeRun can tell an answer that carries no run from a usable one and refuse
  // it.
  std::optional<dovrelapi::Run> run;
};
// {"runs": [...]}
struct runsAnswer {
  std::vector<dovrelapi::Run> runs;
};

// The pointer just selects the overload and is not read. The table is built on the first call and
// shared by later ones.
const base::Record& recordOf(const runAnswer*) {
  static const base::Record r("run answer", {{"run", &runAnswer::run}});
  return r;
}
const base::Record& recordOf(const runsAnswer*) {
  static const base::Record r("runs answer", {{"runs", &runsAnswer::runs}});
  return r;
}

namespace {

using ojson = nlohmann::ordered_json;

// One struct serves all forms. runRun registers the flags of the chosen form, so the fields of the
// other forms keep their defaults.
struct runOpts {
  std::string name;
  // Has no flag in the start form, which therefore goes by the working directory.
  std::string issue;
  bool wait = false;
  bool all = false;
  bool json = false;
  std::string gpu;
  // The entries as typed. runStart sends remote_env, which runRun resolves from these.
  std::vector<std::string> env;
  bool pull_all = false;
  std::vector<std::string> include;
  std::optional<std::map<std::string, std::string>> remote_env;
  bool smoke = false;
};

// Under --json the list, status, stop and pull forms return right after the call and print no text
// of their own.
opts callOpts(const runOpts& o) { return opts{.json = o.json}; }

}  // namespace

// The offset and any fraction of a second are dropped: "2024-05-01T08:30:00+08:00" gives
// "2024-05-01 08:30:00". Two results can thus be compared by eye only when their offsets agree.
std::string localTime(std::string_view text) {
  base::Result<base::ZonedTime> t = base::ParseRFC3339(text);
  if (!t) return std::string(text);
  base::CivilTime c = base::ToCivil(*t);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
}

std::string repoLine(const dovrelapi::RunRepoSummary& r) {
  const std::string name = r.dir == "." ? "代码" : r.dir;
  // Without a snapshot there is no commit to shorten, and the push and exclusion notes would say
  // nothing.
  if (r.snapshot.empty()) return name + " 没有保存快照";
  std::vector<std::string> notes;
  if (r.snapshot_is_head) notes.emplace_back("无改动，同分支 HEAD");
  // A failed push is noted even for an unchanged snapshot, while a successful one is noted just
  // when the snapshot differs from HEAD. One of the notes applies in each combination, so the
  // brackets below are not empty. A pushed, changed snapshot with 2 files left out reads "（已推送，排除
  // 2 个大文件）".
  if (!r.pushed) {
    notes.push_back("推送失败：" + r.push_error + "，稍后自动重试");
  } else if (!r.snapshot_is_head) {
    notes.emplace_back("已推送");
  }
  if (r.excluded > 0) notes.push_back(fmt::format("排除 {} 个大文件", r.excluded));
  return fmt::format("{} {} = {}（{}）", name, r.tag, r.snapshot.substr(0, 7), base::Join(notes, "，"));
}

// Meant for a run that has ended. One with neither exit status nor signal is described as a
// program that did not come up, so callers look at the state or finished_at first.
std::pair<std::string, int> endText(const dovrelapi::Run& r) {
  // Tested ahead of the exit status, so a lost run gives 1 whatever else it carries.
  if (r.state == "lost") {
    if (r.mode == "remote") return {"运行已中断：协作服务联系不上运行（实例已停止或释放，或长时间连不上）", 1};
    return {"运行已中断：单元不在运行，清单里没有记录结束（包装进程被杀或机器重启）", 1};
  }
  // A negative status counts as no status and falls through to the signal. When both a status and
  // a signal are present, the status sets the code and the signal is just mentioned.
  if (r.exit_status && *r.exit_status >= 0) {
    std::string text = fmt::format("运行结束，退出状态 {}", *r.exit_status);
    if (!r.signal.empty()) text += "（收到 " + r.signal + " 后退出）";
    // A process exit status holds eight bits: 256 passed on as it is would arrive as 0 and look
    // like success, so larger values are capped at 255.
    return {text, int(std::min<int64_t>(*r.exit_status, 255))};
  }
  if (r.signal.empty()) return {"运行结束，程序没有运行起来（见 lab run status 的说明）", 1};
  // Stays 1 when the signal's name is not recognised below.
  int code = 1;
  // Follows the shell's 128+n convention: a run ended by signal 9 under its name SIGKILL gives
  // 137, while one recorded as "SIG40" keeps code 1.
  for (int sig = 1; sig < 65; ++sig) {
    // Only the named signals count; the wrapper writes the others as SIG<n>.
    if (signalName(sig) == r.signal && r.signal != fmt::format("SIG{}", sig)) code = 128 + sig;
  }
  return {"运行结束，被信号 " + r.signal + " 终止", code};
}

void printStarted(std::ostream& out, const dovrelapi::Run& r) {
  if (!r.unit.empty()) {
    out << fmt::format("已启动运行 {}（单元 {}）\n", r.run_id, r.unit);
  } else {
    out << fmt::format("已启动运行 {}\n", r.run_id);
  }
  out << "运行目录：" << r.dir << '\n';
  for (const auto& repo : r.repos) out << "  " << repoLine(repo) << '\n';
  for (const auto& note : r.notes) out << "注意：" << note << '\n';
  // Runs without an instance skip this line, so a local start does not show an empty GPU entry.
  if (r.instance) {
    out << fmt::format("GPU：{}（{} ×{}），远端目录 {}\n", r.instance->name, r.instance->spec, r.instance->gpu_amount,
                       r.remote_dir);
  }
  out << "日志：tail -f " << base::Join(r.dir, "output.log") << '\n';
  out << fmt::format("状态：lab run status {}  停止：lab run stop {}\n", r.run_id, r.run_id);
}

// Opens the file anew on each call and keeps no handle; the returned offset is the whole state,
// and the caller must hand it back to avoid repeating output.
int64_t copyFrom(const std::string& path, int64_t offset, std::ostream& out) {
  // The run's programs share the folder: only a regular file is followed, so a FIFO cannot block.
  base::Result<base::UniqueFd> in = base::OpenRegular(path);
  // Not an error: the log may not exist yet, and the unchanged offset lets the next call try again
  // from the same place.
  if (!in) return offset;
  char buf[64 << 10];
  for (;;) {
    // pread takes the position explicitly, so the new descriptor needs no seek. If the file has
    // become shorter than offset, this reads nothing.
    const ssize_t n = ::pread(in->get(), buf, sizeof buf, static_cast<off_t>(offset));
    // A signal that interrupts the read, such as Ctrl-C, must not be taken for the end of the
    // file.
    if (n < 0 && errno == EINTR) continue;
    // End of file and a read error stop the copy alike; what was written so far is counted, and
    // the next call resumes there.
    if (n <= 0) break;
    out.write(buf, n);
    offset += n;
  }
  out.flush();
  return offset;
}

// Draws on two sources: the run's own fields, and the manifest decoded into m for details such as
// file names, pid and packages.
std::string printRun(const dovrelapi::Run& r) {
  dovrelapi::Manifest m;
  // A manifest that is absent or does not decode leaves m empty. The lines that depend on it drop
  // out and the rest of the detail is still shown.
  if (r.manifest.is_object()) {
    base::Result<dovrelapi::Manifest> got = base::ReadRecord<dovrelapi::Manifest>(nlohmann::json(r.manifest));
    if (got) m = std::move(*got);
  }
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  line(fmt::format("运行 {}  [{}]", r.run_id, labelOf(runStateLabels(), r.state)));
  if (!r.name.empty()) line("  名称：" + r.name);
  line(fmt::format("  发起：{}  issue {}  工作副本 {}", r.member, r.issue_identifier, r.work_copy_dir));
  line("  命令：" + base::Join(r.command.argv, " "));
  line(fmt::format("  目录：{}（在 {} 里运行）", r.dir, r.command.cwd));
  if (!r.mode.empty()) line(std::string("  模式：") + (r.mode == "remote" ? "远端" : "本机"));
  if (!r.unit.empty()) line("  单元：" + r.unit);
  if (r.instance) line(fmt::format("  实例：{}（{} ×{}）", r.instance->name, r.instance->spec, r.instance->gpu_amount));
  if (!r.remote_dir.empty()) line("  远端目录：" + r.remote_dir);
  line("  开始：" + localTime(r.started_at));
  // A run that is neither finished nor lost gets no end line, because endText has no wording for
  // one still going.
  if (r.finished_at) {
    line(fmt::format("  结束：{}，{}", localTime(*r.finished_at), endText(r).first));
  } else if (r.state == "lost") {
    line("  " + endText(r).first);
  }
  // Unset means not decided, which is different from false, so the line is left out.
  if (r.success) line(std::string("  成功：") + (*r.success ? "是" : "否"));
  if (r.stalled_suspect) line("  疑似卡住：心跳长时间没有更新，程序可能卡住了（lab run stop 可停止）");
  if (r.pull) {
    std::string pull = fmt::format("  拉取：{}，已拉取 {} 次", labelOf(pullStateLabels(), r.pull->state), r.pull->count);
    if (r.pull->last_at) pull += "，最近一次 " + localTime(*r.pull->last_at);
    line(pull);
    // The failed state comes from the run, but the reason is stored in the manifest, so both must
    // be there.
    if (r.pull->state == "failed" && m.pull && !m.pull->error.empty()) line("    原因：" + m.pull->error);
    if (r.pull->remote_only > 0) {
      // This count comes from the run; the names listed under it come from the manifest and may be
      // missing.
      line(fmt::format("  留在远端：{} 个文件（lab run pull {} --all 或 --include 模式 拉回）", r.pull->remote_only,
                       r.run_id));
      if (m.pull) {
        const auto& files = m.pull->remote_only;
        for (size_t i = 0; i < files.size(); ++i) {
          // Lists at most ten files. With 13 left remote, ten names are followed by "……还有 3 个".
          if (i == 10) {
            line(fmt::format("    ……还有 {} 个", r.pull->remote_only - 10));
            break;
          }
          line(fmt::format("    {}（{}）", files[i].path, base::FormatSize(files[i].size)));
        }
      }
    }
  }
  // Zero or less is read as no pid recorded, as when the manifest could not be decoded.
  if (m.pid > 0) line(fmt::format("  进程号：{}", m.pid));
  line("  代码快照：");
  for (const auto& repo : r.repos) line("    " + repoLine(repo));
  for (const auto& repo : m.repos) {
    for (const auto& f : repo.excluded_files) {
      line(fmt::format("    未进快照的大文件：{}（{}，sha256 {}）", base::Clean(repo.dir + "/" + f.path),
                       base::FormatSize(f.size), f.sha256.substr(0, 12)));
    }
  }
  if (!m.main_branches.empty()) {
    std::vector<std::string> pairs;
    for (const auto& [name, commit] : m.main_branches) {
      pairs.push_back(name + "=" + (commit.empty() ? std::string("（无）") : commit.substr(0, 7)));
    }
    line("  主分支：" + base::Join(pairs, " "));
  }
  for (const auto& use : m.uses) {
    line(fmt::format("  uses  {}@{} ({})", use.dir, use.commit.empty() ? std::string("（无）") : use.commit.substr(0, 12),
                     labelOf(useKindLabels(), use.how)));
  }
  if (!m.machine.gpus.empty()) line("  GPU：" + base::Join(m.machine.gpus, "；"));
  // The manifest's path is taken relative to the run directory.
  if (!m.packages_file.empty()) line("  软件包列表：" + base::Join(r.dir, m.packages_file));
  for (const auto& note : r.notes) line("  注意：" + note);
  line("  日志：" + base::Join(r.dir, "output.log"));
  return out;
}

std::string runTable(const std::vector<dovrelapi::Run>& runs) {
  std::vector<std::vector<std::string>> rows = {{"编号", "状态", "模式", "成功", "开始时间", "名称", "命令"}};
  for (const auto& r : runs) {
    std::string cmd = base::Join(r.command.argv, " ");
    // Counts runes, not bytes, so Chinese text is not split inside a character. A command of 60
    // runes stays whole; one of 75 becomes 59 plus the ellipsis, again 60.
    if (base::RuneCount(cmd) > 60) cmd = std::string(base::CutRunes(cmd, 59)) + "…";
    // Any mode other than "remote" is shown as local, also an empty one, for which printRun leaves
    // the line out. Success has three values: "-" stands for not decided.
    rows.push_back({r.run_id, std::string(labelOf(runStateLabels(), r.state)), r.mode == "remote" ? "远端" : "本机",
                    !r.success ? "-" : *r.success ? "是" : "否", localTime(r.started_at), r.name, cmd});
  }
  return alignRows(rows);
}

namespace {

// The scope of the forms other than the start: the issue when given, else the working directory.
base::Result<dovrelapi::RunLocator> locator(const client& c, const runOpts& o) {
  dovrelapi::RunLocator loc;
  // With an issue the working directory is not asked for, so a failure to find it does not matter.
  // Just one of the two fields is filled, which query relies on.
  if (!o.issue.empty()) {
    loc.issue = o.issue;
    return loc;
  }
  base::Result<std::string> dir = c.cwd();
  if (!dir) return base::Fail(dir.error());
  loc.cwd = *dir;
  return loc;
}

// Returns the pair without a leading "?", so that callers can place it and append more, as
// runStatus does with "&pull=1". The issue DEV-12 gives "issue=DEV-12".
std::string query(const dovrelapi::RunLocator& loc) {
  return loc.issue.empty() ? "cwd=" + base::QueryEscape(loc.cwd) : "issue=" + base::QueryEscape(loc.issue);
}

base::Result<dovrelapi::Run> decodeRun(std::string_view answer) {
  base::Result<runAnswer> got = decode<runAnswer>(answer);
  if (!got) return base::Fail(got.error());
  // An answer that parses but holds no run is reported like one that does not parse, so callers
  // need not check for it.
  if (!got->run) return base::Fail(undecodable(base::Error("no run")));
  return std::move(*got->run);
}

// Follows the run's log until the run has ended; returns endText's exit code. Five failed polls
// in a row end the wait with the last one's error. The user's interrupt (stop) ends the wait, not
// the run: lab says so and how to stop it, and returns 130.
base::Result<int> runWait(const client& c, const std::string& scope, dovrelapi::Run run, const base::Context& stop) {
  // The log is read from the run directory on this machine; the service is asked for the state
  // alone. Both paths are fixed here, before run is replaced by later answers.
  const std::string log = base::Join(run.dir, "output.log");
  const std::string path = "/dovrel/api/runs/" + base::PathEscape(run.run_id) + "?" + scope;
  // Standard output is flushed first so that the log text comes out ahead of the note, and the
  // note opens with a newline because the log may have stopped in the middle of a line. 130 is 128
  // plus SIGINT's number, 2.
  auto interrupted = [&] {
    *c.e().out << std::flush;
    *c.e().err << fmt::format("\n[lab] 不再等待；运行 {} 还在继续（lab run status {} 查看）。要停止它：lab run stop {}\n",
                              run.run_id, run.run_id, run.run_id);
    return 130;
  };
  int64_t offset = 0;
  int failures = 0;
  for (;;) {
    offset = copyFrom(log, offset, *c.e().out);
    // Checked on both sides of the call: an interrupt that breaks the request must end as an
    // interrupt and not count as a failed poll.
    if (stop.Done()) return interrupted();
    base::Result<std::string> answer = c.call("GET", path, nullptr, opts{});
    if (stop.Done()) return interrupted();
    if (!answer) {
      if (++failures == 5) return base::Fail(answer.error());
    } else {
      base::Result<dovrelapi::Run> now = decodeRun(*answer);
      // An answer that cannot be decoded ends the wait at once, unlike a failed call, which is
      // tried again.
      if (!now) return base::Fail(now.error());
      run = std::move(*now);
      // Any state other than these two counts as ended, so a state this code does not know ends
      // the wait instead of polling forever.
      if (run.state != "running" && run.state != "starting") break;
      // The limit is on consecutive failures: four failed polls followed by a good one start the
      // count over.
      failures = 0;
    }
    if (stop.WaitFor(c.e().run_poll)) return interrupted();
  }
  // The program may have written more between the last copy and the answer that reported its end.
  // Without this copy the tail of the log would be lost.
  copyFrom(log, offset, *c.e().out);
  auto [text, code] = endText(run);
  *c.e().out << text << "，" << (!run.success ? "-" : *run.success ? "成功" : "失败") << '\n';
  if (run.pull && run.pull->remote_only > 0) {
    *c.e().out << fmt::format("有 {} 个大文件留在远端（lab run pull {} --all 可拉回）\n", run.pull->remote_only,
                              run.run_id);
  }
  return code;
}

// Turns KEY=VALUE entries into a map; when a name occurs twice, the later entry wins.
std::map<std::string, std::string> environMap(const env& e) {
  std::map<std::string, std::string> out;
  if (!e.environment) return out;
  for (const std::string& entry : e.environment()) {
    const size_t eq = entry.find('=');
    // The split is at the first "=", so "A=b=c" gives A the value "b=c". Entries without "=" or
    // with an empty name are skipped.
    if (eq == std::string::npos || eq == 0) continue;
    out[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return out;
}

// The remote start's progress. Returns the exit code when the command ends here, else the run.
std::variant<int, dovrelapi::Run> runStream(const env& e, const streamEnd& end, const std::string& run_id,
                                            std::optional<dovrelapi::Run> run, bool fired) {
  // The order matters: an unreadable line is reported first, then an end the handler asked for,
  // and only then a stream that closed by itself or by the user's interrupt.
  if (end.bad_line) {
    *e.err << "lab: " << *end.bad_line << '\n';
    return 1;
  }
  if (end.stopped) {
    // The handler stops the stream on a run frame or an error frame. No run here means the frame
    // brought none; the handler has already put out the message or, with --json, the raw line, so
    // just the code is left to give.
    if (run) return std::move(*run);
    return 1;
  }
  // Without the run_id phase there is no id to name, so the list is the one way to find the run.
  const std::string look = run_id.empty() ? "lab run list" : "lab run status " + run_id;
  // The interrupt ends the display while the run goes on being prepared, hence code 0.
  if (fired) {
    *e.err << "已断开显示，运行继续准备；用 " << look << " 查看。\n";
    return 0;
  }
  *e.err << "lab: 与协作服务的连接中断，运行可能还在准备；用 " << look << " 查看。\n";
  return 1;
}

// Builds the request and posts it. The answer is either a stream of frames, which handler
// consumes, or one plain body; both lead to started, which is then reported and, with --wait,
// followed.
base::Result<int> runStart(const client& c, const std::vector<std::string>& argv, const runOpts& o) {
  const env& e = c.e();
  base::Result<std::string> dir = c.cwd();
  if (!dir) return base::Fail(dir.error());
  dovrelapi::CreateRunRequest req;
  req.cwd = *dir;
  req.argv = argv;
  // A name given by the user wins over the default for smoke runs.
  req.name = o.name.empty() && o.smoke ? "smoke" : o.name;
  req.env = environMap(e);
  // Set after the environment is copied, so it overrides a LAB_SMOKE already there. The remote
  // variables are a separate map and get their own entry below.
  if (o.smoke) req.env["LAB_SMOKE"] = "1";
  req.session_id = std::string(base::TrimSpace(e.getenv("DOVREL_SESSION_ID")));
  req.task_id = std::string(base::TrimSpace(e.getenv("TALVORA_TASK_ID")));
  req.gpu = std::string(base::TrimSpace(o.gpu));
  req.pull_all = o.pull_all;
  std::tie(req.cols, req.rows) = outputSize(e);
  if (o.remote_env) req.remote_env = *o.remote_env;
  // Must follow the assignment above, which replaces the whole map and would drop it.
  if (o.smoke) req.remote_env["LAB_SMOKE"] = "1";
  req.smoke = o.smoke;

  // Held from before the request until runStart returns, so the same context covers the stream and
  // the wait that may follow.
  interrupt intr = notifyOf(e);
  // Gives the interrupt back on every return path. The runWait call in the last return finishes
  // before this destructor runs.
  struct releaser {
    interrupt& i;
    ~releaser() { i.release(); }
  } releaseOnReturn{intr};

  std::string run_id;
  std::optional<dovrelapi::Run> run;
  // Returning true ends the stream, false asks for the next frame. Results leave through run_id
  // and run, which are read once streamPost is back.
  auto handler = [&](std::string_view line, const dovrelapi::RemoteFrame& f) {
    const bool idPhase = f.type == "phase" && f.phase == "run_id";
    // Kept under --json too, so that a connection lost later can still be reported with the run's
    // id.
    if (idPhase) run_id = std::string(base::TrimSpace(f.message));
    // With --json each frame goes out as the raw line, flushed at once for a reader on a pipe, and
    // then still passes the run and error checks below.
    if (o.json) {
      *e.out << line << '\n' << std::flush;
    } else if (idPhase) {
      *e.err << "[lab] 运行 " << run_id << '\n';
      return false;
    } else if (base::Result<bool> shown = showFrame(e, f); !shown || *shown) {
      return false;  // a failed write of output bytes is not the start's failure
    }
    if (f.type == "run") {
      if (f.run) {
        run = *f.run;
      } else {
        *e.err << "lab: 协作服务的 run 帧里没有运行\n";
      }
      // Stops even when the frame held no run; runStream then finds none and gives code 1.
      return true;
    }
    if (f.type == "error") {
      // The raw error line is already on standard output, so no text is added.
      if (o.json) return true;
      if (!f.error) {
        *e.err << "lab: 启动运行失败（协作服务没有给出原因）\n";
        return true;
      }
      *e.err << "lab: " << explainError(f.error->Code, f.error->Message, f.error->Details) << '\n';
      if (f.error->Details.is_object()) {
        auto it = f.error->Details.find("run_id");
        // The type is checked before get, which throws on a value that is not a string.
        if (it != f.error->Details.end() && it->is_string() && !it->get<std::string>().empty()) {
          const std::string id = it->get<std::string>();
          *e.err << fmt::format("运行 {} 已记为失败（lab run status {} 查看）\n", id, id);
        }
      }
      return true;
    }
    return false;
  };
  base::Result<streamEnd> end =
      streamPost(c, intr.ctx, "/dovrel/api/runs", base::WriteRecord(req), false, kMaxAnswer, handler);
  if (!end) {
    // Interrupted before any answer arrived: the request may have reached the service, so whether
    // a run exists is unknown and the user is sent to the list.
    if (intr.ctx.Done()) {
      *e.err << "[lab] 已取消。运行可能已经创建，用 lab run list 查看。\n";
      return 130;
    }
    return base::Fail("连不上协作服务 " + c.base() + "：" + end.error().message());
  }
  dovrelapi::Run started;
  if (end->stream) {
    std::variant<int, dovrelapi::Run> got = runStream(e, *end, run_id, run, intr.ctx.Done());
    if (std::holds_alternative<int>(got)) return std::get<int>(got);
    started = std::move(std::get<dovrelapi::Run>(got));
  } else {
    // Trimmed and ended with one newline. Printed ahead of the status check, so a refusal also
    // reaches a --json reader as the service wrote it.
    if (o.json) *e.out << base::TrimRight(end->body, "\n") << '\n';
    if (end->status < 200 || end->status >= 300) {
      if (std::optional<errorAnswer> a = DecodeError(end->body)) {
        return base::Fail(explainError(a->code, a->message, a->details));
      }
      // For a body that is not in the service's error form, such as a plain text page; status and
      // body are shown as they came.
      return base::Fail(fmt::format("协作服务返回 {}：{}", end->status, base::TrimSpace(end->body)));
    }
    base::Result<dovrelapi::Run> got = decodeRun(end->body);
    if (!got) return base::Fail(got.error());
    started = std::move(*got);
  }
  if (!o.json) printStarted(*e.out, started);
  if (!o.wait) return 0;
  // The polls use the directory the start was sent with, as this form has no --issue.
  return runWait(c, "cwd=" + base::QueryEscape(*dir), std::move(started), intr.ctx);
}

base::Status runList(const client& c, const runOpts& o) {
  base::Result<dovrelapi::RunLocator> loc = locator(c, o);
  if (!loc) return base::Fail(loc.error());
  base::Result<std::string> answer = c.call("GET", "/dovrel/api/runs?" + query(*loc), nullptr, callOpts(o));
  if (!answer) return base::Fail(answer.error());
  if (o.json) return base::Ok();
  base::Result<runsAnswer> got = decode<runsAnswer>(*answer);
  if (!got) return base::Fail(got.error());
  // An empty list gets a hint on starting a run instead of a table that is just a header.
  if (got->runs.empty()) {
    *c.e().out << "还没有运行（lab run -- <命令> 启动一次）。\n";
    return base::Ok();
  }
  *c.e().out << runTable(got->runs);
  return base::Ok();
}

base::Status runStatus(const client& c, const std::string& id, const runOpts& o) {
  base::Result<dovrelapi::RunLocator> loc = locator(c, o);
  if (!loc) return base::Fail(loc.error());
  base::Result<std::string> answer =
      c.call("GET", "/dovrel/api/runs/" + base::PathEscape(id) + "?" + query(*loc) + "&pull=1", nullptr, callOpts(o));
  if (!answer) return base::Fail(answer.error());
  if (o.json) return base::Ok();
  base::Result<dovrelapi::Run> run = decodeRun(*answer);
  if (!run) return base::Fail(run.error());
  *c.e().out << printRun(*run);
  return base::Ok();
}

base::Status runStop(const client& c, const std::string& id, const runOpts& o) {
  base::Result<dovrelapi::RunLocator> loc = locator(c, o);
  if (!loc) return base::Fail(loc.error());
  // The POST forms send the scope in the body, where the GET forms put it in the query.
  const ojson body = base::WriteRecord(*loc);
  base::Result<std::string> answer = c.call("POST", "/dovrel/api/runs/" + base::PathEscape(id) + "/stop", &body, callOpts(o));
  if (!answer) return base::Fail(answer.error());
  if (o.json) return base::Ok();
  base::Result<dovrelapi::Run> run = decodeRun(*answer);
  if (!run) return base::Fail(run.error());
  // The manifest may lag behind the stop, so the answer can still say running. endText would then
  // find no exit status or signal and claim that the program did not come up.
  const std::string text = run->state == "running" ? "单元已停止，清单还没有更新" : endText(*run).first;
  *c.e().out << fmt::format("已停止运行 {}：{}\n", id, text);
  return base::Ok();
}

base::Status runPull(const client& c, const std::string& id, const runOpts& o) {
  base::Result<dovrelapi::RunLocator> loc = locator(c, o);
  if (!loc) return base::Fail(loc.error());
  dovrelapi::PullRunRequest req{.locator = *loc, .all = o.all, .include = o.include};
  const ojson body = base::WriteRecord(req);
  base::Result<std::string> answer = c.call("POST", "/dovrel/api/runs/" + base::PathEscape(id) + "/pull", &body, callOpts(o));
  if (!answer) return base::Fail(answer.error());
  if (o.json) return base::Ok();
  base::Result<dovrelapi::Run> run = decodeRun(*answer);
  if (!run) return base::Fail(run.error());
  // The count can be given only when the answer carries pull details.
  if (run->pull) {
    *c.e().out << fmt::format("拉取完成：远端还有 {} 个文件\n", run->pull->remote_only);
  } else {
    *c.e().out << "拉取完成\n";
  }
  *c.e().out << "运行目录：" << run->dir << '\n';
  return base::Ok();
}

}  // namespace

int runRun(const std::vector<std::string>& args, const env& e) {
  std::string form = "start";
  std::vector<std::string> rest = args;
  // Just the first argument picks the form, so `lab run -- list` starts a program called list.
  if (!rest.empty() && (rest[0] == "list" || rest[0] == "status" || rest[0] == "stop" || rest[0] == "pull")) {
    form = rest[0];
    rest.erase(rest.begin());
  }
  const bool start = form == "start";
  base::FlagSet flags(start ? "lab run" : "lab run " + form);
  reportTo(flags, e);
  runOpts o;
  // The returned function keeps the pointer, so o must outlive the parse. Each use of the flag
  // adds one entry, in order.
  auto append = [](std::vector<std::string>* to) {
    return [to](std::string_view v) {
      to->emplace_back(v);
      return base::Ok();
    };
  };
  flags.BoolVar(&o.json, "json", false, "输出原始响应");
  if (start) {
    flags.StringVar(&o.name, "name", "", "这次运行的说明");
    flags.BoolVar(&o.wait, "wait", false, "等待运行结束并输出日志");
    flags.StringVar(&o.gpu, "gpu", "", "这次用的 GPU 规格与卡数，例如 4090-24G:2");
    flags.Func("env", "在远端导出的环境变量 KEY=VALUE（可重复；KEY= 取本机环境里的值）", append(&o.env));
    flags.BoolVar(&o.pull_all, "pull-all", false, "结束时把远端运行目录的文件全部拉回（包括默认不拉的大文件）");
    flags.BoolVar(&o.smoke, "smoke", false,
                  "一步冒烟：程序看到 LAB_SMOKE=1，自己只跑 1 到 2 步、小 batch；不算实验的成功运行，也不查方法卡");
  } else {
    flags.StringVar(&o.issue, "issue", "", "issue 编号或 id");
  }
  if (form == "pull") {
    flags.BoolVar(&o.all, "all", false, "全部拉回（包括默认不拉的大文件）");
    flags.Func("include", "额外拉回匹配的文件，例如 ckpt/*.pt（可重复）", append(&o.include));
  }
  std::string id;
  const bool byId = form == "status" || form == "stop" || form == "pull";
  // Taken off before the flags are parsed, so that the id may stand ahead of them, as in `lab run
  // pull ID --all`.
  if (byId && !rest.empty() && !rest[0].starts_with("-")) {
    id = rest[0];
    rest.erase(rest.begin());
  }
  if (base::Status parsed = flags.Parse(rest); !parsed) return parseFailure(parsed);
  std::vector<std::string> left = flags.Args();
  if (start) {
    if (left.empty()) {
      *e.err << "lab run: 缺少要运行的命令，例如：lab run -- python train.py\n";
      return 1;
    }
    // The variables are resolved only if the GPU text passes; either failure ends in the same
    // message path below.
    base::Status gpu = checkGpu(o.gpu);
    base::Result<std::optional<std::map<std::string, std::string>>> remote = gpu ? resolveEnv(o.env, e.getenv)
                                                                                  : base::Fail(gpu.error());
    if (!remote) {
      *e.err << "lab run: " << remote.error().message() << '\n';
      return 1;
    }
    o.remote_env = std::move(*remote);
  } else if (byId) {
    // The id may also follow the flags, as in `lab run status --json ID`.
    if (id.empty() && left.size() == 1) {
      id = left[0];
      left.clear();
    }
    // Also catches an id given both before and after the flags, as the second one is still in
    // left.
    if (id.empty() || !left.empty()) {
      if (form == "pull") {
        *e.err << "用法：lab run pull <运行编号> [--all | --include 模式…] [--issue DEV-12]\n";
      } else {
        *e.err << "用法：lab run " << form << " <运行编号> [--issue DEV-12]\n";
      }
      return 1;
    }
    if (form == "pull" && o.all && !o.include.empty()) {
      *e.err << "lab run pull: --all 与 --include 只能用一个\n";
      return 1;
    }
  } else if (!left.empty()) {
    *e.err << "lab run list: 多余的参数 " << base::Join(left, " ") << '\n';
    return 1;
  }
  // Made after the argument checks, so a usage mistake is reported without a client.
  base::Result<client> c = newClient(e);
  if (!c) {
    *e.err << "lab: " << c.error().message() << '\n';
    return 1;
  }
  // Starts as success: the forms that return a Status leave it at 0 unless they fail, while
  // runStart supplies its own code.
  base::Result<int> code = 0;
  if (start) {
    code = runStart(*c, left, o);
  } else {
    base::Status done = form == "list"     ? runList(*c, o)
                        : form == "status" ? runStatus(*c, id, o)
                        : form == "stop"   ? runStop(*c, id, o)
                                           : runPull(*c, id, o);
    if (!done) code = base::Fail(done.error());
  }
  // Only errors are printed here. A plain non-zero code from runStart passes through below, its
  // message having been given where it arose.
  if (!code) {
    *e.err << "lab: " << code.error().message() << '\n';
    return 1;
  }
  return *code;
}

}  // namespace dovrel::lab

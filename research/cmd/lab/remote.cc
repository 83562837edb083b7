// `lab remote`: one command on a GPU machine through dovreld, its output shown as it comes. The
// exit code is the remote command's status, 124 when dovreld cut it off at its time limit and 130
// when the user interrupted it; dovreld ends the command when the connection closes, so lab never
// sends a stop of its own.
#include <ostream>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/flags.h"
#include "base/record.h"
#include "base/strings.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/stream.h"
#include "research/internal/dovrelapi/remote.h"

namespace dovrel::lab {

// Turns the command line of a remote command into one request and the streamed answer into output
// and an exit code. runRemote parses the flags, checks them from the cheapest rule on, resolves
// the environment and the working directory, and only then calls remote with a context that an
// interrupt cancels. remote hands each frame to a handler that shows it or ends the stream, and
// afterwards decides the exit code from how the stream ended. checkMachineFlags trims its values
// first, so blanks count as not given, and reports a clash of machine and run before any clash
// with gpu.
base::Status checkMachineFlags(std::string_view gpu, std::string_view machine, std::string_view run) {
  gpu = base::TrimSpace(gpu);
  machine = base::TrimSpace(machine);
  run = base::TrimSpace(run);
  if (!machine.empty() && !run.empty()) return base::Fail("--machine 和 --run 只能用一个");
  if (!gpu.empty() && (!machine.empty() || !run.empty())) {
    // Machine and run cannot both be set at this point, so an empty run means that machine is the
    // one in conflict.
    const std::string_view other = run.empty() ? "--machine" : "--run";
    return base::Fail(fmt::format("--gpu 不能和 {} 一起用（{} 已经指定了机器，--gpu 只用来选规格）", other, other));
  }
  return base::Ok();
}

int remote(const client& c, const base::Context& ctx, const dovrelapi::RemoteRequest& req) {
  const env& e = c.e();
  int code = 1;  // only the final frame changes it
  // Returning true ends the stream, and returning false asks for the next frame.
  auto handler = [&](std::string_view, const dovrelapi::RemoteFrame& f) {
    if (base::Result<bool> shown = showFrame(e, f); !shown) {
      return true;  // standard output is gone: nothing more can be shown
    } else if (*shown) {
      // showFrame has dealt with this frame, so it cannot be a final one.
      return false;
    }
    if (f.type == "exit") {
      // An exit frame without a status keeps the initial 1, so a missing result never looks like
      // success.
      if (f.status) code = static_cast<int>(*f.status);
      return true;
    }
    if (f.type == "error") {
      if (!f.error) {
        *e.err << "lab: 远端命令失败（协作服务没有给出原因）\n";
        return true;
      }
      *e.err << "lab: " << explainError(f.error->Code, f.error->Message, f.error->Details) << '\n';
      if (f.error->Code == "remote_timeout") code = 124;
      return true;
    }
    // Frames of other types are passed over without ending the stream.
    return false;
  };
  base::Result<streamEnd> end =
      streamPost(c, ctx, "/dovrel/api/remote", base::WriteRecord(req), true, 1 << 20, handler);
  if (!end) {
    // A cancelled context also surfaces as a failed request, so it is checked before the
    // connection is blamed.
    if (ctx.Done()) {
      *e.err << "[lab] 已取消。\n";
      return 130;
    }
    *e.err << "lab: 连不上协作服务 " << c.base() << "：" << end.error().message() << '\n';
    return 1;
  }
  if (end->status != 200) {
    printAnswerError(e, end->status, end->body);
    return 1;
  }
  if (end->bad_line) {
    *e.err << "lab: " << *end->bad_line << '\n';
    return 1;
  }
  // This comes before the context check: once a final frame has been read, its code stands even if
  // an interrupt arrives just afterwards.
  if (end->stopped) return code;
  if (ctx.Done()) {
    *e.err << "[lab] 已取消，远端命令已被终止。\n";
    return 130;
  }
  *e.err << "lab: 与协作服务的连接中断，远端命令已被终止。\n";
  return 1;
}

int runRemote(const std::vector<std::string>& args, const env& e) {
  base::FlagSet flags("lab remote");
  reportTo(flags, e);
  base::Duration timeout{0};
  bool noSync = false;
  std::string gpu, machine, runID;
  std::vector<std::string> envs;
  flags.DurationVar(&timeout, "timeout", base::Duration(0), "命令的超时（默认由协作服务决定，10m）");
  flags.BoolVar(&noSync, "no-sync", false, "不同步工作副本的代码（实例上还没有这份代码时仍会同步一次）");
  flags.StringVar(&gpu, "gpu", "", "这次用的 GPU 规格与卡数，例如 4090-24G:2");
  flags.StringVar(&machine, "machine", "", "指定一台机器（全名或唯一的后缀；手上的或池里的）");
  flags.StringVar(&runID, "run", "", "登到这个运行所在的机器（运行编号）");
  // The values are only collected here; resolveEnv looks at them once parsing has succeeded.
  flags.Func("env", "在远端导出的环境变量 KEY=VALUE（可重复；KEY= 取本机环境里的值）", [&](std::string_view v) {
    envs.emplace_back(v);
    return base::Ok();
  });
  if (base::Status parsed = flags.Parse(args); !parsed) return parseFailure(parsed);
  const std::vector<std::string> argv = flags.Args();
  if (argv.empty()) {
    *e.err << "lab remote: 缺少要执行的命令，例如：lab remote -- nvidia-smi\n";
    return 1;
  }
  // Zero passes because it means no limit was given; negative values and anything between zero and
  // one second are refused.
  if (timeout < base::Duration(0) || (timeout > base::Duration(0) && timeout < std::chrono::seconds(1))) {
    *e.err << "lab remote: --timeout 至少 1s\n";
    return 1;
  }
  base::Status checked = checkGpu(gpu);
  if (checked) checked = checkMachineFlags(gpu, machine, runID);
  // A failed flag check is carried through as the error here, so one branch below prints whichever
  // check failed first.
  base::Result<std::optional<std::map<std::string, std::string>>> resolved =
      checked ? resolveEnv(envs, e.getenv) : base::Fail(checked.error());
  if (!resolved) {
    *e.err << "lab remote: " << resolved.error().message() << '\n';
    return 1;
  }
  base::Result<client> c = newClient(e);
  // If the client could not be made, its error takes the place of the directory's, and c is not
  // used past the return below.
  base::Result<std::string> dir = c ? c->cwd() : base::Fail(c.error());
  if (!dir) {
    *e.err << "lab: " << dir.error().message() << '\n';
    return 1;
  }
  dovrelapi::RemoteRequest req;
  req.cwd = *dir;
  req.argv = argv;
  req.session_id = std::string(base::TrimSpace(e.getenv("DOVREL_SESSION_ID")));
  req.task_id = std::string(base::TrimSpace(e.getenv("TALVORA_TASK_ID")));
  // Whole seconds, rounded up: a limit is never shortened.
  const int64_t ns = timeout.count();
  // For example 90.5s is 90 whole seconds with a remainder, which gives 91, while 0 stays 0 and
  // leaves the limit to the service.
  req.timeout_seconds = ns / 1000000000 + (ns % 1000000000 != 0 ? 1 : 0);
  std::tie(req.cols, req.rows) = outputSize(e);
  req.sync = !noSync;
  if (*resolved) req.env = std::move(**resolved);
  req.gpu = std::string(base::TrimSpace(gpu));
  req.machine = std::string(base::TrimSpace(machine));
  req.run = std::string(base::TrimSpace(runID));

  // From here an interrupt cancels the context instead of ending the process, so remote can still
  // print its message and return 130.
  interrupt intr = notifyOf(e);
  const int code = remote(*c, intr.ctx, req);
  intr.release();
  return code;
}

}  // namespace dovrel::lab

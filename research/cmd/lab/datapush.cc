// `lab data push [--dry-run] [<path>…]`: the DVC data of the work copy at the current directory
// goes to the storage the GPU machines share, one line per object and a summary.
#include <ostream>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/record.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/lab/cli.h"
#include "research/cmd/lab/stream.h"
#include "research/internal/dovrelapi/data.h"

namespace dovrel::lab {

namespace {

constexpr size_t kMaxRefusal = 1 << 20;

struct pushOpts {
  bool dryRun = false;
  bool json = false;
};

// Posts the request and turns the answer into the command's exit status. The handler sees one
// frame at a time and returns true once the outcome is settled, false to read on. The checks after
// the stream run from the least to the most complete answer: no connection, a plain refusal, an
// unreadable line, a settled code, and last a stream that just stopped.
int dataPush(const client& c, const interrupt& intr, const pushOpts& o, const dovrelapi::DataPushRequest& req) {
  const env& e = c.e();
  // -1 means that no frame has settled the outcome yet; a stream that ends in that state counts as
  // cut off, not as success.
  int code = -1;
  auto handler = [&](std::string_view line, const dovrelapi::RemoteFrame& f) {
    // The raw line goes out before the frame is looked at, so exit and error frames are printed
    // too and still set the code below.
    if (o.json) {
      *e.out << line << '\n' << std::flush;
      if (!*e.out) {
        code = 1;
        return true;
      }
    }
    if (f.type == "exit") {
      // An exit frame that carries no status counts as a failure, so a malformed ending can't pass
      // for a finished push.
      code = f.status ? static_cast<int>(*f.status) : 1;
      return true;
    }
    if (f.type == "error") {
      if (f.error) {
        *e.err << "lab: " << explainError(f.error->Code, f.error->Message, f.error->Details) << '\n';
      } else {
        *e.err << "lab: 推送数据失败（协作服务没有给出原因）\n";
      }
      code = 1;
      return true;
    }
    // Sits below the exit and error branches on purpose: with --json those two still decide the
    // code, and an error is still explained on stderr.
    if (o.json) return false;
    if (f.type == "phase" || f.type == "instance") {
      (void)showFrame(e, f);
    } else if (f.type == "object") {
      // Intermediate states such as "pushing" give no text, so an object that is reported twice
      // still prints one line.
      if (std::optional<std::string> text = objectLine(f)) {
        *e.out << *text << '\n' << std::flush;
        if (!*e.out) {
          code = 1;
          return true;
        }
      }
    } else if (f.type == "summary") {
      *e.err << fmt::format("[lab] 推送 {}，已存在 {}，缺失 {}，失败 {}（{}）\n", f.pushed, f.exists, f.missing,
                            f.failed, base::FormatSize(f.bytes));
    }
    return false;
  };
  base::Result<streamEnd> end =
      streamPost(c, intr.ctx, "/dovrel/api/data/push", base::WriteRecord(req), true, kMaxRefusal, handler);
  if (!end) {
    // A cancelled request also comes back as an error, so the interrupt is asked about first. 130
    // is 128 + 2, the shell's code for SIGINT.
    if (intr.ctx.Done()) {
      *e.err << "[lab] 已取消。\n";
      return 130;
    }
    *e.err << "lab: 连不上协作服务 " << c.base() << "：" << end.error().message() << '\n';
    return 1;
  }
  if (!end->stream) {
    printAnswerError(e, end->status, end->body);
    return 1;
  }
  if (end->bad_line) {
    *e.err << "lab: " << *end->bad_line << '\n';
    return 1;
  }
  // Tested before the interrupt, so a push whose outcome had already arrived keeps it even if
  // Ctrl-C came just after.
  if (code >= 0) return code;
  if (intr.ctx.Done()) {
    *e.err << "[lab] 已取消，推送已被终止（下次推送会接着传）。\n";
    return 130;
  }
  *e.err << "lab: 与协作服务的连接中断，推送已被终止。\n";
  return 1;
}

}  // namespace

// Cuts a long hash to its first 8 and last 2 characters and puts ".dir" back. The limit of 12 is
// measured without the suffix, so "0123456789ab.dir" stays whole.
std::string shortObject(std::string_view hash) {
  std::string_view rest = hash;
  const bool dir = rest.ends_with(".dir");
  if (dir) rest.remove_suffix(4);
  if (rest.size() <= 12) return std::string(hash);
  return std::string(rest.substr(0, 8)) + "…" + std::string(rest.substr(rest.size() - 2)) + (dir ? ".dir" : "");
}

std::optional<std::string> objectLine(const dovrelapi::RemoteFrame& f) {
  std::string label;
  bool message = false;
  // The two-character labels carry two trailing spaces, which lines them up with the
  // three-character ones on a terminal that draws these characters two columns wide.
  if (f.state == "exists") {
    label = "已存在";
  } else if (f.state == "pushed") {
    label = "已推送";
  } else if (f.state == "not_pushed") {
    label = "未推送";
  } else if (f.state == "failed") {
    label = "失败  ";
    message = true;
  } else if (f.state == "missing") {
    label = "缺失  ";
    message = true;
  } else {
    return std::nullopt;
  }
  std::vector<std::string> parts = {label, f.path, shortObject(f.object), base::FormatSize(f.size),
                                    fmt::format("{} 个文件", f.nfiles)};
  if (message && !f.message.empty()) parts.push_back(f.message);
  return base::Join(parts, "  ");
}

int runData(const std::vector<std::string>& args, const env& e) {
  if (args.empty() || args[0] != "push") {
    *e.err << usageText();
    return 1;
  }
  pushOpts o;
  base::FlagSet flags("lab data push");
  reportTo(flags, e);
  flags.BoolVar(&o.dryRun, "dry-run", false, "只看哪些数据还没推送，不连接 GPU 机器");
  flags.BoolVar(&o.json, "json", false, "逐行输出协作服务的原始帧");
  // Flags and paths mix: each stretch of flags is parsed, the word after it is a path, and
  // everything after a "--" is a path.
  std::vector<std::string> rest(args.begin() + 1, args.end());
  std::vector<std::string> paths;
  // For "a --dry-run b" the first pass stops at "a" with used = 0 and takes it as a path; the
  // second consumes "--dry-run", so used = 1, and takes "b". For "-- --dry-run" used is 1 and
  // rest[0] is "--", so the remaining word becomes a path.
  while (true) {
    if (base::Status parsed = flags.Parse(rest); !parsed) return parseFailure(parsed);
    std::vector<std::string> left = flags.Args();
    const size_t used = rest.size() - left.size();
    if (used > 0 && rest[used - 1] == "--") {
      paths.insert(paths.end(), left.begin(), left.end());
      break;
    }
    if (left.empty()) break;
    paths.push_back(left.front());
    rest.assign(left.begin() + 1, left.end());
  }
  base::Result<client> c = newClient(e);
  if (!c) {
    *e.err << "lab: " << c.error().message() << '\n';
    return 1;
  }
  base::Result<std::string> dir = c->cwd();
  if (!dir) {
    *e.err << "lab: " << dir.error().message() << '\n';
    return 1;
  }
  dovrelapi::DataPushRequest req;
  req.cwd = *dir;
  req.paths = paths;
  req.session_id = std::string(base::TrimSpace(e.getenv("DOVREL_SESSION_ID")));
  req.task_id = std::string(base::TrimSpace(e.getenv("TALVORA_TASK_ID")));
  req.dry_run = o.dryRun;
  interrupt intr = notifyOf(e);
  int code = dataPush(*c, intr, o, req);
  // Released only after dataPush has returned, because that function reads intr.ctx to tell an
  // interrupt from a lost connection.
  intr.release();
  return code;
}

}  // namespace dovrel::lab

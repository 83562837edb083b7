// `lumbrant status` and `lumbrant logs`.
#include <algorithm>
#include <cstdio>
#include <ostream>

#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/record.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"

namespace lumbrant::cli {

namespace {

// Answers the two read-only questions about an instance: what state it is in, and what its logs
// say. Both commands parse their flags and then load the stored config and layout. Status asks the
// control socket for the live state and joins it with the config into one JSON object or a text
// report; a socket that gives no answer means "not running", not an error. Logs turns names into
// paths under the log directory and leaves the reading to the tail program, which writes straight
// to the caller's terminal or pipe.
std::string phaseInWords(std::string_view phase) {
  if (phase == "running") return "运行中";
  if (phase == "starting") return "正在启动";
  if (phase == "stopping") return "正在停止";
  if (phase == "failed") return "启动失败";
  return "";
}

// Shows the wall clock of t's own offset, cut to the minute: 05:06:07+08:00 becomes 05:06,
// whatever zone the machine is in.
std::string startedAt(const base::ZonedTime& t) {
  base::CivilTime c = base::ToCivil(t);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02d-%02d %02d:%02d", static_cast<long long>(c.year), c.month, c.day, c.hour,
                c.minute);
  return buf;
}

// Returns the names of the log files name-*.log in dir, in name order, without ".log".
std::vector<std::string> logsLike(const std::string& dir, std::string_view prefix) {
  std::vector<std::string> out;
  auto names = base::ReadDirNames(dir);
  // A directory that cannot be read counts as one without logs, so callers need no error path.
  if (!names) return out;
  std::sort(names->begin(), names->end());
  for (const auto& n : *names) {
    // The suffix test comes first, so size() - 4 cannot wrap below zero. An empty prefix matches
    // every log.
    if (n.starts_with(prefix) && n.ends_with(".log")) out.push_back(n.substr(0, n.size() - 4));
  }
  return out;
}

}  // namespace

base::Status cmdStatus(App& app, const std::vector<std::string>& args) {
  bool json = false;
  base::FlagSet flags("status");
  flags.BoolVar(&json, "json", false, "JSON");
  if (auto s = ParseFlags(app, flags, args); !s) return s;
  auto l = load(app);
  if (!l) return base::Fail(l.error());
  if (l->fresh) {
    *app.out << "lumbrant 还没启动过：lumbrant start\n";
    // This comes before json is looked at, so --json gets the same plain sentence and exit status
    // 1.
    return base::Fail(Exit(1));
  }
  auto run = runDir(app, l->config);
  if (!run) return base::Fail(run.error());
  // The layout must have its Run directory before Control() and endUnits use it below.
  l->layout.Run = *run;
  std::optional<control::Status> status;
  if (auto s = control::GetStatus(l->layout.Control())) status = std::move(*s);
  // Taken whether or not the daemon answered, so both reports carry a count even when status is
  // empty.
  const int units = endUnits(app, l->layout, false);
  const product::Config& c = l->config;

  if (json) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["addresses"] = product::ToJSON(product::AddressesOf(c));
    out["config"] = base::WriteRecord(c);
    // True means only that the daemon answered: a failed start still gives true, with the failure
    // told in status.
    out["running"] = status.has_value();
    out["status"] = status ? control::ToJSON(*status) : nlohmann::ordered_json(nullptr);
    out["units"] = units;
    auto text = base::MarshalJSON(out, base::kJSONLine);
    if (!text) return base::Fail(text.error());
    *app.out << *text;
    return base::Ok();
  }

  std::ostream& o = *app.out;
  if (!status) {
    o << "● lumbrant 没有运行（lumbrant start 启动）\n";
  } else if (status->phase == "failed") {
    o << "● lumbrant 启动失败：" << status->error << "（lumbrant logs）\n";
  } else {
    o << "● lumbrant " << phaseInWords(status->phase) << "（pid " << status->pid << "，版本 " << status->version << "，"
      << startedAt(status->started) << " 起）\n";
  }
  printAddresses(o, l->layout, c, nullptr, status ? &*status : nullptr);
  o << "  常驻方式   " << c.tier << " 档\n";
  o << "  数据目录   " << c.data << "\n";
  if (status) {
    for (const auto& comp : status->components) {
      std::string name = comp.name;
      // Pads by characters, not bytes, to ten columns: "postgres" gets two spaces here, then the
      // separator. A longer name is left whole.
      for (size_t n = base::RuneCount(name); n < 10; ++n) name.push_back(' ');
      o << "  " << name << " " << comp.state;
      if (comp.restarts > 0) o << "，重启过 " << comp.restarts << " 次";
      o << "\n";
    }
  }
  o << "  会话与运行 " << units << " 个\n";
  return base::Ok();
}

base::Status cmdLogs(App& app, const std::vector<std::string>& args) {
  std::vector<std::string> before, after;
  // Split off before any flag parsing, so that words after the first "--" are never read as flags.
  // Without one, before takes everything and after stays empty.
  auto dashes = std::find(args.begin(), args.end(), "--");
  before.assign(args.begin(), dashes);
  if (dashes != args.end()) after.assign(dashes + 1, args.end());

  int64_t lines = 30;
  bool follow = false;
  base::FlagSet flags("logs");
  flags.IntVar(&lines, "n", 30, "行数");
  flags.BoolVar(&follow, "f", false, "持续输出");
  // Names and flags mix in any order: each word the flags leave over is a name.
  std::vector<std::string> names;
  std::vector<std::string> rest = before;
  // Parsing stops at the first word that is no flag, so each pass takes that word and parses what
  // follows. For "gitea -n 100" the first pass yields gitea, the second reads the count and leaves
  // nothing. Every pass that goes on drops a word, so the loop ends.
  for (;;) {
    if (auto s = ParseFlags(app, flags, rest); !s) return s;
    rest = flags.Args();
    if (rest.empty()) break;
    names.push_back(rest.front());
    rest.erase(rest.begin());
  }
  names.insert(names.end(), after.begin(), after.end());

  auto l = load(app);
  if (!l) return base::Fail(l.error());
  const std::string dir = l->layout.LogDir();
  std::vector<std::string> defaults{"lumbrantd", "postgres", "backend", "gitea", "dovreld", "frontend", "daemon"};
  for (auto& n : logsLike(dir, "tunnel-")) defaults.push_back(std::move(n));
  for (auto& n : logsLike(dir, "frpc-")) defaults.push_back(std::move(n));
  std::vector<std::string> files;
  if (!names.empty()) {
    // A component's name is passed on as it is (with -f, tail waits for a log not written yet), as
    // is any name whose log is there; another name is a mistake, answered with the names there are.
    std::vector<std::string> known = defaults;
    for (auto& n : logsLike(dir, "")) {
      // Skips names already listed, so defaults keep their order and only the other logs, such as
      // update, are added at the end.
      if (std::find(known.begin(), known.end(), n) == known.end()) known.push_back(std::move(n));
    }
    for (const auto& n : names) {
      // One unknown name refuses the whole command before tail starts. Only names found in known
      // become paths, so "../x" goes no further.
      if (std::find(known.begin(), known.end(), n) == known.end()) {
        return base::Fail("没有叫 " + n + " 的组件；可以看的日志：" + base::Join(known, "、"));
      }
      files.push_back(base::Join(dir, n + ".log"));
    }
  } else {
    for (const auto& n : defaults) {
      std::string path = base::Join(dir, n + ".log");
      if (base::Stat(path)) files.push_back(std::move(path));
    }
  }
  // Reached only when no names were given, since each accepted name has added a file.
  if (files.empty()) return base::Fail("还没有日志（" + dir + "）");

  auto tail = base::LookPath("tail", app.env.Get("PATH"));
  if (!tail) return base::Fail(tail.error());
  base::ProcessSpec spec;
  spec.program = *tail;
  spec.argv = {"tail", "-n", std::to_string(lines)};
  // -F follows by name and keeps retrying, so a log that is replaced or not there yet is picked
  // up.
  if (follow) spec.argv.push_back("-F");
  spec.argv.insert(spec.argv.end(), files.begin(), files.end());
  spec.env = app.env.Entries();
  spec.stdout_to = base::Output::Inherit();
  spec.stderr_to = base::Output::Inherit();
  // The child shares this process's standard output; text still buffered here would otherwise come
  // out after tail's.
  app.out->flush();
  auto child = base::Process::Start(spec);
  if (!child) return base::Fail(child.error());
  // tail's own status does not matter: it has said what it had to.
  (void)child->Wait();
  return base::Ok();
}

}  // namespace lumbrant::cli

// `lab publish`: ask dovreld to take files or directories of a datasets work copy into the shared
// DVC cache, and list those requests.
#include <time.h>

#include <ostream>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/lab/cli.h"
#include "research/internal/dovrelapi/data.h"

namespace dovrel::lab {

// {"request": ...}
struct publishAnswer {
  dovrelapi::PublishRequest request;
};
// {"requests": [...]}
struct publishListAnswer {
  std::vector<dovrelapi::PublishRequest> requests;
};

// The pointer is never read. Its type only picks the overload, and the record is built once, on
// the first call.
const base::Record& recordOf(const publishAnswer*) {
  static const base::Record r("publish answer", {{"request", &publishAnswer::request}});
  return r;
}
const base::Record& recordOf(const publishListAnswer*) {
  static const base::Record r("publish list answer", {{"requests", &publishListAnswer::requests}});
  return r;
}

// Shows the time of the latest step reached, so the fields are tried from the last step back to
// the first: a request that has started but is not cached shows started_at. With none of them set
// the result is "-".
std::string publishTime(const dovrelapi::PublishRequest& r) {
  for (const auto* t : {&r.finished_at, &r.cached_at, &r.started_at, &r.created_at}) {
    if (!*t) continue;
    // to_time_t takes only the system clock's own precision, so the stored time is cast to it
    // first.
    time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::system_clock::duration>((*t)->time));
    struct tm local;
    localtime_r(&secs, &local);
    char buf[32];
    // Local time without the year, such as "03-07 14:05". These 11 characters are the width
    // printPublishList gives the column.
    strftime(buf, sizeof buf, "%m-%d %H:%M", &local);
    return buf;
  }
  return "-";
}

namespace {

// Sends one request per path, in the order given, and stops at the first failure. Requests already
// registered for earlier paths stay registered, so the error has to tell which path failed.
base::Status publish(const client& c, const std::vector<std::string>& paths, const opts& o) {
  base::Result<std::string> cwd = c.cwd();
  if (!cwd) return base::Fail(cwd.error());
  for (const std::string& path : paths) {
    // The path goes out as typed together with the working directory, and the service resolves it.
    const nlohmann::ordered_json body = {{"cwd", *cwd}, {"path", path}};
    base::Result<std::string> answer = c.call("POST", "/dovrel/api/publish-requests", &body, o);
    if (!answer) {
      // With a single path the user knows which one is meant, so the error is passed on unchanged.
      if (paths.size() == 1) return base::Fail(answer.error());
      return base::Fail(fmt::format("{}：{}", path, answer.error().message()));
    }
    if (o.json) continue;
    base::Result<publishAnswer> got = decode<publishAnswer>(*answer);
    if (!got) return base::Fail(got.error());
    const dovrelapi::PublishRequest& r = got->request;
    std::string size = base::FormatSize(r.size, 'P');
    if (r.kind == "dir") size += fmt::format("，{} 个文件", r.nfiles);
    *c.e().out << fmt::format(
        "已登记发布请求 {}：{}（{}）；发布任务一分钟内开始处理，完成后把 {}.dvc 和 .gitignore 随代码提交。"
        "查看进度：lab publish list。\n",
        r.id, r.rel_path, size, r.rel_path);
  }
  return base::Ok();
}

// With byIssue the list can hold requests from several people's copies, so each path is prefixed
// with its owner and directory, as in zhang/dev-1/. Without it the requests belong to the current
// copy and the prefix is left out.
void printPublishList(std::ostream& out, const std::vector<dovrelapi::PublishRequest>& requests, bool byIssue) {
  if (requests.empty()) {
    out << "还没有发布请求。\n";
    return;
  }
  auto line = [&](std::string_view id, std::string_view status, std::string_view when, std::string_view who,
                  std::string_view path, std::string_view message) {
    out << padRight(id, 8) << "  " << padRight(status, 16) << "  " << padRight(when, 11) << "  " << who << "  "
        << path << "  " << message << '\n';
  };
  line("编号", "状态", "时间", "发起人", "路径", "说明");
  for (const dovrelapi::PublishRequest& r : requests) {
    std::string who = r.requester_name;
    if (!r.agent_name.empty()) who += "（agent " + r.agent_name + "）";
    std::string path = base::Clean(r.repo_dir + "/" + r.rel_path);
    if (byIssue) path = r.owner_name + "/" + r.dir_name + "/" + path;
    // Only the first eight characters of the id are shown. substr accepts a shorter id and returns
    // it whole.
    line(std::string_view(r.id).substr(0, 8), labelOf(publishStateLabels(), r.status), publishTime(r), who, path,
         r.message);
  }
}

base::Status publishList(const client& c, const opts& o) {
  std::string query;
  // A named issue wins, and the working directory is then not even read, so the listing works from
  // any place.
  if (!o.issue.empty()) {
    query = "issue=" + base::QueryEscape(o.issue);
  } else {
    base::Result<std::string> cwd = c.cwd();
    if (!cwd) return base::Fail(cwd.error());
    query = "cwd=" + base::QueryEscape(*cwd);
  }
  base::Result<std::string> answer = c.call("GET", "/dovrel/api/publish-requests?" + query, nullptr, o);
  if (!answer) return base::Fail(answer.error());
  if (o.json) return base::Ok();
  base::Result<publishListAnswer> list = decode<publishListAnswer>(*answer);
  if (!list) return base::Fail(list.error());
  printPublishList(*c.e().out, list->requests, !o.issue.empty());
  return base::Ok();
}

}  // namespace

int runPublish(const std::vector<std::string>& args, const env& e) {
  // Only the first argument selects the listing. To publish something named list as the first
  // path, write it as ./list.
  const bool list = !args.empty() && args[0] == "list";
  base::FlagSet flags(list ? "lab publish list" : "lab publish");
  reportTo(flags, e);
  opts o;
  flags.BoolVar(&o.json, "json", false, "输出协作服务的原始响应");
  // The flag exists for the listing alone, so giving it to a plain publish is a parse error.
  if (list) flags.StringVar(&o.issue, "issue", "", "issue 的 id 或编号（如 DEV-12）");
  // Flags may stand between the paths.
  std::vector<std::string> rest(args.begin() + (list ? 1 : 0), args.end());
  std::vector<std::string> paths;
  // Parsing stops at the first argument that is not a flag. For "a --json b", the first round
  // takes a, the second sets json and takes b, and the third finds nothing left. Each round
  // removes one path, so the loop ends.
  for (;;) {
    if (base::Status parsed = flags.Parse(rest); !parsed) return parseFailure(parsed);
    if (flags.Args().empty()) break;
    paths.push_back(flags.Args()[0]);
    rest.assign(flags.Args().begin() + 1, flags.Args().end());
  }
  if (list && !paths.empty()) {
    *e.err << "lab publish list: 多余的参数 " << base::Join(paths, " ") << '\n';
    return 1;
  }
  // Checked before the client is made, so a call without paths shows the usage even where no
  // service is configured.
  if (!list && paths.empty()) {
    *e.err << "lab publish: 请给出要发布的路径\n\n" << usageText();
    return 1;
  }
  base::Result<client> c = newClient(e);
  if (!c) {
    *e.err << "lab: " << c.error().message() << '\n';
    return 1;
  }
  base::Status done = list ? publishList(*c, o) : publish(*c, paths, o);
  if (!done) {
    *e.err << "lab: " << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace dovrel::lab

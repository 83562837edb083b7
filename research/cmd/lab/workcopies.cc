/*
 * Carries out the work-copy and identity commands: each asks the service through the client,
 * decodes the answer and prints it for people. Failures return as a Status before any text is
 * written here, and in JSON mode the commands return before their readable output. status also
 * uses the block printer, which takes its sync lines from syncText, and ends with the doc-space
 * line.
 */
#include "research/cmd/lab/workcopies.h"

#include <vector>

#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/lab/answers.h"
#include "research/cmd/lab/cli.h"

namespace dovrel::lab {
namespace {

std::string orUnknown(const std::string& name) { return name.empty() ? "（未知）" : name; }

}  // namespace

base::Status checkout(const client& c, const opts& o) {
  nlohmann::ordered_json body = {{"label", o.label}, {"base", o.base}};
  // The request names either the issue or the working directory, never both; the directory is
  // looked up only when no issue was given.
  if (!o.issue.empty()) {
    body["issue"] = o.issue;
  } else {
    base::Result<std::string> dir = c.cwd();
    if (!dir) return base::Fail(dir.error());
    body["cwd"] = *dir;
  }
  base::Result<std::string> answer = c.call("POST", "/dovrel/api/work-copies", &body, o);
  if (!answer) return base::Fail(answer.error());
  if (o.json) return base::Ok();
  base::Result<checkoutAnswer> got = decode<checkoutAnswer>(*answer);
  if (!got) return base::Fail(got.error());
  std::ostream& out = *c.e().out;
  const dovrelapi::WorkCopy& copy = got->work_copy;
  out << (got->created ? "已创建工作副本 " : "工作副本已存在：") << copy.path << '\n';
  out << "分支：" << copy.branch << '\n';
  // Only the first repository's base branch is shown, and the line is left out when the copy has
  // none.
  if (!copy.repos.empty()) out << "基准分支：" << copy.repos.front().base_branch << '\n';
  for (const std::string& note : got->notes) out << "注意：" << note << '\n';
  out << "在这个目录里改代码并提交；已提交的内容每 5 分钟自动推送到 Gitea。\n";
  return base::Ok();
}

// With an issue the list may hold any number of copies, even none; without one, lookup gives
// exactly one copy or the command fails.
base::Status status(const client& c, const opts& o) {
  std::vector<dovrelapi::WorkCopy> copies;
  if (!o.issue.empty()) {
    base::Result<std::vector<dovrelapi::WorkCopy>> own = c.mine(o.issue, o);
    if (!own) return base::Fail(own.error());
    copies = std::move(*own);
  } else {
    base::Result<dovrelapi::WorkCopy> here = c.lookup(o);
    if (!here) return base::Fail(here.error());
    copies.push_back(std::move(*here));
  }
  if (o.json) return base::Ok();
  std::ostream& out = *c.e().out;
  // front() is reached only when no issue was given, and then the list holds the one copy from
  // lookup.
  const std::string issue = !o.issue.empty() ? o.issue : copies.front().issue_id;
  // The list can be empty only when an issue was given, so o.issue is filled in here. The
  // doc-space line still follows.
  if (copies.empty()) {
    out << "你在 " << o.issue << " 上还没有工作副本（lab checkout --issue " << o.issue << " 创建）。\n";
  }
  for (size_t i = 0; i < copies.size(); ++i) {
    if (i > 0) out << '\n';
    printWorkCopy(out, copies[i]);
  }
  printDocsSpace(c, issue);
  return base::Ok();
}

base::Status whoami(const client& c, const opts& o) {
  base::Result<std::string> answer = c.call("GET", "/dovrel/api/whoami", nullptr, o);
  if (!answer) return base::Fail(answer.error());
  // Comes before the JSON return, so a failed check makes the command fail in that mode too.
  if (base::Status st = checkEnabled(*answer); !st) return base::Fail(st.error());
  if (o.json) return base::Ok();
  base::Result<whoamiAnswer> who = decode<whoamiAnswer>(*answer);
  if (!who) return base::Fail(who.error());
  const dovrelapi::Caller& caller = who->caller;
  std::ostream& out = *c.e().out;
  out << orUnknown(caller.short_name) << "  " << caller.user.name << " <" << caller.user.email << ">\n";
  out << "工作区 " << caller.workspace.slug << "（issue 前缀 " << caller.workspace.issue_prefix << "），角色 "
      << caller.role << '\n';
  // For an agent, the short name printed is that of its owner, the same one that opens the output.
  if (caller.IsAgent()) {
    out << "身份：agent " << caller.actor.agent_name << "（owner " << orUnknown(caller.short_name) << "）\n";
    if (!caller.actor.task_id.empty()) out << "任务 " << caller.actor.task_id << '\n';
  } else {
    out << "身份：本人\n";
  }
  if (!caller.gitea_user.empty()) out << "Gitea 用户 " << caller.gitea_user << '\n';
  return base::Ok();
}

void printWorkCopy(std::ostream& out, const dovrelapi::WorkCopy& copy) {
  out << copy.issue_identifier << "  " << copy.path << "  [" << labelOf(workCopyStateLabels(), copy.state) << "]\n";
  out << "  分支 " << copy.branch << '\n';
  for (const dovrelapi::Repo& r : copy.repos) {
    // sync is keyed by the repository's folder. A repository without an entry is passed on as
    // nullopt and shown as not yet checked.
    auto it = copy.sync.find(r.dir);
    out << "  " << syncText(it == copy.sync.end() ? std::nullopt : std::optional(it->second)) << '\n';
  }
  for (const dovrelapi::PullRequest& pr : copy.pull_requests) {
    out << "  PR #" << pr.number << ' ' << pr.state << "  " << pr.html_url << '\n';
  }
}

// At most one error text is chosen, but unpushed commits and uncommitted changes are added to it.
// With no error, ahead 2, dirty set and head "0123456789ab", the line is "0123456789  2
// 个提交未推送，有未提交的改动".
std::string syncText(const std::optional<dovrelapi::RepoSync>& sync) {
  if (!sync) return "尚未检查";
  std::vector<std::string> findings;
  if (sync->error == "missing") {
    findings.emplace_back("目录不存在");
  } else if (sync->error == "diverged") {
    findings.emplace_back("与 Gitea 上的分支分叉，没有推送（平台不会强推，请先合并或变基）");
  } else if (!sync->error.empty()) {
    findings.push_back("同步出错：" + sync->error);
  }
  if (sync->ahead >= 1) findings.push_back(std::to_string(sync->ahead) + " 个提交未推送");
  if (sync->dirty) findings.emplace_back("有未提交的改动");
  std::string text = findings.empty() ? "已同步" : base::Join(findings, "，");
  // Without a head commit there is nothing to abbreviate, so the findings stand alone.
  if (sync->head.empty()) return text;
  return std::string(base::CutRunes(sync->head, 10)) + "  " + text;
}

// Asks with default options instead of the command's own. A failed call, an answer that does not
// decode and an absent doc space all end silently, so status still succeeds.
void printDocsSpace(const client& c, const std::string& issue) {
  if (issue.empty()) return;
  // The line is a help, never a reason to fail: a service without doc spaces says nothing.
  base::Result<std::string> answer = c.call("GET", "/dovrel/api/docs-space?issue=" + base::QueryEscape(issue), nullptr, opts{});
  if (!answer) return;
  base::Result<docsSpaceAnswer> got = decode<docsSpaceAnswer>(*answer);
  if (!got || !got->docs_space) return;
  const docsSpace& space = *got->docs_space;
  std::string state;
  // The order matters: a missing folder is reported before its git state is considered, and the
  // change count is used only for a git repository.
  if (!space.exists) {
    state = "目录还不存在";
  } else if (space.git_repo && space.changed > 0) {
    state = std::to_string(space.changed) + " 个路径有改动、还没提交（每个回合结束后自动提交）";
  } else if (space.git_repo) {
    state = "没有未提交的改动";
  } else {
    state = "还不是 git 仓库（平台首次提交时建立）";
  }
  *c.e().out << "\n文档空间  " << space.path << "  " << state << '\n';
}

}  // namespace dovrel::lab

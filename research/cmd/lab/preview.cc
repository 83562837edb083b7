// `lab preview`: make a web service of the session openable in the browser, list the previews,
// remove one.
#include <ostream>

#include "base/strconv.h"
#include "base/strings.h"
#include "base/url.h"
#include "research/cmd/lab/answers.h"
#include "research/cmd/lab/cli.h"

namespace dovrel::lab {
namespace {

constexpr std::string_view kPreviewUsage = "用法：lab preview <端口> | lab preview list | lab preview rm <端口>\n";

// An empty login_url drops the login hint along with the address.
void printPreview(std::ostream& out, const previewAnswer& p) {
  out << "预览地址：" << p.url << '\n';
  out << "（只有登录了的工作区成员能打开。服务要绑在 127.0.0.1 上；进程退出后地址不可用，重新起来就恢复。）\n";
  if (!p.login_url.empty()) {
    out << "agent 自己用浏览器打开时，先打开这个一次性登录地址（10 分钟内有效）：\n" << p.login_url << '\n';
  }
}

// A number opens a port preview; any other word asks for a fresh login address of that preview.
base::Status previewOpen(const client& c, const std::string& arg, const opts& o) {
  base::Result<std::string> answer;
  // Atoi accepts a sign, so 8080 and -5 both go out as a port in the body. A word such as web app
  // does not parse and becomes an escaped part of the path, with no body.
  if (base::Result<int64_t> port = base::Atoi(arg)) {
    const nlohmann::ordered_json body = {{"port", *port}};
    answer = c.call("POST", "/dovrel/api/previews", &body, o);
  } else {
    answer = c.call("POST", "/dovrel/api/previews/" + base::PathEscape(arg) + "/login", nullptr, o);
  }
  if (!answer) return base::Fail(answer.error());
  // Under --json the call has already printed the raw answer, so nothing more may be written.
  if (o.json) return base::Ok();
  base::Result<previewAnswer> p = decode<previewAnswer>(*answer);
  if (!p) return base::Fail(p.error());
  printPreview(*c.e().out, *p);
  return base::Ok();
}

base::Status previewList(const client& c, const opts& o) {
  base::Result<std::string> answer = c.call("GET", "/dovrel/api/previews", nullptr, o);
  if (!answer) return base::Fail(answer.error());
  if (o.json) return base::Ok();
  base::Result<previewListAnswer> list = decode<previewListAnswer>(*answer);
  if (!list) return base::Fail(list.error());
  std::ostream& out = *c.e().out;
  // A null list in the answer ends up here as well, just like an empty one.
  if (list->previews.empty()) {
    out << "没有预览。在会话里起好服务后运行 lab preview <端口>。\n";
    return base::Ok();
  }
  for (const previewRow& p : list->previews) {
    // up has three states: unset marks an environment's preview, while true and false tell whether
    // a port is being listened on.
    std::string_view state = !p.up ? "环境" : *p.up ? "可用" : "未在监听";
    out << padRight(state, 8) << "  " << padRight(p.mine ? p.member + "（你）" : p.member, 10) << "  " << p.name
        << "  " << p.url << '\n';
  }
  return base::Ok();
}

base::Status previewRemove(const client& c, const std::string& name, const opts& o) {
  // The name is trimmed for the request only; the message below repeats it as typed.
  const std::string path = "/dovrel/api/previews/" + base::PathEscape(base::TrimSpace(name));
  base::Result<std::string> answer = c.call("DELETE", path, nullptr, o);
  if (!answer) return base::Fail(answer.error());
  if (!o.json) *c.e().out << "已删除预览 " << name << "。\n";
  return base::Ok();
}

}  // namespace

// Parses the flags, settles on one action from the remaining words, and only then creates the
// client. Errors go to err with exit status 1.
int runPreview(const std::vector<std::string>& args, const env& e) {
  base::FlagSet flags("lab preview");
  reportTo(flags, e);
  opts o;
  flags.BoolVar(&o.json, "json", false, "输出协作服务的原始响应");
  if (base::Status parsed = flags.Parse(args); !parsed) return parseFailure(parsed);
  // Flags are read up to the first plain word, so in list --json the flag stays in rest and the
  // count no longer fits.
  const std::vector<std::string>& rest = flags.Args();
  enum { kList, kRemove, kOpen, kUsage } what = kUsage;
  if (rest.size() == 1 && rest[0] == "list") {
    what = kList;
  } else if (rest.size() == 2 && rest[0] == "rm") {
    what = kRemove;
  } else if (rest.size() == 1 && rest[0] != "rm") {
    // A lone rm is kept out here, or it would be opened as a preview of that name. list was
    // already caught above, so a preview called list cannot be opened this way.
    what = kOpen;
  }
  // Checked before newClient, so wrong arguments give the usage text without needing a working
  // client or sending a request.
  if (what == kUsage) {
    *e.err << kPreviewUsage;
    return 1;
  }
  base::Result<client> c = newClient(e);
  if (!c) {
    *e.err << "lab: " << c.error().message() << '\n';
    return 1;
  }
  // rest[1] is within bounds because kRemove is set only for exactly two words, and rest[0]
  // because kOpen needs exactly one.
  base::Status done = what == kList     ? previewList(*c, o)
                      : what == kRemove ? previewRemove(*c, rest[1], o)
                                        : previewOpen(*c, rest[0], o);
  if (!done) {
    *e.err << "lab: " << done.error().message() << '\n';
    return 1;
  }
  return 0;
}

}  // namespace dovrel::lab

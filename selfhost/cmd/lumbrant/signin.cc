// Signing the machine in to the account site: by pairing token or by device login, and the
// words for the user when the site cannot be reached or refuses.
#include <termios.h>
#include <unistd.h>

#include <ostream>

#include "base/process.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"
#include "selfhost/internal/account/binding.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::cli {

namespace {

// The operating system every registration names.
constexpr std::string_view kOS = "linux/amd64";

}  // namespace

// Turns an error into words for the user. An answer in which the site refused is told by its code
// or status, a site that could not be reached gets its own text, and other errors are passed on as
// printable text.
std::string siteMessage(const base::Error& err) {
  if (const account::Error* e = account::RefusalOf(err)) {
    // This code is tested ahead of the statuses, so a 5xx carrying it is not reported as a general
    // failure of the site.
    if (e->code == "tunnel_unavailable") return "账号站现在还没有可用的中继";
    if (e->status == 401 || e->status == 403) return "这台机器在账号站上已被吊销或登录失效";
    if (e->status == 429) return "账号站说请求太频繁，过几分钟再试";
    if (e->status >= 500) return "账号站暂时出了问题（HTTP " + std::to_string(e->status) + "），过一会儿再试";
    if (!e->code.empty()) return "账号站拒绝了这个请求（" + Printable(e->code) + "）";
    return "账号站回了 HTTP " + std::to_string(e->status);
  }
  if (err.Is(account::kUnreachable) || err.Is(base::kDeadlineExceeded)) {
    return "账号站暂时连不上（" + Printable(err.message()) + "）";
  }
  return Printable(err.message());
}

// For commands that need an existing install: a missing config.json becomes the hint to run start
// first.
base::Result<Loaded> loadStarted(const App& app) {
  auto loaded = load(app);
  if (!loaded) return base::Fail(loaded.error());
  if (loaded->fresh) return base::Fail("先 lumbrant start");
  return loaded;
}

// Sets layout.Run, which Control() needs, and leaves it set for the caller. An undeterminable run
// directory and a silent socket both give nullopt, so callers cannot tell them apart.
std::optional<control::Status> runningStatus(const App& app, product::Layout& layout, const product::Config& config) {
  auto run = runDir(app, config);
  if (!run) return std::nullopt;
  layout.Run = *run;
  auto s = control::GetStatus(layout.Control());
  if (!s) return std::nullopt;
  return std::move(*s);
}

// Any failure to load counts, not just a missing file.
bool credentialsLost(const product::Layout& layout) {
  return !account::LoadCredentials(layout.CredentialsPath());
}

// Best effort: false means that no launcher was started, and true does not tell whether a page
// opened.
bool openBrowser(const App& app, const std::string& url) {
  // Only web addresses: whatever else the site names is not for a desktop launcher to open.
  if (!url.starts_with("https://") && !url.starts_with("http://")) return false;
  // Without an X11 or Wayland display, as in a plain SSH session, there is no desktop to open the
  // page on.
  if (app.env.Get("DISPLAY").empty() && app.env.Get("WAYLAND_DISPLAY").empty()) return false;
  auto program = base::LookPath("xdg-open", app.env.Get("PATH"));
  if (!program) return false;
  base::ProcessSpec spec;
  spec.argv = {*program, url};
  spec.env = app.env.Entries();
  spec.new_session = true;
  // Not waited for: the launcher lives on its own, and lumbrant's end reaps it.
  return static_cast<bool>(base::Process::Start(spec));
}

// The device login: request a code, show it, poll until the user confirms it on some device, then
// register the machine with the resulting token. Nothing is stored here; signIn saves the
// credentials.
base::Result<account::Registration> deviceFlow(App& app, const base::Context& ctx, const account::Client& site,
                                               const std::string& machine_id, const std::string& machine_name) {
  std::ostream& out = *app.out;
  out << "正在申请绑定代码…\n";
  auto code = account::RequestDeviceCode(ctx, site, machine_name);
  // The original error stays attached as the cause beneath the text for the user.
  if (!code) return base::Fail(base::Error("连不上账号站（" + Printable(code.error().message()) + "）").WithCause(code.error()));
  // The complete address already carries the code, so it is preferred; the plain one requires
  // typing it in.
  const std::string url =
      Printable(code->verification_uri_complete.empty() ? code->verification_uri : code->verification_uri_complete);
  // Adding 59 before dividing rounds the seconds up to minutes: 600 gives 10, 601 gives 11.
  out << "\n绑定账号\n"
      << "  在任何设备打开 " << url << "\n"
      << "  输入代码 " << Printable(account::FormatUserCode(code->user_code)) << "（" << (code->expires_in + 59) / 60
      << " 分钟内有效）\n";
  // The address and code are printed first, so the user can go on even when no browser opens.
  if (openBrowser(app, url)) out << "  （已尝试打开浏览器）\n";
  out << "\n等待确认…\n";
  // PollToken blocks while waiting for the user, who must see the code by then.
  out.flush();
  auto token = account::PollToken(ctx, site, *code);
  if (!token) {
    const account::Error* e = account::RefusalOf(token.error());
    // The two expected refusals get texts of their own; other errors go back unchanged for the
    // caller to word.
    if (e != nullptr && e->code == "access_denied") return base::Fail("绑定被拒绝");
    if (e != nullptr && e->code == "expired_token") return base::Fail("代码已过期，重新执行 lumbrant link");
    return base::Fail(token.error());
  }
  auto reg = account::Register(ctx, site, *token, machine_id, machine_name, version::Number(), kOS);
  if (!reg) return base::Fail(base::Error("登记机器失败（" + Printable(reg.error().message()) + "）").WithCause(reg.error()));
  return reg;
}

// Gets a registration by pairing token or, without one, by device login, and saves it as this
// machine's credentials. The file is written only after the registration succeeded, so a failed
// attempt leaves an earlier binding in place.
base::Result<account::Credentials> signIn(App& app, const product::Layout& layout, const product::Config& config,
                                          const std::string& token) {
  auto machine_id = account::MachineID(layout.MachineIDPath());
  if (!machine_id) return base::Fail(machine_id.error());
  account::Client site{.site = config.site};
  const base::Context ctx = base::Context::Background();
  // A placeholder, since a result needs some value; both branches below replace it or return.
  base::Result<account::Registration> reg = base::Fail("");
  if (!token.empty()) {
    // Catches a wrong paste, such as a token of another kind, before anything is sent to the site.
    if (token.size() < 8 || !token.starts_with(account::kPairingPrefix)) {
      return base::Fail("--auth 要的是账号站“连接机器”给的 " + std::string(account::kPairingPrefix) + "… 令牌");
    }
    reg = account::Exchange(ctx, site, token, *machine_id, config.name);
    if (!reg) return base::Fail(base::Error("配对令牌无效或已过期（" + Printable(reg.error().message()) + "）").WithCause(reg.error()));
  } else {
    // tcgetattr succeeds only on a terminal, so a script without one fails at once instead of
    // waiting for a confirmation nobody is told about. A non-empty LUMBRANT_FORCE_TTY skips the
    // test.
    struct termios t {};
    if (app.env.Get("LUMBRANT_FORCE_TTY").empty() && ::tcgetattr(STDIN_FILENO, &t) != 0) {
      return base::Fail("没有终端可以显示绑定代码；在终端里运行 lumbrant link，或用 --auth <配对令牌>");
    }
    reg = deviceFlow(app, ctx, site, *machine_id, config.name);
    if (!reg) return base::Fail(reg.error());
  }
  account::Credentials creds = account::FromRegistration(config.site, *reg);
  // Success is announced after this save, because a binding that is not on disk would be lost with
  // the process.
  if (auto s = account::SaveCredentials(layout.CredentialsPath(), creds); !s) return base::Fail(s.error());
  *app.out << "✓ 已绑定到 " << Printable(creds.user.name.empty() ? creds.user.email : creds.user.name) << "\n";
  return creds;
}

}  // namespace lumbrant::cli

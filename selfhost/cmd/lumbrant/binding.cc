// The account binding and remote access of a start.
#include <ostream>

#include "selfhost/cmd/lumbrant/commands.h"

namespace lumbrant::cli {

// A held binding ends the work early unless a token was given, so sign-in runs with a token or
// with nothing held. The result's fresh flag is true on one path, a sign-in that succeeded, and
// remoteForStart acts on that flag.
Binding bind(App& app, const product::Layout& layout, const product::Config& config, const std::string& token,
             bool skip) {
  std::optional<account::Credentials> held;
  auto loaded = account::LoadCredentials(layout.CredentialsPath());
  if (loaded) {
    // A missing file is the ordinary unbound case and stays silent. Other load errors are printed
    // and leave held empty, so a damaged file leads to a new sign-in rather than ending the start.
    held = std::move(*loaded);
  } else if (!loaded.error().Is(base::kNotExist)) {
    *app.out << "凭据文件损坏（" << Printable(loaded.error().message()) << "），重新绑定。\n";
  }
  // Tested before the token, so with skip set a given token is not used and no sign-in is tried.
  if (skip) return {held, false};
  if (held && token.empty()) return {held, false};
  auto signed_in = signIn(app, layout, config, token);
  if (signed_in) return {std::move(*signed_in), true};
  if (held && !token.empty()) {
    *app.out << Printable(signed_in.error().message()) << "；沿用现有的绑定。\n";
    return {held, false};
  }
  *app.out << "没有绑定账号：" << Printable(signed_in.error().message()) << "\n"
           << "  稍后可执行 lumbrant link；本机地址照常可用。\n";
  // Being unbound is a normal result here, not an error, which is why the function returns a plain
  // Binding.
  return {std::nullopt, false};
}

// The outcome of a failure depends on who asked for remote access: turned on here by a fresh
// binding, it is undone and the start continues; already on in config, the error goes to the
// caller.
base::Result<std::optional<account::Tunnel>> remoteForStart(App& app, const product::Layout& layout,
                                                             product::Config& config,
                                                             const std::optional<account::Credentials>& credentials,
                                                             bool fresh) {
  bool automatic = false;
  if (fresh) {
    // remote_off blocks just the automatic switch-on. If config.remote is already true, the set-up
    // below still runs.
    if (credentials && !config.remote && config.remote_off) {
      *app.out << "远程访问是你用 lumbrant remote off 关掉的，这次绑定没有再打开；要打开：lumbrant remote on\n";
      return std::optional<account::Tunnel>();
    }
    automatic = credentials.has_value() && !config.remote;
  }
  if (!config.remote && !automatic) return std::optional<account::Tunnel>();
  config.remote = true;
  auto tunnel = prepareRemote(app, layout, config, credentials);
  if (!tunnel) {
    const std::string why = Printable(tunnel.error().message());
    if (automatic) {
      // Takes back the switch made above, along with any URL and relays, so config does not
      // describe a tunnel that was never set up.
      config.remote = false;
      config.remote_url.clear();
      config.remote_relays.clear();
      *app.out << "远程访问没能自动打开：" << why << "\n  本机和内网地址照常可用；稍后 lumbrant remote on 再试。\n";
      return std::optional<account::Tunnel>();
    }
    // Without credentials the message leaves out the hint about turning remote access off.
    if (!credentials) return base::Fail("远程访问开不了：" + why);
    return base::Fail("远程访问开不了：" + why + "\n（只用本机和内网地址：lumbrant remote off）");
  }
  if (automatic) {
    *app.out << "已打开远程访问：" << Printable(config.remote_url)
             << "（登录都用 lumbrant 账号，本机地址也要登录；lumbrant remote off 可关）\n";
  }
  return std::optional<account::Tunnel>(std::move(*tunnel));
}

}  // namespace lumbrant::cli

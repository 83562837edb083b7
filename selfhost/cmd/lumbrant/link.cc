// `lumbrant link [--auth <pairing token>]`: binds an installed machine anew and restarts a
// running instance so that it takes the new binding.
#include <ostream>

#include "selfhost/cmd/lumbrant/commands.h"

namespace lumbrant::cli {

base::Status cmdLink(App& app, const std::vector<std::string>& args) {
  std::string token;
  base::FlagSet flags("link");
  flags.StringVar(&token, "auth", "", "一次性配对令牌");
  if (auto s = ParseFlags(app, flags, args); !s) return s;
  auto loaded = loadStarted(app);
  if (!loaded) return base::Fail(loaded.error());
  product::Layout& layout = loaded->layout;
  product::Config& config = loaded->config;

  auto creds = signIn(app, layout, config, token);
  if (!creds) return base::Fail(creds.error());
  if (!config.remote) {
    // Turned on after a fresh binding unless the owner turned it off; a failure is only told.
    (void)remoteForStart(app, layout, config, *creds, true);
  }
  if (!runningStatus(app, layout, config)) {
    *app.out << "下次 lumbrant start 起生效。\n";
    return base::Ok();
  }
  *app.out << "重新启动 lumbrant 以使用新的绑定…\n";
  app.out->flush();
  // A restart that fails is the command's failure: the new binding is saved, the instance is not
  // running on it.
  return restart(app, layout, config);
}

}  // namespace lumbrant::cli

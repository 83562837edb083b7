// `lumbrant internal <step>`: the steps lumbrantd runs before a component starts, and the two
// tools of whoever prepares releases (the trusted keys, and a signature check with them).
#include "base/context.h"
#include "base/io.h"
#include "base/random.h"
#include "base/strings.h"
#include "selfhost/cmd/lumbrant/commands.h"
#include "selfhost/internal/product/steps.h"

namespace lumbrant::cli {

namespace {

base::Status giteaAdmin(App& app, const std::vector<std::string>& args) {
  product::GiteaAdmin g;
  base::FlagSet flags("gitea-admin");
  flags.StringVar(&g.gitea, "gitea", "", "the Gitea program");
  flags.StringVar(&g.work, "work", "", "Gitea's work directory");
  flags.StringVar(&g.socket, "socket", "", "Gitea's Unix socket");
  flags.StringVar(&g.token_file, "token-file", "", "the administrator token file");
  if (auto s = ParseFlags(app, flags, args); !s) return s;
  return g.Ensure();
}

// Reads a key file given by a flag: "" for a flag left empty; the content without surrounding
// white space.
base::Result<std::string> keyFile(const std::string& path) {
  if (path.empty()) return std::string();
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Fail(text.error());
  return std::string(base::TrimSpace(*text));
}

base::Status daemonConfig(App& app, const std::vector<std::string>& args) {
  product::DaemonSetup d;
  std::string entry_key_file, token_file, service_key_file;
  base::FlagSet flags("daemon-config");
  flags.StringVar(&d.ConfigPath, "config", "", "the agent daemon's configuration file");
  flags.StringVar(&d.ServerURL, "server", "", "the platform server's URL");
  flags.StringVar(&d.AppURL, "app", "", "the instance's local web address");
  flags.StringVar(&entry_key_file, "entry-key-file", "", "file holding the entry key");
  flags.StringVar(&token_file, "token-file", "", "file holding a token to use");
  flags.StringVar(&service_key_file, "service-key-file", "", "file holding the service key");
  flags.StringVar(&d.WorkspacesRoot, "workspaces-root", "", "the agents' workspaces");
  flags.StringVar(&d.RuntimeName, "runtime-name", "", "the daemon's runtime name");
  if (auto s = ParseFlags(app, flags, args); !s) return s;
  for (auto [path, field] : {std::pair{&entry_key_file, &d.EntryKey}, std::pair{&token_file, &d.Token},
                             std::pair{&service_key_file, &d.ServiceKey}}) {
    auto key = keyFile(*path);
    if (!key) return base::Fail(key.error());
    *field = std::move(*key);
  }
  return d.Ensure(base::Context::Background().WithTimeout(std::chrono::seconds(60)));
}

// Prints every trusted release key: its id, the raw key and its SubjectPublicKeyInfo, each in
// standard base64.
base::Status releaseKeys(App& app, const std::vector<std::string>& args) {
  base::FlagSet flags("release-keys");
  if (auto s = ParseFlags(app, flags, args); !s) return s;
  for (const auto& key : app.release_keys) {
    *app.out << key.ID << " " << base::Base64Encode(key.Pub) << " " << sign::SPKIBase64(key) << "\n";
  }
  return base::Ok();
}

// Checks one release signature with the trusted keys; prints the id of the key that made it.
base::Status verifyRelease(App& app, const std::vector<std::string>& args) {
  std::string kind, version, sha256, sig;
  base::FlagSet flags("verify-release");
  flags.StringVar(&kind, "kind", "package", "the kind of artefact: package or entry");
  flags.StringVar(&version, "version", "", "the release's version");
  flags.StringVar(&sha256, "sha256", "", "the SHA-256 of the artefact");
  flags.StringVar(&sig, "sig", "", "the signature text");
  if (auto s = ParseFlags(app, flags, args); !s) return s;
  auto key = sign::Verify(app.release_keys, kind, version, sha256, sig);
  if (!key) return base::Fail(key.error());
  *app.out << "ok " << key->ID << "\n";
  return base::Ok();
}

}  // namespace

base::Status cmdInternal(App& app, const std::vector<std::string>& args) {
  static const std::vector<Command> steps{
      {"gitea-admin", giteaAdmin},
      {"daemon-config", daemonConfig},
      {"tunnel-config", tunnelConfig},
      {"release-keys", releaseKeys},
      {"verify-release", verifyRelease},
  };
  for (const auto& s : steps) {
    if (!args.empty() && s.name == args[0]) return s.run(app, std::vector<std::string>(args.begin() + 1, args.end()));
  }
  return base::Fail(Usage(app));
}

}  // namespace lumbrant::cli

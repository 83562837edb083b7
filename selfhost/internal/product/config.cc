/*
 * Loads and saves the settings as JSON and works out paths, sites and origins from the Environ
 * passed in. Reading and writing share the field tables returned by recordOf, so a key is defined
 * once for both directions. Saving ends in WritePrivate, which renames a finished temporary file
 * over the old one, so a reader finds either the old content or the new, never a mixture. The
 * install home, the data root and the Claude program are looked up in a fixed order that ends at
 * the user's home directory. Only the tables are kept between calls; the environment values are
 * read anew each time.
 */
#include "selfhost/internal/product/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "base/record.h"
#include "base/strings.h"
#include "selfhost/internal/version/version.h"

namespace lumbrant::product {

// The pointer only selects the overload by type and is never read. The table is built on the first
// call and shared from then on.
const base::Record& recordOf(const RemoteRelay*) {
  static const base::Record r("RemoteRelay", {
      {"name", &RemoteRelay::name},
      {"region", &RemoteRelay::region, base::kOmitEmpty},
      {"url", &RemoteRelay::url},
  });
  return r;
}

const base::Record& recordOf(const Config*) {
  // The order here is the key order in the file. Fields without kOmitEmpty are written even when
  // empty, so a new Config still shows "port": 0.
  static const base::Record r("Config", {
      {"name", &Config::name},
      {"data", &Config::data},
      {"port", &Config::port},
      {"lan", &Config::lan, base::kOmitEmpty},
      {"lan_ips", &Config::lan_ips, base::kOmitEmpty},
      {"site", &Config::site},
      {"workspace", &Config::workspace},
      {"tier", &Config::tier, base::kOmitEmpty},
      {"remote", &Config::remote, base::kOmitEmpty},
      {"remote_url", &Config::remote_url, base::kOmitEmpty},
      {"remote_off", &Config::remote_off, base::kOmitEmpty},
      {"remote_relays", &Config::remote_relays, base::kOmitEmpty},
      {"no_autostart", &Config::no_autostart, base::kOmitEmpty},
      {"run_dir", &Config::run_dir, base::kOmitEmpty},
      {"claude_bin", &Config::claude_bin, base::kOmitEmpty},
      {"entry_origins", &Config::entry_origins, base::kOmitEmpty},
      {"telemetry_off", &Config::telemetry_off, base::kOmitEmpty},
  });
  return r;
}

base::Result<Config> LoadConfig(const std::string& path) {
  auto text = base::ReadRegularFile(path);
  if (!text) return base::Fail(text.error());
  auto j = base::ParseJSON(*text);
  if (!j) return base::Fail(base::Error::Wrap(j.error(), path));
  auto c = base::ReadRecord<Config>(*j);
  if (!c) return base::Fail(base::Error::Wrap(c.error(), path));
  return c;
}

base::Status SaveConfig(const std::string& path, const Config& c) {
  // The text is complete before any file is touched, so an encoding error leaves the saved
  // settings as they were.
  auto text = base::MarshalJSON(base::WriteRecord(c), base::kJSONFile);
  if (!text) return base::Fail(text.error());
  return WritePrivate(path, *text);
}

std::string DefaultHome(const Environ& env, const std::string& program) {
  if (std::string home = env.Get("LUMBRANT_HOME"); !home.empty()) return base::Clean(home);
  if (!program.empty()) {
    // Links are resolved first because a link in some other directory would otherwise point the
    // search at that directory's parent. A program that cannot be resolved falls through to the
    // user's home.
    if (auto exe = base::EvalSymlinks(program)) {
      std::string bin = base::Dir(*exe);
      if (base::Base(bin) == "bin" && IsFile(base::Join(bin, "lumbrantd"))) return base::Dir(bin);
    }
  }
  return base::Join(UserHome(env), ".lumbrant");
}

std::string DefaultData(const Environ& env) {
  if (std::string root = env.Get("LUMBRANT_ROOT"); !root.empty()) return base::Clean(root);
  return base::Join(UserHome(env), "lumbrant");
}

namespace {

// Returns s without white space at its ends and then without trailing slashes.
std::string trimSite(std::string_view s) { return std::string(base::TrimRight(base::TrimSpace(s), "/")); }

}  // namespace

std::map<std::string, std::string> LegacySites(const Environ& env) {
  // The built-in pair goes in first, so an entry of the variable with the same old site replaces
  // it; among repeated entries the last one wins.
  std::map<std::string, std::string> sites{{version::FormerSite(), version::DefaultSite()}};
  std::string list = env.Get("LUMBRANT_LEGACY_SITES");
  if (list.empty()) return sites;
  for (auto entry : base::Split(list, ",")) {
    auto cut = base::Cut(entry, "=");
    std::string from = trimSite(cut.before);
    std::string to = trimSite(cut.after);
    if (from.empty()) continue;
    sites[from] = to.empty() ? version::DefaultSite() : to;
  }
  return sites;
}

std::optional<std::string> LegacyTarget(const Environ& env, std::string_view url) {
  auto sites = LegacySites(env);
  // Apart from trailing slashes the match is exact, including upper and lower case.
  auto it = sites.find(std::string(base::TrimRight(url, "/")));
  if (it == sites.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> DefaultEntryOrigins() { return {version::DefaultSite()}; }

std::pair<std::vector<std::string>, bool> EntryOriginsFromEnv(const Environ& env) {
  // Lookup tells an unset variable from an empty one: unset gives false, while empty gives an
  // empty list with true.
  auto value = env.Lookup("LUMBRANT_ENTRY_ORIGINS");
  if (!value) return {{}, false};
  std::vector<std::string> origins;
  for (auto piece : base::Split(*value, ",")) {
    std::string origin = trimSite(piece);
    if (!origin.empty()) origins.push_back(std::move(origin));
  }
  return {std::move(origins), true};
}

base::Result<std::string> RunDir(const Environ& env, bool tier_a) {
  std::string dir;
  if (std::string xdg = env.Get("XDG_RUNTIME_DIR"); tier_a && !xdg.empty()) {
    dir = base::Join(xdg, "lumbrant");
  } else {
    std::string tmp = env.Get("TMPDIR");
    if (tmp.empty()) tmp = "/tmp";
    // The user id keeps the directories of several users of one /tmp apart.
    dir = base::Join(tmp, "lumbrant-" + std::to_string(::getuid()));
  }
  // <dir>/sessions/<id>/... and the PostgreSQL socket must stay within the kernel's limit.
  if (dir.size() > 47) return base::Fail("socket directory " + dir + " is too long");
  return dir;
}

base::Status EnsurePrivateDir(const std::string& dir) {
  if (auto s = base::MkdirAll(dir, 0700); !s) return s;
  // Lstat looks at the entry itself, so a link is refused here. The checks must stay ahead of
  // chmod, which follows links and would change the target.
  auto st = base::Lstat(dir);
  if (!st) return base::Fail(st.error());
  if (!S_ISDIR(st->st_mode)) return base::Fail(dir + " is not a directory");
  if (st->st_uid != ::getuid()) return base::Fail(dir + " belongs to another account");
  if (::chmod(dir.c_str(), 0700) != 0) return base::Fail(base::PathError("chmod", dir, errno));
  return base::Ok();
}

base::Status WritePrivate(const std::string& path, std::string_view bytes) {
  if (auto s = base::MkdirAll(base::Dir(path), 0700); !s) return s;
  // The temporary file lies beside its target, because a rename replaces a file in one step only
  // within one file system.
  std::string tmp = path + ".tmp";
  // With O_NOFOLLOW a link under the temporary name makes the open fail instead of sending the
  // bytes to the link's target.
  auto fd = base::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0600);
  if (!fd) return base::Fail(fd.error());
  // An older temporary file keeps its mode through O_TRUNC; the content is private either way.
  if (::fchmod(fd->get(), 0600) != 0) return base::Fail(base::PathError("chmod", tmp, errno));
  if (auto s = base::WriteAll(fd->get(), bytes); !s) return base::Fail(base::Error::Wrap(s.error(), "write " + tmp));
  // The bytes must reach the disk before the rename; otherwise a crash could leave the final name
  // on an empty or partial file.
  if (::fsync(fd->get()) != 0) return base::Fail(base::PathError("sync", tmp, errno));
  fd->reset();
  return base::Rename(tmp, path);
}

std::string ClaudeBin(const Environ& env) {
  const std::string path = env.Get("PATH");
  for (auto dir : base::Split(path, ":")) {
    // A shell takes an empty PATH piece as the current directory; here it is skipped.
    if (dir.empty()) continue;
    std::string candidate = std::string(dir) + "/claude";
    if (!IsExec(candidate)) continue;
    auto resolved = base::EvalSymlinks(candidate);
    return resolved ? *resolved : "";
  }
  std::string local = base::Join(UserHome(env), ".local/bin/claude");
  if (IsExec(local)) {
    auto resolved = base::EvalSymlinks(local);
    return resolved ? *resolved : "";
  }
  return "";
}

bool IsFile(const std::string& path) {
  auto st = base::Stat(path);
  return st && S_ISREG(st->st_mode);
}

bool IsExec(const std::string& path) {
  auto st = base::Stat(path);
  // Any one of the three execute bits is enough, so true does not mean that this user may run the
  // file.
  return st && S_ISREG(st->st_mode) && (st->st_mode & 0111) != 0;
}

}  // namespace lumbrant::product

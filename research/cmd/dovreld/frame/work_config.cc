/*
 * Reads the environment into one workConfig and ends in one of three ways: settings, a reason why
 * work copies are off, or an error for the first bad value. loadWorkConfig first decides whether
 * the feature is on, then fills the config from top to bottom, because later values derive from
 * earlier ones: the entry URL gives the default public and Gitea URLs, the team root gives default
 * paths, and owner and Gitea URL give the commit e-mail. URLs are stored without trailing slashes,
 * which the prefix tests in LoadURLs and PublicGiteaLink rely on.
 */
#include "research/cmd/dovreld/frame/work_config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/internal/workcopy/names.h"

namespace dovrel::dovreld {
namespace {

using namespace std::chrono_literals;
using base::Quote;

constexpr base::Duration kDefaultAutopush = 5min;
constexpr base::Duration kDefaultCleanup = 1h;
constexpr int64_t kDefaultRetentionDays = 14;
constexpr base::Duration kDefaultPublish = 30s;
constexpr base::Duration kDefaultSweep = 60s;
// This and the next two repeat the member initialisers in workConfig. A loaded config takes the
// values here, a default-constructed one those in the header, so change both together.
constexpr base::Duration kDefaultGitDeadline = 60s;
constexpr base::Duration kDefaultOpTimeout = 30min;
constexpr base::Duration kDefaultPushTimeout = 2h;

std::string TrimSlashes(std::string_view s) { return std::string(base::TrimRight(s, "/")); }

// Reads a duration of at least 1s; def when the variable is unset.
base::Result<base::Duration> Period(const Lookup& lookup, std::string_view name, base::Duration def) {
  std::string v = Setting(lookup, name);
  if (v.empty()) return def;
  base::Result<base::Duration> d = base::ParseDuration(v);
  // Text that does not parse and values below 1s share this message, so 0 and negative durations
  // end here too. The order of the tests matters: *d may be read only after a successful parse.
  if (!d || *d < 1s) return base::Fail(fmt::format("{} {} is not a duration of at least 1s", name, Quote(v)));
  return *d;
}

// Reads a period that 0 switches off and that is otherwise at least 1s.
base::Result<base::Duration> OptionalPeriod(const Lookup& lookup, std::string_view name, base::Duration def) {
  std::string v = Setting(lookup, name);
  if (v.empty()) return def;
  base::Result<base::Duration> d = base::ParseDuration(v);
  // Zero is let through before the lower bound applies; -1s is neither zero nor at least 1s and is
  // refused.
  if (!d || (*d != base::Duration::zero() && *d < 1s)) {
    return base::Fail(fmt::format("{} {} is not 0 or a duration of at least 1s", name, Quote(v)));
  }
  return *d;
}

// Returns "scheme://host[:port]" of a URL that passed parseHTTPURL, normalised.
std::string OriginOf(std::string_view url) {
  base::Result<base::URL> u = base::URL::Parse(url);
  return normalizeOrigin(u->scheme + "://" + u->host);
}

// Takes DOVREL_OWNER as written, or derives a short name from the account name. Only the derived
// one is converted: "Ann" in DOVREL_OWNER is an error, not "ann". The account function is not
// called when the variable is set.
base::Result<std::string> Owner(const Lookup& lookup, const AccountName& account) {
  std::string owner = Setting(lookup, "DOVREL_OWNER");
  if (owner.empty()) {
    base::Result<std::string> name = account();
    if (!name) return base::Fail(base::Error::Wrap(name.error(), "DOVREL_OWNER is not set and the account name is unknown"));
    owner = workcopy::OwnerShortName(*name);
    if (owner.empty()) {
      return base::Fail(fmt::format(
          "the account name {} gives no short name (lowercase letters, digits, single hyphens); set DOVREL_OWNER",
          Quote(*name)));
    }
  }
  // Checks the derived name as well as the configured one, so "main" is refused from either
  // source.
  if (!workcopy::ValidShortName(owner)) {
    return base::Fail(fmt::format(
        "DOVREL_OWNER {} is not a short name (lowercase letters, digits, single hyphens, not main)", Quote(owner)));
  }
  return owner;
}

// Reads an http(s) URL without trailing slashes; def when unset.
base::Result<std::string> URLSetting(const Lookup& lookup, std::string_view name, std::string def) {
  std::string v = TrimSlashes(Setting(lookup, name));
  if (v.empty()) v = std::move(def);
  if (base::Result<base::URL> u = parseHTTPURL(v); !u) return base::Fail(base::Error::Wrap(u.error(), std::string(name)));
  return v;
}

// Reads the URLs and what is derived from them into w.
base::Status LoadURLs(const Lookup& lookup, workConfig& w) {
  // Must be read first: the defaults of the public and Gitea URLs are built from it.
  w.EntryURL = TrimSlashes(Setting(lookup, "DOVREL_ENTRY_URL"));
  if (w.EntryURL.empty()) return base::Fail("DOVREL_ENTRY_URL is required when the work-copy feature is configured");
  if (auto u = parseHTTPURL(w.EntryURL); !u) return base::Fail(base::Error::Wrap(u.error(), "DOVREL_ENTRY_URL"));

  base::Result<std::string> pub = URLSetting(lookup, "DOVREL_PUBLIC_URL", w.EntryURL);
  if (!pub) return base::Fail(pub.error());
  w.PublicURL = *pub;

  base::Result<std::string> gitea = URLSetting(lookup, "DOVREL_GITEA_URL", w.EntryURL + "/gitea");
  if (!gitea) return base::Fail(gitea.error());
  w.GiteaURL = *gitea;
  w.CloneBase = w.GiteaURL;
  // People reach Gitea by a path under the address they already use, when it lies under one.
  if (w.GiteaURL.starts_with(w.EntryURL + "/")) {
    w.GiteaWebURL = w.GiteaURL.substr(w.EntryURL.size());
  } else if (w.GiteaURL.starts_with(w.PublicURL + "/")) {
    w.GiteaWebURL = w.GiteaURL.substr(w.PublicURL.size());
  } else {
    // A full URL, also when Gitea's URL equals the entry or public URL. It does not start with a
    // slash, which is how PublicGiteaLink knows to leave links alone.
    w.GiteaWebURL = w.GiteaURL;
  }

  std::string origins = Setting(lookup, "DOVRELD_ALLOWED_ORIGINS");
  // A configured list replaces the derived origins instead of adding to them. The choice depends
  // on the raw text, so a list of nothing but commas and blanks allows no origin at all. Entries
  // are normalised but not parsed as URLs, and duplicates stay.
  if (!origins.empty()) {
    for (std::string_view piece : base::Split(origins, ",")) {
      std::string_view o = base::TrimSpace(piece);
      if (!o.empty()) w.AllowedOrigins.push_back(normalizeOrigin(o));
    }
  } else {
    w.AllowedOrigins.push_back(OriginOf(w.EntryURL));
    std::string pub_origin = OriginOf(w.PublicURL);
    // Keeps the list to one entry when both URLs share an origin, as they do when
    // DOVREL_PUBLIC_URL is unset.
    if (pub_origin != w.AllowedOrigins.front()) w.AllowedOrigins.push_back(pub_origin);
  }
  return base::Ok();
}

}  // namespace

std::string workConfig::PublicGiteaLink(std::string_view link) const {
  if (!GiteaWebURL.starts_with('/') || !link.starts_with(GiteaURL + "/")) return std::string(link);
  return PublicURL + GiteaWebURL + std::string(link.substr(GiteaURL.size()));
}

base::Duration workConfig::Retention() const { return std::chrono::hours(24) * RetentionDays; }

base::Result<std::string> CurrentAccountName() {
  uid_t uid = ::getuid();
  struct passwd pw;
  struct passwd* found = nullptr;
  // getpwuid_r puts the texts that pw points to into this buffer, so it must outlive each use of
  // pw; the name is copied into a string before returning.
  std::string buf(16384, '\0');
  // An id without an entry is no failure to getpwuid_r: it returns 0 and leaves found null, hence
  // both tests.
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return base::Fail(fmt::format("unknown user id {}", uid));
  }
  return std::string(pw.pw_name);
}

void logWorkConfig(const base::Logger& log, const Loaded<workConfig>& work) {
  if (!work.settings) {
    log.Info(work.reason);
    return;
  }
  const workConfig& w = *work.settings;
  // Fields are listed one by one, so a field added to workConfig stays out of the log until it is
  // named here.
  log.Info("work copies enabled", {{"root", w.TeamRoot},
                                   {"owner", w.Owner},
                                   {"home", w.Home},
                                   {"workspace", w.WorkspaceSlug},
                                   {"public", w.PublicURL},
                                   {"gitea", w.GiteaURL},
                                   {"autopush", w.AutopushInterval},
                                   {"cleanup", w.CleanupInterval},
                                   {"retention_days", w.RetentionDays}});
}

std::string normalizeOrigin(std::string_view text) {
  return base::ToLower(base::TrimRight(base::TrimSpace(text), "/"));
}

base::Result<Loaded<workConfig>> loadWorkConfig(const Lookup& lookup, const AccountName& account) {
  // Remembers which variable supplied the root so that errors can name it. A blank LUMBRANT_ROOT
  // counts as unset and gives way to TEAM_ROOT; a set one wins even if it turns out to be
  // unusable.
  const std::string root_var = Setting(lookup, "LUMBRANT_ROOT").empty() ? "TEAM_ROOT" : "LUMBRANT_ROOT";
  workConfig w;
  const std::string root = Setting(lookup, root_var);
  w.ServiceKey = Setting(lookup, "DOVREL_SERVICE_KEY");
  w.WorkspaceSlug = Setting(lookup, "DOVREL_WORKSPACE_SLUG");
  std::vector<std::string_view> missing;
  if (root.empty()) missing.push_back("LUMBRANT_ROOT (or TEAM_ROOT)");
  if (w.ServiceKey.empty()) missing.push_back("DOVREL_SERVICE_KEY");
  if (w.WorkspaceSlug.empty()) missing.push_back("DOVREL_WORKSPACE_SLUG");
  if (!missing.empty()) {
    // A successful result without settings, not an error. No value has been validated yet, so a
    // bad one elsewhere cannot stop a service that runs without work copies.
    return Loaded<workConfig>::Off("work copies disabled: " + base::Join(missing, ", ") + " not set");
  }

  if (!root.starts_with('/')) return base::Fail(fmt::format("{} {} must be an absolute path", root_var, Quote(root)));
  // Cleaned before the directory test, so "/a/x/.." is tested, stored and reported as "/a", even
  // if x does not exist.
  w.TeamRoot = base::Clean(root);
  if (!base::IsDir(w.TeamRoot)) return base::Fail(fmt::format("{} {} is not a directory", root_var, Quote(w.TeamRoot)));

  base::Result<std::string> owner = Owner(lookup, account);
  if (!owner) return base::Fail(owner.error());
  w.Owner = *owner;

  // Clean turns an empty text into ".", so an unset HOME fails the absolute-path test below and
  // shows up as "." in the message.
  w.Home = base::Clean(Setting(lookup, "HOME"));
  if (!w.Home.starts_with('/') || !base::IsDir(w.Home)) return base::Fail(fmt::format("HOME {} is not a directory", Quote(w.Home)));

  w.GiteaTokenFile = Setting(lookup, "DOVREL_GITEA_TOKEN_FILE");
  if (w.GiteaTokenFile.empty()) w.GiteaTokenFile = base::Join({w.TeamRoot, "etc", "gitea-token"});
  if (std::string bwrap = Setting(lookup, "DOVREL_BWRAP"); !bwrap.empty()) w.Bwrap = bwrap;

  if (base::Status st = LoadURLs(lookup, w); !st) return base::Fail(st.error());

  base::Result<base::Duration> autopush = Period(lookup, "DOVRELD_AUTOPUSH_INTERVAL", kDefaultAutopush);
  if (!autopush) return base::Fail(autopush.error());
  w.AutopushInterval = *autopush;
  base::Result<base::Duration> cleanup = Period(lookup, "DOVRELD_CLEANUP_INTERVAL", kDefaultCleanup);
  if (!cleanup) return base::Fail(cleanup.error());
  w.CleanupInterval = *cleanup;
  base::Result<base::Duration> gitDeadline = Period(lookup, "DOVREL_GIT_DEADLINE", kDefaultGitDeadline);
  if (!gitDeadline) return base::Fail(gitDeadline.error());
  w.GitDeadline = *gitDeadline;
  base::Result<base::Duration> opTimeout = Period(lookup, "DOVREL_OP_TIMEOUT", kDefaultOpTimeout);
  if (!opTimeout) return base::Fail(opTimeout.error());
  w.OpTimeout = *opTimeout;
  base::Result<base::Duration> pushTimeout = Period(lookup, "DOVREL_GIT_PUSH_TIMEOUT", kDefaultPushTimeout);
  if (!pushTimeout) return base::Fail(pushTimeout.error());
  w.PushTimeout = *pushTimeout;

  w.RetentionDays = kDefaultRetentionDays;
  if (std::string days = Setting(lookup, "DOVREL_RETENTION_DAYS"); !days.empty()) {
    base::Result<int64_t> n = base::Atoi(days);
    if (!n || *n < 1) return base::Fail(fmt::format("DOVREL_RETENTION_DAYS {} is not a positive number of days", Quote(days)));
    w.RetentionDays = *n;
  }

  // Unset leaves the member's 0, which stands for the default share; a configured 0 is refused,
  // not taken as that default.
  if (std::string share = Setting(lookup, "DOVRELD_UPLOAD_SHARE"); !share.empty()) {
    base::Result<int64_t> n = base::Atoi(share);
    if (!n || *n < 1) return base::Fail(fmt::format("DOVRELD_UPLOAD_SHARE {} is not a positive number", Quote(share)));
    w.UploadShare = *n;
  }

  std::string bin = Setting(lookup, "DOVREL_BIN_DIR");
  // A relative DOVREL_BIN_DIR passes here and is refused by loadPublishConfig below, before the
  // config is returned.
  w.Units.Lab = base::Join(bin.empty() ? base::Join(w.TeamRoot, "bin") : bin, "lab");
  base::Result<std::optional<procConfig>> proc = loadProcUnits(lookup, w.TeamRoot, w.Units.Lab);
  if (!proc) return base::Fail(proc.error());
  w.Units.Proc = *proc;

  // Both loaders read fields of w: publishing needs TeamRoot, and the doc spaces need Owner,
  // GiteaTokenFile and GiteaURL. They must stay after the steps that set these.
  if (base::Status st = loadPublishConfig(lookup, w); !st) return base::Fail(st.error());
  if (base::Status st = loadSpaceConfig(lookup, w); !st) return base::Fail(st.error());
  return Loaded<workConfig>::On(std::move(w));
}

base::Result<std::optional<procConfig>> loadProcUnits(const Lookup& lookup, std::string_view root,
                                                      std::string_view lab) {
  std::string units = Setting(lookup, "DOVREL_UNITS");
  // DOVREL_UNITS_DIR is not read in this case, so a bad value there matters only with "proc". The
  // words are matched exactly: "Proc" is an error.
  if (units.empty() || units == "systemd") return std::optional<procConfig>();
  if (units != "proc") return base::Fail(fmt::format("DOVREL_UNITS {} must be systemd or proc", Quote(units)));
  std::string dir = Setting(lookup, "DOVREL_UNITS_DIR");
  if (dir.empty()) dir = base::Join({root, "var", "units"});
  if (!dir.starts_with('/')) return base::Fail(fmt::format("DOVREL_UNITS_DIR {} must be an absolute path", Quote(dir)));
  return std::optional<procConfig>(procConfig{base::Clean(dir), std::string(lab)});
}

base::Status loadPublishConfig(const Lookup& lookup, workConfig& work) {
  publishConfig p;
  p.DVCBin = Setting(lookup, "DOVREL_DVC_BIN");
  p.BinDir = Setting(lookup, "DOVREL_BIN_DIR");
  if (p.BinDir.empty()) p.BinDir = base::Join(work.TeamRoot, "bin");
  if (!p.BinDir.starts_with('/')) return base::Fail(fmt::format("DOVREL_BIN_DIR {} must be an absolute path", Quote(p.BinDir)));
  base::Result<base::Duration> interval = OptionalPeriod(lookup, "DOVREL_PUBLISH_INTERVAL", kDefaultPublish);
  if (!interval) return base::Fail(interval.error());
  p.Interval = *interval;
  // Assigned only after the checks, so a failure leaves work.Publish as it was.
  work.Publish = std::move(p);
  return base::Ok();
}

base::Status loadSpaceConfig(const Lookup& lookup, workConfig& work) {
  // Values go by position and must follow the member order of spaceConfig: Sweep, TokenFile, Name,
  // Email. The last three are all strings, so a swap would still compile.
  work.Space = spaceConfig{kDefaultSweep, work.GiteaTokenFile, work.Owner, defaultDocsEmail(work.Owner, work.GiteaURL)};
  base::Result<base::Duration> sweep = OptionalPeriod(lookup, "DOVRELD_SPACE_SWEEP", kDefaultSweep);
  if (!sweep) return base::Fail(sweep.error());
  work.Space.Sweep = *sweep;
  return base::Ok();
}

std::string defaultDocsEmail(std::string_view owner, std::string_view giteaURL) {
  std::string host;
  // A URL that does not parse is no error here; it ends at "localhost" like one without a host.
  // Hostname drops the port and the brackets of an IPv6 host.
  if (base::Result<base::URL> u = base::URL::Parse(giteaURL)) host = u->Hostname();
  if (host.empty()) host = "localhost";
  return fmt::format("{}@noreply.{}", owner, host);
}

}  // namespace dovrel::dovreld

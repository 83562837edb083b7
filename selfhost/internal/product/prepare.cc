// The checks and the preparation of an install before its start, and its generated secrets.
#include <algorithm>
#include <cctype>
#include <map>

#include "base/context.h"
#include "base/files.h"
#include "base/io.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "selfhost/internal/product/product.h"

namespace lumbrant::product {

namespace {

// Returns text up to its first line break.
std::string_view firstLine(std::string_view text) { return base::Cut(text, "\n").before; }

// Returns the major version in a `postgres --version` answer: the digits after the first
// "(PostgreSQL) " that has any.
std::optional<std::string> postgresMajor(std::string_view text) {
  static constexpr std::string_view kMark = "(PostgreSQL) ";
  // A mark without digits right after it is passed over and the search goes on. "postgres
  // (PostgreSQL) 16.4" gives "16", since the digits end at the dot.
  for (size_t at = text.find(kMark); at != std::string_view::npos; at = text.find(kMark, at + 1)) {
    size_t begin = at + kMark.size();
    size_t end = begin;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
    if (end > begin) return std::string(text.substr(begin, end - begin));
  }
  return std::nullopt;
}

// The cast is needed because isalnum() is undefined for negative values, which a plain char can
// hold for non-ASCII bytes.
bool nameChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// Replaces ${NAME} and $NAME as a shell does. A name without a value is written back as ${NAME};
// a "$" that no name follows stays as it is.
std::string expand(std::string_view text, const std::map<std::string, std::string, std::less<>>& vars) {
  std::string out;
  out.reserve(text.size());
  // An unknown $NAME comes back with braces too, so that Prepare can find every unresolved name by
  // looking for "${" alone.
  auto value = [&](std::string_view name) {
    auto it = vars.find(name);
    return it != vars.end() ? it->second : "${" + std::string(name) + "}";
  };
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c != '$' || i + 1 >= text.size()) {
      out.push_back(c);
      ++i;
      continue;
    }
    if (text[i + 1] == '{') {
      size_t close = text.find('}', i + 2);
      std::string_view name = close == std::string_view::npos ? "" : text.substr(i + 2, close - i - 2);
      // Without a closing brace or a proper name only the "$" is copied, and the rest is read as
      // plain text. "${A-b}" thus comes out unchanged and still trips Prepare's check for "${".
      if (name.empty() || !std::all_of(name.begin(), name.end(), nameChar)) {
        out.push_back(c);
        ++i;
        continue;
      }
      // A value goes straight to the output and isn't scanned again, so a "$" inside it is not
      // expanded.
      out += value(name);
      i = close + 1;
      continue;
    }
    // The unbraced name takes the longest run of letters, digits and underscores:
    // "$GITEA_HOME/custom" ends at the slash. A digit may come first, so "$5" counts as a name.
    size_t end = i + 1;
    while (end < text.size() && nameChar(text[end])) ++end;
    if (end == i + 1) {
      out.push_back(c);
      ++i;
      continue;
    }
    out += value(text.substr(i + 1, end - i - 1));
    i = end;
  }
  return out;
}

}  // namespace

base::Status Layout::CheckPostgres() const {
  base::ProcessSpec spec;
  spec.argv = {base::Join(Home, "pgsql/bin/postgres"), "--version"};
  // The environment is fixed instead of inherited, so the user's own library path can't change
  // which libraries the packaged program loads.
  spec.env = {"PATH=/usr/bin:/bin", "LD_LIBRARY_PATH=" + base::Join(Home, "pgsql/lib")};
  // The version comes on stdout but loader errors come on stderr; both go into one text so that
  // either can be examined below.
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  auto run = base::Run(base::Context::Background(), spec);
  std::string text;
  if (run) {
    text = run->combined;
  } else if (const auto* r = run.error().As<base::ProcessResult>()) {
    // A program that ran and failed carries its output inside the error. If there is no such
    // result, text stays empty and the error's message alone explains the failure.
    text = r->combined;
  }
  text = std::string(base::TrimSpace(text));
  std::string line(firstLine(text));
  if (!run) {
    // The loader names the missing symbol version, as in "version `GLIBC_2.34' not found", which
    // tells an old system apart from other failures.
    if (text.find("GLIBC_") != std::string::npos) {
      return base::Fail(
          "这台机器的 glibc 太旧，包里的 PostgreSQL 起不来：要 glibc ≥ 2.34（Ubuntu 22.04+、Debian 12、RHEL 9 及以上）。\n  " + line);
    }
    return base::Fail("包里的 PostgreSQL 不能运行：" + run.error().message() + " " + line);
  }
  auto major = postgresMajor(text);
  if (!major) return base::Fail("看不懂 postgres --version 的回答：" + line);

  std::string pg = Sys({"pg"});
  auto on_disk = base::ReadRegularFile(base::Join(pg, "PG_VERSION"));
  if (!on_disk) {
    // No PG_VERSION means no database has been made yet, so there is nothing to compare.
    if (on_disk.error().Is(base::kNotExist)) return base::Ok();
    return base::Fail(on_disk.error());
  }
  std::string made_by(base::TrimSpace(*on_disk));
  // Since version 10 PG_VERSION holds just the major number, so "16" on disk matches a package
  // that answers 16.4.
  if (made_by == *major) return base::Ok();
  return base::Fail("数据库目录 " + pg + " 是 PostgreSQL " + made_by + " 建的，包里的是 PostgreSQL " + *major +
                    "，起不来；lumbrant 不会自动改动数据。\n  换回 PostgreSQL " + made_by +
                    " 的包，或者用旧版本导出（pg_dumpall）后删掉这个目录、用新包重建再导入。");
}

base::Status Layout::Prepare(const Environ& env, const Config& config) const {
  // This comes first so that a refused socket directory leaves the data root untouched.
  if (auto s = EnsurePrivateDir(Run); !s) return s;
  for (const auto& dir : {Data, base::Join(Data, "projects")}) {
    if (auto s = base::MkdirAll(dir, 0755); !s) return s;
  }
  // The empty name stands for .system itself. It is made before its children, so that it gets mode
  // 0700.
  for (auto dir : {"", "secrets", "log", "pids", "units", "uploads", "agents", "gitea/custom/conf", "gitea/data",
                   "gitea/repositories", "gitea/secrets"}) {
    if (auto s = base::MkdirAll(Sys({dir}), 0700); !s) return s;
  }
  for (auto name : {"jwt", "dovrel-service-key"}) {
    // Only the file matters here; the value is dropped. The entry key isn't in the list because
    // RotateEntryKey makes it.
    if (auto s = Secret(name); !s) return base::Fail(s.error());
  }

  auto tmpl = base::ReadRegularFile(base::Join(Home, "share/gitea-app.ini.tmpl"));
  if (!tmpl) return base::Fail(tmpl.error());
  std::map<std::string, std::string, std::less<>> vars{
      {"GITEA_SOCKET_MODE", "600"},
      {"ENTRY_HOST", "127.0.0.1"},
      {"WEBHOOK_ALLOWED_HOSTS", "127.0.0.1"},
      {"GITEA_USER", UserName(env)},
      {"GITEA_WORK_DIR", Sys({"gitea"})},
      {"GITEA_SOCKET", base::Join(Run, "gitea.sock")},
      {"GITEA_ROOT_URL", AddressesOf(config, "").LocalURL + "/gitea/"},
  };
  std::string ini = expand(*tmpl, vars);
  // Checking before the write keeps the previous app.ini in place when the template has an unknown
  // name.
  if (size_t at = ini.find("${"); at != std::string::npos) {
    return base::Fail("gitea template: unknown variable near " + base::Quote(std::string_view(ini).substr(at, 30)));
  }
  // Unlike the secrets, this file is written anew on each call, so a changed port reaches
  // ROOT_URL.
  if (auto s = WritePrivate(Sys({"gitea/custom/conf/app.ini"}), ini); !s) return s;

  for (std::string name : {"INTERNAL_TOKEN", "SECRET_KEY", "JWT_SECRET"}) {
    std::string path = Sys({"gitea/secrets", base::ToLower(name)});
    // A secret made earlier is kept; only a missing one is generated.
    if (IsFile(path)) continue;
    base::ProcessSpec spec;
    spec.argv = {base::Join(Home, "gitea/gitea"), "generate", "secret", name};
    spec.inherit_env = true;
    spec.stdout_to = base::Output::Capture();
    spec.stderr_to = base::Output::Capture();
    auto run = base::Run(base::Context::Background(), spec);
    if (!run) return base::Fail("gitea generate secret " + name + ": " + run.error().message());
    std::string secret(base::TrimSpace(run->stdout_text));
    // Blank output must not be stored: the file would then exist, and later starts would skip it
    // instead of asking Gitea again.
    if (secret.empty()) return base::Fail("gitea generate secret " + name + ": no output");
    if (auto s = WritePrivate(path, secret); !s) return s;
  }
  return base::Ok();
}

base::Result<std::string> Layout::Secret(std::string_view name) const {
  std::string path = Sys({"secrets", name});
  auto text = base::ReadRegularFile(path);
  if (text) {
    std::string value(base::TrimSpace(*text));
    if (!value.empty()) return value;
  } else if (!text.error().Is(base::kNotExist)) {
    // The platform's sessions and every service call depend on these staying the same.
    return base::Fail(text.error());
  }
  // 32 random bytes make 64 hex digits. A blank file gets here as well as a missing one. The file
  // ends in a newline that the returned value lacks, and reading trims it off.
  std::string value = base::RandomHex(32);
  if (auto s = WritePrivate(path, value + "\n"); !s) return base::Fail(s.error());
  return value;
}

// Secret returns a value that is already there, so the old file has to go first. On a first start
// there is no file to remove, which is no error.
base::Result<std::string> Layout::RotateEntryKey() const {
  (void)base::Remove(Sys({"secrets", "entry-key"}));
  return Secret("entry-key");
}

}  // namespace lumbrant::product

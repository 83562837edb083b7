// Gitea's administrators and the administrator token that dovreld uses.
#include <time.h>

#include <set>
#include <vector>

#include "base/files.h"
#include "base/http/client.h"
#include "base/io.h"
#include "base/process.h"
#include "base/strings.h"
#include "selfhost/internal/product/config.h"
#include "selfhost/internal/product/steps.h"

namespace lumbrant::product {

namespace {

// The instance's users cannot receive mail: their addresses lie under a domain reserved for
// invalid names.
constexpr std::string_view kMailDomain = "lumbrant.invalid";

// Runs Gitea's command line with args and answers its output.
base::Result<std::string> runGitea(const GiteaAdmin& g, const std::vector<std::string>& args) {
  // Both output streams go to one combined buffer, which is the result on success and the detail
  // in the error on failure. The error text uses args.front(), so args must not be empty.
  base::ProcessSpec spec;
  spec.argv = {g.gitea, "--config", base::Join(g.work, "custom/conf/app.ini"), "--work-path", g.work};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.dir = g.work;
  spec.inherit_env = true;
  spec.env = {"GITEA_WORK_DIR=" + g.work};
  spec.stdout_to = base::Output::Combined();
  spec.stderr_to = base::Output::Combined();
  auto r = base::Run(base::Context::Background(), spec);
  if (r) return r->combined;
  // The error may carry no process result; the message then ends without any output instead of
  // reading through a null pointer.
  const auto* res = r.error().As<base::ProcessResult>();
  return base::Fail("gitea " + args.front() + ": " + r.error().message() + ": " +
                    std::string(base::TrimSpace(res != nullptr ? res->combined : "")));
}

// Returns the local time as fourteen digits, year to second.
std::string stamp() {
  // Used as the end of a token name: 09:45:00 on 31 January 2025 gives "20250131094500". Two calls
  // within the same second give the same text.
  time_t now = ::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char buf[32];
  ::strftime(buf, sizeof buf, "%Y%m%d%H%M%S", &tm);
  return buf;
}

}  // namespace

// Asks Gitea who the token belongs to, over its Unix socket; the host in the URL is therefore not
// where the connection goes. An empty token is refused without a request, and a failed or
// timed-out request counts as a token that does not work.
bool GiteaTokenWorks(const std::string& socket, const std::string& token, base::Duration limit) {
  if (token.empty()) return false;
  base::http::Client client(base::http::ClientOptions{
      .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(limit), .unix_socket = socket,
      .keep_alive = false});
  base::http::ClientRequest req;
  req.url = "http://gitea/api/v1/user";
  req.headers.Set("Authorization", "token " + token);
  req.max_body = 4096;  // the answer is not read
  auto resp = client.Do(base::Context::Background(), req);
  return resp && resp->status == 200;
}

// Can be run again at any time: existing administrators are left alone and a stored token that
// still works is kept. The users come first because the token is issued for kGiteaAdminUser, who
// must exist by then.
base::Status GiteaAdmin::Ensure() const {
  auto list = runGitea(*this, {"admin", "user", "list", "--admin"});
  if (!list) return base::Fail(list.error());
  std::set<std::string, std::less<>> admins;
  auto lines = base::Split(*list, "\n");
  // Starts at 1 to skip the table's heading. The second column is the user name, so a row starting
  // "1  bob" adds "bob"; rows with fewer than two fields, such as the blank one after the last
  // newline, are ignored.
  for (size_t i = 1; i < lines.size(); ++i) {
    auto fields = base::Fields(lines[i]);
    if (fields.size() >= 2) admins.emplace(fields[1]);
  }
  const std::pair<std::string_view, std::string_view> users[] = {{kGiteaAdminUser, "gitea-admin"},
                                                                  {kGiteaOwnerUser, "owner"}};
  for (auto [name, local] : users) {
    if (admins.contains(name)) continue;
    // The command's output is dropped, so the random password is not kept here. Turning off
    // must-change-password stops Gitea from demanding a new password before the account can be
    // used.
    auto created = runGitea(*this, {"admin", "user", "create", "--admin", "--username", std::string(name), "--email",
                                    std::string(local) + "@" + std::string(kMailDomain), "--random-password",
                                    "--must-change-password=false"});
    if (!created) return base::Fail(created.error());
  }

  // A missing file, or a token that Gitea no longer accepts, leads on to a new token that replaces
  // the stored one.
  if (auto stored = base::ReadRegularFile(token_file)) {
    if (GiteaTokenWorks(socket, std::string(base::TrimSpace(*stored)), check_limit)) return base::Ok();
  }
  // With --raw the trimmed output is taken whole as the token. An empty one is an error, and
  // token_file is then left untouched. The time in the name keeps it apart from tokens made
  // earlier.
  auto made = runGitea(*this, {"admin", "user", "generate-access-token", "--username", std::string(kGiteaAdminUser),
                               "--token-name", "lumbrant-" + stamp(), "--scopes", "all", "--raw"});
  if (!made) return base::Fail(made.error());
  std::string token(base::TrimSpace(*made));
  if (token.empty()) return base::Fail("gitea gave no token");
  return WritePrivate(token_file, token + "\n");
}

}  // namespace lumbrant::product

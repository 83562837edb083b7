// The Gitea REST side of the Git host: organisations and repositories over the bare repositories.
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/context.h"
#include "base/files.h"
#include "base/json.h"
#include "base/process.h"
#include "base/strings.h"
#include "testkit/githost/githost.h"

namespace testkit::githost {

using ojson = nlohmann::ordered_json;

namespace {

// Runs git on a bare repository and returns its trimmed output, or nullopt when it failed.
std::optional<std::string> gitIn(const std::string& dir, std::vector<std::string> args) {
  base::ProcessSpec spec;
  spec.argv = {"git"};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // HOME and the two GIT_CONFIG variables keep the machine's system and user Git configuration
  // out, so settings there cannot change what these runs return or create.
  spec.env = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=" + dir, "GIT_CONFIG_NOSYSTEM=1",
              "GIT_CONFIG_GLOBAL=/dev/null"};
  spec.dir = dir;
  spec.stdout_to = base::Output::Capture();
  auto ctx = base::Context::Background().WithTimeout(std::chrono::minutes(1));
  auto out = base::Run(ctx, spec);
  ctx.Cancel();
  // Failure and empty output stay apart: for-each-ref on a repository without refs succeeds with
  // an empty string, while a failed run gives nullopt.
  if (!out) return std::nullopt;
  return std::string(base::TrimSpace(out->stdout_text));
}

void reply(base::http::ResponseWriter& w, int status, const ojson& body) {
  auto text = base::MarshalJSON(body, base::kJSONLine);
  // The fallback text is chosen before the headers are set, so Content-Length matches the bytes
  // written even when marshalling fails.
  std::string b = text ? *text : "null\n";
  w.header().Set("Content-Type", "application/json");
  w.header().Set("Content-Length", std::to_string(b.size()));
  w.WriteHeader(status);
  (void)w.Write(b);
}

void replyMessage(base::http::ResponseWriter& w, int status, std::string_view message) {
  ojson body = ojson::object();
  body["message"] = message;
  reply(w, status, body);
}

// Gitea's names of users, organisations and repositories, as far as this stand-in needs them.
bool validName(std::string_view s) {
  static const RE2 re("^[A-Za-z0-9_][A-Za-z0-9._-]*$");
  // The first character must be a letter, digit or underscore, so "", ".." and ".git" are refused,
  // and no slash can match. "code.git" is refused too, because RepoDir adds that suffix itself.
  return RE2::FullMatch(s, re) && !s.ends_with(".git");
}

}  // namespace

// An organisation counts as known through orgs_ or through its folder below root_, which is how
// owners made by CreateRepo are found. The lock covers just the map lookup and is released before
// the disk is touched.
bool Host::HasOrg(const std::string& org) const {
  {
    std::lock_guard lock(mu_);
    if (orgs_.contains(org)) return true;
  }
  auto st = base::Stat(root_ + "/" + org);
  return validName(org) && st && S_ISDIR(st->st_mode);
}

// Existence is decided by the bare folder on disk; ids, privacy and overrides come from the maps.
// Both git runs finish before mu_ is taken, so a slow process does not hold up other requests.
// Callers must not hold mu_, which is not recursive.
std::optional<Host::RepoInfo> Host::Repo(const std::string& owner, const std::string& repo) const {
  if (!validName(owner) || !validName(repo)) return std::nullopt;
  std::string dir = RepoDir(owner, repo);
  auto st = base::Stat(dir);
  if (!st || !S_ISDIR(st->st_mode)) return std::nullopt;
  auto refs = gitIn(dir, {"for-each-ref", "--count=1", "--format=%(refname)"});
  // HEAD names its branch even before the first commit, so a new, empty repository still reports a
  // default branch.
  auto head = gitIn(dir, {"symbolic-ref", "--short", "HEAD"});
  std::string key = owner + "/" + repo;
  RepoInfo info;
  info.empty = !refs || refs->empty();
  info.default_branch = head ? *head : "main";
  std::lock_guard lock(mu_);
  // An id is given the first time a repository is looked up and stays the same for this Host.
  // Organisations draw from the same counter: if the first repository seen gets 1, an organisation
  // seen next gets 2.
  auto [it, added] = repo_ids_.try_emplace(key, next_id_);
  if (added) next_id_++;
  info.id = it->second;
  auto p = private_.find(key);
  info.is_private = p != private_.end() && p->second;
  // The override is applied last so that it beats the answer derived from the refs.
  if (auto e = empty_flags_.find(key); e != empty_flags_.end()) info.empty = e->second;
  return info;
}

void Host::SetPrivate(const std::string& owner, const std::string& repo, bool on) {
  std::lock_guard lock(mu_);
  private_[owner + "/" + repo] = on;
}

void Host::SetEmptyFlag(const std::string& owner, const std::string& repo,
                        std::optional<bool> empty) {
  std::lock_guard lock(mu_);
  if (empty) {
    empty_flags_[owner + "/" + repo] = *empty;
  } else {
    empty_flags_.erase(owner + "/" + repo);
  }
}

void Host::FailAPI(std::string prefix, int status, std::string body) {
  std::lock_guard lock(mu_);
  // Entries are kept in call order and serveAPI lets the last match win. After "GET " with 500 and
  // then "GET orgs/alpha" with 404, that organisation answers 404 and other GETs answer 500; added
  // the other way round, all GETs answer 500.
  api_faults_.emplace_back(std::move(prefix), std::pair{status, std::move(body)});
}

void Host::serveAPI(base::http::Request& req, base::http::ResponseWriter& w) {
  // This relies on serve having checked the "/api/v1/" prefix. For GET /api/v1/orgs/alpha, rest is
  // "orgs/alpha" and call is "GET orgs/alpha", the form FailAPI prefixes are matched against.
  std::string rest = req.path().substr(std::string_view("/api/v1/").size());
  std::string call = req.method() + " " + rest;
  {
    std::optional<std::pair<int, std::string>> fault;
    {
      // The matching answer is copied out under the lock and written after its release, so a slow
      // client cannot block the other users of mu_.
      std::lock_guard lock(mu_);
      for (const auto& [prefix, answer] : api_faults_) {
        if (call.starts_with(prefix)) fault = answer;
      }
    }
    if (fault) {
      w.header().Set("Content-Type", "application/json");
      w.header().Set("Content-Length", std::to_string(fault->second.size()));
      w.WriteHeader(fault->first);
      (void)w.Write(fault->second);
      return;
    }
  }
  auto body = req.ReadBody(1 << 20);
  nlohmann::json in = nlohmann::json::object();
  if (body && !base::TrimSpace(*body).empty()) {
    auto j = base::ParseJSON(*body);
    if (!j || !j->is_object()) return replyMessage(w, 422, "invalid JSON body");
    in = std::move(*j);
  }
  std::vector<std::string> parts;
  for (auto p : base::Split(rest, "/")) parts.emplace_back(p);
  // Each part is checked before a route uses it in a path, so ".." gets 404 here.
  for (const auto& p : parts) {
    if (!validName(p)) return replyMessage(w, 404, "The target couldn't be found.");
  }
  const std::string& m = req.method();

  auto repoJSON = [&](const std::string& owner, const std::string& repo, const RepoInfo& info) {
    ojson j = ojson::object();
    j["id"] = info.id;
    j["name"] = repo;
    j["full_name"] = owner + "/" + repo;
    j["private"] = info.is_private;
    j["empty"] = info.empty;
    j["default_branch"] = info.default_branch;
    return j;
  };
  auto orgJSON = [&](const std::string& org) {
    int64_t id;
    {
      std::lock_guard lock(mu_);
      // Answering an organisation also registers it: one known just by its folder gets its id
      // here, as does one newly created. The lambda takes mu_, so it must be called without it.
      auto [it, added] = orgs_.try_emplace(org, next_id_);
      if (added) next_id_++;
      id = it->second;
    }
    ojson j = ojson::object();
    j["id"] = id;
    j["name"] = org;
    j["username"] = org;
    j["full_name"] = org;
    j["visibility"] = "private";
    return j;
  };

  if (m == "GET" && parts.size() == 2 && parts[0] == "orgs") {
    if (!HasOrg(parts[1])) return replyMessage(w, 404, "GetOrgByName");
    return reply(w, 200, orgJSON(parts[1]));
  }
  if (m == "POST" && parts.size() == 1 && parts[0] == "orgs") {
    std::string name;
    if (!base::GetString(in, "username", &name) || !validName(name)) {
      return replyMessage(w, 422, "username is invalid");
    }
    if (HasOrg(name)) return replyMessage(w, 422, "user already exists [name: " + name + "]");
    // The folder comes before the registration in orgJSON, so a failed mkdir leaves no
    // organisation behind in orgs_.
    if (auto s = base::MkdirAll(root_ + "/" + name, 0755); !s) {
      return replyMessage(w, 500, s.error().message());
    }
    return reply(w, 201, orgJSON(name));
  }
  if (parts.size() == 3 && parts[0] == "repos" && (m == "GET" || m == "PATCH")) {
    const std::string &owner = parts[1], &repo = parts[2];
    if (!Repo(owner, repo)) return replyMessage(w, 404, "The target couldn't be found.");
    if (m == "PATCH") {
      bool on = false;
      // A PATCH without "private" changes nothing and still answers 200; a value of another type
      // gets 422 before anything is stored.
      if (base::FindKeyFold(in, "private") != nullptr) {
        if (!base::GetBool(in, "private", &on)) return replyMessage(w, 422, "private must be a bool");
        SetPrivate(owner, repo, on);
      }
    }
    // The repository is looked up again so that the answer carries the flag just set.
    return reply(w, 200, repoJSON(owner, repo, *Repo(owner, repo)));
  }
  if (m == "POST" && parts.size() == 3 && parts[0] == "orgs" && parts[2] == "repos") {
    const std::string& org = parts[1];
    std::string name, branch = "main";
    bool priv = false;
    if (!base::GetString(in, "name", &name) || !validName(name)) {
      return replyMessage(w, 422, "name is invalid");
    }
    (void)base::GetString(in, "default_branch", &branch);
    (void)base::GetBool(in, "private", &priv);
    if (!HasOrg(org)) return replyMessage(w, 404, "GetOrgByName");
    if (Repo(org, name)) {
      return replyMessage(w, 409, "The repository with the same name already exists.");
    }
    std::string bare = RepoDir(org, name);
    if (auto s = base::MkdirAll(base::Dir(bare), 0755); !s) return replyMessage(w, 500, s.error().message());
    if (!gitIn(base::Dir(bare), {"init", "--quiet", "--bare", "--initial-branch=" + branch, bare})) {
      return replyMessage(w, 500, "git init failed");
    }
    // The flag must be stored before Repo builds the answer. It also replaces any value left under
    // the same owner and name.
    SetPrivate(org, name, priv);
    return reply(w, 201, repoJSON(org, name, *Repo(org, name)));
  }
  replyMessage(w, 404, "404 page not found");
}

}  // namespace testkit::githost

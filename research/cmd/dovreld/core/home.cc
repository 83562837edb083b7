// The Claude Code files of the member's home: onboarding done, the team's directories trusted, a
// long transcript retention, and the folders of dovreld's per-session files. Sessions and agent
// placements run Claude Code unattended in this one home, so no dialog may wait for a person.
#include "research/cmd/dovreld/core/home.h"

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/json.h"
#include "research/cmd/dovreld/core/core.h"
#include "research/internal/templates/templates.h"

namespace dovrel::dovreld::core {

namespace {

// Brings the member's home to a known state by merging into what is already there.
// prepareHomeFiles holds one lock and runs the steps in order: .claude.json, the folders, then
// .claude/settings.json. Each of the two file steps reads its file, writes a template if the file
// is missing, moves it aside and writes the template if it does not decode, and otherwise changes
// just the keys it needs. Each step adds to a list of change texts, so a home already in order
// gives an empty list.
constexpr std::string_view kClaudeJSON = ".claude.json";
constexpr std::string_view kClaudeSettings = ".claude/settings.json";
// A double because it is compared with numberOf's result; it is cast to an integer when written,
// so the file gets 36500. It is a floor: a file with 40000 keeps its value, one with 30 is raised.
constexpr double kCleanupDays = 36500;

// Null stands for a missing key. The string "true" or the number 1 does not count, so such a value
// gets overwritten with a real boolean.
bool isTrue(const nlohmann::json* v) { return v != nullptr && v->is_boolean() && v->get<bool>(); }

// Returns one file of the `home` template set for the team's projects directory.
base::Result<std::string> homeTemplate(const workcopy::Layout& layout, std::string_view file) {
  auto files = templates::Render("home", templates::HomeData{.ProjectsDir = layout.ProjectsDir()});
  if (!files) return std::unexpected(files.error());
  auto it = files->find(std::string(file));
  // A name missing from the set is an error, so no empty file is ever written in the template's
  // place.
  if (it == files->end()) return std::unexpected(base::Error(fmt::format("the home templates have no {}", file)));
  return it->second;
}

// Returns the number of a JSON value read with its text kept, or none for anything else.
std::optional<double> numberOf(const nlohmann::json& v) {
  // GetFloat looks a number up by key in an object, so the bare value is wrapped in one first.
  nlohmann::json holder = nlohmann::json::object();
  holder["n"] = v;
  double out = 0;
  // decodeObject keeps numbers as their source text, so is_number() alone would not recognise
  // them. A value that is neither form, such as the string "36500", gives none and is treated as
  // unset.
  if (!v.is_number() && !base::RawJSONText(v)) return std::nullopt;
  if (!base::GetFloat(holder, "n", &out)) return std::nullopt;
  return out;
}

}  // namespace

// Accepts exactly one JSON object. An array, a syntax error and leftover text all fail, and the
// callers then move the file aside.
base::Result<nlohmann::json> decodeObject(std::string_view data) {
  size_t used = 0;
  auto v = base::ParseFirstJSON<nlohmann::json>(data, {.keep_number_text = true}, &used);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(base::Error("not a JSON object"));
  // used is where the first value ended; only white space may follow. A final newline passes,
  // while {"a":1} x is refused.
  if (!base::TrimSpace(data.substr(used)).empty()) {
    return std::unexpected(base::Error("trailing data after the JSON object"));
  }
  return std::move(*v);
}

base::Result<std::string> encodeObject(const nlohmann::json& obj) {
  return base::MarshalJSON(obj, {.escape_html = false, .indent = true, .final_newline = true});
}

// Renames the file within its own directory and returns the new path for the log. The UTC stamp is
// zero-padded to a fixed width, so the names of several broken copies sort by time.
base::Result<std::string> moveAside(const std::string& path, base::Time now) {
  const base::CivilTime t = base::ToCivil(base::In(now, base::Zone::kUTC));
  std::string to = fmt::format("{}.broken-{:04d}{:02d}{:02d}T{:02d}{:02d}{:02d}Z", path, t.year, t.month, t.day,
                               t.hour, t.minute, t.second);
  if (auto s = base::Rename(path, to); !s) return std::unexpected(s.error());
  return to;
}

// Returns the changes made, empty if none. The caller must hold homeMu_, since the file is read,
// changed in memory and written back whole.
base::Result<std::vector<std::string>> workService::ensureClaudeJSON(const std::string& home,
                                                                     const fsperm::Applier& applier,
                                                                     const std::vector<std::string>& trusted) {
  const std::string path = base::Join(home, kClaudeJSON);
  std::vector<std::string> changes;

  // Writes the template under the change text; answers whether to go on with the trusted list.
  auto writeTemplate = [&](std::string change) -> base::Result<bool> {
    auto text = homeTemplate(layout_, "claude.json");
    if (!text) return std::unexpected(text.error());
    if (auto w = applier.WriteFile(path, *text, fsperm::Kind::Private); !w) return std::unexpected(w.error());
    changes.push_back(std::move(change));
    // With no extra directories to trust, the template stands as written and the caller returns
    // early. Otherwise the file is read back and goes through the same merge as an existing one.
    return !trusted.empty();
  };

  auto data = base::ReadRegularFile(path);
  // Just a missing file is created here. Any other read error, such as denied permission, is
  // returned below and leaves the file untouched.
  if (!data && data.error().Is(base::kNotExist)) {
    auto more = writeTemplate("write .claude.json");
    if (!more) return std::unexpected(more.error());
    if (!*more) return changes;
    data = base::ReadRegularFile(path);
  }
  if (!data) return std::unexpected(data.error());

  auto obj = decodeObject(*data);
  if (!obj) {
    // The rename comes before the template is written, so the member's old content survives under
    // the new name.
    auto moved = moveAside(path, now());
    if (!moved) return std::unexpected(moved.error());
    log_.Warn(".claude.json is not valid JSON; replaced by the template", {{"path", path}, {"moved_to", *moved}});
    auto more = writeTemplate("replace invalid .claude.json");
    if (!more) return std::unexpected(more.error());
    if (!*more) return changes;
    data = base::ReadRegularFile(path);
    if (!data) return std::unexpected(data.error());
    obj = decodeObject(*data);
    // A template that does not decode either ends the call with an error instead of another round
    // of moving aside.
    if (!obj) return std::unexpected(obj.error());
  }

  bool changed = false;
  auto onboarding = obj->find("hasCompletedOnboarding");
  if (!isTrue(onboarding == obj->end() ? nullptr : &*onboarding)) {
    (*obj)["hasCompletedOnboarding"] = true;
    changes.push_back("set hasCompletedOnboarding in .claude.json");
    changed = true;
  }

  nlohmann::json projects = nlohmann::json::object();
  // Works on a copy. A projects value that is not an object counts as empty and is replaced once a
  // directory is added.
  if (auto p = obj->find("projects"); p != obj->end() && p->is_object()) projects = *p;
  std::vector<std::string> dirs{layout_.ProjectsDir()};
  dirs.insert(dirs.end(), trusted.begin(), trusted.end());
  for (const std::string& dir : dirs) {
    if (dir.empty()) continue;
    // The cleaned path is the key for both lookup and writing, so a directory listed twice is
    // added once: the second pass finds it accepted.
    const std::string clean = base::Clean(dir);
    nlohmann::json entry = nlohmann::json::object();
    // Starts from the existing entry so that its other fields are kept.
    if (auto e = projects.find(clean); e != projects.end() && e->is_object()) entry = *e;
    auto accepted = entry.find("hasTrustDialogAccepted");
    if (isTrue(accepted == entry.end() ? nullptr : &*accepted)) continue;
    entry["hasTrustDialogAccepted"] = true;
    projects[clean] = std::move(entry);
    (*obj)["projects"] = projects;
    changes.push_back("trust " + clean + " in .claude.json");
    changed = true;
  }

  // Without a change the file is not rewritten.
  if (changed) {
    auto text = encodeObject(*obj);
    if (!text) return std::unexpected(text.error());
    if (auto w = applier.WriteFile(path, *text, fsperm::Kind::Private); !w) return std::unexpected(w.error());
  }
  return changes;
}

base::Result<std::vector<std::string>> workService::ensureClaudeSettings(const std::string& home,
                                                                         const fsperm::Applier& applier) {
  const std::string path = base::Join(home, kClaudeSettings);
  // The settings may hold hooks, which run as the member: the file is the member's alone.
  constexpr fsperm::Kind kind = fsperm::Kind::AdminOnly;
  auto writeTemplate = [&](std::string change) -> base::Result<std::vector<std::string>> {
    auto text = homeTemplate(layout_, "claude-settings.json");
    if (!text) return std::unexpected(text.error());
    if (auto w = applier.WriteFile(path, *text, kind); !w) return std::unexpected(w.error());
    return std::vector<std::string>{std::move(change)};
  };

  auto data = base::ReadRegularFile(path);
  // The template is final here; unlike .claude.json, it is not read back and merged.
  if (!data && data.error().Is(base::kNotExist)) return writeTemplate("write .claude/settings.json");
  if (!data) return std::unexpected(data.error());
  auto obj = decodeObject(*data);
  if (!obj) {
    auto moved = moveAside(path, now());
    if (!moved) return std::unexpected(moved.error());
    log_.Warn(".claude/settings.json is not valid JSON; replaced by the template",
              {{"path", path}, {"moved_to", *moved}});
    return writeTemplate("replace invalid .claude/settings.json");
  }

  auto days = obj->find("cleanupPeriodDays");
  std::optional<double> n = days == obj->end() ? std::nullopt : numberOf(*days);
  // Failing to fix the mode is just logged, because the settings themselves are already right.
  if (n && *n >= kCleanupDays) {
    // Nothing to write; an older file may still be open to the group.
    if (auto f = applier.FixFile(path, kind); !f && !f.error().Is(base::kNotExist)) {
      log_.Warn("cannot tighten the mode of .claude/settings.json", {{"path", path}, {"err", f.error()}});
    }
    return std::vector<std::string>{};
  }
  (*obj)["cleanupPeriodDays"] = static_cast<int64_t>(kCleanupDays);
  auto text = encodeObject(*obj);
  if (!text) return std::unexpected(text.error());
  if (auto w = applier.WriteFile(path, *text, kind); !w) return std::unexpected(w.error());
  return std::vector<std::string>{"set cleanupPeriodDays in .claude/settings.json"};
}

base::Result<std::vector<std::string>> workService::prepareHomeFiles(const std::string& home,
                                                                     const fsperm::Applier& applier,
                                                                     const std::vector<std::string>& trusted) {
  // Held over both files' read and write, so that concurrent calls on this service cannot drop
  // each other's trusted directories. The ensure functions do not lock themselves.
  std::lock_guard<std::mutex> hold(homeMu_);
  // The message names the path; the underlying error is attached as the cause.
  auto cannotPrepare = [](const std::string& path, const base::Error& err) -> base::Error {
    return apiErr(500, "internal_error", "无法准备 {}。", path).because(err);
  };

  auto changes = ensureClaudeJSON(home, applier, trusted);
  if (!changes) return std::unexpected(cannotPrepare(base::Join(home, kClaudeJSON), changes.error()));

  struct dir {
    std::string_view rel;
    fsperm::Kind kind;
  };
  // Parents come before children: .dovrel before .dovrel/sessions, and .claude before the settings
  // file written into it below.
  for (const dir& d : {dir{".claude", fsperm::Kind::Private}, dir{".dovrel", fsperm::Kind::Private},
                       dir{".dovrel/sessions", fsperm::Kind::Private}, dir{".talvora", fsperm::Kind::AdminOnly}}) {
    const std::string path = base::Join(home, d.rel);
    auto made = applier.CreateDir(path, d.kind);
    if (!made) return std::unexpected(apiErr(500, "internal_error", "无法创建目录 {}。", path).because(made.error()));
    // CreateDir's value tells whether it made the directory, so one that already existed is not
    // reported.
    if (*made) changes->push_back("mkdir " + std::string(d.rel));
  }

  auto settings = ensureClaudeSettings(home, applier);
  if (!settings) return std::unexpected(cannotPrepare(base::Join(home, kClaudeSettings), settings.error()));
  changes->insert(changes->end(), settings->begin(), settings->end());
  return changes;
}

}  // namespace dovrel::dovreld::core

// The member's home as an agent needs it before it starts: Claude Code's user file and settings,
// and the service's folders. Every step reads what is there and changes only what is missing or
// wrong, so preparing a home that is ready changes nothing.
#include <time.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"
#include "research/cmd/dovreld/workcopies/workcopies.h"
#include "research/internal/templates/templates.h"

namespace dovrel::dovreld::workcopies {

namespace {

using Object = nlohmann::json;  // keys sorted, as the files are written

constexpr int64_t kMinCleanupDays = 36500;

// Reads a home file that must hold one JSON object, numbers kept as written.
base::Result<Object> decodeObject(std::string_view text) {
  auto v = base::ParseJSON<Object>(text, {.keep_number_text = true});
  if (!v) return base::Fail(v.error());
  if (!v->is_object()) return base::Fail("not a JSON object");
  return std::move(*v);
}

// Writes a home file: two-space indentation, keys in order, no HTML escapes, final newline.
base::Result<std::string> encodeObject(const Object& o) {
  return base::MarshalJSON(o, {.escape_html = false, .indent = true, .final_newline = true});
}

// Returns path with ".broken-<UTC time>" appended: where a file that is no JSON object is kept.
std::string brokenName(const std::string& path, base::Time now) {
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(now));
  struct tm t {};
  gmtime_r(&secs, &t);
  return fmt::format("{}.broken-{:04}{:02}{:02}T{:02}{:02}{:02}Z", path, t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec);
}

bool isTrue(const Object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// Returns the number n holds (a kept literal or a plain number), or nullopt.
std::optional<double> numberOf(const Object& n) {
  if (n.is_number()) return n.get<double>();
  if (std::optional<std::string_view> text = base::RawJSONText(n)) {
    auto v = base::ParseJSON<Object>(*text);
    if (v && v->is_number()) return v->get<double>();
  }
  return std::nullopt;
}

// What one JSON file of the home looks like when it is ready.
struct homeFile {
  std::string rel;                                  // path below the home, for the change texts
  std::string templateName;                         // the home set's file written when it is missing
  std::function<void(Object&, std::vector<std::string>&)> fix;  // makes it ready, adding changes
};

}  // namespace

base::Result<std::vector<std::string>> workService::prepareHomeFiles(const std::string& home,
                                                                     const fsperm::Applier& applier,
                                                                     const std::vector<std::string>& trusted) {
  std::lock_guard held(homeMu_);
  std::vector<std::string> changes;
  auto cannotPrepare = [](const std::string& path, const base::Error& cause) {
    return base::Fail(apiErr(500, "internal_error", "无法准备 {}。", path).because(cause));
  };

  std::optional<templates::Files> rendered;  // the home set, rendered once when needed
  auto templateFile = [&](const std::string& name) -> base::Result<std::string> {
    if (!rendered) {
      auto files = templates::Render("home", templates::HomeData{.ProjectsDir = layout_.ProjectsDir()});
      if (!files) return base::Fail(files.error());
      rendered = std::move(*files);
    }
    auto it = rendered->find(name);
    if (it == rendered->end()) return base::Fail(fmt::format("home template set has no {}", name));
    return it->second;
  };

  // Brings one JSON file into shape: written from the template when missing or not an object
  // (the broken one kept aside), then fixed and written back when the fix changed something.
  auto ensureFile = [&](const homeFile& f) -> base::Status {
    const std::string path = base::Join(home, f.rel);
    Object o;
    base::Result<std::string> text = base::ReadRegularFile(path);
    std::optional<std::string> wrote;  // the change of writing the template
    if (!text && !text.error().Is(base::kNotExist)) return base::Fail(text.error());
    if (text) {
      if (auto decoded = decodeObject(*text)) {
        o = std::move(*decoded);
      } else {
        std::string aside = brokenName(path, now());
        if (auto st = base::Rename(path, aside); !st) return st;
        log_.Warn(f.rel + " is not valid JSON; replaced by the template", {{"path", path}, {"moved_to", aside}});
        wrote = "replace invalid " + f.rel;
      }
    } else {
      wrote = "write " + f.rel;
    }
    if (wrote) {
      auto t = templateFile(f.templateName);
      if (!t) return base::Fail(t.error());
      if (auto w = applier.WriteFile(path, *t, fsperm::Kind::Private); !w) return base::Fail(w.error());
      changes.push_back(*wrote);
      auto decoded = decodeObject(*t);
      if (!decoded) return base::Fail(decoded.error());
      o = std::move(*decoded);
    }
    std::vector<std::string> fixed;
    f.fix(o, fixed);
    if (fixed.empty()) return base::Ok();
    auto out = encodeObject(o);
    if (!out) return base::Fail(out.error());
    if (auto w = applier.WriteFile(path, *out, fsperm::Kind::Private); !w) return base::Fail(w.error());
    changes.insert(changes.end(), fixed.begin(), fixed.end());
    return base::Ok();
  };

  std::vector<std::string> trust{layout_.ProjectsDir()};
  for (const std::string& d : trusted) {
    if (!d.empty()) trust.push_back(d);
  }
  homeFile claudeJSON{".claude.json", "claude.json", [&](Object& o, std::vector<std::string>& fixed) {
                        if (!isTrue(o, "hasCompletedOnboarding")) {
                          o["hasCompletedOnboarding"] = true;
                          fixed.push_back("set hasCompletedOnboarding in .claude.json");
                        }
                        auto it = o.find("projects");
                        Object projects = it != o.end() && it->is_object() ? *it : Object::object();
                        bool changed = false;
                        for (const std::string& d : trust) {
                          std::string dir = base::Clean(d);
                          auto p = projects.find(dir);
                          Object entry = p != projects.end() && p->is_object() ? *p : Object::object();
                          if (isTrue(entry, "hasTrustDialogAccepted")) continue;
                          entry["hasTrustDialogAccepted"] = true;
                          projects[dir] = std::move(entry);
                          changed = true;
                          fixed.push_back("trust " + dir + " in .claude.json");
                        }
                        if (changed) o["projects"] = std::move(projects);
                      }};
  if (auto st = ensureFile(claudeJSON); !st) return cannotPrepare(base::Join(home, ".claude.json"), st.error());

  struct dirSpec {
    const char* rel;
    fsperm::Kind kind;
  };
  for (const dirSpec& d : {dirSpec{".claude", fsperm::Kind::Private}, dirSpec{".dovrel", fsperm::Kind::Private},
                           dirSpec{".dovrel/sessions", fsperm::Kind::Private},
                           dirSpec{".talvora", fsperm::Kind::AdminOnly}}) {
    std::string path = base::Join(home, d.rel);
    auto made = applier.CreateDir(path, d.kind);
    if (!made) return base::Fail(apiErr(500, "internal_error", "无法创建目录 {}。", path).because(made.error()));
    if (*made) changes.push_back(std::string("mkdir ") + d.rel);
  }

  homeFile settings{".claude/settings.json", "claude-settings.json", [](Object& o, std::vector<std::string>& fixed) {
                      auto it = o.find("cleanupPeriodDays");
                      std::optional<double> days = it == o.end() ? std::nullopt : numberOf(*it);
                      if (days && *days >= kMinCleanupDays) return;
                      o["cleanupPeriodDays"] = kMinCleanupDays;
                      fixed.push_back("set cleanupPeriodDays in .claude/settings.json");
                    }};
  if (auto st = ensureFile(settings); !st) return cannotPrepare(base::Join(home, ".claude/settings.json"), st.error());
  return changes;
}

}  // namespace dovrel::dovreld::workcopies

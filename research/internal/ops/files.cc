// A project's own files in the team root (project.yaml, CLAUDE.md) and their history copies.
#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "research/internal/ops/env.h"

namespace dovrel::ops {

base::Result<std::pair<templates::Files, project::Project>> Env::renderProject(
    std::string_view name, std::string_view label) {
  if (!project::IsSlug(name)) {
    return base::Fail(fmt::format(
        "project name {} must be lowercase letters, digits and single hyphens, starting with a letter",
        base::Quote(name)));
  }
  if (!project::ValidName(name)) {
    return base::Fail(fmt::format("project name {} is reserved by Gitea; choose another",
                                  base::Quote(name)));
  }
  auto files = templates::Render("project", templates::ProjectData{std::string(name), std::string(label)});
  if (!files) return base::Fail(files.error());
  auto p = project::Parse((*files)["project.yaml"]);
  if (!p) {
    return base::Fail(base::Error::Wrap(
        p.error(), "the generated project.yaml would be invalid (check the name and --title)"));
  }
  return std::pair{std::move(*files), std::move(*p)};
}

base::Result<std::optional<project::Project>> Env::initProject(const base::Context& ctx,
                                                               std::string_view name,
                                                               std::string_view titleOrID) {
  std::string label(titleOrID.empty() ? name : titleOrID);
  auto rendered = renderProject(name, label);
  if (!rendered) return base::Fail(rendered.error());
  auto& [files, planned] = *rendered;

  if (auto ws = Talvora.ResolveWorkspace(ctx, Cfg.Talvora.Workspace); !ws) return base::Fail(ws.error());
  auto list = Talvora.Projects(ctx);
  if (!list) return base::Fail(list.error());
  bool found = false;
  for (const auto& p : *list) found = found || p.ID == label;
  for (const auto& p : *list) found = found || p.Title == label;
  if (!found) {
    change("talvora", "create project " + base::Quote(label));
    if (!DryRun) {
      if (auto made = Talvora.CreateProject(ctx, label); !made) return base::Fail(made.error());
    }
  }

  ensureBaseDirs();
  workcopy::Layout l = layout();
  if (!ensureDir(l.ProjectDir(name), 0755)) return base::Fail(Err().error());
  bool wroteYAML = writeOnce(l.ProjectFile(name), files["project.yaml"]);
  writeOnce(l.ProjectClaudeMD(name), files["CLAUDE.md"]);
  if (DryRun && wroteYAML) return std::optional<project::Project>(std::move(planned));
  return std::optional<project::Project>();
}

bool Env::writeOnce(const std::string& path, std::string_view data) {
  auto st = base::Lstat(path);
  if (!st && st.error().Is(base::kNotExist)) return writeFile(path, data, 0644);
  if (!st) {
    fail(st.error());
    return false;
  }
  note(path + " exists; left as is");
  return false;
}

std::string Env::historyDir(std::string_view name) const {
  return base::Join({Cfg.TeamRoot, "etc", "history", name});
}

std::string Env::datedName(const std::string& path) const {
  std::string stamped = path + "." + base::FormatStamp(Now());
  std::string candidate = stamped;
  for (int n = 2;; n++) {
    auto st = base::Lstat(candidate);
    // Free, or not even lookable: the write that follows meets (and reports) the same failure.
    if (!st) return candidate;
    candidate = stamped + "-" + std::to_string(n);
  }
}

void Env::syncHistory(std::string_view name) {
  workcopy::Layout l = layout();
  const std::pair<const char*, std::string> pairs[] = {
      {"project.yaml", l.ProjectFile(name)},
      {"CLAUDE.md", l.ProjectClaudeMD(name)},
  };
  for (const auto& [file, source] : pairs) {
    auto data = base::ReadRegularFile(source);
    if (!data) {
      if (data.error().Is(base::kNotExist)) {
        note(source + " does not exist; no history copy");
      } else {
        fail(data.error());
      }
      continue;
    }
    if (!ensureDir(base::Join({Cfg.TeamRoot, "etc", "history"}), 0700) ||
        !ensureDir(historyDir(name), 0700)) {
      return;
    }
    std::string latest = base::Join(historyDir(name), file);
    auto copy = base::ReadRegularFile(latest);
    if (!copy && !copy.error().Is(base::kNotExist)) {
      fail(copy.error());
      continue;
    }
    bool changed = !copy || *copy != *data;
    if (writeFile(latest, *data, 0600) && changed) writeFile(datedName(latest), *data, 0600);
  }
}

}  // namespace dovrel::ops

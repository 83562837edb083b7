/*
 * Lays out team-root folder trees on disk and lists the problems that loading the full one
 * reports. Both builders write through the same two helpers and turn a thrown filesystem error
 * into a failed status, leaving behind what was already written. The project texts and the problem
 * list belong together: a change to a faulty project here needs the matching change in the list.
 */
#include "testkit/teamroot/teamroot.h"

#include <filesystem>
#include <fstream>
#include <system_error>

namespace testkit::teamroot {
namespace {

namespace fs = std::filesystem;

// The stream is a temporary that closes at the end of its statement, so the text is written before
// the mode is set. Setting the mode explicitly makes it independent of the umask.
void Write(const fs::path& path, const std::string& text, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
  fs::permissions(path, mode);
}

std::string ProjectFile(const std::string& name, const std::string& talvora, const std::string& rest = "") {
  return "version: 1\nname: " + name + "\ntalvora_project: " + talvora + "\n" + rest;
}

}  // namespace

base::Status Make(const std::string& root) {
  try {
    const fs::path r(root);
    const fs::path p = r / "projects";
    Write(p / "alpha/project.yaml",
          ProjectFile("alpha", "Alpha", "gpu:\n  spec: 4090\n  idle_minutes: 30\nuses: [vision, nolib]\n"));
    Write(p / "alpha/CLAUDE.md", "# alpha\n");
    Write(p / "alpha/code/main/README.md", "alpha\n");
    fs::create_directories(p / "alpha/code/dev-12/src");
    fs::create_directories(p / "alpha/docs/DEV-12");
    fs::create_directories(p / "alpha/outputs");
    Write(p / "vision/project.yaml", ProjectFile("vision", "Vision Lab"));
    Write(p / "datasets/project.yaml", ProjectFile("datasets", "Datasets"));
    fs::create_directories(p / "beta/code/main");
    Write(p / "broken/project.yaml", ProjectFile("broken", "Broken", "colour: red\n"));
    Write(p / "delta/project.yaml", ProjectFile("epsilon", "Delta"));
    Write(r / "linked/gamma/project.yaml", ProjectFile("gamma", "Gamma"));
    // The target is relative to the link's own folder, so projects/gamma resolves to linked/gamma
    // below the root. Creating a link that exists throws, so a second Make on the same root fails
    // here.
    fs::create_directory_symlink("../linked/gamma", p / "gamma");
    Write(p / "cyc-a/project.yaml", ProjectFile("cyc-a", "Cycle A", "uses: [cyc-b]\n"));
    Write(p / "cyc-b/project.yaml", ProjectFile("cyc-b", "Cycle B", "uses: [cyc-a]\n"));
    Write(r / "bin/lab", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    Write(r / "bin/claude", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    Write(r / "etc/gitea-token", "fixture-token\n", fs::perms(0600));
    fs::create_directories(r / "var");
  } catch (const fs::filesystem_error& e) {
    return base::Fail(std::string("team-root fixture: ") + e.what());
  }
  return base::Ok();
}

base::Status MakeOne(const std::string& root, const std::string& name, const std::string& talvoraProject) {
  try {
    const fs::path r(root);
    const fs::path p = r / "projects" / name;
    // The added quotes keep YAML from reading a name such as 123 as a number.
    Write(p / "project.yaml", ProjectFile(name, "\"" + talvoraProject + "\""));
    Write(p / "CLAUDE.md", "# " + name + "\n");
    Write(p / "code/main/README.md", name + "\n");
    fs::create_directories(p / "docs");
    fs::create_directories(p / "outputs");
    Write(r / "bin/lab", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    Write(r / "bin/claude", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    Write(r / "etc/gitea-token", "fixture-token\n", fs::perms(0600));
    fs::create_directories(r / "var");
  } catch (const fs::filesystem_error& e) {
    return base::Fail(std::string("team-root fixture: ") + e.what());
  }
  return base::Ok();
}

// Paths are joined as plain text, so root must be spelled as it was for the loader.
std::vector<std::string> ExpectedProblems(const std::string& root) {
  const std::string p = root + "/projects";
  return {
      p + "/broken/project.yaml: project.yaml: line 4: unknown key \"colour\"",
      p + "/delta/project.yaml: name \"epsilon\" does not match the directory",
      "alpha: uses: \"nolib\" is not a project",
      "uses: cycle cyc-a -> cyc-b -> cyc-a",
  };
}

}  // namespace testkit::teamroot

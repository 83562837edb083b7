/*
 * Creates, reads and checks the Markdown documents of research threads inside one doc-space
 * folder. File access goes through openBelow, which walks the path level by level from an open
 * descriptor; writeNew creates files at the end of that walk and readBelow reads them. Skeletons
 * and decision files are built on writeNew, while the plan snapshot, the conclusion check and the
 * next step share readBelow and its byte limits. No state is kept between calls, so the folder
 * itself decides what exists, and a writer that loses a race learns of it from the exclusive
 * create.
 */
#include "research/cmd/dovreld/lineage/docs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include <fmt/format.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/cmd/dovreld/frame/api.h"
#include "research/cmd/dovreld/lineage/internal.h"

namespace dovrel::dovreld::lineage {

// Opens the folder rel ("/"-separated, relative) below root, one level at a time, never through
// a symbolic link; with make, missing levels (and root itself) are created. "." and ".." levels
// are refused, so the walk cannot leave root.
base::Result<base::UniqueFd> openBelow(const std::string& root, std::string_view rel, bool make) {
  // The root is made by path, before any descriptor exists; the levels below it are made relative
  // to the descriptor of the level above.
  if (make) {
    if (base::Status st = base::MkdirAll(root, 0775); !st) return base::Fail(st.error());
  }
  // O_NOFOLLOW is not asked for here: the caller chooses the root, and the refusal of links starts
  // with the first level below it.
  base::Result<base::UniqueFd> fd = base::Open(root, O_RDONLY | O_DIRECTORY);
  if (!fd) return base::Fail(fd.error());
  std::string at = root;
  for (std::string_view level : base::Split(rel, "/")) {
    // Doubled, leading and trailing slashes give empty levels, so "threads//a/" walks the same as
    // "threads/a". An empty rel returns the root's own descriptor.
    if (level.empty()) continue;
    at = base::Join(at, level);
    if (level == "." || level == "..") return base::Fail(base::PathError("open", at, EINVAL));
    std::string name(level);
    // EEXIST is no failure: the level may be an old folder or one that another writer has just
    // made. If it is a file or a link instead, the openat below refuses it.
    if (make && mkdirat(fd->get(), name.c_str(), 0775) != 0 && errno != EEXIST) {
      return base::Fail(base::PathError("mkdir", at, errno));
    }
    // O_NOFOLLOW guards just the last component of a path, which is why each call opens a single
    // name. Opening the joined path at once would follow links in the middle levels.
    int next = openat(fd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return base::Fail(base::PathError("open", at, errno));
    *fd = base::UniqueFd(next);
  }
  return fd;
}

// Reads at most max bytes of the regular file rel below root, through no link.
base::Result<std::string> readBelow(const std::string& root, std::string_view rel, size_t max) {
  // "threads/a/plan.md" gives the parent "threads/a" and the name "plan.md"; a bare "plan.md"
  // gives an empty parent, so the file is sought directly in root.
  std::string_view parent = rel.substr(0, rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/'));
  std::string name(rel.substr(parent.empty() ? 0 : parent.size() + 1));
  base::Result<base::UniqueFd> dir = openBelow(root, parent, false);
  if (!dir) return base::Fail(dir.error());
  const std::string path = base::Join(root, rel);
  // The file is opened by name in the folder just walked to; path is passed along as the full name
  // of the same file.
  base::Result<base::UniqueFd> file = base::OpenRegularAt(dir->get(), name, path, base::Links::kRefuse);
  if (!file) return base::Fail(file.error());
  return base::ReadAllLimited(file->get(), max);
}

namespace {

// Returns the names in the folder rel below root, reached through no link; an unreadable folder
// gives none.
std::vector<std::string> listBelow(const std::string& root, std::string_view rel) {
  std::vector<std::string> out;
  base::Result<base::UniqueFd> dir = openBelow(root, rel, false);
  if (!dir) return out;
  DIR* d = fdopendir(dir->release());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") out.emplace_back(name);
  }
  // closedir also closes the descriptor, which release took away from the UniqueFd above so that
  // it is not closed twice.
  closedir(d);
  return out;
}

// The path is relative to the doc-space folder, ready for openBelow, and the same form is returned
// to callers and shown in messages.
std::string threadDir(std::string_view slug) { return fmt::format("threads/{}", slug); }

// The view points into the node, so it must not outlive n.
std::string_view slugOf(const dovrelapi::LineageNode* n) { return n == nullptr ? "" : std::string_view(n->slug); }

}  // namespace

std::string ideaText(std::string_view title, std::string_view slug, std::string_view identifier) {
  return fmt::format("# 想法：{}\n\n> 线 {}（{}）\n\n## 动机\n\n## 假设\n\n## 成功的标准\n", title, slug, identifier);
}

// The last heading must stay one that nextHeading in readNext accepts; otherwise text that people
// put under it would not be found as the next step.
std::string planText(std::string_view title) {
  return fmt::format("# 计划：{}\n\n## 现在的认识\n\n## 接下来做什么\n", title);
}

base::Result<bool> lineageDocs::writeNew(std::string_view rel, std::string_view content) const {
  size_t slash = rel.rfind('/');
  std::string_view parent = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  // The parent folders are made and opened first, and the file is then created relative to that
  // descriptor, so swapping a folder for a link in between cannot redirect the write.
  base::Result<base::UniqueFd> d = openBelow(dir, parent, true);
  if (!d) return base::Fail(d.error());
  const std::string path = base::Join(dir, rel);
  // openBelow checks the levels of the parent only, so the last part of rel needs its own check. A
  // rel that ends in "/" has an empty name and fails here.
  if (name.empty() || name == "." || name == "..") return base::Fail(base::PathError("open", path, EINVAL));
  // O_EXCL also refuses a link in the document's place: it counts as an existing document.
  int fd = openat(d->get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0664);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    return base::Fail(base::PathError("open", path, errno));
  }
  base::UniqueFd file(fd);
  if (base::Status st = base::WriteAll(fd, content); !st) return base::Fail(st.error());
  // Closing by hand lets an error that the system reports only at close reach the caller; release
  // first keeps the destructor from closing the same descriptor again.
  if (close(file.release()) != 0) return base::Fail(base::PathError("close", path, errno));
  return true;
}

skeletonOutcome lineageDocs::threadSkeleton(std::string_view slug, std::string_view title,
                                            std::string_view identifier) const {
  skeletonOutcome out;
  const std::pair<std::string, std::string> docs[] = {
      {threadDir(slug) + "/idea.md", ideaText(title, slug, identifier)},
      {threadDir(slug) + "/plan.md", planText(title)},
  };
  // idea.md comes first, and a failure ends the loop, so created may hold idea.md while error
  // tells why plan.md was not written. Calling again adds just what is absent.
  for (const auto& [rel, text] : docs) {
    base::Result<bool> made = writeNew(rel, text);
    if (!made) {
      out.error = made.error();
      return out;
    }
    // A false answer means the document was already there; it is neither listed nor treated as an
    // error.
    if (*made) out.created.push_back(rel);
  }
  return out;
}

base::Result<std::string> lineageDocs::writeDecision(std::string_view thread, std::string_view exp,
                                                     std::string_view identifier,
                                                     const dovrelapi::LineageNode* parent,
                                                     const dovrelapi::LineageNode* latest,
                                                     std::string_view text) const {
  // At least three digits are needed, matching the {:03} padding below: "D1000-x.md" counts,
  // "D12-x.md" does not.
  static const RE2 numbered(R"(^D(\d{3,})-)");
  const std::string folder = threadDir(thread) + "/decisions";
  uint64_t next = 1;
  // Takes one more than the highest number found, not the first gap: D001 and D007 lead to 8. A
  // missing or unreadable folder leaves next at 1.
  for (const std::string& name : listBelow(dir, folder)) {
    std::string digits;
    if (!RE2::PartialMatch(name, numbered, &digits)) continue;
    // Digits too large for 64 bits fail to parse, and that name is then ignored.
    base::Result<uint64_t> n = base::ParseUint(digits, 10, 64);
    if (n && *n >= next) next = *n + 1;
  }
  // The first ten characters of an RFC 3339 time are its date, here in the local zone.
  const std::string date = base::FormatRFC3339(now(), base::Zone::kLocal).substr(0, 10);
  const std::string body = fmt::format(
      "# 决定：从 {} 分出 {}\n\n{}\n\n- 实验：{}（{}）\n- 父实验：{}\n- 当时最新的定稿实验：{}\n- 日期：{}\n", slugOf(parent),
      exp, base::TrimSpace(text), exp, identifier, slugOf(parent), slugOf(latest), date);
  // A false from writeNew means that this very name has appeared since the listing, so the next
  // number is tried. The bound of 100 attempts keeps the loop finite.
  for (int i = 0; i < 100; ++i, ++next) {
    std::string rel = fmt::format("{}/D{:03}-{}.md", folder, next, exp);
    base::Result<bool> made = writeNew(rel, body);
    if (!made) return base::Fail(made.error());
    if (*made) return rel;
  }
  return base::Fail(base::Error("no free decision number"));
}

planSnap lineageDocs::planSnapshot(const base::Context& ctx, workcopy::Git git, std::string_view thread) const {
  planSnap out;
  const std::string rel = threadDir(thread) + "/plan.md";
  // A missing plan does not end the call: path and snapshot stay empty and the head commit is
  // still asked for.
  if (base::Result<std::string> text = readBelow(dir, rel, kPlanBytes)) {
    out.path = rel;
    out.snapshot = std::move(*text);
  }
  // The doc space is written by agents: its own configuration must not run anything, and only
  // this folder is trusted whoever owns it.
  git.Config.push_back({"core.fsmonitor", "false"});
  // git is this call's own copy, so the added settings do not reach the caller's object.
  git.Config.push_back({"safe.directory", dir});
  // The snapshot comes from the file on disk and the head from the repository, so the text may
  // hold edits that the commit lacks.
  if (base::Result<std::string> head = git.Run(ctx, dir, {"rev-parse", "HEAD"})) {
    out.head = std::string(base::TrimSpace(*head));
  }
  return out;
}

base::Status lineageDocs::checkConclusion(std::string_view thread) const {
  // The word boundaries demand a free-standing identifier: "x20260301-101500-ab12" fails because x
  // and 2 are both word characters.
  static const RE2 runID(R"(\b\d{8}-\d{6}-[0-9a-f]{4}\b)");
  const std::string rel = threadDir(thread) + "/conclusion.md";
  base::Result<std::string> text = readBelow(dir, rel, kConclusionBytes);
  if (!text) {
    return base::Fail(apiErr(422, "no_conclusion", "结题前先写 docs/{}（结论，引用汇总表或运行编号）。", rel));
  }
  size_t chars = 0;
  for (std::string_view line : base::Split(*text, "\n")) {
    line = base::TrimSpace(line);
    if (line.empty() || line.starts_with("#")) continue;
    // Runes are counted, not bytes, so 40 Chinese characters (120 bytes in UTF-8) reach the limit
    // below. Headings and blank lines add nothing, so a bare outline stays at 0.
    chars += base::RuneCount(line);
  }
  if (chars < 40) return base::Fail(apiErr(422, "no_conclusion", "docs/{} 还几乎是空的，先把结论写完。", rel));
  const std::string summary = fmt::format("summary/{}", thread);
  // Either reference is enough, and it is sought in the whole text, headings included.
  if (text->find(summary) != std::string::npos || RE2::PartialMatch(*text, runID)) return base::Ok();
  return base::Fail(apiErr(422, "no_conclusion", "docs/{} 要引用汇总表（链接到 summary/{}）或至少一个运行编号。", rel, thread));
}

std::string readNext(const std::string& dir, std::string_view slug) {
  // The heading must consist of the title alone, apart from spaces around it; "## Next steps for
  // May" does not open the section.
  static const RE2 nextHeading(R"((?i)^(#{1,6})\s*(接下来做什么|下一步|next( steps?)?)\s*$)");
  static const RE2 anyHeading(R"(^#{1,6}\s)");
  if (dir.empty()) return "";
  base::Result<std::string> text = readBelow(dir, threadDir(slug) + "/plan.md", kPlanBytes);
  if (!text) return "";
  std::vector<std::string_view> kept;
  bool inside = false;
  for (std::string_view line : base::Split(*text, "\n")) {
    // Lines are dropped until the heading is seen. It is matched on the trimmed line, so an
    // indented one opens the section too.
    if (!inside) {
      inside = RE2::PartialMatch(base::TrimSpace(line), nextHeading);
      continue;
    }
    // The untrimmed line is matched here, so an indented "## x" remains part of the text. The
    // heading that ends a section is used up: a next-step heading directly after another closes
    // the first and opens nothing. A later one can open the section again, and its lines are then
    // appended.
    if (RE2::PartialMatch(line, anyHeading)) {
      inside = false;
      continue;
    }
    kept.push_back(base::TrimRight(line, " \t\r"));
  }
  std::string next(base::TrimSpace(base::Join(kept, "\n")));
  // The mark is added after the cut, so a shortened result has 301 characters.
  if (base::RuneCount(next) > 300) return std::string(base::CutRunes(next, 300)) + "…";
  return next;
}

}  // namespace dovrel::dovreld::lineage

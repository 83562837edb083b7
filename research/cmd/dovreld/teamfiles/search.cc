// The search of the area by entry name.
#include "base/strings.h"
#include "research/cmd/dovreld/teamfiles/internal.h"

namespace dovrel::dovreld::teamfiles {

namespace {

constexpr auto kSearchTime = std::chrono::seconds(2);

}  // namespace

// Matches q against each entry's own name, not its path. A search cut short still succeeds,
// returning the hits so far with truncated set.
base::Result<fsSearchResponse> fsService::search(const base::Context& ctx, const fsCaller&, std::string_view folder,
                                                 std::string_view q) {
  if (base::Status s = teamfs::Clean(folder); !s) return base::Fail(fsError(s.error(), folder));
  // Both sides are lowered, so HIT finds hit-1000. A blank q is refused because empty text would
  // match every name.
  const std::string text = base::ToLower(base::TrimSpace(q));
  if (text.empty()) return base::Fail(apiErr(400, "invalid_request", "请输入要找的名字。"));
  const base::Time deadline = now_() + kSearchTime;
  int64_t visited = 0;
  fsSearchResponse out;
  base::Status walked = area_->Walk(folder, [&](const std::string& path, const teamfs::DirEntry& e) -> base::Status {
    // Entries that do not match count too, and the one that passes a limit is not examined.
    if (++visited > kSearchVisits || now_() > deadline || ctx.Done()) {
      out.truncated = true;
      return base::Fail(teamfs::SkipAll());
    }
    if (base::ToLower(e.name()).find(text) == std::string::npos) return base::Ok();
    std::string type = "file";
    if (e.isDir()) {
      type = "dir";
    } else if (e.isLink()) {
      // A link is reported as what it leads to; if Stat fails, it stays a hit of type link.
      auto st = area_->Stat(path);
      type = !st ? "link" : S_ISDIR(st->info.st_mode) ? "dir" : "file";
    }
    out.results.push_back(fsSearchHit{path, std::move(type)});
    // Checked after the push, so the last permitted hit is kept, and truncated is set even if
    // nothing follows.
    if (out.results.size() >= kSearchHits) {
      out.truncated = true;
      return base::Fail(teamfs::SkipAll());
    }
    return base::Ok();
  });
  if (!walked) return base::Fail(fsError(walked.error(), folder));
  return out;
}

}  // namespace dovrel::dovreld::teamfiles

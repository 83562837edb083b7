// The report documents members keep for an issue in its doc space.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <ctime>

#include <re2/re2.h>
#include <yaml-cpp/yaml.h>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "base/timefmt.h"
#include "research/cmd/dovreld/results/reports.h"
#include "research/cmd/dovreld/results/results.h"
#include "research/internal/metrics/metrics.h"

namespace dovrel::dovreld::results {

namespace {

constexpr size_t kMaxReports = 200;
constexpr size_t kHeadBytes = 64 << 10;

// Returns the time of civil fields read in UTC (offset 0) or in the machine's zone.
std::optional<base::Time> civilTime(int y, int mo, int d, int h, int mi, int s, double frac, bool local,
                                    int offset) {
  // tm counts years from 1900 and months from 0, and tm_isdst -1 leaves it to mktime to work out
  // whether summer time applies.
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  tm.tm_isdst = -1;
  // Checked before converting, because mktime and timegm carry a field over instead of failing:
  // month 13 would turn into January of the next year.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 59) return std::nullopt;
  time_t t = local ? std::mktime(&tm) : timegm(&tm);
  // -1 is the failure value but also the real second 1969-12-31T23:59:59Z, so that day is let
  // through.
  if (t == static_cast<time_t>(-1) && !(y == 1969 && mo == 12 && d == 31)) return std::nullopt;
  // Offsets are positive east of UTC, so they are subtracted: 10:00 written with +02:00 has offset
  // 7200 and becomes 08:00 UTC.
  t -= offset;
  return base::Time(std::chrono::seconds(t)) +
         std::chrono::nanoseconds(static_cast<int64_t>(std::llround(frac * 1e9)));
}

// A date or date-time as the YAML reader resolves an unquoted one: the time and the offset it
// was written with (UTC without a zone).
std::optional<base::ZonedTime> yamlTimestamp(const std::string& s) {
  static const RE2 date(R"((\d{4})-(\d\d?)-(\d\d?))");
  static const RE2 stamp(
      R"((\d{4})-(\d\d?)-(\d\d?)(?:[Tt]|[ \t]+)(\d\d?):(\d\d):(\d\d)(\.\d*)?[ \t]*(Z|[-+]\d\d?(?::?\d\d)?)?)");
  int y, mo, d;
  if (RE2::FullMatch(s, date, &y, &mo, &d)) {
    auto t = civilTime(y, mo, d, 0, 0, 0, 0, false, 0);
    if (!t) return std::nullopt;
    return base::ZonedTime{*t, 0};
  }
  int h, mi, sec;
  std::string frac, zone;
  if (!RE2::FullMatch(s, stamp, &y, &mo, &d, &h, &mi, &sec, &frac, &zone)) return std::nullopt;
  int offset = 0;
  if (!zone.empty() && zone != "Z") {
    int sign = zone[0] == '-' ? -1 : 1;
    std::string z = zone.substr(1);
    z.erase(std::remove(z.begin(), z.end(), ':'), z.end());
    int hh = 0, mm = 0;
    // With the colon gone, one or two digits are hours alone. Longer texts are split from the
    // right, so +5:30 and +0530 both give 5 hours and 30 minutes, offset 19800.
    if (z.size() <= 2) {
      hh = std::stoi(z);
    } else {
      hh = std::stoi(z.substr(0, z.size() - 2));
      mm = std::stoi(z.substr(z.size() - 2));
    }
    offset = sign * (hh * 3600 + mm * 60);
  }
  auto t = civilTime(y, mo, d, h, mi, sec, frac.empty() ? 0 : std::stod("0" + frac), false, offset);
  if (!t) return std::nullopt;
  return base::ZonedTime{*t, offset};
}

}  // namespace

std::string yamlText(const YAML::Node& n) {
  if (!n.IsDefined() || n.IsNull()) return "";
  if (!n.IsScalar()) return YAML::Dump(n);
  const std::string& s = n.Scalar();
  // yaml-cpp tags a quoted scalar "!", so a quoted date, number or true skips the conversions
  // below.
  if (n.Tag() == "!" || n.Tag() == "!!str" || n.Tag() == "tag:yaml.org,2002:str") {
    return std::string(base::TrimSpace(s));  // quoted: the text as written
  }
  if (auto t = yamlTimestamp(s)) return base::FormatRFC3339(*t);
  if (s == "true" || s == "True" || s == "TRUE") return "true";
  if (s == "false" || s == "False" || s == "FALSE") return "false";
  static const RE2 integer(R"([-+]?[0-9]+)");
  // Integers keep their digits and do not pass through a double, so long ones lose no precision.
  // Only a leading plus is dropped: +12 gives 12.
  if (RE2::FullMatch(s, integer)) return std::string(s.front() == '+' ? s.substr(1) : s);
  static const RE2 number(R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?)");
  if (RE2::FullMatch(s, number)) {
    if (base::Result<double> d = metrics::ParseFloat(s)) return metrics::FormatFloat(*d);
  }
  return std::string(base::TrimSpace(s));
}

std::optional<base::Time> parseReportTime(std::string_view text) {
  std::string s(base::TrimSpace(text));
  // yamlText has already given an unquoted date a zone, so 2024-05-01 without quotes arrives here
  // as midnight UTC. The same date in quotes reaches the patterns below and means midnight in the
  // machine's zone.
  if (base::Result<base::ZonedTime> t = base::ParseRFC3339(s)) return t->time;
  static const RE2 tSec(R"((\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2}))");
  static const RE2 blankSec(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}):(\d{2}))");
  static const RE2 blankMin(R"((\d{4})-(\d{2})-(\d{2}) (\d{2}):(\d{2}))");
  static const RE2 dateOnly(R"((\d{4})-(\d{2})-(\d{2}))");
  int y, mo, d, h = 0, mi = 0, sec = 0;
  if (RE2::FullMatch(s, tSec, &y, &mo, &d, &h, &mi, &sec) || RE2::FullMatch(s, blankSec, &y, &mo, &d, &h, &mi, &sec) ||
      RE2::FullMatch(s, blankMin, &y, &mo, &d, &h, &mi) || RE2::FullMatch(s, dateOnly, &y, &mo, &d)) {
    return civilTime(y, mo, d, h, mi, sec, 0, true, 0);
  }
  return std::nullopt;
}

reportHeadInfo reportHead(const std::string& path) {
  base::Result<base::UniqueFd> fd = base::OpenRegular(path, base::Links::kRefuse);
  if (!fd) return reportHeadInfo{};
  return reportHeadOf(fd->get());
}

reportHeadInfo reportHeadOf(int fd) {
  reportHeadInfo out;
  base::Result<std::string> read = base::ReadAllLimited(fd, kHeadBytes);
  if (!read) return out;
  std::string_view text = *read;
  std::string_view body = text;
  std::string_view rest = base::TrimPrefix(text, "\xEF\xBB\xBF");
  size_t open = 0;
  if (rest.starts_with("---\n")) {
    open = 4;
  } else if (rest.starts_with("---\r\n")) {
    open = 5;
  }
  if (open > 0) {
    // For "---\ntitle: A\n---\n# B", after begins at title and the search finds the line break at
    // 8, so close is 9. The YAML is then the title line with its break, and body goes on behind
    // the three closing dashes.
    std::string_view after = rest.substr(open);
    // The first later line that begins with --- closes the front matter, whatever follows on it.
    size_t close = std::string_view::npos;
    // A closing line directly after the opening one has no line break before it in after, so the
    // search below would miss it. The front matter is then empty.
    if (after.starts_with("---")) {
      close = 0;
    } else if (size_t at = after.find("\n---"); at != std::string_view::npos) {
      close = at + 1;
    }
    if (close != std::string_view::npos) {
      std::string yaml(after.substr(0, close));
      body = after.substr(close + 3);
      try {
        YAML::Node n = YAML::Load(yaml);
        // A lone scalar or a list has no keys to read. A key missing from a map gives an undefined
        // node, which yamlText turns into an empty text.
        if (n.IsMap()) {
          out.title = yamlText(n["title"]);
          out.reportType = yamlText(n["report_type"]);
          out.createdAt = yamlText(n["created_at"]);
        }
      } catch (const std::exception&) {
        // Front matter that does not read leaves the fields empty.
      }
    }
  }
  if (out.title.empty()) {
    for (std::string_view line : base::Split(body, "\n")) {
      std::string_view t = base::TrimSpace(line);
      // Only a first-level heading counts: "## Notes" has # as its second character and is passed
      // over. The line is already trimmed, so a bare "# " has shrunk to one character and fails
      // the size test.
      if (t.size() >= 2 && t[0] == '#' && (t[1] == ' ' || t[1] == '\t')) {
        out.title = std::string(base::TrimSpace(t.substr(1)));
        break;
      }
    }
  }
  return out;
}

namespace {

struct collected {
  nlohmann::ordered_json report;
  std::string name;
  base::Time sortTime;
};

// Collects the reports below the folder open at dir (rel: its path below the issue folder, ""
// for the issue folder itself). Members edit the doc space, so every level and file is opened
// by name below the one before without following a link: a linked folder or file is passed
// over, never read from wherever it points.
void walk(int dir, const std::string& rel, const std::string& issueDir, std::vector<collected>& out) {
  std::vector<std::string> names;
  // closedir also closes the descriptor behind the listing, so the listing gets one of its own.
  // dir stays open for the calls below and belongs to the caller.
  int listed = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listed < 0) return;
  DIR* d = ::fdopendir(listed);
  if (d == nullptr) {
    ::close(listed);
    return;
  }
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // saved before closedir, which may change it.
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  const bool failed = errno != 0;
  ::closedir(d);
  if (failed) return;  // an unreadable folder is left out
  // readdir promises no order. Sorting makes the cap keep the same reports for the same tree.
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    // The cap covers the issue's whole tree, since the nested walks share out. It counts in walk
    // order, before handleReports sorts by time.
    if (out.size() >= kMaxReports) return;
    const std::string relPath = rel.empty() ? name : rel + "/" + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      // a/b/c/d has 3 slashes and is entered, a/b/c/d/e has 4 and is not, so a listed report lies
      // at most four folders deep.
      if (name.starts_with(".") || name == "card" || std::count(relPath.begin(), relPath.end(), '/') > 3) continue;
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) continue;
      base::UniqueFd held(sub);
      walk(sub, relPath, issueDir, out);
      continue;
    }
    // fstatat did not follow links, so a linked file shows up as a link here and is dropped along
    // with sockets and devices.
    if (!S_ISREG(st.st_mode) || name.starts_with(".")) continue;
    if (name.size() < 3 || !base::EqualFold(std::string_view(name).substr(name.size() - 3), ".md")) continue;
    reportHeadInfo head;
    if (base::Result<base::UniqueFd> f = base::OpenRegularAt(dir, name, relPath, base::Links::kRefuse)) {
      head = reportHeadOf(f->get());
    }
    // Reached also when the open failed: the file is still listed, plan.md under the title plan.
    if (head.title.empty()) head.title = name.substr(0, name.size() - 3);
    base::Time mtime = base::Time(std::chrono::seconds(st.st_mtim.tv_sec)) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
    // A report whose created_at is empty or in no known form sorts by its mtime, while the answer
    // still shows the text as read.
    std::optional<base::Time> created = parseReportTime(head.createdAt);
    out.push_back({nlohmann::ordered_json{{"path", issueDir + "/" + relPath},
                                          {"name", relPath},
                                          {"title", head.title},
                                          {"report_type", head.reportType},
                                          {"created_at", head.createdAt},
                                          {"size", static_cast<int64_t>(st.st_size)},
                                          {"modified", base::FormatRFC3339(
                                                           std::chrono::time_point_cast<std::chrono::nanoseconds>(
                                                               base::Time(std::chrono::seconds(st.st_mtim.tv_sec))),
                                                           base::Zone::kLocal)}},
                   relPath, created.value_or(mtime)});
  }
}

}  // namespace

std::optional<std::pair<std::string, std::string>> issueFolder(const workcopy::Layout& layout,
                                                               const project::Project& project,
                                                               const std::string& identifier) {
  // The platform's identifier names a folder: only an issue key may, so that no answer of the
  // platform leads outside the doc space.
  if (!RE2::FullMatch(identifier, issueKeyPattern())) return std::nullopt;
  const std::string folder = layout.Space(project).Path + "/" + identifier;
  // A folder outside gives a relative path that is ".." or starts with "../". Testing with the
  // slash keeps a name that merely begins with two dots valid.
  base::Result<std::string> rel = base::Rel(layout.ProjectsDir(), folder);
  if (!rel || *rel == ".." || rel->starts_with("../")) return std::nullopt;
  return std::make_pair(folder, *rel);
}

base::Result<reportsAnswer> resultsService::handleReports(const base::Context& ctx, const caller& c,
                                                          const reportsQuery& in) {
  const std::string ref(base::TrimSpace(in.issue));
  if (!validIssueRef(ref)) {
    return base::Fail(apiErr(400, "invalid_request", "issue 参数必须是 issue 的 id 或编号（如 DEV-12）。"));
  }
  base::Result<core::resolved> res = core_->resolve(ctx, c.Credential, ref);
  if (!res) return base::Fail(res.error());
  reportsAnswer out{.dir = "", .reports = nlohmann::ordered_json::array()};
  // An issue outside the managed projects is no error here: the answer is an empty dir and an
  // empty list.
  if (!res->Map.Managed || !res->Map.Project) return out;
  std::optional<std::pair<std::string, std::string>> folder =
      issueFolder(core_->layout(), *res->Map.Project, res->Issue.identifier);
  if (!folder) return out;
  // Set before the folder is opened, so a folder that does not exist is still named, with an empty
  // list.
  out.dir = folder->second;
  std::vector<collected> found;
  // The issue folder itself is no link either: a linked one lists nothing.
  if (int root = ::open(folder->first.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); root >= 0) {
    base::UniqueFd held(root);
    walk(root, "", out.dir, found);
  }
  // Newest first. The names are paths unique within the issue, so equal times still give one fixed
  // order.
  std::stable_sort(found.begin(), found.end(), [](const collected& a, const collected& b) {
    if (a.sortTime != b.sortTime) return a.sortTime > b.sortTime;
    return a.name < b.name;
  });
  for (collected& c : found) out.reports.push_back(std::move(c.report));
  return out;
}

}  // namespace dovrel::dovreld::results

// Run values for the research notes: the best value of each run, the runs' parameters, the mean
// and spread over seed groups, and the reason text of a crashed run.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cctype>
#include <set>

#include "base/files.h"
#include "base/io.h"
#include "base/strings.h"
#include "research/cmd/dovreld/lineage/notes.h"
#include "research/internal/metrics/metrics.h"

namespace dovrel::dovreld::lineage {

namespace {

constexpr size_t kLogTailBytes = 8192;
constexpr size_t kLogTailChars = 300;

struct fileStamp {
  int64_t size = 0;
  int64_t mod = 0;
};

std::optional<fileStamp> stampOf(const std::string& path) {
  base::Result<struct stat> st = base::Stat(path);
  // Run folders are the agent's: anything but a file (a FIFO would block the read) is no file.
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return fileStamp{.size = static_cast<int64_t>(st->st_size),
                   .mod = static_cast<int64_t>(st->st_mtim.tv_sec) * 1000000000 + st->st_mtim.tv_nsec};
}

// Drops a table that has grown past max before an insertion.
template <typename Table>
void boundBeforeInsert(Table& t, size_t max) {
  if (t.size() > max) t.clear();
}

// The seed of a run as text: numbers in their shortest form, texts as they are, so a number and
// a text that print alike are one seed.
std::string seedText(const nlohmann::json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_number()) return metrics::FormatFloat(v.get<double>());
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  if (v.is_null()) return "<nil>";
  return v.dump();
}

// Removes the parameter seed of a table (exactly that key).
nlohmann::json withoutSeed(const nlohmann::json* p) {
  if (p == nullptr) return nlohmann::json::object();
  nlohmann::json copy = *p;
  copy.erase("seed");
  return copy;
}

}  // namespace

std::optional<double> runBest(notesCache& notes, const std::string& dir, const notesMetric& m) {
  const std::string path = dir + "/metrics.jsonl";
  std::optional<fileStamp> st = stampOf(path);
  if (!st) return std::nullopt;
  std::string key = dir;
  for (const std::string* part : {&m.Split, &m.Name, &m.Goal}) {
    key.push_back('\0');
    key += *part;
  }
  {
    std::lock_guard lock(notes.mu());
    auto& best = notes.tables().best;
    if (auto it = best.find(key); it != best.end() && it->second.size == st->size && it->second.mod == st->mod) {
      if (!it->second.has) return std::nullopt;
      return it->second.v;
    }
  }
  // Only the one series is kept while reading: the rest of the file only counts.
  base::Result<metrics::File> f = metrics::ReadFile(path, metrics::Filter{.names = {m.Name}, .split = m.Split});
  if (!f) return std::nullopt;
  notesTables::runBestEntry e{.size = st->size, .mod = st->mod};
  if (auto it = f->Series.find(metrics::Key{m.Name, m.Split}); it != f->Series.end() && !it->second.empty()) {
    e.has = true;
    e.v = metrics::Best(metrics::Summarize(it->second), m.Goal).Value;
  }
  {
    std::lock_guard lock(notes.mu());
    auto& best = notes.tables().best;
    boundBeforeInsert(best, kNotesRunValuesMax);
    best[key] = e;
  }
  if (!e.has) return std::nullopt;
  return e.v;
}

std::shared_ptr<const nlohmann::json> runParams(notesCache& notes, const std::string& dir) {
  const std::string path = dir + "/params.json";
  std::optional<fileStamp> st = stampOf(path);
  if (!st) return nullptr;
  {
    std::lock_guard lock(notes.mu());
    auto& params = notes.tables().params;
    if (auto it = params.find(path); it != params.end() && it->second.size == st->size && it->second.mod == st->mod) {
      return it->second.params;
    }
  }
  std::shared_ptr<const nlohmann::json> p;
  if (std::optional<nlohmann::json> v = metrics::ReadParams(dir)) p = std::make_shared<const nlohmann::json>(std::move(*v));
  std::lock_guard lock(notes.mu());
  auto& params = notes.tables().params;
  boundBeforeInsert(params, kNotesRunValuesMax);
  params[path] = notesTables::paramsEntry{.size = st->size, .mod = st->mod, .params = p};
  return p;
}

bool sameConfig(const nlohmann::json* a, const nlohmann::json* b) { return withoutSeed(a) == withoutSeed(b); }

expValue experimentValue(notesCache& notes, const std::vector<notesRun>& runs, const std::optional<notesMetric>& m) {
  if (!m) return {};
  std::vector<const notesRun*> passing;
  for (const notesRun& r : runs) {
    if (!r.Succeeded || r.Smoke) continue;
    passing.push_back(&r);
    if (passing.size() == kNotesRunsExamined) break;
  }
  const notesRun* chosen = nullptr;
  std::optional<double> chosenValue;
  for (const notesRun* r : passing) {
    if ((chosenValue = runBest(notes, r->Dir, *m))) {
      chosen = r;
      break;
    }
  }
  if (chosen == nullptr) return {};

  std::vector<double> values;
  std::shared_ptr<const nlohmann::json> chosenParams = runParams(notes, chosen->Dir);
  if (!chosenParams) {
    values.push_back(*chosenValue);
  } else {
    std::set<std::string> taken;
    for (const notesRun* r : passing) {
      std::shared_ptr<const nlohmann::json> p = r == chosen ? chosenParams : runParams(notes, r->Dir);
      if (r->RunID != chosen->RunID && (!p || !sameConfig(p.get(), chosenParams.get()))) continue;
      std::string seed = "run:" + r->RunID;
      if (p) {
        if (auto it = p->find("seed"); it != p->end()) seed = seedText(*it);
      }
      if (taken.contains(seed)) continue;
      // A run without a value leaves its seed to an older run with the same one.
      std::optional<double> v = r == chosen ? chosenValue : runBest(notes, r->Dir, *m);
      if (!v) continue;
      taken.insert(seed);
      values.push_back(*v);
    }
  }
  if (values.empty()) return {};
  expValue out;
  double sum = 0;
  for (double v : values) sum += v;
  const double mean = sum / static_cast<double>(values.size());
  out.Value = mean;
  out.Seeds = static_cast<int64_t>(values.size());
  if (values.size() >= 2) {
    double sq = 0;
    for (double v : values) sq += (v - mean) * (v - mean);
    out.Spread = std::sqrt(sq / static_cast<double>(values.size() - 1));
  }
  return out;
}

std::string crashReason(const notesRun& run) {
  const dovrelapi::Manifest& m = run.Manifest;
  std::string reason;
  if (m.exit_status) {
    reason = "退出码 " + std::to_string(*m.exit_status);
  } else if (!m.signal.empty()) {
    reason = "被信号 " + m.signal + " 终止";
  } else if (m.state == "lost") {
    reason = "运行中断，没有退出状态";
  }
  std::string tail = logTail(run.Dir + "/output.log", 3);
  if (tail.empty()) return reason;
  if (reason.empty()) return tail;
  return reason + "：\n" + tail;
}

std::string stripTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const unsigned char ch = static_cast<unsigned char>(s[i]);
    if (ch == 0x1b && i + 1 < s.size() && s[i + 1] == '[') {
      // A control sequence: parameters, intermediates, one final byte.
      size_t j = i + 2;
      while (j < s.size() && (std::isdigit(static_cast<unsigned char>(s[j])) || s[j] == ';' || s[j] == '?')) ++j;
      while (j < s.size() && s[j] >= 0x20 && s[j] <= 0x2f) ++j;
      if (j < s.size() && s[j] >= 0x40 && s[j] <= 0x7e) {
        i = j + 1;
        continue;
      }
    } else if (ch == 0x1b && i + 1 < s.size() && s[i + 1] == ']') {
      // An operating-system command, to its BEL, else to its last string terminator.
      size_t bel = s.find('\a', i + 2);
      size_t st = s.rfind("\x1b\\", bel == std::string_view::npos ? std::string_view::npos : bel);
      if (bel != std::string_view::npos) {
        i = bel + 1;
        continue;
      }
      if (st != std::string_view::npos && st >= i + 2) {
        i = st + 2;
        continue;
      }
    }
    if ((ch < 0x20 && ch != '\t' && ch != '\n') || ch == 0x7f) {
      ++i;
      continue;
    }
    out.push_back(static_cast<char>(ch));
    ++i;
  }
  return out;
}

std::string logTail(const std::string& path, size_t n) {
  // Run folders are the agent's: a FIFO there must not hold the notes up.
  base::Result<base::UniqueFd> fd = base::OpenRegular(path);
  if (!fd) return "";
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return "";
  const off_t from = std::max<off_t>(st.st_size - static_cast<off_t>(kLogTailBytes), 0);
  std::string buf(static_cast<size_t>(st.st_size - from), '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::pread(fd->get(), buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (r < 0) return "";
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  buf.resize(got);
  std::vector<std::string> lines;
  for (std::string_view line : base::Split(buf, "\n")) {
    std::string clean(base::TrimRight(stripTerminal(line), " \t\r"));
    if (base::TrimSpace(clean).empty()) continue;
    lines.push_back(std::move(clean));
  }
  if (lines.size() > n) lines.erase(lines.begin(), lines.end() - static_cast<ptrdiff_t>(n));
  std::string text = base::Join(lines, "\n");
  const size_t chars = base::RuneCount(text);
  if (chars <= kLogTailChars) return text;
  std::string_view keep = text;
  for (size_t skip = chars - kLogTailChars; skip > 0; --skip) keep.remove_prefix(base::DecodeRune(keep).size);
  return "…" + std::string(keep);
}

}  // namespace dovrel::dovreld::lineage

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "base/io.h"
#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "research/internal/metrics/metrics.h"

namespace dovrel::metrics {

namespace {

constexpr size_t kBuffer = 64 << 10;

// A Source over an open file descriptor.
class FdSource final : public Source {
 public:
  // Reads at most left bytes: a file that its writer keeps growing still ends for this reader.
  // Every read fails with ctx's error once ctx has ended.
  FdSource(const base::Context& ctx, int fd, uint64_t left) : ctx_(ctx), fd_(fd), left_(left) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    n = static_cast<size_t>(std::min<uint64_t>(n, left_));
    if (n == 0) return size_t{0};
    if (std::optional<base::Error> err = ctx_.Err()) return base::Fail(*err);
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) {
        left_ -= static_cast<uint64_t>(r);
        return static_cast<size_t>(r);
      }
      if (errno != EINTR) return base::Fail(base::ErrnoError("read", errno));
    }
  }

 private:
  base::Context ctx_;
  int fd_;
  uint64_t left_;
};

// The step: a bare JSON integer of at least 0. The raw text is checked, since a JSON reader would
// accept 1.0 or 1e2 as a whole number.
std::optional<int64_t> intOf(const nlohmann::json& v) {
  std::optional<std::string_view> raw = base::RawJSONText(v);
  if (!raw || raw->empty()) return std::nullopt;
  if (raw->find_first_of(".eE\"") != std::string_view::npos) return std::nullopt;
  base::Result<int64_t> n = base::Atoi(*raw);
  if (!n) return std::nullopt;
  return *n;
}

// The value: a JSON number that is finite as a double; texts, literals and containers fail.
std::optional<double> numberOf(const nlohmann::json& v) {
  std::optional<std::string_view> raw = base::RawJSONText(v);
  if (!raw || raw->empty()) return std::nullopt;
  base::Result<double> d = ParseFloat(*raw);
  if (!d || !std::isfinite(*d)) return std::nullopt;
  return *d;
}

// The members of a row as a fast scan saw them: the kind of JSON value and its text.
struct scanned {
  char kind = 0;  // 0 absent, 's' text, 'n' number, 'l' null, 'b' true or false
  std::string_view text;
};

void skipWS(std::string_view s, size_t* i) {
  while (*i < s.size() && (s[*i] == ' ' || s[*i] == '\t' || s[*i] == '\r' || s[*i] == '\n')) ++*i;
}

// Reads a text of plain printable ASCII without escapes; false for anything else.
bool plainText(std::string_view s, size_t* i, std::string_view* out) {
  if (*i >= s.size() || s[*i] != '"') return false;
  size_t start = ++*i;
  while (*i < s.size() && s[*i] != '"') {
    unsigned char c = static_cast<unsigned char>(s[*i]);
    if (c < 0x20 || c >= 0x80 || c == '\\') return false;
    ++*i;
  }
  if (*i >= s.size()) return false;
  *out = s.substr(start, *i - start);
  ++*i;
  return true;
}

// Reads a number of the JSON grammar.
bool jsonNumber(std::string_view s, size_t* i, std::string_view* out) {
  size_t start = *i;
  auto digits = [&] {
    size_t d = *i;
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') ++*i;
    return *i > d;
  };
  if (*i < s.size() && s[*i] == '-') ++*i;
  if (*i < s.size() && s[*i] == '0') {
    ++*i;
  } else if (!digits()) {
    return false;
  }
  if (*i < s.size() && s[*i] == '.') {
    ++*i;
    if (!digits()) return false;
  }
  if (*i < s.size() && (s[*i] == 'e' || s[*i] == 'E')) {
    ++*i;
    if (*i < s.size() && (s[*i] == '+' || s[*i] == '-')) ++*i;
    if (!digits()) return false;
  }
  *out = s.substr(start, *i - start);
  return true;
}

// Scans the common row: one flat object of plain texts, numbers and literals. Returns false when
// the line needs the full JSON reader (anything nested, escaped, non-ASCII or malformed), which
// then decides.
bool fastScan(std::string_view s, scanned* step, scanned* name, scanned* value, scanned* split) {
  size_t i = 0;
  skipWS(s, &i);
  if (i >= s.size() || s[i] != '{') return false;
  ++i;
  skipWS(s, &i);
  if (i < s.size() && s[i] == '}') {
    ++i;
  } else {
    for (;;) {
      std::string_view key;
      if (!plainText(s, &i, &key)) return false;
      skipWS(s, &i);
      if (i >= s.size() || s[i] != ':') return false;
      ++i;
      skipWS(s, &i);
      if (i >= s.size()) return false;
      scanned v;
      char c = s[i];
      if (c == '"') {
        v.kind = 's';
        if (!plainText(s, &i, &v.text)) return false;
      } else if (c == '-' || (c >= '0' && c <= '9')) {
        v.kind = 'n';
        if (!jsonNumber(s, &i, &v.text)) return false;
      } else if (s.substr(i, 4) == "null") {
        v.kind = 'l';
        i += 4;
      } else if (s.substr(i, 4) == "true") {
        v.kind = 'b';
        i += 4;
      } else if (s.substr(i, 5) == "false") {
        v.kind = 'b';
        i += 5;
      } else {
        return false;
      }
      // A member given twice counts with its last value.
      if (key == "step") *step = v;
      else if (key == "name") *name = v;
      else if (key == "value") *value = v;
      else if (key == "split") *split = v;
      skipWS(s, &i);
      if (i >= s.size()) return false;
      if (s[i] == '}') {
        ++i;
        break;
      }
      if (s[i] != ',') return false;
      ++i;
      skipWS(s, &i);
    }
  }
  skipWS(s, &i);
  return i == s.size();
}

}  // namespace

base::Result<size_t> StringSource::Read(char* buf, size_t n) {
  size_t k = std::min(n, text_.size());
  std::memcpy(buf, text_.data(), k);
  text_.remove_prefix(k);
  return k;
}

namespace internal {

LineReader::LineReader(Source& in) : in_(&in), buf_(kBuffer, '\0') {}

base::Status LineReader::Next(Line* line) {
  line->text.clear();
  line->tooLong = false;
  line->lf = false;
  size_t total = 0;
  for (;;) {
    if (pos_ == end_) {
      base::Result<size_t> r = in_->Read(buf_.data(), buf_.size());
      if (!r) return base::Fail(r.error());
      if (*r == 0) break;
      pos_ = 0;
      end_ = *r;
    }
    const char* start = buf_.data() + pos_;
    const void* nl = std::memchr(start, '\n', end_ - pos_);
    size_t len = nl ? static_cast<const char*>(nl) - start : end_ - pos_;
    total += len + (nl ? 1 : 0);
    if (!line->tooLong) {
      if (total > kMaxLine) {
        // Release the bytes at once: the rest of the line is only counted as it passes.
        line->tooLong = true;
        std::string().swap(line->text);
      } else {
        line->text.append(start, len);
      }
    }
    pos_ += len + (nl ? 1 : 0);
    if (nl) {
      line->lf = true;
      break;
    }
  }
  consumed_ += static_cast<int64_t>(total);
  return base::Ok();
}

bool Header(std::string_view line, std::string* runID) {
  if (line.empty() || line.front() != '{') return false;
  base::Result<nlohmann::json> v = base::ParseJSON(line);
  if (!v || !v->is_object()) return false;
  const nlohmann::json* meta = base::FindKeyFold(*v, "__meta__");
  if (!meta) return false;
  runID->clear();
  if (meta->is_object()) {
    const nlohmann::json* id = base::FindKeyFold(*meta, "run_id");
    if (id && id->is_string()) *runID = id->get<std::string>();
  }
  return true;
}

std::optional<bool> ParseRow(std::string_view line, Row* row) {
  // Most rows are flat objects of plain texts and numbers: read those without building a value.
  if (scanned st, nm, val, sp; fastScan(line, &st, &nm, &val, &sp)) {
    if (st.kind != 'n' || st.text.find_first_of(".eE") != std::string_view::npos) return false;
    base::Result<int64_t> step = base::Atoi(st.text);
    if (!step || *step < 0) return false;
    if (nm.kind != 's' || nm.text.empty()) return false;
    if (val.kind != 'n') return false;
    base::Result<double> d = ParseFloat(val.text);
    if (!d || !std::isfinite(*d)) return false;
    if (sp.kind != 0 && sp.kind != 'l' && sp.kind != 's') return false;
    row->step = *step;
    row->name.assign(nm.text);
    row->split.assign(sp.kind == 's' ? sp.text : std::string_view());
    row->value = *d;
    return true;
  }
  base::Result<nlohmann::json> v = base::ParseJSON(line, {.keep_number_text = true});
  if (!v) return std::nullopt;
  if (v->is_null()) return false;  // an object without members
  if (!v->is_object()) return std::nullopt;
  auto step = v->find("step");
  auto name = v->find("name");
  auto value = v->find("value");
  if (step == v->end() || name == v->end() || value == v->end()) return false;
  std::optional<int64_t> s = intOf(*step);
  if (!s || *s < 0) return false;
  if (!name->is_string() || name->get_ref<const std::string&>().empty()) return false;
  std::optional<double> d = numberOf(*value);
  if (!d) return false;
  row->split.clear();
  if (auto split = v->find("split"); split != v->end() && !split->is_null()) {
    if (!split->is_string()) return false;
    row->split = split->get<std::string>();
  }
  row->step = *s;
  row->name = name->get<std::string>();
  row->value = *d;
  return true;
}

}  // namespace internal

std::vector<Key> File::Keys() const {
  std::vector<Key> keys;
  keys.reserve(Series.size());
  for (const auto& [k, _] : Series) keys.push_back(k);  // the map is ordered by name, then split
  return keys;
}

std::optional<int64_t> File::LastStep() const {
  std::optional<int64_t> best;
  for (const auto& [_, pts] : Series) {
    if (!pts.empty() && (!best || pts.back().Step > *best)) best = pts.back().Step;
  }
  return best;
}

base::Result<File> Read(Source& in, const Filter& filter) {
  File f;
  internal::LineReader lines(in);
  internal::LineReader::Line l;
  internal::Row row;
  // Each series is a table of step to value while reading, so a resumed run's repeated steps
  // replace earlier values without costing memory; rows come mostly in step order, so inserting
  // at the end is the common case.
  std::vector<std::pair<Key, std::map<int64_t, double>>> tables;
  std::unordered_map<std::string, size_t> index;
  std::string id;
  bool first = true;
  for (;;) {
    if (base::Status s = lines.Next(&l); !s) return base::Fail(s.error());
    if (l.text.empty() && !l.lf && !l.tooLong) break;
    std::string_view line = base::TrimSpace(l.text);
    if (first) {
      first = false;
      if (!l.tooLong && internal::Header(line, &f.RunID)) {
        f.Header = true;
        if (!l.lf) break;
        continue;
      }
    }
    if (l.tooLong) {
      ++f.TotalRows;
      ++f.InvalidRows;
    } else if (!line.empty()) {
      std::optional<bool> ok = internal::ParseRow(line, &row);
      if (!ok) {
        if (l.lf) {  // an unterminated last line is one still being written
          ++f.TotalRows;
          ++f.InvalidRows;
        }
      } else {
        ++f.TotalRows;
        if (!*ok) {
          ++f.InvalidRows;
        } else if ((filter.names.empty() ||
                    std::find(filter.names.begin(), filter.names.end(), row.name) != filter.names.end()) &&
                   (!filter.split || *filter.split == row.split)) {
          id.assign(row.name).push_back('\0');
          id.append(row.split);
          auto [it, made] = index.try_emplace(id, tables.size());
          if (made) tables.push_back({Key{row.name, row.split}, {}});
          std::map<int64_t, double>& t = tables[it->second].second;
          t.insert_or_assign(t.end(), row.step, row.value);
        }
      }
    }
    if (!l.lf) break;
  }
  for (auto& [key, t] : tables) {
    std::vector<Point>& pts = f.Series[key];
    pts.reserve(t.size());
    for (const auto& [step, value] : t) pts.push_back({step, value});
  }
  return f;
}

base::Result<File> ReadFile(const std::string& path, const Filter& filter) {
  return ReadFile(base::Context::Background(), path, filter);
}

base::Result<File> ReadFile(const base::Context& ctx, const std::string& path, const Filter& filter) {
  base::Result<base::UniqueFd> fd = base::OpenRegular(path, base::Links::kRefuse);
  if (!fd) return base::Fail(fd.error());
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  FdSource src(ctx, fd->get(), static_cast<uint64_t>(st.st_size));
  base::Result<File> f = Read(src, filter);
  if (!f) return base::Fail(f.error());
  f->Bytes = st.st_size;
  return f;
}

std::pair<std::vector<Point>, bool> Downsample(const std::vector<Point>& points, size_t n) {
  if (n >= points.size() || points.size() < 3) return {points, false};
  if (n < 3) return {{points.front(), points.back()}, true};
  const size_t last = points.size() - 1;
  const double stride = static_cast<double>(last) / static_cast<double>(n - 1);
  std::vector<Point> out;
  out.reserve(n);
  int64_t prev = -1;
  for (size_t i = 0; i < n; ++i) {
    double r = std::round(static_cast<double>(i) * stride);  // halves away from zero
    int64_t idx = std::clamp<int64_t>(static_cast<int64_t>(r), 0, static_cast<int64_t>(last));
    if (idx != prev) out.push_back(points[idx]);
    prev = idx;
  }
  if (prev != static_cast<int64_t>(last)) out.push_back(points.back());
  return {std::move(out), true};
}

Stat Summarize(const std::vector<Point>& points) {
  Stat s;
  if (points.empty()) return s;
  s.Count = static_cast<int64_t>(points.size());
  s.Last = points.back();
  s.Min = s.Max = points.front();
  for (const Point& p : points) {
    if (p.Value < s.Min.Value) s.Min = p;
    if (p.Value > s.Max.Value) s.Max = p;
  }
  return s;
}

Point Best(const Stat& s, std::string_view goal) { return goal == "min" ? s.Min : s.Max; }

std::optional<int64_t> TotalSteps(const nlohmann::json& params) {
  if (!params.is_object()) return std::nullopt;
  for (const char* key : {"total_steps", "max_steps"}) {
    auto it = params.find(key);
    if (it == params.end() || !it->is_number()) continue;
    double v = it->get<double>();
    if (v > 0 && v == std::floor(v) && v <= 9007199254740992.0) return static_cast<int64_t>(v);
  }
  return std::nullopt;
}

base::Result<std::vector<Anomaly>> ReadAnomalies(const std::string& path) {
  std::vector<Anomaly> out;
  base::Result<base::UniqueFd> fd = base::OpenRegular(path, base::Links::kRefuse);
  if (!fd) {
    if (fd.error().Is(base::kNotExist)) return out;
    return base::Fail(fd.error());
  }
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return base::Fail(base::PathError("stat", path, errno));
  constexpr size_t kMax = 64 << 10;
  FdSource src(base::Context::Background(), fd->get(), static_cast<uint64_t>(st.st_size));
  std::string buf;
  char chunk[4096];
  bool eof = false;
  while (out.size() < 100) {
    size_t nl = buf.find('\n');
    if (nl == std::string::npos && !eof) {
      if (buf.size() >= kMax) break;  // a line longer than the scanner holds ends the scan
      base::Result<size_t> r = src.Read(chunk, sizeof chunk);
      if (!r) break;
      if (*r == 0) eof = true;
      buf.append(chunk, *r);
      continue;
    }
    if (nl == std::string::npos && buf.empty()) break;
    std::string line = buf.substr(0, nl == std::string::npos ? buf.size() : nl);
    if (line.size() >= kMax) break;
    buf.erase(0, nl == std::string::npos ? buf.size() : nl + 1);
    std::string_view t = base::TrimSpace(line);
    base::Result<nlohmann::json> v = base::ParseJSON(t);
    if (!v || !v->is_object()) continue;
    Anomaly a;
    if (!base::GetInt(*v, "step", &a.Step) || !base::GetString(*v, "name", &a.Name) ||
        !base::GetString(*v, "split", &a.Split) || !base::GetString(*v, "value", &a.Value)) {
      continue;
    }
    if (a.Name.empty() || a.Step < 0) continue;
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace dovrel::metrics

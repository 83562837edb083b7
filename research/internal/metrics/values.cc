#include <cmath>
#include <cstdio>

#include "base/files.h"
#include "base/json.h"
#include "research/internal/metrics/metrics.h"

namespace dovrel::metrics {

namespace {

void numbersAsDoubles(nlohmann::json& v) {
  if (v.is_number()) {
    double d = v.get<double>();
    v = std::isfinite(d) ? nlohmann::json(d) : nlohmann::json(nullptr);
  } else if (v.is_structured()) {
    for (auto& e : v) numbersAsDoubles(e);
  }
}

// Writes a finite number with printf's %.<digits>g.
std::string gFormat(double v, int digits) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*g", digits, v);
  return buf;
}

constexpr std::string_view kDash = "—";

}  // namespace

std::optional<nlohmann::json> ReadParams(const std::string& dir) {
  // One byte more than the limit tells a file at the limit from a larger one.
  base::Result<std::string> text = base::ReadFileLimited(dir + "/params.json", kParamsLimit + 1, base::Links::kRefuse);
  if (!text || text->size() > kParamsLimit) return std::nullopt;
  base::Result<nlohmann::json> v = base::ParseJSON(*text);
  if (!v || !v->is_object()) return std::nullopt;
  numbersAsDoubles(*v);
  return std::move(*v);
}

std::string fmtNum(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::string(kDash);
  return gFormat(*v, 4);
}

std::string fmtDelta(std::optional<double> v) {
  if (!v) return "";
  if (!std::isfinite(*v)) return std::string(kDash);
  if (*v == 0) return "+0";  // also a negative zero: no difference reads as +0
  std::string s = gFormat(*v, 3);
  return *v > 0 ? "+" + s : s;
}

}  // namespace dovrel::metrics

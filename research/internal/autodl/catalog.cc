/*
 * Holds the fixed tables of GPU specs and regions and turns loose user text into a spec, a slug or
 * an instance name. ResolveSpec compares the text and its slug with aliases built from each table
 * entry. Slug and InstanceName use the same slug rules, so names come out in lower-case letters,
 * digits and hyphens, apart from InstanceName's prefix, which is kept as given. The tables are
 * constant and nothing else is kept between calls.
 */
#include "research/internal/autodl/catalog.h"

#include <openssl/sha.h>

#include <array>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace dovrel::autodl {
namespace {

// The order counts: when several entries share an alias, ResolveSpec returns the earliest.
const std::array<Spec, 7> kCatalog = {{
    {"h800", "H800-80G", 80},
    {"v-48g", "4090-48G", 48},
    {"pro6000-p", "PRO6000-96G", 96},
    {"v-32g-p", "4080S-32G", 32},
    {"v-48g-350w", "3090-48G", 48},
    {"5090-p", "5090-32G", 32},
    {"4090D", "4090D-24G", 24},
}};

const std::array<Region, 11> kRegions = {{
    {"westDC2", "西北企业区"},
    {"westDC3", "西北B区"},
    {"beijingDC1", "北京A区"},
    {"beijingDC2", "北京B区"},
    {"beijingDC4", "L20专区"},
    {"beijingDC3", "V100专区"},
    {"neimengDC1", "内蒙A区"},
    {"neimengDC3", "内蒙B区"},
    {"foshanDC1", "佛山区"},
    {"chongqingDC1", "重庆A区"},
    {"yangzhouDC1", "3090专区"},
}};

bool StartsWithDigit(std::string_view s) { return !s.empty() && s[0] >= '0' && s[0] <= '9'; }

std::string slugOf(std::string_view text, size_t max);

// Adds each text and its slug to the list, lower-cased.
void AddWithSlugs(std::vector<std::string>& out, std::initializer_list<std::string> texts) {
  for (const std::string& t : texts) {
    out.push_back(base::ToLower(t));
    out.push_back(slugOf(t, 64));
  }
}

// "4090-48G" has the head "4090", which also gives "rtx4090", "rtx 4090" and "rtx-4090". Heads
// that begin with a letter, such as "H800", get no rtx forms.
std::vector<std::string> PlainAliases(const Spec& s) {
  std::string head = s.Display.substr(0, s.Display.find('-'));
  std::vector<std::string> out = {base::ToLower(s.ID), base::ToLower(s.Display),
                                  base::ToLower(head), slugOf(s.Display, 64), slugOf(s.ID, 64)};
  if (StartsWithDigit(head)) AddWithSlugs(out, {"rtx" + head, "rtx " + head, "rtx-" + head});
  return out;
}

std::vector<std::string> DVariantAliases(const Spec& s) {
  std::string head = s.Display.substr(0, s.Display.find('-'));
  std::vector<std::string> out;
  if (StartsWithDigit(head)) {
    AddWithSlugs(out, {head + "d", "rtx" + head + "d", "rtx " + head + "d", "rtx-" + head + "d"});
  }
  return out;
}

}  // namespace

std::span<const Spec> Catalog() { return kCatalog; }

std::span<const Region> Regions() { return kRegions; }

// Compares byte for byte, so unlike a spec name a region sign must match in case.
bool KnownRegion(std::string_view sign) {
  for (const Region& r : kRegions) {
    if (r.Sign == sign) return true;
  }
  return false;
}

std::pair<Spec, bool> ResolveSpec(std::string_view name) {
  std::string text = base::ToLower(base::TrimSpace(name));
  // Must come before the slug is used, since slugOf turns empty text into "x".
  if (text.empty()) return {Spec{}, false};
  std::string slug = slugOf(name, 64);
  // Plain aliases of the whole catalog are tried before any D variant. So "4090D" finds its own
  // entry and not "4090-48G", whose variants also include "4090d", while "5090D" has no plain
  // match and falls to "5090-32G".
  for (auto aliases : {PlainAliases, DVariantAliases}) {
    for (const Spec& s : kCatalog) {
      for (const std::string& a : aliases(s)) {
        // The slug lets other separators match: "RTX_4090" becomes "rtx-4090".
        if (a == text || a == slug) return {s, true};
      }
    }
  }
  return {Spec{}, false};
}

namespace {

// The slug of text in at most max bytes; max is at least 1.
std::string slugOf(std::string_view text, size_t max) {
  // "RTX 4090 (D)" becomes "rtx-4090-d-" in the loop and "rtx-4090-d" once the outer hyphens are
  // removed.
  std::string lower = base::ToLower(base::TrimSpace(text));
  std::string out;
  bool in_run = false;
  // Every byte of a non-ASCII character is outside a-z0-9, so runs of them give one hyphen.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out += c;
      in_run = false;
    } else if (!in_run) {
      out += '-';
      in_run = true;
    }
  }
  std::string_view s = out;
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  // The cut may fall just after a hyphen, so the end is trimmed again: "ab-cd" with max 3 gives
  // "ab-", then "ab".
  if (s.size() > max) {
    s = s.substr(0, max);
    while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  }
  return s.empty() ? "x" : std::string(s);
}

}  // namespace

base::Result<std::string> Slug(std::string_view text, int max) {
  // Also keeps a negative max from turning into a huge size_t in the cast below.
  if (max < 1) return base::Fail(fmt::format("autodl.Slug: max {} < 1", max));
  return slugOf(text, static_cast<size_t>(max));
}

base::Result<std::string> InstanceName(std::string_view prefix, std::string_view name,
                                       std::string_view seed) {
  constexpr size_t kMaxPrefix = 20;
  // This bound keeps 23 - prefix.size() at 3 or more, so the subtraction cannot wrap and slugOf
  // gets a valid max.
  if (prefix.size() > kMaxPrefix) {
    return base::Fail(fmt::format("autodl.InstanceName: prefix {} longer than {}",
                                  base::Quote(prefix), kMaxPrefix));
  }
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), digest);
  // Four digest bytes give 8 hex digits, so the whole name is at most 23 + 1 + 8 = 32 bytes. The
  // same prefix, name and seed always give the same result.
  std::string hex = fmt::format("{:02x}{:02x}{:02x}{:02x}", digest[0], digest[1], digest[2], digest[3]);
  return std::string(prefix) + slugOf(name, 23 - prefix.size()) + "-" + hex;
}

}  // namespace dovrel::autodl

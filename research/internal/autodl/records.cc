/*
 * Turns loosely shaped JSON answers into plain records and builds the body of a creation request.
 * Single values are read by textOf, toInt, toFloat and isFalsy, which take a number's text from
 * numberText and, when they need its value, parse that text. firstOf chooses between alternative
 * keys, and textOfFirst and intOfFirst turn its choice into a field, with the empty text or 0 when
 * there is none. listPage and parseBalance walk their keys themselves, because they move on to the
 * next key under other conditions than firstOf.
 */
#include "research/internal/autodl/records.h"

#include <charconv>
#include <cmath>
#include <initializer_list>

#include "base/json.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::autodl {

namespace {

using nlohmann::json;

// Returns the literal text of a number node (kept as text by the decoder, or a native number).
std::optional<std::string> numberText(const json& v) {
  if (std::optional<std::string_view> raw = base::RawJSONText(v)) return std::string(*raw);
  if (v.is_number_integer()) return std::to_string(v.get<int64_t>());
  if (v.is_number_unsigned()) return std::to_string(v.get<uint64_t>());
  if (v.is_number_float()) {
    std::string out;
    if (base::AppendJSON(&out, v)) return out;
  }
  return std::nullopt;
}

// Parses a float the way the peers do: an optional sign, then what from_chars reads, all of it.
// Out-of-range values fail.
std::optional<double> parseFloat(std::string_view s) {
  // from_chars takes a leading minus but no plus, so one plus is cut here. It also reads "inf" and
  // "nan", so callers that need a finite value must test for it.
  if (s.starts_with('+')) s.remove_prefix(1);
  if (s.empty() || s.starts_with('+')) return std::nullopt;
  double d = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Reading only a part counts as failure: for "12abc" the parse stops at the a, short of the end.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return d;
}

std::optional<int64_t> intOfText(std::string_view s) {
  // Plain digits are tried first, so large int64 values do not pass through a double and lose
  // digits.
  if (base::Result<int64_t> n = base::ParseInt(s, 10, 64)) return *n;
  std::optional<double> f = parseFloat(s);
  // Forms such as "1e3" or "2.0" arrive here. The limit is 2^53, up to which a double holds each
  // whole number exactly, and it keeps the cast below in range: 1e16 is refused, 3.5 fails the
  // trunc test.
  if (!f || !std::isfinite(*f) || std::trunc(*f) != *f || std::fabs(*f) > 9007199254740992.0) return std::nullopt;
  return static_cast<int64_t>(*f);
}

// Returns the value of the first key present and not null, or nullptr.
const json* firstOf(const json& obj, std::initializer_list<std::string_view> keys) {
  if (!obj.is_object()) return nullptr;
  for (std::string_view k : keys) {
    auto it = obj.find(std::string(k));
    // The pointer leads into obj, so obj must outlive it. An empty string is not null and ends the
    // search: with "instance_uuid" empty, "uuid" is not tried.
    if (it != obj.end() && !it->is_null()) return &*it;
  }
  return nullptr;
}

std::string textOfFirst(const json& obj, std::initializer_list<std::string_view> keys) {
  const json* v = firstOf(obj, keys);
  return v != nullptr ? textOf(*v) : std::string();
}

// The first key that is not null decides, even if unreadable: "ssh_port":"x" gives 0 without a
// look at "port". A result of 0 can therefore mean zero, missing or unreadable.
int64_t intOfFirst(const json& obj, std::initializer_list<std::string_view> keys) {
  const json* v = firstOf(obj, keys);
  return v != nullptr ? toInt(*v).value_or(0) : 0;
}

std::string encode(const json& v) { return base::MarshalJSON(v).value_or(""); }

}  // namespace

// ordered_json keeps the order of insertion, so moving an assignment changes the body's text. Zero
// numbers and empty names are sent too; just the two guarded fields can be absent.
nlohmann::ordered_json CreateRequest::ToJSON() const {
  nlohmann::ordered_json j;
  j["instance_name"] = InstanceName;
  j["gpu_spec_uuid"] = GPUSpecUUID;
  j["image_uuid"] = ImageUUID;
  j["req_gpu_amount"] = ReqGPUAmount;
  j["expand_system_disk_by_gb"] = ExpandSystemDiskGB;
  j["cuda_v_from"] = CUDAVFrom;
  if (!DataCenterList.empty()) j["data_center_list"] = DataCenterList;
  if (!StartCommand.empty()) j["start_command"] = StartCommand;
  return j;
}

std::string textOf(const json& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
  return numberText(v).value_or("");
}

bool isFalsy(const json& v) {
  if (v.is_null()) return true;
  if (v.is_boolean()) return !v.get<bool>();
  if (v.is_string()) return v.get_ref<const std::string&>().empty();
  if (v.is_array() || v.is_object()) return v.empty();
  if (std::optional<std::string> n = numberText(v)) {
    // Comparing by value makes 0, 0.0 and -0 all falsy. The string "0" has already returned above
    // as not empty, and a number too large for a double counts as not falsy.
    std::optional<double> f = parseFloat(*n);
    return f && *f == 0;
  }
  return false;
}

std::optional<int64_t> toInt(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_string()) return intOfText(base::TrimSpace(v.get_ref<const std::string&>()));
  if (std::optional<std::string> n = numberText(v)) return intOfText(*n);
  return std::nullopt;
}

std::optional<double> toFloat(const json& v) {
  if (v.is_string()) {
    std::optional<double> f = parseFloat(base::TrimSpace(v.get_ref<const std::string&>()));
    // parseFloat accepts the words "nan" and "inf" in a string, so they are refused here.
    if (!f || !std::isfinite(*f)) return std::nullopt;
    return f;
  }
  if (v.is_boolean()) return std::nullopt;
  if (std::optional<std::string> n = numberText(v)) {
    std::optional<double> f = parseFloat(*n);
    if (!f || std::isinf(*f)) return std::nullopt;
    return f;
  }
  return std::nullopt;
}

int64_t gpuAmount(const json& v) {
  if (v.is_boolean()) return 0;
  std::optional<int64_t> n = toInt(v);
  // Counts out of range become 0 and are not clamped: -3 and 2147483648 both give 0.
  return n && *n >= 1 && *n <= 2147483647 ? *n : 0;
}

Status ParseStatus(const json& value) {
  const json* v = &value;
  static const json kNull;
  if (value.is_object()) {
    auto st = value.find("status");
    // A missing status points at the static null, which is falsy, so it takes the same way to
    // instance_status as "" or 0 does. A status that is not falsy wins even when its word is
    // unknown.
    v = st != value.end() ? &*st : &kNull;
    if (isFalsy(*v)) {
      auto is = value.find("instance_status");
      v = is != value.end() ? &*is : &kNull;
    }
  }
  if (v->is_null()) return "unknown";
  std::string word = base::ToLower(base::TrimSpace(textOf(*v)));
  // The left words must be lower case, since the input is lowered before the search. Trimming
  // leaves inner spaces alone, hence separate entries for "shutting_down" and "shutting down".
  // Each normal form maps to itself, so reading a result again does not change it.
  static const std::pair<std::string_view, std::string_view> kWords[] = {
      {"running", "running"},     {"shutdown", "shutdown"},        {"shut_down", "shutdown"},
      {"stopped", "shutdown"},    {"power_off", "power_off"},      {"poweroff", "power_off"},
      {"off", "power_off"},       {"init", "init"},                {"creating", "init"},
      {"initializing", "init"},   {"starting", "init"},            {"released", "released"},
      {"shutting_down", "stopping"}, {"shutting down", "stopping"}, {"stopping", "stopping"},
  };
  for (auto [w, s] : kWords) {
    if (w == word) return std::string(s);
  }
  return "unknown";
}

// A word in neither group, the empty text included, counts as pending, so a new final state must
// be added here to be seen as final.
ImageClass ClassifyImageStatus(std::string_view text) {
  std::string t = base::ToLower(base::TrimSpace(text));
  if (t == "fail" || t == "error" || t == "failed") return ImageFailed;
  if (t == "ready" || t == "success" || t == "finished" || t == "completed") return ImageReady;
  return ImagePending;
}

Snapshot parseSnapshot(const json& data, std::string_view uuid) {
  // Starting from an empty object lets the field readers run on any input: a string, an empty list
  // or a list that starts with a non-object just yields empty fields.
  json obj = json::object();
  if (data.is_array()) {
    if (!data.empty() && data.front().is_object()) obj = data.front();
  } else if (data.is_object()) {
    obj = data;
  }
  if (auto inner = obj.find("instance"); inner != obj.end() && inner->is_object()) {
    // The inner object is copied first and the outer keys are laid over it, so outer values win.
    // It has to be a copy, because inner points into obj, which the loop still reads and the move
    // then replaces.
    json merged = *inner;
    for (auto it = obj.begin(); it != obj.end(); ++it) {
      if (it.key() != "instance") merged[it.key()] = it.value();
    }
    obj = std::move(merged);
  }
  Snapshot s;
  s.InstanceUUID = textOfFirst(obj, {"instance_uuid", "uuid"});
  // The caller's uuid only fills a gap; one named in the answer takes precedence.
  if (s.InstanceUUID.empty()) s.InstanceUUID = uuid;
  s.ProxyHost = textOfFirst(obj, {"proxy_host"});
  s.SSHPort = intOfFirst(obj, {"ssh_port", "port"});
  s.RootPassword = textOfFirst(obj, {"root_password"});
  s.RegionSign = textOfFirst(obj, {"region_sign"});
  s.GPUAliasName = textOfFirst(obj, {"gpu_alias_name"});
  s.PaygPrice = intOfFirst(obj, {"payg_price"});
  // Encoded from what was received, after the merge, so a uuid filled in from the caller does not
  // appear in it.
  s.Raw = encode(obj);
  return s;
}

ListItem parseListItem(const json& item) {
  ListItem l;
  l.InstanceUUID = textOfFirst(item, {"instance_uuid", "uuid"});
  l.Name = textOfFirst(item, {"instance_name", "name"});
  auto st = item.is_object() ? item.find("status") : item.end();
  // Hands over the bare status value, not the item, so ParseStatus has no instance_status to fall
  // back on. A missing status goes in as null and gives "unknown".
  l.Status = ParseStatus(item.is_object() && st != item.end() ? *st : json());
  const json* amount = firstOf(item, {"req_gpu_amount"});
  l.ReqGPUAmount = amount != nullptr ? gpuAmount(*amount) : 0;
  l.GPUSpecUUID = textOfFirst(item, {"gpu_spec_uuid"});
  l.RegionSign = textOfFirst(item, {"region_sign"});
  l.CreatedAt = textOfFirst(item, {"created_at"});
  l.StartedAt = textOfFirst(item, {"started_at"});
  l.StoppedAt = textOfFirst(item, {"stopped_at"});
  l.Raw = encode(item);
  return l;
}

Image parseImage(const json& item) {
  Image i;
  i.UUID = textOfFirst(item, {"image_uuid", "uuid"});
  i.Name = textOfFirst(item, {"image_name", "name"});
  i.Status = textOfFirst(item, {"status"});
  i.Size = intOfFirst(item, {"size", "image_size"});
  i.CreatedAt = textOfFirst(item, {"create_at", "created_at"});
  return i;
}

Page listPage(const json& data) {
  Page p;
  if (data.is_array()) {
    p.items.assign(data.begin(), data.end());
    return p;
  }
  if (!data.is_object()) return p;
  for (std::string_view k : {"total", "total_count", "result_total", "count"}) {
    auto it = data.find(std::string(k));
    if (it == data.end()) continue;
    // Unlike firstOf, this passes over zero and unreadable values: "total":0 with "count":5 gives
    // 5. If no key holds a positive number, total stays -1.
    if (std::optional<int64_t> n = toInt(*it); n && *n > 0) {
      p.total = *n;
      break;
    }
  }
  if (auto it = data.find("max_page"); it != data.end()) {
    if (std::optional<int64_t> n = toInt(*it); n && *n > 0) p.lastPage = *n;
  }
  for (std::string_view k : {"list", "items", "data", "instance_list", "image_list", "results"}) {
    auto it = data.find(std::string(k));
    // A key whose value is not a list is passed over without looking inside it, but an empty list
    // ends the search.
    if (it != data.end() && it->is_array()) {
      p.items.assign(it->begin(), it->end());
      break;
    }
  }
  return p;
}

Balance parseBalance(const json& data) {
  // A bare value is wrapped as the balance itself, so 7 is read, and kept in Raw, as
  // {"balance":7}.
  json obj = data.is_object() ? data : json{{"balance", data}};
  Balance b;
  b.Raw = encode(obj);
  // Stops at the first key that exists, even with a null value, where firstOf would go on.
  auto firstPresent = [&](std::initializer_list<std::string_view> keys) -> const json* {
    for (std::string_view k : keys) {
      if (auto it = obj.find(std::string(k)); it != obj.end()) return &*it;
    }
    return nullptr;
  };
  if (const json* v = firstPresent({"balance", "amount", "cash", "available_balance", "money"})) {
    // Zero is a readable balance and returns here. If the chosen value is unreadable, the other
    // keys of this group are not tried; control passes to the group below.
    if (std::optional<double> f = toFloat(*v)) {
      b.Amount = *f;
      return b;
    }
  }
  if (const json* v = firstPresent({"assets", "total_recharge_asset", "voucher_balance"})) {
    // These keys count in thousandths of a yuan: 500 becomes 0.5.
    if (std::optional<double> f = toFloat(*v)) b.Amount = *f / 1000;
  }
  return b;
}

}  // namespace dovrel::autodl

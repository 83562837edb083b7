/*
 * Keeps a set of keys, each with a time, in a JSON file that is read at first use and then served
 * from memory. Reading goes through a SAX reader that stores each member as it passes, so a
 * damaged file still yields what precedes the fault. The methods that query or change keys take
 * the lock and load first; a change then trims the set to its limit and rewrites the whole file. A
 * failed write leaves a dirty flag, which makes the next Add or Retain write again even if it
 * changes nothing.
 */
#include "research/cmd/dovreld/results/home_state.h"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/io.h"
#include "base/json.h"

namespace dovrel::dovreld::results {

namespace {

// Reads the members of a top-level object one by one, so that a fault further on keeps what came
// before it. Anything but an object of time texts (or nulls) stops the reading.
class timeSetReader final : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit timeSetReader(std::map<std::string, base::Time>& m) : m_(m) {}

  // A null member is kept with the zero time; a null outside the object stops the reading.
  bool null() override {
    if (depth_ == 1 && haveKey_) m_[key_] = base::kZeroTime;
    haveKey_ = false;
    return depth_ == 1;
  }
  bool boolean(bool) override { return false; }
  bool number_integer(number_integer_t) override { return false; }
  bool number_unsigned(number_unsigned_t) override { return false; }
  bool number_float(number_float_t, const string_t&) override { return false; }
  bool string(string_t& s) override {
    if (depth_ != 1 || !haveKey_) return false;
    base::Result<base::ZonedTime> t = base::ParseRFC3339(s);
    if (!t) return false;
    m_[key_] = t->time;
    haveKey_ = false;
    return true;
  }
  bool binary(binary_t&) override { return false; }
  // Only the outermost object passes: a nested one raises the depth to 2 and stops the reading.
  bool start_object(std::size_t) override { return ++depth_ == 1; }
  bool key(string_t& k) override {
    key_ = k;
    haveKey_ = true;
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override { return false; }
  bool end_array() override { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::map<std::string, base::Time>& m_;
  int depth_ = 0;
  bool haveKey_ = false;
  std::string key_;
};

}  // namespace

timeSet::timeSet(std::string path, int limit) : path_(std::move(path)), limit_(limit) {}

// Adds to m whatever could be read and reports no fault. A repeated key keeps its last time, and
// text after the object is ignored.
void timeSet::Decode(const std::string& text, std::map<std::string, base::Time>& m) {
  timeSetReader reader(m);
  (void)nlohmann::json::sax_parse(text, &reader, nlohmann::json::input_format_t::json, false);
}

std::string timeSet::Encode(const std::map<std::string, base::Time>& m) {
  if (m.empty()) return "{}";
  std::string out = "{";
  bool first = true;
  for (const auto& [k, t] : m) {  // std::map orders keys byte by byte
    out += first ? "\n  " : ",\n  ";
    first = false;
    base::AppendJSONString(&out, k, false);
    out += ": ";
    // The written text carries its zone offset, so the instant survives a change of the local
    // zone.
    base::AppendJSONString(&out, base::FormatRFC3339Nano(t, base::Zone::kLocal), false);
  }
  out += "\n}";
  return out;
}

void timeSet::load() {
  if (loaded_) return;
  // Set before the read, so a failed read is not tried again. Later edits to the file by others go
  // unseen and are overwritten by the next save.
  loaded_ = true;
  m_.clear();
  base::Result<std::string> text = base::ReadRegularFile(path_);
  if (!text) return;
  // Even a file that yields no keys counts as existing, so the notifier does not take a damaged
  // one for a first look.
  exists_ = true;
  Decode(*text, m_);
}

base::Status timeSet::saveLocked() {
  // A limit of zero or less turns trimming off.
  if (limit_ > 0 && m_.size() > static_cast<size_t>(limit_)) {
    // The newest keys stay; pinned keys stay whatever their age and count against the limit.
    std::vector<std::pair<base::Time, std::string>> loose;
    size_t pinned = 0;
    for (const auto& [k, t] : m_) {
      if (pinned_.count(k)) {
        ++pinned;
      } else {
        loose.emplace_back(t, k);
      }
    }
    // With a limit of 100 and 30 pinned keys, the 70 newest others stay. With 120 pinned, no
    // others stay and the set remains above its limit.
    const size_t room = pinned >= static_cast<size_t>(limit_) ? 0 : static_cast<size_t>(limit_) - pinned;
    if (loose.size() > room) {
      std::stable_sort(loose.begin(), loose.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
      for (size_t i = room; i < loose.size(); ++i) m_.erase(loose[i].second);
    }
  }
  // Raised before the steps that can fail and cleared only after the file is in place.
  dirty_ = true;
  const std::string dir = base::Dir(path_);
  if (base::Status st = base::MkdirAll(dir, 0755); !st) return st;
  if (base::Status st = base::WriteFileAtomic(path_, Encode(m_), 0644); !st) return st;
  dirty_ = false;
  exists_ = true;
  return base::Ok();
}

bool timeSet::Existed() {
  std::lock_guard<std::mutex> l(mu_);
  load();
  return exists_;
}

bool timeSet::Has(const std::string& key) {
  std::lock_guard<std::mutex> l(mu_);
  load();
  return m_.count(key) > 0;
}

std::vector<std::string> timeSet::Keys() {
  std::lock_guard<std::mutex> l(mu_);
  load();
  std::vector<std::string> out;
  for (const auto& [k, _] : m_) out.push_back(k);
  return out;
}

// Replaces the earlier pins and removes nothing by itself; the pins count at the next save.
void timeSet::Pin(std::set<std::string> keys) {
  std::lock_guard<std::mutex> l(mu_);
  pinned_ = std::move(keys);
}

base::Result<int64_t> timeSet::Add(base::Time t, const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> l(mu_);
  load();
  int64_t added = 0;
  for (const std::string& k : keys) {
    // A known key gets the new time in memory, but that alone does not cause a write.
    auto [it, fresh] = m_.insert_or_assign(k, t);
    if (fresh) ++added;
  }
  // A failed save is made good by the next change, so that an answer never claims a mark that
  // only lives in memory.
  if (added > 0 || (keys.empty() && !exists_) || dirty_) {
    if (base::Status st = saveLocked(); !st) return base::Fail(st.error());
  }
  return added;
}

// The predicate runs with the lock held, so it must not call back into this set.
base::Status timeSet::Retain(const std::function<bool(const std::string&)>& keep) {
  std::lock_guard<std::mutex> l(mu_);
  load();
  size_t removed = std::erase_if(m_, [&](const auto& kv) { return !keep(kv.first); });
  if (removed > 0 || dirty_) return saveLocked();
  return base::Ok();
}

}  // namespace dovrel::dovreld::results

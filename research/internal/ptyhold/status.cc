/*
 * Finds status escapes in raw terminal output, parses them and reduces the reports of several
 * reporters to one session state. The scanner is a byte-driven state machine whose position and
 * partial body survive between chunks. A report's text goes through parseReport to the tracker's
 * apply, which stores it by reporter id, derives the effective state again and decides whether
 * watchers should hear of it.
 */
#include "research/internal/ptyhold/status.h"

#include <cstring>

#include "base/random.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace dovrel::ptyhold {
namespace {

constexpr char kESC = 0x1b;
constexpr char kBEL = 0x07;
constexpr char kCAN = 0x18;
constexpr char kSUB = 0x1a;
constexpr std::string_view kPrefix = "7501;";

bool knownState(std::string_view s) {
  return s == "clear" || s == "done" || s == "idle" || s == "error" || s == "blocked" || s == "working";
}

bool knownKind(std::string_view k) { return k == "auth" || k == "question" || k == "permission"; }

// Progress is left out on purpose: apply compares it separately, because a change in it alone is
// rate-limited.
bool sameShown(const dovrelapi::SessionState& a, const dovrelapi::SessionState& b) {
  return a.state == b.state && a.kind == b.kind && a.title == b.title && a.msg == b.msg;
}

dovrelapi::SessionState stateOf(const statusReport& r) {
  return dovrelapi::SessionState{.state = r.state, .kind = r.kind, .progress = r.progress, .title = r.title,
                                 .msg = r.msg};
}

}  // namespace

void statusScanner::feed(std::string_view chunk, std::vector<statusEscape>* found) {
  const char* p = chunk.data();
  const char* const endp = p + chunk.size();
  while (p < endp) {
    switch (st_) {
      case 0: {
        // Most output holds no escape at all: skip to the next ESC.
        const void* e = std::memchr(p, kESC, static_cast<size_t>(endp - p));
        if (e == nullptr) return;
        p = static_cast<const char*>(e) + 1;
        st_ = 1;
        break;
      }
      case 1: {
        const char c = *p++;
        // Stay in state 1, as the second ESC may itself begin a sequence: ESC ESC ] still opens an
        // OSC.
        if (c == kESC) break;
        if (c == ']') {
          st_ = 2;
          buf_.clear();
          over_ = false;
        } else {
          st_ = 0;
        }
        break;
      }
      case 2: {
        // Collect up to the next byte that matters inside an OSC.
        const char* q = p;
        while (q < endp && *q != kBEL && *q != kCAN && *q != kSUB && *q != kESC) ++q;
        const size_t n = static_cast<size_t>(q - p);
        if (n > 0) {
          // With 8190 bytes held and 5 arriving, 2 are kept and over_ is set, so memory stays
          // bounded while scanning goes on to the terminator.
          const size_t room = buf_.size() < kStatusBodyMax ? kStatusBodyMax - buf_.size() : 0;
          buf_.append(p, std::min(n, room));
          if (n > room) over_ = true;
        }
        p = q;
        if (p == endp) return;
        const char c = *p++;
        if (c == kBEL) {
          end("\a", found);
        } else if (c == kESC) {
          st_ = 3;
        } else {
          st_ = 0;  // CAN or SUB abandons the escape
        }
        break;
      }
      case 3: {
        const char c = *p++;
        if (c == '\\') {
          end("\x1b\\", found);
        } else if (c == ']') {
          // An ESC ] inside an OSC drops the unfinished body and starts a new one.
          st_ = 2;
          buf_.clear();
          over_ = false;
        } else if (c == kESC) {
          st_ = 1;
        } else {
          st_ = 0;
        }
        break;
      }
    }
  }
}

void statusScanner::end(std::string_view term, std::vector<statusEscape>* found) {
  st_ = 0;
  // The prefix includes the semicolon, so a body starting "75010;" does not match.
  if (over_ || buf_.size() < kPrefix.size() || !std::string_view(buf_).starts_with(kPrefix)) return;
  const std::string_view t = std::string_view(buf_).substr(kPrefix.size());
  if (!t.empty() && t[0] == '?') {
    found->push_back(statusEscape{.query = true, .text = std::string(term)});
  } else {
    found->push_back(statusEscape{.query = false, .text = std::string(t)});
  }
}

std::string decodeText(std::string_view text, size_t limit) {
  auto d = base::Base64Decode(text);
  if (!d) d = base::Base64RawDecode(text);
  if (!d) return "";
  // The cut comes before the UTF-8 cleanup, so a character split by the limit is removed too.
  return base::ToValidUTF8(std::string_view(*d).substr(0, std::min(limit, d->size())), "");
}

std::optional<statusReport> parseReport(std::string_view text) {
  statusReport r;
  for (std::string_view item : base::Split(text, ":")) {
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string_view key = item.substr(0, eq);
    const std::string_view value = item.substr(eq + 1);
    if (key == "state") {
      r.state = std::string(value);
    } else if (key == "id") {
      r.id = std::string(value);
    } else if (key == "kind") {
      r.kind = std::string(value);
    } else if (key == "title") {
      r.title = decodeText(value, kStatusTitleMax);
    } else if (key == "msg") {
      r.msg = decodeText(value, kStatusMsgMax);
    } else if (key == "progress") {
      // An unusable value leaves an earlier one in place.
      if (auto v = base::Atoi(value); v && *v >= 0 && *v <= 100) r.progress = *v;
    }
  }
  if (!knownState(r.state)) return std::nullopt;
  // Checked after the loop because kind may come before state in the text.
  if (r.state != "blocked" || !knownKind(r.kind)) r.kind.clear();
  return r;
}

std::optional<dovrelapi::SessionState> statusTracker::effective() const {
  if (reports_.empty()) return std::nullopt;
  // A blocked reporter wins over the rest; the map's order makes the smallest id win among
  // several.
  for (const auto& [id, r] : reports_) {
    if (r.state == "blocked") return stateOf(r);
  }
  // A report without an id is stored under the empty id and outranks the named reporters that are
  // not blocked.
  if (auto it = reports_.find(""); it != reports_.end()) return stateOf(it->second);
  for (std::string_view want : {"error", "working", "done", "idle"}) {
    for (const auto& [id, r] : reports_) {
      if (r.state == want) return stateOf(r);
    }
  }
  return std::nullopt;
}

statusTracker::applied statusTracker::apply(base::Time now, const statusReport& r) {
  if (r.state == "clear") {
    reports_.erase(r.id);
  } else {
    reports_[r.id] = r;
  }
  std::optional<dovrelapi::SessionState> e = effective();
  if (!e) {
    if (!cur_) return {std::nullopt, false};
    cur_.reset();
    lastEmit_ = now;
    return {std::nullopt, true};
  }
  if (cur_ && sameShown(*cur_, *e)) {
    // Repeating what is already in force announces nothing, however much time has passed.
    if (cur_->progress == e->progress) return {cur_, false};
    e->since = cur_->since;
    cur_ = e;
    // Progress alone is announced at most once a second; status answers show it at once.
    if (now - lastEmit_ < std::chrono::seconds(1)) return {e, false};
  } else {
    // A new title or message under the same state and kind is announced at once but keeps the old
    // since.
    const bool sameState = cur_ && cur_->state == e->state && cur_->kind == e->kind;
    e->since = sameState ? cur_->since : now;
    cur_ = e;
  }
  // Reached only when announcing. An unannounced progress change leaves lastEmit_ alone, so steady
  // updates cannot keep pushing the next announcement back.
  lastEmit_ = now;
  return {e, true};
}

}  // namespace dovrel::ptyhold

/*
 * Reads the run record and rewrites it while leaving unknown members alone. read parses the file
 * into a runRecord after a type check of the keys the wrapper writes. update runs rewriteRecord
 * under the file's lock; that splits the object with decodeOrdered, replaces or appends members,
 * then joins and re-indents them. Values travel as raw text, since a trip through a parsed
 * document could change how a number is spelled.
 */
#include "research/cmd/lab/manifest_file.h"

#include <optional>

#include "base/files.h"
#include "base/json.h"

namespace dovrel::lab {
namespace {

size_t skipSpace(std::string_view text, size_t i) {
  while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
  return i;
}

// Checks the type of a key the wrapper writes itself, so that the record it rewrites is one the
// service can read back.
base::Status checkKnown(const nlohmann::json& doc) {
  // These only receive the parsed values, which are then dropped; the status is what counts. The
  // braced list runs every getter before the loop, which returns the first failure in list order.
  std::optional<int64_t> n;
  std::optional<std::string> s;
  std::vector<std::string> list;
  for (auto st : {base::GetInt(doc, "pid", &n), base::GetInt(doc, "exit_status", &n), base::GetString(doc, "state", &s),
                  base::GetString(doc, "finished_at", &s), base::GetString(doc, "signal", &s),
                  base::GetString(doc, "packages_file", &s), base::GetStrings(doc, "notes", &list)}) {
    if (!st) return st;
  }
  return base::Ok();
}

}  // namespace

base::Result<orderedObject> decodeOrdered(std::string_view text) {
  // The reader checks the syntax (with its own words for errors); the scan below then only
  // measures each member of a well-formed object.
  size_t end = 0;
  auto whole = base::ParseFirstJSON(text, {}, &end);
  if (!whole) return base::Fail(whole.error());
  if (!whole->is_object()) return base::Fail("manifest.json is not a JSON object");
  // Drops what follows the object, so the scan below cannot run on into it.
  text = text.substr(0, end);
  orderedObject obj;
  // The inner call finds the '{' and the + 1 steps over it. For {"a": 2.50} the scan starts at 1,
  // the key uses 3 characters, the ':' is at 4, and the value starts at 6 and uses 4. So raw gets
  // 2.50 and the loop ends on the '}' at 10.
  size_t i = skipSpace(text, skipSpace(text, 0) + 1);
  while (i < text.size() && text[i] != '}') {
    if (text[i] != '"') return base::Fail("manifest.json: bad key");
    size_t used = 0;
    auto key = base::ParseFirstJSON(text.substr(i), {}, &used);
    if (!key || !key->is_string()) return base::Fail("manifest.json: bad key");
    i = skipSpace(text, i + used);
    i = skipSpace(text, i + 1);  // the ':'
    auto value = base::ParseFirstJSON(text.substr(i), {.keep_number_text = true}, &used);
    if (!value) return base::Fail(value.error());
    const std::string name = key->get<std::string>();
    if (!obj.raw.contains(name)) obj.keys.push_back(name);
    // The parsed value served only to measure the member; the slice of the input is what is
    // stored.
    obj.raw[name] = std::string(text.substr(i, used));
    i = skipSpace(text, i + used);
    if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
  }
  return obj;
}

base::Result<std::string> rewriteRecord(std::string_view text, const std::map<std::string, nlohmann::json>& changes,
                                        const std::vector<std::string>& notes) {
  auto obj = decodeOrdered(text);
  if (!obj) return base::Fail(obj.error());
  // keys and raw must grow together, because the join below looks up each listed key in raw.
  auto set = [&](const std::string& key, std::string raw) {
    if (!obj->raw.contains(key)) obj->keys.push_back(key);
    obj->raw[key] = std::move(raw);
  };
  for (const auto& [key, value] : changes) {
    auto raw = base::MarshalJSON(value);
    if (!raw) return base::Fail(raw.error());
    set(key, std::move(*raw));
  }
  bool anyNote = false;
  for (const std::string& n : notes) anyNote = anyNote || !n.empty();
  // With no notes, or only empty ones, the stored value under notes keeps its text, even if it is
  // no list.
  if (anyNote) {
    nlohmann::json list = nlohmann::json::array();
    if (auto it = obj->raw.find("notes"); it != obj->raw.end()) {
      // An unreadable or null list counts as empty.
      if (auto old = base::ParseJSON(it->second); old && old->is_array()) {
        // A single entry that is not a string makes the whole list count as unreadable, and the
        // result then holds the new notes alone.
        bool strings = true;
        for (const auto& e : *old) strings = strings && e.is_string();
        if (strings) list = *old;
      }
    }
    for (const std::string& n : notes) {
      if (!n.empty()) list.push_back(n);
    }
    auto raw = base::MarshalJSON(list);
    if (!raw) return base::Fail(raw.error());
    set("notes", std::move(*raw));
  }

  std::string compact = "{";
  for (size_t k = 0; k < obj->keys.size(); k++) {
    if (k > 0) compact += ",";
    // The scan decoded the keys, so they need quoting again; the values are still JSON text and go
    // in as they are.
    compact += base::QuoteJSON(obj->keys[k]);
    compact += ":";
    compact += obj->raw[obj->keys[k]];
  }
  compact += "}";
  // Re-indenting copies strings as they stand (escapes included), so untouched values keep their text.
  return base::MarshalJSON(base::RawJSON(compact), {.escape_html = false, .indent = true, .final_newline = true});
}

// A record without a command still succeeds, with argv and cwd empty, so callers have to handle an
// empty argv.
base::Result<runRecord> manifestFile::read() const {
  auto text = base::ReadRegularFile(path_);
  if (!text) return base::Fail(text.error());
  auto doc = base::ParseJSON(*text);
  if (!doc) return base::Fail(doc.error());
  if (auto st = base::ExpectObject(*doc, "manifest.json"); !st) return base::Fail(st.error());
  if (auto st = checkKnown(*doc); !st) return base::Fail(st.error());
  runRecord rec;
  if (const nlohmann::json* cmd = base::FindKeyFold(*doc, "command")) {
    if (auto st = base::ExpectObject(*cmd, "command"); !st) return base::Fail(st.error());
    if (auto st = base::GetStrings(*cmd, "argv", &rec.argv); !st) return base::Fail(st.error());
    if (auto st = base::GetString(*cmd, "cwd", &rec.cwd); !st) return base::Fail(st.error());
  }
  return rec;
}

base::Status manifestFile::update(const std::map<std::string, nlohmann::json>& changes,
                                  const std::vector<std::string>& notes) const {
  // The merge happens inside the callback, on the text handed over there, so what another process
  // wrote since read is carried along. If the old text does not decode, the callback fails and
  // offers no new text.
  return base::RewriteLocked(path_, 0660, [&](const std::string& old) -> base::Result<std::optional<std::string>> {
    auto text = rewriteRecord(old, changes, notes);
    if (!text) return base::Fail(text.error());
    return std::optional<std::string>(std::move(*text));
  });
}

}  // namespace dovrel::lab

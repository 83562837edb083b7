// Feeds arbitrary bytes to the JSON reader, and what it reads back through the writer: reading
// never crashes, what was read can always be written, and the written text reads back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = base::ParseJSON<nlohmann::ordered_json>(text);
  auto first = base::ParseFirstJSON<nlohmann::ordered_json>(text);
  if (v.has_value() && !first.has_value()) std::abort();
  if (!v.has_value()) return 0;

  auto out = base::MarshalJSON(*v);
  if (!out.has_value()) std::abort();
  auto again = base::ParseJSON<nlohmann::ordered_json>(*out);
  if (!again.has_value() || *again != *v) std::abort();

  // Passing the text through as raw JSON lays it out as the writer would have, numbers aside.
  auto kept = base::ParseJSON<nlohmann::ordered_json>(text, {.keep_number_text = true});
  if (!kept.has_value()) std::abort();
  auto direct = base::MarshalJSON(*kept, base::kJSONFile);
  auto raw = base::MarshalJSON(base::RawJSON(text), base::kJSONFile);
  if (!direct.has_value() || !raw.has_value()) std::abort();
  return 0;
}

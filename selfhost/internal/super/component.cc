#include "selfhost/internal/super/component.h"

#include <chrono>

#include "base/json.h"
#include "base/record.h"

namespace lumbrant::super {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;
using namespace std::chrono_literals;

base::Duration ReadyLimit(const Component& c) {
  auto d = base::ParseDuration(c.ready_timeout);
  if (c.ready_timeout.empty() || !d) return 60s;
  return *d;
}

base::Duration StopWaitOf(const Component& c, base::Duration def) {
  auto d = base::ParseDuration(c.stop_wait);
  if (!d || *d <= base::Duration::zero()) return def;
  return *d;
}

const base::Record& recordOf(const Ready*) {
  static const base::Record r("Ready", {
      {"http", &Ready::http, base::kOmitEmpty},
      {"http_contains", &Ready::http_contains, base::kOmitEmpty},
      {"unix", &Ready::unix_socket, base::kOmitEmpty},
      {"unix_path", &Ready::unix_path, base::kOmitEmpty},
      {"exec", &Ready::exec, base::kOmitEmpty},
  });
  return r;
}

const base::Record& recordOf(const Component*) {
  static const base::Record r("Component", {
      {"name", &Component::name},
      {"argv", &Component::argv},
      {"dir", &Component::dir, base::kOmitEmpty},
      {"env", &Component::env, base::kOmitEmpty},
      {"before", &Component::before, base::kOmitEmpty},
      {"ready", &Component::ready},
      {"ready_timeout", &Component::ready_timeout, base::kOmitEmpty},
      {"stop", &Component::stop, base::kOmitEmpty},
      {"stop_wait", &Component::stop_wait, base::kOmitEmpty},
      {"term_main_only", &Component::term_main_only, base::kOmitEmpty},
      {"optional", &Component::optional, base::kOmitEmpty},
  });
  return r;
}

ojson ToJSON(const Ready& r) { return base::WriteRecord(r); }

ojson ToJSON(const Component& c) { return base::WriteRecord(c); }

base::Result<Ready> ReadyFromJSON(const json& j) { return base::ReadRecord<Ready>(j); }

base::Result<Component> ComponentFromJSON(const json& j) { return base::ReadRecord<Component>(j); }

}  // namespace lumbrant::super

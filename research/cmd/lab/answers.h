// The answers of dovreld as lab reads them: only the keys lab looks at, decoded with the records'
// rules (keys ignoring case, unknown keys ignored, a missing list an empty one).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/record.h"
#include "research/internal/dovrelapi/caller.h"
#include "research/internal/dovrelapi/work_copy.h"

namespace dovrel::lab {

// GET /dovrel/api/whoami.
struct whoamiAnswer {
  std::optional<bool> enabled;  // false when dovreld runs without work copies
  dovrelapi::Caller caller;
};

// GET /dovrel/api/work-copies?issue=.
struct workCopiesAnswer {
  std::vector<dovrelapi::WorkCopy> work_copies;
};

// GET /dovrel/api/work-copies/lookup?cwd=.
struct lookupAnswer {
  dovrelapi::WorkCopy work_copy;
};

// POST /dovrel/api/work-copies.
struct checkoutAnswer {
  dovrelapi::WorkCopy work_copy;
  bool created = false;
  std::vector<std::string> notes;
};

// The state of an issue's doc space.
struct docsSpace {
  std::string path;
  bool exists = false;
  bool git_repo = false;
  int64_t changed = 0;  // paths changed and not committed yet
};

// GET /dovrel/api/docs-space?issue=.
struct docsSpaceAnswer {
  std::optional<docsSpace> docs_space;  // none for an issue without a doc space
};

// One listed preview.
struct previewRow {
  std::string name;
  std::string kind;
  std::string member;
  std::string url;
  bool mine = false;
  std::optional<bool> up;  // absent for previews that are not port previews
};

// GET /dovrel/api/previews.
struct previewListAnswer {
  std::vector<previewRow> previews;
};

// POST /dovrel/api/previews and POST /dovrel/api/previews/{name}/login.
struct previewAnswer {
  std::string url;
  std::string login_url;
};

// GET /dovrel/api/sessions/{id}/context.
struct contextAnswer {
  std::string text;
};

const base::Record& recordOf(const whoamiAnswer*);
const base::Record& recordOf(const workCopiesAnswer*);
const base::Record& recordOf(const lookupAnswer*);
const base::Record& recordOf(const checkoutAnswer*);
const base::Record& recordOf(const docsSpace*);
const base::Record& recordOf(const docsSpaceAnswer*);
const base::Record& recordOf(const previewRow*);
const base::Record& recordOf(const previewListAnswer*);
const base::Record& recordOf(const previewAnswer*);
const base::Record& recordOf(const contextAnswer*);

}  // namespace dovrel::lab

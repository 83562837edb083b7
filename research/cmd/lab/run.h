// The texts of `lab run` for people, apart from its requests: a run's start report, its detail,
// the run table, its end line and exit code, and following its log.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "research/internal/dovrelapi/run.h"

namespace dovrel::lab {

// Returns an RFC 3339 time as "2006-01-02 15:04:05" in the offset it carries; other text unchanged.
std::string localTime(std::string_view text);

// Returns the line of one repository's code snapshot ("代码 run/x = abc1234（已推送）").
std::string repoLine(const dovrelapi::RunRepoSummary& r);

// Returns how an ended run ended, for people, and the exit code `lab run --wait` gives for it.
std::pair<std::string, int> endText(const dovrelapi::Run& r);

// Writes the report of a started run.
void printStarted(std::ostream& out, const dovrelapi::Run& r);

// Returns the detail of one run (with its manifest) as `lab run status` shows it.
std::string printRun(const dovrelapi::Run& r);

// Returns the table of `lab run list`, header first.
std::string runTable(const std::vector<dovrelapi::Run>& runs);

// Copies the file at path from offset to out; returns the offset after what was copied (offset
// itself when the file cannot be opened yet).
int64_t copyFrom(const std::string& path, int64_t offset, std::ostream& out);

}  // namespace dovrel::lab

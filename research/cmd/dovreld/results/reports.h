// Reading the head of a report document: its front matter and its first heading.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <yaml-cpp/yaml.h>

#include "base/timefmt.h"
#include "research/internal/project/project.h"
#include "research/internal/workcopy/layout.h"

namespace dovrel::dovreld::results {

// What a report's head tells.
struct reportHeadInfo {
  std::string title;
  std::string reportType;
  std::string createdAt;  // the text form of the front matter's value
};

// Reads the first 64 KiB of a report: title, report_type and created_at of its YAML front matter,
// else the title of its first "# " heading. A file that cannot be opened gives empty texts.
reportHeadInfo reportHead(const std::string& path);
// As reportHead, of a file already open at fd.
reportHeadInfo reportHeadOf(int fd);

// Returns a front-matter value as text: empty for none, an unquoted date or date-time in RFC 3339
// (UTC when no zone is written), numbers in their shortest form, other texts trimmed.
std::string yamlText(const YAML::Node& n);

// Reads a report time: RFC 3339 with a zone, else in the machine's zone YYYY-MM-DDTHH:MM:SS,
// YYYY-MM-DD HH:MM:SS, YYYY-MM-DD HH:MM or YYYY-MM-DD.
std::optional<base::Time> parseReportTime(std::string_view text);

// Returns an issue's folder in its project's doc space and that folder relative to the projects
// folder; none unless identifier is an issue key and the folder stays inside the projects folder.
std::optional<std::pair<std::string, std::string>> issueFolder(const workcopy::Layout& layout,
                                                               const project::Project& project,
                                                               const std::string& identifier);

}  // namespace dovrel::dovreld::results

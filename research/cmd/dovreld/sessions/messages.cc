// The answer of a session's conversation record.
#include "base/json.h"
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

JSON messagesBody(std::string_view sessionID, const transcript::Record& record, bool running) {
  JSON segments = JSON::array();
  for (const transcript::Segment& s : record.segments) segments.push_back(s.ToJSON());
  JSON messages = JSON::array();
  // The record measured the budget on these very texts; they go out as they are.
  for (const std::string& text : record.messages) messages.push_back(base::RawJSON(text));
  return JSON{{"session_id", sessionID},
              {"segments", std::move(segments)},
              {"messages", std::move(messages)},
              {"running", running},
              {"truncated", record.truncated}};
}

}  // namespace dovrel::dovreld::sessions

// The conversation record of a terminal session: every conversation the session's agent has had,
// read afresh from the transcripts, numbered as one list, and the newest messages after a point
// within a byte budget.
//
// A session keeps the list of its conversation ids; each is one segment of the record. ReadRecord
// finds and converts each conversation (transcript.h) in order and numbers the messages from 1
// over all segments without gaps. A caller asks for the messages after a sequence number; it gets
// the newest of them whose JSON texts fit the budget, and learns whether older ones were left out.
//
// Memory stays bounded however long the transcripts grow. A first pass reads every line and
// works out only the shape of its messages (how many, their kinds, call ids and tool names: what
// numbering and splicing need), keeping a small slot per message. A second pass walks back from
// the newest message, reads each one's line again, converts it in full and stops at `since` or
// when the budget is spent. Only the answered messages are ever redacted and encoded; what is
// held beyond them is the longest single line and a few dozen bytes per message.
//
// ReadRecord reads files only and may be called from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/log.h"
#include "research/internal/transcript/transcript.h"

namespace dovrel::transcript {

// The message shown, as type "error", for a transcript that was found but cannot be read.
inline constexpr std::string_view kUnreadable = "记录文件无法读取";

// One conversation of a session as the record reports it.
struct Segment {
  std::string claude_session_id;  // as stored on the session
  bool found = false;             // a transcript file was found
  Stats stats;                    // zero values when nothing was converted

  // Returns {"claude_session_id", "found", then the statistics' members}.
  nlohmann::ordered_json ToJSON() const;
};

// What ReadRecord reads.
struct RecordQuery {
  std::string home;                             // the member's home
  std::string session_id;                       // the session, for log lines
  std::string member;                           // the session's member name (checked)
  std::vector<std::string> claude_session_ids;  // the session's conversations, in order
  std::string start_dir;                        // the session's start directory
  int64_t since = 0;                            // answer only messages with a greater seq
  int64_t budget = 0;                           // bytes of message JSON answered at most
};

// What ReadRecord answers.
struct Record {
  std::vector<Segment> segments;       // one per conversation id, in order
  std::vector<std::string> messages;   // JSON texts of the answered messages, in record order
  bool truncated = false;              // a message after `since` was left out for the budget
};

// Reads the record. It never fails: a member name that is not a valid short name, transcripts
// that cannot be listed and transcripts that cannot be read are logged at warn (with `session`,
// `member` or `path`, and `err`) and answered as far as they could be read.
Record ReadRecord(const RecordQuery& query, const base::Logger& log);

// Where a messages request starts and how many bytes it may answer.
struct Paging {
  int64_t since = 0;
  int64_t budget = 0;
};

// Reads the `since` and `limit` values of a messages request (trimmed; empty since is 0, empty
// limit is record_limit, a larger one is lowered to it). A bad value fails with the message that
// the request's 400 answer shows.
base::Result<Paging> ParsePaging(std::string_view since, std::string_view limit,
                                 int64_t record_limit);

}  // namespace dovrel::transcript

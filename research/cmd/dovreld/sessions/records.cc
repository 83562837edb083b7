// The session row checks and the conversation record of a session: the hook that reports a new
// conversation, and the record's messages.
#include <re2/re2.h>

#include "base/strings.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/sessions/sessions.h"
#include "research/internal/transcript/record.h"
#include "research/internal/transcript/transcript.h"

namespace dovrel::dovreld::sessions {
namespace {

constexpr std::string_view kNoSession = "找不到这个会话。";

apiError errNoSession() { return apiErr(404, "not_found", "找不到这个会话。"); }

}  // namespace

// Answers the row of a session in the caller's own workspace. A malformed id, an unknown one and a
// row of another workspace all get the same 404, so the answer does not tell that a foreign
// session exists. Ownership is not checked here; callers add requireSessionOwner where they need
// it.
base::Result<dovrelapi::Session> sessionService::loadSession(const base::Context& ctx, const dovrelapi::Caller& caller,
                                                             std::string_view id) const {
  // Checked first, so that text which is not a UUID never becomes part of an API request.
  if (!RE2::FullMatch(id, uuidPattern())) return base::Fail(errNoSession());
  base::Result<dovrelapi::Session> row = core_->api().GetSession(ctx, id);
  if (!row) {
    // Only the API's own 404 means that the session is missing; other failures go through
    // serverError, so that an outage is not reported as a deleted session.
    if (const dovrelapi::APIError* e = dovrelapi::FindAPIError(row.error()); e != nullptr && e->Status == 404) {
      return base::Fail(errNoSession());
    }
    return base::Fail(serverError(row.error(), kNoSession));
  }
  // Ids occur in upper and lower case, so they are compared without regard to case.
  if (!base::EqualFold(row->workspace_id, caller.workspace.id)) return base::Fail(errNoSession());
  return row;
}

base::Status sessionService::requireSessionOwner(const dovrelapi::Caller& caller, const dovrelapi::Session& session) {
  if (base::EqualFold(caller.user.id, session.member_user_id)) return base::Ok();
  return base::Fail(apiErr(403, "not_owner", "只有会话所属成员（{}）可以进行这个操作。", session.member_name));
}

// The home is that of the session's member, not of the caller: when the workspace owner reads a
// member's session, the transcripts still come from the member's home.
transcript::Record sessionService::readRecord(const dovrelapi::Session& row, int64_t since, int64_t budget) const {
  return transcript::ReadRecord({.home = core_->personHome(row.member_user_id),
                                 .session_id = row.id,
                                 .member = row.member_name,
                                 .claude_session_ids = row.claude_session_ids,
                                 .start_dir = row.start_dir,
                                 .since = since,
                                 .budget = budget},
                                log_);
}

// The checks run from caller to row to ownership to live session, so another member gets 403
// whether or not the session runs. The live session is looked up by the row's id, not by the
// spelling in the path. The answer shares ownership of it, but running() holds only for the moment
// of the check.
base::Result<sessionService::ownRunning> sessionService::runningOwnSession(Request& r) {
  base::Result<caller> c = terminalMember(*core_, r);
  if (!c) return base::Fail(c.error());
  base::Result<dovrelapi::Session> row = loadSession(r.context(), c->Caller, r.PathValue("id"));
  if (!row) return base::Fail(row.error());
  if (base::Status st = requireSessionOwner(c->Caller, *row); !st) return base::Fail(st.error());
  std::shared_ptr<liveSession> live = get(row->id);
  if (!live || !live->running()) return base::Fail(apiErr(409, "session_not_running", "这个会话没有在运行。"));
  return ownRunning{std::move(*row), std::move(live)};
}

Answer sessionRecords::handleClaudeSession(Request& r) {
  base::Result<sessionService::ownRunning> own = s_->runningOwnSession(r);
  if (!own) return base::Fail(own.error());
  // Both names refer into own, which must therefore stay in place until the handler returns.
  const dovrelapi::Session* row = &own->row;
  const std::shared_ptr<liveSession>& live = own->live;

  transcript::HookPayload payload;
  if (base::Status st = decodeBody(r, [&](const nlohmann::json& v) -> base::Status {
        base::Result<transcript::HookPayload> p = transcript::HookPayloadFromJSON(v);
        if (!p) return base::Fail(p.error());
        payload = std::move(*p);
        return base::Ok();
      });
      !st) {
    return base::Fail(st.error());
  }
  const std::string sent(base::TrimSpace(payload.session_id));
  if (!RE2::FullMatch(sent, uuidPattern())) return base::Fail(apiErr(400, "invalid_request", "session_id 必须是 UUID。"));
  // The path is checked against the id as it was sent, because the file name carries that
  // spelling; the lower-case form used for storing is made only afterwards.
  if (!transcript::CheckPath(s_->core().personHome(row->member_user_id), sent, payload.transcript_path)) {
    return base::Fail(apiErr(400, "invalid_request", "记录文件不在你的 HOME 下。"));
  }
  const std::string next = base::ToLower(sent);
  // A repeated report of the current conversation changes nothing: the row goes back as loaded,
  // without a patch.
  if (base::EqualFold(next, live->currentClaudeID())) return Reply{200, JSON{{"session", base::WriteRecord(*row)}}};
  // Must come before the patch, or a conversation of another member's session could be added to
  // this row.
  if (base::Status st = s_->requireOwnConversation(r.context(), *row, next); !st) return base::Fail(st.error());

  base::Context ctx = s_->core().opContext(r.context());
  base::Result<dovrelapi::Session> patched =
      s_->core().api().PatchSession(ctx, row->id, {.touch = true, .add_claude_session_id = next});
  // Cancelled before the result is looked at, so that the context is released on failure as well
  // as on success.
  ctx.Cancel();
  if (!patched) return base::Fail(serverError(patched.error(), kNoSession));

  // The live session switches only once the row has the new id; if the patch fails, it and the
  // holder keep the old one.
  const std::string old = live->switchClaudeID(next);
  // By now the row and the live session have changed, so a holder that cannot be told is logged
  // and the request still succeeds.
  if (base::Status st = holderMeta(live->socket, next); !st) {
    s_->log().Warn("cannot tell the session holder the new claude session", {{"session", row->id}, {"err", st.error()}});
  }
  s_->log().Info("claude session changed",
            {{"member", live->member}, {"session", row->id}, {"source", payload.source}, {"old", old}, {"new", next}});
  return Reply{200, JSON{{"session", base::WriteRecord(*patched)}}};
}

base::Result<core::reply> sessionRecords::handleMessages(const base::Context& ctx, const caller& c,
                                                        const messagesIn& in) {
  // Paging is parsed before the row is loaded, so a bad since or limit gives 400 without a call to
  // the API.
  base::Result<transcript::Paging> paging = transcript::ParsePaging(in.since, in.limit, s_->settings().RecordLimit);
  if (!paging) return base::Fail(apiErr(400, "invalid_request", "{}", paging.error().message()));
  // The record is the conversation of the session's person: that person and the owner read it;
  // the session row itself stays readable by every member of the workspace.
  base::Result<dovrelapi::Session> row = s_->loadSession(ctx, c.Caller, in.id);
  if (!row) return base::Fail(row.error());
  if (!core::workService::isOwner(c.Caller)) {
    if (base::Status st = sessionService::requireSessionOwner(c.Caller, *row); !st) return base::Fail(st.error());
  }
  transcript::Record record = s_->readRecord(*row, paging->since, paging->budget);
  // There is no live session for one that has ended; the record is still answered, with running
  // false.
  std::shared_ptr<liveSession> live = s_->get(row->id);
  return core::reply{200, messagesBody(row->id, record, live && live->running())};
}

}  // namespace dovrel::dovreld::sessions

namespace dovrel::dovreld::sessions {

base::Result<contextAnswer> sessionRecords::handleSessionContext(const base::Context& ctx, const caller& c,
                                                                 const sessionIn& in) {
  base::Result<dovrelapi::Session> row = s_->loadSession(ctx, c.Caller, in.id);
  if (!row) return base::Fail(row.error());
  // The notes of a thread reach only the member whose agent works in the session.
  if (base::Status st = sessionService::requireSessionOwner(c.Caller, *row); !st) return base::Fail(st.error());
  contextAnswer out;
  // Without an issue or a notes part the answer is an empty text, not an error. The ownership
  // check stands above this, so another member is refused in that case too.
  if (row->issue_id.empty() || s_->parts().notes == nullptr) return out;
  base::Result<std::string> text = s_->parts().notes->sessionContext(ctx, c, row->issue_id);
  if (!text) return base::Fail(text.error());
  out.text = std::move(*text);
  return out;
}

}  // namespace dovrel::dovreld::sessions

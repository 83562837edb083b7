// The JSON routes of previews: register a port of one's session, list the registry, ask for a
// sign-in link and remove a preview.
#include <fmt/format.h>

#include "base/record.h"
#include "research/cmd/dovreld/frame/credential.h"
#include "research/cmd/dovreld/previews/previews.h"

namespace dovrel::dovreld::previews {

namespace {

// The refusal of a port that is not the caller's, by why the port-owner check said no (no error:
// it named another member).
apiError notYours(int64_t port, const base::Result<portOwnerInfo>& owner, const base::Logger& log) {
  // Each branch picks a template with one placeholder for the port. Only the last one is logged:
  // the three named refusals are ordinary answers, while any other error, such as the finder's
  // own, means the lookup itself failed.
  std::string_view msg;
  if (!owner && owner.error().Is(kNothingListens)) {
    msg = "端口 {} 上没有程序在监听：先把服务起起来（绑在 127.0.0.1 上），再运行 lab preview。";
  } else if (owner || owner.error().Is(kOutsideSessions)) {
    msg = "端口 {} 不是你的：在监听它的程序属于这台机器上的别的账号。";
  } else if (owner.error().Is(kNotLoopback)) {
    msg = "端口 {} 上的服务要绑在 127.0.0.1、localhost 或 0.0.0.0 上，不能绑别的地址。";
  } else {
    log.Warn("previews: port lookup failed", {{"port", port}, {"err", owner.error()}});
    msg = "端口 {} 上没有这个账号的程序在监听。";
  }
  // fmt::runtime is needed because the template is chosen at run time, so fmt cannot check it
  // while compiling; a branch with a second placeholder would throw here.
  return apiError{.Status = 409, .Code = "port_not_yours", .Message = fmt::format(fmt::runtime(msg), port)};
}

// A row that login and delete may touch: a registered port preview.
base::Result<dovrelapi::Preview> portRow(base::Result<std::optional<dovrelapi::Preview>> got, std::string_view name) {
  // A failed registry read is a server error, while a missing row and a row of another kind both
  // give the same 404.
  if (!got) return base::Fail(serverError(got.error()));
  if (!*got || (*got)->kind != "port") return base::Fail(apiErr(404, "not_found", "没有预览 {}。", name));
  return std::move(**got);
}

}  // namespace

// Nothing is stored until four checks pass in turn: port range, short name, port owner, then
// person. The row takes its member and target from the owner check, not from the request, which
// supplies only the port.
base::Result<core::reply> previewService::handleCreate(const base::Context& ctx, const caller& c, const createIn& in) {
  const dovrelapi::Caller& caller = c.Caller;
  // The 64-bit number goes through text so that portName can judge it before any narrowing to int:
  // 70000 and -8080 both come back as 0 and are refused.
  std::string name = std::to_string(in.port);
  int port = portName(name);
  if (port == 0) return base::Fail(apiErr(400, "invalid_name", "端口要在 1024 到 65535 之间。"));
  if (caller.short_name.empty()) {
    return base::Fail(apiErr(422, "no_short_name", "你还没有成员短名，请联系管理员运行 ops sync。"));
  }
  auto owner = portOwner(port);
  if (!owner) return base::Fail(notYours(port, owner, log_));
  // The person, never the short name: a person's agent registers that person's ports.
  if (owner->user_id != caller.user.id) {
    return base::Fail(apiErr(403, "not_owner", "端口 {} 上的程序在别人的会话里，只有那个人能登记它的预览。", port));
  }

  dovrelapi::Preview want{.name = name, .kind = "port", .member = owner->member, .target = owner->target};
  if (!owner->session_id.empty()) want.session_id = owner->session_id;
  auto stored = put(ctx, want);
  if (!stored) return base::Fail(serverError(stored.error()));
  log_.Info("preview registered", {{"name", name},
                                   {"member", owner->member},
                                   {"session", owner->session_id},
                                   {"target", owner->target},
                                   {"agent", caller.actor.agent_name}});
  JSON v = JSON::object();
  v["preview"] = view(ctx, caller.user.id, *stored);
  v["url"] = cfg_->URL(name);
  v["login_url"] = loginURL(name, caller);
  return core::reply{200, std::move(v)};
}

base::Result<core::reply> previewService::handleList(const base::Context& ctx, const caller& c, const noInput&) {
  // Every list reads the registry afresh.
  if (auto ok = load(ctx); !ok) return base::Fail(serverError(ok.error()));
  std::vector<dovrelapi::Preview> rows;
  {
    // The rows are copied out so that mu_ is free before view runs: view needs each row's person,
    // and the cache of those is guarded by mu_ too.
    std::lock_guard lock(mu_);
    for (const auto& [name, p] : rows_) rows.push_back(p);  // names in byte order
  }
  JSON list = JSON::array();
  for (const dovrelapi::Preview& p : rows) list.push_back(view(ctx, c.Caller.user.id, p));
  JSON v = JSON::object();
  v["previews"] = std::move(list);
  v["domain"] = cfg_->Domain;
  return core::reply{200, std::move(v)};
}

base::Result<core::reply> previewService::handleLogin(const base::Context& ctx, const caller& c, const nameIn& in) {
  const std::string& name = in.name;
  // The lookup comes before the link is made, so a name without a port row gets 404 and no ticket.
  auto p = portRow(row(ctx, name), name);
  if (!p) return base::Fail(p.error());
  JSON v = JSON::object();
  v["url"] = cfg_->URL(name);
  v["login_url"] = loginURL(name, c.Caller);
  return core::reply{200, std::move(v)};
}

base::Result<core::reply> previewService::handleDelete(const base::Context& ctx, const caller& c, const nameIn& in) {
  const dovrelapi::Caller& caller = c.Caller;
  const std::string& name = in.name;
  auto p = portRow(row(ctx, name), name);
  if (!p) return base::Fail(p.error());
  // The comparison is by person, not by the row's member. When the person is unknown rowUser gives
  // an empty id, which matches no real user id, so only an administrator can then remove the row.
  if (rowUser(ctx, *p) != caller.user.id && !caller.IsAdmin()) {
    return base::Fail(apiErr(403, "not_owner", "这是 {} 的预览，只有本人或管理员能删除。", p->member));
  }
  if (auto ok = remove(ctx, name); !ok) return base::Fail(serverError(ok.error()));
  log_.Info("preview removed", {{"name", name}, {"by", caller.short_name}});
  return core::reply{200, JSON{{"removed", name}}};
}

}  // namespace dovrel::dovreld::previews

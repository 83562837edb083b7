// The GPU side of an explicit data push (`lab data push`): its call, the push on a prepared
// machine, and the dry run that answers from the platform's rows alone.
#include "research/cmd/dovreld/gpu/gpu.h"

namespace dovrel::dovreld::gpu {

base::Result<remoteCall> gpuService::newPushCall(const base::Context& ctx, const caller& c,
                                                 const dovrelapi::WorkCopy& wc, const std::string& wcPath,
                                                 const std::string& cwd, const std::string& sessionID) const {
  // A push has no command, timeout or terminal, so those parameters are left out and take their
  // defaults. The project must still have a GPU configuration, or this fails.
  base::Result<remoteCall> call = newRemoteCall(ctx, c, wc, wcPath, {.cwd = cwd, .sessionID = sessionID});
  if (!call) return call;
  call->mode = callPush;
  return call;
}

base::Result<dvcpush::Counts> gpuService::explicitPush(const base::Context& ctx, remoteCall& call, core::stream& s,
                                                       const std::vector<dvcpush::Out>& outs) {
  if (base::Status st = prepareInstance(ctx, call, s); !st) return base::Fail(st.error());
  if (base::Status st = connect(ctx, call, s); !st) return base::Fail(st.error());
  // Taken after prepareInstance, which settles call.inst, and held for the whole push. A command's
  // sync step takes the same lock, so the two do not change one machine together.
  std::lock_guard sync(inst(call.inst.id).syncMu);
  touch(ctx, call);
  base::Result<dvcpush::Counts> n = pushTree(ctx, call, s, &outs, true, ownTree(call));
  // The lease is touched again even when the push failed. A failed touch is only logged and does
  // not alter n.
  touch(ctx, call);
  return n;
}

base::Result<dvcpush::Counts> gpuService::dryRunPush(const base::Context& ctx, remoteCall& call, core::stream& s,
                                                     const std::vector<dvcpush::Out>& outs) const {
  auto resolved = resolveObjects(outs, ownTree(call));
  if (!resolved) return base::Fail(resolved.error());
  const auto& [objects, missing] = *resolved;
  dvcpush::Counts n;
  for (const dataMissing& m : missing) {
    s.send(missingFrame(m));
    ++n.missing;
  }
  std::vector<std::string> names;
  for (const dvcpush::Object& o : objects) names.push_back(o.Name);
  base::Result<std::map<std::string, dovrelapi::DataPush>> done = doneRows(ctx, call, names);
  if (!done) return base::Fail(done.error());
  for (const dvcpush::Object& o : objects) {
    // Only a done row counts. An object that lies on the data root without a row is reported as
    // not_pushed, though a real push would find it there.
    const bool pushed = done->contains(o.Name);
    if (pushed) ++n.exists;
    s.send({.type = "object",
            .object = o.Name,
            .path = o.Outs.front(),
            .kind = o.Dir ? "dir" : "file",
            .size = o.Size,
            .nfiles = o.NFiles,
            .state = pushed ? "exists" : "not_pushed"});
  }
  return n;
}

}  // namespace dovrel::dovreld::gpu

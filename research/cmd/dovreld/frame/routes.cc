/*
 * Pairs URL patterns with handlers, wrapping JSON handlers so that their answer or error gets
 * written. A gate is looked at once, while the route is being built: a closed one binds a handler
 * that only answers the gate's error, so requests never test it again.
 */
#include "research/cmd/dovreld/frame/routes.h"

namespace dovrel::dovreld {

base::http::Handler routeKit::adapt(JSONHandler h) const {
  // The logger is captured by value, so the handler holds no pointer to this routeKit and may
  // outlive it.
  return [log = log_, h = std::move(h)](Request& r, ResponseWriter& w) {
    Answer a = h(r);
    if (!a) return dovreld::writeError(log, w, r, a.error());
    writeJSON(w, a->Status, a->Value);
  };
}

void routeKit::writeError(ResponseWriter& w, const Request& r, const base::Error& err) const {
  dovreld::writeError(log_, w, r, err);
}

route routeKit::json(std::string pattern, JSONHandler h) const {
  return route{std::move(pattern), adapt(std::move(h))};
}

route routeKit::json(std::string pattern, const gate& g, JSONHandler h) const {
  if (g) {
    // The error is copied out of the gate and h is dropped uncalled, which is why gated() can pass
    // nullptr here.
    return json(std::move(pattern), [e = *g](Request&) -> Answer { return base::Fail(e); });
  }
  return json(std::move(pattern), std::move(h));
}

route routeKit::raw(std::string pattern, base::http::Handler h) const {
  return route{std::move(pattern), std::move(h)};
}

route routeKit::raw(std::string pattern, const gate& g, base::http::Handler h) const {
  if (g) {
    return raw(std::move(pattern),
               [log = log_, e = *g](Request& r, ResponseWriter& w) { dovreld::writeError(log, w, r, e); });
  }
  return raw(std::move(pattern), std::move(h));
}

void appendRoutes(routeList& to, routeList from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
}

Answer pending() { return base::Fail(errNotImplemented()); }

void pendingRaw(const base::Logger& log, ResponseWriter& w, const Request& r) {
  writeError(log, w, r, errNotImplemented());
}

waitFunc ended() {
  return [] {};
}

}  // namespace dovrel::dovreld

// Readiness probes of components.
#pragma once

#include "base/context.h"
#include "selfhost/internal/super/component.h"

namespace lumbrant::super {

// Runs c's readiness probe once within ctx and returns whether it passed; a component without a
// probe passes. Callers bound ctx (the supervisor gives each probe 3 s).
bool Probe(const base::Context& ctx, const Component& c);

}  // namespace lumbrant::super

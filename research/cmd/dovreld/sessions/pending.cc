// What the session feature has not built yet: its handlers answer 501 not_implemented, there are
// no live sessions and its loop ends at once. Each is replaced here by the feature's own code.
#include "research/cmd/dovreld/sessions/sessions.h"

namespace dovrel::dovreld::sessions {

Answer sessionService::handleSessionContext(Request&) { return pending(); }

}  // namespace dovrel::dovreld::sessions

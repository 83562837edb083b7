#include "selfhost/internal/version/version.h"

namespace lumbrant::version {

std::string Number() { return LUMBRANT_VERSION; }

std::string Text() { return std::string(LUMBRANT_VERSION) + " (" + LUMBRANT_REVISION + ")"; }

}  // namespace lumbrant::version

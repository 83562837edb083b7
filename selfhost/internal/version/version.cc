/*
 * Hands out the build settings that arrive as preprocessor macros, each copied into a new string,
 * so a changed setting needs this source compiled again.
 */
#include "selfhost/internal/version/version.h"

namespace lumbrant::version {

std::string Number() { return LUMBRANT_VERSION; }

std::string Text() { return std::string(LUMBRANT_VERSION) + " (" + LUMBRANT_REVISION + ")"; }

std::string DefaultSite() { return LUMBRANT_DEFAULT_SITE; }

std::string FormerSite() { return LUMBRANT_FORMER_SITE; }

std::string ReleaseKey() { return LUMBRANT_RELEASE_KEY; }

std::string ExtraReleaseKey() { return LUMBRANT_EXTRA_RELEASE_KEY; }

}  // namespace lumbrant::version

// Event: the one-shot signal of base, under the name the holder's code uses.
#pragma once

#include "base/event.h"

namespace dovrel::ptyhold {

using Event = base::Event;

}  // namespace dovrel::ptyhold

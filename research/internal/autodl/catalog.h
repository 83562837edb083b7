// The GPU rental catalogue and the names given to rented machines.
//
// `Catalog` lists the GPU specs this system may rent, in the order every listing uses;
// `ResolveSpec` maps what people write ("4090", "RTX 4090", "4090-48G") to one of them.
// `Regions` lists the rental service's data-centre regions. `Slug` and `InstanceName` form the
// name-safe texts that machines and images are named with.
//
// Everything here is immutable or pure and may be used from any thread.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace dovrel::autodl {

// One rentable GPU spec.
struct Spec {
  std::string ID;       // the rental service's id, sent as gpu_spec_uuid
  std::string Display;  // the name shown to people
  int VRAMGB = 0;       // memory of one card in GB

  bool operator==(const Spec&) const = default;
};

// One data-centre region: its sign (sent to the service) and its display name.
struct Region {
  std::string_view Sign;
  std::string_view Display;
};

// Returns the fixed list of rentable specs, in catalogue order.
std::span<const Spec> Catalog();

// Returns the known regions of the rental service.
std::span<const Region> Regions();

// Returns true iff sign is the sign of a known region.
bool KnownRegion(std::string_view sign);

// Returns the spec that name denotes, or (empty spec, false). Names are compared trimmed and
// without regard to case, also by their slug; plain aliases win over the "D" variants of
// another spec, so "4090d" is 4090D-24G while "5090d" falls back to 5090-32G.
std::pair<Spec, bool> ResolveSpec(std::string_view name);

// Returns a name-safe form of text: lower case a-z and 0-9 with single hyphens between runs,
// at most max bytes, "x" when nothing is left. A max below 1 is an error.
base::Result<std::string> Slug(std::string_view text, int max);

// Returns the name of a new machine: prefix, the slug of name, "-" and 8 hex digits of the
// SHA-256 of seed; at most 32 bytes. A prefix over 20 bytes is an error.
base::Result<std::string> InstanceName(std::string_view prefix, std::string_view name,
                                       std::string_view seed);

}  // namespace dovrel::autodl

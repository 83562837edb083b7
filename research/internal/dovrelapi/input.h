// Field flags of request records: what a route refuses to go without.
//
// They change neither writing nor reading (base::Record leaves alone the bits it does not know):
// a route's input record names with them what the route's own check refuses, with its own words,
// so that the route's documentation (docs/API.md) can be checked against the record.
#pragma once

namespace dovrel::dovrelapi {

// The route refuses a request that leaves this member empty.
inline constexpr unsigned kRequired = 1u << 16;
// The route refuses a request that leaves every kOneOf member of the record empty.
inline constexpr unsigned kOneOf = 1u << 17;

}  // namespace dovrel::dovrelapi

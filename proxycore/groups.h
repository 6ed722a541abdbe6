// Which member a group uses. A `select` group uses the member chosen through the controller; the
// automatic groups decide from their members' delay tests: `url-test` the fastest (kept while no
// other is faster by more than the tolerance), `fallback` the first that answers, `load-balance`
// one of those that answer, by the destination (consistent hashing) or in turn (round robin).
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "profile.h"

namespace refcore {

// The last delay test of each node or group by name: milliseconds, or nothing after a failure.
// A name never tested counts as answering.
using Health = std::map<std::string, std::optional<int>>;

bool IsAutomatic(const Group& group);

// The member of a `url-test` group after a round of tests: `current` stays unless it failed or
// another member is faster by more than the group's tolerance.
std::string FastestMember(const Group& group, const Health& health, const std::string& current);

// The member of a `fallback` group: the first that answers, else the first.
std::string FirstAnswering(const Group& group, const Health& health);

// The member of a `load-balance` group for a connection to `destination`; `turn` counts the
// connections of a round-robin group.
std::string BalancedMember(const Group& group, const Health& health, std::string_view destination,
                           unsigned turn);

}  // namespace refcore

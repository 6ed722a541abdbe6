/*
 * Picks a group's member from the last delay tests. The three selection functions first narrow the
 * group to its answering members through AnsweringMembers, then apply their own rule to that list.
 * They need a group with at least one member, because they take an element from the list without
 * checking for an empty one.
 */
#include "groups.h"

#include <algorithm>
#include <functional>
#include <vector>

namespace refcore {
namespace {

bool Answers(const Health& health, const std::string& name) {
  auto test = health.find(name);
  return test == health.end() || test->second.has_value();
}

std::vector<std::string> AnsweringMembers(const Group& group, const Health& health) {
  std::vector<std::string> answering;
  std::ranges::copy_if(group.members, std::back_inserter(answering),
                       [&](const std::string& member) { return Answers(health, member); });
  // When no member answers, the whole group is returned, so callers still have something to choose
  // from.
  return answering.empty() ? group.members : answering;
}

// The delay a member was measured at; a member never tested ranks after every measured one.
int DelayOf(const Health& health, const std::string& name) {
  auto test = health.find(name);
  return test != health.end() && test->second ? *test->second : std::numeric_limits<int>::max();
}

}  // namespace

bool IsAutomatic(const Group& group) {
  return group.type == "url-test" || group.type == "fallback" || group.type == "load-balance";
}

std::string FastestMember(const Group& group, const Health& health, const std::string& current) {
  auto answering = AnsweringMembers(group, health);
  auto fastest = *std::ranges::min_element(
      answering, {}, [&](const std::string& member) { return DelayOf(health, member); });
  // A current member without a measured delay is not kept by the tolerance rule below.
  bool current_usable = std::ranges::find(answering, current) != answering.end() &&
                        DelayOf(health, current) != std::numeric_limits<int>::max();
  // With a tolerance of 50, a current member at 120 ms stays against one at 80 ms (40 apart), but
  // at 140 ms it gives way (60 apart).
  if (current_usable &&
      static_cast<long long>(DelayOf(health, current)) - DelayOf(health, fastest) <=
          group.tolerance_ms) {
    return current;
  }
  return fastest;
}

std::string FirstAnswering(const Group& group, const Health& health) {
  return AnsweringMembers(group, health).front();
}

std::string BalancedMember(const Group& group, const Health& health, std::string_view destination,
                           unsigned turn) {
  auto answering = AnsweringMembers(group, health);
  // A destination keeps its member while the answering list is unchanged. In turn, 3 members and
  // turn 7 give index 1.
  auto index = group.strategy == "round-robin" ? turn : std::hash<std::string_view>{}(destination);
  return answering[index % answering.size()];
}

}  // namespace refcore

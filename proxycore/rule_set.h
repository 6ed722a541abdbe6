// Rule sets of a profile's `rule-providers`: lists of domains, of networks, or of rules, named by
// RULE-SET rules. A set's content is replaced whole when its source is read again; rules being
// decided meanwhile keep the content they started with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "errors/errors.h"
#include "rules.h"

namespace refcore {

// How a domain set's entries cover a name and the names under it, as bits.
enum DomainCover : std::uint8_t {
  kThisName = 1,       // "example.com"
  kNameAndBelow = 2,   // "+.example.com": the name and every name under it
  kBelow = 4,          // ".example.com": the names under it
  kOneLabelBelow = 8,  // "*.example.com": one label before it
};

// Finds a name by its text, without making a string of a part of a host to look it up.
struct NameHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view name) const {
    return std::hash<std::string_view>{}(name);
  }
};

struct RuleSetContent {
  // domain: each name its entries give, with how they cover it (DomainCover bits); one lookup
  // for each of a host's suffixes decides it.
  std::unordered_map<std::string, std::uint8_t, NameHash, std::equal_to<>> domains;
  std::size_t domain_entries = 0;  // different entries (a name may carry several)
  // Bit n: some name has n labels (63: that many or more); a suffix of another length is not
  // looked up.
  std::uint64_t label_counts = 0;
  std::vector<Rule> rules;  // ipcidr: IP-CIDR rules; classical: any rules
};

class RuleSet {
 public:
  enum class Behavior { kDomain, kIpCidr, kClassical };
  RuleSet(std::string name, Behavior behavior) : name_(std::move(name)), behavior_(behavior) {}

  // Reads a whole set ("payload:" YAML, or one entry per line of text); the content changes only
  // when every entry reads.
  varnix::errors::Status Load(std::string_view text, bool yaml);
  std::shared_ptr<const RuleSetContent> Content() const;
  const std::string& name() const { return name_; }
  Behavior behavior() const { return behavior_; }

 private:
  std::string name_;
  Behavior behavior_;
  mutable std::mutex mutex_;
  std::shared_ptr<const RuleSetContent> content_ = std::make_shared<RuleSetContent>();
};

// Whether a host name (lower case) is in a domain set.
bool InDomainSet(const RuleSetContent& set, std::string_view host);

}  // namespace refcore

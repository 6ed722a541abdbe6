// Rule sets of a profile's `rule-providers`: lists of domains, of networks, or of rules, named by
// RULE-SET rules. A set's content is replaced whole when its source is read again; rules being
// decided meanwhile keep the content they started with.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "errors/errors.h"
#include "rules.h"

namespace refcore {

struct RuleSetContent {
  std::unordered_set<std::string> exact;      // "example.com"
  std::unordered_set<std::string> and_below;  // "+.example.com": the name and every name under it
  std::unordered_set<std::string> below;      // ".example.com": the names under it
  std::unordered_set<std::string> one_below;  // "*.example.com": one label before it
  std::vector<Rule> rules;                    // ipcidr: IP-CIDR rules; classical: any rules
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
bool InDomainSet(const RuleSetContent& set, const std::string& host);

}  // namespace refcore

#include "rule_set.h"

#include <yaml-cpp/yaml.h>

#include <sstream>

namespace refcore {
namespace {

using varnix::errors::Fail;
using varnix::errors::Quote;
using varnix::errors::Result;

// Entries past this many make a set malformed: a set is outside input.
constexpr std::size_t kMaxEntries = 500'000;

// An entry without the white space around it, nor the quotes a text set may put around it.
std::string_view Entry(std::string_view text) {
  text = Trim(text);
  if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') &&
      text.back() == text.front()) {
    text = text.substr(1, text.size() - 2);
  }
  return text;
}

Result<std::vector<std::string>> Entries(std::string_view text, bool yaml) {
  std::vector<std::string> entries;
  if (yaml) {
    try {
      auto payload = YAML::Load(std::string(text))["payload"];
      if (!payload || !payload.IsSequence()) return Fail("no payload list");
      for (const auto& entry : payload) {
        if (!entry.IsScalar()) return Fail("an entry is not a line of text");
        entries.push_back(entry.as<std::string>());
      }
    } catch (const YAML::Exception& e) {
      return Fail(e.what());
    }
  } else {
    std::istringstream lines{std::string(text)};
    for (std::string line; std::getline(lines, line);) {
      auto entry = Entry(line);
      if (!entry.empty() && !entry.starts_with('#')) entries.emplace_back(entry);
    }
  }
  if (entries.size() > kMaxEntries) return Fail("more than 500000 entries");
  return entries;
}

varnix::errors::Status AddEntry(RuleSetContent& set, RuleSet::Behavior behavior,
                                std::string_view raw) {
  auto entry = Entry(raw);
  if (entry.empty()) return {};
  if (behavior == RuleSet::Behavior::kDomain) {
    auto name = ToLower(entry);
    if (name.starts_with("+.")) {
      set.and_below.insert(name.substr(2));
    } else if (name.starts_with("*.")) {
      set.one_below.insert(name.substr(2));
    } else if (name.starts_with('.')) {
      set.below.insert(name.substr(1));
    } else {
      set.exact.insert(name);
    }
    return {};
  }
  auto line = behavior == RuleSet::Behavior::kIpCidr ? "IP-CIDR," + std::string(entry) + ",_"
                                                     : std::string(entry) + ",_";
  // A classical entry may carry an option after its payload ("IP-CIDR,1.0.0.0/8,no-resolve").
  if (auto comma = entry.rfind(','); behavior == RuleSet::Behavior::kClassical &&
                                     comma != std::string_view::npos &&
                                     ToLower(entry.substr(comma + 1)) == "no-resolve") {
    line = std::string(entry.substr(0, comma)) + ",_,no-resolve";
  }
  auto rule = ParseRule(line);
  if (!rule) return Fail("entry " + Quote(entry) + ": " + rule.error().Text());
  if (rule->kind == Rule::Kind::kMatch || rule->kind == Rule::Kind::kRuleSet) {
    return Fail("entry " + Quote(entry) + ": not allowed in a set");
  }
  if (rule->kind != Rule::Kind::kUnsupported) set.rules.push_back(std::move(*rule));
  return {};
}

}  // namespace

varnix::errors::Status RuleSet::Load(std::string_view text, bool yaml) {
  auto entries = Entries(text, yaml);
  if (!entries) return Fail("rule set " + Quote(name_) + ": " + entries.error().Text());
  auto content = std::make_shared<RuleSetContent>();
  for (const auto& entry : *entries) {
    if (auto ok = AddEntry(*content, behavior_, entry); !ok) {
      return Fail("rule set " + Quote(name_) + ": " + ok.error().Text());
    }
  }
  std::lock_guard lock(mutex_);
  content_ = std::move(content);
  return {};
}

std::shared_ptr<const RuleSetContent> RuleSet::Content() const {
  std::lock_guard lock(mutex_);
  return content_;
}

bool InDomainSet(const RuleSetContent& set, const std::string& host) {
  if (set.exact.contains(host) || set.and_below.contains(host)) return true;
  bool first = true;
  for (auto dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1)) {
    auto parent = host.substr(dot + 1);
    if (set.and_below.contains(parent) || set.below.contains(parent)) return true;
    if (first && set.one_below.contains(parent)) return true;
    first = false;
  }
  return false;
}

}  // namespace refcore

/*
 * Reads a rule set's text into a fresh RuleSetContent and answers whether a host is in a domain
 * set. Load splits the text with Entries, then AddEntry files each one: a domain as cover bits
 * under its bare name, the others as rules made by ParseRule. The mutex guards only the pointer to
 * the content, so the slow reading happens outside it. Content hands out a shared pointer, and a
 * reader keeps its version while Load swaps in another.
 */
#include "rule_set.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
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
      // Trimming also removes the carriage return of a CRLF line. Quotes are off before the test
      // for "#", and the entry is copied because getline reuses `line`.
      auto entry = Entry(line);
      if (!entry.empty() && !entry.starts_with('#')) entries.emplace_back(entry);
    }
  }
  if (entries.size() > kMaxEntries) return Fail("more than 500000 entries");
  return entries;
}

// A name's bit in RuleSetContent::label_counts.
std::uint64_t LabelBit(std::string_view name) {
  // "example.com" has one dot, so two labels and bit 2. The cap at 63 keeps the shift below the 64
  // bits of the type, past which it is undefined.
  auto labels = static_cast<std::size_t>(std::ranges::count(name, '.')) + 1;
  return std::uint64_t{1} << std::min<std::size_t>(labels, 63);
}

varnix::errors::Status AddEntry(RuleSetContent& set, RuleSet::Behavior behavior,
                                std::string_view raw) {
  auto entry = Entry(raw);
  if (entry.empty()) return {};
  if (behavior == RuleSet::Behavior::kDomain) {
    auto name = ToLower(entry);
    std::uint8_t cover = kThisName;
    if (name.starts_with("+.")) {
      cover = kNameAndBelow;
    } else if (name.starts_with("*.")) {
      cover = kOneLabelBelow;
    } else if (name.starts_with('.')) {
      cover = kBelow;
    }
    // Takes the mark off: "+.example.com" and "*.example.com" lose two characters, ".example.com"
    // one. All of them meet plain "example.com" under one key and are told apart by their bits.
    auto covered = name.substr(cover == kThisName ? 0 : cover == kBelow ? 1 : 2);
    set.label_counts |= LabelBit(covered);
    auto& covers = set.domains[covered];
    // Counts an entry only if its bit is new: "example.com" given twice adds one, "example.com"
    // and "+.example.com" add two. It must run before the bit is set.
    set.domain_entries += (covers & cover) == 0;
    covers |= cover;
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
  if (behavior_ == Behavior::kDomain) content->domains.reserve(entries->size());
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

bool InDomainSet(const RuleSetContent& set, std::string_view host) {
  // A suffix is looked up only where the set has a name of its number of labels.
  std::size_t labels = 1;
  for (auto dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    ++labels;
  }
  // `labels` is captured by reference and must count the name being asked about, so the loop below
  // lowers it before each call.
  auto covered = [&set, &labels](std::string_view name, unsigned covers) {
    if ((set.label_counts >> std::min<std::size_t>(labels, 63) & 1) == 0) return false;
    auto found = set.domains.find(name);
    return found != set.domains.end() && (found->second & covers) != 0;
  };
  if (covered(host, kThisName | kNameAndBelow)) return true;
  unsigned one_label = kOneLabelBelow;  // only for the first parent
  for (auto dot = host.find('.'); dot != std::string_view::npos; dot = host.find('.', dot + 1)) {
    --labels;
    // For "a.b.example.com" the parents tried are "b.example.com", "example.com" and "com". The
    // one-label bit counts only for the first, so "*.example.com" covers "b.example.com" but not
    // this host.
    if (covered(host.substr(dot + 1), kNameAndBelow | kBelow | one_label)) return true;
    one_label = 0;
  }
  return false;
}

}  // namespace refcore

// The core's rule matching with a provider-sized profile: a rule set of 30,000 domains, a GEOIP
// rule over the country database and MATCH, whole and the set's lookup alone. Each figure has its
// baseline in the same run: a lookup of the same host in a plain hash set of the same names, and
// the memory such a set takes.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <cctype>
#include <iterator>
#include <random>
#include <unordered_set>

#include "profile.h"
#include "rule_set.h"
#include "rules.h"

namespace {

constexpr int kNames = 30'000;

std::string Name(int i) {
  return "site" + std::to_string(i) + ".example" + std::to_string(i % 97) + ".com";
}

// The set as providers publish it: YAML, each name with the names under it.
const std::string& SetText() {
  static const std::string text = [] {
    std::string yaml = "payload:\n";
    for (int i = 0; i < kNames; ++i) yaml += "  - '+." + Name(i) + "'\n";
    return yaml;
  }();
  return text;
}

const std::string kProfile = R"(
proxies:
  - {name: node, type: socks5, server: 127.0.0.1, port: 1080}
proxy-groups:
  - {name: Proxy, type: select, proxies: [node, DIRECT]}
rule-providers:
  big: {type: file, behavior: domain, path: big.yaml}
rules:
  - RULE-SET,big,Proxy
  - GEOIP,CN,DIRECT,no-resolve
  - MATCH,Proxy
)";

// The profile as the core takes it: parsed, and its set read.
refcore::Profile LoadProfile() {
  auto profile = refcore::ParseProfile(kProfile);
  if (!profile) throw std::runtime_error(profile.error().Text());
  if (auto read = profile->rule_providers.front().set->Load(SetText(), true); !read) {
    throw std::runtime_error(read.error().Text());
  }
  return std::move(*profile);
}

// What connections ask for: a third a name in the set (or under one), a third a name outside it,
// a third an address (that GEOIP decides).
const std::vector<std::string>& Hosts() {
  static const std::vector<std::string> hosts = [] {
    std::vector<std::string> list;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> pick(0, kNames - 1);
    for (int i = 0; i < 3000; ++i) {
      list.push_back(i % 2 ? "www." + Name(pick(random)) : Name(pick(random)));
      list.push_back("cdn" + std::to_string(pick(random)) + ".elsewhere.net");
      list.push_back(i % 2 ? "36.110." + std::to_string(i % 250) + ".1"
                           : "9.9.9." + std::to_string(i % 250));
    }
    return list;
  }();
  return hosts;
}

std::size_t HeapInUse() {
  return mallinfo2().uordblks;
}

void LoadTheProfile(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(LoadProfile());
}

void MatchRules(benchmark::State& state) {
  auto profile = LoadProfile();
  const auto& hosts = Hosts();
  std::vector<refcore::Metadata> connections;
  for (const auto& host : hosts) connections.push_back({.host = host, .port = 443});
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(refcore::MatchRules(profile.rules, connections[i]));
    if (++i == connections.size()) i = 0;
  }
}

// The names among the hosts (a set lookup is for names; addresses go to GEOIP).
std::vector<std::string> NameHosts() {
  std::vector<std::string> names;
  std::ranges::copy_if(Hosts(), std::back_inserter(names),
                       [](const std::string& host) { return !std::isdigit(host.front()); });
  return names;
}

// A RULE-SET rule's own work: whether the host or a name above it is in the set.
void SetLookup(benchmark::State& state) {
  auto profile = LoadProfile();
  auto content = profile.rule_providers.front().set->Content();
  auto hosts = NameHosts();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(refcore::InDomainSet(*content, hosts[i]));
    if (++i == hosts.size()) i = 0;
  }
}

// The baseline: one lookup of the host in a hash set of the set's names.
void HashSetLookup(benchmark::State& state) {
  std::unordered_set<std::string> names;
  for (int i = 0; i < kNames; ++i) names.insert(Name(i));
  auto hosts = NameHosts();
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(names.find(hosts[i]));
    if (++i == hosts.size()) i = 0;
  }
}

// Heap bytes the loaded set holds, and those of a hash set of its names (the baseline).
void SetMemory(benchmark::State& state) {
  for (auto _ : state) {
    auto before = HeapInUse();
    auto profile = LoadProfile();
    state.counters["set_bytes"] = static_cast<double>(HeapInUse() - before);
    before = HeapInUse();
    std::unordered_set<std::string> names;
    for (int i = 0; i < kNames; ++i) names.insert(Name(i));
    state.counters["hash_set_bytes"] = static_cast<double>(HeapInUse() - before);
  }
}

BENCHMARK(LoadTheProfile)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(MatchRules);
BENCHMARK(SetLookup);
BENCHMARK(HashSetLookup);
BENCHMARK(SetMemory)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();

// Answers to the stub resolver's lookups: c-ares asks through our connection, and the answer's
// flags, counts and records are the input (its id and question are the query's, so c-ares takes
// it). SRV, TXT and address lookups read the records into what the local API answers.
#include <fuzzer/FuzzedDataProvider.h>

#include <memory>
#include <random>
#include <string>

#include "dns/conn.h"
#include "dns/message.h"
#include "dns/resolver.h"

namespace {

using namespace varnix;

constexpr size_t kHeaderSize = 12;

// The query's id and question with the input's flags, answer counts and records.
std::string Answer(std::string_view query, std::string_view records) {
  auto parsed = dns::ParseMessage(query);
  if (!parsed || parsed->questions.size() != 1) return std::string(records);
  std::string header(records.substr(0, 10));
  header.resize(10, '\0');
  std::string answer(query.substr(0, 2));
  answer += header.substr(0, 2);        // flags
  answer += std::string("\0\1", 2);     // one question
  answer += header.substr(4, 6);        // record counts
  answer += query.substr(kHeaderSize);  // the question
  answer += records.substr(std::min(records.size(), size_t{10}));
  return answer;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider input(data, size);
  int kind = input.ConsumeIntegralInRange(0, 2);
  std::string records = input.ConsumeRemainingBytesAsString();
  dns::NameResolver resolver(
      [&records](std::string_view,
                 std::string_view) -> errors::Result<std::shared_ptr<dns::StreamConn>> {
        return std::make_shared<dns::dnsConn>(
            [&records](const dns::Context&, std::string_view query) -> errors::Result<std::string> {
              return Answer(query, records);
            });
      });
  switch (kind) {
    case 0:
      if (auto found = resolver.LookupSRV("nuvrel", "tcp", "example.test")) {
        std::mt19937 random(1);
        dns::SortSRV(*found, random);
      }
      break;
    case 1:
      (void)resolver.LookupTXT("example.test");
      break;
    default:
      (void)resolver.LookupHost("host.example.test");
      break;
  }
  return 0;
}

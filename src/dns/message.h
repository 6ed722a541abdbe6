// DNS messages in wire format (RFC 1035): just enough reading to check a message and compare
// questions, as the DNS-over-HTTPS transport needs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace varnix::dns {

struct Question {
  std::string name;  // uncompressed wire form, letters in lower case: compares as DNS names do
  std::uint16_t type = 0;
  std::uint16_t klass = 0;
  bool operator==(const Question&) const = default;
};

struct Message {
  std::uint16_t id = 0;
  bool response = false;
  int rcode = 0;
  std::vector<Question> questions;
  std::string wire;  // the whole message as read
};

// Reads and checks a whole message: header, questions and every resource record's bounds.
errors::Result<Message> ParseMessage(std::string_view wire);

// The message in wire format, carrying `id`.
std::string Pack(const Message& message);

}  // namespace varnix::dns

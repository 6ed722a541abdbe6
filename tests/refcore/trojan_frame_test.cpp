// Trojan's datagram frames as they arrive from a stream: whole, in pieces, back to back, broken.
#include "trojan_frame.h"

#include <gtest/gtest.h>

namespace refcore {
namespace {

// Each proper prefix, from zero bytes to one short of the end, must decode without error but hold
// no frame. That lets a reader tell a frame still arriving from a broken one.
TEST(TrojanFrame, EachAddressFormComesBackAndAPartialFrameWaits) {
  for (const Datagram& sent : {
           Datagram{.peer = {"192.0.2.7", 53}, .payload = "answer"},
           Datagram{.peer = {"2001:db8::1", 443}, .payload = std::string(300, 'x')},
           Datagram{.peer = {"node.example", 7}, .payload = ""},
       }) {
    SCOPED_TRACE(sent.peer.host);
    std::string frame = *EncodeTrojanFrame(sent);
    for (std::size_t cut = 0; cut < frame.size(); ++cut) {
      auto part = DecodeTrojanFrame(std::string_view(frame).substr(0, cut));
      ASSERT_TRUE(part) << cut << ": " << part.error().Text();
      EXPECT_FALSE(*part) << "a frame cut at " << cut;
    }
    // Bytes after the frame stay out of it: size counts the frame alone, so a reader can drop that
    // many and decode the next.
    auto whole = DecodeTrojanFrame(frame + "next");
    ASSERT_TRUE(whole && *whole);
    EXPECT_EQ((*whole)->datagram.peer, sent.peer);
    EXPECT_EQ((*whole)->datagram.payload, sent.payload);
    EXPECT_EQ((*whole)->size, frame.size());
  }
}

TEST(TrojanFrame, WhatCannotStartAFrameIsAnError) {
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Lengths are spelled out because the literals contain zero bytes. The second case is a domain
  // of zero length; the third is a full IPv4 header with its line end reversed.
  for (const auto& c : std::vector<Case>{
           {std::string("\x05\x00", 2), "malformed address"},
           {std::string("\x03\x00\x00\x35\x00\x01\r\nx", 8), "malformed address"},
           {std::string("\x01\xc0\x00\x02\x07\x00\x35\x00\x01\n\rx", 12), "without its CRLF"},
       }) {
    auto frame = DecodeTrojanFrame(c.bytes);
    ASSERT_FALSE(frame) << c.error;
    EXPECT_NE(frame.error().Text().find(c.error), std::string::npos) << frame.error().Text();
  }
  // The length field is two bytes wide, so 70000 is past its limit of 65535.
  EXPECT_FALSE(EncodeTrojanFrame({.peer = {"192.0.2.7", 53}, .payload = std::string(70000, 'x')}));
}

}  // namespace
}  // namespace refcore

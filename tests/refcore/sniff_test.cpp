// The name a captured connection's first bytes ask for: real ClientHellos from OpenSSL, HTTP
// request heads, and bytes that arrive in pieces or not at all.
#include "sniff.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace refcore {
namespace {

using namespace std::chrono_literals;

// The first flight of an OpenSSL client: its ClientHello record, asking for `server_name`.
std::string ClientHello(const char* server_name) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(context);
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl, in, out);
  if (server_name) SSL_set_tlsext_host_name(ssl, server_name);
  SSL_set_connect_state(ssl);
  SSL_do_handshake(ssl);  // wants the server's answer: the hello is what it wrote meanwhile
  char* bytes = nullptr;
  long size = BIO_get_mem_data(out, &bytes);
  std::string hello(bytes, static_cast<std::size_t>(size));
  SSL_free(ssl);
  SSL_CTX_free(context);
  return hello;
}

TEST(Sniff, NamesFromTlsAndHttp) {
  struct Case {
    std::string bytes;
    Sniffed verdict;
    std::string name;
  } cases[] = {
      {ClientHello("Web.Test"), Sniffed::kName, "web.test"},
      {ClientHello("cdn.example.org."), Sniffed::kName, "cdn.example.org"},
      {ClientHello(nullptr), Sniffed::kNone, ""},
      {"GET /hello HTTP/1.1\r\nHost: web.test\r\nAccept: */*\r\n\r\n", Sniffed::kName, "web.test"},
      {"POST / HTTP/1.1\r\nuser-agent: x\r\nhOsT:  web.test:8080 \r\n\r\n", Sniffed::kName,
       "web.test"},
      {"GET / HTTP/1.1\r\nHost: 198.51.100.10\r\n\r\n", Sniffed::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: [2001:db8::1]:80\r\n\r\n", Sniffed::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: bad/name\r\n\r\n", Sniffed::kNone, ""},
      {"GET / HTTP/1.0\r\n\r\n", Sniffed::kNone, ""},
      {"GET / HTTP/1.1\r\nHost: web.test\r\n", Sniffed::kNeedMore, ""},
      {"GE", Sniffed::kNeedMore, ""},
      {"SSH-2.0-OpenSSH_9.2\r\n", Sniffed::kNone, ""},
      {std::string("\x16\x03\x01\xff\xff", 5), Sniffed::kNone, ""},  // longer than a record
      {std::string("\x16\x03\x01\x00\x04\x02\x00\x00\x00", 9), Sniffed::kNone, ""},  // no hello
  };
  for (const auto& c : cases) {
    auto sniffed = SniffHost(c.bytes);
    EXPECT_EQ(sniffed.verdict, c.verdict) << c.bytes;
    EXPECT_EQ(sniffed.name, c.name) << c.bytes;
  }
}

TEST(Sniff, AClientHelloCutAnywhereNeedsMoreOrNamesNothing) {
  auto hello = ClientHello("web.test");
  for (std::size_t size = 0; size < hello.size(); ++size) {
    EXPECT_EQ(SniffHost(hello.substr(0, size)).verdict, Sniffed::kNeedMore) << size;
  }
  // A hello whose inner lengths lie is read no further than its record.
  for (std::size_t at = 5; at < hello.size(); at += 7) {
    auto broken = hello;
    broken[at] = '\xff';
    auto sniffed = SniffHost(broken);
    EXPECT_NE(sniffed.verdict, Sniffed::kNeedMore) << at;
  }
}

TEST(Sniff, PeekWaitsForTheWholeHelloAndConsumesNothing) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  auto hello = ClientHello("web.test");
  std::thread client([&] {
    (void)::write(pair[1], hello.data(), 10);
    std::this_thread::sleep_for(50ms);
    (void)::write(pair[1], hello.data() + 10, hello.size() - 10);
  });
  EXPECT_EQ(PeekHost(pair[0], 2s), "web.test");
  client.join();
  std::string left(hello.size(), '\0');
  EXPECT_EQ(::read(pair[0], left.data(), left.size()), static_cast<ssize_t>(hello.size()));
  EXPECT_EQ(left, hello);

  // A client that says nothing (a server speaks first) is waited for no longer than asked.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(PeekHost(pair[0], 100ms), std::nullopt);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ::close(pair[0]);
  ::close(pair[1]);
}

}  // namespace
}  // namespace refcore

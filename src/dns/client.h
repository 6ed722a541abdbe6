// The process-wide DNS-over-HTTPS resolver: every name lookup of this program's own networking
// goes to all upstreams at once, and the first answer wins.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dns/conn.h"
#include "dns/resolver.h"
#include "dns/upstream.h"
#include "errors/errors.h"

namespace varnix::dns {

// How long one upstream may take for one exchange.
inline constexpr std::chrono::seconds kUpstreamTimeout{5};

class Client : public std::enable_shared_from_this<Client> {
 public:
  explicit Client(UpstreamList upstreams) : upstreamList(std::move(upstreams)) {}

  // A new connection whose round trips exchange through this client.
  std::shared_ptr<StreamConn> Conn() const;
  // The stub resolver, dialling Conn for every exchange whatever network and address it names.
  NameResolver Resolver() const;
  // Checks the query, asks every upstream at once and returns the first answer.
  errors::Result<std::string> RoundTrip(const Context& ctx, std::string_view query) const;
  size_t UpstreamCount() const { return upstreamList.size(); }

 private:
  UpstreamList upstreamList;
};

// A client over the configured upstream URLs; unusable URLs are left out without a message.
std::shared_ptr<Client> BuildClient();
std::shared_ptr<Client> BuildClient(const std::vector<std::string>& urls);

// Installs the resolver of a client over the configured upstreams for the whole process: the name
// resolver of the lookup routes and the host resolver of every HTTP client. Called first in main;
// cannot fail. The client is built at the first lookup. Upstream host names are looked up with the
// system's resolver.
void InitDNSoverHTTPS();

}  // namespace varnix::dns

/*
 * Connects name lookups to the DNS-over-HTTPS upstreams. A lookup through the default resolver
 * gets a connection from Conn; reading that connection hands the written query to RoundTrip, which
 * parses it, passes it to the upstreams and packs the answer. Host lookups of HTTP clients join
 * the same path through DefaultResolver.
 */
#include "dns/client.h"

#include <mutex>

#include "http/client.h"
#include "settings/settings.h"

namespace varnix::dns {

std::shared_ptr<StreamConn> Client::Conn() const {
  // The connection's function holds this pointer, so the client outlives its connections. The
  // client must already be owned by a shared_ptr, as BuildClient arranges, or shared_from_this
  // throws.
  auto self = shared_from_this();
  return std::make_shared<dnsConn>(
      [self](const Context& ctx, std::string_view query) { return self->RoundTrip(ctx, query); });
}

NameResolver Client::Resolver() const {
  auto self = shared_from_this();
  return NameResolver(
      [self](std::string_view, std::string_view) -> errors::Result<std::shared_ptr<StreamConn>> {
        return self->Conn();
      });
}

// The context is not consulted: each upstream's exchange is bounded by its own timeout.
errors::Result<std::string> Client::RoundTrip(const Context&, std::string_view query) const {
  auto message = ParseMessage(query);
  if (!message) return std::unexpected(message.error());
  auto answer = ExchangeParallel(upstreamList, *message);
  if (!answer) return std::unexpected(answer.error());
  return Pack(*answer);
}

std::shared_ptr<Client> BuildClient(const std::vector<std::string>& urls) {
  UpstreamList upstreams;
  for (const auto& url : urls) {
    if (auto upstream = Upstream::Make(url, kUpstreamTimeout)) upstreams.push_back(*upstream);
  }
  // With no usable URL the result is a client with an empty list, not a null pointer.
  return std::make_shared<Client>(std::move(upstreams));
}

std::shared_ptr<Client> BuildClient() {
  return BuildClient(settings::Current().doh_upstreams);
}

void InitDNSoverHTTPS() {
  // The upstream clients are built at the first lookup, which comes after the window's first
  // paint, rather than in the way of start-up.
  auto built = std::make_shared<std::once_flag>();
  // Copies of the function below share this slot and the flag, so one client serves them all;
  // call_once makes concurrent first lookups wait until it is filled.
  auto client = std::make_shared<std::shared_ptr<Client>>();
  SetDefaultResolver(std::make_shared<const NameResolver>(
      [built, client](std::string_view,
                      std::string_view) -> errors::Result<std::shared_ptr<StreamConn>> {
        std::call_once(*built, [&] { *client = BuildClient(); });
        return (*client)->Conn();
      }));
  http::SetDefaultHostResolver(std::make_shared<const http::HostResolver>(
      [](const std::string& host, http::Deadline deadline) {
        // HTTP marks "no deadline" with the largest time point, this resolver with zero; passed on
        // as is, the largest would count as a deadline that was set.
        return DefaultResolver()->LookupHost(
            host, deadline == http::Deadline::max() ? Deadline{} : deadline);
      }));
}

}  // namespace varnix::dns

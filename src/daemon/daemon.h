// The run-time state of one start cycle: built by Start from one configuration, serving
// until Stop. A reload builds a new Daemon; nothing of the old one is reused.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/ip_address.h"
#include "config/config.h"
#include "daemon/http_server.h"
#include "daemon/list_files.h"
#include "daemon/listener.h"
#include "daemon/server.h"
#include "daemon/set_catalogue.h"
#include "proxylist/proxy_list.h"
#include "wire/message.h"

namespace webgate::ipset {
class IPSetSocketBatch;
class IPSetSocketFactory;
}  // namespace webgate::ipset
namespace webgate::firewall {
class CountrySets;
}
namespace webgate::challenge {
class Bundle;
class Splash;
class Captcha;
}  // namespace webgate::challenge
namespace webgate::store {
class RedisStore;
}

namespace webgate::daemon {

// Request header name (normalised) to value; a later header of the same name wins.
using HeaderMap = std::unordered_map<std::string, std::string>;

HeaderMap normalizeHeaders(const std::vector<wire::Header>& headers);
// The address candidate of one forwarding header value: the value itself when it holds
// no ",", else the last comma-separated piece without surrounding blanks.
std::string getIpFromHeader(std::string_view value);

class Daemon final : public RequestHandler {
 public:
  Daemon();
  ~Daemon() override;
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  // Builds every component in order and starts serving. The errors are the ones the
  // entry reports as "start: %v". `inherited` is the previous cycle's listener: served
  // again when it is still the socket file at the configured path with the configured
  // group, else closed and a new socket made as at a first start. `inheritedKeepalive` is
  // the same for keepalive_socket (closed when the setting is now empty).
  base::Status Start(std::shared_ptr<const config::Config> cfg,
                     std::optional<UnixListener> inherited = std::nullopt,
                     std::optional<UnixListener> inheritedKeepalive = std::nullopt);
  // Stops accepting, closes the ipset pool and every connection; returns once every task of
  // this cycle has ended. The listener stays open until takeListener or the destructor.
  void Stop();
  // After Stop: the listener, with connections that arrived since still in its backlog.
  std::optional<UnixListener> takeListener();
  // After Stop: the keep-alive socket's listener, if one was served.
  std::optional<UnixListener> takeKeepaliveListener();
  // Reloads the custom proxies and the whitelisted domains.
  base::Status loadLists();

  std::uint32_t RequestId() override;
  std::string ProcessClientRequest(const wire::RequestView& request) override;
  std::string ProcessClientRequest(const wire::Request& request) {
    return ProcessClientRequest(wire::RequestView::of(request));
  }
  // The answer to one request, counted for the metrics; what ProcessClientRequest frames.
  wire::Response answer(const wire::RequestView& request);
  wire::Response answer(const wire::Request& request) {
    return answer(wire::RequestView::of(request));
  }

  // The trusted forwarding header's address for a request from `peer`, or empty. The
  // headers are looked at only for a peer in the proxy list.
  std::string getIpFromHeaders(std::string_view peer,
                               const std::vector<wire::HeaderView>& headers) const;

 private:
  void decide(ipset::IPSetSocketBatch& batch, const wire::RequestView& request,
              wire::Response& response);
  bool whitelistedDomain(const std::string& host) const;
  base::Status startHttpEndpoints(const config::Config& c, int workers);
  HttpAnswer metricsPage(const HttpRequest& request);
  // The captcha steps, counted for the metrics.
  void showCaptchaCounted(const base::IpAddress& addr, const wire::Request& request,
                          wire::Response& response);
  bool checkCaptchaCounted(const base::IpAddress& addr, const std::string& ip,
                           const wire::Request& request, wire::Response& response);

  std::shared_ptr<const config::Config> cfg_;
  // Replaced whole on reload; readers copy the pointer under the lock and read the set
  // outside it. (libstdc++ 12's atomic<shared_ptr> releases its lock bit with a relaxed
  // order, which ThreadSanitizer rightly reports.)
  mutable std::mutex domainsLock_;
  std::shared_ptr<const StringSet> WhiteListDomains_;
  proxylist::ProxyList proxyList_;
  std::shared_ptr<ipset::IPSetSocketFactory> factory_;
  std::unique_ptr<SetCatalogue> sets_;
  std::shared_ptr<const challenge::Bundle> i18nBundle_;
  // Null with state_store = memory.
  std::shared_ptr<store::RedisStore> stateStore_;
  std::unique_ptr<challenge::Splash> splash_;
  std::unique_ptr<challenge::Captcha> captcha_;
  std::unique_ptr<firewall::CountrySets> countrySets_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<HttpServer> metricsServer_;
  std::unique_ptr<HttpServer> authServer_;
  std::atomic<std::uint32_t> requestId_{0};
};

}  // namespace webgate::daemon

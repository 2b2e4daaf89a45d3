// The product's service: attaches with the bridge.
#include "internal/client/bridge/bridge.h"
#include "internal/client/service/core.h"

namespace burrow::service {

namespace {

// Gathers what the bridge needs from the core and connects. The report callback and the clock
// refer to the core itself, so the core must outlive the attached session.
boost::asio::awaitable<Result<std::shared_ptr<AttachedSession>>> attachBridge(
    Core& core, const Context& ctx, std::shared_ptr<const config::Config> cfg) {
  auto tls = core.TLSConfig();
  // Without a usable TLS configuration the attach fails here, before anything is dialled.
  if (!tls) co_return fail(tls.error());
  auto client = core.API();
  if (!client) client = api::NewAPIClient(cfg->API);
  bridge::Dependencies deps;
  deps.log = core.Log();
  deps.version = core.Version();
  deps.report = [&core](const Status& status) { core.report(status); };
  // The closure owns its client, so a session keeps its URL even if SetConfig replaces the core's
  // client meanwhile.
  deps.webSocketURL = [client = std::move(*client)](std::string_view id) {
    return client.WebSocketURL(id);
  };
  deps.tls = std::move(*tls);
  deps.clock = &core.clock();
  deps.connections = core.connections();
  deps.connectionStrand = core.connectionStrand();
  deps.onConnectionThreads = core.onConnectionThreads();
  co_return co_await bridge::connect(ctx, std::move(cfg), deps);
}

}  // namespace

tunnel::ConnectionsSnapshot Service::Connections() const {
  return core_->connections()->Snapshot();
}

ConnectFn bridgeConnect(Core& core) {
  return [&core](const Context& ctx, std::shared_ptr<const config::Config> cfg) {
    return attachBridge(core, ctx, std::move(cfg));
  };
}

Result<std::shared_ptr<Service>> NewService(const std::string& configPath, std::string version,
                                            LoggerPtr log) {
  auto svc = NewService(configPath, std::move(version), std::move(log), Options{});
  // Set after construction because the connector captures the core by reference; the service owns
  // that core, so the reference holds as long as the service lives.
  if (svc) (*svc)->core().setConnect(bridgeConnect((*svc)->core()));
  return svc;
}

}  // namespace burrow::service

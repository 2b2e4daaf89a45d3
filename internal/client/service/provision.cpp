// Tunnel provisioning and the certificate lifecycle: create or check the tunnel, make sure a
// valid certificate is stored and installed, pick up renewals.
#include <sys/stat.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "internal/client/common/asio_context.h"
#include "internal/client/common/fs.h"
#include "internal/client/common/timers.h"
#include "internal/client/service/core.h"

namespace asio = boost::asio;

namespace burrow::service {

namespace {

constexpr std::chrono::nanoseconds createDeadline = 60s;
constexpr std::chrono::nanoseconds issuanceDeadline = 600s;
constexpr std::chrono::nanoseconds pollInterval = 2s;
constexpr std::chrono::nanoseconds normalRefresh = 12h;
constexpr std::chrono::nanoseconds nearExpiryRefresh = 1min;
constexpr std::chrono::nanoseconds nearExpiry = 720h;

int apiStatus(const Error& err) {
  const auto* apiErr = err.find<api::APIError>();
  return apiErr ? apiErr->Status : 0;
}

// Calls cancel when the scope ends, however it ends.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace

Error noAPIError() {
  return Error("no API configured; run: burrow config set-api https://your-server");
}

std::chrono::nanoseconds refreshInterval(std::string_view recordedExpiry, Time now) {
  auto expiry = identity::CertificateExpiry(recordedExpiry);
  if (!expiry) return normalRefresh;
  if (*expiry - now < nearExpiry) return nearExpiryRefresh;
  return normalRefresh;
}

bool sameExpiry(std::string_view stored, Time expiry) {
  auto t = identity::CertificateExpiry(stored);
  return t && *t == expiry;
}

// The fields of the record that only the service writes.
constexpr std::string config::Config::*ownFields[] = {
    &config::Config::TunnelID, &config::Config::Hostname, &config::Config::Token,
    &config::Config::CertificateExpiry};

template <class F>
Result<std::shared_ptr<const config::Config>> Core::updateConfig(F&& change) {
  // Saves take turns, so that each starts from the file the one before it wrote and the last one
  // made is the last one written. mu_ is held only to read and to publish, never across the
  // file's read, write and sync, so that readers and SetConfig do not wait for the disk.
  std::lock_guard saving(saveMu_);
  std::shared_ptr<const config::Config> held;
  {
    std::unique_lock lock(mu_);
    held = config_;
    ++savesInFlight_;
  }
  // Counted down after the outcome is published, so that the watcher, which looks again while a
  // save is under way, finds ownSave_ already set for it.
  struct InFlight {
    Core& core;
    ~InFlight() {
      std::unique_lock lock(core.mu_);
      --core.savesInFlight_;
    }
  } inFlight{*this};
  // The record as it stands; a record the owner handed over while the file was written is the
  // newer one and stays, with the service's own fields as this save left them.
  auto publish = [&](std::shared_ptr<const config::Config> record) {
    config_ = config_ == held ? std::move(record) : withOwnFields(config_);
  };

  auto mine = std::make_shared<config::Config>(*held);
  change(*mine);
  // The file is the base, not the service's record: that may be an older one the owner handed
  // over, and saving it would undo what was written since. A file that is gone is written anew.
  std::shared_ptr<const config::Config> base = held;
  struct stat st {};
  if (::stat(configPath_.c_str(), &st) == 0 || errno != ENOENT) {
    auto loaded = config::Load(configPath_);
    if (!loaded) {
      std::unique_lock lock(mu_);
      publish(mine);
      return fail(loaded.error());
    }
    base = std::move(*loaded);
  }
  config::Config next = *base;
  change(next);
  {
    std::unique_lock lock(mu_);
    for (auto field : ownFields) {
      const std::string& before = (*base).*field;
      const std::string& after = next.*field;
      if (before == after) continue;
      auto it = std::find_if(ownChanges_.begin(), ownChanges_.end(),
                             [field](const OwnChange& c) { return c.field == field; });
      if (it == ownChanges_.end()) it = ownChanges_.insert(it, OwnChange{field, {}, {}});
      std::erase(it->replaced, after);
      if (std::find(it->replaced.begin(), it->replaced.end(), before) == it->replaced.end()) {
        it->replaced.push_back(before);
      }
      // A few renewals' worth is plenty; the oldest values go first.
      if (it->replaced.size() > 8) it->replaced.erase(it->replaced.begin());
      it->after = after;
    }
  }
  // Save normalises what it writes; on failure the record keeps the change un-normalised.
  auto saved = next.Save(configPath_);
  std::optional<std::filesystem::file_time_type> own;
  if (saved) {
    std::error_code ec;
    auto t = std::filesystem::last_write_time(configPath_, ec);
    if (!ec) own = t;
  }
  auto out = saved ? std::make_shared<const config::Config>(std::move(next)) : nullptr;
  std::unique_lock lock(mu_);
  ownSave_ = own;
  if (!saved) {
    publish(mine);
    return fail(saved.error());
  }
  publish(out);
  return out;
}

std::optional<bool> Core::isOwnSave(std::filesystem::file_time_type t) const {
  std::shared_lock lock(mu_);
  if (savesInFlight_ > 0) return std::nullopt;
  return ownSave_ == t;
}

std::shared_ptr<const config::Config> Core::withOwnFields(
    std::shared_ptr<const config::Config> cfg) const {
  std::shared_ptr<config::Config> merged;
  for (const OwnChange& c : ownChanges_) {
    const std::string& held = (*cfg).*c.field;
    if (std::find(c.replaced.begin(), c.replaced.end(), held) == c.replaced.end()) continue;
    if (!merged) merged = std::make_shared<config::Config>(*cfg);
    (*merged).*c.field = c.after;
  }
  if (merged) return merged;
  return cfg;
}

std::optional<api::CreatedTunnel> Core::unsavedTunnel(std::string_view base) const {
  std::shared_lock lock(mu_);
  if (unsaved_ && unsaved_->base == base) return unsaved_->tunnel;
  return std::nullopt;
}

asio::awaitable<Result<void>> Core::Ensure(const Context& ctx) {
  auto done = co_await ensure(ctx);
  if (!done) co_return fail(done.error());
  co_return Result<void>{};
}

asio::awaitable<Result<std::shared_ptr<const config::Config>>> Core::ensure(const Context& ctx) {
  auto loaded = config::Load(configPath_);
  if (!loaded) co_return fail(loaded.error());
  std::shared_ptr<const config::Config> cfg = std::move(*loaded);
  if (cfg->API.empty()) co_return fail(noAPIError());
  Snapshot p{cfg, config::ConfigPaths(configPath_), newAPIClient(cfg->API)};
  {
    std::unique_lock lock(mu_);
    paths_ = p.paths;
    config_ = cfg;
    api_ = p.api;
  }
  const api::APIClient& client = *p.api;

  if (cfg->TunnelID.empty() || cfg->Token.empty()) {
    // A tunnel this service created but could not save is saved now, not created again.
    std::optional<api::CreatedTunnel> created = unsavedTunnel(cfg->API);
    if (!created) {
      auto [createCtx, cancel] = withTimeout(ctx, clock_->realDuration(createDeadline));
      auto made = co_await client.CreateTunnel(createCtx);
      cancel();
      if (!made) co_return fail(errorf("create tunnel: %w", made.error()));
      created = std::move(*made);
      std::unique_lock lock(mu_);
      unsaved_ = Unsaved{cfg->API, *created};
    }
    auto saved = updateConfig([&](config::Config& c) {
      c.TunnelID = created->Tunnel.ID;
      c.Hostname = created->Tunnel.Hostname;
      c.Token = created->Token;
    });
    if (!saved) co_return fail(saved.error());
    {
      std::unique_lock lock(mu_);
      unsaved_.reset();
    }
    cfg = *saved;
    log_->printf("created tunnel %s (%s)", escapeControl(cfg->TunnelID),
                 escapeControl(cfg->Hostname));
  }

  auto tunnel = co_await client.GetTunnel(ctx, cfg->TunnelID, cfg->Token);
  if (!tunnel) {
    switch (apiStatus(tunnel.error())) {
      case 404:
        co_return fail(
            errorf("tunnel %s no longer exists on the server", escapeControl(cfg->TunnelID)));
      case 401:
        co_return fail(errorf("the server rejected the saved token for tunnel %s",
                              escapeControl(cfg->TunnelID)));
      default:
        co_return fail(errorf("get tunnel: %w", tunnel.error()));
    }
  }
  if (!tunnel->Hostname.empty() && tunnel->Hostname != cfg->Hostname) {
    auto saved = updateConfig([&](config::Config& c) { c.Hostname = tunnel->Hostname; });
    if (!saved) co_return fail(saved.error());
    cfg = *saved;
  }
  if (cfg->Hostname.empty()) co_return fail(Error("server did not return a tunnel hostname"));
  p.cfg = cfg;

  auto ids = identity::EnsureIdentity(p.paths, cfg->Hostname);
  if (!ids) co_return fail(ids.error());
  if (auto r = co_await ensureCertificate(ctx, p, ids->KeyPEM, ids->CSRPEM); !r) {
    co_return fail(r.error());
  }
  // The certificate's expiry may have been recorded since.
  co_return Config();
}

asio::awaitable<Result<void>> Core::ensureCertificate(const Context& ctx, const Snapshot& p,
                                                      const std::string& keyPEM,
                                                      const std::string& csrPEM) {
  auto local = identity::LoadCertificate(p.paths, p.cfg->Hostname, *clock_);
  auto info = co_await p.api->GetCertificate(ctx, p.cfg->TunnelID, p.cfg->Token);
  if (!info) {
    if (apiStatus(info.error()) == 404) co_return co_await bindAndWait(ctx, p, keyPEM, csrPEM);
    if (!local) co_return fail(errorf("get certificate: %w", info.error()));
    log_->printf("certificate check failed (%v); using saved certificate expiring %s", info.error(),
                 formatRFC3339(local->Expiry));
    installCertificate(local->Certificate);
    co_return Result<void>{};
  }
  const auto& type = info->State.Type;
  if (type == "ready") co_return useReadyCertificate(p, keyPEM, local, *info);
  if (type == "issuing") co_return co_await waitForCertificate(ctx, p, keyPEM);
  co_return co_await bindAndWait(ctx, p, keyPEM, csrPEM);
}

Result<void> Core::useReadyCertificate(const Snapshot& p, const std::string& keyPEM,
                                       const Result<identity::CertificateResult>& local,
                                       const api::CertificateInfo& info) {
  auto serverExpiry = identity::CertificateExpiry(info.State.Expiry);
  if (!serverExpiry) return fail(errorf("server certificate expiry: %w", serverExpiry.error()));
  if (local && local->Expiry >= *serverExpiry &&
      sameExpiry(p.cfg->CertificateExpiry, *serverExpiry)) {
    installCertificate(local->Certificate);
    return {};
  }
  return storeReady(p, keyPEM, info);
}

asio::awaitable<Result<void>> Core::bindAndWait(const Context& ctx, const Snapshot& p,
                                                const std::string& keyPEM,
                                                const std::string& csrPEM) {
  log_->printf("requesting certificate for %s", escapeControl(p.cfg->Hostname));
  auto bound = co_await p.api->BindCertificate(ctx, p.cfg->TunnelID, p.cfg->Token, csrPEM);
  api::CertificateInfo info;
  if (bound) {
    info = std::move(*bound);
  } else if (apiStatus(bound.error()) != 409) {
    // 409: a request is already under way, so wait for it like for a fresh one.
    co_return fail(errorf("bind certificate: %w", bound.error()));
  }
  if (info.State.Type == "ready") co_return storeReady(p, keyPEM, info);
  if (info.State.Type == "failed") {
    co_return fail(errorf("certificate issuance failed: %s", escapeControl(info.State.Reason)));
  }
  co_return co_await waitForCertificate(ctx, p, keyPEM);
}

asio::awaitable<Result<void>> Core::waitForCertificate(const Context& ctx, const Snapshot& p,
                                                       const std::string& keyPEM) {
  auto [waitCtx, cancel] = withTimeout(ctx, clock_->realDuration(issuanceDeadline));
  CancelOnExit release{cancel};
  auto ex = co_await asio::this_coro::executor;
  // A tick that fell due during a slow poll starts the next poll at once; no more pile up.
  Ticker ticker(ex, clock_->realDuration(pollInterval));
  DoneGuard guard(waitCtx, ex, [&ticker] { ticker.cancel(); });
  for (;;) {
    auto info = co_await p.api->GetCertificate(waitCtx, p.cfg->TunnelID, p.cfg->Token);
    if (!info) co_return fail(errorf("poll certificate: %w", info.error()));
    if (info->State.Type == "ready") co_return storeReady(p, keyPEM, *info);
    if (info->State.Type == "failed") {
      co_return fail(errorf("certificate issuance failed: %s", escapeControl(info->State.Reason)));
    }
    if (!waitCtx.done()) co_await ticker.tick();
    if (waitCtx.done()) co_return fail(errorf("certificate not ready: %w", *waitCtx.err()));
  }
}

Result<void> Core::storeReady(const Snapshot& p, const std::string& keyPEM,
                              const api::CertificateInfo& info) {
  auto saved = identity::SaveCertificate(p.paths, info.State.Certificate, info.State.Chain, keyPEM,
                                         p.cfg->Hostname, *clock_);
  if (!saved) return fail(errorf("save certificate: %w", saved.error()));
  installCertificate(saved->Certificate);
  setExpiry(saved->Expiry);
  log_->printf("certificate ready (expires %s)", formatRFC3339(saved->Expiry));
  return {};
}

void Core::setExpiry(Time expiry) {
  auto text = formatRFC3339(expiry);
  auto saved = updateConfig([&](config::Config& c) { c.CertificateExpiry = text; });
  if (!saved) log_->printf("save config: %v", saved.error());
}

asio::awaitable<void> Core::RefreshCertificate(const Context& ctx) {
  auto snap = snapshot();
  const auto& cfg = *snap.cfg;
  if (!snap.api) {
    log_->printf("certificate refresh check: %v", noAPIError());
    co_return;
  }
  auto info = co_await snap.api->GetCertificate(ctx, cfg.TunnelID, cfg.Token);
  if (!info) {
    log_->printf("certificate refresh check: %v", info.error());
    co_return;
  }
  const auto& state = info->State;
  if (state.Type == "ready") {
    auto expiry = identity::CertificateExpiry(state.Expiry);
    if (!expiry) {
      renewalFailed(format("certificate expiry: %v", expiry.error()));
      co_return;
    }
    if (sameExpiry(cfg.CertificateExpiry, *expiry)) co_return;
    auto key = ReadFile(snap.paths.Key);
    if (!key) {
      renewalFailed(format("read key: %v", key.error()));
      co_return;
    }
    auto saved = identity::SaveCertificate(snap.paths, state.Certificate, state.Chain, *key,
                                           cfg.Hostname, *clock_);
    if (!saved) {
      renewalFailed(format("save renewed certificate: %v", saved.error()));
      co_return;
    }
    installCertificate(saved->Certificate);
    setExpiry(saved->Expiry);
    log_->printf("certificate renewed (expires %s)", formatRFC3339(saved->Expiry));
  } else if (state.Type == "failed") {
    renewalFailed(
        format("certificate renewal failed on the server: %s", escapeControl(state.Reason)));
  }
}

asio::awaitable<void> Core::refreshLoop(Context ctx) {
  while (!ctx.done()) {
    auto interval = refreshInterval(Config()->CertificateExpiry, clock_->now());
    if (!co_await wait(ctx, interval)) co_return;
    co_await RefreshCertificate(ctx);
  }
}

}  // namespace burrow::service

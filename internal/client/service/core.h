// The tunnel service's inside: the run loop, configuration watching, provisioning, the certificate
// lifecycle and the TLS server configuration. Coroutines on the run's io_context; the desktop
// never includes this header (it sees service.h).
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/channel.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/client/api/api.h"
#include "internal/client/common/clock.h"
#include "internal/client/common/context.h"
#include "internal/client/common/error.h"
#include "internal/client/common/format.h"
#include "internal/client/common/logger.h"
#include "internal/client/config/config.h"
#include "internal/client/identity/identity.h"
#include "internal/client/service/service.h"
#include "internal/client/tunnel/connections.h"
#include "internal/client/tunnel/session.h"
#include "internal/client/tunnel/status.h"

namespace burrow::service {

using namespace std::chrono_literals;
using tunnel::AttachedSession;
using tunnel::ConnectFn;

// Holds at most one pending change; the watcher offers without waiting, only the run loop reads.
using ChangeChannel = boost::asio::experimental::channel<void(boost::system::error_code)>;

using Certificate = std::shared_ptr<const identity::TLSCertificate>;

// Settings that tests change; the product uses the defaults.
struct Options {
  // Every wait of the service (back-off, polls, refresh intervals, deadlines) and the wall time
  // for certificate checks go through this clock.
  const Clock* clock = &systemClock();
  // The attach operation; NewService(path, version, log) sets the bridge's connect.
  ConnectFn connect;
  // For every API client the service builds.
  api::Options api;
  // Polling period of the configuration watcher.
  std::chrono::nanoseconds watchInterval = 2s;
  // A back-off wait compares the wall clock with the steady one at least this often; a move of
  // more than twice this (the machine slept) ends the wait. The bridge's default heartbeat.
  std::chrono::nanoseconds clockCheck = 15s;
  // Threads of a run, each running an io_context of its own: the run loop and the bridge session
  // live on the calling thread, and bridged connections (visitor TLS, target, copies) are dealt
  // out in turn to the others. 0 (the default) takes one per core; any count is capped at
  // maxDataThreads; 1 runs everything on the calling thread.
  unsigned dataThreads = 0;
};

inline constexpr unsigned maxDataThreads = 8;

// The threads a run uses for a dataThreads setting.
unsigned runThreads(unsigned dataThreads);

// Deals out the given executors in turn, one per call (any thread). The function keeps home's
// context from running out of work while it, or a copy of it, exists: each session holds one,
// and the connections hold their session, so home's context outlives every connection.
std::function<boost::asio::any_io_executor()> connectionExecutors(
    boost::asio::io_context::executor_type home,
    std::vector<boost::asio::io_context::executor_type> executors);

// Runs each on every one of the executors' threads, then last on whichever thread finished
// its each last (any thread may call it). The contexts must outlive what it posts.
using OnThreadsFn = std::function<void(std::function<void()> each, std::function<void()> last)>;
OnThreadsFn onEachThread(std::vector<boost::asio::io_context::executor_type> executors);

// How long the refresh loop waits before its next renewal check, for the recorded expiry text.
std::chrono::nanoseconds refreshInterval(std::string_view recordedExpiry, Time now);

// Whether the stored RFC 3339 text denotes the same instant as expiry ("" matches only Time{}).
bool sameExpiry(std::string_view stored, Time expiry);

// "no API configured; run: burrow config set-api https://your-server"
Error noAPIError();

// The smaller of 2 * d and 30 s.
std::chrono::nanoseconds nextBackoff(std::chrono::nanoseconds d);

class Core {
 public:
  Core(std::string configPath, std::string version, LoggerPtr log,
       std::shared_ptr<const config::Config> cfg, Options opts);
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  // --- frame and status
  void SetStatusHandler(StatusHandler handler);
  // Takes the record as it is; callers hand over a record nobody else changes.
  void SetConfig(std::shared_ptr<const config::Config> cfg);
  Status CurrentStatus() const;
  // Stores the status and calls the handler on the calling thread, with no lock held.
  void report(const Status& status);
  void SetRenewalFailureHandler(RenewalFailureHandler handler);
  // The network changed: an attached bridge is closed and dialled again, a back-off wait ends.
  // Any thread; a request that finds no run does nothing.
  void Redial();

  // The run loop; must run on a strand (or a single-threaded io_context) of the io_context that
  // also runs the tasks it starts. Those tasks end with ctx: the owner cancels ctx once Run has
  // returned.
  boost::asio::awaitable<Error> Run(const Context& ctx);
  // Attach and attached phases of a run (watcher included), after the first provisioning.
  boost::asio::awaitable<Error> attachLoop(const Context& ctx);
  boost::asio::awaitable<Result<std::shared_ptr<const config::Config>>> reload(const Context& ctx);
  // Polls path's modification time every 2 s until ctx ends; a newer time offers one signal.
  boost::asio::awaitable<void> watchConfig(Context ctx, std::string path,
                                           std::shared_ptr<ChangeChannel> changes);
  // True when d passed, false when ctx ended first.
  boost::asio::awaitable<bool> wait(const Context& ctx, std::chrono::nanoseconds d);

  // --- provisioning and certificates
  boost::asio::awaitable<Result<void>> Ensure(const Context& ctx);
  // One renewal check; outcomes are logged.
  boost::asio::awaitable<void> RefreshCertificate(const Context& ctx);
  boost::asio::awaitable<void> refreshLoop(Context ctx);
  // A new server context: TLS 1.2 or later, ALPN "http/1.1" only (no ALPN offered is fine), and
  // the installed certificate chosen at every handshake. The context keeps what it needs alive.
  Result<std::shared_ptr<boost::asio::ssl::context>> TLSConfig() const;

  // The served certificate (lock-free), and its replacement.
  Certificate certificate() const;
  void installCertificate(Certificate cert);

  // --- what the attach operation and the owner read
  const std::string& ConfigPath() const { return configPath_; }
  config::Paths Paths() const;
  std::shared_ptr<const config::Config> Config() const;
  std::optional<api::APIClient> API() const;
  const LoggerPtr& Log() const { return log_; }
  const std::string& Version() const { return version_; }
  const Clock& clock() const { return *clock_; }
  // Every session of every run reports its connections here, so that the history outlives
  // re-attaches.
  const std::shared_ptr<tunnel::ConnectionRegistry>& connections() const { return connections_; }
  // Where the installed certificate lives; TLS contexts share it.
  struct CertSlot {
    Certificate cert;  // read and replaced with std::atomic_load / std::atomic_store
  };

  // Replaces the attach operation; only while no run is going.
  void setConnect(ConnectFn connect) { connect_ = std::move(connect); }
  // The threads a run uses (Options::dataThreads resolved).
  unsigned dataThreads() const { return dataThreads_; }
  // Makes the strand of each of the current run's bridged connections; empty when they share the
  // session's. Set by the run's owner before the run starts, only while no run is going.
  const std::function<boost::asio::any_io_executor()>& connectionStrand() const {
    return connectionStrand_;
  }
  void setConnectionStrand(std::function<boost::asio::any_io_executor()> make) {
    connectionStrand_ = std::move(make);
  }
  // Runs work on each thread of the current run's bridged connections; empty with none of
  // their own. Set and cleared with the strand.
  const OnThreadsFn& onConnectionThreads() const { return onConnectionThreads_; }
  void setOnConnectionThreads(OnThreadsFn fn) { onConnectionThreads_ = std::move(fn); }

  // --- the steps of provisioning (public for tests)
  // What provisioning works with: the record Ensure loaded and changed, its paths and its API
  // client; or, from snapshot(), the service's current ones read under mu_ at one moment. The
  // steps below are handed Ensure's, never a snapshot, so that a record the owner hands over
  // meanwhile (SetConfig) cannot change the tunnel they talk about.
  struct Snapshot {
    std::shared_ptr<const config::Config> cfg;
    config::Paths paths;
    std::optional<api::APIClient> api;
  };
  Snapshot snapshot() const;

  boost::asio::awaitable<Result<void>> ensureCertificate(const Context& ctx, const Snapshot& p,
                                                         const std::string& keyPEM,
                                                         const std::string& csrPEM);
  Result<void> useReadyCertificate(const Snapshot& p, const std::string& keyPEM,
                                   const Result<identity::CertificateResult>& local,
                                   const api::CertificateInfo& info);
  boost::asio::awaitable<Result<void>> bindAndWait(const Context& ctx, const Snapshot& p,
                                                   const std::string& keyPEM,
                                                   const std::string& csrPEM);
  boost::asio::awaitable<Result<void>> waitForCertificate(const Context& ctx, const Snapshot& p,
                                                          const std::string& keyPEM);
  Result<void> storeReady(const Snapshot& p, const std::string& keyPEM,
                          const api::CertificateInfo& info);
  void setExpiry(Time expiry);

 private:
  // Ensure, returning the record it ends with.
  boost::asio::awaitable<Result<std::shared_ptr<const config::Config>>> ensure(const Context& ctx);
  // Re-reads the file, applies change (which sets only fields the service owns) to it and saves
  // it, so that newer changes in the file survive; the service's record gets the same change.
  // Saves run one at a time, with mu_ taken only around the record. Returns the record saved.
  template <class F>
  Result<std::shared_ptr<const config::Config>> updateConfig(F&& change);
  // Whether the file's modification time t is that of the service's own last save; nothing
  // while a save is being written, since its time is not known yet.
  std::optional<bool> isOwnSave(std::filesystem::file_time_type t) const;
  // cfg with the service's own fields restored where it still holds a value that one of the
  // service's saves replaced: such a record was read before that save. A value the service never
  // wrote (another tunnel, say, from an import) is the owner's change and taken. Under mu_.
  std::shared_ptr<const config::Config> withOwnFields(
      std::shared_ptr<const config::Config> cfg) const;
  // A tunnel created for the API at base whose save failed, to be saved instead of creating
  // another one (which would leave the first unused on the server).
  std::optional<api::CreatedTunnel> unsavedTunnel(std::string_view base) const;
  // Logs message and hands it to the renewal failure handler.
  void renewalFailed(const std::string& message);
  // One pass of the attach phase: reload, then attach. Failures are logged and reported here;
  // fatal is set when the failure ends the run.
  struct AttachAttempt {
    std::shared_ptr<AttachedSession> session;
    std::optional<Error> fatal;
  };
  boost::asio::awaitable<AttachAttempt> attachOnce(const Context& ctx);
  // The attached phase: waits until the session ends, the file changes or ctx ends. Returns the
  // run's error when the run is over, nothing when the loop attaches again.
  boost::asio::awaitable<std::optional<Error>> serveAttached(const Context& ctx,
                                                             AttachedSession& session,
                                                             ChangeChannel& changes,
                                                             const Context& redial);
  // A fresh signal for Redial, which ends it; the previous one is forgotten.
  Context armRedial();
  // Why a back-off wait ended.
  enum class WaitEnd { elapsed, cutShort, stopped };
  // The back-off wait: ends early on a redial request or a jump of the wall clock.
  boost::asio::awaitable<WaitEnd> waitBackoff(const Context& ctx, std::chrono::nanoseconds delay,
                                              const Context& redial, WallJumpWatch& jumps);
  // Why the configuration file, just changed, cannot be attached with; nothing when it can.
  std::optional<Error> unusableConfig() const;
  // A changed file that does not load while attached: the session keeps serving, the error is
  // logged once and shown as the status's last error until a usable change or the session's
  // end.
  void keepServing(const Error& err);
  void setConfigError(std::string message);
  // Stops a session for reason and reports the empty status (without a bad edit's error).
  boost::asio::awaitable<void> closeSession(AttachedSession& session, std::string reason);
  api::APIClient newAPIClient(std::string_view base) const;

  const std::string configPath_;
  const std::string version_;
  const LoggerPtr log_;
  const Clock* const clock_;
  const api::Options apiOptions_;
  const std::chrono::nanoseconds watchInterval_;
  const std::chrono::nanoseconds clockCheck_;
  const unsigned dataThreads_;
  ConnectFn connect_;
  std::function<boost::asio::any_io_executor()> connectionStrand_;
  OnThreadsFn onConnectionThreads_;
  const std::shared_ptr<tunnel::ConnectionRegistry> connections_ =
      std::make_shared<tunnel::ConnectionRegistry>(clock_);

  std::mutex redialMu_;  // guards redialNow_
  CancelFunc redialNow_;

  // held by config saves from start to end, so that they land in order; never by readers
  std::mutex saveMu_;
  // guards paths_, config_, api_, ownChanges_, ownSave_, savesInFlight_, unsaved_; never held
  // across a file's read or write
  mutable std::shared_mutex mu_;
  int savesInFlight_ = 0;
  config::Paths paths_;
  std::shared_ptr<const config::Config> config_;  // replaced whole, never changed in place
  std::optional<api::APIClient> api_;
  // Per field the service owns and has saved: the values its saves replaced, and the last one.
  struct OwnChange {
    std::string config::Config::*field;
    std::vector<std::string> replaced;
    std::string after;
  };
  std::vector<OwnChange> ownChanges_;
  // The file's modification time after the service's own last save: the watcher does not take
  // that save for a change, so that a renewal's saved expiry does not reconnect the bridge.
  std::optional<std::filesystem::file_time_type> ownSave_;
  // Set from the creation of a tunnel until its identity is saved.
  struct Unsaved {
    std::string base;
    api::CreatedTunnel tunnel;
  };
  std::optional<Unsaved> unsaved_;

  std::shared_ptr<CertSlot> cert_;  // shared with every TLS context made by TLSConfig

  mutable std::shared_mutex statusMu_;  // guards handler_, renewalHandler_, configError_
  StatusHandler handler_;
  RenewalFailureHandler renewalHandler_;
  // While a session outlives a bad edit of the file: its error, the last error of every report.
  std::string configError_;
  std::shared_ptr<const Status> status_;  // atomically replaced
};

// The bridge's connect with the service's logger, version, status reports, TLS configuration,
// API client and clock. The core must outlive the function.
ConnectFn bridgeConnect(Core& core);

// NewService with the caller's settings and attach operation (tests script it). The form in
// service.h attaches with the bridge.
Result<std::shared_ptr<Service>> NewService(const std::string& configPath, std::string version,
                                            LoggerPtr log, Options opts);

}  // namespace burrow::service

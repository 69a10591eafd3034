/*
 * Accepts TCP connections, counts them in total and per client address, and hands those within the
 * limits to serveConnection. Impl owns the I/O context, the job queues and the environments set up
 * for the connections; its mutex guards the counts, the stop flag and the failure. Call listen
 * first, then serve, which blocks until stop or a lasting accept failure stops the context. The
 * context is not restarted, so a Server serves once, and serve must have returned before the
 * Server is destroyed.
 */
#include "server/server.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "server/connection.h"
#include "server/jobs.h"
#include "internal/base/oserror.h"

namespace dropquay {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// The key a client is counted under: its address, with an IPv4 client on a
// dual-stack socket counted as the IPv4 address it is.
std::string clientKey(const tcp::endpoint& ep) {
  asio::ip::address a = ep.address();
  if (a.is_v6() && a.to_v6().is_v4_mapped()) a = asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
  return a.to_string();
}

// Accept failures that pass: out of descriptors or memory for a moment, or a
// client that gave up before it was taken.
bool passing(const boost::system::error_code& ec) {
  // EPERM is in the list because Linux reports it when a firewall rule forbids the connection.
  int v = ec.value();
  return v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR ||
         v == EPROTO || v == EPERM;
}

}  // namespace

// Members are built in the order of their declaration: opts comes first because the library and
// the queues are set up from it, and connEnv last because it is given the queues. Destruction runs
// backwards, so the queues go before the I/O context.
struct Server::Impl {
  explicit Impl(ServerOptions o)
      : opts(std::move(o)),
        library(opts.uploadPath),
        disk(opts.diskThreads),
        apiWork(opts.apiThreads),
        conversions(opts.limits.conversions),
        connEnv{opts, upload, api, disk, apiWork, conversions} {
    upload.uploadPath = opts.uploadPath;
    upload.converter = opts.converter;
    upload.console = opts.console;
    upload.freeSpace = opts.freeSpace;
    api.library = &library;
    api.upload = &upload;
    api.hostNames = opts.hostNames;
  }

  ServerOptions opts;
  UploadEnv upload;
  Library library;
  ApiEnv api;

  // Declared before the I/O context: connections that end as it goes still
  // give their places back.
  std::mutex mu;
  bool stopping = false;
  std::size_t open = 0;
  std::map<std::string, std::size_t> perAddress;
  dq::Error failure;

  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer backoff{ioc};
  std::chrono::milliseconds backoffTime{0};

  JobQueue disk;
  JobQueue apiWork;
  JobQueue conversions;
  ConnectionEnv connEnv;

  void accept();
  void accepted(tcp::socket s);
};

void Server::Impl::accept() {
  // The next accept starts only from this handler or from the backoff timer, so one is pending at
  // a time and backoffTime needs no lock. The strand becomes the new socket's executor, which
  // keeps handlers run through it from overlapping on several threads.
  acceptor.async_accept(asio::make_strand(ioc), [this](boost::system::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
      if (passing(ec)) {
        // Waits 5 ms, then 10, 20 and so on up to 640, then 1000 for each further failure; a
        // successful accept resets it. Retrying at once would spin while descriptors are short.
        backoffTime = backoffTime.count() == 0 ? std::chrono::milliseconds(5)
                                               : std::min(backoffTime * 2, std::chrono::milliseconds(1000));
        backoff.expires_after(backoffTime);
        backoff.async_wait([this](boost::system::error_code) { accept(); });
        return;
      }
      std::lock_guard lock(mu);
      failure = dq::Error("accept tcp: " + dq::errnoText(ec.value()));
      ioc.stop();
      return;
    }
    backoffTime = std::chrono::milliseconds(0);
    accepted(std::move(s));
    accept();
  });
}

void Server::Impl::accepted(tcp::socket s) {
  boost::system::error_code ec;
  tcp::endpoint peer = s.remote_endpoint(ec);
  if (ec) return;  // gone already
  std::string key = clientKey(peer);
  {
    // Check and count share one lock, because a release may run on another thread. With the
    // default limit, a ninth connection from one address is closed.
    std::lock_guard lock(mu);
    std::size_t& mine = perAddress[key];
    if (open >= opts.limits.maxConnections || mine >= opts.limits.maxPerAddress) {
      // The lookup has just created this entry; left at zero, it would stay in the map for an
      // address with no connection.
      if (mine == 0) perAddress.erase(key);
      s.close(ec);
      return;
    }
    mine++;
    open++;
  }
  s.set_option(tcp::no_delay(true), ec);
  // Has to run once for each counted connection: a second call would take away another one's place
  // or wrap the unsigned counts.
  auto release = [this, key] {
    std::lock_guard lock(mu);
    open--;
    if (--perAddress[key] == 0) perAddress.erase(key);
  };
  try {
    serveConnection(connEnv, std::move(s), release);
  } catch (const std::bad_alloc&) {
    release();
  }
}

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}

Server::~Server() {
  // The queues are shut down while all of Impl still exists, since their jobs may use it.
  stop();
  // The conversions under way and queued finish; their answers go nowhere.
  impl_->conversions.shutdown();
  impl_->apiWork.shutdown();
  impl_->disk.shutdown();
}

JobQueue& Server::conversions() { return impl_->conversions; }

dq::Error Server::listen(std::string_view host, std::uint16_t port) {
  std::string where = std::string(host) + ":" + std::to_string(port);
  boost::system::error_code ec;
  asio::ip::address addr;
  bool any = host.empty();
  if (!any) {
    addr = asio::ip::make_address(std::string(host), ec);
    if (ec) return dq::Error("listen tcp " + where + ": " + ec.message());
  }
  auto attempt = [&](const tcp::endpoint& ep, bool dual) -> boost::system::error_code {
    boost::system::error_code e;
    tcp::acceptor& a = impl_->acceptor;
    // A repeated listen drops the earlier socket first.
    if (a.is_open()) a.close(e);
    a.open(ep.protocol(), e);
    if (e) return e;
    if (dual) a.set_option(asio::ip::v6_only(false), e);
    a.set_option(asio::socket_base::reuse_address(true), e);
    a.bind(ep, e);
    if (e) {
      // Closed without passing e, which must still hold the bind error for the caller.
      a.close();
      return e;
    }
    a.listen(asio::socket_base::max_listen_connections, e);
    if (e) a.close();
    return e;
  };
  if (any) {
    // One IPv6 socket with v6_only off takes IPv4 clients too; IPv4 alone is tried only where the
    // system has no IPv6. Other errors, such as a port in use, are reported at once.
    ec = attempt(tcp::endpoint(tcp::v6(), port), true);
    if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
      ec = attempt(tcp::endpoint(tcp::v4(), port), false);
    }
  } else {
    ec = attempt(tcp::endpoint(addr, port), false);
  }
  if (ec) return dq::Error("listen tcp " + where + ": bind: " + dq::errnoText(ec.value()));
  return dq::Error();
}

// Gives 0 when nothing is bound; after listening on port 0 it gives the port the system chose.
std::uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::stop() {
  {
    // The flag makes a later serve refuse. If stop comes between that check and run, the stopped
    // context makes run return at once.
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
  }
  impl_->ioc.stop();
}

dq::Error Server::serve() {
  Impl& m = *impl_;
  if (!m.acceptor.is_open()) return dq::Error("http: server is not listening");
  {
    std::lock_guard lock(m.mu);
    if (m.stopping) return dq::Error("http: Server closed");
  }
  // Queued before the threads start, because run returns immediately when the context has no work.
  m.accept();
  auto run = [&m] {
    // A handler that throws (memory ran out) loses its connection, not the
    // server.
    for (;;) {
      try {
        m.ioc.run();
        return;
      } catch (const std::exception&) {
      }
    }
  };
  std::vector<std::thread> threads;
  // Starts at 1 because the calling thread serves too: with ioThreads 2, one thread is added.
  for (std::size_t i = 1; i < m.opts.ioThreads; i++) threads.emplace_back(run);
  run();
  // After the join no handler is running, so the acceptor can be closed from here.
  for (auto& t : threads) t.join();
  boost::system::error_code ec;
  m.acceptor.close(ec);
  std::lock_guard lock(m.mu);
  if (m.failure) return m.failure;
  return dq::Error("http: Server closed");
}

}  // namespace dropquay

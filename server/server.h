// The HTTP server: every connection served on a small fixed set of I/O
// threads, with limits on connections and on how slowly a client may send, the
// routes, the static files, the upload route and the library API.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/upload.h"
#include "internal/base/error.h"

namespace dropquay {

class JobQueue;

// What keeps the server fair and bounded under load, each a flag of the
// program.
struct ServerLimits {
  // Connections open at once, from all clients and from one address. A
  // connection beyond either is closed as soon as it is accepted, so that one
  // host, careless or hostile, cannot take the places of the others.
  std::size_t maxConnections = 256;
  std::size_t maxPerAddress = 8;
  // How long a request's line and headers may take from their first byte, so
  // that a client trickling header bytes holds its place only so long.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(10);
  // How long a connection may sit without starting a request: a fresh one or
  // one kept alive after an answer.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(30);
  // How long a body may move no byte, and an answer likewise: a client that
  // vanished mid-upload (a phone put to sleep, a network gone without a reset)
  // would otherwise hold its place, and its half-written temporary file, for
  // ever. A slow body that keeps moving is never cut.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(60);
  // Conversions that run at once; the others wait their turn in arrival order.
  std::size_t conversions = 1;

  bool operator==(const ServerLimits&) const = default;
};

struct ServerOptions {
  std::string uploadPath = "/mnt/onboard/dropquay";
  std::string webPath;
  ServerLimits limits;
  // Threads that serve the connections, threads that write uploads to disk,
  // and threads that answer the library API; none grows with the load.
  std::size_t ioThreads = 2;
  std::size_t diskThreads = 2;
  std::size_t apiThreads = 2;
  // Host names that the library API answers besides IP address literals and
  // "localhost".
  std::vector<std::string> hostNames;
  BookConverter converter = defaultBookConverter();
  // The bytes the upload folder can still take; null asks its file system.
  std::function<dq::Result<std::uint64_t>()> freeSpace;
  std::function<void(std::string_view line)> console;  // null: standard output
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  ~Server();  // stops; waits for the conversions under way and queued

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. An empty host means every local address (IPv6 and
  // IPv4 where the system has both); port 0 picks a free port.
  dq::Error listen(std::string_view host, std::uint16_t port);
  // The bound port.
  std::uint16_t port() const;

  // Serves until the listener fails or stop() is called; returns why.
  dq::Error serve();
  // Makes serve() return; the open connections end with the server.
  void stop();

  // The queue every conversion waits in, for other routes that convert.
  JobQueue& conversions();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dropquay

// The HTTP server: one thread per connection up to a cap, the routes, the
// static files, the upload route and the library API.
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

struct ServerOptions {
  std::string uploadPath = "/mnt/onboard/dropquay";
  std::string webPath;
  // Connections served at once; further ones wait in the listen backlog until
  // a slot frees, so a crowd of clients cannot exhaust a small device.
  std::size_t maxConnections = 32;
  // How long a connection may sit without starting a request. Idle
  // keep-alive and speculative browser connections would otherwise hold the
  // slots above for ever; a request under way is never timed out.
  std::chrono::milliseconds idleTimeout = std::chrono::seconds(60);
  // How long a request's line and headers may take once they have begun, so
  // that a client trickling header bytes cannot hold a slot either. Bodies
  // have no such limit: a large book on a slow network takes what it takes.
  std::chrono::milliseconds headerTimeout = std::chrono::seconds(60);
  // How long a request under way may go with no byte moving either way. A
  // client that vanished mid-upload (a phone put to sleep, a network gone
  // without a reset) would otherwise hold its slot, and its half-written
  // temporary file, for ever; one that never reads its answer likewise.
  std::chrono::milliseconds stallTimeout = std::chrono::seconds(120);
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
  ~Server();  // stops, closes every connection and waits for their threads

  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens. An empty host means every local address (IPv6 and
  // IPv4 where the system has both); port 0 picks a free port.
  dq::Error listen(std::string_view host, std::uint16_t port);
  // The bound port.
  std::uint16_t port() const;

  // Serves until the listener fails or stop() is called; returns why.
  dq::Error serve();
  // Makes serve() return and drops every open connection.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dropquay

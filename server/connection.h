// One client connection: its requests read, routed and answered with Asio's
// asynchronous operations on the server's I/O threads, the blocking work
// (storing an upload, converting it) handed to the server's job queues.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>

#include "server/api.h"
#include "server/jobs.h"
#include "server/server.h"
#include "server/upload.h"

namespace dropquay {

// What every connection of a server shares; it outlives them all.
struct ConnectionEnv {
  const ServerOptions& opts;
  const UploadEnv& upload;
  const ApiEnv& api;
  JobQueue& disk;         // writing uploads to their files
  JobQueue& apiWork;      // answering the library API
  JobQueue& conversions;  // converting books, so many at once
};

// Serves `socket` (whose executor is a strand of its own) until the
// connection ends; `onEnd` runs once it is closed and its state gone.
void serveConnection(ConnectionEnv& env, boost::asio::ip::tcp::socket socket, std::function<void()> onEnd);

}  // namespace dropquay

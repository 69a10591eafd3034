// The library API under "/api/": the books in the upload folder as JSON, each
// book's file and cover, removing a book and converting an EPUB that was sent
// without conversion. The handlers take a parsed request and give back a
// response; a book's file is handed back open, for the connection to stream.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/library.h"
#include "server/static_files.h"
#include "server/upload.h"

namespace dropquay {

struct ApiEnv {
  Library* library = nullptr;
  const UploadEnv* upload = nullptr;  // how a stored book is converted
  // Host names answered besides IP address literals and "localhost".
  std::vector<std::string> hostNames;
  // Runs the conversion of a stored book; null converts in the calling
  // thread. A server that queues its conversions puts the queue here.
  std::function<ConvertResult(const std::string& stored, const std::string& output)> convert;
};

struct ApiRequest {
  std::string method;
  std::string path;  // after "/api/", still percent-encoded, query removed
  std::optional<std::string> host;
  std::string requestedWith;  // X-Requested-With
  std::string range;
  std::string ifRange;
};

struct ApiResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // A body streamed from this file instead: `length` bytes from `start`.
  std::optional<StaticFile> file;
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

// The header that marks a request as sent by the page: a form on another
// site cannot send it without a preflight, and the server grants none.
inline constexpr std::string_view kRequestedWith = "dropquay";

// True for a Host header value (port and all) that names this device: an IP
// address literal, "localhost", or one of `names`, in any letter case.
bool allowedHost(std::string_view host, const std::vector<std::string>& names);

// "attachment; filename=...; filename*=UTF-8''..." for a name in UTF-8.
std::string attachmentDisposition(std::string_view name);

// The name a converted book gets: ".epub" at its end (in any letter case)
// becomes ".kepub.epub", as an upload's conversion names it.
std::string kepubNameFor(const std::string& name);

ApiResponse serveApi(const ApiEnv& env, const ApiRequest& req);

// True for a request that converts a book: a server runs it in the queue
// where the uploads' conversions wait, so that it takes its turn with them.
bool apiConverts(const ApiRequest& req);

}  // namespace dropquay

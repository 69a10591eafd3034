#include "server/server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "server/api.h"
#include "server/framing.h"
#include "server/home.h"
#include "server/oserror.h"
#include "server/paths.h"
#include "server/static_files.h"

namespace dropquay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// A body that no handler reads is skipped up to this size to keep the
// connection; beyond it the connection is closed instead.
constexpr std::size_t kDrainLimit = 256 * 1024;
constexpr std::size_t kFileChunk = 64 * 1024;
using Parser = http::request_parser<http::buffer_body>;

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

bool waitReadable(int fd, std::chrono::milliseconds timeout) { return waitFor(fd, POLLIN, timeout); }

// The connection's socket, non-blocking underneath, as the blocking stream
// that Beast reads and writes. A read or write gives up once nothing has
// moved for the stall time, or past the deadline while one is set.
class PacedSocket {
 public:
  using executor_type = tcp::socket::executor_type;
  using Clock = std::chrono::steady_clock;
  PacedSocket(tcp::socket& s, std::chrono::milliseconds stall) : s_(s), stall_(stall) {}
  executor_type get_executor() { return s_.get_executor(); }
  tcp::socket& socket() { return s_; }
  void setDeadline(std::optional<Clock::time_point> d) { deadline_ = d; }

  template <class Buffers>
  std::size_t read_some(const Buffers& b, boost::system::error_code& ec) {
    return paced(POLLIN, ec, [&] { return s_.read_some(b, ec); });
  }
  template <class Buffers>
  std::size_t write_some(const Buffers& b, boost::system::error_code& ec) {
    return paced(POLLOUT, ec, [&] { return s_.write_some(b, ec); });
  }
  // The throwing forms the stream concepts name; only the forms above are used.
  template <class Buffers>
  std::size_t read_some(const Buffers& b);
  template <class Buffers>
  std::size_t write_some(const Buffers& b);

 private:
  template <class Op>
  std::size_t paced(short events, boost::system::error_code& ec, Op op) {
    for (;;) {
      std::size_t n = op();
      if (ec != asio::error::would_block && ec != asio::error::try_again) return n;
      auto wait = stall_;
      if (deadline_) {
        wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - Clock::now()));
      }
      if (wait.count() <= 0 || !waitFor(s_.native_handle(), events, wait)) {
        ec = asio::error::timed_out;
        return 0;
      }
    }
  }

  tcp::socket& s_;
  std::chrono::milliseconds stall_;
  std::optional<Clock::time_point> deadline_;
};

// The request body as a stream, read from the socket as the handler asks.
class BodyReader final : public dq::io::Reader {
 public:
  BodyReader(PacedSocket& s, beast::flat_buffer& buf, Parser& p, bool expectContinue)
      : s_(s), buf_(buf), p_(p), expectContinue_(expectContinue) {}

  dq::io::ReadResult read(std::span<char> out) override {
    if (err_) return {0, err_};
    if (p_.is_done()) return {0, dq::io::eof()};
    if (out.empty()) return {0, dq::Error()};
    if (expectContinue_ && !continueSent_) {
      // The client holds the body back until it is told to go on.
      continueSent_ = true;
      static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
      boost::system::error_code ec;
      asio::write(s_, asio::buffer(cont.data(), cont.size()), ec);
      if (ec) return fail(ec);
    }
    for (;;) {
      p_.get().body().data = out.data();
      p_.get().body().size = out.size();
      boost::system::error_code ec;
      http::read_some(s_, buf_, p_, ec);
      if (ec == http::error::need_buffer) ec = {};
      std::size_t n = out.size() - p_.get().body().size;
      if (ec) {
        auto r = fail(ec);
        r.n = n;
        return r;
      }
      if (n > 0) return {n, dq::Error()};
      if (p_.is_done()) return {0, dq::io::eof()};
    }
  }

  bool continuePending() const { return expectContinue_ && !continueSent_; }

 private:
  dq::io::ReadResult fail(const boost::system::error_code& ec) {
    if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
      err_ = dq::Error("unexpected EOF");
    } else if (ec == asio::error::timed_out) {
      err_ = dq::Error("read request body: the client sent nothing for too long");
    } else {
      err_ = dq::Error("read request body: " + ec.message());
    }
    return {0, err_};
  }

  PacedSocket& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  bool expectContinue_;
  bool continueSent_ = false;
  dq::Error err_;
};

struct Answer {
  http::status status = http::status::ok;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

std::string nowDate() { return httpDate(std::time(nullptr)); }

// What every answer carries: the date, and no guessing of types by the
// browser, since a stored or static file could pass for a page.
void stamp(http::response_header<>& res) {
  res.set(http::field::date, nowDate());
  res.set("X-Content-Type-Options", "nosniff");
}

}  // namespace

struct Server::Impl {
  ServerOptions opts;
  UploadEnv env;
  std::unique_ptr<Library> library;
  ApiEnv api;
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};

  std::mutex mu;
  std::condition_variable cv;
  bool stopping = false;
  std::size_t active = 0;
  std::uint64_t nextId = 0;
  std::map<std::uint64_t, std::thread> threads;
  std::vector<std::uint64_t> finished;
  std::set<int> fds;

  void reapLocked(std::vector<std::thread>& out) {
    for (auto id : finished) {
      auto it = threads.find(id);
      if (it != threads.end()) {
        out.push_back(std::move(it->second));
        threads.erase(it);
      }
    }
    finished.clear();
  }

  void connection(tcp::socket& s);
  bool request(PacedSocket& s, beast::flat_buffer& buf, Parser& p);
  bool send(PacedSocket& s, const Answer& a, bool keepAlive, bool headOnly);
  bool sendStatic(PacedSocket& s, const http::request<http::buffer_body>& req, std::string_view rel,
                  bool keepAlive);
  bool sendApi(PacedSocket& s, const http::request<http::buffer_body>& req, const Route& route, bool keepAlive);
  bool sendFile(PacedSocket& s, http::response<http::empty_body>& res, int fd, std::uint64_t start,
                std::uint64_t length, bool keepAlive, bool headOnly);
  void closeGracefully(PacedSocket& s);
};

namespace {

Answer redirect(const std::string& location, bool withBody) {
  Answer a;
  a.status = http::status::moved_permanently;
  a.headers.emplace_back("Location", location);
  if (withBody) {
    a.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    a.body = redirectBody(location);
  }
  return a;
}

Answer plain(http::status st, std::string body) {
  Answer a;
  a.status = st;
  a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  a.body = std::move(body);
  return a;
}

}  // namespace

Server::Server(ServerOptions opts) : impl_(std::make_unique<Impl>()) {
  impl_->opts = std::move(opts);
  impl_->env.uploadPath = impl_->opts.uploadPath;
  impl_->env.converter = impl_->opts.converter;
  impl_->env.console = impl_->opts.console;
  impl_->env.freeSpace = impl_->opts.freeSpace;
  impl_->library = std::make_unique<Library>(impl_->opts.uploadPath);
  impl_->api.library = impl_->library.get();
  impl_->api.upload = &impl_->env;
  impl_->api.hostNames = impl_->opts.hostNames;
}

Server::~Server() {
  stop();
  std::map<std::uint64_t, std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    threads.swap(impl_->threads);
  }
  for (auto& [id, t] : threads) t.join();
}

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
    if (a.is_open()) a.close(e);
    a.open(ep.protocol(), e);
    if (e) return e;
    if (dual) a.set_option(asio::ip::v6_only(false), e);
    a.set_option(asio::socket_base::reuse_address(true), e);
    a.bind(ep, e);
    if (e) {
      a.close();
      return e;
    }
    a.listen(asio::socket_base::max_listen_connections, e);
    if (e) a.close();
    return e;
  };
  if (any) {
    ec = attempt(tcp::endpoint(tcp::v6(), port), true);
    if (ec == asio::error::address_family_not_supported || ec.value() == EADDRNOTAVAIL) {
      ec = attempt(tcp::endpoint(tcp::v4(), port), false);
    }
  } else {
    ec = attempt(tcp::endpoint(addr, port), false);
  }
  if (ec) return dq::Error("listen tcp " + where + ": bind: " + errnoText(ec.value()));
  return dq::Error();
}

std::uint16_t Server::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::stop() {
  std::lock_guard lock(impl_->mu);
  if (impl_->stopping) return;
  impl_->stopping = true;
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  for (int fd : impl_->fds) ::shutdown(fd, SHUT_RDWR);
  impl_->cv.notify_all();
}

dq::Error Server::serve() {
  Impl& m = *impl_;
  if (!m.acceptor.is_open()) return dq::Error("http: server is not listening");
  int backoffMs = 0;
  for (;;) {
    std::vector<std::thread> done;
    {
      std::unique_lock lock(m.mu);
      m.cv.wait(lock, [&] { return m.stopping || m.active < m.opts.maxConnections || !m.finished.empty(); });
      m.reapLocked(done);
      if (m.stopping) {
        lock.unlock();
        for (auto& t : done) t.join();
        return dq::Error("http: Server closed");
      }
      if (m.active >= m.opts.maxConnections) {
        lock.unlock();
        for (auto& t : done) t.join();
        continue;
      }
    }
    for (auto& t : done) t.join();

    tcp::socket sock(m.ioc);
    boost::system::error_code ec;
    m.acceptor.accept(sock, ec);
    if (ec) {
      {
        std::lock_guard lock(m.mu);
        if (m.stopping) return dq::Error("http: Server closed");
      }
      // Running out of descriptors or memory passes; wait and go on.
      int v = ec.value();
      if (v == EMFILE || v == ENFILE || v == ENOBUFS || v == ENOMEM || v == ECONNABORTED || v == EINTR) {
        backoffMs = backoffMs == 0 ? 5 : std::min(backoffMs * 2, 1000);
        std::this_thread::sleep_for(std::chrono::milliseconds(backoffMs));
        continue;
      }
      return dq::Error("accept tcp: " + errnoText(v));
    }
    backoffMs = 0;
    sock.set_option(tcp::no_delay(true), ec);
    std::lock_guard lock(m.mu);
    if (m.stopping) return dq::Error("http: Server closed");
    std::uint64_t id = m.nextId++;
    int fd = sock.native_handle();
    m.active++;
    m.fds.insert(fd);
    m.threads.emplace(id, std::thread([&m, id, fd, s = std::move(sock)]() mutable {
                        m.connection(s);
                        {
                          std::lock_guard l(m.mu);
                          m.fds.erase(fd);
                          m.active--;
                          m.finished.push_back(id);
                        }
                        boost::system::error_code e;
                        s.close(e);
                        m.cv.notify_all();
                      }));
  }
}

void Server::Impl::connection(tcp::socket& sock) {
  boost::system::error_code nb;
  sock.non_blocking(true, nb);
  if (nb) return;
  PacedSocket s(sock, opts.stallTimeout);
  beast::flat_buffer buf;
  for (;;) {
    if (buf.size() == 0 && !waitReadable(sock.native_handle(), opts.idleTimeout)) return;
    Parser p;
    p.header_limit(kHeaderLimit);
    p.body_limit(boost::none);
    boost::system::error_code ec;
    s.setDeadline(std::chrono::steady_clock::now() + opts.headerTimeout);
    http::read_header(s, buf, p, ec);
    s.setDeadline(std::nullopt);
    if (ec) {
      if (ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
          ec == asio::error::timed_out) {
        return;
      }
      Answer a;
      a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      if (ec == http::error::header_limit) {
        a.status = http::status::request_header_fields_too_large;
        a.body = "431 Request Header Fields Too Large";
      } else {
        a.status = http::status::bad_request;
        a.body = "400 Bad Request";
      }
      send(s, a, false, false);
      closeGracefully(s);
      return;
    }
    if (Framing f = requestFraming(p.get().base(), p.get().version()); f != Framing::Sound) {
      Answer a = f == Framing::Faulty ? plain(http::status::bad_request, "400 Bad Request")
                                      : plain(http::status::not_implemented, "501 Not Implemented");
      send(s, a, false, false);
      closeGracefully(s);
      return;
    }
    if (!request(s, buf, p)) {
      closeGracefully(s);
      return;
    }
  }
}

// Shuts the sending side and reads what the client still sends for a moment,
// so that the answer is not lost to a reset caused by unread data.
void Server::Impl::closeGracefully(PacedSocket& s) {
  boost::system::error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_send, ec);
  char scratch[16 * 1024];
  std::size_t total = 0;
  s.setDeadline(std::chrono::steady_clock::now() + std::chrono::milliseconds(500));
  while (total < 4 * 1024 * 1024) {
    std::size_t n = s.read_some(asio::buffer(scratch), ec);
    if (ec || n == 0) break;
    total += n;
  }
}

bool Server::Impl::send(PacedSocket& s, const Answer& a, bool keepAlive, bool headOnly) {
  http::response<http::empty_body> res{a.status, 11};
  stamp(res);
  for (const auto& [k, v] : a.headers) res.set(k, v);
  // These two never carry a body, nor a length that could promise one.
  if (a.status != http::status::no_content && a.status != http::status::not_modified) {
    res.content_length(a.body.size());
  }
  res.keep_alive(keepAlive);
  boost::system::error_code ec;
  http::response_serializer<http::empty_body> sr{res};
  http::write_header(s, sr, ec);
  if (ec) return false;
  if (!headOnly && !a.body.empty()) {
    asio::write(s, asio::buffer(a.body), ec);
    if (ec) return false;
  }
  return keepAlive;
}

bool Server::Impl::request(PacedSocket& s, beast::flat_buffer& buf, Parser& p) {
  auto& req = p.get();
  const std::string method(req.method_string());
  const bool head = method == "HEAD";
  bool keepAlive = req.keep_alive();
  bool expectContinue = false;
  if (auto it = req.find(http::field::expect); it != req.end()) {
    expectContinue = beast::iequals(it->value(), "100-continue") && req.version() >= 11;
  }
  BodyReader body(s, buf, p, expectContinue);

  // Skips a body no handler wants, when it is small; otherwise the connection
  // cannot be reused.
  auto settleBody = [&]() {
    if (p.is_done()) return;
    // A body that was held back, or that is declared larger than what is
    // worth skipping, is not waited for: the connection closes instead.
    auto left = p.content_length_remaining();
    if (body.continuePending() || (left && *left > kDrainLimit)) {
      keepAlive = false;
      return;
    }
    std::vector<char> scratch(16 * 1024);
    std::size_t total = 0;
    while (!p.is_done() && total <= kDrainLimit) {
      auto r = body.read(scratch);
      total += r.n;
      if (r.err) break;
    }
    if (!p.is_done()) keepAlive = false;
  };

  Route route = routeTarget(std::string_view(req.target().data(), req.target().size()));
  switch (route.kind) {
    case RouteKind::BadRequest:
      settleBody();
      send(s, plain(http::status::bad_request, "400 Bad Request"), false, head);
      return false;
    case RouteKind::Redirect:
      settleBody();
      return send(s, redirect(route.location, method == "GET" || head), keepAlive, head);
    case RouteKind::Upload: {
      UploadRequest ur;
      ur.method = method;
      if (auto it = req.find(http::field::content_type); it != req.end()) ur.contentType = std::string(it->value());
      ur.rawQuery = route.rawQuery;
      ur.body = &body;
      if (auto n = p.content_length()) ur.contentLength = *n;
      std::string line = uploadFile(env, ur);
      settleBody();
      Answer a;
      a.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
      a.body = std::move(line);
      return send(s, a, keepAlive, head);
    }
    case RouteKind::Static:
      settleBody();
      return sendStatic(s, req, route.staticName, keepAlive);
    case RouteKind::Api:
      settleBody();
      return sendApi(s, req, route, keepAlive);
    case RouteKind::Home:
      break;
  }
  settleBody();
  Answer a;
  a.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  a.body = std::string(homeHTML);
  return send(s, a, keepAlive, head);
}

bool Server::Impl::sendStatic(PacedSocket& s, const http::request<http::buffer_body>& req, std::string_view rel,
                              bool keepAlive) {
  const bool head = req.method() == http::verb::head;
  const bool getOrHead = head || req.method() == http::verb::get;
  auto header = [&](http::field f) -> std::string_view {
    auto it = req.find(f);
    if (it == req.end()) return {};
    return std::string_view(it->value().data(), it->value().size());
  };

  auto file = openStatic(opts.webPath, rel);
  if (!file) return send(s, plain(http::status::not_found, "404 page not found\n"), keepAlive, head);

  const std::string lastModified = httpDate(file->mtime);
  if (auto ius = parseHttpDate(header(http::field::if_unmodified_since)); ius && file->mtime > *ius) {
    Answer a;
    a.status = http::status::precondition_failed;
    return send(s, a, keepAlive, head);
  }
  if (auto ims = parseHttpDate(header(http::field::if_modified_since)); getOrHead && ims && file->mtime <= *ims) {
    Answer a;
    a.status = http::status::not_modified;
    a.headers.emplace_back("Last-Modified", lastModified);
    // A 304 carries no body and no length of its own.
    http::response<http::empty_body> res{a.status, 11};
    stamp(res);
    res.set(http::field::last_modified, lastModified);
    res.keep_alive(keepAlive);
    boost::system::error_code ec;
    http::response_serializer<http::empty_body> sr{res};
    http::write_header(s, sr, ec);
    return !ec && keepAlive;
  }

  RangePlan plan;
  std::string_view range = header(http::field::range);
  if (getOrHead && !range.empty()) {
    std::string_view ifRange = header(http::field::if_range);
    auto ifDate = parseHttpDate(ifRange);
    if (ifRange.empty() || (ifDate && *ifDate == file->mtime)) plan = planRange(range, file->size);
  }
  if (plan.kind == RangeKind::Unsatisfiable) {
    Answer a = plain(http::status::range_not_satisfiable, "invalid range: failed to overlap\n");
    a.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file->size));
    return send(s, a, keepAlive, head);
  }
  std::uint64_t start = 0, length = file->size;
  http::response<http::empty_body> res{http::status::ok, 11};
  if (plan.kind == RangeKind::Partial) {
    start = plan.range.start;
    length = plan.range.length;
    res.result(http::status::partial_content);
    res.set(http::field::content_range, "bytes " + std::to_string(start) + "-" +
                                            std::to_string(start + length - 1) + "/" +
                                            std::to_string(file->size));
  }
  stamp(res);
  res.set(http::field::content_type, contentTypeFor(rel));
  res.set(http::field::accept_ranges, "bytes");
  res.set(http::field::last_modified, lastModified);
  return sendFile(s, res, file->fd, start, length, keepAlive, head);
}

// Streamed in pieces: a large file never sits in memory whole.
bool Server::Impl::sendFile(PacedSocket& s, http::response<http::empty_body>& res, int fd, std::uint64_t start,
                            std::uint64_t length, bool keepAlive, bool headOnly) {
  res.content_length(length);
  res.keep_alive(keepAlive);
  boost::system::error_code ec;
  http::response_serializer<http::empty_body> sr{res};
  http::write_header(s, sr, ec);
  if (ec) return false;
  if (headOnly) return keepAlive;
  std::vector<char> chunk(kFileChunk);
  std::uint64_t off = start, left = length;
  while (left > 0) {
    ssize_t n = ::pread(fd, chunk.data(), std::min<std::uint64_t>(left, chunk.size()), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;  // the file shrank: the promised length cannot be kept
    asio::write(s, asio::buffer(chunk.data(), static_cast<std::size_t>(n)), ec);
    if (ec) return false;
    off += static_cast<std::uint64_t>(n);
    left -= static_cast<std::uint64_t>(n);
  }
  return keepAlive;
}

bool Server::Impl::sendApi(PacedSocket& s, const http::request<http::buffer_body>& req, const Route& route,
                           bool keepAlive) {
  const bool head = req.method() == http::verb::head;
  auto header = [&](http::field f) -> std::string {
    auto it = req.find(f);
    return it == req.end() ? std::string() : std::string(it->value());
  };
  ApiRequest ar;
  ar.method = std::string(req.method_string());
  ar.path = route.apiPath;
  if (req.find(http::field::host) != req.end()) ar.host = header(http::field::host);
  if (auto it = req.find("X-Requested-With"); it != req.end()) ar.requestedWith = std::string(it->value());
  ar.range = header(http::field::range);
  ar.ifRange = header(http::field::if_range);
  ApiResponse r = serveApi(api, ar);
  if (!r.file) {
    Answer a;
    a.status = static_cast<http::status>(r.status);
    a.headers = std::move(r.headers);
    a.body = std::move(r.body);
    return send(s, a, keepAlive, head);
  }
  http::response<http::empty_body> res{static_cast<http::status>(r.status), 11};
  res.set(http::field::date, nowDate());
  for (const auto& [k, v] : r.headers) res.set(k, v);
  return sendFile(s, res, r.file->fd, r.start, r.length, keepAlive, head);
}

}  // namespace dropquay

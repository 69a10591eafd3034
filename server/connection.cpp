#include "server/connection.h"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <ctime>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "server/api.h"
#include "server/framing.h"
#include "server/home.h"
#include "server/paths.h"
#include "server/static_files.h"

namespace dropquay {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr std::size_t kHeaderLimit = 64 * 1024;
// A body that no handler reads is skipped up to this size to keep the
// connection; beyond it the connection is closed instead.
constexpr std::size_t kDrainLimit = 256 * 1024;
// The piece of a body or a file that moves at a time: what one connection
// holds beyond its header, and one job's worth of disk work.
constexpr std::size_t kChunk = 64 * 1024;
constexpr std::size_t kFirstRead = 4 * 1024;
// After the last answer of a connection, what the client still sends is read
// for a moment, so that the answer is not lost to a reset caused by unread
// data.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr std::size_t kLingerBytes = 4 * 1024 * 1024;

using Parser = http::request_parser<http::buffer_body>;
using Request = Parser::value_type;

// An answer: its body held here, or streamed from an open file.
struct Reply {
  http::status status = http::status::ok;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<StaticFile> file;
  std::uint64_t offset = 0, length = 0;
};

Reply fromApi(ApiResponse a) {
  Reply r;
  r.status = static_cast<http::status>(a.status);
  r.headers = std::move(a.headers);
  r.body = std::move(a.body);
  r.file = std::move(a.file);
  r.offset = a.start;
  r.length = a.length;
  return r;
}

Reply plain(http::status st, std::string body) {
  Reply r;
  r.status = st;
  r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

Reply redirect(const std::string& location, bool withBody) {
  Reply r;
  r.status = http::status::moved_permanently;
  r.headers.emplace_back("Location", location);
  if (withBody) {
    r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
    r.body = redirectBody(location);
  }
  return r;
}

Reply homePage() {
  Reply r;
  r.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
  r.body = std::string(homeHTML);
  return r;
}

template <class Field>
std::string_view header(const Request& req, Field f) {
  auto it = req.find(f);
  if (it == req.end()) return {};
  return std::string_view(it->value().data(), it->value().size());
}

Reply staticFile(const Request& req, const std::string& webPath, std::string_view rel) {
  const bool getOrHead = req.method() == http::verb::head || req.method() == http::verb::get;
  auto file = openStatic(webPath, rel);
  if (!file) return plain(http::status::not_found, "404 page not found\n");

  const std::string lastModified = httpDate(file->mtime);
  if (auto ius = parseHttpDate(header(req, http::field::if_unmodified_since)); ius && file->mtime > *ius) {
    Reply r;
    r.status = http::status::precondition_failed;
    return r;
  }
  if (auto ims = parseHttpDate(header(req, http::field::if_modified_since));
      getOrHead && ims && file->mtime <= *ims) {
    Reply r;
    r.status = http::status::not_modified;
    r.headers.emplace_back("Last-Modified", lastModified);
    return r;
  }

  RangePlan plan;
  std::string_view range = header(req, http::field::range);
  if (getOrHead && !range.empty()) {
    std::string_view ifRange = header(req, http::field::if_range);
    auto ifDate = parseHttpDate(ifRange);
    if (ifRange.empty() || (ifDate && *ifDate == file->mtime)) plan = planRange(range, file->size);
  }
  if (plan.kind == RangeKind::Unsatisfiable) {
    Reply r = plain(http::status::range_not_satisfiable, "invalid range: failed to overlap\n");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file->size));
    return r;
  }
  Reply r;
  r.length = file->size;
  if (plan.kind == RangeKind::Partial) {
    r.offset = plan.range.start;
    r.length = plan.range.length;
    r.status = http::status::partial_content;
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.offset) + "-" +
                                                std::to_string(r.offset + r.length - 1) + "/" +
                                                std::to_string(file->size));
  }
  r.headers.emplace_back("Content-Type", contentTypeFor(rel));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Last-Modified", lastModified);
  r.file = std::move(file);
  return r;
}

bool quietEnd(const beast::error_code& ec) {
  return ec == http::error::end_of_stream || ec == asio::error::eof || ec == asio::error::connection_reset ||
         ec == beast::error::timeout || ec == asio::error::operation_aborted;
}

dq::Error bodyError(const beast::error_code& ec) {
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == asio::error::eof) {
    return dq::Error("unexpected EOF");
  }
  if (ec == beast::error::timeout) return dq::Error("read request body: the client sent nothing for too long");
  return dq::Error("read request body: " + ec.message());
}

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ConnectionEnv& env, tcp::socket s, std::function<void()> onEnd)
      : env_(env), opts_(env.opts), stream_(std::move(s)), onEnd_(std::move(onEnd)) {}

  ~Connection() {
    beast::error_code ec;
    stream_.socket().close(ec);
    if (onEnd_) onEnd_();
  }

  void start() { waitRequest(); }

 private:
  // Every step holds the connection alive until the next one is under way.
  std::shared_ptr<Connection> self() { return shared_from_this(); }

  // Between requests: nothing is held but the connection and what the client
  // has already sent.
  void waitRequest() {
    parser_.reset();
    intake_.reset();
    reply_ = Reply();
    chunk_.reset();
    continueSent_ = false;
    // An idle connection keeps little: the room a body was read through goes.
    if (buf_.size() == 0) buf_.shrink_to_fit();
    if (buf_.size() > 0) {
      readHeader(Clock::now());
      return;
    }
    stream_.expires_after(opts_.limits.idleTimeout);
    stream_.async_read_some(buf_.prepare(kFirstRead), [me = self()](beast::error_code ec, std::size_t n) {
      if (ec) return;  // idle too long, or gone
      me->buf_.commit(n);
      me->readHeader(Clock::now());
    });
  }

  void readHeader(Clock::time_point firstByte) {
    parser_.emplace();
    parser_->header_limit(kHeaderLimit);
    parser_->body_limit(boost::none);
    stream_.expires_at(firstByte + opts_.limits.headerTimeout);
    http::async_read_header(stream_, buf_, *parser_,
                            [me = self()](beast::error_code ec, std::size_t) { me->headerRead(ec); });
  }

  void headerRead(beast::error_code ec) {
    stream_.expires_never();
    keepAlive_ = false;
    head_ = false;
    if (ec) {
      if (quietEnd(ec)) return;
      if (ec == http::error::header_limit) {
        send(plain(http::status::request_header_fields_too_large, "431 Request Header Fields Too Large"));
      } else {
        send(plain(http::status::bad_request, "400 Bad Request"));
      }
      return;
    }
    const Request& req = parser_->get();
    if (Framing f = requestFraming(req.base(), req.version()); f != Framing::Sound) {
      send(f == Framing::Faulty ? plain(http::status::bad_request, "400 Bad Request")
                                : plain(http::status::not_implemented, "501 Not Implemented"));
      return;
    }
    method_ = std::string(req.method_string());
    head_ = method_ == "HEAD";
    keepAlive_ = req.keep_alive();
    auto expect = req.find(http::field::expect);
    expectContinue_ =
        expect != req.end() && beast::iequals(expect->value(), "100-continue") && req.version() >= 11;
    dispatch();
  }

  // The one place where a request meets its route.
  void dispatch() {
    const Request& req = parser_->get();
    Route route = routeTarget(std::string_view(req.target().data(), req.target().size()));
    switch (route.kind) {
      case RouteKind::BadRequest:
        keepAlive_ = false;
        return settle([this] { send(plain(http::status::bad_request, "400 Bad Request")); });
      case RouteKind::Redirect:
        return settle([this, location = std::move(route.location)] {
          send(redirect(location, method_ == "GET" || head_));
        });
      case RouteKind::Upload:
        return startUpload(route.rawQuery);
      case RouteKind::Static:
        return settle([this, name = std::move(route.staticName)] {
          send(staticFile(parser_->get(), opts_.webPath, name));
        });
      case RouteKind::Api:
        return settle([this, path = std::move(route.apiPath)] { startApi(path); });
      case RouteKind::Home:
        break;
    }
    settle([this] { send(homePage()); });
  }

  bool continuePending() const { return expectContinue_ && !continueSent_; }

  char* chunk() {
    if (!chunk_) chunk_ = std::make_unique<char[]>(kChunk);
    return chunk_.get();
  }

  // Reads the next piece of the body into the chunk.
  template <class Next>
  void readBodyPiece(Next next) {
    // Beast reads as much as the buffer has room for: room for a whole chunk,
    // or a body moves a few KiB at a time.
    buf_.reserve(kChunk);
    parser_->get().body().data = chunk();
    parser_->get().body().size = kChunk;
    stream_.expires_after(opts_.limits.stallTimeout);
    http::async_read_some(stream_, buf_, *parser_, [me = self(), next](beast::error_code ec, std::size_t) mutable {
      me->stream_.expires_never();
      if (ec == http::error::need_buffer) ec = {};
      next(ec, kChunk - me->parser_->get().body().size);
    });
  }

  // Skips a body that nothing reads when it is small; otherwise the
  // connection cannot be reused. Then `then`.
  template <class Then>
  void settle(Then then) {
    if (parser_->is_done()) return then();
    // A body that was held back, or that is declared larger than what is
    // worth skipping, is not waited for: the connection closes instead.
    auto left = parser_->content_length_remaining();
    if (continuePending() || (left && *left > kDrainLimit)) {
      keepAlive_ = false;
      return then();
    }
    drained_ = 0;
    drain(std::move(then));
  }

  template <class Then>
  void drain(Then then) {
    if (parser_->is_done() || drained_ > kDrainLimit) {
      if (!parser_->is_done()) keepAlive_ = false;
      return then();
    }
    readBodyPiece([this, then](beast::error_code ec, std::size_t n) mutable {
      drained_ += n;
      if (ec) {
        keepAlive_ = false;
        return then();
      }
      drain(std::move(then));
    });
  }

  // The upload route: the body is read here, piece by piece, and each piece
  // stored by the disk queue before the next is read; the conversion waits
  // its turn in the conversion queue. No I/O thread waits on either.
  void startUpload(const std::string& rawQuery) {
    t1_ = Clock::now();
    std::string contentType(header(parser_->get(), http::field::content_type));
    std::optional<std::uint64_t> length;
    if (auto n = parser_->content_length()) length = *n;
    // Made on the disk queue: it asks the file system for the free space.
    offload(env_.disk, [me = self(), contentType, rawQuery, length] {
      auto intake = std::make_unique<UploadIntake>(me->env_.upload, me->method_, contentType, rawQuery, length);
      asio::post(me->stream_.get_executor(), [me, intake = std::move(intake)]() mutable {
        me->intake_ = std::move(intake);
        me->intakeReady();
      });
    });
  }

  void intakeReady() {
    if (const dq::Error& e = intake_->refused()) {
      line_ = errorLine(e);
      intake_.reset();
      return settle([this] { sendLine(); });
    }
    if (continuePending()) {
      // The client holds the body back until it is told to go on.
      continueSent_ = true;
      out_ = "HTTP/1.1 100 Continue\r\n\r\n";
      return write([this] { readBody(); });
    }
    readBody();
  }

  void readBody() {
    if (parser_->is_done()) return bodyEnded(dq::Error());
    readBodyPiece([this](beast::error_code ec, std::size_t n) {
      dq::Error broken = ec ? bodyError(ec) : dq::Error();
      if (n == 0) return broken ? bodyEnded(broken) : readBody();
      offload(env_.disk, [me = self(), n, broken] {
        dq::Error fed = me->intake_->feed(std::string_view(me->chunk_.get(), n));
        asio::post(me->stream_.get_executor(), [me, fed, broken] {
          if (fed || broken) return me->bodyEnded(broken);
          me->readBody();
        });
      });
    });
  }

  // The body is over: whole, broken off, or not wanted past a form error.
  void bodyEnded(dq::Error broken) {
    if (broken) keepAlive_ = false;
    offload(env_.disk, [me = self(), broken] {
      SaveResult saved = me->intake_->finish(broken);
      auto t2 = Clock::now();
      if (saved.err || !wantsConversion(saved.convert, saved.stored)) {
        std::string line = saved.err ? errorLine(saved.err) : successLine(saved.stored, t2 - me->t1_, Clock::now() - t2);
        return me->answer(std::move(line));
      }
      // Waits its turn; done even when the client has gone meanwhile.
      me->offload(me->env_.conversions, [me, stored = std::move(saved.stored), save = t2 - me->t1_] {
        auto t3 = Clock::now();
        ConvertResult conv = convertEPUB(me->env_.upload, true, stored);
        me->answer(conv.err ? errorLine(conv.err) : successLine(conv.path, save, Clock::now() - t3));
      });
    });
  }

  // The library API: answered on its own threads, since listing reads books
  // and the handlers may wait on the disk; a conversion waits its turn in the
  // conversion queue, with the uploads'.
  void startApi(const std::string& path) {
    const Request& req = parser_->get();
    ApiRequest ar;
    ar.method = method_;
    ar.path = path;
    if (req.find(http::field::host) != req.end()) ar.host = std::string(header(req, http::field::host));
    ar.requestedWith = std::string(header(req, "X-Requested-With"));
    ar.range = std::string(header(req, http::field::range));
    ar.ifRange = std::string(header(req, http::field::if_range));
    JobQueue& queue = apiConverts(ar) ? env_.conversions : env_.apiWork;
    offload(queue, [me = self(), ar = std::move(ar)] {
      auto reply = std::make_shared<Reply>(fromApi(serveApi(me->env_.api, ar)));
      asio::post(me->stream_.get_executor(), [me, reply] { me->send(std::move(*reply)); });
    });
  }

  // Runs `work` on `queue`. Work that runs out of memory fails its request
  // with an answer line, never the connection's wait for one.
  template <class Work>
  void offload(JobQueue& queue, Work work) {
    queue.submit([me = self(), work = std::move(work)]() mutable {
      try {
        work();
      } catch (const std::bad_alloc&) {
        me->answer(errorLine(dq::Error("out of memory")));
      }
    });
  }

  // From a job: back on the connection's strand with the answer line.
  void answer(std::string line) {
    asio::post(stream_.get_executor(), [me = self(), line = std::move(line)]() mutable {
      me->intake_.reset();
      me->line_ = std::move(line);
      me->settle([me] { me->sendLine(); });
    });
  }

  void sendLine() {
    Reply r;
    r.headers.emplace_back("Content-Type", "text/plain; charset=utf-8");
    r.body = std::move(line_);
    send(std::move(r));
  }

  // Writes out_, giving up when it does not move for the stall time.
  template <class Next>
  void write(Next next) {
    stream_.expires_after(opts_.limits.stallTimeout);
    asio::async_write(stream_, asio::buffer(out_), [me = self(), next](beast::error_code ec, std::size_t) mutable {
      me->stream_.expires_never();
      if (!ec) next();
    });
  }

  void send(Reply r) {
    http::response<http::empty_body> res{r.status, 11};
    res.set(http::field::date, httpDate(std::time(nullptr)));
    // No guessing of types by the browser: a stored or static file could pass
    // for a page.
    res.set("X-Content-Type-Options", "nosniff");
    for (const auto& [k, v] : r.headers) res.set(k, v);
    // These two never carry a body, nor a length that could promise one.
    if (r.status != http::status::no_content && r.status != http::status::not_modified) {
      res.content_length(r.file ? r.length : r.body.size());
    }
    res.keep_alive(keepAlive_);
    out_ = "HTTP/1.1 " + std::to_string(res.result_int()) + " " + std::string(res.reason()) + "\r\n";
    for (const auto& f : res) {
      out_.append(f.name_string().data(), f.name_string().size());
      out_ += ": ";
      out_.append(f.value().data(), f.value().size());
      out_ += "\r\n";
    }
    out_ += "\r\n";
    if (!head_) out_ += r.body;
    reply_ = std::move(r);
    write([this] {
      if (reply_.file && !head_) return streamFile(reply_.offset, reply_.length);
      replied();
    });
  }

  // Streamed in pieces: a large file never sits in memory whole.
  void streamFile(std::uint64_t off, std::uint64_t left) {
    if (left == 0) return replied();
    ssize_t n;
    do {
      n = ::pread(reply_.file->fd, chunk(), std::min<std::uint64_t>(left, kChunk), static_cast<off_t>(off));
    } while (n < 0 && errno == EINTR);
    if (n <= 0) return;  // the file shrank: the promised length cannot be kept
    auto got = static_cast<std::size_t>(n);
    stream_.expires_after(opts_.limits.stallTimeout);
    asio::async_write(stream_, asio::buffer(chunk_.get(), got),
                      [me = self(), off, left, got](beast::error_code ec, std::size_t) {
                        me->stream_.expires_never();
                        if (!ec) me->streamFile(off + got, left - got);
                      });
  }

  void replied() {
    if (keepAlive_) return waitRequest();
    closeGracefully();
  }

  void closeGracefully() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    lingered_ = 0;
    stream_.expires_after(kLingerTime);
    linger();
  }

  void linger() {
    stream_.async_read_some(asio::buffer(chunk(), kChunk), [me = self()](beast::error_code ec, std::size_t n) {
      me->lingered_ += n;
      if (!ec && me->lingered_ < kLingerBytes) me->linger();
    });
  }

  ConnectionEnv& env_;
  const ServerOptions& opts_;
  beast::tcp_stream stream_;
  std::function<void()> onEnd_;
  beast::flat_buffer buf_;
  std::unique_ptr<char[]> chunk_;

  // The request under way.
  std::optional<Parser> parser_;
  std::string method_;
  bool head_ = false;
  bool keepAlive_ = false;
  bool expectContinue_ = false;
  bool continueSent_ = false;
  std::size_t drained_ = 0;
  std::unique_ptr<UploadIntake> intake_;
  Clock::time_point t1_;
  std::string line_;
  Reply reply_;
  std::string out_;
  std::size_t lingered_ = 0;
};

}  // namespace

void serveConnection(ConnectionEnv& env, tcp::socket socket, std::function<void()> onEnd) {
  std::make_shared<Connection>(env, std::move(socket), std::move(onEnd))->start();
}

}  // namespace dropquay

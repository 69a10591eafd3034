/*
 * Answers library requests: serveApi hands a parsed request to route, which checks the host name,
 * then the header that guards changes, then the path, and picks a handler by segment count and
 * method. The handlers keep no state between calls; they work through the library and settings in
 * ApiEnv and report failures as JSON errors. A download carries its open file and byte span in the
 * response for the caller to stream, while other answers hold their body in memory. The caller
 * asks apiConverts beforehand to choose the queue a request runs on.
 */
#include "server/api.h"

#include <arpa/inet.h>

#include <boost/json.hpp>
#include <ctime>
#include <new>

#include "internal/base/ascii.h"
#include "server/paths.h"

namespace dropquay {

namespace json = boost::json;

namespace {

ApiResponse jsonResponse(int status, const json::value& v) {
  ApiResponse r;
  r.status = status;
  r.headers.emplace_back("Content-Type", "application/json");
  // The list changes with uploads and removals, so a stored copy would soon be stale.
  r.headers.emplace_back("Cache-Control", "no-store");
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.body = json::serialize(v);
  return r;
}

ApiResponse errorResponse(int status, std::string_view message) {
  return jsonResponse(status, json::object{{"error", message}});
}

// HTTP wants a 405 to name the methods that would work, so the caller passes the list for its own
// path.
ApiResponse notAllowed(std::string_view allow) {
  ApiResponse r = errorResponse(405, "method not allowed");
  r.headers.emplace_back("Allow", std::string(allow));
  return r;
}

std::string rfc3339(std::int64_t unixNanos) {
  std::time_t t = static_cast<std::time_t>(unixNanos / 1000000000);
  // Division rounds toward zero, so a time before 1970 with a fraction comes out one second late:
  // -1 ns gives 0 and is moved back to -1, which prints 1969-12-31T23:59:59Z, while -1000000000
  // divides evenly and stays at -1.
  if (unixNanos < 0 && unixNanos % 1000000000 != 0) t--;
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

bool isGet(const ApiRequest& req) { return req.method == "GET" || req.method == "HEAD"; }

ApiResponse listBooks(const ApiEnv& env) {
  auto books = env.library->list();
  if (!books.ok()) return errorResponse(500, books.error().message());
  // Failing to read the free space fails the whole listing, even though the books were read.
  auto space = folderSpace(env.library->folder());
  if (!space.ok()) return errorResponse(500, space.error().message());
  json::array list;
  list.reserve(books->size());
  for (const Book& b : *books) {
    json::object o;
    o["name"] = b.name;
    o["size"] = b.size;
    o["modified"] = rfc3339(b.mtimeNanos);
    o["kind"] = kindName(b.kind);
    if (b.meta.title) o["title"] = *b.meta.title;
    if (!b.meta.authors.empty()) {
      json::array authors;
      for (const std::string& a : b.meta.authors) authors.emplace_back(a);
      o["authors"] = std::move(authors);
    }
    // Says only that the book names a cover; fetching it can still end in a 404.
    o["cover"] = !b.meta.coverEntry.empty();
    list.emplace_back(std::move(o));
  }
  return jsonResponse(200, json::object{{"books", std::move(list)}, {"free", space->free}, {"total", space->total}});
}

// A book's own file and its cover are served as downloads with no rights on
// this origin, so that nothing in them can run as the page.
void fileHeaders(ApiResponse& r) {
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  r.headers.emplace_back("Content-Security-Policy", "default-src 'none'; sandbox");
}

ApiResponse download(const ApiEnv& env, const ApiRequest& req, const std::string& name) {
  auto file = env.library->open(name);
  if (!file) return errorResponse(404, "no such book");
  RangePlan plan;
  if (!req.range.empty()) {
    auto ifDate = parseHttpDate(req.ifRange);
    // With If-Range the client asks for a part only if its copy is still current, which holds when
    // the date equals the file's time exactly. A changed file, or a value that is no date, leaves
    // the plan untouched and the range is ignored.
    if (req.ifRange.empty() || (ifDate && *ifDate == file->mtime)) plan = planRange(req.range, file->size);
  }
  if (plan.kind == RangeKind::Unsatisfiable) {
    ApiResponse r = errorResponse(416, "the range lies outside the book");
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(file->size));
    return r;
  }
  ApiResponse r;
  r.start = 0;
  r.length = file->size;
  if (plan.kind == RangeKind::Partial) {
    r.status = 206;
    r.start = plan.range.start;
    r.length = plan.range.length;
    // The last position is inclusive, hence the minus one: start 100 and length 50 in a file of
    // 1000 bytes give "bytes 100-149/1000".
    r.headers.emplace_back("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                                std::to_string(r.start + r.length - 1) + "/" +
                                                std::to_string(file->size));
  }
  r.headers.emplace_back("Content-Type",
                         bookKind(name) == BookKind::Other ? "application/octet-stream" : "application/epub+zip");
  r.headers.emplace_back("Content-Disposition", attachmentDisposition(name));
  r.headers.emplace_back("Accept-Ranges", "bytes");
  r.headers.emplace_back("Last-Modified", httpDate(file->mtime));
  fileHeaders(r);
  r.file = std::move(file);
  return r;
}

ApiResponse cover(const ApiEnv& env, const std::string& name) {
  // Opened only to tell a missing book from a book without a cover, which get different messages.
  if (!env.library->open(name)) return errorResponse(404, "no such book");
  auto c = env.library->cover(name);
  if (!c) return errorResponse(404, "the book has no cover");
  ApiResponse r;
  r.headers.emplace_back("Content-Type", c->type);
  // The page asks for a cover with the book's time in the query, so a cover
  // may be kept as long as the browser likes.
  r.headers.emplace_back("Cache-Control", "private, max-age=86400");
  fileHeaders(r);
  r.body = std::move(c->bytes);
  return r;
}

ApiResponse removeBook(const ApiEnv& env, const std::string& name) {
  // There are three outcomes: an error from the removal is a 500, a false result means there was
  // nothing to remove, and true gives a 204 without a body.
  auto removed = env.library->remove(name);
  if (!removed.ok()) return errorResponse(500, removed.error().message());
  if (!*removed) return errorResponse(404, "no such book");
  ApiResponse r;
  r.status = 204;
  return r;
}

ApiResponse convert(const ApiEnv& env, const std::string& name) {
  if (!env.library->open(name)) return errorResponse(404, "no such book");
  // Existence is tested first, so a missing name is a 404 whatever its ending. This test also
  // keeps kepubNameFor to names that it can shorten.
  if (bookKind(name) != BookKind::Epub) return errorResponse(422, "only an EPUB can be converted to KEPUB");
  const std::string& folder = env.library->folder();
  std::string output = kepubNameFor(name);
  std::string stored = folder + "/" + name;
  std::string outPath = folder + "/" + output;
  ConvertResult res = env.convert ? env.convert(stored, outPath) : convertBook(*env.upload, stored, outPath);
  if (res.err) return errorResponse(422, res.err.message());
  return jsonResponse(200, json::object{{"name", output}});
}

// The path's segments, split at every slash, still encoded.
std::vector<std::string_view> segments(std::string_view path) {
  std::vector<std::string_view> segs;
  for (;;) {
    std::size_t slash = path.find('/');
    // With no slash left the count is npos and substr takes the rest, so an empty path yields one
    // empty segment and "books/" yields "books" and "". Splitting before decoding keeps an encoded
    // slash inside its segment.
    segs.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) return segs;
    path.remove_prefix(slash + 1);
  }
}

ApiResponse route(const ApiEnv& env, const ApiRequest& req) {
  // Comes before all else, reads included, and a request without a Host header is refused too.
  if (!req.host || !allowedHost(*req.host, env.hostNames)) {
    return errorResponse(403, "this device does not answer for that host name");
  }
  // Everything that changes the library must come from the page itself.
  if (!isGet(req) && req.requestedWith != kRequestedWith) {
    return errorResponse(403, "missing the header X-Requested-With: dropquay");
  }
  std::vector<std::string_view> segs = segments(req.path);
  if (segs.empty() || segs[0] != "books" || segs.size() > 3) return errorResponse(404, "not found");
  if (segs.size() == 1) return isGet(req) ? listBooks(env) : notAllowed("GET, HEAD");
  // The name is judged before the method or the third segment, so a bad name is a 400 even where
  // the rest of the path would be a 404 or 405.
  auto name = bookName(segs[1]);
  if (!name.ok()) return errorResponse(400, name.error().message());
  if (segs.size() == 2) {
    if (isGet(req)) return download(env, req, *name);
    if (req.method == "DELETE") return removeBook(env, *name);
    return notAllowed("GET, HEAD, DELETE");
  }
  if (segs[2] == "cover") return isGet(req) ? cover(env, *name) : notAllowed("GET, HEAD");
  if (segs[2] == "convert") return req.method == "POST" ? convert(env, *name) : notAllowed("POST");
  return errorResponse(404, "not found");
}

}  // namespace

bool allowedHost(std::string_view host, const std::vector<std::string>& names) {
  std::string h;
  // An IPv6 literal has colons of its own, so it stands in brackets and the port is looked for
  // only after them: "[::1]:8080" leaves "::1" to be parsed.
  if (host.starts_with("[")) {
    std::size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view after = host.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return false;
    h = std::string(host.substr(1, close - 1));
    in6_addr a6{};
    return ::inet_pton(AF_INET6, h.c_str(), &a6) == 1;
  }
  // Past the bracket case a colon can only introduce a port; "localhost:8080" becomes "localhost",
  // and a bare "::1" is cut to ":" and refused.
  std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon + 1);
    for (char c : port) {
      if (c < '0' || c > '9') return false;
    }
    host = host.substr(0, colon);
  }
  h = dq::ascii::lowered(host);
  if (h.empty()) return false;
  in_addr a4{};
  if (h == "localhost" || ::inet_pton(AF_INET, h.c_str(), &a4) == 1) return true;
  for (const std::string& n : names) {
    if (dq::ascii::equalFold(n, h)) return true;
  }
  return false;
}

std::string attachmentDisposition(std::string_view name) {
  // Old clients read only the plain form, so it keeps what it can of the name.
  std::string fallback;
  // Works on bytes, so a letter that takes two bytes in UTF-8 becomes two underscores. Quotes and
  // backslashes are replaced because they have a meaning inside the quoted value.
  for (unsigned char c : name) {
    bool plain = c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
    fallback += plain ? static_cast<char>(c) : '_';
  }
  return "attachment; filename=\"" + fallback + "\"; filename*=UTF-8''" + percentEncode(name, "!#$&+-.^_`|~");
}

std::string kepubNameFor(const std::string& name) {
  if (name.ends_with(".epub")) return kepubPathFor(name);
  // Relies on the name ending in the five characters of ".epub" in some letter case, which it does
  // not check: "Novel.EPUB" becomes "Novel.kepub.epub".
  return name.substr(0, name.size() - 5) + ".kepub.epub";
}

// Must match the path and method that route sends to convert, or a conversion would run outside
// its queue. It checks neither host nor header, so a request it accepts may still be refused by
// route.
bool apiConverts(const ApiRequest& req) {
  std::vector<std::string_view> segs = segments(req.path);
  return req.method == "POST" && segs.size() == 3 && segs[0] == "books" && segs[2] == "convert";
}

ApiResponse serveApi(const ApiEnv& env, const ApiRequest& req) {
  try {
    return route(env, req);
  } catch (const std::bad_alloc&) {
    // Written out by hand instead of through errorResponse, which would build and serialize a JSON
    // value while memory is short.
    ApiResponse r;
    r.status = 500;
    r.headers.emplace_back("Content-Type", "application/json");
    r.body = "{\"error\":\"out of memory\"}";
    return r;
  }
}

}  // namespace dropquay

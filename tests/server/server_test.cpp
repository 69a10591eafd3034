// A real server on a loopback port, driven with raw HTTP requests.
#include <gtest/gtest.h>
#include <sys/time.h>
#include <utime.h>

#include <sched.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "server/home.h"
#include "server/jobs.h"
#include "server/server.h"
#include "server/static_files.h"
#include "tests/server/helpers.h"

namespace dropquay {
namespace {

using dqtest::Conn;
using dqtest::RawResponse;

// A web folder with a few files, a secret beside it, and links in and out.
struct Site {
  // The folder is made before the constructor's body fills it, and everything in it goes when the
  // Site does.
  dqtest::TempDir root;
  std::string web, upload;
  Site() {
    web = root / "web";
    upload = root / "upload";
    std::filesystem::create_directories(web + "/sub");
    std::filesystem::create_directories(upload);
    dqtest::writeFile(web + "/style.css", "body { color: black; }\n");
    dqtest::writeFile(web + "/upload.js", "window.x = 1;\n");
    dqtest::writeFile(web + "/sub/page.html", "<p>sub</p>");
    dqtest::writeFile(web + "/blob", "0123456789");
    // This file lies beside the web folder, so a request can reach it only by climbing out or
    // through a link.
    dqtest::writeFile(root / "secret.txt", "secret");
    // Two links lead out of the web folder and must give 404; in.css points to a file inside it
    // and must be served.
    std::filesystem::create_symlink(root / "secret.txt", web + "/out.txt");
    std::filesystem::create_symlink(root.path(), web + "/outdir");
    std::filesystem::create_symlink(web + "/style.css", web + "/in.css");
    // A fixed, whole-second modification time for the conditional requests.
    struct utimbuf t {1700000000, 1700000000};
    ::utime((web + "/blob").c_str(), &t);
  }
};

// Runs a server on its own thread for the lifetime of the object. Listening happens in the
// constructor, so a client can connect as soon as that returns, even before serve() has begun to
// accept.
class Running {
 public:
  explicit Running(ServerOptions o) : server_(std::move(o)) {
    // Port 0 lets the kernel choose a free one, so tests can run side by side; port() tells which
    // it is.
    dq::Error e = server_.listen("127.0.0.1", 0);
    EXPECT_FALSE(e) << e.message();
    // The thread starts in the body and not in the initialiser list, because it writes result_,
    // which is declared after thread_ and would not be built yet.
    thread_ = std::thread([this] { result_ = server_.serve(); });
  }
  ~Running() {
    // serve() returns only after stop(), so joining first would wait forever.
    server_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return server_.port(); }
  Server& get() { return server_; }

 private:
  Server server_;
  std::thread thread_;
  dq::Error result_;
};

// The head of an upload request whose body has a known length.
std::string uploadHead(const std::string& body, std::string_view extra = "") {
  // Without `extra` the connection stays open, as HTTP/1.1 does by default. The body gives only
  // its length here, so a test can send part of it or nothing.
  return "POST /upload HTTP/1.1\r\nHost: t\r\n" + std::string(extra) + "Content-Type: " + dqtest::multipartType() +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n";
}

class ServerTest : public ::testing::Test {
 public:
  // Public and static, so that tests which need their own limits can start from the same options
  // without the fixture.
  static ServerOptions options(const Site& s) {
    ServerOptions o;
    o.uploadPath = s.upload;
    o.webPath = s.web;
    // Swallows the server's messages to keep the test output readable.
    o.console = [](std::string_view) {};
    return o;
  }

 protected:
  // The order of these two matters: the options need the site's paths, and members are destroyed
  // in reverse, so the server stops before its folders are removed.
  Site site;
  Running server{options(site)};
  RawResponse get(const std::string& target, const std::string& extra = "") {
    return dqtest::request(server.port(), dqtest::get(target, extra));
  }
};

// /upload/ and /uploads get the home page too, so the upload route matches its exact path. A POST
// to / is answered in the same way as a GET.
TEST_F(ServerTest, HomePageForEveryOtherPathAndMethod) {
  struct Case {
    std::string raw;
    bool head;
  } cases[] = {
      {dqtest::get("/"), false},
      {dqtest::get("/anything/else"), false},
      {dqtest::get("/upload/"), false},
      {dqtest::get("/uploads"), false},
      {dqtest::get("/index.html?x=1"), false},
      {dqtest::post("/", "text/plain", "some body"), false},
      {"DELETE /x HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", false},
      {"HEAD / HTTP/1.1\r\nHost: t\r\nConnection: close\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, c.raw.find('\r')));
    RawResponse r = dqtest::request(server.port(), c.raw, c.head);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
    // HEAD must state the length a GET would have, though it sends no body.
    EXPECT_EQ(r.header("content-length"), std::to_string(homeHTML.size()));
    EXPECT_EQ(r.body, c.head ? "" : std::string(homeHTML));
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

TEST(HomePage, Structure) {
  const std::string page(homeHTML);
  ASSERT_GT(page.size(), 2u);
  EXPECT_EQ(page.front(), '\n');
  EXPECT_EQ(page.back(), '\n');
  EXPECT_EQ(page.find('%'), std::string::npos);
  EXPECT_EQ(page.find("name="), std::string::npos);
  EXPECT_EQ(page.find("submit"), std::string::npos);
  // The pieces in their order.
  const char* pieces[] = {
      "\n<!DOCTYPE html>",
      "<html>",
      "<head>",
      "<link rel=\"stylesheet\" href=\"./web/style.css\">",
      "<title>Kobo WiFi Transfer</title>",
      "</head>",
      "<body>",
      "<form enctype=\"multipart/form-data\" action=\"/upload\" method=\"post\">",
      "<input type=\"file\" id=\"upload-file\" class=\"upload-file\" onClick=\"selectFile()\" />",
      "</br>",
      "<p><input type=\"checkbox\" id=\"upload-converted\" class=\"upload-converted\" checked=\"checked\">"
      "<label class=\"converted-level\">Convert EPUB to KEPUB</label></p>",
      "<input type=\"button\" value=\"Click to upload file\" id=\"upload-btn\" class=\"upload-btn\" "
      "onClick=\"uploadFile()\">",
      "<div id=\"upload-result\" class=\"upload-result\"></div>",
      "</form>",
      "</body>",
      "<script src=\"./web/jquery.min.js\"></script>",
      "<script src=\"./web/upload.js\"></script>",
      "</html>\n",
  };
  // Each search starts behind the piece before it, so a piece in the wrong place counts as
  // missing.
  std::size_t at = 0;
  for (const char* p : pieces) {
    std::size_t found = page.find(p, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << p;
    at = found + std::strlen(p);
  }
  // The last piece must end the page, so nothing can follow the closing tag and its line break.
  EXPECT_EQ(at, page.size());
}

// A path that changes when it is decoded and cleaned is redirected to the clean form, with its
// query kept. Decoding comes first: /web/..%2F..%2Fsecret.txt becomes /web/../../secret.txt, and
// since climbing stops at the root the result is /secret.txt. The new path is encoded again, so a
// space goes out as %20.
TEST_F(ServerTest, Redirects) {
  struct Case {
    const char* target;
    const char* location;
  } cases[] = {
      {"/web", "/web/"},
      {"/web?a=b", "/web/?a=b"},
      {"/a/../b", "/b"},
      {"//x", "/x"},
      {"/./x", "/x"},
      {"/web//style.css", "/web/style.css"},
      {"/web/./style.css", "/web/style.css"},
      {"/web/../upload", "/upload"},
      {"/web/sub/../style.css?v=2", "/web/style.css?v=2"},
      {"/web/%2e%2e/secret.txt", "/secret.txt"},
      {"/web/..%2F..%2Fsecret.txt", "/secret.txt"},
      {"/web/sub/%2E%2E/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd"},
      {"/upload/..", "/"},
      {"/a%20b/../c%20d", "/c%20d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    // The target goes out exactly as written; many client libraries would resolve the dots before
    // sending.
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), c.location);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

// The header repeats the query as it was sent, while the page escapes quotes, angle brackets and
// ampersands, so the text cannot end the href attribute or start a tag.
TEST_F(ServerTest, RedirectPageEscapesTheLocation) {
  RawResponse r = get("/a/..?q=\"><script>alert('x')</script>&b=1");
  EXPECT_EQ(r.status, 301);
  EXPECT_EQ(r.header("location"), "/?q=\"><script>alert('x')</script>&b=1");
  EXPECT_EQ(r.body, "<a href=\"/?q=&#34;&gt;&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;&amp;b=1\">Moved Permanently</a>.\n\n");
}

// The route is chosen after decoding, so /%77eb/ reaches the same files as /web/. Folders are not
// listed and give the same 404 as a missing file. A NUL must not cut the name short:
// style.css%00.png would otherwise serve style.css.
TEST_F(ServerTest, StaticFiles) {
  struct Case {
    const char* target;
    int status;
    const char* type;
    std::string body;
  } cases[] = {
      {"/web/style.css", 200, "text/css; charset=utf-8", "body { color: black; }\n"},
      {"/web/upload.js", 200, "text/javascript; charset=utf-8", "window.x = 1;\n"},
      {"/web/sub/page.html", 200, "text/html; charset=utf-8", "<p>sub</p>"},
      {"/web/in.css", 200, "text/css; charset=utf-8", "body { color: black; }\n"},
      {"/web/blob", 200, "application/octet-stream", "0123456789"},
      {"/%77eb/style.css", 200, "text/css; charset=utf-8", "body { color: black; }\n"},
      {"/web/missing.css", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/sub/", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/sub", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/out.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/outdir/secret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/style.css%00", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/style.css%00.png", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/..\\secret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
      {"/web/..%5csecret.txt", 404, "text/plain; charset=utf-8", "404 page not found\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    RawResponse r = get(c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
    // Holds for each row, whatever its status: no answer may carry the content of the file
    // outside.
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
  // This is 1700000000 seconds after the epoch, the time Site gives the file.
  EXPECT_EQ(get("/web/blob").header("last-modified"), "Tue, 14 Nov 2023 22:13:20 GMT");
  EXPECT_EQ(get("/web/blob").header("accept-ranges"), "bytes");
  // A malformed escape is a bad request, not a file name.
  EXPECT_EQ(get("/web/%zz").status, 400);
}

// The file has 10 bytes and a whole-second time. An equal or later If-Modified-Since gives 304,
// one second earlier gives the file, and an unreadable date is ignored. Range ends are inclusive
// and cut to the file, so 5-100 becomes 5-9, and -30 asks for more than there is and gets all of
// it. Several ranges, an unknown unit or an outdated If-Range give the whole file with status 200.
TEST_F(ServerTest, ConditionalAndRangeRequests) {
  struct Case {
    const char* headers;
    int status;
    std::string body;
    const char* contentRange;
  } cases[] = {
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 304, "", ""},
      {"If-Modified-Since: Wed, 15 Nov 2023 00:00:00 GMT\r\n", 304, "", ""},
      {"If-Modified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 200, "0123456789", ""},
      {"If-Modified-Since: not a date\r\n", 200, "0123456789", ""},
      {"If-Unmodified-Since: Tue, 14 Nov 2023 22:13:19 GMT\r\n", 412, "", ""},
      {"Range: bytes=2-5\r\n", 206, "2345", "bytes 2-5/10"},
      {"Range: bytes=7-\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=-3\r\n", 206, "789", "bytes 7-9/10"},
      {"Range: bytes=5-100\r\n", 206, "56789", "bytes 5-9/10"},
      {"Range: bytes=-30\r\n", 206, "0123456789", "bytes 0-9/10"},
      {"Range: bytes=10-\r\n", 416, "invalid range: failed to overlap\n", "bytes */10"},
      {"Range: bytes=0-1,4-5\r\n", 200, "0123456789", ""},
      {"Range: lines=1-2\r\n", 200, "0123456789", ""},
      {"Range: bytes=2-5\r\nIf-Range: Tue, 14 Nov 2023 22:13:20 GMT\r\n", 206, "2345", "bytes 2-5/10"},
      {"Range: bytes=2-5\r\nIf-Range: Mon, 13 Nov 2023 22:13:20 GMT\r\n", 200, "0123456789", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    RawResponse r = get("/web/blob", c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    // An absent header reads as empty, so the empty rows also check that no range is announced.
    EXPECT_EQ(r.header("content-range"), c.contentRange);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
  }
}

// The cycling digits would reveal a lost or shifted block in the first part, and the 3 MiB behind
// them make the file far larger than one socket write usually takes.
TEST_F(ServerTest, LargeFileStreamsWhole) {
  std::string big;
  for (int i = 0; i < 300000; i++) big += std::to_string(i % 10);
  big += std::string(3 << 20, 'z');
  dqtest::writeFile(site.web + "/big.bin", big);
  RawResponse r = get("/web/big.bin");
  EXPECT_EQ(r.status, 200);
  // Compared as a plain condition, so a failure prints two sizes and not megabytes of content.
  EXPECT_TRUE(r.body == big) << "got " << r.body.size() << " of " << big.size() << " bytes";
  // The range is inclusive and has 20 bytes: the last ten digits and the first ten z's.
  RawResponse tail = get("/web/big.bin", "Range: bytes=299990-300009\r\n");
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, big.substr(299990, 20));
}

// Refusals of an upload come with status 200 too, so a client has to look at the text: it starts
// with "Error: (" or with "Uploading (".
TEST_F(ServerTest, UploadRoute) {
  const std::string book = dqtest::makeEpub();
  RawResponse getUpload = get("/upload");
  EXPECT_EQ(getUpload.status, 200);
  EXPECT_EQ(getUpload.header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(getUpload.body, "Error: (please use HTTP POST method to upload file)");
  EXPECT_EQ(getUpload.header("x-content-type-options"), "nosniff");

  RawResponse notForm = dqtest::request(server.port(), dqtest::post("/upload", "text/plain", "hello"));
  EXPECT_EQ(notForm.body, "Error: (request Content-Type isn't multipart/form-data)");

  RawResponse stored = dqtest::request(
      server.port(), dqtest::post("/upload", dqtest::multipartType(), dqtest::uploadBody("dir/b.epub", book)));
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.header("content-type"), "text/plain; charset=utf-8");
  // rfind with position 0 matches at the very start and nowhere else, so this tests a prefix and
  // leaves the rest of the line open.
  EXPECT_EQ(stored.body.rfind("Uploading (" + site.upload + "/b.epub) is successful, saveFile(", 0), 0u)
      << stored.body;
  EXPECT_NE(stored.body.back(), '\n');
  // The folder in the sent name is dropped: dir/b.epub is stored as b.epub.
  EXPECT_EQ(dqtest::readFile(site.upload + "/b.epub"), book);

  // The form has no converted field here, so the query alone must switch the conversion on.
  RawResponse converted = dqtest::request(
      server.port(),
      dqtest::post("/upload?upload-converted=1", dqtest::multipartType(), dqtest::uploadBody("b.epub", book)));
  EXPECT_EQ(converted.body.rfind("Uploading (" + site.upload + "/b.kepub.epub) is successful, saveFile(", 0), 0u)
      << converted.body;
  // The plain b.epub stored by the step before is gone as well; a converted upload leaves just the
  // converted book.
  EXPECT_EQ(dqtest::listDir(site.upload), std::set<std::string>{"b.kepub.epub"});
}

TEST_F(ServerTest, UploadBodyFraming) {
  const std::string body = dqtest::uploadBody("c.txt", std::string(200000, 'c'));
  // Chunked, in uneven chunks.
  std::string chunked;
  // The sizes run 1, 4, 13, 40 and so on. pos advances by the old n before n grows, and the last
  // chunk is cut to what remains.
  for (std::size_t pos = 0, n = 1; pos < body.size(); pos += n, n = n * 3 + 1) {
    std::size_t len = std::min(n, body.size() - pos);
    char hex[32];
    // Chunk sizes are written in hexadecimal.
    std::snprintf(hex, sizeof hex, "%zx\r\n", len);
    chunked += hex + body.substr(pos, len) + "\r\n";
  }
  // A chunk of size zero ends the body; without it the server would go on waiting for more.
  chunked += "0\r\n\r\n";
  RawResponse r = dqtest::request(server.port(), "POST /upload HTTP/1.1\r\nHost: t\r\nConnection: close\r\n"
                                                 "Transfer-Encoding: chunked\r\nContent-Type: " +
                                                     dqtest::multipartType() + "\r\n\r\n" + chunked);
  EXPECT_EQ(r.body.rfind("Uploading (" + site.upload + "/c.txt)", 0), 0u) << r.body;
  EXPECT_EQ(dqtest::readFile(site.upload + "/c.txt"), std::string(200000, 'c'));

  // Expect: 100-continue: the body follows only after the interim answer.
  Conn c(server.port());
  ASSERT_TRUE(c.send(uploadHead(body, "Connection: close\r\nExpect: 100-continue\r\n")));
  // The client waits for the interim answer before it sends the body. response() below skips that
  // answer and returns the final one.
  ASSERT_TRUE(c.readable(5000));
  ASSERT_TRUE(c.send(body));
  RawResponse after = c.response();
  EXPECT_EQ(after.status, 200);
  EXPECT_EQ(after.body.rfind("Uploading (", 0), 0u) << after.body;
}

// All answers come over one connection, so a byte too many or too few in one would spoil the next;
// each comparison checks the framing as well.
TEST_F(ServerTest, KeepAliveServesSeveralRequests) {
  Conn c(server.port());
  const std::string body = dqtest::uploadBody("k.txt", "keep");
  ASSERT_TRUE(c.send("GET /web/style.css HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.response().body, "body { color: black; }\n");
  ASSERT_TRUE(c.send(uploadHead(body) + body));
  EXPECT_EQ(c.response().body.rfind("Uploading (", 0), 0u);
  // A small body that no handler reads is skipped, keeping the connection.
  ASSERT_TRUE(c.send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 5\r\n\r\nhello"));
  EXPECT_EQ(c.response().body, std::string(homeHTML));
  ASSERT_TRUE(c.send("GET /upload HTTP/1.1\r\nHost: t\r\n\r\n"));
  EXPECT_EQ(c.response().body, "Error: (please use HTTP POST method to upload file)");
}

// None of these requests asks for the connection to be closed. After a header it cannot read, the
// server does not know where the next request starts, so it must close by itself.
TEST_F(ServerTest, BadRequests) {
  struct Case {
    std::string raw;
    int status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", 400},
      {"GET /%zz HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET noslash HTTP/1.1\r\nHost: t\r\n\r\n", 400},
      {"GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n", 431},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.substr(0, 20));
    Conn conn(server.port());
    ASSERT_TRUE(conn.send(c.raw));
    RawResponse r = conn.response();
    EXPECT_EQ(r.status, c.status);
    // Answers given before any route is chosen carry this header too.
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    EXPECT_TRUE(conn.closedWithin(3000));
  }
  // The absolute form names the same paths.
  RawResponse abs = dqtest::request(server.port(), dqtest::get("http://device/web/style.css"));
  EXPECT_EQ(abs.body, "body { color: black; }\n");
}

TEST_F(ServerTest, LibraryApi) {
  dqtest::writeFile(site.upload + "/b c.epub", "0123456789");
  // The API looks at the Host header, so it is a parameter here. The `t` that the other helpers
  // send is not used for these requests.
  auto ask = [&](const std::string& method, const std::string& target, const std::string& extra = "",
                 const std::string& host = "127.0.0.1") {
    return dqtest::request(server.port(), method + " " + target + " HTTP/1.1\r\nHost: " + host +
                                              "\r\nConnection: close\r\n" + extra + "\r\n",
                           method == "HEAD");
  };
  RawResponse list = ask("GET", "/api/books");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.header("content-type"), "application/json");
  EXPECT_NE(list.body.find("\"name\":\"b c.epub\""), std::string::npos) << list.body;
  RawResponse foreign = ask("GET", "/api/books", "", "evil.example");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(foreign.body.rfind("{\"error\":", 0), 0u);

  RawResponse whole = ask("GET", "/api/books/b%20c.epub");
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, "0123456789");
  EXPECT_EQ(whole.header("content-length"), "10");
  // The name is given twice: quoted as it is, and percent-encoded as UTF-8 in filename*, which
  // newer clients prefer.
  EXPECT_EQ(whole.header("content-disposition"), "attachment; filename=\"b c.epub\"; filename*=UTF-8''b%20c.epub");
  RawResponse part = ask("GET", "/api/books/b%20c.epub", "Range: bytes=2-5\r\n");
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "2345");
  RawResponse head = ask("HEAD", "/api/books/b%20c.epub");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "10");
  // Names are not cleaned into other paths first.
  EXPECT_EQ(ask("GET", "/api/books/..").status, 400);
  // Elsewhere such a path would be redirected to its clean form; under the API it is refused.
  EXPECT_EQ(ask("GET", "/api/books/%2e%2e/x").status, 400);

  // Removal needs the page's header; several requests share a connection.
  Conn c(server.port());
  // The port in this Host is not the one the server listens on, and the request is accepted all
  // the same once its other header is there.
  const std::string del = "DELETE /api/books/b%20c.epub HTTP/1.1\r\nHost: localhost:80\r\n";
  ASSERT_TRUE(c.send(del + "\r\n"));
  // The refusal must leave both the file and the connection as they were: the next request uses
  // the same connection.
  EXPECT_EQ(c.response().status, 403);
  EXPECT_TRUE(dqtest::exists(site.upload + "/b c.epub"));
  ASSERT_TRUE(c.send(del + "X-Requested-With: dropquay\r\n\r\n"));
  RawResponse gone = c.response();
  EXPECT_EQ(gone.status, 204);
  // A 204 has no body and states no length either.
  EXPECT_EQ(gone.header("content-length"), "");
  EXPECT_FALSE(dqtest::exists(site.upload + "/b c.epub"));
  // A second removal finds nothing and says so, rather than reporting success again.
  ASSERT_TRUE(c.send(del + "X-Requested-With: dropquay\r\n\r\n"));
  EXPECT_EQ(c.response().status, 404);
}

TEST(ServerUpload, RefusedAtOnceWhenItCannotFit) {
  Site site;
  ServerOptions o = ServerTest::options(site);
  // Replaces the real measurement, so the outcome does not depend on the disk the test runs on.
  o.freeSpace = [] { return dq::Result<std::uint64_t>(100000); };
  Running server(std::move(o));
  // Only the head is sent: the answer must not wait for the body.
  const std::string body = dqtest::uploadBody("big.epub", std::string(1 << 20, 'b'));
  Conn c(server.port());
  ASSERT_TRUE(c.send(uploadHead(body)));
  // No byte of the body is ever sent, so a server that waited for it would run into these 5
  // seconds and give status 0.
  RawResponse r = c.response(false, 5000);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "Error: (not enough free space: the upload is " + std::to_string(body.size()) +
                        " bytes, the device has 100000 bytes free)");
  // The announced body is still outstanding, so the connection cannot be used for another request
  // and is closed.
  EXPECT_TRUE(c.closedWithin(3000));
  EXPECT_TRUE(dqtest::listDir(site.upload).empty());
  // What fits goes through.
  const std::string small = dqtest::uploadBody("small.txt", "fits");
  EXPECT_EQ(dqtest::request(server.port(), uploadHead(small, "Connection: close\r\n") + small).body.rfind(
                "Uploading (", 0),
            0u);
}

// Two readers that disagree on where a body ends disagree on where the next
// request begins: a request whose framing leaves room for that is refused and
// its connection closed before anything after its header is read as a request.
TEST_F(ServerTest, TransferEncodingShapes) {
  // Read as chunked, the body is the first 5 bytes and a second request follows; read by its
  // length, all 40 bytes are body. The two readings disagree about whether the GET exists.
  const std::string smuggled = "0\r\n\r\nGET /web/blob HTTP/1.1\r\nHost: t\r\n\r\n";
  const std::string cl = "Content-Length: " + std::to_string(smuggled.size()) + "\r\n";
  struct Case {
    std::string head;
    int status;  // 200: served, and the request after the empty chunked body too
  } cases[] = {
      {"Transfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: identity\r\n" + cl, 400},
      {"Transfer-Encoding: chunked\r\n" + cl, 400},
      {cl + "Transfer-Encoding: chunked\r\n", 400},
      {"Transfer-Encoding: chunked, identity\r\n", 400},
      {"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n", 400},
      {"Transfer-Encoding: chunked, chunked\r\n", 400},
      {"Transfer-Encoding: \r\n", 400},
      {"Transfer-Encoding: gzip, chunked\r\n", 501},
      {"Transfer-Encoding: identity\r\nTransfer-Encoding: chunked\r\n", 501},
      {"Transfer-Encoding: CHUNKED\r\n", 200},
  };
  // Where chunked comes last behind another coding the answer is 501; the other refused shapes
  // give 400. The name of the coding is compared without regard to case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    Conn conn(server.port());
    ASSERT_TRUE(conn.send("POST / HTTP/1.1\r\nHost: t\r\n" + c.head + "\r\n" + smuggled));
    RawResponse r = conn.response();
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    if (c.status == 200) {
      // With a single chunked coding the boundary is clear, so the GET behind it is a proper
      // second request and must be answered.
      EXPECT_EQ(conn.response().body, "0123456789");
    } else {
      EXPECT_EQ(r.header("connection"), "close");
      EXPECT_TRUE(conn.closedWithin(3000));
      // closedWithin keeps what it reads, so an answer to the second request would be found here.
      // Status 0 shows that there was none.
      EXPECT_EQ(conn.response().status, 0);
    }
  }
  // HTTP/1.0 knows no transfer codings.
  Conn old(server.port());
  ASSERT_TRUE(old.send("POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled));
  EXPECT_EQ(old.response().status, 400);
  EXPECT_TRUE(old.closedWithin(3000));
}

// Recognises unfinished uploads by their prefix. storedPathFor refuses names with that prefix, so
// a finished book cannot be mistaken for one.
bool hasTempFile(const std::string& dir) {
  for (const auto& n : dqtest::listDir(dir)) {
    if (n.rfind(".dropquay-", 0) == 0) return true;
  }
  return false;
}

TEST_F(ServerTest, AbortedUploadLeavesTheOldBookAlone) {
  dqtest::writeFile(site.upload + "/b.epub", "the old, whole book");
  const std::string body = dqtest::uploadBody("b.epub", std::string(1 << 20, 'n'));
  {
    Conn c(server.port());
    // The header promises the whole body and half of it follows, so the server is still waiting
    // when the connection ends.
    ASSERT_TRUE(c.send(uploadHead(body) + body.substr(0, body.size() / 2)));
    // The part is being written to its temporary file...
    ASSERT_TRUE(dqtest::eventually([&] { return hasTempFile(site.upload); }));
  }  // ...when the client goes away.
  // The server notices the closed connection in its own time, so the clean-up is polled for.
  EXPECT_TRUE(dqtest::eventually([&] { return !hasTempFile(site.upload); }));
  EXPECT_EQ(dqtest::listDir(site.upload), std::set<std::string>{"b.epub"});
  // The new data went to a temporary file, so the book under the final name has not been touched.
  EXPECT_EQ(dqtest::readFile(site.upload + "/b.epub"), "the old, whole book");
}

// Two clients send different content under one name. Each must write to a temporary file of its
// own and put it in place whole, so the last to finish wins and both are told that it worked.
TEST_F(ServerTest, SameNameUploadsAtOnce) {
  const std::size_t size = 1 << 20;
  const std::string bodyA = dqtest::uploadBody("same.bin", std::string(size, 'A'));
  const std::string bodyB = dqtest::uploadBody("same.bin", std::string(size, 'B'));
  auto head = [](const std::string& body) { return uploadHead(body, "Connection: close\r\n"); };
  Conn a(server.port()), b(server.port());
  ASSERT_TRUE(a.send(head(bodyA) + bodyA.substr(0, size / 2)));
  ASSERT_TRUE(b.send(head(bodyB) + bodyB.substr(0, size / 2)));
  // Both are on disk half-way before either finishes.
  ASSERT_TRUE(dqtest::eventually([&] {
    // Two files with the prefix prove that the uploads overlap and do not share a file.
    int n = 0;
    for (const auto& f : dqtest::listDir(site.upload)) n += f.rfind(".dropquay-", 0) == 0;
    return n == 2;
  }));
  ASSERT_TRUE(a.send(bodyA.substr(size / 2)));
  ASSERT_TRUE(b.send(bodyB.substr(size / 2)));
  EXPECT_EQ(a.response().body.rfind("Uploading (", 0), 0u);
  EXPECT_EQ(b.response().body.rfind("Uploading (", 0), 0u);
  std::string got = dqtest::readFile(site.upload + "/same.bin");
  // Either content is right, as the order of finishing is open; what must not appear is a mixture
  // or a part.
  EXPECT_TRUE(got == std::string(size, 'A') || got == std::string(size, 'B')) << "mixed or partial content";
  EXPECT_EQ(dqtest::listDir(site.upload), std::set<std::string>{"same.bin"});
}

// A connection that has been served and is kept alive for the next request.
bool served(Conn& c) {
  // Reading the full answer proves that the server has accepted and counted the connection, which
  // a successful connect alone does not. No close is asked for, so its place stays taken.
  return c.ok() && c.send("GET /web/blob HTTP/1.1\r\nHost: t\r\n\r\n") && c.response(false, 5000).body == "0123456789";
}

TEST(ServerLimits, ConnectionCapsCloseTheNextOneAtOnce) {
  Site site;
  ServerOptions o = ServerTest::options(site);
  o.limits.maxPerAddress = 2;
  o.limits.maxConnections = 3;
  Running server(std::move(o));
  Conn a1(server.port()), a2(server.port());
  // Both must be counted before the third one comes, or the cap might not be reached yet.
  ASSERT_TRUE(served(a1));
  ASSERT_TRUE(served(a2));
  // This address is at its cap: its next connection is closed unserved...
  Conn a3(server.port());
  // The kernel completes the connection before the server looks at it, so connecting succeeds and
  // the refusal shows only in the close.
  ASSERT_TRUE(a3.ok());
  EXPECT_TRUE(a3.closedWithin(2000));
  // ...and another address is served all the same.
  Conn b1(server.port(), "127.0.0.2");
  // This is the third connection overall, so it also fills the total of 3.
  ASSERT_TRUE(served(b1));
  // All are at the overall cap now, whatever the address.
  Conn c1(server.port(), "127.0.0.3");
  // It is the first from its address, so only the overall cap can have closed it.
  EXPECT_TRUE(c1.closedWithin(2000));
  // A place given up is free again.
  a1.close();
  // The server learns of the close a little later, so new connections are tried until one is
  // served.
  EXPECT_TRUE(dqtest::eventually([&] {
    Conn again(server.port());
    return served(again);
  }));
}

TEST(ServerLimits, IdleConnectionsAreClosed) {
  Site site;
  ServerOptions o = ServerTest::options(site);
  o.limits.idleTimeout = std::chrono::milliseconds(200);
  Running server(std::move(o));
  Conn silent(server.port());
  // This client never sends a byte, so the limit must run from the moment it connects.
  EXPECT_TRUE(silent.closedWithin(3000));
  // A connection that has served a request is closed when it then idles.
  Conn used(server.port());
  ASSERT_TRUE(served(used));
  EXPECT_TRUE(used.closedWithin(3000));
}

TEST(ServerLimits, HeadersMustArriveInTime) {
  Site site;
  ServerOptions o = ServerTest::options(site);
  // With one place to an address, the last check of this test can tell whether the slow client's
  // place was really given back.
  o.limits.maxPerAddress = 1;
  o.limits.headerTimeout = std::chrono::milliseconds(300);
  Running server(std::move(o));
  Conn slow(server.port(), "127.0.0.2");
  // The blank line is missing, so the header is not complete.
  ASSERT_TRUE(slow.send("GET /web/blob HTTP/1.1\r\nHost: t\r\n"));
  // A header line every 50 ms: never idle, never done, closed all the same,
  // while another address is served throughout.
  auto start = std::chrono::steady_clock::now();
  bool closed = false;
  Conn other(server.port());
  while (!closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    EXPECT_TRUE(served(other));
    // closedWithin also sets the pace, as it waits up to 50 ms. A failing send means that the
    // connection is already gone.
    closed = !slow.send("X-Slow: 1\r\n") || slow.closedWithin(50);
  }
  EXPECT_TRUE(closed);
  // The clock starts after the first bytes were sent, so the bound is a little below the 300 ms
  // limit. It shows that the client was not dropped too early.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // Its place is free again.
  EXPECT_TRUE(dqtest::eventually([&] {
    Conn again(server.port(), "127.0.0.2");
    return served(again);
  }));
}

// A client that stops moving bytes mid-request, silently and with its
// connection still open, loses its place; one that is slow but steady, or
// sends one book after another on one connection, never does.
TEST(ServerLimits, StalledClientsAreDroppedSteadyOnesNever) {
  Site site;
  // More than loopback's socket buffers hold, so that the answer cannot all
  // be handed to the kernel while nobody reads.
  dqtest::writeFile(site.web + "/big.bin", std::string(48 << 20, 'x'));
  dqtest::writeFile(site.upload + "/b.epub", "the old, whole book");
  ServerOptions o = ServerTest::options(site);
  // The three limits are equal, so one pause of 100 ms stays within each of them and the longer
  // cases below outlast each of them.
  o.limits.stallTimeout = std::chrono::milliseconds(300);
  o.limits.idleTimeout = std::chrono::milliseconds(300);
  o.limits.headerTimeout = std::chrono::milliseconds(300);
  // One connection to an address: each case below comes from its own.
  o.limits.maxPerAddress = 1;
  Running server(std::move(o));

  {  // an upload whose sender falls silent half-way
    const std::string body = dqtest::uploadBody("b.epub", std::string(1 << 20, 'n'));
    Conn silent(server.port());
    ASSERT_TRUE(silent.send(uploadHead(body) + body.substr(0, body.size() / 2)));
    // Waits until the upload has reached the disk, so that the clean-up checked below has
    // something to remove.
    ASSERT_TRUE(dqtest::eventually([&] { return hasTempFile(site.upload); }));
    EXPECT_TRUE(silent.closedWithin(3000));
    EXPECT_TRUE(dqtest::eventually([&] { return !hasTempFile(site.upload); }));
    EXPECT_EQ(dqtest::readFile(site.upload + "/b.epub"), "the old, whole book");
  }
  {  // a download whose reader never reads: its place is given up
    Conn deaf(server.port(), "127.0.0.5");
    ASSERT_TRUE(deaf.send("GET /web/big.bin HTTP/1.1\r\nHost: t\r\n\r\n"));
    // Polls without reading: the answer has begun, yet the receive buffer stays full from here on.
    ASSERT_TRUE(deaf.readable(2000));
    // closedWithin would read the data and end the stall. The freed place is seen from outside
    // instead: with one connection to an address, another one is served only after the first was
    // dropped.
    EXPECT_TRUE(dqtest::eventually([&] {
      Conn again(server.port(), "127.0.0.5");
      return served(again);
    }));
  }
  {  // 4 KiB every 100 ms, for longer than every limit
    const std::string content(40 * 1024, 's');
    const std::string body = dqtest::uploadBody("slow.txt", content);
    Conn steady(server.port(), "127.0.0.6");
    ASSERT_TRUE(steady.send(uploadHead(body, "Connection: close\r\n")));
    // The 40 KiB and the form's own lines make 11 pieces, so the upload takes about 1.1 seconds
    // against limits of 0.3.
    for (std::size_t at = 0; at < body.size(); at += 4096) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ASSERT_TRUE(steady.send(body.substr(at, 4096)));
    }
    EXPECT_EQ(steady.response().body.rfind("Uploading (" + site.upload + "/slow.txt) is successful", 0), 0u);
    EXPECT_EQ(dqtest::readFile(site.upload + "/slow.txt"), content);
  }
  {  // books one after another on one connection, for longer than every limit
    Conn phone(server.port(), "127.0.0.7");
    // Eight rounds with a pause of 100 ms last at least 0.8 seconds, while no single pause comes
    // near the idle limit.
    for (int i = 0; i < 8; i++) {
      SCOPED_TRACE(i);
      const std::string body = dqtest::uploadBody("book" + std::to_string(i) + ".txt", "pages");
      ASSERT_TRUE(phone.send(uploadHead(body) + body));
      EXPECT_EQ(phone.response().body.rfind("Uploading (", 0), 0u);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
}

// Conversions run so many at once, in arrival order, each answer coming when
// its own conversion ends; one whose client has gone is done all the same. The
// library API's conversions wait in the same line.
TEST(ServerConversions, WaitTheirTurnInArrivalOrder) {
  Site site;
  ServerOptions o = ServerTest::options(site);
  o.limits.conversions = 2;
  // Guards the counters and the list below, which the conversion threads and the test share. They
  // are declared before the server, so they outlive the threads that use them.
  std::mutex mu;
  std::condition_variable cv;
  int permits = 0;  // conversions allowed to end
  int running = 0, most = 0;
  std::vector<std::string> started;
  // Notes the file name of each conversion as it opens its book, which gives the order in which
  // conversions start.
  o.converter.open = [&](const std::string& path) -> dq::Result<std::unique_ptr<kepub::EntrySource>> {
    std::lock_guard lock(mu);
    started.push_back(path.substr(path.rfind('/') + 1));
    return std::unique_ptr<kepub::EntrySource>(std::make_unique<dqtest::NoBook>());
  };
  // Stands in for a real conversion and ends only when the test grants a permit, so the test
  // decides how long each place stays taken.
  o.converter.convert = [&](const dq::Context&, dq::io::Writer& sink, kepub::EntrySource&) {
    std::unique_lock lock(mu);
    most = std::max(most, ++running);
    // Waiting releases the mutex, so other conversions can start meanwhile and the peak in `most`
    // can be seen.
    cv.wait(lock, [&] { return permits > 0; });
    permits--;
    running--;
    return sink.write("kepub");
  };
  Running server(std::move(o));
  auto startedCount = [&] {
    std::lock_guard lock(mu);
    return started.size();
  };
  // The API converts a book that is already in the folder, so this one has to exist before the
  // fourth client asks for it.
  dqtest::writeFile(site.upload + "/b3.epub", "stored before");
  std::vector<std::unique_ptr<Conn>> clients;
  for (std::size_t i = 0; i < 5; i++) {
    const std::string body = dqtest::uploadBody("b" + std::to_string(i) + ".epub", "epub", "1");
    // From an address each, all waiting at once.
    const std::string from = "127.0.1." + std::to_string(i + 1);
    clients.push_back(std::make_unique<Conn>(server.port(), from.c_str()));
    ASSERT_TRUE(clients.back()->send(
        i == 3 ? "POST /api/books/b3.epub/convert HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Requested-With: dropquay\r\n\r\n"
               : uploadHead(body) + body));
    // Each has joined the queue before the next is sent.
    ASSERT_TRUE(dqtest::eventually([&] {
      // A request has arrived once it is either started or waiting. Checking the sum after each
      // send fixes the arrival order before the next client comes.
      return startedCount() + server.get().conversions().waiting() == i + 1;
    }));
  }
  EXPECT_EQ(startedCount(), 2u);
  // The first conversion holds its place without a permit, so no answer may be there yet.
  EXPECT_FALSE(clients[0]->readable(100));
  // This client leaves while its request is still in the queue; the file checked near the end
  // shows that its book is converted all the same.
  clients[4]->close();
  auto allow = [&](int n) {
    {
      std::lock_guard lock(mu);
      permits += n;
    }
    // Everyone wakes and tests the permits again, so just as many go on as there are permits.
    cv.notify_all();
  };
  // One ends at a time: each frees a place for the next in line.
  for (std::size_t next = 2; next < 5; next++) {
    allow(1);
    ASSERT_TRUE(dqtest::eventually([&] { return startedCount() == next + 1; }));
  }
  // The last two are still running. With these the permits add up to five, one for each
  // conversion.
  allow(2);
  // The API's answer is JSON with the new name, not the line of text an upload gets.
  EXPECT_EQ(clients[3]->response().body, "{\"name\":\"b3.kepub.epub\"}");
  for (std::size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(clients[i]->response().body.rfind("Uploading (" + site.upload + "/b" + std::to_string(i) +
                                                    ".kepub.epub) is successful",
                                                0),
              0u);
  }
  // Nobody reads this conversion's answer, so its result is looked for on disk.
  EXPECT_TRUE(dqtest::eventually([&] { return dqtest::exists(site.upload + "/b4.kepub.epub"); }));
  std::lock_guard lock(mu);
  EXPECT_EQ(started, (std::vector<std::string>{"b0.epub", "b1.epub", "b2.epub", "b3.epub", "b4.epub"}));
  // The limit of 2 was reached and not passed.
  EXPECT_EQ(most, 2);
}

// Linux lists each thread of the process as a folder here, so the count includes the test's own
// threads.
std::size_t threadCount() { return dqtest::listDir("/proc/self/task").size(); }

// Counts the CPUs this process may run on, which can be fewer than the machine has. The fallback
// gives at least 1, as hardware_concurrency may return 0.
std::size_t cpuCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<std::size_t>(CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

// However many books arrive at once, the threads stay within bounds, with
// one conversion at a time or with as many as the program allows.
TEST(ServerConversions, ThreadsStayBoundedUnderLoad) {
  const std::string book = dqtest::makeEpub();
  // The same bound must hold with one conversion at a time and with a place for each of the 32
  // books.
  for (std::size_t conversions : {1u, 32u}) {
    SCOPED_TRACE(conversions);
    Site site;
    ServerOptions o = ServerTest::options(site);
    // All clients share one address, so its cap must be above 32.
    o.limits.maxPerAddress = 64;
    o.limits.conversions = conversions;
    Running server(std::move(o));
    std::atomic<bool> done{false};
    std::size_t most = 0;
    // Samples every millisecond beside the load. `most` is written on this thread alone and read
    // after the join, so it needs no lock.
    std::thread sampler([&] {
      while (!done) {
        most = std::max(most, threadCount());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::unique_ptr<Conn>> clients;
    for (int i = 0; i < 32; i++) {
      const std::string body = dqtest::uploadBody("b" + std::to_string(i) + ".epub", book, "1");
      clients.push_back(std::make_unique<Conn>(server.port()));
      ASSERT_TRUE(clients.back()->send(uploadHead(body) + body));
    }
    // Answers are read in the order of sending; one that is ready earlier waits in its socket.
    for (auto& c : clients) EXPECT_EQ(c->response().body.rfind("Uploading (", 0), 0u);
    done = true;
    sampler.join();
    // The bound depends on the CPUs and not on the number of books: with 4 CPUs it is 48 threads
    // for either setting.
    EXPECT_LE(most, 2 * cpuCount() + 40);
    // One file for each book: neither the originals nor temporary files remain.
    EXPECT_EQ(dqtest::listDir(site.upload).size(), 32u);
  }
}

TEST(ServerListen, BusyPortAndStop) {
  Site site;
  ServerOptions o;
  o.uploadPath = site.upload;
  o.webPath = site.web;
  Server first(o);
  // The error converts to true when set, so this asserts success. The empty host leaves the
  // address open, and port 0 lets the kernel choose.
  ASSERT_FALSE(first.listen("", 0));
  std::uint16_t port = first.port();
  ASSERT_NE(port, 0);
  Server second(o);
  EXPECT_EQ(second.listen("", port).message(),
            "listen tcp :" + std::to_string(port) + ": bind: address already in use");
  // After a failed listen serve() returns an error at once and does not block.
  EXPECT_EQ(second.serve().message(), "http: server is not listening");
  // serve() blocks until stop() is called from another thread and then reports the close as an
  // error with this text, so a normal stop has a message too.
  std::thread t([&] { EXPECT_EQ(first.serve().message(), "http: Server closed"); });
  // An answer shows that the first server is really running before it is stopped, and that the
  // failed second one did not disturb it.
  EXPECT_EQ(dqtest::request(port, dqtest::get("/web/blob")).body, "0123456789");
  first.stop();
  t.join();
}

}  // namespace
}  // namespace dropquay

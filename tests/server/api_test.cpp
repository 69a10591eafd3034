// The library API without sockets: names, statuses, the listing and its
// cache, covers, removal and conversion, against a real upload folder.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <boost/json.hpp>

#include "server/api.h"
#include "server/library.h"
#include "server/paths.h"
#include "tests/server/helpers.h"

namespace dropquay {
namespace {

namespace json = boost::json;

// Calls the API as plain functions on real files in a temporary folder. Folder wires a Library and
// an UploadEnv into an ApiEnv, and its call() turns a method and path into an ApiRequest for
// serveApi, so a test puts files in place, calls, then checks the status, the JSON and what is
// left on disk. makeBook and setTime give the books known metadata and times, on which the
// expected order, dates and cache counts rest. Names, routes and hosts are also checked directly,
// through bookName, routeTarget and allowedHost.
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "not really an image";

// A book whose package document holds `metadata` and `manifest` as given,
// with any further entries.
std::string makeBook(const std::string& metadata, const std::string& manifest,
                     std::vector<std::pair<std::string, std::string>> extra = {}) {
  // container.xml points to OPS/package.opf, so manifest hrefs are relative to OPS/: "v.svg" means
  // the entry OPS/v.svg, and "../cover.jpg" means cover.jpg at the root of the zip. `metadata` and
  // `manifest` go in unescaped and must be well-formed XML.
  std::vector<std::pair<std::string, std::string>> entries{
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml",
       "<?xml version=\"1.0\"?>\n<container version=\"1.0\" "
       "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile "
       "full-path=\"OPS/package.opf\" media-type=\"application/oebps-package+xml\"/></rootfiles></container>\n"},
      {"OPS/package.opf",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" "
       "version=\"3.0\" unique-identifier=\"id\"><metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
       "xmlns:opf=\"http://www.idpf.org/2007/opf\"><dc:identifier id=\"id\">x</dc:identifier>" +
           metadata + "</metadata><manifest>" + manifest + "</manifest><spine/></package>\n"},
  };
  for (auto& e : extra) entries.push_back(std::move(e));
  return dqtest::makeZip(entries);
}

// Sets access and modification time to a whole second. A symbolic link would get the time itself,
// not the file it leads to.
void setTime(const std::string& path, std::time_t t) {
  struct timespec ts[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW);
}

// The members depend on their order: `dir` is made from `root`, and `lib` from `dir`. `env` keeps
// pointers to `lib` and `upload`, so a Folder must stay where it was built and not be copied. The
// books lie one level below `root`, which lets tests place files outside the library but still in
// the temporary directory.
struct Folder {
  dqtest::TempDir root;
  std::string dir = root / "books";
  Library lib{dir};
  UploadEnv upload;
  ApiEnv env;

  Folder() {
    std::filesystem::create_directories(dir);
    upload.uploadPath = dir;
    upload.console = [](std::string_view) {};
    env.library = &lib;
    env.upload = &upload;
    env.hostNames = {"kobo.local"};
  }
  std::string path(const std::string& name) const { return dir + "/" + name; }
  // The time is set after the write, which would otherwise leave the current one. The default,
  // 1700000000, is 2023-11-14 22:13:20 UTC, the date ApiDownload expects.
  void put(const std::string& name, const std::string& bytes, std::time_t t = 1700000000) {
    dqtest::writeFile(path(name), bytes);
    setTime(path(name), t);
  }
  // `apiPath` is what follows "/api/", still percent-encoded. The defaults for host and header are
  // ones the API accepts, so a test names them only when it is about them.
  ApiResponse call(const std::string& method, const std::string& apiPath, std::string_view host = "127.0.0.1",
                   std::string requestedWith = std::string(kRequestedWith)) {
    ApiRequest r;
    r.method = method;
    r.path = apiPath;
    r.host = std::string(host);
    r.requestedWith = std::move(requestedWith);
    return serveApi(env, r);
  }
};

// Throws, and so fails the test, if the body is not JSON or has no "error" string.
std::string errorOf(const ApiResponse& r) {
  auto v = json::parse(r.body);
  return std::string(v.at("error").as_string());
}

// A raw name is refused when an escape is broken (%zz, a%4), when it decodes to something with a
// slash, a NUL or invalid UTF-8, or when the result is empty or begins with a dot. A backslash, a
// plus sign and dots at the end are ordinary characters.
TEST(ApiNames, GoodAndBad) {
  struct Case {
    const char* raw;
    const char* name;  // null: refused
  } cases[] = {
      {"Moby%20Dick.epub", "Moby Dick.epub"},
      {"plain.txt", "plain.txt"},
      {"100%25.epub", "100%.epub"},
      {"a+b.epub", "a+b.epub"},
      {"%C3%BCber.epub", "\xC3\xBC" "ber.epub"},
      {"back\\slash", "back\\slash"},
      {"..epub", nullptr},
      {"dots..", "dots.."},
      {"%252F", "%2F"},  // decoded once only
      {"", nullptr},
      {".", nullptr},
      {"..", nullptr},
      {"%2e", nullptr},
      {"%2E%2e", nullptr},
      {".hidden.epub", nullptr},
      {".dropquay-0123.part", nullptr},
      {"a%2Fb", nullptr},
      {"%2F", nullptr},
      {"%00", nullptr},
      {"a%00.epub", nullptr},
      {"%zz", nullptr},
      {"a%4", nullptr},
      {"%C3", nullptr},
      {"%FF.epub", nullptr},
      {"%C0%AF", nullptr},     // an overlong "/"
      {"%ED%A0%80", nullptr},  // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto n = bookName(c.raw);
    if (c.name) {
      ASSERT_TRUE(n.ok()) << n.error().message();
      EXPECT_EQ(*n, c.name);
    } else {
      EXPECT_FALSE(n.ok());
    }
  }
  // Through the API every refused name is a 400 with its reason, whatever
  // the method, and nothing is touched.
  Folder f;
  f.put("keep.epub", "x");
  for (const auto& c : cases) {
    if (c.name) continue;
    for (const char* method : {"GET", "DELETE"}) {
      SCOPED_TRACE(std::string(method) + " " + c.raw);
      // The empty name makes the path "books/", which must give 400 like the others and not the
      // listing that "books" gives.
      ApiResponse r = f.call(method, std::string("books/") + c.raw);
      EXPECT_EQ(r.status, 400);
      // rfind with position 0 can match only at the start, so this tests for a prefix.
      EXPECT_EQ(errorOf(r).rfind("bad book name: ", 0), 0u) << r.body;
    }
    // None of these books exists, so 400 instead of 404 shows that the name is checked before the
    // file is looked for.
    EXPECT_EQ(f.call("POST", std::string("books/") + c.raw + "/convert").status, 400);
    EXPECT_EQ(f.call("GET", std::string("books/") + c.raw + "/cover").status, 400);
  }
  EXPECT_TRUE(dqtest::exists(f.path("keep.epub")));
}

// What follows "/api/" keeps its dots and escapes, and only the query is cut off. If "a%2Fb" were
// decoded here, bookName could no longer tell it from two path segments. The prefix itself is
// matched after decoding, as "/%61pi/" shows, and a path that reaches it only through ".." is
// redirected.
TEST(ApiRoutes, TargetsUnderApiAreNotCleaned) {
  struct Case {
    const char* target;
    RouteKind kind;
    const char* apiPath;
  } cases[] = {
      {"/api/books", RouteKind::Api, "books"},
      {"/api/books/%2e%2e?x=1", RouteKind::Api, "books/%2e%2e"},
      {"/api/books/../../etc", RouteKind::Api, "books/../../etc"},
      {"/%61pi/books/a%2Fb", RouteKind::Api, "books/a%2Fb"},
      {"/api/", RouteKind::Api, ""},
      {"/api", RouteKind::Home, ""},
      {"/apis/books", RouteKind::Home, ""},
      {"/x/../api/books", RouteKind::Redirect, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    Route r = routeTarget(c.target);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.apiPath, c.apiPath);
  }
}

// Accepted are IP addresses, IPv6 in brackets, "localhost" and the given names, in either case and
// with an optional numeric port. The whole host must match: a longer name that merely starts with
// an accepted one is refused, as are "1.2.3", which lacks a fourth part, and "localhost." with its
// final dot.
TEST(ApiHosts, OnlyThisDevicesNames) {
  const std::vector<std::string> names{"kobo.local"};
  struct Case {
    const char* host;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},        {"192.168.1.20:8080", true}, {"[::1]", true},
      {"[fe80::1]:80", true},     {"localhost", true},         {"LocalHost:80", true},
      {"kobo.local", true},       {"KOBO.LOCAL:8080", true},   {"", false},
      {"evil.example", false},    {"127.0.0.1.nip.io", false}, {"kobo.local.evil.example", false},
      {"localhost.", false},      {"1.2.3", false},            {"[::1", false},
      {"[::1]x", false},          {"localhost:8x", false},     {"[evil.example]", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(allowedHost(c.host, names), c.allowed);
  }
  Folder f;
  EXPECT_EQ(f.call("GET", "books", "kobo.local:80").status, 200);
  ApiResponse foreign = f.call("GET", "books", "evil.example");
  EXPECT_EQ(foreign.status, 403);
  EXPECT_FALSE(errorOf(foreign).empty());
  ApiRequest noHost;
  noHost.method = "GET";
  noHost.path = "books";
  EXPECT_EQ(serveApi(f.env, noHost).status, 403);
}

// Where `header` is false the request still carries the header, but with another value, so these
// rows check what it says and not just that it is there. OPTIONS on "books" then gives 403 and not
// 405, which puts the header check before the method check. An empty `allow` means that no Allow
// header is expected.
TEST(ApiStatuses, MethodsPathsAndTheHeader) {
  Folder f;
  f.put("a.epub", "not a zip");
  struct Case {
    const char* method;
    const char* path;
    bool header;
    int status;
    const char* allow;
  } cases[] = {
      {"GET", "nothing", true, 404, ""},
      {"GET", "", true, 404, ""},
      {"GET", "books/a.epub/more/deep", true, 404, ""},
      {"GET", "books/a.epub/pages", true, 404, ""},
      {"GET", "books/missing.epub", true, 404, ""},
      {"GET", "books/missing.epub/cover", true, 404, ""},
      {"GET", "books/a.epub/cover", true, 404, ""},
      {"DELETE", "books/missing.epub", true, 404, ""},
      {"POST", "books/missing.epub/convert", true, 404, ""},
      {"POST", "books", true, 405, "GET, HEAD"},
      {"PUT", "books/a.epub", true, 405, "GET, HEAD, DELETE"},
      {"GET", "books/a.epub/convert", true, 405, "POST"},
      {"DELETE", "books/a.epub/cover", true, 405, "GET, HEAD"},
      {"DELETE", "books/a.epub", false, 403, ""},
      {"POST", "books/a.epub/convert", false, 403, ""},
      {"OPTIONS", "books", false, 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    ApiResponse r = f.call(c.method, c.path, "127.0.0.1", c.header ? "dropquay" : "XMLHttpRequest");
    EXPECT_EQ(r.status, c.status);
    EXPECT_FALSE(errorOf(r).empty());
    std::string allow;
    for (const auto& [k, v] : r.headers) {
      if (k == "Allow") allow = v;
    }
    EXPECT_EQ(allow, c.allow);
  }
  EXPECT_EQ(dqtest::readFile(f.path("a.epub")), "not a zip");
}

TEST(ApiListing, WhatIsListedAndWhatItSays) {
  Folder f;
  // White space in the title collapses to "The Covered Book". Only creators without a role count
  // as authors here: "edt", given by a refining meta, and "ill", given as an attribute, drop out,
  // which leaves Ann Author and Bo Second. The %20 in the href must be decoded to find the entry.
  f.put("covered.epub",
        makeBook("<dc:title>  The   Covered\n Book </dc:title><dc:creator id=\"c1\">Ann Author</dc:creator>"
                 "<dc:creator id=\"c2\">Ed Itor</dc:creator><meta refines=\"#c2\" property=\"role\">edt</meta>"
                 "<dc:creator opf:role=\"ill\">Ill Ustrator</dc:creator><dc:creator>Bo Second</dc:creator>",
                 "<item id=\"img\" href=\"images/c%20over.png\" media-type=\"image/png\" properties=\"cover-image\"/>",
                 {{"OPS/images/c over.png", kPng}}),
        1700000300);
  // The cover is named the older way, by a meta whose content is the id of a manifest item.
  f.put("old.kepub.epub",
        makeBook("<dc:title>Old</dc:title><meta name=\"cover\" content=\"cov\"/>",
                 "<item id=\"cov\" href=\"../cover.jpg\" media-type=\"image/jpeg\"/>", {{"cover.jpg", "jpeg"}}),
        1600000000);
  // An SVG cover is reported as no cover, though its entry exists. The next book has the same
  // time, so those two also check that ties are ordered by name.
  f.put("vector.epub", makeBook("", "<item id=\"v\" href=\"v.svg\" media-type=\"image/svg+xml\" "
                                    "properties=\"cover-image\"/>", {{"OPS/v.svg", "<svg/>"}}),
        1700000200);
  f.put("lost-cover.epub", makeBook("<dc:title>Lost</dc:title>",
                                    "<item id=\"i\" href=\"gone.png\" media-type=\"image/png\" "
                                    "properties=\"cover-image\"/>"),
        1700000200);
  f.put("broken.epub", "not a zip at all", 1700000100);
  f.put("notes.txt", "some notes", 1700000400);
  // The next four stay out of the listing: two names with a leading dot, one that is not UTF-8,
  // and a directory in spite of its suffix.
  f.put(".hidden.epub", "x");
  f.put(".dropquay-0123.part", "partial");
  f.put("bad\xFFname.txt", "x");
  std::filesystem::create_directories(f.path("folder.epub"));
  dqtest::writeFile(f.root / "outside.epub", "secret");
  // Of the four links only in-link.txt is listed. The others lead out of the folder or to a hidden
  // file, and a link is no way around either rule.
  std::filesystem::create_symlink(f.root / "outside.epub", f.path("out-link.epub"));
  std::filesystem::create_symlink(f.root.path(), f.path("out-dir"));
  std::filesystem::create_symlink(f.path(".hidden.epub"), f.path("hidden-link.epub"));
  std::filesystem::create_symlink("notes.txt", f.path("in-link.txt"));

  ApiResponse r = f.call("GET", "books");
  ASSERT_EQ(r.status, 200);
  json::value v = json::parse(r.body);
  std::vector<std::string> names;
  for (const auto& b : v.at("books").as_array()) names.emplace_back(b.at("name").as_string());
  // Newest first, then by name: covered.epub (…300) comes before lost-cover.epub and vector.epub
  // (both …200), and broken.epub (…100) follows them.
  EXPECT_EQ(names, (std::vector<std::string>{"in-link.txt", "notes.txt", "covered.epub", "lost-cover.epub",
                                             "vector.epub", "broken.epub", "old.kepub.epub"}));
  EXPECT_GT(v.at("total").to_number<std::uint64_t>(), 0u);
  EXPECT_LE(v.at("free").to_number<std::uint64_t>(), v.at("total").to_number<std::uint64_t>());

  auto book = [&](std::string_view name) {
    for (const auto& b : v.at("books").as_array()) {
      if (b.at("name").as_string() == name) return b.as_object();
    }
    return json::object();
  };
  // Comparing the serialized text also fixes the order of the keys. The size is read from disk
  // because the length of the zip is not known here.
  EXPECT_EQ(json::serialize(book("covered.epub")),
            "{\"name\":\"covered.epub\",\"size\":" + std::to_string(std::filesystem::file_size(f.path("covered.epub"))) +
                ",\"modified\":\"2023-11-14T22:18:20Z\",\"kind\":\"epub\",\"title\":\"The Covered Book\","
                "\"authors\":[\"Ann Author\",\"Bo Second\"],\"cover\":true}");
  EXPECT_EQ(json::serialize(book("old.kepub.epub").at("kind")), "\"kepub\"");
  EXPECT_EQ(json::serialize(book("old.kepub.epub").at("cover")), "true");
  EXPECT_EQ(json::serialize(book("notes.txt")),
            "{\"name\":\"notes.txt\",\"size\":10,\"modified\":\"2023-11-14T22:20:00Z\",\"kind\":\"other\","
            "\"cover\":false}");
  EXPECT_EQ(json::serialize(book("broken.epub")),
            "{\"name\":\"broken.epub\",\"size\":16,\"modified\":\"2023-11-14T22:15:00Z\",\"kind\":\"epub\","
            "\"cover\":false}");
  EXPECT_EQ(json::serialize(book("vector.epub").at("cover")), "false");
  EXPECT_EQ(json::serialize(book("lost-cover.epub").at("cover")), "false");
  EXPECT_EQ(json::serialize(book("lost-cover.epub").at("title")), "\"Lost\"");

  // Covers, from the item marked as one and from the one a meta names.
  ApiResponse c1 = f.call("GET", "books/covered.epub/cover");
  EXPECT_EQ(c1.status, 200);
  EXPECT_EQ(c1.body, kPng);
  EXPECT_EQ(c1.headers.front(), (std::pair<std::string, std::string>{"Content-Type", "image/png"}));
  ApiResponse c2 = f.call("GET", "books/old.kepub.epub/cover");
  EXPECT_EQ(c2.status, 200);
  EXPECT_EQ(c2.body, "jpeg");
  for (const char* none : {"vector.epub", "lost-cover.epub", "broken.epub", "notes.txt", "out-link.epub"}) {
    EXPECT_EQ(f.call("GET", std::string("books/") + none + "/cover").status, 404) << none;
  }
  // Nothing outside the folder is served through a link.
  EXPECT_EQ(f.call("GET", "books/out-link.epub").status, 404);
  EXPECT_EQ(f.call("GET", "books/hidden-link.epub").status, 404);
  EXPECT_EQ(f.call("GET", "books/folder.epub").status, 404);
  EXPECT_EQ(f.call("GET", "books/in-link.txt").status, 200);

  // A folder that is gone is an error, in JSON.
  std::filesystem::remove_all(f.dir);
  ApiResponse gone = f.call("GET", "books");
  EXPECT_EQ(gone.status, 500);
  EXPECT_NE(errorOf(gone).find("no such file or directory"), std::string::npos);
}

TEST(ApiListing, PackageDocumentsAreReadOncePerVersion) {
  Folder f;
  for (int i = 0; i < 20; i++) {
    f.put("book" + std::to_string(i) + ".epub", makeBook("<dc:title>T" + std::to_string(i) + "</dc:title>", ""),
          1700000000 + i);
  }
  ASSERT_TRUE(f.lib.list().ok());
  EXPECT_EQ(f.lib.metaReads(), 20u);
  auto again = f.lib.list();
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(f.lib.metaReads(), 20u);
  EXPECT_EQ(again->front().meta.title.value_or(""), "T19");

  // A new version under the same name is read again, once; so is a file
  // whose time alone changed.
  f.put("book3.epub", makeBook("<dc:title>Three, again</dc:title>", ""), 1800000000);
  // One second later than book3, so book4 now comes first and book3 is at index 1. Both count as
  // changed: 20 reads + 2 = 22.
  setTime(f.path("book4.epub"), 1800000001);
  auto changed = f.lib.list();
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(f.lib.metaReads(), 22u);
  EXPECT_EQ((*changed)[1].name, "book3.epub");
  EXPECT_EQ((*changed)[1].meta.title.value_or(""), "Three, again");

  // A removed book leaves the cache; brought back, it is read afresh.
  std::string bytes = dqtest::readFile(f.path("book5.epub"));
  std::filesystem::remove(f.path("book5.epub"));
  // This listing, made while the book is away, is what lets the cache forget it. book5 then
  // returns with the same bytes and the same time, so an entry still kept could match and the
  // count would stay at 22 instead of reaching 23.
  ASSERT_TRUE(f.lib.list().ok());
  f.put("book5.epub", bytes, 1700000005);
  ASSERT_TRUE(f.lib.list().ok());
  EXPECT_EQ(f.lib.metaReads(), 23u);
}

TEST(ApiRemove, OnlyBooksInTheFolder) {
  Folder f;
  f.put("a.epub", "x");
  dqtest::writeFile(f.root / "outside.epub", "secret");
  std::filesystem::create_symlink(f.root / "outside.epub", f.path("out-link.epub"));
  std::filesystem::create_symlink("a.epub", f.path("in-link.epub"));
  std::filesystem::create_directories(f.path("folder.epub"));

  // A link that leads outside is no book, so it is neither followed nor removed; the last checks
  // find both it and its target in place.
  EXPECT_EQ(f.call("DELETE", "books/out-link.epub").status, 404);
  EXPECT_EQ(f.call("DELETE", "books/folder.epub").status, 404);
  EXPECT_EQ(f.call("DELETE", "books/in-link.epub").status, 204);
  EXPECT_TRUE(dqtest::exists(f.path("a.epub")));  // the link went, not what it led to
  ApiResponse r = f.call("DELETE", "books/a.epub");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(f.call("DELETE", "books/a.epub").status, 404);
  EXPECT_EQ(dqtest::listDir(f.dir), (std::set<std::string>{"folder.epub", "out-link.epub"}));
  EXPECT_EQ(dqtest::readFile(f.root / "outside.epub"), "secret");
}

TEST(ApiConvert, AsAnUploadWithTheBoxTicked) {
  Folder f;
  f.put("Moby Dick.epub", dqtest::makeEpub("Moby Dick"));
  f.put("Loud.EPUB", dqtest::makeEpub("Loud"));
  f.put("fake.epub", "not a zip");
  f.put("empty.epub", dqtest::makeZip({{"mimetype", "application/epub+zip"}}));
  f.put("done.kepub.epub", dqtest::makeEpub());
  f.put("notes.txt", "x");

  ApiResponse ok = f.call("POST", "books/Moby%20Dick.epub/convert");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"name\":\"Moby Dick.kepub.epub\"}");
  EXPECT_EQ(f.call("POST", "books/Loud.EPUB/convert").body, "{\"name\":\"Loud.kepub.epub\"}");
  // A koboSpan in the chapter shows that the content was converted and the file not merely
  // renamed. A missing entry fails here too, through the empty default.
  EXPECT_TRUE(dqtest::zipEntry(dqtest::readFile(f.path("Moby Dick.kepub.epub")), "OEBPS/ch1.xhtml")
                  .value_or("")
                  .find("koboSpan") != std::string::npos);

  // `error` is only the start of the message. The first two are EPUBs by name and fail once they
  // are read, one as no zip at all and the other as a zip without a container file; the last two
  // are turned away for their kind.
  struct Bad {
    const char* name;
    const char* error;
  } bad[] = {
      {"fake.epub", "zip: not a valid zip file"},
      {"empty.epub", "read source EPUB: parse OCF container: "},
      {"done.kepub.epub", "only an EPUB can be converted to KEPUB"},
      {"notes.txt", "only an EPUB can be converted to KEPUB"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.name);
    ApiResponse r = f.call("POST", std::string("books/") + b.name + "/convert");
    EXPECT_EQ(r.status, 422);
    EXPECT_EQ(errorOf(r).rfind(b.error, 0), 0u) << r.body;
  }
  // The failed ones are kept, and left nothing beside them.
  EXPECT_EQ(dqtest::listDir(f.dir), (std::set<std::string>{"Moby Dick.kepub.epub", "Loud.kepub.epub", "fake.epub",
                                                           "empty.epub", "done.kepub.epub", "notes.txt"}));

  // A server with a conversion queue hands the work to it.
  std::vector<std::pair<std::string, std::string>> queued;
  // The hook receives full paths, with the output name already chosen. Since fake.epub is not a
  // zip, the error "queue closed" instead of the zip error shows that the work was not also tried
  // directly.
  f.env.convert = [&](const std::string& stored, const std::string& output) {
    queued.emplace_back(stored, output);
    return ConvertResult{output, dq::Error("queue closed")};
  };
  ApiResponse q = f.call("POST", "books/fake.epub/convert");
  EXPECT_EQ(q.status, 422);
  EXPECT_EQ(errorOf(q), "queue closed");
  EXPECT_EQ(queued, (std::vector<std::pair<std::string, std::string>>{
                        {f.path("fake.epub"), f.path("fake.kepub.epub")}}));
}

TEST(ApiDownload, HeadersAndRanges) {
  Folder f;
  f.put("Café №1.epub", "0123456789");
  ApiResponse whole = f.call("GET", "books/Caf%C3%A9%20%E2%84%961.epub");
  ASSERT_EQ(whole.status, 200);
  ASSERT_TRUE(whole.file);
  EXPECT_EQ(whole.start, 0u);
  EXPECT_EQ(whole.length, 10u);
  std::map<std::string, std::string> h(whole.headers.begin(), whole.headers.end());
  // The plain filename has one underscore for each byte outside ASCII: two for "é" and three for
  // "№". The second form carries the exact name as percent-encoded UTF-8.
  EXPECT_EQ(h["Content-Disposition"],
            "attachment; filename=\"Caf__ ___1.epub\"; filename*=UTF-8''Caf%C3%A9%20%E2%84%961.epub");
  EXPECT_EQ(h["Content-Type"], "application/epub+zip");
  EXPECT_EQ(h["Accept-Ranges"], "bytes");
  EXPECT_EQ(h["Last-Modified"], "Tue, 14 Nov 2023 22:13:20 GMT");

  // The file has 10 bytes, 0 to 9. "2-5" includes both ends, so 4 bytes; "-3" means the last
  // three, from 7; "10-" starts past the end and gives 416. Two ranges at once are answered with
  // the whole file, and so is a range whose If-Range date differs from Last-Modified.
  struct Case {
    const char* range;
    const char* ifRange;
    int status;
    std::uint64_t start, length;
    const char* contentRange;
  } cases[] = {
      {"bytes=2-5", "", 206, 2, 4, "bytes 2-5/10"},
      {"bytes=-3", "", 206, 7, 3, "bytes 7-9/10"},
      {"bytes=10-", "", 416, 0, 0, "bytes */10"},
      {"bytes=0-1,4-5", "", 200, 0, 10, ""},
      {"bytes=2-5", "Tue, 14 Nov 2023 22:13:20 GMT", 206, 2, 4, "bytes 2-5/10"},
      {"bytes=2-5", "Mon, 13 Nov 2023 22:13:20 GMT", 200, 0, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + std::string(" ") + c.ifRange);
    // Built by hand because call() has no range fields. requestedWith stays unset, and these GET
    // requests are still answered.
    ApiRequest req;
    req.method = "GET";
    req.path = "books/Caf%C3%A9%20%E2%84%961.epub";
    req.host = "localhost";
    req.range = c.range;
    req.ifRange = c.ifRange;
    ApiResponse r = serveApi(f.env, req);
    EXPECT_EQ(r.status, c.status);
    std::map<std::string, std::string> rh(r.headers.begin(), r.headers.end());
    // Looking up a header that was not sent gives an empty string, so rows with "" also check that
    // a full answer carries no Content-Range.
    EXPECT_EQ(rh["Content-Range"], c.contentRange);
    if (c.status == 416) {
      EXPECT_FALSE(r.file);
    } else {
      EXPECT_TRUE(r.file);
      EXPECT_EQ(r.start, c.start);
      EXPECT_EQ(r.length, c.length);
    }
  }
}

}  // namespace
}  // namespace dropquay

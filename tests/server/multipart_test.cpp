// The streaming multipart reader: the same result however the body is split,
// and clear errors for broken bodies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/multipart.h"

namespace dropquay {
namespace {

// `ended` tells a part that was closed from one the body broke off in, and `file` without a value
// tells a plain field from a file with an empty name.
struct Recorded {
  std::string name;
  std::optional<std::string> file;
  std::string data;
  bool ended = false;
  bool operator==(const Recorded&) const = default;
};

// The pieces of a part are joined, so two runs compare equal however the reader cut the data.
class Recorder final : public MultipartHandler {
 public:
  std::vector<Recorded> parts;
  dq::Error partBegin(const MultipartPart& p) override {
    parts.push_back({p.formName, p.fileName, "", false});
    return dq::Error();
  }
  dq::Error partData(std::string_view d) override {
    EXPECT_FALSE(parts.empty());
    // An empty piece would vanish in the joined data, so it is refused here.
    EXPECT_FALSE(d.empty());
    parts.back().data.append(d);
    return dq::Error();
  }
  dq::Error partEnd() override {
    parts.back().ended = true;
    return dq::Error();
  }
};

struct Outcome {
  std::vector<Recorded> parts;
  std::string err;
};

// Feeds the body in pieces of the given sizes (the rest in one piece).
Outcome run(std::string_view boundary, std::string_view body, const std::vector<std::size_t>& cuts) {
  Recorder rec;
  MultipartReader r(boundary, rec);
  dq::Error err;
  std::size_t pos = 0;
  for (std::size_t c : cuts) {
    // Feeding stops at the first error, so the outcome holds that error and the parts seen up to
    // it.
    if (err || pos >= body.size()) break;
    std::size_t n = std::min(c, body.size() - pos);
    err = r.feed(body.substr(pos, n));
    pos += n;
  }
  if (!err && pos < body.size()) err = r.feed(body.substr(pos));
  // The end is announced only after every byte was accepted. This is where a missing closing
  // boundary shows.
  if (!err) err = r.finish();
  return {rec.parts, err.message()};
}

// Every two-piece split and the byte-at-a-time feed give the whole-body result.
void expectSplitInvariant(std::string_view boundary, std::string_view body) {
  Outcome whole = run(boundary, body, {});
  // Both ends are included: 0 feeds an empty piece first, and the full size leaves nothing for a
  // second one. Each split reads the whole body again, so the cost grows with the square of its
  // length.
  for (std::size_t i = 0; i <= body.size(); i++) {
    Outcome o = run(boundary, body, {i});
    ASSERT_EQ(o.parts, whole.parts) << "split at " << i;
    ASSERT_EQ(o.err, whole.err) << "split at " << i;
  }
  std::vector<std::size_t> ones(body.size(), 1);
  Outcome bytes = run(boundary, body, ones);
  EXPECT_EQ(bytes.parts, whole.parts);
  EXPECT_EQ(bytes.err, whole.err);
}

// The CRLF before a delimiter belongs to it and not to the data. After the boundary, two dashes,
// padding or a line end make it a delimiter; --XyZW and --XyZ-a therefore stay data, while --XyZ
// followed by a space and junk is an error. Rows with an error also list the parts that were
// reported before it.
TEST(Multipart, Bodies) {
  // It ends in a single CRLF, so a row can add another header or close the header block with one
  // more.
  const std::string fileHeader = "Content-Disposition: form-data; name=\"upload-file\"; filename=\"b.epub\"\r\n";
  struct Case {
    const char* what;
    std::string body;
    std::vector<Recorded> want;
    std::string err;
  } cases[] = {
      {"two parts",
       "--XyZ\r\n" + fileHeader + "Content-Type: application/epub+zip\r\n\r\nPK\x03\x04 data\r\n--XyZ\r\n"
           "Content-Disposition: form-data; name=\"upload-converted\"\r\n\r\n1\r\n--XyZ--\r\n",
       {{"upload-file", "b.epub", "PK\x03\x04 data", true}, {"upload-converted", std::nullopt, "1", true}},
       ""},
      {"preamble, epilogue and transport padding",
       "This is the preamble.\r\n--XyZ \t\r\n" + fileHeader + "\r\nabc\r\n--XyZ--  trailing\r\nepilogue --XyZ\r\n",
       {{"upload-file", "b.epub", "abc", true}},
       ""},
      {"data that merely begins like the delimiter",
       "--XyZ\r\n" + fileHeader + "\r\n\r\n--XyZW\r\n--XyZ-a\r\n-XyZ\r\n--XyZ--",
       {{"upload-file", "b.epub", "\r\n--XyZW\r\n--XyZ-a\r\n-XyZ", true}},
       ""},
      {"empty part body and a part without headers",
       "--XyZ\r\n" + fileHeader + "\r\n\r\n--XyZ\r\n\r\nfree\r\n--XyZ--",
       {{"upload-file", "b.epub", "", true}, {"", std::nullopt, "free", true}},
       ""},
      {"bare line feeds",
       "--XyZ\n" + std::string("Content-Disposition: form-data; name=\"a\"\n\nv\r\n--XyZ--"),
       {{"a", std::nullopt, "v", true}},
       ""},
      {"quoted filename with escapes; header names in any case",
       "--XyZ\r\ncontent-disposition: form-data; name=\"upload-file\"; filename=\"a \\\"q\\\" \\\\ C:\\x.epub\"\r\n\r\n"
       "z\r\n--XyZ--",
       {{"upload-file", "a \"q\" \\ C:\\x.epub", "z", true}},
       ""},
      {"a disposition that is not form-data has no name",
       "--XyZ\r\nContent-Disposition: attachment; name=\"upload-file\"; filename=\"f\"\r\n\r\nz\r\n--XyZ--",
       {{"", "f", "z", true}},
       ""},
      {"no parts at all", "--XyZ--\r\n", {}, ""},
      {"missing final boundary",
       "--XyZ\r\n" + fileHeader + "\r\npartial",
       {{"upload-file", "b.epub", "partial", false}},
       "multipart: body ends before the closing boundary"},
      {"empty body", "", {}, "multipart: body ends before the closing boundary"},
      {"garbage after a boundary",
       "--XyZ\r\n" + fileHeader + "\r\nabc\r\n--XyZ junk\r\n",
       {{"upload-file", "b.epub", "abc", true}},
       "multipart: malformed boundary line"},
      {"header line without a colon",
       "--XyZ\r\nnot a header\r\n\r\nabc\r\n--XyZ--",
       {},
       "multipart: malformed MIME header line: \"not a header\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The expected result is checked on the whole body first; the split check then carries it over
    // to every other way of feeding.
    Outcome o = run("XyZ", c.body, {});
    EXPECT_EQ(o.parts, c.want);
    EXPECT_EQ(o.err, c.err);
    expectSplitInvariant("XyZ", c.body);
  }
}

TEST(Multipart, LongPartFullOfNearDelimiters) {
  // Fed in uneven pieces, every byte is passed on exactly once.
  std::string chunk;
  // Each round starts like the delimiter and breaks off after "bound". The reader must then try
  // again from the byte that broke the match, since a carriage return may start the real
  // delimiter.
  for (int i = 0; i < 2000; i++) chunk += "\r\n--bound\r\r\n-" + std::to_string(i);
  std::string body = "--boundary\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n" + chunk +
                     "\r\n--boundary--\r\n";
  Outcome o = run("boundary", body, {1, 7, 4096, 3, 65536, 13});
  ASSERT_EQ(o.err, "");
  ASSERT_EQ(o.parts.size(), 1u);
  // Lost, doubled or reordered bytes would show here, because the counter makes each round
  // different.
  EXPECT_EQ(o.parts[0].data, chunk);
}

TEST(Multipart, Limits) {
  // The padding alone is as long as the limit, so the header's name pushes it over.
  std::string big = "--b\r\nX-Pad: " + std::string(MultipartReader::kMaxHeaderBytes, 'p') + "\r\n\r\nv\r\n--b--";
  EXPECT_EQ(run("b", big, {}).err, "multipart: part header too large");

  // A handler's error stops the reader and sticks.
  struct Refuser final : MultipartHandler {
    dq::Error partBegin(const MultipartPart&) override { return dq::Error("refused"); }
    dq::Error partData(std::string_view) override { return dq::Error(); }
    dq::Error partEnd() override { return dq::Error(); }
  } refuser;
  MultipartReader r("b", refuser);
  EXPECT_EQ(r.feed("--b\r\n\r\nv").message(), "refused");
  // This piece would close the body properly, so the message can only come from the earlier
  // refusal.
  EXPECT_EQ(r.feed("\r\n--b--").message(), "refused");
  EXPECT_EQ(r.finish().message(), "refused");
}

// A boundary parameter without a value makes the whole type unreadable and counts as not
// multipart. A missing parameter and an empty value have errors of their own.
TEST(Multipart, Boundary) {
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=----WebKitFormBoundaryA1b2").value(),
            "----WebKitFormBoundaryA1b2");
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=\"quoted one\"").value(), "quoted one");
  struct Case {
    const char* ct;
    const char* err;
  } cases[] = {
      {"", "request Content-Type isn't multipart/form-data"},
      {"application/x-www-form-urlencoded", "request Content-Type isn't multipart/form-data"},
      {"multipart/mixed; boundary=x", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data; boundary", "request Content-Type isn't multipart/form-data"},
      {"multipart/form-data", "no multipart boundary param in Content-Type"},
      {"multipart/form-data; boundary=\"\"", "multipart: invalid boundary"},
  };
  for (const auto& c : cases) {
    auto b = multipartBoundary(c.ct);
    ASSERT_FALSE(b.ok()) << c.ct;
    EXPECT_EQ(b.error().message(), c.err) << c.ct;
  }
  // The error can be recognised by identity, so a caller need not compare its text.
  EXPECT_TRUE(multipartBoundary("text/plain").error().is(errNotMultipart()));
}

}  // namespace
}  // namespace dropquay

/*
 * Checks the JSON line for one book and the Reporter that prints a batch's results. The Reporter
 * tests call its observer methods by hand in the order a batch would, with made-up outcomes, so no
 * book is converted. Captured stands in for the two output streams, which lets the text be
 * compared byte for byte, including the control sequences of the progress line. The last test uses
 * a device that refuses writes to see the failure reach the context.
 */
#include "kepub/batch/report.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cstdio>

#include "internal/base/utf8.h"

namespace {

using Status = kepub::BookOutcome::Status;

// Fixes the time and sizes so the expected lines can be written out literally. An empty error
// leaves o.error as constructed, which the JSON shows as null; only a converted book gets a
// non-zero bytesOut.
kepub::BookOutcome outcome(Status s, const std::string& error = "", const std::string& reason = "") {
  kepub::BookOutcome o;
  o.status = s;
  if (!error.empty()) o.error = dq::Error(error);
  o.skipReason = reason;
  o.seconds = 1.5;
  o.bytesIn = 1000;
  o.bytesOut = s == Status::Converted ? 1200 : 0;
  return o;
}

TEST(JsonLine, OneObjectOfValidUtf8PerBook) {
  struct Case {
    kepub::BookJob job;
    kepub::BookOutcome outcome;
    const char* want;
  };
  const Case cases[] = {
      {{"a.epub", "a.kepub.epub", ""}, outcome(Status::Converted),
       R"({"input":"a.epub","output":"a.kepub.epub","status":"converted","error":null,"seconds":1.5,)"
       R"("bytes_in":1000,"bytes_out":1200})"},
      {{"-", "-", ""}, outcome(Status::Skipped, "", "exists"),
       R"({"input":"-","output":"-","status":"skipped","error":null,"seconds":1.5,"bytes_in":1000,)"
       R"("bytes_out":0,"reason":"exists"})"},
      {{"b\"\n.epub", "o", ""}, outcome(Status::Failed, "open \xff: \"no\"\n"),
       R"({"input":"b\"\n.epub","output":"o","status":"failed","error":"open \ufffd: \"no\"\n","seconds":1.5,)"
       R"("bytes_in":1000,"bytes_out":0})"},
      // Bytes that are not UTF-8 are replaced and given exactly in hex; a
      // replacement character that was there is kept as it is.
      {{"caf\xe9\xef\xbf\xbd.epub", "\xc3(.kepub.epub", ""}, outcome(Status::Converted),
       R"({"input":"caf\ufffd\ufffd.epub","input_hex":"636166e9efbfbd2e65707562",)"
       R"("output":"\ufffd(.kepub.epub","output_hex":"c3282e6b657075622e65707562",)"
       R"("status":"converted","error":null,"seconds":1.5,"bytes_in":1000,"bytes_out":1200})"},
  };
  for (const Case& c : cases) {
    std::string line = kepub::jsonLine(c.job, c.outcome);
    SCOPED_TRACE(line);
    // Readers split the output by line, so a newline in a name or error has to be escaped; the
    // third case has one in both.
    EXPECT_EQ(line.find('\n'), std::string::npos);
    EXPECT_TRUE(dq::utf8::valid(line));
    boost::system::error_code ec;
    boost::json::value got = boost::json::parse(line, ec);
    ASSERT_FALSE(ec);
    // Comparing parsed values ignores key order and the way characters are escaped, which is why
    // order is checked separately on the text.
    EXPECT_EQ(got, boost::json::parse(c.want));
    // The fields in the documented order.
    EXPECT_EQ(line.rfind("{\"input\":", 0), 0u);
    EXPECT_LT(line.find("\"status\""), line.find("\"bytes_out\""));
  }
}

// Streams in memory for the reporter's standard output and error.
struct Captured {
  // The buffers and lengths must be declared before the streams. Members are initialised in this
  // order, so otherwise their own initialisers would overwrite what open_memstream had set.
  char* outBuf = nullptr;
  char* errBuf = nullptr;
  std::size_t outLen = 0, errLen = 0;
  std::FILE* out = open_memstream(&outBuf, &outLen);
  std::FILE* err = open_memstream(&errBuf, &errLen);
  ~Captured() {
    // fclose may still update the buffer pointers, so the streams are closed before the buffers
    // are freed.
    close();
    std::free(outBuf);
    std::free(errBuf);
  }
  void close() {
    if (out) std::fclose(out);
    if (err) std::fclose(err);
    // Lets close() run again, as the destructor does after an explicit call.
    out = err = nullptr;
  }
  std::string outText() {
    // open_memstream brings the pointer and length up to date only on a flush or close.
    std::fflush(out);
    return std::string(outBuf, outLen);
  }
  std::string errText() {
    std::fflush(err);
    return std::string(errBuf, errLen);
  }
};

TEST(Reporter, PrintsResultsOnOutputAndFailuresOnError) {
  const std::vector<kepub::BookJob> jobs = {
      {"a.epub", "a.kepub.epub", ""}, {"b.epub", "b.kepub.epub", ""}, {"c.epub", "c.kepub.epub", ""},
      {"-", "-", ""}};
  struct Case {
    bool lines, json;
    std::string out;
  };
  // Plain lines leave out the failed book, which goes to the error stream, and the one written to
  // "-", whose content occupies standard output. JSON mode reports all four.
  const Case cases[] = {
      {true, false, "a.epub -> a.kepub.epub (1.50s)\nb.epub -> b.kepub.epub (skipped: up to date)\n"},
      {false, false, ""},
      {true, true,
       kepub::jsonLine(jobs[0], outcome(Status::Converted)) + "\n" +
           kepub::jsonLine(jobs[1], outcome(Status::Skipped, "", "up to date")) + "\n" +
           kepub::jsonLine(jobs[2], outcome(Status::Failed, "boom")) + "\n" +
           kepub::jsonLine(jobs[3], outcome(Status::Converted)) + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.out);
    Captured cap;
    kepub::ReportOptions ro;
    ro.lines = c.lines;
    ro.json = c.json;
    kepub::Reporter rep(jobs, cap.out, cap.err, ro, dq::Context());
    rep.finished(0, outcome(Status::Converted));
    rep.finished(1, outcome(Status::Skipped, "", "up to date"));
    EXPECT_FALSE(rep.anyFailed());
    rep.finished(2, outcome(Status::Failed, "boom"));
    rep.finished(3, outcome(Status::Converted));  // the book itself went to standard output
    rep.end();
    EXPECT_TRUE(rep.anyFailed());
    EXPECT_EQ(cap.outText(), c.out);
    // The same in all three cases: turning lines off or JSON on does not silence failures.
    EXPECT_EQ(cap.errText(), "lumquist: c.epub: boom\n");
  }
}

TEST(Reporter, DrawsAProgressLineForALongBatch) {
  const std::vector<kepub::BookJob> two = {{"dir/a.epub", "a", ""}, {"b.epub", "b", ""}};
  Captured cap;
  kepub::ReportOptions ro;
  ro.progress = true;
  kepub::Reporter rep(two, cap.out, cap.err, ro, dq::Context());
  rep.started(0);
  rep.finished(0, outcome(Status::Failed, "boom"));
  rep.started(1);
  rep.end();
  // The failure message first wipes the progress line with \r and \x1b[K, and the line is then
  // drawn again below it. Progress shows only the file name, while the failure gives the whole
  // path. The exact match also means that started(1) may draw nothing of its own here.
  EXPECT_EQ(cap.errText(),
            "\r0/2 done, 0 failed: a.epub 0%\x1b[K"
            "\r\x1b[Klumquist: dir/a.epub: boom\n"
            "\r1/2 done, 1 failed\x1b[K"
            "\r\x1b[K");
  EXPECT_EQ(cap.outText(), "");

  // One book shows nothing until it has run long enough; a long name is cut
  // to the width, before a character.
  // "0/1 done, 0 failed: " takes 20 of the 79 columns, the x 58, and the
  // two bytes of the é would end past them.
  const std::vector<kepub::BookJob> one = {{std::string(58, 'x') + "\xc3\xa9.epub", "o", ""}};
  // One hour is never reached in the test, so nothing is drawn; 0 draws at once.
  for (int ms : {3600000, 0}) {
    Captured c1;
    ro.longAfter = std::chrono::milliseconds(ms);
    kepub::Reporter single(one, c1.out, c1.err, ro, dq::Context());
    single.started(0);
    single.progress(0, 1, 4);
    single.end();
    std::string err = c1.errText();
    if (ms > 0) {
      EXPECT_EQ(err, "");
    } else {
      EXPECT_EQ(err.rfind("\r0/1 done, 0 failed: xxx", 0), 0u) << err;
      // 20 + 58 is 78 columns, which leaves one, too few for the two-byte é. The cut also takes
      // the percentage, since that comes after the name.
      EXPECT_EQ(err, "\r0/1 done, 0 failed: " + std::string(58, 'x') + "\x1b[K\r\x1b[K");
    }
  }
}

TEST(Reporter, AFailedWriteOfTheResultsStopsTheBatch) {
  const std::vector<kepub::BookJob> jobs = {{"a.epub", "a.kepub.epub", ""}};
  // Every write to this Linux device fails for lack of space. As stdio buffers, the error appears
  // only on a flush, so finished() must flush to notice it.
  std::FILE* full = std::fopen("/dev/full", "w");
  ASSERT_NE(full, nullptr);
  dq::Context ctx = dq::Context().withCancel();
  kepub::Reporter rep(jobs, full, stderr, {}, ctx);
  rep.finished(0, outcome(Status::Converted));
  // Checked on the test's own ctx: the Reporter cancels the context it was given, and that is what
  // stops a running batch.
  EXPECT_TRUE(ctx.cancelled());
  EXPECT_EQ(rep.outputError().message(), "write standard output: No space left on device");
  std::fclose(full);
}

}  // namespace

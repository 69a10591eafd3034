// The upload route without sockets: answer lines, console lines and what
// each outcome leaves in the upload folder.
#include <gtest/gtest.h>

#include <utime.h>

#include <ctime>
#include <latch>
#include <mutex>
#include <regex>
#include <thread>

#include "server/files.h"
#include "server/upload.h"
#include "internal/base/quote.h"
#include "tests/server/helpers.h"

namespace dropquay {
namespace {

using dqtest::TempDir;

// Holds one upload folder with the settings and captured console lines that go with it.
// Table-driven tests build a new one for each case, so a file or line left by one case can't
// satisfy or spoil the next. The console callback stores `this`, so an Env has to stay at the
// address where it was built.
struct Env {
  TempDir dir;
  UploadEnv env;
  // Guards `console` while uploads run, because SameNameAtOnceLeavesOneWholeFile calls the
  // callback from two threads. The tests read the vector without the lock, which is sound only
  // once `uploadFile` has returned and any threads are joined.
  std::mutex mu;
  std::vector<std::string> console;

  Env() {
    env.uploadPath = dir.path();
    env.console = [this](std::string_view line) {
      std::lock_guard lock(mu);
      console.emplace_back(line);
    };
  }

  // Runs one request to completion in the calling thread. The request holds a pointer to the local
  // reader, so both need to live until `uploadFile` returns. Defaults describe a well-formed
  // multipart POST, and a test overrides just the part it wants to break.
  std::string post(const std::string& body, const std::string& query = "",
                   const std::string& contentType = dqtest::multipartType(), const std::string& method = "POST") {
    dq::io::ViewReader r(body);
    UploadRequest req{method, contentType, query, &r, std::nullopt};
    return uploadFile(env, req);
  }
  // A sorted set, so comparisons don't depend on the order in which the directory lists its
  // entries, and an unexpected leftover file fails them as surely as a missing one.
  std::set<std::string> files() const { return dqtest::listDir(dir.path()); }
};

// Hours and minutes are optional but a final number with its unit is required: "1m0s", "2.5ms" and
// "350µs" match, while "1h2m" does not.
const std::regex kDuration(R"((\d+h)?(\d+m)?\d+(\.\d+)?(ns|µs|ms|s))");

// The stored or converted path of a success line, checking its durations.
std::string successPath(const std::string& line) {
  // The fixed words around the first group mark its end, so a path containing parentheses is still
  // captured whole.
  static const std::regex re(R"(Uploading \((.*)\) is successful, saveFile\((.*)\), convertFile\((.*)\))");
  std::smatch m;
  // Failures come back as text instead of a path, so the caller's comparison fails and prints the
  // full answer line with it.
  if (!std::regex_match(line, m, re)) return "<not a success line: " + line + ">";
  std::string d1 = m[2], d2 = m[3];
  if (!std::regex_match(d1, kDuration) || !std::regex_match(d2, kDuration)) return "<bad durations: " + line + ">";
  return m[1];
}

// In the case with two "upload-file" parts, one has no filename at all and the other an empty one;
// neither counts as a file. The 70000-byte form value shows that ordinary values have a size
// limit, reached before the valid file part behind it is stored.
TEST(Upload, RefusedRequestsStoreNothing) {
  struct Case {
    const char* what;
    std::string method, contentType, body, query;
    std::string answer;
  } cases[] = {
      {"GET", "GET", dqtest::multipartType(), dqtest::uploadBody("b.epub", "x"), "",
       "Error: (please use HTTP POST method to upload file)"},
      {"lower-case post", "post", dqtest::multipartType(), dqtest::uploadBody("b.epub", "x"), "",
       "Error: (please use HTTP POST method to upload file)"},
      {"not multipart", "POST", "application/x-www-form-urlencoded", "upload-file=x", "",
       "Error: (request Content-Type isn't multipart/form-data)"},
      {"no content type", "POST", "", "x", "", "Error: (request Content-Type isn't multipart/form-data)"},
      {"no file part", "POST", dqtest::multipartType(),
       dqtest::multipartBody({{"upload-converted", "1", std::nullopt}}), "", "Error: (http: no such file)"},
      {"file part under another name", "POST", dqtest::multipartType(),
       dqtest::multipartBody({{"other", "x", "b.epub"}}), "", "Error: (http: no such file)"},
      {"upload-file without a filename is a value", "POST", dqtest::multipartType(),
       dqtest::multipartBody({{"upload-file", "x", std::nullopt}, {"upload-file", "x", ""}}), "",
       "Error: (http: no such file)"},
      {"truncated body", "POST", dqtest::multipartType(),
       dqtest::uploadBody("b.epub", "content").substr(0, 120), "",
       "Error: (multipart: body ends before the closing boundary)"},
      {"oversized form value", "POST", dqtest::multipartType(),
       dqtest::multipartBody({{"upload-converted", std::string(70000, '1'), std::nullopt},
                              {"upload-file", "x", "b.epub"}}),
       "", "Error: (multipart: message too large)"},
      {"bad query", "POST", dqtest::multipartType(), dqtest::uploadBody("b.epub", "x"), "a=%g0",
       "Error: (invalid URL escape \"%g0\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env e;
    EXPECT_EQ(e.post(c.body, c.query, c.contentType, c.method), c.answer);
    EXPECT_TRUE(e.files().empty());
    // An empty console means the refusal came before the upload was announced. A missing upload
    // folder is different: there the line is printed first and the error follows.
    EXPECT_TRUE(e.console.empty());
  }
}

// Conversion needs both the value "1" and a name ending in lower-case ".epub" that isn't already a
// ".kepub.epub". Each row breaks one of these conditions, or asks for no conversion, and expects
// the bytes unchanged under the last component of the name.
TEST(Upload, StoredWithoutConversion) {
  struct Case {
    std::string name;
    std::string query;
    std::string field;
    std::string stored;
    // The value that took effect: the query's if it has one, else the form field's. With
    // "upload-converted=0" in the query and "1" in the field, the console shows 0.
    std::string consoleValue;
  } cases[] = {
      {"book.epub", "", "", "book.epub", ""},
      {"book.epub", "", "0", "book.epub", "0"},
      {"book.epub", "", "true", "book.epub", "true"},
      {"book.kepub.epub", "", "1", "book.kepub.epub", "1"},
      {"BOOK.EPUB", "", "1", "BOOK.EPUB", "1"},
      {"notes.txt", "", "1", "notes.txt", "1"},
      {"dir/sub/report.pdf", "", "", "report.pdf", ""},
      {"100%.txt", "", "", "100%.txt", ""},
      {"Ünïcødé 书.txt", "", "", "Ünïcødé 书.txt", ""},
      // The query string's value comes first.
      {"book.epub", "upload-converted=0", "1", "book.epub", "0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.field);
    Env e;
    const std::string content = "the bytes of " + c.name;
    std::string answer = e.post(dqtest::uploadBody(c.name, content, c.field), c.query);
    EXPECT_EQ(successPath(answer), e.dir / c.stored);
    EXPECT_EQ(e.files(), std::set<std::string>{c.stored});
    EXPECT_EQ(dqtest::readFile(e.dir / c.stored), content);
    EXPECT_EQ(e.console, std::vector<std::string>{"uploadFile (" + c.stored + ") (" + c.consoleValue + ") \n"});
  }
}

// After a successful conversion the answer names the KEPUB and the uploaded EPUB is gone. Every
// ".epub" in the name is replaced, not just the last, which is why "a.epub.epub" becomes
// "a.kepub.epub.kepub.epub". In the last row the query's 1 overrides the field's 0.
TEST(Upload, ConvertsEpub) {
  const std::string book = dqtest::makeEpub();
  ASSERT_FALSE(book.empty());
  struct Case {
    std::string name, query, field, output;
  } cases[] = {
      {"book.epub", "", "1", "book.kepub.epub"},
      {"a.epub.epub", "", "1", "a.kepub.epub.kepub.epub"},
      {"100% sure.epub", "", "1", "100% sure.kepub.epub"},
      {"book.epub", "upload-converted=1", "0", "book.kepub.epub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    std::string answer = e.post(dqtest::uploadBody(c.name, book, c.field), c.query);
    ASSERT_EQ(successPath(answer), e.dir / c.output);
    EXPECT_EQ(e.files(), std::set<std::string>{c.output});
    std::string out = dqtest::readFile(e.dir / c.output);
    auto names = dqtest::zipNames(out);
    ASSERT_FALSE(names.empty());
    // The EPUB container format requires "mimetype" to be the first entry, so its position matters
    // as well as its presence.
    EXPECT_EQ(names.front(), "mimetype");
    auto ch1 = dqtest::zipEntry(out, "OEBPS/ch1.xhtml");
    ASSERT_TRUE(ch1);
    // The name and the zip structure would also pass for a renamed copy; the span marker shows
    // that the chapter's markup was really rewritten.
    EXPECT_NE(ch1->find("koboSpan"), std::string::npos);
  }
}

// The upload is stored before conversion starts, so a book that can't be converted is still there
// under its own name, byte for byte, although the answer is an error.
TEST(Upload, FailedConversionKeepsTheUpload) {
  struct Case {
    std::string name, content, answerPrefix;
  } cases[] = {
      {"notes.epub", "just some text", "Error: (zip: not a valid zip file)"},
      {"x.epub", dqtest::makeZip({{"mimetype", "application/epub+zip"}, {"a.txt", "a"}}),
       "Error: (read source EPUB: parse OCF container: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env e;
    std::string answer = e.post(dqtest::uploadBody(c.name, c.content, "1"));
    // Only the start is compared, since the second row leaves the parser's own detail open. The
    // check for a closing parenthesis then shows that the message wasn't cut short.
    EXPECT_EQ(answer.substr(0, c.answerPrefix.size()), c.answerPrefix) << answer;
    EXPECT_EQ(answer.back(), ')');
    EXPECT_EQ(e.files(), std::set<std::string>{c.name});
    EXPECT_EQ(dqtest::readFile(e.dir / c.name), c.content);
  }
}

TEST(Upload, ConversionFailingMidwayLeavesNoOutput) {
  Env e;
  // Replaces the real converter so the failure can be placed exactly. The check inside shows that
  // the uploaded file is already on disk under the path handed to the converter.
  e.env.converter.open = [](const std::string& p) -> dq::Result<std::unique_ptr<kepub::EntrySource>> {
    EXPECT_TRUE(dqtest::exists(p));
    return std::unique_ptr<kepub::EntrySource>(std::make_unique<dqtest::NoBook>());
  };
  // Writes 614400 bytes successfully and then reports an error, so there is partial output to
  // remove. The wrapped error reads "write KEPUB: disk trouble", which the answer puts in
  // parentheses.
  e.env.converter.convert = [](const dq::Context&, dq::io::Writer& w, kepub::EntrySource&) {
    EXPECT_FALSE(w.write(std::string(600 * 1024, 'k')));  // more than one buffer's worth reaches the disk
    return dq::Error::wrap("write KEPUB", dq::Error("disk trouble"));
  };
  const std::string content = "epub bytes";
  EXPECT_EQ(e.post(dqtest::uploadBody("b.epub", content, "1")), "Error: (write KEPUB: disk trouble)");
  EXPECT_EQ(e.files(), std::set<std::string>{"b.epub"});
  EXPECT_EQ(dqtest::readFile(e.dir / "b.epub"), content);
}

TEST(Upload, ConvertedUploadReplacedMeanwhileIsKept) {
  // A newer upload of the same name lands while the older one converts: the
  // conversion's clean-up must not delete the newer book.
  Env e;
  e.env.converter.open = [](const std::string&) -> dq::Result<std::unique_ptr<kepub::EntrySource>> {
    return std::unique_ptr<kepub::EntrySource>(std::make_unique<dqtest::NoBook>());
  };
  // Runs inside `post`, between storing the upload and cleaning it up. The rename puts a different
  // file at the same path, so a clean-up that went by name alone would delete "newer book".
  e.env.converter.convert = [&](const dq::Context&, dq::io::Writer& w, kepub::EntrySource&) {
    dqtest::writeFile(e.dir / "new.tmp", "newer book");
    EXPECT_EQ(::rename((e.dir / "new.tmp").c_str(), (e.dir / "b.epub").c_str()), 0);
    return w.write("kepub");
  };
  // The older upload still succeeds: its KEPUB is published although its source was replaced, and
  // both files remain.
  EXPECT_EQ(successPath(e.post(dqtest::uploadBody("b.epub", "older book", "1"))), e.dir / "b.kepub.epub");
  EXPECT_EQ(dqtest::readFile(e.dir / "b.epub"), "newer book");
  EXPECT_EQ(dqtest::readFile(e.dir / "b.kepub.epub"), "kepub");
}

TEST(Upload, ReplacesWholeAndNeverTruncatesOnFailure) {
  Env e;
  const std::string longer(100000, 'L');
  ASSERT_EQ(successPath(e.post(dqtest::uploadBody("b.epub", longer))), e.dir / "b.epub");
  // The second version is far shorter than the first, so writing over the old file in place
  // without truncating it would leave a tail of 'L' bytes.
  ASSERT_EQ(successPath(e.post(dqtest::uploadBody("b.epub", "short"))), e.dir / "b.epub");
  EXPECT_EQ(dqtest::readFile(e.dir / "b.epub"), "short");

  // The client goes away half-way through a new version.
  std::string body = dqtest::uploadBody("b.epub", std::string(300000, 'N'));
  // Hands over the body in 4096-byte pieces and stops at half its length, after well over 100000
  // bytes of the new version. The old "short" has to survive that, and no temporary file may
  // remain beside it.
  dqtest::ChunkReader r(body, 4096, body.size() / 2);
  UploadRequest req{"POST", dqtest::multipartType(), "", &r, std::nullopt};
  EXPECT_EQ(uploadFile(e.env, req), "Error: (unexpected EOF)");
  EXPECT_EQ(dqtest::readFile(e.dir / "b.epub"), "short");
  EXPECT_EQ(e.files(), std::set<std::string>{"b.epub"});
}

// The check applies to the last path component, so "a/.." is refused as "..". Names such as "..."
// and " . " would have nothing left once trailing dots and spaces are trimmed. In
// ".dropquay-lock:" the colon doesn't get the name past the reserved prefix, and the message
// quotes it unaltered.
TEST(Upload, RefusedNamesWriteNothing) {
  struct Case {
    std::string name;
    std::string answer;
  } cases[] = {
      {".", "Error: (invalid file name \".\")"},
      {"..", "Error: (invalid file name \"..\")"},
      {"a/..", "Error: (invalid file name \"..\")"},
      {"/", "Error: (invalid file name \"/\")"},
      {"//", "Error: (invalid file name \"/\")"},
      {"...", "Error: (invalid file name \"...\")"},
      {" . ", "Error: (invalid file name \" . \")"},
      // The server's own names, in any case: the device's storage ignores it.
      {".dropquay-0123abcd.part",
       "Error: (invalid file name \".dropquay-0123abcd.part\": names beginning with \".dropquay-\" are the "
       "server's own)"},
      {"x/.DROPQUAY-lock",
       "Error: (invalid file name \".DROPQUAY-lock\": names beginning with \".dropquay-\" are the server's own)"},
      {".dropquay-lock:",
       "Error: (invalid file name \".dropquay-lock:\": names beginning with \".dropquay-\" are the server's own)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    Env e;
    EXPECT_EQ(e.post(dqtest::uploadBody(c.name, "x", "1")), c.answer);
    EXPECT_TRUE(e.files().empty());
  }
}

TEST(Upload, MissingUploadFolder) {
  Env e;
  e.env.uploadPath = e.dir / "absent";
  // `/` binds tighter than `+`, so the path is joined before the message is concatenated. The
  // error names the final file, not a temporary one, and the missing folder isn't created.
  EXPECT_EQ(e.post(dqtest::uploadBody("b.epub", "x")),
            "Error: (open " + e.dir / "absent/b.epub" + ": no such file or directory)");
  EXPECT_EQ(e.console, std::vector<std::string>{"uploadFile (b.epub) () \n"});
}

// The device's FAT storage refuses some characters and trailing dots and
// spaces, and holds no name over 255 bytes; names are made to fit everywhere.
TEST(Upload, NamesMadeFitForFatStorage) {
  const std::string e2 = "\xc3\xa9";  // é, two bytes
  struct Case {
    std::string name, stored;
  } cases[] = {
      {"Dune: Messiah.epub", "Dune_ Messiah.epub"},
      {"a\\b*c?d<e>f|g.txt", "a_b_c_d_e_f_g.txt"},
      {"C:\\Users\\me\\b.txt", "C__Users_me_b.txt"},
      {std::string("tab\there\0\x1f\x7f.txt", 15), "tab_here___.txt"},
      {"notes.txt. . ", "notes.txt"},
      {"ends with a dot.", "ends with a dot"},
      {" leading space.txt", " leading space.txt"},
      {"ok-\xe4\xb9\xa6-%.txt", "ok-\xe4\xb9\xa6-%.txt"},
      {std::string(255, 'n'), std::string(255, 'n')},
      {std::string(300, 'n') + ".txt", std::string(251, 'n') + ".txt"},
      {std::string(300, 'n'), std::string(255, 'n')},
      {std::string(300, 'n') + "...", std::string(255, 'n')},
      {std::string(254, 'n') + " " + std::string(50, 'x'), std::string(254, 'n')},
      // Cut on a character boundary, never inside é.
      {"x" + [&] { std::string r; for (int i = 0; i < 150; i++) r += e2; return r; }() + ".epub",
       "x" + [&] { std::string r; for (int i = 0; i < 124; i++) r += e2; return r; }() + ".epub"},
      // A KEPUB stays a KEPUB.
      {std::string(300, 'k') + ".kepub.epub", std::string(244, 'k') + ".kepub.epub"},
      // An extension as long as the name itself is part of it.
      {"a." + std::string(300, 'e'), "a." + std::string(253, 'e')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(dq::quote(c.name.substr(0, 40)));
    Env e;
    // The "sub/" prefix is dropped from both the stored name and the console line. A backslash is
    // no separator here: it becomes "_" in the stored name.
    std::string answer = e.post(dqtest::uploadBody("sub/" + c.name, "x"));
    EXPECT_EQ(successPath(answer), e.dir / c.stored);
    EXPECT_EQ(e.files(), std::set<std::string>{c.stored});
    // The console shows the name as it came.
    EXPECT_EQ(e.console, std::vector<std::string>{"uploadFile (" + c.name + ") () \n"});
  }
}

// The limit applies again to the converted name, so each long row ends at 255 - 11 = 244 bytes of
// stem. A 250-byte stem with ".epub" fits exactly at 255, yet its KEPUB name would take 261.
TEST(Upload, ConvertedNamesMadeFit) {
  const std::string book = dqtest::makeEpub();
  struct Case {
    std::string name, output;
  } cases[] = {
      {"Dune: Messiah.epub", "Dune_ Messiah.kepub.epub"},
      // Stored whole; its KEPUB name, 6 bytes longer, is cut before ".kepub.epub".
      {std::string(250, 'b') + ".epub", std::string(244, 'b') + ".kepub.epub"},
      {std::string(300, 'b') + ".epub", std::string(244, 'b') + ".kepub.epub"},
      {std::string(249, 'b') + ".epub.epub", std::string(244, 'b') + ".kepub.epub"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    Env e;
    EXPECT_EQ(successPath(e.post(dqtest::uploadBody(c.name, book, "1"))), e.dir / c.output);
    EXPECT_EQ(e.files(), std::set<std::string>{c.output});
  }
}

TEST(Upload, OnlyTheFirstFilePartCounts) {
  Env e;
  std::string body = dqtest::multipartBody({{"upload-converted", "0", std::nullopt},
                                            {"other", "ignored", "o.txt"},
                                            {"upload-file", "first", "one.txt"},
                                            {"upload-file", "second", "two.txt"},
                                            {"upload-converted", "1", std::nullopt}});
  EXPECT_EQ(successPath(e.post(body)), e.dir / "one.txt");
  EXPECT_EQ(e.files(), std::set<std::string>{"one.txt"});
  EXPECT_EQ(dqtest::readFile(e.dir / "one.txt"), "first");
  // The 0 shows that the first "upload-converted" value wins over the later 1. The stored file
  // couldn't show this, since a ".txt" isn't converted either way.
  EXPECT_EQ(e.console, std::vector<std::string>{"uploadFile (one.txt) (0) \n"});
}

TEST(Upload, SameNameAtOnceLeavesOneWholeFile) {
  Env e;
  const std::size_t size = 1 << 20;
  std::string a(size, 'A'), b(size, 'B');
  std::string bodyA = dqtest::uploadBody("same.bin", a), bodyB = dqtest::uploadBody("same.bin", b);
  // Both are half-way through their bodies before either may go on.
  std::latch bothStarted(2);
  auto upload = [&](const std::string& body, std::string& answer) {
    dqtest::ChunkReader r(body, 8192);
    bool waited = false;
    r.hook = [&](std::size_t pos) {
      // The flag lets each reader arrive just once, though the hook runs again for later pieces.
      // The latch counts two arrivals, and counting it below zero is undefined behaviour.
      if (!waited && pos > body.size() / 2) {
        waited = true;
        bothStarted.arrive_and_wait();
      }
    };
    UploadRequest req{"POST", dqtest::multipartType(), "", &r, std::nullopt};
    answer = uploadFile(e.env, req);
  };
  std::string ansA, ansB;
  // std::thread copies its arguments, so the reference wrappers are needed for the answer to reach
  // `ansA`. The answers may be read only after the joins below.
  std::thread ta(upload, std::cref(bodyA), std::ref(ansA));
  std::thread tb(upload, std::cref(bodyB), std::ref(ansB));
  ta.join();
  tb.join();
  EXPECT_EQ(successPath(ansA), e.dir / "same.bin");
  EXPECT_EQ(successPath(ansB), e.dir / "same.bin");
  std::string got = dqtest::readFile(e.dir / "same.bin");
  // Either upload may finish last, so both contents are accepted, but only whole.
  EXPECT_TRUE(got == a || got == b) << "mixed or partial content of size " << got.size();
  EXPECT_EQ(e.files(), std::set<std::string>{"same.bin"});
}

TEST(UploadFolder, ClaimMakesLocksAndSweeps) {
  TempDir d;
  const std::string folder = d / "a/b/up";
  // Missing, with its parents.
  auto first = UploadFolder::claim(folder);
  ASSERT_TRUE(first.ok()) << first.error().message();
  EXPECT_EQ(dqtest::listDir(folder), std::set<std::string>{".dropquay-lock"});
  EXPECT_EQ((*first)->swept(), 0);

  // A second claim fails while the first holds the folder, and removes nothing.
  const std::string fresh = folder + "/.dropquay-4567ef01.part";
  dqtest::writeFile(fresh, "being written");
  // Both claims come from this one process, so the lock has to conflict within a process too.
  // POSIX record locks taken with fcntl would not.
  auto second = UploadFolder::claim(folder);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().message(), "upload folder " + folder + " is in use by another server");
  EXPECT_TRUE(dqtest::exists(fresh));

  // Once it is given up, every temporary file goes, however new; nothing else.
  first.value().reset();
  for (const auto& n : {".dropquay-0123abcd.part", ".dropquay-notes.txt", "book.part", "book.epub", ".dropquay-lock.part"}) {
    dqtest::writeFile(folder + "/" + n, "x");
  }
  auto third = UploadFolder::claim(folder);
  ASSERT_TRUE(third.ok()) << third.error().message();
  // Sweeping needs both the ".dropquay-" prefix and the ".part" suffix. The three are `fresh`,
  // ".dropquay-0123abcd.part" and ".dropquay-lock.part"; ".dropquay-notes.txt" lacks the suffix
  // and "book.part" the prefix.
  EXPECT_EQ((*third)->swept(), 3);
  EXPECT_EQ(dqtest::listDir(folder),
            (std::set<std::string>{".dropquay-lock", ".dropquay-notes.txt", "book.part", "book.epub"}));

  dqtest::writeFile(d / "file", "x");
  // A regular file stands where a parent folder is needed, so creating the path fails and the
  // claim returns the error instead of a folder.
  auto onFile = UploadFolder::claim(d / "file/up");
  ASSERT_FALSE(onFile.ok());
  EXPECT_EQ(onFile.error().message(), "mkdir " + d / "file/up" + ": not a directory");
}

TEST(Upload, StoredFilesHaveMode0666LessUmask) {
  Env e;
  // The umask belongs to the whole process, so it is restored before the first assertion, which
  // could otherwise return early and leave it set for later tests. 0666 without the 022 bits gives
  // 0644; a temporary file left with mkstemp's usual 0600 would fail here.
  mode_t old = ::umask(022);
  std::string answer = e.post(dqtest::uploadBody("m.txt", "x"));
  ::umask(old);
  ASSERT_EQ(successPath(answer), e.dir / "m.txt");
  struct stat st {};
  ASSERT_EQ(::stat((e.dir / "m.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

}  // namespace
}  // namespace dropquay

// lumquist: converts EPUB books (files or unpacked folders) into KEPUBs.
#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/big_new.h"
#include "internal/base/size.h"
#include "internal/version/version.h"
#include "kepub/batch/batch.h"
#include "kepub/batch/report.h"
#include "kepub/book/book.h"
#include "kepub/converter.h"

namespace {

// This text is written by hand, so a change to what parseArgs accepts has to be made here too.
constexpr const char* kUsage =
    "usage: lumquist [OPTIONS] INPUT...\n"
    "\n"
    "Converts each INPUT, an EPUB file or an unpacked EPUB folder, into a KEPUB.\n"
    "NAME.epub (or the folder NAME) becomes NAME.kepub.epub beside it. An INPUT\n"
    "of - reads one EPUB from standard input; its KEPUB goes to standard output\n"
    "unless -o says otherwise (and standard output must then not be a terminal).\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH         write to PATH: the output file for one input\n"
    "                            (or into it when it is a folder); a folder,\n"
    "                            made when missing, for several or when PATH\n"
    "                            ends with /; - for standard output (one input,\n"
    "                            never a terminal)\n"
    "  -n, --no-clobber          leave an existing output alone (the book counts\n"
    "                            as skipped); without it an existing output is\n"
    "                            replaced once the new one is whole\n"
    "      --skip-up-to-date     skip a book whose output is newer than its input\n"
    "  -j, --jobs N              convert N books at once (default: as many as\n"
    "                            there are CPUs); their documents share one\n"
    "                            pool of a worker per CPU\n"
    "      --from-file FILE      read more INPUTs from FILE, one a line (- for\n"
    "                            standard input)\n"
    "  -0, --null                the INPUTs in FILE end with NUL, not a newline\n"
    "                            (as find -print0 writes them)\n"
    "      --json                print one JSON object a line per book on\n"
    "                            standard output: input, output, status\n"
    "                            (converted, skipped, failed), error, seconds,\n"
    "                            bytes_in, bytes_out\n"
    "  -q, --quiet               print nothing but errors (and JSON with --json);\n"
    "                            no progress line\n"
    "      --css TEXT            add TEXT as a style sheet to every content\n"
    "                            document (repeatable)\n"
    "      --smart-punctuation   use typographic quotes and dashes\n"
    "      --replace FIND REPLACE\n"
    "                            replace FIND by REPLACE in every content\n"
    "                            document (repeatable)\n"
    "      --title-page MODE     add a blank title page: auto (when the book\n"
    "                            seems to lack one; the default), always, never\n"
    "      --max-document-size SIZE\n"
    "                            refuse a book with a document larger than SIZE\n"
    "                            once inflated (default 32M; K, M, G allowed)\n"
    "      --memory-budget SIZE  the memory the documents of one book may take\n"
    "                            at once, as estimated from their size (default\n"
    "                            160M); a document alone always goes\n"
    "  -h, --help                show this help\n"
    "      --version             show the version\n"
    "\n"
    "On a terminal, standard error shows a progress line while a batch runs.\n"
    "\n"
    "Exit status:\n"
    "  0    every book was converted or skipped\n"
    "  1    a book failed\n"
    "  2    usage error\n"
    "  128 + the signal: ended by SIGINT (130), SIGTERM (143) or SIGHUP (129);\n"
    "       the books under way were abandoned and left nothing behind\n";

// Filled by parseArgs; readLists then adds the names found in lists to inputs. The options are
// functions kept for the converter, which does not exist yet while the command line is read.
struct Args {
  std::vector<std::string> inputs;
  std::vector<std::string> lists;  // --from-file
  // Holds for all the lists, wherever -0 stands on the command line, because they are read after
  // parsing.
  bool nul = false;
  std::optional<std::string> output;
  int jobs = 0;  // as many as the CPUs
  bool quiet = false;
  bool json = false;
  kepub::BookOptions book;
  std::vector<kepub::ConverterOption> options;
};

// Only prints; the caller must itself return 2.
void usageError(const std::string& msg) {
  std::fprintf(stderr, "lumquist: %s\nTry 'lumquist --help' for more information.\n", msg.c_str());
}

// Parses the command line; returns an exit status when the program is to end
// at once (help, version, usage error).
std::optional<int> parseArgs(int argc, char** argv, Args& a) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool optionsDone = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A lone "-" is shorter than two characters and so counts as an input. Inputs and options may
    // be mixed until "--", after which everything is an input.
    if (optionsDone || arg.size() < 2 || arg[0] != '-') {
      a.inputs.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsDone = true;
      continue;
    }
    // "--name=value" and "-xVALUE" carry their value inline.
    std::optional<std::string> inlineValue;
    if (arg.rfind("--", 0) == 0) {
      // The first '=' ends the name, so "--css=a[b=c]{}" keeps the rest of its text whole.
      std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
      }
    } else if (arg.size() > 2 && (arg[1] == 'o' || arg[1] == 'j')) {
      // "-j4" becomes "-j" with the value "4". Other short options are not taken apart, so "-qn"
      // ends as an unknown option.
      inlineValue = arg.substr(2);
      arg.resize(2);
    }
    // Gives the option its value: the inline one if there is one, else the next argument, over
    // which it moves i. Taking the inline value also clears it, which the test at the end of the
    // loop relies on. A missing value is reported here, so callers just return 2.
    auto value = [&](const char* what) -> std::optional<std::string> {
      if (inlineValue) {
        std::string v = *inlineValue;
        inlineValue.reset();
        return v;
      }
      if (i + 1 >= args.size()) {
        usageError("option " + arg + " needs " + what);
        return std::nullopt;
      }
      return args[++i];
    };

    // Help ends the parsing at once: arguments after it are not looked at, while a mistake before
    // it has already been reported.
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("lumquist %s\n", dq::kVersion);
      return 0;
    } else if (arg == "-q" || arg == "--quiet") {
      a.quiet = true;
    } else if (arg == "-n" || arg == "--no-clobber") {
      a.book.noClobber = true;
    } else if (arg == "--skip-up-to-date") {
      a.book.skipUpToDate = true;
    } else if (arg == "--json") {
      a.json = true;
    } else if (arg == "-0" || arg == "--null") {
      a.nul = true;
    } else if (arg == "--from-file") {
      auto v = value("a file");
      if (!v) return 2;
      // "--from-file=" gets past value() with an empty text, so emptiness needs its own test.
      if (v->empty()) {
        usageError("option --from-file needs a file");
        return 2;
      }
      a.lists.push_back(*v);
    } else if (arg == "-o" || arg == "--output") {
      auto v = value("a path");
      if (!v) return 2;
      if (v->empty()) {
        usageError("option " + arg + " needs a path");
        return 2;
      }
      a.output = *v;
    } else if (arg == "-j" || arg == "--jobs") {
      auto v = value("a number");
      if (!v) return 2;
      char* end = nullptr;
      // strtol tells of an overflow through errno, which it does not clear on success, so an old
      // error must be wiped first.
      errno = 0;
      long n = std::strtol(v->c_str(), &end, 10);
      // *end catches "4x". An empty text needs its own test, since there end already points at the
      // closing NUL.
      if (v->empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024) {
        usageError("invalid number of jobs " + *v + " (1 to 1024)");
        return 2;
      }
      a.jobs = static_cast<int>(n);
    } else if (arg == "--css") {
      auto v = value("a style sheet");
      if (!v) return 2;
      // The text is copied into the function, because v is gone by the time the converter is set
      // up. Sheet and class are pushed together to keep the two lists in step.
      a.options.push_back([css = *v](kepub::Converter& c) {
        c.extraCSS.push_back(css);
        c.extraCSSClass.push_back("lumquist-extra-css");
      });
    } else if (arg == "--smart-punctuation") {
      a.options.push_back([](kepub::Converter& c) { c.smartPunctuation = true; });
    } else if (arg == "--replace") {
      // One inline value cannot carry two texts, so "--replace=a" is refused instead of being
      // taken for FIND.
      if (inlineValue) {
        usageError("option --replace takes two arguments: FIND REPLACE");
        return 2;
      }
      // Both texts must exist before they are read: of five arguments, the option may be at index
      // 2 at most.
      if (i + 2 >= args.size()) {
        usageError("option --replace needs two arguments: FIND REPLACE");
        return 2;
      }
      std::string find = args[i + 1], repl = args[i + 2];
      i += 2;
      // Only FIND has to hold something; an empty REPLACE is accepted.
      if (find.empty()) {
        usageError("option --replace needs a text to find");
        return 2;
      }
      // Find and replace texts are pushed as a pair, so equal indexes belong together.
      a.options.push_back([find, repl](kepub::Converter& c) {
        c.find.push_back(find);
        c.replace.push_back(repl);
      });
    } else if (arg == "--title-page") {
      auto v = value("auto, always or never");
      if (!v) return 2;
      if (*v == "auto") {
        // Clears the force flag and leaves the forced value as it is; "always" and "never" both
        // set the flag and differ only in that value.
        a.options.push_back([](kepub::Converter& c) { c.dummyTitlepageForce = false; });
      } else if (*v == "always" || *v == "never") {
        bool add = *v == "always";
        a.options.push_back([add](kepub::Converter& c) {
          c.dummyTitlepageForce = true;
          c.dummyTitlepageForceValue = add;
        });
      } else {
        usageError("invalid title page mode " + *v + " (auto, always or never)");
        return 2;
      }
    } else if (arg == "--max-document-size" || arg == "--memory-budget") {
      auto v = value("a size");
      if (!v) return 2;
      std::optional<std::uint64_t> n = dq::parseSize(*v);
      if (!n) {
        usageError("invalid size " + *v + " for " + arg + " (bytes, or a number with K, M or G)");
        return 2;
      }
      if (arg == "--max-document-size") {
        a.options.push_back([n = *n](kepub::Converter& c) { c.limits.maxDocumentSize = n; });
      } else {
        a.options.push_back([n = *n](kepub::Converter& c) { c.limits.memoryBudget = n; });
      }
    } else {
      usageError("unknown option " + arg);
      return 2;
    }
    // An inline value still here was not taken by value(), so the option has no use for one, as in
    // "--quiet=1".
    if (inlineValue) {
      usageError("option " + arg + " takes no value");
      return 2;
    }
  }
  // Tested after the loop, so that the order of options and inputs does not matter. A list alone
  // is enough, even if it turns out to be empty.
  if (a.inputs.empty() && a.lists.empty()) {
    usageError("no input given");
    return 2;
  }
  if (a.nul && a.lists.empty()) {
    usageError("option -0 needs --from-file");
    return 2;
  }
  return std::nullopt;
}

// Adds the inputs of each --from-file list. Standard input can be read once:
// as a list or as a book.
std::optional<int> readLists(Args& a) {
  // True once something has a claim on standard input; a "-" among the plain inputs already has
  // one, so a list may not read it too.
  bool stdinTaken = std::find(a.inputs.begin(), a.inputs.end(), kepub::kStdio) != a.inputs.end();
  for (const std::string& list : a.lists) {
    int fd = STDIN_FILENO;
    if (list == kepub::kStdio) {
      if (stdinTaken) {
        usageError("standard input is read more than once");
        return 2;
      }
      stdinTaken = true;
    } else {
      fd = ::open(list.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        usageError("--from-file " + list + ": " + std::strerror(errno));
        return 2;
      }
    }
    auto names = kepub::readInputList(fd, list == kepub::kStdio ? "standard input" : list, a.nul);
    // Only a file opened here is closed, and before the result is examined, so that a failed read
    // does not leave it open.
    if (fd != STDIN_FILENO) ::close(fd);
    if (!names) {
      usageError("--from-file " + list + ": " + names.error().message());
      return 2;
    }
    // Names from lists follow the plain inputs, list by list, in the order they were read.
    a.inputs.insert(a.inputs.end(), names->begin(), names->end());
  }
  // A list can itself name "-", which the test above could not know, so the inputs are counted
  // again once all lists are in.
  if (a.lists.empty() || std::count(a.inputs.begin(), a.inputs.end(), kepub::kStdio) < 2) return std::nullopt;
  usageError("standard input is read more than once");
  return 2;
}

// What the plan asks of standard input and output.
std::optional<int> checkStdio(const Args& a, const std::vector<kepub::BookJob>& jobs) {
  // All jobs are examined before the first book is converted, so a refusal comes before any output
  // is written.
  for (const kepub::BookJob& j : jobs) {
    if (j.input == kepub::kStdio && ::isatty(STDIN_FILENO)) {
      usageError("standard input is a terminal; give a book through a pipe or a redirection");
      return 2;
    }
    if (j.output == kepub::kStdio && ::isatty(STDOUT_FILENO)) {
      usageError("refusing to write a book to a terminal; redirect standard output or give -o FILE");
      return 2;
    }
    // JSON lines mixed into the book's bytes would spoil both.
    if (j.output == kepub::kStdio && a.json) {
      usageError("--json and a book on standard output cannot share it; give -o FILE");
      return 2;
    }
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char** argv) {
  // Below the big blocks, memory freed between documents stays in the heap
  // for the next one: glibc's own rules would map and unmap each buffer of
  // a few hundred KiB, and trim the heap after each document, faulting the
  // same pages in again.
  mallopt(M_MMAP_THRESHOLD, static_cast<int>(dq::big::kAlign));
  // 64 << 20 is 64 MiB: up to that much free memory at the top of the heap is kept instead of
  // being given back to the system.
  mallopt(M_TRIM_THRESHOLD, 64 << 20);
  Args args;
  // Each of these steps returns a status only when the program is to end; an empty optional means
  // go on.
  if (std::optional<int> st = parseArgs(argc, argv, args)) return *st;
  if (std::optional<int> st = readLists(args)) return *st;
  // An empty list is no mistake: find found nothing.
  if (args.inputs.empty()) return 0;

  auto planned = kepub::planBooks(args.inputs, args.output);
  if (!planned) {
    usageError(planned.error().message());
    return 2;
  }
  // A reference into planned, which therefore has to live as long as the batch and the reporter.
  const std::vector<kepub::BookJob>& jobs = *planned;
  if (std::optional<int> st = checkStdio(args, jobs)) return *st;

  // An interrupt cancels the conversions, which then remove their temporary
  // files; signals are taken by one thread so that no handler runs mid-write.
  // A closed standard output is an error of the write, not the end.
  ::signal(SIGPIPE, SIG_IGN);
  dq::Context root = dq::Context().withCancel();
  // Static because the detached thread may still be running when main returns, when a local
  // variable would be gone.
  static std::atomic<int> caught{0};
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  // Blocked before this function starts a thread, because threads inherit the mask. The signals
  // then stay pending for sigwait instead of ending the process by their default action.
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  // The set and the context are captured by value, since the detached thread must not depend on
  // main's locals. It waits for one signal, cancels and ends.
  std::thread([sigs, root] {
    int sig = 0;
    if (sigwait(&sigs, &sig) != 0) return;
    // Stored before the cancel, so that when the batch stops because of it, main already finds the
    // signal's number.
    caught = sig;
    root.cancel(dq::Error(sig == SIGINT ? "interrupted" : sig == SIGTERM ? "terminated" : "hung up"));
  }).detach();

  kepub::ReportOptions ro;
  ro.lines = !args.quiet;
  ro.json = args.json;
  // Progress goes to standard error, so that is the stream tested; a log file gets no progress
  // line even without --quiet.
  ro.progress = !args.quiet && ::isatty(STDERR_FILENO);
  kepub::Reporter reporter(jobs, stdout, stderr, ro, root);
  kepub::BatchOptions bo;
  // Zero, when -j was not given, stands for as many as the CPUs.
  bo.slots = args.jobs;
  bo.book = args.book;
  kepub::runBatch(kepub::NewConverterWithOptions(args.options), root, jobs, bo, reporter);
  // The reporter is ended before it is asked below for output errors and failed books.
  reporter.end();

  // A signal outranks the other outcomes, so an interrupted run gives 130 (128 + 2) even when
  // books failed.
  if (int sig = caught.load()) return 128 + sig;
  // Output that could not be written gives status 1 even if every book was converted, so a script
  // does not take a cut-off report for a whole one.
  if (dq::Error e = reporter.outputError()) {
    std::fprintf(stderr, "lumquist: %s\n", e.message().c_str());
    return 1;
  }
  return reporter.anyFailed() ? 1 : 0;
}

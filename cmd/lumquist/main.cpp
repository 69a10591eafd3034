// lumquist: converts EPUB books (files or unpacked folders) into KEPUBs.
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/size.h"
#include "internal/version/version.h"
#include "kepub/book/book.h"
#include "kepub/converter.h"

namespace {

constexpr const char* kUsage =
    "usage: lumquist [OPTIONS] INPUT...\n"
    "\n"
    "Converts each INPUT, an EPUB file or an unpacked EPUB folder, into a KEPUB.\n"
    "NAME.epub (or the folder NAME) becomes NAME.kepub.epub beside it.\n"
    "\n"
    "Options:\n"
    "  -o, --output PATH         write to PATH: the output file for one input\n"
    "                            (or into it when it is a folder); a folder,\n"
    "                            made when missing, for several or when PATH\n"
    "                            ends with /\n"
    "  -j, --jobs N              convert N books at once (default 1)\n"
    "  -q, --quiet               print nothing but errors\n"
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
    "Exit status: 0 when every book was converted, 1 when any failed, 2 for a\n"
    "usage error.\n";

struct Args {
  std::vector<std::string> inputs;
  std::optional<std::string> output;
  int jobs = 1;
  bool quiet = false;
  std::vector<kepub::ConverterOption> options;
};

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
      std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inlineValue = arg.substr(eq + 1);
        arg.resize(eq);
      }
    } else if (arg.size() > 2 && (arg[1] == 'o' || arg[1] == 'j')) {
      inlineValue = arg.substr(2);
      arg.resize(2);
    }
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

    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (arg == "--version") {
      std::printf("lumquist %s\n", dq::kVersion);
      return 0;
    } else if (arg == "-q" || arg == "--quiet") {
      a.quiet = true;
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
      errno = 0;
      long n = std::strtol(v->c_str(), &end, 10);
      if (v->empty() || *end != '\0' || errno != 0 || n < 1 || n > 1024) {
        usageError("invalid number of jobs " + *v + " (1 to 1024)");
        return 2;
      }
      a.jobs = static_cast<int>(n);
    } else if (arg == "--css") {
      auto v = value("a style sheet");
      if (!v) return 2;
      a.options.push_back([css = *v](kepub::Converter& c) {
        c.extraCSS.push_back(css);
        c.extraCSSClass.push_back("lumquist-extra-css");
      });
    } else if (arg == "--smart-punctuation") {
      a.options.push_back([](kepub::Converter& c) { c.smartPunctuation = true; });
    } else if (arg == "--replace") {
      if (inlineValue) {
        usageError("option --replace takes two arguments: FIND REPLACE");
        return 2;
      }
      if (i + 2 >= args.size()) {
        usageError("option --replace needs two arguments: FIND REPLACE");
        return 2;
      }
      std::string find = args[i + 1], repl = args[i + 2];
      i += 2;
      if (find.empty()) {
        usageError("option --replace needs a text to find");
        return 2;
      }
      a.options.push_back([find, repl](kepub::Converter& c) {
        c.find.push_back(find);
        c.replace.push_back(repl);
      });
    } else if (arg == "--title-page") {
      auto v = value("auto, always or never");
      if (!v) return 2;
      if (*v == "auto") {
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
    if (inlineValue) {
      usageError("option " + arg + " takes no value");
      return 2;
    }
  }
  if (a.inputs.empty()) {
    usageError("no input given");
    return 2;
  }
  return std::nullopt;
}

// The progress bar on a terminal, or one line per book otherwise.
class Display {
 public:
  Display(bool quiet, std::size_t books) : quiet_(quiet), books_(books) {
    bar_ = !quiet && ::isatty(STDERR_FILENO);
  }
  bool bar() const { return bar_; }

  void progress(std::size_t book, const std::string& name, std::int64_t done, std::int64_t total) {
    if (!bar_) return;
    std::lock_guard<std::mutex> lock(mu_);
    active_[book] = {name, total > 0 ? static_cast<int>(done * 100 / total) : 0};
    draw();
  }

  void finished(std::size_t book, const std::string& line, bool failed) {
    std::lock_guard<std::mutex> lock(mu_);
    active_.erase(book);
    ++finished_;
    if (bar_) std::fputs("\r\x1b[K", stderr);
    if (failed) {
      std::fprintf(stderr, "%s\n", line.c_str());
    } else if (!quiet_) {
      std::fprintf(stdout, "%s\n", line.c_str());
      std::fflush(stdout);
    }
    if (bar_) draw();
  }

  void end() {
    std::lock_guard<std::mutex> lock(mu_);
    if (bar_) std::fputs("\r\x1b[K", stderr);
  }

 private:
  void draw() {
    struct winsize ws {};
    std::size_t width = 80;
    if (::ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) width = ws.ws_col;
    std::string line = "[" + std::to_string(finished_) + "/" + std::to_string(books_) + "]";
    for (const auto& [i, s] : active_) {
      constexpr int kCells = 20;
      int filled = s.percent * kCells / 100;
      line += " " + s.name + " [" + std::string(static_cast<std::size_t>(filled), '#') +
              std::string(static_cast<std::size_t>(kCells - filled), '.') + "] " + std::to_string(s.percent) + "%";
    }
    if (line.size() >= width) line.resize(width - 1);
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
  }

  struct State {
    std::string name;
    int percent = 0;
  };
  bool quiet_;
  bool bar_;
  std::size_t books_;
  std::size_t finished_ = 0;
  std::mutex mu_;
  std::map<std::size_t, State> active_;
};

struct Job {
  std::string input;
  std::string output;
  std::string refusal;  // set when the book is not to be converted
};

bool sameFile(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (std::filesystem::equivalent(a, b, ec)) return true;
  auto ca = std::filesystem::weakly_canonical(a, ec);
  if (ec) return false;
  auto cb = std::filesystem::weakly_canonical(b, ec);
  if (ec) return false;
  return ca == cb;
}

// True when `path` lies inside the folder `dir`.
bool inside(const std::string& path, const std::string& dir) {
  std::error_code ec;
  auto d = std::filesystem::weakly_canonical(dir, ec);
  if (ec) return false;
  auto p = std::filesystem::weakly_canonical(path, ec);
  if (ec) return false;
  auto [di, pi] = std::mismatch(d.begin(), d.end(), p.begin(), p.end());
  return di == d.end() && pi != p.end();
}

std::vector<Job> planJobs(const Args& a, int& status) {
  std::vector<Job> jobs;
  // Several books, or a path written as a folder, go into a folder.
  bool toFolder = a.output && (a.inputs.size() > 1 || a.output->back() == '/');
  if (toFolder) {
    std::error_code ec;
    std::filesystem::create_directories(*a.output, ec);
    if (!std::filesystem::is_directory(*a.output)) {
      usageError("output " + *a.output + " must be a folder");
      status = 2;
      return jobs;
    }
  }
  for (const std::string& in : a.inputs) {
    Job j{in, "", ""};
    if (!a.output) {
      j.output = kepub::outputName(in);
    } else if (toFolder) {
      j.output = (std::filesystem::path(*a.output) / std::filesystem::path(kepub::outputName(in)).filename()).string();
    } else {
      j.output = *a.output;
      std::error_code ec;
      if (std::filesystem::is_directory(j.output, ec)) {
        j.output = (std::filesystem::path(j.output) / std::filesystem::path(kepub::outputName(in)).filename()).string();
      }
    }
    jobs.push_back(std::move(j));
  }
  // Never overwrite an input, never write into a folder being read, and
  // never let two books share one output.
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    Job& j = jobs[i];
    for (const Job& other : jobs) {
      std::error_code ec;
      if (sameFile(j.output, other.input)) {
        j.refusal = "output " + j.output + " is an input; refusing to overwrite it";
        break;
      }
      if (std::filesystem::is_directory(other.input, ec) && inside(j.output, other.input)) {
        j.refusal = "output " + j.output + " lies inside the input folder " + other.input;
        break;
      }
    }
    if (!j.refusal.empty()) continue;
    for (std::size_t k = 0; k < i; ++k) {
      if (jobs[k].refusal.empty() && sameFile(j.output, jobs[k].output)) {
        j.refusal = "output " + j.output + " is also the output of " + jobs[k].input;
        break;
      }
    }
  }
  return jobs;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (std::optional<int> st = parseArgs(argc, argv, args)) return *st;

  int status = 0;
  std::vector<Job> jobs = planJobs(args, status);
  if (status) return status;

  // An interrupt cancels the conversions, which then remove their temporary
  // files; signals are taken by one thread so that no handler runs mid-write.
  dq::Context root = dq::Context().withCancel();
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  std::thread([sigs, root] {
    int sig = 0;
    if (sigwait(&sigs, &sig) == 0) root.cancel(dq::Error("interrupted"));
  }).detach();

  const kepub::Converter conv = kepub::NewConverterWithOptions(args.options);
  Display display(args.quiet, jobs.size());
  std::atomic<std::size_t> next{0};
  std::atomic<bool> anyFailed{false};

  auto worker = [&] {
    while (true) {
      std::size_t i = next.fetch_add(1);
      if (i >= jobs.size()) return;
      const Job& j = jobs[i];
      auto start = std::chrono::steady_clock::now();
      dq::Error err;
      if (!j.refusal.empty()) {
        err = dq::Error(j.refusal);
      } else if (root.cancelled()) {
        err = root.err();
      } else {
        std::string shown = std::filesystem::path(j.input).filename().string();
        if (shown.empty()) shown = j.input;
        dq::Context ctx = display.bar()
                              ? root.withProgress([&display, i, shown](std::int64_t done, std::int64_t total) {
                                  display.progress(i, shown, done, total);
                                }, 0.01)
                              : root;
        err = kepub::convertBook(conv, ctx, j.input, j.output);
      }
      if (err) {
        anyFailed = true;
        display.finished(i, "lumquist: " + j.input + ": " + err.message(), true);
      } else {
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        char took[32];
        std::snprintf(took, sizeof took, "%.2fs", static_cast<double>(ms.count()) / 1000.0);
        display.finished(i, j.input + " -> " + j.output + " (" + took + ")", false);
      }
    }
  };

  std::size_t threads = std::min<std::size_t>(static_cast<std::size_t>(args.jobs), jobs.size());
  std::vector<std::thread> pool;
  for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
  worker();
  for (std::thread& t : pool) t.join();
  display.end();
  return anyFailed ? 1 : 0;
}

/*
 * Turns the command line into a ParsedOptions and locates the folder of the web page. parseOptions
 * goes through the arguments once and returns at the first bad one with error set, so a caller
 * must look at error before it uses the options, which may be half filled. A flag given again
 * replaces its earlier value, except for --host, which collects names. findWebDir is separate from
 * the parsing: it looks at the file system and needs the path of the executable.
 */
#include "cmd/dropquay/options.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "internal/base/size.h"

namespace dropquay {

const char* const kUsage =
    "usage: dropquay [--port N] [--upload-dir DIR] [--web-dir DIR] [--host NAME]... [--max-document-size SIZE] "
    "[--memory-budget SIZE] [--address] [--help] [--version]\n"
    "                [--max-connections N] [--max-per-address N] [--conversions N]\n"
    "                [--header-timeout SECONDS] [--idle-timeout SECONDS] [--stall-timeout SECONDS]";

namespace {

// Nine digits at most keep std::stoul within even a 32-bit unsigned long, so it cannot throw. Zero
// passes here and is refused by the caller.
std::optional<unsigned long> parseCount(const std::string& v, unsigned long max) {
  if (v.empty() || v.size() > 9) return std::nullopt;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned long n = std::stoul(v);
  if (n > max) return std::nullopt;
  return n;
}

// Seconds, with a fraction if wanted ("0.5"): more than none, at most a day.
std::optional<std::chrono::milliseconds> parseSeconds(const std::string& v) {
  // With only digits and one inner point let through, strtod never meets a sign, an exponent or a
  // word such as "inf".
  if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789.") != std::string::npos ||
      v.find('.') != v.rfind('.') || v.front() == '.' || v.back() == '.') {
    return std::nullopt;
  }
  double s = std::strtod(v.c_str(), nullptr);
  // "1.5" gives 1500 ms; "0.0004" rounds to 0 and is refused by the next test.
  auto ms = std::chrono::milliseconds(static_cast<long long>(std::llround(s * 1000)));
  if (ms.count() <= 0 || ms > std::chrono::hours(24)) return std::nullopt;
  return ms;
}

}  // namespace

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions out;
  ServerLimits& limits = out.options.serverLimits;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string flag = args[i];
    std::optional<std::string> value;
    // The split is at the first '=', so a value may hold more of them. "--port=" has a value that
    // is empty, which is not the same as having none.
    if (std::size_t eq = flag.find('='); flag.starts_with("--") && eq != std::string::npos) {
      value = flag.substr(eq + 1);
      flag = flag.substr(0, eq);
    }
    if (flag == "--help" || flag == "-h" || flag == "--version" || flag == "--address") {
      if (value) {
        out.error = "flag " + flag + " takes no value";
        return out;
      }
      bool& set = flag == "--version" ? out.options.version
                  : flag == "--address" ? out.options.address
                                        : out.options.help;
      set = true;
      continue;
    }
    const bool size = flag == "--max-document-size" || flag == "--memory-budget";
    // Each flag handled below must be in this list. The name is tested before the value is
    // fetched, so an unknown flag at the end is reported as unknown and not as lacking a value.
    static const char* const valued[] = {"--port",          "--upload-dir",     "--web-dir",
                                         "--max-connections", "--max-per-address", "--header-timeout",
                                         "--idle-timeout",  "--stall-timeout",  "--conversions",
                                         "--host",          "--max-document-size", "--memory-budget"};
    bool known = false;
    for (const char* f : valued) known = known || flag == f;
    if (!known) {
      out.error = "unknown flag " + args[i];
      return out;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.error = "flag " + flag + " needs a value";
        return out;
      }
      // The next argument is taken whatever it looks like: "--upload-dir --help" names a folder
      // "--help".
      value = args[++i];
    }
    if (flag == "--port") {
      const std::string& v = *value;
      unsigned long n = 0;
      // Five digits keep std::stoul small; 65536 to 99999 are then caught by the range test, and 0
      // is accepted.
      bool ok = !v.empty() && v.size() <= 5;
      for (char c : v) {
        if (c < '0' || c > '9') ok = false;
      }
      if (ok) n = std::stoul(v);
      if (!ok || n > 65535) {
        out.error = "invalid port " + v;
        return out;
      }
      out.options.port = static_cast<std::uint16_t>(n);
    } else if (flag == "--host") {
      // A bare name is wanted: "books.local:80" is refused for its colon.
      if (value->empty() || value->find_first_of(" /:") != std::string::npos) {
        out.error = "invalid host name " + *value;
        return out;
      }
      out.options.hosts.push_back(*value);
    } else if (size) {
      std::optional<std::uint64_t> n = dq::parseSize(*value);
      if (!n) {
        out.error = "invalid size " + *value + " for " + flag;
        return out;
      }
      (flag == "--max-document-size" ? out.options.limits.maxDocumentSize : out.options.limits.memoryBudget) = *n;
    } else if (flag.ends_with("-timeout")) {
      auto d = parseSeconds(*value);
      if (!d) {
        out.error = "invalid time " + *value + " for " + flag;
        return out;
      }
      (flag == "--header-timeout" ? limits.headerTimeout
       : flag == "--idle-timeout" ? limits.idleTimeout
                                  : limits.stallTimeout) = *d;
    } else if (flag == "--max-connections" || flag == "--max-per-address" || flag == "--conversions") {
      // At least one; the caps stay within what a process can hold. Each
      // conversion under way is one thread beside the pool's one per CPU and
      // the server's few, so 32 keeps the process within 2 x CPUs + 40.
      auto n = parseCount(*value, flag == "--conversions" ? 32 : 100000);
      if (!n || *n == 0) {
        out.error = "invalid number " + *value + " for " + flag;
        return out;
      }
      (flag == "--conversions"       ? limits.conversions
       : flag == "--max-connections" ? limits.maxConnections
                                     : limits.maxPerAddress) = *n;
    } else if (value->empty()) {
      out.error = "flag " + flag + " needs a folder";
      return out;
    } else if (flag == "--upload-dir") {
      out.options.uploadDir = *value;
    } else {
      out.options.webDir = *value;
    }
  }
  return out;
}

// "/usr/bin/dropquay" gives "/usr/bin/web"; a name without a slash gives "./web".
std::string webDirBeside(const std::string& exe) {
  std::size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/web";
}

namespace {

// stat follows links, so a link to a folder counts as one; a path that cannot be examined does
// not.
bool isDir(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string findWebDir(const std::string& exe) {
  std::string beside = webDirBeside(exe);
  if (isDir(beside)) return beside;
  // The executable's path is the system's, with no symbolic link in it, so
  // ".." may be taken away by hand.
  std::string installed =
      (std::filesystem::path(beside).parent_path() / "../share/dropquay/web").lexically_normal().string();
  // For "/usr/bin/dropquay" the installed folder is "/usr/share/dropquay/web". The path returned
  // may not exist when neither folder does.
  return isDir(installed) ? installed : beside;
}

}  // namespace dropquay

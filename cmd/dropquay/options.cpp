#include "cmd/dropquay/options.h"

#include <sys/stat.h>

#include <filesystem>

#include "internal/base/size.h"

namespace dropquay {

const char* const kUsage =
    "usage: dropquay [--port N] [--upload-dir DIR] [--web-dir DIR] [--host NAME]... [--max-document-size SIZE] "
    "[--memory-budget SIZE] [--address] [--help] [--version]";

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions out;
  for (std::size_t i = 0; i < args.size(); i++) {
    std::string flag = args[i];
    std::optional<std::string> value;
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
    if (flag != "--port" && flag != "--upload-dir" && flag != "--web-dir" && flag != "--host" && !size) {
      out.error = "unknown flag " + args[i];
      return out;
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        out.error = "flag " + flag + " needs a value";
        return out;
      }
      value = args[++i];
    }
    if (flag == "--port") {
      const std::string& v = *value;
      unsigned long n = 0;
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

std::string webDirBeside(const std::string& exe) {
  std::size_t slash = exe.rfind('/');
  std::string dir = slash == std::string::npos ? "." : exe.substr(0, slash);
  return dir + "/web";
}

namespace {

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
  return isDir(installed) ? installed : beside;
}

}  // namespace dropquay

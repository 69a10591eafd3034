// dropquay: the book drop. With no arguments it serves port 80 and stores
// books in the e-reader's upload folder.
#include <malloc.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <string>
#include <vector>

#include "server/files.h"
#include "cmd/dropquay/options.h"
#include "internal/version/version.h"
#include "server/addresses.h"
#include "internal/base/oserror.h"
#include "server/server.h"

namespace {

// Serving ends only when something failed: the reason as one line, and a
// status that says so.
int fatal(const dq::Error& err) {
  std::printf("%s\n", err.message().c_str());
  std::fflush(stdout);
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A console that went away must not take the server, and the uploads in
  // flight, down with it.
  ::signal(SIGPIPE, SIG_IGN);
  // Few malloc arenas: on a 64-bit system each reserves 64 MiB of address
  // space, and with one for every thread that converts, a server under an
  // address-space limit ran out of it with little memory in use.
  ::mallopt(M_ARENA_MAX, 8);
  std::vector<std::string> args(argv + 1, argv + argc);
  dropquay::ParsedOptions parsed = dropquay::parseOptions(args);
  if (!parsed.error.empty()) {
    std::fprintf(stderr, "dropquay: %s\n%s\n", parsed.error.c_str(), dropquay::kUsage);
    return 2;
  }
  const dropquay::Options& opt = parsed.options;
  if (opt.help) {
    std::printf("%s\n", dropquay::kUsage);
    return 0;
  }
  if (opt.version) {
    std::printf("dropquay %s\n", dq::kVersion);
    return 0;
  }
  if (opt.address) {
    dq::Result<std::vector<std::string>> urls = dropquay::addressUrls(opt.port);
    if (!urls) {
      std::fprintf(stderr, "dropquay: %s\n", urls.error().message().c_str());
      return 1;
    }
    if (urls->empty()) {
      std::fprintf(stderr, "dropquay: no network address other than loopback\n");
      return 1;
    }
    for (const std::string& u : *urls) std::printf("%s\n", u.c_str());
    return 0;
  }

  dropquay::ServerOptions so;
  so.uploadPath = opt.uploadDir;
  so.hostNames = opt.hosts;
  so.converter = dropquay::defaultBookConverter(opt.limits);
  so.limits = opt.serverLimits;
  if (opt.webDir) {
    so.webPath = *opt.webDir;
  } else {
    char buf[PATH_MAX + 1];
    ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
    if (n < 0) return fatal(dq::osError("readlink", "/proc/self/exe", errno));
    so.webPath = dropquay::findWebDir(std::string(buf, static_cast<std::size_t>(n)));
  }

  // Before anything is served: a second server on the same folder would
  // store into it beside this one and remove its temporary files.
  auto folder = dropquay::UploadFolder::claim(so.uploadPath);
  if (!folder.ok()) return fatal(folder.error());

  std::printf("Listening on: %u, web path: (%s), uploading path: %s\n", static_cast<unsigned>(opt.port),
              so.webPath.c_str(), so.uploadPath.c_str());
  std::fflush(stdout);

  dropquay::Server server(std::move(so));
  dq::Error err = server.listen("", opt.port);
  if (!err) err = server.serve();
  return fatal(err);
}

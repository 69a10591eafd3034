// The program itself: its command line, its console lines and its exit.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include "cmd/dropquay/options.h"
#include "tests/server/helpers.h"

namespace {

// status is the exit code, or -1 when the pipes could not be made or the program was ended by a
// signal, the time limit included.
struct ProgramRun {
  int status = -1;
  std::string out, err;
};

// Runs the program to its end, with a time limit after which it is killed.
ProgramRun runProgram(const std::vector<std::string>& args, int timeoutMs = 10000) {
  ProgramRun r;
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    // execv wants an array of char* ended by a null pointer. The pointers refer to the strings in
    // args, which outlive the call.
    std::vector<char*> argv{const_cast<char*>(DROPQUAY_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(DROPQUAY_BIN, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  // Both pipes are read in one loop. Reading one to its end first could leave the program blocked
  // on the other once that is full.
  pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = 2;
  while (open > 0 && std::chrono::steady_clock::now() < deadline) {
    // The 100 ms wait lets the loop look at the deadline even when nothing is printed.
    if (::poll(fds, 2, 100) <= 0) continue;
    for (int i = 0; i < 2; i++) {
      // A pipe that was closed without more data may report only POLLHUP; the read then returns 0
      // and ends it.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(fds[i].fd);
        // poll ignores negative descriptors, so the finished pipe drops out while the other is
        // still read.
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<std::size_t>(n));
      }
    }
  }
  // A pipe still open here means that the deadline passed. Without the kill, waitpid below could
  // wait forever.
  if (open > 0) ::kill(pid, SIGKILL);
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
  int st = 0;
  ::waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Holds a port on every IPv4 address, as another server would.
struct PortHolder {
  int fd = -1;
  std::uint16_t port = 0;
  PortHolder() {
    // SOCK_CLOEXEC keeps the socket out of the programs the tests start, so the port is released
    // when this object goes.
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof a;
    // sin_port is 0, so the kernel picks a free port and getsockname tells which. port stays 0 if
    // a step fails.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 4) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
  }
  ~PortHolder() { ::close(fd); }
};

std::string programDir() {
  std::string bin = DROPQUAY_BIN;
  return bin.substr(0, bin.rfind('/'));
}

TEST(Program, CommandLine) {
  struct Case {
    std::vector<std::string> args;
    int status;
    // When true, the usage must appear somewhere in stderr and stdout must be empty; when false,
    // stdout must be exactly the usage.
    bool usageOnStderr;
  } cases[] = {
      {{"--help"}, 0, false},
      {{"--version", "x"}, 2, true},
      {{"--bogus"}, 2, true},
      {{"--port"}, 2, true},
      {{"--port", "70000"}, 2, true},
      {{"extra"}, 2, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    ProgramRun r = runProgram(c.args);
    EXPECT_EQ(r.status, c.status);
    const std::string usage = std::string(dropquay::kUsage) + "\n";
    if (c.usageOnStderr) {
      EXPECT_NE(r.err.find(usage), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    } else {
      EXPECT_EQ(r.out, usage);
    }
  }
}

TEST(Program, VersionAndAddresses) {
  ProgramRun v = runProgram({"--version"});
  EXPECT_EQ(v.status, 0);
  // The project's version, with the commit when the build is no tagged release.
  EXPECT_TRUE(std::regex_match(v.out, std::regex("dropquay " DQ_PROJECT_VERSION "(\\+g[0-9a-f]{7,})?\n"))) << v.out;

  // Whatever this machine's interfaces are, the lines carry the port asked
  // for and never a loopback address; with none to show, the status says so.
  ProgramRun a = runProgram({"--address", "--port", "8123"});
  std::istringstream lines(a.out);
  int shown = 0;
  for (std::string line; std::getline(lines, line); shown++) {
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(http://\d+\.\d+\.\d+\.\d+:8123/)"))) << line;
    // rfind with position 0 matches only at the start of the line, so this is a prefix test.
    EXPECT_NE(line.rfind("http://127.", 0), 0u) << line;
  }
  // The exit code must agree with the output: 0 with at least one address shown, 1 with none.
  EXPECT_EQ(a.status, shown > 0 ? 0 : 1) << a.err;
}

// The program serving in the background until it is signalled.
class Background {
 public:
  explicit Background(std::vector<std::string> args) {
    {
      // Closed at the end of this block, before the program starts, because the program must bind
      // the same port.
      PortHolder probe;  // a port that was free a moment ago
      port = probe.port;
    }
    args.insert(args.begin(), {"--port", std::to_string(port)});
    int out[2];
    // pid_ stays -1 then, and stop() has nothing to signal or wait for.
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::vector<char*> argv{const_cast<char*>(DROPQUAY_BIN)};
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(DROPQUAY_BIN, argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    // Only standard output is captured; standard error goes where the test's own goes.
    out_ = out[0];
    // Probed from an address of its own, so that no test's client finds the
    // probe still counted against its address.
    dqtest::eventually([&] { return dqtest::Conn(port, "127.0.0.254").ok(); });
  }
  ~Background() { stop(SIGTERM); }

  // Ends the program with `sig`; returns what it printed.
  std::string stop(int sig) {
    // False after the first call, so the destructor does nothing after an explicit stop() and a
    // second call returns the same text.
    if (pid_ > 0) {
      ::kill(pid_, sig);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
      char buf[4096];
      // Read only after the program has ended, so until then its output waits in the pipe. That
      // suits a few console lines; output beyond the pipe's capacity would block the program.
      for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) console_.append(buf, static_cast<std::size_t>(n));
      ::close(out_);
    }
    return console_;
  }

  std::uint16_t port = 0;

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string console_;
};

bool hasTempFile(const std::string& dir) {
  for (const auto& n : dqtest::listDir(dir)) {
    if (n.starts_with(".dropquay-") && n.ends_with(".part")) return true;
  }
  return false;
}

TEST(Program, BusyPortPrintsTheListeningLineThenTheErrorAndFails) {
  PortHolder held;
  ASSERT_NE(held.port, 0);
  dqtest::TempDir up;
  const std::string p = std::to_string(held.port);
  ProgramRun r = runProgram({"--port", p, "--upload-dir", up.path()});
  EXPECT_EQ(r.status, 1);
  // Both lines are expected on standard output, in this order, and nothing on standard error.
  EXPECT_EQ(r.out, "Listening on: " + p + ", web path: (" + programDir() + "/web), uploading path: " + up.path() +
                       "\n" + "listen tcp :" + p + ": bind: address already in use\n");
  EXPECT_EQ(r.err, "");
}

// One server to a folder; one killed outright leaves its partial upload,
// which the next one removes before it serves.
TEST(Program, OwnsItsUploadFolder) {
  dqtest::TempDir root;
  // None of these folders exists yet, so the program has to create the whole path.
  const std::string up = root / "made/on/start";
  const std::string body = dqtest::uploadBody("big.epub", std::string(1 << 20, 'b'));
  {
    Background first({"--upload-dir", up});
    ASSERT_TRUE(dqtest::exists(up + "/.dropquay-lock"));

    // Port 0 rules out a clash over the port, so the upload folder is the only thing the two
    // servers contend for.
    ProgramRun second = runProgram({"--port", "0", "--upload-dir", up});
    EXPECT_EQ(second.status, 1);
    EXPECT_EQ(second.out, "upload folder " + up + " is in use by another server\n");

    dqtest::Conn c(first.port);
    // Declares the full length but sends half the body, which keeps the upload unfinished while
    // its temporary file is on disk.
    ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Type: " + dqtest::multipartType() +
                       "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                       body.substr(0, body.size() / 2)));
    ASSERT_TRUE(dqtest::eventually([&] { return hasTempFile(up); }));
    // SIGKILL cannot be caught, so the program gets no chance to remove the partial file.
    first.stop(SIGKILL);
  }
  EXPECT_TRUE(hasTempFile(up));
  Background next({"--upload-dir", up});
  // The constructor returns after probing for a connection, so the cleanup has to be done by the
  // time the server accepts one.
  EXPECT_FALSE(hasTempFile(up));
  // Sends the same form whole. It does not ask for conversion, so the answer names big.epub
  // itself.
  dqtest::RawResponse r = dqtest::request(next.port, dqtest::post("/upload", dqtest::multipartType(), body));
  EXPECT_EQ(r.body.rfind("Uploading (" + up + "/big.epub) is successful", 0), 0u) << r.body;
}

// The limits on the command line reach the server.
TEST(Program, LimitFlags) {
  dqtest::TempDir up;
  Background server({"--upload-dir", up.path(), "--max-per-address", "1", "--idle-timeout", "0.4",
                     "--header-timeout", "0.3", "--stall-timeout", "0.3"});
  dqtest::Conn first(server.port);
  ASSERT_TRUE(first.send("GET / HTTP/1.1\r\nHost: t\r\n\r\n"));
  // Waiting for the answer makes sure that the first connection is counted before the second one
  // is opened.
  ASSERT_EQ(first.response().status, 200);
  dqtest::Conn second(server.port);
  // Comes from the same address as the first, which is still open and uses up the limit of 1.
  EXPECT_TRUE(second.closedWithin(1000));  // one to an address
  EXPECT_TRUE(first.closedWithin(2000));   // idle
  // A different loopback address, so the limit per address does not close it. The blank line that
  // ends the headers is never sent, which leaves the header timeout to act.
  dqtest::Conn slowHeader(server.port, "127.0.0.2");
  ASSERT_TRUE(slowHeader.send("GET / HTTP/1.1\r\n"));
  EXPECT_TRUE(slowHeader.closedWithin(2000));
  dqtest::Conn stalled(server.port, "127.0.0.3");
  // The headers are complete, but only 4 of the 1000 declared bytes follow, so the body stalls.
  ASSERT_TRUE(stalled.send("POST /upload HTTP/1.1\r\nHost: t\r\nContent-Length: 1000\r\n\r\nhalf"));
  EXPECT_TRUE(stalled.closedWithin(2000));
}

TEST(Program, ServesItsOwnWebFolder) {
  // The build puts the page's assets beside the program.
  ASSERT_TRUE(dqtest::exists(programDir() + "/web/style.css"));
  ASSERT_TRUE(dqtest::exists(programDir() + "/web/jquery.min.js"));
  dqtest::TempDir up;
  // No --web-dir is given, so the program has to find the folder beside itself.
  Background server({"--upload-dir", up.path()});
  dqtest::RawResponse css = dqtest::request(server.port, dqtest::get("/web/style.css"));
  dqtest::RawResponse jq = dqtest::request(server.port, dqtest::get("/web/jquery.min.js"));
  // The last argument asks for conversion, but "n.txt" holds no ".epub", so the file is stored as
  // it is. The console still shows the "1".
  dqtest::RawResponse up1 = dqtest::request(
      server.port, dqtest::post("/upload", dqtest::multipartType(), dqtest::uploadBody("n.txt", "note", "1")));
  // Stopped before the checks, because the console text can be read in full only once the program
  // has ended.
  std::string console = server.stop(SIGTERM);

  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, dqtest::readFile(programDir() + "/web/style.css"));
  EXPECT_EQ(jq.status, 200);
  EXPECT_EQ(jq.header("content-type"), "text/javascript; charset=utf-8");
  // Only the start is compared, since the answer goes on with durations that vary from run to run.
  EXPECT_EQ(up1.body.rfind("Uploading (" + up.path() + "/n.txt) is successful", 0), 0u) << up1.body;
  EXPECT_EQ(console, "Listening on: " + std::to_string(server.port) + ", web path: (" + programDir() +
                         "/web), uploading path: " + up.path() + "\nuploadFile (n.txt) (1) \n");
}

}  // namespace

// Starts a built program from a test with the standard streams the test
// chooses: input from a file, a pipe the test writes or nothing; output and
// errors captured from pipes or from a terminal (a pseudo-terminal). The test
// may signal it while it runs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace dqtest {

struct SpawnOptions {
  std::filesystem::path cwd;     // the current folder when empty
  std::filesystem::path stdinFile;  // read from this file; else see stdinPipe
  bool stdinPipe = false;        // a pipe the test writes through Child::input
  bool stdinTerminal = false;    // the terminal (which the test does not type into)
  bool stdoutTerminal = false;   // a terminal, seen through Child::terminal
  bool stderrTerminal = false;
  std::vector<std::string> env;  // NAME=VALUE added to the environment (in place of any there)
};

struct Finished {
  int status = -1;  // the exit status, or -1 when it ended by a signal
  std::string out, err, terminal;
};

class Child {
 public:
  Child(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& o) {
    int in[2] = {-1, -1}, out[2], err[2];
    if (o.stdinPipe && ::pipe2(in, O_CLOEXEC) != 0) return;
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    int tty = -1;
    if (o.stdinTerminal || o.stdoutTerminal || o.stderrTerminal) {
      if (::openpty(&pty_, &tty, nullptr, nullptr, nullptr) != 0) return;
      ::fcntl(pty_, F_SETFD, FD_CLOEXEC);
      ::fcntl(tty, F_SETFD, FD_CLOEXEC);
    }
    // Everything the child needs is made before the fork: after it, in a
    // program with threads, only the simplest calls are safe.
    std::vector<std::string> env;
    env = o.env;
    for (char** e = environ; *e; ++e) {
      std::string_view name(*e, std::string_view(*e).find('='));
      bool overridden = false;
      for (const std::string& x : o.env) overridden |= x.compare(0, name.size() + 1, std::string(name) + "=") == 0;
      if (!overridden) env.emplace_back(*e);
    }
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const char* inPath = o.stdinFile.empty() ? "/dev/null" : o.stdinFile.c_str();
    pid_ = ::fork();
    if (pid_ == 0) {
      int input = o.stdinPipe ? in[0] : o.stdinTerminal ? tty : ::open(inPath, O_RDONLY);
      ::dup2(input, 0);
      ::dup2(o.stdoutTerminal ? tty : out[1], 1);
      ::dup2(o.stderrTerminal ? tty : err[1], 2);
      if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0) ::_exit(127);
      ::execve(program.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    if (o.stdinPipe) {
      ::close(in[0]);
      input_ = in[1];
    }
    ::close(out[1]);
    ::close(err[1]);
    if (tty >= 0) ::close(tty);
    // Read while it runs, so that a full pipe never holds it up.
    reader_ = std::thread([this, o0 = out[0], e0 = err[0]] { drain(o0, e0); });
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    closeInput();
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    if (reader_.joinable()) reader_.join();
  }

  bool started() const { return pid_ > 0; }
  // Writes to the program's input pipe; false once it is closed.
  bool input(const std::string& data) {
    for (std::size_t done = 0; input_ >= 0 && done < data.size();) {
      ssize_t n = ::write(input_, data.data() + done, data.size() - done);
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return input_ >= 0;
  }
  void closeInput() {
    if (input_ >= 0) ::close(input_);
    input_ = -1;
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the end, killing the program after `limit`.
  Finished wait(std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    int st = 0;
    while (::waitpid(pid_, &st, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    waited_ = true;
    if (reader_.joinable()) reader_.join();
    result_.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return result_;
  }

 private:
  void drain(int out, int err) {
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {pty_, POLLIN, 0}};
    std::string* into[3] = {&result_.out, &result_.err, &result_.terminal};
    int open = pty_ >= 0 ? 3 : 2;
    while (open > 0) {
      if (::poll(fds, 3, 100) < 0) break;
      for (int i = 0; i < 3; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        char buf[8192];
        ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
        if (n > 0) {
          into[i]->append(buf, static_cast<std::size_t>(n));
          continue;
        }
        // A terminal reports its end with EIO once the last writer is gone.
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
    pty_ = -1;
  }

  pid_t pid_ = -1;
  int input_ = -1;
  int pty_ = -1;
  bool waited_ = false;
  std::thread reader_;
  Finished result_;
};

}  // namespace dqtest

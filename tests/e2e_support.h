// Helpers shared by the end-to-end tests of the built programs: temporary
// directories, and running a command the way a user does (the sluice command
// where the test defines SLUICE_BIN), with a check that it left nothing
// behind: no run directory under /tmp and no child process still alive.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace e2e {

// A fresh directory under the system's temporary directory, removed with
// everything in it at the end of the test.
class Temp_dir {
 public:
  Temp_dir() {
    std::string templ = (std::filesystem::temp_directory_path() / "sluice-e2e-XXXXXX").string();
    if (::mkdtemp(templ.data()) == nullptr) {
      throw std::runtime_error(std::string("mkdtemp: ") + std::strerror(errno));
    }
    path_ = templ;
  }
  ~Temp_dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Temp_dir(const Temp_dir&) = delete;
  Temp_dir& operator=(const Temp_dir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }

  // Writes text to name inside the directory and returns its full path.
  std::string write(const std::string& name, const std::string& text) const {
    auto p = path_ / name;
    std::ofstream(p, std::ios::binary) << text;
    return p.string();
  }

 private:
  std::filesystem::path path_;
};

// The whole content of a file; empty when it cannot be read.
inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::vector<char*> c_args(std::vector<std::string>& args) {
  std::vector<char*> v;
  for (auto& a : args) {
    v.push_back(a.data());
  }
  v.push_back(nullptr);
  return v;
}

// How long a test waits for a program it started, or for its output, before
// it gives up.
constexpr std::chrono::seconds program_deadline{90};

// The exit status of a child: its code, or 128 + the signal that killed it;
// -1 when it cannot be waited for; status_timed_out when it had not exited
// within timeout (it is then killed and reaped).
constexpr int status_timed_out = -2;
inline int wait_status(pid_t pid, std::chrono::milliseconds timeout = program_deadline) {
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  bool timed_out = false;
  if (pidfd >= 0) {
    pollfd p{.fd = pidfd, .events = POLLIN, .revents = 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    ::close(pidfd);
    if (n == 0) {
      timed_out = true;
      ::kill(pid, SIGKILL);
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return -1;
    }
  }
  if (timed_out) {
    return status_timed_out;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Checks done every 10 ms until it holds or timeout passes; whether it held.
// For conditions that no descriptor signals, such as a run directory
// appearing.
inline bool eventually(const std::function<bool()>& done,
                       std::chrono::milliseconds timeout = program_deadline) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// The run directories a process left behind: /tmp/sluice-<pid>-*.
inline std::vector<std::string> run_dirs_of(pid_t pid) {
  std::vector<std::string> found;
  const std::string prefix = "sluice-" + std::to_string(pid) + "-";
  for (const auto& entry : std::filesystem::directory_iterator("/tmp")) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) {
      found.push_back(entry.path().string());
    }
  }
  return found;
}

// Makes this process the reaper of its orphaned descendants, so that a child
// program of the command that outlives it becomes our child and is found by
// take_orphans.
inline void adopt_orphans() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
    throw std::runtime_error(std::string("prctl: ") + std::strerror(errno));
  }
}

// Every child of this process ("<pid> (<name>)"), each then killed and
// reaped. Call once the spawned command has been waited for: what is left is
// what it left behind.
inline std::vector<std::string> take_orphans() {
  std::vector<std::string> found;
  const pid_t self = ::getpid();
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
      continue;
    }
    // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
    std::string stat = slurp(entry.path() / "stat");
    std::size_t close = stat.rfind(')');
    std::size_t open = stat.find('(');
    if (close == std::string::npos || open == std::string::npos) {
      continue;
    }
    std::istringstream rest(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    rest >> state >> ppid;
    if (ppid != self) {
      continue;
    }
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // A zombie has ended already (a descendant the command killed, handed to
    // us as the reaper): reaped, but not left behind.
    if (state != "Z") {
      found.push_back(name + " (" + stat.substr(open + 1, close - open - 1) + ")");
      ::kill(pid, SIGKILL);
    }
    wait_status(pid);
  }
  return found;
}

// Starts binary with args (argv[0] added) and its standard input, output and
// error redirected to files; in dir when dir is not empty. Returns the pid.
inline pid_t spawn_with_files(const std::string& binary, std::vector<std::string> args,
                              const std::string& in_path, const std::string& out_path,
                              const std::string& err_path, const std::string& dir = "") {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  if (!dir.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
  }
  args.insert(args.begin(), binary);
  std::vector<char*> argv = c_args(args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  return pid;
}

struct Result {
  std::string out;
  std::string err;
  int status = -1;
  // Run directories and child processes the command left behind.
  std::vector<std::string> leftovers;
};

inline std::vector<std::string> leftovers_of(pid_t pid) {
  std::vector<std::string> left = run_dirs_of(pid);
  for (std::string& orphan : take_orphans()) {
    left.push_back("process " + orphan);
  }
  return left;
}

// Which standard streams a command starts with closed.
struct Closed_streams {
  bool in = false;
  bool out = false;
  bool err = false;
};

// Runs argv (argv[0] is the program's path) like run_sluice, with the
// streams of closed closed instead of redirected. What it left behind is
// looked for under the pid of the program argv[0] becomes (a shell that
// execs sluice keeps its pid).
inline Result run_command(const Temp_dir& dir, std::vector<std::string> argv,
                          const std::string& input, Closed_streams closed = {}) {
  adopt_orphans();
  const std::string in_path = dir.write(".stdin", input);
  const std::string out_path = dir / ".stdout";
  const std::string err_path = dir / ".stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (closed.in) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
  }
  if (closed.out) {
    posix_spawn_file_actions_addclose(&actions, 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  if (closed.err) {
    posix_spawn_file_actions_addclose(&actions, 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
  }
  std::vector<char*> args = c_args(argv);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  Result r;
  r.status = wait_status(pid);
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  r.leftovers = leftovers_of(pid);
  return r;
}

// Everything written to one descriptor, read to its end on a thread of its
// own; wait_until blocks until the text read so far satisfies a condition or
// the descriptor has ended.
class Pipe_reader {
 public:
  explicit Pipe_reader(int fd) : fd_(fd), thread_([this] { read_all(); }) {}
  ~Pipe_reader() { join(); }
  Pipe_reader(const Pipe_reader&) = delete;
  Pipe_reader& operator=(const Pipe_reader&) = delete;

  // True when done(text) held before the end of the stream and the deadline.
  bool wait_until(const std::function<bool(const std::string&)>& done,
                  std::chrono::milliseconds timeout = program_deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return done(text_) || ended_; });
    return done(text_);
  }
  // The whole text, once the writer side has closed.
  std::string finish() {
    join();
    return text_;
  }

 private:
  void read_all() {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      std::scoped_lock lock(mu_);
      if (n <= 0) {
        ended_ = true;
        cv_.notify_all();
        return;
      }
      text_.append(buf, static_cast<std::size_t>(n));
      cv_.notify_all();
    }
  }
  void join() {
    if (thread_.joinable()) {
      thread_.join();
      ::close(fd_);
    }
  }

  int fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool ended_ = false;
  std::thread thread_;
};

// A command whose standard input stays open until the test closes it, with
// its output and errors readable while it runs. Killed and reaped, with the
// children it left, when it is destroyed still running.
class Live_command {
 public:
  // Starts binary with args (argv[0] added).
  Live_command(const std::string& binary, std::vector<std::string> args) {
    adopt_orphans();
    int in[2];
    int out[2];
    int err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 ||
        ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    args.insert(args.begin(), binary);
    std::vector<char*> argv = c_args(args);
    int rc = ::posix_spawn(&pid_, binary.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    in_ = in[1];
    out_ = std::make_unique<Pipe_reader>(out[0]);
    err_ = std::make_unique<Pipe_reader>(err[0]);
    if (rc != 0) {
      pid_ = -1;
      throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    }
  }
  ~Live_command() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait_status(pid_);
      take_orphans();
    }
    close_input();
  }
  Live_command(const Live_command&) = delete;
  Live_command& operator=(const Live_command&) = delete;

  pid_t pid() const { return pid_; }

  // Writes text to the command's standard input; false when it cannot.
  bool write(std::string_view text) {
    while (!text.empty()) {
      ssize_t n = ::write(in_, text.data(), text.size());
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        return false;
      }
      text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  void close_input() {
    if (in_ >= 0) {
      ::close(in_);
      in_ = -1;
    }
  }
  // Waits until standard output holds at least n complete lines.
  bool wait_out_lines(std::size_t n) {
    return out_->wait_until([n](const std::string& text) {
      return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) >= n;
    });
  }
  // Waits until standard error holds text.
  bool wait_err(const std::string& text) {
    return err_->wait_until(
        [&text](const std::string& all) { return all.find(text) != std::string::npos; });
  }
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the command to exit (standard input stays as it is) and
  // gathers what it wrote and what it left behind.
  Result finish() {
    Result r;
    r.status = wait_status(pid_);
    r.leftovers = leftovers_of(pid_);
    pid_ = -1;
    r.out = out_->finish();
    r.err = err_->finish();
    return r;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  std::unique_ptr<Pipe_reader> out_;
  std::unique_ptr<Pipe_reader> err_;
};

#ifdef SLUICE_BIN

// Runs sluice with args, input on standard input; output and errors go
// through files, so a large output cannot block the child.
inline Result run_sluice(const Temp_dir& dir, std::vector<std::string> args,
                         const std::string& input) {
  args.insert(args.begin(), SLUICE_BIN);
  return run_command(dir, std::move(args), input);
}

// A sluice command whose standard input stays open until the test closes it,
// with its output and errors readable while it runs.
class Live_sluice : public Live_command {
 public:
  explicit Live_sluice(std::vector<std::string> args) : Live_command(SLUICE_BIN, std::move(args)) {}
};

#endif  // SLUICE_BIN

}  // namespace e2e

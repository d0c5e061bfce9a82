// The builtin tools: the document-store operations, the shell, and checking
// and calling a program given as source text.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <variant>

#include "lib/docstore/docstore.h"
#include "lib/language/loader.h"
#include "lib/language/overloaded.h"
#include "lib/language/printer.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/spec.h"
#include "lib/sluice/tool_dispatch_internal.h"

namespace sluice::tool_dispatch::internal {

namespace {

namespace json = language::json;
namespace syntax = language::syntax;
namespace sl = spawn::spawn_lib;
using Clock = std::chrono::steady_clock;
using runtime::error::Category;
using runtime::unique_fd::Unique_fd;

// Wraps a std::string as a JSON string value; the shorthand used for every string field of results
// and log lines below.
json::Value str(std::string s) { return json::Value::string(std::move(s)); }

// Writes, edits and deletes of the document store go one at a time in this
// process: two writes of one path would share its temporary file.
std::mutex& store_write_mutex() {
  // A function-local static, so it is created once and shared by every call thread of every loop
  // in this process, not per loop or per store.
  static std::mutex mu;
  return mu;
}

// Reads the fields of one builtin's JSON input; every failure throws std::invalid_argument as
// "builtin <op>: <what>". It keeps a reference to the input, so it must not outlive the value it
// was built from.
class Arguments {
 public:
  Arguments(std::string op, const json::Value& input) : op_(std::move(op)), input_(input) {
    // Checked once here, so no accessor below has to deal with an array, string or null input.
    if (!input_.is_object()) {
      fail("input must be an object");
    }
  }

  // A missing key and a key whose value is not a string fail the same way.
  std::string string(std::string_view key) const {
    const json::Value* v = input_.find(key);
    if (v == nullptr || !v->is_string()) {
      fail("\"" + std::string(key) + "\" must be a string");
    }
    return v->as_string();
  }

  // Missing and null both give nullopt; any other non-string value still fails, through string().
  std::optional<std::string> optional_string(std::string_view key) const {
    const json::Value* v = input_.find(key);
    if (v == nullptr || v->is_null()) {
      return std::nullopt;
    }
    return string(key);
  }

  // Same rule as optional_string: absent or null is nullopt, anything present but not an integer
  // throws.
  std::optional<std::int64_t> optional_int(std::string_view key) const {
    const json::Value* v = input_.find(key);
    if (v == nullptr || v->is_null()) {
      return std::nullopt;
    }
    if (!v->is_int()) {
      fail("\"" + std::string(key) + "\" must be an integer");
    }
    return v->as_int();
  }

  // A count that fits an int; negative counts as 0.
  std::optional<int> optional_count(std::string_view key) const {
    std::optional<std::int64_t> n = optional_int(key);
    if (!n) {
      return std::nullopt;
    }
    // Clamping before the cast keeps the value inside int: -5 gives 0, and 5000000000 gives
    // 1073741824 (1 << 30).
    return static_cast<int>(std::clamp<std::int64_t>(*n, 0, 1 << 30));
  }

  // Raw access for a value of any JSON type; nullptr when the key is absent.
  const json::Value* find(std::string_view key) const { return input_.find(key); }

 private:
  [[noreturn]] void fail(const std::string& what) const {
    throw std::invalid_argument("builtin " + op_ + ": " + what);
  }

  const std::string op_;
  const json::Value& input_;
};

// Maps each docstore error kind to a category and code; the detail is the store's own text, and no
// source is attached. Path traversal and permission failures share "docstore_denied".
Tool_response store_error(const Call& call, const docstore::Error& e) {
  const auto answer = [&](Category category, const char* code) {
    return tool_error_response(std::nullopt, call.id, category, code, docstore::error_to_string(e));
  };
  return std::visit(language::overloaded{
                        [&](const docstore::Path_traversal&) {
                          return answer(Category::denied, "docstore_denied");
                        },
                        [&](const docstore::Permission_denied&) {
                          return answer(Category::denied, "docstore_denied");
                        },
                        [&](const docstore::Not_found&) {
                          return answer(Category::not_found, "docstore_not_found");
                        },
                        [&](const docstore::Invalid_pattern&) {
                          return answer(Category::invalid, "docstore_invalid");
                        },
                        [&](const docstore::Io_error&) {
                          return answer(Category::unavailable, "docstore_io_error");
                        },
                    },
                    e);
}

std::string root_of(const Loop_options& o) {
  // With no docroot, the process's working directory at the time of this call is used, so a later
  // chdir changes where the store and the shell run.
  return o.docroot ? *o.docroot : std::filesystem::current_path().string();
}

docstore::Store open_store(const Call& call) {
  try {
    return docstore::create(root_of(call.options));
  } catch (...) {
    runtime::log::error("builtin_tool", {{"error", str(runtime::error::current_exception_text())},
                                         {"tool_call_id", str(call.id)}});
    throw;
  }
}

// Gives one shape to every store operation: an error result becomes an error answer, a value is
// turned into JSON by to_value and answered as success.
template <typename T, typename F>
Tool_response with_store_result(const Call& call, const docstore::Result<T>& r, F to_value) {
  if (!r.ok()) {
    return store_error(call, r.error());
  }
  return success(call, to_value(r.value()));
}

json::Value ok_true() { return json::Value::object({{"ok", json::Value::boolean(true)}}); }

Tool_response shell(const Call& call, const Arguments& args) {
  const Loop_options& o = call.options;
  const std::string command = args.string("command");
  runtime::log::info(
      "builtin_tool",
      {{"op", str("shell")}, {"command", str(command)}, {"tool_call_id", str(call.id)}});
  // stdout, stderr and exit_code are always present; truncated and timed_out appear only when
  // true, so their absence means false.
  const auto result = [&](std::string out, std::string err, int code, bool truncated,
                          bool timed_out) {
    std::vector<json::Member> members{{"stdout", str(std::move(out))},
                                      {"stderr", str(std::move(err))},
                                      {"exit_code", json::Value::integer(code)}};
    if (truncated) {
      members.push_back({"truncated", json::Value::boolean(true)});
    }
    if (timed_out) {
      members.push_back({"timed_out", json::Value::boolean(true)});
    }
    return success(call, json::Value::object(std::move(members)));
  };
  const std::string root = root_of(o);
  // O_CLOEXEC keeps the original descriptor out of the child; the fchdir action below still uses
  // it before the shell starts.
  const Unique_fd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    runtime::log::error("builtin_shell", {{"event", str("chdir_failed")},
                                          {"path", str(root)},
                                          {"detail", str(std::strerror(errno))}});
    // An unusable root is reported as a normal result with exit code 2 and empty output, not as an
    // error answer.
    return result("", "", 2, false, false);
  }
  const Unique_fd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!null_in) {
    // Unlike the directory case, a missing /dev/null is treated as a failure of the dispatcher and
    // thrown.
    throw std::system_error(errno, std::generic_category(), "open /dev/null");
  }
  auto [out_read, out_write] = make_pipe();
  auto [err_read, err_write] = make_pipe();

  // The shell leads a process group of its own, so that a time-out ends
  // everything it started; it gets the pass-through environment only (no
  // credentials) and default signal handling.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto a standard descriptor clears close-on-exec on the copy, so the shell gets these
  // three while the originals stay closed in it.
  posix_spawn_file_actions_adddup2(&actions, null_in.get(), STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out_write.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err_write.get(), STDERR_FILENO);
  posix_spawn_file_actions_addfchdir_np(&actions, dir.get());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all;
  sigset_t none;
  sigfillset(&all);
  sigemptyset(&none);
  // Every signal is reset to its default and the mask is emptied, so ignored or blocked signals of
  // this process do not reach the shell.
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  // Group 0 makes the child's own pid its process group id, which is what the group kill in
  // supervise_child relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<std::string> env = sl::build_env({});
  // The pointers point into env, which must stay alive until posix_spawn has returned.
  std::vector<char*> envp;
  for (std::string& e : env) {
    envp.push_back(e.data());
  }
  envp.push_back(nullptr);
  std::string sh = "/bin/sh";
  std::string dash_c = "-c";
  // posix_spawn takes non-const char pointers, so the command is copied into writable strings
  // rather than passed from the const value.
  std::string cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, sh.c_str(), &actions, &attr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The parent drops its write ends right away; otherwise the pipes would never report end of file
  // to the reader.
  out_write.reset();
  err_write.reset();
  if (rc != 0) {
    runtime::log::error(
        "builtin_shell",
        {{"event", str("execve_failed")}, {"binary", str(sh)}, {"detail", str(std::strerror(rc))}});
    // A failed spawn is answered like a shell that could not run its command: exit code 127, empty
    // output, not an error answer.
    return result("", "", 127, false, false);
  }
  // No stdin descriptor is passed (the child already reads /dev/null); both streams share one cap,
  // the deadline is measured from now, and the grace is zero, so a time-out kills without waiting.
  const Child_result r = supervise_child(
      pid, Unique_fd(), std::move(out_read), std::move(err_read),
      Child_options{
          .input = {},
          .out_cap = o.output_cap,
          .err_cap = o.output_cap,
          .deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(o.shell_timeout),
          .group = true,
          .grace = std::chrono::milliseconds(0)},
      call.stop);
  // Cancellation wins over any output collected: the caller gets the same "tool_cancelled" error
  // the loop uses at shutdown.
  if (r.stopped) {
    return tool_error_response(std::nullopt, call.id, Category::unavailable, "tool_cancelled",
                               "tool dispatch cancelled during shutdown");
  }
  // A normal exit keeps its status; death by a signal follows the shell convention 128 + signal,
  // so SIGKILL (9) reports 137; any other status becomes 1.
  const int code = WIFEXITED(r.wait_status)     ? WEXITSTATUS(r.wait_status)
                   : WIFSIGNALED(r.wait_status) ? 128 + WTERMSIG(r.wait_status)
                                                : 1;
  return result(r.out, r.err, code, r.out_truncated || r.err_truncated, r.timed_out);
}

Tool_response check(const Call& call, const Arguments& args) {
  const std::string source = args.string("source");
  try {
    // Relative `use` paths resolve against the docroot (or working directory), and "<check>" is
    // the name used for the source text.
    const syntax::Program program = language::loader::load_string(source, call.options.search_path,
                                                                  root_of(call.options), "<check>");
    runtime::spec::validate_program(program);
  } catch (const std::exception& e) {
    return success(
        call, json::Value::object({{"ok", json::Value::boolean(false)}, {"error", str(e.what())}}));
  }
  return success(call, ok_true());
}

Tool_response call_program(const Call& call, const Arguments& args) {
  const std::string source = args.string("source");
  if (!call.options.call_pipeline) {
    // Thrown only after "source" has been read, so a missing source is reported before a missing
    // runner.
    throw std::invalid_argument("builtin call: no pipeline runner");
  }
  const json::Value* input = args.find("input");
  // An absent "input" is passed as a default-constructed JSON value; call.stop lets a cancelled
  // call stop the pipeline.
  auto [text, is_error] =
      call.options.call_pipeline(source, input == nullptr ? json::Value() : *input, call.stop);
  // The runner's text and error flag are answered as they are, with no wrapping.
  return Tool_response{.id = call.id, .content = std::move(text), .is_error = is_error};
}

Tool_response run_builtin(const Call& call, syntax::Builtin_op op, const std::string& name,
                          const json::Value& input) {
  using syntax::Builtin_op;
  // Built before the switch, so an input that is not an object fails for every operation, tool or
  // not.
  const Arguments args(name, input);
  switch (op) {
    case Builtin_op::read: {
      const docstore::Store store = open_store(call);
      const std::string path = args.string("path");
      // offset defaults to 0; a missing count is passed on as nullopt for the store to decide.
      return with_store_result(call,
                               docstore::read(store, path, args.optional_int("offset").value_or(0),
                                              args.optional_int("count")),
                               [](const std::string& text) {
                                 return json::Value::object({{"content", str(text)}});
                               });
    }
    case Builtin_op::write: {
      const docstore::Store store = open_store(call);
      const std::string path = args.string("path");
      const std::string content = args.string("content");
      // The lock is taken only after every argument has been read, so a malformed request never
      // waits behind another write.
      std::scoped_lock lock(store_write_mutex());
      return with_store_result(call, docstore::write(store, path, content),
                               [](std::monostate) { return ok_true(); });
    }
    case Builtin_op::edit: {
      const docstore::Store store = open_store(call);
      const std::string path = args.string("path");
      const std::string pattern = args.string("pattern");
      const std::string replacement = args.string("replacement");
      std::scoped_lock lock(store_write_mutex());
      return with_store_result(call, docstore::edit(store, path, pattern, replacement), [](int n) {
        return json::Value::object({{"replacements", json::Value::integer(n)}});
      });
    }
    case Builtin_op::grep: {
      const docstore::Store store = open_store(call);
      const std::string pattern = args.string("pattern");
      const std::optional<std::string> path = args.optional_string("path");
      return with_store_result(
          call,
          docstore::grep(
              store, pattern, path ? std::optional<std::string_view>(*path) : std::nullopt,
              args.optional_count("max_results").value_or(docstore::default_grep_max_results)),
          [](const std::vector<docstore::Grep_match>& matches) {
            std::vector<json::Value> items;
            for (const docstore::Grep_match& m : matches) {
              items.push_back(
                  json::Value::object({{"file", str(m.file)},
                                       {"line_number", json::Value::integer(m.line_number)},
                                       {"line", str(m.line)}}));
            }
            return json::Value::object({{"matches", json::Value::array(std::move(items))}});
          });
    }
    case Builtin_op::list: {
      const docstore::Store store = open_store(call);
      const std::optional<std::string> prefix = args.optional_string("prefix");
      return with_store_result(
          call,
          docstore::list(
              store, prefix ? std::optional<std::string_view>(*prefix) : std::nullopt,
              args.optional_count("max_results").value_or(docstore::default_list_max_results)),
          [](const docstore::List_result& l) {
            std::vector<json::Value> paths;
            for (const std::string& p : l.paths) {
              paths.push_back(str(p));
            }
            return json::Value::object({{"paths", json::Value::array(std::move(paths))},
                                        {"truncated", json::Value::boolean(l.truncated)}});
          });
    }
    case Builtin_op::delete_: {
      const docstore::Store store = open_store(call);
      const std::string path = args.string("path");
      runtime::log::info(
          "builtin_tool",
          {{"op", str("delete")}, {"path", str(path)}, {"tool_call_id", str(call.id)}});
      // The delete is logged before the lock, so the log line appears even while another write
      // holds it.
      std::scoped_lock lock(store_write_mutex());
      return with_store_result(call, docstore::delete_(store, path),
                               [](std::monostate) { return ok_true(); });
    }
    case Builtin_op::shell:
      return shell(call, args);
    case Builtin_op::check:
      return check(call, args);
    case Builtin_op::call:
      return call_program(call, args);
    case Builtin_op::id:
    case Builtin_op::copy:
    case Builtin_op::merge:
    case Builtin_op::discard:
    case Builtin_op::empty:
    case Builtin_op::barrier:
    case Builtin_op::format_json:
    case Builtin_op::parse_json:
    case Builtin_op::merge_any:
    case Builtin_op::merge_all:
      // These operations are not tools; they fall through to the throw below, as would any value
      // outside the enum.
      break;
  }
  throw std::invalid_argument("builtin " + name + ": not a tool operation");
}

}  // namespace

Tool_response execute_builtin(const Call& call, syntax::Builtin_op op, const json::Value& input) {
  const auto started = Clock::now();
  // The printed operation name is used both in the log line and in every argument error message.
  const std::string name = language::printer::string_of_builtin_op(op);
  bool ok = false;
  // Logged however the call ends.
  struct Log_line {
    const Call& call;
    const std::string& name;
    const Clock::time_point& started;
    const bool& ok;
    // Runs on a normal return and when run_builtin throws; in the second case ok is still false.
    ~Log_line() {
      try {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started).count();
        runtime::log::info("builtin_tool", {{"op", str(name)},
                                            {"duration_ms", json::Value::integer(ms)},
                                            {"ok", json::Value::boolean(ok)},
                                            {"tool_call_id", str(call.id)}});
      } catch (...) {
        // A log line that cannot be made is not the call's failure.
      }
    }
  } log_line{call, name, started, ok};
  Tool_response r = run_builtin(call, op, name, input);
  // Set only after run_builtin returns, so a thrown exception is logged as ok false; an error
  // answer such as a store failure is also logged false.
  ok = !r.is_error;
  return r;
}

}  // namespace sluice::tool_dispatch::internal

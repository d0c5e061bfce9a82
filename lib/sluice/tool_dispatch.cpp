#include "lib/sluice/tool_dispatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <variant>

#include "lib/runtime/config_interp.h"
#include "lib/runtime/log.h"
#include "lib/runtime/thread_name.h"
#include "lib/sluice/tool_dispatch_internal.h"

namespace sluice::tool_dispatch {

namespace json = language::json;
namespace syntax = language::syntax;
namespace validation = language::validation;
using runtime::error::Category;
using runtime::error::current_exception_text;
using runtime::unique_fd::Unique_fd;
using runtime::unique_fd::write_all;

namespace {

json::Value str(std::string s) { return json::Value::string(std::move(s)); }

// The longest request line taken; a longer one is dropped.
constexpr std::size_t max_request_bytes = std::size_t{64} << 20;

constexpr std::string_view cancelled_detail = "tool dispatch cancelled during shutdown";

Tool_response cancelled(std::string id) {
  return tool_error_response(std::nullopt, std::move(id), Category::unavailable, "tool_cancelled",
                             std::string(cancelled_detail));
}

// An eventfd that becomes readable once stop is requested.
class Stop_fd {
 public:
  explicit Stop_fd(const std::stop_token& stop)
      : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)), on_stop_(stop, [this] { notify(); }) {
    if (!fd_) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
  }
  int fd() const { return fd_.get(); }

 private:
  void notify() noexcept {
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(fd_.get(), &one, sizeof one);
    (void)ignored;
  }

  Unique_fd fd_;
  // Last: gone before the descriptor it writes to.
  std::stop_callback<std::function<void()>> on_stop_;
};

const syntax::Config_value* config_find(const syntax::Config_pairs& config, std::string_view key) {
  for (const auto& [k, v] : config) {
    if (k == key) {
      return v.get();
    }
  }
  return nullptr;
}

// A string configuration value with its environment references filled in.
std::optional<std::string> config_string(const syntax::Config_pairs& config, std::string_view key) {
  const syntax::Config_value* v = config_find(config, key);
  const auto* s = v == nullptr ? nullptr : std::get_if<syntax::config::String>(&v->v);
  if (s == nullptr) {
    return std::nullopt;
  }
  return runtime::config_interp::interpolate_string(key, s->text);
}

// One cached MCP connection: connected once, by the first call that needs
// it; a failed connection is tried again by the next call.
struct Mcp_slot {
  std::once_flag connected;
  // Written once inside the call_once, read after it.
  std::shared_ptr<mcp_client::Connection> connection;
};

// The state of one loop (see tool_dispatch_loop). The reading thread starts
// the calls; each call thread answers its request.
class Loop {
 public:
  Loop(Unique_fd responses, const Loop_options& options, const std::stop_token& shutdown)
      : responses_(std::move(responses)), options_(options), shutdown_(shutdown) {}
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Never throws.
  void run(const Unique_fd& requests) noexcept {
    try {
      read_requests(requests);
    } catch (...) {
      // The calls already started are still answered (or cancelled).
      runtime::log::error("tool_dispatch", {{"event", str("read_failed")},
                                            {"agent", str(options_.agent)},
                                            {"detail", str(current_exception_text())}});
    }
    finish();
  }

 private:
  // A call thread and whether its body has ended.
  struct Running {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };

  void read_requests(const Unique_fd& requests) {
    Stop_fd stopped(shutdown_);
    std::string buf;
    std::size_t scanned = 0;
    char chunk[65536];
    for (;;) {
      if (shutdown_.stop_requested()) {
        return;
      }
      pollfd fds[2] = {{.fd = requests.get(), .events = POLLIN, .revents = 0},
                       {.fd = stopped.fd(), .events = POLLIN, .revents = 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) {
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "poll on tool requests");
      }
      if (shutdown_.stop_requested()) {
        return;
      }
      const ssize_t n = ::read(requests.get(), chunk, sizeof chunk);
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) {
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "read of tool requests");
      }
      if (n == 0) {
        // A last line without its newline still counts.
        if (!buf.empty()) {
          take_line(buf);
        }
        return;
      }
      buf.append(chunk, static_cast<std::size_t>(n));
      std::size_t start = 0;
      for (std::size_t nl; (nl = buf.find('\n', scanned)) != std::string::npos;) {
        take_line(std::string_view(buf).substr(start, nl - start));
        start = scanned = nl + 1;
        if (shutdown_.stop_requested()) {
          return;
        }
      }
      buf.erase(0, start);
      scanned = buf.size();
      if (buf.size() > max_request_bytes) {
        runtime::log::warn("tool_request_malformed",
                           {{"agent", str(options_.agent)},
                            {"detail", str("request line longer than " +
                                           std::to_string(max_request_bytes) + " bytes")}});
        buf.clear();
        scanned = 0;
        skipping_ = true;
      }
    }
  }

  // One request line: parsed and started, or logged and skipped.
  void take_line(std::string_view line) {
    if (skipping_) {
      // The rest of a line that was too long.
      skipping_ = false;
      return;
    }
    if (line.find_first_not_of(" \t\r") == std::string_view::npos) {
      return;
    }
    json::Value request;
    try {
      request = json::parse(line);
    } catch (const json::Parse_error& e) {
      runtime::log::warn("tool_request_malformed",
                         {{"agent", str(options_.agent)}, {"detail", str(e.what())}});
      return;
    }
    const json::Value* id = request.is_object() ? request.find("id") : nullptr;
    const json::Value* name = request.is_object() ? request.find("name") : nullptr;
    const json::Value* input = request.is_object() ? request.find("input") : nullptr;
    if (id == nullptr || !id->is_string()) {
      runtime::log::warn("tool_request_malformed",
                         {{"agent", str(options_.agent)}, {"detail", str("no string \"id\"")}});
      return;
    }
    if (shutdown_.stop_requested()) {
      return;
    }
    if (name == nullptr || !name->is_string()) {
      // Answered, so that the agent does not wait for it.
      write_response(tool_error_response(std::nullopt, id->as_string(), Category::invalid,
                                         "dispatch_error",
                                         "malformed tool request: no string \"name\""));
      return;
    }
    start_call(id->as_string(), name->as_string(), input == nullptr ? json::Value() : *input);
  }

  void start_call(std::string id, std::string name, json::Value input) {
    // Calls that have ended are joined (at once) so that the list stays short.
    std::erase_if(calls_, [](const Running& r) { return r.done->load(); });
    {
      std::scoped_lock lock(inflight_mu_);
      inflight_.insert(id);
      ++count_;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    try {
      calls_.push_back(Running{
          .done = done,
          .thread = std::jthread([this, done, id = std::move(id), name = std::move(name),
                                  input = std::move(input)](const std::stop_token& stop) {
            runtime::thread_name::set("tool-call");
            serve(id, name, input, stop);
            done->store(true);
          }),
      });
    } catch (...) {
      // No thread: the request is answered here.
      const std::string detail = current_exception_text();
      settle(
          tool_error_response(std::nullopt, id, Category::unavailable, "dispatch_error", detail));
    }
  }

  // The body of a call thread: never throws.
  void serve(const std::string& id, const std::string& name, const json::Value& input,
             const std::stop_token& stop) noexcept {
    Tool_response response;
    try {
      response = answer(id, name, input, stop);
    } catch (...) {
      response = tool_error_response(std::nullopt, id, Category::unavailable, "dispatch_error",
                                     current_exception_text());
    }
    settle(response);
  }

  Tool_response answer(const std::string& id, const std::string& name, const json::Value& input,
                       const std::stop_token& stop) {
    if (cancelling(stop)) {
      return cancelled(id);
    }
    if (std::optional<Tool_response> refusal = approval_result(id, name, input, stop)) {
      return std::move(*refusal);
    }
    if (cancelling(stop)) {
      return cancelled(id);
    }
    const internal::Call call{.options = options_, .id = id, .stop = stop};
    if (const syntax::Binding* tool = find_tool(name)) {
      return dispatch_tool(call, *tool, input);
    }
    return dispatch_mcp_tool(call, name, input);
  }

  bool cancelling(const std::stop_token& stop) const {
    return stop.stop_requested() || shutdown_.stop_requested();
  }

  // Writes the response unless the id was cancelled meanwhile (its
  // cancellation was the answer), then counts the call out.
  void settle(const Tool_response& response) {
    bool answer = false;
    {
      std::scoped_lock lock(inflight_mu_);
      if (auto it = inflight_.find(response.id); it != inflight_.end()) {
        inflight_.erase(it);
        answer = true;
      }
    }
    // Once the id is out of the set, nobody else answers it.
    if (answer) {
      write_response(response);
    }
    {
      std::scoped_lock lock(inflight_mu_);
      --count_;
    }
    inflight_cv_.notify_all();
  }

  void write_response(const Tool_response& response) {
    std::string line = response_line(response);
    line.push_back('\n');
    std::scoped_lock lock(write_mu_);
    // A reader that has gone away drops the answer.
    write_all(responses_.get(), line);
  }

  // Nothing when the call may go ahead; else its answer.
  std::optional<Tool_response> approval_result(const std::string& id, const std::string& name,
                                               const json::Value& input,
                                               const std::stop_token& stop) {
    if (cancelling(stop)) {
      return cancelled(id);
    }
    if (!options_.approval) {
      return std::nullopt;
    }
    Approval_request request;
    {
      // One question at a time: a call waits for its turn here, unless its
      // tool is approved for good (also by the answer it waited for).
      std::unique_lock lock(approval_mu_);
      if (!approval_cv_.wait(lock, stop, [&] { return !approving_ || always_.contains(name); })) {
        return cancelled(id);
      }
      if (always_.contains(name)) {
        return std::nullopt;
      }
      approving_ = true;
      ++approvals_;
      request = Approval_request{.id = "tc-" + options_.agent + "-" + std::to_string(approvals_),
                                 .tool = name,
                                 .input = input,
                                 .agent = options_.agent};
    }
    std::optional<Approval_decision> decision;
    std::exception_ptr failure;
    try {
      decision = options_.approval(request, stop);
    } catch (const Approval_shutdown&) {
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::scoped_lock lock(approval_mu_);
      approving_ = false;
      if (decision && decision->approved && decision->remember == "always") {
        always_.insert(name);
      }
    }
    approval_cv_.notify_all();
    if (failure) {
      std::rethrow_exception(failure);
    }
    if (!decision || cancelling(stop)) {
      return cancelled(id);
    }
    if (!decision->approved) {
      return tool_error_response(std::nullopt, id, Category::denied, "tool_denied",
                                 "tool call denied by operator");
    }
    return std::nullopt;
  }

  // The agent's tool binding the model calls name: its full name, or the
  // name after its last "." under which it is offered.
  const syntax::Binding* find_tool(const std::string& name) const {
    for (const syntax::Binding& b : options_.tools) {
      if (b.name == name) {
        return &b;
      }
    }
    for (const syntax::Binding& b : options_.tools) {
      if (syntax::short_name(b.name) == name) {
        return &b;
      }
    }
    return nullptr;
  }

  const syntax::Binding& find_process(const syntax::Binding& tool, const std::string& name) const {
    for (const syntax::Binding& b : options_.program.bindings) {
      if (b.name == name) {
        return b;
      }
    }
    throw std::runtime_error("tool " + tool.name + ": process '" + name + "' not found");
  }

  // The input as the tool's own type sees it: a model calls a tool whose
  // input is not a record with {"input": value}, the only form its schema
  // allows.
  json::Value unwrapped_input(const syntax::Binding& tool, const json::Value& input) const {
    if (!tool.input || !input.is_object() || input.members().size() != 1 ||
        input.members().front().key != "input") {
      return input;
    }
    const syntax::Type_expr_ptr resolved = validation::resolve(*options_.env, *tool.input);
    if (std::holds_alternative<syntax::type::Record>(resolved->v)) {
      return input;
    }
    return input.members().front().value;
  }

  Tool_response dispatch_tool(const internal::Call& call, const syntax::Binding& tool,
                              const json::Value& input) {
    try {
      json::Value value = unwrapped_input(tool, input);
      if (tool.input) {
        validation::Validation_result checked =
            validation::check(*options_.env, *tool.input, value);
        if (!checked.ok()) {
          throw std::runtime_error("input validation failed: " +
                                   validation::error_string(checked.errors));
        }
        value = std::move(checked.value);
      }
      if (const auto* b = std::get_if<syntax::impl::Builtin>(&tool.impl)) {
        return internal::execute_builtin(call, b->op, value);
      }
      if (const auto* l = std::get_if<syntax::impl::Lower>(&tool.impl)) {
        return internal::execute_tool(call, tool, find_process(tool, l->process), value);
      }
      if (const auto* t = std::get_if<syntax::impl::Tool>(&tool.impl)) {
        return configured_tool(call, tool, *t, value);
      }
      // A tool binding that is a process itself (a map, an operator, or an
      // agent marked as a tool) runs as its own process binding.
      return internal::execute_tool(call, tool, tool, value);
    } catch (...) {
      return tool_error_response(std::nullopt, call.id, Category::unavailable, "mcp_error",
                                 current_exception_text());
    }
  }

  Tool_response configured_tool(const internal::Call& call, const syntax::Binding& tool,
                                const syntax::impl::Tool& impl, const json::Value& input) {
    if (const syntax::Config_value* process = config_find(impl.config, "process")) {
      if (const auto* ident = std::get_if<syntax::config::Ident>(&process->v)) {
        return internal::execute_tool(call, tool, find_process(tool, ident->name), input);
      }
      if (const auto* s = std::get_if<syntax::config::String>(&process->v)) {
        return internal::execute_tool(call, tool, find_process(tool, s->text), input);
      }
      throw std::runtime_error("tool " + tool.name + ": 'process' must name a process binding");
    }
    if (config_find(impl.config, "mcp") != nullptr) {
      return configured_mcp_tool(call, tool, impl, input);
    }
    throw std::runtime_error("tool requires 'process', 'mcp', or structural impl");
  }

  Tool_response configured_mcp_tool(const internal::Call& call, const syntax::Binding& tool,
                                    const syntax::impl::Tool& impl, const json::Value& input) {
    const syntax::Config_value* name = config_find(impl.config, "name");
    if (name == nullptr) {
      throw std::runtime_error("tool " + tool.name + ": mcp config requires 'name' key");
    }
    const auto* name_text = std::get_if<syntax::config::String>(&name->v);
    if (name_text == nullptr) {
      throw std::runtime_error("tool " + tool.name + ": 'name' must be a string");
    }
    const syntax::Config_value* mcp = config_find(impl.config, "mcp");
    syntax::Config_pairs entry;
    if (std::holds_alternative<syntax::config::String>(mcp->v)) {
      entry.emplace_back("url", std::make_shared<const syntax::Config_value>(*mcp));
    } else if (const auto* dict = std::get_if<syntax::config::Dict>(&mcp->v)) {
      entry = dict->pairs;
    } else {
      throw std::runtime_error("tool mcp config must be a string URL or an object");
    }
    std::string key;
    if (std::optional<std::string> command = config_string(entry, "command")) {
      key = "stdio:" + *command;
    } else {
      key = "http:" + config_string(entry, "url").value_or("");
    }
    std::shared_ptr<Mcp_slot> slot;
    {
      std::scoped_lock lock(mcp_mu_);
      std::shared_ptr<Mcp_slot>& s = mcp_cache_[key];
      if (s == nullptr) {
        s = std::make_shared<Mcp_slot>();
      }
      slot = s;
    }
    // Callers of one server wait for its first connection here; the cache
    // lock is not held meanwhile.
    std::call_once(slot->connected, [&] {
      spawn::spawn_lib::Mcp_server_result r = spawn::spawn_lib::connect_mcp_server(entry);
      if (r.connection == nullptr) {
        throw std::runtime_error(r.error);
      }
      slot->connection = std::move(r.connection);
    });
    mcp_client::Call_result r = slot->connection->call_tool(name_text->text, input);
    return Tool_response{.id = call.id, .content = std::move(r.text), .is_error = r.is_error};
  }

  Tool_response dispatch_mcp_tool(const internal::Call& call, const std::string& name,
                                  const json::Value& input) {
    struct Match {
      mcp_client::Connection* connection;
      const mcp_client::Mcp_tool* tool;
    };
    // The name offered to models is the qualified one; a server's own name
    // is taken when no qualified name matches.
    std::vector<Match> matches;
    for (bool qualified : {true, false}) {
      for (const std::shared_ptr<mcp_client::Connection>& c : options_.mcp) {
        for (const mcp_client::Mcp_tool& t : c->tools()) {
          if ((qualified ? t.qualified_name : t.name) == name) {
            matches.push_back(Match{c.get(), &t});
            break;
          }
        }
      }
      if (!matches.empty()) {
        break;
      }
    }
    if (matches.empty()) {
      return tool_error_response(std::nullopt, call.id, Category::not_found, "unknown_tool",
                                 "unknown tool: " + name + " (not found in any MCP server)");
    }
    if (matches.size() > 1) {
      std::vector<json::Value> servers;
      for (const Match& m : matches) {
        servers.push_back(str(m.connection->prefix()));
      }
      runtime::log::warn("mcp_tool_ambiguous", {{"name", str(name)},
                                                {"matched", json::Value::array(std::move(servers))},
                                                {"tool_call_id", str(call.id)}});
    }
    mcp_client::Call_result r =
        matches.front().connection->call_tool(matches.front().tool->name, input);
    return Tool_response{.id = call.id, .content = std::move(r.text), .is_error = r.is_error};
  }

  // The end of the requests: see tool_dispatch_loop.
  void finish() noexcept {
    bool cancel = shutdown_.stop_requested();
    if (!cancel) {
      std::unique_lock lock(inflight_mu_);
      // A shutdown while calls still run cancels them after all.
      cancel = !inflight_cv_.wait(lock, shutdown_, [&] { return count_ == 0; });
    }
    if (cancel) {
      std::multiset<std::string> ids;
      {
        std::scoped_lock lock(inflight_mu_);
        ids.swap(inflight_);
      }
      for (const std::string& id : ids) {
        write_response(cancelled(id));
      }
      for (Running& r : calls_) {
        r.thread.request_stop();
      }
    }
    // Every call observes its stop, so the joins end soon.
    calls_.clear();
    std::vector<std::shared_ptr<mcp_client::Connection>> connections = options_.mcp;
    {
      std::scoped_lock lock(mcp_mu_);
      for (auto& [key, slot] : mcp_cache_) {
        if (slot->connection != nullptr) {
          connections.push_back(slot->connection);
        }
      }
      mcp_cache_.clear();
    }
    for (const auto& c : connections) {
      try {
        c->shutdown();
      } catch (...) {
        runtime::log::warn("mcp_shutdown", {{"error", str(current_exception_text())}});
      }
    }
    responses_.reset();
  }

  Unique_fd responses_;
  const Loop_options& options_;
  const std::stop_token shutdown_;
  // Reading thread only.
  bool skipping_ = false;
  std::vector<Running> calls_;

  std::mutex inflight_mu_;
  std::condition_variable_any inflight_cv_;
  // Ids answered by their call or by a cancellation, whichever takes them
  // out first. guarded by inflight_mu_
  std::multiset<std::string> inflight_;
  // Calls whose threads have not finished settling. guarded by inflight_mu_
  int count_ = 0;

  // Held while a response line is written.
  std::mutex write_mu_;

  std::mutex approval_mu_;
  std::condition_variable_any approval_cv_;
  // A question is with the operator. guarded by approval_mu_
  bool approving_ = false;
  // Tools approved for the rest of the loop. guarded by approval_mu_
  std::set<std::string> always_;
  // Questions asked so far. guarded by approval_mu_
  int approvals_ = 0;

  std::mutex mcp_mu_;
  // MCP servers named by tool bindings, by "stdio:<command>" or
  // "http:<url>". guarded by mcp_mu_
  std::map<std::string, std::shared_ptr<Mcp_slot>> mcp_cache_;
};

}  // namespace

std::string response_line(const Tool_response& response) {
  std::string out;
  json::write(out, json::Value::object({{"id", str(response.id)},
                                        {"content", str(response.content)},
                                        {"is_error", json::Value::boolean(response.is_error)}}));
  return out;
}

Tool_response tool_error_response(const std::optional<std::string>& source, std::string id,
                                  Category category, std::string code, std::string detail) {
  runtime::error::Extra extra;
  if (source) {
    extra.push_back({"source", str(*source)});
  }
  return Tool_response{.id = std::move(id),
                       .content = runtime::error::to_string(runtime::error::make(
                           category, std::move(code), std::move(detail), std::move(extra))),
                       .is_error = true};
}

void tool_dispatch_loop(Unique_fd requests, Unique_fd responses, const Loop_options& options,
                        const std::stop_token& shutdown) {
  try {
    Loop loop(std::move(responses), options, shutdown);
    loop.run(requests);
  } catch (...) {
    runtime::log::error("tool_dispatch", {{"event", str("failed")},
                                          {"agent", str(options.agent)},
                                          {"detail", str(current_exception_text())}});
  }
}

}  // namespace sluice::tool_dispatch

/*
 * Runs one agent process that reads JSON messages from its data input, answers each with a model
 * turn, and writes the answers to its output. run() loads the spec and environment and builds an
 * Agent. serve() then opens the sockets, wires the turn callbacks, loops over input until end of
 * stream, a stop, the message limit or a failure, and keeps serving the control input until a
 * stop. The main thread shares only control_ with the control reader thread and the signal watcher
 * thread; it holds control_'s lock to read pause, stop and memory requests and releases it around
 * every socket send. shutdown() ends every written stream, closes the sockets and context, and
 * joins both helpers.
 */
#include "bin/agent/agent.h"

#include <poll.h>
#include <sys/eventfd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "bin/agent/config.h"
#include "bin/agent/control.h"
#include "bin/agent/dispatch.h"
#include "bin/agent/endpoints.h"
#include "bin/agent/loop.h"
#include "bin/agent/telemetry.h"
#include "lib/agent/pinning.h"
#include "lib/client/provider.h"
#include "lib/client/provider_error.h"
#include "lib/client/tool_name_codec.h"
#include "lib/client/translate.h"
#include "lib/fabric/payload.h"
#include "lib/fabric/provenance.h"
#include "lib/language/overloaded.h"
#include "lib/runtime/entry.h"
#include "lib/runtime/error.h"
#include "lib/runtime/log.h"
#include "lib/runtime/thread_name.h"
#include "lib/runtime/unique_fd.h"

namespace agent_cmd::agent {

namespace {

namespace json = language::json;
namespace zmq = transport::transport_zmq;
using json::Member;
using json::Value;
using runtime::error::Process_error;
namespace pinning = ::agent::pinning;

// How long the end-of-stream marks of the shutdown wait for a peer, and how
// long the sockets that carry them linger on close.
constexpr std::chrono::milliseconds eof_wait{2000};
constexpr int shutdown_linger_ms = 2000;
// The readiness socket carries one message and is closed right after it, so it gets a shorter
// linger than the shutdown sockets.
constexpr int ready_linger_ms = 1000;

// Where the control reader pokes the main loop.
constexpr std::string_view wake_endpoint = "inproc://sluice-agent-wake";

// True for an empty string as well, because find_first_not_of then returns npos.
bool is_blank(std::string_view s) {
  return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos;
}

Value str(std::string_view s) { return Value::string(std::string(s)); }

// Turns the interrupting signals that runtime::entry catches into a stop.
// Ends when it has done so or when quit() is called.
class Signal_watcher {
 public:
  // When runtime::entry has no interrupt descriptor, neither the eventfd nor the thread is
  // created, and quit() then does nothing. The thread captures this, and copying is deleted, so
  // the object must stay where it was emplaced.
  explicit Signal_watcher(control::Control& control) {
    const int interrupt_fd = runtime::entry::interrupt_fd();
    if (interrupt_fd < 0) {
      return;
    }
    quit_ = runtime::unique_fd::Unique_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!quit_) {
      throw std::system_error(errno, std::generic_category(), "eventfd");
    }
    thread_ = std::jthread([this, interrupt_fd, &control] { watch(interrupt_fd, control); });
  }
  ~Signal_watcher() { quit(); }
  Signal_watcher(const Signal_watcher&) = delete;
  Signal_watcher& operator=(const Signal_watcher&) = delete;

  // Writing to the eventfd makes the watcher's poll return so the join can finish. After the join
  // the thread is no longer joinable, so later calls, including the destructor's, do nothing.
  void quit() noexcept {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(quit_.get(), &one, sizeof one);
      thread_.join();
    }
  }

 private:
  // Blocks in poll with no timeout on both descriptors. EINTR is retried. A poll error or a
  // readable quit descriptor ends the thread without a stop.
  void watch(int interrupt_fd, control::Control& control) noexcept {
    runtime::thread_name::set("agent-signals");
    std::array<pollfd, 2> fds{pollfd{.fd = interrupt_fd, .events = POLLIN, .revents = 0},
                              pollfd{.fd = quit_.get(), .events = POLLIN, .revents = 0}};
    for (;;) {
      const int n = ::poll(fds.data(), fds.size(), -1);
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n < 0 || (fds[1].revents & POLLIN) != 0) {
        return;
      }
      // Readable alone is not enough: the stop is requested only when runtime::entry confirms an
      // interrupt. Otherwise the loop polls again. After one stop the thread ends.
      if ((fds[0].revents & POLLIN) != 0 && runtime::entry::interrupt_requested()) {
        try {
          runtime::log::info(
              "signal",
              {{.key = "signal", .value = Value::integer(runtime::entry::interrupt_signal())}});
        } catch (...) {
          // The stop below matters more than the log line.
        }
        control.request_stop();
        return;
      }
      fds[0].revents = 0;
    }
  }

  runtime::unique_fd::Unique_fd quit_;
  std::jthread thread_;
};

// How the data loop ended.
enum class Loop_end { input_ended, stopped, max_messages, failed };

// One agent process from its sockets to its shutdown. Used by the main
// thread only; the control reader and the signal watcher reach it through
// control_ alone.
class Agent {
 public:
  Agent(config::Loaded loaded, endpoints::Endpoints eps, client::types::Provider_ptr provider,
        std::string name, std::optional<std::string> mcp_tools)
      : program_(std::move(loaded.program)),
        cfg_(std::move(loaded.config)),
        eps_(std::move(eps)),
        provider_(std::move(provider)),
        name_(std::move(name)),
        mcp_tools_(std::move(mcp_tools)),
        ctx_(zmq::create_context()) {}
  // shutdown() is idempotent, so running it here after serve() has already run it does nothing.
  ~Agent() { shutdown(); }
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Steps from the sockets to the shutdown; throws the error that failed a
  // message, after the shutdown.
  void serve();

 private:
  bool start();
  void build_turn_config();
  Loop_end data_loop();
  Loop_end answer(std::string_view data);
  void report_failure(const Process_error& e);
  void after_input(Loop_end end);
  void serve_pause(std::unique_lock<std::mutex>& lock);
  void serve_memory_request(std::unique_lock<std::mutex>& lock);
  Value memory_reply(bool openai) const;
  void send_reply(const Value& reply);
  std::string runtime_context_block() const;
  void shutdown() noexcept;

  language::syntax::Program program_;
  config::Agent_config cfg_;
  endpoints::Endpoints eps_;
  client::types::Provider_ptr provider_;
  std::string name_;
  std::optional<std::string> mcp_tools_;

  // The only state shared with the control reader and signal watcher threads. Its lock guards the
  // pause, stop and memory-request state.
  control::Control control_;
  zmq::Context ctx_;
  // Empty until start(). It is reset in shutdown() before the context is destroyed.
  std::optional<endpoints::Sockets> sockets_;
  // Read by the main loop beside the data input; the control reader pokes it.
  std::optional<zmq::Socket> wake_;
  telemetry::Writer telemetry_;
  // Set only when there are tools and both tool sockets are open.
  std::optional<dispatch::Remote> remote_;
  // Filled once by build_turn_config(). Its callbacks capture this.
  loop::Turn_config turn_;

  // The conversation passed into every turn. Unless amnesiac, it is replaced by each turn's
  // history. A memory set replaces it wholesale.
  std::vector<Value> history_;
  // Reads history_ and writes through telemetry_.
  dispatch::Pins pins_{history_, [this](std::string_view event) { telemetry_.write(event); }};
  // input_tokens_, output_tokens_ and api_calls_ are added to by turn_.count_usage and reported in
  // the runtime context block.
  std::int64_t input_tokens_ = 0;
  std::int64_t output_tokens_ = 0;
  std::int64_t api_calls_ = 0;
  // Counts every data message, blank ones included. Its value is the "line" attached to parse and
  // validation errors.
  std::int64_t lines_read_ = 0;
  // Compared against max_messages before each answer.
  std::int64_t answered_ = 0;
  std::int64_t compactions_ = 0;
  // The comma-joined origin names of the latest message's trace. Filled only when runtime context
  // is enabled.
  std::string origins_;
  // Reused across answers so the output text buffer is not reallocated per message.
  std::string answer_text_;
  // Set by the first control send failure that is not a cancellation. From then on, replies are
  // dropped.
  bool control_out_broken_ = false;
  // Keeps shutdown() from sending a second end-of-stream mark on the output.
  bool output_ended_ = false;
  bool shut_down_ = false;
  // The error that failed a message. serve() rethrows it only after shutdown().
  std::optional<Process_error> failure_;

  // Last, so that they stop first.
  std::jthread reader_;
  std::optional<Signal_watcher> watcher_;
};

// When start() returns false, because a stop came before readiness, the loop is skipped and the
// process goes straight to shutdown. A stored failure is thrown ahead of Interrupted.
void Agent::serve() {
  if (start()) {
    build_turn_config();
    after_input(data_loop());
  }
  shutdown();
  if (failure_) {
    throw *failure_;
  }
  if (runtime::entry::interrupt_requested()) {
    throw runtime::entry::Interrupted();
  }
}

// Opens the sockets, starts the helpers and reports ready. False when a stop
// came before the readiness message could be sent.
bool Agent::start() {
  // Transport errors here or in the readiness send leave serve() by exception. ~Agent then
  // performs the shutdown.
  sockets_.emplace(endpoints::open(ctx_, eps_));
  watcher_.emplace(control_);
  // The reader thread takes ownership of the control input socket and the push end of the wake
  // pair. The moved-from optional is then reset so shutdown() never touches it.
  if (sockets_->ctrl_in) {
    wake_.emplace(zmq::pull_socket(ctx_));
    zmq::bind(*wake_, wake_endpoint);
    zmq::Socket poke = zmq::push_socket(ctx_);
    zmq::set_unlimited_hwm(poke);
    zmq::connect(poke, wake_endpoint);
    reader_ = std::jthread(control::run_reader, std::move(*sockets_->ctrl_in), std::move(poke),
                           std::ref(control_));
    sockets_->ctrl_in.reset();
  }
  if (sockets_->telemetry) {
    telemetry_ = telemetry::Writer(*sockets_->telemetry, name_, control_.stop_token());
  }

  runtime::log::info(
      "zmq_ready", {{.key = "ready_set", .value = Value::boolean(true)},
                    {.key = "ready_ep", .value = str(eps_.ready)},
                    {.key = "ctrl_out_set", .value = Value::boolean(eps_.ctrl_out.has_value())},
                    {.key = "ctrl_out_ep", .value = str(eps_.ctrl_out ? *eps_.ctrl_out : "<none>")},
                    {.key = "data_in_ep", .value = str(eps_.input)},
                    {.key = "data_out_ep", .value = str(eps_.output)}});
  try {
    // Waits on the stop token. A cancellation means a stop arrived first and is reported as false.
    // Any other transport error propagates.
    zmq::send(sockets_->ready, name_, R"({"status":"ready"})", control_.stop_token());
  } catch (const zmq::Transport_error& e) {
    if (e.kind() != zmq::Transport_error::Kind::cancelled) {
      throw;
    }
    return false;
  }
  zmq::set_linger(sockets_->ready, ready_linger_ms);
  zmq::close(sockets_->ready);
  runtime::log::info("zmq_ready_sent");
  if (telemetry_.enabled()) {
    telemetry_.write(telemetry::config_event(cfg_.provider, cfg_.model));
  }
  return true;
}

void Agent::build_turn_config() {
  turn_.provider = provider_.get();
  turn_.system = cfg_.system;
  turn_.max_retries = cfg_.max_retries;
  turn_.api_max_retries = cfg_.api_max_retries;
  turn_.sleep = [this](double seconds) { control_.sleep(seconds); };
  turn_.max_tokens = cfg_.max_tokens;
  turn_.thinking_budget = cfg_.thinking_budget;
  turn_.max_tool_calls = cfg_.max_tool_calls;
  if (telemetry_.enabled()) {
    turn_.telemetry = [this](std::string_view event) { telemetry_.write(event); };
  }
  turn_.count_usage = [this](const client::types::Usage& u) {
    input_tokens_ += u.input_tokens;
    output_tokens_ += u.output_tokens;
    ++api_calls_;
  };
  turn_.env = &cfg_.env;
  turn_.output_type = cfg_.output_type;
  turn_.output_type_text = cfg_.output_type_text;
  // Tool dispatch is wired up only when the tool list is non-empty. runner stays empty when either
  // tool socket is missing, and dispatch_tool receives it either way.
  turn_.tools = config::build_tool_list(program_, cfg_.env, mcp_tools_);
  if (!turn_.tools.empty()) {
    loop::Tool_dispatcher runner;
    if (sockets_->tool_req && sockets_->tool_resp) {
      remote_.emplace(
          *sockets_->tool_req, *sockets_->tool_resp, name_,
          [this] { return control_.stop_requested(); }, control_.stop_token());
      runner = [this](const std::vector<loop::Tool_call>& calls) { return (*remote_)(calls); };
    }
    turn_.dispatch = [this, runner](const std::vector<loop::Tool_call>& calls) {
      return dispatch::dispatch_tool(pins_, runner, calls);
    };
  }
  // Read on every call, so a model override set through the control input takes effect on the next
  // call. Without one, the configured model is used.
  turn_.settings = [this] {
    control::Overrides o = control_.overrides();
    return loop::Settings{.model = o.model ? std::move(*o.model) : cfg_.model,
                          .temperature = o.temperature};
  };
  turn_.stop_requested = [this] { return control_.stop_requested(); };
  if (cfg_.runtime_context) {
    turn_.runtime_context = [this] { return runtime_context_block(); };
  }
}

Loop_end Agent::data_loop() {
  zmq::Socket& input = sockets_->input;
  // Without a wake socket, the span covers only the input, so the null second slot is never
  // polled.
  std::array<zmq::Socket*, 2> polled{&input, wake_ ? &*wake_ : nullptr};
  const std::span<zmq::Socket* const> watched(polled.data(), wake_ ? 2 : 1);
  zmq::Frame frame;
  for (;;) {
    {
      // Pause handling and the stop check happen before every receive, under the lock. The lock is
      // released before the blocking poll.
      std::unique_lock lock = control_.lock();
      serve_pause(lock);
      if (control_.state(lock).stop_requested) {
        return Loop_end::stopped;
      }
    }
    // A non-blocking receive comes first. Only when nothing is queued does the loop poll. After
    // the poll it goes round again, so pause and stop are rechecked before the next receive.
    if (!zmq::try_recv_frame(input, frame)) {
      std::uint64_t ready = 0;
      try {
        ready = zmq::poll_readable(watched, control_.stop_token());
      } catch (const zmq::Transport_error& e) {
        if (e.kind() != zmq::Transport_error::Kind::cancelled) {
          throw;
        }
        return Loop_end::stopped;
      }
      // Value 2 marks the second watched socket, the wake socket. All queued pokes are drained so
      // the next poll does not return at once for stale ones.
      if ((ready & 2) != 0) {
        zmq::Frame poke;
        while (zmq::try_recv_frame(*wake_, poke)) {
        }
      }
      continue;
    }
    const std::string_view payload = frame.payload();
    if (fabric::payload::is_eof(payload)) {
      return Loop_end::input_ended;
    }
    try {
      // Drain markers are forwarded unchanged to the output and are neither counted nor answered.
      if (fabric::payload::is_drain_marker(payload)) {
        zmq::send(sockets_->output, name_, payload, control_.stop_token());
        continue;
      }
      std::string_view data;
      if (cfg_.runtime_context) {
        fabric::payload::Decoded decoded = fabric::payload::decode_traced_payload(payload);
        origins_.clear();
        // For example, origins a and b become "a, b".
        for (const std::string& origin : fabric::provenance::origin_names(decoded.trace)) {
          if (!origins_.empty()) {
            origins_.append(", ");
          }
          origins_.append(origin);
        }
        data = decoded.data;
      } else {
        data = fabric::payload::data_of(payload);
      }
      ++lines_read_;
      if (is_blank(data)) {
        continue;
      }
      // Checked before answering. With a limit of 3, the fourth non-blank message ends the loop
      // unanswered.
      if (cfg_.max_messages && answered_ >= *cfg_.max_messages) {
        return Loop_end::max_messages;
      }
      // Transport errors thrown inside answer() are not caught there, so they reach the catch
      // below.
      Loop_end end = answer(data);
      if (end != Loop_end::input_ended) {
        return end;
      }
    } catch (const zmq::Transport_error& e) {
      if (e.kind() != zmq::Transport_error::Kind::cancelled) {
        throw;
      }
      return Loop_end::stopped;
    }
  }
}

// One message: parsed, checked, answered and sent. input_ended means "go on".
Loop_end Agent::answer(std::string_view data) {
  using runtime::error::Category;
  try {
    Value value;
    try {
      value = json::parse(data);
    } catch (const json::Parse_error& e) {
      // A parse failure is turned into an invalid-category Process_error, so it takes the same
      // path as a validation error: reported, stored, and the loop ends as failed.
      runtime::error::raise_(Category::invalid, "parse_error", e.what(),
                             {{.key = "line", .value = Value::integer(lines_read_)}});
    }
    language::validation::Validation_result checked =
        language::validation::check(cfg_.env, cfg_.input_type, value);
    if (!checked.ok()) {
      runtime::error::raise_(Category::invalid, "validation_error",
                             language::validation::error_string(checked.errors),
                             {{.key = "line", .value = Value::integer(lines_read_)}});
    }
    // The validated, possibly normalised value is passed to the turn, not the raw parse.
    loop::Turn_result result = loop::run(turn_, history_, checked.value);
    // In amnesiac mode the history never changes, so each message starts from the same
    // conversation.
    if (!cfg_.amnesiac) {
      history_ = std::move(result.history);
    }
    ++answered_;
    answer_text_.clear();
    json::write(answer_text_, result.output);
    fabric::payload::send_with_trace(sockets_->output, name_,
                                     fabric::provenance::stamp_endpoint(name_), answer_text_,
                                     control_.stop_token());
    return Loop_end::input_ended;
  } catch (const loop::Stopped&) {
    return Loop_end::stopped;
  } catch (const Process_error& e) {
    report_failure(e);
    failure_.emplace(e);
    return Loop_end::failed;
  }
}

// The log line carries the error and detail plus any extra fields the provider error exposes. The
// same record goes to telemetry when it is enabled.
void Agent::report_failure(const Process_error& e) {
  const runtime::error::Error& record = e.record();
  runtime::log::Fields fields{{.key = "error", .value = str(record.error)},
                              {.key = "detail", .value = str(record.detail)}};
  for (Member& extra : client::provider_error::surfaced_extras(record)) {
    fields.push_back(std::move(extra));
  }
  runtime::log::error("input_error", fields);
  if (telemetry_.enabled()) {
    telemetry_.write(telemetry::error_event(record));
  }
}

// The end of the input: the output is ended, and a control input is served
// until a stop.
void Agent::after_input(Loop_end end) {
  // The eof log line is written only for end of input or a stop, not for the message limit or a
  // failure. The output is still ended in every case.
  if (end == Loop_end::input_ended || end == Loop_end::stopped) {
    runtime::log::info("data", {{.key = "event", .value = str("eof")}});
  }
  zmq::set_linger(sockets_->output, shutdown_linger_ms);
  endpoints::send_eof_within(sockets_->output, name_, eof_wait);
  output_ended_ = true;
  // Without a reader thread no control request can arrive, so there is nothing left to serve.
  if (!reader_.joinable()) {
    return;
  }
  std::unique_lock lock = control_.lock();
  control::State& st = control_.state(lock);
  // Each pass acknowledges a pause or resume that has not yet been acknowledged, serves one memory
  // request, or waits. pause_acknowledged is updated before the lock is released, so a toggle that
  // arrives during the send is seen on the next pass.
  while (!st.stop_requested) {
    if (st.paused != st.pause_acknowledged) {
      st.pause_acknowledged = st.paused;
      const bool paused = st.paused;
      lock.unlock();
      send_reply(paused ? Value::object({{.key = "kind", .value = str("pause_ack")}})
                        : Value::object({{.key = "kind", .value = str("resume_ack")},
                                         {.key = "resumed", .value = Value::boolean(true)}}));
      lock.lock();
      continue;
    }
    if (st.memory_request) {
      serve_memory_request(lock);
      continue;
    }
    control_.wait(lock, [&st] {
      return st.stop_requested || st.memory_request.has_value() ||
             st.paused != st.pause_acknowledged;
    });
  }
}

// While paused: acknowledge the pause once, serve memory requests, wait.
// Then acknowledge the resume and serve a request still pending.
void Agent::serve_pause(std::unique_lock<std::mutex>& lock) {
  control::State& st = control_.state(lock);
  while (st.paused && !st.stop_requested) {
    if (!st.pause_acknowledged) {
      st.pause_acknowledged = true;
      lock.unlock();
      send_reply(Value::object({{.key = "kind", .value = str("pause_ack")}}));
      lock.lock();
      continue;
    }
    if (st.memory_request) {
      serve_memory_request(lock);
      continue;
    }
    control_.wait(
        lock, [&st] { return !st.paused || st.stop_requested || st.memory_request.has_value(); });
  }
  // A resume is acknowledged only after an acknowledged pause. A pause and resume that both land
  // before the main thread looks produce neither acknowledgement.
  if (st.pause_acknowledged && !st.paused) {
    st.pause_acknowledged = false;
    lock.unlock();
    send_reply(Value::object({{.key = "kind", .value = str("resume_ack")},
                              {.key = "resumed", .value = Value::boolean(true)}}));
    lock.lock();
  }
  if (st.memory_request) {
    serve_memory_request(lock);
  }
}

// Serves the pending memory request with the lock held, and sends its reply
// with the lock released.
void Agent::serve_memory_request(std::unique_lock<std::mutex>& lock) {
  control::State& st = control_.state(lock);
  if (!st.memory_request) {
    return;
  }
  // Taken and cleared under the lock, so each request is served exactly once, even if another one
  // arrives while the reply is being sent.
  control::Memory_request request = std::move(*st.memory_request);
  st.memory_request.reset();
  Value reply = std::visit(
      language::overloaded{
          [this](const control::Get_memory& get) { return memory_reply(get.openai); },
          [this](control::Set_memory& set) {
            const auto old_count = static_cast<std::int64_t>(history_.size());
            // Pinned results come first, as one message.
            std::vector<Value> replaced;
            // For example, a history of 10 messages replaced by 3, with pins present, reports old
            // 10 and new 4.
            std::optional<Value> pinned = pinning::reinject_pins_as_message(pins_.table());
            replaced.reserve(set.messages.size() + (pinned ? 1 : 0));
            if (pinned) {
              replaced.push_back(std::move(*pinned));
            }
            for (Value& m : set.messages) {
              replaced.push_back(std::move(m));
            }
            history_ = std::move(replaced);
            ++compactions_;
            const auto new_count = static_cast<std::int64_t>(history_.size());
            runtime::log::info("memory_set",
                               {{.key = "old_messages", .value = Value::integer(old_count)},
                                {.key = "new_messages", .value = Value::integer(new_count)}});
            return Value::object({{.key = "kind", .value = str("memory_set")},
                                  {.key = "old_messages", .value = Value::integer(old_count)},
                                  {.key = "new_messages", .value = Value::integer(new_count)}});
          },
      },
      request);
  lock.unlock();
  send_reply(reply);
  lock.lock();
}

Value Agent::memory_reply(bool openai) const {
  std::vector<Value> messages;
  messages.reserve(history_.size());
  for (const Value& m : history_) {
    // Only role and content are kept. A missing one becomes a default Value.
    const Value* role = m.find("role");
    const Value* content = m.find("content");
    messages.push_back(Value::object({{.key = "role", .value = role ? *role : Value()},
                                      {.key = "content", .value = content ? *content : Value()}}));
  }
  if (openai) {
    // When the tool-name rewrite fails, a warning is logged and the messages keep their original
    // names.
    if (!turn_.tools.empty()) {
      try {
        namespace codec = client::tool_name_codec;
        messages = codec::rewrite_messages_for_wire(
            codec::make(codec::Provider_kind::openai, turn_.tools), messages);
      } catch (const Process_error& e) {
        runtime::log::warn("memory_tool_names",
                           {{.key = "detail", .value = str(e.record().detail)}});
      }
    }
    messages = client::translate::messages(messages);
  }
  return Value::object(
      {{.key = "kind", .value = str("memory")},
       {.key = "messages", .value = Value::array(std::move(messages))},
       {.key = "pinned", .value = Value::array(pinning::serialise_pins(pins_.table()))}});
}

void Agent::send_reply(const Value& reply) {
  // Replies are dropped silently when there is no control output or it has broken. A cancellation
  // drops the reply without marking the socket broken.
  if (!sockets_->ctrl_out || control_out_broken_) {
    return;
  }
  try {
    zmq::send(*sockets_->ctrl_out, name_, json::to_string(reply), control_.stop_token());
  } catch (const zmq::Transport_error& e) {
    if (e.kind() == zmq::Transport_error::Kind::cancelled) {
      return;
    }
    control_out_broken_ = true;
    runtime::log::warn("control_out_broken", {{.key = "detail", .value = str(e.what())}});
  }
}

std::string Agent::runtime_context_block() const {
  std::time_t now = std::time(nullptr);
  std::tm utc{};
  ::gmtime_r(&now, &utc);
  char time[64];
  // UTC, in the form YYYY-MM-DDTHH:MM:SSZ. The From line appears only when the latest message had
  // origins.
  std::snprintf(time, sizeof time, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
  std::string block = "[Runtime context]\nTime: ";
  block.append(time);
  if (!origins_.empty()) {
    block.append("\nFrom: ").append(origins_);
  }
  auto line = [&block](std::string_view label, std::int64_t n) {
    block.append("\n").append(label).append(": ").append(std::to_string(n));
  };
  line("Session input tokens", input_tokens_);
  line("Session output tokens", output_tokens_);
  line("API calls", api_calls_);
  line("Max output tokens per turn", cfg_.max_tokens);
  line("History messages", static_cast<std::int64_t>(history_.size()));
  line("Pinned documents", static_cast<std::int64_t>(pins_.table().size()));
  line("Compaction cycles", compactions_);
  return block;
}

// Ends every stream this agent writes, closes the sockets and the context,
// and stops the helper threads. Idempotent.
void Agent::shutdown() noexcept {
  // Noexcept: any error while sending end-of-stream marks is logged, and the teardown continues.
  if (shut_down_) {
    return;
  }
  shut_down_ = true;
  try {
    if (sockets_) {
      // The output gets its end-of-stream mark here only if after_input() did not already send
      // one. The control output, telemetry and tool request sockets each get one when open.
      if (!output_ended_ && sockets_->output.is_open()) {
        zmq::set_linger(sockets_->output, shutdown_linger_ms);
        endpoints::send_eof_within(sockets_->output, name_, eof_wait);
      }
      for (std::optional<zmq::Socket>* sock :
           {&sockets_->ctrl_out, &sockets_->telemetry, &sockets_->tool_req}) {
        if (*sock && (*sock)->is_open()) {
          zmq::set_linger(**sock, shutdown_linger_ms);
          endpoints::send_eof_within(**sock, name_, eof_wait);
        }
      }
    }
  } catch (...) {
    runtime::log::warn("shutdown",
                       {{.key = "detail", .value = str(runtime::error::current_exception_text())}});
  }
  // The remote and telemetry writer were built on sockets held in sockets_ and are let go before
  // those sockets close.
  remote_.reset();
  telemetry_ = telemetry::Writer();
  // Closing our own sockets first lets the context's termination wait only
  // for the reader's, which it cancels at once.
  sockets_.reset();
  wake_.reset();
  if (watcher_) {
    watcher_->quit();
  }
  // Wakes any wait on control_ and cancels work that watches its stop token, before the context is
  // destroyed and the reader thread is joined.
  control_.request_stop();
  zmq::destroy_context(ctx_);
  if (reader_.joinable()) {
    reader_.join();
  }
}

}  // namespace

void run(const std::string& spec_path) {
  const config::Env_lookup lookup = config::process_env;
  // Defaults to "agent". The log prefix is set only when the variable is present.
  const std::string name = lookup("SLUICE_AGENT_NAME").value_or("agent");
  if (lookup("SLUICE_AGENT_NAME")) {
    runtime::log::set_prefix({{.key = "agent", .value = str(name)}});
  }
  // A configured level that ranks above info is brought down to info.
  if (runtime::log::level_rank(runtime::log::get_level()) >
      runtime::log::level_rank(runtime::log::Level::info)) {
    runtime::log::set_level(runtime::log::Level::info);
  }
  config::Loaded loaded = config::load(spec_path, lookup);
  client::types::Provider_ptr provider =
      client::provider::make(loaded.config.provider, loaded.config.api_key, loaded.config.endpoint);
  endpoints::Endpoints eps = endpoints::read(lookup);
  Agent agent(std::move(loaded), std::move(eps), std::move(provider), name,
              lookup("SLUICE_MCP_TOOLS"));
  agent.serve();
}

}  // namespace agent_cmd::agent

// Tests of the built sluice-agent program, spoken to over ZeroMQ the way the
// runner does: the test binds the agent's inputs, connects to its outputs,
// starts the program with the endpoints in its environment, and checks what
// comes back, the exit status and the error lines. Every test waits for the
// process (or kills it) before it ends, so nothing is left running.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/client/client_test_support.h"
#include "lib/fabric/payload.h"
#include "lib/fabric/provenance.h"
#include "lib/language/json.h"
#include "lib/transport/transport_zmq.h"
#include "tests/e2e_support.h"

namespace {

namespace json = language::json;
namespace zmq = transport::transport_zmq;
using json::Value;
using std::chrono::milliseconds;

// How long a test waits for something the agent must do.
constexpr milliseconds deadline{30000};
// How long a test watches for something the agent must not do.
constexpr milliseconds quiet{300};

const char* const eliza_spec =
    "let a : !json -> !string = agent { provider: \"eliza\", model: \"eliza\" }\n";

// The next message on sock within timeout, or nothing.
std::optional<zmq::Message> recv_within(zmq::Socket& sock, milliseconds timeout) {
  // The end time is computed once, so every pass through the loop shares one total budget rather
  // than restarting the timeout after each wake-up.
  const auto until = std::chrono::steady_clock::now() + timeout;
  // poll_readable takes a span of sockets; a one-element array lets it wait on this socket alone.
  zmq::Socket* socks[] = {&sock};
  for (;;) {
    // A non-blocking receive is tried before the deadline check, so a message already queued is
    // returned even when timeout is zero or has passed.
    if (std::optional<zmq::Message> m = zmq::try_recv(sock)) {
      return m;
    }
    // The deadline is tested only after an empty try, so the last message to arrive before the
    // limit still counts.
    if (std::chrono::steady_clock::now() >= until) {
      return std::nullopt;
    }
    zmq::poll_readable(socks);
  }
}

// Sends once the peer has connected; false when it has not within deadline.
bool send_when_connected(zmq::Socket& sock, std::string_view payload) {
  // The whole wait is bounded by the shared 30 s deadline, not by any caller-given timeout.
  const auto until = std::chrono::steady_clock::now() + deadline;
  // can_send is polled every 5 ms. A true result therefore means the socket had somewhere to send
  // when the payload went out. False can come up to one sleep after the deadline.
  while (!zmq::can_send(sock)) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  // Every message goes out under the fixed topic "input". An empty payload is how end_input marks
  // the end of the stream.
  zmq::send(sock, "input", payload);
  return true;
}

// The test's environment without anything that configures an agent.
std::vector<std::string> base_env() {
  // Builds a copy of the test's own environment so that settings from the shell cannot change what
  // the agent does.
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view entry(*e);
    // rfind(prefix, 0) == 0 is a prefix test. Every SLUICE_ variable is dropped, which covers
    // endpoints and SLUICE_PROVIDER. The API keys are dropped so the "ANTHROPIC_API_KEY not set"
    // case fails the same way on any machine.
    if (entry.rfind("SLUICE_", 0) == 0 || entry.rfind("PIPELINE_DEBUG=", 0) == 0 ||
        entry.rfind("ANTHROPIC_API_KEY=", 0) == 0 || entry.rfind("OPENAI_API_KEY=", 0) == 0 ||
        entry.rfind("GOOGLE_API_KEY=", 0) == 0) {
      continue;
    }
    env.emplace_back(entry);
  }
  return env;
}

// Starts sluice-agent on spec with exactly env, its standard error going to
// err_path.
pid_t spawn_agent(const std::string& spec, std::vector<std::string> env,
                  const std::string& err_path) {
  // argv[0] is the full path of the built binary, since posix_spawn, unlike posix_spawnp, does not
  // search PATH.
  std::vector<std::string> args{SLUICE_AGENT_BIN, spec};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input and output go to /dev/null, so the agent can be reached only over its ZeroMQ
  // endpoints.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  // Standard error is created or truncated, so err() sees only this run's lines even when a
  // directory is reused.
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> argv = e2e::c_args(args);
  std::vector<char*> envp = e2e::c_args(env);
  pid_t pid = -1;
  // posix_spawn reports failure through its return value rather than errno, which is why rc, not
  // errno, is passed to strerror.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  // The file actions are released before the failure check, so the throwing path does not leak
  // them.
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  return pid;
}

// What to give the agent besides its required endpoints.
struct Options {
  // Control endpoints are off unless asked for. Telemetry is on by default; tests that never read
  // events turn it off.
  bool control = false;
  bool telemetry = true;
  // The tool request and response endpoints, with the test as the runner.
  bool tools = false;
  // Extra KEY=VALUE entries, appended after the endpoint variables. Tests use them to set the
  // agent's name or debug logging.
  std::vector<std::string> env = {};
};

// One sluice-agent process and the test's ends of its endpoints.
class Agent {
 public:
  // Members are initialised in declaration order: dir_, then ctx_, then the sockets, so ctx_
  // exists before bound_push and connected_pull use it. The input is bound and the output
  // connected before the process starts. ready_ is created here but connected only in ready(),
  // which is how a test keeps the agent waiting before readiness.
  Agent(const e2e::Temp_dir& dir, const std::string& spec, Options options = {})
      : dir_(dir),
        ctx_(zmq::create_context()),
        input_(bound_push("in")),
        ready_(zmq::pull_socket(ctx_)),
        output_(connected_pull("out")) {
    // Each endpoint is an ipc path inside the test's own directory, so tests running in parallel
    // cannot cross.
    std::vector<std::string> env = base_env();
    env.push_back("SLUICE_ENDPOINT_INPUT=" + ipc("in"));
    env.push_back("SLUICE_ENDPOINT_READY=" + ipc("ready"));
    env.push_back("SLUICE_ENDPOINT_OUTPUT=" + ipc("out"));
    // The telemetry socket exists only when this option is set. event() dereferences it, so it
    // must not be called otherwise.
    if (options.telemetry) {
      telemetry_.emplace(connected_pull("tel"));
      env.push_back("SLUICE_ENDPOINT_TELEMETRY=" + ipc("tel"));
    }
    // The agent sends tool requests to the test and reads responses from it. So the test pulls
    // requests on a connected socket and pushes responses on a bound one, as for the data
    // endpoints.
    if (options.tools) {
      tool_req_.emplace(connected_pull("tool_req"));
      tool_resp_.emplace(bound_push("tool_resp"));
      env.push_back("SLUICE_ENDPOINT_TOOL_REQ=" + ipc("tool_req"));
      env.push_back("SLUICE_ENDPOINT_TOOL_RESP=" + ipc("tool_resp"));
    }
    // ctrl_in_ and ctrl_out_ stay empty without this option. control() and reply() dereference
    // them.
    if (options.control) {
      ctrl_in_.emplace(bound_push("ctrl_in"));
      ctrl_out_.emplace(connected_pull("ctrl_out"));
      env.push_back("SLUICE_ENDPOINT_CTRL_IN=" + ipc("ctrl_in"));
      env.push_back("SLUICE_ENDPOINT_CTRL_OUT=" + ipc("ctrl_out"));
    }
    for (const std::string& e : options.env) {
      env.push_back(e);
    }
    // Spawned last, once every test-side endpoint exists, so nothing the agent connects to or
    // binds is missing.
    pid_ = spawn_agent(spec, std::move(env), dir_ / "stderr");
  }
  // A process the test has not waited for is killed and then reaped. This leaves no stray process
  // or zombie when an assertion returns early. wait() clears pid_, so a normal ending skips this.
  ~Agent() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      e2e::wait_status(pid_);
    }
  }
  // Copying is deleted because each copy's destructor would kill and reap the same pid.
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Connects to the readiness endpoint and returns the message that comes.
  std::optional<zmq::Message> ready() {
    // Connecting only here is what holds the agent before readiness. The first and SIGTERM tests
    // rely on it reading no input until this call.
    zmq::connect(ready_, ipc("ready"));
    return recv_within(ready_, deadline);
  }

  bool send(std::string_view data) {
    // Wraps the data in a traced payload stamped with the endpoint "test", the form an upstream
    // stage sends. send_raw skips the wrapping, for drain markers and untraced input.
    return send_when_connected(input_, fabric::payload::encode_traced_payload(
                                           fabric::provenance::stamp_endpoint("test"), data));
  }
  bool send_raw(std::string_view payload) { return send_when_connected(input_, payload); }
  // An empty payload is the end-of-input marker the agent answers with its own end of output.
  bool end_input() { return send_when_connected(input_, ""); }
  bool control(std::string_view message) { return send_when_connected(*ctrl_in_, message); }

  std::optional<zmq::Message> output(milliseconds timeout = deadline) {
    return recv_within(output_, timeout);
  }
  // The data of the next output message; "<eof>" for the end of the stream,
  // "<none>" when nothing came in time.
  std::string answer(milliseconds timeout = deadline) {
    std::optional<zmq::Message> m = output(timeout);
    if (!m) {
      return "<none>";
    }
    if (fabric::payload::is_eof(m->payload)) {
      return "<eof>";
    }
    return std::string(fabric::payload::decode_traced_payload(m->payload).data);
  }
  // The next telemetry event, or null after its end or when none came.
  Value event() {
    // An empty Value, which is null, stands both for the end of telemetry and for a timeout.
    // Callers loop until is_null().
    std::optional<zmq::Message> m = recv_within(*telemetry_, deadline);
    if (!m || fabric::payload::is_eof(m->payload)) {
      return Value();
    }
    return json::parse(fabric::payload::decode_traced_payload(m->payload).data);
  }
  // The next control reply as text, or "<none>" / "<eof>".
  std::string reply(milliseconds timeout = deadline) {
    std::optional<zmq::Message> m = recv_within(*ctrl_out_, timeout);
    if (!m) {
      return "<none>";
    }
    // On the control channel the end is an empty payload, tested with empty(). The data output is
    // tested with is_eof instead.
    return m->payload.empty() ? "<eof>" : m->payload;
  }

  // The next tool request's payload, or "<none>" / "<eof>".
  std::string tool_request(milliseconds timeout = deadline) {
    std::optional<zmq::Message> m = recv_within(*tool_req_, timeout);
    if (!m) {
      return "<none>";
    }
    // Tool requests end the same way as control replies, with an empty payload.
    return m->payload.empty() ? "<eof>" : m->payload;
  }
  bool tool_response(std::string_view response) {
    return send_when_connected(*tool_resp_, response);
  }

  // Sends the signal without waiting. The test then reads the streams and calls wait() to see the
  // status.
  void signal(int sig) { ::kill(pid_, sig); }

  // Waits for the process and returns its status (128 + a signal).
  int wait() {
    // Waits at most the shared deadline. pid_ is cleared afterwards so the destructor does not
    // signal a reaped, possibly reused, pid.
    int status = e2e::wait_status(pid_, deadline);
    pid_ = -1;
    return status;
  }
  // kill(pid, 0) still succeeds for an exited but unreaped child. exited() rules that case out.
  bool running() const { return pid_ > 0 && ::kill(pid_, 0) == 0 && !exited(); }

  // Everything the process wrote to standard error.
  std::string err() const { return e2e::slurp(dir_.path() / "stderr"); }

 private:
  std::string ipc(const std::string& name) const { return "ipc://" + (dir_ / name); }

  // The test binds every endpoint it pushes into: input, control input and tool responses. The
  // agent connects to them. The high-water mark is lifted so messages queued before the agent
  // connects are not limited by it.
  zmq::Socket bound_push(const std::string& name) {
    zmq::Socket s = zmq::push_socket(ctx_);
    zmq::set_unlimited_hwm(s);
    zmq::bind(s, ipc(name));
    return s;
  }
  // The test connects every endpoint it pulls from. With ZeroMQ a connect may come before the
  // agent's bind, so these sockets can exist before the process starts.
  zmq::Socket connected_pull(const std::string& name) {
    zmq::Socket s = zmq::pull_socket(ctx_);
    zmq::set_unlimited_hwm(s);
    zmq::connect(s, ipc(name));
    return s;
  }

  bool exited() const {
    // WNOWAIT leaves the child reapable, so a later wait() still gets its status. WNOHANG makes
    // this a check, not a wait. si_pid stays zero when the child is still running.
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Held by reference: each test declares its Temp_dir before the Agent, so the directory outlives
  // the process and its stderr file.
  const e2e::Temp_dir& dir_;
  // Destroyed last, after every socket.
  zmq::Context ctx_;
  // Declared after ctx_, so they are destroyed before it, in reverse order of declaration.
  zmq::Socket input_;
  zmq::Socket ready_;
  zmq::Socket output_;
  // The optional sockets are engaged only for the options that were set.
  std::optional<zmq::Socket> telemetry_;
  std::optional<zmq::Socket> ctrl_in_;
  std::optional<zmq::Socket> ctrl_out_;
  std::optional<zmq::Socket> tool_req_;
  std::optional<zmq::Socket> tool_resp_;
  // -1 means there is no process to kill or wait for. It is set before spawning and again after
  // wait().
  pid_t pid_ = -1;
};

// The lines of text that are JSON objects.
std::vector<Value> json_lines(const std::string& text) {
  // Picks the structured log lines out of standard error. Any line that is not JSON is skipped
  // silently.
  std::vector<Value> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    try {
      out.push_back(json::parse(line));
    } catch (const json::Parse_error&) {
    }
  }
  return out;
}

bool has_line(const std::string& text, const std::string& line) {
  // A newline is put in front so the first line can match, and one is required after. So "a\nb\n"
  // contains the line "b", but a final line without a trailing newline does not match.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(AgentProcess, ReportsReadyBeforeReadingInputThenAnswersAsJsonStrings) {
  e2e::Temp_dir dir;
  // SLUICE_AGENT_NAME sets the name "doctor", which the test then expects as the topic of the
  // readiness and output messages.
  Agent agent(dir, dir.write("a.sluice", eliza_spec), {.env = {"SLUICE_AGENT_NAME=doctor"}});
  // The send succeeds because the agent has connected its input. The quiet check after it shows
  // that the message is not read yet.
  ASSERT_TRUE(agent.send(R"("I am sad")"));
  // Until someone takes its readiness message, the agent reads nothing.
  EXPECT_EQ(agent.answer(quiet), "<none>");
  // Taking the readiness message releases the agent, and the message sent earlier is then
  // answered.
  std::optional<zmq::Message> ready = agent.ready();
  ASSERT_TRUE(ready.has_value()) << agent.err();
  EXPECT_EQ(ready->topic, "doctor");
  EXPECT_EQ(ready->payload, R"({"status":"ready"})");

  std::optional<zmq::Message> first = agent.output();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->topic, "doctor");
  fabric::payload::Decoded decoded = fabric::payload::decode_traced_payload(first->payload);
  EXPECT_EQ(decoded.data, R"("Is it because you are sad that you came to me?")");
  // The output's trace names only "doctor" as its origin, although the input was stamped "test".
  EXPECT_EQ(fabric::provenance::origin_names(decoded.trace), std::vector<std::string>{"doctor"});
  ASSERT_TRUE(agent.send(R"("I am glad")"));
  EXPECT_EQ(agent.answer(), R"("How long have you been glad?")");
  ASSERT_TRUE(agent.end_input());
  EXPECT_EQ(agent.answer(), "<eof>");
  EXPECT_EQ(agent.wait(), 0) << agent.err();

  // Telemetry, read after exit: one config event, then for each answer a usage event followed by
  // an output event with the answer's text, then the end, read as null.
  EXPECT_EQ(json::to_string(agent.event()),
            R"({"kind":"config","provider":"eliza","model":"eliza"})");
  for (const char* answer :
       {"Is it because you are sad that you came to me?", "How long have you been glad?"}) {
    EXPECT_EQ(agent.event().find("kind")->as_string(), "usage");
    EXPECT_EQ(agent.event(), Value::object({{.key = "kind", .value = Value::string("output")},
                                            {.key = "content", .value = Value::string(answer)}}));
  }
  EXPECT_TRUE(agent.event().is_null());

  const std::string err = agent.err();
  EXPECT_TRUE(has_line(err, R"({"log":"info","event":"zmq_ready_sent","agent":"doctor"})")) << err;
  EXPECT_TRUE(has_line(err, R"({"log":"info","event":"data","agent":"doctor","event":"eof"})"))
      << err;
}

TEST(AgentProcess, BlankLinesCountAndBadJsonEndsTheAgentWithItsLine) {
  e2e::Temp_dir dir;
  Agent agent(dir, dir.write("a.sluice", eliza_spec));
  ASSERT_TRUE(agent.ready().has_value()) << agent.err();
  ASSERT_TRUE(agent.send(R"("hello")"));
  ASSERT_TRUE(agent.send("   "));
  ASSERT_TRUE(agent.send("{not json"));
  ASSERT_TRUE(agent.send(R"("never read")"));
  EXPECT_EQ(agent.answer(), R"("How do you do.  Please tell me your problem.")");
  EXPECT_EQ(agent.answer(), "<eof>");
  // A failed message ends the output first and then exits with status 1.
  EXPECT_EQ(agent.wait(), 1) << agent.err();

  // The failure shows in telemetry after the one good turn: config, usage, output, then an error
  // event.
  EXPECT_EQ(agent.event().find("kind")->as_string(), "config");
  EXPECT_EQ(agent.event().find("kind")->as_string(), "usage");
  EXPECT_EQ(agent.event().find("kind")->as_string(), "output");
  Value error = agent.event();
  EXPECT_EQ(*error.find("kind"), Value::string("error"));
  EXPECT_EQ(*error.find("error"), Value::string("parse_error"));

  std::vector<Value> lines = json_lines(agent.err());
  ASSERT_FALSE(lines.empty());
  const Value& last = lines.back();
  EXPECT_EQ(*last.find("error"), Value::string("parse_error"));
  EXPECT_EQ(*last.find("category"), Value::string("invalid"));
  // The stderr error line and the telemetry error event carry the same detail text.
  EXPECT_EQ(*last.find("detail"), *error.find("detail"));
  EXPECT_EQ(*last.find("line"), Value::integer(3));
  bool logged = false;
  // Besides the final error line, an input_error log line appears somewhere in standard error.
  for (const Value& line : lines) {
    const Value* event = line.find("event");
    logged = logged || (event != nullptr && *event == Value::string("input_error"));
  }
  EXPECT_TRUE(logged) << agent.err();
}

TEST(AgentProcess, InputThatFailsTheTypeEndsTheAgent) {
  e2e::Temp_dir dir;
  Agent agent(dir,
              dir.write("a.sluice",
                        "let a : !{ q: string } -> !string = agent { provider: \"eliza\", "
                        "model: \"eliza\" }\n"),
              {.telemetry = false});
  ASSERT_TRUE(agent.ready().has_value()) << agent.err();
  ASSERT_TRUE(agent.send(R"({"q": 1})"));
  EXPECT_EQ(agent.answer(), "<eof>");
  EXPECT_EQ(agent.wait(), 1);
  std::vector<Value> lines = json_lines(agent.err());
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(*lines.back().find("error"), Value::string("validation_error"));
  EXPECT_EQ(*lines.back().find("line"), Value::integer(1));
}

// With max_messages 2 the third input is never answered. Exit is 0. No "eof" data log appears,
// since the input's end was never reached.
TEST(AgentProcess, MaxMessagesStopsReadingAtTheNextMessage) {
  e2e::Temp_dir dir;
  Agent agent(dir, dir.write("a.sluice",
                             "let a : !json -> !string = agent { provider: \"eliza\", model: "
                             "\"eliza\", max_messages: 2, amnesiac: true }\n"));
  ASSERT_TRUE(agent.ready().has_value()) << agent.err();
  for (const char* says : {R"("I am one")", R"("I am two")", R"("I am three")"}) {
    ASSERT_TRUE(agent.send(says));
  }
  EXPECT_EQ(agent.answer(), R"("Is it because you are one that you came to me?")");
  EXPECT_EQ(agent.answer(), R"("How long have you been two?")");
  EXPECT_EQ(agent.answer(), "<eof>");
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  EXPECT_EQ(agent.err().find(R"("event":"eof")"), std::string::npos) << agent.err();
}

// Without SLUICE_AGENT_NAME the output topic is "agent". The drain marker is forwarded byte for
// byte. Raw JSON without a trace is still answered.
TEST(AgentProcess, DrainMarkersPassThrough) {
  e2e::Temp_dir dir;
  Agent agent(dir, dir.write("a.sluice", eliza_spec), {.telemetry = false});
  ASSERT_TRUE(agent.ready().has_value()) << agent.err();
  const std::string marker = fabric::payload::make_drain_marker("m-7");
  ASSERT_TRUE(agent.send_raw(marker));
  ASSERT_TRUE(agent.send_raw(R"("the weather, without a trace")"));
  std::optional<zmq::Message> forwarded = agent.output();
  ASSERT_TRUE(forwarded.has_value());
  EXPECT_EQ(forwarded->topic, "agent");
  EXPECT_EQ(forwarded->payload, marker);
  EXPECT_EQ(agent.answer(), R"("Please go on.")");
  ASSERT_TRUE(agent.end_input());
  EXPECT_EQ(agent.answer(), "<eof>");
  EXPECT_EQ(agent.wait(), 0);
}

// While paused, input stays queued and control is still served. On resume the held message is
// answered.
TEST(AgentProcess, PauseHoldsInputAndMemoryIsServedWhilePaused) {
  e2e::Temp_dir dir;
  Agent agent(dir, dir.write("a.sluice", eliza_spec), {.control = true});
  ASSERT_TRUE(agent.ready().has_value()) << agent.err();
  ASSERT_TRUE(agent.send(R"("I am first")"));
  EXPECT_EQ(agent.answer(), R"("Is it because you are first that you came to me?")");

  ASSERT_TRUE(agent.control(R"({"pause": true})"));
  EXPECT_EQ(agent.reply(), R"({"kind":"pause_ack"})");
  ASSERT_TRUE(agent.send(R"("I am second")"));
  EXPECT_EQ(agent.answer(quiet), "<none>");
  // A second pause is not acknowledged again.
  ASSERT_TRUE(agent.control(R"({"pause": true, "get_memory": true})"));
  // The user content is the input's JSON text, so its quotes appear escaped. By default assistant
  // content is a list of text blocks.
  EXPECT_EQ(agent.reply(),
            R"({"kind":"memory","messages":[{"role":"user","content":"\"I am first\""},)"
            R"({"role":"assistant","content":[{"type":"text","text":)"
            R"("\"Is it because you are first that you came to me?\""}]}],"pinned":[]})");
  // The "openai" format gives the assistant content as a plain string instead of blocks.
  ASSERT_TRUE(agent.control(R"({"get_memory": true, "format": "openai"})"));
  EXPECT_EQ(
      agent.reply(),
      R"({"kind":"memory","messages":[{"role":"user","content":"\"I am first\""},)"
      R"({"role":"assistant","content":"\"Is it because you are first that you came to me?\""}],)"
      R"("pinned":[]})");
  ASSERT_TRUE(agent.control(R"({"resume": true})"));
  EXPECT_EQ(agent.reply(), R"({"kind":"resume_ack","resumed":true})");
  EXPECT_EQ(agent.answer(), R"("How long have you been second?")");

  ASSERT_TRUE(agent.end_input());
  EXPECT_EQ(agent.answer(), "<eof>");
  // After the data input has ended, stop closes the control output, read as "<eof>", and the
  // process exits 0.
  ASSERT_TRUE(agent.control(R"({"stop": true})"));
  EXPECT_EQ(agent.reply(), "<eof>");
  EXPECT_EQ(agent.wait(), 0) << agent.err();
}

TEST(AgentProcess, SetMemoryReplacesTheHistory) {
  e2e::Temp_dir dir;
  Agent agent(dir, dir.write("a.sluice", eliza_spec), {.control = true, .telemetry = false});
  ASSERT_TRUE(agent.ready().has_value()) << agent.err();
  ASSERT_TRUE(agent.send(R"("I am here")"));
  EXPECT_NE(agent.answer(), "<none>");

  // A message without content is malformed: it gets no reply and only a warn log line, so the next
  // reply belongs to the valid set_memory.
  const std::string malformed = R"({"set_memory": [{"role": "user"}]})";
  ASSERT_TRUE(agent.control(malformed));
  ASSERT_TRUE(agent.control(R"({"set_memory": [{"role": "user", "content": "summary"}]})"));
  // old_messages 2 is the one user message plus the assistant's answer from the turn above.
  EXPECT_EQ(agent.reply(), R"({"kind":"memory_set","old_messages":2,"new_messages":1})");
  ASSERT_TRUE(agent.control(R"({"get_memory": true})"));
  EXPECT_EQ(agent.reply(),
            R"({"kind":"memory","messages":[{"role":"user","content":"summary"}],"pinned":[]})");

  // The control input's end is a stop once the data input has ended too.
  ASSERT_TRUE(agent.end_input());
  EXPECT_EQ(agent.answer(), "<eof>");
  // An empty control message ends the control input, which is a stop here because the data input
  // has already ended.
  ASSERT_TRUE(agent.control(""));
  EXPECT_EQ(agent.wait(), 0) << agent.err();

  std::vector<Value> warnings;
  for (const Value& line : json_lines(agent.err())) {
    if (*line.find("event") == Value::string("set_memory_malformed")) {
      warnings.push_back(line);
    }
  }
  // Exactly one warning, and its line field holds the raw control text as it was received.
  ASSERT_EQ(warnings.size(), 1u) << agent.err();
  EXPECT_EQ(*warnings[0].find("log"), Value::string("warn"));
  EXPECT_EQ(*warnings[0].find("line"), Value::string(malformed));
  EXPECT_TRUE(has_line(agent.err(),
                       R"({"log":"info","event":"memory_set","old_messages":2,"new_messages":1})"))
      << agent.err();
}

// One streamed answer of a model service on the Anthropic wire, made of the
// given content blocks (text and tool_use).
std::string sse_answer(const std::vector<Value>& blocks, std::string_view stop_reason) {
  auto event = [](const Value& data) {
    // Each event's SSE name is copied from its own "type" field.
    return "event: " + data.find("type")->as_string() + "\ndata: " + json::to_string(data) + "\n\n";
  };
  std::string out = event(json::parse(
      R"({"type":"message_start","message":{"usage":{"input_tokens":10,"output_tokens":1}}})"));
  // Each block yields three events, start, one delta and stop, sharing index i. A tool's input
  // arrives as one partial_json string in a single delta.
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    const Value& b = blocks[i];
    const Value index = Value::integer(static_cast<std::int64_t>(i));
    const bool tool = b.find("type")->as_string() == "tool_use";
    Value start = tool ? Value::object({{.key = "type", .value = Value::string("tool_use")},
                                        {.key = "id", .value = *b.find("id")},
                                        {.key = "name", .value = *b.find("name")}})
                       : Value::object({{.key = "type", .value = Value::string("text")}});
    Value delta = tool
                      ? Value::object({{.key = "type", .value = Value::string("input_json_delta")},
                                       {.key = "partial_json",
                                        .value = Value::string(json::to_string(*b.find("input")))}})
                      : Value::object({{.key = "type", .value = Value::string("text_delta")},
                                       {.key = "text", .value = *b.find("text")}});
    out += event(Value::object({{.key = "type", .value = Value::string("content_block_start")},
                                {.key = "index", .value = index},
                                {.key = "content_block", .value = start}}));
    out += event(Value::object({{.key = "type", .value = Value::string("content_block_delta")},
                                {.key = "index", .value = index},
                                {.key = "delta", .value = delta}}));
    out += event(Value::object({{.key = "type", .value = Value::string("content_block_stop")},
                                {.key = "index", .value = index}}));
  }
  // stop_reason is spliced into JSON text, so it must not contain quotes. Token usage is fixed at
  // 10 in and 5 out.
  out += event(json::parse(R"({"type":"message_delta","delta":{"stop_reason":")" +
                           std::string(stop_reason) + R"("},"usage":{"output_tokens":5}})"));
  out += event(json::parse(R"({"type":"message_stop"})"));
  return out;
}

// input is JSON text, parsed here, so a malformed literal in a test throws at once.
Value tool_use(std::string_view id, std::string_view name, std::string_view input) {
  return Value::object({{.key = "type", .value = Value::string("tool_use")},
                        {.key = "id", .value = Value::string(std::string(id))},
                        {.key = "name", .value = Value::string(std::string(name))},
                        {.key = "input", .value = json::parse(input)}});
}

Value text(std::string_view t) {
  return Value::object({{.key = "type", .value = Value::string("text")},
                        {.key = "text", .value = Value::string(std::string(t))}});
}

// The content of the tool result for id in the last message of a request
// body sent to the model.
std::string tool_result_of(const std::string& body, std::string_view id) {
  // Only the last message's content blocks are searched. "<missing>" is returned when no block has
  // the id.
  const Value request = json::parse(body);
  const Value& last = request.find("messages")->items().back();
  for (const Value& b : last.find("content")->items()) {
    if (b.find("tool_use_id")->as_string() == id) {
      return b.find("content")->as_string();
    }
  }
  return "<missing>";
}

// The text of the first user message of a request body (the runtime context
// is put in front of the input there).
std::string last_user_text(const std::string& body) {
  // Scans every message and keeps the last user message whose content is a string. Tool-result
  // messages carry block lists and are passed over.
  const Value request = json::parse(body);
  std::string found;
  for (const Value& m : request.find("messages")->items()) {
    const Value* content = m.find("content");
    if (m.find("role")->as_string() == "user" && content->is_string()) {
      found = content->as_string();
    }
  }
  return found;
}

// A model that pins a result its controller put into its memory: the pin is
// answered by the agent itself, a repeat of the pinned call never reaches the
// runner, other calls do; the pin is listed in the memory, comes first in a
// replaced history and is counted in the runtime context; unpin releases it.
TEST(AgentProcess, PinnedResultsSurviveSetMemoryAndAnswerRepeats) {
  // Four scripted answers, one per model request. In turn one, p1 pins the read of a.md with n
  // given as 2.0. r1 repeats that call with keys reordered and n as an integer. r2 reads b.md.
  // Turn two unpins and reads a.md again as r3.
  const std::vector<std::string> script = {
      sse_answer({tool_use("p1", "pin", R"({"tool":"read","arguments":{"path":"a.md","n":2.0}})"),
                  tool_use("r1", "read", R"({"n":2,"path":"a.md"})"),
                  tool_use("r2", "read", R"({"path":"b.md"})")},
                 "tool_use"),
      sse_answer({text(R"("one done")")}, "end_turn"),
      sse_answer({tool_use("u1", "unpin", R"({"tool":"read","arguments":{"path":"a.md","n":2}})"),
                  tool_use("r3", "read", R"({"path":"a.md","n":2})")},
                 "tool_use"),
      sse_answer({text(R"("two done")")}, "end_turn"),
  };
  // Atomic because the HTTP handler runs on the server's thread while the test reads and waits on
  // its own.
  std::atomic<std::size_t> calls{0};
  client::testing::Test_server server([&](httplib::Server& http, client::testing::Test_server&) {
    http.Post("/v1/messages", [&](const httplib::Request&, httplib::Response& res) {
      // Requests beyond the script get a plain "late" answer rather than failing, so an extra
      // request shows up in the request count.
      const std::size_t n = calls++;
      res.set_content(n < script.size() ? script[n] : sse_answer({text(R"("late")")}, "end_turn"),
                      "text/event-stream");
    });
  });
  e2e::Temp_dir dir;
  // runtime_context puts a status block into the user text of each request. endpoint points the
  // provider at the local test server. The api_key is set only so the anthropic provider starts.
  Agent agent(dir,
              dir.write("a.sluice",
                        "type Query = { path: string, n: int }\n"
                        "let read : Query -> json = builtin(read)\n"
                        "let a : !json -> !string = agent { provider: \"anthropic\", model: "
                        "\"m-1\", api_key: \"k\", runtime_context: true, endpoint: \"" +
                            server.base_url() + "\" }\n"),
              {.control = true, .tools = true});
  ASSERT_TRUE(agent.ready().has_value()) << agent.err();

  // The controller leaves a tool call and its result in the memory.
  ASSERT_TRUE(agent.control(
      R"({"set_memory":[)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"k1","name":"read","input":{"path":"a.md","n":2}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"k1","content":"DOC A"}]}]})"));
  EXPECT_EQ(agent.reply(), R"({"kind":"memory_set","old_messages":0,"new_messages":2})");

  ASSERT_TRUE(agent.send(R"("one")"));
  // Of the three calls in turn one, only r2 reaches the runner. p1 and r1 are answered inside the
  // agent.
  EXPECT_EQ(agent.tool_request(), R"({"id":"r2","name":"read","input":{"path":"b.md"}})");
  ASSERT_TRUE(agent.tool_response(R"({"id":"r2","content":"DOC B","is_error":false})"));
  EXPECT_EQ(agent.answer(), R"("one done")");
  // The repeat of the pinned call was answered without the runner.
  EXPECT_EQ(agent.tool_request(quiet), "<none>");

  std::vector<client::testing::Recorded_request> requests = server.requests();
  // Turn one made two model requests: the tool round and the final answer.
  ASSERT_EQ(requests.size(), 2u);
  // In the first request no pin exists yet, and the one set_memory so far shows as one compaction
  // cycle.
  EXPECT_NE(last_user_text(requests[0].body).find("\nPinned documents: 0\nCompaction cycles: 1"),
            std::string::npos)
      << requests[0].body;
  EXPECT_EQ(tool_result_of(requests[1].body, "p1"), R"({"ok":true,"pin_count":1})");
  // r1 matches the pin despite its different key order and number form. Its key shows the
  // arguments sorted, with n written as 2.
  EXPECT_EQ(tool_result_of(requests[1].body, "r1"),
            R"({"pinned":true,"note":"This tool result is already pinned in your context. )"
            R"(Look for <pinned key=\"read({\"n\":2,\"path\":\"a.md\"})\"> in the )"
            R"(pinned-documents block at the top of your conversation."})");
  EXPECT_EQ(tool_result_of(requests[1].body, "r2"), "DOC B");
  // The model is offered the pin tools after its own.
  std::vector<std::string> offered;
  const Value first_request = json::parse(requests[0].body);
  for (const Value& tool : first_request.find("tools")->items()) {
    offered.push_back(tool.find("name")->as_string());
  }
  // The spec's own tool comes first, then pin and unpin.
  EXPECT_EQ(offered, (std::vector<std::string>{"read", "pin", "unpin"}));

  ASSERT_TRUE(agent.control(R"({"get_memory": true})"));
  const Value memory = json::parse(agent.reply());
  EXPECT_EQ(memory.find("messages")->items().size(), 4u);
  // The pin lists the arguments as the model gave them, n 2.0, with the content from the
  // controller's history.
  EXPECT_EQ(json::to_string(*memory.find("pinned")),
            R"([{"name":"read","arguments":{"path":"a.md","n":2.0},"content":"DOC A"}])");

  // Compaction: the pins come first, as one message.
  ASSERT_TRUE(agent.control(
      R"({"set_memory":[{"role":"user","content":"summary"},{"role":"assistant","content":"ok"}]})"));
  EXPECT_EQ(agent.reply(), R"({"kind":"memory_set","old_messages":4,"new_messages":3})");
  ASSERT_TRUE(agent.control(R"({"get_memory": true})"));
  const Value compacted = json::parse(agent.reply());
  const std::vector<Value>& messages = compacted.find("messages")->items();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(json::to_string(messages[0]),
            json::to_string(Value::object(
                {{.key = "role", .value = Value::string("user")},
                 {.key = "content",
                  .value = Value::string(
                      "<pinned-documents>\nThe following tool results are pinned in your context. "
                      "They survive compaction and are always available. Do not re-fetch them.\n"
                      "\n<pinned key=\"read({\\\"n\\\":2,\\\"path\\\":\\\"a.md\\\"})\">\nDOC A\n"
                      "</pinned>\n</pinned-documents>")}})));
  EXPECT_EQ(json::to_string(messages[1]), R"({"role":"user","content":"summary"})");
  // Replacing the history leaves the pin list unchanged.
  EXPECT_EQ(*compacted.find("pinned"), *memory.find("pinned"));

  // Unpinned, the same call goes to the runner again.
  ASSERT_TRUE(agent.send(R"("two")"));
  EXPECT_EQ(agent.tool_request(), R"({"id":"r3","name":"read","input":{"path":"a.md","n":2}})");
  ASSERT_TRUE(agent.tool_response(R"({"id":"r3","content":"DOC A again","is_error":false})"));
  EXPECT_EQ(agent.answer(), R"("two done")");
  requests = server.requests();
  ASSERT_EQ(requests.size(), 4u);
  // Before unpinning, the context shows the pin and a second compaction cycle.
  EXPECT_NE(last_user_text(requests[2].body).find("\nPinned documents: 1\nCompaction cycles: 2"),
            std::string::npos)
      << requests[2].body;
  // The unpin result reports the pin count falling to zero, and the repeated read then reaches the
  // runner as r3.
  EXPECT_EQ(tool_result_of(requests[3].body, "u1"), R"({"ok":true,"pin_count":0})");
  ASSERT_TRUE(agent.control(R"({"get_memory": true})"));
  EXPECT_EQ(json::to_string(*json::parse(agent.reply()).find("pinned")), "[]");

  ASSERT_TRUE(agent.end_input());
  EXPECT_EQ(agent.answer(), "<eof>");
  ASSERT_TRUE(agent.control(R"({"stop": true})"));
  EXPECT_EQ(agent.wait(), 0) << agent.err();
  // Stopped only after the agent has exited, so no model request can arrive at a stopped server.
  server.stop();

  std::vector<Value> pin_states;
  // Reads telemetry to its end, keeping only pin_state events.
  for (Value e = agent.event(); !e.is_null(); e = agent.event()) {
    if (e.find("kind")->as_string() == "pin_state") {
      pin_states.push_back(e);
    }
  }
  // One pin_state event per change: the pin with its normalised key, then the unpin leaving no
  // keys.
  EXPECT_EQ(pin_states,
            (std::vector<Value>{
                json::parse(R"j({"kind":"pin_state","action":"pin","count":1,)j"
                            R"j("keys":["read({\"n\":2,\"path\":\"a.md\"})"]})j"),
                json::parse(R"({"kind":"pin_state","action":"unpin","count":0,"keys":[]})")}));
  EXPECT_TRUE(has_line(agent.err(), R"({"log":"info","event":"pin_cache_hit","tool":"read"})"))
      << agent.err();
}

TEST(AgentProcess, StaysAliveAfterInputUntilStop) {
  e2e::Temp_dir dir;
  // PIPELINE_DEBUG=1 makes the agent log each control message at debug level, which the checks at
  // the end read back.
  Agent agent(dir, dir.write("a.sluice", eliza_spec),
              {.control = true, .telemetry = false, .env = {"PIPELINE_DEBUG=1"}});
  ASSERT_TRUE(agent.ready().has_value()) << agent.err();
  // set_temp and set_model send no reply; only the log lines at the end show they were received.
  ASSERT_TRUE(agent.control(R"({"set_temp": 0})"));
  ASSERT_TRUE(agent.control(R"({"set_temp": null, "set_model": "other"})"));
  ASSERT_TRUE(agent.send(R"("I am awake")"));
  EXPECT_EQ(agent.answer(), R"("Is it because you are awake that you came to me?")");
  ASSERT_TRUE(agent.end_input());
  EXPECT_EQ(agent.answer(), "<eof>");

  // Still serving its control input.
  ASSERT_TRUE(agent.control(R"({"get_memory": true})"));
  EXPECT_NE(agent.reply().find(R"("kind":"memory")"), std::string::npos);
  ASSERT_TRUE(agent.control(R"({"pause": true})"));
  EXPECT_EQ(agent.reply(), R"({"kind":"pause_ack"})");
  // running() confirms the process is still alive, not just unreaped.
  EXPECT_TRUE(agent.running());
  ASSERT_TRUE(agent.control(R"({"stop": true})"));
  EXPECT_EQ(agent.wait(), 0) << agent.err();

  const std::string err = agent.err();
  EXPECT_TRUE(has_line(err, R"({"log":"debug","event":"control","message":{"set_temp":0}})"))
      << err;
  EXPECT_TRUE(has_line(
      err, R"({"log":"debug","event":"control","message":{"set_temp":null,"set_model":"other"}})"))
      << err;
}

// SIGTERM ends the data output and the control output, then the process exits with 128 plus the
// signal.
TEST(AgentProcess, SigtermEndsTheStreamsAndTheProcess) {
  e2e::Temp_dir dir;
  Agent agent(dir, dir.write("a.sluice", eliza_spec), {.control = true});
  ASSERT_TRUE(agent.ready().has_value()) << agent.err();
  ASSERT_TRUE(agent.send(R"("I am busy")"));
  EXPECT_NE(agent.answer(), "<none>");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.answer(), "<eof>");
  EXPECT_EQ(agent.reply(), "<eof>");
  EXPECT_EQ(agent.wait(), 128 + SIGTERM) << agent.err();
}

// The agent is waiting for its readiness message to be taken when the signal arrives. It still
// ends its output and reports the signal in its status.
TEST(AgentProcess, SigtermWhileNobodyTakesTheReadinessMessage) {
  e2e::Temp_dir dir;
  Agent agent(dir, dir.write("a.sluice", eliza_spec), {.control = true});
  // The agent has connected its input once the test can send to it; it
  // then waits for someone to take its readiness message.
  ASSERT_TRUE(agent.send(R"("I am early")"));
  EXPECT_EQ(agent.answer(quiet), "<none>");
  agent.signal(SIGTERM);
  EXPECT_EQ(agent.answer(), "<eof>");
  EXPECT_EQ(agent.wait(), 128 + SIGTERM) << agent.err();
}

TEST(AgentProcess, ConfigurationFailuresExitWithStatusTwo) {
  struct Case {
    std::string spec;
    std::vector<std::string> env;
    std::string detail;
  };
  // Each case is a config failure before any endpoint is used, ending in status 2 and one
  // config_error line with this detail.
  const Case cases[] = {
      {std::string(eliza_spec) +
           "let b : !json -> !json = agent { provider: \"eliza\", model: \"eliza\" }\n",
       {},
       "multiple agent bindings: a, b; specify one"},
      {"let a : !json -> !string = agent { model: \"m\" }\n",
       {},
       "no provider: set provider in agent config or SLUICE_PROVIDER env var"},
      {"let a : !json -> !string = agent { provider: \"anthropic\", model: \"m\" }\n",
       {},
       "ANTHROPIC_API_KEY not set"},
      {"let a : !json -> !string = agent { provider: \"eliza\", model: \"m\", "
       "api_max_retries: 1.5 }\n",
       {},
       "api_max_retries must be a non-negative integer"},
      {"let m : !json -> !json = id\n", {}, "no agent binding in spec"},
      {eliza_spec, {}, "missing endpoint env var: SLUICE_ENDPOINT_INPUT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    e2e::Temp_dir dir;
    const std::string spec = dir.write("a.sluice", c.spec);
    const std::string err_path = dir / "stderr";
    std::vector<std::string> env = base_env();
    env.insert(env.end(), c.env.begin(), c.env.end());
    // spawn_agent is called directly, without Agent, because these runs need no endpoints. They
    // are waited for right away so none is left running.
    pid_t pid = spawn_agent(spec, env, err_path);
    EXPECT_EQ(e2e::wait_status(pid, deadline), 2);
    const std::string err = e2e::slurp(err_path);
    // The whole line is matched, so the keys must appear in exactly this order.
    EXPECT_TRUE(has_line(
        err, R"({"error":"config_error","category":"config","detail":")" + c.detail + "\"}"))
        << err;
  }
}

}  // namespace

#include "lib/transport/transport_zmq.h"

#include <zmq.h>

#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>
#include <mutex>
#include <new>
#include <utility>

#include "lib/language/json.h"

namespace transport::transport_zmq {

namespace json = language::json;
using Kind = Transport_error::Kind;

struct Monitor_link {
  // The monitored socket while ZeroMQ monitors it; null once stopped.
  void* monitored = nullptr;
  // Readers of monitors destroyed while the monitoring went on: they drain
  // the endpoint until ZeroMQ reports the stop and are joined after it.
  std::vector<std::jthread> orphans;
  // The streams of the socket's monitors that are still owned.
  std::vector<std::shared_ptr<Monitor_stream>> streams;
};

struct Monitor_stream {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<Monitor_event> events;  // guarded by mu
  bool closed = false;               // guarded by mu
  // The Monitor is gone: events are read and dropped.
  bool abandoned = false;  // guarded by mu
  // The monitoring has stopped, so few events remain: they are kept
  // whatever the capacity, so that the reader gets to the end.
  bool unbounded = false;  // guarded by mu

  // Waits for room, unless the owner has gone or the monitoring stopped.
  void push(Monitor_event event) {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return abandoned || unbounded || events.size() < monitor_capacity; });
    if (!abandoned) {
      events.push_back(std::move(event));
      cv.notify_all();
    }
  }

  void abandon() {
    std::scoped_lock lock(mu);
    abandoned = true;
    events.clear();
    cv.notify_all();
  }

  void set_unbounded() {
    std::scoped_lock lock(mu);
    unbounded = true;
    cv.notify_all();
  }

  // Waits until the reader has read the endpoint to the end; only after
  // the monitoring was stopped.
  void wait_closed() {
    std::unique_lock lock(mu);
    cv.wait(lock, [this] { return closed; });
  }

  void close() {
    std::scoped_lock lock(mu);
    closed = true;
    cv.notify_all();
  }

  std::optional<Monitor_event> pop_locked() {
    if (events.empty()) {
      return std::nullopt;
    }
    Monitor_event event = std::move(events.front());
    events.pop_front();
    cv.notify_all();
    return event;
  }
};

struct Context_state {
  int id = 0;
  void* zctx = nullptr;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> destroyed{false};
  // Guards links and every Monitor_link in it.
  std::mutex monitor_mu;
  // The links of the context's sockets that have been monitored.
  std::vector<std::shared_ptr<Monitor_link>> links;
};

// Reaches the private parts of Context and Socket for the free functions of
// this file.
struct Access {
  static Context_state& state(const Context& ctx) { return *ctx.state_; }
  static const std::shared_ptr<Context_state>& shared_state(const Context& ctx) {
    return ctx.state_;
  }
  static Socket make(void* raw, Socket_kind kind, std::shared_ptr<Context_state> ctx) {
    return Socket(raw, kind, std::move(ctx));
  }
  static void* raw(const Socket& sock) { return sock.raw_; }
  static void reset_raw(Socket& sock) { sock.raw_ = nullptr; }
  static Context_state& ctx(const Socket& sock) { return *sock.ctx_; }
  static std::atomic<bool>& own_flag(const Socket& sock) { return *sock.shutdown_; }
  static const std::shared_ptr<Context_state>& shared_ctx(const Socket& sock) { return sock.ctx_; }
  static std::shared_ptr<Monitor_link>& monitor_link(Socket& sock) { return sock.monitor_link_; }
};

namespace {

constexpr std::string_view cancelled_message = "shutdown requested";

// Written straight to standard error whatever the log level, so that the
// lifetime of every context shows in the output of every run.
void log_context_event(std::string_view kind, int id) {
  std::string line;
  json::write(line, json::Value::object({{"log", json::Value::string("info")},
                                         {"event", json::Value::string("zmq_ctx")},
                                         {"kind", json::Value::string(std::string(kind))},
                                         {"id", json::Value::integer(id)}}));
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

[[noreturn]] void raise_cancelled() {
  throw Transport_error(Kind::cancelled, std::string(cancelled_message));
}

// A failed setup call (socket, bind, connect, options): ZeroMQ's own errors
// keep their message; system errors read "<message>: <function>(<argument>)".
[[noreturn]] void raise_setup_error(int err, std::string_view function, std::string_view argument) {
  if (err >= ZMQ_HAUSNUMERO) {
    throw Transport_error(Kind::zmq, zmq_strerror(err), err);
  }
  std::string message = zmq_strerror(err);
  message.append(": ").append(function).append("(").append(argument).append(")");
  throw Transport_error(Kind::io, std::move(message), err);
}

// A failed send or receive: "<function>(<argument>): <message>".
[[noreturn]] void raise_io_error(int err, std::string_view function) {
  if (err >= ZMQ_HAUSNUMERO) {
    throw Transport_error(Kind::zmq, zmq_strerror(err), err);
  }
  std::string message(function);
  message.append("(): ").append(zmq_strerror(err));
  throw Transport_error(Kind::io, std::move(message), err);
}

bool shutdown_requested(const Socket& sock, const std::stop_token& stop) {
  return Access::ctx(sock).shutdown.load(std::memory_order_acquire) ||
         Access::own_flag(sock).load(std::memory_order_acquire) || stop.stop_requested();
}

void check_shutdown(const Socket& sock, const std::stop_token& stop) {
  if (shutdown_requested(sock, stop)) {
    raise_cancelled();
  }
}

bool can_send_kind(Socket_kind kind) {
  return kind == Socket_kind::push || kind == Socket_kind::pub || kind == Socket_kind::pair;
}

bool can_recv_kind(Socket_kind kind) {
  return kind == Socket_kind::pull || kind == Socket_kind::sub || kind == Socket_kind::pair;
}

void require_sendable(const Socket& sock, const char* function) {
  if (!can_send_kind(sock.kind())) {
    throw std::invalid_argument(std::string(function) + ": not a sendable socket");
  }
}

void require_receivable(const Socket& sock, const char* function) {
  if (!can_recv_kind(sock.kind())) {
    throw std::invalid_argument(std::string(function) + ": not a receivable socket");
  }
}

void require_open(const Socket& sock) {
  if (!sock.is_open()) {
    throw std::invalid_argument("socket is closed");
  }
}

// An initialised zmq_msg_t, closed at the end of the scope. Closing a message
// that a successful send has emptied is harmless.
class Msg {
 public:
  Msg() { zmq_msg_init(&msg_); }
  explicit Msg(std::size_t size) {
    if (zmq_msg_init_size(&msg_, size) != 0) {
      int err = zmq_errno();
      zmq_msg_init(&msg_);
      raise_io_error(err, "zmq_msg_init_size");
    }
  }
  ~Msg() { zmq_msg_close(&msg_); }
  Msg(const Msg&) = delete;
  Msg& operator=(const Msg&) = delete;

  zmq_msg_t* get() { return &msg_; }
  char* data() { return static_cast<char*>(zmq_msg_data(&msg_)); }
  std::string_view view() {
    return {static_cast<const char*>(zmq_msg_data(&msg_)), zmq_msg_size(&msg_)};
  }

 private:
  zmq_msg_t msg_;
};

bool would_block(int err) { return err == EAGAIN || err == EINTR; }

// A failure after which a shutdown flag is set (ETERM once the context is
// being destroyed) is reported as the cancellation it is.
[[noreturn]] void raise_transfer_error(const Socket& sock, const std::stop_token& stop, int err,
                                       std::string_view function) {
  if (shutdown_requested(sock, stop)) {
    raise_cancelled();
  }
  raise_io_error(err, function);
}

// Sends msg, trying once without blocking and then in 100 ms slices that
// check for shutdown in between.
void send_msg(Socket& sock, Msg& msg, const std::stop_token& stop) {
  check_shutdown(sock, stop);
  void* raw = Access::raw(sock);
  if (zmq_msg_send(msg.get(), raw, ZMQ_DONTWAIT) >= 0) {
    return;
  }
  int err = zmq_errno();
  while (would_block(err)) {
    check_shutdown(sock, stop);
    if (zmq_msg_send(msg.get(), raw, 0) >= 0) {
      return;
    }
    err = zmq_errno();
  }
  raise_transfer_error(sock, stop, err, "zmq_msg_send");
}

// Receives into msg, trying once without blocking and then in 100 ms slices
// that check for shutdown in between.
void recv_msg(Socket& sock, zmq_msg_t* msg, const std::stop_token& stop) {
  check_shutdown(sock, stop);
  void* raw = Access::raw(sock);
  if (zmq_msg_recv(msg, raw, ZMQ_DONTWAIT) >= 0) {
    return;
  }
  int err = zmq_errno();
  while (would_block(err)) {
    check_shutdown(sock, stop);
    if (zmq_msg_recv(msg, raw, 0) >= 0) {
      return;
    }
    err = zmq_errno();
  }
  raise_transfer_error(sock, stop, err, "zmq_msg_recv");
}

// One non-blocking receive: false when no message is waiting.
bool try_recv_msg(Socket& sock, zmq_msg_t* msg) {
  check_shutdown(sock, {});
  if (zmq_msg_recv(msg, Access::raw(sock), ZMQ_DONTWAIT) >= 0) {
    return true;
  }
  int err = zmq_errno();
  if (would_block(err)) {
    return false;
  }
  raise_transfer_error(sock, {}, err, "zmq_msg_recv");
}

void put_u32(char* at, std::uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

std::uint32_t get_u32(const char* at) {
  auto b = [at](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// memcpy that accepts the null data of an empty string_view.
void copy_bytes(char* out, std::string_view bytes) {
  if (!bytes.empty()) {
    std::memcpy(out, bytes.data(), bytes.size());
  }
}

constexpr std::size_t envelope_header = 4;
constexpr std::size_t parts_header = 2;

std::size_t envelope_size(std::string_view topic, std::string_view payload) {
  if (topic.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::invalid_argument("topic too long for envelope");
  }
  return envelope_header + topic.size() + payload.size();
}

// Writes the envelope of topic and payload to out, which has envelope_size
// bytes.
void write_envelope(char* out, std::string_view topic, std::string_view payload) {
  put_u32(out, static_cast<std::uint32_t>(topic.size()));
  copy_bytes(out + envelope_header, topic);
  copy_bytes(out + envelope_header + topic.size(), payload);
}

std::size_t parts_size(std::span<const std::string> parts) {
  if (parts.size() > std::numeric_limits<std::uint16_t>::max()) {
    throw std::invalid_argument("too many parts for a parts frame");
  }
  std::size_t size = parts_header;
  for (const std::string& part : parts) {
    if (part.size() > std::numeric_limits<std::uint32_t>::max()) {
      throw std::invalid_argument("part too long for a parts frame");
    }
    size += 4 + part.size();
  }
  return size;
}

void write_parts(char* out, std::span<const std::string> parts) {
  out[0] = static_cast<char>(parts.size() >> 8);
  out[1] = static_cast<char>(parts.size());
  out += parts_header;
  for (const std::string& part : parts) {
    put_u32(out, static_cast<std::uint32_t>(part.size()));
    copy_bytes(out + 4, part);
    out += 4 + part.size();
  }
}

[[noreturn]] void raise_framing(std::string message) {
  throw Transport_error(Kind::framing, std::move(message));
}

void set_int_option(void* raw, int option, int value) {
  if (zmq_setsockopt(raw, option, &value, sizeof value) != 0) {
    raise_setup_error(zmq_errno(), "zmq_setsockopt", std::to_string(option));
  }
}

Socket make_socket(const Context& ctx, Socket_kind kind, int type) {
  Context_state& state = Access::state(ctx);
  if (state.destroyed.load(std::memory_order_acquire)) {
    raise_cancelled();
  }
  void* raw = zmq_socket(state.zctx, type);
  if (raw == nullptr) {
    raise_setup_error(zmq_errno(), "zmq_socket", std::to_string(type));
  }
  // The wrapper closes raw if setting an option fails.
  Socket sock = Access::make(raw, kind, Access::shared_state(ctx));
  set_int_option(raw, ZMQ_LINGER, 0);
  set_int_option(raw, ZMQ_RCVTIMEO, static_cast<int>(poll_timeout.count()));
  set_int_option(raw, ZMQ_SNDTIMEO, static_cast<int>(poll_timeout.count()));
  return sock;
}

// The subscription filter for topic: ZeroMQ matches filters against the start
// of the frame, which is the envelope header, so a topic is matched exactly
// through its header; the empty topic keeps ZeroMQ's meaning of "everything".
std::string subscription_filter(std::string_view topic) {
  if (topic.empty()) {
    return {};
  }
  std::string filter(envelope_size(topic, {}), '\0');
  write_envelope(filter.data(), topic, {});
  return filter;
}

void set_subscription(Socket& sock, int option, std::string_view topic, const char* function) {
  if (sock.kind() != Socket_kind::sub) {
    throw std::invalid_argument(std::string(function) + ": not a SUB socket");
  }
  require_open(sock);
  std::string filter = subscription_filter(topic);
  if (zmq_setsockopt(Access::raw(sock), option, filter.data(), filter.size()) != 0) {
    raise_setup_error(zmq_errno(), "zmq_setsockopt", topic);
  }
}

// Stops ZeroMQ's monitoring of link's socket, with the context's monitor_mu
// held. ZeroMQ then queues monitor_stopped for the reader and closes its end
// of the monitor endpoint, and emits no more events: an event emitted while
// no reader is connected would block the emitting thread until the context
// ends, and then be leaked. Returns the orphaned readers, which end on that
// monitor_stopped, for the caller to join once the lock is released. The
// streams still owned take the few remaining events whatever their capacity,
// so that no reader waits on an owner to get to the end.
std::vector<std::jthread> stop_monitoring_locked(Monitor_link& link) {
  if (link.monitored != nullptr) {
    zmq_socket_monitor(link.monitored, nullptr, 0);
    link.monitored = nullptr;
  }
  for (const std::shared_ptr<Monitor_stream>& stream : link.streams) {
    stream->set_unbounded();
  }
  return std::exchange(link.orphans, {});
}

}  // namespace

// ---------------------------------------------------------------- contexts

Context& Context::operator=(Context&& other) noexcept {
  if (this != &other) {
    destroy_context(*this);
    state_ = std::move(other.state_);
  }
  return *this;
}

Context::~Context() { destroy_context(*this); }

int Context::id() const { return state_->id; }

Context create_context() {
  static std::atomic<int> counter{0};
  auto state = std::make_shared<Context_state>();
  state->id = counter.fetch_add(1) + 1;
  log_context_event("create", state->id);
  state->zctx = zmq_ctx_new();
  if (state->zctx == nullptr) {
    raise_setup_error(zmq_errno(), "zmq_ctx_new", "");
  }
  return Context(std::move(state));
}

void destroy_context(Context& ctx) noexcept {
  if (Access::shared_state(ctx) == nullptr) {
    return;
  }
  Context_state& state = Access::state(ctx);
  bool expected = false;
  if (!state.destroyed.compare_exchange_strong(expected, true)) {
    return;
  }
  state.shutdown.store(true, std::memory_order_release);
  log_context_event("destroy_start", state.id);
  // Monitoring stops while the context still works: once it is terminating,
  // the events of closing sockets could neither be delivered nor stopped.
  // ZeroMQ guards a socket's monitor with a lock of its own, and monitor_mu
  // keeps the owner's close from freeing the socket meanwhile.
  // The readers then read their endpoints to the end before the context
  // terminates, which would otherwise cut them short of monitor_stopped.
  std::vector<std::shared_ptr<Monitor_stream>> streams;
  std::vector<std::jthread> orphans;
  {
    std::scoped_lock lock(state.monitor_mu);
    for (const std::shared_ptr<Monitor_link>& link : state.links) {
      std::vector<std::jthread> more = stop_monitoring_locked(*link);
      std::move(more.begin(), more.end(), std::back_inserter(orphans));
      std::move(link->streams.begin(), link->streams.end(), std::back_inserter(streams));
      link->streams.clear();
    }
    state.links.clear();
  }
  orphans.clear();
  for (const std::shared_ptr<Monitor_stream>& stream : streams) {
    stream->wait_closed();
  }
  // Any other error leaves nothing to do: the context is gone either way.
  while (zmq_ctx_term(state.zctx) != 0 && zmq_errno() == EINTR) {
  }
  log_context_event("destroy_done", state.id);
}

void request_shutdown(const Context& ctx) noexcept {
  Access::state(ctx).shutdown.store(true, std::memory_order_release);
}

// ----------------------------------------------------------------- sockets

Socket::Socket(void* raw, Socket_kind kind, std::shared_ptr<Context_state> ctx)
    : raw_(raw),
      kind_(kind),
      ctx_(std::move(ctx)),
      shutdown_(std::make_shared<std::atomic<bool>>(false)) {}

Socket::Socket(Socket&& other) noexcept
    : raw_(std::exchange(other.raw_, nullptr)),
      kind_(other.kind_),
      ctx_(std::move(other.ctx_)),
      shutdown_(std::move(other.shutdown_)),
      monitor_link_(std::move(other.monitor_link_)) {}

Socket& Socket::operator=(Socket&& other) noexcept {
  if (this != &other) {
    close(*this);
    raw_ = std::exchange(other.raw_, nullptr);
    kind_ = other.kind_;
    ctx_ = std::move(other.ctx_);
    shutdown_ = std::move(other.shutdown_);
    monitor_link_ = std::move(other.monitor_link_);
  }
  return *this;
}

Socket::~Socket() { close(*this); }

Socket push_socket(const Context& ctx) { return make_socket(ctx, Socket_kind::push, ZMQ_PUSH); }
Socket pull_socket(const Context& ctx) { return make_socket(ctx, Socket_kind::pull, ZMQ_PULL); }
Socket pub_socket(const Context& ctx) { return make_socket(ctx, Socket_kind::pub, ZMQ_PUB); }
Socket sub_socket(const Context& ctx) { return make_socket(ctx, Socket_kind::sub, ZMQ_SUB); }
Socket pair_socket(const Context& ctx) { return make_socket(ctx, Socket_kind::pair, ZMQ_PAIR); }

void request_socket_shutdown(const Socket& sock) noexcept {
  if (sock.is_open()) {
    Access::own_flag(sock).store(true, std::memory_order_release);
  }
}

void close(Socket& sock) noexcept {
  void* raw = Access::raw(sock);
  if (raw == nullptr) {
    return;
  }
  std::vector<std::jthread> orphans;
  if (std::shared_ptr<Monitor_link> link = std::exchange(Access::monitor_link(sock), nullptr)) {
    Context_state& ctx = Access::ctx(sock);
    std::scoped_lock lock(ctx.monitor_mu);
    orphans = stop_monitoring_locked(*link);
    std::erase(ctx.links, link);
  }
  zmq_close(raw);
  Access::reset_raw(sock);
  // The readers end on the monitor_stopped queued above.
  orphans.clear();
}

void bind(Socket& sock, std::string_view endpoint) {
  require_open(sock);
  std::string ep(endpoint);
  if (zmq_bind(Access::raw(sock), ep.c_str()) != 0) {
    raise_setup_error(zmq_errno(), "zmq_bind", ep);
  }
}

void connect(Socket& sock, std::string_view endpoint) {
  require_open(sock);
  std::string ep(endpoint);
  if (zmq_connect(Access::raw(sock), ep.c_str()) != 0) {
    raise_setup_error(zmq_errno(), "zmq_connect", ep);
  }
}

void disconnect(Socket& sock, std::string_view endpoint) {
  require_open(sock);
  std::string ep(endpoint);
  if (zmq_disconnect(Access::raw(sock), ep.c_str()) != 0) {
    raise_setup_error(zmq_errno(), "zmq_disconnect", ep);
  }
}

void subscribe(Socket& sock, std::string_view topic) {
  set_subscription(sock, ZMQ_SUBSCRIBE, topic, "subscribe");
}

void unsubscribe(Socket& sock, std::string_view topic) {
  set_subscription(sock, ZMQ_UNSUBSCRIBE, topic, "unsubscribe");
}

void set_unlimited_hwm(Socket& sock) {
  require_open(sock);
  set_unlimited_hwm(Access::raw(sock));
}

void set_unlimited_hwm(void* raw_zmq_socket) {
  set_int_option(raw_zmq_socket, ZMQ_SNDHWM, 0);
  set_int_option(raw_zmq_socket, ZMQ_RCVHWM, 0);
}

void set_linger(Socket& sock, int ms) {
  require_open(sock);
  set_int_option(Access::raw(sock), ZMQ_LINGER, ms);
}

void set_reconnect_interval(Socket& sock, std::chrono::milliseconds interval) {
  require_open(sock);
  set_int_option(Access::raw(sock), ZMQ_RECONNECT_IVL, static_cast<int>(interval.count()));
}

// ------------------------------------------------------- send and receive

void send(Socket& sock, std::string_view topic, std::string_view payload,
          const std::stop_token& stop) {
  require_sendable(sock, "send");
  require_open(sock);
  // The envelope is written straight into ZeroMQ's buffer: one copy.
  Msg msg(envelope_size(topic, payload));
  write_envelope(msg.data(), topic, payload);
  send_msg(sock, msg, stop);
}

void send(Socket& sock, std::string_view topic, std::span<const std::string_view> payload,
          const std::stop_token& stop) {
  require_sendable(sock, "send");
  require_open(sock);
  std::size_t payload_size = 0;
  for (std::string_view piece : payload) {
    payload_size += piece.size();
  }
  Msg msg(envelope_size(topic, {}) + payload_size);
  char* out = msg.data();
  write_envelope(out, topic, {});
  out += envelope_header + topic.size();
  for (std::string_view piece : payload) {
    copy_bytes(out, piece);
    out += piece.size();
  }
  send_msg(sock, msg, stop);
}

bool try_send(Socket& sock, std::string_view topic, std::string_view payload) {
  require_sendable(sock, "try_send");
  require_open(sock);
  Msg msg(envelope_size(topic, payload));
  write_envelope(msg.data(), topic, payload);
  if (zmq_msg_send(msg.get(), Access::raw(sock), ZMQ_DONTWAIT) >= 0) {
    return true;
  }
  int err = zmq_errno();
  if (would_block(err)) {
    return false;
  }
  raise_transfer_error(sock, {}, err, "zmq_msg_send");
}

bool can_send(Socket& sock) {
  require_sendable(sock, "can_send");
  require_open(sock);
  check_shutdown(sock, {});
  int events = 0;
  std::size_t size = sizeof events;
  if (zmq_getsockopt(Access::raw(sock), ZMQ_EVENTS, &events, &size) != 0) {
    raise_transfer_error(sock, {}, zmq_errno(), "zmq_getsockopt");
  }
  return (events & ZMQ_POLLOUT) != 0;
}

static_assert(sizeof(zmq_msg_t) == sizeof(Frame::Storage) &&
                  alignof(zmq_msg_t) <= alignof(Frame::Storage),
              "Frame must be able to hold a zmq_msg_t");

Frame::Frame() { zmq_msg_init(msg()); }

Frame::~Frame() { zmq_msg_close(msg()); }

zmq_msg_t* Frame::msg() { return reinterpret_cast<zmq_msg_t*>(&storage_); }

void Frame::decode() {
  topic_ = {};
  payload_ = {};
  Envelope_view env =
      decode_envelope({static_cast<const char*>(zmq_msg_data(msg())), zmq_msg_size(msg())});
  topic_ = env.topic;
  payload_ = env.payload;
}

void recv_frame(Socket& sock, Frame& into, const std::stop_token& stop) {
  require_receivable(sock, "recv");
  require_open(sock);
  recv_msg(sock, into.msg(), stop);
  into.decode();
}

bool try_recv_frame(Socket& sock, Frame& into) {
  require_receivable(sock, "try_recv");
  require_open(sock);
  if (!try_recv_msg(sock, into.msg())) {
    return false;
  }
  into.decode();
  return true;
}

bool drain_recv_frame(Socket& sock, Frame& into) {
  require_receivable(sock, "drain_recv");
  require_open(sock);
  if (zmq_msg_recv(into.msg(), Access::raw(sock), ZMQ_DONTWAIT) < 0) {
    return false;
  }
  into.decode();
  return true;
}

namespace {

// Copies the envelope held by frame into into (its strings' capacity is kept).
void take_envelope(const Frame& frame, Message& into) {
  into.topic.assign(frame.topic());
  into.payload.assign(frame.payload());
}

}  // namespace

void recv_into(Socket& sock, Message& into, const std::stop_token& stop) {
  Frame frame;
  recv_frame(sock, frame, stop);
  take_envelope(frame, into);
}

Message recv(Socket& sock, const std::stop_token& stop) {
  Message message;
  recv_into(sock, message, stop);
  return message;
}

std::optional<Message> try_recv(Socket& sock) {
  Message message;
  if (!try_recv_into(sock, message)) {
    return std::nullopt;
  }
  return message;
}

bool try_recv_into(Socket& sock, Message& into) {
  Frame frame;
  if (!try_recv_frame(sock, frame)) {
    return false;
  }
  take_envelope(frame, into);
  return true;
}

bool drain_recv_into(Socket& sock, Message& into) {
  Frame frame;
  if (!drain_recv_frame(sock, frame)) {
    return false;
  }
  take_envelope(frame, into);
  return true;
}

std::uint64_t poll_readable(std::span<Socket* const> socks, const std::stop_token& stop) {
  if (socks.size() > 64) {
    throw std::invalid_argument("poll_readable: more than 64 sockets");
  }
  zmq_pollitem_t items[64];
  for (std::size_t i = 0; i < socks.size(); ++i) {
    require_receivable(*socks[i], "poll_readable");
    require_open(*socks[i]);
    check_shutdown(*socks[i], stop);
    items[i] = zmq_pollitem_t{
        .socket = Access::raw(*socks[i]), .fd = 0, .events = ZMQ_POLLIN, .revents = 0};
  }
  int n = zmq_poll(items, static_cast<int>(socks.size()), poll_timeout.count());
  if (n < 0) {
    int err = zmq_errno();
    for (Socket* sock : socks) {
      check_shutdown(*sock, stop);
    }
    if (err == EINTR) {
      return 0;
    }
    raise_io_error(err, "zmq_poll");
  }
  std::uint64_t ready = 0;
  for (std::size_t i = 0; i < socks.size(); ++i) {
    if ((items[i].revents & ZMQ_POLLIN) != 0) {
      ready |= std::uint64_t{1} << i;
    }
  }
  return ready;
}

bool poll_items(std::span<Poll_item> items, std::chrono::milliseconds timeout) {
  if (items.size() > 64) {
    throw std::invalid_argument("poll_items: more than 64 items");
  }
  zmq_pollitem_t raw[64];
  for (std::size_t i = 0; i < items.size(); ++i) {
    Poll_item& item = items[i];
    item.can_read = false;
    item.can_write = false;
    short events = 0;
    if (item.want_read) {
      events |= ZMQ_POLLIN;
    }
    if (item.want_write) {
      events |= ZMQ_POLLOUT;
    }
    if (item.socket != nullptr) {
      if (item.want_read) {
        require_receivable(*item.socket, "poll_items");
      }
      if (item.want_write) {
        require_sendable(*item.socket, "poll_items");
      }
      require_open(*item.socket);
      raw[i] = zmq_pollitem_t{
          .socket = Access::raw(*item.socket), .fd = 0, .events = events, .revents = 0};
    } else {
      raw[i] = zmq_pollitem_t{.socket = nullptr, .fd = item.fd, .events = events, .revents = 0};
    }
  }
  const long ms = timeout.count() < 0 ? -1 : static_cast<long>(timeout.count());
  const int n = zmq_poll(raw, static_cast<int>(items.size()), ms);
  if (n < 0) {
    const int err = zmq_errno();
    if (err == EINTR) {
      return false;
    }
    raise_io_error(err, "zmq_poll");
  }
  for (std::size_t i = 0; i < items.size(); ++i) {
    const bool error = items[i].socket == nullptr && (raw[i].revents & ZMQ_POLLERR) != 0;
    items[i].can_read = (raw[i].revents & ZMQ_POLLIN) != 0 || error;
    items[i].can_write = (raw[i].revents & ZMQ_POLLOUT) != 0;
  }
  return n > 0;
}

void send_parts(Socket& sock, std::span<const std::string> parts, const std::stop_token& stop) {
  require_sendable(sock, "send_parts");
  require_open(sock);
  Msg msg(parts_size(parts));
  write_parts(msg.data(), parts);
  send_msg(sock, msg, stop);
}

std::vector<std::string> recv_parts(Socket& sock, const std::stop_token& stop) {
  require_receivable(sock, "recv_parts");
  require_open(sock);
  Msg msg;
  recv_msg(sock, msg.get(), stop);
  return decode_parts(msg.view());
}

// ----------------------------------------------------------------- framing

std::string encode_envelope(std::string_view topic, std::string_view payload) {
  std::string frame(envelope_size(topic, payload), '\0');
  write_envelope(frame.data(), topic, payload);
  return frame;
}

Envelope_view decode_envelope(std::string_view frame) {
  if (frame.size() < envelope_header) {
    raise_framing("frame too short for envelope header");
  }
  std::uint32_t length = get_u32(frame.data());
  if (length > frame.size() - envelope_header) {
    raise_framing("topic length " + std::to_string(length) + " exceeds frame size " +
                  std::to_string(frame.size()));
  }
  return {.topic = frame.substr(envelope_header, length),
          .payload = frame.substr(envelope_header + length)};
}

std::string encode_parts(std::span<const std::string> parts) {
  std::string frame(parts_size(parts), '\0');
  write_parts(frame.data(), parts);
  return frame;
}

std::vector<std::string> decode_parts(std::string_view frame) {
  if (frame.size() < parts_header) {
    raise_framing("parts frame too short");
  }
  std::size_t count = (static_cast<std::size_t>(static_cast<unsigned char>(frame[0])) << 8) |
                      static_cast<unsigned char>(frame[1]);
  std::vector<std::string> parts;
  parts.reserve(count);
  std::size_t pos = parts_header;
  for (std::size_t i = 0; i < count; ++i) {
    if (frame.size() - pos < 4) {
      raise_framing("truncated parts frame");
    }
    std::uint32_t length = get_u32(frame.data() + pos);
    pos += 4;
    if (frame.size() - pos < length) {
      raise_framing("truncated part data");
    }
    parts.emplace_back(frame.substr(pos, length));
    pos += length;
  }
  return parts;
}

// ---------------------------------------------------------------- monitors

namespace {

std::string errno_text(int err) {
  return "errno=" + std::to_string(err) + ": " + zmq_strerror(err);
}

Monitor_event to_event(std::uint16_t code, std::uint32_t value, std::string address) {
  using K = Monitor_event::Kind;
  auto ev = [&](K kind, std::string text) {
    return Monitor_event{.kind = kind, .address = std::move(address), .text = std::move(text)};
  };
  int err = static_cast<int>(value);
  switch (code) {
    case ZMQ_EVENT_CONNECTED:
      return ev(K::connected, "connected");
    case ZMQ_EVENT_CONNECT_DELAYED:
      return ev(K::connect_delayed, "connect delayed");
    case ZMQ_EVENT_CONNECT_RETRIED:
      return ev(K::connect_retried, "connect retried");
    case ZMQ_EVENT_LISTENING:
      return ev(K::listening, "listening");
    case ZMQ_EVENT_BIND_FAILED:
      return ev(K::bind_failed, errno_text(err));
    case ZMQ_EVENT_ACCEPTED:
      return ev(K::accepted, "accepted");
    case ZMQ_EVENT_ACCEPT_FAILED:
      return ev(K::accept_failed, errno_text(err));
    case ZMQ_EVENT_CLOSED:
      return ev(K::closed, "closed");
    case ZMQ_EVENT_CLOSE_FAILED:
      return ev(K::close_failed, errno_text(err));
    case ZMQ_EVENT_DISCONNECTED:
      return ev(K::disconnected, "disconnected");
    case ZMQ_EVENT_MONITOR_STOPPED:
      return ev(K::monitor_stopped, "monitor stopped");
    case ZMQ_EVENT_HANDSHAKE_FAILED_NO_DETAIL:
      return ev(K::handshake_failed, errno_text(err));
    case ZMQ_EVENT_HANDSHAKE_FAILED_PROTOCOL:
    case ZMQ_EVENT_HANDSHAKE_FAILED_AUTH:
      return ev(K::handshake_failed, "handshake failed");
    case ZMQ_EVENT_HANDSHAKE_SUCCEEDED:
      return ev(K::handshake_succeeded, "handshake succeeded");
    default:
      return ev(K::unknown, "unknown event " + std::to_string(code));
  }
}

// Receives the next frame into msg, waiting through the receive time-outs.
// False when the monitor endpoint is gone (the context is terminating).
bool recv_monitor_frame(void* pair, Msg& msg) {
  while (zmq_msg_recv(msg.get(), pair, 0) < 0) {
    if (!would_block(zmq_errno())) {
      return false;
    }
  }
  return true;
}

// Body of a monitor's reader thread: owns the PAIR socket connected to the
// monitor endpoint and reads it until ZeroMQ reports monitor_stopped (after
// which it emits nothing more) or the context terminates, then closes it.
// Reading on to the end keeps ZeroMQ from ever blocking on, or leaking, an
// event for want of a reader.
void read_monitor(void* pair, std::shared_ptr<Monitor_stream> stream) {
  Msg head;
  Msg address;
  while (recv_monitor_frame(pair, head)) {
    // Each event is two frames: 2 bytes event code and 4 bytes value in
    // host order, then the endpoint. A frame out of that shape is skipped
    // with the rest of its message.
    if (!zmq_msg_more(head.get())) {
      continue;
    }
    if (!recv_monitor_frame(pair, address)) {
      break;
    }
    bool well_formed = !zmq_msg_more(address.get()) && head.view().size() >= 6;
    while (zmq_msg_more(address.get())) {
      if (!recv_monitor_frame(pair, address)) {
        break;
      }
    }
    if (!well_formed) {
      continue;
    }
    std::string_view h = head.view();
    std::uint16_t code;
    std::uint32_t value;
    std::memcpy(&code, h.data(), sizeof code);
    std::memcpy(&value, h.data() + 2, sizeof value);
    try {
      stream->push(to_event(code, value, std::string(address.view())));
    } catch (const std::bad_alloc&) {
      // The event is lost; the endpoint is still drained to the end.
    }
    if (code == ZMQ_EVENT_MONITOR_STOPPED) {
      break;
    }
  }
  zmq_close(pair);
  stream->close();
}

}  // namespace

Monitor::Monitor(std::shared_ptr<Monitor_stream> stream, std::jthread reader,
                 std::shared_ptr<Context_state> ctx, std::shared_ptr<Monitor_link> link)
    : stream_(std::move(stream)),
      reader_(std::move(reader)),
      ctx_(std::move(ctx)),
      link_(std::move(link)) {}

Monitor& Monitor::operator=(Monitor&& other) noexcept {
  if (this != &other) {
    release();
    stream_ = std::move(other.stream_);
    reader_ = std::move(other.reader_);
    ctx_ = std::move(other.ctx_);
    link_ = std::move(other.link_);
  }
  return *this;
}

Monitor::~Monitor() { release(); }

void Monitor::release() noexcept {
  if (stream_ == nullptr) {
    return;
  }
  stream_->abandon();
  {
    std::scoped_lock lock(ctx_->monitor_mu);
    std::erase(link_->streams, stream_);
    if (link_->monitored != nullptr) {
      // The socket is still monitored: its close stops the monitoring and
      // then joins the reader, which drains the endpoint until then.
      link_->orphans.push_back(std::move(reader_));
    }
  }
  // Otherwise monitor_stopped is queued (or the context is terminating) and
  // the reader ends promptly; the join happens here.
  reader_ = std::jthread();
  stream_.reset();
  ctx_.reset();
  link_.reset();
}

std::optional<Monitor_event> Monitor::next(const std::stop_token& stop) {
  std::unique_lock lock(stream_->mu);
  stream_->cv.wait(lock, stop, [this] { return !stream_->events.empty() || stream_->closed; });
  return stream_->pop_locked();
}

std::optional<Monitor_event> Monitor::next_for(std::chrono::milliseconds timeout) {
  std::unique_lock lock(stream_->mu);
  stream_->cv.wait_for(lock, timeout,
                       [this] { return !stream_->events.empty() || stream_->closed; });
  return stream_->pop_locked();
}

Monitor monitor(Socket& sock) {
  require_open(sock);
  static std::atomic<unsigned long> counter{0};
  const std::shared_ptr<Context_state>& ctx_ptr = Access::shared_ctx(sock);
  Context_state& ctx = *ctx_ptr;
  if (ctx.destroyed.load(std::memory_order_acquire)) {
    raise_cancelled();
  }
  std::string endpoint = "inproc://sluice-monitor-" + std::to_string(ctx.id) + "-" +
                         std::to_string(counter.fetch_add(1));
  // The reader connects before the monitor endpoint exists (ZeroMQ holds the
  // connection until the bind), so that from the first event on there is
  // always a reader; the socket then moves to the reader thread, whose start
  // orders the two threads' uses of it.
  void* pair = zmq_socket(ctx.zctx, ZMQ_PAIR);
  if (pair == nullptr) {
    raise_setup_error(zmq_errno(), "zmq_socket", "ZMQ_PAIR");
  }
  std::shared_ptr<Monitor_link>& link = Access::monitor_link(sock);
  std::shared_ptr<Monitor_stream> stream;
  try {
    stream = std::make_shared<Monitor_stream>();
    set_int_option(pair, ZMQ_LINGER, 0);
    set_int_option(pair, ZMQ_RCVTIMEO, static_cast<int>(poll_timeout.count()));
    set_unlimited_hwm(pair);
    if (zmq_connect(pair, endpoint.c_str()) != 0) {
      raise_setup_error(zmq_errno(), "zmq_connect", endpoint);
    }
    std::scoped_lock lock(ctx.monitor_mu);
    if (ctx.destroyed.load(std::memory_order_acquire)) {
      raise_cancelled();
    }
    if (zmq_socket_monitor(Access::raw(sock), endpoint.c_str(), ZMQ_EVENT_ALL) != 0) {
      raise_setup_error(zmq_errno(), "zmq_socket_monitor", endpoint);
    }
    if (link == nullptr) {
      link = std::make_shared<Monitor_link>();
      ctx.links.push_back(link);
    }
    link->monitored = Access::raw(sock);
    link->streams.push_back(stream);
  } catch (...) {
    zmq_close(pair);
    throw;
  }
  try {
    std::jthread reader(read_monitor, pair, stream);
    return Monitor(std::move(stream), std::move(reader), ctx_ptr, link);
  } catch (...) {
    // No reader: stop the monitoring while the connected PAIR still takes
    // its last event.
    std::vector<std::jthread> orphans;
    {
      std::scoped_lock lock(ctx.monitor_mu);
      std::erase(link->streams, stream);
      orphans = stop_monitoring_locked(*link);
    }
    zmq_close(pair);
    throw;
  }
}

}  // namespace transport::transport_zmq

// The one layer over libzmq: contexts, the five socket kinds with fixed
// options, the topic envelope and the parts frame, blocking and non-blocking
// send and receive that end with a cancelled error soon after a shutdown
// request, readiness, and socket monitors.
//
// Threads: a Socket is created, used and closed by one thread (ZeroMQ sockets
// are not thread-safe); it may be handed to another thread only across a
// synchronising step (thread start or join). The shutdown requests and
// destroy_context may be called from any thread. Every blocking call runs on
// the calling thread and notices a shutdown request (context flag, socket
// flag or stop token) within one 100 ms time-out.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// ZeroMQ's message type (zmq.h), held by Frame.
struct zmq_msg_t;

namespace transport::transport_zmq {

// Receive and send time-out of every socket; also the longest time a blocking
// call takes to notice a shutdown request.
constexpr std::chrono::milliseconds poll_timeout{100};

// Capacity of a monitor's event stream.
constexpr std::size_t monitor_capacity = 64;

// The failure of a transport operation. Wrong socket kinds are programming
// errors and raise std::invalid_argument instead.
class Transport_error : public std::runtime_error {
 public:
  enum class Kind {
    // A shutdown was requested; the message is "shutdown requested".
    cancelled,
    // A malformed envelope or parts frame.
    framing,
    // A failed system call (send, receive, bind, ...); error_number is errno.
    io,
    // A ZeroMQ-specific failure; error_number is the ZeroMQ error number.
    zmq,
  };

  Transport_error(Kind kind, std::string message, int error_number = 0)
      : std::runtime_error(std::move(message)), kind_(kind), error_number_(error_number) {}

  Kind kind() const { return kind_; }
  // The errno or ZeroMQ error number for io and zmq; 0 for the other kinds.
  int error_number() const { return error_number_; }

 private:
  Kind kind_;
  int error_number_;
};

enum class Socket_kind { push, pull, pub, sub, pair };

// State shared by a context and every socket made from it.
struct Context_state;

// What a monitored socket shares with its context and its monitors.
struct Monitor_link;

// A ZeroMQ context with its identifier and shutdown flag. Move-only; the
// destructor calls destroy_context. Sockets keep the shared state alive, but
// the context must not be destroyed while another thread is creating a socket
// from it.
class Context {
 public:
  Context(Context&& other) noexcept = default;
  Context& operator=(Context&& other) noexcept;
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  ~Context();

  // The process-wide identifier: 1 for the first context, then 2, 3, ...
  int id() const;

 private:
  friend Context create_context();
  friend struct Access;
  explicit Context(std::shared_ptr<Context_state> state) : state_(std::move(state)) {}

  // Null only after a move.
  std::shared_ptr<Context_state> state_;
};

// Creates a context: takes the next identifier and writes the "create" line
// to standard error. Throws Transport_error when ZeroMQ cannot make one.
Context create_context();

// Sets the shutdown flag and terminates the ZeroMQ context, writing the
// "destroy_start" and "destroy_done" lines. Only the first call has an
// effect. Blocks until every socket of the context is closed; blocking calls
// on them end at once with the cancelled error.
void destroy_context(Context& ctx) noexcept;

// Makes every blocking call on every socket of ctx end with the cancelled
// error within poll_timeout. Any thread may call it.
void request_shutdown(const Context& ctx) noexcept;

// A ZeroMQ socket of one kind, with linger 0 and 100 ms send and receive
// time-outs. Move-only; the destructor closes it.
class Socket {
 public:
  Socket(Socket&& other) noexcept;
  Socket& operator=(Socket&& other) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  Socket_kind kind() const { return kind_; }
  // True until close.
  bool is_open() const { return raw_ != nullptr; }

 private:
  friend struct Access;
  Socket(void* raw, Socket_kind kind, std::shared_ptr<Context_state> ctx);

  void* raw_ = nullptr;
  Socket_kind kind_ = Socket_kind::pair;
  std::shared_ptr<Context_state> ctx_;
  // The socket's own shutdown flag, on the heap because atomics cannot move.
  std::shared_ptr<std::atomic<bool>> shutdown_;
  // Set by the first monitor: close stops the monitoring before the socket.
  std::shared_ptr<Monitor_link> monitor_link_;
};

// Sockets of each kind. Throw Transport_error (cancelled once the context is
// destroyed, else io or zmq).
Socket push_socket(const Context& ctx);
Socket pull_socket(const Context& ctx);
Socket pub_socket(const Context& ctx);
Socket sub_socket(const Context& ctx);
Socket pair_socket(const Context& ctx);

// Makes every blocking call on sock end with the cancelled error within
// poll_timeout. Any thread may call it while sock is alive.
void request_socket_shutdown(const Socket& sock) noexcept;

// Closes the socket without waiting (ZeroMQ errors ignored). Idempotent.
// A monitored socket first stops its monitors, which then report
// monitor_stopped, and joins the readers of monitors already destroyed.
void close(Socket& sock) noexcept;

// The ZeroMQ operations. Throw Transport_error: zmq with the ZeroMQ message
// for ZeroMQ-specific errors, io with "<system message>: zmq_bind(<endpoint>)"
// (or zmq_connect, zmq_disconnect) for system errors. Call bind qualified:
// with a std::string argument, argument-dependent lookup also finds std::bind.
void bind(Socket& sock, std::string_view endpoint);
void connect(Socket& sock, std::string_view endpoint);
void disconnect(Socket& sock, std::string_view endpoint);

// Subscription to a topic prefix of the envelope (the empty topic receives
// everything). Only for sub sockets, else std::invalid_argument with
// "subscribe: not a SUB socket" / "unsubscribe: not a SUB socket".
void subscribe(Socket& sock, std::string_view topic);
void unsubscribe(Socket& sock, std::string_view topic);

// Send and receive high-water marks both 0 (no limit); the second form takes
// a bare ZeroMQ socket.
void set_unlimited_hwm(Socket& sock);
void set_unlimited_hwm(void* raw_zmq_socket);

// Sets the linger period in milliseconds (-1 waits forever on close).
void set_linger(Socket& sock, int ms);

// How soon a connection made after this call is tried again when its
// endpoint is not there (yet) or goes away; ZeroMQ's default is 100 ms.
void set_reconnect_interval(Socket& sock, std::chrono::milliseconds interval);

// One received envelope.
struct Message {
  std::string topic;
  std::string payload;

  friend bool operator==(const Message& a, const Message& b) = default;
};

// Sends payload under topic in one topic envelope, blocking until ZeroMQ has
// queued it. Only push, pub and pair sockets send, else std::invalid_argument
// "send: not a sendable socket". Throws Transport_error: cancelled when a
// shutdown flag is set or stop is requested, io or zmq when ZeroMQ fails.
void send(Socket& sock, std::string_view topic, std::string_view payload,
          const std::stop_token& stop = {});

// As send, with the payload given as pieces that are written one after the
// other straight into the message, so that no caller has to join them first.
void send(Socket& sock, std::string_view topic, std::span<const std::string_view> payload,
          const std::stop_token& stop = {});

// One non-blocking attempt; true when the message was queued.
// std::invalid_argument "try_send: not a sendable socket" for pull and sub.
bool try_send(Socket& sock, std::string_view topic, std::string_view payload);

// Whether a send would be queued now. Throws Transport_error (cancelled) when
// a shutdown flag is set; std::invalid_argument "can_send: not a sendable
// socket" for pull and sub.
bool can_send(Socket& sock);

// Blocks until a message arrives and decodes its envelope. Only pull, sub and
// pair sockets receive, else std::invalid_argument "recv: not a receivable
// socket". Throws Transport_error: cancelled on shutdown or stop, framing for
// a malformed envelope (the socket stays usable), io or zmq.
Message recv(Socket& sock, const std::stop_token& stop = {});

// The same, reusing the strings of into (their capacity is kept).
void recv_into(Socket& sock, Message& into, const std::stop_token& stop = {});

// Cancelled error when a shutdown flag is set; otherwise one non-blocking
// attempt: the message, or nothing when none is waiting. std::invalid_argument
// "try_recv: not a receivable socket" for push and pub.
std::optional<Message> try_recv(Socket& sock);

// The same into into (its strings' capacity is kept): false when no message
// is waiting.
bool try_recv_into(Socket& sock, Message& into);

// One non-blocking receive that ignores shutdown requests: for taking what
// had already arrived when a run was cancelled. False when nothing is
// waiting (or ZeroMQ fails).
bool drain_recv_into(Socket& sock, Message& into);

// A received envelope left in ZeroMQ's buffer instead of copied out: topic
// and payload view into it until the next receive into this frame or its
// destruction. Receiving into one frame again and again costs no allocation
// of its own. Not copyable.
class Frame {
 public:
  Frame();
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  std::string_view topic() const { return topic_; }
  std::string_view payload() const { return payload_; }

  // Room for ZeroMQ's message type, which this header does not include.
  struct Storage {
    alignas(8) unsigned char bytes[64];
  };

 private:
  friend void recv_frame(Socket& sock, Frame& into, const std::stop_token& stop);
  friend bool try_recv_frame(Socket& sock, Frame& into);
  friend bool drain_recv_frame(Socket& sock, Frame& into);

  zmq_msg_t* msg();
  // Sets the views from the message held; a malformed envelope leaves them
  // empty and throws as decode_envelope.
  void decode();

  Storage storage_;
  std::string_view topic_;
  std::string_view payload_;
};

// recv_into, try_recv_into and drain_recv_into, into a frame: the same
// checks, errors and results, without copying the envelope out.
void recv_frame(Socket& sock, Frame& into, const std::stop_token& stop = {});
bool try_recv_frame(Socket& sock, Frame& into);
bool drain_recv_frame(Socket& sock, Frame& into);

// Waits at most poll_timeout until one of socks (receiving sockets, at most
// 64) has a message waiting, and returns the set of those that have one as a
// bit mask (bit i for socks[i]); 0 when none has one in time. Throws
// Transport_error: cancelled when a shutdown flag of a socket or its context
// is set or stop is requested, io when ZeroMQ fails.
std::uint64_t poll_readable(std::span<Socket* const> socks, const std::stop_token& stop = {});

// One thing poll_items waits for: a socket (when socket is set) or a plain
// descriptor such as a pidfd or an eventfd, readable and/or writable.
struct Poll_item {
  Socket* socket = nullptr;
  int fd = -1;
  // What to wait for: a message waiting (or the descriptor readable), room
  // to queue a message (or the descriptor writable).
  bool want_read = false;
  bool want_write = false;
  // Set by poll_items. A descriptor in error or hung up counts as readable.
  bool can_read = false;
  bool can_write = false;
};

// Waits at most timeout (no limit when negative) until an item is ready,
// sets the results of every item and returns whether any is ready; false
// also when a signal interrupted the wait. Unlike the calls above it does
// not look at shutdown flags, so a waiter that must notice them polls a
// descriptor that is signalled with them. At most 64 items, else
// std::invalid_argument "poll_items: more than 64 items"; a socket must be
// able to do what is asked ("poll_items: not a receivable socket" / "not a
// sendable socket"). Throws Transport_error (io) when ZeroMQ fails.
bool poll_items(std::span<Poll_item> items, std::chrono::milliseconds timeout);

// As send and recv, with the parts frame instead of the envelope. At most
// 65535 parts, each shorter than 4 GiB (else std::invalid_argument).
// "send_parts: not a sendable socket" / "recv_parts: not a receivable socket".
void send_parts(Socket& sock, std::span<const std::string> parts, const std::stop_token& stop = {});
std::vector<std::string> recv_parts(Socket& sock, const std::stop_token& stop = {});

// The topic envelope: topic length (4 bytes, big-endian), topic, payload.
// std::invalid_argument for a topic of 4 GiB or more.
std::string encode_envelope(std::string_view topic, std::string_view payload);

// Topic and payload of an envelope, as views into frame.
struct Envelope_view {
  std::string_view topic;
  std::string_view payload;
};

// Throws Transport_error (framing): "frame too short for envelope header",
// "topic length <L> exceeds frame size <frame length>".
Envelope_view decode_envelope(std::string_view frame);

// The parts frame: part count (2 bytes, big-endian), then each part's length
// (4 bytes, big-endian) and bytes.
std::string encode_parts(std::span<const std::string> parts);

// Throws Transport_error (framing): "parts frame too short", "truncated parts
// frame", "truncated part data". Bytes after the last part are ignored.
std::vector<std::string> decode_parts(std::string_view frame);

// One connection event of a monitored socket.
struct Monitor_event {
  enum class Kind {
    connected,
    connect_delayed,
    connect_retried,
    listening,
    bind_failed,
    accepted,
    accept_failed,
    closed,
    close_failed,
    disconnected,
    monitor_stopped,
    handshake_failed,
    handshake_succeeded,
    unknown,
  };
  Kind kind = Kind::unknown;
  // The endpoint the event is about (may be empty).
  std::string address;
  // "connected", "connect delayed", ...; "errno=<n>: <message>" for failures.
  std::string text;
};

// The queue between a monitor's reader thread and its owner.
struct Monitor_stream;

// The connection events of one socket, read by a background thread into a
// bounded stream. The reader keeps the monitor endpoint drained until ZeroMQ
// stops the monitoring (the socket is closed or the context destroyed), so
// that no event is ever left behind in ZeroMQ. The socket, the monitor and
// the context may be destroyed in any order: a monitor destroyed while its
// socket is still open hands its reader to the socket, whose close joins it;
// otherwise the destructor joins the reader, which has already been told to
// stop. The monitor never calls into the socket, so any thread may own it.
class Monitor {
 public:
  Monitor(Monitor&&) noexcept = default;
  Monitor& operator=(Monitor&& other) noexcept;
  ~Monitor();

  // The next event; nothing once the monitor has stopped (context destroyed,
  // socket closed) and every event was read, or when stop is requested.
  std::optional<Monitor_event> next(const std::stop_token& stop = {});
  // The same, giving up with nothing after timeout.
  std::optional<Monitor_event> next_for(std::chrono::milliseconds timeout);

 private:
  friend Monitor monitor(Socket& sock);
  Monitor(std::shared_ptr<Monitor_stream> stream, std::jthread reader,
          std::shared_ptr<Context_state> ctx, std::shared_ptr<Monitor_link> link);
  // Ends the stream for the owner and joins or hands off the reader.
  void release() noexcept;

  // Shared by the reader thread (producer) and the owner (consumer); null
  // only after a move.
  std::shared_ptr<Monitor_stream> stream_;
  std::jthread reader_;
  // The monitored socket's context (its mutex guards link_) and link.
  std::shared_ptr<Context_state> ctx_;
  std::shared_ptr<Monitor_link> link_;
};

// Starts monitoring every connection event of sock. Call it on the socket's
// thread. Throws Transport_error when ZeroMQ cannot start the monitor.
Monitor monitor(Socket& sock);

}  // namespace transport::transport_zmq

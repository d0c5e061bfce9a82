/*
 * Tests the ZeroMQ transport layer from byte framing up to teardown. The encode and decode
 * functions are checked byte for byte. Sockets are made from a Context, bound or connected to ipc
 * endpoints in a per-test Temp_dir, and driven through the send and receive calls. Shutdown tests
 * run a blocking call on its own thread and end it with a stop token, a socket shutdown, a context
 * shutdown or context destruction, and each must surface as a cancelled Transport_error. Monitor
 * tests read socket events through next_of, which waits up to a bounded deadline and skips events
 * of other kinds.
 */
#include "lib/transport/transport_zmq.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/transport/test_support.h"

namespace transport::transport_zmq {
namespace {

using namespace std::chrono_literals;
using test_support::Stderr_capture;
using test_support::Temp_dir;
using Kind = Transport_error::Kind;

// Long enough for any machine; a passing run never waits for it.
constexpr auto deadline = 20s;

// Runs f and returns the Transport_error it throws (failing when it throws
// nothing).
Transport_error error_of(const std::function<void()>& f) {
  try {
    // Any exception other than Transport_error leaves error_of uncaught, and gtest reports it as a
    // failure of the test.
    f();
  } catch (const Transport_error& e) {
    return e;
  }
  ADD_FAILURE() << "no Transport_error";
  return Transport_error(Kind::io, "none");
}

// Returns the what() text of the std::invalid_argument that f throws. If f throws nothing, it
// returns a marker that no expected message equals, so the caller's comparison fails and prints
// it.
std::string invalid_argument_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const std::invalid_argument& e) {
    return e.what();
  }
  return "<no std::invalid_argument>";
}

// Builds a byte string from integer values so headers with zero and high bytes can be written
// literally. Each value is cast to char, so 0xff becomes the byte 255.
std::string bytes(std::initializer_list<int> list) {
  std::string s;
  for (int b : list) {
    s.push_back(static_cast<char>(b));
  }
  return s;
}

// ------------------------------------------------------------------ framing

TEST(TransportZmqFraming, EnvelopeEncodesLengthTopicPayloadAndDecodesBack) {
  struct Case {
    std::string topic;
    std::string payload;
    std::string header;
  };
  // The header is the topic length as four big-endian bytes, and the topic and payload follow it
  // with no separator. A 300-byte topic gives 0,0,1,0x2c, since 1*256 + 44 = 300. The last case
  // holds NUL and 0xff bytes, which shows that lengths come from the header and not from any
  // terminator.
  const Case cases[] = {
      {"", "", bytes({0, 0, 0, 0})},
      {"t", "payload", bytes({0, 0, 0, 1})},
      {std::string(300, 'x'), "p", bytes({0, 0, 1, 0x2c})},
      {std::string("a\0b", 3), std::string("\0\x01\xff", 3), bytes({0, 0, 0, 3})},
  };
  for (const Case& c : cases) {
    // Traces by topic size, which is different in every case.
    SCOPED_TRACE(c.topic.size());
    std::string frame = encode_envelope(c.topic, c.payload);
    EXPECT_EQ(frame, c.header + c.topic + c.payload);
    Envelope_view env = decode_envelope(frame);
    EXPECT_EQ(env.topic, c.topic);
    EXPECT_EQ(env.payload, c.payload);
  }
}

TEST(TransportZmqFraming, MalformedEnvelopesAreFramingErrors) {
  struct Case {
    std::string frame;
    std::string message;
  };
  // Each message gives the topic length and the whole frame size including the 4-byte header. For
  // 0,0,0,10 followed by six bytes, the frame is 10 bytes and only 6 remain after the header, so a
  // 10-byte topic cannot fit. The all-0xff header is read as the unsigned 4294967295, not as a
  // negative number.
  const Case cases[] = {
      {"", "frame too short for envelope header"},
      {bytes({0, 0, 0}), "frame too short for envelope header"},
      {bytes({0, 0, 0, 10}) + "abcdef", "topic length 10 exceeds frame size 10"},
      {bytes({0, 0, 0, 1}), "topic length 1 exceeds frame size 4"},
      {bytes({0xff, 0xff, 0xff, 0xff}) + "ab", "topic length 4294967295 exceeds frame size 6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Transport_error e = error_of([&] { decode_envelope(c.frame); });
    EXPECT_EQ(e.kind(), Kind::framing);
    EXPECT_STREQ(e.what(), c.message.c_str());
  }
}

TEST(TransportZmqFraming, PartsFrameRoundTrips) {
  struct Case {
    std::vector<std::string> parts;
    std::string frame;
  };
  // A parts frame starts with a 2-byte big-endian part count. Each part then has a 4-byte
  // big-endian length and its bytes. An empty vector is just the count 0,0, and an empty part
  // still costs its four length bytes.
  const Case cases[] = {
      {{}, bytes({0, 0})},
      {{""}, bytes({0, 1, 0, 0, 0, 0})},
      {{"ab", "", "c"}, bytes({0, 3, 0, 0, 0, 2, 'a', 'b', 0, 0, 0, 0, 0, 0, 0, 1, 'c'})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parts.size());
    EXPECT_EQ(encode_parts(c.parts), c.frame);
    EXPECT_EQ(decode_parts(c.frame), c.parts);
  }
  // Three hundred parts need both count bytes, because 300 is more than 255. The small cases above
  // never reach that.
  std::vector<std::string> many(300, "z");
  EXPECT_EQ(decode_parts(encode_parts(many)), many);
}

TEST(TransportZmqFraming, MalformedPartsFramesAreFramingErrors) {
  struct Case {
    std::string frame;
    std::string message;
  };
  // The messages show where decoding stops. With fewer than two bytes there is no count. A count
  // followed by too few bytes for the next length is a truncated frame. A length larger than what
  // remains is truncated part data. In the last case the first part is complete, but the second
  // length has only two of its four bytes.
  const Case cases[] = {
      {"", "parts frame too short"},
      {bytes({0}), "parts frame too short"},
      {bytes({0, 1}), "truncated parts frame"},
      {bytes({0, 1, 0, 0, 0}), "truncated parts frame"},
      {bytes({0, 1, 0, 0, 0, 3, 'a', 'b'}), "truncated part data"},
      {bytes({0, 2, 0, 0, 0, 1, 'a', 0, 0}), "truncated parts frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Transport_error e = error_of([&] { decode_parts(c.frame); });
    EXPECT_EQ(e.kind(), Kind::framing);
    EXPECT_STREQ(e.what(), c.message.c_str());
  }
}

// ----------------------------------------------------------------- contexts

TEST(TransportZmqContext, LogsCreateAndDestroyOnceWithIncreasingIds) {
  Temp_dir dir;
  // Standard error goes to a file under dir until restore(), so the JSON log lines for context
  // creation and destruction can be compared exactly.
  Stderr_capture capture(dir);
  Context a = create_context();
  Context b = create_context();
  // Ids are handed out in creation order, one apart.
  EXPECT_EQ(b.id(), a.id() + 1);
  destroy_context(a);
  // Destroying the same context twice logs only once: the expected text has a single
  // destroy_start/destroy_done pair for a.
  destroy_context(a);
  std::string expected;
  // Builds one expected log line: a JSON object with the event kind and the context id, ending in
  // a newline.
  auto line = [](const char* kind, int id) {
    return std::string("{\"log\":\"info\",\"event\":\"zmq_ctx\",\"kind\":\"") + kind +
           "\",\"id\":" + std::to_string(id) + "}\n";
  };
  EXPECT_EQ(capture.text(), line("create", a.id()) + line("create", b.id()) +
                                line("destroy_start", a.id()) + line("destroy_done", a.id()));
  // The destructor destroys b; a, already destroyed, logs nothing more.
  { Context gone = std::move(b); }
  capture.restore();
  // b has been moved from, so its id is written here as a.id() + 1 instead of being read from b.
  EXPECT_EQ(capture.text(), line("create", a.id()) + line("create", a.id() + 1) +
                                line("destroy_start", a.id()) + line("destroy_done", a.id()) +
                                line("destroy_start", a.id() + 1) +
                                line("destroy_done", a.id() + 1));
}

TEST(TransportZmqContext, NoSocketAfterDestroy) {
  Context ctx = create_context();
  destroy_context(ctx);
  // A socket requested from a destroyed context fails as cancelled, not as io.
  EXPECT_EQ(error_of([&] { pull_socket(ctx); }).kind(), Kind::cancelled);
}

// ------------------------------------------------------------- socket pairs

TEST(TransportZmqSockets, PushPullCarriesTopicAndPayload) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket pull = pull_socket(ctx);
  // The name is qualified because the std::string endpoint brings std::bind into
  // argument-dependent lookup. connect has no such rival and is left unqualified.
  transport_zmq::bind(pull, dir.ipc("pipe"));
  Socket push = push_socket(ctx);
  connect(push, dir.ipc("pipe"));
  send(push, "route", "{\"a\":1}");
  send(push, "", "");
  // A 1 MiB payload (1 << 20 bytes).
  std::string big(1 << 20, 'b');
  send(push, "big", big);
  // The three string_views travel as one payload, their pieces joined, as the last recv shows.
  const std::string_view pieces[] = {"con", "", "cat"};
  send(push, "joined", pieces);
  EXPECT_EQ(recv(pull), (Message{"route", "{\"a\":1}"}));
  // recv_into fills an existing Message in place, so one object serves several receives. Messages
  // come out in the order they were sent.
  Message reused;
  recv_into(pull, reused);
  EXPECT_EQ(reused, (Message{"", ""}));
  recv_into(pull, reused);
  EXPECT_EQ(reused, (Message{"big", big}));
  EXPECT_EQ(recv(pull), (Message{"joined", "concat"}));
}

// One frame takes message after message, each viewed where ZeroMQ holds it.
TEST(TransportZmqSockets, OneFrameReceivesMessageAfterMessage) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket pull = pull_socket(ctx);
  transport_zmq::bind(pull, dir.ipc("pipe"));
  Socket push = push_socket(ctx);
  connect(push, dir.ipc("pipe"));
  Frame frame;
  // On an empty socket try_recv_frame returns false and leaves the frame empty.
  EXPECT_FALSE(try_recv_frame(pull, frame));
  EXPECT_TRUE(frame.topic().empty() && frame.payload().empty());
  const std::string big(1 << 16, 'b');
  send(push, "big", big);
  // send_parts({}) sends the two-byte parts frame 0,0. That is too short for the 4-byte envelope
  // header, so the second recv_frame fails with framing.
  send_parts(push, {});
  send(push, "", "");
  send(push, "t", "after");
  recv_frame(pull, frame);
  EXPECT_EQ(frame.topic(), "big");
  EXPECT_EQ(frame.payload(), big);
  EXPECT_EQ(error_of([&] { recv_frame(pull, frame); }).kind(), Kind::framing);
  // After a failed decode the frame shows an empty topic and payload, not the previous message.
  EXPECT_TRUE(frame.topic().empty() && frame.payload().empty());
  recv_frame(pull, frame);
  EXPECT_EQ(frame.topic(), "");
  EXPECT_EQ(frame.payload(), "");
  recv_frame(pull, frame);
  EXPECT_EQ(frame.topic(), "t");
  EXPECT_EQ(frame.payload(), "after");
  // All four sends have been consumed, so the socket is empty again.
  EXPECT_FALSE(try_recv_frame(pull, frame));
}

TEST(TransportZmqSockets, PairSocketsTalkBothWaysWithEnvelopesAndParts) {
  Temp_dir dir;
  Context ctx = create_context();
  // PAIR sockets both send and receive, so each direction is checked: one with an envelope, the
  // other with a parts frame.
  Socket a = pair_socket(ctx);
  transport_zmq::bind(a, dir.ipc("pair"));
  Socket b = pair_socket(ctx);
  connect(b, dir.ipc("pair"));
  send(a, "to-b", "hello");
  EXPECT_EQ(recv(b), (Message{"to-b", "hello"}));
  // The last part begins with a NUL byte, so part lengths must come from the frame.
  const std::vector<std::string> parts = {"x", "", std::string("\0y", 2)};
  send_parts(b, parts);
  EXPECT_EQ(recv_parts(a), parts);
}

TEST(TransportZmqSockets, SubReceivesOnlyItsExactTopic) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket pub = pub_socket(ctx);
  transport_zmq::bind(pub, dir.ipc("pub"));
  Socket sub = sub_socket(ctx);
  // The filter is the whole topic: "ab" begins with "a" yet must never be delivered.
  subscribe(sub, "a");
  connect(sub, dir.ipc("pub"));
  // The subscription reaches the publisher some time after connect; until
  // then the publisher drops what it sends, so it keeps sending until the
  // subscriber has received something.
  std::promise<Message> received;
  std::future<Message> got = received.get_future();
  // The SUB socket moves into the reader thread, which blocks in recv with the thread's stop
  // token. If nothing arrives, the jthread destructor requests stop, which cancels that recv so
  // the join can return.
  std::jthread reader([&received, sub = std::move(sub)](std::stop_token stop) mutable {
    try {
      received.set_value(recv(sub, stop));
    } catch (...) {
      // Any exception, the cancelled error included, goes through the promise, so got.get()
      // rethrows it on this thread.
      received.set_exception(std::current_exception());
    }
  });
  auto until = std::chrono::steady_clock::now() + deadline;
  // Each round waits 5 ms and then sends all three topics again. It stops once the reader has a
  // message or the deadline passes.
  while (got.wait_for(5ms) != std::future_status::ready &&
         std::chrono::steady_clock::now() < until) {
    send(pub, "b", "not for a");
    send(pub, "ab", "not for a either");
    send(pub, "a", "for a");
  }
  // Waiting for zero seconds before get() means a timeout fails the test instead of blocking in
  // get().
  ASSERT_EQ(got.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(got.get(), (Message{"a", "for a"}));
}

TEST(TransportZmqSockets, WrongSocketKindsAreInvalidArguments) {
  Context ctx = create_context();
  Socket push = push_socket(ctx);
  Socket pull = pull_socket(ctx);
  Socket pub = pub_socket(ctx);
  Socket sub = sub_socket(ctx);
  // parts stays empty, because only the socket kind is under test.
  const std::vector<std::string> parts;
  struct Case {
    std::function<void()> call;
    std::string message;
  };
  // Each message starts with the name of the call, so it also confirms which function rejected the
  // socket. Push and pub sockets are refused for receiving, pull and sub sockets for sending, and
  // only a SUB socket is accepted by subscribe and unsubscribe.
  const Case cases[] = {
      {[&] { send(pull, "t", "p"); }, "send: not a sendable socket"},
      {[&] { send(sub, "t", "p"); }, "send: not a sendable socket"},
      {[&] { try_send(sub, "t", "p"); }, "try_send: not a sendable socket"},
      {[&] { can_send(pull); }, "can_send: not a sendable socket"},
      {[&] { send_parts(pull, parts); }, "send_parts: not a sendable socket"},
      {[&] { recv(push); }, "recv: not a receivable socket"},
      {[&] { recv(pub); }, "recv: not a receivable socket"},
      {[&] { try_recv(pub); }, "try_recv: not a receivable socket"},
      {[&] { recv_parts(push); }, "recv_parts: not a receivable socket"},
      {[&] { subscribe(pull, "t"); }, "subscribe: not a SUB socket"},
      {[&] { unsubscribe(pub, "t"); }, "unsubscribe: not a SUB socket"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    EXPECT_EQ(invalid_argument_of(c.call), c.message);
  }
}

TEST(TransportZmqSockets, BindAndConnectFailuresNameTheCallAndEndpoint) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket pull = pull_socket(ctx);
  // The parent directory does not exist, so the ipc bind has nowhere to create its endpoint.
  std::string missing = "ipc://" + (dir.path() / "no-such-dir" / "x").string();
  Transport_error e = error_of([&] { transport_zmq::bind(pull, missing); });
  EXPECT_EQ(e.kind(), Kind::io);
  // The text is the system error description, then the failing ZeroMQ call with its endpoint in
  // parentheses. Both failures are io.
  EXPECT_EQ(e.what(), "No such file or directory: zmq_bind(" + missing + ")");
  e = error_of([&] { connect(pull, "bogus://x"); });
  EXPECT_EQ(e.kind(), Kind::io);
  EXPECT_STREQ(e.what(), "Protocol not supported: zmq_connect(bogus://x)");
}

TEST(TransportZmqSockets, MalformedFrameFailsAndTheSocketStaysUsable) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket pull = pull_socket(ctx);
  transport_zmq::bind(pull, dir.ipc("pipe"));
  Socket push = push_socket(ctx);
  connect(push, dir.ipc("pipe"));
  // A parts frame has no envelope: its two bytes are too short for one.
  send_parts(push, {});
  send(push, "t", "after");
  Transport_error e = error_of([&] { recv(pull); });
  EXPECT_EQ(e.kind(), Kind::framing);
  EXPECT_STREQ(e.what(), "frame too short for envelope header");
  // The failed receive consumed only the bad frame, so the next recv gets the message sent after
  // it.
  EXPECT_EQ(recv(pull), (Message{"t", "after"}));
}

TEST(TransportZmqSockets, UnlimitedHighWaterMarkQueuesEverything) {
  // Nothing ever reads. With the default limits the push side stops accepting before 5000
  // messages; with unlimited high-water marks on both ends, all of them are queued.
  constexpr int count = 5000;
  for (bool unlimited : {false, true}) {
    SCOPED_TRACE(unlimited);
    Temp_dir dir;
    Context ctx = create_context();
    Socket pull = pull_socket(ctx);
    Socket push = push_socket(ctx);
    if (unlimited) {
      // Both ends get the setting before bind and connect.
      set_unlimited_hwm(pull);
      set_unlimited_hwm(push);
    }
    transport_zmq::bind(pull, dir.ipc("pipe"));
    connect(push, dir.ipc("pipe"));
    int queued = 0;
    // try_send returns false instead of blocking once nothing more can be queued, which ends the
    // loop early in the limited case.
    while (queued < count && try_send(push, "t", "p")) {
      ++queued;
    }
    if (unlimited) {
      EXPECT_EQ(queued, count);
    } else {
      EXPECT_LT(queued, count);
    }
  }
}

// ------------------------------------------------- non-blocking and shutdown

TEST(TransportZmqShutdown, TryRecvReturnsNothingWhenEmptyThenCancelsAfterShutdown) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket pull = pull_socket(ctx);
  transport_zmq::bind(pull, dir.ipc("pipe"));
  // nullopt means the socket is empty. After the shutdown request, the same call throws cancelled
  // with the text "shutdown requested".
  EXPECT_EQ(try_recv(pull), std::nullopt);
  request_socket_shutdown(pull);
  Transport_error e = error_of([&] { try_recv(pull); });
  EXPECT_EQ(e.kind(), Kind::cancelled);
  EXPECT_STREQ(e.what(), "shutdown requested");
}

TEST(TransportZmqShutdown, PollReadableNamesTheSocketsWithAMessageThenCancels) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket a = pull_socket(ctx);
  Socket b = pull_socket(ctx);
  transport_zmq::bind(a, dir.ipc("a"));
  transport_zmq::bind(b, dir.ipc("b"));
  Socket to_b = push_socket(ctx);
  connect(to_b, dir.ipc("b"));
  // poll_readable takes socket pointers and returns a bitmask, with bit i set when sockets[i] has
  // a message waiting.
  Socket* const both[] = {&a, &b};
  EXPECT_EQ(poll_readable(both), 0u);
  send(to_b, "t", "x");
  std::uint64_t ready = 0;
  // The message needs time to cross the ipc link, so polling repeats until some bit is set. Only b
  // is fed, so the mask is 2: bit 1.
  while (ready == 0) {
    ready = poll_readable(both);
  }
  EXPECT_EQ(ready, 2u);
  Message m;
  // a has nothing waiting, so try_recv_into returns false. b yields the message that was sent.
  EXPECT_FALSE(try_recv_into(a, m));
  ASSERT_TRUE(try_recv_into(b, m));
  EXPECT_EQ(m, (Message{"t", "x"}));
  request_socket_shutdown(a);
  // A shutdown on any one of the polled sockets makes the whole poll fail with cancelled.
  EXPECT_EQ(error_of([&] { poll_readable(both); }).kind(), Kind::cancelled);
  std::stop_source stop;
  stop.request_stop();
  Socket* const only_b[] = {&b};
  // A stop already requested on the token cancels the poll, even though b itself is not shut down.
  EXPECT_EQ(error_of([&] { poll_readable(only_b, stop.get_token()); }).kind(), Kind::cancelled);
}

TEST(TransportZmqShutdown, CanSendReportsRoomAndCancelsAfterShutdown) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket lonely = push_socket(ctx);
  // A push socket with no peer has nowhere to queue, so can_send is false and try_send returns
  // false instead of blocking.
  EXPECT_FALSE(can_send(lonely));
  EXPECT_FALSE(try_send(lonely, "t", "p"));
  Socket pull = pull_socket(ctx);
  transport_zmq::bind(pull, dir.ipc("pipe"));
  Socket push = push_socket(ctx);
  connect(push, dir.ipc("pipe"));
  EXPECT_TRUE(can_send(push));
  // Shutting down the context cancels calls on its sockets, including a plain blocking send with
  // no stop token.
  request_shutdown(ctx);
  EXPECT_EQ(error_of([&] { can_send(push); }).kind(), Kind::cancelled);
  EXPECT_EQ(error_of([&] { send(push, "t", "p"); }).kind(), Kind::cancelled);
}

// Runs op on its own thread and returns what it threw, waiting at most the
// generous deadline after trigger() has run.
Transport_error blocked_until(const std::function<void(std::stop_token)>& op,
                              const std::function<void(std::jthread&)>& trigger) {
  // The worker sets started before it runs op, so trigger runs only once the thread is going. The
  // trigger can still land before op blocks. Each trigger used here leaves a lasting stop or
  // shutdown state, and op sees that state whenever it checks.
  std::promise<void> started;
  std::promise<Transport_error> ended;
  std::future<Transport_error> result = ended.get_future();
  // worker is declared after the promises it captures by reference, so it is destroyed and joined
  // before them.
  std::jthread worker([&](std::stop_token stop) {
    started.set_value();
    try {
      op(stop);
      // A normal return is recorded as an io error with the text "returned", so a test that
      // expects cancelled fails.
      ended.set_value(Transport_error(Kind::io, "returned"));
    } catch (const Transport_error& e) {
      ended.set_value(e);
    }
  });
  started.get_future().wait();
  trigger(worker);
  // On timeout the function returns. The worker's destructor then requests stop and waits for the
  // thread.
  if (result.wait_for(deadline) != std::future_status::ready) {
    ADD_FAILURE() << "still blocked";
    return Transport_error(Kind::io, "blocked");
  }
  return result.get();
}

TEST(TransportZmqShutdown, BlockingCallsEndWithCancelledOnEveryKindOfRequest) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket pull = pull_socket(ctx);
  transport_zmq::bind(pull, dir.ipc("pipe"));
  // A push socket without peers has nowhere to queue, so send blocks.
  Socket push = push_socket(ctx);

  Transport_error e = blocked_until([&](std::stop_token stop) { recv(pull, stop); },
                                    [](std::jthread& t) { t.request_stop(); });
  EXPECT_EQ(e.kind(), Kind::cancelled);
  EXPECT_STREQ(e.what(), "shutdown requested");

  e = blocked_until([&](std::stop_token stop) { send(push, "t", "p", stop); },
                    [](std::jthread& t) { t.request_stop(); });
  EXPECT_EQ(e.kind(), Kind::cancelled);

  // This call has no stop token, so only the socket shutdown can end it.
  e = blocked_until([&](std::stop_token) { send(push, "t", "p"); },
                    [&](std::jthread&) { request_socket_shutdown(push); });
  EXPECT_EQ(e.kind(), Kind::cancelled);

  // push is already shut down by this point, so the context shutdown is tried on the still-open
  // pull socket.
  e = blocked_until([&](std::stop_token) { recv_parts(pull); },
                    [&](std::jthread&) { request_shutdown(ctx); });
  EXPECT_EQ(e.kind(), Kind::cancelled);
}

TEST(TransportZmqShutdown, DestroyingTheContextEndsABlockedReceive) {
  Temp_dir dir;
  Context ctx = create_context();
  std::promise<void> bound;
  std::promise<Transport_error> ended;
  std::future<Transport_error> result = ended.get_future();
  std::jthread worker([&] {
    // The socket lives and dies on this thread; destroy_context waits for it.
    Socket pull = pull_socket(ctx);
    transport_zmq::bind(pull, dir.ipc("pipe"));
    bound.set_value();
    try {
      recv(pull);
      ended.set_value(Transport_error(Kind::io, "returned"));
    } catch (const Transport_error& e) {
      ended.set_value(e);
    }
  });
  bound.get_future().wait();
  // destroy_context runs on another thread because it waits for the worker's socket to close. That
  // happens only after the cancelled recv returns and pull goes out of scope.
  auto destroyed = std::async(std::launch::async, [&] { destroy_context(ctx); });
  ASSERT_EQ(result.wait_for(deadline), std::future_status::ready);
  EXPECT_EQ(result.get().kind(), Kind::cancelled);
  // The destruction finishes once the worker's socket is gone.
  EXPECT_EQ(destroyed.wait_for(deadline), std::future_status::ready);
}

// ----------------------------------------------------------------- monitors

// The next event of m that is not a handshake or other noise, within the
// deadline.
std::optional<Monitor_event> next_of(Monitor& m, Monitor_event::Kind kind) {
  auto until = std::chrono::steady_clock::now() + deadline;
  while (std::chrono::steady_clock::now() < until) {
    // Events of other kinds are read and dropped. Each wait lasts at most 100 ms, so the deadline
    // is checked again between waits.
    std::optional<Monitor_event> ev = m.next_for(100ms);
    if (ev && ev->kind == kind) {
      return ev;
    }
  }
  // The deadline has passed without an event of the requested kind.
  return std::nullopt;
}

TEST(TransportZmqMonitor, ReportsListeningConnectedAndBindFailures) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket pull = pull_socket(ctx);
  // The monitor is attached before bind so that the listening event it produces is observed.
  Monitor pull_events = monitor(pull);
  transport_zmq::bind(pull, dir.ipc("pipe"));
  std::optional<Monitor_event> ev = next_of(pull_events, Monitor_event::Kind::listening);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->text, "listening");
  // The event carries the endpoint it concerns.
  EXPECT_EQ(ev->address, dir.ipc("pipe"));

  Socket push = push_socket(ctx);
  Monitor push_events = monitor(push);
  connect(push, dir.ipc("pipe"));
  ev = next_of(push_events, Monitor_event::Kind::connected);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->text, "connected");

  std::string missing = "ipc://" + (dir.path() / "no-such-dir" / "x").string();
  // A failed bind both throws and shows up on the same monitor as a bind_failed event carrying the
  // errno and its text.
  EXPECT_THROW(transport_zmq::bind(pull, missing), Transport_error);
  ev = next_of(pull_events, Monitor_event::Kind::bind_failed);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->text, "errno=2: No such file or directory");
}

TEST(TransportZmqMonitor, ConnectToAbsentPeerIsRetriedAndClosingEndsTheStream) {
  Temp_dir dir;
  Context ctx = create_context();
  Socket push = push_socket(ctx);
  Monitor events = monitor(push);
  // Nothing listens at this endpoint, so the push socket keeps retrying the connection.
  connect(push, dir.ipc("nobody"));
  std::optional<Monitor_event> ev = next_of(events, Monitor_event::Kind::connect_retried);
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->text, "connect retried");
  EXPECT_EQ(ev->address, dir.ipc("nobody"));
  // Closing the socket ends its monitor's stream with a monitor_stopped event.
  close(push);
  ASSERT_TRUE(next_of(events, Monitor_event::Kind::monitor_stopped));
  // Nothing follows the stop: the stream has ended.
  EXPECT_EQ(events.next(), std::nullopt);
}

// Each event carries the endpoint; endpoints longer than ZeroMQ's small
// message size live on the heap, so the leak checker sees any event ZeroMQ
// is left holding at the end.
std::string long_endpoint(const Temp_dir& dir, const std::string& name) {
  // Forty extra characters push the endpoint past the short size.
  return dir.ipc(name + std::string(40, 'x'));
}

TEST(TransportZmqMonitor, SocketAndMonitorMayBeDestroyedInEitherOrder) {
  struct Case {
    const char* name;
    bool monitor_first;
  };
  const Case cases[] = {{"monitor first", true}, {"socket first", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Temp_dir dir;
    Context ctx = create_context();
    std::string endpoint = long_endpoint(dir, "pipe");
    Socket pull = pull_socket(ctx);
    Monitor pull_events = monitor(pull);
    transport_zmq::bind(pull, endpoint);
    Socket push = push_socket(ctx);
    // Kept in an optional so the monitor can be destroyed at a chosen point while the socket lives
    // on.
    std::optional<Monitor> push_events = monitor(push);
    connect(push, endpoint);
    // Both ends must have seen the connection before the teardown order is tried.
    ASSERT_TRUE(next_of(*push_events, Monitor_event::Kind::connected));
    ASSERT_TRUE(next_of(pull_events, Monitor_event::Kind::accepted));
    if (c.monitor_first) {
      // Events keep coming after the monitor is gone.
      push_events.reset();
      // The connect to an absent peer keeps producing retry events after the first monitor is
      // gone. A new monitor attached afterwards still receives them.
      connect(push, long_endpoint(dir, "nobody"));
      Monitor again = monitor(push);
      ASSERT_TRUE(next_of(again, Monitor_event::Kind::connect_retried));
      close(push);
      EXPECT_TRUE(next_of(again, Monitor_event::Kind::monitor_stopped));
      // After monitor_stopped, next() returns nullopt at once instead of waiting.
      EXPECT_EQ(again.next(), std::nullopt);
    } else {
      close(push);
      EXPECT_TRUE(next_of(*push_events, Monitor_event::Kind::monitor_stopped));
      EXPECT_EQ(push_events->next(), std::nullopt);
      // In this branch the monitor outlives its socket and is destroyed only after the stream has
      // ended.
      push_events.reset();
    }
    // The pull socket goes the other way round (when the monitor goes
    // first, at the end of the scope).
    if (c.monitor_first) {
      close(pull);
      EXPECT_TRUE(next_of(pull_events, Monitor_event::Kind::monitor_stopped));
      EXPECT_EQ(pull_events.next(), std::nullopt);
    }
  }
}

TEST(TransportZmqMonitor, DestroyingTheContextStopsTheMonitorsOfOpenSockets) {
  Temp_dir dir;
  Context ctx = create_context();
  std::string endpoint = long_endpoint(dir, "pipe");
  // The monitors are made on the owner thread along with the sockets and handed back through the
  // promise, so this thread can read events while the owner blocks.
  std::promise<std::pair<Monitor, Monitor>> monitors;
  std::promise<Transport_error> ended;
  // The sockets live on their own thread, which closes them once the
  // shutdown reaches its receive.
  std::jthread owner([&](std::stop_token stop) {
    Socket pull = pull_socket(ctx);
    Monitor pull_events = monitor(pull);
    transport_zmq::bind(pull, endpoint);
    Socket push = push_socket(ctx);
    Monitor push_events = monitor(push);
    connect(push, endpoint);
    monitors.set_value({std::move(pull_events), std::move(push_events)});
    try {
      // The receive blocks until destroy_context cancels it. The thread then returns, which closes
      // push and pull.
      recv(pull, stop);
    } catch (const Transport_error& e) {
      ended.set_value(e);
    }
  });
  auto [pull_events, push_events] = monitors.get_future().get();
  ASSERT_TRUE(next_of(pull_events, Monitor_event::Kind::accepted));
  ASSERT_TRUE(next_of(push_events, Monitor_event::Kind::connected));
  destroy_context(ctx);
  EXPECT_EQ(ended.get_future().get().kind(), Kind::cancelled);
  // Destroying the context ends each monitor's stream with monitor_stopped, and after that next()
  // returns nullopt.
  for (Monitor* m : {&pull_events, &push_events}) {
    EXPECT_TRUE(next_of(*m, Monitor_event::Kind::monitor_stopped));
    EXPECT_EQ(m->next(), std::nullopt);
  }
}

}  // namespace
}  // namespace transport::transport_zmq

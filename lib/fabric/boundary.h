// Boundary: how the runner talks to a pipeline through main's boundary
// sockets. The one place outside the operators that knows what end of stream
// and drain markers look like on the wire: the writer sends input lines as
// plain data payloads and ends the stream; the reader takes data payloads
// until the stream ends, skipping drain markers.
//
// Threads: each call uses its socket on the calling thread only.
#pragma once

#include <cstddef>
#include <stop_token>
#include <string_view>
#include <system_error>

#include "lib/fabric/payload.h"
#include "lib/runtime/log.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::boundary {

// The longest line a run takes by default, in bytes: input lines, and the
// output lines of an exec child.
constexpr std::size_t max_line_bytes = std::size_t{256} << 20;

// Whether line counts as an empty line: nothing but spaces, tabs and a
// carriage return (a blank line of a file with CRLF line ends).
bool is_blank_line(std::string_view line);

// Sends one input line on sock under topic: a blank line as an empty payload
// (the end of the stream for every reader), any other line unchanged as a
// plain data payload. Throws Transport_error.
void send_line(transport::transport_zmq::Socket& sock, std::string_view topic,
               std::string_view line, const std::stop_token& stop);

// Ends the stream on sock. Throws Transport_error.
void send_end(transport::transport_zmq::Socket& sock, std::string_view topic,
              const std::stop_token& stop);

// How a boundary stream ended.
enum class Read_end {
  // The writer ended it, or on_payload asked to stop.
  eof,
  // Cancelled or closed: what had arrived before was still taken.
  closed,
};

// Receives from sock until its stream ends, handing every data payload
// (drain markers skipped) with its topic to on_payload(topic, payload), which
// returns false to stop. The views are valid until on_payload returns.
// Transport and system errors end the stream quietly (logged at debug level
// under log_event). When the run is cancelled, messages that had already
// arrived are still taken, so output produced before a failure is not lost.
template <typename On_payload>
Read_end read_until_end(std::string_view log_event, transport::transport_zmq::Socket& sock,
                        const std::stop_token& stop, On_payload&& on_payload) {
  namespace tz = transport::transport_zmq;
  tz::Frame msg;
  // False once the stream has ended or on_payload asked to stop.
  auto take = [&] {
    if (payload::is_eof(msg.payload())) {
      return false;
    }
    if (payload::is_drain_marker(msg.payload())) {
      return true;
    }
    return static_cast<bool>(on_payload(msg.topic(), msg.payload()));
  };
  try {
    for (;;) {
      tz::recv_frame(sock, msg, stop);
      if (!take()) {
        return Read_end::eof;
      }
    }
  } catch (const tz::Transport_error& e) {
    runtime::log::debug(log_event, {{"event", language::json::Value::string("transport_closed")},
                                    {"detail", language::json::Value::string(e.what())}});
    if (e.kind() == tz::Transport_error::Kind::cancelled) {
      while (tz::drain_recv_frame(sock, msg) && take()) {
      }
    }
  } catch (const std::system_error& e) {
    runtime::log::debug(log_event, {{"event", language::json::Value::string("system_error")},
                                    {"detail", language::json::Value::string(e.what())}});
  }
  return Read_end::closed;
}

}  // namespace fabric::boundary

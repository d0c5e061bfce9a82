// What the payload of a pipeline message (the bytes after the envelope's
// topic) contains: end of stream, a drain marker, a data message carrying a
// provenance trace, or plain data. Runner and agent processes share this
// code, so the format is the contract between them.
//
//   empty                                   end of stream on this route
//   0x01, marker id                         drain marker
//   0x02, trace length T (4 bytes, big-endian), T bytes of trace JSON, data
//                                           traced data message
//   anything else                           plain data message
//
// Pure functions apart from the socket operations, which follow the
// transport's threading rules. Decoding never fails and never drops data.
#pragma once

#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "lib/fabric/provenance.h"
#include "lib/transport/transport_zmq.h"

namespace fabric::payload {

enum class Payload_kind { eof, drain_marker, traced, plain };

// Which of the four forms payload has. A payload of fewer than 5 bytes that
// starts with 0x02 is plain data.
Payload_kind kind_of(std::string_view payload);

// The payload is empty: the end of the stream on its route.
bool is_eof(std::string_view payload);
// Sends an empty payload under topic (blocking as transport_zmq::send).
void send_eof(transport::transport_zmq::Socket& sock, std::string_view topic,
              const std::stop_token& stop = {});

// The byte 0x01 followed by id.
std::string make_drain_marker(std::string_view id);
// At least one byte, the first being 0x01.
bool is_drain_marker(std::string_view payload);
// The payload without its first byte; requires is_drain_marker(payload).
std::string_view drain_marker_id(std::string_view payload);
void send_drain_marker(transport::transport_zmq::Socket& sock, std::string_view topic,
                       std::string_view id, const std::stop_token& stop = {});

// 0x02, the length of the compact trace JSON (4 bytes, big-endian), the trace
// JSON, then data.
std::string encode_traced_payload(const provenance::Trace& trace, std::string_view data);

struct Decoded {
  provenance::Trace trace;
  // A view into the decoded payload.
  std::string_view data;
};

// The trace and data of a payload; never fails:
// - empty payload: empty trace and empty data (the caller sees the end);
// - 0x02 and at least 5 bytes: trace length 0 gives the empty trace and the
//   rest; a length past the end gives the empty trace and the whole payload,
//   header included; a trace that does not parse or convert gives the empty
//   trace and the data after it. The last two log the warning
//   "provenance_decode" with the reason in "error";
// - anything else (drain markers too): empty trace, the payload unchanged.
Decoded decode_traced_payload(std::string_view payload);

// decode_traced_payload, with the trace as received (a view into payload
// when it is in the written form) instead of read: for a hop that stamps it
// and sends it on. Warns as decode_traced_payload.
struct Decoded_received {
  provenance::Received trace;
  std::string_view data;
};
Decoded_received decode_received(std::string_view payload);

// The data of decode_traced_payload(payload) without reading the trace (a
// trace that does not parse goes unnoticed), for readers that only want the
// data.
std::string_view data_of(std::string_view payload);

// payload itself, or, when it carries a trace longer than max_trace_bytes,
// its data with the empty trace (encoded into scratch, which the view then
// points into). Traces are diagnostics: an operator that joins or loops
// streams sends this, so that laps of a feedback loop cannot grow them
// without bound.
std::string_view with_bounded_trace(std::string_view payload, std::size_t max_trace_bytes,
                                    std::string& scratch);

// Sends encode_traced_payload(trace, data) under topic, blocking as
// transport_zmq::send.
void send_with_trace(transport::transport_zmq::Socket& sock, std::string_view topic,
                     const provenance::Trace& trace, std::string_view data,
                     const std::stop_token& stop = {});

// encode_traced_payload with the trace stamped by step (see
// provenance::Step), written without building the stamped trace, and the
// same sent under topic.
std::string encode_stamped_payload(const provenance::Step& step, const provenance::Received& trace,
                                   std::string_view data);
void send_stamped(transport::transport_zmq::Socket& sock, std::string_view topic,
                  const provenance::Step& step, const provenance::Received& trace,
                  std::string_view data, const std::stop_token& stop = {});

struct Traced_message {
  std::string topic;
  provenance::Trace trace;
  std::string data;
};

// Receives one message (as transport_zmq::recv, with its errors) and decodes
// its payload. An end of stream arrives as empty data.
Traced_message recv_with_trace(transport::transport_zmq::Socket& sock,
                               const std::stop_token& stop = {});

// The same without blocking: nothing when no message is waiting.
std::optional<Traced_message> try_recv_with_trace(transport::transport_zmq::Socket& sock);

}  // namespace fabric::payload

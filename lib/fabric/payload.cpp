/*
 * Encodes and decodes the four payload forms of a pipeline message: empty end of stream,
 * 0x01-tagged drain markers, 0x02-tagged traced data with a big-endian 4-byte trace length, and
 * plain data. Encoders build the 5-byte header with traced_header_for. They then either append the
 * trace text and data into one string or hand header, trace and data to zmq::send as separate
 * pieces. Readers all classify with kind_of first. decode_received does the parsing and warning,
 * and decode_traced_payload and the receive functions build on it, while data_of and
 * with_bounded_trace read only the header. A bad header or trace falls back to the empty trace
 * instead of failing, and the data is kept.
 */
#include "lib/fabric/payload.h"

#include <cstdint>
#include <stdexcept>
#include <utility>

#include "lib/language/json.h"
#include "lib/runtime/log.h"

namespace fabric::payload {

namespace json = language::json;
namespace zmq = transport::transport_zmq;

namespace {

// kind_of tests this tag before the traced one, so a payload starting with 0x01 is a drain marker
// whatever its length.
constexpr char drain_tag = 0x01;
constexpr char traced_tag = 0x02;
// One tag byte plus the 4-byte length. kind_of requires at least this many bytes before any reader
// calls get_u32, so the length read stays inside the payload.
constexpr std::size_t traced_header = 5;

// Reads four bytes, most significant first. Each byte passes through unsigned char so a byte such
// as 0x80 is not sign-extended into the high bits; bytes 00 00 00 0c give 12.
std::uint32_t get_u32(const char* at) {
  auto b = [at](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(at[i])); };
  return (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
}

// Inverse of get_u32: the cast to char keeps only the low 8 bits of each shift.
void put_u32(char* at, std::uint32_t v) {
  at[0] = static_cast<char>(v >> 24);
  at[1] = static_cast<char>(v >> 16);
  at[2] = static_cast<char>(v >> 8);
  at[3] = static_cast<char>(v);
}

// The 5-byte header for a trace JSON of the given length.
std::string traced_header_for(std::size_t json_size) {
  // The length must fit the 4-byte field; throwing here happens before anything is appended or
  // sent.
  if (json_size > UINT32_MAX) {
    throw std::invalid_argument("trace too large for a traced payload");
  }
  // Filling all five bytes with the tag sets byte 0; put_u32 then overwrites the other four.
  std::string header(traced_header, traced_tag);
  put_u32(header.data() + 1, static_cast<std::uint32_t>(json_size));
  return header;
}

void warn_decode(runtime::log::Fields fields) { runtime::log::warn("provenance_decode", fields); }

json::Value text(std::string s) { return json::Value::string(std::move(s)); }

// Takes the message by value so its payload string becomes the returned data without a second
// allocation.
Traced_message decode_message(zmq::Message message) {
  Decoded decoded = decode_traced_payload(message.payload);
  // The data is a suffix of the payload: drop the header in place.
  std::size_t offset = decoded.data.empty()
                           ? message.payload.size()
                           : static_cast<std::size_t>(decoded.data.data() - message.payload.data());
  message.payload.erase(0, offset);
  return {.topic = std::move(message.topic),
          .trace = std::move(decoded.trace),
          .data = std::move(message.payload)};
}

}  // namespace

// The empty check comes first so payload[0] is never read on an empty view.
Payload_kind kind_of(std::string_view payload) {
  if (payload.empty()) {
    return Payload_kind::eof;
  }
  if (payload[0] == drain_tag) {
    return Payload_kind::drain_marker;
  }
  // A 0x02 payload shorter than the header is classed as plain, so its length bytes are never
  // read.
  if (payload[0] == traced_tag && payload.size() >= traced_header) {
    return Payload_kind::traced;
  }
  return Payload_kind::plain;
}

bool is_eof(std::string_view payload) { return payload.empty(); }

void send_eof(zmq::Socket& sock, std::string_view topic, const std::stop_token& stop) {
  zmq::send(sock, topic, std::string_view(), stop);
}

std::string make_drain_marker(std::string_view id) {
  std::string marker(1, drain_tag);
  marker.append(id);
  return marker;
}

bool is_drain_marker(std::string_view payload) {
  return !payload.empty() && payload[0] == drain_tag;
}

// On an empty payload substr(1) throws std::out_of_range, hence the is_drain_marker precondition.
std::string_view drain_marker_id(std::string_view payload) { return payload.substr(1); }

void send_drain_marker(zmq::Socket& sock, std::string_view topic, std::string_view id,
                       const std::stop_token& stop) {
  // The tag travels as its own one-byte piece beside id, so no marker string is built as
  // make_drain_marker would.
  const char tag = drain_tag;
  const std::string_view pieces[] = {std::string_view(&tag, 1), id};
  zmq::send(sock, topic, pieces, stop);
}

std::string encode_traced_payload(const provenance::Trace& trace, std::string_view data) {
  const std::string_view trace_json = provenance::to_text(trace);
  std::string out = traced_header_for(trace_json.size());
  out.reserve(traced_header + trace_json.size() + data.size());
  out.append(trace_json);
  out.append(data);
  return out;
}

Decoded_received decode_received(std::string_view payload) {
  // Empty, drain, plain and too-short payloads come back unchanged with the default Received,
  // which holds the empty trace's text.
  if (kind_of(payload) != Payload_kind::traced) {
    return {.trace = {}, .data = payload};
  }
  std::uint32_t trace_len = get_u32(payload.data() + 1);
  // Length 0 means no trace: the data starts right after the header.
  if (trace_len == 0) {
    return {.trace = {}, .data = payload.substr(traced_header)};
  }
  // kind_of guaranteed at least 5 bytes, so the subtraction cannot wrap. A 7-byte payload claiming
  // 16 bytes has only 2, so it warns and returns everything.
  if (trace_len > payload.size() - traced_header) {
    warn_decode({{"error", text("truncated v2 payload")},
                 {"trace_len", json::Value::integer(trace_len)},
                 {"payload_len", json::Value::integer(static_cast<std::int64_t>(payload.size()))}});
    return {.trace = {}, .data = payload};
  }
  const std::string_view trace_text = payload.substr(traced_header, trace_len);
  const std::string_view data = payload.substr(traced_header + trace_len);
  // Text already in the written form is kept as a view into payload without parsing. Only other
  // text is parsed and converted.
  if (std::optional<provenance::Received> written = provenance::Received::written(trace_text)) {
    return {.trace = *written, .data = data};
  }
  // A parse or conversion failure logs its message and falls to the empty trace, but the data
  // after the trace is still returned.
  try {
    return {.trace = provenance::Received(provenance::of_json(json::parse(trace_text))),
            .data = data};
  } catch (const json::Parse_error& e) {
    warn_decode({{"error", text(e.what())}});
  } catch (const provenance::Provenance_error& e) {
    warn_decode({{"error", text(e.what())}});
  }
  return {.trace = {}, .data = data};
}

Decoded decode_traced_payload(std::string_view payload) {
  // Received::trace copies written text into a node of its own, so the trace outlives payload
  // while data still views it.
  Decoded_received received = decode_received(payload);
  return {.trace = received.trace.trace(), .data = received.data};
}

std::string_view data_of(std::string_view payload) {
  if (kind_of(payload) != Payload_kind::traced) {
    return payload;
  }
  // Reads only the header; a zero length falls through to the data right after it.
  std::uint32_t trace_len = get_u32(payload.data() + 1);
  if (trace_len > payload.size() - traced_header) {
    warn_decode({{"error", text("truncated v2 payload")},
                 {"trace_len", json::Value::integer(trace_len)},
                 {"payload_len", json::Value::integer(static_cast<std::int64_t>(payload.size()))}});
    return payload;
  }
  return payload.substr(traced_header + trace_len);
}

std::string_view with_bounded_trace(std::string_view payload, std::size_t max_trace_bytes,
                                    std::string& scratch) {
  if (kind_of(payload) != Payload_kind::traced) {
    return payload;
  }
  const std::uint32_t trace_len = get_u32(payload.data() + 1);
  // Traces within the limit pass unchanged, and so do truncated headers, which are left for the
  // decoders to report.
  if (trace_len <= max_trace_bytes || trace_len > payload.size() - traced_header) {
    return payload;
  }
  // The returned view points into scratch and stays valid only until scratch is next changed.
  scratch = encode_traced_payload(provenance::empty(), payload.substr(traced_header + trace_len));
  return scratch;
}

void send_with_trace(zmq::Socket& sock, std::string_view topic, const provenance::Trace& trace,
                     std::string_view data, const std::stop_token& stop) {
  // Header, trace JSON and data are copied once, straight into the message.
  const std::string_view trace_json = provenance::to_text(trace);
  std::string header = traced_header_for(trace_json.size());
  const std::string_view pieces[] = {header, trace_json, data};
  zmq::send(sock, topic, pieces, stop);
}

std::string encode_stamped_payload(const provenance::Step& step, const provenance::Received& trace,
                                   std::string_view data) {
  // The first three pieces are the stamped trace text: step head, received trace text, step tail.
  const std::string_view pieces[] = {step.head(), trace.text(), provenance::Step::tail(), data};
  std::size_t trace_size = 0;
  // Only those three count toward the length field; data follows the trace uncounted.
  for (std::size_t i = 0; i < 3; ++i) {
    trace_size += pieces[i].size();
  }
  std::string out = traced_header_for(trace_size);
  out.reserve(traced_header + trace_size + data.size());
  for (std::string_view piece : pieces) {
    out.append(piece);
  }
  return out;
}

void send_stamped(zmq::Socket& sock, std::string_view topic, const provenance::Step& step,
                  const provenance::Received& trace, std::string_view data,
                  const std::stop_token& stop) {
  // The stamped trace is written straight into the message, around the
  // received text.
  const std::string_view head = step.head();
  const std::string_view child = trace.text();
  const std::string_view tail = provenance::Step::tail();
  // Gives the same length as encode_stamped_payload, so both produce identical bytes.
  std::string header = traced_header_for(head.size() + child.size() + tail.size());
  const std::string_view pieces[] = {header, head, child, tail, data};
  zmq::send(sock, topic, pieces, stop);
}

Traced_message recv_with_trace(zmq::Socket& sock, const std::stop_token& stop) {
  return decode_message(zmq::recv(sock, stop));
}

std::optional<Traced_message> try_recv_with_trace(zmq::Socket& sock) {
  // Returns at once when nothing is queued; only a received message is decoded.
  std::optional<zmq::Message> message = zmq::try_recv(sock);
  if (!message) {
    return std::nullopt;
  }
  return decode_message(std::move(*message));
}

}  // namespace fabric::payload

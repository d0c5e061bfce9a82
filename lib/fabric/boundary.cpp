/*
 * Writes runner input onto a boundary socket: each non-blank line goes out unchanged as data,
 * while a blank line or send_end puts the end-of-stream payload on the wire.
 */
#include "lib/fabric/boundary.h"

namespace fabric::boundary {

bool is_blank_line(std::string_view line) {
  // An empty line also yields npos, so "" counts as blank, as does "\r" from CRLF files.
  return line.find_first_not_of(" \t\r") == std::string_view::npos;
}

void send_line(transport::transport_zmq::Socket& sock, std::string_view topic,
               std::string_view line, const std::stop_token& stop) {
  // Readers stop at this payload, so nothing after a blank line reaches them.
  if (is_blank_line(line)) {
    payload::send_eof(sock, topic, stop);
    return;
  }
  transport::transport_zmq::send(sock, topic, line, stop);
}

void send_end(transport::transport_zmq::Socket& sock, std::string_view topic,
              const std::stop_token& stop) {
  payload::send_eof(sock, topic, stop);
}

}  // namespace fabric::boundary

// The probe for an already running server: one hand-written HTTP/1.0 request for
// GET /api/0/info over a plain TCP connection, with fixed time limits, so that a silent or
// misbehaving peer cannot hold up the start. Blocks the caller for at most about 3 s.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/ip_address.h"

namespace qx::server::env {

struct ProbeOutcome {
  enum class Kind {
    kNoAnswer,       // not an IP literal, or no connection within the time limit
    kServerRunning,  // a server of this system answered; `message` says what to do
    kPortInUse,      // a connection was made, but no such answer came
  };
  Kind kind = Kind::kNoAnswer;
  std::string message;  // set for kServerRunning
};

inline constexpr std::chrono::milliseconds kProbeConnectTimeout{500};
inline constexpr std::chrono::milliseconds kProbeWriteTimeout{500};
inline constexpr std::chrono::milliseconds kProbeReadTimeout{500};
inline constexpr std::chrono::milliseconds kProbeReadDeadline{2000};
inline constexpr size_t kProbeReadSize = 4096;
inline constexpr size_t kProbeMaxAnswer = 16384;
// The most bytes of a text that the peer sent (its version, its host name) that reach the log.
inline constexpr size_t kProbePeerTextMax = 200;

// Probes `address` (the listen address as text) and `port`. Never fails otherwise; the
// connection is closed before it returns.
ProbeOutcome probe_running_server(std::string_view address, uint16_t port);

// Classifies the bytes that the peer answered (probe steps after the read).
ProbeOutcome classify_probe_answer(std::string_view answer, const platform::IpAddress& address,
                                   uint16_t port);

// The request, byte for byte; the Host header is the address in its standard form (IPv6 in
// brackets), without a port.
std::string probe_request(const platform::IpAddress& address);

// The host of the browser address in the ServerRunning message: "localhost" for loopback and
// unspecified addresses (127.x.x.x, 0.0.0.0, ::1, ::), else the address (IPv6 in brackets).
std::string browser_host(const platform::IpAddress& address);

// A text that a peer sent, made safe for a log line: at most kProbePeerTextMax bytes of it (cut
// at a character boundary), with control characters, quotes and backslashes escaped.
std::string peer_text(std::string_view text);

// The error record for kPortInUse, with the command that shows which program holds the port.
std::string port_in_use_message(uint16_t port);

}  // namespace qx::server::env

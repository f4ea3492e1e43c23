#pragma once
// WebSocket framing (RFC 6455) on the server's side, without the handshake:
// decoding what a client sends in place, and the heads of what the server
// sends. A client's frames must be masked; data travels in binary frames,
// and a message may span frames (continuations). Pings are answered with
// pongs, a close with a close; text frames, extensions' bits and malformed
// frames end the stream with the close status that says why.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace mqtt::net {

class FrameDecoder {
 public:
  struct Result {
    std::size_t payload = 0;  // data bytes now at the front of the buffer
    bool ended = false;       // a close came, or a fault: nothing more is read
    std::optional<std::uint16_t> fault;  // the close status of a fault
  };

  // Decodes the client's bytes in `bytes`, which may end anywhere in a
  // frame: on return the data they carried, unmasked, is at the front of
  // `bytes`, in order. The frames to send back (pongs, a close) are appended
  // to `replies`.
  Result decode(std::span<std::uint8_t> bytes, std::string& replies);

 private:
  void handle_control(std::string& replies, Result& result);

  std::array<std::uint8_t, 14> head_{};
  std::uint8_t have_ = 0;  // bytes of head_ read
  std::uint8_t opcode_ = 0;
  std::uint8_t phase_ = 0;  // offset into the mask of the next payload byte
  bool in_payload_ = false;
  bool in_message_ = false;  // a data message continues in the next frame
  bool ended_ = false;
  std::array<std::uint8_t, 4> mask_{};
  std::uint64_t left_ = 0;  // payload bytes of the current frame still to come
  std::string control_;     // the payload of the control frame being read
};

// The head of a server frame: unmasked, final, of `opcode`, for `length`
// bytes of payload; returns its size (2 to 10 bytes).
std::size_t frame_head(std::uint8_t opcode, std::uint64_t length, std::span<std::uint8_t, 10> out);

// A whole close frame with `status`.
std::string close_frame(std::uint16_t status);

inline constexpr std::uint8_t binary_opcode = 0x2;

}  // namespace mqtt::net

/*
 * Turns a client's WebSocket byte stream into the bare bytes of its binary messages, and builds
 * frame heads and control frames to send back. The decoder takes the stream in order but cut
 * anywhere, keeping a partial head, the mask position and the payload still due between calls.
 * Data is unmasked and packed at the front of the caller's own buffer; control payloads are set
 * aside and answered through `replies`. A close frame or a fault ends the decoder for good.
 */
#include "mqtt/net/websocket_frames.hpp"

#include <algorithm>

namespace mqtt::net {

namespace {

constexpr std::uint8_t continuation_opcode = 0x0;
constexpr std::uint8_t text_opcode = 0x1;
constexpr std::uint8_t close_opcode = 0x8;
constexpr std::uint8_t ping_opcode = 0x9;
constexpr std::uint8_t pong_opcode = 0xA;

constexpr std::uint16_t protocol_error = 1002;
constexpr std::uint16_t unsupported_data = 1003;
constexpr std::uint16_t normal_closure = 1000;

// Bytes of a client frame's head once its second byte is known.
std::uint8_t head_size(std::uint8_t second) {
  // The low seven bits are the length itself, or a marker for 2 or 8 more length bytes. 0x85 gives
  // a head of 6 bytes, 0xFE 8 and 0xFF 14.
  const std::uint8_t length = second & 0x7F;
  const std::uint8_t extended = length == 126 ? 2 : length == 127 ? 8 : 0;
  return static_cast<std::uint8_t>(2 + extended + ((second & 0x80) != 0 ? 4 : 0));
}

// The payload must not exceed 125 bytes, since its size goes into the single length byte. A close
// passes 2, and decode refuses longer pings before they are echoed.
std::string control_frame(std::uint8_t opcode, const std::string& payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  frame.push_back(static_cast<char>(payload.size()));
  frame += payload;
  return frame;
}

}  // namespace

// Uses the shortest length form, high byte first, and returns how much of `out` is filled: a
// length of 300 gives 126, 0x01, 0x2C after the first byte, and returns 4. The mask bit stays
// clear, as a server's frames require.
std::size_t frame_head(std::uint8_t opcode, std::uint64_t length, std::span<std::uint8_t, 10> out) {
  out[0] = static_cast<std::uint8_t>(0x80 | opcode);
  if (length < 126) {
    out[1] = static_cast<std::uint8_t>(length);
    return 2;
  }
  if (length <= 0xFFFF) {
    out[1] = 126;
    out[2] = static_cast<std::uint8_t>(length >> 8);
    out[3] = static_cast<std::uint8_t>(length);
    return 4;
  }
  out[1] = 127;
  for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<std::uint8_t>(length >> (56 - 8 * i));
  return 10;
}

std::string close_frame(std::uint16_t status) {
  std::string payload;
  payload.push_back(static_cast<char>(status >> 8));
  payload.push_back(static_cast<char>(status & 0xFF));
  return control_frame(close_opcode, payload);
}

FrameDecoder::Result FrameDecoder::decode(std::span<std::uint8_t> bytes, std::string& replies) {
  Result result;
  // Payload unpacked earlier in the same call stays counted in the result.
  const auto fail = [&](std::uint16_t status) {
    ended_ = true;
    result.ended = true;
    result.fault = status;
    replies += close_frame(status);
  };
  if (ended_) {
    result.ended = true;
    return result;
  }
  std::size_t in = 0;
  while (in < bytes.size()) {
    if (!in_payload_) {
      // The head is gathered in two steps, because its full size is known only from its second
      // byte.
      const std::uint8_t need = have_ < 2 ? 2 : head_size(head_[1]);
      const std::size_t take = std::min<std::size_t>(need - have_, bytes.size() - in);
      std::copy_n(bytes.begin() + static_cast<std::ptrdiff_t>(in), take, head_.begin() + have_);
      have_ = static_cast<std::uint8_t>(have_ + take);
      in += take;
      if (have_ < 2 || have_ < head_size(head_[1])) continue;
      // The head is whole.
      have_ = 0;
      const bool fin = (head_[0] & 0x80) != 0;
      opcode_ = head_[0] & 0x0F;
      if ((head_[0] & 0x70) != 0 || (head_[1] & 0x80) == 0) {  // extension bits, or unmasked
        fail(protocol_error);
        return result;
      }
      std::uint64_t length = head_[1] & 0x7F;
      std::size_t at = 2;
      if (length == 126) {
        length = (std::uint64_t{head_[2]} << 8) | head_[3];
        at = 4;
      } else if (length == 127) {
        length = 0;
        for (int i = 0; i < 8; ++i) length = (length << 8) | head_[2 + i];
        at = 10;
      }
      std::copy_n(head_.begin() + static_cast<std::ptrdiff_t>(at), 4, mask_.begin());
      // Control frames may come between the fragments of a message, so they leave in_message_
      // alone.
      const bool control = (opcode_ & 0x8) != 0;
      if (control) {
        if (!fin || length > 125 || (opcode_ != close_opcode && opcode_ != ping_opcode && opcode_ != pong_opcode)) {
          fail(protocol_error);
          return result;
        }
      } else if (opcode_ == text_opcode) {
        fail(unsupported_data);  // MQTT travels in binary frames
        return result;
      } else if (opcode_ == continuation_opcode ? !in_message_ : (opcode_ != binary_opcode || in_message_)) {
        fail(protocol_error);
        return result;
      } else {
        in_message_ = !fin;
      }
      left_ = length;
      phase_ = 0;
      in_payload_ = true;
    }
    // Runs even when no input is left: a frame without payload has to finish in this pass, with
    // `take` and left_ both 0.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - in));
    const bool control = (opcode_ & 0x8) != 0;
    for (std::size_t k = 0; k < take; ++k) {
      // phase_ keeps the place in the mask when a payload spans calls: after 6 bytes it is 2, so
      // the next byte uses mask_[2].
      const auto byte = static_cast<std::uint8_t>(bytes[in + k] ^ mask_[(phase_ + k) & 3]);
      if (control) {
        control_.push_back(static_cast<char>(byte));
      } else {
        bytes[result.payload + k] = byte;  // never ahead of where it was read
      }
    }
    // Only data advances the packed length, so later data closes the gaps left by heads and
    // control payloads.
    if (!control) result.payload += take;
    in += take;
    left_ -= take;
    phase_ = static_cast<std::uint8_t>((phase_ + take) & 3);
    if (left_ == 0) {
      in_payload_ = false;
      if (control) {
        handle_control(replies, result);
        // Bytes after a close frame are left undecoded.
        if (result.ended) return result;
      }
    }
  }
  return result;
}

void FrameDecoder::handle_control(std::string& replies, Result& result) {
  // A pong matches neither branch: it gets no reply and its payload is dropped.
  if (opcode_ == ping_opcode) {
    replies += control_frame(pong_opcode, control_);
  } else if (opcode_ == close_opcode) {
    // Echoes the client's status, as the closing handshake asks.
    std::uint16_t status = normal_closure;
    if (control_.size() >= 2) {
      status = static_cast<std::uint16_t>((static_cast<std::uint8_t>(control_[0]) << 8) |
                                          static_cast<std::uint8_t>(control_[1]));
    }
    replies += close_frame(status);
    ended_ = true;
    result.ended = true;
  }
  // The next control frame appends to this buffer, so it must start empty.
  control_.clear();
}

}  // namespace mqtt::net

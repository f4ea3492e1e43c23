#pragma once
// The MQTT packet codec in one include: packet structs, framing, decoding,
// encoding and the topic rules.

#include "mqtt/codec/decode.hpp"
#include "mqtt/codec/encode.hpp"
#include "mqtt/codec/errors.hpp"
#include "mqtt/codec/frame.hpp"
#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/payload.hpp"
#include "mqtt/codec/properties.hpp"
#include "mqtt/codec/reason_code.hpp"
#include "mqtt/codec/topic.hpp"
#include "mqtt/codec/utf8.hpp"
#include "mqtt/codec/version.hpp"

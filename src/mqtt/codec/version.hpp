#pragma once
// The protocol versions the codec speaks, named by their CONNECT protocol level.

#include <cstdint>

namespace mqtt::codec {

// MQTT 3.1.1 (protocol level 4) and MQTT 5.0 (protocol level 5). Level 3
// ("MQIsdp", MQTT 3.1) is recognised only to be refused.
enum class Version : std::uint8_t { v3_1_1 = 4, v5 = 5 };

}  // namespace mqtt::codec

#pragma once
// The MQTT broker engine as the application uses it: build a context, hook
// into authentication, subscription, publication and disconnection, bind
// listeners and run a server on them, route the server's own messages and
// kick clients, and read the engine's counters.

#include "mqtt/codec/packets.hpp"
#include "mqtt/codec/payload.hpp"
#include "mqtt/codec/properties.hpp"
#include "mqtt/codec/reason_code.hpp"
#include "mqtt/codec/version.hpp"
#include "mqtt/engine/context.hpp"
#include "mqtt/engine/hooks.hpp"
#include "mqtt/engine/log.hpp"
#include "mqtt/engine/registry.hpp"
#include "mqtt/engine/settings.hpp"
#include "mqtt/engine/stats.hpp"
#include "mqtt/engine/types.hpp"
#include "mqtt/net/listener.hpp"
#include "mqtt/net/loops.hpp"
#include "mqtt/net/server.hpp"
#include "mqtt/net/thread_name.hpp"
#include "mqtt/net/usable_cpus.hpp"

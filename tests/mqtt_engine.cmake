# MQTT engine tests: the protocol state machine, sessions and their mutex,
# hooks, the CPU gauge, a connection's packet flows, write batches and
# deadlines, the CPUs the process may use, and the server on real loopback
# sockets.
zarnic_unit_test(mqtt_engine_protocol_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_engine_session_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_engine_small_mutex_test LIBS Threads::Threads)
zarnic_unit_test(mqtt_engine_hooks_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_engine_cpu_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_engine_server_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_engine_timer_wheel_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_stamp_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_address_counts_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_flows_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_write_batch_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_delayed_ack_guard_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_held_write_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_idle_spin_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_deadlines_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_websocket_frames_test LIBS mqtt_engine)
zarnic_unit_test(mqtt_net_usable_cpus_test LIBS mqtt_engine)

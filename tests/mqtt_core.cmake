# MQTT engine core: the router (topic tree, shared subscriptions) and the
# retained store.
zarnic_unit_test(mqtt_router_test LIBS mqtt_core)
zarnic_unit_test(mqtt_retained_test LIBS mqtt_core)

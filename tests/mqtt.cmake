# MQTT conformance: pytest with real clients (paho, mosquitto_pub/_sub, raw
# sockets) against the engine-only test broker.
if(TARGET mqtt_test_broker)
  add_test(NAME mqtt_conformance
    COMMAND ${SYSTEM_PYTHON3} -m pytest -q -p no:cacheprovider ${CMAKE_CURRENT_SOURCE_DIR}/mqtt
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/mqtt)
  set_tests_properties(mqtt_conformance PROPERTIES
    ENVIRONMENT "MQTT_TEST_BROKER=$<TARGET_FILE:mqtt_test_broker>"
    LABELS e2e
    TIMEOUT 600)
endif()

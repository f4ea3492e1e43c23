# MQTT codec tests: round trips and exact bytes, refused input and framing,
# topic rules, and the allocations of the hot paths.
zarnic_unit_test(mqtt_codec_roundtrip_test LIBS mqtt_codec)
zarnic_unit_test(mqtt_codec_decode_errors_test LIBS mqtt_codec)
zarnic_unit_test(mqtt_codec_topic_test LIBS mqtt_codec Threads::Threads)
zarnic_unit_test(mqtt_codec_alloc_test LIBS mqtt_codec)

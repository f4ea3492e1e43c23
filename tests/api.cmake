# HTTP frame: routing, request inputs, and the server on real sockets.
zarnic_unit_test(http_router_test LIBS zarnic_http)
zarnic_unit_test(http_inputs_test LIBS zarnic_http)
zarnic_unit_test(http_server_test LIBS zarnic_http)
zarnic_unit_test(http_limits_test LIBS zarnic_http)

# Crypto module tests: base64url, HMAC and notification topics, tokens, Ed25519.
# The Ed25519 test makes keys and signatures with OpenSSL itself.
find_package(OpenSSL 3 REQUIRED)

zarnic_unit_test(crypto_base64_test LIBS zarnic_crypto)
zarnic_unit_test(crypto_primitives_test LIBS zarnic_crypto Threads::Threads)
zarnic_unit_test(crypto_jwt_test LIBS zarnic_crypto Boost::json)
zarnic_unit_test(crypto_ed25519_test LIBS zarnic_crypto OpenSSL::Crypto)

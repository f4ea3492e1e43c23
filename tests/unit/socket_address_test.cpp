#include "socket_address.hpp"

#include <gtest/gtest.h>

namespace zarnic {
namespace {

TEST(SocketAddress, LiteralAddressesOnlyInCanonicalForm) {
  const std::pair<const char*, const char*> cases[] = {
      {"0.0.0.0:8080", "0.0.0.0:8080"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"[::]:8080", "[::]:8080"},
      {"[::1]:65535", "[::1]:65535"},
      {"[0:0:0:0:0:0:0:1]:80", "[::1]:80"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
      {"localhost:8080", nullptr},
      {"0.0.0.0", nullptr},
      {"0.0.0.0:", nullptr},
      {"0.0.0.0:65536", nullptr},
      {"0.0.0.0:-1", nullptr},
      {"0.0.0.0:80x", nullptr},
      {"::1:80", nullptr},
      {"[::1]", nullptr},
      {"[127.0.0.1]:80", nullptr},
      {"1.2.3:80", nullptr},
      {" 0.0.0.0:80", nullptr},
      {"", nullptr},
  };
  for (const auto& [text, canonical] : cases) {
    auto endpoint = parse_socket_address(text);
    if (canonical == nullptr) {
      EXPECT_FALSE(endpoint) << text;
    } else {
      ASSERT_TRUE(endpoint) << text;
      EXPECT_EQ(socket_address_text(*endpoint), canonical);
    }
  }
}

}  // namespace
}  // namespace zarnic

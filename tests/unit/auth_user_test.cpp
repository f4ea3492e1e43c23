#include "api/auth_user.hpp"

#include <gtest/gtest.h>

namespace zarnic::api {
namespace {

AppState state_with_keys() {
  auto keys = crypto::JwtKeys::from_base64("c2VjcmV0LWtleQ");
  EXPECT_TRUE(keys);
  return AppState{nullptr, nullptr, std::make_shared<const crypto::JwtKeys>(std::move(*keys)), nullptr, nullptr, nullptr, nullptr, nullptr, 1};
}

http::Request request_with(std::initializer_list<std::pair<const char*, std::string>> headers) {
  boost::beast::http::fields fields;
  for (const auto& [name, value] : headers) fields.insert(name, value);
  return http::Request(boost::beast::http::verb::get, "/relationships", std::move(fields));
}

TEST(AuthUser, BearerSchemeExactlyThenAVerifiedToken) {
  const AppState state = state_with_keys();
  const std::string token = *state.jwt->issue("user-1", "device-1", 3600, {}, {}, "topic");
  auto other_keys = crypto::JwtKeys::from_base64("b3RoZXI");
  const std::string foreign = *other_keys->issue("user-1", "device-1", 3600, {}, {}, "topic");

  auto accepted = auth_user(request_with({{"Authorization", "Bearer " + token}}), state);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->user_id, "user-1");
  // Only the first value of the header counts.
  EXPECT_TRUE(auth_user(request_with({{"authorization", "Bearer " + token}, {"authorization", "junk"}}), state));
  EXPECT_FALSE(auth_user(request_with({{"authorization", "junk"}, {"authorization", "Bearer " + token}}), state));

  const std::pair<const char*, std::string> refused[] = {
      {"x-other", "Bearer " + token},
      {"authorization", "bearer " + token},
      {"authorization", "Bearer  " + token},
      {"authorization", "Bearer "},
      {"authorization", "Bearer"},
      {"authorization", "Bearer " + token + "\x7f"},
      {"authorization", "Bearer " + foreign},
  };
  for (const auto& header : refused) {
    auto result = auth_user(request_with({header}), state);
    ASSERT_FALSE(result) << header.first << ": " << header.second;
    EXPECT_EQ(result.error(), Error::unauthorized());
  }
}

}  // namespace
}  // namespace zarnic::api

#include "broker/auth_hook.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zarnic::broker {
namespace {

// A handler over the in-memory tables only: the checks below read no database.
struct HookFixture : testing::Test {
  HookFixture() {
    state.client_claims = std::make_shared<ClaimsMap>();
    state.held_wills = std::make_shared<WillGrantMap>();
    state.revocations = std::make_shared<RevocationMap>();
  }

  void admit(std::uint64_t connection, std::vector<std::string> pub, std::vector<std::string> sub) {
    crypto::Claims claims;
    claims.sub = "user-1";
    claims.dev = "dev-1";
    claims.iat = 1000;
    claims.pub_topics = std::move(pub);
    claims.sub_topics = std::move(sub);
    state.client_claims->insert("dev-1", ConnectionClaims::of(connection, std::move(claims)));
  }

  static mqtt::ConnectionInfo conn(std::uint64_t id) { return mqtt::ConnectionInfo{id, "dev-1", "127.0.0.1:1", {}}; }

  bool may_publish(std::uint64_t connection, std::string topic) const {
    return ZarnicAuthHandler(state).check_publish_acl(mqtt::PublishParam{conn(connection), std::move(topic)});
  }
  bool may_subscribe(std::uint64_t connection, std::string topic_filter) const {
    mqtt::SubscribeParam param;
    param.connection = conn(connection);
    param.filter = param.topic_filter = std::move(topic_filter);
    return ZarnicAuthHandler(state).check_subscribe_acl(param);
  }

  AppState state;
};

TEST_F(HookFixture, ListsAreLookedUpAsPlainTextSets) {
  std::vector<std::string> many;
  for (int i = 0; i < 5000; ++i) many.push_back("room/" + std::to_string(i));
  many.push_back("a/#");
  many.push_back("room/7");  // duplicates do not matter
  admit(7, many, {"s/+", "s/1"});

  const std::pair<std::string, bool> publications[] = {
      {"room/0", true}, {"room/4999", true}, {"room/5000", false}, {"a/#", true}, {"a/b", false}, {"", false}};
  for (const auto& [topic, allowed] : publications) EXPECT_EQ(may_publish(7, topic), allowed) << topic;
  EXPECT_TRUE(may_subscribe(7, "s/+"));
  EXPECT_FALSE(may_subscribe(7, "s/2"));
  EXPECT_FALSE(may_subscribe(7, "room/0")) << "the publish list does not grant subscriptions";

  // Another connection under the same client identifier, and no entry at all.
  EXPECT_FALSE(may_publish(8, "room/0"));
  EXPECT_FALSE(may_subscribe(8, "s/1"));
  state.client_claims->remove("dev-1");
  EXPECT_FALSE(may_publish(7, "room/0"));
}

TEST_F(HookFixture, DisconnectKeepsAGrantOnlyForAnAllowedHeldWill) {
  ZarnicAuthHandler handler(state);
  admit(7, {"will/ok"}, {});
  handler.forget(mqtt::DisconnectedParam{conn(7), "will/ok"});
  EXPECT_EQ(state.client_claims->size(), 0u);
  const std::optional<WillGrant> grant = state.held_wills->get("dev-1");
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->connection, 7u);
  EXPECT_EQ(grant->user_id, "user-1");
  EXPECT_EQ(grant->iat, 1000u);

  // A later connection that ends with a will the token does not list, or
  // with no held will, leaves no grant behind.
  admit(8, {"will/ok"}, {});
  handler.forget(mqtt::DisconnectedParam{conn(8), "will/other"});
  EXPECT_FALSE(state.held_wills->get("dev-1"));
  admit(9, {"will/ok"}, {});
  handler.forget(mqtt::DisconnectedParam{conn(9), "will/ok"});
  admit(10, {"will/ok"}, {});
  handler.forget(mqtt::DisconnectedParam{conn(10), std::nullopt});
  EXPECT_FALSE(state.held_wills->get("dev-1"));

  // The end of an older connection leaves a newer one's claims alone.
  admit(12, {"t"}, {});
  handler.forget(mqtt::DisconnectedParam{conn(11), std::nullopt});
  EXPECT_TRUE(may_publish(12, "t"));
}

}  // namespace
}  // namespace zarnic::broker

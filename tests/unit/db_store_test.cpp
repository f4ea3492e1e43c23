#include <algorithm>
#include <cstdint>
#include <limits>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db/connect.hpp"
#include "db/store.hpp"
#include "db/topic_json.hpp"
#include "db_test_support.hpp"
#include "util/clock.hpp"

namespace {

namespace db = zarnic::db;
using zarnic::Error;
using zarnic::Result;
using zarnic::db::Bytes;
using zarnic::db::Connection;
using zarnic::db::testing::run_to_completion;
using zarnic::util::unix_now;
using Strings = std::vector<std::string>;

constexpr std::int64_t int64_max = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t int64_min = std::numeric_limits<std::int64_t>::min();
constexpr std::uint64_t uint64_max = std::numeric_limits<std::uint64_t>::max();

bool is_uuid_v4(const std::string& id) {
  static const std::regex pattern(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(id, pattern);
}

Strings sorted(Strings list) {
  std::ranges::sort(list);
  return list;
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto connected = db::connect(dir_.file("zarnic.db"));
    ASSERT_TRUE(connected) << connected.error();
    pool_ = std::move(*connected);
    auto raw = Connection::open(dir_.file("zarnic.db"), SQLITE_OPEN_READWRITE);
    ASSERT_TRUE(raw);
    raw_.emplace(std::move(*raw));
  }

  // Direct SQL for fixtures and checks, bypassing the operations under test.
  void exec(const std::string& sql) {
    auto done = raw_->exec(sql);
    ASSERT_TRUE(done) << sql << ": " << done.error().detail;
  }

  db::User new_user() { return run_to_completion(db::create_user(pool_)).value(); }

  db::testing::TempDir dir_;
  std::shared_ptr<db::Pool> pool_;
  std::optional<Connection> raw_;
};

TEST_F(StoreTest, CreatedUserIsReadBack) {
  const auto before = unix_now();
  const auto user = new_user();
  const auto after = unix_now();
  EXPECT_TRUE(is_uuid_v4(user.user_id)) << user.user_id;
  EXPECT_GE(user.created_at, before);
  EXPECT_LE(user.created_at, after);
  EXPECT_FALSE(user.suspended);
  EXPECT_EQ(user.suspend_reason, std::nullopt);
  EXPECT_EQ(user.tokens_valid_from, 0);

  EXPECT_EQ(run_to_completion(db::get_user(pool_, user.user_id)), user);
  EXPECT_NE(new_user().user_id, user.user_id);
}

TEST_F(StoreTest, LookupsOfMissingRowsFailWithNotFound) {
  EXPECT_EQ(run_to_completion(db::get_user(pool_, "nobody")).error(), Error::not_found());
  EXPECT_EQ(run_to_completion(db::get_exchange(pool_, "nothing")).error(), Error::not_found());
  EXPECT_EQ(run_to_completion(db::set_suspended(pool_, "nobody", true, "spam")).error(),
            Error::not_found());
}

TEST_F(StoreTest, ListsForUnknownUsersAreEmpty) {
  EXPECT_EQ(run_to_completion(db::get_device_by_user(pool_, "nobody")).value(),
            std::vector<db::Device>{});
  EXPECT_EQ(run_to_completion(db::list_relationships(pool_, "nobody")).value(),
            std::vector<db::Relationship>{});
  EXPECT_EQ(run_to_completion(db::user_topics(pool_, "nobody")).value(), db::UserTopics{});
}

TEST_F(StoreTest, SuspensionIsSetRepeatedAndCleared) {
  const auto user = new_user();
  ASSERT_TRUE(run_to_completion(db::set_suspended(pool_, user.user_id, true, "spam")));
  auto read = run_to_completion(db::get_user(pool_, user.user_id)).value();
  EXPECT_TRUE(read.suspended);
  EXPECT_EQ(read.suspend_reason, "spam");

  // Setting the same values again changes nothing and still succeeds.
  EXPECT_TRUE(run_to_completion(db::set_suspended(pool_, user.user_id, true, "spam")));

  ASSERT_TRUE(run_to_completion(db::set_suspended(pool_, user.user_id, false, std::nullopt)));
  read = run_to_completion(db::get_user(pool_, user.user_id)).value();
  EXPECT_FALSE(read.suspended);
  EXPECT_EQ(read.suspend_reason, std::nullopt);
}

TEST_F(StoreTest, DevicesBelongToExistingUsers) {
  const auto user = new_user();
  const Bytes key_a(32, 0xaa);
  const Bytes key_b(32, 0xbb);
  const auto before = unix_now();
  const auto a = run_to_completion(db::create_device(pool_, user.user_id, key_a)).value();
  const auto b = run_to_completion(db::create_device(pool_, user.user_id, key_b)).value();
  EXPECT_TRUE(is_uuid_v4(a.device_id));
  EXPECT_EQ(a.user_id, user.user_id);
  EXPECT_EQ(a.pubkey, key_a);
  EXPECT_GE(a.registered_at, before);
  EXPECT_LE(a.registered_at, unix_now());

  auto devices = run_to_completion(db::get_device_by_user(pool_, user.user_id)).value();
  std::ranges::sort(devices, {}, &db::Device::pubkey);
  EXPECT_EQ(devices, (std::vector<db::Device>{a, b}));

  // The foreign key refuses a device of an unknown user.
  auto orphan = run_to_completion(db::create_device(pool_, "nobody", key_a));
  ASSERT_FALSE(orphan);
  EXPECT_EQ(orphan.error(), Error::database("FOREIGN KEY constraint failed"));
}

TEST_F(StoreTest, RelationshipStoresTopicListsAsCompactJson) {
  const auto user = new_user();
  const auto created = run_to_completion(db::create_relationship(pool_, user.user_id, "peer",
                                                                 {"a/b", "say \"hi\""}, {}))
                           .value();
  EXPECT_TRUE(is_uuid_v4(created.relationship_id));
  EXPECT_EQ(created.peer_id, "peer");
  EXPECT_EQ(created.publish_topics, R"(["a/b","say \"hi\""])");
  EXPECT_EQ(created.subscribe_topics, "[]");
  EXPECT_EQ(run_to_completion(db::list_relationships(pool_, user.user_id)).value(),
            std::vector<db::Relationship>{created});
  EXPECT_EQ(
      run_to_completion(db::create_relationship(pool_, "nobody", "peer", {}, {})).error().kind,
      Error::Kind::database);
}

TEST_F(StoreTest, UserTopicsSkipUnparsableColumnsAndKeepDuplicates) {
  const auto user = new_user();
  const auto other = new_user();
  const auto add = [&](const std::string& owner, const std::string& id, const std::string& publish,
                       const std::string& subscribe) {
    exec(fmt::format("INSERT INTO relationships VALUES ('{}', '{}', 'peer', '{}', '{}', 0)", id,
                     owner, publish, subscribe));
  };
  add(user.user_id, "r1", R"(["x","y"])", R"(["s1"])");
  add(user.user_id, "r2", "not json", R"(["s2","x"])");
  add(user.user_id, "r3", R"(["x"])", R"([1,"s3"])");
  add(user.user_id, "r4", R"({"x":1})", R"("s4")");
  add(other.user_id, "r5", R"(["elsewhere"])", R"(["elsewhere"])");

  const auto topics = run_to_completion(db::user_topics(pool_, user.user_id)).value();
  EXPECT_EQ(sorted(topics.publish), (Strings{"x", "x", "y"}));
  EXPECT_EQ(sorted(topics.subscribe), (Strings{"s1", "s2", "x"}));
}

TEST_F(StoreTest, ExchangeExpiresSevenDaysAfterCreation) {
  const auto user = new_user();
  const Bytes key(32, 0x42);
  const auto before = unix_now();
  const auto created =
      run_to_completion(db::create_exchange(pool_, user.user_id, "responder", key)).value();
  const auto after = unix_now();
  EXPECT_TRUE(is_uuid_v4(created.exchange_id));
  EXPECT_EQ(created.initiator_id, user.user_id);
  EXPECT_EQ(created.responder_id, "responder");
  EXPECT_EQ(created.initiator_pubkey, key);
  EXPECT_EQ(created.responder_pubkey, std::nullopt);
  EXPECT_GE(created.created_at, before);
  // The expiry comes from a second clock reading, at most a second later.
  EXPECT_GE(created.expires_at, created.created_at + 604800);
  EXPECT_LE(created.expires_at, after + 604800);
  EXPECT_EQ(run_to_completion(db::get_exchange(pool_, created.exchange_id)), created);

  exec(fmt::format(
      "UPDATE pending_exchanges SET responder_pubkey = x'0102' WHERE exchange_id = '{}'",
      created.exchange_id));
  EXPECT_EQ(
      run_to_completion(db::get_exchange(pool_, created.exchange_id)).value().responder_pubkey,
      (Bytes{0x01, 0x02}));

  EXPECT_EQ(run_to_completion(db::create_exchange(pool_, "nobody", "responder", key)).error().kind,
            Error::Kind::database);
}

TEST_F(StoreTest, PurgeRemovesOnlyExchangesExpiredStrictlyBeforeNow) {
  const auto user = new_user();
  const std::int64_t now = 1'700'000'000;
  for (auto [id, expires] : {std::pair{"past", now - 1}, {"now", now}, {"later", now + 1}}) {
    exec(fmt::format(
        "INSERT INTO pending_exchanges (exchange_id, initiator_id, responder_id, "
        "initiator_pubkey, created_at, expires_at) VALUES ('{}', '{}', 'r', x'00', 0, {})",
        id, user.user_id, expires));
  }
  EXPECT_EQ(run_to_completion(db::purge_expired_exchanges(pool_, now)), 1u);
  EXPECT_EQ(run_to_completion(db::get_exchange(pool_, "past")).error(), Error::not_found());
  EXPECT_TRUE(run_to_completion(db::get_exchange(pool_, "now")));
  EXPECT_TRUE(run_to_completion(db::get_exchange(pool_, "later")));
  EXPECT_EQ(run_to_completion(db::purge_expired_exchanges(pool_, now)), 0u);
}

TEST_F(StoreTest, RegistrationTokenIsStoredByItsHash) {
  const Bytes hash(32, 0x07);
  const auto before = unix_now();
  ASSERT_TRUE(run_to_completion(db::create_registration_token(pool_, hash, 3600, 5)));
  const auto after = unix_now();
  ASSERT_TRUE(
      run_to_completion(db::create_registration_token(pool_, Bytes(32, 0x08), uint64_max, 1)));

  auto statement = raw_->prepare(
      "SELECT token_id, token_hash, created_at, expires_at, max_uses, uses FROM "
      "registration_tokens "
      "ORDER BY token_hash");
  ASSERT_TRUE(statement);
  ASSERT_EQ(statement->step(), true);
  EXPECT_TRUE(is_uuid_v4(statement->column_text(0).value()));
  EXPECT_EQ(statement->column_blob(1), hash);
  const auto created_at = statement->column_int64(2).value();
  const auto expires_at = statement->column_int64(3).value();
  EXPECT_GE(created_at, before);
  EXPECT_GE(expires_at, created_at + 3600);
  EXPECT_LE(expires_at, after + 3600);
  EXPECT_EQ(statement->column_int64(4), 5);
  EXPECT_EQ(statement->column_int64(5), 0);
  // A lifetime past the end of the clock saturates instead of wrapping.
  ASSERT_EQ(statement->step(), true);
  EXPECT_EQ(statement->column_int64(3), int64_max);
}

// A row the operations could not have written fails the whole read with a
// Database error instead of being half decoded.
template <class T>
std::optional<Error> error_of(Result<T> result) {
  if (result) return std::nullopt;
  return result.error();
}

struct CorruptRowCase {
  const char* name;
  const char* insert;
  std::optional<Error> (*read)(std::shared_ptr<db::Pool> pool);
};

class CorruptRow : public StoreTest, public ::testing::WithParamInterface<CorruptRowCase> {};

TEST_P(CorruptRow, FailsTheReadWithDatabaseError) {
  exec("INSERT INTO users (user_id, created_at) VALUES ('u', 1)");
  exec(GetParam().insert);
  const auto error = GetParam().read(pool_);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind, Error::Kind::database);
  EXPECT_TRUE(error->detail.starts_with("error decoding column")) << error->detail;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, CorruptRow,
    ::testing::Values(
        CorruptRowCase{
            "user_time_as_text",
            "INSERT INTO users (user_id, created_at) VALUES ('bad', 'yesterday')",
            [](auto pool) { return error_of(run_to_completion(db::get_user(pool, "bad"))); }},
        CorruptRowCase{
            "user_reason_as_blob",
            "INSERT INTO users (user_id, created_at, suspend_reason) VALUES ('bad', 1, x'00')",
            [](auto pool) { return error_of(run_to_completion(db::get_user(pool, "bad"))); }},
        CorruptRowCase{"device_key_as_text",
                       "INSERT INTO devices VALUES ('d', 'u', 'not bytes', 1)",
                       [](auto pool) {
                         return error_of(run_to_completion(db::get_device_by_user(pool, "u")));
                       }},
        CorruptRowCase{"relationship_time_as_real",
                       "INSERT INTO relationships VALUES ('r', 'u', 'p', '[]', '[]', 1.5)",
                       [](auto pool) {
                         return error_of(run_to_completion(db::list_relationships(pool, "u")));
                       }},
        CorruptRowCase{
            "topics_of_corrupt_relationship",
            "INSERT INTO relationships VALUES ('r', 'u', 'p', '[]', x'5b5d', 1)",
            [](auto pool) { return error_of(run_to_completion(db::user_topics(pool, "u"))); }},
        CorruptRowCase{
            "exchange_key_as_text",
            "INSERT INTO pending_exchanges VALUES ('bad', 'u', 'r', x'00', 'text', 0, 0)",
            [](auto pool) { return error_of(run_to_completion(db::get_exchange(pool, "bad"))); }}),
    [](const auto& info) { return std::string(info.param.name); });

struct SaturationCase {
  std::int64_t now;
  std::uint64_t seconds;
  std::int64_t sum;
};

class SaturatingAdd : public ::testing::TestWithParam<SaturationCase> {};

TEST_P(SaturatingAdd, AddsOrStopsAtTheLargestTime) {
  const auto& c = GetParam();
  EXPECT_EQ(db::saturating_add(c.now, c.seconds), c.sum) << c.now << " + " << c.seconds;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SaturatingAdd,
    ::testing::Values(SaturationCase{1'700'000'000, 3600, 1'700'003'600}, SaturationCase{-5, 3, -2},
                      SaturationCase{int64_max - 1, 1, int64_max},
                      SaturationCase{int64_max - 1, 2, int64_max},
                      SaturationCase{1, uint64_max, int64_max},
                      // Negative times leave room for more than INT64_MAX seconds.
                      SaturationCase{-1, std::uint64_t{1} << 63, int64_max},
                      SaturationCase{int64_min, std::uint64_t{1} << 63, 0},
                      SaturationCase{int64_min, uint64_max, int64_max}));

TEST(TopicJsonTest, WritesCompactArrays) {
  EXPECT_EQ(db::topics_to_json(Strings{}), "[]");
  EXPECT_EQ(db::topics_to_json(Strings{"a/b", "c/#", "+/d"}), R"(["a/b","c/#","+/d"])");
  EXPECT_EQ(db::topics_to_json(Strings{"q\"\\\n", "\xc3\xa9"}), "[\"q\\\"\\\\\\n\",\"\xc3\xa9\"]");
}

TEST(TopicJsonTest, ReadsOnlyArraysOfStrings) {
  EXPECT_EQ(db::topics_from_json(R"(["a/b","c/#"])"), (Strings{"a/b", "c/#"}));
  EXPECT_EQ(db::topics_from_json(" [ ] "), Strings{});
  EXPECT_EQ(db::topics_from_json(db::topics_to_json(Strings{"q\"\\\n", "\xc3\xa9"})),
            (Strings{"q\"\\\n", "\xc3\xa9"}));
  for (const char* bad : {"", "not json", R"(["a",])", R"({"a":"b"})", R"("a")", R"(["a",1])",
                          R"(["a",null])", R"([["a"]])", "[\"\xff\"]"}) {
    EXPECT_EQ(db::topics_from_json(bad), std::nullopt) << bad;
  }
}

}  // namespace

#include "api/relationships.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/auth_user.hpp"
#include "api/http/json_body.hpp"
#include "broker/system.hpp"
#include "db/store.hpp"
#include "db/topic_json.hpp"

namespace zarnic::api {

template <>
struct http::JsonShape<relationships::CreateRequest> {
  static relationships::CreateRequest read(ObjectReader& body) {
    return {.peer_id = body.required<std::string>("peer_id"),
            .publish_topics = body.required<std::vector<std::string>>("publish_topics"),
            .subscribe_topics = body.required<std::vector<std::string>>("subscribe_topics")};
  }
};

namespace relationships {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

json::array to_array(const std::vector<std::string>& topics) {
  json::array out;
  out.reserve(topics.size());
  for (const std::string& topic : topics) out.emplace_back(topic);
  return out;
}

json::object to_json(const db::Relationship& row, const std::vector<std::string>& publish,
                     const std::vector<std::string>& subscribe) {
  json::object out;
  out["relationship_id"] = row.relationship_id;
  out["user_id"] = row.user_id;
  out["peer_id"] = row.peer_id;
  out["publish_topics"] = to_array(publish);
  out["subscribe_topics"] = to_array(subscribe);
  out["created_at"] = row.created_at;
  return out;
}

}  // namespace

bool starts_with_wildcard(std::string_view filter) {
  constexpr std::string_view share = "$share/";
  if (filter.starts_with(share)) {
    const auto group_end = filter.find('/', share.size());
    if (group_end != std::string_view::npos) filter.remove_prefix(group_end + 1);
  }
  const std::string_view first_level = filter.substr(0, filter.find('/'));
  return first_level == "#" || first_level == "+";
}

asio::awaitable<http::Response> handle_list(AppState state, http::Request& request) {
  auto caller = auth_user(request, state);
  if (!caller) co_return http::error_response(caller.error());
  const Result<std::vector<db::Relationship>> rows = co_await db::list_relationships(state.db, caller->user_id);
  if (!rows) co_return http::error_response(rows.error());
  json::array out;
  for (const db::Relationship& row : *rows) {
    out.push_back(to_json(row, db::topics_from_json(row.publish_topics).value_or(std::vector<std::string>{}),
                          db::topics_from_json(row.subscribe_topics).value_or(std::vector<std::string>{})));
  }
  co_return http::json_response(200, out);
}

asio::awaitable<http::Response> handle_create(AppState state, http::Request& request) {
  auto caller = auth_user(request, state);
  if (!caller) co_return http::error_response(caller.error());
  auto body = co_await http::json_body<CreateRequest>(request);
  if (!body) co_return std::move(body.error());
  for (const std::string& entry : body->subscribe_topics) {
    if (starts_with_wildcard(entry)) {
      co_return http::error_response(Error::bad_request("subscribe topic must not begin with a wildcard: " + entry));
    }
  }
  const Result<db::Relationship> row = co_await db::create_relationship(
      state.db, caller->user_id, body->peer_id, body->publish_topics, body->subscribe_topics);
  if (!row) co_return http::error_response(row.error());
  co_return http::json_response(200, to_json(*row, body->publish_topics, body->subscribe_topics));
}

asio::awaitable<http::Response> handle_revoke(AppState state, http::Request& request) {
  auto caller = auth_user(request, state);
  if (!caller) co_return http::error_response(caller.error());
  auto id = http::path_param(request, "id");
  if (!id) co_return std::move(id.error());

  const Result<db::Relationship> row = co_await db::get_owned_relationship(state.db, *id, caller->user_id);
  if (!row) co_return http::error_response(row.error());
  const Result<std::uint64_t> deleted = co_await db::delete_owned_relationship(state.db, *id, caller->user_id);
  if (!deleted) co_return http::error_response(deleted.error());
  if (*deleted == 0) co_return http::error_response(Error::not_found());

  co_await broker::kick_user(state, caller->user_id);
  co_await broker::kick_user(state, row->peer_id);
  co_return http::empty_response(200);
}

}  // namespace relationships
}  // namespace zarnic::api

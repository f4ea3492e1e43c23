#include "db/topic_json.hpp"

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

namespace zarnic::db {

std::string topics_to_json(std::span<const std::string> topics) {
  boost::json::array array;
  array.reserve(topics.size());
  for (const auto& topic : topics) array.emplace_back(topic);
  return boost::json::serialize(array);
}

std::optional<std::vector<std::string>> topics_from_json(std::string_view text) {
  boost::system::error_code ec;
  const auto value = boost::json::parse(text, ec);
  if (ec || !value.is_array()) return std::nullopt;
  std::vector<std::string> topics;
  topics.reserve(value.get_array().size());
  for (const auto& element : value.get_array()) {
    if (!element.is_string()) return std::nullopt;
    topics.emplace_back(element.get_string());
  }
  return topics;
}

}  // namespace zarnic::db

#include "error.hpp"

#include <gtest/gtest.h>

namespace zarnic {
namespace {

TEST(Error, DisplayStatusAndBody) {
  struct Case {
    Error error;
    std::string display;
    unsigned status;
    std::string body;
  };
  const Case cases[] = {
      {Error::not_found(), "not found", 404, R"({"error":"not found"})"},
      {Error::unauthorized(), "unauthorized", 401, R"({"error":"unauthorized"})"},
      {Error::forbidden(), "forbidden", 403, R"({"error":"forbidden"})"},
      {Error::bad_request("signature must be 64 bytes"), "bad request: signature must be 64 bytes", 400,
       R"({"error":"signature must be 64 bytes"})"},
      {Error::conflict("exchange already has a response"), "conflict: exchange already has a response", 409,
       R"({"error":"exchange already has a response"})"},
      {Error::database("disk I/O error"), "database error: disk I/O error", 500, R"({"error":"database error"})"},
      {Error::internal("invalid pubkey in db"), "internal error: invalid pubkey in db", 500,
       R"({"error":"internal error"})"},
      {Error::too_many_requests(), "too many requests", 429, R"({"error":"too many requests"})"},
      {Error::bad_request("quote \" and \\ and \n"), "bad request: quote \" and \\ and \n", 400,
       R"({"error":"quote \" and \\ and \n"})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display(c.error), c.display);
    const ErrorResponse response = to_response(c.error);
    EXPECT_EQ(response.status, c.status) << c.display;
    EXPECT_EQ(response.body, c.body) << c.display;
  }
}

}  // namespace
}  // namespace zarnic

/*
 * Runs accepted and refused Content-Type values through the check, printing the value when one
 * fails.
 */
#include "common/media_type.h"

#include <gtest/gtest.h>

namespace loomview {
namespace {

TEST(MediaType, JsonContentTypes) {
  for (const char* yes : {"application/json", "APPLICATION/JSON", "Application/JSON", "application/json; charset=utf-8",
                          "application/x+json", "application/merge-patch+json", "application/problem+JSON ;q=1",
                          " application/json ", "\tapplication/json"}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  // Only outer white space is trimmed, so "application /json" fails the prefix test. ";
  // application/json" leaves nothing before the semicolon to compare.
  for (const char* no : {"", "json", "application", "application/", "text/json", "text/plain", "application/jsonx",
                         "application/+json", "application/json/x", "application/a/b+json", "application /json",
                         "application/json x", "; application/json"}) {
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
}

}  // namespace
}  // namespace loomview

/*
 * Feeds literal requests to the head parser, the chunked decoder and the guard, and checks the
 * security headers, session tokens and permit pool on their own. Guard rows pass through the real
 * parser first: the text becomes a RequestHead, which guard_refusal judges against one fixed
 * identity, so a row has to parse completely before its refusal means anything. The tests share
 * just a constant token and two small helpers, so they can run in any order.
 */
#include "web_ui/request_guard.h"

#include "web_ui/request_head.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace loomview::web_ui {
namespace {

// The wrong-token rows are cut from this value: substr(1) gives 63 characters, and substr(1) plus
// "c" gives 64 that differ in the last one.
const std::string kToken(64, 'a');

// Port 4711 has to match the Host and Origin lines in the guard table, or the accepted rows there
// would be refused.
GuardIdentity identity() { return make_guard_identity(4711, kToken, std::string(64, 'b')); }

// EXPECT does not stop the test, so after a failed parse the caller goes on with whatever the
// parser had filled in; the streamed text shows which row it was.
RequestHead head_of(const std::string& text) {
  HeadParse p = parse_request_head(text);
  EXPECT_EQ(p.status, HeadStatus::complete) << text;
  return p.head;
}

TEST(RequestHead, ReadsRequestLineFieldsAndFraming) {
  // The leading empty line and the uneven spaces around application/json are deliberate: the first
  // must be skipped, the second trimmed.
  std::string text =
      "\r\nPOST /action?x=1 HTTP/1.1\r\nHost: 127.0.0.1:4711\r\nContent-Type:  application/json \r\n"
      "Content-Length: 12\r\n\r\n{\"action\":1}";
  HeadParse p = parse_request_head(text);
  ASSERT_EQ(p.status, HeadStatus::complete);
  // The body {"action":1} is 12 bytes, so head_bytes has to cover the rest, the skipped leading
  // CRLF included.
  EXPECT_EQ(p.head_bytes, text.size() - 12);
  EXPECT_EQ(p.head.method, "POST");
  EXPECT_EQ(p.head.target, "/action?x=1");
  EXPECT_EQ(p.head.single("content-type"), "application/json");
  EXPECT_EQ(p.head.content_length, 12u);
  EXPECT_TRUE(p.head.keep_alive);
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.0\r\n\r\n").head.keep_alive);
  EXPECT_FALSE(parse_request_head("GET / HTTP/1.1\r\nConnection: Close\r\n\r\n").head.keep_alive);
  EXPECT_TRUE(parse_request_head("POST / HTTP/1.1\r\nTransfer-Encoding: Chunked\r\n\r\n").head.chunked);
  // This length does not fit in 32 bits, which shows that the value is kept in a wider type.
  EXPECT_EQ(parse_request_head("POST / HTTP/1.1\r\nContent-Length: 10000000000\r\n\r\n").head.content_length,
            10000000000u);
  // Too many digits for 64 bits gives the largest value instead of a wrapped, small one that would
  // pass a size limit.
  EXPECT_EQ(parse_request_head("POST / HTTP/1.1\r\nContent-Length: 99999999999999999999999\r\n\r\n")
                .head.content_length,
            UINT64_MAX);
}

TEST(RequestHead, RefusesWhatItCannotReadSafely) {
  // Each text contains the closing empty line, so malformed can only come from the rules for lines
  // and framing, not from a head that is still arriving.
  const char* cases[] = {
      "GET /\r\n\r\n",
      "GET  / HTTP/1.1\r\n\r\n",
      "GET / HTTP/2\r\n\r\n",
      "G(T / HTTP/1.1\r\n\r\n",
      "GET /a\x7f HTTP/1.1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost 1\r\n\r\n",
      "GET / HTTP/1.1\r\nHost : x\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\r\n folded\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\rc\r\n\r\n",
      "GET / HTTP/1.1\r\nA: b\nc\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5, 6\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
      "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n",
  };
  for (const char* c : cases) EXPECT_EQ(parse_request_head(c).status, HeadStatus::malformed) << c;
  // The explicit length of 24 keeps the bytes after the NUL; building the string from the bare
  // literal would stop there and test an unfinished head.
  EXPECT_EQ(parse_request_head(std::string("GET / HTTP/1.1\r\nA: \0\r\n\r\n", 24)).status, HeadStatus::malformed);
  EXPECT_EQ(parse_request_head("GET / HTTP/1.1\r\nHost: x\r\n").status, HeadStatus::incomplete);
  // Repeats that agree are one length.
  EXPECT_EQ(parse_request_head("POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\n").status,
            HeadStatus::complete);

  // The limit is passed before any empty line arrives, so the parser must give up here instead of
  // asking for more bytes.
  std::string big = "GET / HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'x');
  EXPECT_EQ(parse_request_head(big).status, HeadStatus::too_large);
  // A terminator that lies beyond the limit must not rescue the head.
  EXPECT_EQ(parse_request_head(big + "\r\n\r\n").status, HeadStatus::too_large);
  std::string fits = "GET / HTTP/1.1\r\nX: ";
  // The prefix takes 19 bytes and the terminator 4, so 16361 filler bytes make a head of exactly
  // 16384, the largest accepted.
  fits += std::string(kMaxHeadBytes - fits.size() - 4, 'x') + "\r\n\r\n";
  EXPECT_EQ(parse_request_head(fits).status, HeadStatus::complete);
}

// Percent signs and trailing slashes stay as sent, so "/%73tate" and "/state" are different paths.
TEST(RequestHead, PathIsTheRawTargetUpToTheQuery) {
  EXPECT_EQ(request_path("/state?x"), "/state");
  EXPECT_EQ(request_path("?x"), "/");
  EXPECT_EQ(request_path("/%73tate"), "/%73tate");
  EXPECT_EQ(request_path("/state/"), "/state/");
}

// Rows that break one rule at a time fix the order of the checks: Host, then Origin, then the
// token. A POST to /action with a token but no Origin gets 403, while one with a good Origin but
// no token gets 401.
TEST(RequestGuard, StepsInOrder) {
  const std::string host = "Host: 127.0.0.1:4711\r\n";
  const std::string bearer = "Authorization: Bearer " + kToken + "\r\n";
  const std::string origin = "Origin: http://127.0.0.1:4711\r\n";
  struct Case {
    std::string head;
    // Empty when the guard lets the request through, otherwise the status it answers with.
    std::optional<int> refusal;
  };
  // The row with 0x7F in Host does parse, since field values may hold that byte, so it is the
  // guard's comparison that must refuse it. The spellings /state/ and /%73tate pass without a
  // token because they are not the protected path, and match_route knows neither.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\n" + host, std::nullopt},
      {"GET / HTTP/1.1\r\nHost: localhost:4711\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: rebind.example:4711\r\n", 403},
      {"GET / HTTP/1.1\r\n", 403},
      {"GET / HTTP/1.1\r\nHost: 127.0.0.1:4711\x7f\r\n", 403},
      {"GET / HTTP/1.1\r\n" + host + host, 403},
      {"GET / HTTP/1.1\r\n" + host + "Origin: null\r\n", 403},
      {"GET / HTTP/1.1\r\n" + host + "Origin: http://localhost:4711\r\n", 403},
      {"GET / HTTP/1.1\r\n" + host + origin + origin, 403},
      {"GET / HTTP/1.1\r\n" + host + origin, std::nullopt},
      {"GET /state HTTP/1.1\r\n" + host, 401},
      {"GET /state HTTP/1.1\r\n" + host + bearer, std::nullopt},
      {"GET /state HTTP/1.1\r\n" + host + bearer + bearer, 401},
      {"GET /state HTTP/1.1\r\n" + host + "Authorization: bearer " + kToken + "\r\n", 401},
      {"GET /state HTTP/1.1\r\n" + host + "Authorization: Bearer " + kToken.substr(1) + "\r\n", 401},
      {"GET /state HTTP/1.1\r\n" + host + "Authorization: Bearer " + kToken.substr(1) + "c\r\n", 401},
      {"GET /state?x HTTP/1.1\r\n" + host, 401},
      {"GET /state/ HTTP/1.1\r\n" + host, std::nullopt},
      {"GET /%73tate HTTP/1.1\r\n" + host, std::nullopt},
      {"POST /action HTTP/1.1\r\n" + host + bearer, 403},
      {"POST /action HTTP/1.1\r\n" + host + bearer + "Origin: http://localhost:4711\r\n", 403},
      {"POST /action HTTP/1.1\r\n" + host + origin, 401},
      {"POST /action HTTP/1.1\r\n" + host + bearer + origin, std::nullopt},
      {"POST /elsewhere HTTP/1.1\r\n" + host, 403},
  };
  GuardIdentity id = identity();
  for (const auto& c : cases) {
    // The rows leave out the empty line that ends a head, so it is added here.
    RequestHead head = head_of(c.head + "\r\n");
    EXPECT_EQ(guard_refusal(head, id, false), c.refusal) << c.head;
    // With the last argument true even rows that would get 401 or 403 expect 503, so that answer
    // comes before the other checks.
    EXPECT_EQ(guard_refusal(head, id, true), 503) << c.head;
  }
}

TEST(RequestGuard, HeadersCarryTheNonce) {
  HeaderList headers = security_headers("n0nce");
  // ASSERT rather than EXPECT, because the lines below index up to element 4.
  ASSERT_EQ(headers.size(), 5u);
  EXPECT_EQ(headers[0], (std::pair<std::string, std::string>{"cache-control", "no-store"}));
  EXPECT_EQ(headers[4].second,
            "default-src 'none'; img-src data: 'self'; style-src 'unsafe-inline'; script-src 'nonce-n0nce'; "
            "connect-src 'self'; object-src 'none'; base-uri 'none'; frame-src 'none'; frame-ancestors 'none'; "
            "form-action 'none'");
}

TEST(RequestGuard, TokensAreFreshLowerHex) {
  std::set<std::string> seen;
  for (int i = 0; i < 8; ++i) {
    std::string t = new_session_token();
    ASSERT_EQ(t.size(), 64u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
    // The set drops duplicates, so eight entries at the end mean that no two tokens were equal.
    seen.insert(t);
  }
  EXPECT_EQ(seen.size(), 8u);
}

TEST(RequestGuard, PermitsAreTakenWithoutWaitingAndGivenBack) {
  PermitPool pool(2);
  auto a = pool.try_acquire();
  auto b = pool.try_acquire();
  // Both handles stay in scope to the end of the test, which keeps the pool of two empty for the
  // next line.
  EXPECT_TRUE(a && b);
  EXPECT_FALSE(pool.try_acquire());
  {
    // Moving hands the permit over without freeing it: the source tests false, yet the pool is
    // still exhausted until moved leaves this block.
    auto moved = std::move(a);
    EXPECT_FALSE(a);
    EXPECT_FALSE(pool.try_acquire());
  }
  // The temporary gives its permit back at the end of this statement, so one is free again below
  // while b still holds the other.
  EXPECT_TRUE(pool.try_acquire());
  EXPECT_EQ(pool.free_permits(), 1u);
}

}  // namespace
}  // namespace loomview::web_ui

namespace loomview::web_ui {
namespace {

TEST(RequestHead, ChunkedBodies) {
  struct Case {
    std::string bytes;
    ChunkedStatus status;
    std::string body;
  };
  // Sizes are hexadecimal and the limit is 16, so "11" asks for 17 bytes and is too large. In the
  // last row 8 bytes are already decoded, which leaves room for 8 and not for 9. Nine digits are
  // refused for their count, before the value is looked at.
  const Case cases[] = {
      {"3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\nNEXT", ChunkedStatus::complete, "abcde"},
      {"3\r\nabc\r\n0\r\nTrailer: v\r\n\r\n", ChunkedStatus::complete, "abc"},
      {"3\r\nabc\r\n", ChunkedStatus::incomplete, ""},
      {"3\r\nab", ChunkedStatus::incomplete, ""},
      {"g\r\n", ChunkedStatus::malformed, ""},
      {"\r\n", ChunkedStatus::malformed, ""},
      {"3\r\nabcX\r\n", ChunkedStatus::malformed, ""},
      {"123456789\r\n", ChunkedStatus::malformed, ""},
      {"11\r\n", ChunkedStatus::too_large, ""},
      {"8\r\n12345678\r\n9\r\n", ChunkedStatus::too_large, ""},
  };
  for (const auto& c : cases) {
    ChunkedBody d = decode_chunked(c.bytes, 16);
    EXPECT_EQ(d.status, c.status) << c.bytes;
    // An unfinished or refused input may leave earlier chunks in the body, so it is compared only
    // on success.
    if (c.status == ChunkedStatus::complete) {
      EXPECT_EQ(d.body, c.body);
      // Decoding must stop right behind the final empty line: what follows belongs to the next
      // request, and without "NEXT" nothing may be left over.
      EXPECT_EQ(c.bytes.substr(d.consumed), c.bytes.find("NEXT") != std::string::npos ? "NEXT" : "");
    }
  }
}

}  // namespace
}  // namespace loomview::web_ui

#pragma once

// A hostile load on a running host, spoken over raw sockets from several loopback source
// addresses: one address holds idle connections, another guesses wrong passwords several at a
// time, a third sends malformed frames, and meanwhile a rightful controller from its own address
// signs in with the right password and takes screen frames.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace loomview::testing {

struct FloodPlan {
  std::uint16_t port = 0;          // of the host on 127.0.0.1
  std::vector<std::uint8_t> cert;  // the host's certificate; empty for plain TCP
  std::string password;            // the right one
  int guesses = 1000;
  int parallel = 8;
  int holders = 40;  // idle connections opened at the start, and as many again before the sign-in
  std::string holder_address = "127.0.0.3";
  std::string flood_address = "127.0.0.4";
  // Above 1, the holders and the guesses are spread over this many addresses each, of their own
  // (flood_addresses): the first holder and guess addresses are the two above.
  int addresses = 1;
  std::string bad_frame_address = "127.0.0.5";
  std::string legit_address = "127.0.0.2";
  int legit_frames = 5;
  int step_limit_seconds = 15;  // no single step of a client may take longer
};

struct FloodReport {
  int guesses = 0;
  int invalid = 0;  // "Invalid password": the guess reached the password hash
  int locked = 0;   // the lockout reply, without a challenge
  int refused = 0;  // closed before any reply
  double seconds = 0;  // from the first guess until the last guess and the sign-in are done
  bool legit_admitted = false;
  int legit_frames = 0;
  int bad_frames = 0;
  int bad_frames_closed = 0;  // closed by the host without an authentication result
  bool alive_after = false;   // the host still signs in a controller after all that
  int right_answers = 0;      // sign-ins that sent the right password: each cost the host a hash too
  std::vector<std::string> odd;  // replies or failures none of the above
  int guess_addresses = 1;
  // Guesses that may reach the hash: three per address per 30 s.
  int allowed() const { return 3 * guess_addresses * (1 + static_cast<int>(seconds / 30)); }
};

FloodReport run_auth_flood(const FloodPlan& plan);

// The source addresses of a flood of `count` addresses beginning at `first` (127.0.0.x), never
// one of `avoid`.
std::vector<std::string> flood_addresses(const std::string& first, int count, const std::vector<std::string>& avoid);

// Idle connections from several addresses, each socket connecting again as soon as the host has
// closed it, for the whole run; meanwhile a rightful controller from an address of its own signs
// in again and again, each try within its deadline.
struct IdleFloodPlan {
  std::uint16_t port = 0;          // of the host on 127.0.0.1
  std::vector<std::uint8_t> cert;  // empty for plain TCP
  std::string password;
  int addresses = 6;  // from 127.0.0.2 on
  int sockets_per_address = 6;
  std::chrono::seconds duration{30};
  std::string legit_address = "127.0.0.9";
  int tries = 10;
  std::chrono::milliseconds try_deadline{2000};  // from the try's connect to its first screen frame
};

struct IdleFloodReport {
  int tries = 0;
  int admitted = 0;                 // signed in and streamed to within the deadline
  std::vector<std::string> failed;  // why the other tries failed
  double slowest_try_seconds = 0;
  long connects = 0;  // of the idle sockets
  long closed = 0;    // by the host
};

IdleFloodReport run_idle_flood(const IdleFloodPlan& plan);

}  // namespace loomview::testing

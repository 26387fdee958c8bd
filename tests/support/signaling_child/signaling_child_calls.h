#pragma once

// signaling_child DIR CALL [ARGS]: one operation of the signaling client on the data directory DIR
// (the installed endpoint, LOOMVIEW_SIGNALING_URL, names the server). The result goes to standard
// output as one JSON line that never holds a token; an error's chain goes to standard error with
// exit status 1, or 3 for an expired sign-in and 4 for a required update.
//
// Calls: open, request-otp NAME EMAIL, verify-otp EMAIL CODE, start-social PROVIDER,
// poll-social FLOW, sign-out, revoke, register PORT, unregister, presence [ID...], devices,
// resolve ID, check-update, set-address ORIGIN, forget, open-loop COUNT (prints "started" after
// the first opening), save-loop (prints "saving" after the first save, then saves until killed);
// the connection calls of signaling_child_connections.h.

namespace loomview::testing {

int run_client_call(int argc, char** argv);

}  // namespace loomview::testing

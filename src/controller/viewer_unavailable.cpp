/*
 * Makes run_viewer fail with an error in a build without the viewer window.
 */
#include "controller/controller_session.h"

namespace loomview::controller {

boost::asio::awaitable<void> run_viewer(AuthenticatedSession) {
  throw Error("The viewer window is not available in this build; use --headless");
  // Makes this a coroutine, so the error surfaces when the call is awaited.
  co_return;
}

}  // namespace loomview::controller

#include "common/blocking.h"

#include <algorithm>
#include <thread>

namespace loomview {

boost::asio::thread_pool& blocking_pool() {
  // Blocking jobs wait on disks, hashes and peers rather than compute: allow more than the cores.
  static boost::asio::thread_pool pool(std::max(8u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

}  // namespace loomview

#include "platform/fresh_thread.h"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <system_error>

namespace loomview::platform {
namespace {

struct Start {
  const std::function<void()>* job;
  cpu_set_t allowed;
  bool widen;
};

void* thread_main(void* arg) {
  auto* start = static_cast<Start*>(arg);
  // Placed next to the caller; from here on the scheduler may move it like any other thread.
  if (start->widen) pthread_setaffinity_np(pthread_self(), sizeof start->allowed, &start->allowed);
  (*start->job)();
  return nullptr;
}

}  // namespace

void run_on_fresh_thread(const std::function<void()>& job) {
  Start start{&job, {}, false};
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) throw std::system_error(rc, std::generic_category());
  const int cpu = sched_getcpu();
  if (cpu >= 0 && pthread_getaffinity_np(pthread_self(), sizeof start.allowed, &start.allowed) == 0) {
    cpu_set_t here;
    CPU_ZERO(&here);
    CPU_SET(cpu, &here);
    start.widen = pthread_attr_setaffinity_np(&attr, sizeof here, &here) == 0;
  }
  pthread_t thread;
  const int rc = pthread_create(&thread, &attr, thread_main, &start);
  pthread_attr_destroy(&attr);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "pthread_create");
  pthread_join(thread, nullptr);
}

}  // namespace loomview::platform

#include "platform/fresh_thread.h"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <system_error>
#include <vector>

namespace loomview::platform {
namespace {

// Far more than the HTTP and TLS libraries need (a few tens of KiB); only touched pages cost memory.
constexpr std::size_t kStackBytes = std::size_t{1} << 20;
// Stacks kept for reuse; calls beyond this many at once map and unmap their own.
constexpr std::size_t kKeptStacks = 64;

std::size_t page_size() {
  static const std::size_t size = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  return size;
}

// Stacks for the job threads, reused once their thread has been joined. A stack of the system's
// own would be unmapped, or have its used pages discarded, as each thread ends, and every such
// unmapping stalls all threads of the process while the other CPUs drop their mappings.
class StackPool {
 public:
  StackPool() { kept_.reserve(kKeptStacks); }

  // The lowest address of a mapping whose first page is a guard page.
  char* take() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!kept_.empty()) {
        char* stack = kept_.back();
        kept_.pop_back();
        return stack;
      }
    }
    void* mapped = ::mmap(nullptr, page_size() + kStackBytes, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (mapped == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap");
    if (::mprotect(mapped, page_size(), PROT_NONE) != 0) {
      const int error = errno;
      ::munmap(mapped, page_size() + kStackBytes);
      throw std::system_error(error, std::generic_category(), "mprotect");
    }
    return static_cast<char*>(mapped);
  }

  void give_back(char* stack) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (kept_.size() < kKeptStacks) {
        kept_.push_back(stack);
        return;
      }
    }
    ::munmap(stack, page_size() + kStackBytes);
  }

 private:
  std::mutex mutex_;
  std::vector<char*> kept_;
};

StackPool& stacks() {
  // Never destroyed: a thread may still make a call while the process exits.
  static StackPool* pool = new StackPool;
  return *pool;
}

bool pin(pthread_t thread, int cpu) {
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(cpu, &one);
  return pthread_setaffinity_np(thread, sizeof one, &one) == 0;
}

// The caller is held on one CPU for the length of the call and gets its own CPUs back at the end.
class CallerPlacement {
 public:
  CallerPlacement() : self_(pthread_self()), cpu_(sched_getcpu()) {
    held_ = cpu_ >= 0 && pthread_getaffinity_np(self_, sizeof allowed_, &allowed_) == 0 && pin(self_, cpu_);
  }
  CallerPlacement(const CallerPlacement&) = delete;
  CallerPlacement& operator=(const CallerPlacement&) = delete;
  ~CallerPlacement() {
    if (!held_ || pthread_setaffinity_np(self_, sizeof allowed_, &allowed_) == 0) return;
    // The set the caller had is gone (CPUs taken away meanwhile): let the system's limits decide.
    cpu_set_t any;
    CPU_ZERO(&any);
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) CPU_SET(cpu, &any);
    pthread_setaffinity_np(self_, sizeof any, &any);
  }

  bool held() const { return held_; }
  pthread_t thread() const { return self_; }
  int cpu() const { return cpu_; }
  const cpu_set_t& allowed() const { return allowed_; }

 private:
  pthread_t self_;
  int cpu_;
  cpu_set_t allowed_{};
  bool held_ = false;
};

struct Start {
  const std::function<void()>* job;
  const CallerPlacement* caller;
};

void* thread_main(void* arg) {
  const auto* start = static_cast<const Start*>(arg);
  const CallerPlacement& caller = *start->caller;
  // Started on the caller's CPU, which is free while the caller waits; from here on it may move.
  if (caller.held()) pthread_setaffinity_np(pthread_self(), sizeof caller.allowed(), &caller.allowed());
  (*start->job)();
  // The caller wakes where this thread ends rather than on whichever idle CPU a wake-up would pick,
  // so the end of a call neither wakes another CPU nor moves the caller away from warm caches.
  if (caller.held()) {
    const int cpu = sched_getcpu();
    if (cpu >= 0 && cpu != caller.cpu()) pin(caller.thread(), cpu);
  }
  return nullptr;
}

}  // namespace

void run_on_fresh_thread(const std::function<void()>& job) {
  StackPool& pool = stacks();
  char* stack = pool.take();
  pthread_attr_t attr;
  if (const int rc = pthread_attr_init(&attr); rc != 0) {
    pool.give_back(stack);
    throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
  }
  int rc = pthread_attr_setstack(&attr, stack + page_size(), kStackBytes);
  if (rc == 0) {
    // The new thread inherits the caller's single CPU, so it starts right there.
    const CallerPlacement caller;
    const Start start{&job, &caller};
    pthread_t thread;
    rc = pthread_create(&thread, &attr, thread_main, const_cast<Start*>(&start));
    if (rc == 0) pthread_join(thread, nullptr);
  }
  pthread_attr_destroy(&attr);
  pool.give_back(stack);
  if (rc != 0) throw std::system_error(rc, std::generic_category(), "cannot start a thread");
}

}  // namespace loomview::platform

#pragma once

// A thread that lives for one job: started, waited for, gone.

#include <functional>

namespace loomview::platform {

// Runs job on a new thread of its own and returns when that thread has ended. The thread starts on
// the CPU the caller runs on, which is free while the caller waits, instead of waking another one;
// it may move freely after that, and the caller resumes on the CPU where it ended. The caller is
// held on one CPU while it waits and has its own set of CPUs again when this returns. The stack
// (1 MiB, a guard page below it) comes from memory reused between calls. job must not throw. A
// thread the system cannot create raises std::system_error, and job is then not run.
void run_on_fresh_thread(const std::function<void()>& job);

}  // namespace loomview::platform

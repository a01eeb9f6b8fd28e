// One tracer for the tests that act on a call from inside it: a child process driven with ptrace
// from system call to system call, each stop shown to a hook that may change the call's
// arguments, let the child run on untraced, or end it. Entry and exit are the kernel's word
// (PTRACE_GET_SYSCALL_INFO), not counted by the tracer, so a stop the tracer never saw can't shift
// them. Not under a user-mode emulator, where the tracer would see the emulator's calls.
#ifndef PELK_TESTS_SUPPORT_TRACER_H
#define PELK_TESTS_SUPPORT_TRACER_H

#include <stdint.h>
#include <sys/types.h>

#include <functional>
#include <string>

namespace tracer {

// A system-call stop. At an exit, nr and args are those of its entry.
struct Stop {
    pid_t pid;
    bool entry;
    uint64_t nr;
    uint64_t args[6];
    int64_t result;  // at an exit
};

enum class Next {
    kTrace,    // on to the next stop
    kRunFree,  // the child runs on to its end untraced
    kEnd,      // the child is killed here
};

using Hook = std::function<Next(const Stop&)>;

// Sets argument `index` (0 to 5) of the call the child is stopped at the entry of.
bool set_argument(pid_t pid, int index, uint64_t value);
// Fails the call the child is stopped at the entry of: the kernel never makes it, and the child
// sees -1 and the errno that finish_failed sets at the call's exit, the stop that follows.
bool fail_call(pid_t pid);
bool finish_failed(pid_t pid, int error);

// A child process, killed and reaped when its holder goes unless it was reaped already.
class Child {
  public:
    Child() = default;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child();
    pid_t pid() const {
        return pid_;
    }

    // Forks a child that runs body and exits with its low byte. A traced child first stops for
    // its tracer (trace() below); an untraced one runs at once. False, with the reason, when
    // there is no child.
    bool start(bool traced, const std::function<int()>& body, std::string* error);
    // Waits for an untraced child's end: its wait status.
    bool wait(int* status, std::string* error);
    // Drives a traced child to its end, showing hook every system-call stop and forwarding the
    // signals it gets; its wait status once it ended (after kEnd, a kill's). False, with the
    // reason, when the tracing itself failed.
    bool trace(const Hook& hook, int* status, std::string* error);

  private:
    pid_t pid_ = -1;
};

// What descriptor fd of process pid is open on, as /proc names it ("" when it can't be read).
std::string descriptor_path(pid_t pid, long long fd);
// Whether it is open on the store file by its name.
bool is_store_descriptor(pid_t pid, long long fd);

}  // namespace tracer

#endif  // PELK_TESTS_SUPPORT_TRACER_H

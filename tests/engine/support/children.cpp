#include "support/children.h"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace halvern::test {

namespace {

// In a child of fork_child, the process that forked it.
pid_t forked_by = 0;

}  // namespace

pid_t fork_child() {
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0) {
        forked_by = parent;
        end_with_parent();
    }
    return pid;
}

void end_with_parent() {
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0 || ::getppid() != forked_by) ::_exit(255);
}

}  // namespace halvern::test

// Child processes of the tests that end with the process that started
// them: a test stopped by a signal, or killed, leaves none of them running
// (a traced child stopped in a system call, a child that repeats a step
// for a minute, a child holding a pipe open).
#pragma once

#include <sys/types.h>

namespace halvern::test {

// Forks as fork() does. The child is killed (SIGKILL) once the thread that
// forked it ends, and ends at once where that process ended before it
// could ask for that.
pid_t fork_child();

// In a child of fork_child that changed its user or group ids (setuid,
// setgid, setfsuid, a user namespace of its own), which makes the kernel
// forget that it is to be killed with its parent: asks for that again, and
// ends at once where the parent ended meanwhile.
void end_with_parent();

}  // namespace halvern::test

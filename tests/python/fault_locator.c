/* A SIGSEGV handler for the exit test's children: it writes to stderr which
   loaded object holds the faulting instruction, whether that object is the
   interpreter's (libpython, or the python executable where the interpreter
   is linked into it), then hands the signal on to the handler it replaced
   (the fault handler's), which reports and ends the process as before.

   Built by the test with the system C compiler and loaded in each child
   through ctypes, after the fault handler is enabled:
       install(address of a function of the interpreter)
   The line it writes is one of
       faulting instruction in the interpreter: <path>
       faulting instruction outside the interpreter: <path>
       SIGSEGV sent, not a fault */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <string.h>
#include <ucontext.h>
#include <unistd.h>

static struct sigaction replaced;
/* The load address of the object that holds the interpreter's code. */
static void* interpreter_base;

static void* program_counter(const ucontext_t* context) {
#if defined(__x86_64__)
    return (void*)context->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
    return (void*)context->uc_mcontext.pc;
#else
#error "no program counter for this architecture: the exit test excuses no crash"
#endif
}

static void put(const char* text) {
    size_t left = strlen(text);
    while (left > 0) {
        ssize_t written = write(2, text, left);
        if (written <= 0) return;
        text += written;
        left -= (size_t)written;
    }
}

static void locate(int signum, siginfo_t* info, void* context) {
    if (info->si_code <= 0) {
        put("SIGSEGV sent, not a fault\n");
    } else {
        Dl_info object;
        if (dladdr(program_counter((const ucontext_t*)context), &object) == 0 || object.dli_fname == NULL) {
            put("faulting instruction outside the interpreter: in no loaded object\n");
        } else {
            put(object.dli_fbase == interpreter_base ? "faulting instruction in the interpreter: "
                                                     : "faulting instruction outside the interpreter: ");
            put(object.dli_fname);
            put("\n");
        }
    }
    if (replaced.sa_flags & SA_SIGINFO) {
        replaced.sa_sigaction(signum, info, context);
    } else if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN) {
        replaced.sa_handler(signum);
    } else {
        sigaction(signum, &replaced, NULL);
        raise(signum);
    }
}

/* Returns 0 once the handler is in place, -1 if it could not be. */
int install(void* interpreter_function) {
    Dl_info object;
    if (dladdr(interpreter_function, &object) == 0) return -1;
    interpreter_base = object.dli_fbase;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = locate;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSEGV, &action, &replaced);
}

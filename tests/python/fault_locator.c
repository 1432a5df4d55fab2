/* A SIGSEGV handler for the exit test's children: it walks the faulting
   thread's stack from the signal's context and writes to stderr whether the
   fault happened while the interpreter retook its lock, that is whether,
   among the frames from the fault up to the first one outside the
   interpreter (libpython, or the python executable where the interpreter
   is linked into it), one is in PyEval_RestoreThread or
   PyEval_AcquireThread. It then hands the signal on to the handler it
   replaced (the fault handler's), which reports and ends the process as
   before.

   Built by the test with the system C compiler and loaded in each child
   through ctypes, after the fault handler is enabled:
       install(PyEval_RestoreThread, PyEval_AcquireThread)
   given the addresses of those two functions. The line it writes is one of
       fault while the interpreter retakes its lock: in <function>
       fault elsewhere: faulting instruction in <path>, <where the walk ended>
       SIGSEGV sent, not a fault

   The library also holds drop_when_told (below), the code outside the
   interpreter that the exit test's classification makes fault. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <signal.h>
#include <stdint.h>
#include <string.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

enum { MAX_FRAMES = 128, MAX_LINE = 1024 };

static struct sigaction replaced;
/* The load address of the object that holds the interpreter's code. */
static void* interpreter_base;

/* The interpreter's entries that take its lock back, as [start, end). */
static struct {
    const char* name;
    uintptr_t start, end;
} entries[2] = {{"PyEval_RestoreThread", 0, 0}, {"PyEval_AcquireThread", 0, 0}};

static void* program_counter(const ucontext_t* context) {
#if defined(__x86_64__)
    return (void*)context->uc_mcontext.gregs[REG_RIP];
#elif defined(__aarch64__)
    return (void*)context->uc_mcontext.pc;
#else
#error "no program counter for this architecture: the exit test excuses no crash"
#endif
}

/* The line being written. Threads that fault at once each write theirs in
   one write, which a pipe keeps whole (MAX_LINE is below PIPE_BUF), so
   that no line is made of pieces of two. */
struct line {
    char text[MAX_LINE];
    size_t length;
};

static void add(struct line* line, const char* text) {
    size_t length = strlen(text);
    if (length > sizeof line->text - 1 - line->length) length = sizeof line->text - 1 - line->length;
    memcpy(line->text + line->length, text, length);
    line->length += length;
}

static void add_object(struct line* line, const char* address) {
    Dl_info object;
    add(line, dladdr(address, &object) != 0 && object.dli_fname != NULL ? object.dli_fname : "no loaded object");
}

static void put(struct line* line) {
    line->text[line->length++] = '\n';
    const char* text = line->text;
    size_t left = line->length;
    while (left > 0) {
        ssize_t written = write(2, text, left);
        if (written <= 0) return;
        text += written;
        left -= (size_t)written;
    }
}

static int in_interpreter(const char* address) {
    Dl_info object;
    return dladdr(address, &object) != 0 && object.dli_fbase == interpreter_base;
}

/* The walk: backtrace unwinds from this handler through the kernel's signal
   frame, so the faulting instruction is one of the addresses it gives, and
   every address after it is a return address, looked up one byte back so
   that it falls in the calling function even where the call is its last
   instruction. */
static void place(const ucontext_t* context, struct line* line) {
    void* frames[MAX_FRAMES];
    const int count = backtrace(frames, MAX_FRAMES);
    void* const fault = program_counter(context);
    int first = 0;
    while (first < count && frames[first] != fault) ++first;
    for (int i = first; i < count; ++i) {
        const char* address = (const char*)frames[i] - (i > first ? 1 : 0);
        if (!in_interpreter(address)) {
            add(line, "fault elsewhere: faulting instruction in ");
            add_object(line, fault);
            add(line, ", first frame outside the interpreter in ");
            add_object(line, address);
            return;
        }
        for (size_t e = 0; e < sizeof entries / sizeof entries[0]; ++e) {
            if ((uintptr_t)address >= entries[e].start && (uintptr_t)address < entries[e].end) {
                add(line, "fault while the interpreter retakes its lock: in ");
                add(line, entries[e].name);
                return;
            }
        }
    }
    add(line, "fault elsewhere: faulting instruction in ");
    add_object(line, fault);
    add(line, first == count ? ", its stack not walked" : ", its stack walked to its end inside the interpreter");
}

static void locate(int signum, siginfo_t* info, void* context) {
    struct line line = {.length = 0};
    if (info->si_code <= 0) {
        add(&line, "SIGSEGV sent, not a fault");
    } else {
        place((const ucontext_t*)context, &line);
    }
    put(&line);
    if (replaced.sa_flags & SA_SIGINFO) {
        replaced.sa_sigaction(signum, info, context);
    } else if (replaced.sa_handler != SIG_DFL && replaced.sa_handler != SIG_IGN) {
        replaced.sa_handler(signum);
    } else {
        sigaction(signum, &replaced, NULL);
        raise(signum);
    }
}

/* Returns 0 once the handler is in place, -1 if it could not be: an entry
   not at the start of a symbol with a size, or the two in different
   objects. */
int install(void* restore_thread, void* acquire_thread) {
    void* const given[2] = {restore_thread, acquire_thread};
    for (int e = 0; e < 2; ++e) {
        Dl_info object;
        const ElfW(Sym)* symbol = NULL;
        if (dladdr1(given[e], &object, (void**)&symbol, RTLD_DL_SYMENT) == 0 || symbol == NULL ||
            object.dli_saddr != given[e] || symbol->st_size == 0) {
            return -1;
        }
        if (e == 0) {
            interpreter_base = object.dli_fbase;
        } else if (object.dli_fbase != interpreter_base) {
            return -1;
        }
        entries[e].start = (uintptr_t)given[e];
        entries[e].end = entries[e].start + symbol->st_size;
    }
    /* The first backtrace loads the unwinder (libgcc_s), which must not
       happen inside the handler. */
    void* frame[1];
    backtrace(frame, 1);
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_sigaction = locate;
    action.sa_flags = SA_SIGINFO | SA_NODEFER | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    return sigaction(SIGSEGV, &action, &replaced);
}

/* Code outside the interpreter that drops a reference without the
   interpreter lock: waits until *told is set, then 100 ms more, so that the
   thread that set it has gone to sleep with the lock released, and drops
   object's reference through drop (Py_DecRef). */
void drop_when_told(void (*drop)(void*), void* object, const int* told) {
    const struct timespec tick = {0, 1000000}, settle = {0, 100000000};
    while (!__atomic_load_n(told, __ATOMIC_ACQUIRE)) nanosleep(&tick, NULL);
    nanosleep(&settle, NULL);
    drop(object);
}

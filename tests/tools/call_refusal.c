/* call_refusal: refuses one thread, or one socket, to the program it is loaded into, as a
 * system with no thread or no descriptor left at that moment would.
 *
 * Loaded with LD_PRELOAD, this library wraps pthread_create and socket. The first
 * pthread_create made while the function named by QMR_REFUSE_THREAD_OF is on the calling
 * stack fails with EAGAIN; the first socket made while the function named by
 * QMR_REFUSE_SOCKET_OF is on the calling stack fails with EMFILE. Each name is the
 * function's symbol in the executable's symbol table (e.g. a mangled C++ name); each call
 * is refused once, and every other call goes on to the real function. The function is
 * found on the stack, not by a thread's start routine: a sanitizer runtime linked into the
 * executable intercepts pthread_create first and calls this one with a start routine of
 * its own. A program without the symbol (or without the variable) is left alone.
 *
 * QMR_REFUSE_SOCKET_KIND ("<family>,<type>,<protocol>", numbers as socket() takes them;
 * the type without SOCK_CLOEXEC and SOCK_NONBLOCK) narrows the socket refusal to sockets
 * of that kind: others, even under the function, are neither refused nor count. With it
 * the function may be an outer one that stays in every build (a step of a start, say),
 * while the socket's own maker may be inlined into its callers by an optimising compiler
 * and so never be seen on the stack.
 *
 * Each refusal is told on standard error ("call_refusal: refused socket under <name>",
 * followed by the socket's kind), so a test can tell that it happened. */
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

typedef int (*create_fn)(pthread_t *, const pthread_attr_t *, void *(*)(void *), void *);
typedef int (*socket_fn)(int, int, int);

/* One refusal: the named function's addresses in the running program (both 0 when it is
 * not there) and whether its one call was refused already. */
struct refusal {
    uintptr_t start, end;
    int refused;
    const char *call, *name;
};
/* The socket kind to refuse; any when not given. */
static struct { int given, family, type, protocol; } socket_kind;
static struct refusal thread_refusal = {0, 0, 0, "pthread_create", ""},
                      socket_refusal = {0, 0, 0, "socket", ""};

static int read_at(int fd, void *buffer, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = pread(fd, (char *)buffer + done, size - done, offset + (off_t)done);
        if (n <= 0) return -1;
        done += (size_t)n;
    }
    return 0;
}

/* Looks the symbol up in the symbol table of /proc/self/exe; its value and size. */
static int find_symbol(const char *name, uint64_t *value, uint64_t *size) {
    int found = -1;
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    Elf64_Ehdr eh;
    Elf64_Shdr *sections = NULL;
    Elf64_Sym *symbols = NULL;
    char *names = NULL;
    if (read_at(fd, &eh, sizeof eh, 0) != 0 || memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum == 0)
        goto out;
    sections = calloc(eh.e_shnum, sizeof *sections);
    if (sections == NULL || read_at(fd, sections, eh.e_shnum * sizeof *sections, (off_t)eh.e_shoff) != 0)
        goto out;
    for (unsigned i = 0; i < eh.e_shnum && found != 0; ++i) {
        const Elf64_Shdr *table = &sections[i];
        if (table->sh_type != SHT_SYMTAB || table->sh_entsize != sizeof(Elf64_Sym) ||
            table->sh_link >= eh.e_shnum)
            continue;
        const Elf64_Shdr *strings = &sections[table->sh_link];
        size_t count = table->sh_size / sizeof(Elf64_Sym);
        symbols = malloc(count * sizeof *symbols);
        names = malloc(strings->sh_size + 1);
        if (symbols == NULL || names == NULL ||
            read_at(fd, symbols, count * sizeof *symbols, (off_t)table->sh_offset) != 0 ||
            read_at(fd, names, strings->sh_size, (off_t)strings->sh_offset) != 0)
            goto out;
        names[strings->sh_size] = '\0';
        for (size_t k = 0; k < count; ++k) {
            if (ELF64_ST_TYPE(symbols[k].st_info) != STT_FUNC || symbols[k].st_name >= strings->sh_size)
                continue;
            if (strcmp(names + symbols[k].st_name, name) != 0) continue;
            *value = symbols[k].st_value;
            *size = symbols[k].st_size;
            found = 0;
            break;
        }
        free(symbols);
        free(names);
        symbols = NULL;
        names = NULL;
    }
out:
    free(symbols);
    free(names);
    free(sections);
    close(fd);
    return found;
}

/* The load address of the executable: the first object dl_iterate_phdr reports. */
static int first_object(struct dl_phdr_info *info, size_t size, void *data) {
    (void)size;
    *(uintptr_t *)data = (uintptr_t)info->dlpi_addr;
    return 1;
}

/* Finds the function named by the variable in the running program. */
static void refusal_init(struct refusal *r, const char *variable, uintptr_t base) {
    const char *name = getenv(variable);
    uint64_t value = 0, size = 0;
    if (name == NULL || *name == '\0' || find_symbol(name, &value, &size) != 0 || size == 0) return;
    r->start = base + (uintptr_t)value;
    r->end = r->start + (uintptr_t)size;
    r->name = name;
}

/* Reads QMR_REFUSE_SOCKET_KIND; a value that is not three numbers refuses no socket. */
static void socket_kind_init(void) {
    const char *text = getenv("QMR_REFUSE_SOCKET_KIND");
    if (text == NULL || *text == '\0') return;
    char rest;
    if (sscanf(text, "%d,%d,%d%c", &socket_kind.family, &socket_kind.type, &socket_kind.protocol, &rest) != 3)
        socket_refusal.start = socket_refusal.end = 0;
    socket_kind.given = 1;
}

static int socket_of_kind(int domain, int type, int protocol) {
    return !socket_kind.given ||
           (domain == socket_kind.family && (type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK)) == socket_kind.type &&
            protocol == socket_kind.protocol);
}

__attribute__((constructor)) static void call_refusal_init(void) {
    uintptr_t base = 0;
    dl_iterate_phdr(first_object, &base);
    refusal_init(&thread_refusal, "QMR_REFUSE_THREAD_OF", base);
    refusal_init(&socket_refusal, "QMR_REFUSE_SOCKET_OF", base);
    socket_kind_init();
    /* The first stack walk loads the unwinder: done here, not inside a refused call. */
    if (thread_refusal.start != 0 || socket_refusal.start != 0) {
        void *frames[4];
        backtrace(frames, 4);
    }
}

/* True once: for the first call made while the function is on the calling stack. kind:
 * the refused socket's kind for the line on standard error, or NULL. */
static int refuse_now(struct refusal *r, const char *kind) {
    if (r->start == 0 || __atomic_load_n(&r->refused, __ATOMIC_ACQUIRE)) return 0;
    void *frames[64];
    int n = backtrace(frames, 64);
    for (int i = 0; i < n; ++i) {
        /* A return address lies after its call, up to the function's end. */
        uintptr_t at = (uintptr_t)frames[i];
        if (at > r->start && at <= r->end) {
            if (__atomic_exchange_n(&r->refused, 1, __ATOMIC_ACQ_REL)) return 0;
            char line[512];
            int len = snprintf(line, sizeof line, "call_refusal: refused %s under %s%s\n", r->call, r->name,
                               kind ? kind : "");
            if (len > 0) (void)!write(2, line, (size_t)len < sizeof line ? (size_t)len : sizeof line - 1);
            return 1;
        }
    }
    return 0;
}

int pthread_create(pthread_t *thread, const pthread_attr_t *attr, void *(*start)(void *), void *arg) {
    create_fn real = (create_fn)dlsym(RTLD_NEXT, "pthread_create");
    if (real == NULL) return EAGAIN;
    if (refuse_now(&thread_refusal, NULL)) return EAGAIN;
    return real(thread, attr, start, arg);
}

int socket(int domain, int type, int protocol) {
    socket_fn real = (socket_fn)dlsym(RTLD_NEXT, "socket");
    char kind[64];
    snprintf(kind, sizeof kind, " (family %d, type %d, protocol %d)", domain,
             type & ~(SOCK_CLOEXEC | SOCK_NONBLOCK), protocol);
    if (real == NULL || (socket_of_kind(domain, type, protocol) && refuse_now(&socket_refusal, kind))) {
        errno = EMFILE;
        return -1;
    }
    return real(domain, type, protocol);
}

// The memory dump command: the station's own memory in hex and ASCII.
//
// dodump() -> dump_check() (the code-to-heap window, then /proc/self/maps)
// -> dump_copy() (a kernel-checked copy) -> dump_line() per 16 bytes.
//
// An address typed by the operator is never dereferenced: the bytes are
// copied by the host kernel, which reports a bad address instead of
// faulting, so a mistyped address cannot crash the station. Runs in the
// caller and never waits except in output flow control.
#include "console/syscmd.h"

#include <sys/uio.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "console/cmdparse.h"
#include "kernel/files.h"
#include "socket/sockio.h"

// Start of the program's code, provided by the host linker.
extern "C" char __executable_start;

#define DUMP_DEFAULT 128 // bytes shown without a range
#define DUMP_MAX 256     // bytes at most per dump
#define DUMP_LINE 16     // bytes per line

static int dump_check(unsigned long addr, unsigned long len);
static int dump_copy(unsigned long addr, unsigned char *buf, size_t len);
static void dump_line(unsigned long addr, const unsigned char *data, int len);

int dodump(int argc, char *argv[], void *) {
    // Deliberate: console only. A remote sysop could otherwise read any of
    // the station's memory, passwords and keys included.
    if (!from_console()) {
        k_tputs("dump: only from the console\n");
        return 1;
    }
    if (argc < 2 || argc > 3) {
        k_tputs("Usage:- dump <hex-address | .> [decimal-range] \n");
        return -1;
    }
    unsigned long addr;
    if (strcmp(argv[1], ".") == 0)
        addr = DumpAddr;
    else
        addr = strtoul(argv[1], nullptr, 16); // stops at a segment colon too
    long range = DUMP_DEFAULT;
    if (argc > 2) {
        range = strtol(argv[2], nullptr, 10);
        if (range > 0 && range <= DUMP_MAX)
            range = (range + DUMP_LINE - 1) / DUMP_LINE * DUMP_LINE;
    }
    if (range <= 0 || range > DUMP_MAX) {
        k_tputs("Invalid dump range. Valid is 1 to 256\n");
        return 1;
    }
    unsigned long lo = reinterpret_cast<unsigned long>(&__executable_start);
    unsigned long hi = reinterpret_cast<unsigned long>(sbrk(0));
    if (addr < lo || addr > hi || hi - addr < static_cast<unsigned long>(range)) {
        tprintf("Address exceeds allowable range %lx..%lx\n", lo, hi);
        return 1;
    }
    unsigned char buf[DUMP_MAX];
    // Deliberate: the window from code to heap end has unmapped gaps (the
    // host places the heap at a random distance from the program), so the
    // range must also lie wholly in readable mappings.
    if (!dump_check(addr, static_cast<unsigned long>(range)) ||
        dump_copy(addr, buf, static_cast<size_t>(range)) == -1) {
        tprintf("Address %lx is not readable memory\n", addr);
        return 1;
    }
    tprintf("            Main Memory Dump Of Location %lx\n", addr);
    k_tputs("Addr (offset)           Hexadecimal                         Ascii\n");
    k_tputs("----                    -----------                         -----\n\n");
    for (long off = 0; off < range; off += DUMP_LINE)
        dump_line(addr + static_cast<unsigned long>(off), buf + off, DUMP_LINE);
    DumpAddr = addr + static_cast<unsigned long>(range);
    return 0;
}

// 1 when [addr, addr+len) lies in readable mappings of this process, the
// kernel's own pages ([vvar], [vsyscall]) excluded; else 0.
static int dump_check(unsigned long addr, unsigned long len) {
    FILE *fp = fopen("/proc/self/maps", "r");
    if (fp == nullptr)
        return 0;
    unsigned long want = addr, end = addr + len;
    int ok = 0;
    char line[512];
    while (!ok && fgets(line, sizeof line, fp) != nullptr) {
        unsigned long start, stop;
        char perms[8];
        int used = 0;
        if (sscanf(line, "%lx-%lx %7s %*s %*s %*s%n", &start, &stop, perms, &used) < 3)
            continue;
        if (stop <= want)
            continue;
        if (start > want)
            break; // a gap: the mappings are listed in address order
        const char *tag = line + used;
        if (perms[0] != 'r' || strstr(tag, "[vvar") != nullptr ||
            strstr(tag, "[vsyscall]") != nullptr)
            break;
        want = stop;
        ok = want >= end;
    }
    fclose(fp);
    return ok;
}

// Copies len bytes from addr through the host kernel; 0, or -1 when any of
// them cannot be read.
static int dump_copy(unsigned long addr, unsigned char *buf, size_t len) {
    struct iovec local = {buf, len};
    struct iovec remote = {reinterpret_cast<void *>(addr), len};
    ssize_t n = process_vm_readv(getpid(), &local, 1, &remote, 1, 0);
    if (n == static_cast<ssize_t>(len))
        return 0;
    if (n != -1 || (errno != ENOSYS && errno != EPERM))
        return -1;
    // Where the call is refused (a restricted container), our own memory
    // file gives the same checked copy.
    int fd = open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    if (fd == -1)
        return -1;
    n = pread(fd, buf, len, static_cast<off_t>(addr));
    close(fd);
    return n == static_cast<ssize_t>(len) ? 0 : -1;
}

// One line as the packet trace's hex dump draws it: the offset as four hex
// digits (the low bits of the address), the bytes in hex, and from column
// 55 the bytes as text (bit 7 cleared, unprintable ones as ".").
static void dump_line(unsigned long addr, const unsigned char *data, int len) {
    char line[HEXLINE];
    hexline(line, addr, data, len);
    k_tputs(line);
}

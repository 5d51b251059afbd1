// The shell escape: `shell` / `!` run a host program while the station goes
// on running.
//
// doshell() -> pipe -> fork -> child: exec; parent: register the pipe's read
// end (register_io, event &Shell) -> pwait(&Shell) / read / tputc until the
// child closes the pipe -> unregister, restore -> reap the child now or,
// when it is still running, from a timer later. Runs in the caller's
// process; every other process runs while it waits.
//
// The child gets standard input and error as the station has them and a
// clean descriptor table otherwise: serial ports, sockets and log files are
// closed before the exec, so a long-running child cannot hold a port open
// or keep a TCP peer waiting.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "console/cmdparse.h"
#include "console/filecmd.h"
#include "console/main.h"
#include "console/screen.h"
#include "console/session.h"
#include "kernel/alloc.h"
#include "kernel/files.h"
#include "socket/sockio.h"

int Shell;

// Children that closed the pipe but had not ended yet.
static std::vector<pid_t> Unreaped;
static struct timer Reap_timer;

static void reap_expiry(void *);

// Runs in the "timer" process; never waits.
static void reap_expiry(void *) {
    for (size_t i = 0; i < Unreaped.size();) {
        pid_t r = waitpid(Unreaped[i], nullptr, WNOHANG);
        if (r == 0) {
            i++;
            continue;
        }
        Unreaped.erase(Unreaped.begin() + static_cast<long>(i)); // ended, or not ours any more
    }
    if (!Unreaped.empty())
        start_timer(&Reap_timer);
}

static void reap_later(pid_t pid) {
    Unreaped.push_back(pid);
    if (Reap_timer.state != TIMER_RUN) {
        Reap_timer.func = reap_expiry;
        Reap_timer.arg = nullptr;
        set_timer(&Reap_timer, 1000);
        start_timer(&Reap_timer);
    }
}

static constexpr size_t CMDLINE_SHELL_MAX = 8192; // bytes of a joined command line

// Close every descriptor from `from` up.
static void close_from(int from) {
    if (close_range(static_cast<unsigned>(from), ~0U, 0) == 0)
        return;
    long max = sysconf(_SC_OPEN_MAX);
    if (max < 0 || max > 65536)
        max = 65536;
    for (int fd = from; fd < max; fd++)
        close(fd);
}

// In the child, between fork and exec: only plain system calls here.
[[noreturn]] static void shell_child(int rfd, int wfd, int withargs, char *const args[]) {
    close(rfd);
    // Dispositions the station set would survive the exec where they are
    // "ignore"; the program gets the defaults and an empty signal mask.
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig : {SIGINT, SIGQUIT, SIGPIPE, SIGWINCH, SIGTERM, SIGALRM, SIGCHLD})
        sigaction(sig, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (withargs) {
        if (dup2(wfd, 1) == -1)
            _exit(1);
        close_from(3);
        execv(args[0], args);
    } else {
        // The interactive shell keeps the write end (as descriptor 3) so the
        // station sees the pipe close when the shell ends.
        if (wfd != 3 && dup2(wfd, 3) == -1)
            _exit(1);
        fcntl(3, F_SETFD, 0);
        close_from(4);
        execv(args[0], args);
    }
    _exit(1);
}

// The plain console is the only screen layer and it always has the host
// terminal (or the pipe standing in for it).
static int console_owns_terminal(void) {
    return 1;
}

static int keyboard_watched(void) {
    for (struct io *ip = Events; ip != nullptr; ip = ip->next)
        if (ip->fd == 0)
            return 1;
    return 0;
}

int doshell(int argc, char *argv[], void *) {
    if (!console_owns_terminal() ||
        (argc < 2 && (Curproc == nullptr || Curproc != Cmdpp))) {
        tprintf("Shell command (without args?} rejected\n");
        return 1;
    }
    int withargs = argc > 1;
    // Built before the fork so the child allocates nothing, and on the
    // stack: the station may end (exit, SIGTERM) while this process waits,
    // and nothing of it must look leaked then. With words, they are one
    // command line for "/bin/sh -c": the operator asks for a shell command,
    // pipes and all.
    char line[CMDLINE_SHELL_MAX];
    char *args[4];
    if (withargs) {
        size_t len = 0;
        for (int i = 1; i < argc; i++) {
            size_t w = strlen(argv[i]);
            if (len + w + 2 > sizeof line) {
                tprintf("Command line too long\n");
                return 1;
            }
            if (i > 1)
                line[len++] = ' ';
            memcpy(line + len, argv[i], w);
            len += w;
        }
        line[len] = '\0';
        args[0] = const_cast<char *>("/bin/sh");
        args[1] = const_cast<char *>("-c");
        args[2] = line;
        args[3] = nullptr;
    } else {
        const char *sh = getenv("SHELL");
        args[0] = const_cast<char *>(sh != nullptr && *sh != '\0' ? sh : "/bin/sh");
        args[1] = nullptr;
    }

    int fds[2];
    // Close-on-exec: a restart (exec of the station) or another child must
    // not inherit either end.
    if (pipe2(fds, O_CLOEXEC) == -1) {
        tprintf("Can't create pipe for subprocess\n");
        return 1;
    }
    tflush(); // what the caller printed comes before the program's output
    pid_t pid = fork();
    if (pid == -1) {
        close(fds[0]);
        close(fds[1]);
        tprintf("Fork failed\n");
        return 1;
    }
    if (pid == 0)
        shell_child(fds[0], fds[1], withargs, args);

    close(fds[1]);
    if (!withargs)
        iosuspend();
    // At end of input the keyboard is no longer registered; leave it so.
    int kbd = keyboard_watched();
    if (kbd)
        unregister_io(0);
    fcntl(fds[0], F_SETFL, O_NONBLOCK);
    register_io(fds[0], &Shell);
    struct sigaction ign{}, oldint{}, oldquit{};
    ign.sa_handler = SIG_IGN;
    sigemptyset(&ign.sa_mask);
    sigaction(SIGINT, &ign, &oldint);
    sigaction(SIGQUIT, &ign, &oldquit);

    char buf[256];
    for (;;) {
        pwait(&Shell);
        // Several bytes per wake-up: the pipe is only polled once per tick
        // or idle pass, and one byte each time would crawl.
        ssize_t n = read(fds[0], buf, sizeof buf);
        if (n > 0) {
            for (ssize_t i = 0; i < n; i++)
                tputc(static_cast<unsigned char>(buf[i]));
            continue;
        }
        if (n == -1 && (errno == EAGAIN || errno == EINTR))
            continue; // another shell's wake-up, or an alert
        break;        // end of file: the program closed the pipe
    }

    sigaction(SIGINT, &oldint, nullptr);
    sigaction(SIGQUIT, &oldquit, nullptr);
    unregister_io(fds[0]);
    close(fds[0]);
    if (kbd)
        register_io(0, &Keyboard);
    if (!withargs) {
        ioresume();
        swapscreen(nullptr, Command);
    }
    if (waitpid(pid, nullptr, WNOHANG) == 0)
        reap_later(pid); // closed the pipe but still running
    return 0;
}

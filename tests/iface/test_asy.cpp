// Serial ports: lock-file naming and the stale-lock rules, the speed table,
// and a KISS port on a pseudo-terminal end to end (attach, input to AX.25,
// output, detach leaving nothing, failed attaches leaving nothing).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "iface/asy.h"
#include "iface/iface.h"
#include "iface/slip.h"
#include "kernel/kernel.h"
#include "kernel/mbuf.h"
#include "support/ktest.h"

namespace {

// For a device below a subdirectory, the name is its first three characters followed by what comes
// after the last slash: "usb/tty/7" gives "usb" and "7". With "ab/x" the three characters are
// "ab/", so the slash stays in the result.
TEST(AsyLock, NamesFollowTheUucpScheme) {
    struct {
        const char *dev, *want;
    } cases[] = {
        {"ttyS0", "/var/lock/LCK..ttyS0"},
        {"pts/3", "/var/lock/LCK..pts3"},
        {"usb/tty/7", "/var/lock/LCK..usb7"},
        {"ab/x", "/var/lock/LCK..ab/x"}, // first three characters, slash included
        {"/tmp/krov-a/ttyA", "/var/lock/LCK..ttyA"}, // a full path: its last component
    };
    char buf[60];
    for (const auto &c : cases) {
        ASSERT_EQ(asy_lockname(buf, sizeof buf, "/var/lock", c.dev), 0) << c.dev;
        EXPECT_STREQ(buf, c.want);
    }
    // "/var/lock" and "/LCK.." take 15 characters, so with 80 more the path cannot fit in 60 and
    // must be refused, not cut short.
    std::string longdev(80, 'x');
    EXPECT_EQ(asy_lockname(buf, sizeof buf, "/var/lock", longdev.c_str()), -1);
}

TEST(AsyLock, StaleRules) {
    char mine[16], parent[16];
    // The lock file format: the pid right-aligned in ten columns and a newline, eleven bytes in
    // all.
    snprintf(mine, sizeof mine, "%10d\n", static_cast<int>(getpid()));
    // The parent is a process that is certain to be running and is not this one.
    snprintf(parent, sizeof parent, "%10d\n", static_cast<int>(getppid()));
    // A pid that is surely gone: a child we made and reaped.
    pid_t child = fork();
    // _exit leaves at once, without running the exit handlers or flushing the output buffers
    // copied from the test program.
    if (child == 0)
        _exit(0);
    int st;
    // Until it is waited for, a finished child remains as a zombie and its pid still exists.
    waitpid(child, &st, 0);
    char gone[16];
    snprintf(gone, sizeof gone, "%10d\n", static_cast<int>(child));
    struct {
        const char *name, *content;
        bool stale;
    } cases[] = {
        {"empty", "", true},          {"not a number", "hello\n", true},
        {"zero", "         0\n", true}, {"negative", "        -1\n", true},
        {"our own pid", mine, true},  {"dead process", gone, true},
        {"live process", parent, false},
    };
    // Text that gives no positive pid counts as stale, and so does our own pid although that
    // process is running. Of these cases, just the other live process keeps its lock.
    for (const auto &c : cases)
        EXPECT_EQ(asy_lockstale(c.content, strlen(c.content)), c.stale) << c.name;
}

TEST(AsySpeed, RoundsUpToTheTable) {
    struct {
        long bps, want;
    } cases[] = {{-5, 0}, {0, 0}, {1, 50}, {1000, 1200}, {9600, 9600}, {1000000, 460800}};
    // find_speed returns an index into the table, not a speed. 1000 goes up to 1200, a value above
    // the table stops at its last speed, 460800, and zero or less gives the 0 entry.
    for (const auto &c : cases)
        EXPECT_EQ(speed_table[find_speed(c.bps)].bps, c.want) << c.bps;
}

// ---- a KISS TNC on a pseudo-terminal ----

std::string bytes(struct mbuf *bp) {
    // A frame may be spread over several linked buffers, so the whole chain is joined.
    std::string s;
    for (; bp != nullptr; bp = bp->next)
        s.append(bp->data, bp->cnt);
    return s;
}

std::vector<std::string> Ax;
// Stands in for the AX.25 input handler. The buffer is its to release, so the contents are copied
// out first.
void rec_ax(struct iface *, struct mbuf *bp) {
    Ax.push_back(bytes(bp));
    free_p(bp);
}

// The test holds the master side and plays the TNC, while the port under test opens the slave side
// as its serial device.
class AsyPty : public ::testing::Test {
  protected:
    int master = -1;
    std::string dev; // "pts/N"
    char lockdir[64];
    void SetUp() override {
        ktest_init();
        // Static, so the network process is started once per run and not again for each test.
        static bool net;
        if (!net) {
            net = true;
            newproc("network", 2048, network, 0, nullptr, nullptr, 0);
        }
        strcpy(lockdir, "/tmp/asylockXXXXXX");
        ASSERT_NE(mkdtemp(lockdir), nullptr);
        // Points into this fixture object, so TearDown has to set it back before the object goes
        // away.
        Asy_lockdir = lockdir;
        // O_NONBLOCK lets drain_master stop when there is nothing to read instead of hanging;
        // O_NOCTTY keeps the terminal from becoming the controlling one.
        master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        // Skips "/dev/", five characters, because attach and the lock names take the device
        // relative to it.
        dev = ptsname(master) + 5;
        net_input_set(CLASS_AX25, rec_ax);
        Ax.clear();
        ktest_capture_begin();
    }
    void TearDown() override {
        ktest_capture_end();
        net_input_set(CLASS_AX25, nullptr);
        close(master);
        ktest_rmtree(lockdir);
        Asy_lockdir = "/var/lock";
    }
    std::string lockpath() {
        char buf[128];
        asy_lockname(buf, sizeof buf, lockdir, dev.c_str());
        return buf;
    }
    int attach(const char *name, const char *device) {
        std::vector<std::string> w = {"asy", device, "0", "ax25", name, "256", "256", "9600"};
        std::vector<char *> argv;
        for (auto &s : w)
            argv.push_back(s.data());
        // The command gets a null-terminated argv, but the null is not included in the count
        // passed as argc.
        argv.push_back(nullptr);
        return doattachasy(static_cast<int>(w.size()), argv.data(), nullptr);
    }
    // Runs the station until pred holds; bounded.
    template <typename F> bool run_until(F pred) {
        // At most 200 rounds with a sleep of a millisecond in each, so a frame that does not
        // arrive fails the test instead of hanging it.
        for (int i = 0; i < 200 && !pred(); i++) {
            ding(1);
            ktest_settle();
            usleep(1000);
        }
        // pred is called once more here, so one that consumes input must add to what it already
        // has, as the output check does with got.
        return pred();
    }
    std::string drain_master() {
        std::string s;
        char buf[512];
        ssize_t n;
        while ((n = read(master, buf, sizeof buf)) > 0)
            s.append(buf, static_cast<size_t>(n));
        return s;
    }
};

TEST_F(AsyPty, KissFramesBothWaysThenDetachLeavesNothing) {
    ASSERT_EQ(attach("tnc0", dev.c_str()), 0) << ktest_output();
    struct iface *ifp = if_lookup("tnc0");
    ASSERT_NE(ifp, nullptr);
    // Kept so that the port's entry can still be checked after the interface is detached.
    int slot = asy_slot(ifp);
    ASSERT_GE(slot, 0);
    struct stat sb;
    ASSERT_EQ(stat(lockpath().c_str(), &sb), 0);

    // An empty frame, one whose first byte is 'j' and not the data type 0, and a data frame in
    // which db dc stands for a literal c0. The first two must be dropped. The literal is split
    // because "\x00" followed directly by "f" would be read as a single hex escape.
    const char in[] = "\xc0\xc0" "junk-for-port-5\xc0" "\x00" "frame\xdb\xdc" "\xc0";
    // The data contains a zero byte, so the length comes from sizeof, less the literal's own
    // terminator.
    ASSERT_EQ(write(master, in, sizeof in - 1), static_cast<ssize_t>(sizeof in - 1));
    EXPECT_TRUE(run_until([] { return !Ax.empty(); }));
    EXPECT_EQ(Ax, std::vector<std::string>{std::string("frame\xc0", 6)});
    // Counts raw bytes as they arrive, 27 here, including frame ends, escapes and the dropped
    // frame.
    EXPECT_EQ(Asy[slot].rxchar, sizeof in - 1);

    kiss_raw(ifp, qdata("out", 3));
    std::string got;
    EXPECT_TRUE(run_until([&] { return (got += drain_master()).size() >= 6; }));
    // Six bytes: frame end, type 0, "out", frame end. The explicit length is needed because of the
    // zero.
    EXPECT_EQ(got, std::string("\xc0\x00" "out\xc0", 6));

    ASSERT_EQ(if_detach(ifp), 0);
    EXPECT_EQ(stat(lockpath().c_str(), &sb), -1) << "lock file left behind";
    EXPECT_EQ(Asy[slot].iface, nullptr);
    EXPECT_EQ(Asy[slot].fd, -1);
}

TEST_F(AsyPty, FailedAttachesLeaveNothingBehind) {
    // A lock held by a live process.
    int fd = open(lockpath().c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    char pid[16];
    snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getppid()));
    ASSERT_EQ(write(fd, pid, 11), 11);
    close(fd);
    EXPECT_NE(attach("tnc1", dev.c_str()), 0);
    EXPECT_EQ(ktest_output(), "/dev/" + dev + " is locked\n");
    EXPECT_EQ(if_lookup("tnc1"), nullptr);
    struct stat sb;
    EXPECT_EQ(stat(lockpath().c_str(), &sb), 0) << "someone else's lock removed";
    unlink(lockpath().c_str());

    // No such device: no lock, no interface, no slot.
    EXPECT_NE(attach("tnc2", "nosuchtty9"), 0);
    // Checks just the start of the message. The earlier "is locked" text is not in front of it, so
    // ktest_output gives what was printed since its last call.
    EXPECT_EQ(ktest_output().rfind("Can't open port: ", 0), 0u);
    EXPECT_EQ(if_lookup("tnc2"), nullptr);
    char lk[128];
    asy_lockname(lk, sizeof lk, lockdir, "nosuchtty9");
    EXPECT_EQ(stat(lk, &sb), -1);
    // With no interface to look the slot up by, the whole table is checked for a leftover entry.
    for (auto &a : Asy)
        EXPECT_EQ(a.iface, nullptr);

    // A stale lock (our own pid) is removed and the port opens.
    fd = open(lockpath().c_str(), O_CREAT | O_WRONLY, 0644);
    snprintf(pid, sizeof pid, "%10d\n", static_cast<int>(getpid()));
    ASSERT_EQ(write(fd, pid, 11), 11);
    close(fd);
    ASSERT_EQ(attach("tnc3", dev.c_str()), 0);
    EXPECT_EQ(ktest_output(), "Removing stale lockfile for " + dev + "\n");
    ASSERT_EQ(if_detach(if_lookup("tnc3")), 0);
}

} // namespace

/*
 * Tells signals that were sent from faults the processor raised. A sent SIGSEGV or SIGILL is
 * logged and sets the hull's done flag, and the process lives on; a genuine fault is logged and
 * then kills the process with the same signal. The second kind therefore runs in death-test
 * children.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include "test_support.hpp"

using namespace QEL;

namespace {
// The page allows no access at all, so the write faults in the processor; volatile keeps the
// compiler from dropping a store nobody reads.
void write_to_protected_page()
{
    void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    *static_cast<volatile int*>(page) = 1;
}

void execute_illegal_instruction() { __builtin_trap(); }

void send_with_kill(int n) { kill(getpid(), n); }
void send_with_raise(int n) { raise(n); }
}  // namespace

TEST(Signals, SentSegvAndIllStopTheLoopInOrder)
{
    struct Case {
        const char* what;
        int signal;
        void (*send)(int);
        const char* line;
    } cases[] = {
        {"kill -SEGV", SIGSEGV, send_with_kill, "FATAL!  Signal handler called for signal #11 (Segmentation fault)."},
        {"raise SIGSEGV", SIGSEGV, send_with_raise, "FATAL!  Signal handler called for signal #11 (Segmentation fault)."},
        {"kill -ILL", SIGILL, send_with_kill, "FATAL!  Signal handler called for signal #4 (Illegal instruction)."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TestHull hull;
        hull.start_signal_handling();
        test::LogCapture log;
        c.send(c.signal);
        // Lets the loop do whatever work the signal left for it; five seconds bound the wait.
        hull.io.run_for(std::chrono::seconds(5));
        EXPECT_TRUE(hull.done);
        EXPECT_EQ(log.count("fatal", c.line), 1) << log.text();
    }
}

TEST(SignalsDeathTest, GenuineFaultEndsTheProcess)
{
    // This style runs the program anew for the child instead of only forking, so the child does
    // not inherit a half-copied set of threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* what;
        int signal;
        void (*fault)();
        // Matched as a regular expression against the child's error output, hence the escaped
        // parentheses, unlike the plain text in the test above.
        const char* line;
    } cases[] = {
        {"invalid memory access", SIGSEGV, write_to_protected_page,
         "FATAL!  Genuine fault: signal #11 \\(Segmentation fault\\); ending the process."},
        {"illegal instruction", SIGILL, execute_illegal_instruction,
         "FATAL!  Genuine fault: signal #4 \\(Illegal instruction\\); ending the process."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(
            {
                test::TestHull hull;
                hull.start_signal_handling();
                // A fault that loops instead of ending shows as SIGALRM, not as a hung test.
                alarm(10);
                c.fault();
            },
            testing::KilledBySignal(c.signal), c.line);
    }
}

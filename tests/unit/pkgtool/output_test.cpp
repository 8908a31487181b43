// The tool's output file: a signal that ends a run removes the file beside
// the output, and the run ends by that signal.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>
#include <string>
#include <thread>

#include "pkgtool.h"
#include "pkgtool_test_support.h"

namespace {

// A create whose kernel image is a FIFO that nobody writes: the run stops
// in the open of its input with its output file made, and waits there for
// the signal the test sends.
TEST(PkgtoolOutput, ASignalDuringCreateLeavesNothing)
{
    for (int iSignal : {SIGTERM, SIGINT, SIGHUP}) {
        TempDir dir;
        const std::string fifo = dir / "uImage.bin";
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            Argv argv({"pkgtool", "create", "-o", dir / "Program.bin", "--inner", "I", "--pub", "B1016P06", "--board",
                       "B", "--kernel", fifo});
            _exit(UPDATE_PkgtoolMain(argv.argc(), argv.argv()));
        }
        // Until the file beside the output appears (or a generous limit).
        bool bMade = false;
        for (auto start = std::chrono::steady_clock::now();
             !bMade && std::chrono::steady_clock::now() - start < std::chrono::seconds(30);) {
            bMade = Listing(dir.path()).size() > 3;  // ., .., the FIFO and the new file
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(bMade) << "create never made its file";
        ASSERT_EQ(kill(pid, iSignal), 0);
        int iStatus = 0;
        ASSERT_EQ(waitpid(pid, &iStatus, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(iStatus) && WTERMSIG(iStatus) == iSignal) << strsignal(iSignal) << ": " << iStatus;
        EXPECT_EQ(Listing(dir.path()), std::set<std::string>({".", "..", "uImage.bin"})) << strsignal(iSignal);
    }
}

}  // namespace

// Runner of the flash tools: a command line split into words, run by path
// without a shell.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "common/log.h"
#include "common/util.h"
#include "flash/flash.h"
#include "flash/flash_internal.h"

namespace {

constexpr size_t CMD_LIMIT = 512;  // a command line is shorter than this
constexpr int WORD_SLOTS = 30;
constexpr size_t WORD_SIZE = 64;  // a word is shorter than this

// The argument block: 31 slots of 64 bytes (30 words and the end of the
// vector), allocated per command.
class ArgBlock {
public:
    // 0, or the system error number when the block cannot be had.
    int Init()
    {
        m_pszSlots.reset(static_cast<char *>(calloc(WORD_SLOTS + 1, WORD_SIZE)));
        return m_pszSlots ? 0 : (errno != 0 ? errno : ENOMEM);
    }

    // Stores one word; -1 with the runner's message when it breaks a limit.
    int Add(const char *pszWord, size_t ulLen)
    {
        if (m_iCount >= WORD_SLOTS || ulLen >= WORD_SIZE) {
            UPDATE_LOG("Invalid argument: arg num %d arg len %d", m_iCount, static_cast<int>(ulLen));
            return -1;
        }
        char *pszSlot = m_pszSlots.get() + static_cast<size_t>(m_iCount) * WORD_SIZE;
        memcpy(pszSlot, pszWord, ulLen);
        pszSlot[ulLen] = '\0';
        m_apszArgv[m_iCount++] = pszSlot;
        return 0;
    }

    int Run()
    {
        m_apszArgv[m_iCount] = nullptr;
        return UPDATE_ExecArgv(m_apszArgv);
    }

private:
    struct FreeDeleter {
        void operator()(char *p) const { free(p); }
    };
    std::unique_ptr<char, FreeDeleter> m_pszSlots;
    char *m_apszArgv[WORD_SLOTS + 1] = {};
    int m_iCount = 0;
};

bool CheckLength(size_t ulLen)
{
    if (ulLen >= CMD_LIMIT) {
        UPDATE_LOG("Invalid argument: cmd len %d", static_cast<int>(ulLen));
        return false;
    }
    return true;
}

// The child's side of the runner. Only calls that are safe in a child that
// shares the parent's memory: exec, write, _exit. An exec failure is handed to
// the parent through the pipe, which the exec closes when it succeeds.
pid_t StartChild(const char *pszPath, char *const apszArgv[], int iErrFd)
{
    pid_t pid = vfork();
    if (pid == 0) {
        execv(pszPath, apszArgv);
        int iErr = errno;
        if (write(iErrFd, &iErr, sizeof(iErr)) < 0) {
            // nothing left to tell
        }
        _exit(1);
    }
    return pid;
}

}  // namespace

int UPDATE_ExecArgv(char *const apszArgv[])
{
    static char szEmpty[] = "";
    char *apszNone[] = {szEmpty, nullptr};
    char *const *apszRun = apszArgv != nullptr && apszArgv[0] != nullptr ? apszArgv : apszNone;

    int aiPipe[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        UPDATE_LOG("Failed to vfork %s", strerror(errno));
        return -1;
    }
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);

    pid_t pid = StartChild(apszRun[0], apszRun, writeEnd.get());
    int iForkErr = errno;
    writeEnd.reset();
    if (pid < 0) {
        UPDATE_LOG("Failed to vfork %s", strerror(iForkErr));
        return -1;
    }

    int iExecErr = 0;
    ssize_t n;
    do {
        n = read(readEnd.get(), &iExecErr, sizeof(iExecErr));
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof(iExecErr))) {
        UPDATE_LOG("Failed to exe cmd %s", strerror(iExecErr));
    }

    for (;;) {
        int iStatus = 0;
        pid_t waited = waitpid(pid, &iStatus, WUNTRACED | WCONTINUED);
        if (waited < 0 && errno == EINTR) {
            continue;
        }
        if (waited != pid) {
            UPDATE_LOG("Failed to waitpid %s", strerror(errno));
            return -1;
        }
        if (WIFEXITED(iStatus)) {
            return WEXITSTATUS(iStatus);
        }
        if (WIFSIGNALED(iStatus)) {
            UPDATE_LOG("%d killed by signal %d", static_cast<int>(pid), WTERMSIG(iStatus));
            return -1;
        }
        if (WIFSTOPPED(iStatus)) {
            UPDATE_LOG("%d stopped by signal %d", static_cast<int>(pid), WSTOPSIG(iStatus));
        } else if (WIFCONTINUED(iStatus)) {
            UPDATE_LOG("%d continued by signal", static_cast<int>(pid));
        }
    }
}

int UPDATE_ExecArgs(const char *pszCmd)
{
    const char *pszLine = pszCmd != nullptr ? pszCmd : "";
    if (!CheckLength(strlen(pszLine))) {
        return -1;
    }
    ArgBlock block;
    if (int iErr = block.Init(); iErr != 0) {
        return iErr;
    }
    const char *p = pszLine;
    for (;;) {
        p += strspn(p, " \t");
        if (*p == '\0') {
            break;
        }
        size_t ulLen = strcspn(p, " \t");
        if (block.Add(p, ulLen) != 0) {
            return -1;
        }
        p += ulLen;
    }
    return block.Run();
}

int UPDATE_ExecWords(const std::vector<std::string> &words)
{
    size_t ulLine = words.empty() ? 0 : words.size() - 1;  // the blanks between the words
    for (const std::string &word : words) {
        ulLine += word.size();
    }
    if (!CheckLength(ulLine)) {
        return -1;
    }
    ArgBlock block;
    if (int iErr = block.Init(); iErr != 0) {
        return iErr;
    }
    for (const std::string &word : words) {
        if (block.Add(word.c_str(), word.size()) != 0) {
            return -1;
        }
    }
    return block.Run();
}

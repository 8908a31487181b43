// Child processes: one starter (vfork and exec, with exec errors handed back
// through a close-on-exec pipe), one decoder of wait statuses, the shell
// runner, the argument-vector runner, and the reader of
// a command's first output line.
#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/log.h"
#include "common/paths.h"
#include "common/util.h"

namespace {

constexpr size_t CMD_LIMIT = 512;  // a command line is shorter than this
constexpr int WORD_SLOTS = 30;
constexpr size_t WORD_SIZE = 64;  // a word is shorter than this
constexpr long FD_SCAN_LIMIT = 65536;

// The program that the argument-vector runner waits for, 0 while none.
std::atomic<long> g_lRunningProgram{0};

class RunningProgram {
public:
    explicit RunningProgram(pid_t pid) { g_lRunningProgram = static_cast<long>(pid); }
    ~RunningProgram() { g_lRunningProgram = 0; }
    RunningProgram(const RunningProgram &) = delete;
    RunningProgram &operator=(const RunningProgram &) = delete;
};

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

// Runs the words through one argument block: the first word that breaks a
// limit ends it with the runner's message.
int RunWords(const std::vector<std::string> &words)
{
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

struct CHILD_S {
    pid_t pid;       // -1 when no child started
    int iStartErr;   // errno of the fork or pipe failure
    int iExecErr;    // errno of a failed exec, 0 when the program runs
    UniqueFd errOut;  // the read end of the child's standard error
};

// An absolute folder owned by root that nobody else may write to.
bool IsRootFolder(const std::string &dir)
{
    struct stat stStat = {};
    return !dir.empty() && dir[0] == '/' && stat(dir.c_str(), &stStat) == 0 && S_ISDIR(stStat.st_mode) &&
           stStat.st_uid == 0 && (stStat.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// Only the folders of a search path that nobody but root can change.
[[maybe_unused]] std::string RootFolders(const char *pszList)
{
    std::string kept;
    for (const std::string &dir : UPDATE_SplitWords(pszList != nullptr ? pszList : "", ":")) {
        if (IsRootFolder(dir)) {
            kept += (kept.empty() ? "" : ":") + dir;
        }
    }
    return kept;
}

// The environment of every child: PATH and LD_LIBRARY_PATH with only the
// caller's folders that nobody but root can change (the platform's tools
// find their libraries through the firmware's library path), HOME, TERM,
// the clock's zone and the language (TZ, LANG, LC_*), and the run's own
// variables; nothing else (no LD_PRELOAD, LD_AUDIT or other LD_*, IFS, ENV,
// BASH_ENV) reaches a tool. An updater of the earlier kind hands its own
// environment on as it stands.
class ChildEnv {
public:
    ChildEnv()
    {
#ifdef UPDATE_EARLIER_KIND
        for (char **ppszVar = environ; *ppszVar != nullptr; ++ppszVar) {
            m_vars.emplace_back(*ppszVar);
        }
#else
        for (const char *pszName : {"PATH", "LD_LIBRARY_PATH"}) {
            const std::string kept = RootFolders(getenv(pszName));
            if (!kept.empty()) {
                m_vars.push_back(std::string(pszName) + "=" + kept);
            }
        }
        for (const char *pszName : {"HOME", "TERM", "TZ", "LANG", UPDATE_ENV_RUN_LOCK_FD, UPDATE_ENV_SECRET_FD}) {
            const char *pszValue = getenv(pszName);
            if (pszValue != nullptr) {
                m_vars.push_back(std::string(pszName) + "=" + pszValue);
            }
        }
        for (char **ppszVar = environ; *ppszVar != nullptr; ++ppszVar) {
            if (strncmp(*ppszVar, "LC_", 3) == 0 && strchr(*ppszVar, '=') != nullptr) {
                m_vars.emplace_back(*ppszVar);
            }
        }
#endif
        for (std::string &var : m_vars) {
            m_apszEnv.push_back(&var[0]);
        }
        m_apszEnv.push_back(nullptr);
    }
    char *const *Get() const { return m_apszEnv.data(); }

private:
    std::vector<std::string> m_vars;
    std::vector<char *> m_apszEnv;
};

// Logs what a child wrote to its standard error, one escaped line per line,
// as the tool wrote it after the log's own prefix (a tool's text can forge
// no line of the log), and shows it on standard error as well.
class ErrLines {
public:
    ErrLines() = default;
    ~ErrLines() { Flush(); }
    void Feed(const char *pcData, size_t ulLength)
    {
        for (size_t i = 0; i < ulLength; ++i) {
            if (pcData[i] == '\n') {
                Flush();
            } else if (m_line.size() < LINE_LIMIT) {
                m_line += pcData[i];
            }
        }
    }

private:
    static constexpr size_t LINE_LIMIT = 1024;
    void Flush()
    {
        if (m_line.empty()) {
            return;
        }
        const std::string text = UPDATE_EscapeControl(m_line.c_str());
        UPDATE_LOG_FILE("%s", text.c_str());
        fprintf(stderr, "%s\n", text.c_str());
        m_line.clear();
    }
    std::string m_line;
};

// Starts the program with only descriptors 0, 1 and 2 inherited, and
// iKeepFd when it is not -1. The child uses only calls that are safe while it
// shares the parent's memory: it marks every other descriptor close-on-exec,
// execs, and on failure writes the error into the pipe and _exits.
CHILD_S StartChild(const char *pszPath, char *const apszArgv[], int iKeepFd = -1, int iOutFd = -1,
                   uint64_t ullMaxFile = 0, bool bOwnErr = false)
{
    CHILD_S stChild = {-1, 0, 0, UniqueFd()};
    int aiPipe[2];
    int aiErr[2];
    if (pipe2(aiPipe, O_CLOEXEC) != 0) {
        stChild.iStartErr = errno;
        return stChild;
    }
    UniqueFd readEnd(aiPipe[0]);
    UniqueFd writeEnd(aiPipe[1]);
    if (pipe2(aiErr, O_CLOEXEC) != 0) {
        stChild.iStartErr = errno;
        return stChild;
    }
    stChild.errOut.reset(aiErr[0]);
    UniqueFd errIn(aiErr[1]);
    const int iErrIn = errIn.get();
    const ChildEnv env;
    long lMaxFd = sysconf(_SC_OPEN_MAX);
    if (lMaxFd < 0 || lMaxFd > FD_SCAN_LIMIT) {
        lMaxFd = FD_SCAN_LIMIT;
    }
    const int iErrFd = writeEnd.get();

    pid_t pid = vfork();
    if (pid == 0) {
        if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
            for (int iFd = 3; iFd < lMaxFd; ++iFd) {
                (void)fcntl(iFd, F_SETFD, FD_CLOEXEC);
            }
        }
        if (iKeepFd >= 0) {
            (void)fcntl(iKeepFd, F_SETFD, 0);
        }
        if (iOutFd >= 0) {
            (void)dup2(iOutFd, STDOUT_FILENO);
        }
        if (!bOwnErr) {
            (void)dup2(iErrIn, STDERR_FILENO);
        }
        if (ullMaxFile != 0) {
            const struct rlimit stLimit = {static_cast<rlim_t>(ullMaxFile), static_cast<rlim_t>(ullMaxFile)};
            (void)setrlimit(RLIMIT_FSIZE, &stLimit);
        }
        execve(pszPath, apszArgv, env.Get());
        int iErr = errno;
        if (write(iErrFd, &iErr, sizeof(iErr)) < 0) {
            // nothing left to tell
        }
        _exit(1);
    }
    if (pid < 0) {
        stChild.iStartErr = errno;
        return stChild;
    }
    stChild.pid = pid;
    writeEnd.reset();
    errIn.reset();
    if (bOwnErr) {
        stChild.errOut.reset();
    }
    ssize_t n = UPDATE_FullRead(readEnd.get(), &stChild.iExecErr, sizeof(stChild.iExecErr));
    if (n != static_cast<ssize_t>(sizeof(stChild.iExecErr))) {
        stChild.iExecErr = 0;
    }
    return stChild;
}

// Waits for the child (stops and continuations reported and waited through
// when bReport), logging its standard error as it comes: its wait status, or
// -1 when waiting failed. What a process the child left behind still writes
// after the child ended is not waited for.
int WaitChild(CHILD_S *pstChild, int *piStatus, bool bReport = false)
{
    constexpr int POLL_MS = 100;
    ErrLines lines;
    char acBuf[512];
    bool bOpen = pstChild->errOut.valid();
    for (;;) {
        if (bOpen) {
            struct pollfd stPoll = {pstChild->errOut.get(), POLLIN, 0};
            if (poll(&stPoll, 1, POLL_MS) > 0) {
                const ssize_t lGot = UPDATE_SafeRead(pstChild->errOut.get(), acBuf, sizeof(acBuf));
                if (lGot > 0) {
                    lines.Feed(acBuf, static_cast<size_t>(lGot));
                    continue;
                }
                bOpen = false;
            }
        }
        pid_t waited = waitpid(pstChild->pid, piStatus, (bOpen ? WNOHANG : 0) | (bReport ? WUNTRACED | WCONTINUED : 0));
        if (waited == 0 || (waited < 0 && errno == EINTR)) {
            continue;
        }
        if (waited != pstChild->pid) {
            return -1;
        }
        if (bReport && WIFSTOPPED(*piStatus)) {
            UPDATE_LOG("%d stopped by signal %d", static_cast<int>(pstChild->pid), WSTOPSIG(*piStatus));
            continue;
        }
        if (bReport && WIFCONTINUED(*piStatus)) {
            UPDATE_LOG("%d continued by signal", static_cast<int>(pstChild->pid));
            continue;
        }
        // What the child wrote before it ended.
        while (bOpen) {
            struct pollfd stPoll = {pstChild->errOut.get(), POLLIN, 0};
            const ssize_t lGot = poll(&stPoll, 1, 0) > 0 ? UPDATE_SafeRead(pstChild->errOut.get(), acBuf, sizeof(acBuf)) : 0;
            if (lGot <= 0) {
                break;
            }
            lines.Feed(acBuf, static_cast<size_t>(lGot));
        }
        return 0;
    }
}

}  // namespace

int UPDATE_ExecClean(const char *pszPath, char *const apszArgv[])
{
    const ChildEnv env;
    execve(pszPath, apszArgv, env.Get());
    return -1;
}

int UPDATE_DecodeWaitStatus(int iStatus)
{
    if (WIFEXITED(iStatus)) {
        return WEXITSTATUS(iStatus);
    }
    return -1;
}

namespace {
int RunShell(const char *pszCmd, int iKeepFd, uint64_t ullMaxFile, bool bOwnErr = false);
}  // namespace

int UPDATE_ExecCmd(const char *pszCmd)
{
    return RunShell(pszCmd, -1, 0);
}

int UPDATE_ExecCmdKeeping(const char *pszCmd, int iKeepFd)
{
    return RunShell(pszCmd, iKeepFd, 0, true);
}

int UPDATE_ExecCmdBounded(const char *pszCmd, uint64_t ullMaxFile)
{
    return RunShell(pszCmd, -1, ullMaxFile);
}

namespace {

int RunShell(const char *pszCmd, int iKeepFd, uint64_t ullMaxFile, bool bOwnErr)
{
    if (pszCmd == nullptr) {
        return -1;
    }
    char szShell[sizeof(UPDATE_PATH_SHELL)];
    memcpy(szShell, UPDATE_PATH_SHELL, sizeof(szShell));
    char szFlag[] = "-c";
    std::string cmd = pszCmd;
    char *apszArgv[] = {szShell, szFlag, &cmd[0], nullptr};
    CHILD_S stChild = StartChild(UPDATE_PATH_SHELL, apszArgv, iKeepFd, -1, ullMaxFile, bOwnErr);
    if (stChild.pid < 0) {
        return -1;
    }
    int iStatus = 0;
    if (WaitChild(&stChild, &iStatus) != 0 || stChild.iExecErr != 0) {
        return -1;
    }
    return UPDATE_DecodeWaitStatus(iStatus);
}

}  // namespace

int UPDATE_ExecArgv(char *const apszArgv[])
{
    static char szEmpty[] = "";
    char *apszNone[] = {szEmpty, nullptr};
    char *const *apszRun = apszArgv != nullptr && apszArgv[0] != nullptr ? apszArgv : apszNone;

    CHILD_S stChild = StartChild(apszRun[0], apszRun);
    if (stChild.pid < 0) {
        UPDATE_LOG("Failed to vfork %s", strerror(stChild.iStartErr));
        return -1;
    }
    if (stChild.iExecErr != 0) {
        UPDATE_LOG("Failed to exe cmd %s", strerror(stChild.iExecErr));
    }

    const RunningProgram running(stChild.pid);
    // Stops and continuations are reported and waited through.
    int iStatus = 0;
    if (WaitChild(&stChild, &iStatus, true) != 0) {
        UPDATE_LOG("Failed to waitpid %s", strerror(errno));
        return -1;
    }
    if (WIFSIGNALED(iStatus)) {
        UPDATE_LOG("%d killed by signal %d", static_cast<int>(stChild.pid), WTERMSIG(iStatus));
    }
    return UPDATE_DecodeWaitStatus(iStatus);
}

int UPDATE_ExecArgs(const char *pszCmd)
{
    const char *pszLine = pszCmd != nullptr ? pszCmd : "";
    if (!CheckLength(strlen(pszLine))) {
        return -1;
    }
    return RunWords(UPDATE_SplitWords(pszLine, " \t"));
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
    return RunWords(words);
}

int UPDATE_ReadCmdLine(const char *pszCmd, char *pszLine, size_t ulSize)
{
    if (ulSize == 0) {
        return -1;
    }
    pszLine[0] = '\0';
    if (ulSize > static_cast<size_t>(INT32_MAX)) {
        ulSize = INT32_MAX;
    }
    int aiOut[2];
    if (pszCmd == nullptr || pipe2(aiOut, O_CLOEXEC) != 0) {
        return -1;
    }
    UniqueFd readEnd(aiOut[0]);
    UniqueFd writeEnd(aiOut[1]);
    char szShell[sizeof(UPDATE_PATH_SHELL)];
    memcpy(szShell, UPDATE_PATH_SHELL, sizeof(szShell));
    char szFlag[] = "-c";
    std::string cmd = pszCmd;
    char *apszArgv[] = {szShell, szFlag, &cmd[0], nullptr};
    CHILD_S stChild = StartChild(UPDATE_PATH_SHELL, apszArgv, -1, writeEnd.get());
    writeEnd.reset();
    if (stChild.pid < 0) {
        return -1;
    }
    UniqueFile out(fdopen(readEnd.release(), "r"));
    const bool bLine = out && fgets(pszLine, static_cast<int>(ulSize), out.get()) != nullptr;
    out.reset();
    int iStatus = 0;
    (void)WaitChild(&stChild, &iStatus);
    if (!bLine) {
        pszLine[0] = '\0';
        return -2;
    }
    return 0;
}

long UPDATE_RunningProgram()
{
    return g_lRunningProgram;
}

bool UPDATE_WordsFit(const std::vector<std::string> &words, std::string *pReason)
{
    // The runner's own order: the line first, then each word.
    size_t ulLine = words.empty() ? 0 : words.size() - 1;
    for (const std::string &word : words) {
        ulLine += word.size();
    }
    if (ulLine >= CMD_LIMIT) {
        *pReason = UPDATE_Format("cmd len %d (a command line is shorter than %u characters)", static_cast<int>(ulLine),
                                 static_cast<unsigned>(CMD_LIMIT));
        return false;
    }
    for (size_t i = 0; i < words.size(); ++i) {
        if (static_cast<int>(i) >= WORD_SLOTS || words[i].size() >= WORD_SIZE) {
            *pReason = UPDATE_Format("arg num %d arg len %d (at most %d words, each shorter than %u characters)",
                                     static_cast<int>(i), static_cast<int>(words[i].size()), WORD_SLOTS,
                                     static_cast<unsigned>(WORD_SIZE));
            return false;
        }
    }
    return true;
}

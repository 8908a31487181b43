// The tool's outputs: written beside their final path and renamed into
// place (common/io's replacement), so a failed run leaves nothing behind and
// never a half file; a run ended by a signal removes its file beside the
// output and ends by the same signal, so that its caller sees it interrupted.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "common/io.h"
#include "common/util.h"
#include "pkgtool_base.h"

namespace {

// The files beside an output that a signal must remove: the handler reads
// a slot only while it is armed, and a slot changes only with the signals
// blocked.
constexpr int SLOTS = 4;
struct SLOT_S {
    volatile sig_atomic_t bArmed;
    char szPath[4096];
};
SLOT_S g_astSlots[SLOTS];
const int g_aiSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

void OnSignal(int iSignal)
{
    bool bRemoved = false;
    for (SLOT_S &stSlot : g_astSlots) {
        if (stSlot.bArmed != 0) {
            (void)unlink(stSlot.szPath);
            bRemoved = true;
        }
    }
    static const char s_szLine[] = "pkgtool: interrupted: nothing was written\n";
    if (bRemoved) {
        (void)!write(STDERR_FILENO, s_szLine, sizeof(s_szLine) - 1);
    }
    signal(iSignal, SIG_DFL);
    raise(iSignal);
}

// Blocks the signals of g_aiSignals while it lives.
class SIGNALS_BLOCKED {
public:
    SIGNALS_BLOCKED()
    {
        sigset_t stSet;
        sigemptyset(&stSet);
        for (int iSignal : g_aiSignals) {
            sigaddset(&stSet, iSignal);
        }
        sigprocmask(SIG_BLOCK, &stSet, &m_stOld);
    }
    ~SIGNALS_BLOCKED() { sigprocmask(SIG_SETMASK, &m_stOld, nullptr); }
    SIGNALS_BLOCKED(const SIGNALS_BLOCKED &) = delete;
    SIGNALS_BLOCKED &operator=(const SIGNALS_BLOCKED &) = delete;

private:
    sigset_t m_stOld;
};

// A slot for the path, with the handler in place of the signals' default
// actions (a signal the caller ignores stays ignored); -1 when none is free
// or the path is too long (the file is then only removed on the usual
// paths).
int Arm(const std::string &path)
{
    const SIGNALS_BLOCKED blocked;
    for (int i = 0; i < SLOTS; ++i) {
        if (g_astSlots[i].bArmed == 0 && path.size() < sizeof(g_astSlots[i].szPath)) {
            memcpy(g_astSlots[i].szPath, path.c_str(), path.size() + 1);
            g_astSlots[i].bArmed = 1;
            for (int iSignal : g_aiSignals) {
                struct sigaction stOld = {};
                if (sigaction(iSignal, nullptr, &stOld) == 0 && stOld.sa_handler == SIG_DFL) {
                    struct sigaction stNew = {};
                    stNew.sa_handler = OnSignal;
                    sigemptyset(&stNew.sa_mask);
                    for (int iOther : g_aiSignals) {
                        sigaddset(&stNew.sa_mask, iOther);
                    }
                    (void)sigaction(iSignal, &stNew, nullptr);
                }
            }
            return i;
        }
    }
    return -1;
}

void Disarm(int iSlot)
{
    if (iSlot >= 0) {
        g_astSlots[iSlot].bArmed = 0;
    }
}

// lstat looks at the name itself, so a symbolic link is refused even when it points to a regular
// file. A path that does not exist passes; other lstat errors are a refusal.
bool CheckOutputPath(const char *pszPath, std::string *pReason)
{
    struct stat stStat = {};
    if (lstat(pszPath, &stStat) != 0) {
        if (errno == ENOENT) {
            return true;
        }
        *pReason = UPDATE_Format("cannot examine %s: %s", pszPath, strerror(errno));
        return false;
    }
    if (!S_ISREG(stStat.st_mode)) {
        *pReason = UPDATE_Format("%s exists and is not a regular file", pszPath);
        return false;
    }
    return true;
}

}  // namespace

bool PKGTOOL_OUTPUT::Open(const char *pszPath, std::string *pReason)
{
    if (!CheckOutputPath(pszPath, pReason)) {
        return false;
    }
    m_final = pszPath;
    const mode_t uMask = umask(0);
    umask(uMask);
    m_fd = UPDATE_CreateBeside(pszPath, 0666 & ~uMask, &m_temp);
    if (!m_fd) {
        *pReason = UPDATE_Format("cannot create a file beside %s: %s", pszPath, strerror(errno));
        m_temp.clear();
        return false;
    }
    m_iSlot = Arm(m_temp);
    return true;
}

bool PKGTOOL_OUTPUT::Commit(std::string *pReason)
{
    if (!CheckOutputPath(m_final.c_str(), pReason)) {
        return false;
    }
    // A signal during the rename waits until the file is in place or gone.
    const SIGNALS_BLOCKED blocked;
    const int iErr = UPDATE_CommitBeside(std::move(m_fd), m_temp, m_final.c_str(), true);
    Disarm(m_iSlot);
    m_iSlot = -1;
    m_temp.clear();  // in place, or removed with the failure
    if (iErr != 0) {
        *pReason = UPDATE_Format("cannot write %s: %s", m_final.c_str(), strerror(iErr));
        return false;
    }
    return true;
}

PKGTOOL_OUTPUT::~PKGTOOL_OUTPUT()
{
    m_fd.reset();
    const SIGNALS_BLOCKED blocked;
    if (!m_temp.empty()) {
        unlink(m_temp.c_str());
    }
    Disarm(m_iSlot);
}

// The progress line of a long job, for the person at the terminal; a
// pipeline that collects standard error never sees it.
#include <unistd.h>

#include <cstdio>

#include "pkgtool_base.h"

PKGTOOL_PROGRESS::PKGTOOL_PROGRESS(const char *pszWhat, uint64_t ullTotal)
    : m_what(pszWhat), m_ullTotal(ullTotal), m_bShown(ullTotal > PKGTOOL_PROGRESS_MIN && isatty(STDERR_FILENO) == 1)
{
}

PKGTOOL_PROGRESS::~PKGTOOL_PROGRESS()
{
    Done();
}

void PKGTOOL_PROGRESS::Show(uint64_t ullDone)
{
    if (!m_bShown) {
        return;
    }
    const int iPercent = static_cast<int>(ullDone >= m_ullTotal ? 100 : ullDone * 100 / m_ullTotal);
    if (iPercent == m_iPercent) {
        return;
    }
    m_iPercent = iPercent;
    fprintf(stderr, "\rpkgtool: %s %3d%% (%llu of %llu MiB)", m_what.c_str(), iPercent,
            static_cast<unsigned long long>(ullDone >> 20), static_cast<unsigned long long>(m_ullTotal >> 20));
    fflush(stderr);
}

void PKGTOOL_PROGRESS::Done()
{
    if (m_bShown && m_iPercent >= 0) {
        fputs("\n", stderr);
        fflush(stderr);
    }
    m_bShown = false;
}

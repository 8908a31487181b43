// HTTP(S) download with resume.
#include "common/log.h"
#include "fetch/fetch.h"

// The download is not part of this build yet: it refuses, and nothing is
// fetched.
int UPDATE_DownloadFile(const char *pszUrl)
{
    (void)pszUrl;
    UPDATE_LOG("HTTP download is not available in this build");
    return -1;
}

// TFTP, FTP and local fetch, and the reading of the version head.
#include "common/log.h"
#include "fetch/fetch.h"

// The fetch is not part of this build yet: every entry refuses.
int UPDATE_GetLoadCmd(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszCmd)
{
    (void)usTransType, (void)pszRemoteAddr, (void)pszUserName, (void)pszPassword, (void)pszRemoteName;
    (void)pszUrl;
    pszCmd[0] = '\0';
    UPDATE_LOG("package fetch is not available in this build");
    return -1;
}

int UPDATE_LoadBinFile(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                       const char *pszPassword, const char *pszRemoteName, const char *pszUrl)
{
    char szCmd[UPDATE_LOAD_CMD_SIZE];
    return UPDATE_GetLoadCmd(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteName, pszUrl, szCmd);
}

int UPDATE_GetVersion(uint16_t usTransType, const char *pszRemoteAddr, const char *pszUserName,
                      const char *pszPassword, const char *pszRemoteName, const char *pszUrl, char *pszVersionInfo,
                      char *pszCompatList)
{
    (void)pszVersionInfo, (void)pszCompatList;
    return UPDATE_LoadBinFile(usTransType, pszRemoteAddr, pszUserName, pszPassword, pszRemoteName, pszUrl);
}

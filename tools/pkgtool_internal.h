// Pieces of the package tool shared by its command line, its writer, its
// inspector and the commands that live in files of their own.
#pragma once

#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "package/package.h"

// One command of the tool: a row of the command table (cli.cpp). pfnRun
// takes the words after the command's name and returns the exit status:
// 0 success, 1 failure (reason on standard error), 2 usage.
struct PKGTOOL_COMMAND_S {
    const char *pszName;
    const char *pszArgs;     // the words after the name, for the usage text
    const char *pszSummary;  // what it does, one line
    const char *pszExample;  // a whole command line
    int (*pfnRun)(int argc, char *argv[]);
};

// The commands of the table.
int PKGTOOL_RunCreate(int argc, char *argv[]);
int PKGTOOL_RunList(int argc, char *argv[]);
int PKGTOOL_RunVerify(int argc, char *argv[]);
int PKGTOOL_RunExtract(int argc, char *argv[]);
int PKGTOOL_RunKeygen(int argc, char *argv[]);
int PKGTOOL_RunSign(int argc, char *argv[]);

// "pkgtool: " and the message on standard error, with a line end.
void PKGTOOL_Fail(const char *pszFmt, ...) __attribute__((format(printf, 1, 2)));
// A whole unsigned number, decimal or 0x hexadecimal, up to ullMax.
bool PKGTOOL_ParseNumber(const std::string &text, unsigned long long ullMax, unsigned long long *pullValue);
// A file table position, 0 to UPDATE_MAX_FILE_COUNT - 1.
bool PKGTOOL_ParseIndex(const std::string &text, uint32_t *pulIndex);

// A file written beside its final path and renamed into place on Commit;
// removed when it is dropped before that. The final path may be new or a
// regular file: a device node, a FIFO, a directory or a symbolic link
// standing there is never replaced.
class PKGTOOL_OUTPUT {
public:
    PKGTOOL_OUTPUT() = default;
    PKGTOOL_OUTPUT(const PKGTOOL_OUTPUT &) = delete;
    PKGTOOL_OUTPUT &operator=(const PKGTOOL_OUTPUT &) = delete;
    ~PKGTOOL_OUTPUT();
    bool Open(const char *pszPath, std::string *pReason);
    int Fd() const { return m_fd.get(); }
    const char *TempPath() const { return m_temp.c_str(); }
    bool Commit(std::string *pReason);

private:
    std::string m_final;
    std::string m_temp;
    UniqueFd m_fd;
};

// A package's head and its open file, read with the updater's own rules; a
// package that breaks them is refused whole, the reason on standard error.
struct PKGTOOL_PACKAGE_S {
    UPDATE_PACKAGE_HEAD_S stHead;
    uint64_t ullFileSize;
    UniqueFd fd;
};
bool PKGTOOL_LoadPackage(const char *pszPath, PKGTOOL_PACKAGE_S *pstPkg);

// The inspector's commands; each returns the exit status. verify requires,
// with one or more public keys, a valid signature by one of them.
int PKGTOOL_ListPackage(const char *pszPath);
int PKGTOOL_VerifyPackage(const char *pszPath, const std::vector<std::string> &keyPaths);
int PKGTOOL_ExtractEntry(const char *pszPath, uint32_t ulIndex, const char *pszOut);

struct PKGTOOL_PKEY_FREE {
    void operator()(EVP_PKEY *pstKey) const { EVP_PKEY_free(pstKey); }
};
using PKGTOOL_PKEY = std::unique_ptr<EVP_PKEY, PKGTOOL_PKEY_FREE>;

// An Ed25519 private key (PEM) that signs packages.
class PKGTOOL_SIGNING_KEY {
public:
    bool Load(const char *pszPath, std::string *pReason);
    std::string KeyId() const;
    // Signs the package open read-write at iFd in place: its board list must
    // end before the block and its CRC must hold; the block is then written
    // over bytes 1920 to 2047.
    bool Sign(int iFd, std::string *pReason) const;

private:
    PKGTOOL_PKEY m_key;
    unsigned char m_aucPublic[UPDATE_SIG_KEY_SIZE] = {};
};

// The raw 32 bytes of an Ed25519 public key file (PEM).
bool PKGTOOL_LoadPublicKey(const char *pszPath, unsigned char *pucRaw, std::string *pReason);

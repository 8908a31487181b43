// The package tool: makes, lists, verifies and unpacks update packages with
// the same format definitions and readers the updater uses. Shared by the
// pkgtool executable and its tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct UPDATE_PACK_ENTRY_S {
    uint32_t ulIndex;        // position in the file table, 0 to 13
    std::string path;        // file whose bytes the entry holds
    uint32_t ulFlashOffset;  // ulFlashOffset of the entry
    std::string sha256 = {}; // the file's SHA-256 that create requires; empty: not checked
};

struct UPDATE_PACK_SPEC_S {
    std::string inner;                         // image inner version
    std::string tag;                           // second field, not interpreted by the updater
    std::string pub;                           // image public version
    std::vector<std::string> boards;           // compatible board types
    std::vector<UPDATE_PACK_ENTRY_S> entries;  // placed in index order from offset 4096
    uint32_t ulFileCount = 0;                  // 0: highest index + 1
    std::string signingKey;                    // private key (PEM) that signs it; empty: unsigned
    std::string floor;                         // rollback floor (a public version); empty: none
};

// Writes the package at pszOut. Nothing appears at pszOut unless the whole
// package was written (a temporary file beside it is renamed into place).
// 0 with the SHA-256 of every entry in *pDigests (file table order, "" for
// an absent one), or -1 with the reason in *pReason.
int UPDATE_WritePackage(const UPDATE_PACK_SPEC_S &stSpec, const char *pszOut, std::string *pReason,
                        std::vector<std::string> *pDigests = nullptr);

// The command line of pkgtool (the commands of its table). Returns the
// exit status: 0 success, 1 failure (reason on standard error), 2 a wrong
// command line (one line naming the mistake, then the command's usage).
int UPDATE_PkgtoolMain(int argc, char *argv[]);

// The device's check of a signed package in the page cache (one read: the
// data-area CRC and the SHA-256 of the whole file, then the Ed25519
// signature) against `sha256sum` of the same file, and against `openssl
// dgst -sha256` (the same SHA-256 code as the check); the CRC check alone
// (UPDATE_CheckCrc, an updater without keys) as a second figure. The ways
// take turns, round after round; the best round of each counts.
//
// Usage: sig_bench [SIZE_MIB [DIR]]   (default 256 MiB in /tmp)
#include <fcntl.h>
#include <openssl/evp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/io.h"
#include "common/util.h"
#include "package/package.h"
#include "package/package_internal.h"

// Writes one signed package into a fresh work directory, then times four ways of reading it and
// prints speeds and ratios. main makes the Ed25519 key, MakePackage writes and signs the file, and
// each Way wraps one reader as a callable that returns false on failure. The callables borrow the
// path, the public key and the expected CRC from main by reference, so those must outlive the
// rounds. The package must be finished before the first run, and the work directory goes away when
// the rounds end or a step fails.
extern char **environ;

namespace {

struct Way {
    const char *pszName;
    std::function<bool()> run;
    // Seconds, so lower is better; it starts at 1e30 so that the first round replaces it.
    double dBest;
};

// Takes the words by value because argv needs writable pointers, which stay valid as long as this
// copy lives. True only when the child started, was reaped and exited with status 0; death by a
// signal counts as failure.
bool Spawn(std::vector<std::string> words)
{
    std::vector<char *> argv;
    for (std::string &word : words) {
        argv.push_back(&word[0]);
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t stActions;
    posix_spawn_file_actions_init(&stActions);
    // Keeps the tool's digest line out of the printed figures; its stderr still shows.
    posix_spawn_file_actions_addopen(&stActions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // Looks the tool up in PATH, so the measured time includes that search and the process start.
    // Errors come back as the return value, not in errno.
    int iRet = posix_spawnp(&pid, argv[0], &stActions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&stActions);
    int iStatus = 0;
    return iRet == 0 && waitpid(pid, &iStatus, 0) == pid && WIFEXITED(iStatus) && WEXITSTATUS(iStatus) == 0;
}

// A package of ulMiB MiB of data that no compressor or zero page makes
// cheaper, with its CRC text, signed by pstKey.
bool MakePackage(const std::string &path, size_t ulMiB, EVP_PKEY *pstKey, uint32_t *pulCrc)
{
    UniqueFd fd(open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    std::vector<unsigned char> head(UPDATE_PACKAGE_HEAD_SIZE);
    std::vector<unsigned char> chunk(1 << 20);
    uint64_t ullState = 0x9E3779B97F4A7C15ull;
    uint32_t ulCrc = 0xFFFFFFFFu;
    // The zeroed head only holds the place: its CRC text is not known until the data has been
    // written.
    if (!fd || UPDATE_FullWrite(fd.get(), head.data(), head.size()) != static_cast<ssize_t>(head.size())) {
        return false;
    }
    for (size_t i = 0; i < ulMiB; ++i) {
        for (unsigned char &ucByte : chunk) {
            // The state runs on from chunk to chunk, so the chunks differ. The top byte is taken
            // because the low bits of such a generator repeat after short periods.
            ullState = ullState * 6364136223846793005ull + 1442695040888963407ull;
            ucByte = static_cast<unsigned char>(ullState >> 56);
        }
        // Each result seeds the next call, so the final value is that of one pass over the whole
        // data area.
        ulCrc = UPDATE_CrcMpeg2(chunk.data(), chunk.size(), ulCrc);
        if (UPDATE_FullWrite(fd.get(), chunk.data(), chunk.size()) != static_cast<ssize_t>(chunk.size())) {
            return false;
        }
    }
    // The CRC is written as signed decimal: 0xFFFFFFFF becomes "-1", and 0x80000000 becomes
    // "-2147483648".
    const std::string version = "BENCH$$B2099P01$" + std::to_string(static_cast<int32_t>(ulCrc));
    memcpy(head.data(), version.c_str(), version.size());
    memcpy(head.data() + UPDATE_VERSION_INFO_SIZE, "BOARD", 5);
    UPDATE_StoreLe32(1, head.data() + UPDATE_FILE_COUNT_OFFSET);
    if (pwrite(fd.get(), head.data(), head.size(), 0) != static_cast<ssize_t>(head.size())) {
        return false;
    }
    auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
    std::string reason;
    // Scan only once the head is final: the digest found here is what gets signed, and a later
    // change to the head would leave the signature over an old one.
    if (UPDATE_ScanPackage(fd.get(), true, stScan.get(), &reason) != 0) {
        fprintf(stderr, "%s\n", reason.c_str());
        return false;
    }
    unsigned char aucMessage[UPDATE_SIG_MESSAGE_SIZE];
    UPDATE_SigMessage(stScan->aucDigest, aucMessage);
    UPDATE_SIG_BLOCK_S stBlock = {};
    unsigned char aucPublic[UPDATE_SIG_KEY_SIZE];
    // Goes in as the room in aucPublic and comes back as the number of bytes written; ulSig below
    // works the same way.
    size_t ulLength = sizeof(aucPublic);
    EVP_PKEY_get_raw_public_key(pstKey, aucPublic, &ulLength);
    UPDATE_KeyId(aucPublic, stBlock.aucKeyId);
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX *)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    size_t ulSig = sizeof(stBlock.aucSig);
    // Ed25519 does its own hashing, so no digest type is given and the message must be signed in
    // one call, not in pieces.
    if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, pstKey) != 1 ||
        EVP_DigestSign(ctx.get(), stBlock.aucSig, &ulSig, aucMessage, sizeof(aucMessage)) != 1) {
        return false;
    }
    unsigned char aucBlock[UPDATE_SIG_BLOCK_SIZE];
    UPDATE_WriteSigBlock(&stBlock, aucBlock);
    *pulCrc = ulCrc;
    return pwrite(fd.get(), aucBlock, sizeof(aucBlock), UPDATE_SIG_BLOCK_OFFSET) ==
           static_cast<ssize_t>(sizeof(aucBlock));
}

}  // namespace

int main(int argc, char *argv[])
{
    // Text that is not a number gives 0 and so ends in the usage message.
    size_t ulMiB = argc > 1 ? strtoul(argv[1], nullptr, 10) : 256;
    std::string dir = argc > 2 ? argv[2] : "/tmp";
    if (ulMiB == 0) {
        fprintf(stderr, "usage: sig_bench [SIZE_MIB [DIR]]\n");
        return 2;
    }
    char szDir[] = "/sig_bench-XXXXXX";
    std::string work = dir + szDir;
    // Replaces the X's in place, so path may be built from work only after this call.
    if (mkdtemp(&work[0]) == nullptr) {
        perror("mkdtemp");
        return 1;
    }
    const std::string path = work + "/Program.bin";
    std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY *)> key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                        EVP_PKEY_free);
    unsigned char aaucKeys[1][UPDATE_SIG_KEY_SIZE];
    size_t ulLength = UPDATE_SIG_KEY_SIZE;
    uint32_t ulCrc = 0;
    // The order matters: a failed key generation leaves key null and stops here, and aaucKeys must
    // be filled for the check below.
    const bool bMade = key && EVP_PKEY_get_raw_public_key(key.get(), aaucKeys[0], &ulLength) == 1 &&
                       MakePackage(path, ulMiB, key.get(), &ulCrc);
    // The file goes first, since rmdir removes only an empty directory.
    auto cleanUp = [&] {
        unlink(path.c_str());
        rmdir(work.c_str());
    };
    if (!bMade) {
        fprintf(stderr, "cannot make the package in %s\n", work.c_str());
        cleanUp();
        return 1;
    }

    // Opens and scans the file anew in each round, with the same scan flag as when signing, so
    // open and allocation are part of the time.
    Way check = {"signature check (CRC + SHA-256, one read)", [&] {
                     UniqueFd fd(UPDATE_OpenPackage(path.c_str()));
                     auto stScan = std::make_unique<UPDATE_PACKAGE_SCAN_S>();
                     std::string reason;
                     UPDATE_SIG_BLOCK_S stBlock;
                     if (!fd || UPDATE_ScanPackage(fd.get(), true, stScan.get(), &reason) != 0) {
                         fprintf(stderr, "scan: %s\n", reason.c_str());
                         return false;
                     }
                     const int iVerdict = UPDATE_VerifyPackageSig(stScan.get(), aaucKeys, 1, &stBlock);
                     // Both results must match, so that a fast but wrong pass never counts as a
                     // time.
                     if (stScan->ulCrc != ulCrc || iVerdict != UPDATE_SIG_VALID) {
                         fprintf(stderr, "CRC %08X against %08X, signature %s\n", stScan->ulCrc, ulCrc,
                                 UPDATE_SigVerdictText(iVerdict));
                         return false;
                     }
                     return true;
                 },
                 1e30};
    Way crc = {"CRC check alone (UPDATE_CheckCrc)", [&] { return UPDATE_CheckCrc(ulCrc, path.c_str()) == 0; }, 1e30};
    Way sha256sum = {"sha256sum", [&] { return Spawn({"sha256sum", path}); }, 1e30};
    Way openssl = {"openssl dgst -sha256", [&] { return Spawn({"openssl", "dgst", "-sha256", path}); }, 1e30};
    Way *apWays[] = {&check, &crc, &sha256sum, &openssl};
    (void)crc.run();  // into the page cache
    for (int iRound = 0; iRound < 7; ++iRound) {
        for (Way *pWay : apWays) {
            auto start = std::chrono::steady_clock::now();
            // One failure ends the whole run, since ratios need a valid time from each way.
            if (!pWay->run()) {
                fprintf(stderr, "%s failed\n", pWay->pszName);
                cleanUp();
                return 1;
            }
            double dSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            pWay->dBest = dSeconds < pWay->dBest ? dSeconds : pWay->dBest;
        }
    }
    cleanUp();

    const double dMiB = static_cast<double>(ulMiB);
    printf("package: %zu MiB in the page cache, signed; best of 7 rounds in turns\n", ulMiB);
    for (Way *pWay : apWays) {
        // Size over best time: 256 MiB in 0.5 s prints 512.0 MiB/s.
        printf("%-44s %8.3f s %9.1f MiB/s\n", pWay->pszName, pWay->dBest, dMiB / pWay->dBest);
    }
    // Lines for bench/run: "figure NAME RATIO".
    printf("figure check_vs_sha256sum %.3f\n", check.dBest / sha256sum.dBest);
    // Ratios are time over time: 0.3 s against 0.6 s gives 0.500, so below 1 means faster than the
    // tool.
    printf("figure crc_vs_sha256sum %.3f\n", crc.dBest / sha256sum.dBest);
    printf("figure check_vs_openssl %.3f\n", check.dBest / openssl.dBest);
    // Unlike the ratios, these two are absolute speeds, where higher is better.
    printf("figure check_mibs %.1f\n", dMiB / check.dBest);
    printf("figure crc_mibs %.1f\n", dMiB / crc.dBest);
    return 0;
}

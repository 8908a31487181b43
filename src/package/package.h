// Package and versions: package format, CRC routines, version facts and the
// acceptance check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

struct UPDATE_RUN_S;

// ---------------------------------------------------------------------------
// Package format. All integers are unsigned 32-bit little-endian; the head is
// 4096 bytes and the data area runs from there to the end of the file.

#define UPDATE_PACKAGE_HEAD_SIZE 4096u
#define UPDATE_VERSION_INFO_SIZE 256u
#define UPDATE_COMPAT_LIST_SIZE 1792u
#define UPDATE_FILE_COUNT_OFFSET 2048u
#define UPDATE_FILE_TABLE_OFFSET 2052u
#define UPDATE_FILE_ENTRY_SIZE 144u
// The file table lies inside the head: 2052 + 14 * 144 = 4068.
#define UPDATE_MAX_FILE_COUNT 14u
// The rollback floor follows the largest table, up to the end of the head:
// the lowest public version a device may take after this package, as text
// (up to 27 characters); all zero: none. Covered by the signature.
#define UPDATE_FLOOR_OFFSET 4068u
#define UPDATE_FLOOR_SIZE 28u
#define UPDATE_FILE_NAME_SIZE 128u
// Buffer of the CRC and the unpacking.
#define UPDATE_PACKAGE_BUF_SIZE (256u * 1024u)

struct UPDATE_FILE_ENTRY_S {
    char szFileName[UPDATE_FILE_NAME_SIZE];  // NUL-terminated; for log lines only
    uint32_t ulFileLength;                   // 0: the package does not carry this sub-image
    uint32_t ulFileOffset;                   // from the start of the package file
    uint32_t ulFlashOffset;                  // absolute flash offset (whole-chip NOR writes)
    uint32_t ulReserved;
};
static_assert(sizeof(UPDATE_FILE_ENTRY_S) == UPDATE_FILE_ENTRY_SIZE, "file table entry is 144 bytes");

struct UPDATE_PACKAGE_HEAD_S {
    char szVersionInfo[UPDATE_VERSION_INFO_SIZE];  // inner $ text $ pub $ crcSum
    char szCompatList[UPDATE_COMPAT_LIST_SIZE];    // board types separated by '$'
    uint32_t ulFileCount;
    UPDATE_FILE_ENTRY_S astFile[UPDATE_MAX_FILE_COUNT];
    char szFloor[UPDATE_FLOOR_SIZE];  // rollback floor; all zero: none
};
static_assert(offsetof(UPDATE_PACKAGE_HEAD_S, szFloor) == UPDATE_FLOOR_OFFSET, "the floor follows the table");
static_assert(sizeof(UPDATE_PACKAGE_HEAD_S) == UPDATE_PACKAGE_HEAD_SIZE, "package head is 4096 bytes");

// CRC-32/MPEG-2 (polynomial 0x04C11DB7, not reflected, no final XOR) of the
// data area. Start with 0xFFFFFFFF and feed the running value back in.
uint32_t UPDATE_CrcMpeg2(const void *pvData, size_t ulLength, uint32_t ulCrc);
// zlib's CRC-32; 0 starts a computation.
uint32_t UPDATE_Crc32(uint32_t ulCrc, const void *pvData, size_t ulLength);

// Reads the 256-byte version text and the 1792-byte compatibility list from
// the start of an open package (the buffers must be that large). A short
// read is not an error; a read error reports "Read version file failed!"
// and returns -1.
int UPDATE_ReadVersionHead(int iFd, char *pszVersionInfo, char *pszCompatList);

// The reading rules of every package reader (the updater's and the package
// tool's).
//
// Opens a package for reading without waiting: a FIFO without a writer does
// not hold the reader up (the file check then refuses it). The descriptor, or
// -1 with errno set.
int UPDATE_OpenPackage(const char *pszPath);
// A package is a regular file smaller than 4 GiB (its offsets and lengths are
// 32-bit): 0 and its size in *pullSize, or -1 with the reason in *pReason.
// A directory, a device such as /dev/zero or a FIFO is never read as one.
int UPDATE_CheckPackageFile(int iFd, uint64_t *pullSize, std::string *pReason);
// An entry's name ends inside its field, and the entry is absent (length 0)
// or lies wholly inside the data area, from the end of the head to the end of
// the file: 0, or -1 with the reason in *pReason.
int UPDATE_CheckFileEntry(uint32_t ulIndex, const UPDATE_FILE_ENTRY_S *pstEntry, uint64_t ullFileSize,
                          std::string *pReason);
// Both head texts end inside their fields: 0, else -1.
int UPDATE_CheckHeadTexts(const char *pszVersionInfo, const char *pszCompatList);

// What the head decoder found wrong, in the order it looks.
enum UPDATE_HEAD_FAULT_E {
    UPDATE_HEAD_OK = 0,
    UPDATE_HEAD_NO_COUNT,   // the file ends before the file count
    UPDATE_HEAD_BAD_COUNT,  // a count of 0 or above UPDATE_MAX_FILE_COUNT
    UPDATE_HEAD_SHORT,      // the file ends inside the head
    UPDATE_HEAD_BAD_ENTRY,  // an entry breaks UPDATE_CheckFileEntry
};
// The one decoder of a package head, for every reader (the updater's and
// the package tool's, each with its own messages). pucRaw holds the head's
// UPDATE_PACKAGE_HEAD_SIZE bytes as read from a package file of ullFileSize
// bytes. Fills *pstHead: the two texts as the file holds them (judged by
// UPDATE_CheckHeadTexts, where the caller wants them judged), the count as
// soon as there is one, and the entries below the count (the others zero).
// UPDATE_HEAD_OK, or the first fault with its reason in *pReason.
int UPDATE_DecodePackageHead(const unsigned char *pucRaw, uint64_t ullFileSize, UPDATE_PACKAGE_HEAD_S *pstHead,
                             std::string *pReason);

// The one read loop of the package code: the bytes from ullFrom on, at most
// ullLength of them (the file may end first), read at their offsets (the
// descriptor's position neither used nor moved, so threads may share it)
// through pucBuf, and handed chunk by chunk to fnChunk. 0 when the range was
// read, -1 on a read error, or the first non-zero result of fnChunk, which
// ends the loop. The bytes read go to the optional *pullRead.
using UPDATE_CHUNK_FN = std::function<int(const unsigned char *pucData, size_t ulLength)>;
int UPDATE_ReadRange(int iFd, uint64_t ullFrom, uint64_t ullLength, unsigned char *pucBuf, size_t ulBufSize,
                     const UPDATE_CHUNK_FN &fnChunk, uint64_t *pullRead = nullptr);
// The running CRC-32/MPEG-2 *pulCrc carried over a range read as above: 0,
// or -1 on a read error (*pulCrc then unchanged).
int UPDATE_CrcMpeg2Range(int iFd, uint64_t ullFrom, uint64_t ullLength, unsigned char *pucBuf, size_t ulBufSize,
                         uint32_t *pulCrc, uint64_t *pullRead = nullptr);

// The fields of a package's version text.
struct UPDATE_VERSION_FIELDS_S {
    char szInner[129];   // image inner version, up to 128 characters
    char szTag[33];      // not interpreted, up to 32 characters
    char szPub[129];     // image public version, up to 128 characters
    char szCrcSum[17];   // the data-area CRC as decimal text, up to 16 characters
    uint32_t ulCrcNum;   // crcSum parsed as atoi does, as a bit pattern
    char szFloor[UPDATE_FLOOR_SIZE];  // the head's rollback floor, "" for none (not in the version text:
                                      // set by the caller that read the whole head)
};
// Splits a version text of UPDATE_VERSION_INFO_SIZE bytes in place at every
// '$' (fields beyond the fourth are ignored, missing ones are empty).
void UPDATE_ParseVersionInfo(char *pszVersionInfo, UPDATE_VERSION_FIELDS_S *pstFields);

// Lists the file table of the package. The result always holds
// UPDATE_MAX_FILE_COUNT entries, so every profile position indexes it
// safely: positions at or beyond the package's ulFileCount read as absent
// (zero). A file shorter than the head, a count of 0 or above
// UPDATE_MAX_FILE_COUNT, a file that is not a package file and an entry that
// breaks the rules above are refused with "Read image file failed. BinFile:%s"
// (the reason goes to the log). nullptr on failure; the caller
// releases the table with free() (or holds it in UniqueFileTable).
// The optional pulFileCount receives the package's ulFileCount.
UPDATE_FILE_ENTRY_S *UPDATE_ReadFileTable(const char *pszBinFile, uint32_t *pulFileCount = nullptr);

struct UPDATE_FileTableFree {
    void operator()(UPDATE_FILE_ENTRY_S *pstTable) const { free(pstTable); }
};
using UniqueFileTable = std::unique_ptr<UPDATE_FILE_ENTRY_S[], UPDATE_FileTableFree>;

// CRC-32/MPEG-2 of the data area of an open package, streamed through one
// 256 KiB buffer. 0 and the CRC in *pulCrc, or -1.
int UPDATE_CountCrc(int iFd, uint32_t *pulCrc);
// The same CRC read and checked on two threads, each over one half of the
// data area with a 256 KiB buffer of its own. For the package tool on the
// build host; the updater keeps UPDATE_CountCrc (one thread, one buffer).
// fnShow, when set, is told the data-area bytes read so far (from the
// calling thread). 0 and the CRC, or -1.
using UPDATE_CRC_PROGRESS_FN = std::function<void(uint64_t ullDone)>;
int UPDATE_CountCrcTwoThreads(int iFd, uint32_t *pulCrc, const UPDATE_CRC_PROGRESS_FN &fnShow = {});
// 0 when the data area's CRC equals ulCrcNum, else -1.
int UPDATE_CheckCrc(uint32_t ulCrcNum, const char *pszBinFile);
// Copies ulFileLength bytes from ulFileOffset (or up to the end of the
// package) into a new file. 0 or -1.
int UPDATE_UnpackFile(const char *pszBinFile, uint32_t ulFileOffset, uint32_t ulFileLength,
                      const char *pszUnpackFileName);
// 1 when the path lies on tmpfs or ramfs, else 0.
int UPDATE_CheckFileFs(const char *pszPath);
// 1 when the package must be copied into RAM before a hand-over: it is not
// "/tmp/Program.bin" and not on a RAM file system; else 0.
int UPDATE_NeedRelocate(const char *pszBinFile);
// The folder of a package path whose last part is "Program.bin": the path
// up to its last '/' (kept), or "." for "Program.bin" alone. 0, or -1 for
// any other path.
int UPDATE_GetBinFileDir(const char *pszBinFile, char *pszDir, size_t ulSize);

// ---------------------------------------------------------------------------
// Package signature. A signed package carries a 128-byte block in the last
// bytes of the compatibility list field (file offsets 1920 to 2047): the
// magic "PKGSIG01", the key id (the first 8 bytes of the SHA-256 of the
// 32-byte raw Ed25519 public key), the 64-byte Ed25519 signature and 48 zero
// bytes. An unsigned package has zeros there, the field's old padding, so
// the package stays one file and an updater that knows nothing of
// signatures still reads it. The signed message is the magic followed by the
// SHA-256 of the whole file with the block taken as zero: the versions, the
// board list, the file table, the CRC text and the data area are all signed.

#define UPDATE_SIG_BLOCK_OFFSET 1920u
#define UPDATE_SIG_BLOCK_SIZE 128u
#define UPDATE_SIG_MAGIC "PKGSIG01"
#define UPDATE_SIG_MAGIC_SIZE 8u
#define UPDATE_SIG_KEY_ID_SIZE 8u
#define UPDATE_SIG_SIZE 64u
#define UPDATE_SIG_KEY_SIZE 32u  // raw Ed25519 public key
#define UPDATE_SHA256_SIZE 32u
#define UPDATE_SIG_MESSAGE_SIZE (UPDATE_SIG_MAGIC_SIZE + UPDATE_SHA256_SIZE)
// A signed package's board list ends, with its NUL, before the block.
#define UPDATE_SIGNED_COMPAT_MAX_LEN (UPDATE_SIG_BLOCK_OFFSET - UPDATE_VERSION_INFO_SIZE - 1u)
// A key id as text: 16 hexadecimal digits.
#define UPDATE_KEY_ID_TEXT_SIZE (2u * UPDATE_SIG_KEY_ID_SIZE + 1u)

struct UPDATE_SIG_BLOCK_S {
    unsigned char aucKeyId[UPDATE_SIG_KEY_ID_SIZE];
    unsigned char aucSig[UPDATE_SIG_SIZE];
};

// Decodes the 128 bytes at file offset 1920: 0 for a signature block (magic,
// then zeros after the signature), 1 when all 128 bytes are zero (unsigned),
// -1 for anything else (a board list that runs into the block, or a block
// broken on the way).
int UPDATE_ReadSigBlock(const unsigned char *pucBlock, UPDATE_SIG_BLOCK_S *pstBlock);
// The 128 bytes of a signature block.
void UPDATE_WriteSigBlock(const UPDATE_SIG_BLOCK_S *pstBlock, unsigned char *pucBlock);
// The key id of a raw public key, and its text (UPDATE_KEY_ID_TEXT_SIZE bytes).
void UPDATE_KeyId(const unsigned char *pucKey, unsigned char *pucKeyId);
void UPDATE_FormatKeyId(const unsigned char *pucKeyId, char *pszText);
// SHA-256 of a buffer; 0, or -1 when the library fails.
int UPDATE_Sha256(const void *pvData, size_t ulLength, unsigned char *pucDigest);
// The signed message of a package digest: magic, then the digest
// (UPDATE_SIG_MESSAGE_SIZE bytes).
void UPDATE_SigMessage(const unsigned char *pucDigest, unsigned char *pucMessage);
// 0 when pucSig is a valid Ed25519 signature of the message by the raw
// public key, else -1.
int UPDATE_VerifySig(const unsigned char *pucKey, const unsigned char *pucMessage, size_t ulLength,
                     const unsigned char *pucSig);

// One read of a package: the head as read, the data-area CRC and, when asked
// for, the SHA-256 of the file with the signature block as zero, fed chunk
// by chunk from the same 256 KiB buffer. A file shorter than the head is
// refused. 0, or -1 with the reason in *pReason.
struct UPDATE_PACKAGE_SCAN_S {
    unsigned char aucHead[UPDATE_PACKAGE_HEAD_SIZE];  // the block included
    uint32_t ulCrc;                                   // CRC-32/MPEG-2 of the data area
    unsigned char aucDigest[UPDATE_SHA256_SIZE];      // set only with bDigest
};
int UPDATE_ScanPackage(int iFd, bool bDigest, UPDATE_PACKAGE_SCAN_S *pstScan, std::string *pReason);

// The verdict on a scanned package's signature against a set of raw public
// keys: valid when a key of the set with the block's key id signed it.
enum UPDATE_SIG_VERDICT_E {
    UPDATE_SIG_VALID = 0,
    UPDATE_SIG_UNSIGNED,     // the block is all zero
    UPDATE_SIG_MALFORMED,    // neither a block nor zero
    UPDATE_SIG_UNKNOWN_KEY,  // no key of the set has the block's key id
    UPDATE_SIG_BAD,          // the signature does not match: changed after signing
};
int UPDATE_VerifyPackageSig(const UPDATE_PACKAGE_SCAN_S *pstScan, const unsigned char (*paucKeys)[UPDATE_SIG_KEY_SIZE],
                            size_t ulKeyCount, UPDATE_SIG_BLOCK_S *pstBlock);
// The verdict as a phrase for the log ("not signed", ...).
const char *UPDATE_SigVerdictText(int iVerdict);

// The raw public keys built into this updater (-DUPDATE_TRUSTED_KEYS): with
// none, packages are read as they always were; with one or more, every
// package must carry a valid signature by one of them.
size_t UPDATE_TrustedKeyCount();
// True when built with UPDATE_ALLOW_DOWNGRADE: a keyed lab build that keeps
// the version rules of an updater without keys.
bool UPDATE_DowngradeAllowed();
const unsigned char (*UPDATE_TrustedKeys())[UPDATE_SIG_KEY_SIZE];
// The keys live in one record of the binary that the package tool reads
// back from a built updater (pkgtool keys): the magic, the key count, the
// downgrade policy (1 when built with UPDATE_ALLOW_DOWNGRADE), two zero
// bytes, then the raw keys.
#define UPDATE_TRUST_RECORD_MAGIC "UPDTRST1"
#define UPDATE_TRUST_RECORD_HEAD_SIZE 12u
#define UPDATE_TRUST_RECORD_MAX_KEYS 64u
// The log-only line of an update run that says whether signatures are
// required and names the key ids.
void UPDATE_LogTrustedKeys();

// The device's check of a package before anything of it is used, in one
// read: its data-area CRC against ulCrcNum when bCheckCrc, and its signature
// whenever this updater holds trusted keys (a forced run included). With the
// version text and board list a caller has already read (both or neither,
// UPDATE_VERSION_INFO_SIZE and UPDATE_COMPAT_LIST_SIZE bytes), the signed
// head must hold those same bytes. 0 when the package may be
// used; UPDATE_PKG_CRC_BAD when the CRC does not match or the file cannot be
// read (the caller reports it as a CRC failure); UPDATE_PKG_SIG_REFUSED when
// the signature is refused (the reason is logged).
#define UPDATE_PKG_CRC_BAD (-1)
#define UPDATE_PKG_SIG_REFUSED (-2)
// The signed head's rollback floor goes to the optional pszFloor
// (UPDATE_FLOOR_SIZE bytes; "" without keys or floor); a floor field that
// is not a version is refused as UPDATE_PKG_SIG_REFUSED.
int UPDATE_CheckPackage(const char *pszBinFile, uint32_t ulCrcNum, bool bCheckCrc, const char *pszVersionInfo = nullptr,
                        const char *pszCompatList = nullptr, char *pszFloor = nullptr);

// ---------------------------------------------------------------------------
// Version facts of the device.

// Sizes of the texts the readers fill.
#define UPDATE_VERSION_LEN 128u     // PUB, NEW, INN (a value has at most 123 characters)
#define UPDATE_BUILD_DATE_LEN 11u   // year-month-day, up to 10 characters
#define UPDATE_BUILD_TIME_LEN 9u    // up to 8 characters
#define UPDATE_DATE_SUFFIX_LEN 10u  // ".yymmdd", at most 9 characters
#define UPDATE_VERSION_COPY_LEN 129u

// Reads "/program/.version", else "/.version". PUB, NEW and INN take
// UPDATE_VERSION_LEN bytes, the date UPDATE_BUILD_DATE_LEN and the time
// UPDATE_BUILD_TIME_LEN. Missing values are "Unknown" (date and time empty).
// 0, or -1 when the file cannot be opened.
int UPDATE_GetVersionInfo(char *pszPub, char *pszNew, char *pszInn, char *pszDate, char *pszTime);
// Appends ".yymmdd" of a "year-month-day" date to pszTarget (a buffer of
// ulTargetSize bytes); the suffix alone goes to pszSuffix
// (UPDATE_DATE_SUFFIX_LEN bytes). 0, or -1 when the target had to be cut.
int UPDATE_GetDateSuffix(const char *pszDate, char *pszSuffix, char *pszTarget, size_t ulTargetSize);

// Version grammar: 1 for a valid string, with the 5-character type, the
// 9-character value (buffers of 6 and 10 bytes) and the 'C' flag; else 0.
int ver_cmp_Parse(const char *pszVersion, char *pszType, char *pszValue, int *piCFlag);
// 1 when the image version is newer (the update may proceed), 0 or -1 when
// it is not.
int ver_cmp_Compare(const char *pszImageVersion, const char *pszBoardVersion);
// The comparison of a device that does not go back: no version passes for
// ending in 'T' (a 'T' at the end marks a test build of the version before
// it, and is dropped). 0 with *piOrder 1 (newer), 0 (the same) or -1 (older,
// or of another type); -1 when either is not a version of the grammar.
int ver_cmp_CompareStrict(const char *pszImageVersion, const char *pszBoardVersion, int *piOrder);

// 0 when the board type is among the first 64 entries of the list (entries
// matched on 19 characters), else -1. Splits the list in place.
int UPDATE_CheckBoardCompat(char *pszCompatList, const char *pszBoardType);
// The acceptance check of a package head: 0 to go on, -2 when the device's
// version cannot be read or the package is not newer, -3 when the board is
// not compatible. Sets *puCrcNum to the package's expected CRC. Splits both
// texts in place and fills the run's versions (the device's public and inner
// version, the package's public version).
// pszFloor: the package's rollback floor as UPDATE_CheckPackage read it.
int UPDATE_CheckUpdateValid(UPDATE_RUN_S *pstRun, uint16_t usForceFlag, char *pszVersionInfo, char *pszCompatList,
                            uint32_t *puCrcNum, const char *pszFloor = "");

// What the acceptance of a package judges.
struct UPDATE_ACCEPT_POLICY_S {
    uint16_t usForceFlag;       // the request's -f (yields only the version rules of an updater without keys)
    bool bCheckCrc;             // the data-area CRC
    bool bJudge;                // the file table, the board list and the version rules: a run's first check
    const uint32_t *pulCrcNum;  // the CRC to meet: null for the head's own; a later pass gives the accepted one
};
// The package as accepted: its head's version fields (the rollback floor of
// the signed head included) and, when judged, its file table.
struct UPDATE_ACCEPTED_S {
    int iVerdict;  // 0 or the run's code, as UPDATE_AcceptPackage returns it
    UPDATE_VERSION_FIELDS_S stImage;
    UniqueFileTable table;
};
// The one acceptance check of a package, before anything of it is used, in
// this order: the head read from the file; the signature where this updater
// holds keys (over the head it read); with bJudge the file table ("update
// failed! please try again!"), then the board list and the version rules
// (UPDATE_CheckUpdateValid, which fills the run's versions; "check update
// valid failed."); last the data-area CRC when asked for. A head that
// cannot be read and a CRC that does not match are reported as a CRC
// failure ("update check crc failed."); a refused signature names its own
// cause. The verdict is 0, UPDATE_ERR_CRC, UPDATE_ERR_FAILED, or the check's
// -2 or -3.
UPDATE_ACCEPTED_S UPDATE_AcceptPackage(const char *pszBinFile, const UPDATE_ACCEPT_POLICY_S &stPolicy,
                                       UPDATE_RUN_S *pstRun);

// The rules of the acceptance check on facts given rather than read: the
// board type in the list (else -3), then, unless forced, the image's public
// version newer than the device's (else -2). The check runs them on the
// device's own facts; the package tool on the facts a person names.
// Splits the list in place.
int UPDATE_JudgePackage(uint16_t usForceFlag, char *pszCompatList, const char *pszBoardType, const char *pszLocalPub,
                        const char *pszLocalInner, const UPDATE_VERSION_FIELDS_S *pstImage);

// ---------------------------------------------------------------------------
// Rollback rules. An updater that holds trusted keys never goes back: a
// forced run compares versions too, no version passes for its 'T', a package
// of the device's own version may be installed again, and a package never
// goes below the rollback floor the device keeps (the highest floor of the
// packages it installed whole). Built with UPDATE_ALLOW_DOWNGRADE such an
// updater (a lab build) keeps the rules of an updater without keys.
struct UPDATE_ROLLBACK_S {
    bool bGuarded;                    // the rules above apply
    char szFloor[UPDATE_FLOOR_SIZE];  // the device's floor, "" for none
};
// The rules of this updater on this device: 0, or -1 when the kept floor
// cannot be read (logged; the package is then refused).
int UPDATE_GetRollbackRule(UPDATE_ROLLBACK_S *pstRule);
// The floor field of a head (UPDATE_FLOOR_SIZE bytes): 0 with the text in
// pszFloor ("" when the field is all zero), -1 when it is not a version
// text that ends inside the field.
int UPDATE_ReadFloorField(const unsigned char *pucField, char *pszFloor);
// The version part of the acceptance check: 0 to go on, else -2 (logged).
int UPDATE_JudgeVersion(uint16_t usForceFlag, const char *pszLocalPub, const UPDATE_VERSION_FIELDS_S *pstImage,
                        const UPDATE_ROLLBACK_S *pstRule);
// After a package with a floor was installed whole by an updater that
// holds keys: the device keeps the higher of its floor and the package's,
// replaced whole. 0, or -1 (logged).
int UPDATE_KeepFloor(const char *pszPackageFloor);

// Prints the inner version (mode 0) or the version report (mode 20).
void UPDATE_ShowVersion(int iMode);

// The update request, one per run, and the context that the worker hands to
// the component driver and the slave-chip step. Read by every module; filled
// by the command line.
#pragma once

#include <cstdint>

#define UPDATE_PASS_ON_SIZE 512
#define UPDATE_PATH_SIZE 512

// Component bits; bit i names the i-th sub-image of the package.
enum UPDATE_COMPONENT_E : uint16_t {
    UPDATE_COMP_UIMAGE = 0x001,
    UPDATE_COMP_PROGRAM = 0x002,
    UPDATE_COMP_UBOOT = 0x004,
    UPDATE_COMP_CONFIG = 0x008,
    UPDATE_COMP_BOOTLOGO = 0x010,
    UPDATE_COMP_ACTIVEX = 0x020,
    UPDATE_COMP_UPDATER = 0x040,
    UPDATE_COMP_OEM = 0x080,
    UPDATE_COMP_SLAVE_UBOOT = 0x100,
    UPDATE_COMP_SLAVE_KERNEL = 0x200,
    UPDATE_COMP_SLAVE_PROGRAM = 0x400,
    UPDATE_COMP_TVCONFIG = 0x800,
    UPDATE_COMP_ALL = 0x0A3,
};
// The last component bit; common/component.h names every component.
#define UPDATE_COMPONENT_LAST_BIT 11

enum UPDATE_TRANS_TYPE_E : uint16_t {
    UPDATE_TRANS_TFTP = 0,
    UPDATE_TRANS_FTP = 1,
    UPDATE_TRANS_LOCAL = 3,
    UPDATE_TRANS_HTTP = 5,
};

enum UPDATE_INFO_TYPE_E : uint16_t {
    UPDATE_INFO_INNER_VERSION = 0,
    UPDATE_INFO_VERSION = 20,
    UPDATE_INFO_HELP = 30,
};

struct UPDATE_OPTION_S {
    uint16_t usUpdateType;
    uint16_t usInfoType;
    uint16_t usTransType;
    uint16_t usForceFlag;
    uint16_t usReboot;
    uint16_t usDebug;
    uint16_t usPathSet;
    uint16_t usCheckOnly;
    uint16_t usFixEnv;
    uint16_t usFixArg;
    char szRemoteAddr[32];
    char szUserName[32];
    char szPassword[32];
    char szPath[512];
    char szUrl[256];
};

struct UPDATE_FILE_ENTRY_S;
struct UPDATE_BOARD_S;

#define UPDATE_RUN_VERSION_LEN 129u
#define UPDATE_RUN_ANSWER_SIZE 512u

// What one run has learnt, handed to every step that needs it: the board
// profile it runs on, the versions the acceptance check read (the device's
// public and inner version, the package's public version; "" before the
// check), whether the device's daemons are stopped, and the answer given at
// the console.
struct UPDATE_RUN_S {
    const UPDATE_BOARD_S *pstBoard;
    char szLocalPub[UPDATE_RUN_VERSION_LEN];
    char szLocalInner[UPDATE_RUN_VERSION_LEN];
    char szImagePub[UPDATE_RUN_VERSION_LEN];
    bool bDaemonsKilled;
    char szAnswer[UPDATE_RUN_ANSWER_SIZE];
};

// Built by the worker's procedure and shared by every pass of the driver.
struct UPDATE_DRIVER_CTX_S {
    UPDATE_RUN_S *pstRun;
    const UPDATE_OPTION_S *pstOption;
    uint32_t ulUpdateType;                     // component bits of the current pass
    const char *pszName;                       // "All.bin" or the component's sub-image name
    const char *pszBinFile;                    // local package path
    const UPDATE_FILE_ENTRY_S *pstFileStruct;  // the package's file table, owned by the worker
    uint32_t ulCrcNum;                         // expected CRC of the data area
};

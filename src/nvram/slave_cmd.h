// The pieces of the slave boot command fix-up: the memory layouts, the
// splitters and the rebuild of "slave_bootcmd". Used inside the nvram module
// and by its tests.
#pragma once

#include <cstddef>
#include <cstdint>

// One memory layout of the slave chip: where the first, second and third
// "sf read" load to, and what "bootm" receives.
struct UPDATE_SLAVE_MEM_S {
    uint8_t ucSlaveType;
    uint32_t ulLoadAddr1;
    uint32_t ulLoadAddr2;
    uint32_t ulLoadAddr3;
};

// Size of a value with its string end (the nvram record's value field).
#define UPDATE_SLAVE_CMD_LEN 1024
// Entries of a command list and of a word list: 32 and a closing entry.
#define UPDATE_SLAVE_CMD_LIST_LEN 33
#define UPDATE_SLAVE_CMD_MAX_ARGS 32

// Reads "slave_bootcmd", rebuilds it for layout ucSlaveType when its
// addresses do not match and stores the new value. 0, the get or set
// operation's -2, or the rebuild's result.
int update_nvram_FixupSlaveCmdEnv4Hi3536(uint8_t ucSlaveType);

// Analyses pszValue (cut up in place) for layout ucSlaveType. When it needs
// new addresses, the new value goes to pszNewValue (room for
// UPDATE_SLAVE_CMD_LEN bytes) and *pbChanged is 1; otherwise *pbChanged is 0
// and pszNewValue is left alone. A new value that would not fit is refused.
// 0 or -1.
int update_nvram_ProcSlaveBootCmd(char *pszValue, char *pszNewValue, int *pbChanged, uint8_t ucSlaveType);

// Splits a command list at ";" in place (not inside single quotes, not after a
// backslash, not at the first character of a command). Returns the number of
// commands; ppcList (room for UPDATE_SLAVE_CMD_LIST_LEN entries) receives the
// first of them. A text of UPDATE_SLAVE_CMD_LEN characters or more has none.
int update_nvram_SplitCmd(char *pszCmd, char **ppcList);

// Splits one command into words at blanks and tabs, in place. ppcWords (room
// for UPDATE_SLAVE_CMD_LIST_LEN entries) is closed with a null entry. At most
// UPDATE_SLAVE_CMD_MAX_ARGS words are taken.
int update_nvram_ParseLine(char *pszLine, char **ppcWords);

// Parses "bootm ADDR1 ADDR2 [ADDR3]" (hexadecimal; a missing third address
// is 0), in place. 0 or -1.
int update_nvram_ParseBootm(char *pszCmd, uint32_t *pulAddr1, uint32_t *pulAddr2, uint32_t *pulAddr3);

// Writes one command of the new list and its ";" at pszOut, which has room
// for ulRoom bytes: with bReplace 0 the old command unchanged; else an
// "sf read" to ulAddr followed by one blank and what follows the address
// word of the old command. Returns the length written, or -1 when it would
// not fit with its string end.
int update_nvram_MakeSfReadCmd(const char *pszOld, uint32_t ulAddr, int bReplace, char *pszOut, size_t ulRoom);

// Writes the new "bootm" (three addresses for a list of five commands, else
// two) at pszOut, which has room for ulRoom bytes. The length written, or -1
// when it would not fit with its string end.
int update_nvram_MakeBootmCmd(int iCmdCount, uint32_t ulAddr1, uint32_t ulAddr2, uint32_t ulAddr3, char *pszOut,
                              size_t ulRoom);

// The layout numbered ucSlaveType, or null.
const UPDATE_SLAVE_MEM_S *update_nvram_GetSlaveMemInfo(uint8_t ucSlaveType);

// The slave chip's boot command ("slave_bootcmd") for its memory layout: its
// "sf read" commands and its "bootm" get the load addresses of the layout of
// the software being installed; everything else in the list is kept.
#include "nvram/slave_cmd.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/log.h"
#include "common/util.h"
#include "nvram/nvram.h"

namespace {

constexpr const char SLAVE_BOOTCMD_NAME[] = "slave_bootcmd";
constexpr const char BLANKS[] = " \t";
// Four commands are one leading command, two reads and a "bootm" with two addresses; five have a
// third read and a third address.
constexpr int MIN_CMDS = 4;
constexpr int MAX_CMDS = 5;

// The split, the rebuilt text and the copy back into the record all work on whole buffers of this
// one size.
static_assert(sizeof(UPDATE_NVRAM_ENV_S::szValue) == UPDATE_SLAVE_CMD_LEN, "a value fills the record's field");

// One row per memory layout: the type, then the load addresses for the first, second and third "sf
// read", which "bootm" repeats in the same order.
const UPDATE_SLAVE_MEM_S g_astSlaveMem[] = {
    {1, 0x91000000u, 0x92000000u, 0x93000000u},
    {0, 0x61000000u, 0x62000000u, 0x63000000u},
};

// printf at pszOut within ulRoom bytes: the length, or -1 when the text and
// its string end would not fit.
__attribute__((format(printf, 3, 4))) int Put(char *pszOut, size_t ulRoom, const char *pszFmt, ...)
{
    va_list args;
    va_start(args, pszFmt);
    const int iLen = vsnprintf(pszOut, ulRoom, pszFmt, args);
    va_end(args);
    // vsnprintf returns the length the full text needs without its string end, so a length equal
    // to the room is already cut: with 10 bytes, 9 characters fit and 10 give -1.
    return iLen < 0 || static_cast<size_t>(iLen) >= ulRoom ? -1 : iLen;
}

// What follows the third word ("sf", "read", the address) of a command.
const char *AfterAddressWord(const char *pszCmd)
{
    // Each round skips blanks, then one word. "sf read 0x61000000 0x80000 0x400000" leaves "
    // 0x80000 0x400000", with its leading blank; a command of three words or fewer leaves "".
    for (int i = 0; i < 3; ++i) {
        pszCmd += strspn(pszCmd, BLANKS);
        pszCmd += strcspn(pszCmd, BLANKS);
    }
    return pszCmd;
}

uint32_t Hex(const char *pszWord)
{
    // Base 16 takes the word with or without "0x"; a word that starts with no hex digit gives 0.
    return static_cast<uint32_t>(strtoul(pszWord, nullptr, 16));
}

// The "%#lx" formats need an unsigned long, and a variadic call does not widen a uint32_t to it.
unsigned long Lx(uint32_t ulValue)
{
    return ulValue;
}

void LogCommands(const char *pszStep, char (*pcTmpArgv)[UPDATE_SLAVE_CMD_LEN], int iCount)
{
    for (int i = 0; i < iCount; ++i) {
        UPDATE_LOG("[%s]%s pcTmpArgv[%d]=%s, argc %d", "update_nvram_ProcSlaveBootCmd", pszStep, i, pcTmpArgv[i],
                   iCount);
    }
}

}  // namespace

const UPDATE_SLAVE_MEM_S *update_nvram_GetSlaveMemInfo(uint8_t ucSlaveType)
{
    for (const UPDATE_SLAVE_MEM_S &stMem : g_astSlaveMem) {
        if (stMem.ucSlaveType == ucSlaveType) {
            return &stMem;
        }
    }
    return nullptr;
}

// Cuts the text in place at each ";" outside single quotes and not behind a backslash, so the list
// entries point into pszCmd and live as long as it does. The count keeps rising when the list is
// full, though no further entry is stored: the caller has to check it before using the list.
int update_nvram_SplitCmd(char *pszCmd, char **ppcList)
{
    // The bounded length check comes first because the loop below runs to the string end; a null
    // or unterminated text counts as no commands.
    if (pszCmd == nullptr || strnlen(pszCmd, UPDATE_SLAVE_CMD_LEN) >= UPDATE_SLAVE_CMD_LEN) {
        return 0;
    }
    int iCount = 0;
    char *pszStart = pszCmd;
    bool bQuoted = false;
    for (char *p = pszCmd; *p != '\0'; ++p) {
        const bool bEscaped = p > pszCmd && p[-1] == '\\';
        if (*p == '\'' && !bEscaped) {
            // A ";" at the very start of a command does not split, so "a;;b" gives "a" and ";b"
            // rather than an empty command.
            bQuoted = !bQuoted;
        } else if (*p == ';' && !bQuoted && !bEscaped && p != pszStart) {
            *p = '\0';
            if (iCount < UPDATE_SLAVE_CMD_LIST_LEN) {
                ppcList[iCount] = pszStart;
            }
            ++iCount;
            pszStart = p + 1;
        }
    }
    // The end of the text closes the last command; a ";" at the very end
    // leaves no empty command behind it.
    if (*pszStart != '\0') {
        if (iCount < UPDATE_SLAVE_CMD_LIST_LEN) {
            ppcList[iCount] = pszStart;
        }
        ++iCount;
    }
    return iCount;
}

// Cuts the line in place at blanks; the words point into pszLine. The array needs one slot more
// than UPDATE_SLAVE_CMD_MAX_ARGS for the closing null pointer. A null line gives 0 words.
int update_nvram_ParseLine(char *pszLine, char **ppcWords)
{
    int iCount = 0;
    for (char *p = pszLine; p != nullptr;) {
        p += strspn(p, BLANKS);
        if (*p == '\0') {
            break;
        }
        ppcWords[iCount++] = p;
        p += strcspn(p, BLANKS);
        // The last word already ends with the text's own string end; stepping over it would read
        // beyond the line.
        if (*p == '\0') {
            break;
        }
        *p++ = '\0';
        if (iCount == UPDATE_SLAVE_CMD_MAX_ARGS) {
            UPDATE_LOG("** Too many args (max. %d), parsed %d **", UPDATE_SLAVE_CMD_MAX_ARGS, iCount);
            break;
        }
    }
    ppcWords[iCount] = nullptr;
    return iCount;
}

// Cuts pszCmd into words and reads two or three addresses: "bootm 0x61000000 0x62000000" has three
// words and gives a third address of 0. With another word count the outputs stay untouched.
int update_nvram_ParseBootm(char *pszCmd, uint32_t *pulAddr1, uint32_t *pulAddr2, uint32_t *pulAddr3)
{
    char *apcWords[UPDATE_SLAVE_CMD_LIST_LEN] = {};
    const int iCount = update_nvram_ParseLine(pszCmd, apcWords);
    if (iCount != 3 && iCount != 4) {
        return -1;
    }
    *pulAddr1 = Hex(apcWords[1]);
    *pulAddr2 = Hex(apcWords[2]);
    *pulAddr3 = iCount == 4 ? Hex(apcWords[3]) : 0;
    // The blanks are string ends by now, so pszCmd prints only as far as its first word.
    UPDATE_LOG("OK, SlaveCmd Env (%s) argc %d OK", pszCmd, iCount);
    return 0;
}

int update_nvram_MakeSfReadCmd(const char *pszOld, uint32_t ulAddr, int bReplace, char *pszOut, size_t ulRoom)
{
    if (bReplace == 0) {
        // The split removed the ";" after each command, so it is put back here.
        return Put(pszOut, ulRoom, "%s;", pszOld);
    }
    // The new address replaces the old address word whatever its width; one
    // blank separates it from the rest, which starts with the old blank.
    return Put(pszOut, ulRoom, "sf read %#lx %s;", Lx(ulAddr), AfterAddressWord(pszOld));
}

int update_nvram_MakeBootmCmd(int iCmdCount, uint32_t ulAddr1, uint32_t ulAddr2, uint32_t ulAddr3, char *pszOut,
                              size_t ulRoom)
{
    if (iCmdCount == MAX_CMDS) {
        return Put(pszOut, ulRoom, "bootm %#lx %#lx %#lx", Lx(ulAddr1), Lx(ulAddr2), Lx(ulAddr3));
    }
    // "bootm" closes the list, so no ";" follows it.
    return Put(pszOut, ulRoom, "bootm %#lx %#lx", Lx(ulAddr1), Lx(ulAddr2));
}

// Splits pszValue in place and builds the replacement in pszNewValue, which must hold
// UPDATE_SLAVE_CMD_LEN bytes. pszNewValue is written only when *pbChanged becomes 1; on a failure,
// or when nothing needs fixing, it stays as it was.
int update_nvram_ProcSlaveBootCmd(char *pszValue, char *pszNewValue, int *pbChanged, uint8_t ucSlaveType)
{
    *pbChanged = 0;
    char *apcList[UPDATE_SLAVE_CMD_LIST_LEN] = {};
    const int iCount = update_nvram_SplitCmd(pszValue, apcList);
    if (iCount < MIN_CMDS || iCount > MAX_CMDS) {
        UPDATE_LOG("Failed to decode bootcmd");
        return -1;
    }
    // Each row can hold a whole value, so no single command is cut by the copy.
    char pcTmpArgv[MAX_CMDS][UPDATE_SLAVE_CMD_LEN] = {};
    for (int i = 0; i < iCount; ++i) {
        UPDATE_LOG("[%s]0. argv[%d]=%s, argc %d", __func__, i, apcList[i], iCount);
        UPDATE_CopyField(pcTmpArgv[i], apcList[i]);
    }

    uint32_t aulOld[3] = {};
    // The boot command is found by its place at the end of the list, not by its name.
    char *pszBootm = pcTmpArgv[iCount - 1];
    const int iRet = update_nvram_ParseBootm(pszBootm, &aulOld[0], &aulOld[1], &aulOld[2]);
    if (iRet != 0) {
        UPDATE_LOG("Ooo, SlaveCmd Env (%s) parse err!!! ret %d", pszBootm, iRet);
        return iRet;
    }
    LogCommands("0.1.", pcTmpArgv, iCount);

    const UPDATE_SLAVE_MEM_S *pstMem = update_nvram_GetSlaveMemInfo(ucSlaveType);
    if (pstMem == nullptr) {
        UPDATE_LOG("Failed to get img slave mem info");
        return -1;
    }
    const uint32_t aulNew[3] = {pstMem->ulLoadAddr1, pstMem->ulLoadAddr2, pstMem->ulLoadAddr3};
    // Only the addresses in "bootm" are compared, not those of the reads. A missing third address
    // is 0, which equals no address in the table.
    if (aulOld[0] == aulNew[0] || aulOld[1] == aulNew[1] || aulOld[2] == aulNew[2]) {
        UPDATE_LOG("[%s]SlaveCmd Env Is Correct (%#lx, %#lx, %#lx), nothing to fix up.", __func__, Lx(aulOld[0]),
                   Lx(aulOld[1]), Lx(aulOld[2]));
        return 0;
    }
    UPDATE_LOG("[%s]SlaveCmd Env Is InCorrect, Need to fix up to newValue(%#lx, %#lx, %#lx).", __func__,
               Lx(aulNew[0]), Lx(aulNew[1]), Lx(aulNew[2]));
    LogCommands("0.2.", pcTmpArgv, iCount);

    // Command 0 as it is, the "sf read" commands with their new addresses,
    // then the new "bootm", each piece right after the one before.
    char szNew[UPDATE_SLAVE_CMD_LEN] = {};
    size_t ulLen = 0;
    for (int i = 0; i < iCount; ++i) {
        char *pszOut = szNew + ulLen;
        // The room includes the string end, which the next piece overwrites. Put accepts only
        // lengths below the room, so ulLen stays inside szNew and this never wraps.
        const size_t ulRoom = sizeof(szNew) - ulLen;
        int iLen;
        if (i == iCount - 1) {
            iLen = update_nvram_MakeBootmCmd(iCount, aulNew[0], aulNew[1], aulNew[2], pszOut, ulRoom);
        } else {
            // Command i loads to address i - 1. For layout 0 and four commands the reads get
            // 0x61000000 and 0x62000000, and "bootm" names the same two. Command 0 has no address,
            // hence the test before the index.
            iLen = update_nvram_MakeSfReadCmd(pcTmpArgv[i], i > 0 ? aulNew[i - 1] : 0, i > 0, pszOut, ulRoom);
        }
        if (iLen < 0) {
            UPDATE_LOG("[%s]SlaveCmd Env new value would exceed %d characters, not fixed up.", __func__,
                       UPDATE_SLAVE_CMD_LEN - 1);
            return -1;
        }
        ulLen += static_cast<size_t>(iLen);
    }
    // The full buffer is copied, zeros behind the text included, so nothing of an older value
    // remains after it.
    memcpy(pszNewValue, szNew, sizeof(szNew));
    *pbChanged = 1;
    return 0;
}

int update_nvram_FixupSlaveCmdEnv4Hi3536(uint8_t ucSlaveType)
{
    UPDATE_NVRAM_ENV_S stEnv = {};
    UPDATE_CopyField(stEnv.szName, SLAVE_BOOTCMD_NAME);
    int iRet = update_nvram_GetEnv(&stEnv);
    if (iRet != 0) {
        UPDATE_LOG("faild to get etnv, name %s", stEnv.szName);
        return iRet;
    }
    // Logged before the next step, which cuts szValue at its separators; the error message below
    // can then show just the first command.
    UPDATE_LOG("%s", stEnv.szValue);

    char szNewValue[UPDATE_SLAVE_CMD_LEN] = {};
    int bChanged = 0;
    iRet = update_nvram_ProcSlaveBootCmd(stEnv.szValue, szNewValue, &bChanged, ucSlaveType);
    if (iRet != 0) {
        UPDATE_LOG("[%s:%d]Proc SlaveBootCmd Env %s=>%s err, bChanged %d, ret %d", __func__, __LINE__, stEnv.szName,
                   stEnv.szValue, bChanged, iRet);
        return iRet;
    }
    // A value that is already right is not stored again.
    if (bChanged == 0) {
        return 0;
    }
    memcpy(stEnv.szValue, szNewValue, sizeof(stEnv.szValue));
    iRet = update_nvram_SetEnv(&stEnv);
    if (iRet != 0) {
        UPDATE_LOG("[%s:%d]To Fixed up Env %s=>%s err, ret %d", __func__, __LINE__, stEnv.szName, szNewValue, iRet);
        return iRet;
    }
    UPDATE_LOG("[%s]Fixed up Env&Value::: %s => %s OK ", __func__, stEnv.szName, szNewValue);
    return 0;
}

// Returns 0 and logs success both when the command was rewritten and when it needed no change;
// otherwise passes on the failing step's result.
int update_nvram_UpdateEnv(uint8_t ucSlaveType)
{
    const int iRet = update_nvram_FixupSlaveCmdEnv4Hi3536(ucSlaveType);
    if (iRet != 0) {
        UPDATE_LOG("\nFailed to update main env");
    } else {
        UPDATE_LOG("\nsuccess to update env");
    }
    return iRet;
}

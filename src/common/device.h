// Facts of the device that the updater runs on (board type, boot loader
// version, root file system kind, its MTD partitions, the processes above
// this one), the stop of its application daemons and of the JFFS2 garbage
// collectors.
// Read by the acceptance check, the boot environment rule, the flash writer
// and the version text; the daemons are stopped by the worker's procedure
// and the single-image mode before flash is written.
#pragma once

#include <cstddef>

struct UPDATE_RUN_S;

// Length of the board type and boot loader version buffers (cut to 127
// characters).
#define UPDATE_PROC_TEXT_LEN 128u

// First line of "/proc/board_type" or "/proc/uboot_rev" without its line
// end, cut to fit ulSize; "Unknown" and -1 when it cannot be read.
int UPDATE_GetBoardType(char *pszBoardType, size_t ulSize);
int UPDATE_GetUbootVersion(char *pszUbootVersion, size_t ulSize);

// The root file system, as the first line of the kernel command line names
// it: the first of yaffs2, jffs2 and squashfs that it names, else a UBI root
// (a line that names none of them, or that cannot be read).
enum UPDATE_ROOT_FS_E {
    UPDATE_ROOT_FS_YAFFS2,
    UPDATE_ROOT_FS_JFFS2,
    UPDATE_ROOT_FS_SQUASHFS,
    UPDATE_ROOT_FS_UBI,
};
UPDATE_ROOT_FS_E UPDATE_GetRootFs();
// 0 when the kernel command line names that root file system, else -1.
int UPDATE_IsRootFsYaffs2();
int UPDATE_IsRootFsJffs2();
int UPDATE_IsRootFsSquashfs();

// Set once the run has stopped the device's programs or is about to make its
// first change to the device: from then on a failed run reboots (unless it
// left a boot partition incomplete); before, there is nothing to restart and
// nothing new to boot.
extern int g_iUpdateDeviceChanged;
// Stops the device's application daemons ("killall daemon core") and gives
// them a second to end, once per run: nothing when the run has stopped them
// already.
void UPDATE_KillDaemons(UPDATE_RUN_S *pstRun);

// Number of lines of "/proc/mtd" that begin with "mtd".
int UPDATE_GetMtdCount();
// True when this machine looks like a board: it has an MTD device (a line of
// "/proc/mtd") or the board's type entry ("/proc/board_type"). A workstation
// has neither.
bool UPDATE_IsBoard();
// Stops the JFFS2 garbage collector of every MTD partition.
void UPDATE_KillJffs2Gc();

// True when process lPid (above 1) is a parent of this process, or a parent
// of a parent, up to 64 generations.
bool UPDATE_IsAncestor(long lPid);

// Every fixed path of the system, in one place, and the run's private work
// folder.
#pragma once

#include <cstddef>
#include <string>

// Files of the update run.
inline constexpr const char UPDATE_PATH_LOG[] = "/var/log/update.log";
inline constexpr const char UPDATE_PATH_RECORD[] = "/var/runtime/log/update_record.log";
inline constexpr const char UPDATE_PATH_RATE[] = "/tmp/update_rate.log";
// The status document of the running update, and the last one kept beside
// the record file over the reboot.
inline constexpr const char UPDATE_PATH_STATUS[] = "/tmp/update_status.json";
inline constexpr const char UPDATE_PATH_STATUS_LAST[] = "/var/runtime/log/update_last.json";
inline constexpr const char UPDATE_PATH_DOWNLOAD_STAT[] = "/tmp/download_stat.log";
inline constexpr const char UPDATE_PATH_TMP[] = "/tmp";
inline constexpr const char UPDATE_PATH_PACKAGE[] = "/tmp/Program.bin";
inline constexpr const char UPDATE_PACKAGE_NAME[] = "Program.bin";
// Where a package's updater of an earlier kind runs from: it counts as
// running in RAM.
inline constexpr const char UPDATE_PATH_PKG_UPDATER[] = "/tmp/busybox";
// An updater the device may have placed in RAM itself.
inline constexpr const char UPDATE_PATH_TMP_UPDATE[] = "/tmp/update";
// Files of the customization archive's "oem" folder.
inline constexpr const char UPDATE_OEM_MANU_INFO[] = "manuinfo.txt";
inline constexpr const char UPDATE_OEM_MANU_MERGED[] = "manuinfoTmp.txt";
inline constexpr const char UPDATE_OEM_CFG_INFO[] = "cfginfo.txt";
inline constexpr const char UPDATE_PATH_REBOOT_SCRIPT[] = "/tmp/reboot";
// One updater at a time: the lock that an update run holds until it ends,
// and the variable that hands it to the re-executed image and the package's
// updater.
inline constexpr const char UPDATE_PATH_RUN_LOCK[] = "/tmp/update_run.lock";
inline constexpr const char UPDATE_ENV_RUN_LOCK_FD[] = "UPDATE_RUN_LOCK_FD";

// The run's own intermediate files live in a private folder of root's
// (mode 0700, made by mkdtemp), never at fixed names in the shared "/tmp":
// nobody else can plant, swap or read them. Their names in that folder:
inline constexpr const char UPDATE_WORK_TEMPLATE[] = "/tmp/update.XXXXXX";
inline constexpr const char UPDATE_WORK_MEM_UPDATE[] = "memupdate";  // the relocated copy
inline constexpr const char UPDATE_WORK_PKG_UPDATER[] = "busybox";   // the package's updater, the applet host
inline constexpr const char UPDATE_WORK_PS_RESULT[] = "psResult";
inline constexpr const char UPDATE_WORK_CUSTOM_ZIP[] = "custom.zip";
inline constexpr const char UPDATE_WORK_OEM_DIR[] = "oem";          // the archive unpacks its "oem" folder here
inline constexpr const char UPDATE_WORK_CFG_INFO[] = "cfginfo.txt";  // the language configuration

// Makes a new work folder and makes it the process's: 0, or -1 (logged).
int UPDATE_CreateWorkDir();
// Takes the work folder that holds the running program (the relocated copy,
// or the package's updater that a run extracted) as the process's: 0 when
// the program runs from one (a folder of the template's form, of root's,
// mode 0700, not a link), else -1. Such a process does not remove it unless
// it runs from the relocated copy, whose run made it.
int UPDATE_AdoptWorkDir(const char *pszExe);
// True when the path is the file NAME in a work folder (of the template's
// form, of root's, mode 0700, not a link).
bool UPDATE_IsWorkFile(const char *pszPath, const char *pszName);
// The process's work folder, or "" while it has none.
const char *UPDATE_WorkDir();
// NAME in the work folder; one is made when the process has none yet. ""
// when none can be made.
std::string UPDATE_WorkPath(const char *pszName);
// Removes the work folder with everything in it, when this process's run
// made it; forgets it either way.
void UPDATE_RemoveWorkDir();
// Sets the work folder (tests); "" forgets it. The folder is not removed.
void UPDATE_SetWorkDir(const char *pszDir);

// The running executable and the applet host of the single-image mode.
inline constexpr const char UPDATE_PATH_SELF_EXE[] = "/proc/self/exe";
// The path of the running executable holds fewer than this many characters.
inline constexpr size_t UPDATE_SELF_PATH_SIZE = 64;
// Reads the path of the running executable into szPath: 0, or -1 with
// errno (ENAMETOOLONG for a path that does not fit).
int UPDATE_ReadSelfPath(char (&szPath)[UPDATE_SELF_PATH_SIZE]);
inline constexpr const char UPDATE_PATH_SYSTEM_BUSYBOX[] = "/bin/busybox";
inline constexpr const char UPDATE_PATH_SHELL[] = "/bin/sh";

// Facts of the device.
inline constexpr const char UPDATE_PATH_PROGRAM_VERSION[] = "/program/.version";
inline constexpr const char UPDATE_PATH_ROOT_VERSION[] = "/.version";
inline constexpr const char UPDATE_PATH_BOARD_TYPE[] = "/proc/board_type";
inline constexpr const char UPDATE_PATH_UBOOT_REV[] = "/proc/uboot_rev";
inline constexpr const char UPDATE_PATH_CMDLINE[] = "/proc/cmdline";
inline constexpr const char UPDATE_PATH_NVRAM_INFO[] = "/proc/nvram";
inline constexpr const char UPDATE_PATH_MTD_LIST[] = "/proc/mtd";
inline constexpr const char UPDATE_PATH_DEVCAP[] = "/var/devcap/devcap.xml";

// Devices and hooks of the board.
inline constexpr const char UPDATE_PATH_RESET_HOOK[] = "/proc/rmc/test";
inline constexpr const char UPDATE_PATH_NVRAM_DEVICE[] = "/dev/hal_nvram";
inline constexpr const char UPDATE_PATH_ENV_MTD[] = "/dev/mtd2";
inline constexpr const char UPDATE_PATH_BACKENV_MTD[] = "/dev/mtd7";
inline constexpr const char UPDATE_PATH_WHOLE_CHIP[] = "/dev/mtd0";
inline constexpr const char UPDATE_PATH_UBI_VOLUME[] = "/dev/ubi0_0";

// Flash tools of the platform.
inline constexpr const char UPDATE_PATH_NANDWRITE[] = "/usr/sbin/nandwrite";
inline constexpr const char UPDATE_PATH_NANDWRITE_MBOOT[] = "/usr/sbin/nandwrite_mboot";
inline constexpr const char UPDATE_PATH_UBIUPDATEVOL[] = "/usr/sbin/ubiupdatevol";

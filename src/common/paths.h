// Every fixed path of the system, in one place.
#pragma once

#include <cstddef>

// Files of the update run.
inline constexpr const char UPDATE_PATH_LOG[] = "/var/log/update.log";
inline constexpr const char UPDATE_PATH_RECORD[] = "/var/runtime/log/update_record.log";
// The rollback floor a device with trusted keys keeps beside the record.
inline constexpr const char UPDATE_PATH_ROLLBACK_FLOOR[] = "/var/runtime/log/update_floor";
inline constexpr const char UPDATE_PATH_RATE[] = "/tmp/update_rate.log";
// The status document of the running update, and the last one kept beside
// the record file over the reboot.
inline constexpr const char UPDATE_PATH_STATUS[] = "/tmp/update_status.json";
inline constexpr const char UPDATE_PATH_STATUS_LAST[] = "/var/runtime/log/update_last.json";
inline constexpr const char UPDATE_PATH_DOWNLOAD_STAT[] = "/tmp/download_stat.log";
inline constexpr const char UPDATE_PATH_TMP[] = "/tmp";
inline constexpr const char UPDATE_PATH_PACKAGE[] = "/tmp/Program.bin";
inline constexpr const char UPDATE_PACKAGE_NAME[] = "Program.bin";
// Names in "/tmp" that other programs see (every package's updater, the
// platform's tools): each is claimed for the run (common/trust.h), so that
// nothing another user put there is used or written through.
// The relocated copy of the updater: a process running from it is in RAM.
inline constexpr const char UPDATE_PATH_MEM_UPDATE[] = "/tmp/memupdate";
// Where the package's updater is extracted to and run from (it counts as
// running in RAM), and the applet host of the flash writer.
inline constexpr const char UPDATE_PATH_PKG_UPDATER[] = "/tmp/busybox";
// An updater the device may have placed in RAM itself.
inline constexpr const char UPDATE_PATH_TMP_UPDATE[] = "/tmp/update";
// The output of the instance count.
inline constexpr const char UPDATE_PATH_PS_RESULT[] = "/tmp/psResult";
// The customization archive and the folder it unpacks its "oem" folder into,
// the boot logo and the packed resources handed to the flash tool, and the
// language configuration handed to the loader.
inline constexpr const char UPDATE_PATH_CUSTOM_ZIP[] = "/tmp/custom.zip";
inline constexpr const char UPDATE_PATH_OEM_DIR[] = "/tmp/oem";
inline constexpr const char UPDATE_PATH_CFG_INFO[] = "/tmp/cfginfo.txt";
// Files of the customization archive's "oem" folder.
inline constexpr const char UPDATE_OEM_MANU_INFO[] = "manuinfo.txt";
inline constexpr const char UPDATE_OEM_MANU_MERGED[] = "manuinfoTmp.txt";
inline constexpr const char UPDATE_OEM_CFG_INFO[] = "cfginfo.txt";
inline constexpr const char UPDATE_PATH_REBOOT_SCRIPT[] = "/tmp/reboot";
// One updater at a time: the lock that an update run holds until it ends,
// in the folder only root can write when the system has one, else claimed in
// "/tmp"; and the variable that hands it to the re-executed image and the
// package's updater.
inline constexpr const char UPDATE_PATH_RUN_LOCK[] = "/run/update_run.lock";
inline constexpr const char UPDATE_PATH_RUN_LOCK_TMP[] = "/tmp/update_run.lock";
inline constexpr const char UPDATE_ENV_RUN_LOCK_FD[] = "UPDATE_RUN_LOCK_FD";
// The variable that names the inherited pipe the secrets of the command line
// cross the relocation through.
inline constexpr const char UPDATE_ENV_SECRET_FD[] = "UPDATE_SECRET_FD";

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

#pragma once

// Where the system's files live, and the directory and file helpers.
//
// Directories come from environment variables, each read once per process on its resolver's
// first call (later changes have no effect; a variable set to "" is used as it is):
//
//   ZELFilePath            ZEL_SW_DIR               "./root/zelsw"
//   ZELSettingsFile        ZEL_SETTINGS_DIR         "."
//   ZELFactoryFile         ZEL_FACTORY_DIR          "./root/zelsw/etc"
//   ZELDataFile            ZEL_DATA_DIR             "."
//   ZELBackupSettingsFile  ZEL_SETTINGS_BACKUP_DIR  "/mnt/sysdata/zelsettings"
//   ZELBackupDataFile      ZEL_DATA_BACKUP_DIR      "/mnt/sysdata/zellogs"
//
// The two absolute defaults and the USB stick's mount point "/media/usbhd-sda1" are platform
// paths and go through ZELSystemPath (so they lie below ZEL_SYSROOT when it is set); with
// ZEL_SYSROOT set, the default "." is the sysroot (ZELDirectoryFor, at the end).
//
// Every resolver writes "%s/%s" into buf, cut to size - 1 characters and terminated, and
// returns the pointer to use (ZELFilePath may return its argument itself). Any thread may
// call them. Plain functions with C linkage.

extern "C" {

// A path beginning "/opt/USB" becomes the USB mount point, "/" and the text after those 8
// characters ("/opt/USB/Diagnostics" -> "/media/usbhd-sda1//Diagnostics"); any other path
// beginning "/opt/" becomes the software directory, "/" and the text after "/opt/". A path
// on the USB mount point itself ("/media/usbhd-sda1" or below) is resolved through
// ZELSystemPath into buf when ZEL_SYSROOT is set. Every other path is returned unchanged (the
// same pointer, buf untouched).
const char* ZELFilePath(const char* path, char* buf, unsigned size);

// Directory, "/", name. An empty name gives the directory followed by "/".
const char* ZELSettingsFile(const char* name, char* buf, unsigned size);
const char* ZELFactoryFile(const char* name, char* buf, unsigned size);
const char* ZELDataFile(const char* name, char* buf, unsigned size);
const char* ZELBackupSettingsFile(const char* name, char* buf, unsigned size);
const char* ZELBackupDataFile(const char* name, char* buf, unsigned size);

// Creates every missing directory of path (mode 0777), the last component included. A path of
// 256 characters or more is refused with a log line and 0. Otherwise 1 when the path exists
// as a directory afterwards, else 0 ("Failed to create %s" names the component that failed).
int CreateDirectories(const char* path);

// Creates the directories of a file path (everything before the last '/'). 1 when the path
// holds no '/'; else as CreateDirectories. Over-long paths as there.
int CreateFilePath(const char* path);

// Deletes the content of dir recursively (directories, regular files and links; other types
// stay), then dir itself. Failures are logged, not returned.
void RemoveFilesInDir(const char* dir);

// Removes a directory, with its content first when recursive is non-zero. 1 when the
// directory is gone afterwards, else 0 with a log line for a missing path or a directory
// that still holds files.
int DeleteDirectory(const char* path, int recursive);

// 1 when ZELSettingsFile(name) exists.
int SettingsFileExist(const char* name);

// Copies ZELBackupSettingsFile(name) over ZELSettingsFile(name): the copy is written to a
// temporary file beside the target, synced and renamed over it, so the old file stays whole
// when anything fails. 1 on success; 0 with the system error printed when either file cannot
// be opened, or with a log line when a read, write, sync or rename fails.
int GetBackupSetting(const char* name);

// 1 when the MD5 digest of file (computed by the md5sum tool run through ZELRunTool) equals,
// case-sensitively, the first 32 characters of the first line of the file named like it with
// ".md5" appended. 0 on a mismatch (logged), when either file cannot be read, or when the
// tool fails.
int CheckMD5Sum(const char* file);

} // extern "C"

#include <string>

// The directory a resolver uses: the variable's value when it is set (`value` not null);
// otherwise the default, where an absolute default is a platform path below `sysroot`, and
// the default "." (the working directory) is `sysroot` itself when one is in force, so a
// program started by hand with only ZEL_SYSROOT set writes nothing outside it.
std::string ZELDirectoryFor(const char* value, const char* fallback, const std::string& sysroot);

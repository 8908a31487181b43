// Package fixtures shared by the package, version and pkgtool tests.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include <string>
#include <vector>

#include "package/package.h"
#include "package/package_internal.h"
#include "common/util.h"
#include "test_support.h"

// A package head built field by field, followed by a data area, written as
// raw bytes so that tests can shape what no packer would write.
struct RawPackage {
    std::string version;
    std::string compat;
    uint32_t ulFileCount = 0;
    std::vector<UPDATE_FILE_ENTRY_S> entries;  // written from offset 2052
    std::string data;                          // from offset 4096

    std::string Bytes() const
    {
        std::string bytes(UPDATE_PACKAGE_HEAD_SIZE, '\0');
        bytes.replace(0, version.size(), version);
        bytes.replace(UPDATE_VERSION_INFO_SIZE, compat.size(), compat);
        UPDATE_StoreLe32(ulFileCount, reinterpret_cast<unsigned char *>(&bytes[UPDATE_FILE_COUNT_OFFSET]));
        for (size_t i = 0; i < entries.size(); ++i) {
            UPDATE_EncodeFileEntry(&entries[i], reinterpret_cast<unsigned char *>(
                                                    &bytes[UPDATE_FILE_TABLE_OFFSET + i * UPDATE_FILE_ENTRY_SIZE]));
        }
        return bytes + data;
    }
    void Write(const std::string &path) const { WriteFile(path, Bytes()); }
};

inline UPDATE_FILE_ENTRY_S Entry(const char *pszName, uint32_t ulLength, uint32_t ulOffset, uint32_t ulFlash = 0)
{
    UPDATE_FILE_ENTRY_S stEntry = {};
    UPDATE_CopyField(stEntry.szFileName, pszName);
    stEntry.ulFileLength = ulLength;
    stEntry.ulFileOffset = ulOffset;
    stEntry.ulFlashOffset = ulFlash;
    return stEntry;
}

inline uint32_t DataCrc(const std::string &data)
{
    return UPDATE_CrcMpeg2Bitwise(data.data(), data.size(), 0xFFFFFFFFu);
}

// A sound package of three sub-images at positions 0, 1 and 2: the
// reader tests' package and the fuzz targets' first seed.
inline RawPackage SoundPackage()
{
    RawPackage pkg;
    pkg.data = std::string(1000, 'a') + std::string(300, 'b') + std::string(50, 'c');
    pkg.version = "INNER$tag$B2016$" + std::to_string(static_cast<int32_t>(DataCrc(pkg.data)));
    pkg.compat = "BOARD";
    pkg.ulFileCount = 3;
    pkg.entries = {Entry("one", 1000, 4096, 0x100), Entry("two", 300, 5096), Entry("three", 50, 5396)};
    return pkg;
}


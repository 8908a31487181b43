// Zip archives made byte by byte for the tests of the customization
// archive's check and the seeds of its fuzz target: stored entries with what
// no packer writes when asked, and one entry deflated as a packer does it.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

inline void Put16(std::string *pOut, uint32_t ulValue)
{
    pOut->push_back(static_cast<char>(ulValue & 0xFF));
    pOut->push_back(static_cast<char>((ulValue >> 8) & 0xFF));
}

inline void Put32(std::string *pOut, uint32_t ulValue)
{
    Put16(pOut, ulValue & 0xFFFF);
    Put16(pOut, ulValue >> 16);
}

struct ZipEntry {
    ZipEntry(std::string entryName, uint32_t ulEntryMode = 0100644, std::string local = "", bool bInDir = true,
             std::string entryData = "x")
        : name(std::move(entryName)), ulMode(ulEntryMode), localName(std::move(local)), bListed(bInDir),
          data(std::move(entryData))
    {
    }
    std::string name;
    uint32_t ulMode;
    std::string localName;  // empty: the same as name
    bool bListed;           // in the central directory
    std::string data;
};

// A zip archive of stored entries, made by Unix, with what no packer writes
// when asked: junk before the entries, a local name of its own, entries that
// the central directory does not list.
inline std::string Zip(const std::vector<ZipEntry> &entries, const std::string &lead = "")
{
    std::string out = lead, dir;
    uint16_t usListed = 0;
    for (const ZipEntry &e : entries) {
        const std::string &local = e.localName.empty() ? e.name : e.localName;
        uint32_t ulCrc = crc32(0, reinterpret_cast<const Bytef *>(e.data.data()), static_cast<uInt>(e.data.size()));
        uint32_t ulOffset = static_cast<uint32_t>(out.size());
        Put32(&out, 0x04034b50);
        Put16(&out, 20), Put16(&out, 0), Put16(&out, 0), Put32(&out, 0);
        Put32(&out, ulCrc), Put32(&out, e.data.size()), Put32(&out, e.data.size());
        Put16(&out, local.size()), Put16(&out, 0);
        out += local + e.data;
        if (!e.bListed) {
            continue;
        }
        ++usListed;
        Put32(&dir, 0x02014b50);
        Put16(&dir, 0x031E), Put16(&dir, 20), Put16(&dir, 0), Put16(&dir, 0), Put32(&dir, 0);
        Put32(&dir, ulCrc), Put32(&dir, e.data.size()), Put32(&dir, e.data.size());
        Put16(&dir, e.name.size()), Put16(&dir, 0), Put16(&dir, 0), Put16(&dir, 0), Put16(&dir, 0);
        Put32(&dir, e.ulMode << 16), Put32(&dir, ulOffset);
        dir += e.name;
    }
    uint32_t ulDirOffset = static_cast<uint32_t>(out.size());
    out += dir;
    Put32(&out, 0x06054b50);
    Put16(&out, 0), Put16(&out, 0), Put16(&out, usListed), Put16(&out, usListed);
    Put32(&out, dir.size()), Put32(&out, ulDirOffset), Put16(&out, 0);
    return out;
}

// The archive with a comment: its length in the end record, its text after
// it.
inline std::string WithComment(std::string zip, const std::string &comment)
{
    zip[zip.size() - 2] = static_cast<char>(comment.size() & 0xFF);
    zip[zip.size() - 1] = static_cast<char>(comment.size() >> 8);
    return zip + comment;
}

// A zip archive of one entry deflated as a packer does it.
inline std::string DeflatedZip(const std::string &name, const std::string &plain)
{
    z_stream stream = {};
    (void)deflateInit2(&stream, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    std::string packed(deflateBound(&stream, plain.size()), '\0');
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.data()));
    stream.avail_in = static_cast<uInt>(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(&packed[0]);
    stream.avail_out = static_cast<uInt>(packed.size());
    (void)deflate(&stream, Z_FINISH);
    packed.resize(stream.total_out);
    deflateEnd(&stream);
    const uint32_t ulCrc = crc32(0, reinterpret_cast<const Bytef *>(plain.data()), static_cast<uInt>(plain.size()));
    std::string out, dir;
    Put32(&out, 0x04034b50);
    Put16(&out, 20), Put16(&out, 0), Put16(&out, 8), Put32(&out, 0);
    Put32(&out, ulCrc), Put32(&out, packed.size()), Put32(&out, plain.size());
    Put16(&out, name.size()), Put16(&out, 0);
    out += name + packed;
    Put32(&dir, 0x02014b50);
    Put16(&dir, 0x031E), Put16(&dir, 20), Put16(&dir, 0), Put16(&dir, 8), Put32(&dir, 0);
    Put32(&dir, ulCrc), Put32(&dir, packed.size()), Put32(&dir, plain.size());
    Put16(&dir, name.size()), Put16(&dir, 0), Put16(&dir, 0), Put16(&dir, 0), Put16(&dir, 0);
    Put32(&dir, 0100644u << 16), Put32(&dir, 0);
    dir += name;
    const uint32_t ulDirOffset = static_cast<uint32_t>(out.size());
    out += dir;
    Put32(&out, 0x06054b50);
    Put16(&out, 0), Put16(&out, 0), Put16(&out, 1), Put16(&out, 1);
    Put32(&out, dir.size()), Put32(&out, ulDirOffset), Put16(&out, 0);
    return out;
}

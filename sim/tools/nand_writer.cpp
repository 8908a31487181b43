/*
 * Copies a file, or a range of it, to a NAND flash MTD device page by page, skipping bad blocks
 * and comparing each page's data with what it reads back. The options are first parsed into a
 * NandJob, which is then checked against the input file and the geometry the device reports before
 * the first page is written. Input passes through a buffer of one erase block, so a block that
 * fails can be marked bad and the same pages sent to the next one. Nothing here erases flash, so
 * the target blocks must have been erased beforehand.
 */
#include "nand_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <getopt.h>
#include <mtd/mtd-user.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace board {
namespace {

// Closes its descriptor on every early return. Copying is deleted because two owners would close
// the same number twice; a negative value from a failed open is held but not closed.
struct Fd {
    int fd;
    explicit Fd(int f) : fd(f) {}
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
};

using ull = unsigned long long;

// Writes one page (with its OOB when oob is not null) and reads the data back.
// Returns 0, or the errno of the failed step (EIO for a read-back mismatch).
int WritePage(int dev, uint64_t at, const uint8_t *data, const uint8_t *oob, const mtd_info_user &info,
              std::vector<uint8_t> &check)
{
    // Data and OOB go to the driver in one request, and MTD_OPS_PLACE_OOB keeps the OOB bytes at
    // the positions they have in the input.
    if (oob) {
        mtd_write_req req{};
        req.start = at;
        req.len = info.writesize;
        req.ooblen = info.oobsize;
        req.usr_data = reinterpret_cast<uintptr_t>(data);
        req.usr_oob = reinterpret_cast<uintptr_t>(oob);
        req.mode = MTD_OPS_PLACE_OOB;
        if (ioctl(dev, MEMWRITE, &req) != 0)
            return errno;
    } else if (pwrite(dev, data, info.writesize, static_cast<off_t>(at)) != static_cast<ssize_t>(info.writesize)) {
        return errno ? errno : EIO;
    }
    ssize_t got = pread(dev, check.data(), info.writesize, static_cast<off_t>(at));
    if (got != static_cast<ssize_t>(info.writesize))
        return got < 0 ? errno : EIO;
    return std::memcmp(check.data(), data, info.writesize) == 0 ? 0 : EIO;
}

} // namespace

// The caller's optstring decides which of these options its tool accepts; getopt turns others into
// '?', which ends in the default case. Fields whose option is absent keep the caller's values, and
// operands is set only on success, to the index of the first non-option argument.
bool ParseNandOptions(const ToolCall &call, int argc, char **argv, const char *optstring, NandJob *job,
                      int *operands)
{
    int opt;
    while ((opt = getopt(argc, argv, optstring)) != -1) {
        switch (opt) {
        case 'p': job->pad = true; break;
        case 'o': job->withOob = true; break;
        case 'm': job->markBad = true; break;
        case 'g':
            if (!ParseNumber(optarg, &job->offset)) {
                call.Error("bad offset '%s'", optarg);
                return false;
            }
            break;
        case 'l':
            if (!ParseNumber(optarg, &job->length)) {
                call.Error("bad length '%s'", optarg);
                return false;
            }
            // Kept apart from the value so that an explicit length of 0, which writes no pages and
            // succeeds, differs from no -l, which means up to the end of the file.
            job->hasLength = true;
            break;
        default:
            return false;
        }
    }
    *operands = optind;
    return true;
}

int WriteNand(const ToolCall &call, const NandJob &job)
{
    Fd in(open(job.file.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.fd < 0)
        return call.Error("cannot open %s: %s", job.file.c_str(), std::strerror(errno));
    struct stat st;
    if (fstat(in.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return call.Error("%s is not a regular file", job.file.c_str());
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Must come before the subtractions below, which are unsigned and would wrap for an offset
    // past the end.
    if (job.offset > size)
        return call.Error("offset %llu lies beyond the end of %s (%llu bytes)", static_cast<ull>(job.offset),
                          job.file.c_str(), static_cast<ull>(size));
    uint64_t length = job.hasLength ? job.length : size - job.offset;
    // Compared with the bytes remaining, since offset + length could overflow for a huge length.
    if (length > size - job.offset)
        return call.Error("the range %llu+%llu lies beyond the end of %s (%llu bytes)", static_cast<ull>(job.offset),
                          static_cast<ull>(length), job.file.c_str(), static_cast<ull>(size));

    Fd dev(open(job.device.c_str(), O_RDWR | O_CLOEXEC));
    if (dev.fd < 0)
        return call.Error("cannot open %s: %s", job.device.c_str(), std::strerror(errno));
    mtd_info_user info{};
    if (ioctl(dev.fd, MEMGETINFO, &info) != 0)
        return call.Error("%s is not an MTD device: %s", job.device.c_str(), std::strerror(errno));
    // The divisions below rely on nonzero sizes and on a block holding a whole number of pages.
    if (info.writesize == 0 || info.erasesize == 0 || info.erasesize % info.writesize != 0)
        return call.Error("%s has an unusable geometry", job.device.c_str());
    if (job.withOob && info.oobsize == 0)
        return call.Error("%s has no out-of-band area", job.device.c_str());

    const uint64_t record = info.writesize + (job.withOob ? info.oobsize : 0);
    uint64_t pages;
    if (job.withOob) {
        if (length % record != 0)
            return call.Error("input length %llu is not a multiple of the page and OOB size %llu",
                              static_cast<ull>(length), static_cast<ull>(record));
        pages = length / record;
    } else {
        if (length % info.writesize != 0 && !job.pad)
            return call.Error("input length %llu is not a multiple of the page size %u (use -p)",
                              static_cast<ull>(length), info.writesize);
        // Rounds up for a padded last page: 5000 bytes with 2048-byte pages give 7047 / 2048 = 3
        // pages.
        pages = (length + info.writesize - 1) / info.writesize;
    }

    const uint64_t perBlock = info.erasesize / info.writesize;
    std::vector<uint8_t> block(perBlock * record);
    std::vector<uint8_t> check(info.writesize);
    uint64_t done = 0;  // pages in flash
    uint64_t where = 0; // start of the block being written
    while (done < pages) {
        if (where + info.erasesize > info.size)
            return call.Error("%s has no good block left: %llu of %llu pages written", job.device.c_str(),
                              static_cast<ull>(done), static_cast<ull>(pages));
        loff_t at = static_cast<loff_t>(where);
        int bad = ioctl(dev.fd, MEMGETBADBLOCK, &at);
        // A driver without bad block support answers EOPNOTSUPP, and its blocks are taken as good.
        if (bad < 0 && errno != EOPNOTSUPP)
            return call.Error("cannot query block 0x%llx of %s: %s", static_cast<ull>(where), job.device.c_str(),
                              std::strerror(errno));
        if (bad > 0) {
            std::printf("Bad block at 0x%llx, skipping\n", static_cast<ull>(where));
            where += info.erasesize;
            continue;
        }

        uint64_t count = std::min(perBlock, pages - done);
        // Follows the pages done, not the flash position, so a skipped block shifts the output
        // without losing input.
        uint64_t inputAt = job.offset + done * record;
        uint64_t want = std::min(count * record, length - done * record);
        // Bytes past the end of the input stay 0xFF, the erased state: for the 5000 bytes above,
        // the last 1144 of 6144.
        std::fill(block.begin(), block.end(), 0xFF);
        if (pread(in.fd, block.data(), want, static_cast<off_t>(inputAt)) != static_cast<ssize_t>(want))
            return call.Error("cannot read %s: %s", job.file.c_str(), std::strerror(errno));

        int err = 0;
        uint64_t page = 0;
        for (; page < count && !err; page++) {
            const uint8_t *data = block.data() + page * record;
            err = WritePage(dev.fd, where + page * info.writesize, data,
                            job.withOob ? data + info.writesize : nullptr, info, check);
        }
        if (err) {
            // The loop increments page once more after a failure, so the failed page is page - 1.
            uint64_t failedAt = where + (page - 1) * info.writesize;
            if (!job.markBad)
                return call.Error("write failed at 0x%llx of %s: %s", static_cast<ull>(failedAt), job.device.c_str(),
                                  std::strerror(err));
            std::printf("Write failed at 0x%llx (%s), marking block 0x%llx bad\n", static_cast<ull>(failedAt),
                        std::strerror(err), static_cast<ull>(where));
            at = static_cast<loff_t>(where);
            if (ioctl(dev.fd, MEMSETBADBLOCK, &at) != 0)
                return call.Error("cannot mark block 0x%llx of %s bad: %s", static_cast<ull>(where),
                                  job.device.c_str(), std::strerror(errno));
            where += info.erasesize;
            // done is unchanged, so the next good block receives this block's pages again from its
            // first one, including those already written.
            continue;
        }
        done += count;
        where += info.erasesize;
    }
    return 0;
}

} // namespace board

/*
 * Logs tool runs, tells a tool when it must fail, and copies byte ranges of files into the state
 * directory. A tool builds its ToolCall first, which fixes the start time and the arguments as
 * given, then parses options, asks MustFail, does its work and passes its status through Finish.
 * StateDir is the shared root: fail_tools is read there, calls.log and the kept files are written
 * there.
 */
#include "tool_common.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

namespace board {
namespace {

std::string JsonString(const std::string &text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof(buf), "\\u%04x", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + "\"";
}

int64_t MonotonicNs()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

} // namespace

std::string StateDir()
{
    const char *dir = std::getenv("BOARD_STATE");
    // An empty BOARD_STATE counts as unset.
    return dir && *dir ? dir : "/run/board";
}

// The arguments are copied because getopt may reorder the caller's array later; name is kept as a
// pointer, so its string must outlive the object.
ToolCall::ToolCall(const char *name, int argc, char **argv)
    : name_(name), argv_(argv, argv + argc), start_ns_(MonotonicNs())
{
}

bool ToolCall::MustFail() const
{
    // A file that cannot be opened yields no words, hence no failure. Words are compared whole: an
    // entry nandwrite_mboot leaves nandwrite alone.
    std::ifstream in(StateDir() + "/fail_tools");
    std::string word;
    while (in >> word)
        if (word == name_)
            return true;
    return false;
}

int ToolCall::Error(const char *fmt, ...) const
{
    std::fprintf(stderr, "%s: ", name_);
    va_list ap;
    va_start(ap, fmt);
    std::vfprintf(stderr, fmt, ap);
    va_end(ap);
    std::fputc('\n', stderr);
    return 1;
}

int ToolCall::Finish(int status) const
{
    std::string line = "{\"tool\": " + JsonString(name_) + ", \"argv\": [";
    for (size_t i = 0; i < argv_.size(); i++)
        line += (i ? ", " : "") + JsonString(argv_[i]);
    line += "], \"status\": " + std::to_string(status) + ", \"start\": " + std::to_string(start_ns_) + "}\n";

    std::string path = StateDir() + "/calls.log";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) {
        Error("cannot record the call in %s: %s", path.c_str(), std::strerror(errno));
        return status;
    }
    // The line is built beforehand and written in one call under the lock, so records of tools
    // running at the same time do not mix. Closing the descriptor releases the lock.
    flock(fd, LOCK_EX);
    if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
        Error("cannot record the call in %s: %s", path.c_str(), std::strerror(errno));
    close(fd);
    return status;
}

int ToolCall::FinishFailed() const
{
    Error("failing as the board description asks (fail_tools)");
    return Finish(1);
}

bool ParseNumber(const char *text, uint64_t *value)
{
    // Signs are refused up front because strtoull would accept -1 and wrap it to the largest
    // value.
    if (!text || !*text || *text == '-' || *text == '+')
        return false;
    errno = 0;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text, &end, 0);
    // errno catches overflow, *end catches trailing characters such as the k in 4k.
    if (errno || *end)
        return false;
    *value = v;
    return true;
}

std::string BaseName(const std::string &path)
{
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

namespace {

bool MakeDirs(const std::string &path)
{
    // For /run/board/ubi the slashes found are at 4 and 10, so /run, /run/board and finally the
    // whole path are made. An existing name passes here; the stat below rejects a path that is not
    // a directory.
    for (size_t pos = 1; pos != std::string::npos;) {
        pos = path.find('/', pos + 1);
        std::string part = path.substr(0, pos);
        if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CopyRange(const ToolCall &call, const std::string &src, uint64_t offset,
               const uint64_t *length, const std::string &dst)
{
    int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        call.Error("cannot open %s: %s", src.c_str(), std::strerror(errno));
        return false;
    }
    struct stat st;
    if (fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
        call.Error("%s is not a regular file", src.c_str());
        close(in);
        return false;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    // Subtracting after the offset check avoids an overflow in offset + length. With size 100 and
    // offset 60, a length of 50 exceeds the remaining 40 and is refused.
    if (offset > size || (length && *length > size - offset)) {
        call.Error("the range %llu+%llu lies beyond the end of %s (%llu bytes)",
                   static_cast<unsigned long long>(offset),
                   static_cast<unsigned long long>(length ? *length : 0), src.c_str(),
                   static_cast<unsigned long long>(size));
        close(in);
        return false;
    }
    uint64_t left = length ? *length : size - offset;

    // The data goes to a neighbour file that is renamed at the end, so a failed copy leaves the
    // former dst in place.
    std::string tmp = dst + ".tmp";
    int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        call.Error("cannot create %s: %s", tmp.c_str(), std::strerror(errno));
        close(in);
        return false;
    }
    std::vector<char> buf(1 << 16);
    bool ok = true;
    off_t pos = static_cast<off_t>(offset);
    while (ok && left > 0) {
        size_t want = left < buf.size() ? static_cast<size_t>(left) : buf.size();
        ssize_t got = pread(in, buf.data(), want, pos);
        if (got <= 0) {
            call.Error("cannot read %s: %s", src.c_str(), got < 0 ? std::strerror(errno) : "short file");
            ok = false;
        } else if (write(out, buf.data(), static_cast<size_t>(got)) != got) {
            call.Error("cannot write %s: %s", tmp.c_str(), std::strerror(errno));
            ok = false;
        } else {
            pos += got;
            left -= static_cast<uint64_t>(got);
        }
    }
    close(in);
    // close can report a delayed write error, so its result also decides whether the rename
    // happens.
    if (close(out) != 0)
        ok = false;
    if (ok && rename(tmp.c_str(), dst.c_str()) != 0) {
        call.Error("cannot replace %s: %s", dst.c_str(), std::strerror(errno));
        ok = false;
    }
    if (!ok)
        unlink(tmp.c_str());
    return ok;
}

} // namespace

int KeepAndFinish(const ToolCall &call, const std::string &src, uint64_t offset, const uint64_t *length,
                  const std::string &kind, const std::string &name)
{
    std::string dir = StateDir() + "/" + kind;
    if (!MakeDirs(dir))
        return call.Finish(call.Error("cannot create %s", dir.c_str()));
    return call.Finish(CopyRange(call, src, offset, length, dir + "/" + name) ? 0 : 1);
}

} // namespace board

// Helpers shared by the fuzz targets: the input cut into words, an in-memory
// file that readers open by path, and the guards every target starts with.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

// The updater's messages go to standard output; a fuzz run does not need
// them (libFuzzer and the sanitizers report on standard error).
inline void FUZZ_QuietStdout()
{
    int iNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (iNull >= 0) {
        fflush(stdout);
        dup2(iNull, STDOUT_FILENO);
        close(iNull);
    }
}

// Targets that write at the device's paths run only in the device root of
// tests/support/isolate (scripts/fuzz starts them there).
inline void FUZZ_RequireDeviceRoot(const char *pszTarget)
{
    if (access("/.update-test-root", F_OK) != 0) {
        fprintf(stderr, "%s: run through scripts/fuzz, or as tests/support/isolate -- %s ...\n", pszTarget,
                pszTarget);
        exit(2);
    }
}

// The input as words separated by NUL bytes (at most iMax of them); a word
// may hold any other byte.
inline std::vector<std::string> FUZZ_Words(const uint8_t *pucData, size_t ulSize, size_t ulMax)
{
    std::vector<std::string> words;
    std::string word;
    for (size_t i = 0; i < ulSize && words.size() < ulMax; ++i) {
        if (pucData[i] == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += static_cast<char>(pucData[i]);
        }
    }
    if (!word.empty() && words.size() < ulMax) {
        words.push_back(word);
    }
    return words;
}

// An argument vector over words; argv[argc] is null.
class FuzzArgv {
public:
    explicit FuzzArgv(std::vector<std::string> words) : m_words(std::move(words))
    {
        for (std::string &word : m_words) {
            m_pointers.push_back(&word[0]);
        }
        m_pointers.push_back(nullptr);
    }
    int argc() const { return static_cast<int>(m_words.size()); }
    char **argv() { return m_pointers.data(); }

private:
    std::vector<std::string> m_words;
    std::vector<char *> m_pointers;
};

// A file in memory with a path ("/proc/self/fd/N") that the readers open
// like any package; it is refilled for every input.
class MemFile {
public:
    explicit MemFile(const char *pszName) : m_iFd(memfd_create(pszName, MFD_CLOEXEC))
    {
        if (m_iFd < 0) {
            perror("memfd_create");
            abort();
        }
        m_path = "/proc/self/fd/" + std::to_string(m_iFd);
    }
    ~MemFile() { close(m_iFd); }
    MemFile(const MemFile &) = delete;
    MemFile &operator=(const MemFile &) = delete;

    void Fill(const uint8_t *pucData, size_t ulSize)
    {
        if (ftruncate(m_iFd, 0) != 0 || pwrite(m_iFd, pucData, ulSize, 0) != static_cast<ssize_t>(ulSize)) {
            perror("memfd write");
            abort();
        }
    }
    off_t Size() const { return lseek(m_iFd, 0, SEEK_END); }
    int Fd() const { return m_iFd; }
    const char *Path() const { return m_path.c_str(); }

private:
    int m_iFd;
    std::string m_path;
};

// A property of the code under test that must hold for every input.
#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__, #cond); \
            abort();                                                                  \
        }                                                                             \
    } while (0)

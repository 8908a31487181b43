// Small helpers shared by the unit tests.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The text of a file between the line pszBegin and the line that starts
// with pszEnd; "<missing>" when either is not there.
inline std::string Between(const std::string &path, const std::string &begin, const std::string &end)
{
    const std::string all = ReadFile(path);
    const size_t ulStart = all.find(begin + "\n");
    const size_t ulEnd = all.find("\n" + end, ulStart);
    if (ulStart == std::string::npos || ulEnd == std::string::npos) {
        return "<missing>";
    }
    return all.substr(ulStart + begin.size() + 1, ulEnd + 1 - ulStart - begin.size() - 1);
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The names in a folder, . and .. included.
inline std::set<std::string> Listing(const std::string &dir)
{
    std::set<std::string> names;
    DIR *pstDir = opendir(dir.c_str());
    if (pstDir == nullptr) {
        return names;
    }
    while (struct dirent *pstEnt = readdir(pstDir)) {
        names.insert(pstEnt->d_name);
    }
    closedir(pstDir);
    return names;
}

// A directory of its own under the system's temporary directory, removed
// with everything in it at the end of the test.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/update-test-XXXXXX";
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() { std::system(("rm -rf '" + m_path + "'").c_str()); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return m_path; }
    std::string operator/(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

// An argument vector for a process entry, ending in a null; the words live
// as long as the object.
class Argv {
public:
    Argv(std::initializer_list<std::string> words) : m_words(words) { Build(); }
    explicit Argv(std::vector<std::string> words) : m_words(std::move(words)) { Build(); }
    Argv(const Argv &) = delete;
    Argv &operator=(const Argv &) = delete;
    int argc() const { return static_cast<int>(m_words.size()); }
    char **argv() { return m_pointers.data(); }

private:
    void Build()
    {
        for (std::string &word : m_words) {
            m_pointers.push_back(&word[0]);
        }
        m_pointers.push_back(nullptr);
    }
    std::vector<std::string> m_words;
    std::vector<char *> m_pointers;
};

// The device's fact files at their own paths (/program/.version,
// /proc/board_type, ...), inside the test's device root. Removed again at the
// end of the test.
class DeviceFiles {
public:
    DeviceFiles() = default;
    ~DeviceFiles()
    {
        for (const std::string &path : m_paths) {
            unlink(path.c_str());
        }
    }
    DeviceFiles(const DeviceFiles &) = delete;
    DeviceFiles &operator=(const DeviceFiles &) = delete;
    void Put(const std::string &path, const std::string &text)
    {
        std::string dir = path.substr(0, path.rfind('/'));
        if (!dir.empty()) {
            std::system(("mkdir -p '" + dir + "'").c_str());
        }
        unlink(path.c_str());  // /proc/cmdline links to the kernel's own
        WriteFile(path, text);
        m_paths.push_back(path);
    }
    void Remove(const std::string &path) { unlink(path.c_str()); }
    // A device on public version PUB of board BOARD.
    void Device(const std::string &pub, const std::string &board)
    {
        Put("/program/.version", "PUB:" + pub + "\nNEW:" + pub + "\nINN:INNER-1\nBUILD:2016-03-07 12:34:56\n");
        Put("/proc/board_type", board + "\n");
    }

private:
    std::vector<std::string> m_paths;
};

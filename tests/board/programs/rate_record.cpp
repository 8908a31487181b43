// Records every value the updater publishes in its progress file, in order:
// the kernel log device is mounted over the progress file, so that each
// write is a record of its own with the time it was made, and a removal of
// the file (the updater's clean-up) leaves it in place. Runs only inside the
// simulated board.
//
//   rate_record start PATH   the device over PATH; later values are listed
//   rate_record list         "VALUE MICROSECONDS" for every value since start
//   rate_record stop PATH    PATH is a plain file again (removed)
#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *KMSG = "/dev/kmsg";
constexpr const char *MARKER = "rate_record: values from here";
constexpr const char *END = "rate_record: values up to here";

// A record that ends in a line feed. The kernel keeps a record without one
// (every value) open for a continuation and shows it to readers only once
// the next record has begun.
int Note(const char *pszText)
{
    int iFd = open(KMSG, O_WRONLY);
    std::string line = std::string(pszText) + "\n";
    if (iFd < 0 || write(iFd, line.data(), line.size()) < 0) {
        perror(KMSG);
        return -1;
    }
    close(iFd);
    return 0;
}

int Start(const char *pszPath)
{
    // Userspace records are rate-limited by default; every value counts.
    FILE *pstLimit = fopen("/proc/sys/kernel/printk_devkmsg", "w");
    if (pstLimit == nullptr || fputs("on\n", pstLimit) < 0 || fclose(pstLimit) != 0) {
        perror("printk_devkmsg");
        return 1;
    }
    if (Note(MARKER) != 0) {
        return 1;
    }
    (void)umount2(pszPath, MNT_DETACH);
    int iFile = open(pszPath, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (iFile < 0 || close(iFile) != 0 || mount(KMSG, pszPath, nullptr, MS_BIND, nullptr) != 0) {
        perror(pszPath);
        return 1;
    }
    return 0;
}

int Stop(const char *pszPath)
{
    if (umount2(pszPath, MNT_DETACH) != 0 && errno != EINVAL) {
        perror(pszPath);
        return 1;
    }
    unlink(pszPath);
    return 0;
}

int List()
{
    if (Note(END) != 0) {
        return 1;
    }
    int iFd = open(KMSG, O_RDONLY | O_NONBLOCK);
    if (iFd < 0) {
        perror(KMSG);
        return 1;
    }
    std::vector<std::string> values;
    char acRecord[8192];
    for (;;) {
        ssize_t lGot = read(iFd, acRecord, sizeof(acRecord) - 1);
        if (lGot < 0 && errno == EPIPE) {
            continue;  // records were overwritten: go on with the next
        }
        if (lGot <= 0) {
            break;
        }
        acRecord[lGot] = '\0';
        // "PRIORITY,SEQUENCE,MICROSECONDS,FLAGS[,...];MESSAGE\n..."
        unsigned uiPrio = 0;
        unsigned long long ullSeq = 0;
        unsigned long long ullUs = 0;
        const char *pszText = strchr(acRecord, ';');
        if (pszText == nullptr || sscanf(acRecord, "%u,%llu,%llu", &uiPrio, &ullSeq, &ullUs) != 3) {
            continue;
        }
        std::string text(pszText + 1, strcspn(pszText + 1, "\n"));
        if (text == MARKER) {
            values.clear();
        } else if (text == END) {
            continue;
        } else if (uiPrio >= 8 && !text.empty() && text.find_first_not_of("0123456789") == std::string::npos) {
            values.push_back(text + " " + std::to_string(ullUs));
        }
    }
    close(iFd);
    for (const std::string &value : values) {
        printf("%s\n", value.c_str());
    }
    return 0;
}

}  // namespace

int main(int argc, char *argv[])
{
    if (argc == 3 && strcmp(argv[1], "start") == 0) {
        return Start(argv[2]);
    }
    if (argc == 3 && strcmp(argv[1], "stop") == 0) {
        return Stop(argv[2]);
    }
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        return List();
    }
    fprintf(stderr, "usage: rate_record start PATH | list | stop PATH\n");
    return 2;
}

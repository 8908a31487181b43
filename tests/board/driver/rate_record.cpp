// Records every value the updater publishes in its progress file, in order:
// the progress file becomes a link to the kernel log device, where each
// write is a record of its own with the time it was made. Runs only inside
// the simulated board.
//
//   rate_record start PATH   PATH becomes the link; later values are listed
//   rate_record list         "VALUE MICROSECONDS" for every value since start
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char *KMSG = "/dev/kmsg";
constexpr const char *MARKER = "rate_record: values from here";

int Start(const char *pszPath)
{
    // Userspace records are rate-limited by default; every value counts.
    FILE *pstLimit = fopen("/proc/sys/kernel/printk_devkmsg", "w");
    if (pstLimit == nullptr || fputs("on\n", pstLimit) < 0 || fclose(pstLimit) != 0) {
        perror("printk_devkmsg");
        return 1;
    }
    int iFd = open(KMSG, O_WRONLY);
    if (iFd < 0 || write(iFd, MARKER, strlen(MARKER)) < 0) {
        perror(KMSG);
        return 1;
    }
    close(iFd);
    unlink(pszPath);
    if (symlink(KMSG, pszPath) != 0) {
        perror(pszPath);
        return 1;
    }
    return 0;
}

int List()
{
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
    if (argc == 2 && strcmp(argv[1], "list") == 0) {
        return List();
    }
    fprintf(stderr, "usage: rate_record start PATH | rate_record list\n");
    return 2;
}

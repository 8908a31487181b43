// Process 1 of the simulated board (started by the initramfs):
//   board_init REPO RUN
// It loads the kernel modules listed in RUN/drivers (one "PATH PARAMS" line
// each, dependencies first) in a child process and reports the outcome in
// STATE/drivers ("ok", or the failure), while it runs the board's setup
// (REPO/sim/guest/boardctl.py boot RUN) which waits for them; then it runs the
// command of the run directory and powers the board off when the command
// ends, printing "@@board:NONCE:exit:STATUS@@" (or "...:fail@@" when the
// setup failed) on the console for sim/board.
//
// Like the device's init it takes SIGTERM as a reboot request, but only
// records it: every signal it receives is appended to STATE/signals as
// "NAME MONOTONIC_NS SENDER_PID". It also reaps every orphaned process.
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/ioctl.h>
#include <sys/reboot.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

namespace {

// The serial console of the machine (QEMU's ARM virt: a PL011; x86: a 16550).
#if defined(__arm__)
const char *const kConsole = "/dev/ttyAMA0";
#else
const char *const kConsole = "/dev/ttyS0";
#endif
const char *const kState = "/run/board";
const char *const kPath = "/opt/board/busybox:/opt/board/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";

struct Caught {
    int sig;
    const char *name;
};
const Caught kCaught[] = {{SIGTERM, "TERM"}, {SIGINT, "INT"},   {SIGHUP, "HUP"}, {SIGUSR1, "USR1"},
                          {SIGUSR2, "USR2"}, {SIGQUIT, "QUIT"}, {SIGPWR, "PWR"}};

sigset_t g_blocked;
int g_console = -1;

void Say(const std::string &text)
{
    if (write(g_console, text.data(), text.size()) < 0) {
        // Nothing else to tell it to.
    }
}

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::string Trim(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' '))
        text.pop_back();
    return text;
}

std::vector<std::string> SplitNul(const std::string &text)
{
    std::vector<std::string> words;
    std::string word;
    for (char c : text) {
        if (c == '\0') {
            words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty())
        words.push_back(word);
    return words;
}

void RecordSignal(const siginfo_t &info)
{
    const char *name = "OTHER";
    for (const Caught &c : kCaught)
        if (c.sig == info.si_signo)
            name = c.name;
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    char line[96];
    int n = std::snprintf(line, sizeof(line), "%s %lld %d\n", name,
                          static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec, info.si_pid);
    std::string path = std::string(kState) + "/signals";
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd >= 0) {
        if (write(fd, line, static_cast<size_t>(n)) < 0)
            Say("board: cannot record a signal\n");
        close(fd);
    }
}

// The child that loads the drivers; the outcome goes to STATE/drivers.
void LoadDrivers(const std::string &run)
{
    if (fork() != 0)
        return;
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    std::string outcome = "ok\n";
    std::istringstream lines(ReadFile(run + "/drivers"));
    std::string line;
    while (std::getline(lines, line)) {
        std::string path = line.substr(0, line.find(' '));
        std::string params = line.size() > path.size() ? line.substr(path.size() + 1) : "";
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0 || (syscall(SYS_finit_module, fd, params.c_str(), 0) != 0 && errno != EEXIST)) {
            outcome = "cannot load " + path + ": " + std::strerror(errno) + "\n";
            break;
        }
        close(fd);
    }
    std::string path = std::string(kState) + "/drivers";
    std::ofstream(path + ".tmp") << outcome;
    rename((path + ".tmp").c_str(), path.c_str());
    _exit(0);
}

enum class Stdio { Console, Terminal };

pid_t Spawn(const std::vector<std::string> &args, const std::vector<std::string> &env, const std::string &cwd,
            Stdio stdio, const std::string &run)
{
    pid_t pid = fork();
    if (pid != 0)
        return pid;

    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    setsid();
    if (stdio == Stdio::Terminal) {
        int tty = open(kConsole, O_RDWR);
        if (tty >= 0) {
            ioctl(tty, TIOCSCTTY, 1);
            winsize ws{};
            ws.ws_row = static_cast<unsigned short>(std::atoi(ReadFile(run + "/rows").c_str()));
            ws.ws_col = static_cast<unsigned short>(std::atoi(ReadFile(run + "/cols").c_str()));
            if (ws.ws_row && ws.ws_col)
                ioctl(tty, TIOCSWINSZ, &ws);
            dup2(tty, 0);
            dup2(tty, 1);
            dup2(tty, 2);
            if (tty > 2)
                close(tty);
        }
    } else {
        int null = open("/dev/null", O_RDONLY);
        dup2(null, 0);
        dup2(g_console, 1);
        dup2(g_console, 2);
    }
    if (cwd.empty() || chdir(cwd.c_str()) != 0) {
        if (chdir("/") != 0)
            _exit(127);
    }

    std::vector<char *> argv, envp;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string &e : env)
        envp.push_back(const_cast<char *>(e.c_str()));
    envp.push_back(nullptr);
    execvpe(argv[0], argv.data(), envp.data());
    std::fprintf(stderr, "board: cannot run %s: %s\n", argv[0], std::strerror(errno));
    _exit(127);
}

// Waits for pid while recording signals and reaping orphans; returns its
// status as a shell would (128 + signal for a killed process).
int WaitFor(pid_t pid)
{
    for (;;) {
        siginfo_t info{};
        if (sigwaitinfo(&g_blocked, &info) < 0)
            continue;
        if (info.si_signo != SIGCHLD) {
            RecordSignal(info);
            continue;
        }
        int status = 0;
        pid_t done;
        bool ended = false;
        int result = 0;
        while ((done = waitpid(-1, &status, WNOHANG)) > 0) {
            if (done == pid) {
                ended = true;
                result = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
        }
        if (ended)
            return result;
    }
}

int OpenConsole()
{
    int fd = open(kConsole, O_RDWR | O_NOCTTY | O_CLOEXEC);
    return fd >= 0 ? fd : open("/dev/console", O_RDWR | O_NOCTTY | O_CLOEXEC);
}

[[noreturn]] void PowerOff(const std::string &nonce, const std::string &outcome)
{
    // A shell that had the console as its terminal hung it up when it left.
    close(g_console);
    g_console = OpenConsole();
    Say("\n@@board:" + nonce + ":" + outcome + "@@\n");
    sync();
    // The console is the serial port: wait until its transmitter is empty,
    // then a little longer, or the last bytes are lost at the reset.
    tcdrain(g_console);
    for (int i = 0; i < 500; i++) {
        int lsr = 0;
        if (ioctl(g_console, TIOCSERGETLSR, &lsr) != 0 || (lsr & TIOCSER_TEMT))
            break;
        usleep(10 * 1000);
    }
    usleep(200 * 1000);
    reboot(RB_AUTOBOOT);
    for (;;)
        pause();
}

} // namespace

int main(int argc, char **argv)
{
    sigemptyset(&g_blocked);
    sigaddset(&g_blocked, SIGCHLD);
    for (const Caught &c : kCaught)
        sigaddset(&g_blocked, c.sig);
    sigprocmask(SIG_BLOCK, &g_blocked, nullptr);

    g_console = OpenConsole();
    if (argc != 3) {
        Say("usage: board_init REPO RUN\n");
        PowerOff("", "fail");
    }
    const std::string repo = argv[1], run = argv[2];
    const std::string nonce = Trim(ReadFile(run + "/nonce"));
    mkdir(kState, 0755);
    LoadDrivers(run);

    std::vector<std::string> env = {std::string("PATH=") + kPath,
                                    "HOME=/root",
                                    "USER=root",
                                    "LOGNAME=root",
                                    "SHELL=/bin/bash",
                                    // What a device's start scripts export: the
                                    // firmware's library path (the platform's
                                    // tools find their library only through it),
                                    // the clock's zone and the language.
                                    "LD_LIBRARY_PATH=/app/lib:/usr/lib",
                                    "TZ=CST-8",
                                    "LANG=C.UTF-8",
                                    "PYTHONDONTWRITEBYTECODE=1",
                                    "BOARD_REPO=" + repo,
                                    "BOARD_RUN=" + run,
                                    "TERM=" + Trim(ReadFile(run + "/term"))};
    for (const std::string &e : SplitNul(ReadFile(run + "/env")))
        env.push_back(e);

    pid_t setup = Spawn({"/usr/bin/python3", repo + "/sim/guest/boardctl.py", "boot", run}, env, "/", Stdio::Console,
                        run);
    int status = WaitFor(setup);
    if (status != 0) {
        Say("board: the board setup failed (status " + std::to_string(status) + ")\n");
        PowerOff(nonce, "fail");
    }

    bool shell = Trim(ReadFile(run + "/mode")) == "shell";
    std::vector<std::string> command = SplitNul(ReadFile(run + "/argv"));
    if (shell)
        command = {"/bin/bash", "--noprofile", "--norc", "-i"};
    if (command.empty()) {
        Say("board: no command to run\n");
        PowerOff(nonce, "fail");
    }
    env.push_back("PS1=board# ");
    pid_t pid = Spawn(command, env, Trim(ReadFile(run + "/cwd")), shell ? Stdio::Terminal : Stdio::Console, run);
    status = WaitFor(pid);
    PowerOff(nonce, "exit:" + std::to_string(status));
}

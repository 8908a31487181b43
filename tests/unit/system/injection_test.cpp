// Values from outside (command line, package, device files) against hostile
// strings, through the real command builders and, where they use one, the
// real shell. Stand-in programs record every call they receive; each value
// must arrive as exactly one argument, unchanged, or be refused whole, and
// nothing in it may ever run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "common/process.h"
#include "common/util.h"
#include "custom/custom_internal.h"
#include "entry/entry.h"
#include "fetch/fetch.h"
#include "flash/flash.h"
#include "test_support.h"
#include "worker/worker.h"
#include "worker/worker_internal.h"

namespace {

using Call = std::vector<std::string>;  // the program's path, then its arguments
using Calls = std::vector<Call>;

const char *const RECORD = "/tmp/injection-calls";
const char *const MARK = "/tmp/injected";
const char *const BIN = "/tmp/injection-bin";  // stand-ins found through PATH

// A stand-in that appends its path and arguments, each ended by a NUL, and
// then "\1" and a NUL, to RECORD. It prints nothing and succeeds.
// The package's updater and applet host.
std::string Host()
{
    return UPDATE_PATH_PKG_UPDATER;
}

void InstallRecorder(const std::string &path)
{
    std::string dir = path.substr(0, path.rfind('/'));
    ASSERT_EQ(std::system(("mkdir -p '" + dir + "'").c_str()), 0);
    unlink(path.c_str());
    WriteFile(path, std::string("#!/bin/sh\n{ printf '%s\\0' \"$0\" \"$@\"; printf '\\1\\0'; } >>") + RECORD + "\n");
    ASSERT_EQ(chmod(path.c_str(), 0755), 0);
}

Calls Recorded()
{
    Calls calls;
    Call call;
    std::string record = ReadFile(RECORD);
    size_t ulPos = 0;
    while (ulPos < record.size()) {
        size_t ulEnd = record.find('\0', ulPos);
        std::string word = record.substr(ulPos, ulEnd - ulPos);
        ulPos = ulEnd + 1;
        if (word == "\1") {
            calls.push_back(call);
            call.clear();
        } else {
            call.push_back(word);
        }
    }
    return calls;
}

// The hostile strings, and one of the field's maximum length made of the
// same characters (it begins with '-').
std::vector<std::string> Hostile(size_t ulMax)
{
    std::vector<std::string> values = {
        std::string("a; touch ") + MARK,
        std::string("a | touch ") + MARK,
        std::string("a && touch ") + MARK,
        std::string("$(touch ") + MARK + ")",
        std::string("`touch ") + MARK + "`",
        std::string("it's'; touch ") + MARK + "; '",
        std::string("say \"hi\"; touch ") + MARK + "; \"",
        std::string("two\nlines\ntouch ") + MARK,
        "tab\tinside",
        "  blanks around  ",
        "-rf",
        "--help",
        "* ~root $HOME \\ > /tmp/redirected",
    };
    const std::string pattern = "-;|&$(`'\"\n\t )x";
    std::string longest;
    while (longest.size() < ulMax) {
        longest += pattern[longest.size() % pattern.size()];
    }
    values.push_back(longest);
    return values;
}

std::string Shown(const std::string &value)
{
    return UPDATE_EscapeControl(value.substr(0, 40).c_str()) + (value.size() > 40 ? "..." : "") + " (" +
           std::to_string(value.size()) + " characters)";
}

void NoSleep(unsigned int) {}

// One value from outside and the builder it reaches.
struct FIELD_S {
    const char *pszField;
    size_t ulMax;                                            // the field's maximum length
    std::function<void(const std::string &)> run;            // runs the builder with the value
    std::function<Calls(const std::string &)> expected;      // the calls that must arrive
};

class Injection : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NE(UPDATE_SelectedBoard(), nullptr);
        m_pfnSleep = UPDATE_SetSleepHook(NoSleep);
        const char *pszPath = getenv("PATH");
        m_path = pszPath != nullptr ? pszPath : "/usr/bin:/bin";
        setenv("PATH", (std::string(BIN) + ":" + m_path).c_str(), 1);
        // A root file system of none of the named kinds, with the flash
        // writer's tools at their own paths.
        unlink(UPDATE_PATH_CMDLINE);
        WriteFile(UPDATE_PATH_CMDLINE, "console=ttyAMA0 root=/dev/mtdblock5 rootfstype=squashfs\n");
        for (const std::string &tool : {Host(), std::string(UPDATE_PATH_NANDWRITE)}) {
            InstallRecorder(tool);
        }
        for (const char *pszName : {"pidof", "tftp", "ftpget", "loadtools", "rm"}) {
            InstallRecorder(std::string(BIN) + "/" + pszName);
        }
    }
    void TearDown() override
    {
        setenv("PATH", m_path.c_str(), 1);
        UPDATE_SetSleepHook(m_pfnSleep);
        for (const std::string &path :
             {Host(), std::string(UPDATE_PATH_NANDWRITE), std::string(UPDATE_PATH_CMDLINE), std::string(RECORD)}) {
            unlink(path.c_str());
        }
        std::system((std::string("rm -rf ") + BIN).c_str());
    }

    void Check(const std::vector<FIELD_S> &fields)
    {
        for (const FIELD_S &stField : fields) {
            for (const std::string &value : Hostile(stField.ulMax)) {
                unlink(RECORD);
                testing::internal::CaptureStdout();
                stField.run(value);
                testing::internal::GetCapturedStdout();
                EXPECT_NE(access(MARK, F_OK), 0) << stField.pszField << " ran a command of " << Shown(value);
                EXPECT_NE(access("/tmp/redirected", F_OK), 0) << stField.pszField << ": " << Shown(value);
                EXPECT_EQ(Recorded(), stField.expected(value)) << stField.pszField << ": " << Shown(value);
                unlink(MARK);
                unlink("/tmp/redirected");
            }
        }
    }

private:
    std::string m_path;
    UPDATE_SLEEP_FN m_pfnSleep = nullptr;
};

TEST_F(Injection, EveryValueArrivesAsOneArgument)
{
    const std::string recorder = std::string(BIN) + "/pidof";
    const std::string kernel = UPDATE_SelectedBoard()->stKernel.pszDevName;
    std::vector<FIELD_S> fields = {
        // The one quoting helper of every shell command that carries a value.
        {"shell word", UPDATE_PATH_SIZE - 1,
         [&](const std::string &v) { UPDATE_ExecCmd(("pidof " + UPDATE_ShellQuote(v)).c_str()); },
         [&](const std::string &v) { return Calls{{recorder, v}}; }},
        // The single-instance check counts the processes of the program's
        // own name.
        {"program name (pidof)", UPDATE_PATH_SIZE - 1, [](const std::string &v) { FUNC_CountPid(v.c_str()); },
         [&](const std::string &v) { return Calls{{recorder, "--", v}}; }},
        // The package path reaches the NAND write tool as its file word; the
        // runner takes no word of 64 characters or more, so a longer path is
        // refused before the tool runs.
        {"package path (flash writer)", UPDATE_PATH_SIZE - 1,
         [&](const std::string &v) {
             UPDATE_WriteFlash(kernel.c_str(), v.c_str(), 0, UPDATE_FLASH_NAND, 4096, 100, 0);
         },
         [&](const std::string &v) {
             Calls calls = {{Host(), "flash_eraseall", kernel}};
             if (v.size() < 64) {
                 calls.push_back({UPDATE_PATH_NANDWRITE, "-p", kernel, "-g", "4096", "-l", "100", "-m", v});
             }
             return calls;
         }},
    };
    Check(fields);
}

// The fetch command: every value of the request is one word of the busybox
// TFTP client; a command that would not fit its 512-byte buffer is refused
// whole. FTP runs no program (libcurl; tests/board/test_fetch.py).
TEST_F(Injection, FetchCommands)
{
    const std::string tftp = std::string(BIN) + "/tftp";
    struct REQ_S {
        uint16_t usType;
        std::string addr, user, password, remote;
    };
    auto load = [](const REQ_S &r) {
        UPDATE_LoadBinFile(r.usType, r.addr.c_str(), r.user.c_str(), r.password.c_str(), r.remote.c_str(), "");
    };
    auto expected = [&](const REQ_S &r) {
        char szCmd[UPDATE_LOAD_CMD_SIZE];
        if (UPDATE_GetLoadCmd(r.usType, r.addr.c_str(), r.user.c_str(), r.password.c_str(), r.remote.c_str(), "",
                              szCmd) != 0) {
            return Calls{};
        }
        return Calls{{tftp, "-g", "-r", r.remote, "-l", UPDATE_PATH_PACKAGE, r.addr, "-b", "8192"}};
    };
    const REQ_S base = {UPDATE_TRANS_TFTP, "10.0.0.5", "admin", "xqzrv", "Program.bin"};
    auto field = [&](const char *pszName, size_t ulMax, uint16_t usType, std::string REQ_S::*pMember) {
        return FIELD_S{pszName, ulMax,
                       [=](const std::string &v) {
                           REQ_S r = base;
                           r.usType = usType;
                           r.*pMember = v;
                           load(r);
                       },
                       [=](const std::string &v) {
                           REQ_S r = base;
                           r.usType = usType;
                           r.*pMember = v;
                           return expected(r);
                       }};
    };
    Check({
        field("server address (tftp)", 31, UPDATE_TRANS_TFTP, &REQ_S::addr),
        field("remote name (tftp)", UPDATE_PATH_SIZE - 1, UPDATE_TRANS_TFTP, &REQ_S::remote),
    });
}

// The customization commands that carry a path: the configuration file of
// the loader and the merge result that is removed before it is written.
TEST_F(Injection, CustomizationCommands)
{
    const std::string dir = "/tmp/injection-files";
    ASSERT_EQ(std::system(("mkdir -p " + dir).c_str()), 0);
    WriteFile(dir + "/manuinfo.txt", "VENDOR:x\n");
    const std::string loadtools = std::string(BIN) + "/loadtools";
    // A file name has at most 255 characters; the path lies in dir.
    auto path = [dir](const std::string &v) { return dir + "/" + v; };
    auto fits = [](const std::string &cmd) { return cmd.size() < UPDATE_CUSTOM_CMD_SIZE; };
    Check({
        {"configuration file (loadtools)", 255,
         [&](const std::string &v) {
             // The hostile names hold '/': their folders come first.
             for (size_t ulSlash = path(v).find('/', dir.size() + 1); ulSlash != std::string::npos;
                  ulSlash = path(v).find('/', ulSlash + 1)) {
                 mkdir(path(v).substr(0, ulSlash).c_str(), 0755);
             }
             WriteFile(path(v), "@@\r\n$$\r\n");
             ASSERT_EQ(access(path(v).c_str(), F_OK), 0) << Shown(v);
             UPDATE_LoadCfgInfo(path(v).c_str());
             unlink(path(v).c_str());
         },
         [&](const std::string &v) {
             return fits("loadtools " + UPDATE_ShellQuote(path(v)) + " CfgInfo") ? Calls{{loadtools, path(v), "CfgInfo"}}
                                                                                 : Calls{};
         }},
        // The merge's file is claimed and removed by the updater itself:
        // no command sees its name.
        {"merge result (no command)", 255,
         [&](const std::string &v) {
             UPDATE_AdaptManuInfo((dir + "/manuinfo.txt").c_str(), path(v).c_str());
             unlink(path(v).c_str());
         },
         [&](const std::string &) { return Calls{}; }},
    });
}

// The hand-over: a passed-on word of the command line and the package's
// folder reach the package's updater as one argument each, through the
// real parser, parameter text and launch command; what would not fit, or a
// word that the pass-on text cannot keep whole, is refused.
TEST_F(Injection, LaunchCommand)
{
    auto fits = [](const std::string &dir, const std::string &para) {
        std::string cmd;
        testing::internal::CaptureStdout();
        int iRet = UPDATE_BuildLaunchCmd(dir.c_str(), para.c_str(), &cmd);
        testing::internal::GetCapturedStdout();
        return iRet == 0;
    };
    // The parameter text the hand-over run hands over for "-local /tmp/ all
    // WORD", or "" when the command line is refused.
    auto para = [](const std::string &word) {
        Argv args = {"update", "-local", "/tmp/", "all", word};
        UPDATE_OPTION_S stOption{};
        char szPassOn[UPDATE_PASS_ON_SIZE] = {};
        char szPara[UPDATE_PARA_SIZE] = {};
        if (UPDATE_ParseOption(args.argc(), args.argv(), &stOption, szPassOn) != UPDATE_PARSE_PASS_ON ||
            UPDATE_EncodePara(&stOption, szPassOn, szPara) != 0) {
            return std::string();
        }
        return std::string(szPara);
    };
    Check({
        {"passed-on word", UPDATE_PASS_ON_SIZE - 2,
         [&](const std::string &v) {
             std::string text = para(v);
             if (!text.empty()) {
                 UPDATE_LaunchUpdate("/tmp/", text.c_str());
             }
         },
         [&](const std::string &v) {
             std::string text = para(v);
             if (text.empty() || !fits("/tmp/", text)) {
                 return Calls{};
             }
             return Calls{{Host(), "update", "-local", "/tmp/", "all", v, "-loop"}};
         }},
        {"package folder", UPDATE_PATH_SIZE - 1,
         [&](const std::string &v) { UPDATE_LaunchUpdate(v.c_str(), "all "); },
         [&](const std::string &v) {
             return fits(v, "all ") ? Calls{{Host(), "update", "-local", v, "all", "-loop"}}
                                    : Calls{};
         }},
    });
}

}  // namespace

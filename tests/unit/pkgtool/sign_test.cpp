#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "package/package.h"
#include "package_test_support.h"
#include "pkgtool_test_support.h"

namespace {

class PkgtoolSignTest : public testing::Test {
protected:
    TempDir m_dir;
    std::string m_pkg = m_dir / "Program.bin";
    std::string m_kernel = m_dir / "uImage.bin";

    void SetUp() override
    {
        WriteFile(m_kernel, std::string(300000, 'k') + "end");
        for (const char *pszKey : {"a", "b", "c"}) {
            PKGTOOL_RUN_S run = Pkgtool({"keygen", Key(pszKey), Pub(pszKey)});
            ASSERT_EQ(run.iStatus, 0) << run.err;
        }
    }
    std::string Key(const std::string &name) const { return m_dir / (name + ".key"); }
    std::string Pub(const std::string &name) const { return m_dir / (name + ".pub"); }

    std::vector<std::string> Create(const std::string &out, std::vector<std::string> extra = {}) const
    {
        std::vector<std::string> args = {"create", "-o", out, "--inner", "IMG-INNER", "--pub", "B2016P06",
                                          "--board", "DVC-M430", "--entry", "3=" + m_kernel};
        args.insert(args.end(), extra.begin(), extra.end());
        return args;
    }
};

// A key pair in PEM form: the private key only for its owner and never over
// a file; the id the tool prints is the updater's id of the public key.
TEST_F(PkgtoolSignTest, KeygenWritesAPairOnce)
{
    struct stat stStat = {};
    ASSERT_EQ(stat(Key("a").c_str(), &stStat), 0);
    EXPECT_EQ(stStat.st_mode & 0777, 0600u);
    EXPECT_EQ(ReadFile(Key("a")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
    EXPECT_EQ(ReadFile(Pub("a")).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);

    const std::string before = ReadFile(Key("a"));
    const std::set<std::string> listing = Listing(m_dir.path());
    for (const std::string &pub : {m_dir / "new.pub", Pub("a")}) {
        PKGTOOL_RUN_S again = Pkgtool({"keygen", Key("a"), pub});
        EXPECT_EQ(again.iStatus, 1) << pub;
        EXPECT_NE(again.err.find("File exists"), std::string::npos) << again.err;
        EXPECT_EQ(ReadFile(Key("a")), before);
        EXPECT_EQ(Listing(m_dir.path()), listing);
    }
    // A public key that cannot be written leaves no private key behind.
    PKGTOOL_RUN_S half = Pkgtool({"keygen", m_dir / "d.key", m_dir / "missing/d.pub"});
    EXPECT_EQ(half.iStatus, 1);
    EXPECT_EQ(Listing(m_dir.path()), listing);

    PKGTOOL_RUN_S fresh = Pkgtool({"keygen", m_dir / "e.key", m_dir / "e.pub"});
    ASSERT_EQ(fresh.iStatus, 0);
    ASSERT_EQ(Pkgtool(Create(m_pkg, {"--key", m_dir / "e.key"})).iStatus, 0);
    const std::string block = ReadFile(m_pkg).substr(UPDATE_SIG_BLOCK_OFFSET, UPDATE_SIG_BLOCK_SIZE);
    char szId[UPDATE_KEY_ID_TEXT_SIZE];
    UPDATE_FormatKeyId(reinterpret_cast<const unsigned char *>(block.data()) + UPDATE_SIG_MAGIC_SIZE, szId);
    EXPECT_EQ(fresh.out, "key id " + std::string(szId) + "\n");
}

// create --key is create, then sign: the same bytes (Ed25519 signs
// deterministically). Signing again replaces the block and nothing else.
TEST_F(PkgtoolSignTest, SignAddsOrReplacesTheBlockOnly)
{
    const std::string byCreate = m_dir / "created.bin";
    ASSERT_EQ(Pkgtool(Create(byCreate, {"--key", Key("a")})).iStatus, 0);
    ASSERT_EQ(Pkgtool(Create(m_pkg)).iStatus, 0);
    const std::string plain = ReadFile(m_pkg);
    PKGTOOL_RUN_S sign = Pkgtool({"sign", "--key", Key("a"), m_pkg});
    ASSERT_EQ(sign.iStatus, 0) << sign.err;
    const std::string byA = ReadFile(m_pkg);
    EXPECT_EQ(byA, ReadFile(byCreate));
    EXPECT_EQ(byA.substr(UPDATE_SIG_BLOCK_OFFSET, 8), "PKGSIG01");
    ASSERT_EQ(Pkgtool({"sign", "--key", Key("b"), m_pkg}).iStatus, 0);
    const std::string byB = ReadFile(m_pkg);
    ASSERT_EQ(byB.size(), plain.size());
    for (const std::string *pSigned : {&byA, &byB}) {
        EXPECT_EQ(pSigned->substr(0, UPDATE_SIG_BLOCK_OFFSET), plain.substr(0, UPDATE_SIG_BLOCK_OFFSET));
        EXPECT_EQ(pSigned->substr(UPDATE_SIG_BLOCK_OFFSET + UPDATE_SIG_BLOCK_SIZE),
                  plain.substr(UPDATE_SIG_BLOCK_OFFSET + UPDATE_SIG_BLOCK_SIZE));
    }
    EXPECT_NE(byA.substr(UPDATE_SIG_BLOCK_OFFSET, UPDATE_SIG_BLOCK_SIZE),
              byB.substr(UPDATE_SIG_BLOCK_OFFSET, UPDATE_SIG_BLOCK_SIZE));
    EXPECT_EQ(Listing(m_dir.path()).size(), 2u + 6u + 3u) << "no file beside the package is left";
}

// verify names the signer, and with keys requires a valid signature by one
// of them, as an updater with those keys built in would; list shows the
// block.
TEST_F(PkgtoolSignTest, VerifyAndListShowTheSignature)
{
    ASSERT_EQ(Pkgtool(Create(m_pkg)).iStatus, 0);
    const std::string plain = ReadFile(m_pkg);
    ASSERT_EQ(Pkgtool({"sign", "--key", Key("a"), m_pkg}).iStatus, 0);
    const std::string byA = ReadFile(m_pkg);
    std::string edited = byA;
    edited.replace(edited.find("B2016P06"), 8, "B2016P07");
    struct Case {
        const char *pszWhat;
        std::string bytes;
        std::vector<std::string> keys;
        int iStatus;
        const char *pszShown;  // on standard output, or standard error when refused
    } astCases[] = {
        {"signed, no key given", byA, {}, 0, ", not checked (no --key given)"},
        {"signed, its key", byA, {Pub("a")}, 0, "signature: key "},
        {"signed, one of two keys", byA, {Pub("b"), Pub("a")}, 0, ", valid\n"},
        {"signed, another key", byA, {Pub("b")}, 1, "signature refused: signed by an unknown key (key "},
        {"unsigned, no key", plain, {}, 0, "signature: none (unsigned)\n"},
        {"unsigned, a key", plain, {Pub("a")}, 1, "signature refused: not signed"},
        {"head edited", edited, {Pub("a")}, 1, "signature refused: does not match"},
        {"a private key given as public", byA, {Key("a")}, 1, "is not an Ed25519 public key"},
    };
    for (const Case &c : astCases) {
        WriteFile(m_pkg, c.bytes);
        std::vector<std::string> args = {"verify"};
        for (const std::string &key : c.keys) {
            args.insert(args.end(), {"--key", key});
        }
        args.push_back(m_pkg);
        PKGTOOL_RUN_S run = Pkgtool(args);
        EXPECT_EQ(run.iStatus, c.iStatus) << c.pszWhat << "\n" << run.err;
        EXPECT_NE((c.iStatus == 0 ? run.out : run.err).find(c.pszShown), std::string::npos)
            << c.pszWhat << "\n" << run.out << run.err;
    }

    WriteFile(m_pkg, byA);
    PKGTOOL_RUN_S json = Pkgtool({"verify", "--json", "--key", Pub("b"), m_pkg});
    EXPECT_EQ(json.iStatus, 1);
    EXPECT_NE(json.out.find("\"block\":\t\"signed\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"verdict\":\t\"signed by an unknown key\""), std::string::npos) << json.out;
    EXPECT_NE(json.out.find("\"error\":\t\"signature refused\""), std::string::npos) << json.out;
    PKGTOOL_RUN_S list = Pkgtool({"list", m_pkg});
    EXPECT_NE(list.out.find("signature:      key "), std::string::npos) << list.out;
    EXPECT_NE(list.out.find(" (PKGSIG01 block at offset 1920)\n"), std::string::npos) << list.out;
    WriteFile(m_pkg, plain);
    EXPECT_NE(Pkgtool({"list", m_pkg}).out.find("signature:      none (unsigned)\n"), std::string::npos);
}

// A signed package's board list ends before the block; a package whose CRC
// does not hold is not signed; neither refusal leaves a file behind.
TEST_F(PkgtoolSignTest, RefusesWhatCannotBeSigned)
{
    // Boards joined by '$': DVC-M430 and 55 boards of 29 characters are 1658
    // long.
    std::vector<std::string> boards;
    for (int i = 0; i < 55; ++i) {
        boards.insert(boards.end(), {"--board", "BOARD-" + std::string(20, 'x') + std::to_string(100 + i)});
    }
    std::vector<std::string> longest = boards;
    longest.insert(longest.end(), {"--board", "ABCD"});  // 1663 characters
    std::vector<std::string> tooLong = boards;
    tooLong.insert(tooLong.end(), {"--board", "ABCDE"});  // 1664
    tooLong.insert(tooLong.end(), {"--key", Key("a")});
    longest.insert(longest.end(), {"--key", Key("a")});
    EXPECT_EQ(Pkgtool(Create(m_pkg, longest)).iStatus, 0);
    EXPECT_EQ(Pkgtool({"verify", "--key", Pub("a"), m_pkg}).iStatus, 0);

    const std::string unsignedLong = m_dir / "long.bin";
    std::vector<std::string> plainLong = boards;
    plainLong.insert(plainLong.end(), {"--board", "ABCDE"});
    ASSERT_EQ(Pkgtool(Create(unsignedLong, plainLong)).iStatus, 0);
    std::string badCrc = ReadFile(m_pkg);
    badCrc[5000] ^= 1;
    const std::string damaged = m_dir / "damaged.bin";
    WriteFile(damaged, badCrc);

    const std::set<std::string> listing = Listing(m_dir.path());
    struct Case {
        const char *pszWhat;
        std::vector<std::string> args;
        const char *pszReason;
    } astCases[] = {
        {"create, list into the block", Create(m_dir / "new.bin", tooLong), "at most 1663 characters"},
        {"sign, list into the block", {"sign", "--key", Key("a"), unsignedLong}, "runs into the signature block"},
        {"sign, CRC broken", {"sign", "--key", Key("a"), damaged}, "CRC mismatch"},
        {"sign with a public key", {"sign", "--key", Pub("a"), m_pkg}, "is not an Ed25519 private key"},
        {"create with a public key", Create(m_dir / "new.bin", {"--key", Pub("a")}), "is not an Ed25519 private"},
    };
    const std::string before = ReadFile(unsignedLong) + ReadFile(damaged) + ReadFile(m_pkg);
    for (const Case &c : astCases) {
        PKGTOOL_RUN_S run = Pkgtool(c.args);
        EXPECT_EQ(run.iStatus, 1) << c.pszWhat;
        EXPECT_NE(run.err.find(c.pszReason), std::string::npos) << c.pszWhat << "\n" << run.err;
        EXPECT_EQ(Listing(m_dir.path()), listing) << c.pszWhat;
    }
    EXPECT_EQ(ReadFile(unsignedLong) + ReadFile(damaged) + ReadFile(m_pkg), before);
}

}  // namespace

namespace {

// --floor in create and in sign writes the same signed bytes at offset
// 4068, list shows it, and a floor the package's own version is below, or
// one that is not a version, is refused before anything is written.
TEST_F(PkgtoolSignTest, RollbackFloor)
{
    const std::string byCreate = m_dir / "created.bin";
    ASSERT_EQ(Pkgtool(Create(byCreate, {"--key", Key("a"), "--floor", "B2016P05"})).iStatus, 0);
    ASSERT_EQ(Pkgtool(Create(m_pkg)).iStatus, 0);
    PKGTOOL_RUN_S sign = Pkgtool({"sign", "--floor", "B2016P05", "--key", Key("a"), m_pkg});
    ASSERT_EQ(sign.iStatus, 0) << sign.err;
    const std::string bytes = ReadFile(m_pkg);
    EXPECT_EQ(bytes, ReadFile(byCreate));
    EXPECT_EQ(bytes.substr(UPDATE_FLOOR_OFFSET, UPDATE_FLOOR_SIZE),
              std::string("B2016P05") + std::string(UPDATE_FLOOR_SIZE - 8, '\0'));
    PKGTOOL_RUN_S list = Pkgtool({"list", m_pkg});
    EXPECT_NE(list.out.find("rollback floor: B2016P05\n"), std::string::npos) << list.out;
    EXPECT_NE(Pkgtool({"list", "--json", m_pkg}).out.find("\"floor\":\t\"B2016P05\""), std::string::npos);
    EXPECT_NE(Pkgtool({"list", byCreate}).out.find("rollback floor: B2016P05"), std::string::npos);

    const std::string unsignedPkg = m_dir / "plain.bin";
    ASSERT_EQ(Pkgtool(Create(unsignedPkg)).iStatus, 0);
    EXPECT_NE(Pkgtool({"list", unsignedPkg}).out.find("rollback floor: none\n"), std::string::npos);
    const std::set<std::string> listing = Listing(m_dir.path());
    for (const char *pszFloor : {"B2016P07", "X2016", "B1016P05", "B2016P05P05P05P05P05P05P05P05"}) {
        PKGTOOL_RUN_S bad = Pkgtool(Create(m_dir / "bad.bin", {"--key", Key("a"), "--floor", pszFloor}));
        EXPECT_EQ(bad.iStatus, 1) << pszFloor;
        EXPECT_NE(bad.err.find("floor"), std::string::npos) << bad.err;
        PKGTOOL_RUN_S badSign = Pkgtool({"sign", "--key", Key("a"), "--floor", pszFloor, unsignedPkg});
        EXPECT_EQ(badSign.iStatus, 2) << pszFloor;
        EXPECT_EQ(Listing(m_dir.path()), listing);
    }
}

}  // namespace

namespace {

// sign says what it did to the block: a first signature, a key replaced by
// another (the rotation a release engineer must see), the same key again.
TEST_F(PkgtoolSignTest, SignNamesTheKeyItReplaced)
{
    std::map<std::string, std::string> ids;
    for (const char *pszName : {"a", "b"}) {
        ASSERT_EQ(Pkgtool(Create(m_dir / "probe.bin", {"--key", Key(pszName)})).iStatus, 0);
        PKGTOOL_RUN_S listed = Pkgtool({"list", m_dir / "probe.bin"});
        const size_t ulAt = listed.out.find("signature:      key ");
        ASSERT_NE(ulAt, std::string::npos) << listed.out;
        ids[pszName] = listed.out.substr(ulAt + strlen("signature:      key "), 16);
    }
    ASSERT_EQ(Pkgtool(Create(m_pkg)).iStatus, 0);
    const struct {
        const char *pszKey;
        std::string line;
    } steps[] = {
        {"a", m_pkg + ": signed by key " + ids["a"] + "\n"},
        {"b", m_pkg + ": signed by key " + ids["b"] + ", replacing the signature by key " + ids["a"] + "\n"},
        {"b", m_pkg + ": signed by key " + ids["b"] + " again (the old signature was by the same key)\n"},
    };
    for (const auto &step : steps) {
        PKGTOOL_RUN_S run = Pkgtool({"sign", "--key", Key(step.pszKey), m_pkg, "--force"});
        EXPECT_EQ(run.iStatus, 0) << run.err;
        EXPECT_EQ(run.out, step.line);
    }
}

}  // namespace

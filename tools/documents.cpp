// The fields of the tool's JSON documents, one table per document, with the
// parts that several documents share (the entries, the signature, the
// trust) written once. The documentation is written from these tables, and
// the tests hold every document the commands print against them.
#include <vector>

#include "pkgtool_view.h"

namespace {

using ROWS = std::vector<PKGTOOL_DOC_FIELD_S>;

// Two rows that open the list, verify, check and failure documents. The keys document is about an
// updater binary instead of a package, so it does not join this table and repeats the "format" row
// in its own.
const ROWS g_head = {
    {"format", "text", "\"" PKGTOOL_FORMAT "\": the vocabulary of the document"},
    {"file", "text", "the package, as it was named"},
};

// Kept apart from the signature and entry rows because the failure and keys documents have no
// versions or boards, while list, verify and check share these rows unchanged.
const ROWS g_versions = {
    {"inner", "text", "the image inner version"},
    {"pub", "text", "the image public version"},
    {"boards", "array", "the compatible board types, in the package's order"},
    {"boards[]", "text", "a board type"},
};

// The names are paths into the JSON: "[]" stands for an element of an array and "." for a member
// of an object. "entries[].partition.size" is therefore the "size" member of the "partition"
// object in one element of "entries". A row for a container stands before the rows for what it
// holds, and "| null" in the type marks a member that may be null.
const ROWS g_entries = {
    {"entries", "array", "every position of the file table, in order"},
    {"entries[]", "object", "one position"},
    {"entries[].index", "number", "its file table position, 0 to 13"},
    {"entries[].name", "text", "the file name the entry carries (empty for an absent entry)"},
    {"entries[].length", "number", "its length in bytes (0: absent)"},
    {"entries[].offset", "number", "where its bytes start in the package"},
    {"entries[].flash_offset", "number", "its flash offset"},
    {"entries[].image", "text | null", "the image the updater's profile reads at this position (null: none)"},
    {"entries[].use", "text | null",
     "what the device does with it: written, erased, flash_tool (written by the vendor's tool), run (the package's "
     "updater), applied (the customization archive); null: not read"},
    {"entries[].partition", "object | null", "the partition it goes to (null: none)"},
    {"entries[].partition.name", "text", "the partition's name in the flash layout"},
    {"entries[].partition.device", "text | null", "the MTD device the updater writes (null: written by flash_tool)"},
    {"entries[].partition.size", "number", "the partition's size in bytes"},
    {"entries[].partition.capacity", "number", "the bytes an image may fill there, with the NAND reserve kept"},
    {"entries[].fits", "boolean", "whether the entry fits its partition (true without one)"},
};

// A table of its own because check joins g_entries without it, while list and verify add it. It
// has to be joined together with g_entries, since its path points into an element described there.
const ROWS g_digest = {
    {"entries[].sha256", "text", "the SHA-256 of its bytes, where the entry is present"},
};

// Holds the part of the signature object that list and verify share. The verdict is a separate
// table, because SignatureJson adds that member just when it is handed a verdict text, which list
// does not do.
const ROWS g_signature = {
    {"signature", "object", "the signature block at offset 1920"},
    {"signature.block", "text", "signed, unsigned, or invalid (bytes that are not a signature block)"},
    {"signature.key_id", "text | null", "the signer's key id (null: not signed)"},
};

// Describes the object PKGTOOL_TrustJson builds, so a member added or renamed there needs its row
// changed here. An empty key_ids and a null one differ: empty means the updater holds no key and
// takes unsigned packages, null means no trust record was found and nothing is known. Verify
// writes no trust object, so its document leaves this table out.
const ROWS g_trust = {
    {"trust", "object", "the keys a key rotation touches"},
    {"trust.signer", "text | null", "the key id that signed the package (null: unsigned)"},
    {"trust.device", "object | null", "the device's updater named with --updater (null: none named)"},
    {"trust.device.updater", "text", "its path"},
    {"trust.device.key_ids", "array", "the keys it trusts now (empty: it takes unsigned packages)"},
    {"trust.device.key_ids[]", "text", "a key id"},
    {"trust.device.trusts_signer", "boolean | null", "whether it trusts the signer (null: unsigned)"},
    {"trust.package", "object | null", "the package's own updater, once installed (null: the package carries none)"},
    {"trust.package.key_ids", "array | null", "the keys it will trust (null: it holds no trust record)"},
    {"trust.package.key_ids[]", "text", "a key id"},
    {"trust.package.trusts_signer", "boolean | null",
     "whether it will trust the signer (null: unsigned, or not known)"},
    {"trust.lockout", "boolean",
     "true when the package's updater will not trust the key that signed the package: the device would refuse the "
     "next release signed with it"},
};

// Concatenates the tables in the order given and copies the rows, so the shared tables stay
// unchanged and can be joined again for another document. Nothing is sorted or checked for
// duplicates: two parts with the same path would give two rows. For the failure document, the two
// rows of g_head and the two of failureOwn give four, "format", "file", "ok", "error".
ROWS Join(std::initializer_list<ROWS> parts)
{
    ROWS rows;
    for (const ROWS &part : parts) {
        rows.insert(rows.end(), part.begin(), part.end());
    }
    return rows;
}

}  // namespace

// Builds the whole list anew on each call and returns it by value. The shared tables are vectors
// filled during static initialization, so a static initializer in another source file must not
// call this: the tables might not be built yet.
std::vector<PKGTOOL_DOCUMENT_S> PKGTOOL_DocumentFields()
{
    // The "ok" row can promise true because PKGTOOL_ListJson writes the constant; a package that
    // cannot be read gets the failure document instead.
    const ROWS listOwn = {
        {"ok", "boolean", "true: the package was read"},
        {"version_info", "text", "the head's version text as it stands"},
        {"tag", "text", "the version text's second field"},
        {"crc_text", "text", "the CRC field of the version text"},
        {"crc", "number", "the CRC the head gives, as an unsigned number"},
        {"floor", "text | null", "the rollback floor (null: none, or bytes that are not a version)"},
        {"count", "number", "the file table's entry count"},
        {"cpu", "text | null", "the CPU the package's updater is built for (null: no updater, or not a known CPU)"},
    };
    // Unlike in list, "ok" may be false in a complete document: a CRC mismatch or a refused
    // signature still reports both CRC values, with "error" added. An unreadable package takes the
    // failure shape.
    const ROWS verifyOwn = {
        {"ok", "boolean", "whether the CRC (and with --key the signature) holds"},
        {"crc_expected", "number", "the CRC the head gives"},
        {"crc_computed", "number", "the CRC of the data area"},
        {"count", "number", "the file table's entry count"},
        {"error", "text", "what failed (only when ok is false)"},
    };
    // Joined for verify alone. The path lies inside the "signature" object, so g_signature has to
    // be joined with it.
    const ROWS verdict = {
        {"signature.verdict", "text",
         "the check of the signature: not checked (no --key given), none, or the device's verdict"},
    };
    // The "*" in "checks.*" stands for a rule's name, since "checks" is an object keyed by rule
    // and not an array. A rule's "ok" has three states, so a reader must not take null for a
    // failure. This document carries its own "error" row and describes an unreadable package
    // itself, without the failure document.
    const ROWS checkOwn = {
        {"board", "text", "the device's board type (--board)"},
        {"from", "text | null", "the device's public version (--from; null: not given)"},
        {"accepted", "boolean", "whether the device accepts the package and every image fits"},
        {"checks", "object", "the rules judged: board, version, updater (with --updater), signature, crc, fit"},
        {"checks.*", "object", "one rule"},
        {"checks.*.ok", "boolean | null", "passed, failed, or null: not judged"},
        {"checks.*.detail", "text", "what the rule found"},
        {"full_update", "object", "what a full update (all) does"},
        {"full_update.hand_over", "boolean", "whether the package's updater does the writing"},
        {"full_update.slave_boundary", "boolean", "whether it crosses the slave chip's boundary"},
        {"full_update.writes", "array", "the partitions it writes, in order"},
        {"full_update.writes[]", "object", "one partition"},
        {"full_update.writes[].partition", "text", "its name"},
        {"full_update.writes[].device", "text | null", "the MTD device (null: written by flash_tool)"},
        {"full_update.writes[].image", "text", "the image written there"},
        {"full_update.writes[].index", "number", "the entry it comes from"},
        {"full_update.leaves", "array", "the partitions it leaves alone"},
        {"full_update.leaves[]", "text", "a partition's name"},
        {"device_says", "array", "the lines the device's own routines log"},
        {"device_says[]", "text", "one line"},
        {"error", "text", "why the package cannot be read (then only format, file, accepted and error are given)"},
    };
    // Used as it stands, without Join, which is why it has its own "format" row.
    const ROWS keysOwn = {
        {"format", "text", "\"" PKGTOOL_FORMAT "\": the vocabulary of the document"},
        {"updater", "text", "the updater binary, as it was named"},
        {"key_ids", "array", "the keys it trusts (empty: it takes unsigned packages)"},
        {"key_ids[]", "text", "a key id"},
        {"signature_required", "boolean", "whether it installs only signed packages"},
        {"allow_downgrade", "boolean", "whether -f lets a package go below its version"},
        {"built_allow_downgrade", "boolean", "the build option UPDATE_ALLOW_DOWNGRADE"},
    };
    // Together with g_head this mirrors what FailJson writes, so the two have to change together.
    const ROWS failureOwn = {
        {"ok", "boolean", "false"},
        {"error", "text", "why the package cannot be read"},
    };
    // Each element gives the document's name, the commands that print it, and its rows.
    return {
        {"list", "pkgtool list --json and pkgtool create --json: the package, with the SHA-256 of every entry",
         Join({g_head, listOwn, g_versions, g_signature, g_entries, g_digest, g_trust})},
        {"verify", "pkgtool verify --json: the CRC and the signature; the entries' SHA-256 with --sha256",
         Join({g_head, verifyOwn, g_versions, g_signature, verdict, g_entries, g_digest})},
        {"check", "pkgtool check --json: what a device decides and what a full update writes",
         Join({g_head, checkOwn, g_versions, g_entries, g_trust})},
        {"keys", "pkgtool keys --json: what an updater binary trusts", keysOwn},
        {"failure", "pkgtool list --json and verify --json of a file that is not a package",
         Join({g_head, failureOwn})},
    };
}

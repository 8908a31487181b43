// The command line's options as one table: each row gives an option's
// words, its effect on the request, the argument count it allows as the
// first word (program name included) and its line of the usage text. The
// parser and the usage printer walk it; the hand-over takes from it the
// words of the package updater's command line, and the entry the words
// whose values are secrets. The component words are in the component table.
#pragma once

#include <cstddef>

#include "common/request.h"
#include "common/util.h"

enum UPDATE_OPTION_EFFECT_E {
    UPDATE_OPT_VALUE,    // the next word is copied into the field (cut to its size, always terminated)
    UPDATE_OPT_SET,      // the 16-bit field takes iValue
    UPDATE_OPT_INFO,     // an information request: usInfoType takes iValue, nothing is updated
    UPDATE_OPT_LOOP,     // no update of the package's updater is added
    UPDATE_OPT_PASS_ON,  // a count rule only: the word itself is passed on like an unknown one
};
enum UPDATE_OPTION_USAGE_E { UPDATE_USAGE_NONE, UPDATE_USAGE_PROTOCOL, UPDATE_USAGE_OPTION };

#define UPDATE_OPTION_WORDS 3
#define UPDATE_OPTION_KEEP_TRANS (-1)       // an OPT_VALUE row that leaves the transfer type
#define UPDATE_OPTION_SETS_PATH 1u          // usPathSet := 1
#define UPDATE_OPTION_SETS_REBOOT 2u        // usReboot := 1
#define UPDATE_OPTION_ANY_COUNT 0x7fffffff  // no upper bound of the count rule

struct UPDATE_OPTION_ROW_S {
    const char *apszWords[UPDATE_OPTION_WORDS];
    UPDATE_OPTION_EFFECT_E eEffect;
    size_t ulFieldOffset;
    size_t ulFieldSize;
    int iValue;  // OPT_VALUE: the transfer type it sets (or KEEP_TRANS); OPT_SET, OPT_INFO: the value
    unsigned uiFlags;
    int iMinArgs;  // 0: no count rule
    int iMaxArgs;
    UPDATE_OPTION_USAGE_E eUsage;
    const char *pszUsage;
};

// A field of the request, as the rows name it: its offset and its size.
#define UPDATE_OPTION_FIELD(name) offsetof(UPDATE_OPTION_S, name), sizeof(UPDATE_OPTION_S::name)

// The rows in the order of matching (and of the usage text).
UPDATE_ROWS_S<UPDATE_OPTION_ROW_S> UPDATE_OptionRows();
// The row of the word (exact, case-sensitive), or null.
const UPDATE_OPTION_ROW_S *UPDATE_FindOption(const char *pszWord);
// The word of the row with this effect on the field at ulFieldOffset with
// iValue (for UPDATE_OPT_LOOP: 0, 0): its shortest form, the one every
// updater of the field knows. Null when no row has it.
const char *UPDATE_OptionWord(UPDATE_OPTION_EFFECT_E eEffect, size_t ulFieldOffset, int iValue);
// True when the word takes the next word as the value of the field at
// ulFieldOffset.
bool UPDATE_OptionTakes(const char *pszWord, size_t ulFieldOffset);

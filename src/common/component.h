// The components of an update, named once: for every component bit (and for
// the full set "all") its sub-image name in the package, the words that
// select it on the command line, the word that names it to the package's
// updater, its name in the success report, its line of the usage text and
// the file that the single-image mode fetches for it, and the name of its
// image in the package tool (pkgtool create --kernel). Every other table
// finds its names here by bit; adding a component is adding one row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "common/request.h"
#include "common/util.h"

#define UPDATE_COMPONENT_WORDS 3

struct UPDATE_COMPONENT_S {
    uint32_t ulBits;                                  // one component bit, or the full set
    const char *pszSubImage;                          // sub-image (and pass) name
    const char *apszWords[UPDATE_COMPONENT_WORDS];    // command-line words; none: no word selects it
    const char *pszHandOver;                          // word for the package's updater; null: none
    const char *pszReport;                            // name in "update %s success!"; null: not reported
    const char *pszUsage;                             // usage text line; null: none
    bool bUsageIfSupported;                           // the line is shown only on boards that support it
    const char *pszSingleImage;                       // single-image mode's file; null: not in that mode
    const char *pszImage;                             // the package tool's image name; null: none
};

// The rows in the order of the usage text: the full set first.
UPDATE_ROWS_S<UPDATE_COMPONENT_S> UPDATE_ComponentRows();

// The row of exactly these bits (one component bit or the full set), or null.
const UPDATE_COMPONENT_S *UPDATE_FindComponent(uint32_t ulBits);
// The row that the command-line word selects (exact, case-sensitive), or null.
const UPDATE_COMPONENT_S *UPDATE_FindComponentWord(const char *pszWord);
// The sub-image name of the bits, or null when no row has exactly them.
const char *UPDATE_SubImageName(uint32_t ulBits);

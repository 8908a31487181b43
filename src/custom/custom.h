// Device customization: manufacturing information, OEM resources, language
// configuration.
#pragma once

#include <string>

#include "common/result.h"

// Applies the customization archive: 0, UPDATE_CUSTOM_REFUSED for an archive
// that unpacks to more than the device can hold (the run must end before
// it writes), or the unpacking's failure code.
#define UPDATE_CUSTOM_REFUSED UPDATE_ERR_TOO_LARGE
int UPDATE_LoadCustom(const char *pszCustomFile);
// The bounds of the archive alone, for a pass's pre-flight before its first
// change: UPDATE_CUSTOM_REFUSED with the cause in *pCause for an archive that
// unpacks to more than the device can hold, else 0 (what else the archive
// may hold wrong is the customization's to report).
int UPDATE_CheckCustomBounds(const char *pszArchive, std::string *pCause);
// Writes, loads and removes the language configuration of the capability
// file.
void UPDATE_LoadLanguageCfg();

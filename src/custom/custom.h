// Device customization: manufacturing information, OEM resources, language
// configuration.
#pragma once

// Applies the customization archive: 0, or the unpacking's failure code.
int UPDATE_LoadCustom(const char *pszCustomFile);
// Writes, loads and removes the language configuration of the capability
// file.
void UPDATE_LoadLanguageCfg();

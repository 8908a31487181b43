// Package and versions: package format, CRC routines, version facts and the
// acceptance check.
#pragma once

// Prints the inner version (mode 0) or the version report (mode 20).
void UPDATE_ShowVersion(int iMode);

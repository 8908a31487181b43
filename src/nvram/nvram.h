// Boot environment: environment copies, slave boot command, nvram device.
#pragma once

#include <cstdint>

// Repair run: rewrites the slave boot command for memory layout 0 or 1.
int update_nvram_UpdateEnv(uint8_t ucArg);

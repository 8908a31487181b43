// The customization steps are not part of this build yet.
#include "custom/custom.h"

// One of the device's application processes ("daemon", "core"): installed
// under those names, it does nothing but wait to be stopped.
#include <unistd.h>

int main()
{
    for (;;)
        pause();
}

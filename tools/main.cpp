// pkgtool: makes and examines update packages on the build host.
#include "pkgtool.h"

int main(int argc, char *argv[])
{
    return UPDATE_PkgtoolMain(argc, argv);
}

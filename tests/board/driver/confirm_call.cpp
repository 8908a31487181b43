// The board scenarios' entry into the console confirmation of a boot loader
// update: asks once on this process's standard input and output, then
// prints "result=N" on a line of its own.
#include <cstdio>

#include "worker/worker.h"

int main()
{
    int iRet = UPDATE_Confirm();
    printf("\nresult=%d\n", iRet);
    return 0;
}

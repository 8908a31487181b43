/*
 * Passes the command line to UPDATE_Main, whose result becomes the exit status.
 */
#include "entry/entry.h"

int main(int argc, char *argv[])
{
    return UPDATE_Main(argc, argv);
}

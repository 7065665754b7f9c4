/*
 * Passes the command line to skevlin::main and returns its exit code.
 */
#include "skevlin/app.h"

int main(int argc, char** argv)
{
    return skevlin::main(argc, argv);
}

/*
 * Passes the process arguments to QivoMCP::main and returns its exit status.
 */
#include "cli/QivoMCP.h"

int main(int argc, char** argv) {
    return qivo::QivoMCP::main(argc, argv);
}

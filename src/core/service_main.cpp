/*
 * Passes the command line to service_main and exits with its result.
 */
#include "core/service.h"

int main(int argc, char *argv[]) { return service_main(argc, argv); }

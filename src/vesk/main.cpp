/*
 * Prepares the standard streams, then runs vesk on UTF-8 arguments.
 */
#include "vesk/cli.h"
#include "vesk/console.h"

int main(int argc, char** argv) {
  kelv::prepare_stdio();
  return kelv::run_vesk(kelv::utf8_arguments(argc, argv));
}

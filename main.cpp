// The zorvex program: every backend and command is registered, then the command line runs.
#include "backend/all/all.h"
#include "cmd/all/all.h"
#include "cmd/cmd.h"

int main(int argc, char** argv) {
  zorvex::backend::all::Register();
  zorvex::cmd::all::Register();
  zorvex::cmd::Main(argc, argv);
  return 0;
}

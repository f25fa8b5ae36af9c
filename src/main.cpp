#include "src/lib/lib.h"
#include "src/lib/startup.h"

int main() {
  // First of all, before the endpoints, error reporting and the context:
  // the launch's links are read and the tokens in them hidden from the
  // process's arguments.
  (void)qova_desktop_app_lib::launch_arguments();
  qova_desktop_app_lib::run();
  return 0;
}

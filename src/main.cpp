#include "src/lib/lib.h"

int main() {
  qova_desktop_app_lib::run();
  return 0;
}

#include "src/lib/lib.h"

namespace qova_desktop_app_lib {

void run() {}

}  // namespace qova_desktop_app_lib

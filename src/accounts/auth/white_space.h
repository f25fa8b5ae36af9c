#pragma once
// Unicode white space lives in platform/base; the auth module's names for it.
#include "platform/base/white_space.h"

namespace qova_desktop_app_lib::auth {

using qova::base::is_unicode_white_space;
using qova::base::split_unicode_white_space;
using qova::base::trim_unicode_white_space;
using qova::base::white_space_length_at;

}  // namespace qova_desktop_app_lib::auth

#pragma once
// The web client's sign-in and session commands (all asynchronous, any
// window may call them). Each body decodes its arguments in the order
// below and answers what its module function returns:
//   auth_send_otp            email?, whatsapp?, dev            null
//   auth_login               email?, whatsapp?, otp, firebaseApiKey, dev  {"apiKey", "uid"}
//   auth_request_magic_link  email, source, dev                null
//   auth_magic_link          token, firebaseApiKey, dev        {"apiKey", "uid"}
//   auth_register_session    dev                               null
//   verify_session           dev                               "valid" | "invalid" | "offline"
//   refresh_profile          dev                               the cached profile
//   auth_sign_out            uid?, apiKey?, dev, all?          null
//   auth_abort_login         uid                               null
#include "src/commands/commands.h"

namespace qova_desktop_app_lib::auth {

void register_session_commands(commands::Table& table);

}  // namespace qova_desktop_app_lib::auth

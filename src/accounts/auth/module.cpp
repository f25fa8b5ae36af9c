#include "src/accounts/auth/auth.h"
#include "src/accounts/oauth/connect_hooks.h"
#include "src/shell/main_window/main_window.h"

namespace qova_desktop_app_lib::auth {
namespace {

// The module's state, in the App's managed state and in use from here on.
// Browser sign-ins and connects bring the main window forward when the
// browser comes back. The connects borrow that focus, and the signed-in
// user's key.
qova::base::Result<void> setup(commands::SetupContext& context) {
  auto state = std::make_shared<SessionState>();
  BrowserSignInHooks hooks;
  // A sign-in or connect that ends after quit focuses nothing.
  hooks.focus_main_window = [gate = context.app().gate()] {
    gate->with([](qova::shell::App& app) { main_window::focus_main_window(app); });
  };
  state->set_hooks(std::move(hooks));
  context.manage(state);
  install_session_state(state);
  oauth::set_connect_services({
      .focus_main_window =
          [] {
            if (auto hooks = browser_sign_in_hooks()) hooks->focus_main_window();
          },
      .api_key = [] { return stored_api_key(); },
  });
  return {};
}

}  // namespace

commands::Module descriptor() { return {.name = "auth", .setup = setup, .register_commands = register_commands}; }

}  // namespace qova_desktop_app_lib::auth

#pragma once
// Where deep links come from on Linux. A desktop entry declares the
// x-scheme-handler/qova type (see qova-desktop-app.desktop.in), so the
// desktop starts the executable with the link as an argument. The first
// process owns the application's name on the user's session bus; a later
// launch finds the name taken, hands its qova: arguments to the owner over
// the bus and ends with status 0. The owner delivers them as one batch of
// warm links (or, without links, as a reopen of the application).
//
// Only callers of the same user are served: the owner asks the bus for the
// caller's uid and refuses other users with AccessDenied.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/base/error.h"
#include "platform/shell/app.h"

namespace qova_desktop_app_lib::app_link {

// The code of a session bus that cannot be reached or used.
inline constexpr std::string_view kNoBusCode = "no-bus";
// The code of links the running application did not take.
inline constexpr std::string_view kForwardFailedCode = "forward-failed";

// The arguments of a command line that are qova: links, in order. A link
// that is not valid UTF-8 is dropped with a "[app_link] " line on standard
// error; the others are kept.
std::vector<std::string> links_in_arguments(const std::vector<std::string>& args);

// Whether a command-line argument is a qova: link (valid or not): its
// scheme, as a link parses or as its text begins in any case, is qova.
bool is_link_argument(std::string_view argument);

// The command line a restart runs: `args` (program name first) with every
// flag kept and every qova: link dropped, so the restarted process takes
// no launch link a second time.
std::vector<std::string> restart_arguments(const std::vector<std::string>& args);

// Overwrites what follows "qova:" in each link argument of this process
// where the system shows its arguments (/proc/<pid>/cmdline), so that a
// magic-link token read at launch is not readable there while the
// application runs. Call it once the links are read; a failure is one
// "[app_link] " line on standard error and the application carries on.
void hide_launch_links();

struct SingleInstanceOptions {
  std::string bus_name;     // the application identifier, e.g. "com.tessiro.desktop"
  std::string bus_address;  // empty: the user's session bus
  std::chrono::milliseconds forward_timeout{10000};
};

// The bus object of the owning process. Forwarded batches are handed to
// the handler on the thread that runs the default GLib main context (the
// main thread); batches that arrive before a handler is set wait for it.
class SingleInstance {
 public:
  using Handler = std::function<void(std::vector<std::string> links)>;
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  void set_handler(Handler handler);
  const std::string& bus_name() const { return name_; }

  struct Impl;

 private:
  friend struct SingleInstanceAccess;
  SingleInstance() = default;
  std::string name_;
  std::shared_ptr<Impl> impl_;
};

enum class Role { Primary, Forwarded };
struct Claim {
  Role role = Role::Primary;
  std::shared_ptr<SingleInstance> instance;  // Primary only
};

// Owns the bus name, or forwards `links` to its owner. Fails with a
// sentence when the bus cannot be reached (code kNoBusCode) or when the
// owner did not take the links (code kForwardFailedCode).
qova::base::Result<Claim> claim_single_instance(const SingleInstanceOptions& options,
                                                const std::vector<std::string>& links);

// What the program does first: claims the bus name for `identifier` with
// the launch's `links` (links_in_arguments). Returns the instance to keep while the
// application runs, or the exit status this process ends with at once (0
// when the links went to the running instance, 1 when they could not be
// handed over). Without a session bus the application runs on its own
// after one "[app_link] " line on standard error.
std::variant<std::shared_ptr<SingleInstance>, int> start_single_instance(const std::string& identifier,
                                                                         const std::vector<std::string>& links);

// The deep-link source of this process: the links of its launch and the
// batches forwarded by later launches.
class DeepLinks {
 public:
  explicit DeepLinks(std::vector<std::string> launch_links) : launch_(std::move(launch_links)) {}
  // The links this process was launched with; nothing when there were none.
  std::optional<std::vector<std::string>> current() const;
  // Sets the new-URL handler; its payload is a JSON array of URL texts.
  // Batches that arrived before are handed to it now, in order. Main thread.
  void listen(std::function<void(const qova::shell::Json& payload)> handler);
  // One batch of later links. Main thread.
  void deliver(std::vector<std::string> links);

 private:
  std::vector<std::string> launch_;
  std::function<void(const qova::shell::Json&)> handler_;
  std::vector<std::vector<std::string>> waiting_;
};

// The deep-link plugin: registers DeepLinks as managed state, the page
// command "plugin:deep-link|get_current", and routes the batches of
// `instance` (may be null) to DeepLinks, a batch without links to a reopen
// of the application. Main thread, once, in the builder's plugin list.
void install_deep_link_plugin(qova::shell::App& app, std::shared_ptr<SingleInstance> instance,
                              std::vector<std::string> launch_links);

// The setup hook's last two steps: store the launch links (no events), then
// listen for later ones with the warm-link handler.
void take_launch_links(qova::shell::App& app);
void listen_for_links(qova::shell::App& app);

}  // namespace qova_desktop_app_lib::app_link

// The process entry: parse the options, run exactly one command, and turn its outcome into the
// exit status. Nothing happens before the options are parsed (no file, no request, no output) but
// the removal of the variable that marks a launcher started by an older one, and the taking of the
// channel it names.

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/main/driver.h"
#include "launcher/rules/options.h"
#include "launcher/rules/self_update.h"
#include "launcher/uninstall/uninstall_command.h"
#include "platform/console.h"
#include "platform/environment.h"

namespace {

// The exit status of a run: 0 when it succeeded, else 1 with its error on standard error.
int exitStatus(const qm::Status& status) {
  if (status) return 0;
  qm::console::err("\nquillmoth-launcher: " + status.error().message() + "\n");
  return 1;
}

int dispatch(const qm::Options& options, qm::LauncherSelf& self) {
  // -server, -connect, -check and -update-only have no effect on an uninstall, which confirms nothing.
  if (options.uninstall) {
    self.channel.reset();
    return exitStatus(qm::removeEverything(options.dir, options.y, qm::processEnvironment()));
  }
  auto ended = qm::run(options, self);
  if (!ended) return exitStatus(std::unexpected(ended.error()));
  // The newer launcher that ran in our stead has said what went wrong, if anything did.
  if (*ended) return **ended == 0 ? 0 : 1;
  return 0;
}

}  // namespace

// -municode: the process starts here. The arguments are taken from the command line as Windows
// splits it (CommandLineToArgvW), not from the runtime's own argv, whose splitting differs.
int wmain(int, wchar_t**) {
  // Set only for a launcher that an older one started after replacing itself with it: taken out of
  // our environment at once, so that the game never sees it. Its value names the channel to confirm
  // on (none when an older launcher set it).
  std::optional<std::string> handover = qm::processEnvironment().variable(qm::kHandoverVariable);
  qm::LauncherSelf self{.arguments = {},
                        .handedOver = handover.has_value(),
                        .channel = handover ? qm::process::ChannelToParent::open(*handover) : std::nullopt};
  qm::removeVariable(qm::kHandoverVariable);
#ifdef QUILLMOTH_TEST_CONFIRMATION_WAIT_SECONDS
  // A test build only (quillmoth-launcher-short-wait, launcher/CMakeLists.txt): a new launcher that
  // never confirms is ended after these seconds, not a minute.
  self.confirmationWait = std::chrono::seconds(QUILLMOTH_TEST_CONFIRMATION_WAIT_SECONDS);
#endif

  std::vector<std::string> args = qm::commandLineArguments();
  qm::CommandLine commandLine = qm::parseCommandLine(args, qm::processEnvironment());
  if (commandLine.action != qm::CommandLine::Action::dispatch) {
    qm::console::err(commandLine.message);
    return commandLine.exitStatus();
  }
  if (!args.empty()) self.arguments.assign(args.begin() + 1, args.end());
  return dispatch(commandLine.options, self);
}

// The process entry: parse the options, run exactly one command, and turn its outcome into the
// exit status. Nothing happens before the options are parsed: no file, no request, no output.

#include <string>
#include <vector>

#include "base/error.h"
#include "launcher/main/driver.h"
#include "launcher/rules/options.h"
#include "launcher/uninstall/uninstall_command.h"
#include "platform/console.h"
#include "platform/environment.h"

namespace {

qm::Status dispatch(const qm::Options& options) {
  // -server, -connect, -check and -update-only have no effect on an uninstall.
  if (options.uninstall) return qm::removeEverything(options.dir, options.y, qm::processEnvironment());
  return qm::run(options.server, options.connect, options.dir, options.check, options.updateOnly);
}

}  // namespace

// -municode: the process starts here. The arguments are taken from the command line as Windows
// splits it (CommandLineToArgvW), not from the runtime's own argv, whose splitting differs.
int wmain(int, wchar_t**) {
  std::vector<std::string> args = qm::commandLineArguments();
  qm::CommandLine commandLine = qm::parseCommandLine(args, qm::processEnvironment());
  if (commandLine.action != qm::CommandLine::Action::dispatch) {
    qm::console::err(commandLine.message);
    return commandLine.exitStatus();
  }

  qm::Status status = dispatch(commandLine.options);
  if (!status) {
    qm::console::err("\nquillmoth-launcher: " + status.error().message() + "\n");
    return 1;
  }
  return 0;
}

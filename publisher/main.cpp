// The publisher's entry: parse the command line, run one command, and turn its outcome into the
// exit status: 0 done, 1 refused or failed for a reason in the input or the site (each problem one
// line on standard error), 2 a usage error (the message and the usage on standard error), 75
// (EX_TEMPFAIL) a failure that may pass if the same run is tried again later: the site locked by
// another run, or the network failing in deploy or verify (an Error marked temporary), 130 a run
// stopped on request (Ctrl+C, SIGTERM) after taking back what it wrote. Reports go to standard
// output; with --json, one JSON document goes there instead, a refusal's or failure's too
// (publisher/report.h), and the words to standard error.

#include <string>
#include <vector>

#include "platform/console.h"
#include "platform/environment.h"
#include "publisher/commands.h"
#include "publisher/progress_report.h"
#include "publisher/report.h"
#include "publisher/rules/command_line.h"

namespace {

// What a pipeline can act on: retry on kTemporaryFailure, stop on the others.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsageError = 2;
constexpr int kTemporaryFailure = 75;  // EX_TEMPFAIL of <sysexits.h>
constexpr int kInterrupted = 130;      // what a shell reports for a program Ctrl+C ended

std::string_view commandName(qm::publish::Invocation::Action action) {
  using Action = qm::publish::Invocation::Action;
  switch (action) {
    case Action::release: return "release";
    case Action::promote: return "promote";
    case Action::prune: return "prune";
    case Action::resign: return "resign";
    case Action::verify: return "verify";
    case Action::status: return "status";
    default: return "";
  }
}

int runPublisher() {
  using qm::publish::Invocation;
  Invocation invocation = qm::publish::parseCommandLine(qm::commandLineArguments());
  qm::publish::setQuietProgress(invocation.quiet);
  qm::publish::report::useJson(invocation.json);
  qm::Status status;
  switch (invocation.action) {
    case Invocation::Action::help: qm::console::out(qm::publish::usageText()); return kDone;
    case Invocation::Action::version: qm::console::out("quillmoth-publish " QUILLMOTH_VERSION_TEXT "\n"); return kDone;
    case Invocation::Action::usageError:
      qm::console::err("quillmoth-publish: " + invocation.message + "\n\n" + qm::publish::usageText());
      return kUsageError;
    case Invocation::Action::release:
      status = qm::publish::release(
          {.exportDir = invocation.exportDir,
           .site = invocation.site,
           .version = invocation.version,
           .signing = invocation.signing,
           .dryRun = invocation.dryRun,
           .indexMinSize = invocation.noIndex ? std::nullopt : std::optional<std::int64_t>(invocation.indexMinSize),
           .launcher = invocation.launcher});
      break;
    case Invocation::Action::promote:
      status =
          qm::publish::promote({.site = invocation.site, .version = invocation.version, .signing = invocation.signing});
      break;
    case Invocation::Action::keygen: status = qm::publish::keygen({.keyFile = invocation.keyFile}); break;
    case Invocation::Action::resign:
      status = qm::publish::resign({.site = invocation.site, .signing = invocation.signing});
      break;
    case Invocation::Action::prune:
      status = qm::publish::prune({.site = invocation.site, .keep = invocation.keep, .dryRun = invocation.dryRun});
      break;
    case Invocation::Action::deploy:
      status = qm::publish::deploy({.site = invocation.site, .target = invocation.target, .dryRun = invocation.dryRun});
      break;
    case Invocation::Action::status: status = qm::publish::status({.site = invocation.site}); break;
    case Invocation::Action::verify:
      status =
          qm::publish::verify({.baseUrl = invocation.baseUrl, .keys = invocation.verifyKeys, .deep = invocation.deep});
      break;
  }
  if (status) {
    if (invocation.json) qm::console::out(qm::publish::report::document(commandName(invocation.action), kDone, {}));
    return kDone;
  }
  // One problem a line, each naming the program, so that a CI log shows every one of them.
  const std::string& message = status.error().message();
  std::string text;
  std::vector<std::string> lines;
  for (std::size_t start = 0; start <= message.size();) {
    std::size_t end = message.find('\n', start);
    if (end == std::string::npos) end = message.size();
    lines.push_back(message.substr(start, end - start));
    text += "quillmoth-publish: " + lines.back() + "\n";
    start = end + 1;
  }
  qm::console::err(text);
  int exitStatus = status.error().interrupted() ? kInterrupted
                   : status.error().temporary() ? kTemporaryFailure
                                                : kFailed;
  if (invocation.json)
    qm::console::out(qm::publish::report::document(commandName(invocation.action), exitStatus, lines));
  return exitStatus;
}

}  // namespace

#ifdef _WIN32
// -municode: the arguments come from the command line as Windows splits it (CommandLineToArgvW).
int wmain(int, wchar_t**) { return runPublisher(); }
#else
int main() { return runPublisher(); }
#endif

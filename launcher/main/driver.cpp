#include "launcher/main/driver.h"

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/text.h"
#include "base/winpath.h"
#include "core/manifest.h"
#include "core/product.h"
#include "launcher/rules/launch.h"
#include "launcher/rules/self_update.h"
#include "launcher/rules/signing_record.h"
#include "launcher/uninstall/uninstall_script.h"
#include "launcher/update/delta_download.h"
#include "launcher/update/fetch.h"
#include "launcher/update/same_file.h"
#include "launcher/update/self_update.h"
#include "launcher/update/signing_record.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files_win32.h"
#include "platform/process.h"

namespace qm {
namespace {

Status launchGame(std::string_view apiBase, std::string_view connectOverride, std::string_view installDir) {
  std::string game = winpath::join({installDir, kGameExecutable});
  if (!fs::stat(game)) return fail("game executable missing after update: " + game);

  std::string host = connectOverride.empty() ? hostOf(apiBase) : std::string(connectOverride);
  console::out("Launching " + std::string(kGameExecutable) + " -> " + host + "\n");

  auto code = process::runAndWait(game, {"--", "--connect", host}, installDir);
  if (!code) return fail(code.error());
  if (*code != 0) return fail(exitStatusMessage(*code));
  return {};
}

}  // namespace

Result<RunEnd> run(const Options& options, LauncherSelf& self) {
  const std::string_view apiBase = options.server;
  const std::string_view installDir = options.dir;
  const bool check = options.check;
  // Copies of the launcher that earlier updates put aside, once nothing runs them.
  if (!check) removeAsideCopies();

  std::string base(apiBase);
  auto fetched = fetchManifest(apiBase);
  if (!fetched)
    return failWrapped("fetching manifest from " + base + ": ", fetched.error(),
                       "\n  Is the api running?  curl " + base + "/health");
  const manifest& release = fetched->release;
  // The signing time as the manifest writes it: the record keeps that text.
  const std::optional<std::string> signedAt = timeText(release.Signed);

  // A launcher with release keys never goes back to a release signed before the one installed here:
  // every signed manifest stays valid until it expires, and whoever holds the server could serve the
  // one from before a fix.
  std::optional<std::string> recorded;
  if (fetched->keyed) {
    auto record = readSigningRecord(installDir);
    if (!record) return fail(record.error());
    recorded = std::move(*record);
    if (Status order = checkReleaseOrder(release.Version, signedAt, recorded); !order)
      return std::unexpected(order.error());
  }
  // Started by an older launcher, this one now knows that it runs, with its own version record and a
  // manifest it accepts: it says so, and closes the channel before it starts anything. Without its
  // version it says nothing, and the older launcher takes its place back.
  std::optional<LauncherVersion> running = runningLauncherVersion();
  if (self.channel) {
    if (running) (void)self.channel->say(confirmation(*running));
    self.channel.reset();
  }
  console::out("Quillmoth build " + release.Version + "\n  installed in " + std::string(installDir) + "\n");

  // A newer launcher runs the rest in this one's stead, before anything is changed; the launcher it
  // starts never hands over again. One that failed here before is not tried again.
  if (release.Launcher && running && replacesRunningLauncher(*release.Launcher, *running) && !self.handedOver) {
    if (std::optional<std::string> refused = takenBackBefore(*release.Launcher)) {
      console::out("Keeping launcher " + launcherVersionText(*running) + ": " + *refused + "\n");
    } else if (check) {
      console::out("Would update the launcher to " + release.Launcher->Version + "\n");
    } else {
      auto ended =
          replaceLauncher(apiBase, *release.Launcher, *running, self.arguments, self.confirmationWait, console::out);
      if (!ended) return std::unexpected(ended.error());
      if (*ended) return *ended;
    }
  }

  auto selected = forThisPlatform(release);
  if (!selected) return fail(selected.error());

  if (auto made = fs::makeDirectories(installDir); !made) return std::unexpected(made.error());
  if (!check) {
    writeUninstallScript(installDir, processEnvironment());
    // Temporary files of a run that was killed mid-download (a run that ends any other way deletes
    // its own). Only plain files of exactly a download's name go; one that another running launcher
    // is writing stays.
    fs::removeLeftovers(installDir, isDownloadTempName);
  }

  // Every selected file is hashed in full on every run: no shortcut by size or date.
  std::vector<manifestFile> changes;
  std::int64_t totalBytes = 0;
  for (const manifestFile& entry : *selected) {
    if (sameFile(winpath::join({installDir, localName(entry.Name)}), entry.SHA256)) continue;
    changes.push_back(entry);
    // The sizes are the server's figures, for display only: a sum past the 64-bit range wraps
    // instead of being undefined.
    totalBytes =
        static_cast<std::int64_t>(static_cast<std::uint64_t>(totalBytes) + static_cast<std::uint64_t>(entry.Size));
  }

  if (changes.empty()) {
    console::out("Up to date.\n");
  } else {
    console::out(format("Downloading %zu file(s), %.1f MB\n", changes.size(), megabytes(totalBytes)));
    if (check) {
      for (const manifestFile& entry : changes)
        console::out("  would fetch " + padRight(entry.Name, 28) + format(" %8.1f MB\n", megabytes(entry.Size)));
      return RunEnd();
    }
    // One session for every index and range of the update. Each file may copy chunks from the
    // files that follow it in the list, which are still as they were: not those already replaced.
    RangeSession session;
    // A signed size is the studio's: held to exactly. Without keys it is the server's word.
    SizeRule sizes = fetched->keyed ? SizeRule::exact : SizeRule::loose;
    for (std::size_t i = 0; i < changes.size(); ++i)
      if (auto done = updateFile(session, apiBase, std::span<const manifestFile>(changes).subspan(i), installDir, sizes,
                                 console::out);
          !done)
        return failWrapped("downloading " + changes[i].Name + ": ", done.error());
  }

  if (check) {
    console::out("Nothing to do.\n");
    return RunEnd();
  }
  // Every file is now the release's, verified: from here on an older release is refused.
  SigningRecordStep step = nextSigningRecord(signedAt, recorded, fetched->now);
  if (step.write)
    if (Status kept = writeSigningRecord(installDir, *step.write); !kept)
      return failWrapped("recording when the installed release was signed: ", kept.error());
  // A detail of the release above, as "installed in" is.
  if (step.notice) console::out("  " + *step.notice + "\n");
  if (options.updateOnly) {
    console::out("Up to date at build " + release.Version + " (" + std::string(installDir) + "). Not launching.\n");
    return RunEnd();
  }
  if (Status launched = launchGame(apiBase, options.connect, installDir); !launched)
    return std::unexpected(launched.error());
  return RunEnd();
}

}  // namespace qm

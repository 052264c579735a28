// `promote`: make an archived release current again (a rollback), once the site is known to hold
// every object it names.

#include "platform/console.h"
#include "publisher/commands.h"
#include "publisher/rules/export_rules.h"
#include "publisher/rules/site_layout.h"
#include "publisher/signer.h"
#include "publisher/site.h"

namespace qm::publish {

Status promote(const std::string& siteRoot, const std::string& version, const Invocation::Signing& signing) {
  if (std::vector<std::string> problems = versionProblems(version); !problems.empty())
    return fail(problemList(problems));
  auto signer = Signer::load(signing);
  if (!signer) return std::unexpected(signer.error());
  auto site = Site::open(siteRoot, Site::IfMissing::refuse);
  if (!site) return std::unexpected(site.error());
  std::string archivePath = archivedManifestPath(version);
  auto archived = site->read(archivePath);
  if (!archived) return std::unexpected(archived.error());
  if (!*archived) return fail("no release " + version + " in this site (" + archivePath + " is missing)");
  auto release = decodeManifestFile(**archived);
  if (!release) return failWrapped(site->path(archivePath) + ": not a manifest: ", release.error());
  if (auto missing = site->missingObjects(*release); !missing.empty()) {
    missing.insert(missing.begin(),
                   "release " + version + " cannot be made current: the site lacks some of its objects");
    return fail(problemList(missing));
  }
  auto history = site->history();
  if (!history) return std::unexpected(history.error());
  // Signed anew when keys are given and the archive is not signed so already; the archive then
  // holds the new file too, so that both keep carrying the same bytes.
  auto toServe = signedAsAsked(*signer, *release, **archived);
  if (!toServe) return std::unexpected(toServe.error());
  const std::string& bytes = *toServe;
  auto serving = site->serves(bytes);
  if (!serving) return std::unexpected(serving.error());
  if (Status removed = site->removeLeftovers(); !removed) return removed;
  if (*serving) {
    console::out("Release " + version + " is already current: nothing changed.\n");
    return {};
  }
  site->commit();

  // A site whose manifest.json is unreadable may still be rolled back: only the note goes.
  std::string was;
  if (const auto& before = site->current(); before && *before) was = " (it was " + (*before)->Version + ")";
  if (bytes != **archived) {
    if (Status archivedAgain = writeAtomically(site->path(archivePath), bytes); !archivedAgain) return archivedAgain;
  }
  if (auto served = site->serve(bytes); !served) return std::unexpected(served.error());
  if (Status recorded = site->record({{HistoryEvent::Kind::current, version, nowSeconds()}}); !recorded)
    return recorded;
  console::out("Release " + version + " is current now" + was + ".\n" +
               (bytes != **archived ? "  " + (*signer)->summary() + "\n" : "") + expiryNote(bytes, nowSeconds()));
  return {};
}

}  // namespace qm::publish

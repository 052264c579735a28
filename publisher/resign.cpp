// `resign`: sign the manifest a site serves again (a new expiry before the old one passes, or a new
// key), without changing the release it names: every key of its value but "expires" and "signed"
// stays byte for byte. Only a value the site wrote itself, or one a key given with --key signed, is
// signed again. The archive gets the same bytes, and the pointer is written last, as for a release.

#include "publisher/commands.h"
#include "publisher/report.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"
#include "publisher/signer.h"
#include "publisher/site.h"

namespace qm::publish {
namespace {

Status resignWatched(const std::string& siteRoot, const Invocation::Signing& signing, ServedNote& servedThen) {
  auto loaded = Signer::load(signing);
  if (!loaded) return std::unexpected(loaded.error());
  if (!*loaded) return fail("resign needs --sign-key KEYFILE");
  Signer& signer = **loaded;
  auto site = Site::open(siteRoot, Site::IfMissing::refuse);
  if (!site) return std::unexpected(site.error());
  servedThen = site->servedNote();
  if (Status going = stopIfAsked(); !going) return going;
  if (!site->current()) return std::unexpected(site->current().error());
  if (!*site->current() || !site->currentFile())
    return fail("site " + siteRoot + " serves no release yet: there is nothing to sign");
  const std::string& file = *site->currentFile();
  auto current = readRelease(file);
  if (!current) return failWrapped(site->path(kManifestPath) + ": not a manifest: ", current.error());
  const std::string& version = current->Version;
  std::string archivePath = archivedManifestPath(version);
  auto archived = site->read(archivePath);
  if (!archived) return std::unexpected(archived.error());
  if (*archived) {
    auto release = readRelease(**archived);
    if (!release || !sameRelease(*release, *current))
      return fail(site->path(archivePath) + " holds another release than " + site->path(kManifestPath) +
                  " under the same version; publish the export again under a new version");
  }
  auto record = readSigningState(*site);
  if (!record) return std::unexpected(record.error());
  if (Status vouched = vouchedFor(file, version, signer.trusted(), *record, kUnvouchedRemedy); !vouched) return vouched;
  if (Status met = signer.meet(file); !met) return met;
  if (Status settled = signer.settle(*record, &*current); !settled) return settled;

  // Always signed anew: that is what was asked for, even where the keys have signed it before.
  auto made = signer.sign(*current);
  if (!made) return std::unexpected(made.error());

  // The last point a request to stop is heeded at: from the first write on, the run finishes.
  if (Status going = stopIfAsked(); !going) return going;
  site->commit();
  if (Status removed = site->removeLeftovers(); !removed) return removed;
  if (Status kept = keepRecord(*site, made->file, version, signer.time(), *loaded); !kept) return kept;
  if (Status folder = fs::makeDirectories(site->path(kReleasesFolder)); !folder) return folder;
  if (Status written = writeAtomically(site->path(archivePath), made->file); !written) return written;
  if (auto served = site->serve(made->file); !served) return std::unexpected(served.error());
  report::put(ResignReport{version, signer.report()});
  report::say("Release " + version + " is signed anew and current.\n  " + signer.summary() + "\n");
  return {};
}

}  // namespace

Status resign(const ResignRequest& request) {
  return watchingStops(request.site,
                       [&](StopNote& note) { return resignWatched(request.site, request.signing, note.served); });
}

}  // namespace qm::publish

// `resign`: sign the manifest a site serves again (a new expiry before the old one passes, or a new
// key), without changing the release it names. The archive gets the same bytes, and the pointer is
// written last, as for a release.

#include "core/signed_manifest.h"
#include "platform/console.h"
#include "publisher/commands.h"
#include "publisher/rules/site_layout.h"
#include "publisher/signer.h"
#include "publisher/site.h"

namespace qm::publish {

Status resign(const std::string& siteRoot, const Invocation::Signing& signing) {
  auto signer = Signer::load(signing);
  if (!signer) return std::unexpected(signer.error());
  if (!*signer) return fail("resign needs --sign-key KEYFILE");
  auto site = Site::open(siteRoot, Site::IfMissing::refuse);
  if (!site) return std::unexpected(site.error());
  if (!site->current()) return std::unexpected(site->current().error());
  if (!*site->current()) return fail("site " + siteRoot + " serves no release yet: there is nothing to sign");
  const manifest& current = **site->current();
  const std::string& version = current.Version;
  std::string archivePath = archivedManifestPath(version);
  auto archived = site->read(archivePath);
  if (!archived) return std::unexpected(archived.error());
  if (*archived) {
    auto release = decodeManifestFile(**archived);
    if (!release || !sameRelease(*release, current))
      return fail(site->path(archivePath) + " holds another release than " + site->path(kManifestPath) +
                  " under the same version; publish the export again under a new version");
  }

  // Always signed anew: that is what was asked for, even where the keys have signed it before.
  std::vector<ReleaseFile> files = releaseFilesOf(current);
  auto again = decodeManifestFile(encodeManifest(version, files));
  if (!again || !sameRelease(*again, current))
    return fail("release " + version +
                " names files that are not objects of this site: its manifest cannot be signed again");
  auto bytes = (*signer)->sign((*signer)->value(version, files));
  if (!bytes) return std::unexpected(bytes.error());

  site->commit();
  if (Status removed = site->removeLeftovers(); !removed) return removed;
  if (Status made = fs::makeDirectories(site->path(kReleasesFolder)); !made) return made;
  if (Status written = writeAtomically(site->path(archivePath), *bytes); !written) return written;
  if (auto served = site->serve(*bytes); !served) return std::unexpected(served.error());
  console::out("Release " + version + " is signed anew and current.\n  " + (*signer)->summary() + "\n");
  return {};
}

}  // namespace qm::publish

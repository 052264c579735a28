// `release`: judge the export, hash it, copy what the site lacks, and switch the site over in an
// order that keeps every moment's site whole: objects, the archived manifest, the history, the
// compressed manifest, the manifest. A dry run takes the same path up to the first write, hashing
// without copying, and reports what the run would do instead.

#include <algorithm>
#include <future>
#include <map>
#include <optional>
#include <set>

#include "base/text.h"
#include "core/chunk_index.h"
#include "core/pe_resources.h"
#include "core/pe_version.h"
#include "platform/console.h"
#include "platform/gzip.h"
#include "platform/interrupt.h"
#include "platform/sha256.h"
#include "publisher/chunk_indexes.h"
#include "publisher/commands.h"
#include "publisher/cost_memo.h"
#include "publisher/objects.h"
#include "publisher/progress_report.h"
#include "publisher/report.h"
#include "publisher/rules/export_rules.h"
#include "publisher/rules/launcher_keys.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/site_layout.h"
#include "publisher/rules/update_cost.h"
#include "publisher/signer.h"
#include "publisher/site.h"

namespace qm::publish {
namespace {

// Bytes as they are read, and files as each one ends (an empty chunk).
void count(ProgressReport& progress, std::span<const char> chunk) {
  if (chunk.empty())
    progress.addFiles();
  else
    progress.addBytes(static_cast<std::int64_t>(chunk.size()));
}

std::string mb(std::int64_t bytes) { return format("%.1f MB", megabytes(bytes)); }

// The export as its walk found it: in the form the rules judge, with what the system says each file
// and folder is, so that what is read later is what was judged.
struct Walked {
  ScreenedExport screened;
  std::map<std::string, fs::Identity, std::less<>> files;  // by path
  std::vector<fs::Identity> folders;                       // every folder below the root
};

Result<Walked> screen(const std::string& exportDir) {
  auto info = fs::stat(exportDir);
  if (!info && !fs::lstat(exportDir)) return fail("export " + exportDir + ": no such folder");
  if (!info) return failWrapped("export: ", info.error());
  if (info->kind != fs::Kind::directory) return fail("export " + exportDir + ": not a folder");
  auto walked = fs::walkTree(exportDir);
  if (!walked) return failWrapped("export: ", walked.error());
  Walked out;
  std::vector<ExportEntry> entries;
  entries.reserve(walked->size());
  for (fs::WalkEntry& e : *walked) {
    if (e.kind == fs::Kind::file) out.files.emplace(e.path, e.identity);
    if (e.kind == fs::Kind::directory) out.folders.push_back(e.identity);
    ExportEntry entry{std::move(e.path), ExportEntry::Kind::file, e.size, {}};
    switch (e.kind) {
      case fs::Kind::file: entry.kind = ExportEntry::Kind::file; break;
      case fs::Kind::directory: entry.kind = ExportEntry::Kind::directory; break;
      case fs::Kind::link: entry.kind = ExportEntry::Kind::link; break;
      case fs::Kind::other: entry.kind = ExportEntry::Kind::other; break;
    }
    if (e.error) {
      entry.kind = ExportEntry::Kind::unreadable;
      entry.error = e.error->message();
    }
    entries.push_back(std::move(entry));
  }
  out.screened = screenExport(std::move(entries));
  return out;
}

// The launcher this run ships: read and judged before the site is opened, then stored by the
// objects' writer from the same file (`job`), checked against this reading.
struct Shipped {
  std::string shown;  // the path as given, or the export's
  std::string from;   // "--launcher" or "export"
  HashJob job;
  LauncherVersion version{};
  std::optional<std::vector<PublicKey>> releaseKeys;  // nullopt: it carries no list
  std::string sha256;
  std::int64_t size = 0;
};

Result<std::optional<Shipped>> launcherToShip(const LauncherChoice& choice, const std::string& exportDir,
                                              const Walked& walked) {
  Shipped out;
  if (choice.path) {
    const std::string& path = *choice.path;
    auto identity = fs::fileIdentity(path);
    if (!identity) return failWrapped("launcher: ", identity.error());
#ifdef _WIN32
    std::size_t slash = path.find_last_of("/\\");
#else
    std::size_t slash = path.find_last_of('/');
#endif
    std::string root = slash == std::string::npos ? "." : slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
    out.shown = path;
    out.from = "--launcher";
    out.job = {root, path.substr(slash == std::string::npos ? 0 : slash + 1), *identity, false, false};
  } else if (walked.screened.launcher) {
    out.shown = std::string(kExportLauncher);
    out.from = "export";
    out.job = {exportDir, std::string(kExportLauncher), walked.files.find(kExportLauncher)->second, false, false};
  } else {
    return std::optional<Shipped>();
  }
  auto opened = fs::File::openInTree(out.job.root, out.job.name, out.job.identity);
  if (!opened) return failWrapped("launcher " + out.shown + ": ", opened.error());
  if (!*opened) return fail(changedMessage(out.shown));
  std::string bytes;
  std::vector<char> buffer(1 << 16);
  Sha256 digest;
  for (;;) {
    auto got = (*opened)->read(buffer);
    if (!got) return failWrapped("launcher " + out.shown + ": ", got.error());
    if (*got == 0) break;
    if (static_cast<std::int64_t>(bytes.size() + *got) > kLauncherMostBytes)
      return fail(format("launcher %s: larger than %lld bytes, which no launcher is", out.shown.c_str(),
                         static_cast<long long>(kLauncherMostBytes)));
    bytes.append(buffer.data(), *got);
    digest.update(std::string_view(buffer.data(), *got));
  }
  auto version = readPeFileVersion(bytes);
  if (!version) return failWrapped("launcher " + out.shown + ": ", version.error());
  out.version = *version;
  auto keys = readPeReleaseKeys(bytes);
  if (!keys) return failWrapped("launcher " + out.shown + ": ", keys.error());
  out.releaseKeys = std::move(*keys);
  out.sha256 = digest.hexDigest();
  out.size = static_cast<std::int64_t>(bytes.size());
  return std::optional<Shipped>(std::move(out));
}

// What a new release names as its launcher: this run's file (`write`), the current release's entry as
// it is (`keepFrom`), or none.
struct LauncherPlan {
  std::optional<Shipped> write;
  std::optional<manifest> keepFrom;
  std::optional<LauncherReport> report;
};

// The rules between the launcher shipped and the one the current release names: never an older one
// unless allowed (players would go back to it), the current entry kept as it is for the same
// version (a player's launcher compares versions only), and kept when none is shipped, so that
// players keep getting it.
Result<LauncherPlan> planLauncher(std::optional<Shipped> shipped, const std::optional<manifest>& current,
                                  bool allowOlder, std::vector<std::string>& warnings) {
  LauncherPlan plan;
  const LauncherRelease* named = current && current->Launcher ? &*current->Launcher : nullptr;
  auto keep = [&] {
    plan.keepFrom = current;
    plan.report = LauncherReport{named->Version, named->Size, named->SHA256, "current"};
  };
  if (!shipped) {
    if (named) keep();
    return plan;
  }
  std::optional<LauncherVersion> was = named ? parseLauncherVersion(named->Version) : std::nullopt;
  if (was && shipped->version < *was && !allowOlder)
    return fail("launcher " + shipped->shown + ": version " + launcherVersionText(shipped->version) +
                " is older than " + named->Version + ", the launcher of the current release " + current->Version +
                " (players would go back to it); pass --allow-older-launcher to ship it anyway");
  if (was && shipped->version == *was) {
    if (shipped->sha256 != named->SHA256)
      warnings.push_back("launcher " + shipped->shown + ": version " + named->Version +
                         " as the current release's launcher, but other bytes; players keep that one (raise the "
                         "launcher's version to ship these bytes)");
    keep();
    return plan;
  }
  plan.report = LauncherReport{launcherVersionText(shipped->version), shipped->size, shipped->sha256, shipped->from};
  plan.write = std::move(shipped);
  return plan;
}

LauncherRelease launcherRef(const Shipped& shipped) {
  return {.Version = launcherVersionText(shipped.version),
          .Number = shipped.version,
          .Size = shipped.size,
          .SHA256 = shipped.sha256,
          .URL = objectUrl(shipped.sha256)};
}

// The report's line on the launcher a release names.
std::string launcherLine(const std::optional<LauncherReport>& launcher, const std::optional<std::string>& was) {
  if (!launcher) return {};
  if (launcher->from == "current")
    return "  Launcher " + launcher->version + ", as release " + was.value_or("?") + " ships it\n";
  return "  Launcher " + launcher->version +
         format(" (%s, %s)", launcher->from == "export" ? std::string(kExportLauncher).c_str() : "--launcher",
                mb(launcher->size).c_str()) +
         ": players' launchers update themselves to it\n";
}

// The folder `path` names when there is one; else the nearest folder on its text that exists (a
// site not made yet is made inside it).
std::string nearestFolder(const std::string& path) {
#ifdef _WIN32
  constexpr std::string_view kSeparators = "/\\";
#else
  constexpr std::string_view kSeparators = "/";
#endif
  std::string at = path;
  for (;;) {
    if (auto info = fs::stat(at); info && info->kind == fs::Kind::directory) return at;
    std::size_t slash = at.find_last_of(kSeparators);
    if (slash == std::string::npos) return ".";
    if (slash == 0) return at.substr(0, 1);
    at.resize(slash);
  }
}

// A site inside the export would be published as game files by the next release, and grow with
// every run; an export inside the site is served to everyone as it is. Judged by where the folders
// really are (links, "..", a second mount of the same folder), never by their text.
Status keptApart(const std::string& exportDir, const std::string& siteRoot, const Walked& walked) {
  auto exportUp = fs::folderAndAbove(exportDir);
  if (!exportUp) return failWrapped("export: ", exportUp.error());
  const std::string siteFolder = nearestFolder(siteRoot);
  auto siteUp = fs::folderAndAbove(siteFolder);
  if (!siteUp) return failWrapped("site: ", siteUp.error());
  const fs::Identity& exportId = exportUp->front();
  const fs::Identity& siteId = siteUp->front();
  const bool siteExists = siteFolder == siteRoot;
  if (siteExists && exportId == siteId)
    return fail("site " + siteRoot + " and export " + exportDir + " are the same folder; keep them apart");
  bool siteInExport = std::find(siteUp->begin(), siteUp->end(), exportId) != siteUp->end() ||
                      std::find(walked.folders.begin(), walked.folders.end(), siteId) != walked.folders.end();
  if (siteInExport)
    return fail("site " + siteRoot + " is inside the export " + exportDir +
                " (the next release would publish the site itself); keep them apart");
  if (siteExists && std::find(exportUp->begin() + 1, exportUp->end(), siteId) != exportUp->end())
    return fail("export " + exportDir + " is inside the site " + siteRoot +
                " (everything in a site is served); keep them apart");
  return {};
}

std::int64_t totalSize(const std::vector<ExportEntry>& files) {
  std::int64_t total = 0;
  for (const ExportEntry& f : files) total += f.size;
  return total;
}

// The release as the cost of an update counts it: names, sizes and digests.
manifest asManifest(std::string_view version, const std::vector<manifestFile>& files) {
  manifest m{std::string(version), {}};
  m.Files.reserve(files.size());
  for (const manifestFile& f : files) m.Files.push_back({f.Name, f.Size, f.SHA256, std::string()});
  return m;
}

// The files of a release in its manifest's order (by name), as the launcher's change list takes them.
std::vector<manifestFile> inManifestOrder(std::vector<manifestFile> files) {
  std::sort(files.begin(), files.end(), [](const manifestFile& a, const manifestFile& b) { return a.Name < b.Name; });
  return files;
}

// How a republication differs from what was published under the same version, one line a file.
std::vector<std::string> differences(const manifest& archived, const std::vector<manifestFile>& now) {
  std::map<std::string_view, std::string_view> before;
  for (const manifestFile& f : archived.Files) before[f.Name] = f.SHA256;
  std::vector<std::string> lines;
  std::set<std::string_view> present;
  for (const manifestFile& f : now) {
    present.insert(f.Name);
    auto it = before.find(f.Name);
    if (it == before.end())
      lines.push_back("  not in the published release: " + f.Name);
    else if (it->second != f.SHA256)
      lines.push_back("  other content than published: " + f.Name);
  }
  for (const auto& [name, digest] : before)
    if (!present.contains(name)) lines.push_back("  missing from the export: " + std::string(name));
  constexpr std::size_t kShown = 20;
  if (lines.size() > kShown) {
    std::size_t more = lines.size() - kShown;
    lines.resize(kShown);
    lines.push_back(format("  and %zu more", more));
  }
  return lines;
}

// Puts the run's new objects in place, the last step a request to stop is heeded at: from the next
// write on (the signing record, the archived manifest) the release is on its way to being served,
// and the run finishes. Stopped here, the objects this run added go again, since no manifest names
// them yet.
Status settle(ObjectWriter& writer) {
  Status committed = writer.commit();
  if (committed) committed = stopIfAsked();
  if (!committed && committed.error().interrupted()) writer.withdraw();
  return committed;
}

// Writes again, from the export, each object of `release` that the site lacks or holds with another
// size, before the release becomes current. Each file is read a second time and checked against its
// first reading, since an object must never hold other bytes than its name says. Objects the export
// does not hold cannot be made again: the release is refused then, with the site unchanged.
struct Repaired {
  std::size_t objects = 0;
  std::int64_t bytes = 0;
};
Result<Repaired> writeMissingObjects(Site& site, const manifest& release, const std::vector<HashJob>& jobs,
                                     const std::vector<manifestFile>& hashed, bool dryRun, std::int64_t& toWrite) {
  auto refs = releaseObjects(release);
  if (!refs) return failWrapped("release " + release.Version + " cannot be made current: ", refs.error());
  ObjectWriter writer(site, {});
  std::map<std::string_view, std::size_t> exported;  // digest -> index in `hashed`
  for (std::size_t i = 0; i < hashed.size(); ++i) exported.try_emplace(hashed[i].SHA256, i);
  // A chunk index is made again by cutting its file from the export: index digest -> the entry.
  std::map<std::string_view, const manifestFile*> indexOf;
  for (const manifestFile& e : release.Files)
    if (e.Chunks) indexOf.try_emplace(e.Chunks->SHA256, &e);
  std::vector<HashJob> again;
  std::vector<std::size_t> againOf;
  std::map<std::size_t, std::size_t> jobOf;  // index in `hashed` -> index in `again`
  std::vector<const ObjectRef*> indexes;     // the indexes to make again
  std::vector<std::string> lacking;
  std::size_t wouldObjects = 0;
  std::int64_t wouldWrite = 0;
  for (const ObjectRef& ref : *refs) {
    if (writer.has(ref.sha256, ref.size)) continue;
    auto at = exported.find(ref.sha256);
    bool isFile = at != exported.end() && hashed[at->second].Size == ref.size;
    auto index = indexOf.find(ref.sha256);
    if (!isFile && index != indexOf.end()) at = exported.find(index->second->SHA256);
    if (at == exported.end() || (!isFile && hashed[at->second].Size != index->second->Size)) {
      lacking.push_back(ref.path + ": missing or cut short, and no file of the export holds it");
      continue;
    }
    auto [slot, added] = jobOf.try_emplace(at->second, again.size());
    if (added) {
      again.push_back({jobs[at->second].root, jobs[at->second].name, jobs[at->second].identity, false, false});
      againOf.push_back(at->second);
    }
    if (isFile) {
      again[slot->second].copy = true;
    } else {
      again[slot->second].index = true;
      indexes.push_back(&ref);
    }
    toWrite += ref.size;
    wouldWrite += ref.size;
    ++wouldObjects;
  }
  if (!lacking.empty()) {
    lacking.insert(lacking.begin(),
                   "release " + release.Version + " cannot be made current: the site lacks some of its objects");
    return fail(problemList(lacking));
  }
  if (again.empty()) return Repaired{};
  if (dryRun) return Repaired{wouldObjects, wouldWrite};
  // From here the site changes: what a killed run left goes first, since the objects are written
  // under temporary names in the same folder.
  if (Status removed = site.removeLeftovers(); !removed) return std::unexpected(removed.error());
  site.commit();
  auto copied = writer.process(again);
  if (!copied) return std::unexpected(copied.error());
  for (std::size_t k = 0; k < copied->size(); ++k) {
    if ((*copied)[k].SHA256 != hashed[againOf[k]].SHA256) return fail(changedMessage((*copied)[k].Name));
  }
  // The chunker of this publisher cuts the file into another index than the one named (another
  // version of the rules): the release cannot be served whole.
  for (const ObjectRef* ref : indexes) {
    if (writer.builtIndex(ref->sha256) == nullptr)
      return fail("release " + release.Version + " cannot be made current: " + ref->path +
                  ": missing, and the export's file cuts into another chunk index than the one the release names");
  }
  if (Status kept = writer.keepIndexes(); !kept) return std::unexpected(kept.error());
  if (Status committed = settle(writer); !committed) return std::unexpected(committed.error());
  return Repaired{writer.objectsWritten(), writer.bytesWritten()};
}

// Every object `value` (a release about to become current) names is in the site, whole by its size:
// the last check before a manifest is made current.
Status checkObjects(const Site& site, const manifest& value) {
  if (auto missing = site.missingObjects(value); !missing.empty()) {
    missing.insert(missing.begin(),
                   "release " + value.Version + " cannot be made current: the site lacks some of its objects");
    return fail(problemList(missing));
  }
  return {};
}

// The same for a manifest file, as it is to be served.
Status checkObjects(const Site& site, std::string_view file) {
  auto value = readRelease(file);
  if (!value) return failWrapped("the manifest to serve: ", value.error());
  return checkObjects(site, *value);
}

std::string repairedLine(const Repaired& repaired, bool dryRun) {
  if (repaired.objects == 0) return {};
  return format("  %zu object(s) the site lacked or held cut short %s again, %s\n", repaired.objects,
                dryRun ? "would be written" : "written", mb(repaired.bytes).c_str());
}

// The last words of a dry run's report.
constexpr std::string_view kNothingWritten = "Nothing written (--dry-run).\n";

// What a new release holds and costs, the same lines for a run and a dry run: its files and bytes,
// the objects written, and what a player on the release it replaces downloads.
std::string newReleaseReport(std::string_view version, const std::vector<manifestFile>& hashed,
                             const std::optional<manifest>& current, std::size_t objects, std::int64_t objectBytes,
                             bool dryRun) {
  std::int64_t releaseBytes = 0;
  for (const manifestFile& f : hashed) releaseBytes += f.Size;
  UpdateCost cost = updateCost(current ? &*current : nullptr, asManifest(version, hashed));
  std::string player = current ? "A player on " + current->Version + " downloads" : "A new player downloads";
  return format("  %zu file(s), %s in the release\n", hashed.size(), mb(releaseBytes).c_str()) +
         format("  %zu new object(s) %s, %s\n", objects, dryRun ? "would be written" : "written",
                mb(objectBytes).c_str()) +
         "  " + player + format(" %zu file(s), %s\n", cost.files, mb(cost.bytes).c_str());
}

// A warning of a file whose update scatters, naming the page that says how to keep updates small.
std::string scatterWarning(const ScatterWarning& w, std::string_view from) {
  constexpr std::string_view kSee = " (see docs/small-updates.md)";
  if (w.kind == ScatterWarning::Kind::reshuffled) {
    return format(
               "%s: %zu of its %zu chunks differ from release %s while its size changed from %lld to %lld "
               "bytes: the sign of an export that does not write the same bytes for the same content",
               w.name.c_str(), w.changedChunks, w.chunks, std::string(from).c_str(), static_cast<long long>(w.oldSize),
               static_cast<long long>(w.newSize)) +
           std::string(kSee);
  }
  return format("%s: a player on %s fetches %s for %s of changed chunks: the changes are scattered across the file",
                w.name.c_str(), std::string(from).c_str(), mb(w.fetchedBytes).c_str(), mb(w.changedBytes).c_str()) +
         std::string(kSee);
}

// What players fetch with byte ranges, a line per release they come from, when the release has
// chunk indexes (without any, it is what they fetch whole).
std::string rangedCostLines(const std::vector<CostReport>& costs, bool indexed) {
  if (!indexed) return {};
  std::string out;
  for (const CostReport& c : costs) {
    if (!c.from) {
      out += format("  With ranges a new player fetches %s (whole files)\n", mb(c.rangedBytes).c_str());
      continue;
    }
    out += format("  With ranges a player on %s fetches %s instead of %s (%zu file(s) from ranges, %s reused)\n",
                  c.from->c_str(), mb(c.rangedBytes).c_str(), mb(c.bytes).c_str(), c.rangedFiles,
                  mb(c.reusedBytes).c_str());
  }
  return out;
}

// Each warning as its line of the report.
std::string warningLines(const std::vector<std::string>& warnings) {
  std::string out;
  for (const std::string& w : warnings) out += "warning: " + w + "\n";
  return out;
}

std::vector<FileReport> fileReports(const std::vector<manifestFile>& hashed) {
  std::vector<FileReport> out;
  out.reserve(hashed.size());
  for (const manifestFile& f : hashed) {
    FileReport file{f.Name, f.Size, f.SHA256, std::nullopt, 0};
    if (f.Chunks) {
      file.indexSha256 = f.Chunks->SHA256;
      file.indexSize = f.Chunks->Size;
    }
    out.push_back(std::move(file));
  }
  return out;
}

// What a player on each archived release, then a new player, downloads to reach the release, whole
// and with ranges; and the files whose update from `warnFrom` (the release it replaces) costs far
// more than what changed in them.
std::vector<CostReport> costReports(UpdateCosts& costs, std::string_view version,
                                    const std::vector<manifestFile>& files, ChunkIndexes& indexes,
                                    const std::optional<std::string>& warnFrom, std::vector<std::string>& warnings) {
  std::vector<manifestFile> ordered = inManifestOrder(files);
  manifest to = asManifest(version, ordered);
  UpdateCosts::Target target = costs.target(to, ordered, indexes);
  std::vector<CostReport> out;
  for (const UpdateCosts::Source& from : costs.archived()) {
    const ArchiveSummary& summary = costs.summary(from);
    const std::string& was = summary.version;
    if (was == version) continue;
    // The indexes of an archived release are read only when the launcher's decoder finds any.
    UpdateCost cost = costs.cost(from, target, summary.indexed && summary.modelReads, indexes);
    out.push_back({was, cost.files, cost.bytes, cost.rangedBytes, cost.rangedFiles, cost.reusedBytes});
    if (warnFrom && *warnFrom == was) {
      for (const ScatterWarning& w : cost.warnings) warnings.push_back(scatterWarning(w, was));
    }
  }
  UpdateCost fresh = updateCost(nullptr, to);
  out.push_back({std::nullopt, fresh.files, fresh.bytes, fresh.bytes, 0, 0});
  return out;
}

// The export already published under this version: the same content makes it current (a run
// killed after its archive had been written ends here too), other content is refused. The content
// is the release (version and files, and what the publisher keeps without interpreting it), not the
// file's bytes: a signature differs on every signing, and an expiry with the day it was made.
Status republish(Site& site, const std::string& exportDir, const std::string& version, const Walked& walked,
                 const std::string& archived, const std::optional<manifest>& current, const History& history,
                 std::optional<Signer>& signer, const SigningState& record, bool dryRun,
                 const std::optional<Shipped>& shipped, std::int64_t& toWrite, ReleaseReport& gathered) {
  const std::vector<ExportEntry>& files = walked.screened.files;
  ProgressReport meter = consoleProgress("hashing", totalSize(files), files.size());
  ObjectWriter hasher(site, [&](std::span<const char> chunk) { count(meter, chunk); });
  std::vector<HashJob> jobs;
  jobs.reserve(files.size());
  for (const ExportEntry& f : files) jobs.push_back({exportDir, f.path, walked.files.find(f.path)->second, false});
  auto processed = hasher.process(jobs);
  if (!processed) return std::unexpected(processed.error());
  meter.finish();
  std::vector<manifestFile>& hashed = *processed;
  std::string archivePath = archivedManifestPath(version);
  auto before = readRelease(archived);
  manifest now = newRelease(version, hashed);
  if (before) keepOtherKeysOf(now, *before);
  // A launcher shipped again is the one published, byte for byte.
  const bool otherLauncher = before && shipped && (!before->Launcher || before->Launcher->SHA256 != shipped->sha256);
  if (!before || !sameRelease(*before, now) || otherLauncher) {
    std::vector<std::string> problems = {"release " + version + " is already published with other content (" +
                                         archivePath + "); publish this export under a new version"};
    if (before) {
      std::vector<std::string> lines = differences(*before, hashed);
      problems.insert(problems.end(), lines.begin(), lines.end());
      if (otherLauncher)
        problems.push_back("  launcher " + shipped->shown +
                           (before->Launcher ? ": other content than published" : ": the published release has none"));
    } else {
      problems.push_back("  " + before.error().message());
    }
    return fail(problemList(problems));
  }
  // Served as archived, unless the keys asked for have not signed it so (or another expiry is wanted).
  auto toServe = signedAsAsked(signer, record, version, archived);
  if (!toServe) return std::unexpected(toServe.error());
  const std::string& bytes = *toServe;
  const bool signedAnew = bytes != archived;
  // Launchers with release keys refuse a manifest signed earlier than the one they installed.
  if (!signedAnew && site.currentFile() && *site.currentFile() != bytes && carriesSignatures(*site.currentFile()))
    return fail(signedSiteRollbackMessage(version));
  auto served = readRelease(bytes);
  if (!served) return failWrapped("the manifest to serve: ", served.error());
  // An object lost since (deleted by hand, cut by a copy) is written again from the export.
  // The launcher's object too, when this run was given its file.
  std::vector<HashJob> repairJobs = jobs;
  std::vector<manifestFile> repairFrom = hashed;
  if (shipped) {
    repairJobs.push_back(shipped->job);
    repairFrom.push_back(
        {.Name = shipped->shown, .Size = shipped->size, .SHA256 = shipped->sha256, .URL = objectUrl(shipped->sha256)});
  }
  auto repaired = writeMissingObjects(site, *served, repairJobs, repairFrom, dryRun, toWrite);
  if (!repaired) return std::unexpected(repaired.error());
  if (!dryRun) {
    if (Status whole = checkObjects(site, bytes); !whole) return whole;
  }
  auto serving = site.serves(bytes);
  if (!serving) return std::unexpected(serving.error());
  gathered.alreadyPublished = true;
  gathered.files = fileReports(hashed);
  if (const auto& l = served->Launcher) gathered.launcher = LauncherReport{l->Version, l->Size, l->SHA256, "published"};
  std::map<std::string_view, const chunksRef*> servedIndexes;
  for (const manifestFile& e : served->Files)
    if (e.Chunks) servedIndexes[e.Name] = &*e.Chunks;
  for (FileReport& f : gathered.files) {
    auto at = servedIndexes.find(f.name);
    if (at == servedIndexes.end()) continue;
    f.indexSha256 = at->second->SHA256;
    f.indexSize = at->second->Size;
  }
  gathered.objectsWritten = repaired->objects;
  gathered.objectBytes = repaired->bytes;
  ChunkIndexes indexes(site, nullptr);
  std::vector<manifestFile> servedFiles = served->Files;
  UpdateCosts costs = UpdateCosts::read(site);
  gathered.costs = costReports(costs, version, servedFiles, indexes, std::nullopt, gathered.warnings);
  if (signedAnew) gathered.signature = signer->report();
  if (current && current->Version != version) gathered.was = current->Version;
  gathered.changed = !*serving || signedAnew || repaired->objects > 0;
  if (dryRun) {
    std::string was = current ? " (it is " + current->Version + ")" : "";
    std::string signedLine = signedAnew ? "  would be " + signer->summary() + "\n" : "";
    report::put(gathered);
    report::say("Release " + version + " is already published with this content" +
                (*serving ? ", and current.\n" : "; it would be made current" + was + ".\n") + signedLine +
                repairedLine(*repaired, true) + std::string(kNothingWritten));
    return {};
  }
  // What a killed run left goes whatever this run does next.
  if (Status removed = site.removeLeftovers(); !removed) return removed;
  if (*serving) {
    report::put(gathered);
    if (repaired->objects > 0)
      report::say("Release " + version + " is already published with this content, and current.\n" +
                  repairedLine(*repaired, false));
    else
      report::say("Release " + version + " is already published with this content, and current: nothing changed.\n");
    return {};
  }
  site.commit();
  if (signedAnew) {
    if (Status kept = keepRecord(site, bytes, version, signer->time(), signer); !kept) return kept;
    if (Status archivedAgain = writeAtomically(site.path(archivePath), bytes); !archivedAgain) return archivedAgain;
  }
  // A run killed between its archive and its history left no "published" event: without one, prune
  // could not date the release.
  bool known = std::any_of(history.events.begin(), history.events.end(), [&](const HistoryEvent& e) {
    return e.kind == HistoryEvent::Kind::published && e.version == version;
  });
  if (!known) {
    if (Status recorded = site.record({{HistoryEvent::Kind::published, version, nowSeconds()}}); !recorded)
      return recorded;
  }
  if (auto servedNow = site.serve(bytes); !servedNow) return std::unexpected(servedNow.error());
  std::string signedLine = signedAnew ? "  " + signer->summary() + "\n" : "";
  // The release served before was this one (only its signature changes): it stays current.
  auto currentValue = site.currentValue();
  if (signedAnew && currentValue && *currentValue && sameRelease(*(*currentValue), *before)) {
    report::put(gathered);
    report::say("Release " + version + " was already published with this content and current; its manifest is " +
                "signed anew.\n" + signedLine + repairedLine(*repaired, false));
    return {};
  }
  if (Status recorded = site.record({{HistoryEvent::Kind::current, version, nowSeconds()}}); !recorded) return recorded;
  std::string was = current ? " (it was " + current->Version + ")" : "";
  report::put(gathered);
  report::say("Release " + version + " was already published with this content; it is current now" + was + ".\n" +
              signedLine + repairedLine(*repaired, false));
  return {};
}

// What the publication of a version not published before works from, and what it reports into.
struct NewRelease {
  Site& site;
  const std::string& exportDir;
  const std::string& version;
  const Walked& walked;
  const std::optional<manifest>& current;  // the release served now, as a launcher reads it
  std::optional<Signer>& signer;
  const SigningState& record;
  bool dryRun = false;
  std::optional<std::int64_t> indexMinSize;  // files of this size and more get a chunk index
  const LauncherPlan& launcher;
  std::int64_t& toWrite;    // out: the bytes the site is to be written
  ReleaseReport& gathered;  // out: the --json report's fields
};

// A version not published before: hash every file, copy what the site lacks, then switch.
Status publishNew(const NewRelease& run) {
  auto& [site, exportDir, version, walked, current, signer, record, dryRun, indexMinSize, launcher, toWrite, gathered] =
      run;
  const std::vector<ExportEntry>& files = walked.screened.files;
  if (!dryRun) {
    site.commit();
    if (Status removed = site.removeLeftovers(); !removed) return removed;
  }

  // A file whose name and size match the current release most likely holds the same bytes, whose
  // object exists: it is only hashed. Any other file is hashed and copied in the same read. Whether
  // the object is really there is checked once the digest is known.
  std::map<std::string_view, const manifestFile*> previous;
  if (current) {
    for (const manifestFile& f : current->Files)
      if (isDigest(f.SHA256) && f.URL == objectUrl(f.SHA256)) previous[f.Name] = &f;
  }
  // The indexes the site's releases name, by the digest of the file each describes: a file known
  // by its digest keeps the index it has, rather than being cut into chunks again.
  std::map<std::string, chunksRef, std::less<>> knownIndexes;
  std::set<std::string, std::less<>> indexedNames;  // the names the current release has an index for
  // Every archived release is read once, through the memo of its costs: for the indexes it names
  // here, for the costs at the end.
  UpdateCosts costs = UpdateCosts::read(site);
  for (const UpdateCosts::Source& a : costs.archived()) {
    const ArchiveSummary& summary = costs.summary(a);
    if (!summary.indexed || !summary.modelReads) continue;
    for (const manifestFile& f : summary.chunked) {
      knownIndexes.try_emplace(f.SHA256, *f.Chunks);
      if (current && summary.version == current->Version) indexedNames.insert(f.Name);
    }
  }
  auto wantsIndex = [&](std::int64_t size) { return indexMinSize && size >= *indexMinSize; };
  ProgressReport meter = consoleProgress(dryRun ? "hashing" : "hashing and copying", totalSize(files), files.size());
  ObjectWriter writer(site, [&](std::span<const char> chunk) { count(meter, chunk); });
  ChunkIndexes indexes(site, &writer);
  std::vector<HashJob> jobs;
  jobs.reserve(files.size());
  for (const ExportEntry& f : files) {
    auto it = previous.find(f.path);
    bool likelyKnown = it != previous.end() && it->second->Size == f.size;
    // A file most likely unchanged whose index the site has is not cut: its index is found by its
    // digest below.
    bool index = wantsIndex(f.size) && !(likelyKnown && indexedNames.contains(f.path));
    jobs.push_back({exportDir, f.path, walked.files.find(f.path)->second, !likelyKnown && !dryRun, index});
  }
  for (std::size_t i = 0; i < jobs.size(); ++i)
    if (jobs[i].copy) toWrite += files[i].size;
  auto processed = writer.process(jobs);
  if (!processed) return std::unexpected(processed.error());
  meter.finish();
  std::vector<manifestFile>& hashed = *processed;
  for (manifestFile& f : hashed) {
    if (!wantsIndex(f.Size) || f.Chunks) continue;
    auto known = knownIndexes.find(f.SHA256);
    if (known != knownIndexes.end() && indexes.get(known->second, f.Size, f.SHA256) != nullptr)
      f.Chunks = known->second;
  }

  // Files only hashed whose object the site lacks, or holds cut short (new content, or an object lost
  // since): read a second time to copy them, and checked against the first reading, since an object
  // must never hold other bytes than its name says. A file that needs an index and has none yet is
  // cut into chunks in the same read (a dry run reads it for that alone).
  // Each object is looked for once: nothing is written between this and the second reading.
  std::set<std::string_view> lacking;
  std::int64_t lackingBytes = 0;
  std::vector<bool> held(hashed.size());
  for (std::size_t i = 0; i < hashed.size(); ++i) {
    const manifestFile& f = hashed[i];
    held[i] = !lacking.contains(f.SHA256) && writer.has(f.SHA256, f.Size);
    if (!held[i] && lacking.insert(f.SHA256).second) lackingBytes += f.Size;
  }
  std::vector<HashJob> again;
  std::vector<std::size_t> againOf;  // the index of each in `hashed`
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    bool copy = !dryRun && !jobs[i].copy && !held[i];
    bool index = wantsIndex(hashed[i].Size) && !hashed[i].Chunks;
    if (!copy && !index) continue;
    again.push_back({jobs[i].root, jobs[i].name, jobs[i].identity, copy, index});
    againOf.push_back(i);
    if (copy) toWrite += hashed[i].Size;
  }
  auto copied = writer.process(again);
  if (!copied) return std::unexpected(copied.error());
  for (std::size_t k = 0; k < copied->size(); ++k) {
    if ((*copied)[k].SHA256 != hashed[againOf[k]].SHA256) return fail(changedMessage((*copied)[k].Name));
    if ((*copied)[k].Chunks) hashed[againOf[k]].Chunks = (*copied)[k].Chunks;
  }
  // The launcher's object, by the same writer: put in place with the files' objects, or taken back
  // with them.
  if (launcher.write) {
    const Shipped& shipped = *launcher.write;
    HashJob job = shipped.job;
    const bool shippedHeld = writer.has(shipped.sha256, shipped.size);
    job.copy = !dryRun && !shippedHeld;
    if (!shippedHeld && lacking.insert(shipped.sha256).second) lackingBytes += shipped.size;
    if (job.copy) toWrite += shipped.size;
    auto stored = writer.process({job});
    if (!stored) return std::unexpected(stored.error());
    if ((*stored)[0].SHA256 != shipped.sha256 || (*stored)[0].Size != shipped.size)
      return fail(changedMessage(shipped.shown));
  }
  gathered.launcher = launcher.report;
  gathered.files = fileReports(hashed);
  std::optional<std::string> replaced;
  if (current) replaced = current->Version;
  gathered.costs = costReports(costs, version, hashed, indexes, replaced, gathered.warnings);
  if (current) gathered.was = current->Version;
  const bool indexed = std::any_of(hashed.begin(), hashed.end(), [](const manifestFile& f) { return f.Chunks; });

  if (dryRun) {
    // What the copy would write: each content the site lacks, once; and each index it lacks.
    for (const manifestFile& f : hashed) {
      if (f.Chunks && !writer.has(f.Chunks->SHA256, f.Chunks->Size) && lacking.insert(f.Chunks->SHA256).second)
        lackingBytes += f.Chunks->Size;
    }
    if (signer) {
      if (Status settled = signer->settle(record, nullptr); !settled) return settled;
    }
    gathered.objectsWritten = lacking.size();
    gathered.objectBytes = lackingBytes;
    if (signer) gathered.signature = signer->report();
    report::put(gathered);
    report::say("Release " + version + " would be published and made current.\n" +
                newReleaseReport(version, hashed, current, lacking.size(), lackingBytes, true) +
                launcherLine(gathered.launcher, gathered.was) + rangedCostLines(gathered.costs, indexed) +
                (signer ? "  would be " + signer->summary() + "\n" : "") + warningLines(gathered.warnings) +
                std::string(kNothingWritten));
    return {};
  }
  if (Status kept = writer.keepIndexes(); !kept) return kept;
  if (Status committed = settle(writer); !committed) return committed;

  manifest value = newRelease(version, hashed);
  if (launcher.write)
    setLauncher(value, launcherRef(*launcher.write));
  else if (launcher.keepFrom)
    keepLauncherOf(value, *launcher.keepFrom);
  if (signer)
    if (Status settled = signer->settle(record, nullptr); !settled) return settled;
  // Checked as built, not read back from its bytes: signing adds times, never an object.
  if (Status whole = checkObjects(site, value); !whole) return whole;
  std::string bytes;
  if (signer) {
    auto made = signer->sign(std::move(value));
    if (!made) return std::unexpected(made.error());
    bytes = std::move(made->file);
  } else {
    bytes = manifestFileBytes(encodeRelease(value));
  }
  // Unsigned values too: they are the site's own, made from an export, and the record lets a later
  // promote --sign-key sign them.
  if (Status kept = keepRecord(site, bytes, version, signer ? signer->time() : nowSeconds(), signer); !kept)
    return kept;
  // Compressed while the archive and the history are written and flushed: for a release of
  // thousands of files both take tens of milliseconds, mostly waiting for the disk.
  std::future<Result<std::string>> compressing =
      std::async(std::launch::async, [&bytes] { return gzipDeterministic(bytes); });
  if (Status made = fs::makeDirectories(site.path(kReleasesFolder)); !made) return made;
  if (Status archived = writeAtomically(site.path(archivedManifestPath(version)), bytes); !archived) return archived;
  if (Status recorded = site.record({{HistoryEvent::Kind::published, version, nowSeconds()}}); !recorded)
    return recorded;
  Result<std::string> compressed = compressing.get();
  if (!compressed) return std::unexpected(compressed.error());
  if (auto served = site.serve(bytes, &*compressed); !served) return std::unexpected(served.error());
  // Recorded once the pointer has moved: until then the previous release was still the one served.
  if (Status recorded = site.record({{HistoryEvent::Kind::current, version, nowSeconds()}}); !recorded) return recorded;
  costs.save(site);

  gathered.objectsWritten = writer.objectsWritten();
  gathered.objectBytes = writer.bytesWritten();
  if (signer) gathered.signature = signer->report();
  report::put(gathered);
  report::say("Release " + version + " is published and current.\n" +
              newReleaseReport(version, hashed, current, writer.objectsWritten(), writer.bytesWritten(), false) +
              launcherLine(gathered.launcher, gathered.was) + rangedCostLines(gathered.costs, indexed) +
              (signer ? "  " + signer->summary() + "\n" : "") + warningLines(gathered.warnings));
  return {};
}

// What release() says when a run fails: what it learned of the site on the way.
struct RunNotes {
  bool siteRead = false;
  std::optional<std::string> served;  // the version the site served when it was opened
  std::int64_t toWrite = 0;           // the bytes of the new objects, at most
};

Status run(const std::string& exportDir, const std::string& siteRoot, const std::string& version,
           const Invocation::Signing& signing, bool dryRun, std::optional<std::int64_t> indexMinSize,
           const LauncherChoice& launcherChoice, RunNotes& notes) {
  // Everything that can be judged without the site comes first, before the site is even opened.
  if (std::vector<std::string> problems = newVersionProblems(version); !problems.empty())
    return fail(problemList(problems));
  auto signer = Signer::load(signing);
  if (!signer) return std::unexpected(signer.error());
  auto walked = screen(exportDir);
  if (!walked) return std::unexpected(walked.error());
  const ScreenedExport& screened = walked->screened;
  ReleaseReport gathered;
  gathered.version = version;
  gathered.dryRun = dryRun;
  gathered.leftOut = screened.leftOut;
  for (const std::string& left : screened.leftOut)
    report::say("Left out (left behind by an export tool): " + left + "\n");
  if (!screened.problems.empty()) return fail(problemList(screened.problems));
  if (Status apart = keptApart(exportDir, siteRoot, *walked); !apart) return apart;
  if (launcherChoice.path && screened.launcher)
    gathered.warnings.push_back("the export's " + std::string(kExportLauncher) + " is not shipped: --launcher " +
                                *launcherChoice.path + " is");
  auto shipped = launcherToShip(launcherChoice, exportDir, *walked);
  if (!shipped) return std::unexpected(shipped.error());
  if (Status going = stopIfAsked(); !going) return going;

  // A dry run reads the site without its lock, creating nothing; it is refused as the run would be
  // while another publisher holds the site.
  auto site = dryRun ? Site::inspect(siteRoot, Site::IfMissing::create) : Site::open(siteRoot, Site::IfMissing::create);
  if (!site) return std::unexpected(site.error());
  if (site->anotherRunHolds()) return failTemporary(inUseMessage(siteRoot));
  const auto& current = site->current();
  if (!current) return std::unexpected(current.error());
  notes.siteRead = true;
  if (*current) notes.served = (*current)->Version;
  if (Status going = stopIfAsked(); !going) return going;
  auto history = site->history();
  if (!history) return std::unexpected(history.error());
  auto archived = site->read(archivedManifestPath(version));
  if (!archived) return std::unexpected(archived.error());
  auto versions = site->versions();
  if (!versions) return std::unexpected(versions.error());
  if (auto clash = versionCaseClash(version, *versions)) return fail(*clash);
  auto record = readSigningState(*site);
  if (!record) return std::unexpected(record.error());
  if (*signer)
    if (Status met = (*signer)->meet(site->currentFile()); !met) return met;

  Status done;
  if (*archived) {
    done = republish(*site, exportDir, version, *walked, **archived, *current, *history, *signer, *record, dryRun,
                     *shipped, notes.toWrite, gathered);
  } else {
    // A current manifest the model cannot read names no launcher it could keep. Only one whose key
    // the launcher's own decoder found usable is read whole again: for 10,000 files that is 2 MB
    // of JSON, and what the model accepts the decoder always finds usable.
    std::optional<manifest> currentValue;
    if (*current && (**current).Launcher)
      if (auto read = site->currentValue(); read && *read) currentValue = std::move(**read);
    auto launcher = planLauncher(std::move(*shipped), currentValue, launcherChoice.allowOlder, gathered.warnings);
    if (!launcher) return std::unexpected(launcher.error());
    // A launcher this release ships must accept it: players who take it could take no other.
    if (const auto& l = launcher->write)
      if (Status accepts =
              judgeShippedLauncher(l->shown, l->releaseKeys,
                                   *signer ? (*signer)->signingKeys() : std::vector<PublicKey>(), gathered.warnings);
          !accepts)
        return accepts;
    done = publishNew(NewRelease{.site = *site,
                                 .exportDir = exportDir,
                                 .version = version,
                                 .walked = *walked,
                                 .current = *current,
                                 .signer = *signer,
                                 .record = *record,
                                 .dryRun = dryRun,
                                 .indexMinSize = indexMinSize,
                                 .launcher = *launcher,
                                 .toWrite = notes.toWrite,
                                 .gathered = gathered});
  }
  // Stopped, the run has taken back what it wrote: a first release leaves no lock or state folder.
  if (!done && done.error().interrupted()) site->takeBack();
  return done;
}

// The folder a path refused on names: itself when it is one, else the folder that holds it.
std::string folderOf(const std::string& path) {
  if (auto info = fs::lstat(path); info && info->kind == fs::Kind::directory) return path;
  std::size_t slash = path.find_last_of("/\\");
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// A full disk or a site that may not be written, said so that the studio knows what to do; the
// system's words follow.
std::optional<Error> explained(const Error& error, const std::string& siteRoot, const RunNotes& notes) {
  const std::string& at = error.causePath();
  bool inSite = at.starts_with(siteRoot);
  if (error.cause() == Error::Cause::diskFull) {
    // Measured now that this run's temporary files are gone: what a second run would find.
    auto free = fs::freeSpace(nearestFolder(siteRoot));
    std::string freeText = free ? format("%lld bytes free", static_cast<long long>(*free)) : "no free space known";
    std::string needed = notes.toWrite > 0 ? format("this release needs up to %lld bytes for its new objects",
                                                    static_cast<long long>(notes.toWrite))
                                           : std::string("this release writes no new object, only its manifests");
    return Error::wrap(format("site %s: the disk is full: %s, and the disk has %s; make room, or publish to a "
                              "larger disk, and run again (",
                              siteRoot.c_str(), needed.c_str(), freeText.c_str()),
                       error, ")");
  }
  if (error.cause() == Error::Cause::noWriteAccess && inSite) {
    return Error::wrap("site folder " + folderOf(at) +
                           " cannot be written (read-only, or not permitted): the publisher needs write access to it (",
                       error, ")");
  }
  return std::nullopt;
}

}  // namespace

Status release(const ReleaseRequest& request) {
  const std::string& siteRoot = request.site;
  // Declared first, so that it goes last: a request to stop is heeded until everything below has unwound.
  interrupt::Watch watch;
  RunNotes notes;
  Status done = run(request.exportDir, siteRoot, request.version, request.signing, request.dryRun, request.indexMinSize,
                    request.launcher, notes);
  if (done) return done;
  if (done.error().interrupted()) return fail(interruptedLine(siteRoot, {notes.siteRead, notes.served}));
  if (auto better = explained(done.error(), siteRoot, notes)) return fail(std::move(*better));
  return done;
}

}  // namespace qm::publish

// `status`: what a site holds and what it costs its players, for a studio to read before it
// releases, prunes or renews a signature. It only reads: no lock is kept (it is only looked at, for
// an instant that a publisher starting then waits out) and nothing is written, so what is read may
// change under it while a run holds the site; the report says so then.

#include <algorithm>
#include <optional>

#include "base/rfc3339.h"
#include "base/text.h"
#include "publisher/chunk_indexes.h"
#include "publisher/commands.h"
#include "publisher/cost_memo.h"
#include "publisher/report.h"
#include "publisher/rules/prune_plan.h"
#include "publisher/rules/site_layout.h"
#include "publisher/rules/update_cost.h"
#include "publisher/signer.h"
#include "publisher/site.h"
#include "publisher/site_reading.h"

namespace qm::publish {
namespace {

constexpr std::int64_t kHour = 3600;
constexpr std::int64_t kDay = 24 * kHour;

// What status found, apart from how it is printed (a machine-readable form may print it too).
struct SiteStatus {
  std::string root;
  bool anotherRunHolds = false;
  std::int64_t now = 0;
  KeepRules rules;  // prune's defaults, by which each verdict is given

  struct Signature {
    std::vector<CarriedSignature> keys;
    std::optional<std::string> signedAt;  // the value's "signed"
    std::optional<std::string> expires;   // its "expires"
    std::optional<std::int64_t> secondsLeft;
  };
  struct Current {
    std::string version;
    std::size_t files = 0;
    std::int64_t bytes = 0;
    std::optional<std::int64_t> published;     // from the history
    std::optional<std::int64_t> currentSince;  // the last time it became current
    std::optional<Signature> signature;        // nullopt: unsigned
    std::optional<std::string> launcher;       // the launcher version it ships
  } current;

  struct Kept {
    std::string version;
    std::optional<std::int64_t> published;  // nullopt: the history does not know it
    bool dropped = false;                   // by prune with its default rules
    std::string why;                        // why it is kept
    std::optional<UpdateCost> toCurrent;    // what a player on it downloads; nullopt: unreadable
    std::optional<std::string> launcher;    // the launcher version it ships
  };
  std::vector<Kept> archived;  // in byte order of their versions

  std::size_t objects = 0;
  std::int64_t objectBytes = 0;
  UpdateCost newPlayer;
  bool indexed = false;  // the current release names chunk indexes: the costs with ranges are told
};

std::optional<std::int64_t> firstTime(const History& history, HistoryEvent::Kind kind, std::string_view version) {
  for (const HistoryEvent& e : history.events)
    if (e.kind == kind && e.version == version) return e.time;
  return std::nullopt;
}

std::optional<std::int64_t> lastTime(const History& history, HistoryEvent::Kind kind, std::string_view version) {
  std::optional<std::int64_t> found;
  for (const HistoryEvent& e : history.events)
    if (e.kind == kind && e.version == version) found = e.time;
  return found;
}

Result<SiteStatus> gather(const std::string& root) {
  auto site = Site::inspect(root, Site::IfMissing::refuse);
  if (!site) return std::unexpected(site.error());
  if (!site->currentFile() && site->current())
    return fail(root + " is no update site: it has no " + std::string(kManifestPath));
  SiteStatus out;
  out.root = root;
  out.anotherRunHolds = site->anotherRunHolds();
  out.now = nowSeconds();

  auto served = servedReleases(*site);
  if (!served) return std::unexpected(served.error());
  const auto& decoded = site->current();
  if (!decoded) return std::unexpected(decoded.error());
  const manifest& current = **decoded;
  auto history = site->history();
  if (!history) return std::unexpected(history.error());
  // Through the memo of the costs that release keeps: an archived manifest is decoded only when the
  // memo lacks it (status writes nothing, so it stays lacking).
  UpdateCosts costs = UpdateCosts::read(*site, UpdateCosts::Need::everything);
  const auto& archived = costs.listed();
  if (!archived) return std::unexpected(archived.error());
  auto objects = siteObjects(*site);
  if (!objects) return std::unexpected(objects.error());
  auto plan = planPrune(*history, *served, *archived, *objects, out.rules, out.now);
  if (!plan) return std::unexpected(plan.error());

  const manifest& value = served->front();
  out.current.version = value.Version;
  out.current.files = value.Files.size();
  for (const manifestFile& f : value.Files) out.current.bytes += f.Size;
  out.current.published = firstTime(*history, HistoryEvent::Kind::published, value.Version);
  out.current.currentSince = lastTime(*history, HistoryEvent::Kind::current, value.Version);
  if (value.Launcher) out.current.launcher = value.Launcher->Version;
  if (std::vector<CarriedSignature> keys = signaturesOf(*site->currentFile()); !keys.empty()) {
    std::optional<ManifestTime> expires = value.Expires;
    SiteStatus::Signature signature{std::move(keys), timeText(value.Signed), timeText(expires), std::nullopt};
    if (expires && expires->Seconds) signature.secondsLeft = *expires->Seconds - out.now;
    out.current.signature = std::move(signature);
  }

  // The costs with ranges, as release reports them: each index read once, whichever releases name it.
  ChunkIndexes indexes(*site, nullptr);
  std::vector<manifestFile> currentFiles = value.Files;
  out.indexed = std::any_of(currentFiles.begin(), currentFiles.end(), [](const manifestFile& f) { return f.Chunks; });
  UpdateCosts::Target target = costs.target(current, currentFiles, indexes);
  for (const ArchivedRelease& a : *archived) {
    SiteStatus::Kept kept;
    kept.version = a.version;
    kept.published = firstTime(*history, HistoryEvent::Kind::published, a.version);
    kept.dropped = std::find(plan->dropped.begin(), plan->dropped.end(), a.version) != plan->dropped.end();
    if (auto why = plan->kept.find(a.version); why != plan->kept.end()) kept.why = why->second;
    if (const UpdateCosts::Source* source = costs.find(a.version)) {
      const ArchiveSummary& summary = costs.summary(*source);
      kept.launcher = summary.launcher;
      // Ranges are planned only when the current release has indexes to plan them with.
      kept.toCurrent = costs.cost(*source, target, out.indexed && summary.modelReads, indexes);
    }
    out.archived.push_back(std::move(kept));
  }
  for (const SiteObject& object : *objects) out.objectBytes += object.size;
  out.objects = objects->size();
  out.newPlayer = updateCost(nullptr, current);
  return out;
}

std::string mb(std::int64_t bytes) { return format("%.1f MB", megabytes(bytes)); }

// "3 days ago", "5 hours ago", "just now".
std::string age(std::int64_t seconds) {
  if (seconds >= 2 * kDay) return format("%lld days ago", static_cast<long long>(seconds / kDay));
  if (seconds >= 2 * kHour) return format("%lld hours ago", static_cast<long long>(seconds / kHour));
  if (seconds >= 120) return format("%lld minutes ago", static_cast<long long>(seconds / 60));
  return "just now";
}

// Whole files; and with ranges, when the release has chunk indexes (without any, the same figure).
std::string cost(const UpdateCost& c, bool indexed) {
  std::string text = format("%zu file(s), %s", c.files, mb(c.bytes).c_str());
  if (indexed)
    text += format("; with ranges %s (%zu file(s) from ranges, %s reused)", mb(c.rangedBytes).c_str(), c.rangedFiles,
                   mb(c.reusedBytes).c_str());
  return text;
}

std::string print(const SiteStatus& s) {
  std::string text;
  if (s.anotherRunHolds)
    text += "Note: another publisher holds this site (" + std::string(kLockPath) +
            "); what follows may change while it runs.\n";
  const SiteStatus::Current& c = s.current;
  text += "Site " + s.root + "\n";
  text += "Current release: " + c.version + format(" (%zu file(s), %s", c.files, mb(c.bytes).c_str());
  if (c.published) text += "; published " + age(s.now - *c.published);
  if (c.currentSince) text += "; current since " + rfc3339(*c.currentSince);
  text += ")\n";
  if (c.launcher) text += "  ships launcher " + *c.launcher + "\n";
  if (!c.signature) {
    text += "  unsigned\n";
  } else {
    const SiteStatus::Signature& sig = *c.signature;
    text += "  signed with ";
    for (std::size_t i = 0; i < sig.keys.size(); ++i)
      text += (i > 0 ? ", " : "") + shortKeyText(sig.keys[i].key) + (sig.keys[i].valid ? "" : " (does not verify)");
    text += " on " + sig.signedAt.value_or("(no signing time)") + "; ";
    if (!sig.expires)
      text += "no expiry\n";
    else if (!sig.secondsLeft)
      text += "expires \"" + *sig.expires + "\" (not a time launchers read)\n";
    else if (*sig.secondsLeft <= 0)
      text +=
          "expired on " + *sig.expires + "; launchers with release keys refuse it (resign SITE --sign-key KEYFILE)\n";
    else
      // In whole days begun: a signature made now for 30 days has 30 left, not 29.
      text += "expires on " + *sig.expires +
              format(" (%lld days left)\n", static_cast<long long>((*sig.secondsLeft + kDay - 1) / kDay));
  }
  text += format("Archived releases (by prune's defaults: --keep %lld --min-age %lld):\n",
                 static_cast<long long>(s.rules.keep), static_cast<long long>(s.rules.minAgeDays));
  if (s.archived.empty()) text += "  none\n";
  for (const SiteStatus::Kept& k : s.archived) {
    text += "  " + k.version + "  " + (k.published ? "published " + age(s.now - *k.published) : "not in the history");
    if (k.launcher) text += "; launcher " + *k.launcher;
    text += k.dropped ? "; prune would drop it\n" : "; kept (" + k.why + ")\n";
  }
  text += format("Objects: %zu, %s\n", s.objects, mb(s.objectBytes).c_str());
  text += "To reach " + c.version + ":\n";
  for (const SiteStatus::Kept& k : s.archived) {
    if (k.dropped || k.version == c.version) continue;
    text += "  a player on " + k.version + " downloads " +
            (k.toCurrent ? cost(*k.toCurrent, s.indexed) : std::string("(its manifest could not be read)")) + "\n";
  }
  text += "  a new player downloads " + cost(s.newPlayer, s.indexed) + "\n";
  return text;
}

template <typename T>
nlohmann::json orNull(const std::optional<T>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// The fields of release's "costs" entries.
nlohmann::json costJson(const UpdateCost& c) {
  return {{"files", c.files},
          {"bytes", c.bytes},
          {"rangedBytes", c.rangedBytes},
          {"rangedFiles", c.rangedFiles},
          {"reusedBytes", c.reusedBytes}};
}

// The same facts as print(), times as RFC 3339 and sizes in bytes.
nlohmann::json asJson(const SiteStatus& s) {
  auto time = [](const std::optional<std::int64_t>& t) { return t ? nlohmann::json(rfc3339(*t)) : nlohmann::json(); };
  const SiteStatus::Current& c = s.current;
  nlohmann::json signature;
  if (c.signature) {
    nlohmann::json keys = nlohmann::json::array();
    for (const CarriedSignature& k : c.signature->keys) keys.push_back({{"key", k.key}, {"valid", k.valid}});
    signature = {{"keys", keys},
                 {"signed", orNull(c.signature->signedAt)},
                 {"expires", orNull(c.signature->expires)},
                 {"secondsLeft", orNull(c.signature->secondsLeft)}};
  }
  nlohmann::json archived = nlohmann::json::array();
  for (const SiteStatus::Kept& k : s.archived)
    archived.push_back({{"version", k.version},
                        {"published", time(k.published)},
                        {"pruneWouldDrop", k.dropped},
                        {"why", k.dropped ? nlohmann::json() : nlohmann::json(k.why)},
                        {"toCurrent", k.toCurrent ? costJson(*k.toCurrent) : nlohmann::json()},
                        {"launcher", orNull(k.launcher)}});
  return {{"site", s.root},
          {"anotherRunHolds", s.anotherRunHolds},
          {"now", rfc3339(s.now)},
          {"pruneDefaults", {{"keep", s.rules.keep}, {"minAgeDays", s.rules.minAgeDays}}},
          {"current",
           {{"version", c.version},
            {"files", c.files},
            {"bytes", c.bytes},
            {"published", time(c.published)},
            {"currentSince", time(c.currentSince)},
            {"signature", signature},
            {"launcher", orNull(c.launcher)}}},
          {"archived", archived},
          {"objects", s.objects},
          {"objectBytes", s.objectBytes},
          {"newPlayer", costJson(s.newPlayer)}};
}

}  // namespace

Status status(const StatusRequest& request) {
  auto gathered = gather(request.site);
  if (!gathered) return std::unexpected(gathered.error());
  report::put(asJson(*gathered));
  report::say(print(*gathered));
  return {};
}

}  // namespace qm::publish

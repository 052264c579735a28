// `verify`: the release that a server, a bucket or a CDN serves at an API base URL, fetched as a
// launcher fetches it, and every file of it checked as a launcher receives it. It goes through
// every cache between the studio and the players, so it sees what they see: a manifest kept too
// long, an object missing or cut short, bytes that a misconfigured server compresses on the way.

#include <algorithm>
#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "base/text.h"
#include "core/chunk_index.h"
#include "core/chunker.h"
#include "core/manifest.h"
#include "core/product.h"
#include "core/signed_manifest.h"
#include "platform/console.h"
#include "platform/http.h"
#include "platform/interrupt.h"
#include "platform/sha256.h"
#include "platform/signature.h"
#include "publisher/commands.h"
#include "publisher/progress_report.h"
#include "publisher/report.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/serving_rules.h"
#include "publisher/site.h"

namespace qm::publish {
namespace {

// Far more than a manifest of a million files takes: a larger body is not a manifest.
constexpr std::size_t kManifestMost = std::size_t{64} << 20;
// Requests at once: enough to hide the round trips to a distant CDN on a release of thousands of
// small files, few enough to stay a client like any other.
constexpr std::size_t kFetchers = 4;

// The manifest as it was served.
struct ServedManifest {
  std::string url;
  std::string body;  // the whole of it, decoded from its content coding; kept for checks of the bytes themselves
  manifest release;
  Result<manifest> value = fail("not read");  // the same as the publisher reads it, every key kept
  std::optional<std::string> cacheControl;
};

// What an answer other than 200 says. A private bucket answers 403 for a key it does not hold, as it
// does for one it holds but may not show: both a missing upload and a missing public-read ACL.
std::string notServed(int status) {
  if (status == 403) return "not readable (HTTP 403): missing, or not public";
  return format("HTTP %d", status);
}

// The launcher's request for the manifest: the same URL rule, the same client (redirects, gzip,
// certificates) and the same overall limit, and the launcher's own decoder. The body is read to its
// end, where the launcher stops after the first JSON value: a body that breaks off after it is
// refused here, since the next cache may cut it elsewhere.
Result<ServedManifest> fetchServedManifest(std::string_view baseUrl, const std::vector<PublicKey>& keys) {
  ServedManifest out;
  out.url = apiUrl(baseUrl, "/updates/manifest.json");
  auto response = http::get(out.url, http::Options{.overallLimit = kManifestTimeLimit});
  if (!response) return std::unexpected(response.error());
  http::Response& body = **response;
  if (body.status() != 200) return fail("GET " + out.url + ": " + notServed(body.status()));
  out.cacheControl = body.header("Cache-Control");
  std::vector<char> buffer(kChunkSize);
  for (;;) {
    auto n = body.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    if (out.body.size() + *n > kManifestMost) return fail("GET " + out.url + ": larger than 64 MiB, not a manifest");
    out.body.append(buffer.data(), *n);
  }
  if (!keys.empty()) {
    auto check = [](const PublicKey& key, std::string_view message, const RawSignature& signature) {
      return signature::verifyP256(key, message, signature);
    };
    // The signature first, as a keyed launcher checks it; then one reading of the signed value, as
    // below, with the times a keyed launcher reads and judges.
    auto trusted = trustedManifestValue(out.body, keys, check);
    if (!trusted) return failWrapped(out.url + ": ", trusted.error());
    out.value = readRelease(out.body);
    if (!out.value) {
      auto checked = openSignedManifest(out.body, keys, check, nowSeconds());
      if (!checked) return failWrapped(out.url + ": ", checked.error());
      out.release = std::move(*checked);
      return out;
    }
    out.release = launcherReading(*out.value, ManifestTimes::read);
    if (Status fresh = checkExpiry(out.release.Expires, nowSeconds()); !fresh)
      return failWrapped(out.url + ": ", fresh.error());
    if (Status stated = checkSigningTime(out.release.Signed); !stated)
      return failWrapped(out.url + ": ", stated.error());
  } else {
    // Read once: what the publisher accepts, a launcher reads alike; only a value it refuses goes
    // through the launcher's decoder, which alone says whether a launcher reads it at all.
    out.value = readRelease(out.body);
    if (out.value) {
      out.release = launcherReading(*out.value, ManifestTimes::unknown);
    } else {
      auto decoded = decodeManifestFile(out.body);
      if (!decoded) return failWrapped(out.url + ": not a manifest: ", decoded.error());
      out.release = std::move(*decoded);
    }
  }
  return out;
}

// One object to fetch: its URL and what the manifest says of it.
struct ObjectJob {
  std::string url;
  std::int64_t size = 0;
  std::string sha256;
  bool keepBody = false;  // a chunk index: its bytes are read once fetched
  bool cut = false;       // --deep: cut into chunks as it comes, to be held against its index
};

// What fetching one object showed.
struct ObjectCheck {
  std::vector<std::string> problems;
  bool answered = false;   // a 200 came, with the headers below
  bool temporary = false;  // the problem is the network's (a temporary() error), and may pass
  std::optional<std::string> cacheControl;
  std::int64_t bytes = 0;
  std::string body;                     // keepBody: the bytes, up to the size the manifest says
  std::vector<chunking::Chunk> chunks;  // cut: the chunks as the chunker cuts them
};

// How much the next read of an object's body may take: never more than the one byte past the
// manifest's size that shows the body is too long, since a server in other hands can answer with
// an endless one.
std::size_t nextRead(std::int64_t size, std::int64_t received, std::size_t buffer) {
  std::int64_t left = size - received;
  if (left >= static_cast<std::int64_t>(buffer)) return buffer;
  return static_cast<std::size_t>(left) + 1;
}

std::string shortDigest(std::string_view digest) { return std::string(digest.substr(0, 16)) + "..."; }

ObjectCheck checkObject(const ObjectJob& job, ProgressReport& progress) {
  ObjectCheck out;
  // No body has it; the manifest's own check names it too.
  if (job.size < 0) {
    out.problems.push_back(
        format("the manifest gives it a negative size (%lld bytes)", static_cast<long long>(job.size)));
    return out;
  }
  // No overall limit, as for a launcher's download: a large file on a slow line takes its time.
  auto response = http::get(job.url, http::Options{});
  if (!response) {
    out.problems.push_back(response.error().message());
    out.temporary = response.error().temporary();
    return out;
  }
  http::Response& body = **response;
  if (body.status() != 200) {
    out.problems.push_back(body.status() == 403 ? notServed(403) + " (" + job.url + ")"
                                                : format("HTTP %d from %s", body.status(), job.url.c_str()));
    return out;
  }
  out.answered = true;
  out.cacheControl = body.header("Cache-Control");
  // The client decodes what it reads, so the digest below would pass; but a cache may keep the
  // coded bytes and hand them to a client that asked for none, or a range of them to one that
  // resumes, and neither has the bytes the digest names.
  if (auto coding = body.header("Content-Encoding"); coding && *coding != "identity")
    out.problems.push_back("sent with Content-Encoding: " + *coding + " (an object must be sent as it is stored)");
  Sha256 digest;
  std::vector<char> buffer(kChunkSize);
  std::optional<chunking::Splitter> splitter;
  if (job.cut) {
    splitter.emplace([&out](std::span<const char> piece) {
      Sha256 pieceDigest;
      pieceDigest.update(piece);
      out.chunks.push_back(
          {static_cast<std::uint32_t>(piece.size()), chunking::chunkIdFromHex(pieceDigest.hexDigest())});
    });
  }
  for (;;) {
    if (interrupt::requested()) return out;  // the run reports nothing of what it did not finish
    auto n = body.read(std::span<char>(buffer.data(), nextRead(job.size, out.bytes, buffer.size())));
    if (!n) {
      out.problems.push_back(n.error().message());
      out.temporary = n.error().temporary() && out.problems.size() == 1;
      return out;
    }
    if (*n == 0) break;
    if (out.bytes + static_cast<std::int64_t>(*n) > job.size) {
      out.problems.push_back(format("more than %lld bytes where the manifest says %lld; not read further",
                                    static_cast<long long>(job.size), static_cast<long long>(job.size)));
      return out;
    }
    std::span<const char> piece(buffer.data(), *n);
    digest.update(piece);
    if (splitter) splitter->feed(piece);
    // An index is small (maxIndexSize), and held to its size like every body.
    if (job.keepBody) out.body.append(piece.data(), *n);
    out.bytes += static_cast<std::int64_t>(*n);
    progress.addBytes(static_cast<std::int64_t>(*n));
  }
  if (splitter) splitter->finish();
  if (out.bytes != job.size) {
    out.problems.push_back(format("%lld bytes where the manifest says %lld", static_cast<long long>(out.bytes),
                                  static_cast<long long>(job.size)));
  } else if (std::string got = digest.hexDigest(); got != job.sha256) {
    out.problems.push_back("SHA-256 " + shortDigest(got) + " where the manifest says " + shortDigest(job.sha256));
  }
  return out;
}

// Fetches every job on a few threads; the results in the jobs' order.
std::vector<ObjectCheck> checkAll(const std::vector<ObjectJob>& jobs) {
  std::int64_t total = 0;
  for (const ObjectJob& job : jobs) total += job.size;
  ProgressReport progress = consoleProgress("fetching", total, jobs.size());
  std::vector<ObjectCheck> results(jobs.size());
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i; !interrupt::requested() && (i = next.fetch_add(1)) < jobs.size();) {
      results[i] = checkObject(jobs[i], progress);
      progress.addFiles();
    }
  };
  std::vector<std::thread> threads;
  for (std::size_t t = 1; t < std::min(kFetchers, jobs.size()); ++t) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  progress.finish();  // every object fetched, whatever each showed
  return results;
}

// What is wrong with the chunk index `bytes` (fetched whole, its size and digest right) of the file
// `entry`: its header (the launcher's strict reading: magic, version, sizes, lengths adding up to the
// file), and the file it names. With `cut` (--deep), the chunks of the file's object as fetched,
// which must be the index's own. Empty when nothing is.
std::vector<std::string> indexProblems(std::string_view bytes, const manifestFile& entry,
                                       const std::vector<chunking::Chunk>* cut) {
  auto index = chunking::parseIndex(bytes);
  if (!index) return {"not a chunk index the launcher reads: " + index.error().message()};
  std::vector<std::string> problems;
  if (index->fileSize != static_cast<std::uint64_t>(entry.Size))
    problems.push_back(format("its header gives the file %llu bytes where the manifest says %lld",
                              static_cast<unsigned long long>(index->fileSize), static_cast<long long>(entry.Size)));
  std::array<std::uint8_t, 32> sha{};
  if (!chunking::digestFromHex(entry.SHA256, sha) || index->fileSha256 != sha)
    problems.push_back("its header gives the file another SHA-256 than the manifest's");
  if (cut == nullptr || !problems.empty()) return problems;
  std::int64_t offset = 0;
  for (std::size_t k = 0; k < index->chunks.size(); ++k) {
    const chunking::Chunk& want = index->chunks[k];
    if (k >= cut->size() || (*cut)[k].length != want.length || (*cut)[k].id != want.id) {
      problems.push_back(format("chunk %zu of %zu (at byte %lld) is not the one its object cuts there", k + 1,
                                index->chunks.size(), static_cast<long long>(offset)));
      return problems;
    }
    offset += want.length;
  }
  if (cut->size() != index->chunks.size())
    problems.push_back(
        format("its object cuts into %zu chunks where the index has %zu", cut->size(), index->chunks.size()));
  return problems;
}

std::string quoted(const std::optional<std::string>& header) { return header ? "\"" + *header + "\"" : "(none)"; }

// The Cache-Control seen on a kind of file against the recommended one: a line of the report, and
// a warning when it does not do what the recommended one does.
void reportCaching(Served what, const std::optional<std::string>& seen, std::size_t count, std::size_t of,
                   VerifyReport& gathered) {
  bool manifest = what == Served::manifest;
  std::string where = manifest ? "the manifest" : "objects";
  std::string counted = manifest ? "" : format(" (%zu of %zu)", count, of);
  report::say("  Cache-Control of " + where + ": " + quoted(seen) + counted + "\n");
  if (auto problem = cachingProblem(what, seen)) {
    std::string recommended(manifest ? kManifestCacheControl : kObjectCacheControl);
    gathered.warnings.push_back(where + " served with Cache-Control " + quoted(seen) + ": " + *problem +
                                " (recommended: \"" + recommended + "\")");
    report::say("warning: " + gathered.warnings.back() + "\n");
  }
}

}  // namespace

Status verify(const VerifyRequest& request) {
  // A request to stop ends the fetching between two reads; what the site serves is what it served.
  interrupt::Watch watch;
  std::vector<PublicKey> keys;
  for (const std::string& text : request.keys) {
    auto key = parsePublicKey(text);
    if (!key) return failWrapped("--key: ", key.error());
    keys.push_back(*key);
  }
  // Known before anything is fetched: a failure's document names the site too.
  report::put({{"baseUrl", request.baseUrl}});
  auto served = fetchServedManifest(request.baseUrl, keys);
  if (!served) return failWrapped("manifest: ", served.error());
  const manifest& release = served->release;

  // Each distinct object once: files of the same content share a URL.
  std::vector<ObjectJob> jobs;
  std::vector<std::size_t> jobOf;  // per file of the release
  std::map<std::string, std::size_t> known;
  std::int64_t releaseBytes = 0;
  for (const manifestFile& f : release.Files) {
    ObjectJob job{apiUrl(request.baseUrl, f.URL), f.Size, f.SHA256};
    std::string key = job.url + "\n" + job.sha256 + "\n" + std::to_string(job.size);
    auto [at, added] = known.try_emplace(key, jobs.size());
    if (added) jobs.push_back(std::move(job));
    jobOf.push_back(at->second);
    releaseBytes += f.Size;
  }
  // Then every other object the value names (what keys beyond the files refer to), once each.
  VerifyReport gathered{.baseUrl = request.baseUrl,
                        .version = release.Version,
                        .files = release.Files.size(),
                        .bytes = releaseBytes,
                        .objects = 0,
                        .signatureChecked = !keys.empty(),
                        .problems = {},
                        .warnings = {}};
  std::vector<std::string> problems;
  std::vector<std::string> otherObjects;  // their paths: the jobs from firstOther on
  // An entry with a chunk index: the jobs of its file and of its index.
  struct IndexCheck {
    const manifestFile* entry;
    std::size_t fileJob;
    std::size_t indexJob;
  };
  std::vector<IndexCheck> indexChecks;
  std::size_t firstOther = jobs.size();
  if (!served->value) {
    problems.push_back("manifest: " + served->value.error().message());
    gathered.problems.push_back({"manifest", served->value.error().message()});
  } else if (auto refs = releaseObjects(*served->value); !refs) {
    problems.push_back(refs.error().message());
    gathered.problems.push_back({"manifest", refs.error().message()});
  } else {
    for (const ObjectRef& ref : *refs) {
      ObjectJob job{apiUrl(request.baseUrl, "/" + ref.path), ref.size, ref.sha256};
      std::string key = job.url + "\n" + job.sha256 + "\n" + std::to_string(job.size);
      if (!known.try_emplace(key, jobs.size()).second) continue;
      jobs.push_back(std::move(job));
      otherObjects.push_back(ref.path);
    }
    // Each index is read, and with --deep each indexed file cut into chunks as it is fetched.
    for (const manifestFile& f : served->value->Files) {
      if (!f.Chunks) continue;
      IndexCheck check{&f, 0, 0};
      auto file = known.find(apiUrl(request.baseUrl, f.URL) + "\n" + f.SHA256 + "\n" + std::to_string(f.Size));
      auto index = known.find(apiUrl(request.baseUrl, objectUrl(f.Chunks->SHA256)) + "\n" + f.Chunks->SHA256 + "\n" +
                              std::to_string(f.Chunks->Size));
      if (file == known.end() || index == known.end()) continue;
      check.fileJob = file->second;
      check.indexJob = index->second;
      jobs[check.indexJob].keepBody = true;
      if (request.deep) jobs[check.fileJob].cut = true;
      indexChecks.push_back(check);
    }
  }
  gathered.objects = jobs.size();
  report::say(format("Release %s served at %s: %zu file(s), %.1f MB, %zu object(s) to fetch\n", release.Version.c_str(),
                     std::string(request.baseUrl).c_str(), release.Files.size(), megabytes(releaseBytes), jobs.size()));
  if (!keys.empty()) report::say("  The manifest is signed by one of the given keys and has not expired.\n");

  std::vector<ObjectCheck> checks = checkAll(jobs);
  if (interrupt::requested())
    return fail(interruptedLine(request.baseUrl, {true, release.Version}, "verified only in part"));

  reportCaching(Served::manifest, served->cacheControl, 1, 1, gathered);
  std::map<std::optional<std::string>, std::size_t> objectCaching;
  std::size_t answered = 0;
  for (const ObjectCheck& c : checks) {
    if (!c.answered) continue;
    ++objectCaching[c.cacheControl];
    ++answered;
  }
  for (const auto& [seen, count] : objectCaching) reportCaching(Served::object, seen, count, answered, gathered);

  // The launcher refuses a release without a file it would install.
  if (auto selected = forThisPlatform(release); !selected) {
    problems.push_back("manifest: " + selected.error().message());
    gathered.problems.push_back({"manifest", selected.error().message()});
  }
  // Temporary only when every problem is the network's: a wrong byte stays wrong however often it
  // is fetched.
  bool onlyTheNetwork = problems.empty();
  for (const ObjectCheck& c : checks) onlyTheNetwork = onlyTheNetwork && (c.problems.empty() || c.temporary);
  std::size_t badFiles = 0;
  for (std::size_t i = 0; i < release.Files.size(); ++i) {
    const ObjectCheck& c = checks[jobOf[i]];
    if (c.problems.empty()) continue;
    std::string line = release.Files[i].Name + ": ";
    for (std::size_t k = 0; k < c.problems.size(); ++k) line += (k > 0 ? "; " : "") + c.problems[k];
    for (const std::string& problem : c.problems) gathered.problems.push_back({release.Files[i].Name, problem});
    problems.push_back(std::move(line));
    ++badFiles;
  }
  for (std::size_t k = 0; k < otherObjects.size(); ++k) {
    const ObjectCheck& c = checks[firstOther + k];
    if (c.problems.empty()) continue;
    std::string line = otherObjects[k] + ": ";
    for (std::size_t i = 0; i < c.problems.size(); ++i) line += (i > 0 ? "; " : "") + c.problems[i];
    for (const std::string& problem : c.problems) gathered.problems.push_back({otherObjects[k], problem});
    problems.push_back(std::move(line));
  }
  // An index fetched whole is read as the launcher reads it, and held against its file.
  for (const IndexCheck& c : indexChecks) {
    const ObjectCheck& index = checks[c.indexJob];
    const ObjectCheck& file = checks[c.fileJob];
    if (!index.problems.empty()) continue;  // said above, under the index's path
    bool cutWhole = request.deep && file.problems.empty();
    for (const std::string& problem : indexProblems(index.body, *c.entry, cutWhole ? &file.chunks : nullptr)) {
      std::string line =
          "chunk index of " + c.entry->Name + " (" + objectPath(c.entry->Chunks->SHA256) + "): " + problem;
      gathered.problems.push_back({c.entry->Name, "chunk index: " + problem});
      problems.push_back(std::move(line));
      onlyTheNetwork = false;
    }
  }
  report::put(gathered);
  if (!problems.empty()) {
    report::say(format("Release %s is not whole: %zu of %zu file(s) fail the check.\n", release.Version.c_str(),
                       badFiles, release.Files.size()));
    Error failed = problemList(problems);
    if (onlyTheNetwork) failed.markTemporary();
    return fail(std::move(failed));
  }
  report::say(format("Release %s is whole: every file has its size and its digest, and none is content-coded.\n",
                     release.Version.c_str()));
  if (!indexChecks.empty())
    report::say(format("  %zu chunk index(es) read as the launcher reads them%s.\n", indexChecks.size(),
                       request.deep ? ", each file cut into the chunks its index lists" : ""));
  return {};
}

}  // namespace qm::publish
